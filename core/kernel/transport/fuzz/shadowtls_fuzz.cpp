// Fuzz entry point of ShadowTLS's first-packet parsers: the server's
// ClientHello check and relay (v2 and v3), the ServerHello parser, and the
// v3 client's check of the records it hands its TLS client. Random input
// never reaches the data server, and no unauthenticated application record
// reaches the TLS client.
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/shadowtls/server.hpp"
#include "core/kernel/transport/shadowtls/shadowtls.hpp"
#include "testsupport/fuzz_check.hpp"

namespace shadowtls_fuzz {

using namespace ostrel;
using namespace transport::shadowtls;

constexpr testsupport::FuzzCheck Check{"shadowtls fuzz"};

Task<net::DialResult> Give(net::ConnPtr c) { co_return net::DialResult(c, {}); }
Task<net::DialResult> Refuse(std::shared_ptr<bool> dialed) {
  *dialed = true;
  co_return net::DialResult(Error::New("refused"));
}

// What the TLS client would read: every record, until the wrapper fails.
Task<HandshakeResult> ReadAll(net::ConnPtr c, std::shared_ptr<std::string> seen) {
  std::vector<std::byte> b(kMaxRecord + kHeaderSize);
  for (;;) {
    IoResult r = co_await c->Read(b);
    seen->append(reinterpret_cast<const char*>(b.data()), r.value());
    if (r.err()) co_return HandshakeResult{nullptr, r.err()};
  }
}

Task<int> Run(std::string input) {
  if (input.empty()) co_return 0;
  int version = 2 + static_cast<unsigned char>(input[0]) % 2;
  std::string wire = input.substr(1);

  RecordReader rr(std::make_shared<fuzz::BytesConn>(wire));
  for (int i = 0; i < 16; ++i) {
    auto r = co_await rr.Next();
    if (r.err()) break;
    auto rec = r.value();
    Check(rec.size() >= kHeaderSize && rec.size() == kHeaderSize + ((std::size_t{rec[3]} << 8) | rec[4]),
          "record length");
    Check(!VerifyClientHello(rec, "pw"), "random hello verified");
    (void)ParseServerHello(rec);
  }

  // The server: whatever the client and the TLS server send, the data
  // server is never dialed.
  auto dialed = std::make_shared<bool>(false);
  ServerConfig cfg;
  cfg.Version = version;
  cfg.Password = "pw";
  auto hs = std::make_shared<fuzz::BytesConn>(wire);
  cfg.DialHandshake = [hs](transport::shadowtls::ByteView, bool) { return Give(hs); };
  cfg.DialData = [dialed](const net::ConnPtr&) { return Refuse(dialed); };
  auto srv = std::make_shared<Server>(cfg);
  co_await srv->Serve(std::make_shared<fuzz::BytesConn>(wire));
  Check(!*dialed, "unauthenticated client reached the data server");

  // The v3 client: records after a ServerHello reach the TLS client only
  // when tagged, which random input is not.
  auto seen = std::make_shared<std::string>();
  auto client = NewClient(ClientConfig{3, "pw",
                                       [seen](ContextPtr, net::ConnPtr c, SessionIDGenerator) {
                                         return ReadAll(std::move(c), seen);
                                       },
                                       false})
                    .value();
  auto res = co_await client->DialContextConn(nullptr, std::make_shared<fuzz::BytesConn>(wire));
  Check(res.err().IsNil() == false, "random input completed a handshake");
  RecordReader back(std::make_shared<fuzz::BytesConn>(*seen));
  bool afterHello = false;
  for (;;) {
    auto r = co_await back.Next();
    if (r.err()) break;
    auto rec = r.value();
    Check(!(afterHello && rec[0] == kApplicationData), "unauthenticated record reached the TLS client");
    if (rec[0] == kHandshake && ParseServerHello(rec).ok() && !ParseServerHello(rec).value().retryRequest)
      afterHello = true;
  }
  co_return 0;
}

}  // namespace shadowtls_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shadowtls_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
