/*
 * Describes the general, TUN, TUIC and inbound records field by field, and moves general settings
 * in and out of the kernel's settings snapshot. MarshalGeneral hands a General to
 * structure::AsJSON, which works from these descriptions. The other functions share the one
 * snapshot behind constant::CurrentSettings and constant::PublishSettings: it is replaced as a
 * whole, not edited in place. A parse calls temporaryUpdateGeneral first and must run the action
 * it returns when it ends, or the settings being parsed stay in force.
 */
#include "core/kernel/config/general.hpp"

#include <atomic>
#include <memory>

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/config/field_tags.hpp"
#include "core/kernel/constant/version.hpp"

namespace ostrel::config {

namespace {

// Describes a field of a base record as a field of the derived one.
template <class R, class B, class M>
void BaseField(structure::Builder<R>& f, std::string name, M B::*member, std::string_view tags) {
  // A pointer to a member of B converts to a pointer to a member of R because R derives from B.
  // The cast is needed since even &Tun::Enable has the type of a RawTun member when RawTun
  // declares the field. It does not compile if B is no base of R, or an ambiguous or virtual one.
  f.Field(std::move(name), static_cast<M R::*>(member), tags);
}

}  // namespace

OSTREL_DESCRIBE(Tun, f) {
  // K without options gives "yaml:enable json:enable". These first six keys and FileDescriptor are
  // the ones without omitempty; the rest have it, as in "yaml:mtu json:mtu,omitempty" for MTU.
  BaseField(f, "Enable", &RawTun::Enable, K("enable"));
  BaseField(f, "Device", &RawTun::Device, K("device"));
  BaseField(f, "Stack", &RawTun::Stack, K("stack"));
  BaseField(f, "DNSHijack", &RawTun::DNSHijack, K("dns-hijack"));
  BaseField(f, "AutoRoute", &RawTun::AutoRoute, K("auto-route"));
  BaseField(f, "AutoDetectInterface", &RawTun::AutoDetectInterface, K("auto-detect-interface"));
  BaseField(f, "MTU", &RawTun::MTU, K("mtu", "omitempty"));
  BaseField(f, "GSO", &RawTun::GSO, K("gso", "omitempty"));
  BaseField(f, "GSOMaxSize", &RawTun::GSOMaxSize, K("gso-max-size", "omitempty"));
  // Tun itself declares this member, so its pointer already has the right class and needs no
  // conversion. It stands beside the IPv6 address instead of after the inherited fields.
  f.Field("Inet4Address", &Tun::Inet4Address, K("inet4-address", "omitempty"));
  BaseField(f, "Inet6Address", &RawTun::Inet6Address, K("inet6-address", "omitempty"));
  BaseField(f, "IPRoute2TableIndex", &RawTun::IPRoute2TableIndex, K("iproute2-table-index", "omitempty"));
  BaseField(f, "IPRoute2RuleIndex", &RawTun::IPRoute2RuleIndex, K("iproute2-rule-index", "omitempty"));
  BaseField(f, "AutoRedirect", &RawTun::AutoRedirect, K("auto-redirect", "omitempty"));
  BaseField(f, "AutoRedirectInputMark", &RawTun::AutoRedirectInputMark, K("auto-redirect-input-mark", "omitempty"));
  BaseField(f, "AutoRedirectOutputMark", &RawTun::AutoRedirectOutputMark, K("auto-redirect-output-mark", "omitempty"));
  BaseField(f, "AutoRedirectIPRoute2FallbackRuleIndex", &RawTun::AutoRedirectIPRoute2FallbackRuleIndex,
            K("auto-redirect-iproute2-fallback-rule-index", "omitempty"));
  BaseField(f, "LoopbackAddress", &RawTun::LoopbackAddress, K("loopback-address", "omitempty"));
  BaseField(f, "StrictRoute", &RawTun::StrictRoute, K("strict-route", "omitempty"));
  BaseField(f, "RouteAddress", &RawTun::RouteAddress, K("route-address", "omitempty"));
  BaseField(f, "RouteAddressSet", &RawTun::RouteAddressSet, K("route-address-set", "omitempty"));
  BaseField(f, "RouteExcludeAddress", &RawTun::RouteExcludeAddress, K("route-exclude-address", "omitempty"));
  BaseField(f, "RouteExcludeAddressSet", &RawTun::RouteExcludeAddressSet, K("route-exclude-address-set", "omitempty"));
  BaseField(f, "IncludeInterface", &RawTun::IncludeInterface, K("include-interface", "omitempty"));
  BaseField(f, "ExcludeInterface", &RawTun::ExcludeInterface, K("exclude-interface", "omitempty"));
  BaseField(f, "IncludeUID", &RawTun::IncludeUID, K("include-uid", "omitempty"));
  BaseField(f, "IncludeUIDRange", &RawTun::IncludeUIDRange, K("include-uid-range", "omitempty"));
  BaseField(f, "ExcludeUID", &RawTun::ExcludeUID, K("exclude-uid", "omitempty"));
  BaseField(f, "ExcludeUIDRange", &RawTun::ExcludeUIDRange, K("exclude-uid-range", "omitempty"));
  BaseField(f, "ExcludeSrcPort", &RawTun::ExcludeSrcPort, K("exclude-src-port", "omitempty"));
  BaseField(f, "ExcludeSrcPortRange", &RawTun::ExcludeSrcPortRange, K("exclude-src-port-range", "omitempty"));
  BaseField(f, "ExcludeDstPort", &RawTun::ExcludeDstPort, K("exclude-dst-port", "omitempty"));
  BaseField(f, "ExcludeDstPortRange", &RawTun::ExcludeDstPortRange, K("exclude-dst-port-range", "omitempty"));
  BaseField(f, "IncludeAndroidUser", &RawTun::IncludeAndroidUser, K("include-android-user", "omitempty"));
  BaseField(f, "IncludePackage", &RawTun::IncludePackage, K("include-package", "omitempty"));
  BaseField(f, "ExcludePackage", &RawTun::ExcludePackage, K("exclude-package", "omitempty"));
  BaseField(f, "IncludeMACAddress", &RawTun::IncludeMACAddress, K("include-mac-address", "omitempty"));
  BaseField(f, "ExcludeMACAddress", &RawTun::ExcludeMACAddress, K("exclude-mac-address", "omitempty"));
  BaseField(f, "EndpointIndependentNat", &RawTun::EndpointIndependentNat, K("endpoint-independent-nat", "omitempty"));
  BaseField(f, "UDPTimeout", &RawTun::UDPTimeout, K("udp-timeout", "omitempty"));
  BaseField(f, "DisableICMPForwarding", &RawTun::DisableICMPForwarding, K("disable-icmp-forwarding", "omitempty"));
  // No omitempty here, unlike the keys around it, so take care not to add it when editing the
  // list.
  BaseField(f, "FileDescriptor", &RawTun::FileDescriptor, K("file-descriptor"));
  BaseField(f, "Inet4RouteAddress", &RawTun::Inet4RouteAddress, K("inet4-route-address", "omitempty"));
  BaseField(f, "Inet6RouteAddress", &RawTun::Inet6RouteAddress, K("inet6-route-address", "omitempty"));
  BaseField(f, "Inet4RouteExcludeAddress", &RawTun::Inet4RouteExcludeAddress,
            K("inet4-route-exclude-address", "omitempty"));
  BaseField(f, "Inet6RouteExcludeAddress", &RawTun::Inet6RouteExcludeAddress,
            K("inet6-route-exclude-address", "omitempty"));
  BaseField(f, "RecvMsgX", &RawTun::RecvMsgX, K("recvmsgx", "omitempty"));
  BaseField(f, "SendMsgX", &RawTun::SendMsgX, K("sendmsgx", "omitempty"));
}

// The same split as for Tun, with six fields of TuicServer's own placed among those of
// RawTuicServer. Moving a field from one struct to the other means switching its line between
// BaseField and f.Field, as the member pointer changes its class.
OSTREL_DESCRIBE(TuicServer, f) {
  BaseField(f, "Enable", &RawTuicServer::Enable, K("enable"));
  BaseField(f, "Listen", &RawTuicServer::Listen, K("listen"));
  BaseField(f, "Token", &RawTuicServer::Token, K("token"));
  BaseField(f, "Users", &RawTuicServer::Users, K("users", "omitempty"));
  BaseField(f, "Certificate", &RawTuicServer::Certificate, K("certificate"));
  BaseField(f, "PrivateKey", &RawTuicServer::PrivateKey, K("private-key"));
  f.Field("ClientAuthType", &TuicServer::ClientAuthType, K("client-auth-type", "omitempty"));
  f.Field("ClientAuthCert", &TuicServer::ClientAuthCert, K("client-auth-cert", "omitempty"));
  f.Field("EchKey", &TuicServer::EchKey, K("ech-key", "omitempty"));
  BaseField(f, "CongestionController", &RawTuicServer::CongestionController, K("congestion-controller", "omitempty"));
  BaseField(f, "MaxIdleTime", &RawTuicServer::MaxIdleTime, K("max-idle-time", "omitempty"));
  BaseField(f, "AuthenticationTimeout", &RawTuicServer::AuthenticationTimeout,
            K("authentication-timeout", "omitempty"));
  BaseField(f, "ALPN", &RawTuicServer::ALPN, K("alpn", "omitempty"));
  BaseField(f, "MaxUdpRelayPacketSize", &RawTuicServer::MaxUdpRelayPacketSize,
            K("max-udp-relay-packet-size", "omitempty"));
  f.Field("MaxDatagramFrameSize", &TuicServer::MaxDatagramFrameSize, K("max-datagram-frame-size", "omitempty"));
  BaseField(f, "CWND", &RawTuicServer::CWND, K("cwnd", "omitempty"));
  f.Field("BBRProfile", &TuicServer::BBRProfile, K("bbr-profile", "omitempty"));
  f.Field("MuxOption", &TuicServer::MuxOption, K("mux-option", "omitempty"));
}

// The tags are written out instead of made with K, since K would add a YAML key and these fields
// have a JSON key alone. Some keys differ from the field's name, as ss-config for
// ShadowSocksConfig, so renaming a member must leave its tag as it is to keep the reported form.
OSTREL_DESCRIBE(Inbound, f) {
  f.Field("Port", &Inbound::Port, "json:port");
  f.Field("SocksPort", &Inbound::SocksPort, "json:socks-port");
  f.Field("RedirPort", &Inbound::RedirPort, "json:redir-port");
  f.Field("TProxyPort", &Inbound::TProxyPort, "json:tproxy-port");
  f.Field("MixedPort", &Inbound::MixedPort, "json:mixed-port");
  f.Field("Tun", &Inbound::Tun, "json:tun");
  f.Field("TuicServer", &Inbound::TuicServer, "json:tuic-server");
  f.Field("ShadowSocksConfig", &Inbound::ShadowSocksConfig, "json:ss-config");
  f.Field("VmessConfig", &Inbound::VmessConfig, "json:vmess-config");
  f.Field("Authentication", &Inbound::Authentication, "json:authentication");
  f.Field("SkipAuthPrefixes", &Inbound::SkipAuthPrefixes, "json:skip-auth-prefixes");
  f.Field("LanAllowedIPs", &Inbound::LanAllowedIPs, "json:lan-allowed-ips");
  f.Field("LanDisAllowedIPs", &Inbound::LanDisAllowedIPs, "json:lan-disallowed-ips");
  f.Field("AllowLan", &Inbound::AllowLan, "json:allow-lan");
  f.Field("BindAddress", &Inbound::BindAddress, "json:bind-address");
}

// The general keys take the place and the keys of constant::Settings.
OSTREL_DESCRIBE(General, f) {
  using constant::Settings;
  // The inbound part is taken over through its own description above, under an empty tag.
  f.Base<Inbound>("Inbound", "");
  f.Inherit(&Settings::InboundTfo, &Settings::UnifiedDelay);
  // LogLevel and Sniffing are members of General, not of constant::Settings, so they are described
  // singly between the Inherit calls, which take pointers to Settings members.
  f.Field("LogLevel", &General::LogLevel, "json:log-level");
  f.Inherit(&Settings::IPv6, &Settings::FindProcessMode);
  f.Field("Sniffing", &General::Sniffing, "json:sniffing");
  f.Inherit(&Settings::GlobalUA, &Settings::DisableKeepAlive);
}

// An ordered_json keeps its keys in the order they are inserted instead of sorting them.
nlohmann::ordered_json MarshalGeneral(const General& g) { return structure::AsJSON(g); }

// Returns a copy, so changes to it reach nobody until they are passed to StoreKernelSettings.
// Values that must agree with each other should come from one call, as another snapshot may be
// published between two.
KernelSettings CurrentKernelSettings() { return *constant::CurrentSettings(); }

// Replaces the whole snapshot, so a caller that wants to change one setting starts from
// CurrentKernelSettings and stores the full record.
void StoreKernelSettings(const KernelSettings& s) { constant::PublishSettings(s); }

// Only two fields of base are read; everything else comes from g by way of constant::Applied. With
// the default base those two take the initial values of constant::Settings.
KernelSettings KernelSettingsFrom(const General& g, KernelSettings base) {
  KernelSettings s = constant::Applied(g);
  // General derives from constant::Settings and so has these two members as well; whatever Applied
  // left in them is overwritten. With UseSystemHosts true in base and false in g, the result is
  // true.
  s.IP4PEnable = base.IP4PEnable;
  s.UseSystemHosts = base.UseSystemHosts;
  return s;
}

std::function<void()> temporaryUpdateGeneral(const General& g) {
  // Read before publishing, since this snapshot is both the base for the new settings and what the
  // returned action puts back.
  constant::SettingsPtr before = constant::CurrentSettings();
  constant::PublishSettings(KernelSettingsFrom(g, *before));
  // The action shares ownership of the earlier snapshot, which therefore lives until the action is
  // destroyed. Nested calls must be undone in reverse: with A in force, a first call publishing B
  // and a second publishing C, undoing the second and then the first gives B and then A, while the
  // other order ends with B in force.
  return [before = std::move(before)] { constant::PublishSettings(*before); };
}

}  // namespace ostrel::config
