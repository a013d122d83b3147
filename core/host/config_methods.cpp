#include "core/host/config_methods.hpp"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/convert/converter.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/config/config.hpp"
#include "core/kernel/config/raw_config.hpp"
#include "core/kernel/dns/server/server.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/kernel/hub/route/route.hpp"
#include "core/kernel/hub/hub.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "core/host/config_reuse.hpp"
#include "core/host/profile_path.hpp"
#include "core/host/secure_config.hpp"

namespace talvane::core {

namespace log = ostrel::log;
namespace config = ostrel::config;
namespace executor = ostrel::hub::executor;
using ostrel::Errorf;

namespace {

std::atomic<bool> initialized{false};

// Guarded by CoreMutex.
bool listenersStarted = false;

Error reCreateShadowSocks(const std::string& settings) {
  return ostrel::hub::Listeners().ReCreateShadowSocks(settings, ostrel::tunnel::Default());
}
Error reCreateVmess(const std::string& settings) {
  return ostrel::hub::Listeners().ReCreateVmess(settings, ostrel::tunnel::Default());
}
Error reCreateTuic(const config::TuicServer& settings) {
  return ostrel::hub::Listeners().ReCreateTuic(settings, ostrel::tunnel::Default());
}
Error reCreateTun(const config::Tun& settings) { return ostrel::hub::Listeners().ReCreateTun(settings, ostrel::tunnel::Default()); }

// Texts joined by "; ", the empty ones left out.
std::string JoinTexts(std::initializer_list<std::string> texts) {
  std::string out;
  for (const auto& t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

// Only the plain server's address and the running secret change here; the
// other kinds follow the next full apply.
void reCreateController(const std::string& address, const std::string& secret) {
  ostrel::hub::route::Config c;
  c.Addr = address;
  c.Secret = secret;
  ostrel::hub::route::ReCreateServer(c);
}

// The profile the client checked last, as it was parsed: the client stores a
// checked profile by renaming it and asks for it back to build its
// configuration, which would parse the same text again. Known by its bytes,
// so a file written since is parsed anew; kept for one read only, so a large
// profile is not held beside the running one.
struct CheckedProfile {
  size_t size = 0;
  size_t hash = 0;
  std::unique_ptr<config::RawConfig> raw;
  // Its entries a setup may take, for the configuration built from it.
  std::optional<ReadEntries> entries;
};

std::mutex checkedMu;
CheckedProfile checked;

void keepChecked(CheckedProfile next) {
  CheckedProfile old;
  {
    std::lock_guard lk(checkedMu);
    old = std::exchange(checked, std::move(next));
  }
}

// The checked profile when bytes are its very text.
CheckedProfile takeChecked(const std::string& bytes) {
  CheckedProfile last;
  {
    std::lock_guard lk(checkedMu);
    last = std::exchange(checked, CheckedProfile{});
  }
  if (!last.raw || last.size != bytes.size() || last.hash != std::hash<std::string>{}(bytes)) return {};
  return last;
}

// The entries of the profile read back last, for the configuration the
// client builds from it next: that text repeats the profile's large entries
// (proxies, groups, rules) byte for byte, and the setup takes them from here.
// Kept for the next setup only.
std::mutex readMu;
std::optional<ReadEntries> lastRead;

void keepRead(std::optional<ReadEntries> next) {
  std::optional<ReadEntries> old;
  {
    std::lock_guard lk(readMu);
    old = std::exchange(lastRead, std::move(next));
  }
}

std::optional<ReadEntries> takeRead() {
  std::lock_guard lk(readMu);
  return std::exchange(lastRead, std::nullopt);
}

}  // namespace

std::mutex& CoreMutex() {
  static std::mutex mu;
  return mu;
}

bool IsInitialized() { return initialized.load(); }
void SetInitialized(bool on) { initialized.store(on); }

void ResetHostConfig() {
  std::lock_guard lk(CoreMutex());
  executor::ForgetRunning();
  listenersStarted = false;
}

namespace {

// applyConfig with its two failures apart: the file's, and the listeners'
// that could not open.
Error applyFile(const SetupParams& params, std::string& listeners) {
  // A checked profile nobody asked back is not held through an apply.
  keepChecked({});
  std::optional<ReadEntries> read = takeRead();
  executor::FreeOSMemory();
  std::lock_guard lk(CoreMutex());
  std::string home = ostrel::constant::KernelPaths().HomeDir();
  std::string path = (std::filesystem::path(home) / "config.yaml").string();
  executor::SetupOptions options{params.testURL, params.selectedMap, {}};
  options.CheckListeners = listenersStarted;
  if (read) {
    options.Unmarshal = [&read](std::string_view text, config::RawConfig& raw) {
      return UnmarshalReusing(text, *read, raw);
    };
  }
  Error err = executor::SetupConfig(path, options);
  read.reset();
  // The DNS server opens with the configuration; its failure is reported
  // with the listeners'.
  listeners = JoinTexts({ostrel::dns::ServerStartError(), updateListeners()});
  return err;
}

}  // namespace

std::string handleSetupConfig(const std::string& text) {
  if (!IsInitialized()) return std::string(pipe::kNotInitialized);
  auto [params, e] = ReadParams<SetupParams>(text);
  std::string listeners;
  if (e) {
    log::Errorln("unmarshalRawConfig error %v", e);
    SetupParams defaults;
    // The reply is the decode error, then the file's refusal and the
    // listeners' failures.
    Error applied = applyFile(defaults, listeners);
    return JoinTexts({e.Text(), applied ? applied.Text() : std::string(), listeners});
  }
  Error applied = applyFile(params, listeners);
  return JoinTexts({applied ? applied.Text() : std::string(), listeners});
}

Error applyConfig(const SetupParams& params) {
  std::string listeners;
  Error err = applyFile(params, listeners);
  if (listeners.empty()) return err;
  return Error::New(JoinTexts({err ? err.Text() : std::string(), listeners}));
}

namespace {

template <class Enum>
Error SetEnum(const std::optional<std::string>& text, Enum& out) {
  if (!text) return {};
  Enum v;
  if (Error e = v.SetFromText(*text)) return e;
  out = v;
  return {};
}

Error TunToGeneral(const pipe::TunUpdate& t, config::Tun& g) {
  g.Enable = t.enable.value_or(false);
  if (t.device) g.Device = *t.device;
  if (Error e = SetEnum(t.stack, g.Stack)) return e;
  if (t.dnsHijack) g.DNSHijack = *t.dnsHijack;
  if (t.autoRoute) g.AutoRoute = *t.autoRoute;
  if (!t.routeAddress) return {};
  std::vector<ostrel::constant::Prefix> prefixes;
  for (const auto& text : *t.routeAddress) {
    auto [prefix, e] = ostrel::constant::ParsePrefix(text);
    if (e) return e;
    prefixes.push_back(prefix);
  }
  g.RouteAddress = std::move(prefixes);
  return {};
}

Error PortsToGeneral(const pipe::UpdateRequest& r, config::General& g) {
  if (r.mixedPort) {
    if (Error e = config::CheckPort("mixed-port", *r.mixedPort)) return e;
    g.MixedPort = *r.mixedPort;
  }
  // Not settings of this method, but a value that cannot be a port is
  // refused as mixed-port's is rather than passed over in silence.
  const std::pair<const char*, const std::optional<std::int64_t>*> others[] = {
      {"port", &r.port}, {"socks-port", &r.socksPort}, {"redir-port", &r.redirPort}, {"tproxy-port", &r.tproxyPort}};
  for (const auto& [key, port] : others) {
    if (!*port) continue;
    if (Error e = config::CheckPort(key, **port)) return e;
  }
  return {};
}

}  // namespace

Error UpdateToGeneral(const pipe::UpdateRequest& r, config::General& g) {
  if (r.tun) {
    if (Error e = TunToGeneral(*r.tun, g.Tun)) return e;
  }
  if (r.allowLan) g.AllowLan = *r.allowLan;
  if (Error e = PortsToGeneral(r, g)) return e;
  if (Error e = SetEnum(r.findProcessMode, g.FindProcessMode)) return e;
  if (Error e = SetEnum(r.mode, g.Mode)) return e;
  if (Error e = SetEnum(r.logLevel, g.LogLevel)) return e;
  if (r.ipv6) g.IPv6 = *r.ipv6;
  if (r.sniffing) g.Sniffing = *r.sniffing;
  if (r.tcpConcurrent) g.TCPConcurrent = *r.tcpConcurrent;
  if (r.interfaceName) g.Interface = *r.interfaceName;
  if (r.unifiedDelay) g.UnifiedDelay = *r.unifiedDelay;
  return {};
}

std::string handleUpdateConfig(const std::string& text) {
  auto [params, e] = ReadParams<pipe::UpdateRequest>(text);
  if (e) return e.Text();
  // Refused before anything changes, a configuration running or not.
  config::General scratch;
  if (Error bad = UpdateToGeneral(params, scratch)) return bad.Text();
  return updateConfig(params);
}

std::string updateConfig(const pipe::UpdateRequest& p) {
  std::lock_guard lk(CoreMutex());
  auto running = executor::Running();
  if (!running) throw std::runtime_error("runtime error: no configuration is running");
  config::General& g = running->General;
  config::General next = g;
  if (Error e = UpdateToGeneral(p, next)) return e.Text();
  // A port of the update that cannot open refuses it before anything
  // changes.
  if (listenersStarted && (p.mixedPort || p.allowLan)) {
    if (Error e = ostrel::hub::Listeners().CheckOpen(executor::PlanOf(next, running->Listeners))) {
      const std::string text = e.Text() + "; the change was not applied, the settings in force stay";
      log::Errorln("%s", text);
      return text;
    }
  }
  if (p.mixedPort) g.MixedPort = next.MixedPort;
  if (p.sniffing) {
    g.Sniffing = next.Sniffing;
    ostrel::tunnel::Default()->SetSniffing(g.Sniffing);
  }
  if (p.findProcessMode) g.FindProcessMode = next.FindProcessMode;
  if (p.tcpConcurrent) g.TCPConcurrent = next.TCPConcurrent;
  if (p.interfaceName) g.Interface = next.Interface;
  if (p.unifiedDelay) g.UnifiedDelay = next.UnifiedDelay;
  if (p.mode) g.Mode = next.Mode;
  if (p.logLevel) {
    g.LogLevel = next.LogLevel;
    log::SetLevel(g.LogLevel);
  }
  if (p.ipv6) g.IPv6 = next.IPv6;
  // The changed switches go into effect together, in one settings snapshot.
  executor::updateGeneral(g, false);
  if (p.externalController) {
    running->Controller.ExternalController = *p.externalController;
    reCreateController(*p.externalController, running->Controller.Secret);
  }
  if (p.allowLan) {
    g.AllowLan = next.AllowLan;
    ostrel::dns::SetServerAllowLan(g.AllowLan);
  }
  if (p.tun) g.Tun = next.Tun;
  return updateListeners();
}

std::string updateListeners() {
  auto running = executor::Running();
  if (!listenersStarted || !running) return {};
  auto t = ostrel::tunnel::Default();
  const config::General& g = running->General;
  Error named = ostrel::hub::Listeners().PatchInboundListeners(running->Listeners, t, true);
  ostrel::hub::Listeners().SetAllowLan(g.AllowLan);
  ostrel::hub::Listeners().SetBindAddress(g.BindAddress);
  ostrel::listener::inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
  ostrel::listener::inbound::SetAllowedIPs(g.LanAllowedIPs);
  ostrel::listener::inbound::SetDisAllowedIPs(g.LanDisAllowedIPs);
  // Every kind is tried whatever the others did; each failure is reported.
  const Error failures[] = {
      named,
      ostrel::hub::Listeners().ReCreateHTTP(static_cast<int>(g.Port), t),
      ostrel::hub::Listeners().ReCreateSocks(static_cast<int>(g.SocksPort), t),
      ostrel::hub::Listeners().ReCreateRedir(static_cast<int>(g.RedirPort), t),
      ostrel::hub::Listeners().ReCreateTProxy(static_cast<int>(g.TProxyPort), t),
      ostrel::hub::Listeners().ReCreateMixed(static_cast<int>(g.MixedPort), t),
      reCreateShadowSocks(g.ShadowSocksConfig),
      reCreateVmess(g.VmessConfig),
      reCreateTuic(g.TuicServer),
      reCreateTun(g.Tun),
  };
  std::string out;
  for (const Error& e : failures) out = JoinTexts({out, e ? e.Text() : std::string()});
  return out;
}

std::string handleStartListener() {
  std::lock_guard lk(CoreMutex());
  listenersStarted = true;
  std::string failures = updateListeners();
  ostrel::resolver::ResetConnection();
  return failures;
}

void handleStopListener() {
  std::lock_guard lk(CoreMutex());
  listenersStarted = false;
  ostrel::hub::Listeners().StopListener();
  ostrel::resolver::ResetConnection();
}

namespace {

// The large lists a caller that has them from the file does not need sent.
void omitEntries(config::RawConfig& raw, const std::vector<std::string>& omit) {
  for (const std::string& key : omit) {
    if (key == "proxies") raw.Proxy.clear();
    else if (key == "proxy-groups") raw.ProxyGroup.clear();
    else if (key == "rules") raw.Rule.clear();
  }
}

}  // namespace

ostrel::errors::Result<Json> handleGetConfig(const std::string& data) {
  pipe::ConfigRequest asked{data, {}};
  // A path is absolute, so it never starts as an object does.
  if (!data.empty() && data[0] == '{') {
    auto [read, e] = ReadParams<pipe::ConfigRequest>(data);
    if (e) return e;
    asked = std::move(read);
  }
  const std::string& path = asked.path;
  const std::vector<std::string>& omit = asked.omit;
  if (!isAllowedProfilePath(path)) return Error::New("forbidden profile path");
  std::string bytes;
  if (Error e = readFile(path, bytes)) return e;
  if (CheckedProfile last = takeChecked(bytes); last.raw) {
    keepRead(std::move(last.entries));
    secureZeroConfigBytes(bytes);
    omitEntries(*last.raw, omit);
    return {config::MarshalRawConfig(*last.raw), {}};
  }
  config::RawConfig raw;
  if (auto entries = ReadByEntries(bytes); entries && !DecodeEntries(*entries, raw)) {
    secureZeroConfigBytes(bytes);
    omitEntries(raw, omit);
    Json out = config::MarshalRawConfig(raw);
    // Only what the next setup may take is held.
    std::erase_if(*entries, [](const ReadEntry& e) { return !e.standsAlone; });
    keepRead(std::move(entries));
    return {std::move(out), {}};
  }
  keepRead({});
  Error e = config::UnmarshalRawConfig(bytes, raw);
  secureZeroConfigBytes(bytes);
  if (e) return e;
  omitEntries(raw, omit);
  return {config::MarshalRawConfig(raw), {}};
}

namespace {

bool looksLikeWebPage(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '<') return false;
  std::string head(text.substr(start, 512));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("<html") != std::string::npos || head.starts_with("<!doctype html");
}

// A subscription that is no configuration at all is told by what it is, so
// that the person who gets the refusal can act on it.
std::string notAConfiguration(std::string_view text, const Error& e) {
  if (looksLikeWebPage(text)) return "the profile is a web page (HTML), not a YAML configuration";
  if (auto links = ostrel::convert::ConvertsV2Ray(text); !links.err())
    return "the profile is a list of " + std::to_string(links.value().size()) +
           " share links, not a YAML configuration; share links are read only by a proxy provider";
  const std::string why = e.Text();
  if (why.find("expected a map") != std::string::npos) return "the profile is not a YAML configuration: " + why;
  return why;
}

}  // namespace

std::string handleValidateConfig(const std::string& path) {
  const auto& paths = ostrel::constant::KernelPaths();
  if (!paths.IsSafePath(path)) return paths.NotSafe(path).Text();
  std::string bytes;
  if (Error e = readFile(path, bytes)) return e.Text();
  auto raw = std::make_unique<config::RawConfig>();
  std::optional<ReadEntries> entries = ReadByEntries(bytes);
  Error e;
  if (!entries || DecodeEntries(*entries, *raw)) {
    // Read whole, for the whole read's error.
    entries.reset();
    e = config::UnmarshalRawConfig(bytes, *raw);
  }
  std::string refusal = e ? notAConfiguration(bytes, e) : std::string();
  const size_t size = bytes.size(), hash = std::hash<std::string>{}(bytes);
  secureZeroConfigBytes(bytes);
  keepRead({});
  if (e) {
    keepChecked({});
    return refusal;
  }
  if (entries) std::erase_if(*entries, [](const ReadEntry& x) { return !x.standsAlone; });
  keepChecked({size, hash, std::move(raw), std::move(entries)});
  return {};
}

}  // namespace talvane::core
