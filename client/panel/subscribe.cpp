/*
 * Turns panel answers about a subscription or a user into typed records, and the records back into
 * JSON under the keys they are read from. The adapters take subscription rows whose fields go by
 * several names: one row is picked from a list, rewritten into the body the plain readers expect,
 * and parsed by them. Missing numbers become empty or 0, while a subscribe_url of the wrong kind
 * makes the whole parse fail. The only state kept between calls is the subscription id noted when
 * a row is picked.
 */
#include "client/panel/subscribe.hpp"

#include <chrono>
#include <regex>

#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

namespace {
Json Opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

// The pointer refers into m, so m has to outlive it and stay unchanged.
const Json* FirstOf(const Json& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (Has(m, k)) return &m[k];
  return nullptr;
}
// Only the first key present counts: when Ni cannot read its value, the later keys are not tried.
std::optional<int64_t> NiFirst(const Json& m, std::initializer_list<const char*> keys) {
  const Json* v = FirstOf(m, keys);
  return v ? Ni(*v) : std::nullopt;
}
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Magnitudes from 100000000000 up are taken as milliseconds already, smaller ones as seconds:
// 1700000000 becomes 1700000000000, which a second call leaves as it is.
int64_t UnixEpochToMillis(int64_t v) { return (v >= 100000000000 || v <= -100000000000) ? v : v * 1000; }

std::optional<int64_t> JsonInt(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  return Ni(v);
}

SubscriptionPlan SubscriptionPlan::FromJson(const Json& m) {
  SubscriptionPlan p;
  p.id = JsonInt(At(m, "id")).value_or(0);
  p.name = Has(m, "name") ? TextForm(m["name"]) : std::string();
  p.monthPrice = JsonInt(At(m, "month_price"));
  return p;
}

// Used when no plan object was sent; a plan object that merely lacks a name keeps an empty name
// instead of this localized one.
SubscriptionPlan SubscriptionPlan::Empty() {
  return {0, l10n::AppLocalizations{}.unknownPlanName().toStdString(), std::nullopt};
}

Json SubscriptionPlan::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["month_price"] = Opt(monthPrice);
  return j;
}

// Gives nothing only when subscribe_url is neither a text nor null; every other field falls back
// to a default or stays empty.
std::optional<SubscribeInfo> SubscribeInfo::FromJson(const Json& m) {
  SubscribeInfo s;
  s.plan = At(m, "plan").is_object() ? SubscriptionPlan::FromJson(m["plan"]) : SubscriptionPlan::Empty();
  if (m.contains("device_limit")) s.deviceLimit = JsonInt(m["device_limit"]);
  if (m.contains("alive_ip")) s.aliveIp = JsonInt(m["alive_ip"]);
  s.expiredAt = JsonInt(At(m, "expired_at"));
  // Zero and negative times mean no expiry, so they are dropped here and IsExpired answers false
  // for them.
  if (s.expiredAt && *s.expiredAt <= 0) s.expiredAt.reset();
  s.u = JsonInt(At(m, "u")).value_or(0);
  s.d = JsonInt(At(m, "d")).value_or(0);
  s.transferEnable = JsonInt(At(m, "transfer_enable")).value_or(0);
  const Json& url = At(m, "subscribe_url");
  if (url.is_string()) s.subscribeUrl = url.get<std::string>();
  else if (!url.is_null()) return std::nullopt;
  s.resetDay = JsonInt(At(m, "reset_day"));
  const Json& anp = At(m, "allow_new_period");
  // Accepts a boolean, a nonzero number, or the texts "1", "true" and "yes" in any case and with
  // blanks around them; any other text is false.
  if (anp.is_boolean()) s.allowNewPeriod = anp.get<bool>();
  else if (anp.is_number()) s.allowNewPeriod = anp.get<double>() != 0;
  else if (anp.is_string()) {
    const std::string t = utils::AsciiLower(Trim(anp.get<std::string>()));
    s.allowNewPeriod = t == "1" || t == "true" || t == "yes";
  }
  return s;
}

SubscribeInfo SubscribeInfo::Empty() {
  SubscribeInfo s;
  s.plan = SubscriptionPlan::Empty();
  return s;
}

Json SubscribeInfo::ToJson() const {
  Json j = Json::object();
  j["expired_at"] = Opt(expiredAt);
  j["u"] = u;
  j["d"] = d;
  j["transfer_enable"] = transferEnable;
  j["plan"] = plan.ToJson();
  j["subscribe_url"] = subscribeUrl ? Json(*subscribeUrl) : Json();
  j["reset_day"] = Opt(resetDay);
  j["device_limit"] = Opt(deviceLimit);
  j["alive_ip"] = Opt(aliveIp);
  j["allow_new_period"] = allowNewPeriod;
  return j;
}

bool SubscribeInfo::IsExpired() const {
  if (!expiredAt || *expiredAt == 0) return false;
  return UnixEpochToMillis(*expiredAt) < NowMillis();
}
// A transferEnable below 1 counts as no quota, so such a subscription is never exhausted.
bool SubscribeInfo::IsTrafficExhausted() const { return transferEnable >= 1 && u + d >= transferEnable; }
bool SubscribeInfo::IsLowOrExhaustedTraffic() const {
  if (transferEnable <= 0) return false;
  if (IsTrafficExhausted()) return true;
  // Low means at most a tenth is left: with 1000 allowed and 950 used, 50 / 1000 = 0.05 counts as
  // low, while 800 used leaves 0.2 and does not.
  return double(transferEnable - u - d) / double(transferEnable) <= 0.1;
}
// Not capped: 150 used of 100 gives 150. The zero check avoids a division by zero.
double SubscribeInfo::UsagePercentage() const {
  return transferEnable == 0 ? 0.0 : double(u + d) / double(transferEnable) * 100.0;
}

// Tries the email field, then the login methods, then the identifier, and takes the email or the
// identifier only if it holds an "@". When all of them fail, the trimmed email field comes back
// even without an "@", possibly empty.
std::string ResolveUserEmailFromPanelJson(const Json& m) {
  const std::string e = Has(m, "email") ? Trim(TextForm(m["email"])) : std::string();
  if (!e.empty() && e.find('@') != std::string::npos) return e;
  const Json& methods = Has(m, "auth_methods") ? m["auth_methods"] : At(m, "authMethods");
  if (methods.is_array()) {
    // The first pass wants an entry that looks like mail, by its type or by an "@" in its
    // identifier, so an address listed second still wins over another kind of login listed first.
    for (const auto& entry : methods) {
      if (!entry.is_object()) continue;
      const std::string type = Has(entry, "auth_type") ? utils::AsciiLower(Trim(TextForm(entry["auth_type"]))) : std::string();
      const std::string id = Has(entry, "auth_identifier") ? Trim(TextForm(entry["auth_identifier"])) : std::string();
      if (id.empty()) continue;
      if (type == "email" || type.find("mail") != std::string::npos || id.find('@') != std::string::npos) return id;
    }
    // With no mail-like entry, the first identifier that is not blank stands in.
    for (const auto& entry : methods) {
      if (!entry.is_object() || !Has(entry, "auth_identifier")) continue;
      const std::string id = Trim(TextForm(entry["auth_identifier"]));
      if (!id.empty()) return id;
    }
  }
  const std::string i = Has(m, "identifier") ? Trim(TextForm(m["identifier"])) : std::string();
  if (i.find('@') != std::string::npos) return i;
  return e;
}

UserInfo UserInfo::FromJson(const Json& m) {
  UserInfo u;
  u.email = Has(m, "email") ? Trim(TextForm(m["email"])) : std::string();
  // Any email text that is not blank is kept, even one without an "@"; the wider search runs only
  // for a blank one. UserToUserInfo always runs that search.
  if (u.email.empty()) u.email = ResolveUserEmailFromPanelJson(m);
  u.balance = JsonInt(At(m, "balance")).value_or(0);
  const Json* c = FirstOf(m, {"commission_balance", "commissionBalance", "commission"});
  u.commissionBalance = c ? JsonInt(*c).value_or(0) : 0;
  return u;
}

Json UserInfo::ToJson() const {
  Json j = Json::object();
  j["email"] = email;
  j["balance"] = balance;
  j["commission_balance"] = commissionBalance;
  return j;
}

std::optional<SubscribeInfo> SubscribeResponseFromJson(const Json& body) {
  // A body without a data object reads as an empty subscription, not as a failure.
  if (!At(body, "data").is_object()) return SubscribeInfo::Empty();
  return SubscribeInfo::FromJson(body["data"]);
}

UserInfo UserInfoResponseFromJson(const Json& body) {
  if (!At(body, "data").is_object()) return {};
  return UserInfo::FromJson(body["data"]);
}

namespace adapters {

// One value for the whole process, handed out by reference so callers can change it.
// UserSubscribeListToSubscribeResponse writes it only when it found a row, and a row without a
// readable id clears it.
std::optional<int64_t>& LastUserSubscribeId() {
  static std::optional<int64_t> id;
  return id;
}

namespace {
// Prefers the first object whose status is 1 or unreadable, else the first object at all: statuses
// 3, 1 give the second row, and 3, 2 give the first.
std::optional<Json> FirstSubscribeRow(const Json& v) {
  if (!v.is_array() || v.empty()) return std::nullopt;
  std::optional<Json> first;
  for (const auto& e : v) {
    if (!e.is_object()) continue;
    if (!first) first = e;
    const auto status = Ni(At(e, "status"));
    if (!status || *status == 1) return e;
  }
  return first;
}

Json PlanMapFromRow(const Json& row) {
  Json out = Json::object();
  // A nested "plan" wins over a nested "subscribe"; without either, the plan is put together from
  // the row's own fields.
  const Json* p = At(row, "plan").is_object() ? &row["plan"] : At(row, "subscribe").is_object() ? &row["subscribe"] : nullptr;
  if (p) {
    auto id = NiFirst(*p, {"id", "plan_id"});
    // A nested plan without a readable id takes the row's, subscribe_id before plan_id; the flat
    // form below looks at plan_id first.
    if (!id) id = NiFirst(row, {"subscribe_id", "plan_id"});
    out["id"] = id.value_or(0);
    out["name"] = Has(*p, "name") ? TextForm((*p)["name"]) : std::string();
    const Json* mp = FirstOf(*p, {"month_price", "unit_price"});
    if (!mp) mp = FirstOf(row, {"month_price"});
    out["month_price"] = Opt(mp ? Ni(*mp) : std::nullopt);
  } else {
    out["id"] = NiFirst(row, {"plan_id", "subscribe_id"}).value_or(0);
    out["name"] = Has(row, "plan_name") ? TextForm(row["plan_name"]) : std::string();
    out["month_price"] = Opt(NiFirst(row, {"month_price", "plan_month_price"}));
  }
  return out;
}

std::vector<std::string> SplitHosts(const std::string& s) {
  static const std::regex sep("[\r\n,;]+");
  std::vector<std::string> out;
  // Index -1 walks the pieces between separators, so "a, b;;c" gives a, b and c. Blanks are
  // trimmed but do not separate.
  for (std::sregex_token_iterator it(s.begin(), s.end(), sep, -1), end; it != end; ++it) {
    std::string piece = Trim(*it);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}
}  // namespace

// An empty prefix gives "/v1/client/subscribe"; a prefix "/x" gives "/x/client/subscribe", with no
// "/v1" added.
std::string DefaultSubscribeClientPath(const std::string& apiBase) {
  const std::string prefix = ApiPathPrefixFromBase(NormalizePpanelApiBase(apiBase));
  return prefix.empty() ? "/v1/client/subscribe" : prefix + "/client/subscribe";
}

// Needs a token and a host, else gives nothing. The site's subscribe_path and subscribe_domain
// come before the defaults taken from apiRoot, and only the first host is used.
std::optional<std::string> ResolveSubscribeUrl(const std::string& apiRoot, const Json& row, const Json* site) {
  const std::string token = Has(row, "token") ? Trim(TextForm(row["token"])) : std::string();
  if (token.empty()) return std::nullopt;
  const Json* s = site && At(*site, "subscribe").is_object() ? &(*site)["subscribe"] : nullptr;
  std::string path = s && Has(*s, "subscribe_path") ? Trim(TextForm((*s)["subscribe_path"])) : std::string();
  if (!path.empty() && path[0] != '/') path = "/" + path;
  if (path.empty()) path = DefaultSubscribeClientPath(apiRoot);
  std::vector<std::string> hosts;
  if (s && Has(*s, "subscribe_domain")) hosts = SplitHosts(TextForm((*s)["subscribe_domain"]));
  if (hosts.empty())
    if (auto h = HostFromApiBase(apiRoot); h && !h->empty()) hosts.push_back(*h);
  if (hosts.empty()) return std::nullopt;
  std::string first = hosts[0];
  // The scheme is cut off because both forms below put https in front, even for a host given with
  // http.
  for (const char* scheme : {"http://", "https://"})
    if (first.rfind(scheme, 0) == 0) {
      first = first.substr(std::string(scheme).size());
      break;
    }
  // In this form the token becomes part of the host name and the path is not used: token "t1" and
  // host "h" give the host "t1.vorta.h".
  if (s && Truthy(At(*s, "pan_domain"))) return "https://" + token + ".vorta." + first;
  return "https://" + first + path + "?token=" + token + "&type=vorta";
}

// Writes the keys SubscribeInfo::FromJson reads, so a key renamed on one side has to be renamed on
// the other. The URL is a text or null here, which that reader accepts.
Json SubscribeEnvelopeFromRow(const Json& row, const std::string& apiBase, const Json* site) {
  Json d = Json::object();
  d["u"] = NiFirst(row, {"u", "upload", "used_upload"}).value_or(0);
  d["d"] = NiFirst(row, {"d", "download", "used_download"}).value_or(0);
  d["transfer_enable"] = NiFirst(row, {"transfer_enable", "total_traffic", "traffic"}).value_or(0);
  auto exp = NiFirst(row, {"expired_at", "expired_time", "expire_time"});
  if (exp && *exp <= 0) exp.reset();
  d["expired_at"] = Opt(exp);
  d["plan"] = PlanMapFromRow(row);
  std::optional<std::string> url;
  for (const char* k : {"subscribe_url", "subscription_url", "sub_url"})
    if (Has(row, k))
      if (auto u = OptionalUrl(row[k])) {
        url = u;
        break;
      }
  if (!url && !Trim(apiBase).empty()) url = ResolveSubscribeUrl(NormalizePpanelApiBase(apiBase), row, site);
  d["subscribe_url"] = url ? Json(*url) : Json();
  d["reset_day"] = Opt(NiFirst(row, {"reset_day", "reset_time"}));
  auto dl = Ni(At(row, "device_limit"));
  // The row's own device_limit comes first; the nested one is looked up under "subscribe" only,
  // not under "plan".
  if (!dl && At(row, "subscribe").is_object()) dl = Ni(At(row["subscribe"], "device_limit"));
  d["device_limit"] = Opt(dl);
  d["alive_ip"] = Opt(NiFirst(row, {"alive_ip", "alive_ip_count"}));
  d["allow_new_period"] = Truthy(At(row, "allow_new_period"));
  return Json{{"data", d}};
}

std::optional<SubscribeInfo> UserSubscribeListToSubscribeResponse(const Json& envelope, const std::string& apiBase,
                                                                  const Json* site) {
  auto rows = ExtractListEnvelope(envelope);
  auto row = rows ? FirstSubscribeRow(*rows) : std::nullopt;
  // A list without a usable row is an empty subscription, not a failure.
  if (!row) return SubscribeInfo::Empty();
  LastUserSubscribeId() = Ni(At(*row, "id"));
  return SubscribeResponseFromJson(SubscribeEnvelopeFromRow(*row, apiBase, site));
}

UserInfo UserToUserInfo(const Json& envelope) {
  // d is a copy, and c below points into it, so d has to live until the commission is read.
  const Json d = At(envelope, "data").is_object() ? envelope["data"] : Json::object();
  UserInfo u;
  u.email = ResolveUserEmailFromPanelJson(d);
  u.balance = Ni(At(d, "balance")).value_or(0);
  const Json* c = FirstOf(d, {"commission_balance", "commissionBalance", "commission"});
  u.commissionBalance = c ? Ni(*c).value_or(0) : 0;
  return u;
}

Json WithdrawCompatFromSiteConfig(const Json& site) {
  std::string symbol;
  if (At(site, "currency").is_object() && Has(site["currency"], "currency_symbol"))
    symbol = TextForm(site["currency"]["currency_symbol"]);
  Json methods = Json::array();
  // A later non-empty array replaces what was found before, while an object gives its keys only if
  // nothing was found yet. An object {"a": 1} followed by ["b"] gives ["b"], and so does the
  // reverse order. The order of the calls below therefore decides the result.
  const auto offer = [&methods](const Json& v) {
    if (v.is_array() && !v.empty()) {
      methods = v;
    } else if (v.is_object() && methods.empty()) {
      for (const auto& [k, _] : v.items()) methods.push_back(k);
    }
  };
  offer(At(site, "withdraw_methods"));
  if (At(site, "invite").is_object()) offer(At(site["invite"], "withdraw_methods"));
  if (At(site, "commission").is_object()) offer(At(site["commission"], "withdraw_methods"));
  if (At(site, "withdraw").is_object()) {
    const Json& w = site["withdraw"];
    // Only the first of the three keys present is offered, so an empty "methods" hides a filled
    // "list".
    offer(Has(w, "methods") ? w["methods"] : Has(w, "list") ? w["list"] : At(w, "withdraw_methods"));
  }
  Json out = Json::object();
  out["currency_symbol"] = symbol;
  out["withdraw_methods"] = methods;
  return out;
}

}  // namespace adapters
}  // namespace talvane::panel
