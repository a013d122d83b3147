#include "core/kernel/adapter/parser.hpp"

#include "core/kernel/adapter/outbound/direct.hpp"
#include "core/kernel/adapter/outbound/dns.hpp"
#include "core/kernel/adapter/outbound/http.hpp"
#include "core/kernel/adapter/outbound/reject.hpp"
#include "core/kernel/adapter/outbound/singmux.hpp"
#include "core/kernel/adapter/outbound/socks5.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::adapter {

namespace {

using BuildResult = std::pair<outbound::ProxyAdapterPtr, Error>;

const structure::Decoder& ProxyDecoder() {
  static const structure::Decoder d(structure::DecoderOptions{"proxy", true, structure::DefaultKeyRewriter});
  return d;
}

template <class Opt, class Make>
BuildResult Build(const structure::Value& mapping, const outbound::BasicOption& basic, Make make) {
  Opt opt;
  static_cast<outbound::BasicOption&>(opt) = basic;
  if (Error e = ProxyDecoder().Decode(mapping, opt)) return {nullptr, e};
  return make(opt);
}

BuildResult NotYet(const std::string& type) { return {nullptr, Errorf("proxy type %s is not available yet", type)}; }

BuildResult BuildOutbound(const std::string& type, const structure::Value& mapping, const outbound::BasicOption& basic) {
  using namespace outbound;
  if (type == "socks5")
    return Build<Socks5Option>(mapping, basic, [](const Socks5Option& o) -> BuildResult {
      auto [p, e] = NewSocks5(o);
      return {p, e};
    });
  if (type == "http")
    return Build<HttpOption>(mapping, basic, [](const HttpOption& o) -> BuildResult {
      auto [p, e] = NewHttp(o);
      return {p, e};
    });
  if (type == "direct")
    return Build<DirectOption>(mapping, basic, [](const DirectOption& o) -> BuildResult { return {NewDirectWithOption(o), {}}; });
  if (type == "dns")
    return Build<DnsOption>(mapping, basic, [](const DnsOption& o) -> BuildResult { return {NewDnsWithOption(o), {}}; });
  if (type == "reject")
    return Build<RejectOption>(mapping, basic, [](const RejectOption& o) -> BuildResult {
      // A configured reject takes its name only: no socket settings, no provider.
      BaseOption b;
      b.Name = o.Name;
      b.Type = AdapterType::Reject;
      b.UDP = true;
      return {std::make_shared<Reject>(std::move(b), false), {}};
    });
  return NotYet(type);
}

}  // namespace

ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

ProxyOption WithTunnelForAPI(constant::TunnelPtr tunnel) {
  return [tunnel = std::move(tunnel)](proxyOption& o) { o.TunnelForAPI = tunnel; };
}

const std::vector<std::string>& ProxyTypes() {
  static const std::vector<std::string> types = {
      "ss",     "ssr",     "snell",     "socks5",      "http",    "gost-relay", "anytls", "vless",
      "vmess",  "trojan",  "sudoku",    "hysteria",    "hysteria2", "tuic",     "masque", "trusttunnel",
      "openvpn", "wireguard", "tailscale", "ssh",        "mieru",   "direct",     "dns",    "reject"};
  return types;
}

std::pair<ProxyPtr, Error> ParseProxy(const structure::Value& mapping, const std::vector<ProxyOption>& options) {
  const structure::Value* tv = mapping.Find("type");
  if (!tv || !tv->IsString()) return {nullptr, Error::New("missing type")};
  const std::string type = tv->AsString();

  proxyOption po;
  for (const auto& o : options) o(po);
  outbound::BasicOption basic;
  basic.DialerForAPI = po.DialerForAPI;
  basic.TunnelForAPI = po.TunnelForAPI;
  basic.ProviderName = po.ProviderName;

  const auto& types = ProxyTypes();
  if (std::find(types.begin(), types.end(), type) == types.end())
    return {nullptr, Errorf("unsupport proxy type: %s", type)};

  auto [out, err] = BuildOutbound(type, mapping, basic);
  if (err) return {nullptr, err};

  if (const structure::Value* mux = mapping.Find("smux"); mux && mux->IsMap()) {
    outbound::SingMuxOption mo;
    if (Error e = ProxyDecoder().Decode(*mux, mo)) return {nullptr, e};
    if (mo.Enabled) {
      auto [wrapped, merr] = outbound::NewSingMux(mo, out);
      if (merr) return {nullptr, merr};
      out = wrapped;
    }
  }

  auto closer = outbound::NewAutoCloseProxyAdapter(std::move(out));
  return {NewProxy(std::move(closer)), {}};
}

}  // namespace ostrel::adapter
