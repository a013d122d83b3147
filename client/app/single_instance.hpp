// One client per user: a lock file held with flock for the whole run, and a
// local socket on which the running client takes the arguments of a later
// start (which then ends with exit code 0).
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <string>

class QLocalServer;

namespace talvane::app {

class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(std::string path) : path_(std::move(path)) {}
  ~SingleInstanceLock() { ReleaseSync(); }
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // True when this process holds the lock, already or now; never throws.
  bool Acquire();
  // Closes the file, and with it the lock; errors are ignored.
  void ReleaseSync();
  bool Held() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The folder of the hand-over socket: below XDG_RUNTIME_DIR when set, else
// /tmp/talvane-<uid>; made 0700 and refused when another user owns it or it
// grants anything to others.
std::string InstanceSocketDir();

class InstanceActivation : public QObject {
  Q_OBJECT

 public:
  // Longest hand-over message taken.
  static constexpr qint64 kMaxMessage = 16 * 1024;

  // socketDir: empty for InstanceSocketDir(), found when activating.
  explicit InstanceActivation(std::string socketDir = {}, QObject* parent = nullptr);
  ~InstanceActivation() override;

  // True when this is the first instance: it now listens for later ones.
  // False when a running instance took the arguments.
  bool Activate(const QStringList& arguments);
  std::string SocketPath() const { return dir_ + "/Talvane"; }

 Q_SIGNALS:
  // A later start handed these arguments over.
  void argumentsReceived(const QStringList& arguments);

 private:
  bool HandOver(const QStringList& arguments);
  void Listen();
  std::string dir_;
  QLocalServer* server_ = nullptr;
};

}  // namespace talvane::app
