// What the named stream listeners (VLESS, VMess, Trojan, Shadowsocks) share
// between their option and their server's settings.
#pragma once

#include <memory>
#include <string>

namespace ostrel::listener::inbound {

// The carrier and security settings, copied from a named listener's option
// into its server's settings.
template <class Option, class Server>
void CopyStreamSettings(const Option& o, Server& s) {
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  if (o.RealityConfig) s.RealityConfig = *o.RealityConfig;
  s.MuxOption = o.MuxOption;
}

// The addresses a listener serves, comma-separated; empty before it listens.
template <class L>
std::string JoinAddrList(const std::shared_ptr<L>& l) {
  if (!l) return {};
  std::string out;
  for (const auto& a : l->AddrList()) {
    if (!out.empty()) out += ",";
    out += a.String();
  }
  return out;
}

}  // namespace ostrel::listener::inbound
