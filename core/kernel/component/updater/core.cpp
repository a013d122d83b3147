/*
 * Replaces the installed program with the build a release channel offers. Update takes the
 * updater's lock and calls Run, which compares versions, downloads the zip, checks it against the
 * published SHA-256, unpacks it in a folder beside the program and checks the bridge library. Up
 * to that point the installed files are untouched; only Install, the last step, moves them into
 * the backup folder and can put them back. The channels' base addresses are shared state under a
 * mutex of their own.
 */
#include "core/kernel/component/updater/core.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/component/updater/geo.hpp"
#include "core/kernel/component/updater/release_base.hpp"
#include "core/kernel/constant/version.hpp"
#include "core/kernel/log/log.hpp"

namespace fs = std::filesystem;

namespace ostrel::updater {
namespace {

constexpr std::size_t kMaxPackage = 32 * 1024 * 1024;
// The version text and a digest file are a line each.
constexpr std::int64_t kMaxSmallFile = 64 * 1024;

// The release host's folder from the build; empty: no release host, so no
// update.
// TALVANE_RELEASE_BASE in the environment names another release host (a
// mirror, a test's own server): the digests come from the same host.
std::string ChannelBaseFromBuild(const char* folder) {
  // A variable that is set but empty counts as not set.
  const char* env = std::getenv("TALVANE_RELEASE_BASE");
  std::string base = env != nullptr && *env != '\0' ? env : kReleaseBase;
  if (base.empty()) return base;
  // A base ending in dl and one ending in dl/ both give dl/alpha/.
  if (base.back() != '/') base += '/';
  return base + folder;
}

std::mutex baseMu;
// Callers hold baseMu for as long as they use the reference. The map is filled on the first call,
// so a later change of the environment has no effect; SetChannelBase does.
std::map<std::string, std::string>& Bases() {
  static std::map<std::string, std::string> m{
      {"alpha", ChannelBaseFromBuild("alpha/")},
      {"release", ChannelBaseFromBuild("latest/")},
  };
  return m;
}

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives 64 lowercase digits, the high half of each byte first, so 0x3f becomes 3f. The case
// matters, as the result is compared with a lowered digest and searched for in a core's bytes.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// What a package may unpack to: a core and its bridge library.
constexpr std::int64_t kMaxCoreUnpacked = 256 * 1024 * 1024;

// The name of the bridge library beside the program.
constexpr const char* kCoreBridgeName = "libtsbridge.so";

// One entry of the archive written as target; used counts every byte
// unpacked so far.
Error UnpackEntry(archive* a, const fs::path& target, fs::perms perms, std::int64_t& used) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return Errorf("create %s", target.string());
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t off = 0;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &off);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Errorf("copy: %s", archive_error_string(a));
    // Counts the bytes really unpacked, before they are written and across all entries, so many
    // small files meet the same limit as one large file.
    used += static_cast<std::int64_t>(size);
    if (used > kMaxCoreUnpacked) return Errorf("the archive unpacks to more than %d bytes", kMaxCoreUnpacked);
    // A block carries its own offset, since an entry may have holes between blocks.
    out.seekp(off);
    out.write(static_cast<const char*>(buf), static_cast<std::streamsize>(size));
  }
  // Closing flushes the stream, so the check below also catches a write that fails only now, as on
  // a full disk.
  out.close();
  if (!out) return Errorf("write %s", target.string());
  std::error_code ec;
  fs::permissions(target, perms, ec);
  return {};
}

// Every file of the zip, each written as dir/<its base name>; the first
// entry (the core) must be a file.
Error UnpackAll(const std::string& package, const fs::path& dir, fs::perms perms) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  struct Free {
    archive* a;
    ~Free() { archive_read_free(a); }
  } guard{a};
  if (archive_read_open_filename(a, package.c_str(), 64 * 1024) != ARCHIVE_OK)
    return Errorf(".zip unpack failed: %w", Errorf("open %s: %s", package, archive_error_string(a)));
  std::int64_t used = 0;
  for (bool first = true;; first = false) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF && first) return Errorf(".zip unpack failed: %w", Error::New("no files in the zip archive"));
    if (r == ARCHIVE_EOF) return {};
    // After ARCHIVE_WARN the entry is still usable, so only worse results end the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return Errorf(".zip unpack failed: %w", Error::New(archive_error_string(a)));
    // Only the last part of the path counts: a/b/core becomes core, directly in dir. Of two
    // entries with the same base name the later overwrites the earlier. A name ending in a slash
    // comes out empty and is treated as a folder.
    std::string name = fs::path(archive_entry_pathname(e)).filename().string();
    const bool folder = archive_entry_filetype(e) == AE_IFDIR || name.empty() || name == "." || name == "..";
    if (folder && first) return Errorf(".zip unpack failed: %w", Error::New("the target file is a directory"));
    if (folder) continue;
    if (Error err = UnpackEntry(a, dir / name, perms, used)) return Errorf(".zip unpack failed: %w", err);
  }
}

// Holds the whole file in memory; one that cannot be opened reads as empty.
std::string FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the bridge library the new core will load is the one it was
// built with: a core holds its bridge's SHA-256 as text. The package's own
// bridge is installed with the core; without one, the bridge installed
// beside the program must already be the right one.
Error CheckBridge(const fs::path& newExe, const fs::path& unpackedBridge, const fs::path& installedBridge,
                  bool& install) {
  std::error_code ec;
  // Set before any return, so the caller can use install whenever no error comes back.
  install = fs::exists(unpackedBridge, ec);
  if (!fs::exists(newExe, ec)) return {};  // the replace step says so
  const std::string core = FileBytes(newExe);
  if (install) {
    if (core.find(Sha256Hex(FileBytes(unpackedBridge))) != std::string::npos) return {};
    return Errorf("verifying: the package's %s is not the library its core was built with", std::string(kCoreBridgeName));
  }
  // With no bridge in the package and none beside the program there is nothing to compare, and the
  // update goes on.
  if (!fs::exists(installedBridge, ec)) return {};
  if (core.find(Sha256Hex(FileBytes(installedBridge))) != std::string::npos) return {};
  return Errorf("verifying: the package holds no %s, and the one beside the program is not the library the new core "
                "was built with",
                std::string(kCoreBridgeName));
}

Error CopyFile(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return Errorf("open source %s", from.string());
  std::error_code ec;
  // Read before the target is opened, so a source that cannot be examined leaves the target
  // untouched.
  fs::perms perms = fs::status(from, ec).permissions();
  if (ec) return Errorf("stat source: %s", ec.message());
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) {
    // Linux refuses to open a running executable for writing. Removing the name and creating the
    // file anew gets round that, because the running process keeps the old file.
    fs::remove(to, ec);
    if (ec) return Errorf("remove target %s: %s", to.string(), ec.message());
    out.open(to, std::ios::binary | std::ios::trunc);
    if (!out) return Errorf("open target %s", to.string());
  }
  out << in.rdbuf();
  out.close();
  // An empty source also ends here, since inserting no characters sets the stream's fail bit.
  if (!out) return Errorf("copy: write %s failed", to.string());
  // A newly created file has no execute permission, so the source's permissions are carried over.
  fs::permissions(to, perms, ec);
  log::Infoln("updater: copy: %s to %s", from.string(), to.string());
  return {};
}

// Moves the running program (and, with a new bridge, the installed bridge)
// into the backup folder and copies the new ones into their places; a
// failure puts the old ones back, so the next start finds a working core.
Error Install(const fs::path& exe, const fs::path& newExe, const fs::path& backupDir, const fs::path& newBridge) {
  const fs::path backup = backupDir / exe.filename();
  const fs::path bridge = exe.parent_path() / kCoreBridgeName, bridgeBackup = backupDir / kCoreBridgeName;
  std::error_code ec;
  log::Infoln("updater: backing up current ExecFile:%s to %s", exe.string(), backup.string());
  fs::create_directories(backupDir, ec);
  if (ec) return Errorf("backuping: %w", Error::New(ec.message()));
  // Renaming works while the program runs and keeps its file intact for the way back. It needs
  // both folders on one file system, and replaces a backup left by an earlier update.
  fs::rename(exe, backup, ec);
  if (ec) return Errorf("backuping: %w", Error::New(ec.message()));
  // Without a new bridge the installed one is neither moved nor removed, here or on the way back.
  const bool hadBridge = !newBridge.empty() && fs::exists(bridge, ec);
  if (hadBridge) {
    fs::rename(bridge, bridgeBackup, ec);
    if (ec) {
      // A second error code, so that undoing the first rename does not overwrite the reason
      // reported.
      std::error_code back;
      fs::rename(backup, exe, back);
      return Errorf("backuping: %w", Error::New(ec.message()));
    }
  }
  Error e = CopyFile(newExe, exe);
  if (!e && !newBridge.empty()) e = CopyFile(newBridge, bridge);
  if (!e) return {};
  // Also reached when the package held no core: the copy fails on its missing source and the old
  // files return. The results of these steps are not checked; the error reported is the copy's.
  std::error_code back;
  fs::remove(exe, back);
  fs::rename(backup, exe, back);
  // Removed even if no bridge was there before, so the old core does not find the new one beside
  // it.
  if (!newBridge.empty()) fs::remove(bridge, back);
  if (hadBridge) fs::rename(bridgeBackup, bridge, back);
  return Errorf("replacing: %w", e);
}

Error Run(const std::string& exePath, const std::string& channelName, bool force) {
  std::error_code ec;
  // Taken before anything changes; the unpacked files later get these permissions, and CopyFile
  // passes them on to the installed ones.
  auto st = fs::status(exePath, ec);
  if (ec || !fs::exists(st)) return Errorf("check currentExePath %q: %w", exePath, Error::New(ec ? ec.message() : "no such file"));
  std::string channel = Lower(channelName);
  // An empty or unknown channel name follows the running version: one that starts with alpha stays
  // on alpha, others take release.
  if (channel != "alpha" && channel != "release")
    channel = constant::KernelVersion.starts_with("alpha") ? "alpha" : "release";
  const std::string base = ChannelBase(channel);
  if (base.empty()) return Error::New("update error: no release host configured (build setting TALVANE_RELEASE_BASE)");

  auto [vbody, verr] = downloadForBytes(base + "version.txt", kMaxSmallFile);
  if (verr) return Errorf("get latest version: %w", verr);
  // The line end must go, because the text becomes part of the package's file name and is compared
  // with the running version.
  std::string latest = vbody;
  while (!latest.empty() && (latest.back() == '\n' || latest.back() == '\r')) latest.pop_back();
  log::Infoln("current version %s, latest version %s", std::string(constant::KernelVersion), latest);
  // Only equality is tested, not order, so an older version on the channel is installed as well.
  if (latest == std::string(constant::KernelVersion) && !force)
    return Errorf("update error: already using latest version %s", std::string(constant::KernelVersion));

  // A version text of 1.2.3 gives ostrel-linux-amd64-v1-1.2.3.zip.
  std::string package = PackageStem();
  package.append("-").append(latest).append(".zip");
  const std::string url = base + package;
  log::Infoln("updater: updating using url: %s", url);
  const fs::path exe(exePath);
  const fs::path dir = exe.parent_path();
  const fs::path updateDir = dir / "ostrel-update";
  const fs::path backupDir = dir / "ostrel-backup";
  const std::string exeName = PackageStem();
  log::Infoln("updateExeName: %s", exeName);
  // The core inside the zip must bear the stem without the version, or it is not found here.
  const fs::path newExe = updateDir / exeName;
  // Clears the update folder on every return from here on, after success too, when Install has
  // already copied the files out.
  struct RemoveUpdateDir {
    fs::path p;
    ~RemoveUpdateDir() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{updateDir};

  // Download.
  // One byte over the limit is enough to know the package is too large.
  auto [pkg, derr] = downloadForBytes(url, static_cast<std::int64_t>(kMaxPackage) - 1);
  if (derr && derr.Is(http::ErrBodyTooLarge()))
    return Errorf("downloading: %w", Errorf("attempted to read more than %d bytes", kMaxPackage));
  if (derr) return Errorf("downloading: %w", Errorf("http request failed: %w", derr));
  log::Debugln("updateDir %s", updateDir.string());
  // create_directory answers false for a folder that already exists. That run fails, but its
  // cleanup removes the leftover, so the next one can start.
  if (!fs::create_directory(updateDir, ec) || ec)
    return Errorf("downloading: %w", Errorf("mkdir error: %w", Error::New(ec ? ec.message() : "exists")));
  // A package of exactly 33,554,432 bytes is refused too; the largest accepted is one byte less.
  if (pkg.size() >= kMaxPackage)
    return Errorf("downloading: %w", Errorf("attempted to read more than %d bytes", kMaxPackage));
  const fs::path pkgPath = updateDir / package;
  log::Debugln("updater: saving package to file %s", pkgPath.string());
  if (Error e = ReplaceFile(pkgPath.string(), pkg, 0755)) return Errorf("downloading: %w", e);
  log::Debugln("updater: downloaded package to file %s", pkgPath.string());

  // Only a package whose digest the channel publishes is installed.
  auto [sum, serr] = downloadForBytes(base + package + ".sha256", kMaxSmallFile);
  // Takes the text before the first blank, so a line with a digest followed by a file name works
  // as well as a bare digest.
  std::string want = sum.substr(0, sum.find_first_of(" \t\r\n"));
  want = Lower(want);
  if (serr || want.size() != 64) return Error::New("verifying: the release channel publishes no digest for " + package);
  // Compared before unpacking, so a damaged download never reaches the archive reader.
  if (want != Sha256Hex(pkg)) return Error::New("verifying: digest mismatch for " + package);

  log::Infoln("updater: unpacking package");
  if (Error e = UnpackAll(pkgPath.string(), updateDir, st.permissions())) return Errorf("unpacking: %w", e);
  bool withBridge = false;
  if (Error e = CheckBridge(newExe, updateDir / kCoreBridgeName, dir / kCoreBridgeName, withBridge)) return e;
  // The empty path tells Install to leave the bridge alone.
  return Install(exe, newExe, backupDir, withBridge ? updateDir / kCoreBridgeName : fs::path());
}

}  // namespace

// Names both the zip, with the version added, and the core inside it, so the two change together.
std::string PackageStem() { return "ostrel-linux-amd64-v1"; }

std::string ChannelBase(const std::string& channel) {
  std::lock_guard lk(baseMu);
  // An unknown channel gets an empty entry, which Run reports as no release host.
  return Bases()[channel];
}

// Unlike the built-in bases, this one gets no slash added: file names are appended directly, so
// base must end in one. An update already under way keeps the base it copied at its start.
void SetChannelBase(const std::string& channel, std::string base) {
  std::lock_guard lk(baseMu);
  Bases()[channel] = std::move(base);
}

Error CoreUpdater::Update(const std::string& currentExePath, const std::string& channel, bool force) {
  // Updates run one at a time, as two would share the update and backup folders.
  std::lock_guard lk(mu_);
  Error e = Run(currentExePath, channel, force);
  if (e) {
    log::Errorln("updater: failed: %v", e);
  } else {
    log::Infoln("updater: finished");
  }
  return e;
}

// One shared instance, so that callers from different places wait on the same lock.
CoreUpdater& DefaultCoreUpdater() {
  static CoreUpdater u;
  return u;
}

}  // namespace ostrel::updater
