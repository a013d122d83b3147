// The port manager of the classic ports (`port`, `socks-port`, `redir-port`,
// `tproxy-port`, `mixed-port`, `ss-config`, `vmess-config`, `tuic-server`,
// `tun`), of the named listeners and the fixed-target tunnels, and the
// factory of named listeners.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/config/general.hpp"
#include "core/kernel/config/raw_config.hpp"
#include "core/kernel/constant/listener.hpp"

namespace ostrel::listener {

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  nlohmann::ordered_json AsJSON() const;
};

// What an apply will bring the classic ports and named listeners to.
struct ListenPlan {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  bool AllowLan = false;
  std::string BindAddress = "*";
  std::map<std::string, constant::InboundListenerPtr> Listeners;
  // The classic Shadowsocks, VMess and TUIC settings; empty or disabled
  // ones are not looked at.
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  config::TuicServer TuicServer;
  // What the listeners' probes are given (Probe of InboundListener).
  constant::TunnelPtr Tunnel;
};

// The classic ports, the named listeners and the fixed-target tunnels of
// one kernel. The hub owns the running one; tests build their own. Each
// method may be called from any thread. Destruction closes all it holds.
class PortManager {
 public:
  PortManager();
  ~PortManager();
  PortManager(const PortManager&) = delete;
  PortManager& operator=(const PortManager&) = delete;

  void SetAllowLan(bool on);
  bool AllowLan() const;
  void SetBindAddress(std::string host);
  std::string BindAddress() const;

  // Each brings one classic port in line with the setting: an unchanged
  // address keeps the running listener (and its connections), port 0 stops
  // it. A port that cannot open leaves a running listener as it is and is
  // answered with the key, the port and the system's error ("mixed-port
  // 7890: listen tcp 127.0.0.1:7890: bind: address already in use").
  // Outcomes are logged.
  Error ReCreateHTTP(int port, constant::TunnelPtr tunnel);
  Error ReCreateSocks(int port, constant::TunnelPtr tunnel);
  Error ReCreateRedir(int port, constant::TunnelPtr tunnel);
  Error ReCreateTProxy(int port, constant::TunnelPtr tunnel);
  Error ReCreateMixed(int port, constant::TunnelPtr tunnel);

  // The classic Shadowsocks and VMess inbounds from their URL texts
  // ("ss://method:password@host:port", "vmess://user:uuid@host:port") and
  // the classic TUIC server from its record. An equal record keeps the
  // running inbound; an empty or unreadable text, or enable off, stops it. A
  // failure keeps the running inbound and is answered with the key and the
  // error.
  Error ReCreateShadowSocks(const std::string& text, constant::TunnelPtr tunnel);
  Error ReCreateVmess(const std::string& text, constant::TunnelPtr tunnel);
  Error ReCreateTuic(const config::TuicServer& record, constant::TunnelPtr tunnel);
  // The running TUIC server's record, else a disabled all-zero one.
  config::TuicServer GetTuicConf() const;
  // The record the latest ReCreateTuic was given (the base of a patch).
  config::TuicServer LastTuicConf() const;

  // Brings the classic TUN device in line with its settings: equal settings
  // keep the running device, anything else replaces or stops it. A device
  // that cannot open puts the one before back and is answered with "tun: "
  // and the error.
  Error ReCreateTun(config::Tun settings, constant::TunnelPtr tunnel);
  // The TUN settings in force: the running device's, else the last given.
  config::Tun GetTunConf() const;
  void CloseTun();

  Ports GetPorts() const;
  // Closes every classic port; named listeners and tunnels keep running.
  void StopListener();
  void Cleanup();

  // Starts the listeners whose configuration is new or changed, keeps those
  // that are equal, and with dropOld closes those no longer named. A changed
  // listener that cannot open keeps the running one; the failures are
  // answered as "listener NAME: error", joined by "; ".
  Error PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                              constant::TunnelPtr tunnel, bool dropOld);
  // The running named listeners by name.
  std::map<std::string, constant::InboundListenerPtr> GetInboundListeners() const;

  // Whether every new address of plan can be listened on, looked at before
  // an apply switches anything: a classic port or named listener whose
  // address changes has its sockets bound once and closed again, and each
  // new or changed named listener and classic record is opened once on
  // port 0 and closed again, so that its certificates, keys and other
  // settings are tried too. A port one
  // of the running listeners holds is left to the re-creation, where the
  // running one steps aside. The failures as the re-creation would answer
  // them ("mixed-port 7890: listen tcp 127.0.0.1:7890: bind: address already
  // in use", "listener NAME: ..."), joined by "; ".
  Error CheckOpen(const ListenPlan& plan) const;

  // Brings the fixed-target tunnels in line with the configuration.
  void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::TunnelPtr tunnel);
  // "tcp"/"udp" and bound address of each running tunnel forwarder, in the
  // order of the tables (for the control interface and tests).
  std::vector<std::pair<std::string, std::string>> TunnelAddresses() const;

 private:
  struct Slots;  // port_slots.hpp
  std::string CurrentAddr(int port) const;
  void RecordPorts(Ports& p) const;
  // CheckOpen's look at the classic Shadowsocks, VMess and TUIC records of
  // plan that differ from the running ones: a port in ours or held by a
  // running record is left to the re-creation.
  void CheckRecordsOpen(const ListenPlan& plan, std::set<int> ours, std::vector<std::string>& failures) const;
  void CloseRecordListeners();

  std::unique_ptr<Slots> slots_;
};

config::TuicServer ZeroTuicServer();

std::string genAddr(std::string_view host, int port, bool allowLan);
bool portIsZero(std::string_view address);
// Whether two listen texts ("host:port", several joined by ",") name a port
// in common, where the running listener may stand in the way of a new one.
bool sharePort(std::string_view a, std::string_view b);

// One `listeners` entry to a typed listener, not yet listening.
errors::Result<constant::InboundListenerPtr> ParseListener(const structure::Value& mapping);
// Every listener type keyword ParseListener knows, in table order.
const std::vector<std::string>& ListenerTypes();

}  // namespace ostrel::listener
