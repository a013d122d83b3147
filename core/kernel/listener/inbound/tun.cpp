#include "core/kernel/listener/inbound/tun.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/tun/tun.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(TunOption, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Device", static_cast<decltype(config::Tun::Device) TunOption::*>(&config::Tun::Device), "inbound:device,omitempty json:device");
  f.Field("Stack", static_cast<decltype(config::Tun::Stack) TunOption::*>(&config::Tun::Stack), "inbound:stack,omitempty json:stack");
  f.Field("DNSHijack", static_cast<decltype(config::Tun::DNSHijack) TunOption::*>(&config::Tun::DNSHijack), "inbound:dns-hijack,omitempty json:dns-hijack");
  f.Field("AutoRoute", static_cast<decltype(config::Tun::AutoRoute) TunOption::*>(&config::Tun::AutoRoute), "inbound:auto-route,omitempty json:auto-route");
  f.Field("AutoDetectInterface", static_cast<decltype(config::Tun::AutoDetectInterface) TunOption::*>(&config::Tun::AutoDetectInterface), "inbound:auto-detect-interface,omitempty json:auto-detect-interface");
  f.Field("MTU", static_cast<decltype(config::Tun::MTU) TunOption::*>(&config::Tun::MTU), "inbound:mtu,omitempty json:mtu,omitempty");
  f.Field("GSO", static_cast<decltype(config::Tun::GSO) TunOption::*>(&config::Tun::GSO), "inbound:gso,omitempty json:gso,omitempty");
  f.Field("GSOMaxSize", static_cast<decltype(config::Tun::GSOMaxSize) TunOption::*>(&config::Tun::GSOMaxSize), "inbound:gso-max-size,omitempty json:gso-max-size,omitempty");
  f.Field("Inet4Address", static_cast<decltype(config::Tun::Inet4Address) TunOption::*>(&config::Tun::Inet4Address), "inbound:inet4-address,omitempty json:inet4-address,omitempty");
  f.Field("Inet6Address", static_cast<decltype(config::Tun::Inet6Address) TunOption::*>(&config::Tun::Inet6Address), "inbound:inet6-address,omitempty json:inet6-address,omitempty");
  f.Field("IPRoute2TableIndex", static_cast<decltype(config::Tun::IPRoute2TableIndex) TunOption::*>(&config::Tun::IPRoute2TableIndex), "inbound:iproute2-table-index,omitempty json:iproute2-table-index,omitempty");
  f.Field("IPRoute2RuleIndex", static_cast<decltype(config::Tun::IPRoute2RuleIndex) TunOption::*>(&config::Tun::IPRoute2RuleIndex), "inbound:iproute2-rule-index,omitempty json:iproute2-rule-index,omitempty");
  f.Field("AutoRedirect", static_cast<decltype(config::Tun::AutoRedirect) TunOption::*>(&config::Tun::AutoRedirect), "inbound:auto-redirect,omitempty json:auto-redirect,omitempty");
  f.Field("AutoRedirectInputMark", static_cast<decltype(config::Tun::AutoRedirectInputMark) TunOption::*>(&config::Tun::AutoRedirectInputMark), "inbound:auto-redirect-input-mark,omitempty json:auto-redirect-input-mark,omitempty");
  f.Field("AutoRedirectOutputMark", static_cast<decltype(config::Tun::AutoRedirectOutputMark) TunOption::*>(&config::Tun::AutoRedirectOutputMark), "inbound:auto-redirect-output-mark,omitempty json:auto-redirect-output-mark,omitempty");
  f.Field("AutoRedirectIPRoute2FallbackRuleIndex", static_cast<decltype(config::Tun::AutoRedirectIPRoute2FallbackRuleIndex) TunOption::*>(&config::Tun::AutoRedirectIPRoute2FallbackRuleIndex), "inbound:auto-redirect-iproute2-fallback-rule-index,omitempty json:auto-redirect-iproute2-fallback-rule-index,omitempty");
  f.Field("LoopbackAddress", static_cast<decltype(config::Tun::LoopbackAddress) TunOption::*>(&config::Tun::LoopbackAddress), "inbound:loopback-address,omitempty json:loopback-address,omitempty");
  f.Field("StrictRoute", static_cast<decltype(config::Tun::StrictRoute) TunOption::*>(&config::Tun::StrictRoute), "inbound:strict-route,omitempty json:strict-route,omitempty");
  f.Field("RouteAddress", static_cast<decltype(config::Tun::RouteAddress) TunOption::*>(&config::Tun::RouteAddress), "inbound:route-address,omitempty json:route-address,omitempty");
  f.Field("RouteAddressSet", static_cast<decltype(config::Tun::RouteAddressSet) TunOption::*>(&config::Tun::RouteAddressSet), "inbound:route-address-set,omitempty json:route-address-set,omitempty");
  f.Field("RouteExcludeAddress", static_cast<decltype(config::Tun::RouteExcludeAddress) TunOption::*>(&config::Tun::RouteExcludeAddress), "inbound:route-exclude-address,omitempty json:route-exclude-address,omitempty");
  f.Field("RouteExcludeAddressSet", static_cast<decltype(config::Tun::RouteExcludeAddressSet) TunOption::*>(&config::Tun::RouteExcludeAddressSet), "inbound:route-exclude-address-set,omitempty json:route-exclude-address-set,omitempty");
  f.Field("IncludeInterface", static_cast<decltype(config::Tun::IncludeInterface) TunOption::*>(&config::Tun::IncludeInterface), "inbound:include-interface,omitempty json:include-interface,omitempty");
  f.Field("ExcludeInterface", static_cast<decltype(config::Tun::ExcludeInterface) TunOption::*>(&config::Tun::ExcludeInterface), "inbound:exclude-interface,omitempty json:exclude-interface,omitempty");
  f.Field("IncludeUID", static_cast<decltype(config::Tun::IncludeUID) TunOption::*>(&config::Tun::IncludeUID), "inbound:include-uid,omitempty json:include-uid,omitempty");
  f.Field("IncludeUIDRange", static_cast<decltype(config::Tun::IncludeUIDRange) TunOption::*>(&config::Tun::IncludeUIDRange), "inbound:include-uid-range,omitempty json:include-uid-range,omitempty");
  f.Field("ExcludeUID", static_cast<decltype(config::Tun::ExcludeUID) TunOption::*>(&config::Tun::ExcludeUID), "inbound:exclude-uid,omitempty json:exclude-uid,omitempty");
  f.Field("ExcludeUIDRange", static_cast<decltype(config::Tun::ExcludeUIDRange) TunOption::*>(&config::Tun::ExcludeUIDRange), "inbound:exclude-uid-range,omitempty json:exclude-uid-range,omitempty");
  f.Field("ExcludeSrcPort", static_cast<decltype(config::Tun::ExcludeSrcPort) TunOption::*>(&config::Tun::ExcludeSrcPort), "inbound:exclude-src-port,omitempty json:exclude-src-port,omitempty");
  f.Field("ExcludeSrcPortRange", static_cast<decltype(config::Tun::ExcludeSrcPortRange) TunOption::*>(&config::Tun::ExcludeSrcPortRange), "inbound:exclude-src-port-range,omitempty json:exclude-src-port-range,omitempty");
  f.Field("ExcludeDstPort", static_cast<decltype(config::Tun::ExcludeDstPort) TunOption::*>(&config::Tun::ExcludeDstPort), "inbound:exclude-dst-port,omitempty json:exclude-dst-port,omitempty");
  f.Field("ExcludeDstPortRange", static_cast<decltype(config::Tun::ExcludeDstPortRange) TunOption::*>(&config::Tun::ExcludeDstPortRange), "inbound:exclude-dst-port-range,omitempty json:exclude-dst-port-range,omitempty");
  f.Field("IncludeAndroidUser", static_cast<decltype(config::Tun::IncludeAndroidUser) TunOption::*>(&config::Tun::IncludeAndroidUser), "inbound:include-android-user,omitempty json:include-android-user,omitempty");
  f.Field("IncludePackage", static_cast<decltype(config::Tun::IncludePackage) TunOption::*>(&config::Tun::IncludePackage), "inbound:include-package,omitempty json:include-package,omitempty");
  f.Field("ExcludePackage", static_cast<decltype(config::Tun::ExcludePackage) TunOption::*>(&config::Tun::ExcludePackage), "inbound:exclude-package,omitempty json:exclude-package,omitempty");
  f.Field("IncludeMACAddress", static_cast<decltype(config::Tun::IncludeMACAddress) TunOption::*>(&config::Tun::IncludeMACAddress), "inbound:include-mac-address,omitempty json:include-mac-address,omitempty");
  f.Field("ExcludeMACAddress", static_cast<decltype(config::Tun::ExcludeMACAddress) TunOption::*>(&config::Tun::ExcludeMACAddress), "inbound:exclude-mac-address,omitempty json:exclude-mac-address,omitempty");
  f.Field("EndpointIndependentNat", static_cast<decltype(config::Tun::EndpointIndependentNat) TunOption::*>(&config::Tun::EndpointIndependentNat), "inbound:endpoint-independent-nat,omitempty json:endpoint-independent-nat,omitempty");
  f.Field("UDPTimeout", static_cast<decltype(config::Tun::UDPTimeout) TunOption::*>(&config::Tun::UDPTimeout), "inbound:udp-timeout,omitempty json:udp-timeout,omitempty");
  f.Field("DisableICMPForwarding", static_cast<decltype(config::Tun::DisableICMPForwarding) TunOption::*>(&config::Tun::DisableICMPForwarding), "inbound:disable-icmp-forwarding,omitempty json:disable-icmp-forwarding,omitempty");
  f.Field("FileDescriptor", static_cast<decltype(config::Tun::FileDescriptor) TunOption::*>(&config::Tun::FileDescriptor), "inbound:file-descriptor,omitempty json:file-descriptor");
  f.Field("Inet4RouteAddress", static_cast<decltype(config::Tun::Inet4RouteAddress) TunOption::*>(&config::Tun::Inet4RouteAddress), "inbound:inet4-route-address,omitempty json:inet4-route-address,omitempty");
  f.Field("Inet6RouteAddress", static_cast<decltype(config::Tun::Inet6RouteAddress) TunOption::*>(&config::Tun::Inet6RouteAddress), "inbound:inet6-route-address,omitempty json:inet6-route-address,omitempty");
  f.Field("Inet4RouteExcludeAddress", static_cast<decltype(config::Tun::Inet4RouteExcludeAddress) TunOption::*>(&config::Tun::Inet4RouteExcludeAddress), "inbound:inet4-route-exclude-address,omitempty json:inet4-route-exclude-address,omitempty");
  f.Field("Inet6RouteExcludeAddress", static_cast<decltype(config::Tun::Inet6RouteExcludeAddress) TunOption::*>(&config::Tun::Inet6RouteExcludeAddress), "inbound:inet6-route-exclude-address,omitempty json:inet6-route-exclude-address,omitempty");
  f.Field("RecvMsgX", static_cast<decltype(config::Tun::RecvMsgX) TunOption::*>(&config::Tun::RecvMsgX), "inbound:recvmsgx,omitempty json:recvmsgx,omitempty");
  f.Field("SendMsgX", static_cast<decltype(config::Tun::SendMsgX) TunOption::*>(&config::Tun::SendMsgX), "inbound:sendmsgx,omitempty json:sendmsgx,omitempty");
}

std::string TunOption::optionToString() const { return structure::AsJSON(*this).dump(); }

Tun::Tun(Base base, std::shared_ptr<TunOption> option) : TypedListener(std::move(base), option) {
  tun_ = static_cast<const config::Tun&>(*option);
  tun_.Enable = true;
}

Tun::~Tun() { (void)Close(); }

std::string Tun::Address() const { return l_ ? l_->Address() : std::string(); }

Error Tun::Listen(constant::TunnelPtr tunnel) {
  auto [l, err] = tun::Listener::New(std::move(tunnel), base_.AdditionList(), tun_);
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("Tun[%s] proxy listening at: %s", Name(), l_->Address());
  return {};
}

Error Tun::Close() {
  if (!l_) return {};
  Error e = l_->Close();
  l_.reset();
  return e;
}

errors::Result<std::shared_ptr<Tun>> NewTun(std::shared_ptr<TunOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Tun>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
