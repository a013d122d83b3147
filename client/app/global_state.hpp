// The process-wide state the rest of the client reaches without a provider:
// the proxy's start time and the periodic update tasks (the first every
// second, the rest every two seconds).
#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/state/container.hpp"

namespace talvane::app {

struct SafeRunOptions {
  bool silence = true;  // the error as a notice instead of a message box
  std::optional<std::string> title;
  std::function<void()> onStart, onEnd;
};

class GlobalState {
 public:
  using UpdateTask = std::function<QCoro::Task<void>()>;

  // Set in a pre-release build until the global state is set up.
  bool preRelease = true;
  void Init() { preRelease = false; }

  // Where notices and messages go (the status manager and the dialogs).
  std::function<void(const std::string&)> notifier;
  std::function<void(const std::string& title, const std::string& text)> message;

  // A short notice; an empty text shows nothing.
  void ShowNotifier(const std::string& text) const {
    if (!text.empty() && notifier) notifier(text);
  }
  // The User-Agent of the client's downloads: the patch's global-ua when it
  // is not blank, else the default subscription one.
  static std::string Ua(state::Container& c);

  // Runs the task; a failure is logged and shown, and gives none.
  template <class T>
  QCoro::Task<std::optional<T>> SafeRun(std::function<QCoro::Task<T>()> task, SafeRunOptions o = {}) {
    if (o.onStart) o.onStart();
    std::optional<T> out;
    std::string error;
    try {
      out.emplace(co_await task());
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!out) ReportFailure(o, error);
    if (o.onEnd) o.onEnd();
    co_return out;
  }

  bool IsStart() const { return startTime_ && *startTime_ < QDateTime::currentDateTimeUtc().addMSecs(1); }
  const std::optional<QDateTime>& StartTime() const { return startTime_; }

  void HandleStart(std::vector<UpdateTask> tasks);
  void HandleStop();
  QCoro::Task<void> StartUpdateTasks(std::optional<std::vector<UpdateTask>> tasks = std::nullopt);
  void ResumeUpdateTasks() { StartUpdateTasks(); }
  QCoro::Task<void> ExecutorUpdateTask();
  void StopUpdateTasks();

  bool OneSecondActive() const { return oneSecond_ && oneSecond_->isActive(); }
  bool TwoSecondActive() const { return twoSecond_ && twoSecond_->isActive(); }

 private:
  void ReportFailure(const SafeRunOptions& o, const std::string& error) const;
  std::optional<QDateTime> startTime_;
  std::unique_ptr<QTimer> oneSecond_, twoSecond_;
  std::vector<UpdateTask> oneSecondTasks_, twoSecondTasks_;
  bool starting_ = false;
  bool executing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talvane::app
