/*
 * Holds the reset form's text and errors and runs its two requests as coroutines. An empty address
 * stops sendCode() with a form-wide error, while submit() puts an error on each empty field.
 * Edits, errors and the busy state reach QML through formChanged and changed, and a successful
 * reset ends in done.
 */
#include "client/pages/reset_password_page.hpp"

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/account.hpp"

namespace talvane::views {

void ResetPasswordModel::start() {
  page_.Begin();
  busy_ = false;
  error_.clear();
  email_.clear();
  code_.clear();
  password_.clear();
  emailError_.clear();
  codeError_.clear();
  passwordError_.clear();
  Q_EMIT changed();
  Q_EMIT formChanged();
}

void ResetPasswordModel::stop() {
  // The countdown stops before the page ends, so no tick outlives it.
  countdown_->Stop();
  page_.End();
}

void ResetPasswordModel::sendCode() { SendEmailVerificationCode(); }

// The address as typed: the panel judges its form.
QCoro::Task<void> ResetPasswordModel::SendEmailVerificationCode() { co_await SendCode(email_, T().pleaseInputEmail(), true); }

void ResetPasswordModel::submit() { ResetPassword(); }

QCoro::Task<void> ResetPasswordModel::ResetPassword() {
  if (busy_) co_return;
  emailError_ = email_.isEmpty() ? T().pleaseInputEmail() : QString();
  codeError_ = code_.isEmpty() ? T().pleaseInputEmailCode() : QString();
  passwordError_ = password_.isEmpty() ? T().newPassword() : QString();
  Q_EMIT formChanged();
  if (!emailError_.isEmpty() || !codeError_.isEmpty() || !passwordError_.isEmpty()) co_return;
  // Taken before the wait, because the members may be gone when the panel answers; the flag is
  // read before any is touched.
  auto alive = page_.alive();
  busy_ = true;
  error_.clear();
  Q_EMIT changed();
  auto resetting = panel::ResetPassword(*s_.api, email_.toStdString(), code_.toStdString(), password_.toStdString());
  auto r = co_await std::move(resetting);
  if (!*alive) co_return;
  busy_ = false;
  if (r.ok()) {
    Q_EMIT changed();
    Q_EMIT done(T().resetPasswordSuccess());
    co_return;
  }
  // The typed fields stay as they are, so a wrong code can be corrected alone.
  error_ = FormErrorText(r.error());
  Q_EMIT changed();
}

}  // namespace talvane::views
