// The executor: reading and parsing a configuration file, the apply order's
// visible effects, the general settings round trip and the provider step.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "core/kernel/adapter/adapter.hpp"
#include "core/kernel/config/group_slots.hpp"
#include "core/kernel/adapter/outbound/direct.hpp"
#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/component/tests/geo_fixtures.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/constant/provider/provider.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/hub/hub.hpp"
#include "core/kernel/hub/selector.hpp"
#include "core/kernel/config/tests/every_general_key.hpp"
#include "core/kernel/hub/tests/host_apply.hpp"
#include "core/kernel/hub/tests/quiet_provider.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/ntp/service.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::hub::executor {
namespace {

using namespace std::chrono_literals;

// Collects log payloads on a thread of its own, so tests can wait for a line or count lines. Only
// what is logged while the object lives is seen, so it must be created before the action under
// test.
class LogLines {
 public:
  LogLines() : sub_(log::Subscribe()) {
    // Started in the constructor's body because mu_, cv_ and lines_ are declared after reader_ and
    // would not exist yet in the initializer list.
    reader_ = std::thread([this] {
      while (auto e = sub_.Receive()) {
        std::lock_guard lk(mu_);
        lines_.push_back(e->Payload);
        cv_.notify_all();
      }
    });
  }
  ~LogLines() {
    // Unsubscribing comes first: it makes Receive return nothing and ends the reader's loop,
    // without which the join would wait for good.
    log::UnSubscribe(sub_);
    reader_.join();
  }
  // Lines that arrived before the call count too, so it does not matter whether the reader thread
  // was faster than the test.
  bool WaitFor(const std::string& text, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] { return CountLocked(text) > 0; });
  }
  // Looks only at what has arrived so far. To show that a line is absent, first wait for a later
  // marker line.
  int Count(const std::string& text) {
    std::lock_guard lk(mu_);
    return CountLocked(text);
  }

 private:
  int CountLocked(const std::string& text) const {
    int n = 0;
    // Adds one for each line containing the text, however often it occurs in that line.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  log::Subscription sub_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // An array and not a pointer to a literal, since mkstemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/ostrel-hub-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path_ = tmpl;
    // The stream is a temporary, so the text is flushed and the file closed before the constructor
    // returns.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class FakeProvider final : public hub_test::QuietProxyProvider {
 public:
  FakeProvider(std::string name, bool fail) : QuietProxyProvider(std::move(name)), fail_(fail) {}
  // The error text is repeated in the log line that the provider test waits for.
  Error Initial() override { return fail_ ? Error::New("no such file") : Error(); }

 private:
  bool fail_;
};

// Several values are meant to come back in another form: the tests expect 255 logged as 0xff,
// "hybrid" reported as "mph" and "memc" as "memconservative". Pick starts with DIRECT, so choosing
// REJECT is a visible change.
const char* kConfig =
    "mode: global\n"
    "log-level: info\n"
    "routing-mark: 255\n"
    "tcp-concurrent: true\n"
    "geosite-matcher: hybrid\n"
    "geodata-loader: memc\n"
    "proxy-groups:\n"
    "  - name: Pick\n"
    "    type: select\n"
    "    proxies: [DIRECT, REJECT]\n"
    "rules:\n"
    "  - MATCH,Pick\n";

TEST(ReadConfig, MissingAndEmptyFilesFail) {
  EXPECT_TRUE(readConfig("/nonexistent/ostrel/config.yaml").err());
  TempFile empty("");
  Error e = readConfig(empty.path()).err();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "configuration file " + empty.path() + " is empty");
  TempFile plain("mode: rule\n");
  auto [out, err] = readConfig(plain.path());
  ASSERT_FALSE(err);
  // Only the first ten characters are compared, so the test leaves open what follows them.
  EXPECT_EQ(out.substr(0, 10), "mode: rule");
}

TEST(ParseWithPath, BuildsGroupsWithTheKernelServices) {
  TempFile f(kConfig);
  config::Config cfg;
  ASSERT_FALSE(ParseWithPath(f.path(), cfg));
  ASSERT_TRUE(cfg.Proxies.contains("Pick"));
  // The file does not define GLOBAL; the parser adds it.
  ASSERT_TRUE(cfg.Proxies.contains("GLOBAL"));
  EXPECT_EQ(cfg.Proxies["Pick"]->Type(), constant::AdapterType::Selector);
  TempFile bad("proxy-groups:\n  - name: Auto\n    type: bogus\n    proxies: [DIRECT]\n");
  config::Config other;
  Error e = ParseWithPath(bad.path(), other);
  ASSERT_TRUE(e);
  // The error must give the group's position, counted from zero.
  EXPECT_NE(e.Text().find("proxy group[0]"), std::string::npos) << e.Text();
}

// While a file parses, its own GEO settings are in force: the database its
// GEOIP rule needs is downloaded from its geox-url, and geodata-mode picks
// which kind. The snapshot in force before is back once the parse returns,
// and the apply then makes the file's settings the ones in force. (The
// kernel's own downloads go through the rules applied before, so those let
// the fixture server through.)
TEST(ParseWithPath, GeoSettingsOfTheFileAreInForceWhileItParses) {
  using namespace ostrel::testing::geo;
  testpeer::Nginx nginx;
  ASSERT_EQ(nginx.Start(), "");
  // Both database kinds hold the same single network for CN, so the rule must give the same
  // results whichever one is fetched.
  MmdbWriter country("GeoLite2-Country");
  country.Insert("1.2.3.0/24", CountryRecord("CN"));
  testpeer::WriteFile(nginx.Www("country.mmdb"), country.Build());
  testpeer::WriteFile(nginx.Www("geoip.dat"), EncodeIPList({{"CN", {"1.2.3.0/24"}}}));

  const std::string oldHome = constant::KernelPaths().HomeDir();
  struct Case {
    bool geodataMode;
    const char* fetched;  // the one request the parse makes
  } cases[] = {{false, "GET /country.mmdb "}, {true, "GET /geoip.dat "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fetched);
    // A fresh home for each case, so a database fetched by the case before cannot satisfy this one
    // without a download.
    const std::string home = testpeer::MakeTempDir("ostrel-hub-geo");
    constant::KernelPaths().SetHomeDir(home);
    // The kernel's own addresses lead nowhere: only the file's can serve.
    constant::EditSettings([&](constant::Settings& s) {
      s.GeoXUrl = constant::GeoUrls{"http://127.0.0.1:1/geoip.dat", "http://127.0.0.1:1/country.mmdb",
                                    "http://127.0.0.1:1/asn.mmdb", "http://127.0.0.1:1/geosite.dat"};
      // Set to the opposite of the file's value, so the right database is fetched only if the
      // file's setting is in force during the parse.
      s.GeodataMode = !c.geodataMode;
    });
    // A copy of the settings, taken after the edit above, to compare by value once the parse is
    // over.
    const constant::Settings before = *constant::CurrentSettings();
    // The access log grows across cases, so each one counts from where it began.
    const std::size_t requests = nginx.AccessLog().size();

    TempFile f(std::string("geodata-mode: ") + (c.geodataMode ? "true" : "false") +
               "\ngeox-url:\n  geoip: " + nginx.Url("/geoip.dat") + "\n  mmdb: " + nginx.Url("/country.mmdb") +
               "\n  asn: " + nginx.Url("/asn.mmdb") + "\n  geosite: " + nginx.Url("/geosite.dat") +
               "\nrules:\n  - GEOIP,CN,REJECT\n  - MATCH,DIRECT\n");
    config::Config cfg;
    Error e = ParseWithPath(f.path(), cfg);
    ASSERT_FALSE(e) << e.Text();
    // nginx writes its log line after the reply went out.
    auto log = nginx.AccessLog();
    // Waits at most 100 times 20 ms, about two seconds, and stops at the first new line.
    for (int i = 0; i < 100 && log.size() <= requests; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = nginx.AccessLog();
    }
    // Exactly one more: a second download, or a try at the other database, would fail here.
    ASSERT_EQ(log.size(), requests + 1);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(log.back().rfind(c.fetched, 0), 0u) << log.back();
    EXPECT_EQ(*constant::CurrentSettings(), before);

    // The parse left the old settings in place, so the file's values show up only from here on.
    ApplyConfig(cfg);
    EXPECT_EQ(constant::CurrentSettings()->GeodataMode, c.geodataMode);
    EXPECT_EQ(GetGeneral().GeoXUrl.Mmdb, nginx.Url("/country.mmdb"));
    ASSERT_FALSE(cfg.Rules.empty());
    constant::Metadata inside, outside;
    inside.DstIP = boost::asio::ip::make_address("1.2.3.4");
    outside.DstIP = boost::asio::ip::make_address("8.8.8.8");
    EXPECT_TRUE(cfg.Rules[0]->Match(inside, {}).Matched);
    EXPECT_FALSE(cfg.Rules[0]->Match(outside, {}).Matched);
    std::filesystem::remove_all(home);
  }
  constant::KernelPaths().SetHomeDir(oldHome);
}

TEST(ApplyConfig, PutsTheConfigurationIntoEffect) {
  // Subscribed before the apply, or the lines it logs would be missed.
  LogLines lines;
  TempFile f(kConfig);
  config::Config cfg;
  ASSERT_FALSE(ParseWithPath(f.path(), cfg));
  ApplyConfig(cfg);
  auto t = tunnel::Default();
  EXPECT_EQ(t->Status(), tunnel::TunnelStatus::Running);
  EXPECT_EQ(t->Mode(), constant::TunnelMode::Global);
  EXPECT_TRUE(t->AllProxies().contains("Pick"));
  EXPECT_TRUE(lines.WaitFor("Use routing mark: 0xff"));
  EXPECT_TRUE(lines.WaitFor("Use tcp concurrent"));

  config::General g = GetGeneral();
  EXPECT_EQ(g.Mode, constant::TunnelMode::Global);
  EXPECT_EQ(g.RoutingMark, 255);
  EXPECT_TRUE(g.TCPConcurrent);
  EXPECT_EQ(g.GeositeMatcher, "mph");
  EXPECT_EQ(g.GeodataLoader, "memconservative");

  // The selector of the configuration and its choice.
  auto pick = AsSelector(t->AllProxies().at("Pick"));
  ASSERT_NE(pick, nullptr);
  // An unknown name is refused with an error, and the member chosen next is the one reported.
  EXPECT_EQ(pick->Set("nope").Text(), "proxy not exist");
  EXPECT_FALSE(pick->Set("REJECT"));
  EXPECT_EQ(pick->Now(), "REJECT");
  // DIRECT is a plain outbound, so there is no selector to return.
  EXPECT_EQ(AsSelector(t->AllProxies().at("DIRECT")), nullptr);
}

// Each apply starts the extra roots afresh: the configured ones are added,
// a bad one is reported and skipped, and a later apply without them drops
// them again.
TEST(ApplyConfig, CustomCertificatesReplaceTheExtraRoots) {
  tlstest::CertMaker ca(tlstest::CertMaker::Options().Cn("private ca").Ca());
  std::string pem = ca.CertPEM();
  std::string indented;
  // Indents each PEM line by six spaces to place it inside the YAML block under the list item. The
  // loop relies on the PEM ending in a newline: the last step then sets at to the size and ends
  // it.
  for (std::size_t at = 0; at < pem.size();) {
    std::size_t nl = pem.find('\n', at);
    indented += "      " + pem.substr(at, nl - at) + "\n";
    at = nl + 1;
  }
  // Compares the certificates' encoded bytes, so it finds this very CA and not just one with the
  // same name.
  auto holds = [&](const tls::CertPoolPtr& pool) {
    for (const auto& der : pool->DER())
      if (der == ca.DER()) return true;
    return false;
  };
  LogLines lines;
  TempFile with(std::string(kConfig) + "tls:\n  custom-certifactes:\n    - |\n" + indented +
                "    - not a certificate\n");
  config::Config cfg;
  ASSERT_FALSE(ParseWithPath(with.path(), cfg));
  ApplyConfig(cfg);
  EXPECT_TRUE(holds(tls::GetCertPool()));
  // The reported entry and its error come in one log message with a line break inside, so the text
  // is matched as a whole.
  EXPECT_TRUE(lines.WaitFor("not a certificate\nadd error: add certificate failed"));
  // Taken while the CA is in force; the last check shows that the later apply built another pool
  // and left this one alone.
  auto before = tls::GetCertPool();

  TempFile without(kConfig);
  config::Config plain;
  ASSERT_FALSE(ParseWithPath(without.path(), plain));
  ApplyConfig(plain);
  EXPECT_FALSE(holds(tls::GetCertPool()));
  EXPECT_TRUE(holds(before)) << "a configuration made earlier keeps the pool it had";
}

// Rebuilding the roots is the slowest step of an apply, and it runs while
// new connections wait: the same list over a pool still as it was built
// keeps that pool; a pool changed since, or another list, is rebuilt.
TEST(ApplyConfig, AnUnchangedCertificateListKeepsThePool) {
  TempFile f(kConfig);
  config::Config cfg;
  ASSERT_FALSE(ParseWithPath(f.path(), cfg));
  ApplyConfig(cfg);
  // Holding this pointer keeps the pool's address from being reused, so comparing pointers really
  // tells a kept pool from a new one.
  auto built = tls::GetCertPool();
  ApplyConfig(cfg);
  EXPECT_EQ(tls::GetCertPool(), built);

  tlstest::CertMaker ca(tlstest::CertMaker::Options().Cn("added directly").Ca());
  // Changes the roots outside the configuration; the certificate list itself stays the same, so
  // only the pool's own change can cause the rebuild.
  ASSERT_FALSE(tls::AddCertificate(ca.CertPEM()));
  ApplyConfig(cfg);
  EXPECT_NE(tls::GetCertPool(), built) << "a pool added to since is built anew";
  // The certificate added directly is in no configuration, so the rebuilt pool must be without it.
  for (const auto& der : tls::GetCertPool()->DER()) EXPECT_NE(der, ca.DER());
}

// The system's roots are read anew by the apply after they changed: a CA
// the system no longer has stops being trusted without a restart.
TEST(ApplyConfig, ACaRemovedFromTheSystemIsNotTrustedAfterTheNextApply) {
  tlstest::CertMaker ca(tlstest::CertMaker::Options().Cn("system ca").Ca());
  tlstest::CertMaker leaf(tlstest::CertMaker::Options().Cn("site.test").Names({"site.test"}), &ca);
  // Stands in for the system's root file through SSL_CERT_FILE. Later steps rewrite it under the
  // same path, so the change of content alone has to be noticed.
  TempFile store(ca.CertPEM());
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied, because the pointer from getenv may no longer be valid after setenv.
  const std::string oldValue = old ? old : "";
  ::setenv("SSL_CERT_FILE", store.path().c_str(), 1);
  // Takes the current pool on each call and verifies the leaf against it, so it reports the state
  // after the latest apply. VerifyPeerChain returns an error, hence the negation.
  auto trusted = [&] {
    tls::Config cfg;
    cfg.ServerName = "site.test";
    cfg.RootCAs = tls::GetCertPool();
    return !tls::VerifyPeerChain({leaf.DER()}, cfg);
  };
  TempFile f(kConfig);
  config::Config cfg;
  ASSERT_FALSE(ParseWithPath(f.path(), cfg));
  ApplyConfig(cfg);
  EXPECT_TRUE(trusted());
  // Opening with trunc empties the file, which leaves the store without any CA.
  std::ofstream(store.path(), std::ios::trunc) << "";
  ApplyConfig(cfg);
  EXPECT_FALSE(trusted()) << "the removed CA is still trusted";
  std::ofstream(store.path(), std::ios::trunc) << ca.CertPEM();
  ApplyConfig(cfg);
  EXPECT_TRUE(trusted()) << "the CA put back is not trusted";
  // An unset variable and an empty one are different things, so the variable is removed if it was
  // not there before.
  if (old) {
    ::setenv("SSL_CERT_FILE", oldValue.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  // Applied once more after the variable is restored, so later tests do not run with the fixture's
  // roots.
  ApplyConfig(cfg);
}

// A file that does not parse never takes the user's configuration away: the
// one in force stays, groups, choices and all. Only a core that runs nothing
// of the user's falls back to the defaults.
TEST(SetupConfig, AFailedParseKeepsTheUsersConfigurationRunning) {
  TempFile good(kConfig);
  TempFile bad("proxy-groups:\n  - name: Auto\n    type: bogus\n    proxies: [DIRECT]\n");
  TempFile empty("");
  // Derived from an existing file's unique name, so it is very unlikely to exist.
  const std::string missing = good.path() + ".missing";
  auto t = tunnel::Default();

  // What is in force before the failing setup: the good file, nothing at all, or the defaults left
  // by an earlier failure.
  enum Before { Users, Nothing, Defaults };
  struct Case {
    const char* name;
    Before before;
    std::string path;
  } cases[] = {
      {"bad file, user's running", Users, bad.path()},
      {"empty file, user's running", Users, empty.path()},
      {"missing file, user's running", Users, missing},
      {"bad file, nothing running", Nothing, bad.path()},
      {"bad file, the defaults running", Defaults, bad.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with nothing counted as running, so the result of the case before has no
    // influence.
    ForgetRunning();
    if (c.before == Users) {
      // REJECT is not the group's first member, so finding it later shows that the choice was kept
      // and not merely reset.
      ASSERT_FALSE(SetupConfig(good.path(), SetupOptions{DefaultTestURL(), {{"Pick", "REJECT"}}}));
      ASSERT_EQ(AsSelector(t->AllProxies().at("Pick"))->Now(), "REJECT");
    } else if (c.before == Defaults) {
      // This setup is meant to fail: with nothing running, the empty file brings in the defaults.
      ASSERT_TRUE(SetupConfig(empty.path(), SetupOptions{DefaultTestURL(), {}}));
    }
    auto before = Running();
    // Asks for DIRECT, so a failed setup that still applied its choices would be noticed in the
    // check on Pick.
    Error e = SetupConfig(c.path, SetupOptions{DefaultTestURL(), {{"Pick", "DIRECT"}}});
    ASSERT_TRUE(e);
    ASSERT_NE(Running(), nullptr);
    if (c.before == Users) {
      // The very same object, not an equal one: the running configuration was not replaced.
      EXPECT_EQ(Running(), before);
      ASSERT_TRUE(t->AllProxies().contains("Pick"));
      EXPECT_EQ(AsSelector(t->AllProxies().at("Pick"))->Now(), "REJECT") << "nothing of the failed setup applies";
      EXPECT_EQ(GetGeneral().Mode, constant::TunnelMode::Global);
    } else {
      // Without a user's configuration the defaults run, which have GLOBAL but not Pick.
      EXPECT_FALSE(Running()->Proxies.contains("Pick"));
      EXPECT_FALSE(t->AllProxies().contains("Pick"));
      EXPECT_TRUE(t->AllProxies().contains("GLOBAL"));
    }
  }
  // A good file after a failure is applied as usual.
  ASSERT_FALSE(SetupConfig(good.path(), SetupOptions{DefaultTestURL(), {{"Pick", "REJECT"}, {"DIRECT", "x"}}}));
  EXPECT_EQ(AsSelector(t->AllProxies().at("Pick"))->Now(), "REJECT");
  // Leaves nothing marked as running for the tests that follow.
  ForgetRunning();
}

TEST(AsSelector, ReachesTheGroupsOfTheGroupPackageToo) {
  // Builds the group by hand from the kernel's services, with no configuration file: one provider
  // holding DIRECT, and a selector named GLOBAL over it.
  config::Services s = KernelServices(tunnel::Default());
  constant::ProxyPtr direct = adapter::NewProxy(outbound::NewDirect());
  constant::provider::ProxyProviderPtr provider;
  ASSERT_FALSE(s.NewCompatibleProvider("default", {direct}, nullptr, provider));
  config::GroupCommonOption option;
  option.Name = "GLOBAL";
  constant::ProxyAdapterPtr group;
  ASSERT_FALSE(outboundgroup::NewSelectorSlot(option, direct, {provider}, group));
  // AsSelector takes a proxy, so the bare adapter has to be wrapped first.
  auto selector = AsSelector(adapter::NewProxy(group));
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(selector->Set("nope").Text(), "proxy not exist");
  EXPECT_FALSE(selector->Set("DIRECT"));
  EXPECT_EQ(selector->Now(), "DIRECT");
}

TEST(TemporaryUpdateGeneral, RestoresEverySettingWithoutLogLines) {
  config::General before = GetGeneral();
  LogLines lines;
  config::General g = before;
  // The values are picked to differ from usual settings, and a normal apply logs a line for the
  // concurrency flag and for the routing mark. IPv6 is negated, so it is certain to change.
  g.Mode = constant::TunnelMode::Direct;
  g.TCPConcurrent = true;
  g.RoutingMark = 77;
  g.GeositeMatcher = "anything";
  g.IPv6 = !before.IPv6;
  auto restore = executor::temporaryUpdateGeneral(g);
  EXPECT_EQ(GetGeneral().Mode, constant::TunnelMode::Direct);
  // A matcher name that is not known is reported as "succinct".
  EXPECT_EQ(GetGeneral().GeositeMatcher, "succinct");
  restore();
  config::General after = GetGeneral();
  EXPECT_EQ(after.Mode, before.Mode);
  EXPECT_EQ(after.TCPConcurrent, before.TCPConcurrent);
  EXPECT_EQ(after.RoutingMark, before.RoutingMark);
  EXPECT_EQ(after.GeositeMatcher, before.GeositeMatcher);
  EXPECT_EQ(after.IPv6, before.IPv6);
  // Lines are collected in order, so once this marker is there, whatever was logged before it is
  // there too, and the zero counts below mean something.
  log::Warnln("marker after restore");
  ASSERT_TRUE(lines.WaitFor("marker after restore"));
  EXPECT_EQ(lines.Count("Use tcp concurrent"), 0);
  EXPECT_EQ(lines.Count("Use routing mark"), 0);
}

TEST(ProviderStep, LoadsEveryProviderWithoutWaitingAndAnnouncesSuccess) {
  LogLines lines;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> loaded;
  // The hook is called from another thread and refers to locals of this test, so it is removed
  // before they go out of scope.
  SetProviderLoadedHook([&](const std::string& name) {
    std::lock_guard lk(mu);
    loaded.push_back(name);
    cv.notify_all();
  });
  config::ProxyProviderMap providers;
  providers["good"] = std::make_shared<FakeProvider>("good", false);
  providers["bad"] = std::make_shared<FakeProvider>("bad", true);
  loadProxyProviders(providers);
  {
    // loadProxyProviders may return before the loads are done, so the test waits for the first
    // announcement. The braces release the lock before the log is waited for.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !loaded.empty(); }));
  }
  // Waiting for the failure's line ensures that the bad provider has been tried before the list is
  // compared.
  EXPECT_TRUE(lines.WaitFor("initial proxy provider bad error: no such file"));
  EXPECT_TRUE(lines.WaitFor("Start initial provider good"));
  SetProviderLoadedHook(nullptr);
  std::lock_guard lk(mu);
  // Only the good provider is announced, and once.
  EXPECT_EQ(loaded, std::vector<std::string>{"good"});
}

// DNS and NTP follow the configuration both ways: switched on they run,
// switched off again they stop. Nothing here leaves the machine: the
// upstream and the time server are closed loopback ports.
TEST(ApplyConfig, DnsAndNtpFollowTheConfiguration) {
  int port = 0;
  {
    // Binding to port 0 finds a free UDP port. The block closes the probe, since the DNS server
    // has to bind the same port.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  TempFile on("dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(port) +
              "\n  nameserver: [127.0.0.1:1]\n  default-nameserver: [127.0.0.1:1]\n"
              "ntp:\n  enable: true\n  server: 127.0.0.1\n  port: 1\n  interval: 30\n");
  config::Config cfg;
  Error e = ParseWithPath(on.path(), cfg);
  ASSERT_FALSE(e) << e.Text();
  ApplyConfig(cfg);
  EXPECT_NE(resolver::ActiveDnsService.Load(), nullptr);
  EXPECT_NE(resolver::ConfiguredResolver.Load(), nullptr);
  EXPECT_NE(ntp::Current(), nullptr);
  EXPECT_EQ(tunnel::Default()->Status(), tunnel::TunnelStatus::Running);

  // Names neither DNS nor NTP; their absence has to switch both off.
  TempFile off("mode: rule\n");
  config::Config cfg2;
  ASSERT_FALSE(ParseWithPath(off.path(), cfg2));
  ApplyConfig(cfg2);
  EXPECT_EQ(resolver::ActiveDnsService.Load(), nullptr);
  EXPECT_EQ(resolver::ConfiguredResolver.Load(), nullptr);
  EXPECT_EQ(ntp::Current(), nullptr);
  // The DNS port is free again once the server's sockets have closed on
  // their own threads.
  boost::asio::io_context io;
  boost::system::error_code ec;
  // Tries for up to 100 times 50 ms, about five seconds, with a new socket each time, and stops at
  // the first bind that works.
  for (int i = 0; i < 100; ++i) {
    boost::asio::ip::udp::socket again(io);
    again.open(boost::asio::ip::udp::v4(), ec);
    again.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(port)),
               ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(ec) << ec.message();
}

TEST(DefaultTestURL, IsReplaceable) {
  std::string old = DefaultTestURL();
  EXPECT_FALSE(old.empty());
  SetDefaultTestURL("http://127.0.0.1:1/generate_204");
  EXPECT_EQ(DefaultTestURL(), "http://127.0.0.1:1/generate_204");
  // The URL is process-wide and the setup tests pass it on, so the old one is put back.
  SetDefaultTestURL(old);
}


// The general settings as GET /configs reports them after an apply keep their
// bytes, key order included.
TEST(GetGeneral, ReportsTheAppliedSettingsInTheirJSONForm) {
  TempFile f(std::string(config::testdata::kEveryGeneralKey));
  config::Config cfg;
  ASSERT_FALSE(testing::ApplyAsHost(f.path(), cfg));
  // Taken before the defaults are applied below, since GetGeneral reads the state in force. An
  // indent of one matches the literal's layout.
  const std::string form = config::MarshalGeneral(GetGeneral()).dump(1);
  // The defaults again, so that no later test dials with this routing mark.
  TempFile plain("mode: rule\n");
  config::Config defaults;
  ASSERT_FALSE(testing::ApplyAsHost(plain.path(), defaults));
  // Compares text and not parsed JSON, so a changed order, indent or number form fails as well.
  EXPECT_EQ(form, R"({
 "port": 0,
 "socks-port": 0,
 "redir-port": 0,
 "tproxy-port": 0,
 "mixed-port": 0,
 "tun": {
  "enable": false,
  "device": "",
  "stack": "gVisor",
  "dns-hijack": [
   "0.0.0.0:53"
  ],
  "auto-route": true,
  "auto-detect-interface": true,
  "file-descriptor": 0,
  "recvmsgx": true
 },
 "tuic-server": {
  "enable": false,
  "listen": "",
  "token": [],
  "certificate": "",
  "private-key": ""
 },
 "ss-config": "",
 "vmess-config": "",
 "authentication": [
  "alice"
 ],
 "skip-auth-prefixes": [
  "10.0.0.0/8"
 ],
 "lan-allowed-ips": [
  "192.168.0.0/16"
 ],
 "lan-disallowed-ips": [
  "192.168.1.0/24"
 ],
 "allow-lan": true,
 "bind-address": "127.0.0.1",
 "inbound-tfo": true,
 "inbound-mptcp": true,
 "mode": "direct",
 "unified-delay": true,
 "log-level": "warning",
 "ipv6": false,
 "interface-name": "lo",
 "routing-mark": 255,
 "geox-url": {
  "geo-ip": "http://g.test/ip.dat",
  "mmdb": "http://g.test/c.mmdb",
  "asn": "http://g.test/asn.mmdb",
  "geo-site": "http://g.test/site.dat"
 },
 "geo-auto-update": true,
 "geo-update-interval": 7,
 "geodata-mode": true,
 "geodata-loader": "memconservative",
 "geosite-matcher": "mph",
 "tcp-concurrent": true,
 "find-process-mode": "always",
 "sniffing": false,
 "global-ua": "test-agent/1",
 "etag-support": false,
 "keep-alive-idle": 30,
 "keep-alive-interval": 15,
 "disable-keep-alive": true
})");
}

}  // namespace
}  // namespace ostrel::hub::executor
