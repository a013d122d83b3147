#include "client/manager/core_manager.hpp"

#include <algorithm>

#include "client/common/log_mask.hpp"
#include "client/l10n/lookup.hpp"
#include "client/models/common_print.hpp"
#include "client/providers/setup_inputs.hpp"
#include "client/providers/setup_providers.hpp"

namespace talvane::manager {

CoreManager::CoreManager(state::Container& c, core::CoreController& core, Hooks hooks, TimerHost& timers)
    : c_(c), core_(core), hooks_(std::move(hooks)), timers_(timers), debouncer_(timers) {
  core::coreEventManager().AddListener(this);
  if (hooks_.updateConfig)
    updateParams_ = c_.Listen(providers::updateParamsProvider,
                              [this](const providers::UpdateParams&, const providers::UpdateParams&) {
                                if (hooks_.updateConfig) hooks_.updateConfig();
                              });
  // When the current row's core connected: a long run ends the row.
  status_ = c_.Listen(coreStatusProvider, [this](const CoreStatus&, const CoreStatus& next) {
    if (next == CoreStatus::kConnected) connectedAt_ = std::chrono::steady_clock::now();
  });
  if (hooks_.fullSetup)
    setupState_ = c_.Listen(providers::currentSetupStateProvider,
                            [this](const std::optional<SetupState>&, const std::optional<SetupState>& next) {
                              // While it is computed the state reads none; only a ready one counts.
                              if (next) hooks_.fullSetup(next->profileId);
                            });
}

CoreManager::~CoreManager() {
  core::coreEventManager().RemoveListener(this);
  if (flushTimer_) timers_.Cancel(*flushTimer_);
  if (restartTimer_) timers_.Cancel(*restartTimer_);
  // Records not flushed yet are dropped with the manager.
  buffer_.clear();
}

bool CoreManager::IsSuppressedStartupError(const std::string& payload) {
  std::string p = payload;
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  auto has = [&](const char* s) { return p.find(s) != std::string::npos; };
  return (has("configuration file") && has("is empty")) ||
         (has("stat ") && has("no such file") && (has("config.yaml") || has(".config/ostrel")));
}

void CoreManager::onLog(const Log& log) {
  Log masked{log.logLevel, FilterSensitiveDomains(log.payload), log.dateTime};
  c_.NotifierOf(logsProvider).AddLogDeferred(masked);
  // Decided on the raw line: the mask may hide the file name it names.
  if (masked.logLevel == LogLevel::kError && !IsSuppressedStartupError(log.payload) && hooks_.showMessage) {
    hooks_.showMessage(masked.payload);
  }
}

void CoreManager::onDelay(const core::Delay& delay) { onDelays({delay}); }

void CoreManager::onDelays(const std::vector<core::Delay>& batch) {
  if (batch.empty()) return;
  // The core's own checks (a renewal, an automatic group's health check)
  // report every failure alike, without its cause: a node whose last test
  // said why it failed keeps that word.
  std::vector<core::Delay> kept = batch;
  const DelayMap& held = c_.Read(delayDataSourceProvider);
  for (core::Delay& d : kept) {
    if (d.value.value_or(-1) >= 0) continue;
    const auto* row = held.Find(d.url);
    const auto* last = row ? row->Find(d.name) : nullptr;
    if (last && *last && **last < 0) d.value = **last;
  }
  c_.NotifierOf(delayDataSourceProvider).SetDelays(kept);
  // One refresh for the results of a whole group's test.
  debouncer_.Call("updateDelay", [this] {
    if (hooks_.updateGroups) hooks_.updateGroups();
  }, kGroupRefreshDelay);
}

void CoreManager::onRequest(const TrackerInfo& info) {
  buffer_.push_back(info);
  if (buffer_.size() >= kBatchLimit) {
    if (flushTimer_) timers_.Cancel(*flushTimer_);
    flushTimer_.reset();
    Flush();
    return;
  }
  // A pending flush is not moved by later records.
  if (!flushTimer_) {
    flushTimer_ = timers_.Start(kBatchDelay, [this] {
      flushTimer_.reset();
      Flush();
    });
  }
}

void CoreManager::Flush() {
  if (buffer_.empty()) return;
  std::vector<TrackerInfo> batch;
  batch.swap(buffer_);
  c_.NotifierOf(requestsProvider).AddAll(batch);
}

void CoreManager::onLoaded(const std::string& provider) { [[maybe_unused]] auto t = Reload(provider); }

QCoro::Task<void> CoreManager::Reload(std::string provider) {
  std::weak_ptr<bool> alive = alive_;
  std::optional<Json> record;
  try {
    record = co_await core_.GetExternalProvider(provider);
  } catch (const std::exception& e) {
    // A record that cannot be read schedules no refresh either.
    CommonPrint::Instance().Log(std::string("provider record ===> ") + e.what(), LogLevel::kWarning);
    co_return;
  }
  if (alive.expired()) co_return;
  c_.NotifierOf(providers::providersProvider).SetProvider(record);
  debouncer_.Call("loadedProvider", [this] {
    if (hooks_.updateGroups) hooks_.updateGroups();
  }, kGroupRefreshDelay);
}

Millis CoreManager::RestartDelay(int crashesInARow) {
  const int doublings = std::clamp(crashesInARow - 1, 0, 15);
  return std::min(kLongestRestartDelay, Millis(1000) * (1 << doublings));
}

void CoreManager::ResetCrashes() {
  crashes_ = 0;
  if (restartTimer_) timers_.Cancel(*restartTimer_);
  restartTimer_.reset();
}

void CoreManager::onCrash(const std::string&) {
  // A core restarted after a crash may die again while it connects (a
  // set-up waiting for it runs at once): the row goes on. At the first
  // start the connect says why itself.
  const CoreStatus status = c_.Read(coreStatusProvider);
  if (status != CoreStatus::kConnected && !(status == CoreStatus::kConnecting && crashes_ > 0)) return;
  c_.NotifierOf(coreStatusProvider).Set(CoreStatus::kDisconnected);
  const auto now = std::chrono::steady_clock::now();
  if (connectedAt_ && now - *connectedAt_ >= kHealthyRun) crashes_ = 0;
  ++crashes_;
  // Once a row, with the core's own reason; the restarts that follow are
  // quiet (a core that dies at every start would say so several times a
  // second).
  if (crashes_ == 1) {
    const std::string why = hooks_.lastWords ? hooks_.lastWords() : std::string();
    const std::string ending = hooks_.ending ? hooks_.ending() : std::string();
    // A core killed from outside wrote nothing: how it ended is no words of
    // its own.
    const bool silent = why.empty() || why == ending;
    const std::string text =
        silent ? l10n::TextWithReason(QStringLiteral("The core stopped unexpectedly without saying why ({reason}); it is "
                                                     "started again after a growing pause."),
                                      "coreStoppedSilently", why.empty() ? core::kCoreDone : why)
               : l10n::TextWithReason(QStringLiteral("The core stopped unexpectedly; it is started again after a growing "
                                                     "pause. Its last words: {reason}"),
                                      "coreStoppedRestarting", why);
    CommonPrint::Instance().Log("core crashed: " + why, LogLevel::kError);
    if (hooks_.crashReason) hooks_.crashReason(text);
    if (hooks_.showMessage && (!hooks_.foreground || hooks_.foreground())) hooks_.showMessage(text);
  }
  [[maybe_unused]] auto t = AfterCrash(RestartDelay(crashes_));
}

QCoro::Task<void> CoreManager::AfterCrash(Millis pause) {
  std::weak_ptr<bool> alive = alive_;
  co_await core_.Service().Shutdown(false);
  if (alive.expired()) co_return;
  if (restartTimer_) timers_.Cancel(*restartTimer_);
  restartTimer_ = timers_.Start(pause, [this] {
    restartTimer_.reset();
    if (hooks_.restart) [[maybe_unused]] auto t = hooks_.restart();
  });
}

}  // namespace talvane::manager
