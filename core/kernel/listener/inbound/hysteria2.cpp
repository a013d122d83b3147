#include "core/kernel/listener/inbound/hysteria2.hpp"

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/inbound/stream_settings.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::inbound {

OSTREL_DESCRIBE(Hysteria2Option, f) {
  f.Base<BaseOption>("BaseOption", "inbound:,squash");
  f.Field("Users", &Hysteria2Option::Users, "inbound:users,omitempty json:users");
  f.Field("Obfs", &Hysteria2Option::Obfs, "inbound:obfs,omitempty json:obfs");
  f.Field("ObfsPassword", &Hysteria2Option::ObfsPassword, "inbound:obfs-password,omitempty json:obfs-password");
  f.Field("ObfsMinPacketSize", &Hysteria2Option::ObfsMinPacketSize,
          "inbound:obfs-min-packet-size,omitempty json:obfs-min-packet-size");
  f.Field("ObfsMaxPacketSize", &Hysteria2Option::ObfsMaxPacketSize,
          "inbound:obfs-max-packet-size,omitempty json:obfs-max-packet-size");
  f.Field("Certificate", &Hysteria2Option::Certificate, "inbound:certificate json:certificate");
  f.Field("PrivateKey", &Hysteria2Option::PrivateKey, "inbound:private-key json:private-key");
  f.Field("ClientAuthType", &Hysteria2Option::ClientAuthType, "inbound:client-auth-type,omitempty json:client-auth-type");
  f.Field("ClientAuthCert", &Hysteria2Option::ClientAuthCert, "inbound:client-auth-cert,omitempty json:client-auth-cert");
  f.Field("EchKey", &Hysteria2Option::EchKey, "inbound:ech-key,omitempty json:ech-key");
  f.Field("MaxIdleTime", &Hysteria2Option::MaxIdleTime, "inbound:max-idle-time,omitempty json:max-idle-time");
  f.Field("ALPN", &Hysteria2Option::ALPN, "inbound:alpn,omitempty json:alpn");
  f.Field("Up", &Hysteria2Option::Up, "inbound:up,omitempty json:up");
  f.Field("Down", &Hysteria2Option::Down, "inbound:down,omitempty json:down");
  f.Field("IgnoreClientBandwidth", &Hysteria2Option::IgnoreClientBandwidth,
          "inbound:ignore-client-bandwidth,omitempty json:ignore-client-bandwidth");
  f.Field("Masquerade", &Hysteria2Option::Masquerade, "inbound:masquerade,omitempty json:masquerade");
  f.Field("CWND", &Hysteria2Option::CWND, "inbound:cwnd,omitempty json:cwnd");
  f.Field("BBRProfile", &Hysteria2Option::BBRProfile, "inbound:bbr-profile,omitempty json:bbr-profile");
  f.Field("UdpMTU", &Hysteria2Option::UdpMTU, "inbound:udp-mtu,omitempty json:udp-mtu");
  f.Field("MuxOption", &Hysteria2Option::MuxOption, "inbound:mux-option,omitempty json:mux-option");
  f.Field("RealmOpts", &Hysteria2Option::RealmOpts, "inbound:realm-opts,omitempty json:realm-opts");
  f.Field("InitialStreamReceiveWindow", &Hysteria2Option::InitialStreamReceiveWindow,
          "inbound:initial-stream-receive-window,omitempty json:initial-stream-receive-window");
  f.Field("MaxStreamReceiveWindow", &Hysteria2Option::MaxStreamReceiveWindow,
          "inbound:max-stream-receive-window,omitempty json:max-stream-receive-window");
  f.Field("InitialConnectionReceiveWindow", &Hysteria2Option::InitialConnectionReceiveWindow,
          "inbound:initial-connection-receive-window,omitempty json:initial-connection-receive-window");
  f.Field("MaxConnectionReceiveWindow", &Hysteria2Option::MaxConnectionReceiveWindow,
          "inbound:max-connection-receive-window,omitempty json:max-connection-receive-window");
}

std::string Hysteria2Option::optionToString() const { return structure::MarshalJSON(*this).dump(); }

Hysteria2::~Hysteria2() { (void)Close(); }

std::string Hysteria2::Address() const { return JoinAddrList(l_); }

Error Hysteria2::Listen(constant::TunnelPtr tunnel) {
  const auto& o = *option_;
  hysteria2::Hysteria2Server s;
  s.Enable = true;
  s.Listen = base_.RawAddress();
  s.Users = o.Users;
  s.Obfs = o.Obfs;
  s.ObfsPassword = o.ObfsPassword;
  s.ObfsMinPacketSize = o.ObfsMinPacketSize;
  s.ObfsMaxPacketSize = o.ObfsMaxPacketSize;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.MaxIdleTime = o.MaxIdleTime;
  s.ALPN = o.ALPN;
  s.Up = o.Up;
  s.Down = o.Down;
  s.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
  s.Masquerade = o.Masquerade;
  s.CWND = o.CWND;
  s.BBRProfile = o.BBRProfile;
  s.UdpMTU = o.UdpMTU;
  s.MuxOption = o.MuxOption;
  s.RealmOpts = o.RealmOpts;
  s.InitialStreamReceiveWindow = o.InitialStreamReceiveWindow;
  s.MaxStreamReceiveWindow = o.MaxStreamReceiveWindow;
  s.InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow;
  s.MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow;
  auto [l, err] = hysteria2::Listener::New(std::move(s), std::move(tunnel), base_.AdditionList());
  if (err) return err;
  l_ = std::move(l);
  log::Infoln("Hysteria2[%s] proxy listening at: %s", base_.Name(), Address());
  return {};
}

Error Hysteria2::Close() {
  if (!l_) return {};
  return l_->Close();
}

errors::Result<std::shared_ptr<Hysteria2>> NewHysteria2(std::shared_ptr<Hysteria2Option> option) {
  auto [base, err] = NewBase(option);
  if (err) return {nullptr, err};
  return {std::make_shared<Hysteria2>(std::move(base), option), {}};
}

}  // namespace ostrel::listener::inbound
