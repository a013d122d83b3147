/*
 * Runs the DNS-over-QUIC client against a small responder in the same process. The responder
 * accepts connections, reads one query per stream and lets the queried name or a flag choose how
 * it behaves. Its counters tell the tests whether the client reused its connection or opened
 * another. The fixture starts the responder, makes its certificate trusted and then builds the
 * client, undoing the process-wide TLS settings afterwards.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <fstream>
#include <iterator>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/dns/client/doq.hpp"
#include "core/kernel/dns/util/util.hpp"
#include "core/kernel/dns/tests/upstream_util.hpp"
#include "testsupport/cert.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::dns {
namespace {

namespace ip = boost::asio::ip;
using dnstest::Query;

const testsupport::CertFiles& LocalhostCertFiles() { return testsupport::LocalhostCert(); }

// A DoQ responder: answers A queries with 192.0.2.1, except names starting
// with "slow" (never answered) and "empty" (a zero length).
class Responder {
 public:
  // Atomic because the responder's coroutines update these while the test thread reads them.
  std::atomic<int> connections{0}, queries{0}, nonZeroIds{0}, closes{0};
  std::atomic<bool> closeAfterAnswer{false};
  std::shared_ptr<transport::quic::QuicListener> listener;

  // Has to succeed before Addr is called, which reads the port from the listener.
  bool Start() {
    transport::quic::ListenerOptions o;
    o.tls.certFile = LocalhostCertFiles().cert;
    o.tls.keyFile = LocalhostCertFiles().key;
    o.tls.alpn = {"doq"};
    // Port 0 lets the system pick a free one.
    auto [u, uerr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    if (uerr) return false;
    auto [l, err] = transport::quic::QuicListener::Listen(u, o);
    if (err) return false;
    listener = l;
    rt::Spawn(rt::NewStrand(), Serve(this, l), "doq responder");
    return true;
  }
  ~Responder() {
    // Closing the listener makes the pending Accept fail, which ends the Serve loop.
    if (listener) listener->Close();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(listener->LocalAddr().Port()); }

 private:
  static Task<void> Serve(Responder* self, std::shared_ptr<transport::quic::QuicListener> l) {
    for (;;) {
      auto [c, err] = co_await l->Accept();
      if (err) co_return;
      ++self->connections;
      rt::Spawn(c->strand(), Conn(self, c), "doq responder conn");
    }
  }
  static Task<void> Conn(Responder* self, transport::quic::QuicConnPtr c) {
    for (;;) {
      auto [s, err] = co_await c->AcceptStream();
      if (err) co_return;
      rt::Spawn(c->strand(), Stream(self, c, s), "doq responder stream");
    }
  }
  // One stream carries one query: a two-byte length and the message, ended by the client closing
  // its sending side.
  static Task<void> Stream(Responder* self, transport::quic::QuicConnPtr c, std::shared_ptr<transport::quic::QuicStream> s) {
    std::vector<std::uint8_t> in;
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto [n, err] = co_await s->Read(buf);
      // Appended before the error check, because the read that reports the end may also carry the
      // last bytes.
      in.insert(in.end(), reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + n);
      if (err) break;
    }
    if (in.size() < 2) co_return;
    dnsmsg::Msg q;
    if (q.Unpack(std::span(in).subspan(2))) co_return;
    ++self->queries;
    // DNS over QUIC requires id 0 on the wire, so a test can demand that this count stays at zero.
    if (q.id != 0) ++self->nonZeroIds;
    std::string name = q.question.empty() ? "" : q.question[0].name;
    if (name.rfind("slow", 0) == 0) {
      // Held open without an answer.
      co_await c->Done();
      co_return;
    }
    // Two zero bytes are the complete reply for an "empty" name. Otherwise they are overwritten
    // with the big-endian length: a 300-byte message gives 1 and 44.
    std::vector<std::uint8_t> out(2, 0);
    if (name.rfind("empty", 0) != 0) {
      dnsmsg::Msg r;
      r.SetReply(q);
      r.answer.push_back({name, dnsmsg::TypeA, dnsmsg::ClassINET, 60, dnsmsg::A{ip::make_address_v4("192.0.2.1")}});
      std::vector<std::uint8_t> packed;
      (void)r.Pack(packed);
      out[0] = static_cast<std::uint8_t>(packed.size() >> 8);
      out[1] = static_cast<std::uint8_t>(packed.size());
      out.insert(out.end(), packed.begin(), packed.end());
    }
    co_await s->Write(std::as_bytes(std::span(out)));
    (void)s->CloseWrite();
    if (self->closeAfterAnswer) {
      // Gives the answer time to leave before the connection closes. The count rises only after
      // the close, so a test waiting for it knows that the close was issued.
      co_await rt::Sleep(std::chrono::milliseconds(50));
      (void)c->CloseWithError(0, "");
      ++self->closes;
    }
  }
};

class DoQ : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LocalhostCertFiles().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
    ASSERT_TRUE(server.Start());
    // The test certificate joins the kernel's shared pool, as a configured
    // custom certificate would.
    std::ifstream in(LocalhostCertFiles().cert);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The call returns an error value, so false means that the certificate was added.
    ASSERT_FALSE(tls::AddCertificate(pem));
    SetDoQTLSHook([](transport::quic::TlsClientConfig& t) { t.serverName = "localhost"; });
    // The concrete type is needed for HasConnection, which the tests call.
    client = std::static_pointer_cast<DoQClient>(NewDoQClient(server.Addr(), nullptr, {}, nullptr, ""));
  }
  void TearDown() override {
    // The hook and the certificate pool are shared by the whole process and would otherwise leak
    // into later tests.
    SetDoQTLSHook({});
    tls::ResetCertificate();
  }
  // Blocks the calling thread until the exchange ends, so overlapping queries need a second
  // thread.
  MsgResult Ask(const std::string& name, ContextPtr ctx = Context::Background()) {
    return rt::RunAndWait(client->ExchangeContext(ctx, Query(name)));
  }
  Responder server;
  std::shared_ptr<DoQClient> client;
};

TEST_F(DoQ, AnswersWithTheCallersIdAndReusesTheConnection) {
  auto r = Ask("a.test.");
  ASSERT_FALSE(r.err()) << r.err().Text();
  // The caller's id comes back although the wire carried 0, as the nonZeroIds check below
  // confirms.
  EXPECT_EQ(r.value().id, 4660);
  ASSERT_EQ(MsgToIP(r.value()).size(), 1u);
  EXPECT_EQ(MsgToIP(r.value())[0].to_string(), "192.0.2.1");
  EXPECT_FALSE(Ask("b.test.").err());
  EXPECT_EQ(server.connections.load(), 1);
  EXPECT_EQ(server.nonZeroIds.load(), 0);
  EXPECT_EQ(client->Address(), "quic://" + server.Addr());
}

TEST_F(DoQ, RetriesAfterTheServerClosedTheConnection) {
  server.closeAfterAnswer = true;
  ASSERT_FALSE(Ask("a.test.").err());
  // Without this wait the second query could run before the close and be answered on the old
  // connection.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server.closes.load() == 1; }));
  server.closeAfterAnswer = false;
  auto r = Ask("b.test.");
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(server.connections.load(), 2);
}

TEST_F(DoQ, EmptyResponseIsAnError) {
  auto r = Ask("empty.test.");
  ASSERT_TRUE(r.err());
  EXPECT_EQ(r.err().Text(), "received empty response from " + server.Addr());
  // An empty reply also costs the client its connection, so the next query makes the second one.
  EXPECT_FALSE(client->HasConnection());
  EXPECT_FALSE(Ask("a.test.").err());
  EXPECT_EQ(server.connections.load(), 2);
}

// One caller giving up ends its own stream only; a query running at the same
// time on the same connection still gets its answer.
TEST_F(DoQ, CancellationEndsOnlyItsOwnStream) {
  // Opens the connection beforehand, so that the slow and the fast query share it instead of
  // racing to create one.
  ASSERT_FALSE(Ask("warm.test.").err());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto slow = std::async(std::launch::async, [&, c = ctx] { return Ask("slow.test.", c); });
  // Leaves the slow query time to open its stream; 50 ms is well inside its 300 ms limit, so both
  // overlap.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto fast = Ask("fast.test.");
  EXPECT_FALSE(fast.err()) << fast.err().Text();
  auto r = slow.get();
  ASSERT_TRUE(r.err());
  EXPECT_NE(r.err().Text().find("reading response length from " + server.Addr()), std::string::npos) << r.err().Text();
  // The time-out, unlike an empty reply, leaves the connection in place, and the total stays at
  // one.
  EXPECT_TRUE(client->HasConnection());
  auto after = Ask("after.test.");
  EXPECT_FALSE(after.err()) << after.err().Text();
  EXPECT_EQ(server.connections.load(), 1);
  cancel();
}

TEST_F(DoQ, ResetConnectionMakesANewOne) {
  ASSERT_FALSE(Ask("a.test.").err());
  // Drops the connection but not the client: the next query connects again without further setup.
  client->ResetConnection();
  EXPECT_FALSE(client->HasConnection());
  ASSERT_FALSE(Ask("b.test.").err());
  EXPECT_EQ(server.connections.load(), 2);
}

}  // namespace
}  // namespace ostrel::dns
