/*
 * Backs the about page and the developer page. The about page shows the version and the data
 * attributions, runs the update check, and owns a hidden gesture, a long press followed by taps,
 * that turns developer mode on. The developer page reads and writes its settings in the shared
 * container and offers test actions. Steps supplied by the program (update check, clearing data,
 * pruning the cache) go through RunHook, which turns an exception into text for the page to show.
 * The models hold a QPointer to themselves across those waits, because the page may be gone when a
 * step ends.
 */
#include "client/views/config/about_model.hpp"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>

#include "client/common/ids.hpp"
#include "client/common/utils.hpp"
#include "client/common/values.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/common_print.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::views {

namespace {

template <class F>
void UpdateAppSetting(state::Container& c, F change) {
  c.NotifierOf(providers::appSettingProvider).Update([&change](const AppSettingProps& p) {
    AppSettingProps copy = p;
    change(copy);
    return std::optional<AppSettingProps>(copy);
  });
}

// An exception_ptr gives no access to its message, so it is thrown again here and caught by type.
// It must not be null.
QString FailureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return QString::fromStdString(x.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// Runs a program step and gives the text of its failure, which is also
// logged; none when it succeeded or there is no such step.
QCoro::Task<std::optional<QString>> RunHook(const std::function<QCoro::Task<void>()>* hook, std::string title) {
  // Covers both a null pointer (no hooks at all) and an empty function (this step not supplied).
  // The caller can't tell either from success.
  if (!hook || !*hook) co_return std::nullopt;
  std::optional<QString> failure;
  try {
    // Called inside the try, so a hook that throws before it returns its task is caught as well.
    auto running = (*hook)();
    co_await std::move(running);
  } catch (...) {
    failure = FailureText(std::current_exception());
  }
  if (failure) CommonPrint::Instance().Log(title + " ===> " + failure->toStdString(), LogLevel::kWarning);
  co_return failure;
}

}  // namespace

// ---- the unlock gesture ----------------------------------------------------

void DeveloperModeDetector::CancelTap() {
  if (tap_) timers_.Cancel(*tap_);
  tap_.reset();
}

// Ends the gesture whatever its state: disarms it, forgets the taps and stops both timers.
void DeveloperModeDetector::Reset() {
  armed_ = false;
  count_ = 0;
  CancelTap();
  if (window_) timers_.Cancel(*window_);
  window_.reset();
}

void DeveloperModeDetector::LongPress() {
  // A second long press starts afresh, with no taps counted and a full window.
  Reset();
  armed_ = true;
  // The window runs from the long press and is not extended by taps, so the whole gesture has to
  // fit into it.
  window_ = timers_.Start(kWindow, [this] {
    // The timer has fired, so its id is dropped before Reset could cancel it.
    window_.reset();
    Reset();
  });
}

void DeveloperModeDetector::Tap() {
  // Taps without a long press before them don't count.
  if (!armed_) return;
  if (++count_ >= kTaps) {
    // Reset comes before the callback, so the gesture is already disarmed and its timers stopped
    // when the unlock code runs; unlocking again takes a new long press.
    Reset();
    if (unlock_) unlock_();
    return;
  }
  // Every counted tap short of the last restarts the gap timer; a pause longer than kTapGap drops
  // the count and the arming. The first tap is bound by the window alone.
  CancelTap();
  tap_ = timers_.Start(kTapGap, [this] {
    tap_.reset();
    Reset();
  });
}

// ---- about -------------------------------------------------------------------

AboutModel::AboutModel(ViewServices s, const SettingsHooks* hooks, QObject* parent)
    : SettingsPageModel(parent), s_(s), hooks_(hooks), detector_(s.Timers(), [this] {
        // Writes true and never toggles, so repeating the gesture leaves developer mode on;
        // setDeveloperMode can switch it off.
        UpdateAppSetting(*s_.container, [](AppSettingProps& a) { a.developerMode = true; });
        Q_EMIT notify(T().developerModeEnableTip());
      }) {}

GeoDataSources ReadGeoDataSources(const std::string& programDir) {
  QFile f(QString::fromStdString(programDir) + QStringLiteral("/assets/data/ATTRIBUTION.json"));
  // An empty folder would turn the path into one at the file system's root, so it is refused
  // before the file is opened.
  if (programDir.empty() || !f.open(QIODevice::ReadOnly)) return {};
  // Text that is not valid JSON yields an empty object, and so an empty list and note instead of
  // an error.
  const QJsonObject doc = QJsonDocument::fromJson(f.readAll()).object();
  GeoDataSources out;
  for (const QJsonValue& v : doc.value(QStringLiteral("datasets")).toArray()) {
    const QJsonObject d = v.toObject();
    QStringList files;
    // The names end up as one text: ["a.dat", "b.dat"] becomes "a.dat, b.dat".
    for (const QJsonValue& name : d.value(QStringLiteral("files")).toArray()) files.append(name.toString());
    out.sets.push_back({d.value(QStringLiteral("name")).toString(), files.join(QStringLiteral(", ")),
                        d.value(QStringLiteral("source")).toString(), d.value(QStringLiteral("url")).toString(),
                        d.value(QStringLiteral("license")).toString()});
  }
  out.note = doc.value(QStringLiteral("note")).toString();
  return out;
}

// Read when the page asks: the program fills in its folder after the
// model is made.
QVariantList AboutModel::geoData() const {
  QVariantList out;
  // The list belongs to a temporary, which the loop keeps alive until it ends. Without hooks the
  // folder is empty and so is the list.
  for (const GeoDataSource& d : ReadGeoDataSources(hooks_ ? hooks_->programDir : std::string()).sets)
    out.append(QVariantMap{{QStringLiteral("name"), d.name},
                           {QStringLiteral("files"), d.files},
                           {QStringLiteral("source"), d.source},
                           {QStringLiteral("url"), d.url},
                           {QStringLiteral("license"), d.license}});
  return out;
}

QString AboutModel::geoDataNote() const {
  return ReadGeoDataSources(hooks_ ? hooks_->programDir : std::string()).note;
}

QString AboutModel::version() const {
  return s_.actions ? QString::fromStdString(s_.actions->Version()) : QString();
}

// Dropping the task does not stop the coroutine; it runs on by itself.
void AboutModel::checkUpdate() { [[maybe_unused]] auto t = CheckUpdate(); }

QCoro::Task<void> AboutModel::CheckUpdate() {
  // `checking_` lets one check run at a time; further presses do nothing until it is cleared
  // below.
  if (checking_ || !hooks_ || !hooks_->checkUpdate) co_return;
  checking_ = true;
  Q_EMIT changed();
  QPointer<AboutModel> self(this);
  auto checking = RunHook(&hooks_->checkUpdate, "checkUpdate");
  const std::optional<QString> failure = co_await std::move(checking);
  // `checking_` is a member, so the page's existence is tested before it is written.
  if (!self) co_return;
  checking_ = false;
  Q_EMIT changed();
  if (failure) Q_EMIT notify(T().checkError() + QStringLiteral(": ") + *failure);
}

// ---- developer ---------------------------------------------------------------

DeveloperModel::DeveloperModel(ViewServices s, const SettingsHooks* hooks, QObject* parent)
    : SettingsPageModel(parent), s_(s), hooks_(hooks) {
  auto& c = *s_.container;
  subs_.push_back(c.Listen(providers::appSettingProvider, [this](const AppSettingProps& a, const AppSettingProps& b) {
    // The record holds other settings too; the page is told only when one of the two it shows has
    // changed.
    if (a.developerMode != b.developerMode || a.openLogs != b.openLogs) Q_EMIT changed();
  }));
  subs_.push_back(c.Listen(providers::patchVortaConfigProvider, [this](const VortaConfig& a, const VortaConfig& b) {
    if (a.logLevel != b.logLevel) Q_EMIT changed();
  }));
}

template <class F>
void DeveloperModel::UpdateApp(F change) {
  UpdateAppSetting(*s_.container, change);
}

bool DeveloperModel::developerMode() const { return s_.container->Read(providers::appSettingProvider).developerMode; }

void DeveloperModel::setDeveloperMode(bool on) {
  UpdateApp([on](AppSettingProps& a) { a.developerMode = on; });
}

bool DeveloperModel::openLogs() const { return s_.container->Read(providers::appSettingProvider).openLogs; }

void DeveloperModel::setOpenLogs(bool on) {
  UpdateApp([on](AppSettingProps& a) { a.openLogs = on; });
}

QString DeveloperModel::logLevel() const {
  const auto n = EnumName(s_.container->Read(providers::patchVortaConfigProvider).logLevel);
  return QString::fromUtf8(n.data(), static_cast<qsizetype>(n.size()));
}

QStringList DeveloperModel::logLevels() const {
  QStringList out;
  for (const auto& e : EnumInfo<LogLevel>::kEntries)
    out << QString::fromUtf8(e.name.data(), static_cast<qsizetype>(e.name.size()));
  return out;
}

void DeveloperModel::setLogLevel(const QVariant& level) {
  // An empty choice keeps the current level, as does a name that matches no level.
  if (!level.isValid() || level.isNull()) return;
  const auto l = EnumFromName<LogLevel>(level.toString().toStdString());
  if (!l) return;
  s_.container->NotifierOf(providers::patchVortaConfigProvider).Update([l](const VortaConfig& p) {
    VortaConfig next = p;
    next.logLevel = *l;
    return std::optional<VortaConfig>(next);
  });
}

void DeveloperModel::messageTest() { Q_EMIT notify(T().messageTestTip()); }

void DeveloperModel::logsTest() {
  // One change for the whole batch: the log view redraws once.
  auto& logs = s_.container->NotifierOf(providers::logsProvider);
  // Works on a copy, so the shared list stays untouched until Set replaces it with all 1000
  // entries added.
  FixedList<Log> next = logs.Value().CopyWith();
  for (int i = 0; i < 1000; ++i) {
    Log l;
    l.logLevel = LogLevel::kInfo;
    l.payload = "[" + std::to_string(i) + "]" + GenerateRandomString();
    l.dateTime = utils::ShowFull(Instant::Now().Millis());
    next.Add(std::move(l));
  }
  logs.Set(std::move(next));
}

void DeveloperModel::crashTest() {
  if (!crashTestAvailable() || !s_.core) return;
  [[maybe_unused]] auto t = s_.core->Crash();
}

void DeveloperModel::clearData() { [[maybe_unused]] auto t = ClearData(); }

QCoro::Task<void> DeveloperModel::ClearData() {
  QPointer<DeveloperModel> self(this);
  // RunHook takes a null pointer as "no such step", so without hooks nothing happens and nothing
  // is shown.
  auto clearing = RunHook(hooks_ ? &hooks_->clearData : nullptr, "clear data");
  const std::optional<QString> failure = co_await std::move(clearing);
  // A failure here goes out through `message` with an empty first text, whereas PruneCache uses
  // `notify`. Success is silent in both.
  if (self && failure) Q_EMIT message(QString(), *failure);
}

void DeveloperModel::pruneCache() { [[maybe_unused]] auto t = PruneCache(); }

QCoro::Task<void> DeveloperModel::PruneCache() {
  QPointer<DeveloperModel> self(this);
  auto pruning = RunHook(hooks_ ? &hooks_->pruneCache : nullptr, "prune cache");
  const std::optional<QString> failure = co_await std::move(pruning);
  if (self && failure) Q_EMIT notify(*failure);
}

}  // namespace talvane::views
