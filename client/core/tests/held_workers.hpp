// Every worker of the pool taken until Release: work handed to a worker
// meanwhile waits behind them.
#pragma once

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QSemaphore>
#include <QtCore/QThreadPool>

#include <utility>
#include <vector>

namespace talvane::core::test {

class HeldWorkers {
 public:
  HeldWorkers() {
    QThreadPool& pool = *QThreadPool::globalInstance();
    for (int i = 0; i < pool.maxThreadCount(); ++i) busy_.push_back(QtConcurrent::run([this] { gate_.acquire(); }));
  }
  ~HeldWorkers() { Release(); }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;
  void Release() {
    gate_.release(static_cast<int>(busy_.size()) - std::exchange(released_, static_cast<int>(busy_.size())));
    for (auto& f : busy_) f.waitForFinished();
  }

 private:
  QSemaphore gate_;
  std::vector<QFuture<void>> busy_;
  int released_ = 0;
};

}  // namespace talvane::core::test
