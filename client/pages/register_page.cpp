/*
 * Carries the registration form from loading the panel's options to the sign-in after success.
 * start() empties the form and begins two tasks, the options load and the clipboard look;
 * UpdateConfigFromData() then decides which fields and checks the form has. submit() runs
 * Register(), which validates, sends, stores the account and signs in, and after a refusal fetches
 * a fresh captcha and reopens the security check where they are in use. The tasks share the form's
 * members and look at the page's alive flag after each wait before they touch them.
 */
#include "client/pages/register_page.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QDebug>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

#include "client/common/async.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/account.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/ppanel.hpp"
#include "client/panel/secure_preferences.hpp"
#include "client/viewkit/session_model.hpp"

namespace talvane::views {

namespace {

bool On(const Json& options, const char* key) {
  const Json& v = panel::At(options, key);
  return v.is_number() && v.get<double>() == 1;
}

QString WithoutInstanceOf(QString text) { return text.remove(QStringLiteral("Instance of ")); }
}  // namespace

RegisterOptions RegisterOptions::Read(const Json& o) {
  RegisterOptions r;
  r.emailCodeRequired = On(o, "is_email_verify");
  r.inviteRequired = On(o, "is_invite_force");
  r.captchaOn = On(o, "enable_register_local_captcha") || On(o, "enable_register_captcha");
  r.turnstileOn = On(o, "enable_register_turnstile");
  const Json& key = panel::At(o, "turnstile_site_key");
  // With no key the text is empty, which keeps turnstileShown() false even when the switch is on.
  r.siteKey = key.is_null() ? std::string() : panel::TextForm(key);
  const Json& list = panel::At(o, "email_whitelist_suffix");
  if (list.is_array())
    for (const Json& e : list) {
      // Empty entries are left out, so the first suffix can serve as the default choice.
      const QString t = e.is_null() ? QString() : QString::fromStdString(panel::TextForm(e));
      if (!t.isEmpty()) r.suffixes.push_back(t);
    }
  return r;
}

RegisterModel::RegisterModel(ViewServices s, QObject* parent)
    : EmailCodeForm(s, parent), securityCheck_(new SecurityCheck(this)) {
  readClipboard = [] {
    auto* cb = QGuiApplication::clipboard();
    return cb ? cb->text() : QString();
  };
  // An empty signal does not clear the token; the resets in start(), UpdateConfigFromData() and
  // Register() do that.
  connect(securityCheck_, &SecurityCheck::token, this, [this](const QString& t) {
    if (!t.isEmpty()) turnstileToken_ = t.toStdString();
  });
}

RegisterModel::~RegisterModel() = default;

void RegisterModel::start() {
  // Comes first, so that the two tasks begun below take their alive flag from the new page life.
  page_.Begin();
  loadingOptions_ = true;
  busy_ = false;
  error_.clear();
  typed_.clear();
  address_.clear();
  localPart_.clear();
  password_.clear();
  invite_.clear();
  code_.clear();
  captcha_.clear();
  emailError_.clear();
  passwordError_.clear();
  inviteError_.clear();
  captchaError_.clear();
  codeError_.clear();
  options_ = {};
  suffix_.reset();
  turnstileToken_.reset();
  captchaId_.reset();
  captchaBytes_.reset();
  Q_EMIT changed();
  Q_EMIT formChanged();
  InitConfig();
  CheckClipboardForInviteCode();
}

void RegisterModel::ShowOptions(const Json& options) {
  page_.Begin();
  error_.clear();
  loadingOptions_ = false;
  const bool captcha = RegisterOptions::Read(options).captchaOn;
  // A copy with both captcha switches off: Read() turns the captcha on if either is set, and the
  // update would then request a picture.
  Json quiet = options;
  // No captcha request here: the tile shows its refresh sign.
  if (captcha) quiet["enable_register_captcha"] = quiet["enable_register_local_captcha"] = 0;
  UpdateConfigFromData(quiet);
  options_.captchaOn = captcha;
  Q_EMIT changed();
}

void RegisterModel::stop() {
  countdown_->Stop();
  securityCheck_->setOpen(false);
  page_.End();
}

void RegisterModel::setEmail(const QString& text) {
  typed_ = text;
  const ComposedEmail e = ComposeEmail(text, options_.suffixes, suffix_);
  localPart_ = e.localPart;
  address_ = e.address;
  Q_EMIT formChanged();
}

void RegisterModel::setSelectedSuffix(const QString& suffix) {
  suffix_ = suffix.isEmpty() ? std::nullopt : std::optional<QString>(suffix);
  if (suffix_) address_ = localPart_.isEmpty() ? QString() : localPart_ + *suffix_;
  Q_EMIT changed();
  Q_EMIT formChanged();
}

QString RegisterModel::captchaImage() const {
  if (!captchaBytes_) return {};
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(QByteArray::fromStdString(*captchaBytes_).toBase64());
}

QCoro::Task<void> RegisterModel::InitConfig() {
  auto alive = page_.alive();
  const auto& base = s_.api->apiBaseUrl();
  // Without a base address the availability check must succeed before the options are asked for;
  // on failure the host's own message is preferred to the general one.
  if (!base || base->empty()) {
    const bool ok = co_await s_.config->CheckAvailability(false);
    if (!*alive) co_return;
    if (!ok) {
      const auto& hostError = s_.config->lastHostError();
      error_ = hostError && !hostError->empty() ? QString::fromStdString(*hostError) : T().cannotConnectApiHost();
      // Cleared on failure as well, since Register() does nothing while it is set.
      loadingOptions_ = false;
      Q_EMIT changed();
      co_return;
    }
  }
  auto fetching = panel::FetchEmailWhitelistConfig(*s_.api, *s_.config);
  auto r = co_await std::move(fetching);
  if (!*alive) co_return;
  if (r.ok()) UpdateConfigFromData(r.value());
  else error_ = WithoutInstanceOf(FormErrorText(r.error()));
  loadingOptions_ = false;
  Q_EMIT changed();
}

void RegisterModel::UpdateConfigFromData(const Json& options) {
  options_ = RegisterOptions::Read(options);
  suffix_ = options_.suffixes.isEmpty() ? std::nullopt : std::optional<QString>(options_.suffixes.front());
  turnstileToken_.reset();
  // The address is composed again, because the user may have typed while the whitelist was still
  // loading.
  const ComposedEmail e = ComposeEmail(typed_, options_.suffixes, suffix_);
  localPart_ = e.localPart;
  address_ = e.address;
  if (turnstileShown()) {
    securityCheck_->setSiteKey(QString::fromStdString(options_.siteKey));
    securityCheck_->setOpen(true);
  }
  Q_EMIT changed();
  Q_EMIT formChanged();
  if (options_.captchaOn) LoadCaptcha();
}

void RegisterModel::loadCaptcha() { LoadCaptcha(); }

QCoro::Task<void> RegisterModel::LoadCaptcha() {
  if (!options_.captchaOn) co_return;
  auto alive = page_.alive();
  auto fetching = panel::FetchPpanelCaptchaGenerate(*s_.api);
  auto r = co_await std::move(fetching);
  if (!*alive) co_return;
  if (r.ok()) {
    // Id and picture are replaced as a pair, since the answer is sent with the id; a failed load
    // leaves the old pair.
    captchaId_ = r.value().id;
    captchaBytes_ = r.value().imageBytes;
  } else {
    error_ = FormErrorText(r.error());
  }
  Q_EMIT changed();
}

QCoro::Task<void> RegisterModel::CheckClipboardForInviteCode() {
  auto alive = page_.alive();
  const QString text = readClipboard ? readClipboard().trimmed() : QString();
  if (text.isEmpty()) co_return;
  const auto code = ExtractInviteCode(text.toStdString());
  if (!code) co_return;
  // The clipboard was read at once but the code goes in half a second later, so the page may be
  // gone by then.
  co_await Sleep(Millis(500), s_.Timers());
  if (!*alive) co_return;
  setInviteCode(QString::fromStdString(*code));
  Q_EMIT snack(T().inviteCodeAutoFilled() + QStringLiteral(": ") + QString::fromStdString(*code));
}

void RegisterModel::sendCode() { SendEmailVerificationCode(); }

QCoro::Task<void> RegisterModel::SendEmailVerificationCode() { co_await SendCode(address_, T().emailInput(), false); }

// Checks every field without stopping at the first fault, so each shows its own message and a
// corrected one loses it.
bool RegisterModel::Validate() {
  const auto email = RegisterEmailError(typed_, !options_.suffixes.isEmpty());
  emailError_ = email.value_or(QString());
  // Seven characters fail and eight pass; the password is not trimmed, whereas a captcha answer of
  // blanks counts as empty.
  passwordError_ = password_.isEmpty()       ? T().pleaseInputPassword()
                   : password_.size() < 8    ? T().passwordInputMustBeAtLeast8Characters()
                                             : QString();
  inviteError_ = options_.inviteRequired && invite_.isEmpty() ? T().inviteCodeInputRequiredDesc() : QString();
  captchaError_ = options_.captchaOn && captcha_.trimmed().isEmpty() ? T().pleaseInputRegisterCaptcha() : QString();
  codeError_ = options_.emailCodeRequired && code_.isEmpty() ? T().pleaseInputEmailCode() : QString();
  Q_EMIT formChanged();
  return emailError_.isEmpty() && passwordError_.isEmpty() && inviteError_.isEmpty() && captchaError_.isEmpty() &&
         codeError_.isEmpty();
}

void RegisterModel::submit() { Register(); }

QCoro::Task<void> RegisterModel::Register() {
  // A second tap during a running attempt is dropped, as is one before the options have told which
  // fields are needed.
  if (busy_ || loadingOptions_) co_return;
  if (!Validate()) co_return;
  auto fail = [this](const QString& text) {
    error_ = text;
    Q_EMIT changed();
  };
  if (options_.emailCodeRequired && code_.isEmpty()) co_return fail(T().pleaseInputEmailCode());
  if (options_.inviteRequired && invite_.isEmpty()) co_return fail(T().inviteCodeInputRequiredDesc());
  if (options_.captchaOn && captcha_.trimmed().isEmpty()) co_return fail(T().pleaseInputRegisterCaptcha());
  // With no id there is no picture the answer could belong to.
  if (options_.captchaOn && !captchaId_) co_return fail(T().captchaLoadFailedRefresh());
  // The condition of turnstileShown(), kept in a local so that the refusal path below judges by
  // the options the attempt was sent with.
  const bool needToken = options_.turnstileOn && !options_.siteKey.empty();
  if (needToken && (!turnstileToken_ || QString::fromStdString(*turnstileToken_).trimmed().isEmpty()))
    co_return fail(T().pleaseCompleteHumanVerification());
  auto alive = page_.alive();
  // Set after the last early return, so those leave the form usable, and before the first wait, so
  // a second tap cannot slip in.
  busy_ = true;
  error_.clear();
  Q_EMIT changed();
  panel::RegisterRequest q;
  q.email = address_.toStdString();
  q.password = password_.toStdString();
  q.inviteCode = invite_.toStdString();
  if (options_.emailCodeRequired) q.emailCode = code_.toStdString();
  if (options_.captchaOn) {
    q.captchaId = captchaId_;
    q.captchaAnswer = captcha_.trimmed().toStdString();
  }
  if (turnstileToken_) q.turnstileToken = QString::fromStdString(*turnstileToken_).trimmed().toStdString();
  auto registering = panel::Register(*s_.api, q);
  auto r = co_await std::move(registering);
  if (!*alive) co_return;
  if (!r.ok()) {
    error_ = FormErrorText(r.error());
    Q_EMIT changed();
    // The form stays busy until the new picture is in. If this load fails, its message replaces
    // the refusal's.
    if (options_.captchaOn) co_await LoadCaptcha();
    if (!*alive) co_return;
    if (needToken) {
      // A token is spent by the refused attempt: the check runs again.
      turnstileToken_.reset();
      securityCheck_->setOpen(true);
    }
    busy_ = false;
    Q_EMIT changed();
    co_return;
  }
  // The login page remembers the account without signing in by itself.
  s_.secure->SetString("email", q.email);
  s_.secure->SetString("password", q.password);
  s_.secure->plain().SetBool("autoLogin", false);
  s_.secure->plain().SetBool("rememberAccount", true);
  // The account exists by now and its data is stored, so a failed sign-in shows its error without
  // undoing the registration.
  co_await AutoLogin(alive);
  // navigateHome() may have taken the page away meanwhile.
  if (!*alive) co_return;
  busy_ = false;
  Q_EMIT changed();
}

// Takes the flag of the attempt that calls it, so both stop with the same page life; on failure
// Register() clears busy_.
QCoro::Task<void> RegisterModel::AutoLogin(std::shared_ptr<bool> alive) {
  auto signingIn = s_.api->Login(address_.toStdString(), password_.toStdString());
  auto r = co_await std::move(signingIn);
  if (!*alive) co_return;
  if (!r.ok()) {
    error_ = FormErrorText(r.error());
    Q_EMIT changed();
    co_return;
  }
  AnnounceSignIn(s_);
  Q_EMIT navigateHome();
}

}  // namespace talvane::views
