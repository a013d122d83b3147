/*
 * Finds the folders the client works in: home, downloads, temporary files and the program's own.
 * The home folder is settled once, on the first call of Instance. The private temporary folder is
 * made on demand and remembered for the process, and TempFilePath puts its files there.
 */
#include "client/common/app_path.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace talvane {

AppPath& AppPath::Instance() {
  static AppPath instance([] {
    // An empty TALVANE_HOME counts as unset. The value is read once, so later changes to the
    // variable have no effect.
    if (const char* home = std::getenv("TALVANE_HOME"); home != nullptr && *home != '\0') return std::string(home);
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return dir.toStdString() + "/Talvane";
  }());
  return instance;
}

std::string AppPath::DownloadDirPath() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (dir.isEmpty()) dir = QDir::homePath();
  return dir.toStdString();
}

namespace {

std::string MakePrivateDir() {
  std::string base;
  // Only an absolute path is accepted; a relative or unset one falls back to the temporary folder.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') base = run;
  else base = QDir::tempPath().toStdString();
  std::string templ = base + "/talvane-" + std::to_string(::getuid()) + "-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with a
  // closing zero.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    throw std::runtime_error("cannot make a private temporary folder in " + base + ": " + std::strerror(errno));
  return std::string(buf.data());
}

}  // namespace

std::string AppPath::PrivateTempDir() {
  static std::mutex mu;
  static std::string dir;
  // Held over both the check and the creation, so two threads cannot each make a folder.
  std::lock_guard lk(mu);
  // lstat does not follow links, so a symbolic link at the path fails the directory test and leads
  // to a new folder, as does one owned by another user.
  struct stat st{};
  // Made again when something removed it while we ran.
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    dir = MakePrivateDir();
  }
  return dir;
}

std::string AppPath::TempFilePath() {
  std::string templ = PrivateTempDir() + "/tempXXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkstemp creates the file and opens it in one step; only the name is needed, so the descriptor
  // is closed at once.
  int fd = ::mkstemp(buf.data());
  if (fd < 0) throw std::runtime_error("cannot make a temporary file: " + std::string(std::strerror(errno)));
  ::close(fd);
  return std::string(buf.data());
}

std::string AppPath::ExecutableDirPath() {
  // Qt knows the folder only once the application object exists. Before that the Linux process
  // link is read, with the current folder as the last resort.
  if (QCoreApplication::instance() != nullptr) return QCoreApplication::applicationDirPath().toStdString();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

std::string_view AppPath::ExecutableExtension() {
#ifdef _WIN32
  return ".exe";
#else
  return "";
#endif
}

}  // namespace talvane
