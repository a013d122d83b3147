// What the allocator keeps free after a profile was read, built, applied and
// dropped goes back to the system once the client has been quiet a while.
// glibc returns only the top of its main heap by itself; the freed pages in
// the middle and in the threads' arenas stay resident until trimmed.
#pragma once

#include <chrono>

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
  int Trims() const { return trims_; }

 private:
  QTimer timer_;
  int trims_ = 0;
};

}  // namespace talvane::app
