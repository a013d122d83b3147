#include "client/panel/ppanel.hpp"

#include <QtCore/QUrl>

#include <cctype>
#include <cmath>
#include <regex>

#include "client/common/utils.hpp"

namespace talvane::panel {

namespace {
const Json kNull;

std::optional<int64_t> ParseInt(const std::string& text) {
  static const std::regex re("^[+-]?[0-9]+$");
  if (!std::regex_match(text, re)) return std::nullopt;
  try {
    return std::stoll(text);
  } catch (...) {
    return std::nullopt;
  }
}

bool StartsWithScheme(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }
std::string WithScheme(const std::string& s) { return StartsWithScheme(s) ? s : "https://" + s; }
std::string StripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct Parsed {
  bool ok = false;
  std::string scheme, host, path;
  int port = -1;
};

Parsed Parse(const std::string& text) {
  QUrl u(QString::fromStdString(text), QUrl::StrictMode);
  Parsed p;
  if (!u.isValid()) return p;
  p.ok = true;
  p.scheme = u.scheme().toLower().toStdString();
  p.host = u.host().toLower().toStdString();
  p.path = u.path().toStdString();
  p.port = u.port();
  if ((p.scheme == "https" && p.port == 443) || (p.scheme == "http" && p.port == 80)) p.port = -1;
  return p;
}

std::string Origin(const Parsed& p) {
  std::string o = p.scheme + "://" + p.host;
  if (p.port >= 0) o += ":" + std::to_string(p.port);
  return o;
}

const Json* FirstPresent(const Json& map, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (Has(map, k)) return &map[k];
  return nullptr;
}
}  // namespace

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

const Json& At(const Json& map, const char* key) {
  if (!map.is_object()) return kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

bool Has(const Json& map, const char* key) { return !At(map, key).is_null(); }

std::string TextForm(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  return value.dump();
}

bool IsOkEnvelope(const Json& envelope) {
  const Json& code = At(envelope, "code");
  if (code.is_null()) return true;
  if (code.is_number_integer()) {
    const int64_t c = code.get<int64_t>();
    return c == 0 || c == 1 || c == 200;
  }
  if (code.is_number_float()) {
    const double d = std::trunc(code.get<double>());
    return d == 0 || d == 1 || d == 200;
  }
  const std::string t = Trim(TextForm(code));
  return t == "200" || t == "0" || t == "1";
}

std::optional<std::string> FailureMessage(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* k : {"message", "msg"}) {
    if (!Has(value, k)) continue;
    std::string t = Trim(TextForm(value[k]));
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

std::optional<Json> ListFromEnvelope(const Json& value) {
  if (!value.is_object() || !IsOkEnvelope(value)) return std::nullopt;
  const Json& data = At(value, "data");
  if (data.is_array()) return data;
  if (!data.is_object()) return std::nullopt;
  for (const char* k : {"list", "announcements"})
    if (At(data, k).is_array()) return data[k];
  for (const auto& [k, v] : data.items())
    if (v.is_array() && (v.empty() || v[0].is_object())) return v;
  return std::nullopt;
}

std::optional<Json> MapFromEnvelope(const Json& value) {
  if (!value.is_object() || !IsOkEnvelope(value)) return std::nullopt;
  const Json& data = At(value, "data");
  if (!data.is_object()) return std::nullopt;
  return data;
}

std::optional<Json> ExtractListEnvelope(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json& data = At(value, "data");
  if (data.is_array()) return data;
  if (!data.is_object()) return std::nullopt;
  for (const char* k : {"token", "subscribe_id", "plan_id", "subscribe_url"})
    if (data.contains(k)) return Json::array({data});
  for (const char* k : {"list", "subscribe", "subscriptions", "records", "rows"})
    if (At(data, k).is_array()) return data[k];
  return std::nullopt;
}

std::optional<int64_t> Ni(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return int64_t(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string t = Trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    return ParseInt(t);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return std::nullopt;
}

bool Truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const std::string t = utils::AsciiLower(Trim(v.get<std::string>()));
    return t == "1" || t == "true" || t == "yes" || t == "on";
  }
  return false;
}

std::optional<std::string> OptionalUrl(const Json& v) {
  if (v.is_null()) return std::nullopt;
  std::string t = Trim(TextForm(v));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string ApiPathPrefixFromBase(const std::string& address) {
  const std::string t = Trim(address);
  if (t.empty()) return {};
  const Parsed p = Parse(WithScheme(t));
  if (!p.ok) return {};
  std::string path = StripTrailingSlashes(p.path);
  return path.empty() ? std::string() : path;
}

std::string NormalizePpanelApiBase(const std::string& address) {
  std::string t = Trim(address);
  if (t.empty()) return t;
  if (t.back() != '/') t += '/';
  if (!ApiPathPrefixFromBase(t).empty()) return t;
  const Parsed p = Parse(t);
  if (!p.ok) return StripTrailingSlashes(t) + "/v1/";
  if (!p.host.empty()) return Origin(p) + "/v1/";
  return t;
}

std::string PpanelApiRootForOrigin(const std::string& origin) { return StripTrailingSlashes(origin) + "/v1"; }

std::string SiteConfigUrl(const std::string& apiRoot) {
  std::string t = apiRoot;
  if (!t.empty() && t.back() == '/') t.pop_back();
  return t + "/common/site/config";
}

std::string PortalOriginFromApiBase(const std::string& address) {
  const std::string t = Trim(address);
  if (t.empty()) return {};
  const Parsed p = Parse(NormalizePpanelApiBase(WithScheme(t)));
  if (!p.ok || p.host.empty()) return {};
  return Origin(p);
}

std::optional<std::string> HostFromApiBase(const std::string& address) {
  const std::string t = Trim(address);
  if (t.empty()) return std::nullopt;
  const Parsed p = Parse(WithScheme(t));
  if (!p.ok) return std::nullopt;
  return p.host;
}

namespace {
Json ParseSuffixes(const Json& data, const Json* email) {
  if (At(data, "email_whitelist_suffix").is_array()) return data["email_whitelist_suffix"];
  if (!email || !Truthy(At(*email, "enable_domain_suffix"))) return Json::array();
  const Json* v = FirstPresent(*email, {"domain_suffix_list", "whitelist_suffix", "suffixes", "domains"});
  if (!v) return Json::array();
  if (v->is_array()) return *v;
  Json out = Json::array();
  if (v->is_string()) {
    static const std::regex sep("[,;\r\n]+");
    const std::string s = v->get<std::string>();
    for (std::sregex_token_iterator it(s.begin(), s.end(), sep, -1), end; it != end; ++it) {
      std::string piece = Trim(*it);
      if (!piece.empty()) out.push_back(piece);
    }
  }
  return out;
}
}  // namespace

Json SiteConfigDataToLegacyCommConfig(const Json& data) {
  const Json* email = nullptr;
  if (At(data, "auth").is_object() && At(data["auth"], "email").is_object()) email = &data["auth"]["email"];

  const Json* verifyFirst = email ? FirstPresent(*email, {"enable_verify"}) : nullptr;
  if (!verifyFirst) verifyFirst = FirstPresent(data, {"is_email_verify", "email_verify"});
  const Json& isEmailVerify = At(data, "is_email_verify");
  const bool emailVerify = (verifyFirst && Truthy(*verifyFirst)) ||
                           (isEmailVerify.is_number() && isEmailVerify.get<double>() == 1);

  bool inviteForce;
  if (At(data, "invite").is_object()) {
    const Json& inv = data["invite"];
    inviteForce = Truthy(Has(inv, "forced_invite") ? inv["forced_invite"] : At(inv, "forcedInvite"));
  } else {
    inviteForce = Truthy(At(data, "is_invite_force"));
  }

  const Json verify = At(data, "verify").is_object() ? data["verify"] : Json::object();
  const Json* typeV = FirstPresent(verify, {"captcha_type"});
  if (!typeV) typeV = FirstPresent(data, {"ppanel_captcha_type"});
  const std::string captchaType = typeV ? utils::AsciiLower(Trim(TextForm(*typeV))) : std::string();
  const Json* siteKeyV = FirstPresent(verify, {"turnstile_site_key"});
  if (!siteKeyV) siteKeyV = FirstPresent(data, {"turnstile_site_key"});
  const std::string siteKey = siteKeyV ? Trim(TextForm(*siteKeyV)) : std::string();

  const Json* regSwitch =
      FirstPresent(verify, {"enable_user_register_captcha", "enable_register_captcha", "enable_register_verify"});
  if (!regSwitch) regSwitch = FirstPresent(data, {"enable_register_verify", "enable_register_captcha"});
  int local = 0, turnstile = 0;
  if (regSwitch && Truthy(*regSwitch)) {
    const bool names = captchaType.find("turnstile") != std::string::npos ||
                       captchaType.find("cloudflare") != std::string::npos;
    if (!siteKey.empty() && names) {
      turnstile = 1;
    } else {
      local = 1;
    }
  }
  const Json* loginSwitch = FirstPresent(verify, {"enable_user_login_captcha", "enable_login_verify"});
  if (!loginSwitch) loginSwitch = FirstPresent(data, {"enable_login_verify"});
  const int loginTurnstile = (loginSwitch && Truthy(*loginSwitch) && !siteKey.empty()) ? 1 : 0;

  Json out = Json::object();
  out["is_email_verify"] = emailVerify ? 1 : 0;
  out["is_invite_force"] = inviteForce ? 1 : 0;
  out["enable_register_captcha"] = local;
  out["enable_register_local_captcha"] = local;
  out["enable_register_turnstile"] = turnstile;
  out["enable_login_turnstile"] = loginTurnstile;
  out["turnstile_site_key"] = siteKey;
  if (!captchaType.empty()) out["ppanel_captcha_type"] = captchaType;
  out["email_whitelist_suffix"] = ParseSuffixes(data, email);
  return out;
}

}  // namespace talvane::panel
