// Network namespaces for tests that need devices and routes of their own:
// made with a unique name, removed with everything in them when the object
// goes.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// Whether this process may make namespaces and TUN devices (root, iproute2
// and /dev/net/tun present); why not in `why`.
bool CanMakeNetns(std::string* why = nullptr);

class Netns {
 public:
  explicit Netns(const std::string& tag = "talvane");
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool Ok() const { return fd_ >= 0; }
  const std::string& Name() const { return name_; }
  // Runs fn on a new thread that has entered the namespace, and waits for
  // it: sockets and devices made there belong to the namespace.
  void Run(const std::function<void()>& fn) const;
  // Runs a shell command inside the namespace; its standard output, and
  // the exit status in *status.
  std::string Exec(const std::string& command, int* status = nullptr) const;

 private:
  std::string name_;
  int fd_ = -1;
};

// Runs a shell command on the host; its standard output and exit status.
std::string Shell(const std::string& command, int* status = nullptr);

}  // namespace testsupport
