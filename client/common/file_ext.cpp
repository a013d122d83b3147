/*
 * Writes whole files and deletes entries, throwing filesystem_error when a write fails.
 * SafeWriteAsBytes does the real work: it truncates the target in place, writes, syncs and closes.
 * The atomic variant runs it on a sibling name ending in ".part", so folders exist and data is
 * synced before the rename swaps the content in.
 */
#include "client/common/file_ext.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace talvane {

namespace fs = std::filesystem;

void SafeWriteAsBytes(const std::string& path, std::string_view bytes) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw fs::filesystem_error("cannot open for writing", p, std::error_code(errno, std::generic_category()));
  struct stat st {};
  // Only a regular file is synced, and removed after a failure. A failed fstat counts as not
  // regular.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  size_t done = 0;
  int error = 0;
  while (done < bytes.size() && error == 0) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero return sets errno to nothing useful and would repeat forever, so it is reported as a
    // full disk.
    if (n <= 0) error = n < 0 ? errno : ENOSPC;
    else done += static_cast<size_t>(n);
  }
  if (error == 0 && regular && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    // No part of a file stays behind (a device or pipe is left alone): the
    // reason is the disk's own.
    if (regular) ::unlink(path.c_str());
    throw fs::filesystem_error("cannot write", p, std::error_code(error, std::generic_category()));
  }
}

void SafeWriteAsString(const std::string& path, std::string_view text) { SafeWriteAsBytes(path, text); }

void SafeWriteAtomically(const std::string& path, std::string_view bytes) {
  fs::path p(path);
  fs::path tmp = p;
  tmp += ".part";
  SafeWriteAsBytes(tmp.string(), bytes);
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) {
    // The removal below overwrites ec, so the reason for the failed rename is saved first.
    const std::error_code why = ec;
    fs::remove(tmp, ec);
    throw fs::filesystem_error("cannot replace", p, why);
  }
}

void SafeDelete(const std::string& path, bool recursive) {
  fs::path p(path);
  std::error_code ec;
  // The link itself is examined, so a link whose target is gone still counts as existing and gets
  // deleted.
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return;
  // A link is removed itself, never what it points to.
  if (recursive && fs::is_directory(st)) fs::remove_all(p);
  else fs::remove(p);
}

}  // namespace talvane
