#include "client/views/renew.hpp"

#include <exception>
#include <vector>

#include "client/common/async.hpp"
#include "client/common/qt_text.hpp"
#include "client/common/told.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/common_print.hpp"
#include "client/models/panel_url.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/panel_state.hpp"
#include "client/providers/group_providers.hpp"
#include "client/views/home_model.hpp"

namespace talvane::views {

namespace {

// What the tries so far met: the first failure's text, which the notice
// names beside the general one, and whether the core refused what was
// downloaded (another address would deliver the same text, so none is tried).
struct Tries {
  std::string cause;
  bool refused = false;
};

QCoro::Task<std::optional<Profile>> TryUpdate(AppActions* actions, Profile profile, std::string url, Tries* tries) {
  if (tries->refused) co_return std::nullopt;
  Print("尝试使用订阅URL更新配置: " + url);
  std::optional<Profile> out;
  std::string failure;
  bool told = false;
  try {
    out = co_await actions->UpdateProfile(profile, url, kProfileDownloadLimit, false);
  } catch (const ProfileRefused& e) {
    failure = e.what();
    tries->refused = true;
    told = true;
  } catch (...) {
    failure = ErrorText(std::current_exception());
    told = WasTold(std::current_exception());
  }
  if (!out) {
    if (!told) Print("使用订阅URL更新失败: " + failure);
    if (tries->cause.empty()) tries->cause = failure;
    co_return std::nullopt;
  }
  Print("使用订阅URL更新成功");
  const std::string replaced = ReplaceSubscribeUrlDomain(url);
  if (!replaced.empty() && replaced != url) out->url = replaced;
  co_return out;
}

std::optional<Profile> Stored(state::Container& c) {
  for (const auto& p : c.Read(providers::profilesProvider))
    if (p.id == kSubscriptionProfileId) return p;
  return std::nullopt;
}

QCoro::Task<void> ApplyAndShowSuccess(ViewServices s, Profile profile, ShowMessage show) {
  // Over the profile as it is now: choices made during the download stay.
  if (auto stored = Stored(*s.container)) profile = WithDownload(std::move(*stored), profile);
  s.actions->SetCurrentProfileId(kSubscriptionProfileId);
  co_await s.actions->PutProfile(profile);
  co_await s.actions->ApplyProfile(false);
  co_await Sleep(Millis(50), s.Timers());
  show(T().updateNodeSubscriptionSuccess().toStdString(), MessageKind::kSuccess);
}

// The panel's failure as the notice names it: without the notice's own
// opening words, which the panel client's text may already begin with.
QString PanelCause(const std::string& e) {
  const std::string opening = T().getSubscribeInfoFailedWithError(QString()).toStdString();
  return Q(!opening.empty() && e.rfind(opening, 0) == 0 ? e.substr(opening.size()) : e);
}

// Where the kept profile can be fetched without the panel: its stored
// address, then the subscription's own one from the panel's last answer
// (the stored one names the panel's host once the domain was moved there).
std::vector<std::string> LocalAddresses(state::Container& c, const Profile& profile) {
  std::vector<std::string> out{profile.url};
  c.NotifierOf(panel::subscribeInfoStateProvider).RestoreFromCache();
  const auto& cached = c.Read(panel::subscribeInfoStateProvider);
  const std::string own = cached && cached->subscribeUrl ? utils::Trimmed(*cached->subscribeUrl) : "";
  if (!own.empty() && own != profile.url) out.push_back(own);
  return out;
}

// The kept profile fetched again while the panel cannot be asked; when no
// address gave it, the failure of the last, the subscription's own host.
QCoro::Task<std::optional<std::string>> UpdateLocally(ViewServices s, Profile profile, ShowMessage show) {
  std::optional<std::string> lastError;
  for (const std::string& url : LocalAddresses(*s.container, profile)) {
    Print("尝试使用订阅URL更新配置: " + url);
    std::optional<Profile> updated;
    try {
      updated = co_await s.actions->UpdateProfile(profile, url, kProfileDownloadLimit, false);
    } catch (...) {
      const std::string e = ErrorText(std::current_exception());
      if (!WasTold(std::current_exception())) Print("使用订阅URL更新失败: " + e);
      lastError = e;
      continue;
    }
    // The profile keeps its stored address.
    updated->url = profile.url;
    co_await ApplyAndShowSuccess(s, *updated, show);
    co_return std::nullopt;
  }
  co_return lastError;
}

std::string WithCause(const QString& text, const std::string& cause) {
  return text.toStdString() + (cause.empty() ? "" : " (" + cause + ")");
}

QCoro::Task<void> Renew(ViewServices s, ShowMessage show) {
  if (!s.api) throw std::runtime_error("no panel client");
  SetPanelBaseUrl(s.api->apiBaseUrl());
  auto record = co_await s.api->FetchSubscribeInfoResolvingUrl(true);
  const Profile profile = Stored(*s.container).value_or(NewSubscriptionProfile(""));
  if (!record.ok()) {
    const std::string e = record.error();
    if (panel::IsSessionInvalidApiError(e)) co_return;
    if (profile.url.empty()) {
      show(T().getSubscribeInfoFailedWithError(PanelCause(e)).toStdString(), MessageKind::kError);
      co_return;
    }
    // The panel's failure, once; each address tried says its own.
    Print(T().panelFailedUpdatingFromStoredUrl(Q(e)).toStdString());
    std::optional<std::string> localError;
    try {
      localError = co_await UpdateLocally(s, profile, show);
    } catch (...) {
      localError = ErrorText(std::current_exception());
    }
    if (localError)
      show(T().getSubscribeFailedWithLocalUpdateFailed(PanelCause(e), Q(*localError)).toStdString(), MessageKind::kError);
    // Downloaded from the subscription's own address, not taken from a file.
    else show(T().updatedFromStoredUrlPanelFailed().toStdString(), MessageKind::kSuccess);
    co_return;
  }
  const std::string next = utils::Trimmed(record.value().subscribeUrl.value_or(""));
  if (next.empty()) {
    show(T().noFoundSubscription().toStdString(), MessageKind::kError);
    co_return;
  }
  const std::string nextReplaced = ReplaceSubscribeUrlDomain(next);
  std::optional<Profile> result;
  std::optional<std::string> failure;
  Tries tries;
  const bool update = !profile.url.empty();
  try {
    if (update) {
      const std::string old = profile.url;
      result = co_await TryUpdate(s.actions, profile, next, &tries);
      if (!result && !nextReplaced.empty() && nextReplaced != next)
        result = co_await TryUpdate(s.actions, profile, nextReplaced, &tries);
      const std::string oldReplaced = ReplaceSubscribeUrlDomain(old);
      if (!result && old != next && oldReplaced != next && oldReplaced != nextReplaced)
        result = co_await TryUpdate(s.actions, profile, old, &tries);
      if (!result) throw std::runtime_error(WithCause(T().cannotGetConfigError(), tries.cause));
    } else {
      const Profile fresh = NewSubscriptionProfile(next);
      result = co_await TryUpdate(s.actions, fresh, next, &tries);
      if (!result) result = co_await TryUpdate(s.actions, fresh, nextReplaced, &tries);
      if (!result) throw std::runtime_error(WithCause(T().cannotGetConfig(), tries.cause));
    }
    co_await ApplyAndShowSuccess(s, *result, show);
  } catch (...) {
    failure = ErrorText(std::current_exception());
  }
  if (failure) {
    const QString text = update ? T().updateProfileFailed(Q(*failure)) : T().importProfileFailed(Q(*failure));
    show(text.toStdString(), MessageKind::kError);
  }
}

}  // namespace

QCoro::Task<void> RenewSubscription(ViewServices s, ShowMessage show) {
  show(T().updateNodeSubscription().toStdString(), MessageKind::kProgress);
  bool failed = false;
  try {
    co_await Renew(s, show);
  } catch (const std::exception& e) {
    if (!WasTold(e)) Print(std::string("renew subscription ===> ") + e.what(), LogLevel::kWarning);
    failed = true;
  }
  if (failed) show(T().updateNodeSubscriptionError().toStdString(), MessageKind::kError);
}

}  // namespace talvane::views
