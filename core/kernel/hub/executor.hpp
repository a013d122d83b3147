// The executor: turns a configuration file into the state of the running
// kernel, always in the same order, keeps the configuration in force, and
// reports the live general settings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/config/config.hpp"
#include "core/kernel/config/general.hpp"
#include "core/kernel/config/services.hpp"
#include "core/kernel/hub/route/route.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::hub::executor {

// The constructors the parser uses: every slot the kernel can fill today
// (outbounds, groups, providers, rules, GEO matchers and named listeners).
config::Services KernelServices(constant::TunnelPtr tunnel);
// Installs KernelServices of the process-wide tunnel for the parser, once.
void InstallServices();

// The file's bytes unwrapped; fails for a missing, unreadable or empty file.
errors::Result<std::string> readConfig(const std::string& path);
// readConfig, then the parser.
Error ParseWithPath(const std::string& path, config::Config& out);

// Applies cfg in the fixed order; every step runs whatever the others did.
void ApplyConfig(const config::Config& cfg);
// What an apply of cfg would refuse only half-way through, checked before
// anything changes: the DNS listen address (its form, and that it can be
// listened on unless the running server holds it), and with listeners the
// new addresses of the classic ports and named listeners, which the caller
// brings in line after the apply. The failures joined by "; ", or none.
Error CheckBeforeApply(const config::Config& cfg, bool listeners = false);
// The listening plan of cfg's classic ports and named listeners.
listener::ListenPlan PlanOf(const config::General& general,
                            const std::map<std::string, constant::InboundListenerPtr>& listeners);

// What a setup asks for besides the file.
struct SetupOptions {
  std::string TestURL;                         // the default test address
  std::map<std::string, std::string> Selected;  // group name -> choice
  // Reads the file's text into the raw record in place of
  // config::UnmarshalRawConfig, for a caller that knows part of it already.
  std::function<Error(std::string_view, config::RawConfig&)> Unmarshal = {};
  // The caller opens the listeners of the configuration after the apply:
  // their new addresses are checked with the rest before the switch.
  bool CheckListeners = false;
};
// The whole apply of a configuration file: sets the default test address,
// parses path, applies the result (applyRoute, then ApplyConfig) and forces
// the selections. A file that does not parse leaves a configuration of the
// user's running as it is; when none runs, the defaults are applied instead.
// So does one that CheckBeforeApply refuses, whose error then says which
// configuration is in force. Returns the parse or check error, or none.
Error SetupConfig(const std::string& path, const SetupOptions& options);
// The configuration in force; null before the first SetupConfig. Its general
// and controller settings are edited in place by the host under its lock.
std::shared_ptr<config::Config> Running();
// Forgets the configuration in force (tests).
void ForgetRunning();

// Re-creates the HTTP control interface from the controller settings.
void applyRoute(const config::Config& cfg);
// The control interface's settings of a configuration.
route::Config RouteConfig(const config::Config& cfg);

// The general settings in force, read from one settings snapshot.
config::General GetGeneral();
// Applies g without log lines; the result puts back what was in force.
std::function<void()> temporaryUpdateGeneral(const config::General& g);

// Closes the TUN device and saves the fake-IP pool.
void Shutdown();

// Called with a provider's name after its initial load succeeded.
void SetProviderLoadedHook(std::function<void(const std::string&)> hook);

// --- the steps -----------------------------------------------------------

void updateCertificates(const config::TLS& tls);
void updateExperimental(const config::Experimental& e);
void updateUsers(const std::vector<transport::auth::AuthUser>& users);
void updateProxies(const config::ProxyMap& proxies, const config::ProxyProviderMap& providers);
void updateRules(const std::vector<constant::RulePtr>& rules, const config::SubRuleMapPtr& subRules,
                 const config::RuleProviderMap& ruleProviders);
void updateSniffer(const std::shared_ptr<config::Sniffer>& sniffer);
void updateHosts(const std::shared_ptr<config::HostTable>& hosts);
// Builds the settings snapshot of general and publishes it in one swap.
void updateGeneral(const config::General& general, bool logging);
// Publishes s and hands its tunnel mode and owning-process lookup mode to
// the tunnel; every change of the general settings goes through here.
void InstallSettings(constant::Settings s);
void updateNTP(const config::NTP& ntp);
void updateDNS(const config::DNS& dns, bool ipv6);
void updateTunnels(const std::vector<config::Tunnel>& tunnels);
void loadProxyProviders(const config::ProxyProviderMap& providers);
// Sets the choice of every select group among proxies that selected names,
// unchecked; the others keep theirs.
void patchSelectGroup(const std::map<std::string, std::string>& selected, const tunnel::ProxyMap& proxies);
// The cache file's stored selections, when the profile keeps them.
void restoreSelected(const config::Profile& profile, const config::ProxyMap& proxies);
void loadRuleProviders(const config::RuleProviderMap& providers);
void updateUpdaters(const config::General& general, const config::Controller& controller);

// Gives unused heap memory back to the system.
void FreeOSMemory();

}  // namespace ostrel::hub::executor
