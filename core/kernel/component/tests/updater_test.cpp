// The updaters against archives made by Python and a local nginx: confined
// extraction, the dashboard swap, and the core update's digest, size and
// restore rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kernel/component/tests/http_peers.hpp"
#include "core/kernel/component/updater/core.hpp"
#include "core/kernel/component/updater/geo.hpp"
#include "core/kernel/component/updater/ui.hpp"
#include "core/kernel/constant/path.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::updater {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An archive by Python: kind "zip" or "tgz"; entries {name, content} or
// {name, target, "link"} for a symbolic link.
std::string MakeArchive(const std::string& kind, const Json& entries) {
  // A third element marks a link. In a zip the Unix mode sits in the upper 16 bits of
  // external_attr, and 0o120777 is a symbolic link there. Names go in as given, so entries can
  // hold "../" or a leading slash.
  static const char* kScript = R"(import io,json,sys,tarfile,zipfile
kind,out,entries=sys.argv[1],sys.argv[2],json.loads(sys.argv[3])
if kind=='zip':
  z=zipfile.ZipFile(out,'w')
  for e in entries:
    if len(e)==3:
      i=zipfile.ZipInfo(e[0]); i.external_attr=(0o120777<<16); z.writestr(i,e[1])
    else: z.writestr(e[0],e[1])
  z.close()
else:
  t=tarfile.open(out,'w:gz')
  for e in entries:
    i=tarfile.TarInfo(e[0])
    if len(e)==3:
      i.type=tarfile.SYMTYPE; i.linkname=e[1]; t.addfile(i)
    else:
      b=e[1].encode(); i.size=len(b); i.mode=0o644; t.addfile(i,io.BytesIO(b))
  t.close()
)";
  testsupport::TempDir dir("updater-archive");
  const std::string out = dir.Join("a");
  // The script and the JSON hold quotes, spaces and newlines, which have to pass through the shell
  // of std::system unchanged.
  const std::string cmd = "/usr/bin/python3 -c " + testsupport::ShellQuote(kScript) + " " + kind + " " + testsupport::ShellQuote(out) + " " +
                          testsupport::ShellQuote(entries.dump());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Read into memory before returning, because the temporary folder goes away with dir.
  return testpeer::ReadFile(out);
}

TEST(UIExtract, EntriesStayInsideTheFolder) {
  struct Case {
    const char* name;
    std::string kind;
    Json entries;
    std::string error;  // prefix; empty: success
  };
  // An absolute name is no error, as it is taken relative to the folder, and links are skipped
  // without failing the rest of the archive; a name that climbs out fails the call.
  const Case cases[] = {
      {"zip-slip", "zip", Json::array({{"ok.txt", "1"}, {"../evil.txt", "x"}}), "invalid file path: "},
      {"tar-slip", "tgz", Json::array({{"../../evil.txt", "x"}}), "invalid file path: "},
      {"absolute", "tgz", Json::array({{"/tmp/evil-abs.txt", "x"}}), ""},
      {"zip link", "zip", Json::array({{"link", "/etc/passwd", "link"}, {"a.txt", "a"}}), ""},
      {"tar link", "tgz", Json::array({{"link", "/etc", "link"}, {"a.txt", "a"}}), ""},
      {"unknown", "", Json::array(), "unknown or unsupported file type"},
  };
  for (const auto& k : cases) {
    testsupport::TempDir dir("updater-extract");
    // The target is one level below the temporary folder, so "../evil.txt" would land in dir and
    // "../../evil.txt" beside it, the two places checked below.
    const std::string root = dir.Join("out");
    fs::create_directories(root);
    // An empty kind stands for bytes that are neither a zip nor a gzip.
    std::string bytes = k.kind.empty() ? std::string("plain text") : MakeArchive(k.kind, k.entries);
    Error e = extract(bytes, root);
    if (k.error.empty()) {
      EXPECT_FALSE(e) << k.name << ": " << e.Text();
    } else {
      ASSERT_TRUE(e) << k.name;
      // rfind from position 0 can match just at the start, so this tests a prefix; the rest of the
      // message may name the path.
      EXPECT_EQ(e.Text().rfind(k.error, 0), 0u) << k.name << ": " << e.Text();
    }
    EXPECT_FALSE(fs::exists(dir.Join("evil.txt"))) << k.name;
    EXPECT_FALSE(fs::exists(dir.Path() + "/../evil.txt")) << k.name;
    EXPECT_FALSE(fs::exists("/tmp/evil-abs.txt")) << k.name;
    std::error_code ec;
    // symlink_status looks at the link itself instead of following it, and the error code keeps a
    // missing path from throwing.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root + "/link", ec))) << k.name << ": no link is made";
  }
  // An absolute entry name lands inside the folder.
  testsupport::TempDir dir("updater-extract");
  fs::create_directories(dir.Join("out"));
  ASSERT_FALSE(extract(MakeArchive("tgz", Json::array({{"/x/abs.txt", "x"}})), dir.Join("out")));
  // "/x/abs.txt" becomes out/x/abs.txt, which also shows that missing parent folders are made.
  EXPECT_EQ(testpeer::ReadFile(dir.Join("out") + "/x/abs.txt"), "x");
}

// An archive of entries of zeros, made as a stream: kind "zip" or "tgz",
// sizes in MiB.
std::string MakeZeroArchive(const std::string& kind, const std::vector<int>& mib) {
  // The zeros are produced in pieces, a 1 MiB chunk for zip and a reader for tar, so hundreds of
  // MiB never sit in memory at once.
  static const char* kScript = R"(import io,sys,tarfile,zipfile
kind,out,sizes=sys.argv[1],sys.argv[2],[int(x) for x in sys.argv[3].split(',')]
chunk=bytes(1<<20)
class Zeros(io.RawIOBase):
  def __init__(s,n): s.left=n
  def readable(s): return True
  def readinto(s,b):
    n=min(len(b),s.left); b[:n]=bytes(n); s.left-=n; return n
if kind=='zip':
  z=zipfile.ZipFile(out,'w',zipfile.ZIP_DEFLATED,compresslevel=1)
  for i,m in enumerate(sizes):
    with z.open('f%d'%i,'w',force_zip64=True) as f:
      for _ in range(m): f.write(chunk)
  z.close()
else:
  t=tarfile.open(out,'w:gz',compresslevel=1)
  for i,m in enumerate(sizes):
    inf=tarfile.TarInfo('f%d'%i); inf.size=m<<20; inf.mode=0o644; t.addfile(inf,Zeros(m<<20))
  t.close()
)";
  testsupport::TempDir dir("updater-archive");
  const std::string out = dir.Join("a");
  std::string sizes;
  // Joins the sizes with commas for the script to split: {150, 150} becomes "150,150".
  for (int m : mib) sizes += (sizes.empty() ? "" : ",") + std::to_string(m);
  const std::string cmd = "/usr/bin/python3 -c " + testsupport::ShellQuote(kScript) + " " + kind + " " +
                          testsupport::ShellQuote(out) + " " + sizes;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return testpeer::ReadFile(out);
}

// A small archive that unpacks to more than a dashboard ever holds (a gzip
// or zip bomb) is refused once its entries pass the bound, all entries
// counted together; what was written stays below the bound.
TEST(UIExtract, AnArchiveThatUnpacksTooLargeIsRefused) {
  struct Case {
    std::string kind;
    std::vector<int> mib;
  };
  // The bound is 256 MiB. One entry of 300 passes it alone, 150 + 150 passes it in the second
  // entry, and 3 x 100 in the third, so a count that started again at each entry would miss the
  // last two.
  const Case cases[] = {{"tgz", {300}}, {"zip", {150, 150}}, {"tgz", {100, 100, 100}}};
  for (const auto& k : cases) {
    const std::string bytes = MakeZeroArchive(k.kind, k.mib);
    // Makes sure the refusal is due to the unpacked size, not to a large archive.
    ASSERT_LT(bytes.size(), 4u << 20) << k.kind << ": the archive itself is small";
    testsupport::TempDir dir("updater-bomb");
    const std::string root = dir.Join("out");
    fs::create_directories(root);
    const Error e = extract(bytes, root);
    EXPECT_EQ(e.Text(), "the archive unpacks to more than 268435456 bytes") << k.kind;
    std::uintmax_t written = 0;
    // Adds up what the refused extraction left on disk, including a file cut off in the middle.
    for (const auto& f : fs::recursive_directory_iterator(root))
      if (f.is_regular_file()) written += f.file_size();
    EXPECT_LE(written, std::uintmax_t{256} << 20) << k.kind;
  }
}

TEST(UIExtract, InDest) {
  struct Case {
    std::string path;
    bool inside;
  };
  // The folder itself does not count as inside, and "/a/bc" shares the text but not the path. Dots
  // are resolved first: "/a/b/c/../../x" is "/a/x", outside, while "/a/b/c/../d" is "/a/b/d",
  // inside.
  const Case cases[] = {{"/a/b/c", true}, {"/a/b", false}, {"/a/b/../c", false}, {"/a/b/c/../../x", false},
                        {"/a/b/c/../d", true}, {"/a/bc", false}, {"/a/b/./c", true}};
  for (const auto& k : cases) EXPECT_EQ(inDest(k.path, "/a/b"), k.inside) << k.path;
}

class Updaters : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns an error text, empty on success; a failure here keeps the test body from
    // running.
    ASSERT_EQ(nginx_.Start(), "");
    // The home folder is state of the whole process, so each test points it at its own temporary
    // folder.
    constant::KernelPaths().SetHomeDir(home_.Path());
  }
  testpeer::Nginx nginx_;
  testsupport::TempDir home_{"updater-home"};
};

TEST_F(Updaters, DashboardSwapKeepsTheOldOneUntilTheNewIsComplete) {
  // With neither setting given, the dashboard's folder is "ui" in the home folder.
  const std::string board = home_.Join("ui");
  fs::create_directories(board);
  testpeer::WriteFile(board + "/index.html", "old");
  UIUpdater u("", nginx_.Url("/ui.tgz"), "");
  EXPECT_EQ(u.Path(), board);
  EXPECT_FALSE(u.AutoDownload()) << "neither external-ui nor external-ui-name";
  testpeer::WriteFile(nginx_.Www("ui.tgz"), MakeArchive("tgz", Json::array({{"dist/index.html", "new"}})));
  ASSERT_FALSE(u.DownloadUI());
  EXPECT_EQ(testpeer::ReadFile(board + "/index.html"), "new") << "the single top folder is unwrapped";
  EXPECT_FALSE(fs::exists(board + "/dist"));
  // No working folder of the download may remain beside the dashboard.
  for (const auto& e : fs::directory_iterator(home_.Path()))
    EXPECT_EQ(e.path().filename().string().find("downloadUI"), std::string::npos) << e.path();

  // The good entry comes first, so extraction is under way when the bad name stops it, and the
  // dashboard in place must still be untouched.
  testpeer::WriteFile(nginx_.Www("ui.tgz"), MakeArchive("tgz", Json::array({{"a", "1"}, {"../../x", "2"}})));
  Error bad = u.DownloadUI();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text().rfind("can't extract compressed file: invalid file path: ", 0), 0u) << bad.Text();
  EXPECT_EQ(testpeer::ReadFile(board + "/index.html"), "new");

  // With external-ui set, a folder that holds files is not downloaded again.
  UIUpdater automatic("ui", nginx_.Url("/ui.tgz"), "");
  EXPECT_TRUE(automatic.AutoDownload());
  automatic.AutoDownloadUI();
  EXPECT_EQ(testpeer::ReadFile(board + "/index.html"), "new");
  UIUpdater named("", nginx_.Url("/ui.tgz"), "board");
  // The name becomes a folder below the default "ui".
  EXPECT_EQ(named.Path(), board + "/board");
}

class CoreUpdate : public Updaters {
 protected:
  void SetUp() override {
    // Comes first, because the channel addresses below need the running nginx.
    Updaters::SetUp();
    // Both channels are redirected to folders of the local server, so no update leaves the
    // machine.
    SetChannelBase("release", nginx_.Url("/release/"));
    SetChannelBase("alpha", nginx_.Url("/alpha/"));
    // The program gets a folder of its own, as the updater puts its ostrel-update and
    // ostrel-backup folders beside it.
    exe_ = home_.Join("bin/core");
    testpeer::WriteFile(exe_, "old program");
    ::chmod(exe_.c_str(), 0755);
  }
  // Publishes version 9.9.9 on a channel with its package and, unless told
  // otherwise, its digest.
  void Publish(const std::string& channel, const std::string& package, const std::string& digest = "") {
    // The file ends in a newline that is not part of the version: the package is looked up under
    // "9.9.9".
    testpeer::WriteFile(nginx_.Www(channel + "/version.txt"), "9.9.9\n");
    const std::string name = PackageStem() + "-9.9.9.zip";
    testpeer::WriteFile(nginx_.Www(channel + "/" + name), package);
    std::string sum = digest;
    // Three cases: an empty digest is computed from the package with sha256sum, whose output
    // begins with 64 hex digits; "none" writes no digest file; other text is published as it is.
    if (sum.empty()) {
      testsupport::TempDir t("sum");
      testpeer::WriteFile(t.Join("p"), package);
      std::string cmd = "sha256sum " + t.Join("p") + " > " + t.Join("s");
      EXPECT_EQ(std::system(cmd.c_str()), 0);
      sum = testpeer::ReadFile(t.Join("s")).substr(0, 64);
    }
    if (sum != "none") testpeer::WriteFile(nginx_.Www(channel + "/" + name + ".sha256"), sum + "  " + name + "\n");
  }
  // The working folder has to vanish after failure as well as success.
  bool UpdateDirGone() const { return !fs::exists(home_.Join("bin/ostrel-update")); }
  std::string exe_;
};

TEST_F(CoreUpdate, InstallsOnlyAPackageWithTheRightDigest) {
  // The entry has to be named after PackageStem(); a later test shows that another name fails the
  // replace.
  const std::string good = MakeArchive("zip", Json::array({{PackageStem(), "new program"}}));
  struct Case {
    const char* name;
    std::string digest;
    std::string error;
  };
  const Case cases[] = {
      {"wrong digest", std::string(64, 'a'), "verifying: digest mismatch"},
      {"no digest", "none", "verifying: the release channel publishes no digest"},
  };
  for (const auto& k : cases) {
    Publish("release", good, k.digest);
    Error e = DefaultCoreUpdater().Update(exe_, "release", false);
    ASSERT_TRUE(e) << k.name;
    EXPECT_EQ(e.Text().rfind(k.error, 0), 0u) << k.name << ": " << e.Text();
    // The digest is checked before the program is touched.
    EXPECT_EQ(testpeer::ReadFile(exe_), "old program") << k.name;
    EXPECT_TRUE(UpdateDirGone()) << k.name;
    // Publishing with "none" does not delete a digest file, so the one from the previous case has
    // to be removed here.
    fs::remove(nginx_.Www("release/" + PackageStem() + "-9.9.9.zip.sha256"));
  }
  Publish("release", good);
  ASSERT_FALSE(DefaultCoreUpdater().Update(exe_, "beta", false)) << "beta picks release for 1.10.0";
  EXPECT_EQ(testpeer::ReadFile(exe_), "new program");
  // The backup keeps the program's own file name, "core", although the package calls its entry
  // PackageStem().
  EXPECT_EQ(testpeer::ReadFile(home_.Join("bin/ostrel-backup/core")), "old program");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The zip entry made by the script has no execute bit, so the mode must come from the updater
  // and not from the archive.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(UpdateDirGone());
}

TEST_F(CoreUpdate, RefusalsLeaveTheProgramInPlace) {
  // The running version is the latest: nothing is downloaded without force.
  testpeer::WriteFile(nginx_.Www("alpha/version.txt"), "1.10.0\n");
  // The channel name is given in capitals and still has to reach the alpha folder.
  Error same = DefaultCoreUpdater().Update(exe_, "ALPHA", false);
  EXPECT_EQ(same.Text(), "update error: already using latest version 1.10.0");
  // The version file may be fetched, but the log must show no request for a package.
  for (const auto& line : nginx_.AccessLog()) EXPECT_EQ(line.find(".zip"), std::string::npos) << line;

  // A package of 32 MiB or more is refused.
  Publish("release", std::string(32 * 1024 * 1024, 'x'));
  // The size is exactly the limit of 33554432 bytes, which is already too much.
  Error big = DefaultCoreUpdater().Update(exe_, "release", false);
  EXPECT_NE(big.Text().find("attempted to read more than 33554432 bytes"), std::string::npos) << big.Text();
  EXPECT_EQ(testpeer::ReadFile(exe_), "old program");

  // A package whose entry has another name fails the replace, and the old
  // program is put back at its path.
  Publish("release", MakeArchive("zip", Json::array({{"other-name", "new"}})));
  // The digest is right for this package, so it passes verification and fails only when the new
  // program is looked for.
  Error replace = DefaultCoreUpdater().Update(exe_, "release", false);
  EXPECT_EQ(replace.Text().rfind("replacing: ", 0), 0u) << replace.Text();
  EXPECT_EQ(testpeer::ReadFile(exe_), "old program");
  EXPECT_TRUE(UpdateDirGone());
}

// A core loads only the bridge library it was built with (it holds that
// library's SHA-256 as text), so an update brings the new core's bridge and
// installs it beside the program, or is refused before anything is replaced.
TEST_F(CoreUpdate, TheBridgeLibraryTravelsWithTheCore) {
  auto sha = [](const std::string& bytes) {
    testsupport::TempDir t("sum");
    testpeer::WriteFile(t.Join("b"), bytes);
    const std::string cmd = "sha256sum " + t.Join("b") + " > " + t.Join("s");
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return testpeer::ReadFile(t.Join("s")).substr(0, 64);
  };
  const std::string bridge = home_.Join("bin/libtsbridge.so");
  const std::string oldBridge = "old bridge", newBridge = "new bridge";
  // The updater can read from the core's bytes which bridge it expects, as the digest stands in
  // them as text.
  const std::string core = "new program built with " + sha(newBridge);
  struct Case {
    const char* name;
    Json entries;
    bool bridgeInstalled;  // a bridge lies beside the program before
    std::string error;     // "": installed
    std::string bridgeAfter;
  };
  // With a bridge in the package, that one is checked against the core; without one, the installed
  // bridge is. In both failing cases the old program and the old bridge stay as they were.
  const Case cases[] = {
      {"its own bridge", Json::array({{PackageStem(), core}, {"libtsbridge.so", newBridge}}), true, "", newBridge},
      {"its own bridge, none installed", Json::array({{PackageStem(), core}, {"libtsbridge.so", newBridge}}), false, "",
       newBridge},
      {"a bridge it was not built with", Json::array({{PackageStem(), core}, {"libtsbridge.so", "other bridge"}}), true,
       "verifying: the package's libtsbridge.so is not the library its core was built with", oldBridge},
      {"no bridge, the installed one is stale", Json::array({{PackageStem(), core}}), true,
       "verifying: the package holds no libtsbridge.so, and the one beside the program is not the library the new "
       "core was built with",
       oldBridge},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testpeer::WriteFile(exe_, "old program");
    // Earlier rounds may have installed files, so the program and the bridge are set anew;
    // removing a missing file is no error.
    fs::remove(bridge);
    if (k.bridgeInstalled) testpeer::WriteFile(bridge, oldBridge);
    Publish("release", MakeArchive("zip", k.entries));
    Error e = DefaultCoreUpdater().Update(exe_, "release", false);
    EXPECT_EQ(e ? e.Text() : std::string(), k.error);
    EXPECT_EQ(testpeer::ReadFile(exe_), k.error.empty() ? core : "old program");
    EXPECT_EQ(testpeer::ReadFile(bridge), k.bridgeAfter);
    // A backup of the bridge is expected only where one was replaced.
    if (k.error.empty() && k.bridgeInstalled) {
      EXPECT_EQ(testpeer::ReadFile(home_.Join("bin/ostrel-backup/libtsbridge.so")), oldBridge);
    }
    EXPECT_TRUE(UpdateDirGone());
  }
  // Without a bridge in the package, the installed one stays when it is the
  // one the new core was built with.
  testpeer::WriteFile(exe_, "old program");
  testpeer::WriteFile(bridge, newBridge);
  Publish("release", MakeArchive("zip", Json::array({{PackageStem(), core}})));
  // No bridge is packaged here, but the installed one has the digest the core names, so the update
  // goes through.
  EXPECT_FALSE(DefaultCoreUpdater().Update(exe_, "release", false));
  EXPECT_EQ(testpeer::ReadFile(exe_), core);
  EXPECT_EQ(testpeer::ReadFile(bridge), newBridge);
}

// The version text and the digest file are a line each: a channel that
// serves more is refused before the body is read, and nothing is installed.
TEST_F(CoreUpdate, TheChannelsSmallFilesAreBounded) {
  // 100 * 1024 is 102400, above the limit of 65536; the declared length alone is enough to refuse
  // it.
  testpeer::WriteFile(nginx_.Www("release/version.txt"), std::string(100 * 1024, '9'));
  Error version = DefaultCoreUpdater().Update(exe_, "release", true);
  EXPECT_EQ(version.Text(), "get latest version: response body too large: 102400 bytes declared, more than 65536");

  const std::string package = MakeArchive("zip", Json::array({{PackageStem(), "new"}}));
  // Also puts a valid version.txt back, so the next update gets as far as the digest.
  Publish("release", package);
  const std::string name = PackageStem() + "-9.9.9.zip";
  // Replaces the good digest file just published. One that is too large counts as if none were
  // published, hence the message below.
  testpeer::WriteFile(nginx_.Www("release/" + name + ".sha256"), std::string(100 * 1024, 'a'));
  Error digest = DefaultCoreUpdater().Update(exe_, "release", false);
  EXPECT_EQ(digest.Text(), "verifying: the release channel publishes no digest for " + name);
  EXPECT_EQ(testpeer::ReadFile(exe_), "old program");
  EXPECT_TRUE(UpdateDirGone());
}

TEST_F(Updaters, ReplacedFilesAreWholeAndDownloadsTakeAnyStatus) {
  const std::string db = home_.Join("Country.mmdb");
  testpeer::WriteFile(db, "previous");
  Error e = ReplaceFile(db, "next");
  ASSERT_FALSE(e);
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The new file is to be readable by others, not left with the private mode that temporary files
  // often have.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testpeer::ReadFile(db), "next");
  for (const auto& entry : fs::directory_iterator(home_.Path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "no temporary file is left";
  auto [body, err] = downloadForBytes(nginx_.Url("/missing"));
  EXPECT_FALSE(err) << "the status is not checked";
  // The server's error page comes back as the content, so callers of downloadForBytes can't take a
  // missing error as proof that the file exists.
  EXPECT_NE(body.find("404"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::updater
