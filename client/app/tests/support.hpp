// What the shell's tests share: running a coroutine to its end on the loop,
// waiting for a condition, environment variables set for one test, and fake
// programs put first on PATH.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/core/tests/await.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::app::test {

// The core tests' await: a failing task fails the test with its error, and
// one that hangs with the caller's place at the bound.
using core::test::Await;

// Runs the loop until cond holds or the time is up; cond's last answer.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > bound.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name).toStdString();
    qputenv(name, QByteArray::fromStdString(value));
  }
  ~ScopedEnv() {
    if (old_) {
      qputenv(name_, QByteArray::fromStdString(*old_));
    } else {
      qunsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A folder of fake programs in front of PATH for the test's lifetime.
class FakeBin {
 public:
  FakeBin() : path_(dir_.Path() + ":" + qgetenv("PATH").toStdString()), env_("PATH", path_) {}
  // Writes an executable script called name.
  std::string Add(const std::string& name, const std::string& script) {
    const std::string p = dir_.Write(name, script);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  const std::string& Dir() const { return dir_.Path(); }
  std::string Join(const std::string& n) const { return dir_.Join(n); }

 private:
  testsupport::TempDir dir_{"talvane-fakebin"};
  std::string path_;
  ScopedEnv env_;
};

// A local profile of one SOCKS node "JP 1" (on a port nothing serves) in
// group PROXY, written to path.
inline void WriteLocalProfile(const std::string& path, int nodePort) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::WriteOnly)) return;
  f.write(("proxies:\n"
           "  - {name: JP 1, type: socks5, server: 127.0.0.1, port: " +
           std::to_string(nodePort) +
           "}\n"
           "proxy-groups:\n"
           "  - {name: PROXY, type: select, proxies: [JP 1]}\n"
           "rules:\n"
           "  - MATCH,PROXY\n")
              .c_str());
}

inline std::string ReadAll(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

// What gsettings prints for the key, trimmed.
inline std::string GsettingsGet(const char* schema, const char* key) {
  QProcess p;
  p.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QString::fromLatin1(schema), QString::fromLatin1(key)});
  p.waitForFinished(5000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
}

}  // namespace talvane::app::test
