#include "core/kernel/component/updater/core.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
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
std::string ChannelBaseFromBuild(const char* folder) {
  std::string base = kReleaseBase;
  if (base.empty()) return base;
  if (base.back() != '/') base += '/';
  return base + folder;
}

std::mutex baseMu;
std::map<std::string, std::string>& Bases() {
  static std::map<std::string, std::string> m{
      {"alpha", ChannelBaseFromBuild("alpha/")},
      {"release", ChannelBaseFromBuild("latest/")},
  };
  return m;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

// The first entry of the zip, written as dir/<its base name>.
Error UnpackFirst(const std::string& package, const fs::path& dir, fs::perms perms) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  struct Free {
    archive* a;
    ~Free() { archive_read_free(a); }
  } guard{a};
  if (archive_read_open_filename(a, package.c_str(), 64 * 1024) != ARCHIVE_OK)
    return Errorf(".zip unpack failed: %w", Errorf("open %s: %s", package, archive_error_string(a)));
  archive_entry* e = nullptr;
  int r = archive_read_next_header(a, &e);
  if (r == ARCHIVE_EOF) return Errorf(".zip unpack failed: %w", Error::New("no files in the zip archive"));
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
    return Errorf(".zip unpack failed: %w", Error::New(archive_error_string(a)));
  if (archive_entry_filetype(e) == AE_IFDIR)
    return Errorf(".zip unpack failed: %w", Error::New("the target file is a directory"));
  std::string name = fs::path(archive_entry_pathname(e)).filename().string();
  if (name.empty() || name == "." || name == "..")
    return Errorf(".zip unpack failed: %w", Error::New("the target file is a directory"));
  fs::path target = dir / name;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return Errorf(".zip unpack failed: %w", Errorf("create %s", target.string()));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t off = 0;
  for (;;) {
    r = archive_read_data_block(a, &buf, &size, &off);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Errorf(".zip unpack failed: %w", Errorf("copy: %s", archive_error_string(a)));
    out.seekp(off);
    out.write(static_cast<const char*>(buf), static_cast<std::streamsize>(size));
  }
  out.close();
  if (!out) return Errorf(".zip unpack failed: %w", Errorf("write %s", target.string()));
  std::error_code ec;
  fs::permissions(target, perms, ec);
  return {};
}

Error CopyFile(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return Errorf("open source %s", from.string());
  std::error_code ec;
  fs::perms perms = fs::status(from, ec).permissions();
  if (ec) return Errorf("stat source: %s", ec.message());
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) {
    fs::remove(to, ec);
    if (ec) return Errorf("remove target %s: %s", to.string(), ec.message());
    out.open(to, std::ios::binary | std::ios::trunc);
    if (!out) return Errorf("open target %s", to.string());
  }
  out << in.rdbuf();
  out.close();
  if (!out) return Errorf("copy: write %s failed", to.string());
  fs::permissions(to, perms, ec);
  log::Infoln("updater: copy: %s to %s", from.string(), to.string());
  return {};
}

Error Run(const std::string& exePath, const std::string& channelName, bool force) {
  std::error_code ec;
  auto st = fs::status(exePath, ec);
  if (ec || !fs::exists(st)) return Errorf("check currentExePath %q: %w", exePath, Error::New(ec ? ec.message() : "no such file"));
  std::string channel = Lower(channelName);
  if (channel != "alpha" && channel != "release")
    channel = constant::KernelVersion.starts_with("alpha") ? "alpha" : "release";
  const std::string base = ChannelBase(channel);
  if (base.empty()) return Error::New("update error: no release host configured (build setting TALVANE_RELEASE_BASE)");

  auto [vbody, verr] = downloadForBytes(base + "version.txt", kMaxSmallFile);
  if (verr) return Errorf("get latest version: %w", verr);
  std::string latest = vbody;
  while (!latest.empty() && (latest.back() == '\n' || latest.back() == '\r')) latest.pop_back();
  log::Infoln("current version %s, latest version %s", std::string(constant::KernelVersion), latest);
  if (latest == std::string(constant::KernelVersion) && !force)
    return Errorf("update error: already using latest version %s", std::string(constant::KernelVersion));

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
  const fs::path newExe = updateDir / exeName;
  const fs::path backup = backupDir / exe.filename();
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
  if (!fs::create_directory(updateDir, ec) || ec)
    return Errorf("downloading: %w", Errorf("mkdir error: %w", Error::New(ec ? ec.message() : "exists")));
  if (pkg.size() >= kMaxPackage)
    return Errorf("downloading: %w", Errorf("attempted to read more than %d bytes", kMaxPackage));
  const fs::path pkgPath = updateDir / package;
  log::Debugln("updater: saving package to file %s", pkgPath.string());
  if (Error e = ReplaceFile(pkgPath.string(), pkg, 0755)) return Errorf("downloading: %w", e);
  log::Debugln("updater: downloaded package to file %s", pkgPath.string());

  // Only a package whose digest the channel publishes is installed.
  auto [sum, serr] = downloadForBytes(base + package + ".sha256", kMaxSmallFile);
  std::string want = sum.substr(0, sum.find_first_of(" \t\r\n"));
  want = Lower(want);
  if (serr || want.size() != 64) return Error::New("verifying: the release channel publishes no digest for " + package);
  if (want != Sha256Hex(pkg)) return Error::New("verifying: digest mismatch for " + package);

  log::Infoln("updater: unpacking package");
  if (Error e = UnpackFirst(pkgPath.string(), updateDir, st.permissions())) return Errorf("unpacking: %w", e);

  log::Infoln("updater: backing up current ExecFile:%s to %s", exePath, backup.string());
  fs::create_directories(backupDir, ec);
  if (ec) return Errorf("backuping: %w", Error::New(ec.message()));
  fs::rename(exe, backup, ec);
  if (ec) return Errorf("backuping: %w", Error::New(ec.message()));

  if (Error e = CopyFile(newExe, exe)) {
    // The old program goes back, so the next start finds a working core.
    std::error_code back;
    fs::remove(exe, back);
    fs::rename(backup, exe, back);
    return Errorf("replacing: %w", e);
  }
  return {};
}

}  // namespace

std::string PackageStem() { return "ostrel-linux-amd64-v1"; }

std::string ChannelBase(const std::string& channel) {
  std::lock_guard lk(baseMu);
  return Bases()[channel];
}

void SetChannelBase(const std::string& channel, std::string base) {
  std::lock_guard lk(baseMu);
  Bases()[channel] = std::move(base);
}

Error CoreUpdater::Update(const std::string& currentExePath, const std::string& channel, bool force) {
  std::lock_guard lk(mu_);
  Error e = Run(currentExePath, channel, force);
  if (e) {
    log::Errorln("updater: failed: %v", e);
  } else {
    log::Infoln("updater: finished");
  }
  return e;
}

CoreUpdater& DefaultCoreUpdater() {
  static CoreUpdater u;
  return u;
}

}  // namespace ostrel::updater
