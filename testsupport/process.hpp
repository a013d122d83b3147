// Peer processes for tests: finding a program, running a daemon until it
// listens, and stopping what was started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The full path of a program in the usual folders; empty when it is not
// installed.
std::string FindProgram(const std::string& name);
// Whether the shell finds the program.
bool HaveProgram(const std::string& name);
// s in single quotes for a shell command line, its own single quotes kept.
std::string ShellQuote(const std::string& s);

// The source tree the running program was built from, as the build
// folder's CMakeCache.txt above the program names it; empty when there is
// none. Tests find the scripts and installed data of the tree through it.
std::string SourceRoot();

// A daemon run in the foreground as a child in a process group of its own;
// stopped (SIGTERM, then SIGKILL after 5 s) when this object goes.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  // Starts argv (argv[0] a path) with its output in logPath, and waits up to
  // 20 s until port accepts connections; false, with the reason and the
  // end of the output in Error(), when the program is missing, exits or
  // never listens.
  bool Start(const std::vector<std::string>& argv, int port, const std::string& logPath = {});
  void Stop();
  const std::string& Error() const { return error_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string error_;
};

// A child process found on PATH with its standard streams on /dev/null;
// stopped with SIGTERM and reaped when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The exit status of pid once it ended within limit; -1 while it runs,
// -2 when a signal ended it, -3 when it is no child of ours.
int WaitExit(pid_t pid, std::chrono::milliseconds limit);

// Waits until a packet capture writing to file takes what its filter lets
// through: sends UDP datagrams to 127.0.0.1:probePort, which the filter
// must take, until the file holds one; false when none did within limit.
bool WaitCaptureStarted(const std::string& file, std::uint16_t probePort, std::chrono::milliseconds limit);
// Waits until the capture's file holds at least count packets that match
// tshark's display filter, read from what the capture has written so far
// (it writes about once a second); false when it did not within limit.
bool WaitCaptured(const std::string& file, const std::string& filter, int count, std::chrono::milliseconds limit);

}  // namespace testsupport
