// The dashboard's state: the core status, run time and speed pills, the
// quick-connect section with its mode strip, the feature cards and the node
// selector card.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <memory>
#include <string>
#include <vector>

#include "client/models/country_tables.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

inline constexpr Millis kConnectDebounce{300};

// "HH:MM:SS" of a run time in milliseconds.
QString RunTimeText(int64_t ms);
// The main group: the first named GLOBAL or holding it in upper case, else
// the first.
std::string MainGroupName(const std::vector<std::string>& names);

struct SelectorCard {
  std::string group;
  bool active = false;
  bool hasProxies = false;
  std::string label;
  std::optional<std::string> selected;
  // The node the selection ends at, through groups that point at groups.
  std::string inForce;
  std::optional<std::string> testUrl;
};
SelectorCard MakeSelectorCard(state::Container& c);
// The node the card shows in force; empty when it shows none.
std::string NodeInForce(state::Container& c);

// One map marker per place of the nodes of every group the mode shows,
// placed by their names; the place of the node in force (the card's) is
// marked, none without one or in the direct mode.
struct MapMarker {
  LatLng point;
  bool selected = false;
  bool operator==(const MapMarker&) const = default;
};
std::vector<MapMarker> MakeMapMarkers(state::Container& c);
// What the markers depend on: the mode, the node in force and the groups'
// names, hidden flags and members (not their current members).
std::string MapMarkerKey(state::Container& c);

class DashboardModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString coreStatus READ coreStatus NOTIFY changed)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(bool running READ running NOTIFY changed)
  Q_PROPERTY(QString runTimeText READ runTimeText NOTIFY changed)
  Q_PROPERTY(QString upText READ upText NOTIFY changed)
  Q_PROPERTY(QString downText READ downText NOTIFY changed)
  Q_PROPERTY(bool available READ available NOTIFY changed)
  Q_PROPERTY(bool initialised READ initialised NOTIFY changed)
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(bool systemProxy READ systemProxy NOTIFY changed)
  Q_PROPERTY(bool tun READ tun NOTIFY changed)
  Q_PROPERTY(bool localIpKnown READ localIpKnown NOTIFY changed)
  Q_PROPERTY(QString localIp READ localIp NOTIFY changed)
  Q_PROPERTY(bool selectorActive READ selectorActive NOTIFY changed)
  Q_PROPERTY(QString selectorLabel READ selectorLabel NOTIFY changed)
  Q_PROPERTY(QString selectorGroup READ selectorGroup NOTIFY changed)
  Q_PROPERTY(int selectorDelay READ selectorDelay NOTIFY changed)
  // The word of the node in force's failed last test, and what it means for
  // a person; empty while its last test passed or there was none.
  Q_PROPERTY(QString selectorFailure READ selectorFailure NOTIFY changed)
  Q_PROPERTY(QString selectorWarning READ selectorWarning NOTIFY changed)
  // For the map: [{latitude, longitude, selected}, ...].
  Q_PROPERTY(QVariantList mapMarkers READ mapMarkers NOTIFY mapMarkersChanged)

 public:
  explicit DashboardModel(ViewServices s, QObject* parent = nullptr);

  QString coreStatus() const;
  QString version() const { return QString::fromStdString(s_.actions->Version()); }
  bool running() const;
  QString runTimeText() const;
  QString upText() const;
  QString downText() const;
  bool available() const;
  bool initialised() const;
  QString mode() const;
  bool systemProxy() const;
  bool tun() const;
  bool localIpKnown() const;
  QString localIp() const;
  bool selectorActive() const { return card_.active; }
  QString selectorLabel() const { return QString::fromStdString(card_.label); }
  QString selectorGroup() const { return QString::fromStdString(card_.group); }
  // Milliseconds; 0 when nothing is to be shown.
  int selectorDelay() const;
  QString selectorFailure() const;
  QString selectorWarning() const;
  QVariantList mapMarkers() const;

  // The connect button, with the running value it was drawn with.
  Q_INVOKABLE void quickConnect(bool wasRunning);
  Q_INVOKABLE void setMode(const QString& mode);
  Q_INVOKABLE void setSystemProxy(bool on);
  Q_INVOKABLE void setTun(bool on);
  Q_INVOKABLE void restartCore();
  // A tap on the selector card: true when the node sheet opens; else the
  // subscription alert is shown.
  Q_INVOKABLE bool openSelector();
  Q_INVOKABLE void refreshLocalIp();

 Q_SIGNALS:
  void changed();
  // Only when the markers differ: delay results leave the map alone.
  void mapMarkersChanged();
  // A transient message at the foot of the window.
  void notice(const QString& text);
  // The persistent red alert of an unusable subscription.
  void subscriptionAlert(const QString& text);

 private:
  void Refresh();
  ViewServices s_;
  Debouncer debouncer_;
  // New delays remake the node card at most once a period.
  Throttler delayRefresh_;
  SelectorCard card_;
  std::vector<MapMarker> markers_;
  bool markersStale_ = false;
  std::string markerKey_;
  bool refreshQueued_ = false;
  std::vector<state::Subscription> subs_;
};

}  // namespace talvane::views
