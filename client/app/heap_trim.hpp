// What the allocator keeps free after a profile was read, built, applied and
// dropped goes back to the system once the client has been quiet a while.
// glibc returns only the top of its main heap by itself; the freed pages in
// the middle and in the threads' arenas stay resident until trimmed.
#pragma once

#include <chrono>
#include <functional>

#include <QtCore/QObject>
#include <QtCore/QTimer>

namespace talvane::app {

class HeapTrim : public QObject {
 public:
  explicit HeapTrim(std::chrono::milliseconds quiet, QObject* parent = nullptr);
  // Work that freed memory was done: trim after the next quiet spell.
  void Poke();
  // Trims on a worker; the walk over the arenas takes a few milliseconds.
  static void TrimSoonOnWorker();
  // Run on this thread before each trim, which then follows a moment later:
  // what the UI keeps only to draw again faster (its script heap's garbage,
  // the scene's cached buffers, pixmaps) is let go first.
  void SetRelease(std::function<void()> release) { release_ = std::move(release); }
  int Trims() const { return trims_; }

 private:
  QTimer timer_;
  int trims_ = 0;
  std::function<void()> release_;
};

}  // namespace talvane::app
