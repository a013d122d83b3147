/*
 * Brings up the local peers and the bridge for each test, takes them down again, and builds the
 * profile and inputs that tests apply. SetUp picks the ports first, and ProfileYaml and Inputs
 * read them, so both are of use only after it. The core is not started here: SetUp ends with the
 * service's Init, and a test calls Start itself.
 */
#include "client/core/tests/core_fixture.hpp"

#include <cstdio>

#include "client/core/worker.hpp"

namespace talvane::core::test {

namespace {

// The shell command's standard output, run off the UI loop.
std::string ShellOutput(std::string cmd) {
  auto run = [cmd = std::move(cmd)] {
    std::string out;
    // A shell that cannot be started gives the empty text, as does a silent curl that fails, so
    // callers see a wrong answer and no error.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  return Await(RunOnWorker(run));
}

// The url stands in single quotes for the shell and must not contain one.
std::string CurlCommand(int mixedPort, const std::string& url) {
  return "curl -s --max-time 10 -x http://127.0.0.1:" + std::to_string(mixedPort) + " '" + url + "'";
}

}  // namespace

std::string CurlThrough(int mixedPort, const std::string& url) { return ShellOutput(CurlCommand(mixedPort, url)); }

// Each curl runs in the background, and the final wait keeps the shell alive until the last has
// ended.
std::string CurlThroughAtOnce(int mixedPort, const std::string& url, int n) {
  return ShellOutput("for i in $(seq " + std::to_string(n) + "); do " + CurlCommand(mixedPort, url) +
                     " & done; wait");
}

void CoreFixture::SetUp() {
  ASSERT_TRUE(testsupport::HaveProgram("microsocks")) << "install the Debian package microsocks";
  ASSERT_TRUE(testsupport::HaveProgram("curl")) << "install the Debian package curl";
  std::string err = nginx.Start("    location = /whoami { default_type text/plain; return 200 \"$remote_addr\"; }\n");
  ASSERT_EQ(err, "") << err;
  portA = testsupport::FreePort();
  portB = testsupport::FreePort();
  mixedPort = testsupport::FreePort();
  const std::string ms = testsupport::FindProgram("microsocks");
  ASSERT_TRUE(socksA.Start({ms, "-i", "127.0.0.1", "-p", std::to_string(portA), "-b", "127.0.0.2"}, portA))
      << socksA.Error();
  ASSERT_TRUE(socksB.Start({ms, "-i", "127.0.0.1", "-p", std::to_string(portB), "-b", "127.0.0.3"}, portB))
      << socksB.Error();
  home = std::make_unique<testsupport::TempDir>("bridge-home");
  coreEventManager().ResetForTest();
  coreEventManager().AddListener(&events);
  service = std::make_unique<CoreService>(
      CoreServiceOptions{CoreBinary(), home->Path(), home->Join("core.sock"), nullptr});
  core = std::make_unique<CoreController>(*service);
  setup = std::make_unique<SetupAction>(*core, home->Path(), 0);
  profiles = std::make_unique<ProfilesAction>(*core, downloader, home->Path());
  ASSERT_TRUE(service->Init());
}

void CoreFixture::TearDown() {
  // A failed assertion in SetUp still leads here, possibly before the service was made.
  if (service) Await(service->Destroy());
  coreEventManager().ResetForTest();
  service.reset();
}

std::string CoreFixture::ProfileYaml(const std::string& selectedFirst) const {
  // The order matters, as a select group begins on its first member: "b" gives [b, a], and traffic
  // leaves through node b until a choice is made.
  std::string other = selectedFirst == "a" ? "b" : "a";
  return "proxies:\n"
         "  - {name: a, type: socks5, server: 127.0.0.1, port: " + std::to_string(portA) + "}\n"
         "  - {name: b, type: socks5, server: 127.0.0.1, port: " + std::to_string(portB) + "}\n"
         "proxy-groups:\n"
         "  - {name: PROXY, type: select, proxies: [" + selectedFirst + ", " + other + "]}\n"
         "rules:\n"
         "  - MATCH,PROXY\n";
}

ApplyInputs CoreFixture::Inputs(int64_t profileId) const {
  ApplyInputs in;
  in.state.profileId = profileId;
  in.patch.mixedPort = mixedPort;
  in.patch.logLevel = LogLevel::kInfo;
  // Nothing may need GEO files, which a test home does not have.
  in.patch.dns.enable = false;
  in.patch.dns.nameserverPolicy = {};
  in.patch.dns.fallbackFilter.geoip = false;
  in.patch.dns.fallbackFilter.geosite.clear();
  in.testUrl = Whoami();
  return in;
}

}  // namespace talvane::core::test
