/*
 * Decides at start whether the client opens on the home or the login page, and runs the login
 * page. The gate loads the keyring, restores the kept session and sets a route. The login model
 * loads credentials and remote configuration side by side, then signs in by the kept token or by
 * the form; both ways end in AnnounceSignIn and navigateHome. Coroutines here may outlive their
 * model, so those that use members copy the alive flag first and check it after a wait.
 */
#include "client/viewkit/session_model.hpp"

#include <qcoro/qcorofuture.h>

#include <algorithm>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/notices.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/secure_preferences.hpp"

namespace talvane::views {

// Removes the word wherever it stands: "Exception: Exception: x" gives "x".
std::string StripException(std::string text) {
  static const std::string kWord = "Exception: ";
  for (size_t at; (at = text.find(kWord)) != std::string::npos;) text.erase(at, kWord.size());
  return text;
}

// Doubles from 2 s: counts 0 to 4 give 2, 4, 8, 16 and 32, and higher counts stay at 32. The inner
// clamp keeps the shift in range for a negative or large count.
int RetryWaitSeconds(int count) { return std::clamp(2 << std::clamp(count, 0, 4), 2, 32); }

// One flag for the whole process, returned by reference so that callers can set it. Login() puts
// this one and the next back to false after a sign-in by the form.
bool& CheckinPromptHandled() {
  static bool handled = false;
  return handled;
}
bool& NoticePopupHandled() {
  static bool handled = false;
  return handled;
}

// The actions may be absent, but the container is required.
void AnnounceSignIn(const ViewServices& s) {
  if (s.actions) s.actions->UpdateTray();
  s.container->NotifierOf(panel::clientNoticesProvider).Invalidate();
  s.container->NotifierOf(panel::panelRefreshSignalProvider).NotifyLoginSuccess();
}

// ---------------------------------------------------------------- gate

void GateModel::resolve() {
  if (started_) return;
  started_ = true;
  Resolve();
}

// Clearing the flag first is what lets resolve() run again.
void GateModel::restart() {
  started_ = false;
  resolve();
}

// Sets a route after the first keyring answer, and may replace /login by /home if the keyring
// succeeds later.
QCoro::Task<void> GateModel::Resolve() {
  auto alive = alive_;
  // The keyring answers on the event loop; a failure leaves what the file
  // holds, and the login page tells of it.
  const std::string failure = co_await s_.secure->LoadVault();
  if (!*alive) co_return;
  const bool hasToken = Restore();
  // The task is dropped on purpose: a QCoro task starts at once and runs on by itself, so the
  // route does not wait for the warm-up.
  WarmUp();
  route_ = hasToken ? QStringLiteral("/home") : QStringLiteral("/login");
  Q_EMIT routeChanged();
  if (failure.empty() || hasToken) co_return;
  // A keyring that answers late (an unlock prompt) still brings the kept
  // session back, unless a sign-in came first.
  const std::string settled = co_await s_.secure->VaultSettled();
  // An empty settled text means the keyring succeeded in the end. A token present by now comes
  // from a sign-in made during the wait, and restoring would disturb it.
  if (!*alive || !settled.empty() || (s_.api->token() && !s_.api->token()->empty())) co_return;
  if (!Restore()) co_return;
  WarmUp();
  route_ = QStringLiteral("/home");
  Q_EMIT routeChanged();
}

// An exception while reading the stores counts as no session, so the gate still reaches a route.
// The cached user and subscription are restored only when there is a token to go with them.
bool GateModel::Restore() {
  bool hasToken = false;
  try {
    s_.secure->MigrateLegacyPlaintext();
    s_.config->LoadCachedRemoteConfig();
    s_.api->LoadSavedApiBaseUrl();
    s_.api->LoadSavedToken();
    hasToken = s_.api->token().has_value() && !s_.api->token()->empty();
    if (hasToken) {
      s_.container->NotifierOf(panel::userInfoStateProvider).RestoreFromCache();
      s_.container->NotifierOf(panel::subscribeInfoStateProvider).RestoreFromCache();
    }
  } catch (...) {
    hasToken = false;
  }
  // The remembered password that serves every start was never kept: the
  // login page asks for it.
  return hasToken && !s_.secure->Unkept("password");
}

QCoro::Task<void> GateModel::WarmUp() {
  // The warm-up outlives the gate: it only leaves results in the services.
  panel::ConfigService* config = s_.config;
  // The service pointers are copied before the first wait, because the gate's members may be gone
  // after it.
  panel::ApiService* api = s_.api;
  panel::SecurePreferences* secure = s_.secure;
  const bool hasToken = api->token().has_value();
  // The lambdas capture nothing: parameters are copied into the coroutine's frame, while captures
  // would last only as long as the lambda object.
  auto check = [](panel::ConfigService* c) -> QCoro::Task<void> { co_await c->CheckAvailability(false); };
  // The re-login takes the password the keyring gives, even when it gives
  // it late; a keyring that failed has given none.
  auto relogin = [](panel::ApiService* a, panel::SecurePreferences* p) -> QCoro::Task<void> {
    const std::string settled = co_await p->VaultSettled();
    if (settled.empty()) co_await a->RefreshTokenOnAppStartup();
  };
  // Started here and awaited last, so the availability check runs alongside the re-login.
  auto first = check(config);
  if (hasToken) co_await relogin(api, secure);
  co_await std::move(first);
}

// ---------------------------------------------------------------- login

LoginModel::LoginModel(ViewServices s, QObject* parent)
    : QObject(parent), s_(s), securityCheck_(new SecurityCheck(this)) {
  // A token that arrives while no login waits for one is dropped.
  connect(securityCheck_, &SecurityCheck::token, this, [this](const QString& t) {
    if (securityAnswer_) securityAnswer_->Complete(t);
  });
}

QObject* LoginModel::securityCheck() const { return securityCheck_; }

// Completes the wait with an empty token, which Login() treats as a check not passed.
void LoginModel::cancelSecurityCheck() {
  securityCheck_->setOpen(false);
  if (securityAnswer_) securityAnswer_->Complete(QString());
}

// Suspended coroutines see the false flag and return without touching the model. The timer is
// cancelled because its callback holds a bare this.
LoginModel::~LoginModel() {
  *alive_ = false;
  if (retryTimer_) s_.Timers().Cancel(*retryTimer_);
}

void LoginModel::setEmail(const QString& v) {
  if (v == email_) return;
  email_ = v;
  Q_EMIT formChanged();
}
void LoginModel::setPassword(const QString& v) {
  if (v == password_) return;
  password_ = v;
  Q_EMIT formChanged();
}
// Remembering and automatic login exclude each other: turning one on turns the other off, though
// both may be off.
void LoginModel::setRememberMe(bool on) {
  remember_ = on;
  if (on) autoLogin_ = false;
  Q_EMIT formChanged();
}
void LoginModel::setAutoLogin(bool on) {
  autoLogin_ = on;
  if (on) remember_ = false;
  Q_EMIT formChanged();
}

QString LoginModel::ErrorMessageForCode() const {
  const auto& code = s_.config->lastErrorCode();
  if (code && *code == "CONFIG_ERROR") return T().cannotGetConfig();
  if (code && *code == "API_HOST_ERROR") return T().cannotConnectApiHost();
  return T().cannotGetConfigError();
}

// Tests the same codes as ErrorMessageForCode(), so a new code has to be added to both for text
// and icon to agree.
QString LoginModel::errorIcon() const {
  const auto& code = s_.config->lastErrorCode();
  if (code && *code == "CONFIG_ERROR") return QStringLiteral("settings_suggest");
  if (code && *code == "API_HOST_ERROR") return QStringLiteral("cloud_off");
  return QStringLiteral("error_outline");
}

QString LoginModel::hostErrorDetail() const {
  const auto& code = s_.config->lastErrorCode();
  const auto& detail = s_.config->lastHostError();
  if (code && *code == "API_HOST_ERROR" && detail) return QString::fromStdString(*detail);
  return {};
}

bool LoginModel::customerServiceVisible() const {
  auto config = s_.config->currentConfig();
  return configReady_ && config && !config->crisp.empty();
}

void LoginModel::start() { Initialize(); }

void LoginModel::openCustomerService() {
  auto config = s_.config->currentConfig();
  if (!configReady_ || !config) {
    Q_EMIT customerServiceMessage(T().configLoading());
    return;
  }
  // openChat gives the text of a problem, or none when the chat opened. While it is unset, the
  // missing-subscription text is shown.
  const auto problem = openChat ? openChat(config->crisp) : std::optional<QString>(T().noFoundSubscription());
  if (problem) Q_EMIT customerServiceMessage(*problem);
}

// The configuration hook goes in before the first wait, so a configuration that arrives during the
// keyring's load is noticed.
QCoro::Task<void> LoginModel::Initialize() {
  auto alive = alive_;
  // The service has a single callback, so the earlier one is kept and called first. The weak
  // pointer lets the hook stay in the service after the model is gone; it then only passes the
  // call on.
  auto previous = s_.config->onConfigChanged;
  s_.config->onConfigChanged = [this, previous, w = std::weak_ptr<bool>(alive_)](
                                   std::shared_ptr<const panel::RemoteConfig> c) {
    if (previous) previous(c);
    auto a = w.lock();
    if (!a || !*a || !c) return;
    const auto& base = s_.api->apiBaseUrl();
    // A configuration counts as ready only once there is also a panel address.
    if (!base || base->empty()) return;
    configReady_ = true;
    configFailed_ = false;
    configLoading_ = false;
    Q_EMIT stateChanged();
    CheckAndAttemptAutoLogin();
  };
  SyncFromService();
  const std::string failure = co_await s_.secure->LoadVault();
  if (!*alive) co_return;
  // Has to follow the keyring's load, as it reads the password; it also opens the way for
  // CheckAndAttemptAutoLogin().
  LoadSavedCredentials();
  if (!failure.empty()) {
    errorText_ = T().initFailedWithError(QString::fromStdString(failure));
    // A failed keyring rules out the automatic login for this model.
    autoLoginSettled_ = true;
    Q_EMIT stateChanged();
    TakeLateCredentials(errorText_);
  }
  SyncFromService();
  // Not awaited, so a kept token can be tried below while the configuration still loads. Being
  // silent, a failure here shows no text and schedules no retry.
  LoadConfig(false, true);
  const auto& base = s_.api->apiBaseUrl();
  if (*alive && base && !base->empty()) co_await CheckAndAttemptAutoLogin();
}

// Fills in the password when the keyring answers after the failure was shown. banner is held by
// value, so it can be compared with errorText_ after the wait.
QCoro::Task<void> LoginModel::TakeLateCredentials(QString banner) {
  auto alive = alive_;
  const std::string settled = co_await s_.secure->VaultSettled();
  if (!*alive) co_return;
  // The keyring's last word replaces the failure it gave at the limit.
  if (errorText_ == banner) {
    // Reached only if the text is still the one passed in; a newer message stays.
    errorText_ = settled.empty() ? QString() : T().initFailedWithError(QString::fromStdString(settled));
    Q_EMIT stateChanged();
  }
  // A password typed during the wait is not overwritten.
  if (!settled.empty() || !password_.isEmpty()) co_return;
  Preferences& prefs = s_.secure->plain();
  const bool kept = prefs.GetBool("autoLogin").value_or(false) || prefs.GetBool("rememberAccount").value_or(false) ||
                    prefs.GetBool("hasLoggedInBefore").value_or(false);
  const std::string password = s_.secure->GetString("password").value_or("");
  if (!kept || password.empty()) co_return;
  password_ = QString::fromStdString(password);
  Q_EMIT formChanged();
}

// Takes over a configuration the service already holds. It only ever raises the ready state and
// never clears it, so repeated calls do no harm.
void LoginModel::SyncFromService() {
  const auto& base = s_.api->apiBaseUrl();
  if (s_.config->currentConfig() && base && !base->empty()) {
    configReady_ = true;
    configFailed_ = false;
    configLoading_ = false;
    Q_EMIT stateChanged();
  }
}

void LoginModel::LoadSavedCredentials() {
  Preferences& prefs = s_.secure->plain();
  const bool autoLogin = prefs.GetBool("autoLogin").value_or(false);
  const bool remember = prefs.GetBool("rememberAccount").value_or(false);
  const bool before = prefs.GetBool("hasLoggedInBefore").value_or(false);
  const std::string email = s_.secure->GetString("email").value_or("");
  const std::string password = s_.secure->GetString("password").value_or("");
  if (!email.empty()) {
    email_ = QString::fromStdString(email);
    autoLogin_ = autoLogin;
    // Automatic login wins when both settings are stored. An earlier login with neither setting
    // stored brings remembering back on.
    remember_ = !autoLogin && (remember || before);
  } else if (before) {
    remember_ = true;
    autoLogin_ = false;
  }
  if (!password.empty() && (autoLogin || remember || before)) password_ = QString::fromStdString(password);
  if (s_.secure->Unkept("password")) {
    // The keyring never took the password remembered last time.
    passwordError_ = T().pleaseInputPassword();
    errorText_ = T().initFailedWithError(QStringLiteral("the keyring did not keep the remembered password"));
    Q_EMIT stateChanged();
  }
  credentialsLoaded_ = true;
  // The automatic login checks the kept token; the kept password serves the
  // start-up re-login.
  const bool hasToken = s_.api->token().has_value();
  // Settled means there is nothing to try: without the setting, an email and a token,
  // CheckAndAttemptAutoLogin() returns at once.
  if (!(autoLogin && !email.empty() && hasToken)) autoLoginSettled_ = true;
  Q_EMIT formChanged();
}

// Called from the configuration hook, a finished load and Initialize(), in no fixed order. The
// running flag stops an overlap and the settled flag a repeat; a call before the credentials are
// loaded changes nothing, so a later one can still try.
QCoro::Task<void> LoginModel::CheckAndAttemptAutoLogin() {
  if (!credentialsLoaded_ || autoLoginRunning_ || autoLoginSettled_ || Gone()) co_return;
  auto alive = alive_;
  autoLoginRunning_ = true;
  Q_EMIT stateChanged();
  // Uses this, so after a wait it may be called only once the alive flag was checked.
  auto settle = [this] {
    autoLoginSettled_ = true;
    autoLoginRunning_ = false;
    Q_EMIT stateChanged();
  };
  const bool keep = s_.secure->plain().GetBool("autoLogin").value_or(false);
  const auto& base = s_.api->apiBaseUrl();
  if (!keep || !s_.api->token() || !base || base->empty()) {
    settle();
    co_return;
  }
  // This request puts the kept token to the test; when it fails, the local session is dropped and
  // the form remains.
  auto r = co_await s_.api->FetchUserInfo();
  if (!*alive) co_return;
  if (!r.ok()) {
    s_.api->ClearLocalPanelSession();
    settle();
    co_return;
  }
  co_await s_.container->NotifierOf(panel::currencySymbolStateProvider).Refresh(true);
  if (!*alive) co_return;
  settle();
  AnnounceSignIn(s_);
  Q_EMIT navigateHome();
}

void LoginModel::login() { Login(); }

// Runs in stages: check the form, make sure of a panel address, pass the security check if the
// site asks for one, sign in, then load the account's data before going home. A failure in an
// early stage skips the later ones.
QCoro::Task<void> LoginModel::Login() {
  // Keeps a second press, or a press during the automatic login, from starting another sign-in.
  if (autoLoginRunning_ || loginRunning_) co_return;
  // Both fields are judged before returning, so both errors can show together. An email of spaces
  // counts as empty; a password of spaces does not.
  emailError_ = email_.trimmed().isEmpty() ? T().pleaseInputEmail() : QString();
  passwordError_ = password_.isEmpty() ? T().pleaseInputPassword() : QString();
  Q_EMIT formChanged();
  if (!emailError_.isEmpty() || !passwordError_.isEmpty()) co_return;
  auto alive = alive_;
  loginRunning_ = true;
  errorText_.clear();
  Q_EMIT stateChanged();
  std::optional<std::string> failure;
  std::string cfToken;
  const auto& base = s_.api->apiBaseUrl();
  if (!base || base->empty()) {
    // Without a panel address, the availability check runs first, and its failure ends the login.
    const bool ok = co_await s_.config->CheckAvailability(false);
    if (!*alive) co_return;
    if (!ok) failure = T().cannotConnectApiHost().toStdString();
  }
  if (!failure && s_.config->ApiUsesPpanelRoutes()) {
    auto site = co_await s_.api->LoadPpanelSiteDataIfNeeded();
    if (!*alive) co_return;
    std::string siteKey;
    if (site && site->is_object()) {
      const Json verify = site->value("verify", Json::object());
      // All three must hold: verify is an object, the login check is on, and its type is
      // Turnstile. Otherwise the key stays empty and no check is shown.
      const bool on = verify.is_object() && verify.value("enable_login_verify", false) &&
                      verify.value("captcha_type", std::string()) == "Turnstile";
      if (on) siteKey = verify.value("turnstile_site_key", std::string());
    }
    siteKey = QString::fromStdString(siteKey).trimmed().toStdString();
    if (!siteKey.empty()) {
      // The login waits for the check's token; Cancel answers none.
      Completer<QString> answer;
      // Stored before the check opens, so that even an immediate token or Cancel reaches this
      // wait.
      securityAnswer_ = answer;
      securityCheck_->setSiteKey(QString::fromStdString(siteKey));
      securityCheck_->setOpen(true);
      Q_EMIT securityCheckRequested(QString::fromStdString(siteKey));
      const std::optional<QString> got = co_await answer.Wait();
      if (!*alive) co_return;
      // From here a late token finds no answer to complete.
      securityAnswer_.reset();
      if (!got || got->isEmpty()) {
        errorText_ = T().securityVerificationRequired();
        loginRunning_ = false;
        Q_EMIT stateChanged();
        co_return;
      }
      cfToken = got->toStdString();
    }
  }
  if (!failure) {
    const std::string email = S(email_.trimmed());
    const std::string password = password_.toStdString();
    // cfToken is empty when no security check was needed.
    auto signingIn = s_.api->Login(email, password, cfToken);
    auto r = co_await std::move(signingIn);
    if (!*alive) co_return;
    if (!r.ok()) failure = r.error();
  }
  if (failure) {
    errorText_ = QString::fromStdString(StripException(*failure));
    loginRunning_ = false;
    Q_EMIT stateChanged();
    co_return;
  }
  // Only after the panel accepted the login, so refused credentials are not stored.
  SaveCredentials();
  auto& c = *s_.container;
  co_await c.NotifierOf(panel::userInfoStateProvider).Fetch();
  if (!*alive) co_return;
  auto sub = co_await s_.api->FetchSubscribeInfoResolvingUrl(false);
  if (!*alive) co_return;
  // A failed subscription request does not undo the sign-in; the state just keeps what it had.
  if (sub.ok()) c.NotifierOf(panel::subscribeInfoStateProvider).UpdateSubscribeInfo(sub.value());
  co_await c.NotifierOf(panel::currencySymbolStateProvider).Refresh(true);
  if (!*alive) co_return;
  CheckinPromptHandled() = false;
  NoticePopupHandled() = false;
  loginRunning_ = false;
  Q_EMIT stateChanged();
  AnnounceSignIn(s_);
  Q_EMIT navigateHome();
}

void LoginModel::SaveCredentials() {
  Preferences& prefs = s_.secure->plain();
  prefs.SetBool("hasLoggedInBefore", true);
  s_.secure->SetString("email", email_.toStdString());
  // The password is kept (in the keyring only) when the user asked for it.
  if (remember_) s_.secure->SetString("password", password_.toStdString());
  else s_.secure->Remove("password");
  prefs.SetBool("autoLogin", autoLogin_);
  prefs.SetBool("rememberAccount", !autoLogin_);
}

void LoginModel::retryConfig() {
  // Stops the pending countdown first, or its timer would start a further load beside this one.
  CancelAutoRetry();
  LoadConfig(true, false);
}

// An automatic load is dropped while another runs; a manual one goes ahead regardless.
QCoro::Task<void> LoginModel::LoadConfig(bool manual, bool silent) {
  if (!manual && loadInFlight_) co_return;
  loadInFlight_ = true;
  auto alive = alive_;
  co_await LoadConfigImpl(manual, silent);
  if (*alive) loadInFlight_ = false;
}

QCoro::Task<void> LoginModel::LoadConfigImpl(bool manual, bool silent) {
  auto alive = alive_;
  if (manual) {
    retryCount_ = 0;
    autoRetrying_ = false;
    countdown_.reset();
  }
  configLoading_ = true;
  // A silent load leaves the ready state and the shown text alone, such as the keyring failure set
  // by Initialize().
  if (!silent || manual) {
    configReady_ = false;
    errorText_.clear();
  }
  // During a manual retry the failed and loading flags are both true until the answer comes.
  if (manual) configFailed_ = true;
  Q_EMIT stateChanged();
  const bool ok = co_await s_.config->CheckAvailability(manual);
  if (!*alive) co_return;
  if (ok) {
    countdown_.reset();
    configFailed_ = false;
    configReady_ = true;
    retryCount_ = 0;
    autoRetrying_ = false;
    configLoading_ = false;
    Q_EMIT stateChanged();
    // The panel may have become reachable only now, so the automatic login gets another chance.
    CheckAndAttemptAutoLogin();
    co_return;
  }
  if (!silent) errorText_ = ErrorMessageForCode();
  configFailed_ = true;
  configReady_ = false;
  configLoading_ = false;
  if (!silent) ScheduleRetry();
  Q_EMIT stateChanged();
}

void LoginModel::ScheduleRetry() {
  if (Gone()) return;
  if (retryTimer_) s_.Timers().Cancel(*retryTimer_);
  retryTimer_.reset();
  // The chain of retries ends here. The count goes back to 0 only on a successful load or a manual
  // retry.
  if (retryCount_ >= kRetryLimit) {
    autoRetrying_ = false;
    errorText_ = (errorText_.isEmpty() ? T().loadingFailed() : errorText_) + QStringLiteral("\n") +
                 T().maxRetriesReached();
    countdown_.reset();
    Q_EMIT stateChanged();
    return;
  }
  // Read before the count goes up, so the first retry waits 2 s and the second 4 s.
  const int wait = RetryWaitSeconds(retryCount_);
  ++retryCount_;
  autoRetrying_ = true;
  countdown_ = wait;
  Q_EMIT stateChanged();
  // Each timer covers one second and Tick() starts the next, so the page can show the countdown.
  retryTimer_ = s_.Timers().Start(Millis(1000), [this] { Tick(); });
}

void LoginModel::Tick() {
  retryTimer_.reset();
  if (Gone() || !autoRetrying_) return;
  // With a wait of 2, the first tick leaves 1 and the second starts the load, so two ticks make 2
  // s.
  if (countdown_.value_or(0) <= 1) {
    countdown_.reset();
    Q_EMIT stateChanged();
    // Neither manual nor silent: the retry count is kept, and a failure leads back to
    // ScheduleRetry() with a longer wait.
    LoadConfig(false, false);
    return;
  }
  *countdown_ -= 1;
  Q_EMIT stateChanged();
  retryTimer_ = s_.Timers().Start(Millis(1000), [this] { Tick(); });
}

void LoginModel::CancelAutoRetry() {
  if (retryTimer_) s_.Timers().Cancel(*retryTimer_);
  retryTimer_.reset();
  countdown_.reset();
  // Tick() checks this flag too, so a tick that still arrives does nothing.
  autoRetrying_ = false;
  Q_EMIT stateChanged();
}

}  // namespace talvane::views
