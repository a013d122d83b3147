// The executor: turns a parsed configuration into the state of the running
// kernel, always in the same order, and reports the live general settings.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/config/config.hpp"
#include "core/kernel/config/general.hpp"
#include "core/kernel/config/services.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::hub::executor {

// The constructors the parser uses: every slot the kernel can fill today
// (outbounds, groups, providers, rules, GEO matchers and named listeners).
config::Services KernelServices(constant::TunnelPtr tunnel);
// Installs KernelServices of the process-wide tunnel for the parser, once.
void InstallServices();

// The file's bytes unwrapped; fails for a missing, unreadable or empty file.
Error readConfig(const std::string& path, std::string& out);
// readConfig, then the parser.
Error ParseWithPath(const std::string& path, config::Config& out);

// Applies cfg in the fixed order; every step runs whatever the others did.
void ApplyConfig(const config::Config& cfg);

// The general settings in force.
config::General GetGeneral();
// Applies g without log lines; the result puts back what was in force.
std::function<void()> temporaryUpdateGeneral(const config::General& g);

// Closes the TUN device and saves the fake-IP pool.
void Shutdown();

// Called with a provider's name after its initial load succeeded.
void SetProviderLoadedHook(std::function<void(const std::string&)> hook);

// --- the steps -----------------------------------------------------------
// Each step that depends on a subsystem not built yet does what can be done
// today and says so in its comment.

void updateCertificates(const config::TLS& tls);
void updateExperimental(const config::Experimental& e);
void updateUsers(const std::vector<auth::AuthUser>& users);
void updateProxies(const config::ProxyMap& proxies, const config::ProxyProviderMap& providers);
void updateRules(const std::vector<constant::RulePtr>& rules, const config::SubRuleMapPtr& subRules,
                 const config::RuleProviderMap& ruleProviders);
void updateSniffer(const std::shared_ptr<config::Sniffer>& sniffer);
void updateHosts(const std::shared_ptr<config::HostTable>& hosts);
void updateGeneral(const config::General& general, bool logging);
void updateNTP(const config::NTP& ntp);
void updateDNS(const config::DNS& dns, bool ipv6);
void updateTunnels(const std::vector<config::Tunnel>& tunnels);
void loadProxyProviders(const config::ProxyProviderMap& providers);
void restoreSelected(const config::Profile& profile, const config::ProxyMap& proxies);
void loadRuleProviders(const config::RuleProviderMap& providers);
void updateUpdaters(const config::General& general, const config::Controller& controller);

// Gives unused heap memory back to the system.
void FreeOSMemory();

}  // namespace ostrel::hub::executor
