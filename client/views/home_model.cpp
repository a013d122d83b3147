/*
 * Decides which pages the home window offers and runs the subscription check that a panel refresh
 * sets off. A check waits for the core, needs a token, gets the subscription record, sets the
 * status, then downloads, stores and applies the profile and queues a delay test. When the panel
 * can't be reached, it falls back on the address stored in the local profile. Coroutines hold a
 * weak reference to a token that stop() drops, and look at it after a wait before they touch the
 * model again. A check that has begun must leave through its finish step, which wakes the waiting
 * checks and clears the running state.
 */
#include "client/views/home_model.hpp"

#include <exception>
#include <string_view>
#include <unordered_map>

#include "client/common/async.hpp"
#include "client/common/told.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/models/common_print.hpp"
#include "client/models/panel_url.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/remote_config.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/delay_test.hpp"
#include "client/views/view_providers.hpp"

namespace talvane::views {

namespace {

using utils::Trimmed;

const char* kTag = "[订阅更新] ";

// A download that a signed-out session asked for is not stored: it would
// bring back the profile the logout dropped.
bool SessionEnded(const ViewServices& s) { return s.api && !s.api->token(); }

// Gives a copy, so callers can hold it across a wait while the profile list changes.
std::optional<Profile> StoredSubscriptionProfile(state::Container& c) {
  for (const auto& p : c.Read(providers::profilesProvider))
    if (p.id == kSubscriptionProfileId) return p;
  return std::nullopt;
}

}  // namespace

// An exception_ptr can only be looked into by throwing it again; anything not derived from
// std::exception gets the fixed text.
std::string ErrorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// The fixed id is what lets StoredSubscriptionProfile find this profile again. The update interval
// of 86400 seconds is one day.
Profile NewSubscriptionProfile(const std::string& url) {
  Profile p;
  p.id = kSubscriptionProfileId;
  p.url = url;
  p.autoUpdateDuration = std::chrono::seconds(86400);
  p.autoUpdate = true;
  p.overwriteType = OverwriteType::kStandard;
  return p;
}

// A profile with an address counts, whether or not it is the subscription's own.
bool HasValidLocalConfig(state::Container& c) {
  for (const auto& p : c.Read(providers::profilesProvider))
    if (!p.url.empty()) return true;
  return false;
}

HomeModel::HomeModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  settingsSub_ = s_.container->Listen(providers::appSettingProvider,
                                      [this](const AppSettingProps&, const AppSettingProps&) { Q_EMIT pagesChanged(); });
  profilesSub_ = s_.container->Listen(providers::profilesProvider,
                                      [this](const std::vector<Profile>&, const std::vector<Profile>&) {
                                        if (overlay_) Q_EMIT overlayChanged();
                                      });
  // The store and More pages follow the remote configuration.
  if (s_.config) {
    // The slot holds one callback, so the one found there is kept and called first; replacing it
    // outright would cut off its owner.
    auto previous = s_.config->onConfigChanged;
    s_.config->onConfigChanged = [this, previous, w = std::weak_ptr<bool>(life_)](
                                     std::shared_ptr<const panel::RemoteConfig> c) {
      if (previous) previous(c);
      // The callback stays in the configuration after this model is destroyed, so it asks life_
      // and not alive_, which stop() also drops.
      if (w.lock()) Q_EMIT pagesChanged();
    };
  }
}

HomeModel::~HomeModel() {
  life_.reset();
  stop();
}

void HomeModel::start() {
  stopped_ = false;
  // A new token for each start: coroutines left from an earlier run hold the old one, which stays
  // expired, and so don't take up work again.
  alive_ = std::make_shared<bool>(true);
  refreshSub_ = s_.container->Listen(
      panel::panelRefreshSignalProvider,
      [this](const panel::PanelRefresh&, const panel::PanelRefresh& next) {
        // lastTick_ outlives stop(), so a new start doesn't repeat the check for a tick already
        // handled.
        if (Gone() || next.tick == lastTick_) return;
        lastTick_ = next.tick;
        CheckSubscriptionAndLoadConfig();
      },
      true);
}

void HomeModel::stop() {
  stopped_ = true;
  alive_.reset();
  refreshSub_.Close();
}

QStringList HomeModel::pages() const {
  QStringList out{QStringLiteral("dashboard")};
  if (!mobile() && s_.container->Read(providers::appSettingProvider).openLogs) out << QStringLiteral("logs");
  auto config = s_.config ? s_.config->currentConfig() : nullptr;
  // Without a configuration the store page is offered and the More page is not: a desktop window
  // with logs on then has dashboard, logs, plans, profile.
  if (!config || panel::OffersStore(*config)) out << QStringLiteral("plans");
  if (config && panel::OffersMore(*config)) out << QStringLiteral("more");
  out << QStringLiteral("profile");
  return out;
}

bool HomeModel::animatePages() const {
  return mobile() && s_.container->Read(providers::appSettingProvider).isAnimateToPage;
}

void HomeModel::setViewWidth(int w) {
  if (w == viewWidth_) return;
  viewWidth_ = w;
  Q_EMIT pagesChanged();
  Q_EMIT currentPageChanged();
}

// A page no longer offered gives -1, shown as index 0, the dashboard. currentPage_ keeps its name,
// so the page is selected again if it comes back.
int HomeModel::currentIndex() const {
  const int i = static_cast<int>(pages().lastIndexOf(currentPage_));
  return i < 0 ? 0 : i;
}

void HomeModel::toPage(const QString& page) {
  if (page == currentPage_) return;
  currentPage_ = page;
  Q_EMIT currentPageChanged();
}

void HomeModel::dismissOverlay() {
  if (!Gone()) SetOverlay(false);
}

void HomeModel::SetOverlay(bool on) {
  if (overlay_ == on) return;
  overlay_ = on;
  Q_EMIT overlayChanged();
}

void HomeModel::SetStatusCheckError() {
  auto& status = s_.container->NotifierOf(panel::subscriptionStatusProvider);
  // A check that fails leaves an earlier valid status alone; only an invalid one takes the error
  // text.
  if (status.Value().isValid) return;
  status.Set({false, l10n::AppLocalizations::current()->checkError().toStdString()});
}

QCoro::Task<void> HomeModel::CheckSubscriptionAndLoadConfig() {
  std::weak_ptr<bool> alive = alive_;
  if (running_) {
    // Copied because the running check resets done_ when it finishes, while this wait still needs
    // it.
    auto done = *done_;
    co_await done.Wait();
    if (alive.expired()) co_return;
    // Another check may be marked as running even now. This one waits once more for kReentryWait
    // and gives up if that hasn't changed.
    if (running_) {
      co_await Sleep(kReentryWait, s_.Timers());
      if (alive.expired() || running_) co_return;
    }
  }
  co_await RunCheck();
}

QCoro::Task<void> HomeModel::RunCheck() {
  std::weak_ptr<bool> alive = alive_;
  running_ = true;
  Q_EMIT checkingChanged();
  done_.emplace();
  auto done = *done_;
  bool hasLocal = HasValidLocalConfig(*s_.container);
  // The overlay covers the page only when no profile with an address is stored.
  SetOverlay(!hasLocal);
  // Completion comes first and without looking at the token, so waiting checks are woken even
  // after a stop. The members are touched only while the token lives. An exit that skipped this
  // would leave running_ set, and later checks would give up.
  auto finish = [this, alive, done]() mutable {
    done.Complete(Unit{});
    if (alive.expired()) return;
    running_ = false;
    done_.reset();
    SetOverlay(false);
    Q_EMIT checkingChanged();
    Q_EMIT checkFinished();
  };
  auto* texts = l10n::AppLocalizations::current().get();
  auto& c = *s_.container;
  try {
    const bool coreReady = co_await WaitForCore();
    if (alive.expired() || !coreReady) {
      finish();
      co_return;
    }
    // The stored profiles are read before the core starts: a check begun
    // earlier (at start-up) learns only now whether one is kept.
    hasLocal = HasValidLocalConfig(c);
    // A core without its GEO files (a full disk) can check no profile: the
    // node card gives its reason.
    if (!s_.actions->CoreInitialised() && s_.core && !s_.core->InitError().empty()) {
      // The file and the system's reason fit the card; the path is in the log.
      const std::string error = s_.core->InitError();
      // "/data/x.dat: No space left" becomes "x.dat: No space left"; a text without a slash is
      // shown whole.
      const size_t slash = error.rfind('/');
      c.NotifierOf(profileRefusalProvider).Set(slash == std::string::npos ? error : error.substr(slash + 1));
      finish();
      co_return;
    }
    if (!s_.api->token()) {
      c.NotifierOf(panel::subscriptionStatusProvider).Set({false, texts->pleaseLogin().toStdString()});
      finish();
      co_return;
    }
    std::optional<panel::SubscribeInfo> record;
    const auto refresh = c.Read(panel::panelRefreshSignalProvider);
    // After a login the record may already be in the store. With a non-blank address it is used as
    // it is, and the fetch loop below doesn't run.
    if (refresh.kind == panel::PanelRefreshKind::kLogin && refresh.tick >= 1) {
      const auto& cached = c.Read(panel::subscribeInfoStateProvider);
      if (cached && cached->subscribeUrl && !Trimmed(*cached->subscribeUrl).empty()) record = cached;
    }
    std::string lastError;
    for (int attempt = 1; !record && attempt <= kSubscribeAttempts; ++attempt) {
      // Asked again on each try, since the user can sign out during the pause between two tries.
      if (!s_.api->token()) {
        finish();
        co_return;
      }
      auto r = co_await s_.api->FetchSubscribeInfoResolvingUrl(true);
      if (alive.expired() || !s_.api->token()) {
        finish();
        co_return;
      }
      if (r.ok()) {
        record = r.value();
        break;
      }
      lastError = r.error();
      Print(std::string(kTag) + "fetchSubscribeInfo 第 " + std::to_string(attempt) + "/" +
                std::to_string(kSubscribeAttempts) + " 次失败: " + lastError,
            LogLevel::kWarning);
      // Another try can't help an ended session, so the loop stops here and the login page takes
      // over.
      if (panel::IsSessionInvalidApiError(lastError)) {
        co_await s_.api->NavigateToLoginAfterSessionExpired();
        finish();
        co_return;
      }
      // The pause falls only between tries: a limit of 3 would give two pauses and none after the
      // last failure.
      if (attempt < kSubscribeAttempts) {
        co_await Sleep(kSubscribeRetryPause, s_.Timers());
        if (alive.expired()) {
          finish();
          co_return;
        }
      }
    }
    if (!record) {
      if (hasLocal) {
        Print(std::string(kTag) + "API 不可达，尝试用本地订阅链更新节点", LogLevel::kWarning);
        const bool updated = co_await TryUpdateNodesFromLocalProfileUrl();
        if (alive.expired()) {
          finish();
          co_return;
        }
        // A successful update has already applied the profile and queued the delay test, so both
        // are done here only when it gave false.
        if (!updated) {
          co_await s_.actions->ApplyProfile(true);
          StartAutoTestDelay();
        }
        // The status becomes valid although the panel gave no answer, because the user goes on
        // with the local profile.
        c.NotifierOf(panel::subscriptionStatusProvider).Set({true, std::nullopt});
        SetOverlay(false);
      } else {
        SetStatusCheckError();
      }
      // Each try's failure is logged with its reason already.
      Print(std::string(kTag) + "全部重试失败", LogLevel::kWarning);
      finish();
      co_return;
    }

    c.NotifierOf(panel::subscribeInfoStateProvider).UpdateSubscribeInfo(*record);
    const auto status =
        panel::SubscriptionStatusFromInfo(*record, texts->noPlan().toStdString(), texts->planExpired().toStdString());
    c.NotifierOf(panel::subscriptionStatusProvider).Set(status);
    if (!status.isValid) {
      // Only the subscription's profile is deleted; profiles with other ids stay. The inner catch
      // matters: in the outer one a failed delete would replace the reason just set with the
      // general check error.
      if (hasLocal && StoredSubscriptionProfile(c)) {
        try {
          co_await s_.actions->DeleteProfile(kSubscriptionProfileId);
        } catch (...) {
          Print("删除订阅配置文件失败: " + std::to_string(kSubscriptionProfileId) + ", 错误: " +
                    ErrorText(std::current_exception()),
                LogLevel::kInfo);
        }
      }
      finish();
      co_return;
    }
    const std::string address = record->subscribeUrl ? Trimmed(*record->subscribeUrl) : "";
    // The plan is valid but came without a usable address. The stored address is tried, then the
    // stored profile is applied; the status set above stays valid.
    if (address.empty()) {
      const bool ppanel = s_.config && s_.config->ApiUsesPpanelRoutes();
      const QString reason = ppanel ? texts->subscribeValidButSubscribeUrlBuildFailed()
                                    : texts->subscribeValidButNoSubscribeUrlFromApi();
      Print(std::string(kTag) + texts->subscribeUpdateCannotFetchNodes(reason).toStdString(), LogLevel::kWarning);
      if (hasLocal) {
        const bool updated = co_await TryUpdateNodesFromLocalProfileUrl();
        if (!alive.expired() && !updated) co_await s_.actions->ApplyProfile(true);
      }
      finish();
      co_return;
    }
    auto existing = StoredSubscriptionProfile(c);
    // A stored profile without an address takes the other branch, which starts from a new profile.
    if (existing && !existing->url.empty()) {
      // The failure is carried out of the handler because co_await is not allowed inside a catch
      // block, and the fallback below has to wait.
      std::optional<std::string> failure;
      bool told = false;
      try {
        co_await UpdateSubscriptionProfile(*existing, address);
      } catch (...) {
        failure = ErrorText(std::current_exception());
        // An error that FetchProfileData has already logged is marked as told, so it isn't logged
        // a second time here.
        told = WasTold(std::current_exception());
      }
      if (alive.expired()) {
        finish();
        co_return;
      }
      if (failure) {
        if (!told) Print(std::string(kTag) + "更新订阅配置失败: " + *failure + "，使用现有配置", LogLevel::kError);
        // The profile stored earlier is applied instead, and the delay test still follows for its
        // nodes.
        co_await s_.actions->ApplyProfile(true);
        if (alive.expired()) {
          finish();
          co_return;
        }
      }
      StartAutoTestDelay();
    } else {
      std::optional<std::string> failure;
      bool told = false;
      try {
        co_await LoadSubscriptionProfile(address);
      } catch (...) {
        failure = ErrorText(std::current_exception());
        told = WasTold(std::current_exception());
      }
      // A download that ends after the page went leaves everything as it is.
      if (alive.expired()) {
        finish();
        co_return;
      }
      if (!failure) StartAutoTestDelay();
      if (failure) {
        if (!told) Print(std::string(kTag) + "订阅配置加载失败: " + *failure, LogLevel::kError);
        // The first download can fail while another profile with an address exists; only then is
        // there something to apply.
        if (HasValidLocalConfig(c)) {
          try {
            co_await s_.actions->ApplyProfile(false);
          } catch (...) {
            if (!WasTold(std::current_exception()))
              Print(std::string(kTag) + "应用默认配置失败: " + ErrorText(std::current_exception()), LogLevel::kError);
          }
        }
      }
    }
  } catch (...) {
    Print(std::string(kTag) + "检查订阅状态失败: " + ErrorText(std::current_exception()), LogLevel::kError);
    if (!alive.expired()) SetStatusCheckError();
  }
  finish();
}

// True means that the page is still there, not that the core came up; the caller asks for the
// core's state itself.
QCoro::Task<bool> HomeModel::WaitForCore() {
  std::weak_ptr<bool> alive = alive_;
  // A start whose GEO copy failed, or whose core ended before it connected
  // (the node card says why), has nothing more to wait for.
  auto failed = [this] { return s_.container->Read(profileRefusalProvider).has_value(); };
  // Polling ends when the core is up, when it reports an error, or when a refusal is already on
  // the node card.
  auto pending = [&] {
    return !s_.actions->CoreInitialised() && (!s_.core || s_.core->InitError().empty()) && !failed();
  };
  // waited adds up the planned pauses rather than clock time, so the real wait can be somewhat
  // longer than kCoreWaitLimit.
  for (Millis waited{0}; pending() && waited < kCoreWaitLimit; waited += kCorePoll) {
    co_await Sleep(kCorePoll, s_.Timers());
    if (alive.expired()) co_return false;
  }
  // Reached without a running core after the time limit or a core error: the start is asked for
  // here, unless a refusal is shown.
  if (!s_.actions->CoreInitialised() && !failed()) co_await s_.actions->InitCore();
  co_return !alive.expired();
}

// False means no stored address or a failed update, and tells the caller to apply the stored
// profile itself.
QCoro::Task<bool> HomeModel::TryUpdateNodesFromLocalProfileUrl() {
  auto stored = StoredSubscriptionProfile(*s_.container);
  const std::string url = stored ? Trimmed(stored->url) : "";
  if (url.empty()) co_return false;
  std::optional<std::string> failure;
  bool told = false;
  try {
    co_await UpdateSubscriptionProfile(*stored, url);
  } catch (...) {
    failure = ErrorText(std::current_exception());
    told = WasTold(std::current_exception());
  }
  if (failure) {
    if (!told) Print(std::string(kTag) + "本地订阅链更新节点失败: " + *failure, LogLevel::kWarning);
    co_return false;
  }
  StartAutoTestDelay();
  co_return true;
}

QCoro::Task<void> HomeModel::UpdateSubscriptionProfile(Profile profile, std::string url) {
  std::weak_ptr<bool> alive = alive_;
  Profile next = co_await FetchProfileData(std::move(profile), std::move(url));
  // Returning without an error makes a dropped download look like success to the caller, so no
  // failure is logged for it.
  if (alive.expired() || SessionEnded(s_)) co_return;
  // The profile may have changed during the download, so it is read again and the download is
  // merged with that copy instead of the one passed in.
  if (auto stored = StoredSubscriptionProfile(*s_.container)) next = WithDownload(std::move(*stored), next);
  // ApplyProfile takes no id, so the subscription is made the current profile before it is called.
  s_.actions->SetCurrentProfileId(kSubscriptionProfileId);
  co_await s_.actions->PutProfile(next);
  if (alive.expired()) co_return;
  co_await s_.actions->ApplyProfile(true);
}

QCoro::Task<void> HomeModel::LoadSubscriptionProfile(std::string url) {
  std::weak_ptr<bool> alive = alive_;
  Profile next = co_await FetchProfileData(NewSubscriptionProfile(url), url);
  if (alive.expired() || SessionEnded(s_)) co_return;
  if (auto stored = StoredSubscriptionProfile(*s_.container)) next = WithDownload(std::move(*stored), next);
  s_.actions->SetCurrentProfileId(kSubscriptionProfileId);
  co_await s_.actions->PutProfile(next);
  if (alive.expired()) co_return;
  // Another profile can become current while the write is awaited; applying is then left out.
  if (s_.container->Read(providers::currentProfileIdProvider) == kSubscriptionProfileId)
    co_await s_.actions->ApplyProfile(true);
}

namespace {

// A filled profile means success; otherwise error holds the reason.
struct Download {
  std::optional<Profile> profile;
  std::string error;
};

// Failures are turned into values here, so a leg of the race can report its error instead of
// throwing into a task nobody awaits.
QCoro::Task<Download> FetchWithTimeout(AppActions* actions, Profile profile, std::string address,
                                       std::optional<std::string> storeAs) {
  Download out;
  try {
    Profile p = co_await actions->UpdateProfile(profile, address, kProfileDownloadLimit);
    // A download from the old address is recorded under the new one, so later updates start from
    // the current host.
    if (storeAs) p.url = *storeAs;
    out.profile = std::move(p);
  } catch (...) {
    out.error = ErrorText(std::current_exception());
  }
  co_return out;
}

// Waits for one download and hands a success to the race's winner slot.
QCoro::Task<void> RaceLeg(QCoro::Task<Download> leg, Completer<Download> winner, std::shared_ptr<int> pending,
                          std::shared_ptr<std::string> lastError) {
  Download d = co_await std::move(leg);
  --*pending;
  if (d.profile) {
    winner.Complete(std::move(d));
    co_return;
  }
  *lastError = d.error;
  // With two legs, the first failure takes the count from 2 to 1 and leaves the race open; the
  // second takes it to 0 and ends the race with its own error.
  if (*pending == 0) winner.Complete(Download{std::nullopt, *lastError});
}

}  // namespace

QCoro::Task<Profile> HomeModel::FetchProfileData(Profile profile, std::string url) {
  // The address moves onto the panel host the client uses now.
  if (s_.api) SetPanelBaseUrl(s_.api->apiBaseUrl());
  const std::string rewritten = ReplaceSubscribeUrlDomain(url);
  // No usable new address, or the same one, needs a single download. Its error is thrown unlogged,
  // so the callers log it.
  if (rewritten.empty() || rewritten == url) {
    Download d = co_await FetchWithTimeout(s_.actions, profile, url, std::nullopt);
    if (!d.profile) throw std::runtime_error(d.error);
    co_return *d.profile;
  }
  Completer<Download> winner;
  // Shared because the slower leg can still be running after this coroutine has returned with the
  // winner.
  auto pending = std::make_shared<int>(2);
  auto lastError = std::make_shared<std::string>();
  // Both legs start at once and nobody awaits them; their outcome arrives through winner.
  // Whichever succeeds, the profile carries the rewritten address.
  RaceLeg(FetchWithTimeout(s_.actions, profile, url, rewritten), winner, pending, lastError);
  RaceLeg(FetchWithTimeout(s_.actions, profile, rewritten, std::nullopt), winner, pending, lastError);
  std::optional<Download> d = co_await winner.Wait();
  if (!d || !d->profile) {
    const std::string error = d ? d->error : *lastError;
    Print(std::string(kTag) + "原始URL和替换URL都失败，使用现有配置: " + error, LogLevel::kError);
    throw FailureTold(error);
  }
  co_return *d->profile;
}

void HomeModel::StartAutoTestDelay() {
  // Queued, so the test begins from the event loop after the current call has unwound; Qt drops
  // the call if this object is destroyed first.
  QMetaObject::invokeMethod(this, [this] { AutoTestDelay(); }, Qt::QueuedConnection);
}

QCoro::Task<void> HomeModel::AutoTestDelay() {
  std::weak_ptr<bool> alive = alive_;
  // The token is taken when the queued call runs, so a stop in between leaves it empty and the
  // test doesn't begin.
  if (alive.expired()) co_return;
  try {
    if (!s_.actions->CoreInitialised()) co_await s_.actions->InitCore();
    co_await Sleep(kAutoDelayPause, s_.Timers());
    if (alive.expired()) co_return;
    auto& c = *s_.container;
    if (c.Read(providers::patchVortaConfigProvider).mode == Mode::kDirect) co_return;
    const auto groups = c.Read(providers::currentGroupsStateProvider).groups;
    if (groups.empty()) {
      // Logged only when there are no groups at all; groups that exist but aren't shown in this
      // mode end the test silently.
      if (c.Read(providers::groupsProvider).empty()) Print("没有可用的节点组，跳过延迟测试", LogLevel::kInfo);
      co_return;
    }
    Print("开始自动测试节点延迟...", LogLevel::kInfo);
    std::optional<std::string> testUrl;
    std::vector<Proxy> members;
    for (const auto& g : groups) {
      if (g.all.empty()) continue;
      // One address serves the whole run, the first filled one: groups with none, X and Y are all
      // tested with X.
      if (!testUrl && g.testUrl && !g.testUrl->empty()) testUrl = g.testUrl;
      members.insert(members.end(), g.all.begin(), g.all.end());
    }
    // Each testable name once, as its first member: found by name, as a
    // profile may hold a hundred thousand nodes.
    std::unordered_map<std::string_view, const Proxy*> first;
    first.reserve(members.size());
    for (const auto& m : members) first.emplace(m.name, &m);
    std::vector<Proxy> kept;
    // at() finds every name, since TestableNames gives only names taken from members.
    for (const auto& name : TestableNames(members)) kept.push_back(*first.at(name));
    if (kept.empty()) {
      Print("没有可用的节点，跳过延迟测试", LogLevel::kInfo);
      co_return;
    }
    std::optional<std::string> failure;
    try {
      co_await DelayTest(s_, kept, testUrl);
    } catch (...) {
      failure = ErrorText(std::current_exception());
    }
    if (failure) Print("延迟测试失败: " + *failure, LogLevel::kInfo);
    else if (!alive.expired()) Print("节点延迟测试完成", LogLevel::kInfo);
  } catch (...) {
    Print("自动测试延迟失败: " + ErrorText(std::current_exception()), LogLevel::kInfo);
  }
}

}  // namespace talvane::views
