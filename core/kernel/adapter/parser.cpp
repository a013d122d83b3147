/*
 * Turns one configuration entry into a Proxy. ParseProxy reads the type keyword, finds its row in
 * kOutboundTypes and calls that row's factory, which decodes the entry into the protocol's own
 * option struct and constructs the outbound. The result may then be wrapped for multiplexing, and
 * after that in the auto-closing adapter. An error at any of these steps ends the parse and is
 * returned with a null proxy.
 */
#include "core/kernel/adapter/parser.hpp"

#include "core/kernel/adapter/outbound/direct.hpp"
#include "core/kernel/adapter/outbound/dns.hpp"
#include "core/kernel/adapter/outbound/http.hpp"
#include "core/kernel/adapter/outbound/hysteria.hpp"
#include "core/kernel/adapter/outbound/hysteria2.hpp"
#include "core/kernel/adapter/outbound/reject.hpp"
#include "core/kernel/adapter/outbound/shadowsocks.hpp"
#include "core/kernel/adapter/outbound/ssr.hpp"
#include "core/kernel/adapter/outbound/singmux.hpp"
#include "core/kernel/adapter/outbound/socks5.hpp"
#include "core/kernel/adapter/outbound/ssh.hpp"
#include "core/kernel/adapter/outbound/openvpn.hpp"
#include "core/kernel/adapter/outbound/tailscale.hpp"
#include "core/kernel/adapter/outbound/wireguard.hpp"
#include "core/kernel/adapter/outbound/anytls.hpp"
#include "core/kernel/adapter/outbound/masque.hpp"
#include "core/kernel/adapter/outbound/trusttunnel.hpp"
#include "core/kernel/adapter/outbound/mieru.hpp"
#include "core/kernel/adapter/outbound/sudoku.hpp"
#include "core/kernel/adapter/outbound/gost_relay.hpp"
#include "core/kernel/adapter/outbound/snell.hpp"
#include "core/kernel/adapter/outbound/trojan.hpp"
#include "core/kernel/adapter/outbound/tuic.hpp"
#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/adapter/outbound/vmess.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::adapter {

namespace {

using BuildResult = errors::Result<outbound::ProxyAdapterPtr>;

// One decoder serves the entries and their smux maps, so both follow the same key rewriting. It is
// built on first use and const afterwards.
const structure::Decoder& ProxyDecoder() {
  static const structure::Decoder d(structure::DecoderOptions{"proxy", true, structure::DefaultKeyRewriter});
  return d;
}

template <class Opt, class Make>
BuildResult Build(const structure::Value& mapping, const outbound::BasicOption& basic, Make make) {
  Opt opt;
  // The shared dial settings go in before decoding. Done afterwards, this assignment would
  // overwrite whatever the entry had set in the BasicOption part.
  static_cast<outbound::BasicOption&>(opt) = basic;
  if (Error e = ProxyDecoder().Decode(mapping, opt)) return {nullptr, e};
  return make(opt);
}

// Adapts a constructor's result to the factory's.
template <class T>
BuildResult Built(errors::Result<std::shared_ptr<T>> r) {
  // Constructors return a pointer to their own class; moving it into the base pointer gives the
  // factories one common result type. The error travels along unchanged.
  return {std::move(r.value()), std::move(r.err())};
}
template <class T>
BuildResult Built(std::shared_ptr<T> p) {
  // For constructors that return a bare pointer and so have no error to report.
  return {std::move(p), {}};
}

// Decodes the entry into Opt (over the dial settings) and builds with New.
template <class Opt, auto New>
BuildResult Make(const structure::Value& mapping, const outbound::BasicOption& basic) {
  // New is a template argument, not a captured value, so each instantiation is a plain function
  // with the Factory signature and its address can stand in the constexpr table.
  return Build<Opt>(mapping, basic, [](const Opt& o) { return Built(New(o)); });
}

// A configured reject takes its name only: no socket settings, no provider.
BuildResult MakeReject(const structure::Value& mapping, const outbound::BasicOption& basic) {
  // The entry is still decoded, so a malformed one fails here, but only the name is carried over
  // into the new BaseOption.
  return Build<outbound::RejectOption>(mapping, basic, [](const outbound::RejectOption& o) -> BuildResult {
    outbound::BaseOption b;
    b.Name = o.Name;
    b.Type = constant::AdapterType::Reject;
    b.UDP = true;
    return {std::make_shared<outbound::Reject>(std::move(b), false), {}};
  });
}

using Factory = BuildResult (*)(const structure::Value& mapping, const outbound::BasicOption& basic);

// Every outbound type keyword, one line each: a new protocol adds its line.
// A type without a factory is known but cannot be built yet.
struct OutboundType {
  // Compared exactly, including case: "SS" does not find the "ss" row.
  std::string_view name;
  // ParseProxy calls this without a null test, so a row added to the table needs a real factory.
  Factory make;
};
// The row order is also the order ProxyTypes reports. Keywords have to be unique, as the search
// stops at the first match and a second row of the same name would never be reached.
constexpr OutboundType kOutboundTypes[] = {
    {"ss", &Make<outbound::ShadowSocksOption, outbound::NewShadowSocks>},
    {"ssr", &Make<outbound::ShadowSocksROption, outbound::NewShadowSocksR>},
    {"snell", &Make<outbound::SnellOption, outbound::NewSnell>},
    {"socks5", &Make<outbound::Socks5Option, outbound::NewSocks5>},
    {"http", &Make<outbound::HttpOption, outbound::NewHttp>},
    {"gost-relay", &Make<outbound::GostRelayOption, outbound::NewGostRelay>},
    {"anytls", &Make<outbound::AnyTLSOption, outbound::NewAnyTLS>},
    {"vless", &Make<outbound::VlessOption, outbound::NewVless>},
    {"vmess", &Make<outbound::VmessOption, outbound::NewVmess>},
    {"trojan", &Make<outbound::TrojanOption, outbound::NewTrojan>},
    {"sudoku", &Make<outbound::SudokuOption, outbound::NewSudoku>},
    {"hysteria", &Make<outbound::HysteriaOption, outbound::NewHysteria>},
    {"hysteria2", &Make<outbound::Hysteria2Option, outbound::NewHysteria2>},
    {"tuic", &Make<outbound::TuicOption, outbound::NewTuic>},
    {"masque", &Make<outbound::MasqueOption, outbound::NewMasque>},
    {"trusttunnel", &Make<outbound::TrustTunnelOption, outbound::NewTrustTunnel>},
    {"openvpn", &Make<outbound::OpenVPNOption, outbound::NewOpenVPN>},
    {"wireguard", &Make<outbound::WireGuardOption, outbound::NewWireGuard>},
    {"tailscale", &Make<outbound::TailscaleOption, outbound::NewTailscale>},
    {"ssh", &Make<outbound::SshOption, outbound::NewSsh>},
    {"mieru", &Make<outbound::MieruOption, outbound::NewMieru>},
    {"direct", &Make<outbound::DirectOption, outbound::NewDirectWithOption>},
    {"dns", &Make<outbound::DnsOption, outbound::NewDnsWithOption>},
    {"reject", &MakeReject},
};

// The pointer refers into the static table, so it stays valid and must not be freed; null means an
// unknown keyword.
const OutboundType* FindOutboundType(std::string_view name) {
  for (const auto& t : kOutboundTypes)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

// The name is copied on each application rather than moved out, so one option can serve many
// ParseProxy calls.
ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](ProxyOptions& o) { o.ProviderName = name; };
}

ProxyOption WithTunnelForAPI(constant::TunnelPtr tunnel) {
  return [tunnel = std::move(tunnel)](ProxyOptions& o) { o.TunnelForAPI = tunnel; };
}

// The list is derived from the table on the first call, so a new row shows up without a second
// list to maintain. The reference stays valid for later calls.
const std::vector<std::string>& ProxyTypes() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> v;
    for (const auto& t : kOutboundTypes) v.emplace_back(t.name);
    return v;
  }();
  return types;
}

errors::Result<ProxyPtr> ParseProxy(const structure::Value& mapping, const std::vector<ProxyOption>& options) {
  // A type that is present but not a string, such as a number, gets the same error as an absent
  // one.
  const structure::Value* tv = mapping.Find("type");
  if (!tv || !tv->IsString()) return {nullptr, Error::New("missing type")};
  const std::string type = tv->AsString();

  ProxyOptions po;
  // Options are applied in order, so when two set the same field the later one wins.
  for (const auto& o : options) o(po);
  outbound::BasicOption basic;
  basic.DialerForAPI = po.DialerForAPI;
  basic.TunnelForAPI = po.TunnelForAPI;
  basic.ProviderName = po.ProviderName;

  // Looked up before any decoding, so a misspelt type is reported as such and not as a bad field.
  const OutboundType* known = FindOutboundType(type);
  if (!known) return {nullptr, Errorf("unsupport proxy type: %s", type)};

  auto [out, err] = known->make(mapping, basic);
  if (err) return {nullptr, err};

  // An smux value that is not a map is ignored. A map is decoded even when it turns multiplexing
  // off, so a malformed one fails the whole entry either way.
  if (const structure::Value* mux = mapping.Find("smux"); mux && mux->IsMap()) {
    outbound::SingMuxOption mo;
    if (Error e = ProxyDecoder().Decode(*mux, mo)) return {nullptr, e};
    if (mo.Enabled) {
      auto [wrapped, merr] = outbound::NewSingMux(mo, out);
      if (merr) return {nullptr, merr};
      // The multiplexing adapter takes the outbound's place, so the wrapper below encloses it and
      // not the bare outbound.
      out = wrapped;
    }
  }

  // Applied last, so the auto-closing wrapper is the outermost adapter whether or not multiplexing
  // was added.
  auto closer = outbound::NewAutoCloseProxyAdapter(std::move(out));
  return {NewProxy(std::move(closer)), {}};
}

}  // namespace ostrel::adapter
