// Truncated, oversized and garbage input meets a clear error, no crash.
#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/tls13/conn.hpp"
#include "core/kernel/transport/tls13/reality.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ostrel::transport::tls13 {
namespace {

using ostrel::testing::RunTask;
using ostrel::testing::ScriptConn;

// Appending byte by byte keeps zeros, where a string built from a literal would end at the first
// one.
std::string Wire(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

std::shared_ptr<const ServerConfig> Server() {
  auto c = std::make_shared<ServerConfig>();
  c->certificate = MakeRealityCertificate(Bytes(32, 1), "test").value();
  c->forceScheme = kEd25519;
  return c;
}

// Runs one engine end against scripted input and gives its handshake error. The client has no
// roots set; its cases end before a certificate arrives.
Task<Error> HandshakeOver(std::shared_ptr<ScriptConn> in, bool server) {
  std::shared_ptr<Conn> c;
  if (server) {
    c = Conn::Server(in, Server());
  } else {
    auto cfg = std::make_shared<ClientConfig>();
    cfg->serverName = "example.com";
    c = Conn::Client(in, cfg);
  }
  co_return co_await c->Handshake();
}

TEST(BadInput, RefusedWithClearErrors) {
  struct Case {
    const char* name;
    bool server;
    std::string in;
    std::string want;
    std::string alertSent;  // the alert record the engine answers with, if any
  };
  // Record type 22 is handshake; the two length bytes are left for each case to add.
  const std::string hsHeader = Wire({22, 3, 1});
  // Record length and handshake length are bent separately: 0x4001 is 16385, one above the 2^14
  // limit, while 0x7fffff claims a message of 8388607 bytes inside a valid four-byte record. That
  // one has to be refused from its header, as waiting for the body would end in "unexpected EOF".
  // Input that stops inside a record or message gives that error; no input at all gives plain
  // "EOF". Expected alerts are fatal (2) followed by the code, such as 10 for unexpected_message
  // and 50 for decode_error.
  const Case cases[] = {
      {"plain HTTP", true, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "tls: received a record that is not TLS",
       Wire({21, 3, 3, 0, 2, 2, 10})},
      {"oversized record", true, hsHeader + Wire({0xff, 0xff}), "tls: oversized record received with length 65535",
       Wire({21, 3, 3, 0, 2, 2, 22})},
      {"plaintext record above 16 KiB", true, hsHeader + Wire({0x40, 0x01}) + std::string(0x4001, 'a'),
       "tls: oversized record received with length 16385", Wire({21, 3, 3, 0, 2, 2, 22})},
      {"truncated record", true, hsHeader + Wire({0, 80}) + std::string(10, 'a'), "unexpected EOF", ""},
      {"truncated hello", true, hsHeader + Wire({0, 4, 1, 0, 0, 60}), "unexpected EOF", ""},
      {"garbage hello", true, hsHeader + Wire({0, 8, 1, 0, 0, 4, 3, 3, 0, 0}), "tls: malformed ClientHello",
       Wire({21, 3, 3, 0, 2, 2, 50})},
      {"huge handshake message", true, hsHeader + Wire({0, 4, 1, 0x7f, 0xff, 0xff}), "tls: handshake message too large",
       Wire({21, 3, 3, 0, 2, 2, 47})},
      {"application data first", true, Wire({23, 3, 3, 0, 1, 0}),
       "tls: unexpected application data before the handshake", Wire({21, 3, 3, 0, 2, 2, 10})},
      {"wrong first message", true, hsHeader + Wire({0, 4, 2, 0, 0, 0}),
       "tls: received unexpected handshake message of type 2 when waiting for 1", Wire({21, 3, 3, 0, 2, 2, 10})},
      {"empty stream", true, "", "EOF", ""},
      {"server alert", false, Wire({21, 3, 3, 0, 2, 2, 40}), "remote error: tls: handshake failure", ""},
      {"server closes at once", false, "", "EOF", ""},
      {"garbage server hello", false, hsHeader + Wire({0, 6, 2, 0, 0, 2, 3, 3}), "tls: malformed ServerHello",
       Wire({21, 3, 3, 0, 2, 2, 50})},
  };
  for (const auto& tc : cases) {
    auto in = std::make_shared<ScriptConn>(std::vector<std::string>{tc.in});
    Error err = RunTask(HandshakeOver(in, tc.server));
    EXPECT_EQ(err.Text(), tc.want) << tc.name;
    if (!tc.alertSent.empty()) {
      ASSERT_GE(in->written.size(), tc.alertSent.size()) << tc.name;
      // Just the tail is compared, because a client has already written its hello before the
      // alert. The size check above keeps the subtraction from wrapping.
      EXPECT_EQ(in->written.substr(in->written.size() - tc.alertSent.size()), tc.alertSent) << tc.name;
    }
    // The fuzz entry meets the same input on every path without harm.
    for (int mode = 0; mode < 6; ++mode) {
      std::string f = std::string(1, static_cast<char>(mode)) + tc.in;
      EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()), 0);
    }
  }
}

// A real hello cut at every length never passes as a hello.
TEST(BadInput, EveryPrefixOfAHelloIsRefused) {
  HelloOptions opts;
  opts.serverName = "example.com";
  auto [st, err] = BuildClientHello(DefaultHelloShape(), opts);
  ASSERT_FALSE(err);
  // raw starts with the handshake header, one type byte and three length bytes; the parser takes
  // what follows.
  ByteView body = ByteView(st.raw).subspan(4);
  // A cut right after the compression methods can still parse. With a 32-byte session id and three
  // suites, for example, that is 2 + 32 + 33 + 2 + 6 + 2 = 77 bytes, under the bound of 80.
  for (std::size_t n = 0; n < body.size(); ++n) {
    auto [h, perr] = ParseClientHello(body.first(n));
    // Without extensions a hello may end after the compression methods.
    if (!perr) { EXPECT_LT(n, 80u) << n; }
  }
  EXPECT_FALSE(ParseClientHello(body).err());
}

}  // namespace
}  // namespace ostrel::transport::tls13
