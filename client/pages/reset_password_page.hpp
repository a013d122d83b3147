// The password reset page: the e-mail code with its countdown and the new
// password; a reset closes the page back to the login.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include "client/pages/account_forms.hpp"
#include "client/viewkit/page_life.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// The base is named in full so that QML tooling finds its members.
class ResetPasswordModel : public talvane::views::EmailCodeForm {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY formChanged)
  Q_PROPERTY(QString emailCode READ emailCode WRITE setEmailCode NOTIFY formChanged)
  Q_PROPERTY(QString newPassword READ newPassword WRITE setNewPassword NOTIFY formChanged)
  Q_PROPERTY(QString emailError READ emailError NOTIFY formChanged)
  Q_PROPERTY(QString emailCodeError READ emailCodeError NOTIFY formChanged)
  Q_PROPERTY(QString newPasswordError READ newPasswordError NOTIFY formChanged)

 public:
  explicit ResetPasswordModel(ViewServices s, QObject* parent = nullptr) : EmailCodeForm(s, parent) {}

  QString email() const { return email_; }
  void setEmail(const QString& v) { Set(email_, v); }
  QString emailCode() const { return code_; }
  void setEmailCode(const QString& v) { Set(code_, v); }
  QString newPassword() const { return password_; }
  void setNewPassword(const QString& v) { Set(password_, v); }
  QString emailError() const { return emailError_; }
  QString emailCodeError() const { return codeError_; }
  QString newPasswordError() const { return passwordError_; }

  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  Q_INVOKABLE void sendCode();
  // The reset button and the new password's submit key.
  Q_INVOKABLE void submit();

  QCoro::Task<void> SendEmailVerificationCode();
  QCoro::Task<void> ResetPassword();

 Q_SIGNALS:
  // Reset: the page closes (the login page shows the message).
  void done(const QString& message);

 private:
  QString email_, code_, password_, emailError_, codeError_, passwordError_;
};

}  // namespace talvane::views
