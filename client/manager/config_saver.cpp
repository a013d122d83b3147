#include "client/manager/config_saver.hpp"

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::manager {

ConfigSaver::ConfigSaver(state::Container& c, Preferences& prefs, TimerHost& timers, FailureSink failed)
    : c_(c), prefs_(prefs), debouncer_(timers), failed_(std::move(failed)) {
  if (failed_) {
    watcher_ = std::make_unique<QFutureWatcher<bool>>();
    QObject::connect(watcher_.get(), &QFutureWatcherBase::finished, watcher_.get(), [this] {
      if (watcher_->future().resultCount() > 0 && watcher_->result()) return;
      // A store that could not be opened has no write to fail.
      const std::string why = prefs_.LastWriteError();
      if (!why.empty()) failed_(T().saveSettingsFailed(QString::fromStdString(why)).toStdString());
    });
  }
  sub_ = c_.Listen(providers::configProvider, [this](const Config&, const Config&) {
    // What is saved is the record in force when the quiet period ends.
    debouncer_.Call(tags::kSavePreferences, [this] { SaveNow(); });
  });
}

void ConfigSaver::SaveNow() {
  debouncer_.Cancel(tags::kSavePreferences);
  QFuture<bool> saved = prefs_.SaveConfigText(Codec<Config>::Write(c_.Read(providers::configProvider)).dump());
  if (watcher_) watcher_->setFuture(saved);
}

}  // namespace talvane::manager
