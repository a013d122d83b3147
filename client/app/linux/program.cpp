/*
 * Looks a program up on PATH, runs it without blocking the event loop, and returns its exit state
 * and standard output.
 */
#include "client/app/linux/program.hpp"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <qcoro/qcoroprocess.h>

namespace talvane::app {

std::string FindProgram(const std::string& name) {
  return QStandardPaths::findExecutable(QString::fromStdString(name)).toStdString();
}

QCoro::Task<ProgramResult> RunProgram(std::string name, QStringList args, std::chrono::milliseconds bound) {
  ProgramResult r;
  const std::string path = FindProgram(name);
  if (path.empty()) co_return r;
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.setStandardInputFile(QProcess::nullDevice());
  bool started = co_await qCoro(p).start(QString::fromStdString(path), args, QIODevice::ReadOnly, bound);
  if (!started) co_return r;
  // The bound applies to starting and to finishing separately, so a call can last up to twice its
  // length.
  bool finished = co_await qCoro(p).waitForFinished(bound);
  if (!finished) {
    p.kill();
    // Blocks for up to a second so the killed child is reaped before the QProcess is destroyed.
    p.waitForFinished(1000);
    co_return r;
  }
  r.ran = p.exitStatus() == QProcess::NormalExit;
  r.exitCode = p.exitCode();
  r.out = p.readAllStandardOutput();
  co_return r;
}

}  // namespace talvane::app
