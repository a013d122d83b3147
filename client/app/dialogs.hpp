// Modal message dialogs of the shell: C++ asks, the root's QML shows a
// dialog with cancel and confirm, and the answer comes back by id. A
// dialog nobody answers (the host goes away) counts as cancelled.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <map>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/completer.hpp"

namespace talvane::app {

class DialogHost : public QObject {
  Q_OBJECT
  Q_PROPERTY(int pending READ pending NOTIFY pendingChanged)

 public:
  explicit DialogHost(QObject* parent = nullptr) : QObject(parent) {}
  ~DialogHost() override;

  // True when the user confirmed; an empty title is the "tip" text.
  QCoro::Task<bool> ShowMessage(std::string title, std::string text);

  // The update offer: true for "Go to download". A forced one has no
  // cancel and cannot be dismissed.
  QCoro::Task<bool> ShowUpdate(std::string version, std::string platform, std::string body, bool forced);

  // The root's answer to a dialog; later answers to it are ignored.
  Q_INVOKABLE void answer(int id, bool confirmed);
  int pending() const { return static_cast<int>(open_.size()); }
  // The id and texts of the dialog asked for last, while it is open.
  std::optional<int> LastId() const { return open_.empty() ? std::nullopt : std::optional<int>(open_.rbegin()->first); }

 Q_SIGNALS:
  void messageRequested(int id, const QString& title, const QString& text);
  void updateRequested(int id, const QString& version, const QString& platform, const QString& body, bool forced);
  void pendingChanged();

 private:
  QCoro::Task<bool> Wait(int id, Completer<bool> answer);
  int next_ = 0;
  std::map<int, Completer<bool>> open_;
};

// What the root shows of the build: the pre-release banner.
class AppEnv : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool preRelease READ preRelease NOTIFY changed)

 public:
  explicit AppEnv(QObject* parent = nullptr) : QObject(parent) {}
  bool preRelease() const { return preRelease_; }
  void SetPreRelease(bool on) {
    if (on == preRelease_) return;
    preRelease_ = on;
    Q_EMIT changed();
  }

 Q_SIGNALS:
  void changed();

 private:
  bool preRelease_ = false;
};

}  // namespace talvane::app
