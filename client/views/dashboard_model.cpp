/*
 * Turns the app's shared state into what the dashboard shows, and the user's taps into actions.
 * Free functions work out the node card, the node in force and the map's markers from the
 * container. The model listens to the providers and, through Refresh, rebuilds its cached card,
 * and the markers when they are stale, at most once per queued turn of the event loop. Speeds, run
 * time, mode and switches are not cached: their getters read the container at each call. Most taps
 * go out through AppActions, start and stop by way of a debouncer, while refusals come back as
 * signals.
 */
#include "client/views/dashboard_model.hpp"

#include <QtCore/QTimer>

#include <algorithm>
#include <cctype>

#include "client/common/local_ip.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/localization.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/country.hpp"
#include "client/models/group_sort.hpp"
#include "client/panel/panel_state.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/delay_test.hpp"
#include "client/views/proxies_model.hpp"
#include "client/views/view_providers.hpp"

namespace talvane::views {

const providers::ValueProvider<bool> coreInitProvider{"coreInitProvider", state::Lifetime::kKeepAlive};
// Empty while the address is being looked up; refreshLocalIp clears it first and fills it later.
const providers::ValueProvider<std::optional<std::string>> localIpProvider{"localIpProvider",
                                                                           state::Lifetime::kKeepAlive};
// While this holds a text, it goes before the subscription's own message in InactiveReason, and
// openSelector shows it as a plain notice.
const providers::ValueProvider<std::optional<std::string>> profileRefusalProvider{"profileRefusalProvider",
                                                                                  state::Lifetime::kKeepAlive};

namespace {

// The latest sample; zero until two samples show a rate.
QString Speed(const FixedList<Traffic>& samples, bool up) {
  const auto& list = samples.List();
  // The size check also keeps back() away from an empty list.
  const double v = list.size() < 2 ? 0.0 : (up ? list.back().up : list.back().down).ToDouble();
  return QString::fromStdString(utils::Traffic(v).Show()) + QStringLiteral("/s");
}

// An entry with the right id but no address does not count as a subscription.
bool SubscriptionProfileExists(state::Container& c) {
  for (const auto& p : c.Read(providers::profilesProvider))
    if (p.id == kSubscriptionProfileId && !p.url.empty()) return true;
  return false;
}

// Drops the old and new values and just calls f, so one callback can serve providers of different
// types and read afresh what it needs. The model keeps the returned subscriptions in subs_.
template <class P>
state::Subscription Follow(state::Container& c, const P& p, std::function<void()> f) {
  using T = typename P::ValueType;
  return c.Listen(p, [f](const T&, const T&) { f(); });
}

}  // namespace

// A negative time counts as zero. Two digits are a minimum and hours do not roll over into days:
// 3,661,000 ms gives "01:01:01" and 360,000,000 ms gives "100:00:00".
QString RunTimeText(int64_t ms) {
  const int64_t s = std::max<int64_t>(ms, 0) / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(s / 3600, 2, 10, QLatin1Char('0'))
      .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Takes the first name, in list order, that contains "global" in any letter case, so "My Global"
// qualifies too. Failing that it is the first name, or an empty text for an empty list.
std::string MainGroupName(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (n == "GLOBAL" || utils::AsciiUpper(n).find("GLOBAL") != std::string::npos) return n;
  return names.empty() ? std::string() : names.front();
}

// Why nothing can run: a profile the core refused says so itself, before
// the subscription's status.
std::optional<std::string> InactiveReason(state::Container& c) {
  if (auto refused = c.Read(profileRefusalProvider)) return refused;
  return c.Read(panel::subscriptionStatusProvider).message;
}

// Fills the card in stages and returns at the first that fails: not active, active but without
// nodes, then the selection. Fields of later stages keep their defaults, so callers must check
// active and hasProxies before they rely on selected or inForce.
SelectorCard MakeSelectorCard(state::Container& c) {
  SelectorCard card;
  std::vector<std::string> names;
  // Only the names: the groups of a large profile are large, and the card
  // is made again with every traffic tick.
  for (const auto& g : c.Read(providers::currentGroupsStateProvider).groups) names.push_back(g.name);
  const auto status = c.Read(panel::subscriptionStatusProvider);
  // Any one of the three is enough. A stored subscription profile keeps the card active even when
  // the status is not valid and no group is loaded.
  card.active = SubscriptionProfileExists(c) || !names.empty() || status.isValid;
  if (!names.empty()) {
    card.group = MainGroupName(names);
    const auto& all = c.Read(providers::groupsProvider);
    // The name comes from the current groups but the nodes from the full list. If the name is not
    // in it, main is null and the card counts as having no nodes.
    const Group* main = GetGroup(all, card.group);
    card.hasProxies = main && !main->all.empty();
    if (main) card.testUrl = main->testUrl;
  }
  if (!card.active) {
    card.label = InactiveReason(c).value_or(T().invalidSubscription().toStdString());
    return card;
  }
  if (!card.hasProxies) {
    // Nothing to update while the core refuses to run anything.
    const int tooLarge = TooLargeListingMegabytes(c);
    // The order of the reasons: the core's refusal, then a listing too large to show, and only
    // then the hint to update.
    card.label = c.Read(profileRefusalProvider)
                     .value_or((tooLarge > 0 ? T().tooManyNodesToList(tooLarge) : T().clickToUpdateNodes()).toStdString());
    return card;
  }
  // No value and an empty name differ: the first says that no nodes are available, the second
  // leaves the label blank.
  card.selected = c.Read(providers::getSelectedProxyNameProvider(card.group));
  if (!card.selected) {
    card.label = T().noNodesAvailable().toStdString();
  } else if (card.selected->empty()) {
    card.label.clear();
  } else {
    card.label = *card.selected;
    const auto& all = c.Read(providers::groupsProvider);
    // The selection may itself be a group, so it is followed down to the node that carries the
    // traffic.
    card.inForce = ComputeRealSelectedProxyState(*card.selected, all, c.Read(providers::selectedMapProvider)).proxyName;
    const Group* g = GetGroup(all, *card.selected);
    // The label changes only when the selection is a group that leads to another name. With "Auto"
    // leading to "Tokyo", a URL test or fallback group gets its translated text, any other type
    // "Auto → Tokyo".
    if (g && !card.inForce.empty() && card.inForce != *card.selected) {
      const QString leaf = QString::fromStdString(card.inForce);
      if (g->type == GroupType::kURLTest) card.label = T().autoSelectedNode(leaf).toStdString();
      else if (g->type == GroupType::kFallback) card.label = T().failoverNode(leaf).toStdString();
      else card.label = *card.selected + " → " + card.inForce;
    }
  }
  return card;
}

// Empty when the card is not active or has no nodes, so that callers need no checks of their own.
std::string NodeInForce(state::Container& c) {
  const SelectorCard card = MakeSelectorCard(c);
  return card.active && card.hasProxies ? card.inForce : std::string();
}

namespace {

// The groups whose nodes are placed: none for direct, every group for
// global, the visible ones but GLOBAL for rule.
std::vector<const Group*> MarkerGroups(Mode mode, const std::vector<Group>& all) {
  // The pointers lead into the caller's list, which must outlive the result.
  std::vector<const Group*> out;
  if (mode == Mode::kDirect) return out;
  for (const auto& g : all) {
    // A group that does not say whether it is hidden counts as hidden.
    if (mode == Mode::kRule && (g.hidden.value_or(true) || g.name == "GLOBAL")) continue;
    out.push_back(&g);
  }
  return out;
}

}  // namespace

// Writes what decides the markers into one text, so that Refresh can tell cheaply whether to make
// them again. After the mode comes, for example, "#Tokyo#;Auto|false|Tokyo,Osaka,". Anything more
// that MakeMapMarkers comes to depend on must be added here, or the map would keep its old
// markers.
std::string MapMarkerKey(state::Container& c) {
  std::string key = std::string(EnumName(c.Read(providers::patchVortaConfigProvider).mode)) + "#" + NodeInForce(c) + "#";
  for (const auto& g : c.Read(providers::groupsProvider)) {
    key += ";" + g.name + "|" + (g.hidden ? (*g.hidden ? "true" : "false") : "null") + "|";
    for (const auto& p : g.all) key += p.name + ",";
  }
  return key;
}

// Places the nodes of the groups the mode shows, one marker for each point however many nodes
// share it, and then marks the point of the node in force.
std::vector<MapMarker> MakeMapMarkers(state::Container& c) {
  std::vector<MapMarker> out;
  const std::string inForce = NodeInForce(c);
  const auto& all = c.Read(providers::groupsProvider);
  const auto mode = c.Read(providers::patchVortaConfigProvider).mode;
  // Searches every group, hidden ones included. The first node with the name decides, even if it
  // has no coordinates.
  const std::optional<LatLng> marked = [&]() -> std::optional<LatLng> {
    if (mode == Mode::kDirect || inForce.empty()) return std::nullopt;
    for (const auto& g : all)
      for (const auto& p : g.all)
        if (p.name == inForce) return GetCoordinateForProxy(p);
    return std::nullopt;
  }();
  // Finds the marker at this point or adds one. The iterator it returns may be invalid after the
  // next call, since the vector can grow, so it is used at once.
  const auto place = [&out](LatLng point) {
    auto same = std::find_if(out.begin(), out.end(), [&](const MapMarker& m) { return m.point == point; });
    return same == out.end() ? out.insert(out.end(), MapMarker{point, false}) : same;
  };
  for (const Group* g : MarkerGroups(mode, all))
    for (const auto& p : g->all)
      if (const auto point = GetCoordinateForProxy(p)) place(*point);
  // The node in force is marked even when it is a member only of a group
  // the mode does not show.
  if (marked) place(*marked)->selected = true;
  return out;
}

// Subscribes first and then fills the caches. Changes that touch only texts call refresh, while
// those that can move a marker call replace.
DashboardModel::DashboardModel(ViewServices s, QObject* parent)
    : QObject(parent), s_(s), debouncer_(s.Timers()), delayRefresh_(s.Timers()) {
  auto& c = *s_.container;
  auto refresh = [this] { Refresh(); };
  // The node card's label is made here: a new language makes it again.
  connect(&l10n::Localization::instance(), &l10n::Localization::localeChanged, this, refresh);
  subs_.push_back(Follow(c, providers::coreStatusProvider, refresh));
  subs_.push_back(Follow(c, providers::runTimeProvider, refresh));
  subs_.push_back(Follow(c, providers::trafficsProvider, refresh));
  subs_.push_back(Follow(c, coreInitProvider, refresh));
  subs_.push_back(Follow(c, localIpProvider, refresh));
  subs_.push_back(Follow(c, providers::networkSettingProvider, refresh));
  // Only these move the map's markers: the group, its nodes, the selection.
  auto replace = [this] {
    // Set before Refresh, which may return early: a run that is already queued then still sees the
    // mark.
    markersStale_ = true;
    Refresh();
  };
  subs_.push_back(Follow(c, providers::profilesProvider, replace));
  subs_.push_back(Follow(c, providers::groupsProvider, replace));
  subs_.push_back(Follow(c, providers::currentProfileIdProvider, replace));
  subs_.push_back(Follow(c, providers::selectedMapProvider, replace));
  subs_.push_back(Follow(c, providers::patchVortaConfigProvider, replace));
  // Delay results go through delayRefresh_ under a single key, with kDelayRepaintPeriod, instead
  // of asking for a refresh one by one.
  subs_.push_back(Follow(c, providers::delayDataSourceProvider,
                         [this] { delayRefresh_.Call("delays", [this] { Refresh(); }, kDelayRepaintPeriod); }));
  subs_.push_back(Follow(c, panel::subscriptionStatusProvider, refresh));
  subs_.push_back(Follow(c, profileRefusalProvider, refresh));
  subs_.push_back(Follow(c, providers::proxiesTooLargeProvider, refresh));
  // Made here directly, since Refresh works only in a later turn of the loop and the getters can
  // be read before that.
  card_ = MakeSelectorCard(c);
  markers_ = MakeMapMarkers(c);
  markerKey_ = MapMarkerKey(c);
}

void DashboardModel::Refresh() {
  // Many changes in one turn of the loop (a burst of delay results) make
  // one new card.
  if (refreshQueued_) return;
  refreshQueued_ = true;
  // With this as the context, Qt drops the queued call if the model is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the work, so that a change made by a slot of changed() queues a new run
        // instead of being lost.
        refreshQueued_ = false;
        card_ = MakeSelectorCard(*s_.container);
        // Sent even when the card is the same, because the speeds and the run time are read
        // through the getters on this signal.
        Q_EMIT changed();
        if (!markersStale_) return;
        markersStale_ = false;
        // The core's current members alone move no marker.
        std::string key = MapMarkerKey(*s_.container);
        // An equal key saves making the markers at all.
        if (key == markerKey_) return;
        markerKey_ = std::move(key);
        auto markers = MakeMapMarkers(*s_.container);
        // A new key need not mean new markers: a renamed group changes the key but moves no point.
        if (markers != markers_) {
          markers_ = std::move(markers);
          Q_EMIT mapMarkersChanged();
        }
      },
      Qt::QueuedConnection);
}

QVariantList DashboardModel::mapMarkers() const {
  QVariantList out;
  for (const auto& m : markers_)
    out.push_back(QVariantMap{{QStringLiteral("latitude"), m.point.latitude},
                              {QStringLiteral("longitude"), m.point.longitude},
                              {QStringLiteral("selected"), m.selected}});
  return out;
}

// Any status but the two named ones reads as "connecting".
QString DashboardModel::coreStatus() const {
  switch (s_.container->Read(providers::coreStatusProvider)) {
    case CoreStatus::kConnected: return QStringLiteral("connected");
    case CoreStatus::kDisconnected: return QStringLiteral("disconnected");
    default: return QStringLiteral("connecting");
  }
}

// It is the presence of a run time that counts, so a run time of zero is already running.
bool DashboardModel::running() const { return s_.container->Read(providers::runTimeProvider).has_value(); }

QString DashboardModel::runTimeText() const {
  const auto& t = s_.container->Read(providers::runTimeProvider);
  return RunTimeText(t.value_or(0));
}

QString DashboardModel::upText() const { return Speed(s_.container->Read(providers::trafficsProvider), true); }
QString DashboardModel::downText() const { return Speed(s_.container->Read(providers::trafficsProvider), false); }

// Like the card's active flag but read live, and with the full list of groups instead of the
// current ones. quickConnect asks this before it starts anything.
bool DashboardModel::available() const {
  auto& c = *s_.container;
  return c.Read(panel::subscriptionStatusProvider).isValid || SubscriptionProfileExists(c) ||
         !c.Read(providers::groupsProvider).empty();
}

bool DashboardModel::initialised() const { return s_.container->Read(coreInitProvider); }

QString DashboardModel::mode() const {
  switch (s_.container->Read(providers::patchVortaConfigProvider).mode) {
    case Mode::kGlobal: return QStringLiteral("global");
    case Mode::kDirect: return QStringLiteral("direct");
    default: return QStringLiteral("rule");
  }
}

bool DashboardModel::systemProxy() const { return s_.container->Read(providers::networkSettingProvider).systemProxy; }
bool DashboardModel::tun() const { return s_.container->Read(providers::patchVortaConfigProvider).tun.enable; }
bool DashboardModel::localIpKnown() const { return s_.container->Read(localIpProvider).has_value(); }
QString DashboardModel::localIp() const {
  return QString::fromStdString(s_.container->Read(localIpProvider).value_or(""));
}

namespace {
// The last result of the card's node: its delay, 0 while testing or with
// none, negative for a failure.
int64_t LastResult(state::Container& c, const SelectorCard& card) {
  // Without a selected node there is nothing to look up, and 0 leaves the delay, the failure and
  // the warning all unset.
  if (!card.active || !card.hasProxies || !card.selected || card.selected->empty()) return 0;
  // A main group without a test URL of its own is looked up under an empty one.
  const std::optional<std::string> url = card.testUrl ? card.testUrl : std::optional<std::string>("");
  return c.Read(providers::getDelayProvider(providers::DelayKey{*card.selected, url})).value_or(0);
}
}  // namespace

// A failure gives 0 as well; its text comes from selectorFailure.
int DashboardModel::selectorDelay() const {
  const int64_t d = LastResult(*s_.container, card_);
  return d > 0 ? static_cast<int>(d) : 0;
}

QString DashboardModel::selectorFailure() const {
  const int64_t d = LastResult(*s_.container, card_);
  if (d >= 0) return {};
  // -1 is a timeout, any other negative value a failed test.
  return d == -1 ? T().delayTimeout() : T().delayFailed();
}

// Names the node at the end of the chain, not the selected group, and stays empty when that node
// is not known.
QString DashboardModel::selectorWarning() const {
  if (LastResult(*s_.container, card_) >= 0 || card_.inForce.empty()) return {};
  return T().nodeInForceFailed(QString::fromStdString(card_.inForce));
}

void DashboardModel::quickConnect(bool wasRunning) {
  // A copy of the pointer, so that the delayed calls do not reach through the model.
  AppActions* actions = s_.actions;
  if (wasRunning) {
    // Stop and start share one tag in the debouncer. Stopping asks for no subscription, so a
    // connection can be ended after the plan has run out.
    debouncer_.Call(tags::kUpdateStatus, [actions] { actions->UpdateStatus(false); }, kConnectDebounce);
    return;
  }
  if (!available()) {
    Q_EMIT notice(QString::fromStdString(InactiveReason(*s_.container).value_or(T().noPlan().toStdString())));
    return;
  }
  // The system proxy is switched on at once, ahead of the debounced start, and only if it is off.
  if (!systemProxy()) actions->SetSystemProxy(true);
  debouncer_.Call(tags::kUpdateStatus, [actions] { actions->UpdateStatus(true); }, kConnectDebounce);
}

// Any text but "global" selects rule. Choosing the mode already in use sends no action.
void DashboardModel::setMode(const QString& m) {
  const Mode next = m == QStringLiteral("global") ? Mode::kGlobal : Mode::kRule;
  if (s_.container->Read(providers::patchVortaConfigProvider).mode != next) s_.actions->ChangeMode(next);
}

void DashboardModel::setSystemProxy(bool on) { s_.actions->SetSystemProxy(on); }
void DashboardModel::setTun(bool on) { s_.actions->SetTun(on); }
void DashboardModel::restartCore() { s_.actions->RestartCore(); }

// Returns true when the selector may open. Otherwise it sends exactly one signal with the reason
// and returns false.
bool DashboardModel::openSelector() {
  if (card_.active) return true;
  // A refused profile is no matter of a plan: its reason alone, without the
  // offer to buy one.
  if (auto refused = s_.container->Read(profileRefusalProvider)) {
    Q_EMIT notice(QString::fromStdString(*refused));
    return false;
  }
  const auto status = s_.container->Read(panel::subscriptionStatusProvider);
  Q_EMIT subscriptionAlert(QString::fromStdString(status.message.value_or(T().planError().toStdString())));
  return false;
}

void DashboardModel::refreshLocalIp() {
  auto& c = *s_.container;
  // Cleared first, so that the address counts as unknown until the new one is read 300 ms later.
  c.NotifierOf(localIpProvider).Set(std::nullopt);
  // The timer is bound to the model, so the lookup does not run once the model is gone.
  QTimer::singleShot(300, this, [this] { s_.container->NotifierOf(localIpProvider).Set(GetLocalIpAddress()); });
}

}  // namespace talvane::views
