#include "client/panel/remote_config.hpp"

#include <regex>

#include "client/panel/crypto.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

namespace {

struct TypeError {
  std::string key;
};

std::string RequiredText(const Json& m, const char* key) {
  const Json& v = At(m, key);
  if (!v.is_string()) throw TypeError{key};
  return v.get<std::string>();
}

std::string OptionalText(const Json& m, const char* key, const char* dflt = "") {
  const Json& v = At(m, key);
  if (v.is_null()) return dflt;
  if (!v.is_string()) throw TypeError{key};
  return v.get<std::string>();
}

// true 1, false 0, integers as they are, integer texts parsed, else 0.
int64_t Flag(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    static const std::regex re("^[+-]?[0-9]+$");
    const std::string t = v.get<std::string>();
    if (std::regex_match(t, re)) try {
        return std::stoll(t);
      } catch (...) {
      }
    return 0;
  }
  return 0;
}

int64_t FlagOr(const Json& m, const char* key, int64_t whenNull) {
  const Json& v = At(m, key);
  return v.is_null() ? whenNull : Flag(v);
}

std::vector<std::string> TextList(const Json& m, const char* key, bool required) {
  const Json& v = At(m, key);
  if (v.is_null() && !required) return {};
  if (!v.is_array()) throw TypeError{key};
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw TypeError{key};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string StripSpace(const std::string& s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

bool LooksLikeJson(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return false;
  return Json::accept(text);
}

std::optional<std::string> TryPlainBase64(const std::string& text) {
  auto raw = crypto::Base64Decode(StripSpace(text));
  if (!raw || !crypto::IsValidUtf8(*raw)) return std::nullopt;
  return raw;
}

std::optional<std::string> Pkcs7Unpad(const std::string& b) {
  if (b.empty()) return std::nullopt;
  const size_t n = static_cast<unsigned char>(b.back());
  if (n < 1 || n > 16 || n > b.size()) return std::nullopt;
  for (size_t i = b.size() - n; i < b.size(); ++i)
    if (static_cast<unsigned char>(b[i]) != n) return std::nullopt;
  return b.substr(0, b.size() - n);
}

std::optional<std::string> TryDecryptOssAes(const std::string& text) {
  auto raw = crypto::Base64Decode(StripSpace(text));
  if (!raw || raw->size() < 16 || raw->size() % 16 != 0) return std::nullopt;
  auto plain = crypto::CbcDecrypt(OssAes().key, OssAes().iv, *raw);
  if (!plain) return std::nullopt;
  auto inner = Pkcs7Unpad(*plain);
  if (!inner || !crypto::IsValidUtf8(*inner)) return std::nullopt;
  auto json = crypto::Base64Decode(StripSpace(*inner));
  if (!json || !crypto::IsValidUtf8(*json)) return std::nullopt;
  return json;
}

}  // namespace

std::optional<RemoteConfig> RemoteConfig::FromJson(const Json& m, std::string* error) {
  try {
    if (!m.is_object()) throw TypeError{"<document>"};
    RemoteConfig c;
    c.hostSource = RequiredText(m, "host_source");
    c.customer = RequiredText(m, "Customer");
    c.crisp = RequiredText(m, "crisp");
    c.inviteLink = RequiredText(m, "InviteLink");
    c.updateUrl = RequiredText(m, "UpdateUrl");
    c.exchange = Flag(At(m, "exchange"));
    c.trafficDetails = Flag(At(m, "TrafficDetails"));
    c.onlineTicket = Flag(At(m, "OnlineTicket"));
    c.knowledgeCenter = FlagOr(m, "KnowledgeCenter", 1);
    c.store = FlagOr(m, "Store", 1);
    c.hosts = TextList(m, "hosts", true);
    const Json& proxies = At(m, "proxies");
    if (!proxies.is_null()) {
      if (!proxies.is_array()) throw TypeError{"proxies"};
      for (const auto& p : proxies) {
        if (!p.is_object()) throw TypeError{"proxies"};
        c.proxies.push_back(p);
      }
    }
    const Json& carousel = At(m, "Carousel");
    if (!carousel.is_array()) throw TypeError{"Carousel"};
    for (const auto& e : carousel) {
      if (!e.is_object()) throw TypeError{"Carousel"};
      c.carousel.push_back({RequiredText(e, "Carouselimages"), RequiredText(e, "Carouseladdress")});
    }
    c.campusHosts = TextList(m, "campusHosts", false);
    c.more = OptionalText(m, "More");
    const Json& au = At(m, "appUpdate");
    if (!au.is_null()) {
      if (!au.is_object()) throw TypeError{"appUpdate"};
      c.appUpdate = au;
    }
    c.renewalTrafficNotice = FlagOr(m, "renewalTrafficNotice", 0);
    c.checkIn = FlagOr(m, "checkIn", 0);
    const Json& type = At(m, "type");
    if (type.is_string() && !Trim(type.get<std::string>()).empty()) c.type = Trim(type.get<std::string>());
    c.subscribeUa = OptionalText(m, "SubscribeUa");
    c.testUrl = OptionalText(m, "TestUrl");
    return c;
  } catch (const TypeError& e) {
    if (error) *error = "type error at \"" + e.key + "\"";
    return std::nullopt;
  }
}

Json RemoteConfig::ToJson() const {
  Json j = Json::object();
  j["host_source"] = hostSource;
  j["Customer"] = customer;
  j["crisp"] = crisp;
  j["InviteLink"] = inviteLink;
  j["UpdateUrl"] = updateUrl;
  j["exchange"] = exchange;
  j["TrafficDetails"] = trafficDetails;
  j["OnlineTicket"] = onlineTicket;
  j["KnowledgeCenter"] = knowledgeCenter;
  j["Store"] = store;
  j["hosts"] = hosts;
  j["proxies"] = Json::array();
  for (const auto& p : proxies) j["proxies"].push_back(p);
  j["Carousel"] = Json::array();
  for (const auto& c : carousel) j["Carousel"].push_back({{"Carouselimages", c.images}, {"Carouseladdress", c.address}});
  j["campusHosts"] = campusHosts;
  j["More"] = more;
  j["appUpdate"] = appUpdate ? *appUpdate : Json();
  j["renewalTrafficNotice"] = renewalTrafficNotice;
  j["checkIn"] = checkIn;
  j["type"] = type;
  return j;
}

Json RemoteConfig::ToOssCacheJson() const {
  Json j = ToJson();
  if (!subscribeUa.empty()) j["SubscribeUa"] = subscribeUa;
  if (!testUrl.empty()) j["TestUrl"] = testUrl;
  return j;
}

PanelKind PanelKindFromOssType(const std::optional<std::string>& type) {
  std::string t;
  for (char c : type.value_or(""))
    if (!std::isspace(static_cast<unsigned char>(c)) && c != '_' && c != '-')
      t += char(std::tolower(static_cast<unsigned char>(c)));
  return t == "ppanel" ? PanelKind::kPpanel : PanelKind::kV2board;
}

bool DeclaresPpanel(const RemoteConfig* config) {
  return PanelKindFromOssType(config ? std::optional<std::string>(config->type) : std::nullopt) == PanelKind::kPpanel;
}

bool OffersMore(const RemoteConfig& config) {
  if (!config.more.empty()) return true;
  for (const auto& c : config.carousel)
    if (!c.images.empty()) return true;
  return false;
}

bool OffersStore(const RemoteConfig& config) { return config.store != 0; }

const OssAesSettings& OssAes() {
  static const OssAesSettings s = [] {
    OssAesSettings v;
#ifdef TALVANE_OSS_AES_KEY
    v.key = TALVANE_OSS_AES_KEY;
#endif
#ifdef TALVANE_OSS_AES_IV
    v.iv = TALVANE_OSS_AES_IV;
#endif
    return v;
  }();
  return s;
}

std::string DecodeOssRemotePayload(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return t;
  if (LooksLikeJson(t)) return t;
  if (auto a = TryDecryptOssAes(t); a && LooksLikeJson(*a)) return *a;
  if (auto b = TryPlainBase64(t); b && LooksLikeJson(*b)) return *b;
  return t;
}

std::optional<Json> ParseOssRemoteJson(const std::string& text) {
  const std::string decoded = DecodeOssRemotePayload(text);
  Json j = Json::parse(decoded, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string EncodeOssAesPayload(const std::string& json) {
  std::string b64 = crypto::Base64Encode(json);
  const size_t pad = 16 - b64.size() % 16;
  b64.append(pad, char(pad));
  return crypto::Base64Encode(crypto::CbcEncrypt(OssAes().key, OssAes().iv, b64).value_or(""));
}

}  // namespace talvane::panel
