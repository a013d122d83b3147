#include "core/kernel/hub/executor.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/kernel/adapter/outbound/tailscale_node.hpp"
#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/adapter/provider/provider.hpp"
#include "core/kernel/common/convert/decrypt.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/component/iface/iface.hpp"
#include "core/kernel/component/keepalive/keepalive.hpp"
#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/component/resolver/host.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/component/process/process.hpp"
#include "core/kernel/component/sniffer/dispatcher.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/component/tlscarrier/tls_carrier.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/dns/dns.hpp"
#include "core/kernel/dns/server/server.hpp"
#include "core/kernel/component/updater/ui.hpp"
#include "core/kernel/hub/provider_loads.hpp"
#include "core/kernel/hub/route/route.hpp"
#include "core/kernel/hub/hub.hpp"
#include "core/kernel/hub/selector.hpp"
#include "core/kernel/listener/auth/auth.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inner/inner.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/ntp/service.hpp"
#include "core/kernel/tunnel/front.hpp"
#include "core/kernel/tunnel/statistic/manager.hpp"

namespace ostrel::hub::executor {

namespace {

std::mutex applyMutex;

std::mutex hookMu;
std::function<void(const std::string&)> providerLoadedHook;

// What GetGeneral reads neither from the settings snapshot nor from a
// running listener or the inbound access lists: the TUN and TUIC sections
// last applied.
std::mutex lastMu;
config::General lastGeneral;

// The configuration in force and whether it is the user's (a file that
// parsed) rather than the defaults put in force after a failed parse.
std::mutex runningMu;
std::shared_ptr<config::Config> running;
bool runningIsUsers = false;

tunnel::TunnelPtr Tun() { return tunnel::Default(); }

void CallLoadedHook(const std::string& name) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(hookMu);
    hook = providerLoadedHook;
  }
  if (hook) hook(name);
}

}  // namespace

config::Services KernelServices(constant::TunnelPtr tunnel) {
  config::Services s = config::WiredServices(std::move(tunnel));
  // Listeners and the fake-IP pool live above the configuration library.
  s.ParseListener = [](const structure::Value& mapping, constant::InboundListenerPtr& out) {
    auto [l, err] = listener::ParseListener(mapping);
    if (err) return err;
    out = std::move(l);
    return Error();
  };
  s.NewFakeIPPool = dns::NewFakeIPPool;
  return s;
}

namespace {

tunnel::ProcessResult findProcess(constant::NetWork network, const constant::IPAddr& ip, std::uint16_t port) {
  process::FindResult r =
      process::FindProcessName(network == constant::NetWork::UDP ? process::UDP : process::TCP, ip, port);
  return tunnel::ProcessResult{r.Uid, std::move(r.Path), std::move(r.Err)};
}

// A provider that reloads closes the connections that went through it.
void closeProviderConnections(const std::string& name) {
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    const auto names = t->ProviderChains().Names;
    if (std::find(names.begin(), names.end(), name) != names.end()) t->Close();
    return true;
  });
}

std::string cachePath() { return constant::KernelPaths().Cache(); }

}  // namespace

void InstallServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto t = Tun();
    config::SetServices(KernelServices(t));
    cachefile::SetPathFunc(&cachePath);
    dns::InstallSystemResolver();
    listener::inner::New(t);
    provider::SetConnectionCloser(closeProviderConnections);
    outbound::tsnode::SetProcessEnvironment();
    tunnel::Hooks hooks = tunnel::FrontHooks();
    hooks.FindProcessName = findProcess;
    t->SetHooks(std::move(hooks));
  });
}

void SetProviderLoadedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(hookMu);
  providerLoadedHook = std::move(hook);
}

errors::Result<std::string> readConfig(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errorf("stat %s: %s", path, std::strerror(errno));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  if (data.empty()) return Errorf("configuration file %s is empty", path);
  return {convert::DecryptConfig(data), Error()};
}

Error ParseWithPath(const std::string& path, config::Config& out) {
  InstallServices();
  auto [data, err] = readConfig(path);
  if (err) return err;
  return config::Parse(data, out);
}

void FreeOSMemory() { ::malloc_trim(0); }

void updateCertificates(const config::TLS& section) {
  // Configurations made with the pool this list built last time keep
  // sharing it while it is still as it was built and the system's roots are
  // unchanged; otherwise it is made anew, so a CA the system dropped is
  // dropped here too.
  static std::mutex builtMu;
  static std::optional<std::vector<std::string>> built;
  static tls::CertPoolPtr builtPool;
  static std::uint64_t builtAdditions = 0;
  static std::string builtStamp;
  std::lock_guard lk(builtMu);
  const std::string stamp = tls::DefaultRootsStamp();
  if (built && *built == section.CustomTrustCert && stamp == builtStamp) {
    tls::CertPoolPtr pool = tls::GetCertPool();
    if (pool == builtPool && pool->Additions() == builtAdditions) return;
  }
  built.reset();
  // Built whole, then put in place: a handshake during the apply never
  // sees the pool without the configured certificates.
  const auto refused = tls::ReplaceCertificates(section.CustomTrustCert);
  for (const auto& [at, e] : refused) log::Warnln("%s\nadd error: %s", section.CustomTrustCert[at], e.Text());
  // A list with a refused certificate is built again, and logged again.
  if (!refused.empty()) return;
  built = section.CustomTrustCert;
  builtPool = tls::GetCertPool();
  builtAdditions = builtPool->Additions();
  builtStamp = stamp;
}

void updateExperimental(const config::Experimental& e) {
  // Only ever set: a value set earlier stays for the life of the process.
  if (e.QUICDisableGSO) ::setenv("OSTREL_QUIC_DISABLE_GSO", "true", 1);
  if (e.QUICDisableECN) ::setenv("OSTREL_QUIC_DISABLE_ECN", "true", 1);
  // dialer-ip4p-convert travels with the settings snapshot of the general
  // step.
}

void updateUsers(const std::vector<transport::auth::AuthUser>& users) {
  transport::auth::AuthenticatorPtr a = transport::auth::NewAuthenticator(users);
  listener::auth::DefaultAuthStore()->SetAuthenticator(a);
  if (a) log::Infoln("Authentication of local server updated");
}

// A set provider that replaces a running one of the same name takes over
// its proxies, so a group fed by it is never empty while it loads.
void takeOverProviders(const config::ProxyProviderMap& providers) {
  auto running = Tun()->Providers();
  for (const auto& [name, p] : providers) {
    auto next = std::dynamic_pointer_cast<provider::ProxySetProvider>(p);
    auto it = running.find(name);
    if (!next || it == running.end()) continue;
    auto old = std::dynamic_pointer_cast<provider::ProxySetProvider>(it->second);
    if (old && old != next) next->TakeOver(*old);
  }
}

void updateProxies(const config::ProxyMap& proxies, const config::ProxyProviderMap& providers) {
  takeOverProviders(providers);
  Tun()->UpdateProxies(tunnel::ProxyMap(proxies.begin(), proxies.end()),
                       tunnel::ProxyProviderMap(providers.begin(), providers.end()));
}

void updateRules(const std::vector<constant::RulePtr>& rules, const config::SubRuleMapPtr& subRules,
                 const config::RuleProviderMap& ruleProviders) {
  tunnel::SubRuleMap sub;
  if (subRules) {
    for (const auto& [name, list] : *subRules) sub.emplace(name, list);
  }
  Tun()->UpdateRules(rules, std::move(sub), tunnel::RuleProviderMap(ruleProviders.begin(), ruleProviders.end()));
}

void updateSniffer(const std::shared_ptr<config::Sniffer>& sniffer) {
  config::Sniffer none;
  const config::Sniffer& section = sniffer ? *sniffer : none;
  auto [dispatcher, err] = sniffer::NewDispatcher(section);
  // What was built is used even when part of the section was refused.
  if (err) log::Warnln("initial sniffer failed, err:%v", err);
  Tun()->UpdateSniffer(dispatcher);
  if (section.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
}

void updateHosts(const std::shared_ptr<config::HostTable>& hosts) {
  if (!hosts) {
    resolver::KernelHosts.Store(nullptr);
    return;
  }
  // The parsed table stays with the configuration; the resolver gets its
  // own copy, built entry by entry (a trie is not copyable).
  trie::DomainTrie<resolver::HostValue> copy;
  hosts->Foreach([&](std::string_view pattern, const resolver::HostValue& v) {
    if (Error e = copy.Insert(pattern, v)) log::Warnln("[Hosts] %s: %v", std::string(pattern), e);
    return true;
  });
  copy.Optimize();
  resolver::KernelHosts.Store(std::make_shared<const resolver::Hosts>(std::move(copy)));
}

void InstallSettings(constant::Settings s) {
  // The tunnel keeps its mode next to its tables; it takes the snapshot's.
  auto t = Tun();
  t->SetMode(s.Mode);
  t->SetFindProcessMode(s.FindProcessMode);
  const bool keepAliveOff = s.DisableKeepAlive;
  constant::PublishSettings(std::move(s));
  // An interface name may now name another device: read the list anew.
  iface::FlushCache();
  keepalive::NotifyDisableKeepAlive(keepAliveOff);
}

namespace {

void updateGeneral(const config::General& g, bool logging, constant::Settings next) {
  if (logging && g.TCPConcurrent) log::Infoln("Use tcp concurrent");
  if (logging && g.RoutingMark > 0) log::Infoln("Use routing mark: %#x", g.RoutingMark);
  InstallSettings(std::move(next));
  std::lock_guard lk(lastMu);
  lastGeneral = g;
}

}  // namespace

void updateGeneral(const config::General& g, bool logging) {
  updateGeneral(g, logging, config::KernelSettingsFrom(g, *constant::CurrentSettings()));
}

void updateNTP(const config::NTP& ntp) {
  if (!ntp.Enable) {
    ntp::ReCreateNTPService("", 0, "", nullptr, false);
    return;
  }
  std::string host = ntp.Server.find(':') != std::string::npos ? "[" + ntp.Server + "]" : ntp.Server;
  std::string address = host + ":" + std::to_string(ntp.Port);
  ntp::ReCreateNTPService(address, ntp.Interval, ntp.DialerProxy, Tun(), ntp.WriteToSystem);
}

void updateDNS(const config::DNS& dns, bool generalIPv6, bool allowLan) {
  // use-system-hosts travels with the settings snapshot of the general step.
  dns::ApplyDNS(&dns, generalIPv6, allowLan);
}

void updateTunnels(const std::vector<config::Tunnel>& tunnels) { Listeners().PatchTunnel(tunnels, Tun()); }

void loadProxyProviders(const config::ProxyProviderMap& providers) {
  StartInitialLoads(providers, "proxy", CallLoadedHook);
}

void patchSelectGroup(const std::map<std::string, std::string>& selected, const tunnel::ProxyMap& proxies) {
  if (selected.empty()) return;
  for (const auto& [name, proxy] : proxies) {
    auto s = AsSelector(proxy);
    if (!s) continue;
    auto it = selected.find(name);
    // Unchecked: a stored or requested name that is no longer a member
    // is kept all the same.
    if (it != selected.end()) s->ForceSet(it->second);
  }
}

void restoreSelected(const config::Profile& profile, const config::ProxyMap& proxies) {
  cachefile::StoreSelected.Store(profile.StoreSelected);
  if (!profile.StoreSelected) return;
  auto stored = cachefile::Cache().SelectedMap();
  if (!stored) return;
  patchSelectGroup(*stored, tunnel::ProxyMap(proxies.begin(), proxies.end()));
}

void loadRuleProviders(const config::RuleProviderMap& providers) {
  StartInitialLoads(providers, "rule", CallLoadedHook);
}

void updateUpdaters(const config::General& general, const config::Controller& controller) {
  // geo-auto-update and geo-update-interval came with the settings snapshot
  // of the general step; nothing updates GEO data on a timer.
  (void)general;
  auto u = std::make_shared<updater::UIUpdater>(controller.ExternalUI, controller.ExternalUIURL,
                                                controller.ExternalUIName);
  updater::SetDefaultUIUpdater(u);
  u->AutoDownloadUI();
}

void ApplyConfig(const config::Config& cfg) {
  std::lock_guard lk(applyMutex);
  auto t = Tun();
  log::SetLevel(cfg.General.LogLevel);
  t->OnSuspend();
  updateCertificates(cfg.TLS);
  updateExperimental(cfg.Experimental);
  updateUsers(cfg.Users);
  updateProxies(cfg.Proxies, cfg.Providers);
  updateRules(cfg.Rules, cfg.SubRules, cfg.RuleProviders);
  updateSniffer(cfg.Sniffer);
  updateHosts(cfg.Hosts);
  // The one snapshot of this apply: the general settings and the two
  // switches of other sections that running code reads the same way.
  constant::Settings next = config::KernelSettingsFrom(cfg.General);
  next.IP4PEnable = cfg.Experimental.IP4PEnable;
  next.UseSystemHosts = cfg.DNS.Enable && cfg.DNS.UseSystemHosts;
  updateGeneral(cfg.General, true, std::move(next));
  updateNTP(cfg.NTP);
  updateDNS(cfg.DNS, cfg.General.IPv6, cfg.General.AllowLan);
  updateTunnels(cfg.Tunnels);
  http::SetTunnel(t);
  t->OnInnerLoading();
  loadProxyProviders(cfg.Providers);
  restoreSelected(cfg.Profile, cfg.Proxies);
  loadRuleProviders(cfg.RuleProviders);
  FreeOSMemory();
  t->OnRunning();
  updateUpdaters(cfg.General, cfg.Controller);
  resolver::ResetConnection();
}

listener::ListenPlan PlanOf(const config::General& g,
                            const std::map<std::string, constant::InboundListenerPtr>& listeners) {
  listener::ListenPlan p;
  p.Port = static_cast<int>(g.Port);
  p.SocksPort = static_cast<int>(g.SocksPort);
  p.RedirPort = static_cast<int>(g.RedirPort);
  p.TProxyPort = static_cast<int>(g.TProxyPort);
  p.MixedPort = static_cast<int>(g.MixedPort);
  p.AllowLan = g.AllowLan;
  p.BindAddress = g.BindAddress;
  p.Listeners = listeners;
  p.Tunnel = Tun();
  return p;
}

Error CheckBeforeApply(const config::Config& cfg, bool listeners) {
  std::string failures;
  if (cfg.DNS.Enable)
    if (Error e = dns::CheckServerListen(cfg.DNS.Listen, cfg.General.AllowLan)) failures = e.Text();
  if (listeners) {
    listener::ListenPlan plan = PlanOf(cfg.General, cfg.Listeners);
    plan.ShadowSocksConfig = cfg.General.ShadowSocksConfig;
    plan.VmessConfig = cfg.General.VmessConfig;
    plan.TuicServer = cfg.General.TuicServer;
    if (Error e = Listeners().CheckOpen(plan)) failures += (failures.empty() ? "" : "; ") + e.Text();
  }
  if (failures.empty()) return {};
  return Error::New(std::move(failures));
}

route::Config RouteConfig(const config::Config& cfg) {
  const config::Controller& c = cfg.Controller;
  route::Config r;
  r.Addr = c.ExternalController;
  r.TLSAddr = c.ExternalControllerTLS;
  r.UnixAddr = c.ExternalControllerUnix;
  r.PipeAddr = c.ExternalControllerPipe;
  r.Secret = c.Secret;
  r.Certificate = cfg.TLS.Certificate;
  r.PrivateKey = cfg.TLS.PrivateKey;
  r.ClientAuthType = cfg.TLS.ClientAuthType;
  r.ClientAuthCert = cfg.TLS.ClientAuthCert;
  r.EchKey = cfg.TLS.EchKey;
  r.DohServer = c.ExternalDohServer;
  r.IsDebug = cfg.General.LogLevel == log::LogLevel::DEBUG;
  r.Cors = route::Cors{c.Cors.AllowOrigins, c.Cors.AllowPrivateNetwork};
  return r;
}

void applyRoute(const config::Config& cfg) {
  if (!cfg.Controller.ExternalUI.empty())
    route::SetUIPath(constant::KernelPaths().Resolve(cfg.Controller.ExternalUI));
  route::ReCreateServer(RouteConfig(cfg));
}

Error SetupConfig(const std::string& path, const SetupOptions& options) {
  // Groups parsed from the file take the test address as their default.
  const std::string previousTestURL = hub::DefaultTestURL();
  hub::SetDefaultTestURL(options.TestURL);
  auto cfg = std::make_shared<config::Config>();
  Error err;
  if (!options.Unmarshal) {
    err = ParseWithPath(path, *cfg);
  } else {
    InstallServices();
    auto [data, readErr] = readConfig(path);
    config::RawConfig raw;
    err = readErr ? readErr : options.Unmarshal(data, raw);
    if (!err) err = config::ParseRawConfig(raw, *cfg);
  }
  // What would only fail half-way through the switch is found before it.
  Error refused = err ? Error() : CheckBeforeApply(*cfg, options.CheckListeners);
  std::lock_guard lk(runningMu);
  if (refused) {
    err = Errorf("%s; the configuration was not applied, %s", refused.Text(),
                 std::string(running && runningIsUsers ? "the one in force stays"
                                                       : "the default configuration is in force"));
    log::Errorln("%s", err.Text());
  }
  if (err) {
    // One bad file or download must not take the user's proxies and ports
    // away: their configuration stays as it runs. Only a core that runs
    // nothing of the user's yet falls back to the defaults.
    if (running && runningIsUsers) {
      hub::SetDefaultTestURL(previousTestURL);
      return err;
    }
    cfg = std::make_shared<config::Config>();
    config::RawConfig raw = config::DefaultRawConfig();
    if (Error e = config::ParseRawConfig(raw, *cfg)) log::Errorln("parse default config error: %v", e);
  }
  running = cfg;
  runningIsUsers = !err;
  applyRoute(*cfg);
  ApplyConfig(*cfg);
  patchSelectGroup(options.Selected, Tun()->AllProxies());
  return err;
}

std::shared_ptr<config::Config> Running() {
  std::lock_guard lk(runningMu);
  return running;
}

void ForgetRunning() {
  std::lock_guard lk(runningMu);
  running.reset();
  runningIsUsers = false;
}

config::General GetGeneral() {
  config::General g;
  {
    std::lock_guard lk(lastMu);
    g = lastGeneral;
  }
  listener::Ports ports = Listeners().GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  g.Tun = Listeners().GetTunConf();
  g.TuicServer = Listeners().GetTuicConf();
  g.Authentication.clear();
  if (auto a = listener::auth::DefaultAuthStore()->Authenticator()) g.Authentication = a->Users();
  g.AllowLan = Listeners().AllowLan();
  g.BindAddress = Listeners().BindAddress();
  // The lists in force: a patch may have changed them since the apply.
  g.SkipAuthPrefixes = listener::inbound::SkipAuthPrefixes();
  g.LanAllowedIPs = listener::inbound::AllowedIPs();
  g.LanDisAllowedIPs = listener::inbound::DisAllowedIPs();

  // Everything else from one snapshot, so the reply is one configuration's.
  static_cast<constant::Settings&>(g) = *constant::CurrentSettings();
  g.Sniffing = Tun()->IsSniffing();
  g.LogLevel = log::Level();
  return g;
}

std::function<void()> temporaryUpdateGeneral(const config::General& g) {
  // The snapshot itself is kept, not a General read back from it, so the
  // restore is exact.
  constant::SettingsPtr before = constant::CurrentSettings();
  config::General lastBefore;
  {
    std::lock_guard lk(lastMu);
    lastBefore = lastGeneral;
  }
  updateGeneral(g, false);
  return [before = std::move(before), lastBefore = std::move(lastBefore)] {
    InstallSettings(*before);
    std::lock_guard lk(lastMu);
    lastGeneral = lastBefore;
  };
}

void Shutdown() {
  Listeners().CloseTun();
  resolver::StoreFakePoolState();
  log::Warnln("Ostrel shutting down");
}

}  // namespace ostrel::hub::executor
