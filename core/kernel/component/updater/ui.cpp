/*
 * Installs the web dashboard from a downloaded archive. The download is recognised by its first
 * bytes, unpacked by libarchive into a temporary folder beside the dashboard, and moved into place
 * by renames, with the old folder kept until the new one stands. Each entry's path is checked
 * before it is written, and all entries of an archive draw on one byte budget. An updater's mutex
 * covers its whole download, while a separate lock guards the pointer to the updater in use.
 */
#include "core/kernel/component/updater/ui.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/updater/geo.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/log/log.hpp"

namespace fs = std::filesystem;

namespace ostrel::updater {
namespace {

std::mutex defaultMu;
std::shared_ptr<UIUpdater> defaultUpdater;

enum Compression { kUnknown = 0, kZip = 1, kTarGz = 2 };

// Tells the kind from the leading bytes, never from a name or URL. For gzip only the outer layer
// is recognised; content that is not a tar shows up as an error in Unpack. The casts are needed
// because char may be signed, and 0x8b would then compare as a negative number.
Compression KindOf(std::string_view b) {
  if (b.size() <= 3) return kUnknown;
  if (b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4) return kZip;
  if (static_cast<unsigned char>(b[0]) == 0x1f && static_cast<unsigned char>(b[1]) == 0x8b) return kTarGz;
  return kUnknown;
}

const char* KindName(Compression c) { return c == kZip ? "zip" : c == kTarGz ? "tar.gz" : "unknown"; }

// libarchive may have no message for a failure and return null, hence the fallback text.
Error ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return Error::New(s ? s : "archive error");
}

// The most bytes a dashboard archive may unpack to: a small archive must not
// fill the disk (a gzip or zip bomb), while dashboards unpack far below it.
constexpr std::int64_t kMaxUnpacked = std::int64_t{256} << 20;

Error TooMuch() { return Errorf("the archive unpacks to more than %d bytes", kMaxUnpacked); }

// left: the bytes the archive may still unpack to, for all its entries.
Error WriteEntry(archive* a, const std::string& target, unsigned mode, std::int64_t& left) {
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return Errorf("mkdir %s: %s", fs::path(target).parent_path().string(), ec.message());
  // O_NOFOLLOW: nothing in the fresh folder is a link, and nothing may
  // become one under our feet.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  // An entry name that occurs twice is no error: the later one truncates the file and writes it
  // anew, and its bytes are charged to the budget again.
  if (fd < 0) return Errorf("open %s: %s", target, std::strerror(errno));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  std::int64_t written = 0;  // the file's length so far
  Error err;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      err = ArchiveError(a);
      break;
    }
    // Counted by where the block ends, so sparse entries count whole.
    if (offset < 0 || static_cast<std::int64_t>(size) > kMaxUnpacked ||
        offset > kMaxUnpacked - static_cast<std::int64_t>(size) ||
        offset + static_cast<std::int64_t>(size) > written + left) {
      // The order of the tests above rules out overflow: size and offset are bounded one by one
      // before their sum is formed. The last test allows the file to grow by what is left of the
      // budget, counted from its present length.
      err = TooMuch();
      break;
    }
    // Only growth is charged. After 4096 bytes at offset 0, a block of 4096 at offset 1048576 ends
    // at 1052672, so left falls by 1048576, the hole included. A block that ends within the
    // present length costs nothing.
    if (offset + static_cast<std::int64_t>(size) > written) {
      left -= offset + static_cast<std::int64_t>(size) - written;
      written = offset + static_cast<std::int64_t>(size);
    }
    // Blocks carry their own offsets and may leave gaps, so the position is set for each one; a
    // skipped range becomes a hole that reads as zeros.
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      err = Errorf("seek %s: %s", target, std::strerror(errno));
      break;
    }
    const char* p = static_cast<const char*>(buf);
    // This left counts the unwritten bytes of the block and hides the parameter of the same name,
    // so the budget can't be changed from inside this loop.
    std::size_t left = size;
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = Errorf("write %s: %s", target, std::strerror(errno));
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // The break in the write loop leaves only that loop; this one ends the entry.
    if (err) break;
  }
  // Reached from success and failure alike, so the descriptor is closed once. An earlier error
  // takes precedence over one from close.
  if (::close(fd) != 0 && !err) err = Errorf("close %s: %s", target, std::strerror(errno));
  return err;
}

// Only the reader for the detected kind is enabled. The first bad entry ends the whole unpacking
// and leaves the files written so far in folder, so the caller has to discard it.
Error Unpack(std::string_view bytes, const std::string& folder, Compression kind) {
  archive* a = archive_read_new();
  if (kind == kZip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  struct Free {
    archive* a;
    ~Free() { archive_read_free(a); }
  } guard{a};
  // libarchive reads straight from this memory, so bytes must stay valid until the reader is freed
  // on return.
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return ArchiveError(a);
  std::int64_t left = kMaxUnpacked;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return {};
    // A warning still yields a usable header, so the entry is processed.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ArchiveError(a);
    const char* name = archive_entry_pathname(e);
    // Joined, not replaced: an absolute entry name stays below the folder.
    std::string target = (fs::path(folder) / fs::path(name ? name : "").relative_path()).string();
    if (!inDest(target, folder)) return Errorf("invalid file path: %s", target);
    // A hard link in a tar can carry the type of a regular file, so the branch for files also asks
    // for the link target.
    auto type = archive_entry_filetype(e);
    unsigned perm = static_cast<unsigned>(archive_entry_perm(e)) & 0777;
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return Errorf("mkdir %s: %s", target, ec.message());
    } else if (type == AE_IFREG && archive_entry_hardlink(e) == nullptr) {
      // An entry without permission bits would give a file nobody can read, so 0 becomes 0644.
      if (Error err = WriteEntry(a, target, perm == 0 ? 0644 : perm, left)) return err;
    } else {
      // Links and device entries are never created.
      log::Debugln("[UI] skip entry %s", target);
    }
  }
}

// The folder to move: the only entry of root when that is a folder.
fs::path SingleRoot(const fs::path& root) {
  std::error_code ec;
  fs::path only;
  int n = 0;
  // A root holding just "dist/" gives root/dist, while "index.html" beside "assets/" gives root
  // itself. If root can't be listed the loop has no turns and root is returned.
  for (const auto& e : fs::directory_iterator(root, ec)) {
    only = e.path();
    if (++n > 1) return root;
  }
  // symlink_status does not follow links, so a link to a folder does not count as one.
  if (n == 1 && fs::is_directory(fs::symlink_status(only, ec))) {
    log::Debugln("match the singleRoot: %s", only.string());
    return only;
  }
  return root;
}

}  // namespace

// Works on the text of the paths alone and never touches the disk. Whole components are compared:
// against "/ui", "/ui/a/../b" gives "b" and passes, while "/ui2/x" gives "../ui2/x" and fails,
// though it shares the prefix.
bool inDest(const std::string& path, const std::string& folder) {
  fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
  if (rel.empty() || rel.is_absolute()) return false;
  std::string s = rel.string();
  if (s == "." ) return false;
  for (const auto& part : rel)
    if (part == "..") return false;
  return true;
}

Error extract(std::string_view bytes, const std::string& folder) {
  Compression kind = KindOf(bytes);
  log::Debugln("compression Type: %s", KindName(kind));
  if (kind == kUnknown) return Error::New("unknown or unsupported file type");
  return Unpack(bytes, folder, kind);
}

// A folder or a name turns automatic download on; a URL alone does not. With no folder and the
// name "dash", the path is "ui/dash" under the home directory.
UIUpdater::UIUpdater(const std::string& externalUI, const std::string& externalUIURL,
                     const std::string& externalUIName) {
  const auto& paths = constant::KernelPaths();
  if (!externalUI.empty()) {
    autoDownloadUI_ = true;
    externalUIPath_ = paths.Resolve(externalUI);
  } else {
    externalUIPath_ = (fs::path(paths.HomeDir()) / "ui").string();
  }
  if (!externalUIName.empty()) {
    autoDownloadUI_ = true;
    externalUIPath_ = (fs::path(externalUIPath_) / externalUIName).string();
  }
  if (!externalUIURL.empty()) externalUIURL_ = externalUIURL;
}

void UIUpdater::AutoDownloadUI() {
  std::lock_guard lk(mutex_);
  if (!autoDownloadUI_) return;
  std::error_code ec;
  if (fs::is_directory(externalUIPath_, ec) && !fs::is_empty(externalUIPath_, ec)) {
    log::Infoln("UI already exists, skip downloading");
    return;
  }
  log::Infoln("External UI downloading ...");
  if (Error e = download()) log::Errorln("Error downloading UI: %s", e.Text());
}

Error UIUpdater::DownloadUI() {
  std::lock_guard lk(mutex_);
  return download();
}

// Must be called with mutex_ held, as both callers do: the temporary folder names are fixed, so
// two runs for one updater would delete each other's files.
Error UIUpdater::download() {
  auto [bytes, err] = downloadForBytes(externalUIURL_);
  if (err) return Errorf("can't download file: %w", err);
  // The new tree is built beside the dashboard folder, on its file system,
  // so it can be renamed into place whole.
  fs::path target = fs::path(externalUIPath_).lexically_normal();
  // "/home/ui/" has an empty last component. Without this step its parent would be "/home/ui"
  // itself, and the temporary folders would land inside the dashboard.
  if (target.filename().empty()) target = target.parent_path();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  fs::path tmp = target.parent_path() / (target.filename().string() + ".downloadUI.tmp");
  fs::path old = target.parent_path() / (target.filename().string() + ".downloadUI.old");
  // Leftovers of an interrupted run would otherwise mix with the new tree.
  fs::remove_all(tmp, ec);
  log::Debugln("extractedFolder: %s", tmp.string());
  // Removes the temporary folder on every return. After a successful move it is either gone
  // already or the emptied shell around a single root folder.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{tmp};
  fs::create_directories(tmp, ec);
  if (ec) return Errorf("can't extract compressed file: %w", Error::New(ec.message()));
  if (Error e = extract(bytes, tmp.string())) return Errorf("can't extract compressed file: %w", e);
  fs::path source = SingleRoot(tmp);
  log::Debugln("moveFolder from %s to %s", source.string(), target.string());
  fs::remove_all(old, ec);
  // Asks about the path itself, not what it points to, so even a dangling link counts as present
  // and is moved aside.
  bool hadOld = fs::exists(fs::symlink_status(target, ec));
  if (hadOld) {
    // A folder can't be renamed over one that has content, so the old one must step aside first.
    fs::rename(target, old, ec);
    if (ec) return Errorf("move UI folder failed: %w", Error::New(ec.message()));
  } else {
    log::Infoln("dir %s does not exist, creating", target.string());
  }
  fs::rename(source, target, ec);
  if (ec) {
    // The way back gets its own error code, so ec still holds the reason the move failed.
    std::error_code back;
    if (hadOld) fs::rename(old, target, back);
    return Errorf("move UI folder failed: %w", Error::New(ec.message()));
  }
  fs::remove_all(old, ec);
  return {};
}

// The caller gets a shared pointer of its own, so an updater replaced meanwhile lives on until its
// last user is done.
std::shared_ptr<UIUpdater> DefaultUIUpdater() {
  std::lock_guard lk(defaultMu);
  return defaultUpdater;
}

void SetDefaultUIUpdater(std::shared_ptr<UIUpdater> u) {
  std::lock_guard lk(defaultMu);
  defaultUpdater = std::move(u);
}

}  // namespace ostrel::updater
