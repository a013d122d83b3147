/*
 * Builds invite links, QR images and checked transfer amounts, and runs the page model that loads,
 * creates and shares invite codes and moves commission. open() resets the page and starts
 * FetchData, which fills invite_ and user_ together; the getters turn these into display text and
 * changed() makes the view read them again. Panel calls are coroutines that copy the page's alive
 * flag before waiting and test it before they write members afterwards. Withdrawal and transfer
 * share one path: LetThrough admits the click and sets busy, a dialog collects input, the confirm
 * step submits, and the cancel method clears busy.
 */
#include "client/fragments/invite_code_page.hpp"

#include <QtCore/QBuffer>
#include <QtCore/QDateTime>
#include <QtCore/QSaveFile>
#include <QtCore/QUrl>
#include <QtGui/QPainter>

#include <regex>

#include <qcoro/qcorotimer.h>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/ppanel.hpp"
#include "client/viewkit/qr.hpp"
#include "client/viewkit/money.hpp"
#include "client/viewkit/session_model.hpp"

namespace talvane::views {

namespace {

// Smallest gap between two admitted presses of one money action. Withdrawal and transfer each have
// a Guard of their own, so one does not hold up the other.
constexpr auto kMoneyGuard = std::chrono::seconds(2);
constexpr auto kCreateGuard = std::chrono::seconds(3);
// The square is the QR side plus the frame on both sides, 200 + 2 * 16 = 232, so these values must
// change together.
constexpr int kQrSquare = 232, kQrFrame = 16, kQrSide = 200, kQrMargin = 10;

QString TimeText(int64_t at) {
  return QDateTime::fromMSecsSinceEpoch(panel::UnixEpochToMillis(at)).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

std::vector<std::string> Split(const std::string& s, char by) {
  // Starting with one empty piece means n separators give n + 1 pieces and out.back() is valid
  // from the first character. Empty pieces are kept: "a//b" gives "a", "" and "b".
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == by) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The first three pieces of the address, without a trailing "/".
std::string FirstThreePieces(const std::string& base) {
  // An address with a scheme splits into the scheme with its colon, an empty piece and the host,
  // so joining three pieces keeps scheme, host and port and drops the path.
  const auto pieces = Split(base, '/');
  std::string joined;
  for (size_t i = 0; i < pieces.size() && i < 3; ++i) joined += (i ? "/" : "") + pieces[i];
  if (EndsWith(joined, "/")) joined.pop_back();
  return joined;
}

}  // namespace

// A configured link wins over the API address, and without either the bare code is returned. The
// ppanel flag changes both the route and the parameter name, but a configured link keeps its own
// route.
std::string GenerateInviteLink(const panel::RemoteConfig* config, bool ppanel,
                               const std::optional<std::string>& apiBase, const std::string& code) {
  const std::string param = ppanel ? "invite" : "code";
  const std::string route = ppanel ? "auth" : "register";
  if (config && !config->inviteLink.empty()) {
    const std::string& link = config->inviteLink;
    // A link that already names the parameter, or ends in "=", is taken as a prefix that waits for
    // the code, so nothing but the code is added.
    if (link.find("code=") != std::string::npos || link.find("invite=") != std::string::npos || EndsWith(link, "="))
      return link + code;
    // With param "code" and code "AB", a link ending in "join" gets "?code=AB", and one ending in
    // "join?x=1" gets "&code=AB".
    return link + (link.find('?') != std::string::npos ? "&" : "?") + param + "=" + code;
  }
  if (!apiBase || apiBase->empty()) return code;
  const std::string tail = "#/" + route + "?" + param + "=" + code;
  const QUrl url(Q(*apiBase), QUrl::StrictMode);
  if (!url.isValid()) {
    // Fewer than three pieces cannot hold scheme and host, so no link is built from such an
    // address.
    if (Split(*apiBase, '/').size() < 3) return code;
    return FirstThreePieces(*apiBase) + "/" + tail;
  }
  // The link is rebuilt from scheme, host and port, which drops the API path. port() is -1 when
  // the address names none, and then no port is written.
  if (!url.host().isEmpty()) {
    const QString scheme = url.scheme().isEmpty() ? QStringLiteral("https") : url.scheme();
    QString origin = scheme + QStringLiteral("://") + url.host();
    if (url.port() != -1) origin += QStringLiteral(":") + QString::number(url.port());
    return origin.toStdString() + "/" + tail;
  }
  // Reached when the address parses but has no host, as when the scheme is missing and QUrl reads
  // the whole text as a path.
  return FirstThreePieces(*apiBase) + "/" + tail;
}

std::optional<std::string> InviteCopyText(const panel::RemoteConfig* config, bool ppanel, const std::string& code) {
  if (!config) return std::nullopt;
  if (config->inviteLink.empty()) return code;
  // The API address can be left out because inviteLink is not empty here, so GenerateInviteLink
  // returns before it looks at it.
  return GenerateInviteLink(config, ppanel, std::nullopt, code);
}

QImage InviteQrSquare(const std::string& text, const QColor& dark, const QColor& light) {
  const auto modules = QrModules(text);
  if (!modules) return {};
  // The whole square is filled with the light colour first, so frame and margin need no drawing of
  // their own and just the dark modules are painted.
  QImage image(kQrSquare, kQrSquare, QImage::Format_RGB32);
  image.fill(light);
  QPainter painter(&image);
  const int n = static_cast<int>(modules->size());
  const int origin = kQrFrame + kQrMargin, side = kQrSide - 2 * kQrMargin;
  // Whole-pixel module edges: square modules without seams.
  auto edge = [&](int i) { return origin + (i * side + n / 2) / n; };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if ((*modules)[y][x]) painter.fillRect(QRect(QPoint(edge(x), edge(y)), QPoint(edge(x + 1) - 1, edge(y + 1) - 1)), dark);
  return image;
}

// Works on the digits instead of a floating-point value, so the comparison with the balance is
// exact. Exactly one of cents and errorKey carries the answer.
TransferAmount CheckTransferAmount(const std::string& text, int64_t commissionCents) {
  static const std::regex number("^([+-]?)([0-9]*)(?:\\.([0-9]*))?$");
  std::smatch m;
  const std::string t = panel::Trim(text);
  // The pattern lets both digit groups be empty, so "5." and ".5" pass, while "", "+" and "." are
  // caught by the length test.
  if (!std::regex_match(t, m, number) || (m[2].length() == 0 && m[3].length() == 0)) return {std::nullopt, "pleaseInputAmount"};
  const std::string whole = m[2].str(), fraction = m[3].str();
  // Fifteen digits times 100 stays far inside int64_t; this limit is what keeps std::stoll from
  // throwing and the product from overflowing.
  if (whole.size() > 15) return {std::nullopt, "amountMoreThanBalance"};
  // Exact on the decimal text: whole cents, then what lies below a cent.
  int64_t cents = (whole.empty() ? 0 : std::stoll(whole)) * 100;
  // A missing digit counts as 0: "12.3" becomes 1200 + 30 + 0 = 1230 cents.
  for (size_t i = 0; i < 2; ++i) cents = cents + (i < fraction.size() ? (fraction[i] - '0') * (i == 0 ? 10 : 1) : 0);
  const std::string below = fraction.size() > 2 ? fraction.substr(2) : std::string();
  // Tells "12.340", which is exactly 1234 cents, from "12.344", which is a little more.
  const bool belowCent = below.find_first_not_of('0') != std::string::npos;
  if (m[1].str() == "-" || (cents == 0 && !belowCent)) return {std::nullopt, "pleaseInputAmount"};
  // Compared before rounding, so "12.344" is refused against a balance of 1234 although it would
  // round down to it. Rounding up afterwards cannot pass the balance either, since cents is then
  // below it.
  if (cents > commissionCents || (cents == commissionCents && belowCent)) return {std::nullopt, "amountMoreThanBalance"};
  if (!below.empty() && below[0] >= '5') ++cents;
  // Catches amounts that round away: "0.004" gets past the zero test above but ends at 0 cents,
  // while "0.005" ends at 1.
  if (cents <= 0) return {std::nullopt, "pleaseInputAmount"};
  return {cents, ""};
}

InviteModel::InviteModel(ViewServices s, QObject* parent) : PageModel(s, parent) {}

// A SaveQr still waiting holds its own reference to this flag, so it can read it after the model
// is gone and stop.
InviteModel::~InviteModel() { *qrAlive_ = false; }

void InviteModel::open() {
  page_.Begin();
  loading_ = true;
  error_.clear();
  invite_.reset();
  user_.reset();
  records_.reset();
  recordsError_.clear();
  recordsLoading_ = false;
  tab_ = 0;
  // Fresh guards forget the last press, so the money pause does not carry over to a reopened page.
  // lastCreate_ is not reset, so the pause between code creations does.
  withdraw_ = transfer_ = Guard{};
  withdrawOpen_ = transferOpen_ = withdrawSubmitting_ = transferSubmitting_ = false;
  closeQr();
  Q_EMIT shownChanged();
  Q_EMIT changed();
  FetchData();
}

void InviteModel::close() {
  if (!page_.End()) return;
  *qrAlive_ = false;
  withdraw_.busy = transfer_.busy = false;
  withdrawOpen_ = transferOpen_ = false;
  qrCode_.clear();
  Q_EMIT shownChanged();
  Q_EMIT changed();
}

void InviteModel::ShowLoaded(panel::InviteCodeResponse invite, panel::UserInfo user) {
  if (!page_.shown()) page_.Begin();
  invite_ = std::move(invite);
  user_ = std::move(user);
  loading_ = false;
  error_.clear();
  Q_EMIT shownChanged();
  Q_EMIT changed();
}

void InviteModel::ShowRecords(panel::CommissionRecordsResponse records) {
  records_ = std::move(records);
  recordsLoading_ = false;
  recordsError_.clear();
  Q_EMIT changed();
}

void InviteModel::ShowWithdraw(QStringList methods) {
  methods_ = std::move(methods);
  methodIndex_ = 0;
  account_.clear();
  accountError_.clear();
  withdrawSubmitting_ = false;
  withdrawOpen_ = true;
  Q_EMIT changed();
}

QString InviteModel::symbol() const { return Q(panel::CurrentCurrencySymbol()); }
QString InviteModel::balance() const { return Q(MoneyText(user_ ? user_->balance : 0)); }
QString InviteModel::commissionBalance() const { return Q(MoneyText(user_ ? user_->commissionBalance : 0)); }

QStringList InviteModel::stats() const {
  // A short list shows 0 where a number is missing.
  auto at = [this](size_t i) -> int64_t { return invite_ && i < invite_->stat.size() ? invite_->stat[i] : 0; };
  // The display order differs from the panel's: a list of 4, 1500, 300, 10 is shown as 4, 10%,
  // then the money texts of 1500 and 300.
  return {QString::number(at(0)), QString::number(at(3)) + QStringLiteral("%"), Q(MoneyText(at(1))), Q(MoneyText(at(2)))};
}

QVariantList InviteModel::codes() const {
  QVariantList out;
  if (!invite_) return out;
  for (const auto& c : invite_->codes)
    out.push_back(QVariantMap{{QStringLiteral("id"), QVariant::fromValue<qint64>(c.id)},
                              {QStringLiteral("code"), Q(c.code)},
                              {QStringLiteral("createdAt"), TimeText(c.createdAt)}});
  return out;
}

QVariantList InviteModel::records() const {
  QVariantList out;
  if (!records_) return out;
  for (const auto& r : records_->data)
    out.push_back(QVariantMap{{QStringLiteral("id"), QVariant::fromValue<qint64>(r.id)},
                              {QStringLiteral("createdAt"), TimeText(r.createdAt)},
                              {QStringLiteral("orderAmount"), Q(MoneyText(r.orderAmount))},
                              {QStringLiteral("getAmount"), Q(MoneyText(r.getAmount))}});
  return out;
}

void InviteModel::setTab(int tab) {
  // Choosing the current tab again does nothing, so after a failed load the records are retried by
  // leaving the tab and coming back, or through loadRecords().
  if (tab == tab_) return;
  tab_ = tab;
  Q_EMIT changed();
  // The records are loaded when first wanted, and again after a failure.
  if (tab_ == 1 && !records_ && !recordsLoading_) FetchCommissionRecords();
}

void InviteModel::refresh() {
  if (loading_ || recordsLoading_) return;
  FetchData();
  // Records are reloaded only if they were loaded before; otherwise setTab fetches them on first
  // use. The two loads run side by side, since neither task is awaited.
  if (records_) FetchCommissionRecords();
}

QCoro::Task<void> InviteModel::FetchData() {
  auto alive = page_.alive();
  if (!*alive) co_return;
  loading_ = true;
  error_.clear();
  Q_EMIT changed();
  std::string failure;
  auto invite = co_await panel::FetchInviteCodes(*s_.api);
  // user is set only when both calls succeed, so it doubles as the success mark below. A failure
  // leaves the data already held in place and adds the error text.
  std::optional<panel::UserInfo> user;
  if (invite.ok()) {
    auto u = co_await s_.api->FetchUserInfo();
    if (u.ok()) user = u.value();
    else failure = u.error();
  } else {
    failure = invite.error();
  }
  if (!*alive) co_return;
  if (user) {
    invite_ = invite.value();
    user_ = user;
    loading_ = false;
    Q_EMIT changed();
    co_return;
  }
  // An expired session leads to the login page and sets no error text.
  if (panel::IsSessionInvalidApiError(failure)) {
    co_await s_.api->NavigateToLoginAfterSessionExpired();
    co_return;
  }
  error_ = Q(StripException(failure));
  loading_ = false;
  Q_EMIT changed();
}

QCoro::Task<void> InviteModel::FetchCommissionRecords() {
  auto alive = page_.alive();
  if (!*alive) co_return;
  recordsLoading_ = true;
  recordsError_.clear();
  Q_EMIT changed();
  auto r = co_await panel::FetchCommissionDetails(*s_.api);
  if (!*alive) co_return;
  if (r.ok()) records_ = r.value();
  else recordsError_ = Q(StripException(r.error()));
  recordsLoading_ = false;
  Q_EMIT changed();
}

QCoro::Task<void> InviteModel::CreateCode() {
  auto alive = page_.alive();
  const auto at = now();
  // The pause counts from the last admitted press, whether or not its request succeeded. After a
  // press at 0 s, one at 2 s is refused and one at 3 s passes; the refused one does not restart
  // the pause.
  if (lastCreate_ && at - *lastCreate_ < kCreateGuard) {
    Q_EMIT snack(T().createInviteCodeBusy(), QString(), false);
    co_return;
  }
  lastCreate_ = at;
  if (!*alive) co_return;
  loading_ = true;
  error_.clear();
  Q_EMIT changed();
  auto r = co_await panel::CreateInviteCode(*s_.api);
  if (!*alive) co_return;
  if (!r.ok()) {
    const QString text = Q(StripException(r.error()));
    error_ = text;
    loading_ = false;
    Q_EMIT changed();
    Q_EMIT snack(T().createInviteCodeFailed() + QStringLiteral(": ") + text, QStringLiteral("error"), false);
    co_return;
  }
  // Awaited so that the new code is in the list before the success notice. loading_ stays true
  // from the creation request until this reload ends.
  co_await FetchData();
  if (!*alive) co_return;
  Q_EMIT snack(T().createInviteCodeSuccess(), QString(), false);
}

void InviteModel::copyCode(const QString& code) {
  // The local pointer keeps the configuration alive while its raw pointer is in use.
  auto config = s_.config ? s_.config->currentConfig() : nullptr;
  const auto text = InviteCopyText(config.get(), s_.api->IsPpanel(), code.toStdString());
  if (!text) {
    Q_EMIT snack(T().copyInviteCodeFailed() + QStringLiteral(": ") + T().cannotGetConfigError(), QStringLiteral("error"),
                 false);
    return;
  }
  if (copyText) copyText(Q(*text));
  Q_EMIT snack(T().copyInviteCodeSuccess(), QString(), false);
}

void InviteModel::showQr(const QString& code) {
  auto config = s_.config ? s_.config->currentConfig() : nullptr;
  *qrAlive_ = false;
  // A new flag for every dialog: a SaveQr begun for an earlier code still holds the old one, now
  // false, and stops instead of saving the new code under the wrong dialog.
  qrAlive_ = std::make_shared<bool>(true);
  qrCode_ = code;
  qrLink_ = Q(GenerateInviteLink(config.get(), s_.api->IsPpanel(), s_.api->apiBaseUrl(), code.toStdString()));
  Q_EMIT changed();
}

void InviteModel::closeQr() {
  *qrAlive_ = false;
  // The flag is lowered before this test, but the view is told only if a dialog was open, so
  // open() can call this freely.
  if (qrCode_.isEmpty()) return;
  qrCode_.clear();
  qrLink_.clear();
  Q_EMIT changed();
}

QString InviteModel::qrImage(const QColor& dark, const QColor& light) const {
  const QImage image = InviteQrSquare(qrLink_.toStdString(), dark, light);
  if (image.isNull()) return {};
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// The colours are taken by value because the coroutine outlives the references that saveQr() was
// given.
QCoro::Task<void> InviteModel::SaveQr(QColor dark, QColor light) {
  auto alive = page_.alive();
  auto dialog = qrAlive_;
  co_await QCoro::sleepFor(std::chrono::milliseconds(100));
  if (!*alive || !*dialog) co_return;
  // The picture is encoded before the picker opens, so what gets written is the code that was on
  // show at the press.
  QImage image = InviteQrSquare(qrLink_.toStdString(), dark, light);
  if (image.isNull()) {
    // The error square: the frame's colour without a code.
    image = QImage(kQrSquare, kQrSquare, QImage::Format_RGB32);
    image.fill(light);
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  const std::string name = "invite_code_" + qrCode_.toStdString() + ".png";
  auto picking = s_.actions->PickSavePath(name);
  const std::optional<std::string> path = co_await std::move(picking);
  // The picker can stay open for long, so both flags are tested again. closeQr() then clears
  // qrCode_, which is why the file name was built earlier.
  if (!*alive || !*dialog) co_return;
  closeQr();
  // Leaving the picker without a path is reported with the same failure text as a failed save.
  if (!path) {
    Q_EMIT snack(T().save() + QStringLiteral("失败"), QStringLiteral("error"), false);
    co_return;
  }
  // QSaveFile writes to a temporary file and replaces the target in commit(), so a failed or short
  // write leaves an existing file untouched.
  QSaveFile file(Q(*path));
  if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit()) {
    Q_EMIT snack(T().save() + QStringLiteral("失败: ") + file.errorString(), QStringLiteral("error"), false);
    co_return;
  }
  Q_EMIT snack(T().save() + QStringLiteral("成功"), QString(), false);
}

bool InviteModel::LetThrough(Guard& guard) {
  const auto at = now();
  // Tested before busy, so a quick second press gets the notice, while a later press during a
  // running action is dropped silently. Whoever gets true must see to it that busy is cleared
  // again.
  if (guard.last && at - *guard.last < kMoneyGuard) {
    Q_EMIT snack(T().operationTooFrequent(), QString(), true);
    return false;
  }
  if (guard.busy) return false;
  guard.last = at;
  guard.busy = true;
  Q_EMIT changed();
  return true;
}

QCoro::Task<void> InviteModel::WithdrawClicked() {
  auto alive = page_.alive();
  if (!LetThrough(withdraw_)) co_return;
  auto r = co_await s_.api->FetchWithdrawConfig();
  if (!*alive) co_return;
  // Kept apart from an empty method list: a failure is shown as an error, while a panel that
  // offers no methods gets a plain notice that withdrawal is disabled.
  std::optional<QString> failure;
  QStringList methods;
  if (!r.ok()) {
    failure = Q(StripException(r.error()));
  } else if (const Json& list = panel::At(r.value(), "withdraw_methods"); !list.is_array()) {
    failure = T().getWithdrawConfigFailedFormatError();
  } else {
    for (const auto& m : list) methods.push_back(Q(panel::TextForm(m)));
  }
  if (failure || methods.isEmpty()) {
    withdraw_.busy = false;
    Q_EMIT changed();
    Q_EMIT snack(failure ? T().getWithdrawConfigFailed() + QStringLiteral(":") + *failure : T().disableWithdraw(),
                 failure ? QStringLiteral("error") : QString(), false);
    co_return;
  }
  // busy stays set while the dialog is open; cancelWithdraw() or closing the page clears it.
  ShowWithdraw(methods);
}

void InviteModel::selectMethod(int index) {
  if (index < 0 || index >= methods_.size()) return;
  methodIndex_ = index;
  accountError_.clear();
  Q_EMIT changed();
}

void InviteModel::setAccount(const QString& text) {
  // Stops at an unchanged text, so a bound input field writing its value back does not erase
  // accountError_ or signal again.
  if (text == account_) return;
  account_ = text;
  accountError_.clear();
  Q_EMIT changed();
}

void InviteModel::cancelWithdraw() {
  // A running submission cannot be cancelled, since its result is still to come.
  if (withdrawSubmitting_ || !withdrawOpen_) return;
  withdrawOpen_ = false;
  account_.clear();
  withdraw_.busy = false;
  Q_EMIT changed();
}

QCoro::Task<void> InviteModel::ConfirmWithdraw() {
  auto alive = page_.alive();
  if (withdrawSubmitting_ || !withdrawOpen_) co_return;
  const std::string account = panel::Trim(account_.toStdString());
  if (account.empty()) {
    accountError_ = T().pleaseInputCollectionAccount();
    Q_EMIT changed();
    co_return;
  }
  withdrawSubmitting_ = true;
  accountError_.clear();
  Q_EMIT changed();
  const std::string method = methods_.value(methodIndex_).toStdString();
  auto r = co_await panel::SubmitWithdraw(*s_.api, account, method);
  // The dialog may have been shut by close() during the call; its result then belongs to nothing
  // on screen.
  if (!*alive || !withdrawOpen_) co_return;
  // Must come before cancelWithdraw(), which returns at once while this is true and would leave
  // the dialog open and busy.
  withdrawSubmitting_ = false;
  if (r.ok() && r.value()) {
    cancelWithdraw();
    Q_EMIT snack(T().withdrawSubmit(), QString(), false);
    FetchData();
    co_return;
  }
  // On failure the dialog stays open with the typed account, so the user can try again.
  Q_EMIT changed();
  Q_EMIT snack(r.ok() ? T().withdrawFailed() : T().withdrawFailed() + QStringLiteral(":") + Q(StripException(r.error())),
               QStringLiteral("error"), false);
}

QCoro::Task<void> InviteModel::TransferClicked() {
  if (!LetThrough(transfer_)) co_return;
  amount_.clear();
  transferSubmitting_ = false;
  transferOpen_ = true;
  Q_EMIT changed();
}

void InviteModel::setAmount(const QString& text) {
  if (text == amount_) return;
  amount_ = text;
  Q_EMIT changed();
}

void InviteModel::cancelTransfer() {
  if (transferSubmitting_ || !transferOpen_) return;
  transferOpen_ = false;
  amount_.clear();
  transfer_.busy = false;
  Q_EMIT changed();
}

QCoro::Task<void> InviteModel::ConfirmTransfer() {
  auto alive = page_.alive();
  if (transferSubmitting_ || !transferOpen_) co_return;
  // Without user data the balance counts as 0, so a positive amount is refused as more than the
  // balance.
  const TransferAmount checked = CheckTransferAmount(amount_.toStdString(), user_ ? user_->commissionBalance : 0);
  if (!checked.cents) {
    Q_EMIT snack(checked.errorKey == "amountMoreThanBalance" ? T().amountMoreThanBalance() : T().pleaseInputAmount(),
                 QStringLiteral("error"), false);
    co_return;
  }
  transferSubmitting_ = true;
  Q_EMIT changed();
  auto r = co_await panel::TransferCommission(*s_.api, *checked.cents);
  if (!*alive || !transferOpen_) co_return;
  // Lowered first for the same reason as in ConfirmWithdraw: cancelTransfer() does nothing during
  // a submission.
  transferSubmitting_ = false;
  if (r.ok() && r.value()) {
    cancelTransfer();
    Q_EMIT snack(T().transferSuccess(), QString(), false);
    FetchData();
    co_return;
  }
  Q_EMIT changed();
  Q_EMIT snack(r.ok() ? T().transferFailed() : T().transferFailed() + QStringLiteral(": ") + Q(StripException(r.error())),
               QStringLiteral("error"), false);
}

}  // namespace talvane::views
