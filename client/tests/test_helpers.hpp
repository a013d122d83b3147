// Small helpers the client's test files share: reading a file back and
// turning Qt's event loop until work queued on it is done.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFuture>

#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

namespace talvane {

// The whole file; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The future's value once it is done, events running meanwhile; after 10 s
// it blocks, so a hung future fails the test by its timeout.
template <class T>
T Await(QFuture<T> f) {
  QElapsedTimer t;
  t.start();
  while (!f.isFinished() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  if constexpr (std::is_void_v<T>)
    f.waitForFinished();  // rethrows a failure
  else
    return f.result();
}

// Runs events until done() holds or ms pass; gives done() at the end.
template <class Pred>
bool PumpUntil(Pred done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

}  // namespace talvane
