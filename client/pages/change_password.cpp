/*
 * Runs the change of the account password from the typed fields to the return to the start route.
 * open() resets the form, submit() validates it and sends the change to the panel, and a success
 * then clears the local session, deletes the subscription profile and navigates away. The
 * coroutine can outlast the page, so it checks the page's life flag after each wait. A refused
 * change keeps the page and its fields as they are.
 */
#include "client/pages/change_password.hpp"

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/common_print.hpp"
#include "client/panel/account.hpp"
#include "client/panel/api_service.hpp"
#include "client/providers/group_providers.hpp"

namespace talvane::views {

QCoro::Task<void> DropSubscriptionProfile(ViewServices s) {
  bool found = false;
  for (const auto& p : s.container->Read(providers::profilesProvider)) found = found || p.id == kSubscriptionProfileId;
  if (!found) {
    if (s.actions) s.actions->UpdateTray();
    co_return;
  }
  std::optional<std::string> failure;
  try {
    co_await s.actions->DeleteProfile(kSubscriptionProfileId);
  } catch (const std::exception& e) {
    // The error is kept as text and not passed on, so a failed deletion still reaches the tray
    // update and does not stop the caller's sign-out.
    failure = e.what();
  }
  if (failure) CommonPrint::Instance().Log("清除订阅配置失败: " + *failure, LogLevel::kWarning);
  else CommonPrint::Instance().Log("已清除订阅配置文件");
  s.actions->UpdateTray();
}

void ChangePasswordModel::Set(QString& field, const QString& v) {
  if (field == v) return;
  field = v;
  Q_EMIT changed();
}

void ChangePasswordModel::open() {
  // Begins a new page life before the fields are cleared; passwords and messages from an earlier
  // visit must not show up again.
  page_.Begin();
  busy_ = false;
  current_.clear();
  new_.clear();
  confirm_.clear();
  currentError_.clear();
  newError_.clear();
  confirmError_.clear();
  Q_EMIT changed();
  Q_EMIT shownChanged();
}

void ChangePasswordModel::close() {
  // Signals only when End() reports true, so a repeated close() stays silent.
  if (page_.End()) Q_EMIT shownChanged();
}

bool ChangePasswordModel::Validate() {
  // All three fields are checked on each submit, so their messages appear together. The length
  // counts UTF-16 units of the untrimmed text: "abcde" with 5 is refused, and six spaces pass.
  currentError_ = current_.isEmpty() ? T().pleaseInputCurrentPassword() : QString();
  newError_ = new_.isEmpty()       ? T().pleaseInputNewPassword()
              : new_.size() < 6    ? T().passwordLengthCannotBeLessThan6()
                                   : QString();
  confirmError_ = confirm_.isEmpty() ? T().confirmNewPassword()
                  : confirm_ != new_ ? T().inputNewPasswordAgainError()
                                     : QString();
  Q_EMIT changed();
  return currentError_.isEmpty() && newError_.isEmpty() && confirmError_.isEmpty();
}

void ChangePasswordModel::submit() { HandleSubmit(); }

QCoro::Task<void> ChangePasswordModel::HandleSubmit() {
  // busy_ is tested first, so a second click during a request neither sends again nor changes the
  // messages.
  if (busy_ || !Validate()) co_return;
  auto alive = page_.alive();
  busy_ = true;
  Q_EMIT changed();
  auto changing = panel::ChangePassword(*s_.api, current_.toStdString(), new_.toStdString());
  auto r = co_await std::move(changing);
  if (!*alive) co_return;
  if (!r.ok()) {
    busy_ = false;
    Q_EMIT changed();
    Q_EMIT snack(QString::fromStdString(r.error()));
    co_return;
  }
  Q_EMIT snack(T().changePasswordSuccess());
  // Signed out everywhere but at the panel: the next start asks for the
  // new password.
  s_.api->ClearLocalPanelSession();
  // Runs after the session is cleared, and its own failures are only logged, so the sign-out is
  // finished either way.
  co_await DropSubscriptionProfile(s_);
  // Deleting the profile was another wait in which the page may have closed; in that case there is
  // no navigation.
  if (!*alive) co_return;
  busy_ = false;
  close();
  Q_EMIT navigateRequested(QStringLiteral("/"));
}

}  // namespace talvane::views
