/*
 * Exercises path handling on real directory trees: which paths count as inside the home directory
 * or the extra safe directories, how the home directory and the GEO files are found, and how files
 * are written and removed when links lie on the way. Tests that touch the disk build their tree in
 * a temporary directory of their own, and the links planted there lead between its parts.
 * Environment variables and the remembered GEO file names belong to the whole process, so those
 * tests set the values they depend on before they read them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/kernel/constant/path.hpp"

namespace ostrel::constant {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, deleted with everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the six X's, so the template must be a writable string
    // and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "ostrel-path-XXXXXX").string();
    char* d = ::mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    root_ = d;
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor. remove_all
    // deletes links themselves and does not follow them, which matters for the trees below.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& Root() const { return root_; }
  // rel must be relative: joining an absolute path with "/" would discard the root.
  std::string Sub(const std::string& rel) const { return (root_ / rel).string(); }
  void Touch(const std::string& rel) const {
    // A file stream makes no folders, so the parents come first. The stream is a temporary and
    // closes at the end of its statement, leaving the file complete for the caller.
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }

 private:
  fs::path root_;
};

TEST(SafePath, TableWithSymbolicLinks) {
  TempDir t;
  fs::create_directories(t.Sub("home/profiles"));
  fs::create_directories(t.Sub("other"));
  fs::create_directories(t.Sub("extra"));
  // "homex" begins with the text "home" without lying in it, so a plain comparison of leading
  // characters would wrongly accept it.
  fs::create_directories(t.Sub("homex"));
  t.Touch("other/secret");
  fs::create_directory_symlink(t.Sub("other"), t.Sub("home/out"));
  // A relative link target is resolved from the folder of the link, so this one leads to
  // home/profiles.
  fs::create_directory_symlink("profiles", t.Sub("home/in"));
  // The target does not exist yet: the check has to judge where a write through the link would
  // land.
  fs::create_symlink(t.Sub("other/new-file"), t.Sub("home/dangling"));
  fs::create_directory_symlink(t.Sub("home"), t.Sub("other/back"));
  fs::create_symlink(t.Sub("home/loop2"), t.Sub("home/loop1"));
  fs::create_symlink(t.Sub("home/loop1"), t.Sub("home/loop2"));
  fs::create_directory_symlink(t.Sub("home"), t.Sub("homelink"));

  // The false keeps the check switched on; the list names safe directories besides home. Relative
  // paths in the table are taken from home.
  Path p(t.Sub("home"), "config.yaml", false, {t.Sub("extra")});
  struct Case {
    std::string path;
    bool safe;
  };
  const std::vector<Case> cases = {
      {t.Sub("home/profiles/a.yaml"), true},
      {"profiles/a.yaml", true},
      {t.Sub("home"), true},
      {t.Sub("home/../other/x"), false},
      {"../other/x", false},
      {t.Sub("homex/y"), false},
      {t.Sub("extra/z"), true},
      {t.Sub("home/out/secret"), false},       // a link inside home pointing out
      {"out/secret", false},
      {t.Sub("home/in/a.yaml"), true},         // a link that stays inside
      {t.Sub("home/dangling"), false},         // writing it would land outside
      {t.Sub("other/back/profiles/a"), true},  // a link from outside into home
      {t.Sub("home/loop1"), false},            // links that never end
      {t.Sub("homelink/profiles/a"), true},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(p.IsSafePath(c.path), c.safe);
  }

  // A home directory given through a link is compared by where it points.
  Path viaLink(t.Sub("homelink"), "config.yaml", false, {});
  EXPECT_TRUE(viaLink.IsSafePath(t.Sub("home/profiles/a.yaml")));
  EXPECT_FALSE(viaLink.IsSafePath(t.Sub("homelink/out/secret")));

  // With the flag set to true the check is off, and even a path far from home passes.
  Path open(t.Sub("home"), "config.yaml", true, {});
  EXPECT_TRUE(open.IsSafePath("/etc/passwd"));
}

TEST(SafePath, ErrorText) {
  Path p("/data", "config.yaml", false, {"/extra", "/more"});
  ErrNotSafePath e = p.NotSafe("/x/y");
  // The allowed list begins with the home directory, followed by the extra directories in the
  // order given.
  EXPECT_EQ(e.Text(),
            "path is not subpath of home directory or SAFE_PATHS: /x/y \n allowed paths: [/data /extra /more]");
}

TEST(Paths, ResolveAndHash) {
  Path p("/data/home", "config.yaml", false, {});
  // An absolute path is returned as it is, not even cleaned; a relative one is joined to home and
  // then cleaned, so "a/.." and the doubled slash vanish.
  EXPECT_EQ(p.Resolve("/abs//x/../y"), "/abs//x/../y");
  EXPECT_EQ(p.Resolve("profiles//./a/../b.yaml"), "/data/home/profiles/b.yaml");
  EXPECT_EQ(p.GetPathByHash("proxies", "abc"), "/data/home/proxies/900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(p.Cache(), "/data/home/cache.db");
  // The configuration name is returned as given, while the cache path above is placed in home.
  EXPECT_EQ(p.Config(), "config.yaml");
  EXPECT_EQ(p.SafePaths(), std::vector<std::string>{"/data/home"});
  EXPECT_EQ(CleanPath("a/b/"), "a/b");
  // ".." cannot climb above the root and is dropped there, but at the start of a relative path it
  // has to stay.
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("../../x"), "../../x");
}

TEST(Paths, EnvironmentTexts) {
  struct B {
    const char* in;
    bool want;
  };
  for (auto [in, want] : std::vector<B>{{"TRUE", true}, {"1", true}, {"t", true}, {"yes", false}, {"on", false}}) {
    bool ok;
    EXPECT_EQ(ParseBoolText(in, ok), want) << in;
  }
  // Entries are trimmed, and those that are blank or empty are dropped.
  EXPECT_EQ(SplitPathList(" /d/extra : :/e/more:"), (std::vector<std::string>{"/d/extra", "/e/more"}));
  EXPECT_TRUE(SplitPathList("").empty());

  ::setenv("SKIP_SAFE_PATH_CHECK", "TRUE", 1);
  // The variable is read again at each call, so a change takes effect on the next Path.
  EXPECT_TRUE(Path::FromEnvironment().AllowUnsafePath());
  ::setenv("SKIP_SAFE_PATH_CHECK", "yes", 1);
  // "yes" is not an accepted boolean text, so the check stays on.
  EXPECT_FALSE(Path::FromEnvironment().AllowUnsafePath());
  ::unsetenv("SKIP_SAFE_PATH_CHECK");

  TempDir t;
  ::setenv("HOME", t.Sub("nohome").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", t.Sub("xdg").c_str(), 1);
  ::setenv("SAFE_PATHS", " /a : /b", 1);
  // HOME names a folder that does not exist, so the home directory comes from XDG_CONFIG_HOME, and
  // it stands first among the safe paths.
  Path p = Path::FromEnvironment();
  EXPECT_EQ(p.HomeDir(), t.Sub("xdg") + "/ostrel");
  EXPECT_EQ(p.SafePaths(), (std::vector<std::string>{t.Sub("xdg") + "/ostrel", "/a", "/b"}));
  // Once .config/ostrel exists under HOME it is preferred to XDG_CONFIG_HOME, which is still set.
  fs::create_directories(t.Sub("nohome/.config/ostrel"));
  EXPECT_EQ(Path::FromEnvironment().HomeDir(), t.Sub("nohome/.config/ostrel"));
  ::unsetenv("SAFE_PATHS");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Paths, DatabaseLookups) {
  TempDir t;
  Path p(t.Root().string(), "config.yaml", false, {});
  const std::string home = t.Root().string();

  t.Touch("geoip.ostreldb");
  t.Touch("Country.mmdb");
  // The remembered name is shared by the whole process. It is set to a known value first, so the
  // check below can tell that MMDB did not change it.
  SetGeoIPFileName("GeoIP.dat");
  EXPECT_EQ(p.MMDB(), home + "/Country.mmdb");
  EXPECT_EQ(GeoIPFileName(), "GeoIP.dat") << "the GeoIP.dat loaders never read the country database";

  t.Touch("geoip.DAT");
  // The lookup ignores letter case, returns the name as it stands on disk and remembers it for
  // GeoIPFileName.
  EXPECT_EQ(p.GeoIP(), home + "/geoip.DAT");
  EXPECT_EQ(GeoIPFileName(), "geoip.DAT");
  fs::remove(t.Sub("geoip.DAT"));
  EXPECT_EQ(p.GeoIP(), home + "/GeoIP.dat") << "the fixed fallback, not the name found earlier";

  fs::create_directories(t.Sub("GeoSite.dat"));  // a directory never matches
  EXPECT_EQ(p.GeoSite(), home + "/GeoSite.dat");
  EXPECT_EQ(GeoSiteFileName(), "GeoSite.dat");

  t.Touch("asn.MMDB");
  EXPECT_EQ(p.ASN(), home + "/asn.MMDB");
  fs::remove(t.Sub("asn.MMDB"));
  // Unlike GeoIP, which falls back to a fixed name, ASN falls back to the name it remembered from
  // the last find.
  EXPECT_EQ(p.ASN(), home + "/asn.MMDB") << "the name found last";

  // A home directory that cannot be listed gives an empty path here and no fallback name.
  Path missing(t.Sub("does-not-exist"), "config.yaml", false, {});
  EXPECT_EQ(missing.MMDB(), "");
  EXPECT_EQ(missing.BundleQTB(), "");
}

TEST(Paths, OsVersionIsRead) { EXPECT_GT(OSMajorVersion(), 0u); }

}  // namespace
}  // namespace ostrel::constant

namespace ostrel::constant {
namespace {

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A provider file and a provider folder swapped for links after the
// configuration was checked: the write stays in the home directory.
TEST(WriteFileBeneath, LinksSwappedInNeverLeadOutOfTheHomeDirectory) {
  TempDir t;
  fs::create_directories(t.Sub("home/providers"));
  fs::create_directories(t.Sub("outside"));
  std::ofstream(t.Sub("outside/target")) << "untouched";
  Path p(t.Sub("home"), "config.yaml", false, {});

  // The file itself is a link: it is replaced, its target left alone.
  fs::create_symlink(t.Sub("outside/target"), t.Sub("home/providers/rule.yaml"));
  ASSERT_FALSE(p.WriteFileBeneath(t.Sub("home/providers/rule.yaml"), "new"));
  EXPECT_EQ(Slurp(t.Sub("outside/target")), "untouched");
  EXPECT_FALSE(fs::is_symlink(t.Sub("home/providers/rule.yaml")));
  EXPECT_EQ(Slurp(t.Sub("home/providers/rule.yaml")), "new");

  // The folder is a link, whether the path is absolute or relative to home.
  fs::remove_all(t.Sub("home/providers"));
  fs::create_directory_symlink(t.Sub("outside"), t.Sub("home/providers"));
  for (const std::string& target : {t.Sub("home/providers/rule.yaml"), std::string("providers/rule.yaml"),
                                    t.Sub("home/providers/sub/rule.yaml")}) {
    Error e = p.WriteFileBeneath(target, "evil");
    EXPECT_TRUE(e) << target;
    // The system's text for a path component that is no directory: it shows the link itself was
    // refused, and not that the write failed for some other reason.
    EXPECT_NE(e.Text().find("Not a directory"), std::string::npos) << e.Text();
  }
  EXPECT_EQ(Slurp(t.Sub("outside/target")), "untouched");
  // Only "target" may be there: a second entry would be a file, folder or temporary file written
  // through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.Sub("outside")), fs::directory_iterator()), 1);

  // Missing folders are made; no temporary file stays behind.
  ASSERT_FALSE(p.WriteFileBeneath("rules/deep/x.txt", "ok"));
  EXPECT_EQ(Slurp(t.Sub("home/rules/deep/x.txt")), "ok");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.Sub("home/rules/deep")), fs::directory_iterator()), 1);
}

TEST(RemoveBeneath, OnlyInsideSafeDirectoriesAndNeverThroughALink) {
  TempDir t;
  fs::create_directories(t.Sub("home/dir/sub"));
  fs::create_directories(t.Sub("outside/keep"));
  fs::create_directories(t.Sub("extra"));
  t.Touch("outside/keep/file");
  t.Touch("home/dir/sub/file");
  t.Touch("home/file");
  t.Touch("extra/file");
  fs::create_directory_symlink(t.Sub("outside"), t.Sub("home/link"));
  // Lies inside the tree that is removed below; following it would delete outside/keep/file.
  fs::create_directory_symlink(t.Sub("outside/keep"), t.Sub("home/dir/sub/inner-link"));
  Path p(t.Sub("home"), "config.yaml", false, {t.Sub("extra")});

  struct Case {
    std::string path;
    bool ok;
  };
  // The order matters: the path through home/link must come before the link is removed, since
  // afterwards it would merely be missing, and a missing path counts as success.
  const Case cases[] = {
      {t.Sub("outside/keep/file"), false},       // outside every safe directory
      {t.Sub("home/link/keep/file"), false},     // through a link
      {t.Sub("home/../outside/keep"), false},    // lexically outside
      {t.Sub("home"), false},                    // the home directory itself
      {t.Sub("home/missing/deeper"), true},      // nothing there
      {t.Sub("home/dir"), true},                 // a tree, with a link in it
      {t.Sub("home/link"), true},                // the link, not its target
      {"file", true},                            // relative to home
      {t.Sub("extra/file"), true},
  };
  for (const Case& c : cases) {
    Error e = p.RemoveBeneath(c.path);
    EXPECT_EQ(!e, c.ok) << c.path << ": " << (e ? e.Text() : "");
  }
  // Both links lead towards this file, so its survival shows that neither removal went through
  // one.
  EXPECT_TRUE(fs::exists(t.Sub("outside/keep/file")));
  EXPECT_FALSE(fs::exists(t.Sub("home/dir")));
  // symlink_status asks about the link itself; a plain exists would ask about the folder it points
  // to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.Sub("home/link"))));
  EXPECT_FALSE(fs::exists(t.Sub("home/file")));
  EXPECT_FALSE(fs::exists(t.Sub("extra/file")));
  EXPECT_TRUE(fs::exists(t.Sub("home")));
}

}  // namespace
}  // namespace ostrel::constant
