// External programs run as child processes with an argument vector, never
// through a shell; their paths come from PATH, so tests can put fakes first.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

#include <chrono>
#include <string>

#include <qcoro/qcorotask.h>

namespace talvane::app {

// The program's full path found on PATH, or empty.
std::string FindProgram(const std::string& name);

struct ProgramResult {
  bool ran = false;  // started and ended within the bound
  int exitCode = -1;
  QByteArray out;
  bool Ok() const { return ran && exitCode == 0; }
};

// Runs name (looked up on PATH) with args; a missing program or one that
// overruns the bound gives ran false (the overrunning child is killed).
QCoro::Task<ProgramResult> RunProgram(std::string name, QStringList args,
                                      std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

}  // namespace talvane::app
