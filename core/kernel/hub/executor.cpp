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
#include <sstream>

#include "core/kernel/adapter/adapter.hpp"
#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/adapter/provider/provider.hpp"
#include "core/kernel/common/convert/decrypt.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/geodata/geodata.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/component/iface/iface.hpp"
#include "core/kernel/component/keepalive/keepalive.hpp"
#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/component/resolver/host.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/component/process/process.hpp"
#include "core/kernel/component/sniffer/dispatcher.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/dns/dns.hpp"
#include "core/kernel/hub/provider_loads.hpp"
#include "core/kernel/hub/selector.hpp"
#include "core/kernel/listener/auth/auth.hpp"
#include "core/kernel/listener/inbound/access.hpp"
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

// What GetGeneral cannot read back from a running subsystem: the last
// applied values of the sections whose listeners are not built yet, and the
// GEO updater's switches.
std::mutex lastMu;
config::General lastGeneral;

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
    provider::SetConnectionCloser(closeProviderConnections);
    tunnel::Hooks hooks = tunnel::FrontHooks();
    hooks.FindProcessName = findProcess;
    t->SetHooks(std::move(hooks));
  });
}

void SetProviderLoadedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(hookMu);
  providerLoadedHook = std::move(hook);
}

Error readConfig(const std::string& path, std::string& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errorf("stat %s: %s", path, std::strerror(errno));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  if (data.empty()) return Errorf("configuration file %s is empty", path);
  out = convert::DecryptConfig(data);
  return {};
}

Error ParseWithPath(const std::string& path, config::Config& out) {
  InstallServices();
  std::string data;
  if (Error e = readConfig(path, data)) return e;
  return config::Parse(data, out);
}

void FreeOSMemory() { ::malloc_trim(0); }

void updateCertificates(const config::TLS& tls) {
  // The root-pool store (ca) does not exist yet: the lead wires
  // ResetCertificate and AddCertificate here when it lands.
  for (const auto& cert : tls.CustomTrustCert) {
    log::Warnln("%s\nadd error: %s", cert, "custom certificates are not available yet");
  }
}

void updateExperimental(const config::Experimental& e) {
  // Only ever set: a value set earlier stays for the life of the process.
  if (e.QUICDisableGSO) ::setenv("OSTREL_QUIC_DISABLE_GSO", "true", 1);
  if (e.QUICDisableECN) ::setenv("OSTREL_QUIC_DISABLE_ECN", "true", 1);
  resolver::SetIP4PEnable(e.IP4PEnable);
}

void updateUsers(const std::vector<auth::AuthUser>& users) {
  auth::AuthenticatorPtr a = auth::NewAuthenticator(users);
  listener::auth::DefaultAuthStore()->SetAuthenticator(a);
  if (a) log::Infoln("Authentication of local server updated");
}

void updateProxies(const config::ProxyMap& proxies, const config::ProxyProviderMap& providers) {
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

void updateGeneral(const config::General& g, bool logging) {
  auto t = Tun();
  t->SetMode(g.Mode);
  t->SetFindProcessMode(g.FindProcessMode);
  resolver::IPv6Disabled.Store(!g.IPv6);

  dialer::SetTcpConcurrent(g.TCPConcurrent);
  if (logging && g.TCPConcurrent) log::Infoln("Use tcp concurrent");

  listener::inbound::SetTfo(g.InboundTfo);
  listener::inbound::SetMPTCP(g.InboundMPTCP);

  keepalive::SetKeepAliveIdle(std::chrono::seconds(g.KeepAliveIdle));
  keepalive::SetKeepAliveInterval(std::chrono::seconds(g.KeepAliveInterval));
  keepalive::SetDisableKeepAlive(g.DisableKeepAlive);

  adapter::UnifiedDelay.Store(g.UnifiedDelay);
  dialer::GlobalInterfaceName.Store(g.Interface);
  dialer::GlobalRoutingMark.Store(static_cast<std::int32_t>(g.RoutingMark));
  if (logging && g.RoutingMark > 0) log::Infoln("Use routing mark: %#x", g.RoutingMark);

  iface::FlushCache();

  // The GEO data mode, loader, matcher and download addresses, the global
  // User-Agent and the entity-tag switch live in the kernel settings.
  config::StoreKernelSettings(config::KernelSettingsFrom(g));
  geodata::SetGeodataMode(g.GeodataMode);
  geodata::SetLoader(g.GeodataLoader == "memc" ? "memconservative" : g.GeodataLoader);
  geodata::SetSiteMatcher(g.GeositeMatcher == "mph" || g.GeositeMatcher == "hybrid" ? "mph" : "succinct");
  geodata::SetGeoIpUrl(g.GeoXUrl.GeoIp);
  geodata::SetMmdbUrl(g.GeoXUrl.Mmdb);
  geodata::SetASNUrl(g.GeoXUrl.ASN);
  geodata::SetGeoSiteUrl(g.GeoXUrl.GeoSite);
  http::SetUA(g.GlobalUA);
  http::SetETag(g.ETagSupport);

  std::lock_guard lk(lastMu);
  lastGeneral = g;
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
  dns::ApplyDNS(&dns, generalIPv6, allowLan);
  resolver::SystemHostsEnabled.Store(dns.Enable && dns.UseSystemHosts);
}

void updateTunnels(const std::vector<config::Tunnel>& tunnels) { listener::PatchTunnel(tunnels, Tun()); }

void loadProxyProviders(const config::ProxyProviderMap& providers) {
  StartInitialLoads(providers, "proxy", CallLoadedHook);
}

void restoreSelected(const config::Profile& profile, const config::ProxyMap& proxies) {
  cachefile::StoreSelected.Store(profile.StoreSelected);
  if (!profile.StoreSelected) return;
  auto stored = cachefile::Cache().SelectedMap();
  if (!stored) return;
  for (const auto& [name, proxy] : proxies) {
    auto s = AsSelector(proxy);
    if (!s) continue;
    auto it = stored->find(name);
    if (it != stored->end()) s->ForceSet(it->second);
  }
}

void loadRuleProviders(const config::RuleProviderMap& providers) {
  StartInitialLoads(providers, "rule", CallLoadedHook);
}

void updateUpdaters(const config::General& general, const config::Controller& controller) {
  // The GEO switches are kept for GetGeneral; the web-interface updater
  // (component/updater) does not exist yet: the lead makes it here from
  // external-ui, external-ui-url and external-ui-name.
  {
    std::lock_guard lk(lastMu);
    lastGeneral.GeoAutoUpdate = general.GeoAutoUpdate;
    lastGeneral.GeoUpdateInterval = general.GeoUpdateInterval;
  }
  if (!controller.ExternalUI.empty()) {
    log::Warnln("Error downloading UI: %s", config::NotAvailable("the web-interface updater").Text());
  }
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
  updateGeneral(cfg.General, true);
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

config::General GetGeneral() {
  config::General g;
  {
    std::lock_guard lk(lastMu);
    g = lastGeneral;
  }
  listener::Ports ports = listener::GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  g.Authentication.clear();
  if (auto a = listener::auth::DefaultAuthStore()->Authenticator()) g.Authentication = a->Users();
  g.AllowLan = listener::AllowLan();
  g.BindAddress = listener::BindAddress();
  g.InboundTfo = listener::inbound::Tfo();
  g.InboundMPTCP = listener::inbound::MPTCP();

  auto t = Tun();
  g.Mode = t->Mode();
  g.FindProcessMode = t->FindProcessMode();
  g.Sniffing = t->IsSniffing();
  g.LogLevel = log::Level();
  g.IPv6 = !resolver::IPv6Disabled.Load();
  g.TCPConcurrent = dialer::GetTcpConcurrent();
  g.UnifiedDelay = adapter::UnifiedDelay.Load();
  g.Interface = dialer::GlobalInterfaceName.Load();
  g.RoutingMark = dialer::GlobalRoutingMark.Load();

  config::KernelSettings ks = config::CurrentKernelSettings();
  g.GeoXUrl = ks.GeoXUrl;
  g.GeodataMode = ks.GeodataMode;
  g.GeodataLoader = ks.GeodataLoader;
  g.GeositeMatcher = ks.GeositeMatcher;
  g.GlobalUA = ks.GlobalUA;
  g.ETagSupport = ks.ETagSupport;

  g.KeepAliveIdle = std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveIdle()).count();
  g.KeepAliveInterval = std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveInterval()).count();
  g.DisableKeepAlive = keepalive::DisableKeepAlive();
  return g;
}

std::function<void()> temporaryUpdateGeneral(const config::General& g) {
  config::General before = GetGeneral();
  updateGeneral(g, false);
  return [before = std::move(before)] { updateGeneral(before, false); };
}

void Shutdown() {
  // The TUN listener does not exist yet: the lead closes it here.
  resolver::StoreFakePoolState();
  log::Warnln("Ostrel shutting down");
}

}  // namespace ostrel::hub::executor
