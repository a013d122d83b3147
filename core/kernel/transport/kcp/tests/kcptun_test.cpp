#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/kcp/tests/kcp_peers.hpp"
#include "core/kernel/transport/kcp/tests/lossy_wire.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/kcptun/kcptun.hpp"
#include "testsupport/netns.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::transport::kcptun {
namespace {

using testing::RunTask;
using namespace kcptest;

// The kernel log's warnings while a test runs.
class Warnings {
 public:
  Warnings() : sub_(log::Subscribe()), thread_([this] {
    while (auto e = sub_.Receive()) {
      std::lock_guard lk(mu_);
      if (e->LogLevel == log::LogLevel::WARNING) seen_.push_back(e->Payload);
    }
  }) {}
  ~Warnings() {
    log::UnSubscribe(sub_);
    thread_.join();
  }
  bool Saw(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lk(mu_);
        if (std::find(seen_.begin(), seen_.end(), text) != seen_.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  log::Subscription sub_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

TEST(KcptunConfig, EmptySettingsTakeTheDefaults) {
  Warnings w;
  Config c;
  c.FillDefaults();
  EXPECT_TRUE(w.Saw("kcptun: no key set, using the built-in default key"));
  EXPECT_EQ(c.Key, "zo'v u knarble");
  EXPECT_EQ(c.Crypt, "aes");
  EXPECT_EQ(c.Mode, "fast");
  EXPECT_EQ(std::vector<int>({c.NoDelay, c.Interval, c.Resend, c.NoCongestion}), std::vector<int>({0, 30, 2, 1}));
  EXPECT_EQ(std::vector<int>({c.MTU, c.SndWnd, c.RcvWnd, c.DataShard, c.ParityShard, c.SockBuf}),
            std::vector<int>({1350, 128, 512, 10, 3, 4194304}));
  EXPECT_EQ(std::vector<int>({c.SmuxVer, c.FrameSize, c.SmuxBuf, c.StreamBuf, c.KeepAlive, c.Conn, c.ScavengeTTL}),
            std::vector<int>({1, 8192, 4194304, 2097152, 10, 1, 600}));
  auto [mo, err] = MuxOptions(c, true);
  ASSERT_FALSE(err);
  EXPECT_EQ(mo.keepAliveTimeout, std::chrono::seconds(30));
}

TEST(KcptunConfig, ModePresetsAndChecks) {
  struct Case {
    const char* mode;
    int interval;  // configured
    std::vector<int> want;  // nodelay, interval, resend, nc
  };
  const Case cases[] = {
      {"normal", 0, {0, 40, 2, 1}}, {"fast2", 0, {1, 20, 2, 1}}, {"fast3", 100, {1, 10, 2, 1}},
      {"manual", 0, {0, 50, 0, 0}}, {"manual", 70, {0, 70, 0, 0}},
  };
  for (const Case& k : cases) {
    Config c;
    c.Mode = k.mode;
    c.Interval = k.interval;
    c.FillDefaults();
    EXPECT_EQ(std::vector<int>({c.NoDelay, c.Interval, c.Resend, c.NoCongestion}), k.want) << k.mode;
  }
  Warnings w;
  Config v3;
  v3.SmuxVer = 3;
  v3.FillDefaults();
  EXPECT_EQ(v3.SmuxVer, 2);
  EXPECT_TRUE(w.Saw("unsupported smux version: 3"));
  Config race;
  race.AutoExpire = 60;
  race.FillDefaults();  // the TTL's default, 600, is longer
  EXPECT_TRUE(w.Saw("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth."));
  EXPECT_TRUE(w.Saw("Try limiting scavengettl to a smaller value."));
  struct Keep {
    int keepalive, timeout;
  };
  for (Keep k : {Keep{40, 120}, Keep{29, 30}, Keep{30, 90}}) {
    Config c;
    c.KeepAlive = k.keepalive;
    c.FillDefaults();
    EXPECT_EQ(MuxOptions(c, true).value().keepAliveTimeout, std::chrono::seconds(k.timeout)) << k.keepalive;
  }
  Config bigFrame;
  bigFrame.FrameSize = 70000;
  bigFrame.FillDefaults();
  EXPECT_EQ(MuxOptions(bigFrame, true).err().Text(), "max frame size must not be larger than 65535");
  Config xorKey;
  xorKey.Crypt = "unknown-cipher";
  xorKey.FillDefaults();
  EXPECT_TRUE(xorKey.NewBlock());
  EXPECT_EQ(xorKey.Crypt, "aes");
}

// The test peers' key with a cipher and mode.
Config Settings(const std::string& crypt, const std::string& mode) {
  Config c;
  c.Key = kKey;
  c.Crypt = crypt;
  c.Mode = mode;
  return c;
}

// Our client through the kcptun tool's server to an echo server.
TEST(KcptunInterop, ClientThroughKcptunServerForEachCryptAndMode) {
  if (!HaveKcptun()) GTEST_SKIP() << "kcptun-server is not installed";
  EchoServer echo;
  struct Case {
    std::string crypt, mode;
    bool nocomp = false;
    int smuxver = 1;
  };
  std::vector<Case> cases;
  for (const char* crypt : {"aes", "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5", "3des", "tea",
                            "xtea", "xor", "none"})
    cases.push_back({crypt, "fast", false, 1});
  for (const char* mode : {"normal", "fast2", "fast3", "manual"}) cases.push_back({"aes", mode, false, 1});
  cases.push_back({"aes", "fast", true, 1});
  cases.push_back({"salsa20", "fast2", false, 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crypt + " " + c.mode + (c.nocomp ? " nocomp" : "") + " smux v" + std::to_string(c.smuxver));
    std::vector<std::string> extra = {"--crypt", c.crypt, "--mode", c.mode, "--smuxver", std::to_string(c.smuxver)};
    if (c.nocomp) extra.push_back("--nocomp");
    KcptunServer server(echo.Port(), extra);
    Config cfg = Settings(c.crypt, c.mode);
    cfg.NoComp = c.nocomp;
    cfg.SmuxVer = c.smuxver;
    ClientPtr client = NewClient(cfg);
    // More than smux v2's first window, each way.
    EXPECT_EQ(RunTask(EchoThrough(client, server.Port(), c.smuxver == 2 ? 1 << 20 : 64 * 1024)), "");
    EXPECT_EQ(RunTask(EchoThrough(client, server.Port(), 300)), "");
    EXPECT_EQ(client->SessionsMade(), 1u);
    client->Close();
  }
  // Nothing on the wire reports a wrong key or cipher: the stream just fails.
  struct Mismatch {
    std::string key, crypt;
  };
  for (const Mismatch& m : {Mismatch{"another key", "aes"}, Mismatch{kKey, "twofish"}}) {
    SCOPED_TRACE(m.key + " " + m.crypt);
    KcptunServer server(echo.Port(), {"--crypt", "aes"});
    Config cfg;
    cfg.Key = m.key;
    cfg.Crypt = m.crypt;
    ClientPtr client = NewClient(cfg);
    EXPECT_NE(RunTask(EchoThrough(client, server.Port(), 100, std::chrono::seconds(1))), "");
    client->Close();
  }
}

// The erasure-coding settings the loss tests run, each against the tool.
struct ErasureCase {
  std::string crypt, mode;
  int data, parity;
};
const ErasureCase kErasureCases[] = {{"aes", "fast2", 10, 3}, {"salsa20", "normal", 4, 2}, {"xor", "fast3", 20, 5}};

// Without compression the test pattern goes out whole (some 800 packets
// each way for 1 MiB, not some 60), so a share of lost packets is sure to
// hit shards that parity can rebuild.
Config ErasureSettings(const ErasureCase& c, bool compress = true) {
  Config cfg = Settings(c.crypt, c.mode);
  cfg.DataShard = c.data;
  cfg.ParityShard = c.parity;
  cfg.NoComp = !compress;
  return cfg;
}
std::vector<std::string> ErasureFlags(const ErasureCase& c, const std::string& snmp, bool compress = true) {
  std::vector<std::string> f = {"--crypt", c.crypt, "--mode", c.mode, "--ds", std::to_string(c.data),
                                "--ps", std::to_string(c.parity), "--snmplog", snmp, "--snmpperiod", "1"};
  if (!compress) f.push_back("--nocomp");
  return f;
}

// After a lossy transfer: lost shards of the tool's were rebuilt here, and
// ours there (the tool's counter log, once it holds a row taken after the
// transfer: a row may reach the file a period after it was taken, so the
// next row to arrive can still be one from the transfer's start).
void ExpectShardsRebuiltBothWays(std::uint64_t recoveredBefore, std::uint64_t inErrorsBefore, ClientPtr client,
                                 const std::string& snmp) {
  EXPECT_GT(kcp::Stats().fecRecovered, recoveredBefore);
  EXPECT_EQ(kcp::Stats().kcpInErrors, inErrorsBefore);
  const std::uint64_t done = static_cast<std::uint64_t>(std::time(nullptr));
  client->Close();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return SnmpLastTime(snmp) > done; }, std::chrono::seconds(6)));
  EXPECT_GT(SnmpMax(snmp, "FECRecovered"), 0u) << testsupport::Shell("cat " + snmp);
  EXPECT_EQ(SnmpMax(snmp, "KCPInErrors"), 0u);
  EXPECT_EQ(SnmpMax(snmp, "InCsumErrors"), 0u);
}

// Loss between our client and the tool's server: ARQ and erasure coding both
// work, and each side rebuilds the other's lost shards from its parity.
TEST(KcptunInterop, StreamsSurvivePacketLossWithErasureCoding) {
  if (!HaveKcptun()) GTEST_SKIP() << "kcptun-server is not installed";
  EchoServer echo;
  for (const ErasureCase& c : kErasureCases) {
    SCOPED_TRACE(c.crypt + " " + c.mode + " " + std::to_string(c.data) + "/" + std::to_string(c.parity));
    testsupport::TempDir dir;
    std::string snmp = dir.Path() + "/snmp.log";
    KcptunServer server(echo.Port(), ErasureFlags(c, snmp));
    LossyRelay relay(server.Port(), 0.1);
    ClientPtr client = NewClient(ErasureSettings(c));
    std::uint64_t recovered = kcp::Stats().fecRecovered, inErrors = kcp::Stats().kcpInErrors;
    EXPECT_EQ(RunTask(EchoThrough(client, relay.Port(), 1 << 20, std::chrono::seconds(40))), "");
    EXPECT_GT(relay.Dropped(), 0u);
    ExpectShardsRebuiltBothWays(recovered, inErrors, client, snmp);
  }
}

// A UDP socket made in ns, its packets to host:port.
Task<PacketDial> DialUdpFrom(const testsupport::Netns* ns, std::string host, std::uint16_t port) {
  std::shared_ptr<net::UdpConn> u;
  Error err;
  auto strand = rt::NewStrand();
  ns->Run([&] {
    auto made = net::ListenUdp(strand, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    err = made.err();
    if (!err) u = made.value();
  });
  if (err) co_return PacketDial{nullptr, net::Addr{}, err};
  co_return PacketDial{u, net::Addr::Udp(asio::ip::make_address(host), port), {}};
}

// The same between two hosts on a wire that drops 8 % of the UDP packets
// and delays each by some milliseconds, as a lossy network does (no
// netem on this kernel: nftables and wirefilter make the wire).
TEST(KcptunInterop, StreamsSurviveALossyDelayingWire) {
  if (!HaveKcptun()) GTEST_SKIP() << "kcptun-server is not installed";
  if (std::string why = LossyWire::Missing(); !why.empty()) GTEST_SKIP() << why;
  LossyWire wire;
  ASSERT_EQ(wire.Start(8, "3+2"), "");
  std::unique_ptr<EchoServer> echo;
  wire.Server().Run([&] { echo = std::make_unique<EchoServer>(); });
  for (const ErasureCase& c : kErasureCases) {
    SCOPED_TRACE(c.crypt + " " + c.mode + " " + std::to_string(c.data) + "/" + std::to_string(c.parity));
    testsupport::TempDir dir;
    std::string snmp = dir.Path() + "/snmp.log";
    KcptunServer server(echo->Port(), ErasureFlags(c, snmp, false),
                        Where{wire.Server().Name(), LossyWire::kServerAddr});
    ClientPtr client = NewClient(ErasureSettings(c, false));
    DialFunc dial = [ns = &wire.Client(), port = server.Port()](ContextPtr) {
      return DialUdpFrom(ns, LossyWire::kServerAddr, port);
    };
    std::uint64_t recovered = kcp::Stats().fecRecovered, inErrors = kcp::Stats().kcpInErrors;
    const std::uint64_t dropped = wire.Dropped();
    EXPECT_EQ(RunTask(EchoThrough(client, dial, 1 << 20, std::chrono::seconds(40))), "");
    EXPECT_GT(wire.Dropped(), dropped);
    ExpectShardsRebuiltBothWays(recovered, inErrors, client, snmp);
  }
}

TEST(KcptunClient, SpreadsStreamsOverItsSlots) {
  EchoServer echo;
  OwnServer server(echo.Port(), Config{});
  Config cfg;
  cfg.Conn = 3;
  ClientPtr client = NewClient(cfg);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(RunTask(EchoThrough(client, server.Port(), 100)), "");
  EXPECT_EQ(client->SessionsMade(), 3u);
  client->Close();
}

Task<std::string> ReadUntilEnd(net::ConnPtr c) {
  std::byte b[64];
  (void)c->SetReadDeadline(Clock::now() + std::chrono::seconds(15));
  IoResult r = co_await c->Read(b);
  co_return r.err() ? r.err().Text() : std::string("data");
}

// An expired session is replaced on its slot's next use; the scavenger
// closes it once its TTL has passed, within its 5 s tick.
TEST(KcptunClient, ExpiredSessionsAreRenewedAndScavenged) {
  EchoServer echo;
  OwnServer server(echo.Port(), Config{});
  Config cfg;
  cfg.AutoExpire = 1;
  cfg.ScavengeTTL = 1;
  ClientPtr client = NewClient(cfg);
  auto dial = [port = server.Port()](ContextPtr) { return DialUdp(port); };
  const auto opened = Clock::now();
  auto first = RunTask(client->OpenStream(Context::Background(), dial));
  ASSERT_FALSE(first.err());
  // Uses keep the session until it expires; the first use after that makes
  // a new one.
  std::vector<std::string> echoes;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        echoes.push_back(RunTask(EchoThrough(client, server.Port(), 100)));
        return client->SessionsMade() >= 2;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20)));
  EXPECT_GE(Clock::now() - opened, std::chrono::seconds(1)) << "renewed before it expired";
  for (const auto& e : echoes) EXPECT_EQ(e, "");
  EXPECT_EQ(client->SessionsMade(), 2u);
  auto start = Clock::now();
  EXPECT_NE(RunTask(ReadUntilEnd(first.value())), "i/o timeout");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  client->Close();
}

// ratelimit paces what a session sends: 150 KB at 100 KB/s cannot take
// much under 1.4 s (a load can only make it slower).
TEST(KcptunClient, RateLimitPacesTheSession) {
  EchoServer echo;
  Config plain;
  plain.NoComp = true;  // the limit counts what goes on the wire
  OwnServer server(echo.Port(), plain);
  Config cfg = plain;
  cfg.RateLimit = 100000;
  ClientPtr client = NewClient(cfg);
  auto start = Clock::now();
  EXPECT_EQ(RunTask(EchoThrough(client, server.Port(), 150000)), "");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1300));
  client->Close();
}

TEST(KcptunClient, FailedDialLeavesTheSlotToTryAgain) {
  EchoServer echo;
  OwnServer server(echo.Port(), Config{});
  ClientPtr client = NewClient(Config{});
  auto fail = [](ContextPtr) -> Task<PacketDial> {
    return rt::Ready(PacketDial{nullptr, net::Addr{}, Error::New("no socket")});
  };
  auto r = RunTask(client->OpenStream(Context::Background(), fail));
  EXPECT_EQ(r.err().Text(), "no socket");
  EXPECT_EQ(RunTask(EchoThrough(client, server.Port(), 100)), "");
  client->Close();
}

// The cipher only our own halves have, and our server with the tool's client.
TEST(KcptunServer, OwnHalvesForEachCrypt) {
  EchoServer echo;
  for (std::string crypt : {"aes-128-gcm", "null", "aes", "xor"}) {
    SCOPED_TRACE(crypt);
    Config cfg;
    cfg.Crypt = crypt;
    cfg.Key = kKey;
    OwnServer server(echo.Port(), cfg);
    ClientPtr client = NewClient(cfg);
    EXPECT_EQ(RunTask(EchoThrough(client, server.Port(), 100 * 1024)), "");
    client->Close();
  }
}

}  // namespace
}  // namespace ostrel::transport::kcptun
