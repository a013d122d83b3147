// The registration page: the panel's registration options (e-mail code,
// invite code, domain whitelist, image captcha, security check), the invite
// code taken from a copied link, the e-mail code with its countdown, the
// registration and the sign-in that follows it.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/pages/account_forms.hpp"
#include "client/viewkit/page_life.hpp"
#include "client/viewkit/services.hpp"
#include "client/viewkit/turnstile.hpp"

namespace talvane::views {

// The registration options as the page reads them; a switch is on only
// when it is the number 1.
struct RegisterOptions {
  bool emailCodeRequired = false, inviteRequired = false, captchaOn = false, turnstileOn = false;
  std::string siteKey;
  QStringList suffixes;
  static RegisterOptions Read(const Json& options);
};

// The base is named in full so that QML tooling finds its members.
class RegisterModel : public talvane::views::EmailCodeForm {
  Q_OBJECT
  Q_PROPERTY(bool loadingOptions READ loadingOptions NOTIFY changed)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY formChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY formChanged)
  Q_PROPERTY(QString inviteCode READ inviteCode WRITE setInviteCode NOTIFY formChanged)
  Q_PROPERTY(QString emailCode READ emailCode WRITE setEmailCode NOTIFY formChanged)
  Q_PROPERTY(QString captchaAnswer READ captchaAnswer WRITE setCaptchaAnswer NOTIFY formChanged)
  // The fields' messages after the register button (empty: fine).
  Q_PROPERTY(QString emailError READ emailError NOTIFY formChanged)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY formChanged)
  Q_PROPERTY(QString inviteError READ inviteError NOTIFY formChanged)
  Q_PROPERTY(QString captchaError READ captchaError NOTIFY formChanged)
  Q_PROPERTY(QString emailCodeError READ emailCodeError NOTIFY formChanged)
  Q_PROPERTY(bool emailCodeRequired READ emailCodeRequired NOTIFY changed)
  Q_PROPERTY(bool inviteRequired READ inviteRequired NOTIFY changed)
  Q_PROPERTY(bool captchaOn READ captchaOn NOTIFY changed)
  Q_PROPERTY(bool turnstileShown READ turnstileShown NOTIFY changed)
  // The captcha picture as a data address (empty: none yet).
  Q_PROPERTY(QString captchaImage READ captchaImage NOTIFY changed)
  Q_PROPERTY(QStringList suffixes READ suffixes NOTIFY changed)
  Q_PROPERTY(QString selectedSuffix READ selectedSuffix WRITE setSelectedSuffix NOTIFY changed)
  // The address that will be sent.
  Q_PROPERTY(QString address READ address NOTIFY formChanged)
  Q_PROPERTY(talvane::views::SecurityCheck* securityCheck READ securityCheck CONSTANT)

 public:
  explicit RegisterModel(ViewServices s, QObject* parent = nullptr);
  ~RegisterModel() override;

  bool loadingOptions() const { return loadingOptions_; }
  QString email() const { return typed_; }
  void setEmail(const QString& text);
  QString password() const { return password_; }
  void setPassword(const QString& v) { Set(password_, v); }
  QString inviteCode() const { return invite_; }
  void setInviteCode(const QString& v) { Set(invite_, v); }
  QString emailCode() const { return code_; }
  void setEmailCode(const QString& v) { Set(code_, v); }
  QString captchaAnswer() const { return captcha_; }
  void setCaptchaAnswer(const QString& v) { Set(captcha_, v); }
  QString emailError() const { return emailError_; }
  QString passwordError() const { return passwordError_; }
  QString inviteError() const { return inviteError_; }
  QString captchaError() const { return captchaError_; }
  QString emailCodeError() const { return codeError_; }
  bool emailCodeRequired() const { return options_.emailCodeRequired; }
  bool inviteRequired() const { return options_.inviteRequired; }
  bool captchaOn() const { return options_.captchaOn; }
  bool turnstileShown() const { return options_.turnstileOn && !options_.siteKey.empty(); }
  QString captchaImage() const;
  QStringList suffixes() const { return options_.suffixes; }
  QString selectedSuffix() const { return suffix_.value_or(QString()); }
  void setSelectedSuffix(const QString& suffix);
  QString address() const { return address_; }
  SecurityCheck* securityCheck() const { return securityCheck_; }
  const RegisterOptions& Options() const { return options_; }
  const std::optional<std::string>& TurnstileToken() const { return turnstileToken_; }
  void SetTurnstileToken(std::optional<std::string> t) { turnstileToken_ = std::move(t); }

  // The page was shown: the options load and the clipboard check, side by
  // side. stop(): the page went.
  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  Q_INVOKABLE void loadCaptcha();
  Q_INVOKABLE void sendCode();
  Q_INVOKABLE void submit();

  // Shows the form for these options at once (no panel calls).
  void ShowOptions(const Json& options);
  QCoro::Task<void> InitConfig();
  void UpdateConfigFromData(const Json& options);
  QCoro::Task<void> LoadCaptcha();
  QCoro::Task<void> CheckClipboardForInviteCode();
  QCoro::Task<void> SendEmailVerificationCode();
  QCoro::Task<void> Register();
  // The clipboard's plain text.
  std::function<QString()> readClipboard;

 Q_SIGNALS:
  // Signed in: every route is replaced by the home shell.
  void navigateHome();

 private:
  bool Validate();
  QCoro::Task<void> AutoLogin(std::shared_ptr<bool> alive);

  SecurityCheck* securityCheck_;
  bool loadingOptions_ = true;
  QString typed_, address_, localPart_, password_, invite_, code_, captcha_;
  QString emailError_, passwordError_, inviteError_, captchaError_, codeError_;
  RegisterOptions options_;
  std::optional<QString> suffix_;
  std::optional<std::string> turnstileToken_;
  std::optional<std::string> captchaId_, captchaBytes_;
};

}  // namespace talvane::views
