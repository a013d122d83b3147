// The record path of our TLS server and client once the handshake is done,
// driven by a plain OpenSSL peer whose records the test sends as it likes:
// records cut anywhere across reads, a record larger than one read, a key
// update, session tickets, the close_notify and a record that fails to open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/component/tls/certs.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/component/tls/server.hpp"

namespace ostrel::tls::record_tests {
namespace {

using testing::RunTask;

Task<std::shared_ptr<Conn>> AcceptTLS(net::ListenerPtr ln, ServerContextPtr sctx) {
  auto a = co_await ln->Accept();
  if (a.err()) co_return nullptr;
  ServerResult r = co_await Server(Context::Background(), a.value(), sctx);
  co_return r.err ? nullptr : r.conn;
}

// A connection whose writes, once limited, take at most limit bytes each and
// report no error for the rest.
class ShortWriter final : public net::ConnWrapper<ShortWriter> {
 public:
  using ConnWrapper::ConnWrapper;
  Task<IoResult> Write(std::span<const std::byte> p) override {
    const std::size_t cap = limit.load();
    if (cap == 0 || p.size() <= cap) co_return co_await conn_->Write(p);
    IoResult r = co_await conn_->Write(p.first(cap));
    co_return IoResult{r.value(), r.err()};
  }
  std::atomic<std::size_t> limit{0};
};

Task<std::shared_ptr<Conn>> AcceptShort(net::ListenerPtr ln, ServerContextPtr sctx, std::shared_ptr<ShortWriter>* below) {
  auto a = co_await ln->Accept();
  if (a.err()) co_return nullptr;
  *below = std::make_shared<ShortWriter>(a.value());
  ServerResult r = co_await Server(Context::Background(), *below, sctx);
  co_return r.err ? nullptr : r.conn;
}

Task<std::pair<std::string, Error>> ReadSome(std::shared_ptr<Conn> c, std::size_t want, std::size_t readSize) {
  std::vector<std::byte> buf(readSize);
  std::string got;
  while (got.size() < want) {
    auto r = co_await c->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.value());
    if (r.value() > readSize) co_return std::pair{got, Error::New("read past its buffer")};
    if (r.err()) co_return std::pair{got, r.err()};
  }
  co_return std::pair{got, Error()};
}

Task<Error> WriteAll(std::shared_ptr<Conn> c, std::string msg) {
  auto w = co_await c->Write(std::as_bytes(std::span(msg)));
  co_return w.err();
}

// A TLS peer over memory BIOs on a blocking loopback socket: the test
// decides how its records reach our end.
struct RawPeer {
  SSL_CTX* ctx;
  SSL* ssl = nullptr;
  BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
  int fd = -1;

  RawPeer(SSL_CTX* c, int sock) : ctx(c), fd(sock) {}
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  void Start(bool client) {
    ssl = SSL_new(ctx);
    SSL_set_bio(ssl, in, out);
    if (client) SSL_set_connect_state(ssl);
    else SSL_set_accept_state(ssl);
  }
  // What the client has written, taken out.
  std::string Pending() {
    std::string s;
    char b[16384];
    int n;
    while ((n = BIO_read(out, b, sizeof b)) > 0) s.append(b, static_cast<std::size_t>(n));
    return s;
  }
  void Send(const std::string& s, std::size_t piece = 0) {
    if (!piece) piece = s.size();
    for (std::size_t i = 0; i < s.size(); i += piece) {
      std::size_t n = std::min(piece, s.size() - i);
      ASSERT_EQ(::send(fd, s.data() + i, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    }
  }
  // Feeds one read of the socket to the client; false at its end.
  bool Receive() {
    char b[65536];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    BIO_write(in, b, static_cast<int>(n));
    return true;
  }
  // With holdLast what the last step wrote (a server's session tickets)
  // waits for the next Send.
  bool Handshake(bool holdLast = false) {
    for (;;) {
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        if (!holdLast) Send(Pending());
        return true;
      }
      Send(Pending());
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !Receive()) return false;
    }
  }
  // The records of msg, not sent yet.
  std::string Seal(const std::string& msg) {
    EXPECT_EQ(SSL_write(ssl, msg.data(), static_cast<int>(msg.size())), static_cast<int>(msg.size()));
    return Pending();
  }
  // Reads n bytes of application data; what SSL_get_error said if it failed.
  std::pair<std::string, int> Open(std::size_t n) {
    std::string got;
    while (got.size() < n) {
      char b[16384];
      int r = SSL_read(ssl, b, sizeof b);
      if (r > 0) {
        got.append(b, static_cast<std::size_t>(r));
        continue;
      }
      int e = SSL_get_error(ssl, r);
      Send(Pending());
      if (e != SSL_ERROR_WANT_READ) return {got, e};
      if (!Receive()) return {got, SSL_ERROR_SYSCALL};
    }
    Send(Pending());
    return {got, SSL_ERROR_NONE};
  }
};

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// A TLS 1.3 client.
struct RawClient : RawPeer {
  explicit RawClient(int port) : RawPeer(SSL_CTX_new(TLS_client_method()), ConnectLoopback(port)) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    Start(true);
  }
};

// A server of one TLS version on an accepted socket, sending `tickets`
// session tickets after its handshake.
struct RawServer : RawPeer {
  RawServer(int sock, const tlstest::CertMaker& cert, int version, int tickets)
      : RawPeer(SSL_CTX_new(TLS_server_method()), sock) {
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_num_tickets(ctx, static_cast<std::size_t>(tickets));
    const std::string crt = cert.CertPEM(), key = cert.KeyPEM();
    BIO* cb = BIO_new_mem_buf(crt.data(), static_cast<int>(crt.size()));
    BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx, x), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, k), 1);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    Start(false);
  }
};

struct Records : ::testing::Test {
  tlstest::CertMaker cert{tlstest::CertMaker::Options().Cn("records").Names({"DNS:localhost"})};
  ServerContextPtr sctx;
  net::ListenerPtr ln;
  void SetUp() override {
    auto [pair, perr] = NewTLSKeyPairLoader(cert.CertPEM(), cert.KeyPEM());
    ASSERT_FALSE(perr) << perr.Text();
    auto scfg = std::make_shared<ServerConfig>();
    scfg->Certificate = pair;
    auto [ctx, serr] = NewServerContext(scfg);
    ASSERT_FALSE(serr) << serr.Text();
    sctx = ctx;
    auto [l, lerr] = net::ListenTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_FALSE(lerr) << lerr.Text();
    ln = l;
  }
  void TearDown() override {
    if (ln) ln->Close();
  }
  // A client past its handshake and the server's end of it.
  std::shared_ptr<Conn> Connect(RawClient& c) {
    auto accepted = asio::co_spawn(rt::NewStrand(), AcceptTLS(ln, sctx), asio::use_future);
    EXPECT_TRUE(c.Handshake());
    return accepted.get();
  }
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Records cut at every place (headers included) across the server's reads,
// read back whole into buffers smaller and larger than one record.
TEST_F(Records, CutAnywhereAndReadInAnySize) {
  struct Case {
    std::size_t piece, readSize;
  };
  for (const Case& k : {Case{1, 65536}, Case{7, 100}, Case{5000, 16384}, Case{0, 1}, Case{0, 200000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(k.piece) + ", reads of " + std::to_string(k.readSize));
    RawClient client(ln->LocalAddr().Port());
    auto server = Connect(client);
    ASSERT_TRUE(server);
    const std::string msg = Pattern(k.piece == 1 ? 20000 : 70000);
    auto reading = asio::co_spawn(rt::NewStrand(), ReadSome(server, msg.size(), k.readSize), asio::use_future);
    client.Send(client.Seal(msg), k.piece);
    auto [got, err] = reading.get();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(got == msg) << got.size() << " bytes";
    server->Close();
  }
}

// The client asks for a key update: the server opens what follows under the
// new key, answers with its own, and both directions carry on.
TEST_F(Records, KeyUpdateBothWays) {
  RawClient client(ln->LocalAddr().Port());
  auto server = Connect(client);
  ASSERT_TRUE(server);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(SSL_key_update(client.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
    const std::string up = Pattern(30000 + round), down = Pattern(40000 + round);
    auto reading = asio::co_spawn(rt::NewStrand(), ReadSome(server, up.size(), 16384), asio::use_future);
    client.Send(client.Seal(up));
    auto [got, err] = reading.get();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(got == up);
    auto writing = asio::co_spawn(rt::NewStrand(), WriteAll(server, down), asio::use_future);
    auto [back, e] = client.Open(down.size());
    EXPECT_EQ(e, SSL_ERROR_NONE);
    EXPECT_TRUE(back == down);
    EXPECT_FALSE(writing.get());
  }
  server->Close();
}

// After the data before it, the client's close_notify ends the server's
// reads with the end of the stream, not an error.
TEST_F(Records, CloseNotifyIsTheEnd) {
  RawClient client(ln->LocalAddr().Port());
  auto server = Connect(client);
  ASSERT_TRUE(server);
  const std::string msg = Pattern(20000);
  std::string wire = client.Seal(msg);
  SSL_shutdown(client.ssl);
  client.Send(wire + client.Pending());
  auto [got, err] = RunTask(ReadSome(server, msg.size() + 1, 65536));
  EXPECT_TRUE(got == msg);
  EXPECT_TRUE(err.Is(errors::EOF_())) << err.Text();
  server->Close();
}

// A record whose tag does not match fails the read, and the server tells the
// client why with an alert before the client sees the connection close.
TEST_F(Records, BadTagFailsWithAnAlert) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first record" : "a record after a good one");
    RawClient client(ln->LocalAddr().Port());
    auto server = Connect(client);
    ASSERT_TRUE(server);
    const std::string good = Pattern(1000);
    std::string wire = first ? std::string() : client.Seal(good);
    std::string bad = client.Seal(Pattern(3000));
    bad.back() = static_cast<char>(bad.back() ^ 1);
    client.Send(wire + bad);
    auto [got, err] = RunTask(ReadSome(server, 1000000, 65536));
    EXPECT_EQ(got, first ? std::string() : good);
    EXPECT_TRUE(err) << "no error";
    EXPECT_NE(err.Text().find("tls: "), std::string::npos) << err.Text();
    EXPECT_FALSE(err.Is(errors::EOF_()));
    server->Close();
    // The alert arrives, then the end of the connection.
    auto [back, e] = client.Open(1);
    EXPECT_EQ(e, SSL_ERROR_SSL);
    std::string reason = ERR_reason_error_string(ERR_peek_last_error()) ? ERR_reason_error_string(ERR_peek_last_error()) : "";
    EXPECT_NE(reason.find("bad record mac"), std::string::npos) << reason;
    ERR_clear_error();
  }
}

// A connection below that takes only part of a write and reports no error:
// the server's write fails as a short write instead of losing the rest of
// its records, and what the client did get opens.
TEST_F(Records, ShortWriteBelowFailsTheWrite) {
  RawClient client(ln->LocalAddr().Port());
  std::shared_ptr<ShortWriter> below;
  auto accepted = asio::co_spawn(rt::NewStrand(), AcceptShort(ln, sctx, &below), asio::use_future);
  ASSERT_TRUE(client.Handshake());
  auto server = accepted.get();
  ASSERT_TRUE(server && below);
  below->limit = 1000;
  Error err = RunTask(WriteAll(server, Pattern(20000)));
  EXPECT_TRUE(err.Is(errors::ShortWrite())) << err.Text();
  server->Close();
}

// Our client against a raw server on a listening socket of the test's.
struct ClientRecords : ::testing::Test {
  tlstest::CertMaker cert{tlstest::CertMaker::Options().Cn("records").Names({"DNS:localhost"})};
  int lfd = -1, port = 0;
  void SetUp() override {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  void TearDown() override { ::close(lfd); }
  static Task<ClientResult> Dial(int port) {
    auto d = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (d.err()) co_return ClientResult{nullptr, d.err()};
    auto cfg = std::make_shared<Config>();
    cfg->ServerName = "localhost";
    cfg->InsecureSkipVerify = true;
    co_return co_await Client(Context::Background(), d.value(), cfg);
  }
  // Our client past its handshake with a server of version, whose TLS 1.3
  // session tickets wait for its first Send.
  std::shared_ptr<Conn> Connect(std::unique_ptr<RawServer>& server, int version, int tickets) {
    auto dialing = asio::co_spawn(rt::NewStrand(), Dial(port), asio::use_future);
    int fd = ::accept(lfd, nullptr, nullptr);
    EXPECT_GE(fd, 0);
    server = std::make_unique<RawServer>(fd, cert, version, tickets);
    // A TLS 1.2 server's last step sends its Finished, which cannot wait.
    EXPECT_TRUE(server->Handshake(version == TLS1_3_VERSION));
    ClientResult r = dialing.get();
    EXPECT_FALSE(r.err()) << r.err().Text();
    return r.err() ? nullptr : r.value();
  }
};

// What a server sends after the handshake reaches our client whatever comes
// with it and however it is cut: session tickets in the read of the first
// data, records cut across reads and reads ending inside a record, a key
// update between records (the client answers before its next data), TLS 1.2
// too; the client's one write far larger than a socket's buffer arrives
// whole, and the server's close_notify ends the stream.
TEST_F(ClientRecords, WhatFollowsTheHandshake) {
  struct Case {
    const char* what;
    int version, tickets;
    std::size_t piece, readSize;
    bool keyUpdate;
  };
  const Case cases[] = {
      {"two tickets in the read of the first data", TLS1_3_VERSION, 2, 0, 65536, false},
      {"records cut into pieces of 7 bytes, reads of 100", TLS1_3_VERSION, 1, 7, 100, false},
      {"records cut into pieces of 5000, reads of a byte", TLS1_3_VERSION, 0, 5000, 1, false},
      {"a key update between records", TLS1_3_VERSION, 2, 0, 16384, true},
      {"TLS 1.2", TLS1_2_VERSION, 0, 3000, 20000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<RawServer> server;
    auto client = Connect(server, c.version, c.tickets);
    ASSERT_TRUE(client && server);
    const std::string first = Pattern(40000), second = Pattern(30001);
    std::string wire = server->Pending() + server->Seal(first);
    if (c.keyUpdate) {
      ASSERT_EQ(SSL_key_update(server->ssl, SSL_KEY_UPDATE_REQUESTED), 1);
    }
    wire += server->Seal(second);
    auto reading = asio::co_spawn(rt::NewStrand(), ReadSome(client, first.size() + second.size(), c.readSize),
                                  asio::use_future);
    server->Send(wire, c.piece);
    auto [got, err] = reading.get();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(got == first + second) << got.size() << " bytes";
    const std::string big = Pattern(8 << 20);
    auto writing = asio::co_spawn(rt::NewStrand(), WriteAll(client, big), asio::use_future);
    auto [back, e] = server->Open(big.size());
    EXPECT_EQ(e, SSL_ERROR_NONE);
    EXPECT_TRUE(back == big) << back.size() << " bytes";
    EXPECT_FALSE(writing.get());
    SSL_shutdown(server->ssl);
    server->Send(server->Pending());
    auto [rest, end] = RunTask(ReadSome(client, 1, 65536));
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(end.Is(errors::EOF_())) << end.Text();
    client->Close();
  }
}

// A server's record that fails to open fails our client's read with an
// error of its own, after the data before it, and the client tells the
// server why with an alert.
TEST_F(ClientRecords, BadTagFailsWithAnAlert) {
  std::unique_ptr<RawServer> server;
  auto client = Connect(server, TLS1_3_VERSION, 1);
  ASSERT_TRUE(client && server);
  const std::string good = Pattern(1000);
  std::string wire = server->Pending() + server->Seal(good);
  std::string bad = server->Seal(Pattern(3000));
  bad.back() = static_cast<char>(bad.back() ^ 1);
  server->Send(wire + bad);
  auto [got, err] = RunTask(ReadSome(client, 1000000, 65536));
  EXPECT_EQ(got, good);
  EXPECT_NE(err.Text().find("tls: "), std::string::npos) << err.Text();
  EXPECT_FALSE(err.Is(errors::EOF_()));
  client->Close();
  auto [back, e] = server->Open(1);
  EXPECT_EQ(e, SSL_ERROR_SSL);
  const char* why = ERR_reason_error_string(ERR_peek_last_error());
  EXPECT_NE(std::string(why ? why : "").find("bad record mac"), std::string::npos) << (why ? why : "");
  ERR_clear_error();
}

}  // namespace
}  // namespace ostrel::tls::record_tests
