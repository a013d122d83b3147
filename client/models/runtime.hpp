// What the running core reports, as the client holds it: log lines, live
// connections, proxy groups and their members, traffic, and the start-up
// snapshot of the runtime state.
#pragma once

#include "client/models/enums.hpp"

namespace talvane {

enum class PageLabel { kDashboard, kProxies, kProfile, kPlans, kMore, kLogs, kResources };
// The table is written by hand, so a page added to the enum needs its own entry here as well.
TALVANE_ENUM_INFO(PageLabel, "PageLabel", {PageLabel::kDashboard, "dashboard", "dashboard"},
                  {PageLabel::kProxies, "proxies", "proxies"}, {PageLabel::kProfile, "profile", "profile"},
                  {PageLabel::kPlans, "plans", "plans"}, {PageLabel::kMore, "more", "more"},
                  {PageLabel::kLogs, "logs", "logs"}, {PageLabel::kResources, "resources", "resources"})

enum class CoreStatus { kConnecting, kConnected, kDisconnected };
TALVANE_ENUM_INFO(CoreStatus, "CoreStatus", {CoreStatus::kConnecting, "connecting", "connecting"},
                  {CoreStatus::kConnected, "connected", "connected"},
                  {CoreStatus::kDisconnected, "disconnected", "disconnected"})

enum class Brightness { kLight, kDark };
TALVANE_ENUM_INFO(Brightness, "Brightness", {Brightness::kLight, "light", "light"},
                  {Brightness::kDark, "dark", "dark"})

// A JSON number kept as read: 3 stays 3, 1.5 stays 1.5; 1 equals 1.0.
struct Number {
  // Holding the Json value keeps an integer an integer, so Write returns 3 and not 3.0 for a count
  // the core sent as 3.
  Json value = 0;
  double ToDouble() const { return value.get<double>(); }
};
template <>
struct Codec<Number> {
  static Json Write(const Number& n) { return n.value; }
  static Number Read(const Json& j) {
    // Only JSON numbers pass: the text "3", null and true throw rather than turning into 0.
    if (!j.is_number()) throw ReadError("expected a number, got " + j.dump());
    return {j};
  }
  // Equal and Hash must change together: 1 and 1.0 are equal, so they need the same hash, or a
  // hashed lookup would miss one of them.
  static bool Equal(const Number& a, const Number& b) { return JsonDeepEqual(a.value, b.value); }
  static size_t Hash(const Number& n) { return JsonDeepHash(n.value); }
  static void Print(std::string& out, const Number& n) { out += n.value.dump(); }
};

// A list with a bound that drops its oldest entries. Buffers compare by
// identity: two buffers are equal only when they are the same buffer.
template <class T>
class FixedList {
 public:
  // A maxLength of 0 means no bound. An initial list over the bound loses its front at once: five
  // entries with maxLength 3 keep the last three.
  explicit FixedList(size_t maxLength = 0, std::vector<T> initial = {})
      : max_(maxLength), items_(std::make_shared<std::vector<T>>(std::move(initial))) {
    Trim();
  }
  // Copying a FixedList copies the pointer, so an entry added through one copy shows in all of
  // them and they stay equal. Call CopyWith first when the change must be seen as a new value.
  void Add(T item) {
    items_->push_back(std::move(item));
    Trim();
  }
  // Empties the shared vector, so the other copies of this buffer lose their entries too.
  void Clear() { items_->clear(); }
  // Copies the entries into a buffer of its own, which is unequal to this one even while the
  // contents are the same.
  FixedList CopyWith() const { return FixedList(max_, *items_); }
  // The reference follows the live vector: a later Add or Clear changes what it shows and can
  // invalidate iterators taken from it.
  const std::vector<T>& List() const { return *items_; }
  size_t MaxLength() const { return max_; }
  bool SameBuffer(const FixedList& o) const { return items_ == o.items_; }
  bool operator==(const FixedList& o) const { return SameBuffer(o); }
  // The address behind equality; the codec hashes it so that equal buffers hash alike.
  const void* Identity() const { return items_.get(); }

 private:
  void Trim() {
    // Entries are appended at the back, so the oldest sit at the front: with max_ 30 and 31 items,
    // the first one goes. The erase shifts all the remaining items, so each Add to a full list
    // costs time in proportion to the bound.
    if (max_ > 0 && items_->size() > max_)
      items_->erase(items_->begin(), items_->begin() + static_cast<std::ptrdiff_t>(items_->size() - max_));
  }
  size_t max_;
  std::shared_ptr<std::vector<T>> items_;
};

template <class T>
struct Codec<FixedList<T>> {
  static Json Write(const FixedList<T>& l) { return Codec<std::vector<T>>::Write(l.List()); }
  // Throws for any input, so such a list can be written to JSON from a record but not read back
  // into one.
  static FixedList<T> Read(const Json&) { throw ReadError("a bounded list has no JSON reader"); }
  static bool Equal(const FixedList<T>& a, const FixedList<T>& b) { return a.SameBuffer(b); }
  // Hashes the address and not the entries, to agree with Equal; the hash therefore stays the same
  // across Add and Clear.
  static size_t Hash(const FixedList<T>& l) { return std::hash<const void*>{}(l.Identity()); }
  // Prints the entries, so two unequal buffers can print alike.
  static void Print(std::string& out, const FixedList<T>& l) { Codec<std::vector<T>>::Print(out, l.List()); }
};

struct Log {
  LogLevel logLevel = LogLevel::kInfo;
  std::string payload;
  std::string dateTime;  // local "YYYY-MM-DD HH:MM:SS" of creation

  static constexpr std::string_view kName = "Log";
  static constexpr auto Fields() {
    return std::make_tuple(Field("logLevel", "LogLevel", &Log::logLevel), Field("payload", "Payload", &Log::payload),
                           Field("dateTime", &Log::dateTime));
  }
  // The time is that of reading, never the one given.
  static void AfterRead(Log& l, const Json&) { l.dateTime = NowText(); }
  TALVANE_RECORD(Log)

  static Log App(std::string payload) { return {LogLevel::kInfo, std::move(payload), NowText()}; }
  // Keeps whole seconds only, so entries made within one second carry the same text and cannot be
  // ordered by it.
  static std::string NowText();
};

// No field is marked required here, in contrast to TrackerInfo. The ports are text, not numbers.
struct Metadata {
  int64_t uid = 0;
  std::string network, sourceIP, sourcePort, destinationIP, destinationPort, host;
  std::optional<DnsMode> dnsMode;
  std::string process, processPath, remoteDestination;
  std::vector<std::string> sourceGeoIP, destinationGeoIP;
  std::string destinationIPASN, sourceIPASN, specialRules, specialProxy;

  static constexpr std::string_view kName = "Metadata";
  static constexpr auto Fields() {
    using M = Metadata;
    return std::make_tuple(Field("uid", &M::uid), Field("network", &M::network), Field("sourceIP", &M::sourceIP),
                           Field("sourcePort", &M::sourcePort), Field("destinationIP", &M::destinationIP),
                           Field("destinationPort", &M::destinationPort), Field("host", &M::host),
                           Field("dnsMode", &M::dnsMode), Field("process", &M::process),
                           Field("processPath", &M::processPath), Field("remoteDestination", &M::remoteDestination),
                           Field("sourceGeoIP", &M::sourceGeoIP), Field("destinationGeoIP", &M::destinationGeoIP),
                           Field("destinationIPASN", &M::destinationIPASN), Field("sourceIPASN", &M::sourceIPASN),
                           Field("specialRules", &M::specialRules), Field("specialProxy", &M::specialProxy));
  }
  TALVANE_RECORD(Metadata)
};

struct TrackerInfo {
  std::string id;
  int64_t upload = 0;
  int64_t download = 0;
  Instant start;
  Metadata metadata;
  std::vector<std::string> chains;
  std::string rule;
  std::string rulePayload;
  // Optional so that an unknown speed stays apart from a speed of 0.
  std::optional<int64_t> downloadSpeed;
  std::optional<int64_t> uploadSpeed;

  static constexpr std::string_view kName = "TrackerInfo";
  static constexpr auto Fields() {
    using T = TrackerInfo;
    // upload and download are not marked required and start at 0; the id, start time, metadata,
    // chains and rule fields are required.
    return std::make_tuple(Field("id", &T::id, kRequired), Field("upload", &T::upload),
                           Field("download", &T::download), Field("start", &T::start, kRequired),
                           Field("metadata", &T::metadata, kRequired), Field("chains", &T::chains, kRequired),
                           Field("rule", &T::rule, kRequired), Field("rulePayload", &T::rulePayload, kRequired),
                           Field("downloadSpeed", &T::downloadSpeed), Field("uploadSpeed", &T::uploadSpeed));
  }
  TALVANE_RECORD(TrackerInfo)
};

struct Proxy {
  std::string name;
  // Plain text, unlike Group::type, so a kind of proxy with no enum value here is still kept.
  std::string type;
  std::optional<std::string> now;

  static constexpr std::string_view kName = "Proxy";
  static constexpr auto Fields() {
    return std::make_tuple(Field("name", &Proxy::name, kRequired), Field("type", &Proxy::type, kRequired),
                           Field("now", &Proxy::now));
  }
  TALVANE_RECORD(Proxy)
};

// Entries from the core should come in through Read: FromJson<Group> alone skips the step that
// turns a spelling such as "LoadBalance" into the enum's own text.
struct Group {
  GroupType type = GroupType::kSelector;
  // Shared by the copies of the group the state's views make.
  SharedList<Proxy> all;
  // CurrentSelectedName treats an absent value and an empty text alike.
  std::optional<std::string> now;
  std::optional<bool> hidden;
  std::optional<std::string> testUrl;
  std::string icon;
  std::string name;

  static constexpr std::string_view kName = "Group";
  static constexpr auto Fields() {
    return std::make_tuple(Field("type", &Group::type, kRequired), Field("all", &Group::all),
                           Field("now", &Group::now), Field("hidden", &Group::hidden),
                           Field("testUrl", &Group::testUrl), Field("icon", &Group::icon),
                           Field("name", &Group::name, kRequired));
  }
  TALVANE_RECORD(Group)

  // The core's entry; its type text goes through the lenient group-type
  // parser ("LoadBalance", "loadbalance" and "load-balance" alike).
  static Group Read(const Json& entry);
  // The member really selected, given the user's choice (empty for none).
  std::string CurrentSelectedName(const std::string& chosen) const;
};

// Both parts are Number, so 0 and 0.0 make equal traffics.
struct Traffic {
  Number up;
  Number down;

  static constexpr std::string_view kName = "Traffic";
  static constexpr auto Fields() { return std::make_tuple(Field("up", &Traffic::up), Field("down", &Traffic::down)); }
  TALVANE_RECORD(Traffic)
};

// Compare looks at delay alone, so it can return 0 for two states that differ in group and are
// thus not equal.
struct DelayState {
  int64_t delay = 0;  // >0 measured, 0 none yet, <0 failed
  bool group = false;

  static constexpr std::string_view kName = "DelayState";
  static constexpr auto Fields() {
    return std::make_tuple(Field("delay", &DelayState::delay), Field("group", &DelayState::group));
  }
  TALVANE_RECORD(DelayState)

  // Measured delays first (ascending), then none yet, then failures.
  static int Compare(const DelayState& a, const DelayState& b);
};

// The first group of that exact name, or none.
const Group* GetGroup(const std::vector<Group>& groups, std::string_view name);

using DelayMap = OrderedMap<std::string, OrderedMap<std::string, std::optional<int64_t>>>;

// The runtime state the client starts with; each field seeds its holder.
struct AppState {
  bool isInit = false;
  bool backBlock = false;
  PageLabel pageLabel = PageLabel::kDashboard;
  std::vector<Json> packages;  // installed applications: none on this platform
  int64_t sortNum = 0;
  std::pair<double, double> viewSize{0, 0};
  double sideWidth = 0;
  // An inner value may be empty, so a known key without a delay differs from a key that is not
  // there.
  DelayMap delayMap;
  std::vector<Group> groups;
  Brightness brightness = Brightness::kLight;
  std::optional<int64_t> runTime;
  std::vector<Json> providers;
  std::optional<std::string> localIp;
  // Copies of an AppState share this buffer, as well as logs and traffics, because FixedList
  // copies do; an Add through one copy shows in the others. The 1001st entry drops the first.
  FixedList<TrackerInfo> requests{1000};
  // The OS version given to AtStartUp, not that of the client.
  int64_t version = 0;
  FixedList<Log> logs{1000};
  FixedList<Traffic> traffics{30};
  Traffic totalTraffic;
  bool realTunEnable = false;
  bool loading = false;
  std::string systemUiOverlayStyle = "default";
  CoreStatus coreStatus = CoreStatus::kConnecting;

  static constexpr std::string_view kName = "AppState";
  static constexpr auto Fields() {
    using A = AppState;
    return std::make_tuple(
        Field("isInit", &A::isInit), Field("backBlock", &A::backBlock), Field("pageLabel", &A::pageLabel),
        Field("packages", &A::packages), Field("sortNum", &A::sortNum), Field("viewSize", &A::viewSize),
        Field("sideWidth", &A::sideWidth), Field("delayMap", &A::delayMap), Field("groups", &A::groups),
        Field("brightness", &A::brightness), Field("runTime", &A::runTime), Field("providers", &A::providers),
        Field("localIp", &A::localIp), Field("requests", &A::requests), Field("version", &A::version),
        Field("logs", &A::logs), Field("traffics", &A::traffics), Field("totalTraffic", &A::totalTraffic),
        Field("realTunEnable", &A::realTunEnable), Field("loading", &A::loading),
        Field("systemUiOverlayStyle", &A::systemUiOverlayStyle), Field("coreStatus", &A::coreStatus));
  }
  TALVANE_RECORD(AppState)

  // The values of start-up: the platform's brightness and OS version.
  static AppState AtStartUp(Brightness brightness, int64_t osVersion);
};

}  // namespace talvane
