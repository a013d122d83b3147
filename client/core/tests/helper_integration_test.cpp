// The bridge with the real TalvaneHelperService: the client finds the
// helper, has it start the core, and falls back to its own child when the
// helper refuses.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "client/core/helper_service.hpp"
#include "client/core/tests/core_fixture.hpp"
#include "helper/core.hpp"
#include "helper/hub.hpp"

namespace talvane::core::test {
namespace {

// The program gives each helper port half a second; a fully loaded test
// machine may not answer that soon, and the helper would count as absent.
constexpr std::chrono::milliseconds kLoadedProbe{5000};

class HelperFixture : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    if (HasFatalFailure()) return;
    token = home->Join("helper.token");
    const std::string bin = HelperBinary();
    const std::string uid = "--allow-uid=" + std::to_string(::geteuid());
    ASSERT_EQ(std::system((bin + " --create-token " + uid + " --token-file=" + token).c_str()), 0);
    // The production helper has fixed ports: test programs that start it,
    // here or in another clone, take turns.
    const auto lockPath = std::filesystem::temp_directory_path() / "talvane-helper-ports.lock";
    portsLock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(portsLock, 0) << lockPath;
    ASSERT_EQ(::flock(portsLock, LOCK_EX), 0);
    port = helper::HelperPorts[0];
    ASSERT_FALSE(testsupport::PortAccepts(port)) << "another program holds the helper's first port";
    ASSERT_TRUE(daemon.Start({bin, uid, "--token-file=" + token}, port, home->Join("helper.log"))) << daemon.Error();
  }
  void TearDown() override {
    // What the helper saw tells a refused start from a slow one.
    if (HasFailure() && home) {
      std::ifstream log(home->Join("helper.log"));
      std::stringstream text;
      text << log.rdbuf();
      std::cerr << "helper log:\n" << text.str() << "\n";
    }
    CoreFixture::TearDown();
    daemon.Stop();
    if (portsLock >= 0) ::close(portsLock);
  }

  // The service keeps a pointer to its helper until the tear-down, so the
  // helper lives as long as the fixture, not the test body.
  HelperService& KeepHelper(std::unique_ptr<HelperService> h) {
    helpers.push_back(std::move(h));
    return *helpers.back();
  }

  // A service that starts corePath, through this helper when it can.
  void UseHelper(HelperService& h, const std::string& corePath) {
    Await(service->Destroy());
    service = std::make_unique<CoreService>(CoreServiceOptions{corePath, home->Path(), home->Join("h.sock"), &h});
    core = std::make_unique<CoreController>(*service);
    ASSERT_TRUE(service->Init());
  }

  std::string token;
  uint16_t port = 0;
  int portsLock = -1;
  testsupport::Daemon daemon;
  std::vector<std::unique_ptr<HelperService>> helpers;
};

TEST_F(HelperFixture, TheHelperStartsTheCoreAndARefusalFallsBackToAChild) {
  HelperService& h = KeepHelper(std::make_unique<HelperService>(token, helper::file_sha256_hex(CoreBinary()),
                                                                std::vector<uint16_t>{}, kLoadedProbe));
  ASSERT_TRUE(h.HasToken());
  EXPECT_TRUE(Await(h.IsRunning()));
  EXPECT_EQ(h.Port(), port);

  UseHelper(h, CoreBinary());
  ASSERT_TRUE(Await(service->Start()));
  // The helper's core is no child of ours.
  EXPECT_FALSE(service->HasChild());
  EXPECT_TRUE(Await(core->Init(home->Path(), 0)));
  EXPECT_TRUE(Await(core->IsInit()));
  Await(service->Shutdown(true));
  EXPECT_FALSE(service->IsConnected());

  // Another program: the helper checks its digest and refuses it.
  const std::string other = home->Join("TalvaneCoreCopy");
  std::filesystem::copy_file(CoreBinary(), other);
  std::ofstream(other, std::ios::app | std::ios::binary) << '\n';
  ::chmod(other.c_str(), 0755);
  EXPECT_FALSE(Await(h.StartCore(other, home->Join("h.sock"), home->Path(), "x")));
  UseHelper(h, other);
  ASSERT_TRUE(Await(service->Start()));
  EXPECT_TRUE(service->HasChild());
  EXPECT_TRUE(Await(core->Init(home->Path(), 0)));
}

TEST(HelperProbe, AHelperOnTheThirdPortIsFoundAndRemembered) {
  testsupport::TempDir dir("helper-probe");
  const std::string token = dir.Join("helper.token");
  const std::string uid = "--allow-uid=" + std::to_string(::geteuid());
  ASSERT_EQ(std::system((TestHelperBinary() + " --create-token " + uid + " --token-file=" + token).c_str()), 0);
  auto ports = testsupport::FreePorts(3);
  testsupport::Daemon helperd;
  ASSERT_TRUE(helperd.Start({TestHelperBinary(), uid, "--token-file=" + token, "--ports=" + std::to_string(ports[2])},
                            ports[2], dir.Join("helper.log")))
      << helperd.Error();
  HelperService h(token, helper::file_sha256_hex(FakeCoreBinary()), {ports[0], ports[1], ports[2]}, kLoadedProbe);
  EXPECT_TRUE(Await(h.IsRunning()));
  EXPECT_EQ(h.Port(), ports[2]);
  // The helper of the wrong core counts as absent.
  HelperService other(token, helper::file_sha256_hex(CoreBinary()), {ports[0], ports[1], ports[2]});
  EXPECT_FALSE(Await(other.IsRunning()));
}

TEST_F(HelperFixture, AHelperWithoutTheTokenOrTheDigestCountsAsAbsent) {
  HelperService noToken(home->Join("missing.token"), helper::file_sha256_hex(CoreBinary()));
  EXPECT_FALSE(noToken.HasToken());
  EXPECT_FALSE(Await(noToken.IsRunning()));
  HelperService otherDigest(token, std::string(64, '0'));
  EXPECT_FALSE(Await(otherDigest.IsRunning()));
}

// The helper installed while the client runs (the TUN device asked for it):
// its token appears later, and the next core is the helper's.
TEST_F(HelperFixture, AHelperInstalledLaterIsFoundOnReloadAndStartsTheNextCore) {
  const std::string later = home->Join("later.token");
  HelperService& h = KeepHelper(std::make_unique<HelperService>(later, helper::file_sha256_hex(CoreBinary()),
                                                                std::vector<uint16_t>{}, kLoadedProbe));
  EXPECT_FALSE(h.HasToken());
  EXPECT_FALSE(h.Reload());
  UseHelper(h, CoreBinary());
  service->SetHelper(nullptr);
  ASSERT_TRUE(Await(service->Start()));
  EXPECT_TRUE(service->HasChild());
  Await(service->Shutdown(true));

  std::filesystem::copy_file(token, later);
  ::chmod(later.c_str(), 0600);
  ASSERT_TRUE(h.Reload());
  service->SetHelper(&h);
  ASSERT_TRUE(Await(service->Start()));
  EXPECT_FALSE(service->HasChild());
  EXPECT_TRUE(Await(core->Init(home->Path(), 0)));
  // The helper's client goes with this test; the service must not outlive it.
  Await(service->Destroy());
  service.reset();
}

}  // namespace
}  // namespace talvane::core::test
