// The owner of the pipe, the per-start IPC secret and the core process. It
// starts TalvaneCore through the helper service when that runs, else as its
// own child, matches every reply to its request by id, and turns every end
// of the connection into one crash event.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QObject>
#include <qcoro/qcorotask.h>

#include "client/common/completer.hpp"
#include "client/common/record.hpp"
#include "client/core/ipc_transport.hpp"
#include "client/models/enums_client.hpp"

class QProcess;

namespace talvane::core {

using std::chrono::milliseconds;

// What the core service needs of the helper service.
class HelperApi {
 public:
  virtual ~HelperApi() = default;
  // Installed, running and proven to be ours.
  virtual QCoro::Task<bool> IsRunning() = 0;
  // True only when the helper accepted the start.
  virtual QCoro::Task<bool> StartCore(std::string corePath, std::string pipe, std::string homeDir,
                                      std::string secret) = 0;
  virtual QCoro::Task<bool> StopCore() = 0;
};

// The secret of the current core start: 32 random bytes, base64url with
// padding (44 characters).
class CoreIpcAuth {
 public:
  const std::string& Rotate();
  // Throws std::logic_error "Core IPC auth not initialized" when none is set.
  const std::string& SessionAuth() const;
  bool Present() const { return !secret_.empty(); }
  void Clear();

 private:
  std::string secret_;
};

struct CoreServiceOptions {
  std::string corePath;
  std::string homeDir;
  std::string pipePath;
  HelperApi* helper = nullptr;  // none: always a child
  // How long a start waits for the core to connect. A core that ends before
  // it connects must not leave the start waiting for ever.
  milliseconds connectBound{20000};
  // A request still without a reply this long after it was sent is logged
  // by name, once, so a lost reply shows long before the request's bound.
  milliseconds slowReplyNotice{10000};
};

// One answer of the core: its data, and whether it reported success.
struct CoreReply {
  bool ok = false;
  Json data;
};

// A request id: the method, "#", microseconds since the epoch, 8 letters a-z.
std::string MakeRequestId(std::string_view method);

class CoreService : public QObject {
  Q_OBJECT
 public:
  // Wait for a connection before anything is sent.
  static constexpr milliseconds kPreWait{10000};
  static constexpr milliseconds kDefaultTimeout{180000};
  static constexpr milliseconds kCleanupSlack{300};

  explicit CoreService(CoreServiceOptions options, QObject* parent = nullptr);
  // The helper that starts later cores (none: children); a core already
  // running keeps the way it was started until it is stopped.
  void SetHelper(HelperApi* helper) { options_.helper = helper; }
  // Whether the core's console lines join the application's log as records
  // (while the log view is on) or reach the client's console only.
  void SetConsoleRecordsWanted(bool on) { consoleRecords_ = on; }
  ~CoreService() override;

  // Starts serving the pipe; false (logged) when the socket cannot be served.
  bool Init();
  bool IsConnected() const { return connected_.IsOpen(); }
  // True once a core connected; false when none did within the bound.
  QCoro::Task<bool> WaitConnected(milliseconds bound);

  // A new secret, then the core through the helper or as a child; true once
  // it has connected.
  QCoro::Task<bool> Start();
  // Stops the current core; with wait, returns once the pipe is free (bounded).
  QCoro::Task<bool> Shutdown(bool wait);
  // Kills a child core at once; used when the exit sequence fails.
  void ForceKill();
  // Shutdown, then the pipe is closed.
  QCoro::Task<bool> Destroy();

  // One request: its reply's value, or none (no connection within the
  // pre-wait, code -1, time-out, shutdown).
  QCoro::Task<std::optional<Json>> Invoke(ActionMethod method, Json data, std::optional<milliseconds> timeout = {});
  // The same, keeping a failure's data (the core's error text): none only
  // when no answer came.
  QCoro::Task<std::optional<CoreReply>> Call(ActionMethod method, Json data, std::optional<milliseconds> timeout = {});

  // Routes one message read from the pipe.
  void HandleResult(Json message);

  const std::string& PipePath() const { return options_.pipePath; }
  bool HasChild() const { return child_ != nullptr; }
  // The child's process id, or 0.
  int64_t ChildPid() const;
  const CoreIpcAuth& Auth() const { return auth_; }
  // What the last child core said last on its standard error before it
  // ended (a panic's own line where there is one), or how it ended; empty
  // while it runs quietly.
  std::string LastWords() const;
  // How the last child ended ("exit code 2", "stopped by signal 9: Killed"),
  // empty while it runs.
  std::string Ending() const { return ending_; }
  size_t WaitingCalls() const { return waiting_.size(); }

 private:
  void OnMessage(const QByteArray& payload);
  // A reply too long for the pipe fails its request with the reason.
  void OnOversized(quint64 bytes, const QByteArray& head);
  void OnDisconnected();
  void KillChild();
  void FailWaitingCalls();
  bool StartChild();
  void KeepTail(const QByteArray& chunk);
  // The child's output lines to the log: its console lines as records.
  void RelayLines(const std::string& lines);
  bool consoleRecords_ = true;

  CoreServiceOptions options_;
  IpcTransport* transport_ = nullptr;
  bool serverReady_ = false;
  Gate connected_;
  Completer<bool> shutdownDone_;
  struct Waiting {
    Completer<std::optional<CoreReply>> reply;
    bool sent = false;
  };
  std::map<std::string, Waiting> waiting_;
  QProcess* child_ = nullptr;
  CoreIpcAuth auth_;
  // The last lines of the current child's standard error, and how it ended.
  std::deque<std::string> stderrTail_;
  std::string partialLine_;
  std::string ending_;
};

}  // namespace talvane::core
