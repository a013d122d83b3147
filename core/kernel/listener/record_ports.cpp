// The classic Shadowsocks, VMess and TUIC inbounds: each kept while its
// record's JSON text stays the same.
#include <functional>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/port_slots.hpp"
#include "core/kernel/listener/replace.hpp"
#include "core/kernel/listener/shadowsocks/shadowsocks.hpp"
#include "core/kernel/listener/tuic/tuic.hpp"
#include "core/kernel/listener/vmess/vmess.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener {
namespace {

// One line is logged per socket, so a listener bound to several addresses, or to TCP and UDP on
// one address, logs several lines.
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
  r.UDP = true;
  return r;
}

// The user name and password of the URL become the record's single user and its host part the
// listen address. As with SSRecord, an empty text leaves the record disabled.
vmess::VmessServer VmessRecord(const std::string& text) {
  vmess::VmessServer r;
  auto [u, err] = vmess::ParseVmessURL(text);
  if (err) return r;
  r.Enable = !text.empty();
  r.Listen = u.host;
  r.Users = {{u.username, u.password, 1}};
  return r;
}

// Records are compared through this text, so nested options such as MuxOption count in the
// comparison too.
std::string TuicText(const config::TuicServer& r) { return structure::AsJSON(r).dump(); }

// Turns the configuration's record into the one the listener takes. Only the decoding of MuxOption
// can fail, and then the half-filled record is dropped in favour of an empty one with the error.
errors::Result<tuic::TuicServer> TuicListenerRecord(const config::TuicServer& r) {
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
  // A null MuxOption skips the decoder and leaves the listener record's own default in place.
  if (!r.MuxOption.IsNull()) {
    structure::DecoderOptions opts;
    opts.TagKey = "inbound";
    opts.WeakTyping = true;
    if (Error e = structure::NewDecoder(opts).Decode(r.MuxOption, ts.MuxOption)) return {{}, e};
  }
  return {std::move(ts), {}};
}

}  // namespace

// What GetTuicConf answers while no server runs. The fields reset here lose whatever a newly made
// record starts with, so the answer does not look like a configured server.
config::TuicServer ZeroTuicServer() {
  config::TuicServer r;
  r.MaxIdleTime = 0;
  r.AuthenticationTimeout = 0;
  r.ALPN.clear();
  r.MaxUdpRelayPacketSize = 0;
  return r;
}

namespace {

// Replace with the record's failure logged and answered with its key.
template <class P, class Open, class Reopen>
Error ReplaceRecord(P& slot, bool onPort, std::string_view key, FormatString<Error> errorLine, Open open,
                    Reopen reopen) {
  // After an error the slot holds the old listener, a reopened copy of it, or nothing if the
  // reopening failed as well; callers must not assume it is filled.
  Error err = Replace(slot, onPort, open, reopen);
  if (!err) return {};
  log::Errorln(errorLine, err);
  return Errorf("%s: %w", std::string(key), err);
}

}  // namespace

// The lock is held from the comparison to the swap, so two reloads cannot both decide on the same
// old listener. An unchanged record returns early and leaves its connections alone; a disabled one
// closes the slot and counts as success.
Error PortManager::ReCreateShadowSocks(const std::string& text, constant::TunnelPtr tunnel) {
  auto& s = slots_->records;
  std::lock_guard lk(s.ssMu);
  shadowsocks::ShadowsocksServer record = SSRecord(text);
  if (s.ss && s.ss->Config() == record) return {};
  if (!record.Enable) {
    CloseSlot(s.ss);
    return {};
  }
  // A copy, not a reference: Replace may close and reset the slot before the reopen lambda needs
  // the old record.
  const shadowsocks::ShadowsocksServer before = s.ss ? s.ss->Config() : shadowsocks::ShadowsocksServer();
  Error err = ReplaceRecord(
      s.ss, s.ss && sharePort(before.Listen, record.Listen), "ss-config", "Start ShadowSocks server error: %s",
      [&] { return shadowsocks::Listener::New(record, tunnel); },
      [&] { return shadowsocks::Listener::New(before, tunnel); });
  // The slot is read only after success, because a failed replacement can leave it empty.
  if (!err) LogAddresses("ShadowSocks proxy listening at: %s", *s.ss);
  return err;
}

// Same course as ReCreateShadowSocks, except that this listener reports its configuration as text.
// The structured record is therefore kept beside it in vmessRunning, which supplies the old listen
// address and the record to reopen.
Error PortManager::ReCreateVmess(const std::string& text, constant::TunnelPtr tunnel) {
  auto& s = slots_->records;
  std::lock_guard lk(s.vmessMu);
  vmess::VmessServer record = VmessRecord(text);
  if (s.vmess && s.vmess->Config() == record.String()) return {};
  if (!record.Enable) {
    CloseSlot(s.vmess);
    return {};
  }
  const vmess::VmessServer before = s.vmessRunning;
  Error err = ReplaceRecord(
      s.vmess, s.vmess && sharePort(before.Listen, record.Listen), "vmess-config", "Start Vmess server error: %s",
      [&] { return vmess::Listener::New(tunnel, {}, record); },
      [&] { return vmess::Listener::New(tunnel, {}, before); });
  if (err) return err;
  // Updated only once the new listener is in the slot, so after a failure vmessRunning still
  // describes the listener that was kept or reopened.
  s.vmessRunning = record;
  LogAddresses("Vmess proxy listening at: %s", *s.vmess);
  return {};
}

// Stores the requested record first, then opens, replaces or closes the server. tuicLast thus
// holds the last request even when it failed, while tuicRunning holds the last record that opened.
Error PortManager::ReCreateTuic(const config::TuicServer& record, constant::TunnelPtr tunnel) {
  auto& s = slots_->records;
  std::lock_guard lk(s.tuicMu);
  s.tuicLast = record;
  if (s.tuic && TuicText(s.tuicRunning) == TuicText(record)) return {};
  if (!record.Enable) {
    CloseSlot(s.tuic);
    return {};
  }
  // Converted once before Replace is reached: on a shared port, Replace would close the old server
  // before trying again, and a record that cannot be decoded would interrupt it for nothing.
  auto [ts, recordErr] = TuicListenerRecord(record);
  if (recordErr) {
    // An unreadable record opens nothing; the running server stays.
    log::Errorln("Start Tuic server error: %s", recordErr);
    return Errorf("tuic-server: %w", recordErr);
  }
  // Converts on every call because the listener takes the record by move, and Replace may call
  // this twice for the new record and once more for the old one.
  auto open = [&](const config::TuicServer& r) -> errors::Result<std::shared_ptr<tuic::Listener>> {
    auto [t, e] = TuicListenerRecord(r);
    if (e) return e;
    return tuic::Listener::New(std::move(t), tunnel, {});
  };
  const config::TuicServer before = s.tuicRunning;
  Error err = ReplaceRecord(
      s.tuic, s.tuic && sharePort(before.Listen, record.Listen), "tuic-server", "Start Tuic server error: %s", [&] { return open(record); },
      [&] { return open(before); });
  if (err) return err;
  s.tuicRunning = record;
  LogAddresses("Tuic proxy listening at: %s", *s.tuic);
  return {};
}

config::TuicServer PortManager::GetTuicConf() const {
  auto& s = slots_->records;
  std::lock_guard lk(s.tuicMu);
  // tuicRunning is not cleared when the server closes, so the slot decides whether it still
  // applies.
  return s.tuic ? s.tuicRunning : ZeroTuicServer();
}

config::TuicServer PortManager::LastTuicConf() const {
  auto& s = slots_->records;
  std::lock_guard lk(s.tuicMu);
  return s.tuicLast;
}

// Fills in only the entries whose listener is running; the others keep what the caller put there.
void PortManager::RecordPorts(Ports& p) const {
  auto& s = slots_->records;
  {
    // This lock ends with its block, so the Shadowsocks and Vmess locks are not held together.
    std::lock_guard lk(s.ssMu);
    if (s.ss) p.ShadowSocksConfig = s.ss->Config().String();
  }
  std::lock_guard lk(s.vmessMu);
  if (s.vmess) p.VmessConfig = s.vmess->Config();
}

namespace {

// One record that the plan would newly open, with what is needed to test it after the slot locks
// are released. The listen text may name several addresses, and networks lists the protocols to
// try on each.
struct RecordListen {
  std::string key;
  std::vector<std::string> networks;
  std::string listen;
  // Opens the record on the address given and closes it again.
  std::function<Error(const std::string&)> probe;
};

// The record's first listen host on port 0, where its probe opens.
std::string ProbeAddress(const std::string& listen) {
  const auto addresses = inbound::SplitListenAddresses(listen);
  if (addresses.empty()) return listen;
  auto [hp, err] = net::SplitHostPort(addresses.front());
  return err ? addresses.front() : net::JoinHostPort(hp.host, 0);
}

template <class L>
Error CloseProbe(errors::Result<L> opened) {
  // Only the outcome matters to a probe, so a listener that did open is closed at once.
  if (opened.err()) return opened.err();
  opened.value()->Close();
  return {};
}

// Gives 0 for an address that cannot be read as well as for a real port 0; CheckRecordsOpen skips
// the bind test for both.
int ListenPortOf(const std::string& address) {
  auto [hp, err] = net::SplitHostPort(address);
  std::uint16_t port = 0;
  if (!err && net::ParsePort(hp.port, port)) return port;
  return 0;
}

}  // namespace

// A dry run of the plan that leaves the slots as they are. It collects the running listen
// addresses and the records that would change, then tests each changed record in two stages: a
// bind test on its real addresses, and a full open on port 0. Failures are appended as "key:
// reason". The set ours is a copy, so the ports added here do not reach the caller.
void PortManager::CheckRecordsOpen(const ListenPlan& plan, std::set<int> ours,
                                   std::vector<std::string>& failures) const {
  auto& s = slots_->records;
  std::vector<std::string> running;
  std::vector<RecordListen> next;
  {
    const shadowsocks::ShadowsocksServer record = SSRecord(plan.ShadowSocksConfig);
    std::lock_guard lk(s.ssMu);
    if (s.ss) running.push_back(s.ss->Config().Listen);
    if (record.Enable && !(s.ss && s.ss->Config() == record))
      next.push_back({"ss-config", {"tcp", "udp"}, record.Listen, [record, t = plan.Tunnel](const std::string& at) {
                        shadowsocks::ShadowsocksServer r = record;
                        r.Listen = at;
                        return CloseProbe(shadowsocks::Listener::New(r, t));
                      }});
  }
  {
    const vmess::VmessServer record = VmessRecord(plan.VmessConfig);
    std::lock_guard lk(s.vmessMu);
    if (s.vmess) running.push_back(s.vmessRunning.Listen);
    if (record.Enable && !(s.vmess && s.vmess->Config() == record.String()))
      next.push_back({"vmess-config", {"tcp"}, record.Listen, [record, t = plan.Tunnel](const std::string& at) {
                        vmess::VmessServer r = record;
                        r.Listen = at;
                        return CloseProbe(vmess::Listener::New(t, {}, r));
                      }});
  }
  {
    // A disabled record is not decoded, so leftover bad options in it cannot fail the check.
    auto [record, recordErr] = plan.TuicServer.Enable ? TuicListenerRecord(plan.TuicServer)
                                                        : errors::Result<tuic::TuicServer>{};
    std::lock_guard lk(s.tuicMu);
    if (s.tuic) running.push_back(s.tuicRunning.Listen);
    if (plan.TuicServer.Enable && !(s.tuic && TuicText(s.tuicRunning) == TuicText(plan.TuicServer))) {
      // An unreadable record would open nothing.
      if (recordErr) failures.push_back(Sprintf("tuic-server: %s", recordErr.Text()));
      else
        next.push_back({"tuic-server", {"udp"}, plan.TuicServer.Listen, [record, t = plan.Tunnel](const std::string& at) {
                          tuic::TuicServer r = record;
                          r.Listen = at;
                          return CloseProbe(tuic::Listener::New(std::move(r), t, {}));
                        }});
    }
  }
  // Ports our own listeners hold would fail a bind test although the reload can take them over.
  // With 8388 running and "8388, 9000" planned, only 9000 is bind-tested.
  for (const std::string& listen : running)
    for (const std::string& a : inbound::SplitListenAddresses(listen)) ours.insert(ListenPortOf(a));
  for (const RecordListen& r : next) {
    Error e;
    for (const std::string& address : inbound::SplitListenAddresses(r.listen)) {
      const int port = ListenPortOf(address);
      if (port == 0 || ours.contains(port)) continue;
      // The first error is kept and the remaining networks are skipped, so a record reports one
      // reason.
      for (const std::string& network : r.networks)
        if (!e) e = inbound::ProbeListen(network, address);
      if (e) break;
    }
    if (!e) {
      // The mute lasts until the end of this block and so covers just the trial open.
      log::ThreadMute quiet;
      e = r.probe(ProbeAddress(r.listen));
    }
    if (e) failures.push_back(Sprintf("%s: %s", r.key, e.Text()));
  }
}

// Each listener is closed under its own lock. With the slots empty, a later ReCreate call with the
// same record opens it again instead of taking it for unchanged.
void PortManager::CloseRecordListeners() {
  auto& s = slots_->records;
  {
    std::lock_guard lk(s.ssMu);
    CloseSlot(s.ss);
  }
  {
    std::lock_guard lk(s.vmessMu);
    CloseSlot(s.vmess);
  }
  std::lock_guard lk(s.tuicMu);
  CloseSlot(s.tuic);
}

}  // namespace ostrel::listener
