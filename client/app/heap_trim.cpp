/*
 * Waits for a quiet spell, runs the release callback if one is set, and then has a worker thread
 * trim the heap.
 */
#include "client/app/heap_trim.hpp"

#include <malloc.h>

#include <QtConcurrent/QtConcurrent>

namespace talvane::app {

HeapTrim::HeapTrim(std::chrono::milliseconds quiet, QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  timer_.setInterval(quiet);
  connect(&timer_, &QTimer::timeout, this, [this] {
    ++trims_;
    if (!release_) {
      TrimSoonOnWorker();
      return;
    }
    release_();
    // The scene lets its buffers go on the render thread.
    QTimer::singleShot(std::chrono::milliseconds(500), this, [] { TrimSoonOnWorker(); });
  });
}

// Starting a running timer restarts it, so a burst of pokes ends in one trim.
void HeapTrim::Poke() { timer_.start(); }

void HeapTrim::TrimSoonOnWorker() {
  (void)QtConcurrent::run([] { ::malloc_trim(0); });
}

}  // namespace talvane::app
