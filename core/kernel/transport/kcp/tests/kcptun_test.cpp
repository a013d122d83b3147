#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/kcp/tests/kcp_peers.hpp"
#include "core/kernel/transport/kcptun/kcptun.hpp"

namespace ostrel::kcptun {
namespace {

using testing::RunTask;
using namespace kcptest;

TEST(KcptunConfig, EmptySettingsTakeTheDefaults) {
  Config c;
  c.FillDefaults();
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
  Config v3;
  v3.SmuxVer = 3;
  v3.FillDefaults();
  EXPECT_EQ(v3.SmuxVer, 2);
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
    Config cfg;
    cfg.Key = kKey;
    cfg.Crypt = c.crypt;
    cfg.Mode = c.mode;
    cfg.NoComp = c.nocomp;
    cfg.SmuxVer = c.smuxver;
    ClientPtr client = NewClient(cfg);
    EXPECT_EQ(RunTask(EchoThrough(client, server.Port(), 64 * 1024)), "");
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
}  // namespace ostrel::kcptun
