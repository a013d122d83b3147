/*
 * Checks and composes the e-mail address of the account forms, finds invite codes in links, and
 * runs the sending of an e-mail code. A form passes its address to SendCode(), which asks the
 * panel for a code and, on success, starts the countdown; while the countdown or a request runs,
 * further sends are ignored. The countdown keeps itself going with one timer at a time, each tick
 * starting the next.
 */
#include "client/pages/account_forms.hpp"

#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/account.hpp"
#include "client/viewkit/session_model.hpp"

namespace talvane::views {

namespace {

// "code", else "invite", of a query; none when the chosen one is empty.
std::optional<std::string> CodeOf(const QUrlQuery& q) {
  // Presence decides, not content: "code=&invite=X" picks the empty "code" and yields none,
  // without trying "invite".
  const QString key = q.hasQueryItem(QStringLiteral("code")) ? QStringLiteral("code") : QStringLiteral("invite");
  const QString v = q.queryItemValue(key, QUrl::FullyDecoded);
  if (v.isEmpty()) return std::nullopt;
  return v.toStdString();
}
}  // namespace

std::optional<QString> RegisterEmailError(const QString& typed, bool withSuffixes) {
  if (typed.isEmpty()) return T().emailInput();
  if (!withSuffixes) {
    static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$"));
    if (!pattern.match(typed).hasMatch()) return T().pleaseInputEmail();
    return std::nullopt;
  }
  const qsizetype at = typed.indexOf(QLatin1Char('@'));
  // Tested before the count of "@", so "@@" is reported as a missing address and "a@b@c" as a
  // malformed one.
  if ((at < 0 ? typed : typed.left(at)).isEmpty()) return T().emailInput();
  if (typed.count(QLatin1Char('@')) > 1) return T().emailInputError();
  return std::nullopt;
}

ComposedEmail ComposeEmail(const QString& typed, const QStringList& suffixes, const std::optional<QString>& suffix) {
  const QString trimmed = typed.trimmed();
  if (!suffixes.isEmpty() && suffix) {
    const QString local = trimmed.section(QLatin1Char('@'), 0, 0);
    // Nothing typed is no address, whatever suffix is chosen.
    return {local, local.isEmpty() ? QString() : local + *suffix};
  }
  return {trimmed, trimmed};
}

std::optional<std::string> ExtractInviteCode(const std::string& text) {
  const QString t = QString::fromStdString(text);
  if (t.contains(QLatin1Char('#'))) {
    const QStringList pieces = t.split(QLatin1Char('#'));
    if (pieces.size() >= 2 && pieces[1].contains(QLatin1Char('?'))) {
      const QStringList parts = pieces[1].split(QLatin1Char('?'));
      // Form encoding: a "+" is a space.
      QString query = parts.value(1);
      query.replace(QLatin1Char('+'), QLatin1Char(' '));
      if (auto code = CodeOf(QUrlQuery(query))) return code;
    }
  }
  const QUrl url(t, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return CodeOf(QUrlQuery(url));
}

QString FormErrorText(const std::string& failure) { return QString::fromStdString(StripException(failure)); }

EmailCodeForm::EmailCodeForm(ViewServices s, QObject* parent)
    : QObject(parent), s_(s), countdown_(new EmailCodeCountdown(s.Timers(), this)) {}

void EmailCodeForm::Set(QString& field, const QString& v) {
  // An unchanged value emits nothing, so a bound text field that writes its value back cannot set
  // off an endless round of updates.
  if (field == v) return;
  field = v;
  Q_EMIT formChanged();
}

// Takes its strings by value because the coroutine outlives the call, and references could dangle
// once it is suspended.
QCoro::Task<void> EmailCodeForm::SendCode(QString address, QString missing, bool forPasswordReset) {
  if (countdown_->counting() || busy_) co_return;
  // Only the box above the form speaks; the fields' messages stay as they were.
  if (address.isEmpty()) {
    error_ = missing;
    Q_EMIT changed();
    co_return;
  }
  // Taken before the wait, because the page may be gone when the answer comes; no member may be
  // touched until the flag has been checked.
  auto alive = page_.alive();
  busy_ = true;
  error_.clear();
  Q_EMIT changed();
  auto sending = panel::SendEmailVerify(*s_.api, address.toStdString(), forPasswordReset);
  auto r = co_await std::move(sending);
  if (!*alive) co_return;
  if (r.ok()) {
    // Starts on success only, so after a failure the user can try again at once.
    countdown_->Start();
    Q_EMIT snack(T().emailCodeSendSuccess());
  } else {
    error_ = FormErrorText(r.error());
  }
  busy_ = false;
  Q_EMIT changed();
}

void EmailCodeCountdown::Start() {
  // Cancels a countdown still running; otherwise two timers would tick and the seconds would pass
  // twice as fast.
  Stop();
  countdown_ = kEmailCodeWaitSeconds;
  counting_ = true;
  Q_EMIT changed();
  timer_ = timers_.Start(Millis(1000), [this] { Tick(); });
}

void EmailCodeCountdown::Stop() {
  // Leaves the number and counting_ alone: Start() sets both right afterwards, and the destructor
  // has no more use for them.
  if (timer_) timers_.Cancel(*timer_);
  timer_.reset();
}

void EmailCodeCountdown::Tick() {
  // This timer has fired, so its id is spent and Stop() must not cancel it.
  timer_.reset();
  // The display starts at 60, reaches 1 on the 59th tick and ends on the 60th, which makes a full
  // 60 seconds.
  if (countdown_ > 1) {
    --countdown_;
    Q_EMIT changed();
    timer_ = timers_.Start(Millis(1000), [this] { Tick(); });
    return;
  }
  countdown_ = 0;
  counting_ = false;
  Q_EMIT changed();
}

}  // namespace talvane::views
