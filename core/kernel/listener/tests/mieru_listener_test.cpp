// The Mieru listener: our outbound through it to a local origin at each
// multiplexing level and handshake mode, over TCP and UDP, DNS-sized
// datagrams over a UDP association, users it does not know, a replayed first
// segment, and settings that refuse to build.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "core/kernel/adapter/outbound/mieru.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/listener/inbound/mieru.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"
#include "testsupport/faulty_udp_relay.hpp"
#include "testsupport/ports.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

// Runs the listener and our outbound against each other in one process. Start brings up the
// listener, Client builds an outbound with matching transport, and the flows the listener accepts
// are recorded by tunnel_, where the tests check them. The Check helpers live here so that both
// the TCP and the UDP fixture can run them.
class MieruPort : public ::testing::Test {
 protected:
  void SetUp() override { tunnel_ = std::make_shared<DirectTunnel>(); }
  // Either pointer is null when a test started fewer listeners. There is room for two, so a test
  // that calls Start a third time would lose the oldest one without closing it.
  void TearDown() override {
    if (l_) l_->Close();
    if (previous_) previous_->Close();
  }
  // The one point where the fixtures differ. It reaches the listener's settings, the client's
  // settings and the search for free ports, so the two ends cannot disagree on the carrier.
  virtual std::string Transport() const { return "TCP"; }
  // Each call asks for a free port and returns new settings, so a test can change them freely or
  // run two listeners side by side.
  std::shared_ptr<inbound::MieruOption> Cfg() const {
    auto o = std::make_shared<inbound::MieruOption>();
    o->NameStr = "mieru-in";
    o->Listen = "127.0.0.1";
    o->Port = std::to_string(FreeTransportPort());
    o->Transport = Transport();
    o->Users = {{"alice", "alice pw"}, {"bob", "bob pw"}};
    return o;
  }
  std::uint16_t Start(std::shared_ptr<inbound::MieruOption> o) {
    auto [l, err] = inbound::NewMieru(o);
    EXPECT_FALSE(err) << err.Text();
    // Callers take 0 as "not built" and stop on it. A Listen error is recorded as a failure, but
    // the port is still returned.
    if (!l) return 0;
    Error e = l->Listen(tunnel_);
    EXPECT_FALSE(e) << e.Text();
    // Keeps the earlier listener alive and open until TearDown, since a test may start a second
    // one.
    previous_ = l_;
    l_ = l;
    // Reads the number at the start of the text, so Start is for settings with a single port;
    // CheckPortRange sets up its listener itself.
    return static_cast<std::uint16_t>(std::stoi(o->Port));
  }
  // Leaves the port out on purpose: Client fills in a single Port, CheckPortRange a PortRange.
  outbound::MieruOption ClientOption(const std::string& user, const std::string& pw) const {
    outbound::MieruOption o;
    o.Name = "m";
    o.Server = "127.0.0.1";
    o.Transport = Transport();
    o.UDP = true;
    o.UserName = user;
    o.Password = pw;
    return o;
  }
  std::shared_ptr<outbound::Mieru> Client(std::uint16_t port, const std::string& user, const std::string& pw,
                                                 const std::string& multiplexing = "", const std::string& mode = "") {
    outbound::MieruOption o = ClientOption(user, pw);
    o.Port = port;
    o.Multiplexing = multiplexing;
    o.HandshakeMode = mode;
    auto [m, err] = outbound::NewMieru(o);
    EXPECT_FALSE(err) << err.Text();
    return m;
  }
  std::string Origin(const testing::HttpServer& o) { return "127.0.0.1:" + std::to_string(o.Port()); }
  // Fetches n times at once; what went wrong with those that did not get the page.
  std::string FetchAtOnce(const std::shared_ptr<outbound::Mieru>& t, const testing::HttpServer& origin, int n) {
    // Guards failures, which the threads append to. They touch these locals by reference, which
    // holds because they are all joined before the function returns.
    std::mutex mu;
    std::string failures;
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
      ts.emplace_back([&] {
        auto f = RunTask(testing::DialAndFetch(t, Origin(origin)));
        // A fetch counts as good only with the page text in it; a reply without an error but with
        // other content is reported too. An empty result therefore means that all n got the page.
        if (!f.err() && f.value().find("hello") != std::string::npos) return;
        std::lock_guard lock(mu);
        failures += (f.err() ? f.err().Text() : "no page: " + f.value()) + "\n";
      });
    for (auto& th : ts) th.join();
    return failures;
  }
  // TCP and UDP ports are separate spaces, so the search must use the carrier's socket type: a
  // port free for one can be taken for the other.
  int FreeTransportPort() const { return testsupport::FreePort(Transport() == "UDP" ? SOCK_DGRAM : SOCK_STREAM); }
  void CheckPortRange() {
    testing::HttpServer origin;
    // Three ports in a row that are free, below the range the system hands
    // out to clients, where a busy machine leaves fewer of them taken.
    std::uint16_t begin = 0;
    // Ports found free can be taken by another program before Listen gets them, so a failed Listen
    // only leads to another try, up to 20. An error in building the listener ends the test at
    // once.
    for (int i = 0; i < 20 && !begin; ++i) {
      auto o = Cfg();
      const int first = testsupport::FreePortRun(3, Transport() == "UDP" ? SOCK_DGRAM : SOCK_STREAM);
      // A run starting at 20000 gives "20000-20002": both ends are included, hence the three
      // addresses expected below.
      o->Port = std::to_string(first) + "-" + std::to_string(first + 2);
      auto [l, err] = inbound::NewMieru(o);
      ASSERT_FALSE(err) << err.Text();
      if (l->Listen(tunnel_)) continue;
      l_ = l;
      begin = static_cast<std::uint16_t>(first);
    }
    ASSERT_NE(begin, 0);
    EXPECT_EQ(l_->AddrList().size(), 3u);
    outbound::MieruOption o = ClientOption("alice", "alice pw");
    o.PortRange = std::to_string(begin) + "-" + std::to_string(begin + 2);
    // Each stream on an underlay of its own, to a port of the range.
    o.Multiplexing = "MULTIPLEXING_OFF";
    auto [t, err] = outbound::NewMieru(o);
    ASSERT_FALSE(err) << err.Text();
    // An outbound with a range gives the first port of it as its address.
    EXPECT_EQ(t->Addr(), "127.0.0.1:" + std::to_string(begin));
    // Which port each stream takes is left to the client, so the checks below ask only that more
    // than one was used and that none lay outside the range.
    for (int i = 0; i < 24; ++i) ASSERT_FALSE(RunTask(testing::DialAndFetch(t, Origin(origin))).err()) << i;
    EXPECT_FALSE(t->Close());
    std::set<std::uint16_t> ports;
    // InPort is the listener's port on which the flow came in. The set folds repeated ports into
    // one.
    for (const auto& m : tunnel_->Seen()) ports.insert(m.InPort);
    EXPECT_GT(ports.size(), 1u);
    for (auto p : ports) EXPECT_TRUE(p >= begin && p <= begin + 2) << p;
  }
  void CheckDnsQueries() {
    UdpEcho echo;
    std::uint16_t port = Start(Cfg());
    ASSERT_NE(port, 0);
    auto t = Client(port, "alice", "alice pw");
    // The destination is marked as UDP by the second argument, and its address is used again below
    // as the one the echoes belong to.
    auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
    auto l = RunTask(t->ListenPacketContext(Context::Background(), m));
    ASSERT_FALSE(l.err()) << l.err().Text();
    ExpectDnsEchoes(l.value(), *m->UDPAddr());
    l.value()->Close();
    EXPECT_FALSE(t->Close());
    auto all = tunnel_->Seen();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].NetWork, constant::NetWork::UDP);
    EXPECT_EQ(all[0].Type, constant::Type::MIERU);
    // The name comes from the listener's own check of the user, so it shows that the datagrams
    // were tied to the right account.
    EXPECT_EQ(all[0].InUser, "alice");
  }

  // Made anew for each test by SetUp, so flow counts start at zero. Two listeners in one test
  // share it, and their flows add up.
  std::shared_ptr<DirectTunnel> tunnel_;
  std::shared_ptr<inbound::Mieru> l_, previous_;
};

TEST_F(MieruPort, OurOutboundAtEachLevelAndMode) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  // Empty strings leave the level and mode unset, so the first row tests the outbound's defaults.
  struct Case {
    std::string multiplexing, mode;
  } cases[] = {
      {"", ""},
      {"MULTIPLEXING_OFF", "HANDSHAKE_STANDARD"},
      {"MULTIPLEXING_LOW", "HANDSHAKE_NO_WAIT"},
      {"MULTIPLEXING_MIDDLE", "HANDSHAKE_DEFAULT"},
      {"MULTIPLEXING_HIGH", "HANDSHAKE_NO_WAIT"},
  };
  for (const auto& c : cases) {
    auto t = Client(port, "bob", "bob pw", c.multiplexing, c.mode);
    // Eight streams start together on one outbound, so that sharing of underlays comes into play
    // where the level permits it.
    EXPECT_EQ(FetchAtOnce(t, origin, 8), "") << c.multiplexing << " " << c.mode;
    EXPECT_FALSE(t->Close());
    // A closed outbound starts its engine again.
    auto f = RunTask(testing::DialAndFetch(t, Origin(origin)));
    EXPECT_FALSE(f.err()) << f.err().Text();
    EXPECT_FALSE(t->Close());
  }
  // Five cases, each with 8 fetches at once and 1 after the restart: 5 * 9 = 45. A lost or doubled
  // flow would break the equality.
  ASSERT_EQ(tunnel_->Count(), 45u);
  auto seen = tunnel_->Seen().at(0);
  EXPECT_EQ(seen.InUser, "bob");
  EXPECT_EQ(seen.InName, "mieru-in");
  EXPECT_EQ(seen.Type, constant::Type::MIERU);
  EXPECT_EQ(seen.NetWork, constant::NetWork::TCP);
}

TEST_F(MieruPort, HostNamesReachTheServerUnresolved) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  auto t = Client(port, "alice", "alice pw");
  auto f = RunTask(testing::DialAndFetch(t, "localhost:" + std::to_string(origin.Port())));
  ASSERT_FALSE(f.err()) << f.err().Text();
  EXPECT_FALSE(t->Close());
  auto seen = tunnel_->Seen().at(0);
  // The name arrives in Host and no address is set, so neither the outbound nor the listener
  // resolved it before the tunnel saw it.
  EXPECT_EQ(seen.Host, "localhost");
  EXPECT_FALSE(seen.DstIP);
}

TEST_F(MieruPort, PortRangeOnBothSides) { CheckPortRange(); }

TEST_F(MieruPort, UdpAssociationCarriesDnsQueries) { CheckDnsQueries(); }

TEST_F(MieruPort, UnknownUsersNeverReachTheTunnel) {
  testing::HttpServer origin;
  auto cfg = Cfg();
  cfg->UserHintIsMandatory = true;
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  // A known name with another user's password, an unknown name with a known password, and a
  // password and a name that differ only in the case of one letter.
  struct Case {
    const char* user;
    const char* pw;
  } cases[] = {{"alice", "bob pw"}, {"carol", "alice pw"}, {"bob", "Bob pw"}, {"Alice", "alice pw"}};
  for (const auto& c : cases) {
    auto t = Client(port, c.user, c.pw);
    auto f = RunTask(testing::DialAndFetch(t, Origin(origin)));
    EXPECT_TRUE(f.err()) << c.user;
    EXPECT_FALSE(t->Close());
  }
  // Checked after all four attempts, so a single one that got through would show. The origin's own
  // count confirms that no request arrived by another way.
  EXPECT_EQ(tunnel_->Count(), 0u);
  EXPECT_EQ(origin.Requests(), 0);
  // The right user still passes with the hint required.
  auto t = Client(port, "alice", "alice pw");
  EXPECT_FALSE(RunTask(testing::DialAndFetch(t, Origin(origin))).err());
  EXPECT_FALSE(t->Close());
  EXPECT_EQ(tunnel_->Count(), 1u);
}

// The same listener and outbound over the UDP carrier.
class MieruUdpPort : public MieruPort {
 protected:
  std::string Transport() const override { return "UDP"; }
};

TEST_F(MieruUdpPort, OurOutboundThroughALossyRelayAtEachLevel) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  // The clients below dial the relay's port and not the listener's, so the carrier's datagrams
  // pass through the relay and its faults.
  testsupport::FaultyUdpRelay relay(port, {0.05, 0.03, 0.05});
  struct Case {
    std::string multiplexing, mode;
  } cases[] = {
      {"", ""},
      {"MULTIPLEXING_OFF", "HANDSHAKE_STANDARD"},
      {"MULTIPLEXING_MIDDLE", "HANDSHAKE_NO_WAIT"},
      {"MULTIPLEXING_HIGH", "HANDSHAKE_STANDARD"},
  };
  for (const auto& c : cases) {
    auto t = Client(relay.Port(), "bob", "bob pw", c.multiplexing, c.mode);
    EXPECT_EQ(FetchAtOnce(t, origin, 8), "") << c.multiplexing << " " << c.mode;
    EXPECT_FALSE(t->Close());
  }
  // Four cases of 8 fetches make 32. The count is exact, so a datagram that is sent again or
  // arrives twice must not open a second flow.
  ASSERT_EQ(tunnel_->Count(), 32u);
  auto seen = tunnel_->Seen().at(0);
  EXPECT_EQ(seen.InUser, "bob");
  EXPECT_EQ(seen.Type, constant::Type::MIERU);
  // This is the network of the carried stream, which stays TCP although the carrier underneath is
  // UDP.
  EXPECT_EQ(seen.NetWork, constant::NetWork::TCP);
  // A run in which nothing was dropped would pass without having tested recovery, so at least one
  // loss is required.
  EXPECT_GT(relay.Seen().dropped, 0);
}

TEST_F(MieruUdpPort, PortRangeOnBothSides) { CheckPortRange(); }

TEST_F(MieruUdpPort, UdpAssociationCarriesDnsQueries) { CheckDnsQueries(); }

TEST_F(MieruUdpPort, WrongPasswordNeverReachesTheTunnel) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  // The server stays silent; the client gives the session up.
  auto t = Client(port, "alice", "bob pw");
  EXPECT_TRUE(RunTask(testing::DialAndFetch(t, Origin(origin))).err());
  EXPECT_FALSE(t->Close());
  // A client error alone could have other causes; the zero counts show that the listener passed
  // nothing on.
  EXPECT_EQ(tunnel_->Count(), 0u);
  EXPECT_EQ(origin.Requests(), 0);
}

// The first segment of an underlay: an open request carrying the connect
// request and an HTTP request.
std::string FirstSegment(std::uint16_t origin, const transport::mieru::Nonce& nonce, std::int64_t skewMinutes = 0) {
  auto key = transport::mieru::DeriveKey(transport::mieru::HashPassword("alice", "alice pw"), transport::mieru::UnixMinute());
  transport::mieru::SegmentWriter w(key, nonce);
  auto req = transport::mieru::EncodeRequest(
      transport::socks5::CmdConnect, transport::socks5::AddrFromStdAddrPort(boost::asio::ip::make_address("127.0.0.1"), origin));
  std::string http = "GET / HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
  // The HTTP request follows the connect request in the same payload, so the flow can be answered
  // without a second segment from the client.
  req.insert(req.end(), http.begin(), http.end());
  transport::mieru::Metadata md;
  md.type = transport::mieru::SegmentType::OpenSessionRequest;
  md.minute = static_cast<std::uint32_t>(transport::mieru::UnixMinute() + skewMinutes);
  md.sessionId = 1;
  std::vector<std::uint8_t> out;
  w.Append(md, req, 0, out);
  return std::string(out.begin(), out.end());
}

bool WaitForCount(DirectTunnel& t, std::size_t n) {
  // Waits at most 500 times 10 ms, about five seconds, and stops early once n is reached. The
  // equality afterwards makes a count beyond n a failure too.
  for (int i = 0; i < 500 && t.Count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return t.Count() == n;
}

// Sends a first segment on a new connection: whether the server answered
// and its request reached the tunnel as flow number n.
bool Answered(std::uint16_t port, const std::string& bytes, DirectTunnel& t, std::size_t n) {
  RawClient raw(port);
  // The checks run in order: a segment that gets no answer returns false here or on the next line
  // and never goes on to wait for the count.
  if (!raw.Connected() || !raw.Send(bytes)) return false;
  if (raw.Recv(transport::mieru::kNonceSize + transport::mieru::kSealedMetadataSize).empty()) return false;
  return WaitForCount(t, n);
}

TEST_F(MieruPort, ReplayedOrStaleFirstSegmentIsRefused) {
  testing::HttpServer origin;
  std::uint16_t port = Start(Cfg());
  ASSERT_NE(port, 0);
  // Kept because the same bytes are sent again below.
  std::string first = FirstSegment(origin.Port(), transport::mieru::NewClientNonce("alice"));
  // The open response and the reply come back sealed.
  EXPECT_TRUE(Answered(port, first, *tunnel_, 1));
  transport::mieru::Nonce n{};
  // A segment begins with its nonce, so copying its first bytes lets another segment be sealed
  // under the same one.
  std::memcpy(n.data(), first.data(), n.size());
  // The first two rows repeat a nonce already used. The last two have new nonces but times five
  // minutes ahead and behind, so the timestamp alone can be the reason for refusing them.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"the same bytes again", first},
      {"the same nonce, resealed", FirstSegment(origin.Port(), n)},
      {"a timestamp from the future", FirstSegment(origin.Port(), transport::mieru::NewClientNonce("alice"), 5)},
      {"a stale timestamp", FirstSegment(origin.Port(), transport::mieru::NewClientNonce("alice"), -5)},
  };
  // One flow is already counted, so 2 is what a wrongly accepted segment would make. The same 2 is
  // expected of the valid segment afterwards, which holds only if all four were refused.
  for (const auto& c : cases) EXPECT_FALSE(Answered(port, c.bytes, *tunnel_, 2)) << c.name;
  // A fresh nonce still passes.
  EXPECT_TRUE(Answered(port, FirstSegment(origin.Port(), transport::mieru::NewClientNonce("alice")), *tunnel_, 2));
}

TEST_F(MieruPort, MandatoryUserHint) {
  testing::HttpServer origin;
  auto cfg = Cfg();
  cfg->UserHintIsMandatory = true;
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  // The random nonce carries no hint of the user, although the key and password are right. The
  // refusal adds no flow, so the next line expects 1 as well.
  EXPECT_FALSE(Answered(port, FirstSegment(origin.Port(), transport::mieru::NewRandomNonce()), *tunnel_, 1));
  EXPECT_TRUE(Answered(port, FirstSegment(origin.Port(), transport::mieru::NewClientNonce("alice")), *tunnel_, 1));
  // Without the requirement a nonce without the hint is fine.
  std::uint16_t lax = Start(Cfg());
  // The second listener reports to the same tunnel, so its first flow is number 2.
  EXPECT_TRUE(Answered(lax, FirstSegment(origin.Port(), transport::mieru::NewRandomNonce()), *tunnel_, 2));
}

TEST_F(MieruPort, SettingsThatRefuseToBuild) {
  // Each change breaks one thing in settings that are otherwise valid, so the error can be put
  // down to that change.
  struct Case {
    std::function<void(inbound::MieruOption&)> change;
    std::string error;
  } cases[] = {
      {[](inbound::MieruOption& o) { o.Transport = "tcp"; },
       "failed to build mieru server config: failed to validate mieru option: transport must be TCP or UDP"},
      {[](inbound::MieruOption& o) { o.Users.clear(); },
       "failed to build mieru server config: failed to validate mieru option: users is empty"},
      {[](inbound::MieruOption& o) { o.Users[""] = "x"; },
       "failed to build mieru server config: failed to validate mieru option: username is empty"},
      {[](inbound::MieruOption& o) { o.Users["carol"] = ""; },
       "failed to build mieru server config: failed to validate mieru option: password is empty"},
      {[](inbound::MieruOption& o) { o.TrafficPattern = "IgIIAw=="; },
       "failed to build mieru server config: failed to validate mieru option: invalid traffic pattern \"IgIIAw==\": "
       "custom nonce type needs hex strings"},
      {[](inbound::MieruOption& o) { o.Port = ""; }, "failed to build mieru server config: port is not set"},
  };
  for (const auto& c : cases) {
    auto o = Cfg();
    c.change(*o);
    auto [l, err] = inbound::NewMieru(o);
    // The whole text is compared, with the prefixes of both the build and the validation step. The
    // missing port has only the outer prefix, as it is not reported by the validation.
    EXPECT_EQ(err.Text(), c.error);
  }
  // One binding per port range: a single port as its number, a range as text.
  auto o = Cfg();
  o->Port = "7000,7001-7003";
  auto [base, err] = inbound::NewBase(o);
  ASSERT_FALSE(err) << err.Text();
  // Takes the ranges already parsed by NewBase, so the port text is not read a second time from
  // the option.
  auto cfg = inbound::buildMieruServerConfig(*o, base.Ports());
  ASSERT_FALSE(cfg.err()) << cfg.err().Text();
  ASSERT_EQ(cfg.value().portBindings.size(), 2u);
  EXPECT_EQ(cfg.value().portBindings[0].port, 7000);
  // With a range the number stays 0 and the text holds the ports; the single port 7000 above is
  // the other way of filling a binding.
  EXPECT_EQ(cfg.value().portBindings[1].port, 0);
  EXPECT_EQ(cfg.value().portBindings[1].portRange, "7001-7003");
  EXPECT_EQ(cfg.value().users.size(), 2u);
}

}  // namespace
}  // namespace ostrel::listener
