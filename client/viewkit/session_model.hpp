// The start gate (restores the kept session and picks the first page) and
// the login page's state: kept credentials, the remote configuration's load
// with its automatic retries, the automatic login and the login itself.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/common/completer.hpp"
#include "client/viewkit/services.hpp"
#include "client/viewkit/turnstile.hpp"

namespace talvane::views {

// Every "Exception: " taken out of a failure's text.
std::string StripException(std::string text);
// The wait before automatic retry number count + 1: 2 s doubling, 2 to 32.
int RetryWaitSeconds(int count);

// Dashboard pop-ups are offered afresh to a newly signed-in user.
bool& CheckinPromptHandled();
bool& NoticePopupHandled();
// After a sign-in: the tray is rebuilt, the client notices load afresh for
// the new user, and the home shell hears of the login.
void AnnounceSignIn(const ViewServices& s);

class GateModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString route READ route NOTIFY routeChanged)

 public:
  explicit GateModel(ViewServices s, QObject* parent = nullptr) : QObject(parent), s_(s) {}
  ~GateModel() override { *alive_ = false; }
  // "" until decided, then "/home" or "/login" (once).
  QString route() const { return route_; }
  Q_INVOKABLE void resolve();
  // Decides again (after a sign-out that returns to the gate).
  Q_INVOKABLE void restart();
  QCoro::Task<void> Resolve();

 Q_SIGNALS:
  void routeChanged();

 private:
  // Loads the kept session; true when it opens home.
  bool Restore();
  QCoro::Task<void> WarmUp();
  ViewServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QString route_;
  bool started_ = false;
};

class LoginModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY formChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY formChanged)
  Q_PROPERTY(bool rememberMe READ rememberMe WRITE setRememberMe NOTIFY formChanged)
  Q_PROPERTY(bool autoLogin READ autoLogin WRITE setAutoLogin NOTIFY formChanged)
  Q_PROPERTY(QString emailError READ emailError NOTIFY formChanged)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY formChanged)
  Q_PROPERTY(bool loginRunning READ loginRunning NOTIFY stateChanged)
  Q_PROPERTY(bool autoLoginRunning READ autoLoginRunning NOTIFY stateChanged)
  Q_PROPERTY(bool configLoading READ configLoading NOTIFY stateChanged)
  Q_PROPERTY(bool configFailed READ configFailed NOTIFY stateChanged)
  Q_PROPERTY(bool configReady READ configReady NOTIFY stateChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
  Q_PROPERTY(QString errorIcon READ errorIcon NOTIFY stateChanged)
  Q_PROPERTY(QString hostErrorDetail READ hostErrorDetail NOTIFY stateChanged)
  Q_PROPERTY(bool autoRetrying READ autoRetrying NOTIFY stateChanged)
  Q_PROPERTY(int countdown READ countdown NOTIFY stateChanged)
  Q_PROPERTY(int retryCount READ retryCount NOTIFY stateChanged)
  Q_PROPERTY(int retryLimit READ retryLimit CONSTANT)
  Q_PROPERTY(bool customerServiceVisible READ customerServiceVisible NOTIFY stateChanged)
  // The security check the login waits for (site key, page, open).
  Q_PROPERTY(QObject* securityCheck READ securityCheck CONSTANT)

 public:
  static constexpr int kRetryLimit = 5;

  explicit LoginModel(ViewServices s, QObject* parent = nullptr);
  ~LoginModel() override;

  QString email() const { return email_; }
  void setEmail(const QString& v);
  QString password() const { return password_; }
  void setPassword(const QString& v);
  bool rememberMe() const { return remember_; }
  void setRememberMe(bool on);
  bool autoLogin() const { return autoLogin_; }
  void setAutoLogin(bool on);
  QString emailError() const { return emailError_; }
  QString passwordError() const { return passwordError_; }
  bool loginRunning() const { return loginRunning_; }
  bool autoLoginRunning() const { return autoLoginRunning_; }
  bool configLoading() const { return configLoading_; }
  bool configFailed() const { return configFailed_; }
  bool configReady() const { return configReady_; }
  QString errorText() const { return errorText_; }
  QString errorIcon() const;
  QString hostErrorDetail() const;
  bool autoRetrying() const { return autoRetrying_; }
  int countdown() const { return countdown_.value_or(0); }
  int retryCount() const { return retryCount_; }
  int retryLimit() const { return kRetryLimit; }
  bool customerServiceVisible() const;

  // The page was shown: fills the form, loads the configuration silently
  // and tries the automatic login.
  Q_INVOKABLE void start();
  Q_INVOKABLE void login();
  // The retry button: stops a countdown and loads at once.
  Q_INVOKABLE void retryConfig();
  // The customer-service button.
  Q_INVOKABLE void openCustomerService();
  // Opens the chat that the link names (no user data from here); gives the
  // snack bar's text when the link cannot be used.
  std::function<std::optional<QString>(const std::string&)> openChat;
  QObject* securityCheck() const;
  // The security check's Cancel: the login is refused.
  Q_INVOKABLE void cancelSecurityCheck();

  QCoro::Task<void> Login();
  QCoro::Task<void> LoadConfig(bool manual, bool silent);

 Q_SIGNALS:
  void formChanged();
  void stateChanged();
  void navigateHome();
  // The security check would be shown for this site key (placeholder).
  void securityCheckRequested(const QString& siteKey);
  // The snack bar's text when the chat cannot be opened.
  void customerServiceMessage(const QString& text);

 private:
  bool Gone() const { return !*alive_; }
  QCoro::Task<void> Initialize();
  void LoadSavedCredentials();
  // After the keyring's late answer: the form gets the remembered password,
  // and the banner the keyring's last word in place of the one given.
  QCoro::Task<void> TakeLateCredentials(QString banner);
  void SyncFromService();
  QCoro::Task<void> CheckAndAttemptAutoLogin();
  QCoro::Task<void> LoadConfigImpl(bool manual, bool silent);
  void ScheduleRetry();
  void CancelAutoRetry();
  void Tick();
  void SaveCredentials();
  QString ErrorMessageForCode() const;
  void AfterLogin();

  ViewServices s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QString email_, password_, emailError_, passwordError_, errorText_;
  bool remember_ = false, autoLogin_ = false;
  bool loginRunning_ = false, configLoading_ = false, configFailed_ = false, configReady_ = false;
  bool autoLoginRunning_ = false, autoLoginSettled_ = false, credentialsLoaded_ = false;
  int retryCount_ = 0;
  bool autoRetrying_ = false;
  std::optional<int> countdown_;
  std::optional<TimerHost::Id> retryTimer_;
  bool loadInFlight_ = false;
  SecurityCheck* securityCheck_;
  std::optional<Completer<QString>> securityAnswer_;
};

}  // namespace talvane::views
