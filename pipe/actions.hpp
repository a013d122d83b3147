// The actions of the pipe between the client and the core, in one table:
// for each method its name, the record its request carries and the record
// its reply carries, with the JSON forms both ends write and read. The
// client and the core both include it, so it needs nothing but the standard
// library and the JSON library.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvane::pipe {

using Json = nlohmann::ordered_json;

// --- the envelopes ----------------------------------------------------------

// The code of a reply: 0 for success, -1 for a failure.
inline constexpr int kCodeOk = 0;
inline constexpr int kCodeError = -1;

// A request as the client writes it.
inline std::string EncodeRequest(std::string_view method, Json data, std::string_view id, std::string_view auth) {
  Json action = Json::object();
  action["method"] = method;
  action["data"] = std::move(data);
  action["id"] = id;
  action["auth"] = auth;
  return action.dump();
}

// A reply (or an event, under an empty id) as the core writes it. Invalid
// UTF-8 in a text (a log line, a file name) is replaced rather than failing
// the whole reply.
inline std::string EncodeReply(std::string_view id, std::string_view method, const Json& data, int code) {
  Json j;
  j["id"] = id;
  j["method"] = method;
  j["data"] = data;
  j["code"] = code;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Texts the client acts on.
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kNotInitialized = "not initialized";
// The built-in default test address.
inline constexpr const char* kDefaultTestURL = "https://www.gstatic.com/generate_204";

// --- reading a request's JSON text ---------------------------------------

// The deepest nesting of arrays and objects any JSON text from the pipe may
// have: copying, printing and freeing a value recurse once per level.
inline constexpr std::size_t kMaxJsonDepth = 512;

// True when no array or object in text is nested deeper than limit. Only
// brackets outside strings count; the text need not be valid JSON.
inline bool JsonDepthWithin(std::string_view text, std::size_t limit = kMaxJsonDepth) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The text as one JSON object; the error's text, or the empty text.
inline std::string ParseObject(std::string_view text, Json& out) {
  if (!JsonDepthWithin(text)) return "JSON text nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) return "invalid character in JSON text";
  if (!out.is_object()) return "cannot decode " + std::string(out.type_name()) + " into an object";
  return {};
}

// One member of a record and its key on the pipe.
template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
};
template <class R, class T>
constexpr Field<R, T> FieldOf(std::string_view key, T R::*member) {
  return {key, member};
}

// A record with a field list, nested in another.
template <class T>
concept Record = requires { T::Fields(); };

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline std::string TypeError(std::string_view key, const Json& v, std::string_view want) {
  return "cannot decode " + std::string(v.type_name()) + " into field " + std::string(key) + " of type " +
         std::string(want);
}

template <class R>
std::string ReadFields(const Json& obj, R& out);

// Reads a value that is neither absent nor null.
inline std::string ReadValue(std::string_view key, const Json& v, std::string& out) {
  if (!v.is_string()) return TypeError(key, v, "string");
  out = v.get<std::string>();
  return {};
}
inline std::string ReadValue(std::string_view key, const Json& v, bool& out) {
  if (!v.is_boolean()) return TypeError(key, v, "bool");
  out = v.get<bool>();
  return {};
}
inline std::string ReadValue(std::string_view key, const Json& v, std::int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) return "number " + v.dump() + " overflows field " + std::string(key);
  return TypeError(key, v, "int");
}
inline std::string ReadValue(std::string_view key, const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return TypeError(key, v, "[]string");
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (!e.is_string()) return TypeError(key, e, "string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}
inline std::string ReadValue(std::string_view key, const Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return TypeError(key, v, "map[string]string");
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string()) return TypeError(key, e, "string");
    out[k] = e.get<std::string>();
  }
  return {};
}
template <Record R>
std::string ReadValue(std::string_view key, const Json& v, R& out) {
  if (!v.is_object()) return TypeError(key, v, R::kTypeName);
  return ReadFields(v, out);
}
template <class T>
std::string ReadValue(std::string_view key, const Json& v, std::optional<T>& out) {
  T value{};
  std::string e = ReadValue(key, v, value);
  if (e.empty()) out = std::move(value);
  return e;
}

// An absent or null key leaves the member as it is.
template <class R>
std::string ReadFields(const Json& obj, R& out) {
  std::string error;
  auto readOne = [&](const auto& f) {
    auto it = obj.find(f.key);
    if (it != obj.end() && !it->is_null()) error = ReadValue(f.key, *it, out.*f.member);
    return error.empty();
  };
  std::apply([&](const auto&... f) { (void)(readOne(f) && ...); }, R::Fields());
  return error;
}

template <class R>
Json WriteFields(const R& r);

inline Json WriteValue(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}
template <Record R>
Json WriteValue(const R& r) {
  return WriteFields(r);
}
template <class T>
Json WriteValue(const T& v) {
  return v;
}

// An empty optional writes no key.
template <class R>
Json WriteFields(const R& r) {
  Json o = Json::object();
  auto writeOne = [&](const auto& f) {
    const auto& v = r.*f.member;
    if constexpr (IsOptional<std::decay_t<decltype(v)>>::value) {
      if (v) o[f.key] = WriteValue(*v);
    } else {
      o[f.key] = WriteValue(v);
    }
  };
  std::apply([&](const auto&... f) { (writeOne(f), ...); }, R::Fields());
  return o;
}

}  // namespace detail

// A request record read from its JSON text: the record, or the error's text.
template <class R>
struct RequestRead {
  R value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

// The inverse of a record's writer: keys it does not know are ignored, an
// absent or null key keeps the member's default. A record with
// kStringsOnly refuses any value but a text, under any key.
template <Record R>
RequestRead<R> ReadRequest(std::string_view text) {
  RequestRead<R> r;
  Json j;
  r.error = ParseObject(text, j);
  if (!r.ok()) return r;
  if constexpr (requires { R::kStringsOnly; }) {
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) {
        r.error = detail::TypeError(k, v, "string");
        return r;
      }
    }
  }
  r.error = detail::ReadFields(j, r.value);
  return r;
}

// --- request records --------------------------------------------------------

// A method that carries no data.
struct NoData {};

struct InitRequest {
  std::string homeDir;
  std::int64_t version = 0;
  std::string ipcAuth;

  static constexpr auto Fields() {
    using R = InitRequest;
    return std::make_tuple(FieldOf("home-dir", &R::homeDir), FieldOf("version", &R::version),
                           FieldOf("ipc-auth", &R::ipcAuth));
  }
};

struct SetupRequest {
  std::map<std::string, std::string> selectedMap;
  std::string testURL = kDefaultTestURL;

  static constexpr auto Fields() {
    using R = SetupRequest;
    return std::make_tuple(FieldOf("selected-map", &R::selectedMap), FieldOf("test-url", &R::testURL));
  }
};

// A profile's path; the entries named in omit (of proxies, proxy-groups and
// rules) come back empty.
struct ConfigRequest {
  std::string path;
  std::vector<std::string> omit;

  static constexpr auto Fields() {
    using R = ConfigRequest;
    return std::make_tuple(FieldOf("path", &R::path), FieldOf("omit", &R::omit));
  }
};

// The tun settings of an update; an absent enable is off.
struct TunUpdate {
  std::optional<bool> enable;
  std::optional<std::string> device;
  std::optional<bool> autoRoute;
  std::optional<std::string> stack;
  std::optional<std::vector<std::string>> dnsHijack;
  std::optional<std::vector<std::string>> routeAddress;

  static constexpr std::string_view kTypeName = "tunSchema";
  static constexpr auto Fields() {
    using R = TunUpdate;
    return std::make_tuple(FieldOf("enable", &R::enable), FieldOf("device", &R::device),
                           FieldOf("auto-route", &R::autoRoute), FieldOf("stack", &R::stack),
                           FieldOf("dns-hijack", &R::dnsHijack), FieldOf("route-address", &R::routeAddress));
  }
};

// The general settings to change; an absent one stays as it is. Names
// (stack, modes, level) and addresses travel as texts, checked by the core.
struct UpdateRequest {
  std::optional<TunUpdate> tun;
  std::optional<std::int64_t> mixedPort;
  std::optional<bool> allowLan;
  std::optional<std::string> findProcessMode;
  std::optional<std::string> mode;
  std::optional<std::string> logLevel;
  std::optional<bool> ipv6;
  std::optional<bool> tcpConcurrent;
  std::optional<std::string> externalController;
  std::optional<bool> unifiedDelay;
  std::optional<bool> sniffing;
  std::optional<std::string> interfaceName;
  // Not changed by an update, but refused when no port.
  std::optional<std::int64_t> port;
  std::optional<std::int64_t> socksPort;
  std::optional<std::int64_t> redirPort;
  std::optional<std::int64_t> tproxyPort;

  static constexpr auto Fields() {
    using R = UpdateRequest;
    return std::make_tuple(
        FieldOf("tun", &R::tun), FieldOf("mixed-port", &R::mixedPort), FieldOf("allow-lan", &R::allowLan),
        FieldOf("find-process-mode", &R::findProcessMode), FieldOf("mode", &R::mode),
        FieldOf("log-level", &R::logLevel), FieldOf("ipv6", &R::ipv6), FieldOf("tcp-concurrent", &R::tcpConcurrent),
        FieldOf("external-controller", &R::externalController), FieldOf("unified-delay", &R::unifiedDelay),
        FieldOf("sniffing", &R::sniffing), FieldOf("interface-name", &R::interfaceName), FieldOf("port", &R::port),
        FieldOf("socks-port", &R::socksPort), FieldOf("redir-port", &R::redirPort),
        FieldOf("tproxy-port", &R::tproxyPort));
  }
};

struct ChangeProxyRequest {
  std::string groupName;
  std::string proxyName;

  static constexpr auto Fields() {
    using R = ChangeProxyRequest;
    return std::make_tuple(FieldOf("group-name", &R::groupName), FieldOf("proxy-name", &R::proxyName));
  }
};

struct TestDelayRequest {
  std::string proxyName;
  std::string testURL;
  std::int64_t timeout = 0;

  static constexpr auto Fields() {
    using R = TestDelayRequest;
    return std::make_tuple(FieldOf("proxy-name", &R::proxyName), FieldOf("timeout", &R::timeout),
                           FieldOf("test-url", &R::testURL));
  }
};

struct GeoRequest {
  std::string geoType;
  std::string geoName;

  static constexpr bool kStringsOnly = true;
  static constexpr auto Fields() {
    using R = GeoRequest;
    return std::make_tuple(FieldOf("geo-type", &R::geoType), FieldOf("geo-name", &R::geoName));
  }
};

struct SideLoadRequest {
  std::string providerName;
  std::string data;

  static constexpr bool kStringsOnly = true;
  static constexpr auto Fields() {
    using R = SideLoadRequest;
    return std::make_tuple(FieldOf("providerName", &R::providerName), FieldOf("data", &R::data));
  }
};

// The data member of each request. A path, a name, an id or an address
// travels as a plain text, the records as their JSON text.
inline Json RequestData(NoData) { return nullptr; }
inline Json RequestData(const std::string& text) { return text; }
inline Json RequestData(bool on) { return on; }
// A literal would otherwise read as a boolean.
Json RequestData(const char*) = delete;

template <Record R>
Json RequestData(const R& r) {
  return detail::WriteFields(r).dump();
}

// A path alone when nothing is left out.
inline Json RequestData(const ConfigRequest& r) {
  if (r.omit.empty()) return r.path;
  return Json{{"path", r.path}, {"omit", r.omit}}.dump();
}

// --- reply records ----------------------------------------------------------

// The reply of a method whose work either happened or failed with a text:
// on the pipe the empty text, or the error's text.
class Outcome {
 public:
  Outcome() = default;
  static Outcome Done() { return Outcome(); }
  static Outcome Failed(std::string error) { return FromText(std::move(error)); }
  // As on the pipe: the empty text when done.
  static Outcome FromText(std::string text) {
    Outcome o;
    o.error_ = std::move(text);
    return o;
  }
  bool ok() const { return error_.empty(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  std::string TakeError() && { return std::move(error_); }
  // Compares with the text on the pipe ("" when done).
  friend bool operator==(const Outcome& o, std::string_view text) { return o.error_ == text; }
  friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.ok() ? std::string_view("done") : std::string_view(o.error_));
  }

 private:
  std::string error_;
};

// The reply of a method that fails with code -1: its value, or the error's
// text.
template <class T>
struct OrError {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

// Bytes per second, or the totals since the last reset.
struct Traffic {
  std::int64_t down = 0;
  std::int64_t up = 0;
};

// One delay test: the address tested, the proxy and the delay in ms (-1 on
// failure).
struct Delay {
  std::string url;
  std::string name;
  std::int32_t value = -1;
};

// A JSON text the client decodes itself (a snapshot, a provider list or
// record), the empty text when there is none.
struct JsonText {
  std::string text;
};

// A listener start that went through: true on the pipe.
struct Started {};

inline Json ToJson(const Delay& d) {
  Json j;
  j["url"] = d.url;
  j["name"] = d.name;
  j["value"] = d.value;
  return j;
}

// The data member of each reply, and its code.
inline Json ReplyData(bool on) { return on; }
Json ReplyData(const char*) = delete;
inline Json ReplyData(const Outcome& o) { return o.error(); }
inline Json ReplyData(Outcome&& o) { return std::move(o).TakeError(); }
inline Json ReplyData(const std::string& text) { return text; }
inline Json ReplyData(std::string&& text) { return std::move(text); }
inline Json ReplyData(const JsonText& t) { return t.text; }
inline Json ReplyData(JsonText&& t) { return std::move(t.text); }
inline Json ReplyData(Json&& value) { return std::move(value); }
inline Json ReplyData(Started) { return true; }
inline Json ReplyData(const Traffic& t) {
  Json j;
  j["down"] = t.down;
  j["up"] = t.up;
  return j.dump();
}
// The empty text for a request that did not decode.
inline Json ReplyData(const std::optional<Delay>& d) { return d ? ToJson(*d).dump() : std::string(); }
template <class T>
Json ReplyData(OrError<T>&& r) {
  if (r.value) return ReplyData(std::move(*r.value));
  return std::move(r.error);
}

template <class T>
int ReplyCode(const T&) {
  return kCodeOk;
}
template <class T>
int ReplyCode(const OrError<T>& r) {
  return r.ok() ? kCodeOk : kCodeError;
}

// The client's reading of a reply's data: none when it is not of the
// method's form. ok is false for a reply of code -1.
inline bool ReadReply(bool ok, const Json& v, bool& out) {
  if (!ok || !v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
inline bool ReadReply(bool ok, const Json& v, Outcome& out) {
  if (!ok || !v.is_string()) return false;
  out = Outcome::FromText(v.get<std::string>());
  return true;
}
inline bool ReadReply(bool ok, const Json& v, std::string& out) {
  if (!ok || !v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
inline bool ReadReply(bool ok, const Json& v, JsonText& out) { return ReadReply(ok, v, out.text); }
inline bool ReadReply(bool ok, Json v, Json& out) {
  if (!ok) return false;
  out = std::move(v);
  return true;
}
inline bool ReadReply(bool ok, const Json& v, Started&) { return ok && v.is_boolean() && v.get<bool>(); }
// The empty text reads as no traffic; a text that is not JSON throws.
inline bool ReadReply(bool ok, const Json& v, Traffic& out) {
  std::string text;
  if (!ReadReply(ok, v, text)) return false;
  out = Traffic{};
  if (text.empty()) return true;
  const Json j = Json::parse(text);
  out.down = j.value("down", std::int64_t{0});
  out.up = j.value("up", std::int64_t{0});
  return true;
}
// The empty text reads as no delay; a text that is not JSON throws.
inline bool ReadReply(bool ok, const Json& v, std::optional<Delay>& out) {
  std::string text;
  if (!ReadReply(ok, v, text)) return false;
  out.reset();
  if (text.empty()) return true;
  const Json j = Json::parse(text);
  Delay d;
  d.url = j.value("url", std::string());
  d.name = j.value("name", std::string());
  d.value = j.value("value", std::int32_t{-1});
  out = std::move(d);
  return true;
}
// Any reply but the value is a failure, with the text it carries (the
// empty text when it carries none).
template <class T>
bool ReadReply(bool ok, Json v, OrError<T>& out) {
  out = OrError<T>{};
  if constexpr (std::is_same_v<T, Json>) {
    // Moved, not copied: a profile is large.
    if (ok) {
      out.value = std::move(v);
      return true;
    }
  } else if (ok) {
    T value{};
    if (ReadReply(true, v, value)) {
      out.value = std::move(value);
      return true;
    }
  }
  out.error = v.is_string() ? v.get<std::string>() : std::string();
  return true;
}

template <class T>
std::optional<T> ReadReply(bool ok, Json v) {
  T out{};
  if (!ReadReply(ok, std::move(v), out)) return std::nullopt;
  return out;
}

// --- the methods ------------------------------------------------------------

// A method: the record of its request's data and of its reply's data.
template <class Req, class Rep>
struct Method {
  using Request = Req;
  using Reply = Rep;
};

struct InitVorta : Method<InitRequest, bool> {
  static constexpr std::string_view kName = "initVorta";
};
struct GetIsInit : Method<NoData, bool> {
  static constexpr std::string_view kName = "getIsInit";
};
struct ForceGc : Method<NoData, bool> {
  static constexpr std::string_view kName = "forceGc";
};
struct Shutdown : Method<NoData, bool> {
  static constexpr std::string_view kName = "shutdown";
};
// The path of the file to check.
struct ValidateConfig : Method<std::string, Outcome> {
  static constexpr std::string_view kName = "validateConfig";
};
struct UpdateConfig : Method<UpdateRequest, Outcome> {
  static constexpr std::string_view kName = "updateConfig";
};
// The decoded profile as a JSON object.
struct GetConfig : Method<ConfigRequest, OrError<Json>> {
  static constexpr std::string_view kName = "getConfig";
};
struct SetupConfig : Method<SetupRequest, Outcome> {
  static constexpr std::string_view kName = "setupConfig";
};
// {"proxies": every proxy by name, "all": the group names}.
struct GetProxies : Method<NoData, Json> {
  static constexpr std::string_view kName = "getProxies";
};
struct ChangeProxy : Method<ChangeProxyRequest, Outcome> {
  static constexpr std::string_view kName = "changeProxy";
};
// Data: whether only proxied traffic counts.
struct GetTraffic : Method<bool, Traffic> {
  static constexpr std::string_view kName = "getTraffic";
};
struct GetTotalTraffic : Method<bool, Traffic> {
  static constexpr std::string_view kName = "getTotalTraffic";
};
struct ResetTraffic : Method<NoData, bool> {
  static constexpr std::string_view kName = "resetTraffic";
};
struct AsyncTestDelay : Method<TestDelayRequest, std::optional<Delay>> {
  static constexpr std::string_view kName = "asyncTestDelay";
};
struct GetConnections : Method<NoData, JsonText> {
  static constexpr std::string_view kName = "getConnections";
};
struct CloseConnections : Method<NoData, bool> {
  static constexpr std::string_view kName = "closeConnections";
};
struct ResetConnections : Method<NoData, bool> {
  static constexpr std::string_view kName = "resetConnections";
};
// Data: the connection's id; true when it was found.
struct CloseConnection : Method<std::string, bool> {
  static constexpr std::string_view kName = "closeConnection";
};
struct GetExternalProviders : Method<NoData, JsonText> {
  static constexpr std::string_view kName = "getExternalProviders";
};
// Data: the provider's name.
struct GetExternalProvider : Method<std::string, JsonText> {
  static constexpr std::string_view kName = "getExternalProvider";
};
struct UpdateGeoData : Method<GeoRequest, Outcome> {
  static constexpr std::string_view kName = "updateGeoData";
};
struct UpdateExternalProvider : Method<std::string, Outcome> {
  static constexpr std::string_view kName = "updateExternalProvider";
};
struct SideLoadExternalProvider : Method<SideLoadRequest, Outcome> {
  static constexpr std::string_view kName = "sideLoadExternalProvider";
};
struct StartLog : Method<NoData, bool> {
  static constexpr std::string_view kName = "startLog";
};
struct StopLog : Method<NoData, bool> {
  static constexpr std::string_view kName = "stopLog";
};
// A failure names each listener that could not open.
struct StartListener : Method<NoData, OrError<Started>> {
  static constexpr std::string_view kName = "startListener";
};
struct StopListener : Method<NoData, bool> {
  static constexpr std::string_view kName = "stopListener";
};
// Data: an IP address; the first country code, or the empty text.
struct GetCountryCode : Method<std::string, std::string> {
  static constexpr std::string_view kName = "getCountryCode";
};
// The resident memory in bytes as a decimal text.
struct GetMemory : Method<NoData, std::string> {
  static constexpr std::string_view kName = "getMemory";
};
// Data: the path to remove.
struct DeleteFile : Method<std::string, Outcome> {
  static constexpr std::string_view kName = "deleteFile";
};
// Answered true, then by the guard's failure.
struct Crash : Method<NoData, bool> {
  static constexpr std::string_view kName = "crash";
};

// Every method of the core, in the order of the table.
using Methods =
    std::tuple<InitVorta, GetIsInit, ForceGc, Shutdown, ValidateConfig, UpdateConfig, GetConfig, SetupConfig,
               GetProxies, ChangeProxy, GetTraffic, GetTotalTraffic, ResetTraffic, AsyncTestDelay, GetConnections,
               CloseConnections, ResetConnections, CloseConnection, GetExternalProviders, GetExternalProvider,
               UpdateGeoData, UpdateExternalProvider, SideLoadExternalProvider, StartLog, StopLog, StartListener,
               StopListener, GetCountryCode, GetMemory, DeleteFile, Crash>;
inline constexpr std::size_t kMethodCount = std::tuple_size_v<Methods>;

// The names of every method, in the order of the table.
inline constexpr auto kMethodNames = []<class... M>(std::tuple<M...>*) {
  return std::array<std::string_view, sizeof...(M)>{M::kName...};
}(static_cast<Methods*>(nullptr));

}  // namespace talvane::pipe
