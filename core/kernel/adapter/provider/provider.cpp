/*
 * Implements the providers that hold a proxy list together with its health check: one fed by a
 * fetcher, one by an inline payload and one by a ready-made list. The base class guards the list
 * and its version with mutex_ and passes each new list on to the health check. In the fetched
 * provider, content goes from the vehicle through the parser to the onUpdate callback, which calls
 * setProxies. When one provider replaces another, TakeOver has to run before InitialAsync, which
 * uses what it recorded to choose between keeping and closing connections. The last part reads the
 * subscription header.
 */
#include "core/kernel/adapter/provider/provider.hpp"

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/utils/timefmt.hpp"
#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::provider {

namespace {

// Guards the function held by closer(); take it before calling closer().
std::mutex closerMu;
ConnectionCloser& closer() {
  static ConnectionCloser fn;
  return fn;
}

// Both wrappers take the pointer by value, so the coroutine frame owns the health check and it
// outlives a provider destroyed in the meantime.
Task<void> runCheck(HealthCheckPtr hc) { co_await hc->check(); }
Task<void> runProcess(HealthCheckPtr hc) { co_await hc->process(); }

// A default-constructed time means "never updated" and is printed as year 1 instead of as the
// clock's epoch.
std::string UpdatedAtText(resource::WallTime t) {
  if (t == resource::WallTime{}) return "0001-01-01T00:00:00Z";
  return utils::FormatRFC3339Nano(t, true);
}

Task<Error> noError() { co_return Error(); }

}  // namespace

// One closer serves the whole process: a new one replaces the old, and an empty function turns
// closing off.
void SetConnectionCloser(ConnectionCloser fn) {
  std::lock_guard lk(closerMu);
  closer() = std::move(fn);
}

// Wraps the payload as a document with a proxies list, so inline entries pass through the same
// parser, filters and overrides as fetched content. One entry named a gives
// {"proxies":[{"name":"a"}]}.
std::string PayloadDocument(const std::vector<structure::Value>& payload) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& v : payload) list.push_back(structure::ToJSON(v));
  nlohmann::ordered_json doc;
  doc["proxies"] = std::move(list);
  return doc.dump();  // JSON is a YAML document
}

// --- base -------------------------------------------------------------------

BaseProxyProvider::BaseProxyProvider(std::string name, ProxyList proxies, HealthCheckPtr hc)
    : name_(std::move(name)), proxies_(std::move(proxies)), healthCheck_(std::move(hc)) {}

// The loop coroutine has its own reference, so releasing healthCheck_ alone would not end it;
// close() makes it return.
BaseProxyProvider::~BaseProxyProvider() {
  if (healthCheck_) healthCheck_->close();
}

// The number rises by one with each adopted list, under the same lock, so a caller can compare
// versions to notice a change.
std::uint32_t BaseProxyProvider::Version() const {
  std::shared_lock lk(mutex_);
  return version_;
}

// Returns a copy, so callers can walk the list without holding the lock while an update replaces
// it.
ProxyList BaseProxyProvider::Proxies() const {
  std::shared_lock lk(mutex_);
  return proxies_;
}

std::int64_t BaseProxyProvider::Count() const {
  std::shared_lock lk(mutex_);
  return static_cast<std::int64_t>(proxies_.size());
}

// Spawned on a strand of its own and not awaited, so the caller goes on at once. Without automatic
// checking no loop exists.
void BaseProxyProvider::startHealthCheckLoop() {
  if (healthCheck_->auto_()) rt::Spawn(rt::NewStrand(), runProcess(healthCheck_), "health check loop");
}

Error BaseProxyProvider::Initial() { return rt::RunAndWait(InitialAsync()); }

Task<Error> BaseProxyProvider::InitialAsync() {
  startHealthCheckLoop();
  co_return Error();
}

// Blocks the calling thread until UpdateAsync, defined by each provider type below, has finished.
Error BaseProxyProvider::Update() { return rt::RunAndWait(UpdateAsync()); }

// Runs on request even when automatic checking is off, unlike the check in setProxies.
void BaseProxyProvider::HealthCheck() { rt::RunAndWait(runCheck(healthCheck_)); }

Task<void> BaseProxyProvider::HealthCheckAsync() { return runCheck(healthCheck_); }

void BaseProxyProvider::Touch() { healthCheck_->touch(); }

std::string BaseProxyProvider::HealthCheckURL() const { return healthCheck_->url(); }

void BaseProxyProvider::RegisterHealthCheckTask(std::string url, utils::IntRanges<std::uint16_t> expectedStatus,
                                           std::string filter, std::uint32_t interval) {
  healthCheck_->registerHealthCheckTask(std::move(url), std::move(expectedStatus), std::move(filter), interval);
}

// Replaces list and version in one step, so no reader sees a new list with an old version. The
// health check gets its copy after mutex_ is released, which avoids holding two locks at once. No
// check is started here.
void BaseProxyProvider::adoptProxies(ProxyList proxies) {
  {
    std::unique_lock lk(mutex_);
    proxies_ = proxies;
    ++version_;
  }
  healthCheck_->setProxies(std::move(proxies));
}

void BaseProxyProvider::setProxies(ProxyList proxies) {
  adoptProxies(std::move(proxies));
  // Tests the new proxies right away instead of leaving them untested until the next period.
  if (healthCheck_->auto_()) rt::Spawn(rt::NewStrand(), runCheck(healthCheck_), "health check");
}

void BaseProxyProvider::Close() {
  healthCheck_->close();
}

// Builds the JSON shared by the provider types. One proxy that cannot be serialized fails the
// whole call, and a null info leaves out subscriptionInfo.
errors::Result<std::string> BaseProxyProvider::marshal(resource::WallTime updatedAt, const SubscriptionInfo* info) const {
  nlohmann::ordered_json j;
  j["name"] = Name();
  j["type"] = Type().String();
  j["vehicleType"] = VehicleType().String();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : Proxies()) {
    auto [text, e] = p->AsJSON();
    if (e) return e;
    // The proxy's text is parsed back so that it nests as an object; pushed as it is, it would
    // become a quoted string.
    list.push_back(nlohmann::ordered_json::parse(text, nullptr, false));
  }
  j["proxies"] = std::move(list);
  j["testUrl"] = healthCheck_->url();
  j["expectedStatus"] = healthCheck_->expectedStatus().String();
  j["updatedAt"] = UpdatedAtText(updatedAt);
  if (info) {
    j["subscriptionInfo"] = {
        {"Upload", info->Upload}, {"Download", info->Download}, {"Total", info->Total}, {"Expire", info->Expire}};
  }
  return {j.dump(), {}};
}

// --- set provider ---------------------------------------------------------

ProxySetProvider::ProxySetProvider(std::string name, ProxyList proxies, HealthCheckPtr hc,
                                   constant::provider::VehiclePtr vehicle)
    : BaseProxyProvider(std::move(name), std::move(proxies), std::move(hc)), vehicle_(std::move(vehicle)) {}

ProxySetProvider::~ProxySetProvider() {
  // fetcher_ is assigned after construction, so it can still be null here.
  if (fetcher_) fetcher_->Close();
}

// The provider is built first and its fetcher attached afterwards, because the fetcher's callbacks
// need a pointer to it. A payload gives it proxies to start with before the first fetch.
errors::Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::uint32_t intervalSec, const std::vector<structure::Value>& payload, ProxiesParser parser,
    constant::provider::VehiclePtr vehicle, HealthCheckPtr hc) {
  ProxyList initial;
  if (!payload.empty()) {
    auto [list, err] = parser(PayloadDocument(payload));
    if (err) return {nullptr, err};
    initial = std::move(list);
    // The constructor does not pass the list on to the health check, so it is done here.
    hc->setProxies(initial);
  }
  auto pd = std::make_shared<ProxySetProvider>(name, std::move(initial), hc, vehicle);
  // The provider owns the fetcher, and the fetcher owns the callbacks; a strong pointer in them
  // would form a cycle and the provider would never be destroyed.
  std::weak_ptr<ProxySetProvider> weak = pd;
  resource::Fetcher<ProxyList>::Parser p = [parser](const std::string& content) {
    auto [list, err] = parser(content);
    return resource::ParseResult<ProxyList>{std::move(list), err};
  };
  resource::Fetcher<ProxyList>::OnUpdate onUpdate = [weak](const ProxyList& list) {
    if (auto self = weak.lock()) self->setProxies(list);
  };
  pd->fetcher_ = resource::NewFetcher<ProxyList>(name, std::chrono::seconds(intervalSec), vehicle, nullptr,
                                                 std::move(p), std::move(onUpdate));
  if (auto httpVehicle = std::dynamic_pointer_cast<resource::HTTPVehicle>(vehicle)) {
    httpVehicle->SetInRead([weak](const http::Response& resp) {
      std::string info = resp.GetHeader("subscription-userinfo");
      // A response without the header keeps the information already known.
      if (info.empty()) return;
      auto self = weak.lock();
      if (!self) return;
      // Also stored under the provider's name, from where InitialAsync can load it again.
      cachefile::Cache().SetSubscriptionInfo(self->Name(), info);
      self->setSubscriptionInfo(info);
    });
  }
  return {pd, {}};
}

void ProxySetProvider::setSubscriptionInfo(std::string_view raw) {
  // Parsed before the lock is taken, then swapped in as an immutable object, so a reader's earlier
  // pointer stays valid.
  auto info = std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(raw));
  std::lock_guard lk(infoMu_);
  subscriptionInfo_ = std::move(info);
}

std::shared_ptr<const SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  std::lock_guard lk(infoMu_);
  return subscriptionInfo_;
}

void ProxySetProvider::closeAllConnections() const {
  ConnectionCloser fn;
  {
    // The function is copied under the lock and called outside it, so a slow closer does not block
    // SetConnectionCloser, and one that calls it does not deadlock.
    std::lock_guard lk(closerMu);
    fn = closer();
  }
  if (fn) fn(Name());
}

// Lets a new provider serve the old one's proxies until its own are loaded. The fetcher's loaded
// state is taken over only for an equal source; otherwise a fetch could be compared with content
// from elsewhere.
void ProxySetProvider::TakeOver(const ProxySetProvider& old) {
  sameSourceTaken_ = source_ == old.source_;
  // Has to be saved before adoptProxies overwrites the list; InitialAsync restores it if the first
  // load fails.
  if (!sameSourceTaken_) ownList_ = Proxies();
  adoptProxies(old.Proxies());
  if (sameSourceTaken_) fetcher_->AdoptLoaded(*old.fetcher_);
  if (auto info = old.GetSubscriptionInfo()) {
    std::lock_guard lk(infoMu_);
    subscriptionInfo_ = std::move(info);
  }
}

// Starts the health check loop before the fetch, so the proxies already present are tested even
// while loading is slow or fails. The local self keeps the provider alive across the awaits.
Task<Error> ProxySetProvider::InitialAsync() {
  auto self = shared_from_this();
  startHealthCheckLoop();
  resource::FetcherPtr<ProxyList> fetcher = fetcher_;
  auto r = co_await fetcher->Initial();
  if (r.Err) {
    // Another source's proxies stand in only until this one has its own.
    if (ownList_) adoptProxies(*std::exchange(ownList_, std::nullopt));
    co_return r.Err;
  }
  std::string name = Name();
  // The cache read is offloaded so that it does not hold up the coroutine's strand, and the name
  // is captured by value for use on another thread.
  auto load = [name] { return cachefile::Cache().GetSubscriptionInfo(name); };
  std::string stored = co_await rt::Offload(std::move(load));
  if (!stored.empty()) setSubscriptionInfo(stored);
  // Unchanged content kept the running proxies: their connections stay.
  if (!(r.Same && sameSourceTaken_)) closeAllConnections();
  co_return Error();
}

Task<Error> ProxySetProvider::UpdateAsync() {
  auto self = shared_from_this();
  // Only the error is passed on; a changed list arrives through the onUpdate callback.
  auto r = co_await self->fetcher_->Update();
  co_return r.Err;
}

Error ProxySetProvider::SideUpdate(std::string content) { return fetcher_->SideUpdate(std::move(content)).Err; }

// The destructors close the same two objects again, so both close calls have to tolerate being
// repeated.
void ProxySetProvider::Close() {
  BaseProxyProvider::Close();
  fetcher_->Close();
}

errors::Result<std::string> ProxySetProvider::AsJSON() const {
  // The local pointer keeps the information alive for marshal even if a new header replaces it
  // meanwhile.
  auto info = GetSubscriptionInfo();
  return marshal(fetcher_->UpdatedAt(), info.get());
}

// --- inline provider --------------------------------------------------------

InlineProvider::InlineProvider(std::string name, ProxyList proxies, HealthCheckPtr hc)
    : BaseProxyProvider(std::move(name), std::move(proxies), std::move(hc)), updateAt_(resource::WallClock::now()) {}

// The payload is required in practice: an empty one yields an empty proxies list, which
// parseContent rejects.
errors::Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                                    const std::vector<structure::Value>& payload,
                                                                    ProxiesParser parser, HealthCheckPtr hc) {
  auto [list, err] = parser(PayloadDocument(payload));
  if (err) return {nullptr, err};
  hc->setProxies(list);
  return {std::make_shared<InlineProvider>(std::move(name), std::move(list), std::move(hc)), {}};
}

// There is nothing to fetch, so an update only moves the time shown by AsJSON.
Task<Error> InlineProvider::UpdateAsync() {
  {
    std::lock_guard lk(mu_);
    updateAt_ = resource::WallClock::now();
  }
  co_return Error();
}

errors::Result<std::string> InlineProvider::AsJSON() const {
  resource::WallTime t;
  {
    std::lock_guard lk(mu_);
    t = updateAt_;
  }
  return marshal(t, nullptr);
}

// --- compatible provider ----------------------------------------------------

CompatibleProvider::CompatibleProvider(std::string name, ProxyList proxies, HealthCheckPtr hc)
    : BaseProxyProvider(std::move(name), std::move(proxies), std::move(hc)) {}

// Unlike the other factories, this one does not hand the proxies to the health check, which should
// come with its list already set.
errors::Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, ProxyList proxies,
                                                                            HealthCheckPtr hc) {
  if (proxies.empty()) return {nullptr, Error::New("provider need one proxy at least")};
  return {std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc)), {}};
}

Task<Error> CompatibleProvider::UpdateAsync() { return noError(); }

errors::Result<std::string> CompatibleProvider::AsJSON() const { return marshal(resource::WallTime{}, nullptr); }

// --- subscription information -----------------------------------------------

errors::Result<std::int64_t> parseValue(std::string_view text) {
  // The C functions below need a terminated string, which a string_view does not guarantee.
  std::string s(text);
  if (!s.empty()) {
    char* end = nullptr;
    // Cleared before each conversion, because the library sets errno on overflow but does not
    // reset it on success.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // The whole text must be consumed, so "12abc" fails. The first character is tested because
    // strtoll skips leading white space.
    if (errno == 0 && end == s.c_str() + s.size() && !std::isspace(static_cast<unsigned char>(s[0])))
      return {static_cast<std::int64_t>(v), {}};
    errno = 0;
    // Second try for fractions and exponents: "1.5e3" gives 1500 and "2.9" is cut to 2. The limits
    // lie just inside the 64-bit range, so the cast cannot overflow; infinity and NaN are refused.
    double d = std::strtod(s.c_str(), &end);
    if (errno == 0 && end == s.c_str() + s.size() && !std::isspace(static_cast<unsigned char>(s[0])) &&
        std::isfinite(d) && d < 9.2e18 && d > -9.2e18)
      return {static_cast<std::int64_t>(d), {}};
  }
  return {0, Errorf("failed to parse value '%s'", text)};
}

// Reads semicolon-separated key=value pairs. Spaces are removed and letters lowered first, so
// "Upload=1; Total=5" is read as "upload=1;total=5". A repeated key keeps its last valid value.
SubscriptionInfo NewSubscriptionInfo(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == ' ') continue;
    s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  SubscriptionInfo info;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; empty text gives one empty piece
  // that is skipped for lack of an equals sign.
  while (start <= s.size()) {
    std::size_t end = s.find(';', start);
    if (end == std::string::npos) end = s.size();
    std::string_view piece(s.data() + start, end - start);
    start = end + 1;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq);
    auto [value, err] = parseValue(piece.substr(eq + 1));
    // A bad value costs just its own field. Values are parsed before the key is looked at, so an
    // unknown key with a non-numeric value is logged too.
    if (err) {
      log::Warnln("[Provider] get subscription-userinfo: %s", err.Text());
      continue;
    }
    if (key == "upload") info.Upload = value;
    else if (key == "download") info.Download = value;
    else if (key == "total") info.Total = value;
    else if (key == "expire") info.Expire = value;
  }
  return info;
}

}  // namespace ostrel::provider
