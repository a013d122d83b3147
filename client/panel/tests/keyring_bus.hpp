// A session bus of the test's own for the desktop keyring: first with no
// Secret Service at all, then gnome-keyring on a fresh unlocked keyring, or
// a service that takes every call and never answers.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QProcess>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "testsupport/tempdir.hpp"

namespace talvane::panel::testing {

class KeyringBus {
 public:
  KeyringBus();
  ~KeyringBus();
  KeyringBus(const KeyringBus&) = delete;
  KeyringBus& operator=(const KeyringBus&) = delete;

  // Why the test cannot run here, or "".
  const std::string& skipReason() const { return skip_; }
  bool StartKeyring();
  void StopKeyring();
  // Takes the Secret Service's name and swallows every call.
  bool StartSilentService();
  // Answers every swallowed call with an error, and gives the name up.
  void StopSilentService();

 private:
  struct Silent;
  testsupport::TempDir dir_{"talvane-bus"};
  QProcess bus_;
  QProcess keyring_;
  QByteArray previousAddress_;
  bool hadAddress_ = false;
  std::string skip_;
  std::unique_ptr<Silent> silent_;
};

// Runs the event loop until done or the limit, and counts the ticks of a
// 50 ms timer meanwhile.
int TicksWhile(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace talvane::panel::testing
