#include "client/app/heap_trim.hpp"

#include <malloc.h>

#include <QtConcurrent/QtConcurrent>

namespace talvane::app {

HeapTrim::HeapTrim(std::chrono::milliseconds quiet, QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  timer_.setInterval(quiet);
  connect(&timer_, &QTimer::timeout, this, [this] {
    ++trims_;
    TrimSoonOnWorker();
  });
}

void HeapTrim::Poke() { timer_.start(); }

void HeapTrim::TrimSoonOnWorker() {
  (void)QtConcurrent::run([] { ::malloc_trim(0); });
}

}  // namespace talvane::app
