// The privileged helper as the client sees it: its systemd unit's state
// (through systemctl) together with its /ping answer, and its installation
// through pkexec, which runs the installer program with an argument vector.
#pragma once

#include <QtCore/QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/completer.hpp"
#include "client/common/timing.hpp"

namespace talvane::app {

enum class HelperServiceStatus { kNone, kPresence, kRunning };
enum class AuthorizeCode { kNone, kSuccess, kError };
// Why the last installation left no helper running.
enum class InstallFailure { kNone, kNoPkexec, kCancelled, kFailed };

inline constexpr const char* kHelperUnit = "talvane-helper.service";

class HelperInstaller {
 public:
  struct Options {
    std::string installerPath;  // TalvaneHelperInstall beside the client
    std::string helperPath;     // TalvaneHelperService beside the client
    uint32_t uid = 0;           // the user the helper serves
    // True when a helper answers /ping with the expected digest.
    std::function<QCoro::Task<bool>()> ping;
    // Where a stale helper may still listen; empty: the helper's own list.
    std::vector<uint16_t> helperPorts;
  };
  static constexpr int kStartRounds = 10;
  static constexpr Millis kStartPoll{200};

  explicit HelperInstaller(Options options, TimerHost& timers = QtTimers());

  // none: no unit; running: the unit is active and the helper answers.
  QCoro::Task<HelperServiceStatus> CheckService();
  // Installs (or reinstalls) and starts the helper; true once it answers.
  QCoro::Task<bool> RegisterService();
  // One installation at a time: concurrent callers share its outcome.
  QCoro::Task<AuthorizeCode> AuthorizeCore();

  // The pkexec arguments (pkexec itself not included).
  QStringList InstallArguments(bool reinstall) const;
  // What went wrong in the last RegisterService that returned false.
  InstallFailure LastFailure() const { return failure_; }
  // How many installations failed so far: callers that shared one tell
  // it once.
  uint64_t Failures() const { return failures_; }

 private:
  QCoro::Task<AuthorizeCode> AuthorizeOnce();
  QCoro::Task<bool> Ping();
  Options options_;
  TimerHost& timers_;
  std::optional<Completer<AuthorizeCode>> pending_;
  InstallFailure failure_ = InstallFailure::kNone;
  uint64_t failures_ = 0;
};

}  // namespace talvane::app
