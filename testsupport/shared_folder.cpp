/*
 * Makes a folder of test files once under an exclusive file lock and gives its path to later
 * callers whose recipe equals the text in its complete file. DailyName supplies a name that
 * changes at midnight UTC.
 */
#include "testsupport/shared_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace testsupport {
namespace {

// A file that cannot be opened reads as empty, so a missing folder differs from a non-empty recipe
// and gets made.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string SharedFolder(const std::string& name, const std::string& recipe,
                         const std::function<bool(const std::string& folder)>& make) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const std::string shared = (exe.parent_path() / name).string();
  int lock = ::open((shared + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0) return {};
  // Blocks while another process makes the folder; closing the descriptor lets the lock go.
  bool ready = ::flock(lock, LOCK_EX) == 0;
  if (ready && ReadText(shared + "/complete") != recipe) {
    // Made aside and renamed, so that a process stopped halfway leaves no
    // folder that looks whole.
    const std::string part = shared + ".part";
    std::filesystem::remove_all(part, ec);
    std::filesystem::remove_all(shared, ec);
    // The complete file comes last, after make succeeded.
    ready = std::filesystem::create_directory(part, ec) && make(part) &&
            static_cast<bool>(std::ofstream(part + "/complete", std::ios::binary) << recipe);
    if (ready) std::filesystem::rename(part, shared, ec);
    ready = ready && !ec;
  }
  ::close(lock);
  return ready ? shared : std::string();
}

std::string DailyName(const std::string& prefix) {
  const auto hours =
      std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch());
  // Whole days: 49 hours give 2.
  return prefix + "-" + std::to_string(hours.count() / 24);
}

}  // namespace testsupport
