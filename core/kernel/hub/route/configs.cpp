// The running configuration: read, reload, patch, and the GEO refresh.
#include <algorithm>
#include <filesystem>
#include <limits>

#include "core/kernel/component/updater/geo.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/config/config.hpp"
#include "core/kernel/config/raw_config.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/dns/server/server.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/hub/route/common.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/hub/hub.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::hub::route {
namespace {

// A value of the patch body: absent or null leaves the setting alone.
const Json* Field(const Json& body, const char* key) {
  // The pointer refers into body, so it is valid only while body lives unchanged.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads an array of prefix texts into out, replacing what it held. One bad element fails the whole
// list and leaves out partly filled, so callers pass a scratch vector. An empty array succeeds
// with an empty list.
bool Prefixes(const Json& v, std::vector<constant::Prefix>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    auto p = constant::ParsePrefix(e.get<std::string>());
    if (p.err()) return false;
    out.push_back(p.value());
  }
  return true;
}

// The checked form of a patch body; nothing changes before all of it read.
struct Patch {
  // Kept at 64 bits so that a number such as 70000 arrives here as given and CheckPatchPorts can
  // judge it, rather than a narrowed value.
  std::optional<std::int64_t> port, socksPort, redirPort, tproxyPort, mixedPort;
  std::optional<bool> allowLan, ipv6, sniffing, tcpConcurrent;
  // An empty list is a value of its own: it replaces the list in force, while an unset optional
  // leaves that list as it is.
  std::optional<std::vector<constant::Prefix>> skipAuth, lanAllowed, lanDisallowed;
  std::optional<std::string> bindAddress, interfaceName, ssConfig, vmessConfig;
  std::optional<constant::TunnelMode> mode;
  std::optional<log::LogLevel> logLevel;
  std::optional<constant::FindProcessMode> findProcess;
  std::optional<config::TuicServer> tuic;  // the last given settings with the patch over them
  std::optional<config::Tun> tun;  // the last applied settings with the patch over them
};

// Keys of the TUN settings a patch may not change; the rest replace the
// same-named setting.
bool PatchTun(const Json& v, config::Tun& tun) {
  // A copy, because the keys handled apart or not open to change are removed before the decoding.
  Json keys = v;
  auto e = keys.find("enable");
  if (e != keys.end() && !e->is_null() && !e->is_boolean()) return false;
  // Unlike the other settings, enable does not keep its old value: a patch with a tun object that
  // leaves it out, or gives null, turns TUN off.
  tun.Enable = e != keys.end() && e->is_boolean() && e->get<bool>();
  for (const char* k : {"enable", "inet4-address", "exclude-src-port", "exclude-src-port-range", "exclude-dst-port",
                        "exclude-dst-port-range", "disable-icmp-forwarding"})
    keys.erase(k);
  // Nulls are dropped so that they leave their setting alone, as elsewhere in the patch. erase
  // returns the iterator after the removed element, which is why the step is taken in the loop
  // body.
  for (auto it = keys.begin(); it != keys.end();) it = it->is_null() ? keys.erase(it) : std::next(it);
  return !structure::DecodeYAML(structure::FromJSON(keys), static_cast<config::RawTun&>(tun));
}

// Keys of the TUIC settings a patch may change, with their JSON types; the
// rest keep their values.
bool PatchTuic(const Json& v, config::TuicServer& tuic) {
  // Texts is an array of strings and TextMap an object whose values are strings.
  enum class T { Text, Texts, TextMap, Integer };
  static const std::pair<const char*, T> kKeys[] = {
      {"listen", T::Text},          {"token", T::Texts},
      {"users", T::TextMap},        {"certificate", T::Text},
      {"private-key", T::Text},     {"congestion-controller", T::Text},
      {"max-idle-time", T::Integer}, {"authentication-timeout", T::Integer},
      {"alpn", T::Texts},           {"max-udp-relay-packet-size", T::Integer},
      {"cwnd", T::Integer},         {"bbr-profile", T::Text},
  };
  // Iterating an object yields its values, so this serves both arrays and maps. It is true for an
  // empty one: {"users": {}} passes and leaves no users.
  auto allText = [](const Json& j) {
    return std::all_of(j.begin(), j.end(), [](const Json& e) { return e.is_string(); });
  };
  auto e = v.find("enable");
  if (e != v.end() && !e->is_null() && !e->is_boolean()) return false;
  // As with TUN, a missing or null enable means off.
  tuic.Enable = e != v.end() && e->is_boolean() && e->get<bool>();
  Json keys = Json::object();
  // Only listed keys are copied into the decoder's input. Others are passed over without an error,
  // while a listed key of the wrong type rejects the patch.
  for (const auto& [k, type] : kKeys) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) continue;
    bool ok = false;
    switch (type) {
      case T::Text: ok = it->is_string(); break;
      // True for signed and unsigned integers but not for a number written with a fraction, so
      // 15000 passes and 15000.0 does not.
      case T::Integer: ok = it->is_number_integer(); break;
      case T::Texts: ok = it->is_array() && allText(*it); break;
      case T::TextMap: ok = it->is_object() && allText(*it); break;
    }
    if (!ok) return false;
    keys[k] = *it;
  }
  // A given map replaces the users rather than adding to them.
  if (keys.contains("users")) tuic.Users.clear();
  // The decoder returns an error, so the negation makes true mean success. It writes over the
  // caller's copy, which is dropped on failure.
  return !structure::DecodeYAML(structure::FromJSON(keys), tuic);
}

// A present port must fit the listeners; the text is the configuration's.
Error CheckPatchPorts(const Patch& p) {
  const std::pair<const char*, const std::optional<std::int64_t>*> ports[] = {{"port", &p.port},
                                                                               {"socks-port", &p.socksPort},
                                                                               {"redir-port", &p.redirPort},
                                                                               {"tproxy-port", &p.tproxyPort},
                                                                               {"mixed-port", &p.mixedPort}};
  for (const auto& [key, port] : ports) {
    // The pair holds a pointer to an optional: one star asks whether the port was given, two read
    // its number. The first port that fails ends the check.
    if (!*port) continue;
    if (Error e = config::CheckPort(key, **port)) return e;
  }
  return {};
}

// Fills p from the body without touching the running kernel. On false p may be partly filled and
// must be dropped. Keys that are not looked up here are ignored. Ports are checked for type only;
// their range is left to CheckPatchPorts.
bool ReadPatch(const Json& body, Patch& p) {
  if (!body.is_object()) return false;
  auto integer = [&](const char* k, std::optional<std::int64_t>& out) {
    const Json* v = Field(body, k);
    if (!v) return true;
    // Past the 64-bit range an integer is no port under any reading.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()))
      return false;
    // The guard above makes this conversion exact: 9223372036854775808 is one past the signed
    // maximum and is refused, while -1 passes here and goes on to CheckPatchPorts.
    out = v->get<std::int64_t>();
    return true;
  };
  auto boolean = [&](const char* k, std::optional<bool>& out) {
    const Json* v = Field(body, k);
    if (!v) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  };
  auto text = [&](const char* k, std::optional<std::string>& out) {
    const Json* v = Field(body, k);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  auto prefixes = [&](const char* k, std::optional<std::vector<constant::Prefix>>& out) {
    const Json* v = Field(body, k);
    if (!v) return true;
    // Parsed into a local first, so out is set only once the whole list has been read.
    std::vector<constant::Prefix> list;
    if (!Prefixes(*v, list)) return false;
    out = std::move(list);
    return true;
  };
  // The tcptun-config and udptun-config texts must be strings when given, but their values go to
  // ignored and have no effect. The other three are held as text until they are parsed below.
  std::optional<std::string> ignored, modeText, levelText, processText;
  if (!integer("port", p.port) || !integer("socks-port", p.socksPort) || !integer("redir-port", p.redirPort) ||
      !integer("tproxy-port", p.tproxyPort) || !integer("mixed-port", p.mixedPort) ||
      !boolean("allow-lan", p.allowLan) || !boolean("ipv6", p.ipv6) || !boolean("sniffing", p.sniffing) ||
      !boolean("tcp-concurrent", p.tcpConcurrent) || !prefixes("skip-auth-prefixes", p.skipAuth) ||
      !prefixes("lan-allowed-ips", p.lanAllowed) || !prefixes("lan-disallowed-ips", p.lanDisallowed) ||
      !text("bind-address", p.bindAddress) || !text("interface-name", p.interfaceName) ||
      !text("ss-config", p.ssConfig) || !text("vmess-config", p.vmessConfig) || !text("tcptun-config", ignored) ||
      !text("udptun-config", ignored) || !text("mode", modeText) || !text("log-level", levelText) ||
      !text("find-process-mode", processText))
    return false;
  // SetFromText returns an error for a text it does not accept, which makes the whole body invalid
  // rather than just this key.
  if (modeText) {
    constant::TunnelMode m;
    if (m.SetFromText(*modeText)) return false;
    p.mode = m;
  }
  if (levelText) {
    log::LogLevel l;
    if (l.SetFromText(*levelText)) return false;
    p.logLevel = l;
  }
  if (processText) {
    constant::FindProcessMode f;
    if (f.SetFromText(*processText)) return false;
    p.findProcess = f;
  }
  if (const Json* v = Field(body, "tun")) {
    if (!v->is_object()) return false;
    // The patch is laid over a local copy, so a refused one leaves the listener's own settings as
    // they were.
    config::Tun tun = Listeners().GetTunConf();
    if (!PatchTun(*v, tun)) return false;
    p.tun = std::move(tun);
  }
  if (const Json* v = Field(body, "tuic-server")) {
    if (!v->is_object()) return false;
    // Starts from the last given settings, so a patch that names only one key carries the others
    // along unchanged.
    config::TuicServer tuic = Listeners().LastTuicConf();
    if (!PatchTuic(*v, tuic)) return false;
    p.tuic = std::move(tuic);
  }
  return true;
}

// Parses and applies off the io threads: both read files and wait on the
// executor's lock.
struct LoadResult {
  Error err;
};

// Returns an empty error once the configuration has been applied. A parse failure or a refusal
// returns before ApplyConfig, so the running configuration is not touched by either.
LoadResult LoadAndApply(std::string payload, std::string path) {
  auto cfg = std::make_shared<config::Config>();
  // A payload takes precedence; the path is read only when the payload is empty.
  Error e = payload.empty() ? executor::ParseWithPath(path, *cfg) : config::Parse(payload, *cfg);
  if (e) return {e};
  // Must come before ApplyConfig, since the message promises that the configuration in force
  // stays.
  if (Error refused = executor::CheckBeforeApply(*cfg))
    return {Errorf("%s; the configuration was not applied, the one in force stays", refused.Text())};
  executor::ApplyConfig(*cfg);
  return {};
}

}  // namespace

Task<void> getConfigs(Ctx& c) {
  // Works on a JSON copy of the general settings, so the erasures below affect only the reply.
  Json j = config::MarshalGeneral(executor::GetGeneral());
  // Credentials stay inside the kernel.
  j.erase("ss-config");
  j.erase("vmess-config");
  // The type is tested because erasing by key throws on a value that is not an object; erasing a
  // key that is absent does nothing.
  if (auto it = j.find("tuic-server"); it != j.end() && it->is_object()) {
    for (const char* k : {"token", "users", "private-key", "ech-key"}) it->erase(k);
  }
  co_await ReplyJSON(c, 200, j);
}

Task<void> updateConfigs(Ctx& c) {
  Json body;
  // The order matters: the body must be known to be an object before its keys are read. An
  // explicit null for path or payload counts as invalid here, unlike in a patch, and value() below
  // would throw on it.
  if (!ReadJSONBody(c, body) || !body.is_object() || (body.contains("path") && !body["path"].is_string()) ||
      (body.contains("payload") && !body["payload"].is_string())) {
    co_await ReplyError(c, 400, kBodyInvalid);
    co_return;
  }
  std::string payload = body.value("payload", "");
  std::string path = body.value("path", "");
  // With a payload the path is not used, so its checks are skipped. With neither, the kernel's own
  // configuration file is loaded again.
  if (payload.empty()) {
    if (path.empty()) {
      path = constant::KernelPaths().Resolve(constant::KernelPaths().Config());
    } else {
      if (!std::filesystem::path(path).is_absolute()) {
        co_await ReplyError(c, 400, "path is not a absolute path");
        co_return;
      }
      // Limits a path chosen by the client to those the kernel's path rules accept, before
      // anything is opened.
      if (!constant::KernelPaths().IsSafePath(path)) {
        co_await ReplyError(c, 400, constant::KernelPaths().NotSafe(path).Text());
        co_return;
      }
    }
  }
  // The strings are captured by value, so the work owns what it reads on the other thread.
  auto work = Work<LoadResult>([payload, path] { return LoadAndApply(payload, path); });
  LoadResult r = co_await OnPool<LoadResult>(work);
  // Parse errors and refusals both answer 400 with their text.
  if (r.err) {
    co_await ReplyError(c, 400, r.err.Text());
    co_return;
  }
  co_await ReplyNoContent(c);
}

// Applies a partial change in place, without reloading a configuration. Everything is read and
// checked first; then come the access settings, the general settings, and last the listeners, so
// that allow-lan and bind-address are already set when the ports are recreated. There is no
// rollback between these steps.
Task<void> patchConfigs(Ctx& c) {
  Json body;
  Patch p;
  if (!ReadJSONBody(c, body) || !ReadPatch(body, p)) {
    co_await ReplyError(c, 400, kBodyInvalid);
    co_return;
  }
  // A port past 65535 would wrap to another one when the listener opens.
  if (Error e = CheckPatchPorts(p)) {
    co_await ReplyError(c, 400, e.Text());
    co_return;
  }
  auto t = tunnel::Default();
  if (p.allowLan) {
    Listeners().SetAllowLan(*p.allowLan);
    // Off the io threads: the sockets of the server that steps aside close
    // on theirs, and the new one waits for them.
    auto lan = Work<bool>([on = *p.allowLan] {
      dns::SetServerAllowLan(on);
      return true;
    });
    (void)co_await OnPool<bool>(lan);  // nothing to report: the server logs its own failure
  }
  if (p.skipAuth) listener::inbound::SetSkipAuthPrefixes(*p.skipAuth);
  if (p.lanAllowed) listener::inbound::SetAllowedIPs(*p.lanAllowed);
  if (p.lanDisallowed) listener::inbound::SetDisAllowedIPs(*p.lanDisallowed);
  if (p.bindAddress) Listeners().SetBindAddress(*p.bindAddress);
  if (p.sniffing) t->SetSniffing(*p.sniffing);

  // updateGeneral takes the complete settings, so the current ones are read and only the given
  // fields replaced. Building a General from the patch alone would reset the rest.
  config::General g = executor::GetGeneral();
  if (p.tcpConcurrent) g.TCPConcurrent = *p.tcpConcurrent;
  if (p.interfaceName) g.Interface = *p.interfaceName;
  if (p.mode) g.Mode = *p.mode;
  if (p.findProcess) g.FindProcessMode = *p.findProcess;
  if (p.ipv6) g.IPv6 = *p.ipv6;
  if (p.logLevel) {
    g.LogLevel = *p.logLevel;
    log::SetLevel(*p.logLevel);
  }
  // The tunnel was already told above; the same value goes in here so that updateGeneral is not
  // handed the old one.
  if (p.sniffing) g.Sniffing = *p.sniffing;
  executor::updateGeneral(g, false);

  // A change of allow-lan or bind-address alone also recreates the ports, since it concerns the
  // address they listen on.
  bool listeners = p.port || p.socksPort || p.redirPort || p.tproxyPort || p.mixedPort || p.allowLan ||
                   p.bindAddress;
  // Each port logs its own failure; the patch is answered with no content
  // whatever they did.
  if (listeners) {
    // Ports the patch leaves out are passed with their current numbers. With {"socks-port": 1080}
    // only the SOCKS call gets a new number. The casts to int keep the value because
    // CheckPatchPorts has passed.
    listener::Ports ports = Listeners().GetPorts();
    (void)Listeners().ReCreateHTTP(static_cast<int>(p.port.value_or(ports.Port)), t);
    (void)Listeners().ReCreateSocks(static_cast<int>(p.socksPort.value_or(ports.SocksPort)), t);
    (void)Listeners().ReCreateRedir(static_cast<int>(p.redirPort.value_or(ports.RedirPort)), t);
    (void)Listeners().ReCreateTProxy(static_cast<int>(p.tproxyPort.value_or(ports.TProxyPort)), t);
    (void)Listeners().ReCreateMixed(static_cast<int>(p.mixedPort.value_or(ports.MixedPort)), t);
  }
  // Holds the full TUN settings built in ReadPatch, not just the changed keys. Its result is
  // dropped, so the client is not told of a failure.
  if (p.tun) (void)Listeners().ReCreateTun(*p.tun, t);
  // A kind the patch does not name keeps running as it is: the texts that
  // GetPorts reports are records, not settings to start from.
  if (p.ssConfig) (void)Listeners().ReCreateShadowSocks(*p.ssConfig, t);
  if (p.vmessConfig) (void)Listeners().ReCreateVmess(*p.vmessConfig, t);
  // Runs for a patch that turns TUIC off as well, since the whole object is passed on with its
  // enable flag.
  if (p.tuic) (void)Listeners().ReCreateTuic(*p.tuic, t);
  co_await ReplyNoContent(c);
}

// Holds the reply until the update has ended, with the work on the blocking pool. A failure is
// logged and answered 500, not 400, because the request carries no input that could be wrong.
Task<void> updateGeoDatabases(Ctx& c) {
  auto work = Work<Error>([] { return updater::UpdateGeoDatabases(); });
  Error e = co_await OnPool<Error>(work);
  if (e) {
    log::Errorln("[GEO] update GEO databases failed: %v", e);
    co_await ReplyError(c, 500, e.Text());
    co_return;
  }
  co_await ReplyNoContent(c);
}

}  // namespace ostrel::hub::route
