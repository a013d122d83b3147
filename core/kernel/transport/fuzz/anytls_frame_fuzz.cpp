// Fuzz entry point of the AnyTLS frame reader: an input read as a server
// session and as a client session ends with the input, whatever its frames;
// streams the input opens are read to their end. A header read back encodes
// to the bytes it came from.
#include <array>
#include <cstring>
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/anytls/session.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "testsupport/fuzz_check.hpp"

namespace anytls_frame_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"anytls frame fuzz"};

Task<void> Drain(transport::anytls::StreamPtr s) {
  std::array<std::byte, 512> b;
  for (;;) {
    IoResult r = co_await s->Read(b);
    if (r.err()) break;
  }
  s->Close();
}

Task<int> Run(std::string input) {
  if (input.size() >= transport::anytls::kHeaderSize) {
    std::array<std::byte, transport::anytls::kHeaderSize> in, out;
    std::memcpy(in.data(), input.data(), in.size());
    transport::anytls::EncodeHeader(transport::anytls::ParseHeader(in), out.data());
    Check(in == out, "re-encoded header differs");
  }
  auto padding = std::make_shared<transport::anytls::PaddingRef>();
  auto server = transport::anytls::Session::NewServer(std::make_shared<fuzz::BytesConn>(input), padding,
                                           [](transport::anytls::StreamPtr s) {
                                             Executor ex = s->GetExecutor();
                                             rt::Spawn(ex, Drain(std::move(s)), "fuzz stream");
                                           });
  co_await server->Serve();
  server->Close();
  // A client session takes pushed schemes: any text, within bounds only.
  auto client = transport::anytls::Session::NewClient(std::make_shared<fuzz::BytesConn>(input), padding);
  client->Run();
  for (int i = 0; i < 1000 && !client->IsClosed(); ++i) co_await rt::Sleep(std::chrono::milliseconds(1));
  client->Close();
  auto f = padding->Load();
  Check(f && f->Scheme().size() > 0, "a pushed scheme emptied the reference");
  co_return 0;
}

}  // namespace anytls_frame_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace anytls_frame_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
