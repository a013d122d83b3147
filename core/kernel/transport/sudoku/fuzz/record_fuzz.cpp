// Fuzz entry point of the Sudoku record reader: arbitrary bytes never yield
// more payload than they hold, and the input sealed by a writer with the
// matching keys reads back unchanged.
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/sudoku/record.hpp"
#include "testsupport/fuzz_check.hpp"

namespace sudoku_record_fuzz {

using namespace ostrel;

// The name given here labels the failures reported through the checks below.
constexpr testsupport::FuzzCheck Check{"sudoku record fuzz"};

// Collects payload up to the first error, end of input included. The pass count bounds the loop
// even if reads keep returning nothing, so one call takes in at most 4096 * 777 = 3182592 bytes.
Task<std::string> Drain(std::shared_ptr<transport::sudoku::RecordConn> r, std::size_t limit) {
  std::string got;
  std::byte buf[777];
  for (int i = 0; i < 4096; ++i) {
    auto res = co_await r->Read(buf);
    Check(res.value() <= sizeof buf, "read beyond the buffer");
    // Bytes are kept before the error is looked at, since a read may return both.
    got.append(reinterpret_cast<const char*>(buf), res.value());
    Check(got.size() <= limit, "more payload than input");
    if (res.err()) break;
  }
  co_return got;
}

Task<int> Run(std::string input) {
  // The low bit of the first byte picks the cipher, and that byte stays part of the input: 'a'
  // (0x61) gives aes-128-gcm, while 'b' or no input gives chacha20-poly1305.
  const char* method = !input.empty() && (input[0] & 1) ? "aes-128-gcm" : "chacha20-poly1305";
  transport::sudoku::Bytes a(32, 0x11), b(32, 0x22);
  auto [r, err] = transport::sudoku::RecordConn::New(std::make_shared<fuzz::BytesConn>(input), method, a, b);
  Check(!err, "reader setup failed");
  co_await Drain(r, input.size());

  auto sink = std::make_shared<fuzz::BytesConn>(std::string());
  // The keys are swapped against the reader's, because New takes the sending key first and the
  // receiving key second.
  auto [w, werr] = transport::sudoku::RecordConn::New(sink, method, b, a);
  Check(!werr, "writer setup failed");
  auto wr = co_await w->Write(std::as_bytes(std::span(input.data(), input.size())));
  Check(!wr.err() && wr.value() == input.size(), "write failed");
  auto [back, berr] = transport::sudoku::RecordConn::New(std::make_shared<fuzz::BytesConn>(sink->written), method, a, b);
  Check(co_await Drain(back, input.size()) == input, "sealed input does not read back");
  co_return 0;
}

}  // namespace sudoku_record_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sudoku_record_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
