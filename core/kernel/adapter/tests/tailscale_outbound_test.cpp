/*
 * Tests the tailscale outbound where its start fails, so no tailnet is needed. Each test builds an
 * outbound through NewTailscale or ParseProxy, inside a fixture that redirects the kernel's home
 * directory. They check where the state directory may lie, which error dials, packet listens and
 * DNS queries return, and the table of DNS clients looked up by outbound name. The home directory
 * and that table are shared by the whole process, so the fixture restores the former and Close
 * clears an outbound's entry in the latter.
 */
#include <gtest/gtest.h>

#include "core/kernel/adapter/outbound/tailscale.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/component/resolver/tailscale_dns.hpp"
#include "core/kernel/constant/path.hpp"

namespace ostrel::outbound {
namespace {

using testing::RunTask;

// Points the kernel's home directory at a fresh folder for one test.
class TailscaleOutbound : public ::testing::Test {
 protected:
  // The old value has to be read before SetHomeDir replaces it, or TearDown would have nothing to
  // restore for later tests.
  void SetUp() override {
    saved_ = constant::KernelPaths().HomeDir();
    constant::KernelPaths().SetHomeDir(home_.Path());
  }
  void TearDown() override { constant::KernelPaths().SetHomeDir(saved_); }

  // gtest builds a new fixture object for each test and destroys it after TearDown, so the home
  // directory is switched back while this folder object still exists.
  testing::TempDir home_;
  // Must lie outside home_, because the cases that expect a refusal use it as the absolute path
  // that is not allowed.
  testing::TempDir elsewhere_;
  std::string saved_;
};

TEST_F(TailscaleOutbound, StateDirectoryAndBase) {
  struct Case {
    std::string stateDir, controlURL;
    std::string wantDir, wantAddr;  // wantDir empty: construction fails
  };
  // An empty stateDir becomes "tailscale" under home, a relative one is joined to home, and an
  // absolute one under home is kept. The address is the control URL, or "tailscale" without one.
  const std::vector<Case> cases = {
      {"", "", home_.Path() + "/tailscale", "tailscale"},
      {"nodes/a", "https://control.example", home_.Path() + "/nodes/a", "https://control.example"},
      {home_.Path() + "/abs", "", home_.Path() + "/abs", "tailscale"},
      {elsewhere_.Path(), "", "", ""},
      {"../outside", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stateDir);
    TailscaleOption o;
    o.Name = "ts";
    o.StateDir = c.stateDir;
    o.ControlURL = c.controlURL;
    o.UDP = true;
    // Only has to reach ProxyInfo; nothing is dialed here, so no proxy called "via" need exist.
    o.DialerProxy = "via";
    auto [t, err] = NewTailscale(o);
    if (c.wantDir.empty()) {
      ASSERT_TRUE(err);
      // rfind with position 0 can match only at the start, so this is a prefix check.
      EXPECT_EQ(err.Text().rfind("path is not subpath of home directory or SAFE_PATHS: ", 0), 0u) << err.Text();
      EXPECT_NE(err.Text().find("allowed paths: [" + home_.Path()), std::string::npos) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(t->Option().StateDir, c.wantDir);
    EXPECT_EQ(t->Addr(), c.wantAddr);
    EXPECT_EQ(t->Type(), constant::AdapterType::Tailscale);
    EXPECT_TRUE(t->SupportUDP());
    EXPECT_TRUE(t->IsL3Protocol(constant::Metadata{}));
    EXPECT_EQ(t->ProxyInfo().DialerProxy, "via");
    t->Close();
  }
}

TEST_F(TailscaleOutbound, EveryUseFailsWithTheStartError) {
  TailscaleOption o;
  o.Name = "ts-dial";
  auto [t, err] = NewTailscale(o);
  ASSERT_FALSE(err) << err.Text();
  const std::string unavailable(kTailscaleUnavailable);
  // Repeated: the start runs once and its failure is final.
  for (int i = 0; i < 2; ++i) {
    // All three calls compare the whole text, so wrapping the start error in a prefix on one path
    // would fail here.
    auto d = RunTask(t->DialContext(Context::Background(), testing::Dest("example.com:80")));
    EXPECT_FALSE(d.value());
    EXPECT_EQ(d.err().Text(), unavailable);
    auto l = RunTask(t->ListenPacketContext(Context::Background(), testing::Dest("192.0.2.1:53", true)));
    EXPECT_FALSE(l.value());
    EXPECT_EQ(l.err().Text(), unavailable);
    EXPECT_EQ(RunTask(t->ResolveUDP(Context::Background(), testing::Dest("example.com:53", true))).Text(), unavailable);
  }
  // The DNS service is reachable by the outbound's name until Close.
  auto dns = resolver::TailscaleDnsClient("ts-dial");
  ASSERT_TRUE(dns);
  // A message without a question is refused for that reason first; the start error appears only
  // once a question is set.
  auto empty = RunTask(dns->ExchangeContext(Context::Background(), dnsmsg::Msg{}));
  EXPECT_EQ(empty.err().Text(), "should have one question at least");
  dnsmsg::Msg q;
  q.SetQuestion("example.com.", 1);
  EXPECT_EQ(RunTask(dns->ExchangeContext(Context::Background(), q)).err().Text(), unavailable);
  t->Close();
  EXPECT_FALSE(resolver::TailscaleDnsClient("ts-dial"));
}

TEST_F(TailscaleOutbound, ClosedBeforeUse) {
  TailscaleOption o;
  o.Name = "ts-closed";
  auto [t, err] = NewTailscale(o);
  ASSERT_FALSE(err) << err.Text();
  // Closing before the first use changes the reported error: the dial names the closed outbound,
  // not the failed start.
  t->Close();
  auto d = RunTask(t->DialContext(Context::Background(), testing::Dest("example.com:80")));
  EXPECT_EQ(d.err().Text(), "tailscale outbound closed");
  EXPECT_FALSE(resolver::TailscaleDnsClient("ts-closed"));
}

TEST_F(TailscaleOutbound, ParsedFromAProxyEntry) {
  auto [p, err] = adapter::ParseProxy(testing::Yaml(
      "name: tsp\ntype: tailscale\nhostname: node\nauth-key: k\nstate-dir: st\nephemeral: true\nudp: true\n"
      "accept-routes: false\nexit-node: 'auto:any'\nexit-node-allow-lan-access: true\n"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p->Type(), constant::AdapterType::Tailscale);
  EXPECT_EQ(p->Addr(), "tailscale");
  EXPECT_TRUE(p->SupportUDP());
  EXPECT_TRUE(resolver::TailscaleDnsClient("tsp"));
  p->Close();
  EXPECT_FALSE(resolver::TailscaleDnsClient("tsp"));

  // The state directory rule also holds through the parser, which passes the refusal on as its own
  // error.
  auto [bad, berr] =
      adapter::ParseProxy(testing::Yaml("name: tsb\ntype: tailscale\nstate-dir: " + elsewhere_.Path() + "\n"));
  EXPECT_TRUE(berr);
}

}  // namespace
}  // namespace ostrel::outbound
