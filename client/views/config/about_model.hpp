// The about page (version, update check, the hidden gesture that turns on
// developer mode) and the developer page (developer mode, log entry, core
// log level and the diagnostic and maintenance actions).
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>

#include <functional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/timing.hpp"
#include "client/viewkit/services.hpp"
#include "client/views/config/settings_hooks.hpp"
#include "client/views/config/settings_page.hpp"

namespace talvane::views {

// A long press arms it for 4 s; six taps within that window, each within
// 1.3 s of the one before, unlock. Any timer's end resets it.
class DeveloperModeDetector {
 public:
  static constexpr Millis kWindow{4000};
  static constexpr Millis kTapGap{1300};
  static constexpr int kTaps = 6;

  DeveloperModeDetector(TimerHost& timers, std::function<void()> unlock)
      : timers_(timers), unlock_(std::move(unlock)) {}
  ~DeveloperModeDetector() { Reset(); }

  void LongPress();
  void Tap();
  void Reset();
  bool armed() const { return armed_; }
  int count() const { return count_; }

 private:
  void CancelTap();
  TimerHost& timers_;
  std::function<void()> unlock_;
  bool armed_ = false;
  int count_ = 0;
  std::optional<TimerHost::Id> window_, tap_;
};

// One bundled GEO data set, as the build's assets/data/ATTRIBUTION.json
// beside the program names it.
struct GeoDataSource {
  QString name, files, source, url, license;
};
struct GeoDataSources {
  std::vector<GeoDataSource> sets;
  QString note;
};
// Nothing when the file is missing or unreadable.
GeoDataSources ReadGeoDataSources(const std::string& programDir);

// The base is named in full so that QML tooling finds its members.
class AboutModel : public talvane::views::SettingsPageModel {
  Q_OBJECT
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  // {name, files, source, url, license} of each bundled GEO data set.
  Q_PROPERTY(QVariantList geoData READ geoData CONSTANT)
  Q_PROPERTY(QString geoDataNote READ geoDataNote CONSTANT)

 public:
  AboutModel(ViewServices s, const SettingsHooks* hooks, QObject* parent = nullptr);

  QString version() const;
  bool checking() const { return checking_; }
  QVariantList geoData() const;
  QString geoDataNote() const;

  Q_INVOKABLE void badgeLongPressed() { detector_.LongPress(); }
  Q_INVOKABLE void badgeTapped() { detector_.Tap(); }
  // The page went away: the gesture starts afresh.
  Q_INVOKABLE void leave() { detector_.Reset(); }
  Q_INVOKABLE void checkUpdate();
  QCoro::Task<void> CheckUpdate();
  DeveloperModeDetector& Detector() { return detector_; }

 private:
  ViewServices s_;
  const SettingsHooks* hooks_;
  DeveloperModeDetector detector_;
  bool checking_ = false;
};

// The base is named in full so that QML tooling finds its members.
class DeveloperModel : public talvane::views::SettingsPageModel {
  Q_OBJECT
  Q_PROPERTY(bool developerMode READ developerMode WRITE setDeveloperMode NOTIFY changed)
  Q_PROPERTY(bool openLogs READ openLogs WRITE setOpenLogs NOTIFY changed)
  Q_PROPERTY(QString logLevel READ logLevel NOTIFY changed)
  Q_PROPERTY(QStringList logLevels READ logLevels CONSTANT)
  Q_PROPERTY(bool crashTestAvailable READ crashTestAvailable CONSTANT)

 public:
  DeveloperModel(ViewServices s, const SettingsHooks* hooks, QObject* parent = nullptr);

  bool developerMode() const;
  void setDeveloperMode(bool on);
  bool openLogs() const;
  void setOpenLogs(bool on);
  QString logLevel() const;
  QStringList logLevels() const;
  bool crashTestAvailable() const { return hooks_ && hooks_->preRelease; }

  // The options dialog's answer; undefined (dismissed) changes nothing.
  Q_INVOKABLE void setLogLevel(const QVariant& level);
  Q_INVOKABLE void messageTest();
  // Fills the in-memory log with 1000 entries.
  Q_INVOKABLE void logsTest();
  // After the page's confirmation: the core's crash test, not awaited.
  Q_INVOKABLE void crashTest();
  // After the page's confirmation: everything goes and the client exits.
  Q_INVOKABLE void clearData();
  Q_INVOKABLE void pruneCache();
  QCoro::Task<void> ClearData();
  QCoro::Task<void> PruneCache();

 private:
  template <class F>
  void UpdateApp(F change);

  ViewServices s_;
  const SettingsHooks* hooks_;
  std::vector<state::Subscription> subs_;
};

}  // namespace talvane::views
