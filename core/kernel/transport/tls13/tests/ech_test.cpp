/*
 * Tests Encrypted ClientHello from the parser up to the wire. The first test feeds damaged
 * configuration lists to ParseECHConfigList; the others run real handshakes with keys and
 * configurations from the Ech fixture. Pair joins a client and a server over a connection pair and
 * gathers both ends' errors and states in an Outcome, while ServeOne and DialOne run one handshake
 * over loopback TCP so that tshark can watch it. The fixture's certificate and trust store are
 * made once and shared by its tests.
 */
#include "core/kernel/transport/tls13/ech.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/tls13/conn.hpp"
#include "core/kernel/transport/tls13/hpke.hpp"
#include "core/kernel/transport/tls13/tests/pki.hpp"
#include "testsupport/process.hpp"
#include "testsupport/netns.hpp"
#include "testsupport/ports.hpp"

namespace ostrel::transport::tls13 {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using ostrel::testing::RunTask;
using tls13::testing::StoreOf;

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

TEST(EchConfigList, Parse) {
  Bytes key(32, 7);
  Bytes good = MarshalECHConfig(5, key, {{1, 1}, {1, 3}}, 64, "public.example");
  Bytes old = good;
  old[1] = 0x0c;  // version 0xfe0c
  struct Case {
    const char* name;
    Bytes in;
    std::size_t configs;
    std::string err;
  };
  Bytes list = MarshalECHConfigList({good});
  Bytes longList = list;
  longList[1] += 1;
  // Ten bytes hold the four bytes of version and length plus six of contents, far fewer than the
  // length field says. The list's own length is right, so the error has to come from the entry.
  Bytes shortKey = MarshalECHConfigList({Bytes(good.begin(), good.begin() + 10)});
  const Case cases[] = {
      {"empty list", B({0, 0}), 0, ""},
      {"one config", list, 1, ""},
      {"other version skipped", MarshalECHConfigList({old}), 0, ""},
      {"both", MarshalECHConfigList({old, good}), 1, ""},
      {"list length one too long", longList, 0, "tls: malformed ECHConfigList"},
      {"one byte", B({0}), 0, "tls: malformed ECHConfigList"},
      {"stub after a config", MarshalECHConfigList({good, B({0xfe, 0x0d})}), 0, "tls: malformed ECHConfig"},
      {"length past the end", shortKey, 0, "tls: malformed ECHConfig, invalid length field"},
  };
  // A failed parse must also hand back no configurations: the stub case has a good entry first,
  // yet expects 0.
  for (const auto& tc : cases) {
    auto [configs, err] = ParseECHConfigList(tc.in);
    EXPECT_EQ(err.Text(), tc.err) << tc.name;
    EXPECT_EQ(configs.size(), tc.configs) << tc.name;
  }
  auto [configs, err] = ParseECHConfigList(list);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].ConfigID, 5);
  EXPECT_EQ(configs[0].KemID, 0x20);
  EXPECT_EQ(configs[0].PublicKey, key);
  EXPECT_EQ(configs[0].SymmetricCipherSuite.size(), 2u);
  EXPECT_EQ(configs[0].MaxNameLength, 64);
  EXPECT_EQ(std::string(configs[0].PublicName.begin(), configs[0].PublicName.end()), "public.example");
  EXPECT_EQ(configs[0].raw, good);

  // A public key whose length runs past the config's end (the length field
  // itself still covers the input).
  Bytes bad = good;
  // Four bytes of version and length, one of config id and two of KEM id put the key's length at
  // offset 7. Its high byte goes from 0 to 0x7f, so 32 becomes 0x7f20, or 32544.
  bad[4 + 1 + 2] = 0x7f;
  auto p = ParseECHConfig(bad);
  EXPECT_EQ(p.err.Text(), "tls: malformed ECHConfig, invalid public_key field");
}

// What both ends report after one run. echoed is what the server read from the client, and stays
// empty when either handshake failed.
struct Outcome {
  Error clientErr, serverErr;
  ConnectionState client, server;
  std::string echoed;
};

// A client that gives up before sending anything closes its socket, so the
// server's wait ends.
Task<Error> ClientSide(std::shared_ptr<Conn> c, net::ConnPtr raw) {
  Error e = co_await c->Handshake();
  if (e) raw->Close();
  co_return e;
}

Task<Outcome> Pair(std::shared_ptr<const ClientConfig> ccfg, std::shared_ptr<const ServerConfig> scfg) {
  auto pair = co_await ostrel::testing::MakePair();
  auto c = Conn::Client(pair.client, ccfg);
  auto s = Conn::Server(pair.server, scfg);
  Outcome o;
  // Both handshakes have to run at once, since each waits for the other's messages. Failures come
  // back as Error values rather than exceptions, so && does not cancel the other side but waits
  // for both; that is why ClientSide must close the socket to release the server.
  auto both = co_await (ClientSide(c, pair.client) && s->Handshake());
  o.clientErr = std::get<0>(both);
  o.serverErr = std::get<1>(both);
  o.client = c->State();
  o.server = s->State();
  if (!o.clientErr && !o.serverErr) {
    std::string m = "inner hello";
    co_await c->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(m.data()), m.size()));
    o.echoed = (co_await ostrel::testing::ReadN(s, m.size())).data;
  }
  pair.client->Close();
  pair.server->Close();
  co_return o;
}

// Builds matching client and server configurations. The static members are filled before the
// suite's first test, and its tests do not replace them.
class Ech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir("tls13-ech");
    // The leaf carries both names because the client checks it against secret.example when ECH is
    // accepted and against public.example when it is rejected.
    pki_ = testing::MakePki(*tmp_, "pki", "ec", "secret.example", 30, "public.example");
    roots_ = StoreOf(pki_.caPem);
  }
  static void TearDownTestSuite() { delete tmp_; }

  // The public half in the config is derived from the fresh private key, so the two match, and two
  // calls with one id still give different keys.
  static EchKey NewKey(std::uint8_t id) {
    EchKey k;
    k.privateKey.resize(32);
    RandomBytes(k.privateKey);
    k.config = MarshalECHConfig(id, X25519PublicFromPrivate(k.privateKey),
                                {{hpke::kKdfSha256, hpke::kAeadAes128Gcm}, {hpke::kKdfSha256, hpke::kAeadChaCha20Poly1305}},
                                0, "public.example");
    return k;
  }
  static std::shared_ptr<ServerConfig> ServerWith(std::vector<EchKey> keys) {
    auto s = std::make_shared<ServerConfig>();
    s->certificate = LoadCertificate(pki_.certPem, pki_.keyPem).value();
    s->echKeys = std::move(keys);
    return s;
  }
  static std::shared_ptr<ClientConfig> ClientWith(Bytes list) {
    auto c = std::make_shared<ClientConfig>();
    c->serverName = "secret.example";
    // This is the bare pointer; roots_ keeps the ownership and must outlive the configuration.
    c->roots = roots_.get();
    c->echConfigList = std::move(list);
    return c;
  }
  static inline testsupport::TempDir* tmp_ = nullptr;
  static inline testing::Pki pki_;
  static inline std::shared_ptr<X509_STORE> roots_;
};

TEST_F(Ech, ServerReadsTheInnerHello) {
  EchKey key = NewKey(1);
  for (const char* profile : {"default", "chrome"}) {
    auto ccfg = ClientWith(MarshalECHConfigList({key.config}));
    if (std::string(profile) == "chrome") {
      auto shape = std::make_shared<HelloShape>(DefaultHelloShape());
      shape->extensions.push_back(Ext::kEchGrease);
      shape->extensions.push_back(Ext::kPadding);
      ccfg->shape = shape;
    }
    Outcome o = RunTask(Pair(ccfg, ServerWith({key})));
    ASSERT_FALSE(o.clientErr) << profile << ": " << o.clientErr.Text();
    ASSERT_FALSE(o.serverErr) << profile << ": " << o.serverErr.Text();
    EXPECT_TRUE(o.client.echAccepted) << profile;
    EXPECT_TRUE(o.server.echAccepted) << profile;
    // The outer hello carries public.example, so this name shows that the server took the
    // decrypted inner one.
    EXPECT_EQ(o.server.serverName, "secret.example") << profile;
    EXPECT_EQ(o.echoed, "inner hello") << profile;
  }
}

// A stale configuration: the server answers as its public name with the
// configurations it has now, and the client can dial again with them.
TEST_F(Ech, StaleConfigGetsRetryConfigs) {
  EchKey current = NewKey(2);
  // Equal ids keep the server from ruling the configuration out by its id; what fails is opening
  // the hello with the current key.
  EchKey stale = NewKey(2);  // same id, another key
  auto scfg = ServerWith({current});
  Outcome o = RunTask(Pair(ClientWith(MarshalECHConfigList({stale.config})), scfg));
  EXPECT_EQ(o.clientErr.Text(), "tls: server rejected ECH");
  EXPECT_EQ(o.serverErr.Text(), "remote error: tls: ech required");
  EXPECT_FALSE(o.server.echAccepted);
  EXPECT_EQ(o.server.serverName, "public.example");
  ASSERT_FALSE(o.client.echRetryConfigs.empty());
  EXPECT_EQ(o.client.echRetryConfigs, MarshalECHConfigList({current.config}));

  Outcome again = RunTask(Pair(ClientWith(o.client.echRetryConfigs), scfg));
  EXPECT_FALSE(again.clientErr) << again.clientErr.Text();
  EXPECT_TRUE(again.client.echAccepted);
  EXPECT_EQ(again.echoed, "inner hello");
}

TEST_F(Ech, UnusableConfigListFailsTheDial) {
  EchKey key = NewKey(3);
  Bytes noSuite = MarshalECHConfig(3, Bytes(32, 1), {{1, 0x99}}, 0, "public.example");
  struct Case {
    const char* name;
    Bytes list;
    std::string want;
  };
  // The first list promises five bytes and holds one. The other two are well formed but leave
  // nothing to use: one offers an AEAD id the client does not support, the other has no entry. The
  // dial must fail then rather than go on without ECH.
  const Case cases[] = {
      {"malformed", B({0, 5, 1}), "tls: malformed ECHConfigList"},
      {"no supported suite", MarshalECHConfigList({noSuite}), "tls: no supported ECH configuration"},
      {"empty list", B({0, 0}), "tls: no supported ECH configuration"},
  };
  for (const auto& tc : cases) {
    // The client fails before sending, so ClientSide's close is what lets Pair return; the
    // server's error is left unchecked.
    Outcome o = RunTask(Pair(ClientWith(tc.list), ServerWith({key})));
    EXPECT_EQ(o.clientErr.Text(), tc.want) << tc.name;
  }
}

Task<Error> ServeOne(net::ListenerPtr ln, std::shared_ptr<const ServerConfig> cfg) {
  auto a = co_await ln->Accept();
  if (a.err()) co_return a.err();
  auto r = co_await Server(Context::Background(), a.value(), cfg);
  a.value()->Close();
  co_return r.err;
}

Task<Error> DialOne(int port, std::shared_ptr<const ClientConfig> cfg) {
  auto d = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (d.err()) co_return d.err();
  auto r = co_await Client(Context::Background(), d.value(), cfg);
  d.value()->Close();
  co_return r.err;
}

// On the wire only the public name shows.
TEST_F(Ech, CaptureShowsOnlyThePublicName) {
  ASSERT_TRUE(testsupport::HaveProgram("tshark")) << "tshark is needed";
  EchKey key = NewKey(4);
  auto [ln, err] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(err);
  int port = ln->LocalAddr().Port();
  std::string pcap = tmp_->Join("ech.pcap");
  const auto probe = static_cast<std::uint16_t>(testsupport::FreePort(SOCK_DGRAM));
  testsupport::Child cap({"tshark", "-q", "-i", "lo", "-f",
                          "tcp port " + std::to_string(port) + " or udp dst port " + std::to_string(probe), "-w", pcap});
  // The capture has to be running before the dial, or the ClientHello could be missed. The filter
  // lets UDP to the probe port through for this wait.
  ASSERT_TRUE(testsupport::WaitCaptureStarted(pcap, probe, std::chrono::seconds(20))) << "tshark did not start capturing";
  auto srv = asio::co_spawn(rt::NewStrand(), ServeOne(ln, ServerWith({key})), asio::use_future);
  Error cerr = RunTask(DialOne(port, ClientWith(MarshalECHConfigList({key.config}))));
  EXPECT_FALSE(cerr) << cerr.Text();
  EXPECT_FALSE(srv.get());
  ln->Close();
  // Both ends' FIN written: so is everything before them.
  EXPECT_TRUE(testsupport::WaitCaptured(pcap, "tcp.flags.fin==1", 2, std::chrono::seconds(20)))
      << "the capture did not write the connection";
  // SIGINT lets tshark stop in order, and its exit is awaited before the file is read back.
  kill(cap.Pid(), SIGINT);
  testsupport::WaitExit(cap.Pid(), std::chrono::seconds(10));
  std::string names = testsupport::Shell("tshark -r " + pcap +
                                 " -Y tls.handshake.type==1 -T fields -e tls.handshake.extensions_server_name 2>/dev/null");
  EXPECT_EQ(names, "public.example\n");
  std::string raw = testsupport::Shell("tshark -r " + pcap + " -x 2>/dev/null");
  EXPECT_EQ(raw.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::transport::tls13
