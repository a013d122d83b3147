// The one core process the helper started: launch after the digest check,
// stop, and the last lines of the cores' standard error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

namespace talvane::helper {

// The body of /start.
struct StartParams {
  std::string path;
  std::string arg;
  std::optional<std::string> home_dir;
  std::optional<std::string> ipc_auth;
};

// The core reads its IPC secret from this variable: the helper never puts the
// secret on the command line, where every local user could read it.
inline constexpr const char* kIpcAuthEnv = "TALVANE_IPC_AUTH";

// SHA-256 of the file at path as 64 lowercase hex digits; empty when the file
// cannot be opened or read.
std::string file_sha256_hex(const std::string& path);

// The failure text of a system call: the system's message, then the code.
std::string SystemErrorText(int code);

// The one user the cores run as, with only the capabilities the TUN device,
// raw sockets and low ports need, kept across exec as ambient capabilities.
struct CoreUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;  // empty when the user has no passwd entry
};
// From the passwd and group databases; a uid without an entry gets the gid
// of the same number and no further groups.
CoreUser LookupCoreUser(uid_t uid);

// CAP_NET_BIND_SERVICE, CAP_NET_ADMIN and CAP_NET_RAW as a capability mask.
inline constexpr std::uint64_t kCoreCapabilities = (1ull << 10) | (1ull << 12) | (1ull << 13);

// The largest program file the helper reads before it starts it.
inline constexpr std::uint64_t kMaxProgramSize = 512ull << 20;

// The last 100 standard-error lines of every core launched so far.
class CoreLogRing {
 public:
  static constexpr std::size_t kCapacity = 100;

  // Appends line plus "\n", dropping the oldest entry when full.
  void push_log(std::string_view line);
  // The entries, oldest first, joined with "\n".
  std::string core_log_text() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> entries_;
};

// Reads one core's standard error line by line into ring until the stream
// ends, a read fails or a line is not UTF-8; then closes fd.
void stderr_pump(int fd, CoreLogRing& ring);

// Offset of the first byte that breaks UTF-8 in text, npos when it is valid.
std::size_t Utf8ErrorOffset(std::string_view text);
inline bool IsValidUtf8(std::string_view text) { return Utf8ErrorOffset(text) == std::string_view::npos; }

// Holds the slot of the one launched core and the log ring. The service keeps
// one for its whole life; it never stops its core on destruction.
class CoreSupervisor {
 public:
  // With run_as, every core runs as that user with kCoreCapabilities only;
  // without it (tests of the slot alone) as the helper itself.
  explicit CoreSupervisor(std::string allowed_digest, std::optional<uid_t> run_as = std::nullopt);

  // Empty when the core was started, else the failure text.
  std::string launch_core(const StartParams& params);
  // Ends the core in the slot, if any, and waits for it. Always empty.
  std::string stop_core();
  std::string core_log_text() const { return ring_->core_log_text(); }

  const std::string& allowed_digest() const { return digest_; }
  // Process id of the core in the slot, 0 when empty (for tests).
  pid_t core_pid() const;

 private:
  void StopLocked();

  std::string digest_;
  std::optional<uid_t> run_as_;
  std::shared_ptr<CoreLogRing> ring_;  // shared with the pump threads
  mutable std::mutex slot_mu_;         // CoreSlot; taken before the ring's lock
  pid_t pid_ = 0;
};

// Waits 100 ms, then ends the process with exit code 0; the core keeps running.
[[noreturn]] void exit_after_delay();

}  // namespace talvane::helper
