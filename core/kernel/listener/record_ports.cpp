// The classic Shadowsocks, VMess and TUIC inbounds: each kept while its
// record's JSON text stays the same.
#include <mutex>

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"
#include "core/kernel/listener/tuic/tuic.hpp"
#include "core/kernel/listener/vmess/vmess.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener {
namespace {

struct RecordSlots {
  std::mutex ssMu, vmessMu, tuicMu;
  shadowsocks::ListenerPtr ss;
  std::shared_ptr<vmess::Listener> vmess;
  std::shared_ptr<tuic::Listener> tuic;
  ::ostrel::config::TuicServer tuicRunning;  // the record tuic was started with
  ::ostrel::config::TuicServer tuicLast = ZeroTuicServer();
};
RecordSlots& recordSlots() {
  static RecordSlots s;
  return s;
}

template <class P>
void CloseRecordSlot(P& p) {
  if (p) {
    (void)p->Close();
    p.reset();
  }
}

template <class L>
void LogAddresses(FormatString<std::string> line, const L& l) {
  for (const auto& a : l.AddrList()) log::Infoln(line, a.String());
}

shadowsocks::ShadowsocksServer SSRecord(const std::string& text) {
  shadowsocks::ShadowsocksServer r;
  auto [u, err] = shadowsocks::ParseSSURL(text);
  if (err) return r;
  r.Enable = !text.empty();
  r.Listen = u.addr;
  r.Password = u.password;
  r.Cipher = u.cipher;
  r.Udp = true;
  return r;
}

vmess::VmessServer VmessRecord(const std::string& text) {
  vmess::VmessServer r;
  auto [u, err] = vmess::ParseVmessURL(text);
  if (err) return r;
  r.Enable = !text.empty();
  r.Listen = u.host;
  r.Users = {{u.username, u.password, 1}};
  return r;
}

std::string TuicText(const ::ostrel::config::TuicServer& r) { return structure::MarshalJSON(r).dump(); }

errors::Result<tuic::TuicServer> TuicListenerRecord(const ::ostrel::config::TuicServer& r) {
  tuic::TuicServer ts;
  ts.Enable = r.Enable;
  ts.Listen = r.Listen;
  ts.Token = r.Token;
  ts.Users = r.Users;
  ts.Certificate = r.Certificate;
  ts.PrivateKey = r.PrivateKey;
  ts.ClientAuthType = r.ClientAuthType;
  ts.ClientAuthCert = r.ClientAuthCert;
  ts.EchKey = r.EchKey;
  ts.CongestionController = r.CongestionController;
  ts.MaxIdleTime = static_cast<int>(r.MaxIdleTime);
  ts.AuthenticationTimeout = static_cast<int>(r.AuthenticationTimeout);
  ts.ALPN = r.ALPN;
  ts.MaxUdpRelayPacketSize = static_cast<int>(r.MaxUdpRelayPacketSize);
  ts.MaxDatagramFrameSize = static_cast<int>(r.MaxDatagramFrameSize);
  ts.CWND = static_cast<int>(r.CWND);
  ts.BBRProfile = r.BBRProfile;
  if (!r.MuxOption.IsNull()) {
    structure::DecoderOptions opts;
    opts.TagKey = "inbound";
    opts.WeakTyping = true;
    if (Error e = structure::NewDecoder(opts).Decode(r.MuxOption, ts.MuxOption)) return {{}, e};
  }
  return {std::move(ts), {}};
}

}  // namespace

::ostrel::config::TuicServer ZeroTuicServer() {
  ::ostrel::config::TuicServer r;
  r.MaxIdleTime = 0;
  r.AuthenticationTimeout = 0;
  r.ALPN.clear();
  r.MaxUdpRelayPacketSize = 0;
  return r;
}

void ReCreateShadowSocks(const std::string& text, constant::TunnelPtr tunnel) {
  auto& s = recordSlots();
  std::lock_guard lk(s.ssMu);
  shadowsocks::ShadowsocksServer record = SSRecord(text);
  if (s.ss) {
    if (s.ss->Config().String() == record.String()) return;
    CloseRecordSlot(s.ss);
  }
  if (!record.Enable) return;
  auto [l, err] = shadowsocks::Listener::New(record, std::move(tunnel));
  if (err) {
    log::Errorln("Start ShadowSocks server error: %s", err);
    return;
  }
  s.ss = l;
  LogAddresses("ShadowSocks proxy listening at: %s", *l);
}

void ReCreateVmess(const std::string& text, constant::TunnelPtr tunnel) {
  auto& s = recordSlots();
  std::lock_guard lk(s.vmessMu);
  vmess::VmessServer record = VmessRecord(text);
  if (s.vmess) {
    if (s.vmess->Config() == record.String()) return;
    CloseRecordSlot(s.vmess);
  }
  if (!record.Enable) return;
  auto [l, err] = vmess::Listener::New(std::move(tunnel), {}, record);
  if (err) {
    log::Errorln("Start Vmess server error: %s", err);
    return;
  }
  s.vmess = l;
  LogAddresses("Vmess proxy listening at: %s", *l);
}

void ReCreateTuic(const ::ostrel::config::TuicServer& record, constant::TunnelPtr tunnel) {
  auto& s = recordSlots();
  std::lock_guard lk(s.tuicMu);
  s.tuicLast = record;
  if (s.tuic) {
    if (TuicText(s.tuicRunning) == TuicText(record)) return;
    CloseRecordSlot(s.tuic);
  }
  if (!record.Enable) return;
  auto [ts, recordErr] = TuicListenerRecord(record);
  if (recordErr) {
    log::Errorln("Start Tuic server error: %s", recordErr);
    return;
  }
  auto [l, err] = tuic::Listener::New(std::move(ts), std::move(tunnel), {});
  if (err) {
    log::Errorln("Start Tuic server error: %s", err);
    return;
  }
  s.tuic = l;
  s.tuicRunning = record;
  LogAddresses("Tuic proxy listening at: %s", *l);
}

::ostrel::config::TuicServer GetTuicConf() {
  auto& s = recordSlots();
  std::lock_guard lk(s.tuicMu);
  return s.tuic ? s.tuicRunning : ZeroTuicServer();
}

::ostrel::config::TuicServer LastTuicConf() {
  auto& s = recordSlots();
  std::lock_guard lk(s.tuicMu);
  return s.tuicLast;
}

void recordPorts(Ports& p) {
  auto& s = recordSlots();
  {
    std::lock_guard lk(s.ssMu);
    if (s.ss) p.ShadowSocksConfig = s.ss->Config().String();
  }
  std::lock_guard lk(s.vmessMu);
  if (s.vmess) p.VmessConfig = s.vmess->Config();
}

void closeRecordListeners() {
  auto& s = recordSlots();
  {
    std::lock_guard lk(s.ssMu);
    CloseRecordSlot(s.ss);
  }
  {
    std::lock_guard lk(s.vmessMu);
    CloseRecordSlot(s.vmess);
  }
  std::lock_guard lk(s.tuicMu);
  CloseRecordSlot(s.tuic);
}

}  // namespace ostrel::listener
