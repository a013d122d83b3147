// The dashboard's entry pop-ups of a signed-in session: the day's panel
// notice and the daily check-in, each decided at most once per session.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/viewkit/services.hpp"

namespace talvane::views {

inline constexpr Millis kCheckinDelay{800};
inline constexpr Millis kSubscribeWait{5000};

class PopupsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool checkinRunning READ checkinRunning NOTIFY checkinChanged)

 public:
  explicit PopupsModel(ViewServices s, QObject* parent = nullptr);
  ~PopupsModel() override;

  bool checkinRunning() const { return checkinRunning_; }

  // After the dashboard's first frame: the notice step, then the check-in
  // step beside it.
  Q_INVOKABLE void start();
  // The dashboard goes: a pending check-in dialog is dropped.
  Q_INVOKABLE void stop();
  Q_INVOKABLE void noticeClosed();
  Q_INVOKABLE void checkIn();

  QCoro::Task<void> NoticeStep();
  QCoro::Task<void> CheckinStep();
  QCoro::Task<void> CheckIn();

 Q_SIGNALS:
  void showNotice(const QString& title, const QString& content);
  void showCheckin();
  void checkinChanged();
  // The check-in's answer; the dialog closes on success.
  void checkinDone(const QString& text, bool ok);

 private:
  bool SignedIn() const;
  std::string Email() const;
  Preferences& Prefs() const;

  ViewServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<TimerHost::Id> timer_;
  std::string noticeEmail_, checkinKey_;
  bool checkinRunning_ = false;
};

}  // namespace talvane::views
