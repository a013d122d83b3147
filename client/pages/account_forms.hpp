// What the registration and password reset pages share: the e-mail code's
// 60-second countdown, and the rules of their fields.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/timing.hpp"
#include "client/viewkit/page_life.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

inline constexpr int kEmailCodeWaitSeconds = 60;

// The error text of a typed registration address, none when it passes.
// Without suffixes the whole address is checked; with them only the part
// before the "@" (which must not be empty) and that at most one "@" is typed.
std::optional<QString> RegisterEmailError(const QString& typed, bool withSuffixes);
// The address sent to the panel: the local part and the chosen suffix in
// whitelist mode, else the trimmed input.
struct ComposedEmail {
  QString localPart, address;
};
ComposedEmail ComposeEmail(const QString& typed, const QStringList& suffixes, const std::optional<QString>& suffix);
// The invite code of a link: "code" (else "invite") of the query after a
// "#", else of the link's own query; none for plain words.
std::optional<std::string> ExtractInviteCode(const std::string& text);
// A failure's text for the account forms.
QString FormErrorText(const std::string& failure);

// The e-mail code's countdown: 60 down to 1 once a second, then "Send"
// again. Stopped when the page goes.
class EmailCodeCountdown : public QObject {
  Q_OBJECT
  Q_PROPERTY(int countdown READ countdown NOTIFY changed)
  Q_PROPERTY(bool counting READ counting NOTIFY changed)

 public:
  explicit EmailCodeCountdown(TimerHost& timers, QObject* parent = nullptr) : QObject(parent), timers_(timers) {}
  ~EmailCodeCountdown() override { Stop(); }
  int countdown() const { return countdown_; }
  bool counting() const { return counting_; }
  void Start();
  void Stop();

 Q_SIGNALS:
  void changed();

 private:
  void Tick();
  TimerHost& timers_;
  std::optional<TimerHost::Id> timer_;
  int countdown_ = 0;
  bool counting_ = false;
};

// A form with the e-mail code: its busy flag, the error box's text and the
// code's countdown.
class EmailCodeForm : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QObject* countdown READ countdown CONSTANT)

 public:
  EmailCodeForm(ViewServices s, QObject* parent);
  bool busy() const { return busy_; }
  QString errorText() const { return error_; }
  QObject* countdown() const { return countdown_; }
  EmailCodeCountdown& Countdown() { return *countdown_; }

 Q_SIGNALS:
  void changed();
  void formChanged();
  void snack(const QString& text);

 protected:
  // Sends the code and starts the countdown; an empty address only puts
  // `missing` in the error box.
  QCoro::Task<void> SendCode(QString address, QString missing, bool forPasswordReset);
  void Set(QString& field, const QString& v);

  ViewServices s_;
  PageLife page_;
  EmailCodeCountdown* countdown_;
  bool busy_ = false;
  QString error_;
};

}  // namespace talvane::views
