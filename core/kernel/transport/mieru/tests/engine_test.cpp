// The mieru engines against each other over loopback TCP and UDP: echo
// sessions at each multiplexing level and handshake mode, UDP association
// datagrams, and users the server does not know. Over UDP the datagrams pass
// a relay that loses, repeats and reorders them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/mieru/packet.hpp"
#include "core/kernel/transport/mieru/engine.hpp"
#include "testsupport/faulty_udp_relay.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::transport::mieru {
namespace {

namespace ip = asio::ip;

// Plays the destination of an accepted session: it sends reply code 0, then echoes datagrams or a
// byte stream, depending on the command.
Task<void> Echo(Request r) {
  if (co_await WriteReply(*r.conn, 0)) co_return;
  if (r.command == socks5::CmdUDPAssociate) {
    auto pc = NewPacketStream(r.conn);
    std::vector<std::byte> b(65535);
    for (;;) {
      auto d = co_await pc->ReadFrom(b);
      if (d.err) co_return;
      // Answers from the address the datagram went to.
      co_await pc->WriteTo(std::span(b.data(), d.n), d.addr);
    }
  }
  std::vector<std::byte> b(8192);
  for (;;) {
    IoResult n = co_await r.conn->Read(b);
    // Bytes that arrive together with an error are still echoed before the loop ends.
    if (n.value()) co_await r.conn->Write(std::span(b.data(), n.value()));
    if (n.err()) break;
  }
  r.conn->Close();
}

Task<void> Serve(std::shared_ptr<Server> s, std::shared_ptr<std::atomic<int>> accepted) {
  for (;;) {
    auto r = co_await s->Accept();
    if (r.err()) co_return;
    // Counted before Echo can reply, so a client that has its echo back is already in the count.
    ++*accepted;
    // Taken in a statement of its own, because the request is moved in the next one and the order
    // of arguments is not fixed.
    Executor ex = r.value().conn->GetExecutor();
    rt::Spawn(ex, Echo(std::move(r.value())), "echo");
  }
}

// What a client connection wrote (each write call) and read.
struct Recorder {
  // Guards both records, which the connection's coroutines fill and the test's own thread reads.
  std::mutex mu;
  std::vector<std::string> writes;
  std::string read;
};

// Sits below the mieru client, around its TCP connection, so it records the sealed bytes as they
// go over the wire.
class RecordingConn final : public net::ConnWrapper<RecordingConn> {
 public:
  RecordingConn(net::ConnPtr c, std::shared_ptr<Recorder> r) : ConnWrapper(std::move(c)), r_(std::move(r)) {}
  Task<IoResult> Write(std::span<const std::byte> p) override {
    {
      // The inner block releases the lock before the co_await; a coroutine may resume on another
      // thread, which must not unlock this mutex.
      std::lock_guard g(r_->mu);
      r_->writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    }
    co_return co_await Inner()->Write(p);
  }
  Task<IoResult> Read(std::span<std::byte> p) override {
    IoResult n = co_await Inner()->Read(p);
    std::lock_guard g(r_->mu);
    r_->read.append(reinterpret_cast<const char*>(p.data()), n.value());
    co_return n;
  }

 private:
  std::shared_ptr<Recorder> r_;
};

// Runs a real server on a free loopback port, with the users alice and bob, and makes clients for
// it. Derived fixtures change the carrier, the port clients use and the server's pattern through
// the virtual methods.
class MieruEngine : public ::testing::Test {
 protected:
  // SetUp calls this on the finished object, so a derived fixture's answer is already in force
  // there.
  virtual TransportProtocol Transport() const { return TransportProtocol::TCP; }
  // Where clients send: the server, or a relay in front of it.
  virtual std::uint16_t ClientPort() const { return port_; }
  virtual TrafficPattern ServerPattern() const { return {}; }

  void SetUp() override {
    const bool udp = Transport() == TransportProtocol::UDP;
    // TCP and UDP ports are separate spaces, so the free port is looked for with the socket type
    // that will be used.
    port_ = static_cast<std::uint16_t>(testsupport::FreePort(udp ? SOCK_DGRAM : SOCK_STREAM));
    ServerConfig c;
    c.portBindings = {{port_, "", Transport()}};
    c.users = {{"alice", "alice pw"}, {"bob", "bob pw"}};
    c.trafficPattern = ServerPattern();
    c.listenHost = "127.0.0.1";
    c.listen = [](ContextPtr, std::string, std::string address) -> errors::Result<net::ListenerPtr> {
      auto colon = address.rfind(':');
      return net::ListenTcp(ip::tcp::endpoint(ip::make_address(address.substr(0, colon)),
                                              static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))));
    };
    c.listenPacket = [](ContextPtr, std::string, std::string address) -> errors::Result<net::PacketConnPtr> {
      auto colon = address.rfind(':');
      auto pc = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address(address.substr(0, colon)),
                                                                 static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))));
      if (pc.err()) return pc.err();
      return {pc.value(), {}};
    };
    server_ = std::make_shared<Server>();
    ASSERT_FALSE(server_->Store(std::move(c)));
    ASSERT_FALSE(server_->Start());
    rt::Spawn(rt::NewStrand(), Serve(server_, accepted_), "serve");
  }
  void TearDown() override { (void)server_->Stop(); }

  // Gives a started client for one user. ClientPort() and recorder_ are read here, so a test sets
  // up its relay or recorder before the call.
  std::shared_ptr<Client> NewClient(const std::string& user, const std::string& pw, MultiplexingLevel level,
                                    HandshakeMode mode, std::optional<TrafficPattern> pattern = std::nullopt) {
    ClientConfig c;
    c.profile.user = user;
    c.profile.password = pw;
    c.profile.servers = {{"127.0.0.1", "", {{ClientPort(), "", Transport()}}}};
    c.profile.multiplexing = level;
    c.profile.handshakeMode = mode;
    c.profile.trafficPattern = pattern;
    c.bypassDNS = true;
    c.dialer = [rec = recorder_](ContextPtr, std::string, std::string address) -> Task<errors::Result<net::ConnPtr>> {
      // The coroutine is an inner lambda without captures. Its parameters live in its own frame,
      // whereas captures would be reached through a lambda object that may be gone after a
      // suspension.
      return [](std::shared_ptr<Recorder> rec, std::string address) -> Task<errors::Result<net::ConnPtr>> {
        auto colon = address.rfind(':');
        auto d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address(address.substr(0, colon)),
                                                         static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))));
        if (d.err()) co_return errors::Result<net::ConnPtr>(d.err());
        if (rec) co_return errors::Result<net::ConnPtr>(std::make_shared<RecordingConn>(d.value(), rec), {});
        co_return errors::Result<net::ConnPtr>(d.value(), {});
      }(rec, std::move(address));
    };
    c.packetDialer = [](ContextPtr, std::string, std::string, std::string) -> Task<errors::Result<net::PacketConnPtr>> {
      // Port 0 lets the system choose, so each packet connection has a source port of its own.
      auto pc = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
      if (pc.err()) co_return errors::Result<net::PacketConnPtr>(pc.err());
      co_return errors::Result<net::PacketConnPtr>(pc.value(), {});
    };
    auto cl = std::make_shared<Client>();
    EXPECT_FALSE(cl->Store(std::move(c)));
    EXPECT_FALSE(cl->Start());
    return cl;
  }

  std::uint16_t port_ = 0;
  std::shared_ptr<Recorder> recorder_;  // when set, client connections are recorded
  std::shared_ptr<Server> server_;
  // Shared with the Serve coroutine, which may outlive the fixture.
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

NetAddrSpec Dest(std::string network) { return {std::move(network), "", {192, 0, 2, 1}, 80}; }

// n sessions open at once; fewer when a dial fails.
std::vector<net::ConnPtr> DialSessions(Client& cl, int n) {
  std::vector<net::ConnPtr> open;
  for (int i = 0; i < n; ++i) {
    auto d = rt::RunAndWait(cl.DialContext(Context::Background(), Dest("tcp")));
    EXPECT_FALSE(d.err()) << d.err().Text();
    // The caller sees a failure from the shorter list, so it has to check the size before
    // indexing.
    if (d.err()) break;
    open.push_back(d.value());
  }
  return open;
}

// Writes and reads at once, as a relay does.
Task<std::string> RoundTrip(net::ConnPtr c, std::string msg) {
  // Shared with the writer, which may still be sending when a read error ends this coroutine
  // early.
  auto text = std::make_shared<std::string>(msg);
  // The write has its own coroutine because the echo comes back meanwhile. Without a reader, a
  // large message could fill the buffers both ways and block.
  rt::Spawn(c->GetExecutor(), [](net::ConnPtr c, std::shared_ptr<std::string> t) -> Task<void> {
    co_await c->Write(std::as_bytes(std::span(*t)));
  }(c, text), "write");
  std::string got;
  std::vector<std::byte> b(65536);
  while (got.size() < msg.size()) {
    IoResult r = co_await c->Read(b);
    got.append(reinterpret_cast<const char*>(b.data()), r.value());
    // The error text joins the partial data, so the caller's comparison fails and a printed result
    // says why.
    if (r.err()) co_return got + " read: " + r.err().Text();
  }
  co_return got;
}

// Sends msg to `to` and gives the answer as "source bytes", or the read's
// error text.
Task<std::string> Exchange(net::PacketConnPtr pc, net::Addr to, std::string msg) {
  co_await pc->WriteTo(std::as_bytes(std::span(msg)), to);
  std::vector<std::byte> b(65535);
  // Takes one datagram as the whole answer; a message that came back in two parts would fail the
  // comparison.
  auto d = co_await pc->ReadFrom(b);
  if (d.err) co_return d.err.Text();
  // The source goes into the result, so one comparison checks both the address and the bytes.
  co_return d.addr.String() + " " + std::string(reinterpret_cast<const char*>(b.data()), d.n);
}

// A client's multiplexing level and handshake mode, and the underlays its
// open sessions take.
struct LevelCase {
  MultiplexingLevel level;
  HandshakeMode mode;
  // Counted while all of the case's sessions are open.
  std::size_t underlays;
};

// Opens n sessions on cl, echoes first on the first and a greeting on each
// other, checks that they took c.underlays underlays and closes them; false
// when fewer than n could be dialled.
bool EchoAtLevel(Client& cl, const LevelCase& c, std::size_t n, const std::string& first) {
  auto open = DialSessions(cl, static_cast<int>(n));
  EXPECT_EQ(open.size(), n);
  if (open.size() != n) return false;
  for (std::size_t i = 0; i < open.size(); ++i) {
    // Each session has a text of its own, so bytes that reached the wrong session would show.
    std::string msg = i == 0 ? first : "hello " + std::to_string(i);
    // Compares inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes.
    EXPECT_TRUE(rt::RunAndWait(RoundTrip(open[i], msg)) == msg) << static_cast<int>(c.level) << " session " << i;
  }
  // Must come before the closing loop, since the expected number holds for open sessions.
  EXPECT_EQ(cl.UnderlayCount(), c.underlays) << static_cast<int>(c.level);
  for (auto& o : open) o->Close();
  return true;
}

// Covers five pairs of level and handshake mode over TCP. The expected counts show the sharing:
// ten underlays for ten sessions with multiplexing off, and a single one at the two highest
// levels.
TEST_F(MieruEngine, SessionsEchoAtEachLevelAndMode) {
  // Underlays for 10 open sessions.
  const LevelCase cases[] = {
      {MultiplexingLevel::Off, HandshakeMode::Standard, 10},
      {MultiplexingLevel::Default, HandshakeMode::Default, 3},
      {MultiplexingLevel::Low, HandshakeMode::NoWait, 3},
      {MultiplexingLevel::Middle, HandshakeMode::Standard, 1},
      {MultiplexingLevel::High, HandshakeMode::NoWait, 1},
  };
  // More than six times kMaxPayload, so the message needs at least seven segments each way.
  std::string big(200000, 'x');
  // Repeats every 23 letters, a length that fits no power-of-two block, so a lost or swapped block
  // changes the text.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  for (const auto& c : cases) {
    auto cl = NewClient("bob", "bob pw", c.level, c.mode);
    ASSERT_TRUE(EchoAtLevel(*cl, c, 10, big));
    // Once they are idle, the next dial keeps one of them and its own.
    for (int i = 0; i < 200 && cl->UnderlayCount() > 0; ++i) {
      // Tries up to 200 times, since the count need not have dropped by the first dial.
      auto d = rt::RunAndWait(cl->DialContext(Context::Background(), Dest("tcp")));
      ASSERT_FALSE(d.err()) << d.err().Text();
      d.value()->Close();
      if (cl->UnderlayCount() <= 2) break;
    }
    EXPECT_LE(cl->UnderlayCount(), 2u) << static_cast<int>(c.level);
    (void)cl->Stop();
  }
  // Five cases of ten sessions make 50; the extra dials above only add to that.
  EXPECT_GE(accepted_->load(), 50);
}

// Dials from many threads at once while their sessions come and go: an
// underlay one dial has picked is never closed as idle under it by another.
TEST_F(MieruEngine, ConcurrentDialsKeepTheUnderlayTheyPicked) {
  // One level spreads its sessions over several underlays, the other puts them on one.
  for (auto level : {MultiplexingLevel::Default, MultiplexingLevel::High}) {
    auto cl = NewClient("bob", "bob pw", level, HandshakeMode::NoWait);
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> ts;
    // 12 threads with 150 dials each make 1800 sessions per level, each closed right after it
    // opens.
    for (int t = 0; t < 12; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < 150; ++i) {
          auto d = rt::RunAndWait(cl->DialContext(Context::Background(), Dest("tcp")));
          if (d.err()) {
            // Failures are gathered under the lock and compared once on the main thread, so a
            // single check shows all their texts.
            std::lock_guard g(mu);
            failures.push_back(d.err().Text());
            continue;
          }
          d.value()->Close();
        }
      });
    // After the joins no thread writes failures any more, so it can be read without the lock.
    for (auto& th : ts) th.join();
    EXPECT_EQ(failures, std::vector<std::string>{}) << static_cast<int>(level);
    (void)cl->Stop();
  }
}

// Carries UDP datagrams over the TCP carrier, where their boundaries have to be kept within a byte
// stream.
TEST_F(MieruEngine, UdpAssociationCarriesDatagrams) {
  auto cl = NewClient("alice", "alice pw", MultiplexingLevel::Default, HandshakeMode::Default);
  auto d = rt::RunAndWait(cl->DialContext(Context::Background(), Dest("udp")));
  ASSERT_FALSE(d.err()) << d.err().Text();
  auto pc = NewPacketStream(d.value());
  auto to = net::Addr::Udp(ip::make_address("192.0.2.7"), 53);
  // The last message is a single zero byte, which would vanish if lengths were taken from C
  // strings.
  for (std::string msg : {std::string("query"), std::string(1400, 'q'), std::string(1, '\0')}) {
    auto r = rt::RunAndWait(Exchange(pc, to, msg));
    // Echo answers from the address it was asked for, so the source must be the destination given
    // above.
    EXPECT_EQ(r, "192.0.2.7:53 " + msg);
  }
  pc->Close();
  (void)cl->Stop();
}

// Tries a known user with another's password, an unknown user with a valid password, and a
// password with an extra space. Name and password both go into the key, so each must fail.
TEST_F(MieruEngine, UnknownUsersAreNeverAccepted) {
  struct Case {
    const char* user;
    const char* pw;
  } cases[] = {{"alice", "bob pw"}, {"carol", "alice pw"}, {"bob", "bob pw "}};
  for (const auto& c : cases) {
    auto cl = NewClient(c.user, c.pw, MultiplexingLevel::Default, HandshakeMode::Standard);
    auto d = rt::RunAndWait(cl->DialContext(Context::Background(), Dest("tcp")));
    EXPECT_TRUE(d.err()) << c.user;
    (void)cl->Stop();
  }
  // The client's error alone would not show that the server had handed out no session; this count
  // does.
  EXPECT_EQ(accepted_->load(), 0);
}

// Repeats the set-up over UDP, with a relay between clients and server that loses, repeats and
// reorders datagrams and keeps what it saw.
class MieruUdpEngine : public MieruEngine {
 protected:
  TransportProtocol Transport() const override { return TransportProtocol::UDP; }
  // Needs relay_, so no client can be made before SetUp has finished.
  std::uint16_t ClientPort() const override { return relay_->Port(); }
  void SetUp() override {
    // The base goes first because it picks port_, which the relay forwards to.
    MieruEngine::SetUp();
    relay_ = std::make_unique<testsupport::FaultyUdpRelay>(port_, kFaults);
  }
  void TearDown() override {
    // The server is stopped while the relay still stands, the reverse of SetUp.
    MieruEngine::TearDown();
    relay_.reset();
  }
  // Makes sure the relay really interfered. Without this a test could pass over a faultless path
  // and say nothing about recovery.
  void ExpectFaultsHappened() {
    auto seen = relay_->Seen();
    EXPECT_GT(seen.dropped, 0);
    EXPECT_GT(seen.duplicated, 0);
    EXPECT_GT(seen.reordered, 0);
  }

  // Tests that examine single datagrams or timing set these to zero with SetFaults.
  static constexpr testsupport::FaultyUdpRelay::Faults kFaults{0.05, 0.03, 0.05};
  std::unique_ptr<testsupport::FaultyUdpRelay> relay_;
};

// Gives bytes from 0 to 250 that repeat every 251, so misplaced blocks show; salt moves the start.
// With salt 1 it begins 1, 32, 63.
std::string Pattern(std::size_t n, int salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(salt)) % 251);
  return s;
}

TEST_F(MieruUdpEngine, SessionsArriveIntactAtEachLevel) {
  // Underlays for 6 open sessions.
  const LevelCase cases[] = {
      {MultiplexingLevel::Off, HandshakeMode::Standard, 6},
      {MultiplexingLevel::Default, HandshakeMode::NoWait, 2},
      {MultiplexingLevel::Middle, HandshakeMode::Standard, 1},
      {MultiplexingLevel::High, HandshakeMode::NoWait, 1},
  };
  for (const auto& c : cases) {
    auto cl = NewClient("bob", "bob pw", c.level, c.mode);
    // 300000 bytes in datagrams of at most 1400 take more than 214 of them each way, enough for
    // the relay's faults to occur.
    ASSERT_TRUE(EchoAtLevel(*cl, c, 6, Pattern(300000, static_cast<int>(c.level))));
    (void)cl->Stop();
  }
  // Checked after all cases, as the relay's counts add up over the whole test.
  ExpectFaultsHappened();
}

// Sends datagrams of growing size through the faulty relay, both without multiplexing and at the
// highest level.
TEST_F(MieruUdpEngine, UdpAssociationsCarryEveryDatagram) {
  for (auto level : {MultiplexingLevel::Off, MultiplexingLevel::High}) {
    auto cl = NewClient("alice", "alice pw", level, HandshakeMode::Standard);
    auto d = rt::RunAndWait(cl->DialContext(Context::Background(), Dest("udp")));
    ASSERT_FALSE(d.err()) << d.err().Text();
    auto pc = NewPacketStream(d.value());
    auto to = net::Addr::Udp(ip::make_address("192.0.2.7"), 53);
    // The last two sizes exceed kMaxDatagram, so they cross in several carrier datagrams and must
    // come back as one.
    for (std::size_t n : {std::size_t{1}, std::size_t{512}, kUdpMaxPayload, std::size_t{4000}, std::size_t{60000}}) {
      std::string msg = Pattern(n, static_cast<int>(n));
      auto r = rt::RunAndWait(Exchange(pc, to, msg));
      EXPECT_TRUE(r == "192.0.2.7:53 " + msg) << n;
    }
    pc->Close();
    (void)cl->Stop();
  }
}

// Two sessions share an underlay and one of them is flooded without being read; the other must
// still get its echoes.
TEST_F(MieruUdpEngine, ASessionNobodyReadsHoldsUpNoOther) {
  // Without losses, a stall can only come from full buffers and windows.
  relay_->SetFaults({0, 0, 0});
  auto cl = NewClient("bob", "bob pw", MultiplexingLevel::High, HandshakeMode::Standard);
  auto open = DialSessions(*cl, 2);
  ASSERT_EQ(open.size(), 2u);
  // The test means nothing unless both sessions share the same underlay.
  ASSERT_EQ(cl->UnderlayCount(), 1u);
  // The echo of 16 MB fills every buffer and window of the first session,
  // so its writer stays stuck.
  auto flood = std::make_shared<std::string>(Pattern(16 << 20, 1));
  auto written = std::make_shared<std::atomic<bool>>(false);
  // The write runs on its own because it is expected to hang; the flag is set only once it
  // returns.
  rt::Spawn(open[0]->GetExecutor(), [](net::ConnPtr c, std::shared_ptr<std::string> t,
                                        std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
    co_await c->Write(std::as_bytes(std::span(*t)));
    *done = true;
  }(open[0], flood, written), "flood");
  // Adds up the shut-out sessions over the client's underlays; the cast passes over any that are
  // not UDP.
  const auto shutOut = [&cl] {
    std::size_t n = 0;
    for (const auto& u : cl->Underlays())
      if (auto udp = std::dynamic_pointer_cast<UdpUnderlay>(u)) n += udp->SessionsShutOut();
    return n;
  };
  // The pings below start only once the first session is known to be held back, with up to 20
  // seconds to get there.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return shutOut() > 0; }, std::chrono::seconds(20)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rt::RunAndWait(RoundTrip(open[1], "ping " + std::to_string(i))), "ping " + std::to_string(i));
  // Still unwritten after the pings, so they were answered while the first session was stuck.
  EXPECT_FALSE(*written);
  for (auto& o : open) o->Close();
  (void)cl->Stop();
}

// Whether anything comes back to a datagram sent straight to the server
// from a socket of its own.
bool Answered(std::uint16_t port, const std::string& d) {
  // A socket of its own gives a source address the server has not seen, and bypasses the relay.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  // Waits 300 ms; a timeout gives 0 and an error -1, and both count as no answer.
  bool got = ::poll(&p, 1, 300) > 0;
  ::close(fd);
  return got;
}

// Takes a genuine first datagram and sends it again, unchanged and altered. The server must stay
// silent and open no further session.
TEST_F(MieruUdpEngine, ReplayedOrForgedOpenRequestsOpenNothing) {
  relay_->SetFaults({0, 0, 0});
  auto cl = NewClient("alice", "alice pw", MultiplexingLevel::Default, HandshakeMode::Standard);
  auto d = rt::RunAndWait(cl->DialContext(Context::Background(), Dest("tcp")));
  ASSERT_FALSE(d.err()) << d.err().Text();
  // A finished echo shows that the genuine session is open before its first datagram is sent
  // again.
  EXPECT_EQ(rt::RunAndWait(RoundTrip(d.value(), "hi")), "hi");
  auto sent = relay_->FromClients();
  ASSERT_FALSE(sent.empty());
  const std::string first = sent[0];
  std::string flipped = first;
  // Changes one bit of the sealed metadata, just past the 24-byte nonce, so authentication fails.
  flipped[kNonceSize + 3] ^= 1;
  std::string truncated = first.substr(0, first.size() - 1);
  // The unchanged copy is the hard case: it carries a valid tag, so the key alone cannot tell it
  // from the original.
  for (const std::string& forged : {first, flipped, truncated, std::string(200, 'x')})
    EXPECT_FALSE(Answered(port_, forged)) << forged.size();
  // The one accepted session is the client's own.
  EXPECT_EQ(accepted_->load(), 1);
  (void)cl->Stop();
}

// Beyond the failed dial, the relay must have seen no datagram from the server: an unknown user
// gets no reply, not even a refusal.
TEST_F(MieruUdpEngine, UnknownUserGetsNoSession) {
  relay_->SetFaults({0, 0, 0});
  auto cl = NewClient("carol", "alice pw", MultiplexingLevel::Default, HandshakeMode::Standard);
  auto d = rt::RunAndWait(cl->DialContext(Context::Background(), Dest("tcp")));
  EXPECT_TRUE(d.err());
  EXPECT_EQ(accepted_->load(), 0);
  EXPECT_TRUE(relay_->FromServer().empty());
  (void)cl->Stop();
}

// Traffic patterns, as the other side sees them.
TrafficPattern PrintableNonces(bool all) {
  TrafficPattern p;
  p.empty = false;
  // Only changes the padding limits here, as unlockAll stays off and the nonce type is given.
  p.seed = 7;
  p.nonceType = 1;
  // At least four bytes are printable, which is why the test below checks exactly the first four.
  p.nonceMinLen = 4;
  p.nonceMaxLen = 8;
  p.nonceApplyToAllUDPPacket = all;
  return p;
}

TrafficPattern FragmentsWithCustomNonce() {
  TrafficPattern p;
  p.empty = false;
  p.seed = 11;
  p.tcpFragment = true;
  p.tcpFragmentMaxSleepMs = 3;
  p.nonceType = 3;
  // Four bytes, ca fe 01 02; type 3 copies them whole and ignores the minimum and maximum length.
  p.nonceCustomHexStrings = {"cafe0102"};
  return p;
}

// The range from 0x20 to 0x7e is the one Shaper draws from for type 1.
bool Printable(const Nonce& n, std::size_t len) {
  return std::all_of(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(len), [](std::uint8_t c) { return c >= 0x20 && c < 0x7f; });
}

// Includes the previous minute's key, in case the minute turned after the traffic was sealed.
std::vector<Key> KeysNow(const std::string& user, const std::string& pw) {
  auto h = HashPassword(user, pw);
  std::int64_t m = UnixMinute();
  return {DeriveKey(h, m), DeriveKey(h, m - 1)};
}

// The server's pattern covers only session-opening datagrams in both cases of the test, while the
// client's changes.
class MieruUdpShaping : public MieruUdpEngine {
 protected:
  TrafficPattern ServerPattern() const override { return PrintableNonces(false); }
};

TEST_F(MieruUdpShaping, NoncesAndPaddingFollowThePattern) {
  // Built from the same seed, so its limits are the ones both sides pad within; the flag for all
  // datagrams does not affect them.
  const Shaper shape(PrintableNonces(false));
  struct Case {
    bool all;
  } cases[] = {{false}, {true}};
  // Relays of earlier cases stay open: the server may still send to their
  // clients through them, and their ports are not taken again.
  std::vector<std::unique_ptr<testsupport::FaultyUdpRelay>> earlier;
  for (const auto& c : cases) {
    // Only this case's datagrams: a relay of its own, in front of the same
    // server, that loses nothing.
    earlier.push_back(std::move(relay_));
    // Must come before NewClient, which reads the port from relay_.
    relay_ = std::make_unique<testsupport::FaultyUdpRelay>(port_, testsupport::FaultyUdpRelay::Faults{});
    auto cl = NewClient("alice", "alice pw", MultiplexingLevel::Default, HandshakeMode::Standard, PrintableNonces(c.all));
    auto d = rt::RunAndWait(cl->DialContext(Context::Background(), Dest("tcp")));
    ASSERT_FALSE(d.err()) << d.err().Text();
    // 20000 bytes give many datagrams after the opening ones, so both kinds can be checked.
    EXPECT_EQ(rt::RunAndWait(RoundTrip(d.value(), Pattern(20000, 3))), Pattern(20000, 3));
    d.value()->Close();
    (void)cl->Stop();
    auto keys = KeysNow("alice", "alice pw");
    struct Side {
      std::vector<std::string> seen;
      // Whether each nonce of this side must follow the pattern, or only those that open a
      // session.
      bool patternOnAll;
    } sides[] = {{relay_->FromClients(), c.all}, {relay_->FromServer(), false}};
    for (const auto& side : sides) {
      int opening = 0, others = 0, othersPrintable = 0;
      for (const auto& dg : side.seen) {
        // Opens the recorded datagram as its receiver would, and gives its clear nonce as well.
        auto pk = OpenPacket(std::span(reinterpret_cast<const std::uint8_t*>(dg.data()), dg.size()), keys);
        ASSERT_TRUE(pk);
        bool data = pk->md.type == SegmentType::DataClientToServer || pk->md.type == SegmentType::DataServerToClient;
        // Repeats the rule of Shaper::Padding: data below the small size has its own limit, larger
        // data carries none, and the rest counts as control.
        std::size_t most = data ? (pk->payload.size() < shape.SmallPayload() ? shape.MaxDataPadding() : 0)
                                : shape.MaxControlPadding();
        EXPECT_LE(pk->md.paddingLen, most);
        bool opens = pk->md.type == SegmentType::OpenSessionRequest || pk->md.type == SegmentType::OpenSessionResponse;
        if (opens || side.patternOnAll) {
          ++opening;
          EXPECT_TRUE(Printable(pk->nonce, 4)) << static_cast<int>(pk->md.type);
        } else {
          ++others;
          othersPrintable += Printable(pk->nonce, 4);
        }
      }
      EXPECT_GT(opening, 0);
      // Left alone, nonces are random.
      if (others > 4) {
        // A random nonce starts with four printable bytes about twice in a hundred, (95/256) to
        // the fourth power, so five or more all doing so would be no accident.
        EXPECT_LT(othersPrintable, others);
      }
    }
  }
  // The seed changed the padding from the default shape.
  const Shaper plain;
  // If the seed were ignored, the limits would be the default 255 and 63, and the padding checks
  // above would prove little.
  EXPECT_NE(std::make_pair(shape.MaxControlPadding(), shape.MaxDataPadding()),
            std::make_pair(plain.MaxControlPadding(), plain.MaxDataPadding()));
}

// The server fragments in both cases; only the client's setting changes, and only the client's
// writes are counted.
class MieruTcpShaping : public MieruEngine {
 protected:
  TrafficPattern ServerPattern() const override { return FragmentsWithCustomNonce(); }
};

TEST_F(MieruTcpShaping, WritesAreFragmentedAndNoncesCustom) {
  struct Case {
    bool fragment;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    // Set before NewClient, whose dialer captures it; a fresh one keeps the cases apart.
    recorder_ = std::make_shared<Recorder>();
    TrafficPattern pattern = FragmentsWithCustomNonce();
    pattern.tcpFragment = c.fragment;
    auto cl = NewClient("bob", "bob pw", MultiplexingLevel::Default, HandshakeMode::Standard, pattern);
    auto d = rt::RunAndWait(cl->DialContext(Context::Background(), Dest("tcp")));
    ASSERT_FALSE(d.err()) << d.err().Text();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rt::RunAndWait(RoundTrip(d.value(), "round " + std::to_string(i))), "round " + std::to_string(i));
    d.value()->Close();
    (void)cl->Stop();
    std::lock_guard g(recorder_->mu);
    std::string wire;
    // Joins the writes again, since a fragmented segment is spread over several of them.
    for (const auto& w : recorder_->writes) wire += w;
    ASSERT_GE(wire.size(), kNonceSize);
    ASSERT_GE(recorder_->read.size(), kNonceSize);
    // Both directions open with the pattern's bytes.
    EXPECT_EQ(wire.substr(0, 4), "\xca\xfe\x01\x02");
    // These are the server's first bytes, so its pattern is checked too.
    EXPECT_EQ(recorder_->read.substr(0, 4), "\xca\xfe\x01\x02");
    // Reads the client's bytes as the server does, to learn how many segments the recorded writes
    // carried.
    SegmentReader r(KeysNow("bob", "bob pw"));
    r.Feed(std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
    std::size_t segments = 0;
    for (;;) {
      auto n = r.Next();
      ASSERT_FALSE(n.err()) << n.err().Text();
      // No whole segment is left, which ends the count without an error.
      if (!n.value()) break;
      ++segments;
    }
    // Five round trips need five data segments, and opening the session adds at least one.
    ASSERT_GT(segments, 5u);
    // Each segment in two to four writes, or in one.
    if (c.fragment) {
      // The limits follow from Shaper::Cut, which makes two to four pieces of a write.
      EXPECT_GE(recorder_->writes.size(), 2 * segments);
      EXPECT_LE(recorder_->writes.size(), 4 * segments);
    } else {
      // An equal count also shows that the leading nonce went out together with the first segment.
      EXPECT_EQ(recorder_->writes.size(), segments);
    }
  }
}

}  // namespace
}  // namespace ostrel::transport::mieru
