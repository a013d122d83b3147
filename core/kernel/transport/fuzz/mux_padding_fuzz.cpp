// Fuzz entry point of the multiplexer's padded reader: whatever arrives, a
// read never returns more than asked, nor more data than came in.
#include <span>
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/mux/padding.hpp"
#include "testsupport/fuzz_check.hpp"

namespace mux_padding_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"mux padding fuzz"};

Task<int> Run(std::string input) {
  std::size_t size = input.size();
  net::ConnPtr c = transport::mux::NewPaddingConn(std::make_shared<fuzz::BytesConn>(std::move(input)));
  std::byte buf[700];
  std::size_t total = 0;
  for (std::size_t i = 1;; i = i * 3 % 701 + 1) {
    std::size_t ask = std::min(i, sizeof buf);
    IoResult r = co_await c->Read(std::span(buf, ask));
    Check(r.value() <= ask, "read longer than asked");
    total += r.value();
    Check(total <= size, "more data than input");
    if (r.err()) break;
  }
  co_return 0;
}

}  // namespace mux_padding_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mux_padding_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
