// What a first start needs of the bridge: the bundled GEO files put into a
// fresh home before the core is initialised, and listeners that report a
// port they could not open instead of a bare success.
#include "client/core/tests/core_fixture.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <QtNetwork/QTcpServer>

#include "client/core/port_probe.hpp"
#include "client/models/common_print.hpp"

namespace talvane::core::test {
namespace {

// Stand-in GEO files: the bridge copies bytes, it does not read them.
void WriteAssets(const testsupport::TempDir& dir, const std::vector<std::string>& names) {
  for (const auto& n : names) ostrel::testpeer::WriteFile(dir.Join(n), "bundled " + n);
}

TEST(InitGeo, CopiesWhatTheHomeLacksAndKeepsWhatItHas) {
  struct Case {
    const char* what;
    std::vector<std::string> bundled;
    std::vector<std::string> inHome;  // written with the user's own content
    std::string error;                // a part of the error text; empty: none
  };
  const std::vector<std::string> all = CoreController::GeoFileNames();
  const std::vector<Case> cases = {
      {"fresh home", all, {}, ""},
      {"home with its own site list", all, {"GEOSITE.dat"}, ""},
      {"home with every file, nothing bundled", {}, all, ""},
      {"a bundled file missing", {"GEOIP.ostreldb", "GEOIP.dat", "GEOSITE.dat"}, {}, "ASN.mmdb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir assets("geo-assets");
    testsupport::TempDir root("geo-home");
    // A first start's home does not exist yet.
    const std::string home = root.Join("nested/home");
    WriteAssets(assets, c.bundled);
    QDir().mkpath(QString::fromStdString(home));
    for (const auto& n : c.inHome) ostrel::testpeer::WriteFile(home + "/" + n, "own " + n);
    if (c.inHome.empty()) QDir(QString::fromStdString(root.Join("nested"))).removeRecursively();

    const std::string error = CoreController::InitGeo(home, assets.Path());
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_FALSE(QFile::exists(QString::fromStdString(home + "/ASN.mmdb.part")));
      continue;
    }
    EXPECT_EQ(error, "");
    for (const auto& n : all) {
      const bool own = std::find(c.inHome.begin(), c.inHome.end(), n) != c.inHome.end();
      EXPECT_EQ(ostrel::testpeer::ReadFile(home + "/" + n), (own ? "own " : "bundled ") + n) << n;
    }
  }
}

// A home on a file system with room for one bundled file only.
TEST(InitGeo, AFullDiskIsNamedAndLeavesNoPartialFile) {
  testsupport::TempDir assets("geo-assets");
  testsupport::TempDir root("geo-small");
  const std::string home = root.Join("home");
  QDir().mkpath(QString::fromStdString(home));
  if (::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "needs to mount a tmpfs (root): " << std::strerror(errno);
  }
  const std::string bundled(40 * 1024, 'g');
  for (const auto& n : CoreController::GeoFileNames()) ostrel::testpeer::WriteFile(assets.Join(n), bundled);

  const std::string error = CoreController::InitGeo(home, assets.Path());
  const std::string second = home + "/" + CoreController::GeoFileNames()[1];
  EXPECT_EQ(error, "cannot write " + second + ": No space left on device");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(home)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{CoreController::GeoFileNames()[0]}) << "a partial file stayed";
  EXPECT_EQ(ostrel::testpeer::ReadFile(home + "/" + CoreController::GeoFileNames()[0]), bundled);
  ::umount(home.c_str());
}

class FirstStart : public CoreFixture {};

TEST_F(FirstStart, InitPutsTheGeoFilesInPlaceOrFailsWithoutAskingTheCore) {
  testsupport::TempDir assets("geo-assets");
  WriteAssets(assets, {"GEOIP.ostreldb", "GEOIP.dat", "GEOSITE.dat"});
  ASSERT_TRUE(Await(service->Start()));
  core->SetAssetsDir(assets.Path());
  std::vector<std::string> errors;
  CommonPrint::Instance().Attach([&errors](Log l) {
    if (l.logLevel == LogLevel::kError) errors.push_back(l.payload);
  });
  EXPECT_FALSE(Await(core->Init(home->Path(), 0)));
  CommonPrint::Instance().Detach();
  EXPECT_FALSE(Await(core->IsInit()));
  // The log masks the file's name like a host name.
  const std::string expected = "Failed to initialize geo data: cannot read " + assets.Path() + "/";
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                          [&](const std::string& e) { return e.find(expected) != std::string::npos; }))
      << ::testing::PrintToString(errors);

  WriteAssets(assets, {"ASN.mmdb"});
  EXPECT_TRUE(Await(core->Init(home->Path(), 0)));
  EXPECT_TRUE(Await(core->IsInit()));
  for (const auto& n : CoreController::GeoFileNames())
    EXPECT_EQ(ostrel::testpeer::ReadFile(home->Join(n)), "bundled " + n) << n;
}

TEST_F(FirstStart, AMixedPortHeldByAnotherProgramIsReportedWithItsNumber) {
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::Any, static_cast<quint16>(mixedPort)));
  ASSERT_TRUE(Await(service->Start()));
  ASSERT_TRUE(Await(core->Init(home->Path(), 0)));
  Await(profiles->PutProfileText(1, ProfileYaml()));
  std::string reply;
  try {
    Await(setup->Apply(Inputs(1)));
  } catch (const std::exception& e) {
    reply = e.what();
  }
  const std::string error = Await(core->StartListener()).error();
  EXPECT_NE(error, "");
  EXPECT_NE(error.find(std::to_string(mixedPort)), std::string::npos) << error << " / " << reply;

  // Once the port is free, the same start opens it.
  holder.close();
  EXPECT_EQ(Await(core->StartListener()), "");
  EXPECT_TRUE(Await(LoopbackPortAccepts(mixedPort)));
  EXPECT_EQ(CurlThrough(mixedPort, Whoami()), "127.0.0.2");
}

}  // namespace
}  // namespace talvane::core::test
