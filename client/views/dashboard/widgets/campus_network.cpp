/*
 * Switches campus-network mode on and off and finds the host entries it needs. Enabling takes the
 * operator's list if it yields entries, else it collects the current profile's server domains and
 * resolves them through several DNS-over-HTTPS services at once. The result goes into the core
 * patch, then the core is restarted and the profile downloaded again. Whether the mode is on is
 * read back from the providers, not stored in the model. start() must come before a run, because
 * each run holds the alive flag of that start and gives up after a wait once the flag is cleared.
 */
#include "client/views/dashboard/widgets/campus_network.hpp"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrlQuery>

#include <algorithm>
#include <memory>

#include <qcoro/qcorotask.h>

#include "client/common/app_path.hpp"
#include "client/common/completer.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/http_client.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"

namespace talvane::views {

namespace {

std::string Trim(const std::string& s) {
  // A text of nothing but whitespace has no first character to keep and must return here, since
  // the substr below would start out of range.
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// rfind from position 0 can match only at the very start, so the rest of a long line is not
// searched.
bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The piece after the first occurrence of sep, trimmed; none without one.
std::optional<std::string> After(const std::string& s, const std::string& sep) {
  const size_t at = s.find(sep);
  if (at == std::string::npos) return std::nullopt;
  const std::string rest = s.substr(at + sep.size());
  // Only the text up to a further occurrence is the second piece.
  const size_t next = rest.find(sep);
  return Trim(next == std::string::npos ? rest : rest.substr(0, next));
}

// Keeps the order of first appearance; the linear search is enough for a profile's list of
// servers.
void AddUnique(std::vector<std::string>& out, const std::string& v) {
  if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
}

constexpr const char* kDnsDone = "DNS 查询已完成";

}  // namespace

const providers::ValueProvider<CampusOperator> campusOperatorProvider{"campusOperatorProvider",
                                                                      state::Lifetime::kKeepAlive};

std::string CampusOperatorLabel(CampusOperator op) {
  switch (op) {
    case CampusOperator::kTelecom: return "穿透1线路";
    case CampusOperator::kUnicom: return "穿透2线路";
    case CampusOperator::kMobile: return "穿透3线路";
    default: return "自动";
  }
}

// The subnet is sent along with the DNS query so that a resolver can choose an answer suited to
// that network. The automatic line has none, and the parameter is then left out.
std::optional<std::string> CampusOperatorSubnet(CampusOperator op) {
  switch (op) {
    case CampusOperator::kTelecom: return "202.96.128.0/24";
    case CampusOperator::kUnicom: return "123.123.123.0/24";
    case CampusOperator::kMobile: return "211.136.192.0/24";
    default: return std::nullopt;
  }
}

std::vector<std::string> DefaultCampusResolvers() {
  return {"https://cloudflare-dns.com/dns-query", "https://dns.alidns.com/resolve", "https://doh.pub/dns-query",
          "https://dns.google/resolve"};
}

StringMap ParseCampusHosts(const std::vector<std::string>& texts) {
  StringMap out;
  for (const auto& text : texts) {
    // Trim only detects blank texts here; the split below works on the text as it came.
    if (Trim(text).empty()) continue;
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
      const size_t at = text.find(' ', from);
      // For the last piece at is npos, and substr cuts the oversized length at the end of the
      // text.
      parts.push_back(text.substr(from, at - from));
      if (at == std::string::npos) break;
      from = at + 1;
    }
    if (parts.size() == 2) out.Set(parts[1], parts[0]);
  }
  return out;
}

// Returns a rough value that may still carry quotes and later fields; CleanServerString finishes
// the job. From "server":"a.example","port":443} it makes "a.example""port":443, and the cleaning
// then keeps what lies between the first two quotes, a.example.
std::optional<std::string> ExtractJsonStyleServerValue(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon + 1 >= line.size()) return std::nullopt;
  std::string v = Trim(line.substr(colon + 1));
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    v = v.substr(1, v.size() - 2);
  v.erase(std::remove_if(v.begin(), v.end(), [](char ch) { return ch == ',' || ch == '}'; }), v.end());
  v = Trim(v);
  if (v.empty()) return std::nullopt;
  return v;
}

std::string CleanServerString(const std::string& raw) {
  std::string v = Trim(raw);
  // A quoted value ends at its matching quote, so separators inside the quotes do not cut it. An
  // unquoted one ends at the first space, comma or hash: a.example, port: 443 becomes a.example.
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    const size_t close = v.find(v[0], 1);
    if (close != std::string::npos) v = v.substr(1, close - 1);
  } else {
    const size_t cut = v.find_first_of(" ,#", 1);
    if (cut != std::string::npos) v = v.substr(0, cut);
  }
  return Trim(v);
}

bool IsServerDomain(const std::string& v) {
  static const QRegularExpression ipv4(QStringLiteral("^(\\d{1,3}\\.){3}\\d{1,3}$"));
  if (v.empty()) return false;
  if (ipv4.match(QString::fromStdString(v)).hasMatch()) return false;
  return !(v.find(':') != std::string::npos && v.size() >= 6);
}

std::vector<std::string> ParseDomainsFromYaml(const std::string& text) {
  std::vector<std::string> out;
  // Set once the proxies key has been seen; server lines before it are ignored.
  bool inside = false;
  size_t from = 0;
  // The bound includes text.size() so that a last line without a newline is still read; from then
  // becomes size + 1 and ends the loop.
  while (from <= text.size()) {
    const size_t at = text.find('\n', from);
    const std::string line = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
    from = at == std::string::npos ? text.size() + 1 : at + 1;
    const std::string t = Trim(line);
    const std::string lower = utils::AsciiLower(t);
    if (StartsWith(t, "proxies:") || StartsWith(t, "Proxy:") || StartsWith(lower, "proxy:")) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    // An unindented line with a colon is the next top-level key and ends the scan, rules: for
    // example. Comments, list items at column 0 and keys that begin with proxy do not end it.
    if (!t.empty() && !indented && !StartsWith(t, "#") && !StartsWith(t, "-") && t.find(':') != std::string::npos &&
        !StartsWith(lower, "proxy"))
      break;
    std::optional<std::string> value;
    // The plain form does not match a quoted key, because there a quote stands between server and
    // the colon. For {name: x, server: a.example, port: 443} this gives a.example, port: 443},
    // which the cleaning cuts at the comma. In the quoted branch std::min picks the key that is
    // present, since npos is the largest value.
    if (t.find("server:") != std::string::npos) value = After(t, "server:");
    else if (size_t key = std::min(t.find("\"server\":"), t.find("'server':")); key != std::string::npos)
      // From the key on: the line's first colon may belong to another key.
      value = ExtractJsonStyleServerValue(t.substr(key));
    else if (t.find("server =") != std::string::npos) value = After(t, "server =");
    if (!value || value->empty()) continue;
    const std::string clean = CleanServerString(*value);
    if (IsServerDomain(clean)) AddUnique(out, clean);
  }
  return out;
}

// Starts one request per resolver and waits for whichever comes first: a usable address, or the
// end of the last request.
QCoro::Task<std::optional<std::string>> QueryDomainIp(panel::HttpClient& http, std::vector<std::string> resolvers,
                                                      std::string domain, std::optional<std::string> subnet) {
  if (Trim(domain).empty()) co_return std::nullopt;
  // The race's state is shared and not local, because cancelled requests may still finish after
  // this coroutine has returned with the winner.
  auto cancel = panel::CancelToken::Make();
  auto winner = std::make_shared<std::optional<std::string>>();
  auto ended = std::make_shared<size_t>(0);
  Completer<Unit> done;
  const size_t total = resolvers.size();
  for (const auto& resolver : resolvers) {
    QUrl url(QString::fromStdString(resolver));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("name"), QString::fromStdString(domain));
    query.addQueryItem(QStringLiteral("type"), QStringLiteral("A"));
    if (subnet) query.addQueryItem(QStringLiteral("edns_client_subnet"), QString::fromStdString(*subnet));
    // Replaces a query already present in the resolver's address instead of adding to it.
    url.setQuery(query);
    panel::HttpRequest request;
    request.url = url.toString(QUrl::FullyEncoded).toStdString();
    request.SetHeader("Accept", "application/dns-json");
    request.connectTimeout = request.sendTimeout = request.receiveTimeout = std::chrono::seconds(5);
    // The status is judged below, where everything but 200 counts as no address.
    request.acceptAnyStatus = true;
    request.cancel = cancel;
    // Everything comes in as a parameter and nothing is captured: the closure dies at the end of
    // the loop pass, while parameters live on in the coroutine's own frame. The client is only a
    // reference, so it must outlive the slower requests too.
    auto one = [](panel::HttpClient& client, panel::HttpRequest r, std::shared_ptr<std::optional<std::string>> won,
                  std::shared_ptr<size_t> count, size_t all, panel::CancelTokenPtr token,
                  Completer<Unit> finished) -> QCoro::Task<void> {
      const panel::HttpOutcome outcome = co_await client.Send(std::move(r));
      std::optional<std::string> address;
      if (outcome.ok() && outcome.response().status == 200) {
        // Parsing without exceptions: a malformed body gives a value that is not an object and so
        // no answers.
        const Json body = Json::parse(outcome.response().body, nullptr, false);
        const Json* answers = body.is_object() && body.contains("Answer") ? &body["Answer"] : nullptr;
        if (answers && answers->is_array())
          for (const auto& a : *answers) {
            if (!a.is_object() || !a.contains("data") || !a.contains("type")) continue;
            const Json& type = a["type"];
            // Type 1 is an A record, accepted as a number or as text. Other records in the answer,
            // such as a CNAME ahead of the address, are passed over.
            if (!(type == 1 || type == "1")) continue;
            address = a["data"].is_string() ? a["data"].get<std::string>() : a["data"].dump();
            break;
          }
      }
      // Counted for failures as well, otherwise the wait would never end when no resolver has an
      // address. With four resolvers and three failures the count is 3, and the fourth request
      // ends the wait whatever it brings.
      ++*count;
      if (address && !address->empty() && !*won) {
        *won = address;
        token->Cancel(kDnsDone);
        finished.Complete(Unit{});
      } else if (*count == all) {
        finished.Complete(Unit{});
      }
    };
    // The returned task is dropped on purpose; the coroutine runs on by itself and reports through
    // the shared state.
    one(http, std::move(request), winner, ended, total, cancel, done);
  }
  // With no resolvers nothing would ever complete done, so the wait is skipped and the result is
  // empty.
  if (total > 0) co_await done.Wait();
  co_return *winner;
}

QCoro::Task<StringMap> BuildHostsFromDomains(panel::HttpClient& http, std::vector<std::string> resolvers,
                                             std::vector<std::string> domains, std::optional<std::string> subnet) {
  StringMap out;
  for (size_t start = 0; start < domains.size(); start += 5) {
    // Twelve domains run as groups of 5, 5 and 2, which limits how many lookups are open at once.
    const size_t end = std::min(domains.size(), start + 5);
    std::vector<QCoro::Task<std::optional<std::string>>> group;
    // A QCoro task begins running when it is created, so the whole group is under way before the
    // first one is awaited.
    for (size_t i = start; i < end; ++i) group.push_back(QueryDomainIp(http, resolvers, domains[i], subnet));
    for (size_t i = start; i < end; ++i) {
      std::optional<std::string> address = co_await std::move(group[i - start]);
      // A domain without an address is left out and does not stop the others.
      if (address && !address->empty()) out.Set(domains[i], *address);
    }
  }
  co_return out;
}

bool CampusNetworkOn(state::Container& c) {
  // Both are required: host entries count as this mode only while the DNS override is on as well.
  return c.Read(providers::patchVortaConfigProvider).dns.useHosts && c.Read(providers::overrideDnsProvider);
}

void SetCampusNetworkEnabled(state::Container& c, bool on, const StringMap& entries) {
  // Works on a copy and sets it as a whole, so listeners see one change with the flag and the
  // hosts together.
  VortaConfig patch = c.Read(providers::patchVortaConfigProvider);
  patch.dns.useHosts = on;
  if (on) {
    for (const auto& [domain, address] : entries) patch.hosts.Set(domain, address);
  } else {
    patch.hosts = StringMap{};
  }
  c.NotifierOf(providers::patchVortaConfigProvider).Set(patch);
  c.NotifierOf(providers::overrideDnsProvider).Set(on);
}

CampusNetworkModel::CampusNetworkModel(ViewServices s, QObject* parent) : PageMadeModel(parent), s_(s) {}

CampusNetworkModel::~CampusNetworkModel() { stop(); }

// Clearing the old flag ends runs begun under an earlier start(); the new flag belongs to the runs
// that follow. The final changed() makes QML read the values that were there before the listeners.
void CampusNetworkModel::start() {
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  auto& c = *s_.container;
  patchSub_ = c.Listen(providers::patchVortaConfigProvider,
                       [this](const VortaConfig&, const VortaConfig&) { Q_EMIT changed(); });
  dnsSub_ = c.Listen(providers::overrideDnsProvider, [this](const bool&, const bool&) { Q_EMIT changed(); });
  Q_EMIT changed();
}

// A pending run sees the flag after its current wait and leaves without touching the model, which
// is why the destructor calls this too.
void CampusNetworkModel::stop() {
  *alive_ = false;
  patchSub_.Close();
  dnsSub_.Close();
}

bool CampusNetworkModel::on() const { return CampusNetworkOn(*s_.container); }

// The number doubles as an index into operatorLabels() and pickOperator(), so kCampusOperators has
// to stay in the order of the enum.
int CampusNetworkModel::operatorIndex() const { return static_cast<int>(s_.container->Read(campusOperatorProvider)); }

QString CampusNetworkModel::operatorLabel() const {
  const CampusOperator op = s_.container->Read(campusOperatorProvider);
  return op == CampusOperator::kAuto ? QString() : QString::fromStdString(CampusOperatorLabel(op));
}

QStringList CampusNetworkModel::operatorLabels() const {
  QStringList out;
  for (CampusOperator op : kCampusOperators) out << QString::fromStdString(CampusOperatorLabel(op));
  return out;
}

void CampusNetworkModel::enable() { Enable(); }
void CampusNetworkModel::disable() { Disable(); }

void CampusNetworkModel::pickOperator(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kCampusOperators))) return;
  const CampusOperator next = kCampusOperators[index];
  auto& c = *s_.container;
  // Picking the current line again must not cause another core restart.
  if (next == c.Read(campusOperatorProvider)) return;
  c.NotifierOf(campusOperatorProvider).Set(next);
  Q_EMIT changed();
  // With the mode on, a full run is needed, since the new line's subnet can lead to other
  // addresses. With it off, the choice is only kept for the next Enable().
  if (on()) Enable();
  else Q_EMIT message(QStringLiteral("已切换为「") + QString::fromStdString(CampusOperatorLabel(next)) +
                      QStringLiteral("」，开启穿透模式后生效"));
}

QCoro::Task<std::vector<std::string>> CampusNetworkModel::ProfileDomains() {
  auto& c = *s_.container;
  const auto id = c.Read(providers::currentProfileIdProvider);
  if (!id) co_return {};
  QFile file(QString::fromStdString(AppPath::Instance().GetProfilePath(*id)));
  if (file.open(QIODevice::ReadOnly)) {
    const std::string text = file.readAll().toStdString();
    if (!Trim(text).empty()) {
      auto found = ParseDomainsFromYaml(text);
      // The file settles it only if it yields at least one domain; otherwise the core is asked for
      // its parsed form of the same profile.
      if (!found.empty()) co_return found;
    }
  }
  if (!s_.core) co_return {};
  auto asking = s_.core->GetConfig(AppPath::Instance().GetProfilePath(*id));
  const std::optional<Json> config = co_await std::move(asking);
  // From here on only locals are used, so the model may be gone by the time the core has answered.
  std::vector<std::string> out;
  if (!config || !config->is_object() || !config->contains("proxies") || !(*config)["proxies"].is_array()) co_return out;
  for (const auto& p : (*config)["proxies"]) {
    if (!p.is_object() || !p.contains("server") || !p["server"].is_string()) continue;
    // The same cleaning and filter as in the text scan, so callers get one kind of list from
    // either source.
    const std::string clean = CleanServerString(p["server"].get<std::string>());
    if (IsServerDomain(clean)) AddUnique(out, clean);
  }
  co_return out;
}

QCoro::Task<void> CampusNetworkModel::Enable() {
  // One run at a time: a second call returns at once and is not queued.
  if (busy_) co_return;
  // A copy of the shared pointer, so that the flag can still be read after the model itself is
  // destroyed.
  auto alive = alive_;
  busy_ = true;
  Q_EMIT changed();
  auto& c = *s_.container;
  std::optional<QString> failure;
  const auto fail = [](const QString& text) { return QStringLiteral("Exception: ") + text; };
  // The model or the client's root may go while the core or a worker answers.
  const auto gone = [&alive, root = c.Alive()] { return !*alive || root.expired(); };
  // A configuration already held is used as it is; fetching happens only without one. A failed
  // fetch is no error here, it just leaves the profile's domains as the source.
  std::shared_ptr<const panel::RemoteConfig> config = s_.config ? s_.config->currentConfig() : nullptr;
  if (!config && s_.config) {
    auto fetching = s_.config->FetchConfig(false);
    auto r = co_await std::move(fetching);
    if (gone()) co_return;
    if (r.ok()) config = std::make_shared<const panel::RemoteConfig>(r.value());
  }
  const auto subnet = CampusOperatorSubnet(c.Read(campusOperatorProvider));
  StringMap entries = config ? ParseCampusHosts(config->campusHosts) : StringMap{};
  // The operator's entries take precedence: if there are any, the profile is not read and nothing
  // is resolved.
  if (entries.empty()) {
    const auto id = c.Read(providers::currentProfileIdProvider);
    if (id) {
      std::vector<std::string> domains = co_await ProfileDomains();
      if (gone()) co_return;
      if (domains.empty()) {
        failure = fail(T().failedToExtractDomain());
      } else {
        panel::HttpClient* client = http ? http : s_.http;
        if (client) entries = co_await BuildHostsFromDomains(*client, resolvers, domains, subnet);
        if (gone()) co_return;
        // Fails only when no domain at all was resolved; a partial result is enough to go on.
        if (entries.empty()) failure = fail(T().domainIpResolutionFailed());
      }
    } else {
      failure = fail(T().noFoundSubscription());
    }
  }
  if (!failure) {
    // Written before the restart, which is what makes the core take up the new hosts. A failure
    // above skips this, so the settings stay untouched.
    SetCampusNetworkEnabled(c, true, entries);
    try {
      co_await s_.actions->RestartCore();
    } catch (const std::exception& e) {
      failure = QString::fromStdString(e.what());
    }
    if (gone()) co_return;
  }
  if (!failure) {
    const auto id = c.Read(providers::currentProfileIdProvider);
    // A copy of the list, so that the iterator stays valid while the download is awaited and the
    // provider's list may change.
    const auto profiles = c.Read(providers::profilesProvider);
    auto it = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return id && p.id == *id; });
    if (it != profiles.end() && !it->url.empty()) {
      try {
        Profile updated = co_await s_.actions->UpdateProfile(*it, it->url, std::chrono::seconds(60));
        if (gone()) co_return;
        // Over the profile as it is now: choices made during the download stay.
        if (const Profile* now = GetProfile(c.Read(providers::profilesProvider), updated.id))
          updated = WithDownload(*now, updated);
        co_await s_.actions->PutProfile(updated);
      } catch (...) {
        // The mode is on already; a stale profile is refreshed later.
      }
    }
  }
  // Only the model's own flag matters now, as nothing below uses the container.
  if (!*alive) co_return;
  // Cleared before the signals go out, so a handler that starts a new run is not turned away.
  busy_ = false;
  Q_EMIT changed();
  if (failure) Q_EMIT failed(*failure);
  else Q_EMIT message(T().campusNetworkEnabled());
}

QCoro::Task<void> CampusNetworkModel::Disable() {
  if (busy_) co_return;
  auto alive = alive_;
  busy_ = true;
  Q_EMIT changed();
  // Without entries and with on false this also drops the host entries, so a later Enable()
  // gathers them afresh.
  SetCampusNetworkEnabled(*s_.container, false);
  std::optional<QString> failure;
  try {
    co_await s_.actions->RestartCore();
  } catch (const std::exception& e) {
    failure = QString::fromStdString(e.what());
  }
  // Checked before the first member is touched, as the model may have been stopped or destroyed
  // during the restart.
  if (!*alive) co_return;
  busy_ = false;
  Q_EMIT changed();
  if (failure) Q_EMIT failed(*failure);
  else Q_EMIT message(T().campusNetworkDisabled());
}

}  // namespace talvane::views
