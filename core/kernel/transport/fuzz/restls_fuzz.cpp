// Fuzz entry point of Restls's parsers: the script text, the record body,
// and the server half's first packets in Restls mode. Random input never
// reaches the data server.
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/restls/restls.hpp"
#include "core/kernel/transport/shadowtls/server.hpp"
#include "testsupport/fuzz_check.hpp"

namespace restls_fuzz {

using namespace ostrel;

// Feeds one input to three readers in turn: as script text, as a record body, and as the traffic
// of a whole server session. In the session the same bytes play both the client and the handshake
// server, while the data server is a stub that only notes being dialed. That note, shared through
// a pointer, must still be false once Serve returns.
constexpr testsupport::FuzzCheck Check{"restls fuzz"};

Task<net::DialResult> Give(net::ConnPtr c) { co_return net::DialResult(c, {}); }
Task<net::DialResult> Refuse(std::shared_ptr<bool> dialed) {
  *dialed = true;
  co_return net::DialResult(Error::New("refused"));
}

Task<int> Run(std::string input) {
  auto [lines, err] = transport::restls::ParseScript(input);
  // The error is not consulted first, so lines returned next to a failure must keep the same
  // bounds.
  for (const auto& l : lines) {
    Check(l.length >= 0 && l.random >= 0 && l.length + l.random <= static_cast<int>(transport::shadowtls::kMaxPayload),
          "script line past a record");
    Check(l.answers >= 0 && l.answers <= 16, "answers out of range");
  }
  auto bytes = transport::restls::ByteView(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  auto [body, berr] = transport::restls::ParseBody(bytes);
  if (!berr) {
    Check(body.data.data() >= bytes.data() && body.data.data() + body.data.size() <= bytes.data() + bytes.size(),
          "body data outside the record");
  }

  auto dialed = std::make_shared<bool>(false);
  transport::shadowtls::ServerConfig cfg;
  cfg.Restls = true;
  // The low bit of the first byte picks strict mode, and the byte stays in the input: 'a' (0x61)
  // is strict, 'b' (0x62) is not.
  cfg.Strict = !input.empty() && (input[0] & 1);
  cfg.Password = "pw";
  // A separate connection from the one given to Serve, because each keeps its own read offset and
  // both sides must see the input from its start.
  auto hs = std::make_shared<fuzz::BytesConn>(input);
  cfg.DialHandshake = [hs](transport::shadowtls::ByteView, bool) { return Give(hs); };
  cfg.DialData = [dialed](const net::ConnPtr&) { return Refuse(dialed); };
  auto srv = std::make_shared<transport::shadowtls::Server>(cfg);
  co_await srv->Serve(std::make_shared<fuzz::BytesConn>(input));
  Check(!*dialed, "unauthenticated client reached the data server");
  co_return 0;
}

}  // namespace restls_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace restls_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
