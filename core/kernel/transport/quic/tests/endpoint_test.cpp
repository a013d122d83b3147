#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/transport/quic/endpoint.hpp"
#include "core/kernel/transport/quic/tests/quic_fixture.hpp"
#include "core/kernel/transport/tls13/ech.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::transport::quic {
namespace {

namespace ip = boost::asio::ip;

net::PacketConnPtr Udp(std::uint16_t port = 0, const char* host = "127.0.0.1") {
  auto [u, err] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address(host), port));
  EXPECT_FALSE(err) << err.Text();
  return u;
}

net::Addr Loopback(std::uint16_t port, const char* host = "127.0.0.1") {
  return net::Addr::Udp(ip::make_address(host), port);
}

std::shared_ptr<QuicListener> Listen(ListenerOptions o = {}, const char* host = "127.0.0.1") {
  if (o.tls.certFile.empty()) {
    o.tls.certFile = test::TestCert().cert;
    o.tls.keyFile = test::TestCert().key;
  }
  if (o.tls.alpn.empty()) o.tls.alpn = {"test"};
  auto [l, err] = QuicListener::Listen(Udp(0, host), o);
  EXPECT_FALSE(err) << err.Text();
  return l;
}

// A listener that offers HTTP/3.
std::shared_ptr<QuicListener> ListenH3() {
  ListenerOptions o;
  o.tls.alpn = {"h3"};
  return Listen(o);
}

Task<Error> ReadAll(std::shared_ptr<net::Conn> c, std::vector<std::uint8_t>& out) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto [n, err] = co_await c->Read(buf);
    out.insert(out.end(), reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + n);
    if (err) co_return err.Is(errors::EOF_()) ? Error{} : err;
  }
}

// Echoes each accepted stream back, then half-closes.
Task<void> EchoServer(std::shared_ptr<QuicListener> l) {
  for (;;) {
    auto [conn, err] = co_await l->Accept();
    if (err) co_return;
    for (;;) {
      auto [s, serr] = co_await conn->AcceptStream();
      if (serr) break;
      std::vector<std::uint8_t> got;
      if (co_await ReadAll(s, got)) break;
      co_await s->Write(std::span(reinterpret_cast<const std::byte*>(got.data()), got.size()));
      (void)s->CloseWrite();
    }
  }
}

std::vector<std::uint8_t> IndexPattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  return v;
}

class QuicEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::TestCert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  }
};

struct OpenStreamOf {
  QuicConnPtr conn;
  std::shared_ptr<QuicStream> s;
};

// A client (bound to host) of the server on port of `to`, with one stream
// open.
Task<errors::Result<OpenStreamOf>> DialStream(std::uint16_t port, TlsClientConfig tls, const char* host = "127.0.0.1",
                                              const char* to = "127.0.0.1") {
  auto [conn, err] = co_await Dial(Udp(0, host), Loopback(port, to), tls, Config{}, false);
  if (err) co_return err;
  auto [s, serr] = co_await conn->OpenStream();
  if (serr) co_return serr;
  co_return errors::Result<OpenStreamOf>(OpenStreamOf{conn, s}, Error{});
}

Task<errors::Result<std::vector<std::uint8_t>>> DialAndEcho(std::uint16_t port, std::vector<std::uint8_t> data,
                                                             TlsClientConfig tls) {
  auto [open, err] = co_await DialStream(port, std::move(tls));
  if (err) co_return err;
  auto [conn, s] = open;
  auto [n, werr] = co_await s->Write(std::span(reinterpret_cast<const std::byte*>(data.data()), data.size()));
  if (werr) co_return werr;
  (void)s->CloseWrite();
  std::vector<std::uint8_t> got;
  if (Error e = co_await ReadAll(s, got)) co_return e;
  (void)conn->CloseWithError(0, "");
  co_return errors::Result<std::vector<std::uint8_t>>(std::move(got), Error{});
}

TEST_F(QuicEndpoint, StreamEchoOverLoopback) {
  auto l = Listen();
  rt::Spawn(rt::NewStrand(), EchoServer(l), "echo server");
  auto data = IndexPattern(4 << 20);
  auto [got, err] = rt::RunAndWait(DialAndEcho(l->LocalAddr().Port(), data, test::ClientTls()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(got == data) << got.size();
  l->Close();
}

Task<Error> WriteSome(std::shared_ptr<QuicStream> s, const std::vector<std::uint8_t>& data, std::size_t from,
                      std::size_t to) {
  auto [n, err] = co_await s->Write(std::span(reinterpret_cast<const std::byte*>(data.data()) + from, to - from));
  co_return err;
}

Task<errors::Result<std::vector<std::uint8_t>>> FinishAndReadAll(std::shared_ptr<QuicStream> s) {
  (void)s->CloseWrite();
  std::vector<std::uint8_t> got;
  if (Error e = co_await ReadAll(s, got)) co_return e;
  co_return errors::Result<std::vector<std::uint8_t>>(std::move(got), Error{});
}

Task<net::Addr> LocalOf(QuicConnPtr c) { co_return c->LocalAddr(); }

// Writes half, moves the connection onto a new socket, writes the rest;
// the echo comes back whole and the connection now uses the new socket.
// The move is asked for while the handshake may still be unconfirmed: it
// waits for that.
TEST_F(QuicEndpoint, ClientMovesToANewSocketMidTransfer) {
  // Deliberate migration, and a rebinding that keeps the connection ID.
  for (bool rebinding : {false, true}) {
    SCOPED_TRACE(rebinding ? "rebinding" : "migration");
    auto l = Listen();
    rt::Spawn(rt::NewStrand(), EchoServer(l), "echo server");
    auto data = IndexPattern(2 << 20);
    auto [open, err] = rt::RunAndWait(DialStream(l->LocalAddr().Port(), test::ClientTls()));
    ASSERT_FALSE(err) << err.Text();
    auto [conn, s] = open;
    ASSERT_FALSE(rt::RunAndWait(WriteSome(s, data, 0, data.size() / 2)));
    auto moved = Udp();
    auto target = moved->LocalAddr();
    Error merr = rt::RunAndWait(conn->Migrate(moved, rebinding));
    ASSERT_FALSE(merr) << merr.Text();
    Error werr = rt::RunAndWait(WriteSome(s, data, data.size() / 2, data.size()));
    ASSERT_FALSE(werr) << werr.Text();
    auto [got, rerr] = rt::RunAndWait(FinishAndReadAll(s));
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_TRUE(got == data) << got.size();
    // A challenge or its answer lost on loopback (a full receive buffer) goes
    // again after a probe timeout of the new path, which starts from the
    // initial RTT: the move may complete after the transfer.
    net::Addr local;
    for (int i = 0; i < 300; ++i) {
      local = rt::RunAndWait(asio::co_spawn(conn->strand(), LocalOf(conn), asio::use_awaitable));
      if (local == target) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(local, target);
    (void)conn->CloseWithError(0, "");
    l->Close();
  }
}

struct EcnView {
  Connection::EcnState state;
  Connection::EcnCounts received, reported;
};

Task<EcnView> ReadEcn(QuicConnPtr c) {
  co_return EcnView{c->core().ecnState(), c->core().EcnReceived(quic::PnSpace::Application), c->core().EcnReported(quic::PnSpace::Application)};
}

Task<std::uint64_t> ReadKeyPhases(QuicConnPtr c) { co_return c->core().keyPhaseCount(); }

// Over loopback the marks go out in the IP header and are read back from
// it on both sides, for each address family and for IPv4 peers of an IPv6
// socket: each side reports the other's ECT(0) packets in ACK_ECN frames,
// and the client's marks pass the check. The environment switch turns all
// of it off.
TEST_F(QuicEndpoint, EcnMarksCrossLoopbackBothWays) {
  struct Case {
    const char *name, *server, *client, *to;
    bool off;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1", "127.0.0.1", false},
      {"IPv6", "::1", "::1", "::1", false},
      {"IPv4 client of a dual-stack server", "::", "127.0.0.1", "127.0.0.1", false},
      {"switched off", "127.0.0.1", "127.0.0.1", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.off) ::setenv("OSTREL_QUIC_DISABLE_ECN", "true", 1);
    auto l = Listen({}, c.server);
    rt::Spawn(rt::NewStrand(), EchoServer(l), "echo server");
    auto data = IndexPattern(1 << 20);
    auto [open, err] = rt::RunAndWait(DialStream(l->LocalAddr().Port(), test::ClientTls(), c.client, c.to));
    ASSERT_FALSE(err) << err.Text();
    auto [conn, s] = open;
    ASSERT_FALSE(rt::RunAndWait(WriteSome(s, data, 0, data.size())));
    auto [got, rerr] = rt::RunAndWait(FinishAndReadAll(s));
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_TRUE(got == data);
    auto v = rt::RunAndWait(asio::co_spawn(conn->strand(), ReadEcn(conn), asio::use_awaitable));
    if (c.off) {
      EXPECT_EQ(v.state, Connection::EcnState::Failed);
      EXPECT_EQ(v.received.ect0 + v.reported.ect0, 0u);
    } else {
      EXPECT_EQ(v.state, Connection::EcnState::Capable);
      EXPECT_GT(v.received.ect0, 0u);  // the server's marks, read from our socket
      EXPECT_GT(v.reported.ect0, 0u);  // ours, as the server read them
      EXPECT_EQ(v.received.ect1 + v.received.ce + v.reported.ect1 + v.reported.ce, 0u);
    }
    (void)conn->CloseWithError(0, "");
    l->Close();
    ::unsetenv("OSTREL_QUIC_DISABLE_ECN");
  }
}

TEST_F(QuicEndpoint, RetryValidatesTheAddressFirst) {
  ListenerOptions o;
  o.retry = true;
  auto l = Listen(o);
  rt::Spawn(rt::NewStrand(), EchoServer(l), "echo server");
  auto data = IndexPattern(100000);
  auto [got, err] = rt::RunAndWait(DialAndEcho(l->LocalAddr().Port(), data, test::ClientTls()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(got == data);
  l->Close();
}

Task<errors::Result<std::string>> AcceptedName(std::shared_ptr<QuicListener> l) {
  auto [conn, err] = co_await l->Accept();
  if (err) co_return err;
  std::string name = conn->ServerName();
  (void)conn->CloseWithError(0, "");
  co_return errors::Result<std::string>(std::move(name), Error{});
}

Task<errors::Result<std::string>> DialThenAccepted(std::shared_ptr<QuicListener> l, TlsClientConfig tls) {
  auto [conn, err] = co_await Dial(Udp(), l->LocalAddr(), tls, Config{}, false);
  if (err) co_return err;
  auto r = co_await AcceptedName(l);
  (void)conn->CloseWithError(0, "");
  co_return r;
}

// A listener with ECH keys reads the name inside the encrypted hello (the
// outer one names public.example, for which the certificate is not).
TEST_F(QuicEndpoint, EncryptedClientHelloReachesTheListener) {
  tls13::Bytes priv(32);
  tls13::RandomBytes(priv);
  tls13::EchKey key{tls13::MarshalECHConfig(3, tls13::X25519PublicFromPrivate(priv), {{1, 1}}, 0, "public.example"),
                    priv, false};
  ListenerOptions o;
  o.tls.echKeys = [key] { return std::vector<tls13::EchKey>{key}; };
  auto l = Listen(o);
  auto tls = test::ClientTls();
  tls.serverName = "localhost";
  tls.echConfigList = tls13::MarshalECHConfigList({key.config});
  auto [name, err] = rt::RunAndWait(DialThenAccepted(l, tls));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(name, "localhost");
  l->Close();
}

TEST_F(QuicEndpoint, UntrustedCertificateIsRefused) {
  auto l = Listen();
  auto tls = test::ClientTls();
  tls.caFile.clear();  // the system store does not know our test CA
  auto [got, err] = rt::RunAndWait(DialAndEcho(l->LocalAddr().Port(), {1, 2, 3}, tls));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("certificate"), std::string::npos) << err.Text();
  l->Close();
}

// Garbage, truncated and replayed datagrams neither crash the listener nor
// leave state behind; a real client still gets through afterwards.
TEST_F(QuicEndpoint, BadDatagramsLeaveNoState) {
  auto l = Listen();
  rt::Spawn(rt::NewStrand(), EchoServer(l), "echo server");
  auto sock = Udp();
  auto to = l->LocalAddr();
  std::mt19937 rng(5);
  std::vector<std::vector<std::uint8_t>> junk;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> d(1 + rng() % 1400);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    if (i % 3 == 0) d[0] = 0xc0;  // long header Initial, mostly garbage after
    if (i % 3 == 0 && d.size() > 5) d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;
    junk.push_back(d);
  }
  // Sent a few at a time, each few read before the next, so the socket's
  // buffer drops none and the check below comes after the last of them.
  constexpr std::size_t kFew = 50;
  std::uint64_t sent = 0;
  for (int round = 0; round < 2; ++round) {  // the second round replays the first
    for (std::size_t at = 0; at < junk.size(); at += kFew) {
      std::vector<std::vector<std::uint8_t>> few(junk.begin() + at, junk.begin() + std::min(junk.size(), at + kFew));
      rt::RunAndWait([](net::PacketConnPtr s, net::Addr to, std::vector<std::vector<std::uint8_t>> few) -> Task<void> {
        for (auto& d : few) co_await s->WriteTo(std::span(reinterpret_cast<const std::byte*>(d.data()), d.size()), to);
      }(sock, to, few));
      sent += few.size();
      ASSERT_TRUE(testsupport::WaitUntil([&] { return l->DatagramsHandled() >= sent; })) << l->DatagramsHandled() << " of " << sent;
    }
  }
  EXPECT_EQ(l->Handshaking(), 0u);
  auto data = IndexPattern(1000);
  auto [got, err] = rt::RunAndWait(DialAndEcho(to.Port(), data, test::ClientTls()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(got == data);
  l->Close();
}

// Real first flights from many would-be clients on one address: only a few
// of them get handshake state.
TEST_F(QuicEndpoint, HandshakeStatePerAddressIsBounded) {
  ListenerOptions o;
  o.maxHandshakesPerAddress = 4;
  auto l = Listen(o);
  std::vector<std::vector<std::uint8_t>> flights;
  for (int i = 0; i < 12; ++i) {
    auto [c, err] = Connection::Client(Config{}, test::ClientTls(), congestion::kSecond);
    ASSERT_FALSE(err);
    std::vector<std::uint8_t> d(1500);
    d.resize(c->Send(d, congestion::kSecond));
    flights.push_back(d);
  }
  rt::RunAndWait([](net::PacketConnPtr s, net::Addr to, std::vector<std::vector<std::uint8_t>> fl) -> Task<void> {
    for (auto& d : fl) co_await s->WriteTo(std::span(reinterpret_cast<const std::byte*>(d.data()), d.size()), to);
  }(Udp(), l->LocalAddr(), flights));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return l->Handshaking() >= 4u; }, std::chrono::seconds(10)));
  EXPECT_EQ(l->Handshaking(), 4u);
  l->Close();
}

// The owner of a listener's socket may close the socket before it closes the
// listener: the listener then ends with its socket, and its established
// connections must end with it instead of living on, pointing at it.
TEST_F(QuicEndpoint, ConnectionsEndWhenTheListenerSocketCloses) {
  ListenerOptions o;
  o.tls.certFile = test::TestCert().cert;
  o.tls.keyFile = test::TestCert().key;
  o.tls.alpn = {"test"};
  net::PacketConnPtr sock = Udp();
  auto [l, lerr] = QuicListener::Listen(sock, o);
  ASSERT_FALSE(lerr) << lerr.Text();
  std::weak_ptr<QuicListener> weak = l;
  auto [client, cerr] =
      rt::RunAndWait(Dial(Udp(), Loopback(l->LocalAddr().Port()), test::ClientTls(), Config{}, false));
  ASSERT_FALSE(cerr) << cerr.Text();
  auto [server, serr] = rt::RunAndWait(l->Accept());
  ASSERT_FALSE(serr) << serr.Text();

  sock->Close();
  // The listener has seen its socket go once Accept fails; a Close now
  // comes too late to close anything.
  EXPECT_TRUE(rt::RunAndWait(l->Accept()).err());
  l->Close();
  l.reset();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  rt::Spawn(rt::NewStrand(), [](QuicConnPtr c, std::shared_ptr<std::atomic<bool>> ended) -> Task<void> {
    co_await c->Done();
    ended->store(true);
  }(server, ended), "server connection done");
  auto until = Clock::now() + std::chrono::seconds(3);
  while (!(ended->load() && weak.expired()) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended->load());
  EXPECT_TRUE(weak.expired());
  // The connection outlives its listener; what it does now must not reach
  // back into it.
  EXPECT_TRUE(rt::RunAndWait(server->SendDatagram({1, 2, 3})));
  (void)server->CloseWithError(0, "");
  (void)client->CloseWithError(0, "");
}

// --- against Debian's ngtcp2 programs ------------------------------------------

struct Proc {
  pid_t pid = -1;
  std::string log;
  ~Proc() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  void Start(const std::vector<std::string>& argv, const std::string& logPath) {
    log = logPath;
    pid = fork();
    if (pid == 0) {
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
  }
  std::string Output() const {
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// ngtcp2's HTTP/3 server on a free loopback port, serving htdocs when given.
struct Ngtcp2Server {
  testsupport::TempDir dir{"quic-ngtcp2"};
  Proc proc;
  int port = testsupport::FreePort(SOCK_DGRAM);
  // Empty when it runs, else why the test cannot go on.
  std::string Start(bool withDocs = false, bool retry = false) {
    std::string bin = testsupport::FindProgram("gtlsserver");
    if (bin.empty()) return "gtlsserver is needed (Debian package ngtcp2-server)";
    std::vector<std::string> argv = {bin, "--quiet"};
    if (retry) argv.push_back("--validate-addr");
    if (withDocs) argv.insert(argv.end(), {"-d", dir.Join("htdocs")});
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), test::TestCert().key, test::TestCert().cert});
    proc.Start(argv, dir.Join("server.log"));
    EXPECT_TRUE(testsupport::WaitForUdpPort(port, std::chrono::seconds(10), proc.pid))
        << "gtlsserver did not start: " << proc.Output();
    return {};
  }
  net::Addr Addr() const { return Loopback(static_cast<std::uint16_t>(port)); }
};

TEST_F(QuicEndpoint, HandshakeWithNgtcp2Server) {
  Ngtcp2Server srv;
  if (std::string why = srv.Start(); !why.empty()) GTEST_SKIP() << why;
  auto tls = test::ClientTls({"h3"});
  auto [conn, err] = rt::RunAndWait(Dial(Udp(), srv.Addr(), tls, Config{}, false));
  ASSERT_FALSE(err) << err.Text() << "\n" << srv.proc.Output();
  EXPECT_EQ(conn->Alpn(), "h3");
  (void)conn->CloseWithError(0x100, "");  // H3_NO_ERROR
}

Task<errors::Result<transport::http3::Response>> H3Get(quic::QuicConnPtr c, std::string path) {
  auto [client, err] = co_await transport::http3::Client::New(c);
  if (err) co_return err;
  transport::http3::Request req;
  req.authority = "localhost";
  req.path = path;
  auto r = co_await client->RoundTrip(req);
  if (r.ok()) {
    // A second request on the same connection.
    req.path = "/missing";
    auto r2 = co_await client->RoundTrip(req);
    if (!r2.ok()) co_return r2.err();
    if (r2.value().status != 404) co_return Error::New("expected 404, got " + std::to_string(r2.value().status));
  }
  client->Close();
  co_return r;
}

// HTTP/3 GETs through nghttp3 on our QUIC against ngtcp2's server.
TEST_F(QuicEndpoint, Http3GetFromNgtcp2Server) {
  Ngtcp2Server srv;
  auto body = IndexPattern(300000);
  srv.dir.Write("htdocs/blob", std::string(body.begin(), body.end()));
  if (std::string why = srv.Start(true); !why.empty()) GTEST_SKIP() << why;
  auto [conn, err] = rt::RunAndWait(Dial(Udp(), srv.Addr(), test::ClientTls({"h3"}), Config{}, false));
  ASSERT_FALSE(err) << err.Text();
  auto [resp, herr] = rt::RunAndWait(H3Get(conn, "/blob"));
  ASSERT_FALSE(herr) << herr.Text() << "\n" << srv.proc.Output();
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(resp.body == std::string(body.begin(), body.end())) << resp.body.size();
  // ngtcp2 marks its packets and counts ours; its counts pass our check.
  auto v = rt::RunAndWait(asio::co_spawn(conn->strand(), ReadEcn(conn), asio::use_awaitable));
  EXPECT_EQ(v.state, Connection::EcnState::Capable);
  EXPECT_GT(v.received.ect0, 0u);
  EXPECT_GT(v.reported.ect0, 0u);
}

// Serves HTTP/3; early counts the connections that took 0-RTT data.
Task<void> H3Serve(std::shared_ptr<QuicListener> l, std::shared_ptr<std::atomic<int>> early = nullptr) {
  for (;;) {
    auto [c, err] = co_await l->Accept();
    if (err) co_return;
    if (early && c->EarlyDataAccepted()) ++*early;
    rt::Spawn(c->strand(), [](QuicConnPtr c) -> Task<void> {
      co_await transport::http3::Server::Serve(c, [](const transport::http3::Request& r) {
        transport::http3::Response resp;
        if (r.path == "/missing") {
          resp.status = 404;
          return resp;
        }
        resp.status = 200;
        resp.body = r.method == "POST" ? r.body : std::string(300000, 'h');
        resp.headers = {{"x-path", r.path}};
        return resp;
      });
    }(c), "h3 server conn");
  }
}

// Our HTTP/3 client against our HTTP/3 server: GETs, a POST echoed back.
TEST_F(QuicEndpoint, Http3ClientAndServer) {
  auto l = ListenH3();
  rt::Spawn(rt::NewStrand(), H3Serve(l), "h3 server");
  auto [conn, err] = rt::RunAndWait(Dial(Udp(), l->LocalAddr(), test::ClientTls({"h3"}), Config{}, false));
  ASSERT_FALSE(err) << err.Text();
  auto [resp, herr] = rt::RunAndWait(H3Get(conn, "/blob"));
  ASSERT_FALSE(herr) << herr.Text();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, std::string(300000, 'h'));
  auto [conn2, err2] = rt::RunAndWait(Dial(Udp(), l->LocalAddr(), test::ClientTls({"h3"}), Config{}, false));
  ASSERT_FALSE(err2);
  auto [post, perr] = rt::RunAndWait([](QuicConnPtr c) -> Task<errors::Result<transport::http3::Response>> {
    auto [client, err] = co_await transport::http3::Client::New(c);
    if (err) co_return err;
    transport::http3::Request req;
    req.method = "POST";
    req.authority = "localhost";
    req.path = "/echo";
    req.body = std::string(70000, 'p');
    co_return co_await client->RoundTrip(req);
  }(conn2));
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(post.body, std::string(70000, 'p'));
  l->Close();
}

// Debian's ngtcp2 client downloads from our HTTP/3 server.
TEST_F(QuicEndpoint, Ngtcp2ClientGetsFromOurHttp3Server) {
  std::string client = testsupport::FindProgram("gtlsclient");
  if (client.empty()) GTEST_SKIP() << "gtlsclient is needed (Debian package ngtcp2-client)";
  testsupport::TempDir dir("quic-ngtcp2");
  auto l = ListenH3();
  rt::Spawn(rt::NewStrand(), H3Serve(l), "h3 server");
  std::string down = dir.Join("down");
  std::filesystem::create_directories(down);
  Proc p;
  p.Start({client, "--quiet", "--exit-on-all-streams-close", "--download=" + down, "127.0.0.1",
           std::to_string(l->LocalAddr().Port()), "https://localhost/blob"},
          dir.Join("client.log"));
  EXPECT_EQ(testsupport::WaitExit(p.pid, std::chrono::seconds(20)), 0) << p.Output();
  p.pid = -1;
  ASSERT_TRUE(std::filesystem::exists(down + "/blob")) << p.Output();
  EXPECT_EQ(std::filesystem::file_size(down + "/blob"), 300000u);
  l->Close();
}

// Debian's ngtcp2 client against our HTTP/3 server with Retry, key updates
// and resumption with 0-RTT (a second run from the session it saved).
TEST_F(QuicEndpoint, Ngtcp2ClientWithRetryKeyUpdateAndZeroRtt) {
  std::string client = testsupport::FindProgram("gtlsclient");
  if (client.empty()) GTEST_SKIP() << "gtlsclient is needed (Debian package ngtcp2-client)";
  struct Case {
    const char* name;
    bool retry, keyUpdate, zeroRtt;
  };
  const Case cases[] = {
      {"retry", true, false, false},
      {"key update", false, true, false},
      {"0-RTT", false, false, true},
      {"0-RTT after a retry, with key updates", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("quic-ngtcp2");
    ListenerOptions o;
    o.tls.alpn = {"h3"};
    o.tls.enableEarlyData = true;
    o.retry = c.retry;
    auto l = Listen(o);
    auto early = std::make_shared<std::atomic<int>>(0);
    rt::Spawn(rt::NewStrand(), H3Serve(l, early), "h3 server");
    const int runs = c.zeroRtt ? 2 : 1;
    for (int run = 0; run < runs; ++run) {
      std::string down = dir.Join("down" + std::to_string(run));
      std::filesystem::create_directories(down);
      std::vector<std::string> argv = {client, "--exit-on-all-streams-close", "--download=" + down};
      if (c.keyUpdate) argv.push_back("--key-update=20ms");
      if (c.zeroRtt) argv.insert(argv.end(), {"--session-file=" + dir.Join("session"), "--tp-file=" + dir.Join("tp")});
      argv.insert(argv.end(), {"127.0.0.1", std::to_string(l->LocalAddr().Port()), "https://localhost/blob"});
      Proc p;
      p.Start(argv, dir.Join("client" + std::to_string(run) + ".log"));
      std::string tail;
      EXPECT_EQ(testsupport::WaitExit(p.pid, std::chrono::seconds(20)), 0)
          << (tail = p.Output(), tail.substr(tail.size() > 6000 ? tail.size() - 6000 : 0));
      p.pid = -1;
      ASSERT_TRUE(std::filesystem::exists(down + "/blob")) << p.Output().substr(0, 3000);
      EXPECT_EQ(std::filesystem::file_size(down + "/blob"), 300000u);
      EXPECT_EQ(p.Output().find("Early data was rejected"), std::string::npos);
      if (c.keyUpdate) {
        EXPECT_NE(p.Output().find("Updating traffic key"), std::string::npos);
      }
    }
    EXPECT_EQ(early->load(), c.zeroRtt ? 1 : 0);
    l->Close();
  }
}

// Our client against ngtcp2's server that validates addresses by Retry, and
// with a key update before a download that ngtcp2 answers.
TEST_F(QuicEndpoint, Ngtcp2ServerWithRetryAndKeyUpdates) {
  struct Case {
    const char* name;
    bool retry, keyUpdate;
  };
  const Case cases[] = {{"retry", true, false}, {"key update", false, true}, {"both", true, true}};
  auto body = IndexPattern(300000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ngtcp2Server srv;
    srv.dir.Write("htdocs/blob", std::string(body.begin(), body.end()));
    if (std::string why = srv.Start(true, c.retry); !why.empty()) GTEST_SKIP() << why;
    auto [conn, err] = rt::RunAndWait(Dial(Udp(), srv.Addr(), test::ClientTls({"h3"}), Config{}, false));
    ASSERT_FALSE(err) << err.Text();
    if (c.keyUpdate) {
      // Once the handshake is confirmed (HANDSHAKE_DONE) the keys may change.
      bool updated = false;
      for (int i = 0; i < 100 && !updated; ++i) {
        updated = rt::RunAndWait(conn->UpdateKey());
        if (!updated) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(updated);
    }
    auto [resp, herr] = rt::RunAndWait(H3Get(conn, "/blob"));
    ASSERT_FALSE(herr) << herr.Text() << "\n" << srv.proc.Output();
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body == std::string(body.begin(), body.end())) << resp.body.size();
    auto phases = rt::RunAndWait(asio::co_spawn(conn->strand(), ReadKeyPhases(conn), asio::use_awaitable));
    EXPECT_EQ(phases, c.keyUpdate ? 1u : 0u);
  }
}

// Resumption with 0-RTT against ngtcp2's server: the second dial comes back
// before its handshake, and the server takes the early data.
TEST_F(QuicEndpoint, ZeroRttWithNgtcp2Server) {
  Ngtcp2Server srv;
  if (std::string why = srv.Start(); !why.empty()) GTEST_SKIP() << why;
  auto tls = test::ClientTls({"h3"});
  tls.tickets = NewTicketCache(4);
  auto to = srv.Addr();
  auto [first, err] = rt::RunAndWait(Dial(Udp(), to, tls, Config{}, false));
  ASSERT_FALSE(err) << err.Text();
  for (int i = 0; i < 100 && tls.tickets->Get("localhost").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(tls.tickets->Get("localhost").empty());
  (void)first->CloseWithError(0x100, "");
  auto [second, err2] = rt::RunAndWait(Dial(Udp(), to, tls, Config{}, true));
  ASSERT_FALSE(err2) << err2.Text();
  ASSERT_FALSE(rt::RunAndWait(second->HandshakeComplete()));
  EXPECT_TRUE(second->EarlyDataAccepted());
  (void)second->CloseWithError(0x100, "");
}

Task<errors::Result<std::vector<std::uint8_t>>> FirstRequest(std::shared_ptr<QuicListener> l) {
  auto [conn, err] = co_await l->Accept();
  if (err) co_return err;
  auto [s, serr] = co_await conn->AcceptStream();
  if (serr) co_return serr;
  std::vector<std::uint8_t> got;
  if (Error e = co_await ReadAll(s, got)) co_return e;
  (void)conn->CloseWithError(0x100, "");
  co_return errors::Result<std::vector<std::uint8_t>>(std::move(got), Error{});
}

TEST_F(QuicEndpoint, Ngtcp2ClientReachesOurServer) {
  std::string client = testsupport::FindProgram("gtlsclient");
  if (client.empty()) GTEST_SKIP() << "gtlsclient is needed (Debian package ngtcp2-client)";
  testsupport::TempDir dir("quic-ngtcp2");
  auto l = ListenH3();
  Proc p;
  p.Start({client, "--timeout=5s", "127.0.0.1", std::to_string(l->LocalAddr().Port()), "https://localhost/x"},
          dir.Join("client.log"));
  auto [req, err] = rt::RunAndWait(FirstRequest(l));
  ASSERT_FALSE(err) << err.Text() << "\n" << p.Output().substr(0, 3000);
  // The request stream opens with an HTTP/3 HEADERS frame.
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req[0], 0x01);
  EXPECT_EQ(testsupport::WaitExit(p.pid, std::chrono::seconds(10)) >= -1, true);
  EXPECT_NE(p.Output().find("handshake"), std::string::npos);
  l->Close();
}

}  // namespace
}  // namespace ostrel::transport::quic
