// The process-wide state the rest of the client reaches without a provider:
// the proxy's start time and the periodic update tasks (the first every
// second, the rest every two seconds).
#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace talvane::app {

class GlobalState {
 public:
  using UpdateTask = std::function<QCoro::Task<void>()>;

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
  std::optional<QDateTime> startTime_;
  std::unique_ptr<QTimer> oneSecond_, twoSecond_;
  std::vector<UpdateTask> oneSecondTasks_, twoSecondTasks_;
  bool starting_ = false;
  bool executing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talvane::app
