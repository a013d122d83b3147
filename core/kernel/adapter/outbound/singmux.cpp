#include "core/kernel/adapter/outbound/singmux.hpp"

#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(BrutalOption, f) {
  f.Field("Enabled", &BrutalOption::Enabled, "proxy:enabled");
  f.Field("Up", &BrutalOption::Up, "proxy:up,omitempty");
  f.Field("Down", &BrutalOption::Down, "proxy:down,omitempty");
}

OSTREL_DESCRIBE(SingMuxOption, f) {
  f.Field("Enabled", &SingMuxOption::Enabled, "proxy:enabled");
  f.Field("Protocol", &SingMuxOption::Protocol, "proxy:protocol,omitempty");
  f.Field("MaxConnections", &SingMuxOption::MaxConnections, "proxy:max-connections,omitempty");
  f.Field("MinStreams", &SingMuxOption::MinStreams, "proxy:min-streams,omitempty");
  f.Field("MaxStreams", &SingMuxOption::MaxStreams, "proxy:max-streams,omitempty");
  f.Field("Padding", &SingMuxOption::Padding, "proxy:padding,omitempty");
  f.Field("Statistic", &SingMuxOption::Statistic, "proxy:statistic,omitempty");
  f.Field("OnlyTcp", &SingMuxOption::OnlyTcp, "proxy:only-tcp,omitempty");
  f.Field("BrutalOpts", &SingMuxOption::BrutalOpts, "proxy:brutal-opts,omitempty");
}

errors::Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr) {
  const std::string& p = option.Protocol;
  if (!p.empty() && p != "smux" && p != "yamux" && p != "h2mux") return {nullptr, Error::New("unknown protocol: " + p)};
  return {nullptr, Error::New("smux: the stream multiplexer is not available yet")};
}

}  // namespace ostrel::outbound
