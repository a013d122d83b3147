/*
 * Runs a TUN device as one of the named listeners: its keys are decoded into a TunOption, NewTun
 * makes a Tun of it, and Listen opens the listener. The constructor takes its own copy of the TUN
 * settings and switches them on, so opening works from tun_ and not from the option. Whether l_ is
 * set is the whole running state: Listen fills it, Close empties it, and Address and the
 * destructor go by it. A closed Tun can be opened again with the same settings.
 */
#include "core/kernel/listener/inbound/tun.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/listener/tun/tun.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

// These lines serve both directions: a listener entry is decoded by them, and optionToString
// writes JSON from them. A new setting needs its line here as well as its member in config::Tun.
OSTREL_DESCRIBE(TunOption, f) {
  // The squash tag puts the common keys on the same level as the TUN keys, not in a nested map.
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  // The member belongs to the base config::Tun, so its pointer is cast to a pointer to a TunOption
  // member; this works because config::Tun is a non-virtual base. decltype takes the type from the
  // member itself, so a change of type in config::Tun needs no edit in this list.
  f.Field("Device", static_cast<decltype(config::Tun::Device) TunOption::*>(&config::Tun::Device), structure::KeyTags("device", structure::kInboundOptionalAlwaysInJson));
  f.Field("Stack", static_cast<decltype(config::Tun::Stack) TunOption::*>(&config::Tun::Stack), structure::KeyTags("stack", structure::kInboundOptionalAlwaysInJson));
  f.Field("DNSHijack", static_cast<decltype(config::Tun::DNSHijack) TunOption::*>(&config::Tun::DNSHijack), structure::KeyTags("dns-hijack", structure::kInboundOptionalAlwaysInJson));
  f.Field("AutoRoute", static_cast<decltype(config::Tun::AutoRoute) TunOption::*>(&config::Tun::AutoRoute), structure::KeyTags("auto-route", structure::kInboundOptionalAlwaysInJson));
  f.Field("AutoDetectInterface", static_cast<decltype(config::Tun::AutoDetectInterface) TunOption::*>(&config::Tun::AutoDetectInterface), structure::KeyTags("auto-detect-interface", structure::kInboundOptionalAlwaysInJson));
  // From here on the keys carry kInboundOptional instead, except file-descriptor further down. A
  // line that is copied or moved must keep the constant of its own key.
  f.Field("MTU", static_cast<decltype(config::Tun::MTU) TunOption::*>(&config::Tun::MTU), structure::KeyTags("mtu", structure::kInboundOptional));
  f.Field("GSO", static_cast<decltype(config::Tun::GSO) TunOption::*>(&config::Tun::GSO), structure::KeyTags("gso", structure::kInboundOptional));
  f.Field("GSOMaxSize", static_cast<decltype(config::Tun::GSOMaxSize) TunOption::*>(&config::Tun::GSOMaxSize), structure::KeyTags("gso-max-size", structure::kInboundOptional));
  f.Field("Inet4Address", static_cast<decltype(config::Tun::Inet4Address) TunOption::*>(&config::Tun::Inet4Address), structure::KeyTags("inet4-address", structure::kInboundOptional));
  f.Field("Inet6Address", static_cast<decltype(config::Tun::Inet6Address) TunOption::*>(&config::Tun::Inet6Address), structure::KeyTags("inet6-address", structure::kInboundOptional));
  f.Field("IPRoute2TableIndex", static_cast<decltype(config::Tun::IPRoute2TableIndex) TunOption::*>(&config::Tun::IPRoute2TableIndex), structure::KeyTags("iproute2-table-index", structure::kInboundOptional));
  f.Field("IPRoute2RuleIndex", static_cast<decltype(config::Tun::IPRoute2RuleIndex) TunOption::*>(&config::Tun::IPRoute2RuleIndex), structure::KeyTags("iproute2-rule-index", structure::kInboundOptional));
  f.Field("AutoRedirect", static_cast<decltype(config::Tun::AutoRedirect) TunOption::*>(&config::Tun::AutoRedirect), structure::KeyTags("auto-redirect", structure::kInboundOptional));
  f.Field("AutoRedirectInputMark", static_cast<decltype(config::Tun::AutoRedirectInputMark) TunOption::*>(&config::Tun::AutoRedirectInputMark), structure::KeyTags("auto-redirect-input-mark", structure::kInboundOptional));
  f.Field("AutoRedirectOutputMark", static_cast<decltype(config::Tun::AutoRedirectOutputMark) TunOption::*>(&config::Tun::AutoRedirectOutputMark), structure::KeyTags("auto-redirect-output-mark", structure::kInboundOptional));
  f.Field("AutoRedirectIPRoute2FallbackRuleIndex", static_cast<decltype(config::Tun::AutoRedirectIPRoute2FallbackRuleIndex) TunOption::*>(&config::Tun::AutoRedirectIPRoute2FallbackRuleIndex), structure::KeyTags("auto-redirect-iproute2-fallback-rule-index", structure::kInboundOptional));
  f.Field("LoopbackAddress", static_cast<decltype(config::Tun::LoopbackAddress) TunOption::*>(&config::Tun::LoopbackAddress), structure::KeyTags("loopback-address", structure::kInboundOptional));
  f.Field("StrictRoute", static_cast<decltype(config::Tun::StrictRoute) TunOption::*>(&config::Tun::StrictRoute), structure::KeyTags("strict-route", structure::kInboundOptional));
  f.Field("RouteAddress", static_cast<decltype(config::Tun::RouteAddress) TunOption::*>(&config::Tun::RouteAddress), structure::KeyTags("route-address", structure::kInboundOptional));
  f.Field("RouteAddressSet", static_cast<decltype(config::Tun::RouteAddressSet) TunOption::*>(&config::Tun::RouteAddressSet), structure::KeyTags("route-address-set", structure::kInboundOptional));
  f.Field("RouteExcludeAddress", static_cast<decltype(config::Tun::RouteExcludeAddress) TunOption::*>(&config::Tun::RouteExcludeAddress), structure::KeyTags("route-exclude-address", structure::kInboundOptional));
  f.Field("RouteExcludeAddressSet", static_cast<decltype(config::Tun::RouteExcludeAddressSet) TunOption::*>(&config::Tun::RouteExcludeAddressSet), structure::KeyTags("route-exclude-address-set", structure::kInboundOptional));
  f.Field("IncludeInterface", static_cast<decltype(config::Tun::IncludeInterface) TunOption::*>(&config::Tun::IncludeInterface), structure::KeyTags("include-interface", structure::kInboundOptional));
  f.Field("ExcludeInterface", static_cast<decltype(config::Tun::ExcludeInterface) TunOption::*>(&config::Tun::ExcludeInterface), structure::KeyTags("exclude-interface", structure::kInboundOptional));
  f.Field("IncludeUID", static_cast<decltype(config::Tun::IncludeUID) TunOption::*>(&config::Tun::IncludeUID), structure::KeyTags("include-uid", structure::kInboundOptional));
  f.Field("IncludeUIDRange", static_cast<decltype(config::Tun::IncludeUIDRange) TunOption::*>(&config::Tun::IncludeUIDRange), structure::KeyTags("include-uid-range", structure::kInboundOptional));
  f.Field("ExcludeUID", static_cast<decltype(config::Tun::ExcludeUID) TunOption::*>(&config::Tun::ExcludeUID), structure::KeyTags("exclude-uid", structure::kInboundOptional));
  f.Field("ExcludeUIDRange", static_cast<decltype(config::Tun::ExcludeUIDRange) TunOption::*>(&config::Tun::ExcludeUIDRange), structure::KeyTags("exclude-uid-range", structure::kInboundOptional));
  f.Field("ExcludeSrcPort", static_cast<decltype(config::Tun::ExcludeSrcPort) TunOption::*>(&config::Tun::ExcludeSrcPort), structure::KeyTags("exclude-src-port", structure::kInboundOptional));
  f.Field("ExcludeSrcPortRange", static_cast<decltype(config::Tun::ExcludeSrcPortRange) TunOption::*>(&config::Tun::ExcludeSrcPortRange), structure::KeyTags("exclude-src-port-range", structure::kInboundOptional));
  f.Field("ExcludeDstPort", static_cast<decltype(config::Tun::ExcludeDstPort) TunOption::*>(&config::Tun::ExcludeDstPort), structure::KeyTags("exclude-dst-port", structure::kInboundOptional));
  f.Field("ExcludeDstPortRange", static_cast<decltype(config::Tun::ExcludeDstPortRange) TunOption::*>(&config::Tun::ExcludeDstPortRange), structure::KeyTags("exclude-dst-port-range", structure::kInboundOptional));
  f.Field("IncludeAndroidUser", static_cast<decltype(config::Tun::IncludeAndroidUser) TunOption::*>(&config::Tun::IncludeAndroidUser), structure::KeyTags("include-android-user", structure::kInboundOptional));
  f.Field("IncludePackage", static_cast<decltype(config::Tun::IncludePackage) TunOption::*>(&config::Tun::IncludePackage), structure::KeyTags("include-package", structure::kInboundOptional));
  f.Field("ExcludePackage", static_cast<decltype(config::Tun::ExcludePackage) TunOption::*>(&config::Tun::ExcludePackage), structure::KeyTags("exclude-package", structure::kInboundOptional));
  f.Field("IncludeMACAddress", static_cast<decltype(config::Tun::IncludeMACAddress) TunOption::*>(&config::Tun::IncludeMACAddress), structure::KeyTags("include-mac-address", structure::kInboundOptional));
  f.Field("ExcludeMACAddress", static_cast<decltype(config::Tun::ExcludeMACAddress) TunOption::*>(&config::Tun::ExcludeMACAddress), structure::KeyTags("exclude-mac-address", structure::kInboundOptional));
  f.Field("EndpointIndependentNat", static_cast<decltype(config::Tun::EndpointIndependentNat) TunOption::*>(&config::Tun::EndpointIndependentNat), structure::KeyTags("endpoint-independent-nat", structure::kInboundOptional));
  f.Field("UDPTimeout", static_cast<decltype(config::Tun::UDPTimeout) TunOption::*>(&config::Tun::UDPTimeout), structure::KeyTags("udp-timeout", structure::kInboundOptional));
  f.Field("DisableICMPForwarding", static_cast<decltype(config::Tun::DisableICMPForwarding) TunOption::*>(&config::Tun::DisableICMPForwarding), structure::KeyTags("disable-icmp-forwarding", structure::kInboundOptional));
  // Back to the constant of the first five keys, amid lines that carry the other one.
  f.Field("FileDescriptor", static_cast<decltype(config::Tun::FileDescriptor) TunOption::*>(&config::Tun::FileDescriptor), structure::KeyTags("file-descriptor", structure::kInboundOptionalAlwaysInJson));
  f.Field("Inet4RouteAddress", static_cast<decltype(config::Tun::Inet4RouteAddress) TunOption::*>(&config::Tun::Inet4RouteAddress), structure::KeyTags("inet4-route-address", structure::kInboundOptional));
  f.Field("Inet6RouteAddress", static_cast<decltype(config::Tun::Inet6RouteAddress) TunOption::*>(&config::Tun::Inet6RouteAddress), structure::KeyTags("inet6-route-address", structure::kInboundOptional));
  f.Field("Inet4RouteExcludeAddress", static_cast<decltype(config::Tun::Inet4RouteExcludeAddress) TunOption::*>(&config::Tun::Inet4RouteExcludeAddress), structure::KeyTags("inet4-route-exclude-address", structure::kInboundOptional));
  f.Field("Inet6RouteExcludeAddress", static_cast<decltype(config::Tun::Inet6RouteExcludeAddress) TunOption::*>(&config::Tun::Inet6RouteExcludeAddress), structure::KeyTags("inet6-route-exclude-address", structure::kInboundOptional));
  // The key is recvmsgx and not recv-msg-x, so it cannot be derived from the member name by the
  // dash pattern of the longer keys; the next line is the same.
  f.Field("RecvMsgX", static_cast<decltype(config::Tun::RecvMsgX) TunOption::*>(&config::Tun::RecvMsgX), structure::KeyTags("recvmsgx", structure::kInboundOptional));
  f.Field("SendMsgX", static_cast<decltype(config::Tun::SendMsgX) TunOption::*>(&config::Tun::SendMsgX), structure::KeyTags("sendmsgx", structure::kInboundOptional));
}

// The dump follows the description above, so it uses the keys of the section and leaves out
// Enable.
std::string TunOption::optionToString() const { return structure::AsJSON(*this).dump(); }

// option is passed on as a copy of the pointer and not moved, because the body still reads through
// it. It must not be null.
Tun::Tun(Base base, std::shared_ptr<TunOption> option) : TypedListener(std::move(base), option) {
  // Copies just the config::Tun part of the option, so a later change to the option does not reach
  // this listener.
  tun_ = static_cast<const config::Tun&>(*option);
  // No key sets Enable, so it is set here, on the copy; the shared option stays as it was decoded.
  tun_.Enable = true;
}

// Defined here because the header only declares tun::Listener, and destroying the unique_ptr needs
// the full type. After an explicit Close the call does nothing.
Tun::~Tun() { Close(); }

// Before a successful Listen and after Close there is no listener, and the result is an empty
// string.
std::string Tun::Address() const { return l_ ? l_->Address() : std::string(); }

// tun_ is handed over without a move, so the same object can listen again after Close.
// PatchInboundListeners relies on this when it reopens an old listener whose replacement failed.
Error Tun::Listen(constant::TunnelPtr tunnel) {
  auto [l, err] = tun::Listener::New(std::move(tunnel), base_.AdditionList(), tun_);
  // On failure l_ is left alone, so a Tun that was closed stays closed.
  if (err) return err;
  // The listener must be stored before the log line, which reads the address through l_.
  l_ = std::move(l);
  log::Infoln("Tun[%s] proxy listening at: %s", Name(), l_->Address());
  return {};
}

void Tun::Close() {
  // Covers a Listen that failed and a second Close, such as the destructor's.
  if (!l_) return;
  l_->Close();
  // Dropping the listener is what makes Address report nothing and a second Close return early.
  l_.reset();
}

// Only builds the object; nothing is opened until Listen. The "tun" line of kListenerTypes names
// this function.
errors::Result<std::shared_ptr<Tun>> NewTun(std::shared_ptr<TunOption> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Tun>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
