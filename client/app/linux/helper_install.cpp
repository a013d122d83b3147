/*
 * Decides whether a usable helper is present by combining the unit's systemd state with the ping
 * callback, and runs the installer through pkexec when it is not. AuthorizeCore is the shared way
 * in: the first caller runs AuthorizeOnce, which checks the service and then goes through
 * RegisterService, while later callers wait on pending_ for the same result. RegisterService ends
 * stale listeners before the installer starts, then polls until the new helper answers. It records
 * the reason in failure_, whereas failures_ is counted in AuthorizeOnce, so a direct
 * RegisterService call leaves that count alone.
 */
#include "client/app/linux/helper_install.hpp"

#include "client/app/linux/helper_ports.hpp"
#include "client/app/linux/program.hpp"
#include "client/common/async.hpp"
#include "client/models/common_print.hpp"

#include "helper/hub.hpp"

namespace talvane::app {

namespace {

struct UnitState {
  bool answered = false;  // the service manager could be asked
  bool loaded = false;
  bool active = false;
  bool failed = false;
};

QCoro::Task<UnitState> QueryUnit() {
  UnitState s;
  QStringList args = {QStringLiteral("show"), QStringLiteral("--property=LoadState,ActiveState"),
                      QString::fromUtf8(kHelperUnit)};
  ProgramResult r = co_await RunProgram("systemctl", std::move(args));
  if (!r.Ok()) co_return s;
  s.answered = true;
  for (const QByteArray& line : r.out.split('\n')) {
    const QByteArray l = line.trimmed();
    if (l == "LoadState=loaded") s.loaded = true;
    if (l == "ActiveState=active") s.active = true;
    // An inactive unit counts as failed too, while one still activating sets neither flag. That
    // lets the startup loop in RegisterService give up on a stopped unit but keep waiting for a
    // slow one.
    if (l == "ActiveState=failed" || l == "ActiveState=inactive") s.failed = true;
  }
  co_return s;
}

}  // namespace

HelperInstaller::HelperInstaller(Options options, TimerHost& timers)
    : options_(std::move(options)), timers_(timers) {
  if (options_.helperPorts.empty()) options_.helperPorts.assign(helper::HelperPorts.begin(), helper::HelperPorts.end());
}

QCoro::Task<bool> HelperInstaller::Ping() {
  // Without a callback there is no proof of an answer, so CheckService can then never report
  // kRunning.
  if (!options_.ping) co_return false;
  bool answers = co_await options_.ping();
  co_return answers;
}

QStringList HelperInstaller::InstallArguments(bool reinstall) const {
  QStringList args = {QString::fromStdString(options_.installerPath),
                      QStringLiteral("--helper=") + QString::fromStdString(options_.helperPath),
                      QStringLiteral("--uid=") + QString::number(options_.uid)};
  if (reinstall) args.push_back(QStringLiteral("--reinstall"));
  return args;
}

QCoro::Task<HelperServiceStatus> HelperInstaller::CheckService() {
  UnitState s = co_await QueryUnit();
  if (!s.answered) {
    // No service manager to ask (no systemd): a helper started by root
    // without a unit runs when it proves the install token and our core.
    bool answers = co_await Ping();
    co_return answers ? HelperServiceStatus::kRunning : HelperServiceStatus::kNone;
  }
  if (!s.loaded) co_return HelperServiceStatus::kNone;
  if (s.active) {
    bool answers = co_await Ping();
    if (answers) co_return HelperServiceStatus::kRunning;
  }
  // Reached when the unit is loaded but stopped, or active without answering; RegisterService
  // turns this status into --reinstall.
  co_return HelperServiceStatus::kPresence;
}

QCoro::Task<bool> HelperInstaller::RegisterService() {
  failure_ = InstallFailure::kNone;
  HelperServiceStatus status = co_await CheckService();
  if (status == HelperServiceStatus::kRunning) co_return true;
  if (FindProgram("pkexec").empty()) {
    // The caller's notice says so, in the log as well.
    failure_ = InstallFailure::kNoPkexec;
    co_return false;
  }
  // A helper that no longer answers would keep its port from the new one.
  (void)KillHelperPorts(options_.helperPorts);
  const QStringList args = InstallArguments(status == HelperServiceStatus::kPresence);
  CommonPrint::Instance().Log("pkexec " + args.join(QLatin1Char(' ')).toStdString(), LogLevel::kWarning);
  // No limit on the run: the user may take a while at the password prompt.
  ProgramResult r = co_await RunProgram("pkexec", args, std::chrono::hours(1));
  if (!r.Ok()) {
    // pkexec: 126 when the user dismissed the dialog, 127 when not authorised.
    failure_ = r.ran && (r.exitCode == 126 || r.exitCode == 127) ? InstallFailure::kCancelled : InstallFailure::kFailed;
    co_return false;
  }
  // Ten rounds of 200 ms give the helper about two seconds of waiting, plus whatever the pings
  // themselves take.
  for (int round = 0; round < kStartRounds; ++round) {
    co_await Sleep(kStartPoll, timers_);
    bool answers = co_await Ping();
    if (answers) co_return true;
    // Asking systemctl starts a process, so it happens just twice, after the fifth and ninth
    // sleeps (about 1.0 s and 1.8 s in). Leaving the loop early still goes through the final
    // CheckService, which has the last word.
    if (round == 4 || round == 8) {
      UnitState s = co_await QueryUnit();
      if (s.failed) {
        CommonPrint::Instance().Log("Helper service stopped/failed during startup", LogLevel::kWarning);
        break;
      }
    }
  }
  HelperServiceStatus after = co_await CheckService();
  if (after != HelperServiceStatus::kRunning) failure_ = InstallFailure::kFailed;
  co_return after == HelperServiceStatus::kRunning;
}

QCoro::Task<AuthorizeCode> HelperInstaller::AuthorizeOnce() {
  HelperServiceStatus status = co_await CheckService();
  if (status == HelperServiceStatus::kRunning) co_return AuthorizeCode::kNone;
  bool ok = co_await RegisterService();
  if (!ok) ++failures_;
  co_return ok ? AuthorizeCode::kSuccess : AuthorizeCode::kError;
}

QCoro::Task<AuthorizeCode> HelperInstaller::AuthorizeCore() {
  if (pending_) {
    // The copy is needed because the first caller resets pending_ before it completes the result,
    // while this coroutine is still suspended.
    Completer<AuthorizeCode> shared = *pending_;
    std::optional<AuthorizeCode> code = co_await shared.Wait();
    co_return code.value_or(AuthorizeCode::kError);
  }
  Completer<AuthorizeCode> mine;
  // Nothing suspends between the test of pending_ and this assignment, so a second caller on the
  // same thread cannot slip in and start another installation.
  pending_ = mine;
  AuthorizeCode code = AuthorizeCode::kError;
  try {
    code = co_await AuthorizeOnce();
  } catch (...) {
    pending_.reset();
    mine.Complete(AuthorizeCode::kError);
    throw;
  }
  // Cleared before completing, so a waiter that resumes and calls AuthorizeCore again starts a new
  // attempt instead of joining a finished one.
  pending_.reset();
  mine.Complete(code);
  co_return code;
}

}  // namespace talvane::app
