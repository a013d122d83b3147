/*
 * Opens, moves and closes the listeners of a PortManager: the classic ports, the named listeners
 * and the tunnels. A classic port goes from CurrentAddr to a ReCreate call, which does nothing
 * when the address is unchanged, closes on port 0 and otherwise swaps through Replace.
 * ParseListener builds a named listener from its entry without opening it; PatchInboundListeners
 * opens it later. The state lives in slots_ under several mutexes, each held while the sockets it
 * guards are opened or closed.
 */
#include "core/kernel/listener/listener.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/http/proxy.hpp"
#include "core/kernel/listener/inbound/hysteria2.hpp"
#include "core/kernel/listener/inbound/hysteria2_realm.hpp"
#include "core/kernel/listener/inbound/named.hpp"
#include "core/kernel/listener/inbound/shadowsocks.hpp"
#include "core/kernel/listener/inbound/anytls.hpp"
#include "core/kernel/listener/inbound/mieru.hpp"
#include "core/kernel/listener/inbound/trusttunnel.hpp"
#include "core/kernel/listener/inbound/sudoku.hpp"
#include "core/kernel/listener/inbound/snell.hpp"
#include "core/kernel/listener/inbound/trojan.hpp"
#include "core/kernel/listener/inbound/tuic.hpp"
#include "core/kernel/listener/inbound/tun.hpp"
#include "core/kernel/listener/inbound/vless.hpp"
#include "core/kernel/listener/inbound/vmess.hpp"
#include "core/kernel/listener/mixed/mixed.hpp"
#include "core/kernel/listener/port_slots.hpp"
#include "core/kernel/listener/redir/redir.hpp"
#include "core/kernel/listener/replace.hpp"
#include "core/kernel/listener/socks/socks.hpp"
#include "core/kernel/listener/tproxy/tproxy.hpp"
#include "core/kernel/listener/tunnel/tunnel.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener {

namespace {

using slots::PairSlot;


// Classic ports share the default credential store. The UDP associations are created only for a
// pair, which passes one object to both halves.
settings::AuthServer ClassicServer(const std::string& addr, bool withUdp) {
  settings::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = addr;
  cfg.AuthStore = auth::DefaultAuthStore();
  if (withUdp) cfg.Associations = std::make_shared<auth::Associations>();
  return cfg;
}

// The UDP half of a pair opens where the TCP half is bound.
std::string UdpAddrFor(const std::string& addr, const std::string& bound) {
  auto [listen, listenErr] = net::SplitHostPort(addr);
  if (listenErr || listen.port != "0") return addr;
  auto [at, boundErr] = net::SplitHostPort(bound);
  std::uint16_t port = 0;
  if (!boundErr && net::ParsePort(at.port, port)) return net::JoinHostPort(listen.host, port);
  return addr;
}

// Returns 0 for text that does not parse, the same as for port 0, so callers read 0 as no port.
int PortOf(const std::string& bound) {
  auto [hp, err] = net::SplitHostPort(bound);
  std::uint16_t port = 0;
  if (!err && net::ParsePort(hp.port, port)) return port;
  return 0;
}

// The reply of a classic port that could not open, naming its key and port:
// "mixed-port 7890: listen tcp 127.0.0.1:7890: bind: address already in use".
Error PortError(std::string_view key, int port, const Error& err) {
  return Errorf("%s %d: %w", std::string(key), port, err);
}

// The failures of one re-creation as one error, "; " between them.
Error JoinFailures(const std::vector<std::string>& failures) {
  if (failures.empty()) return {};
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
  return Error::New(std::move(text));
}

// True when the running listener's port is the wanted one: then its own
// socket may be what keeps the new one from binding.
template <class P>
bool OnPort(const P& running, int port) {
  return running && PortOf(running->Address()) == port;
}

template <class NewTcp>
errors::Result<PairSlot> OpenPair(const std::string& addr, const constant::TunnelPtr& tunnel, NewTcp newTcp) {
  // The same cfg serves both halves, so TCP and UDP see one credential store and one set of
  // associations.
  settings::AuthServer cfg = ClassicServer(addr, true);
  auto [t, err] = newTcp(cfg, tunnel);
  if (err) return err;
  auto [u, uerr] = socks::NewUDP(UdpAddrFor(addr, t->Address()), tunnel, socks::UDPAccess{cfg.AuthStore, cfg.Associations});
  if (uerr) {
    // A pair is all or nothing: the TCP half is already bound and would otherwise keep the port.
    t->Close();
    return uerr;
  }
  return {PairSlot{t, u}, {}};
}

// Brings a TCP and UDP pair to addr and leaves the result in slot. The lock is held throughout, so
// two calls for one port run one after the other.
template <class NewTcp>
Error ReCreatePair(std::mutex& mu, PairSlot& slot, const std::string& addr, int port, constant::TunnelPtr tunnel,
                   NewTcp newTcp, std::string_view key, FormatString<std::string> infoLine,
                   FormatString<Error> errorLine) {
  std::lock_guard lk(mu);
  // Both halves must be in place. The UDP address is compared with what UdpAddrFor gives, since
  // OpenPair opened it that way.
  if (slot.tcp && slot.udp && slot.tcp->RawAddress() == addr &&
      slot.udp->RawAddress() == UdpAddrFor(addr, slot.tcp->Address()))
    return {};
  if (portIsZero(addr)) {
    CloseSlot(slot);
    return {};
  }
  // Read before Replace, which may change the slot; the last callback needs it to open the old
  // address again.
  const std::string oldAddr = slot.tcp ? slot.tcp->RawAddress() : std::string();
  Error err = Replace(
      slot, OnPort(slot.tcp, port), [&] { return OpenPair(addr, tunnel, newTcp); },
      [&] { return OpenPair(oldAddr, tunnel, newTcp); });
  if (err) {
    log::Errorln(errorLine, err);
    return PortError(key, port, err);
  }
  log::Infoln(infoLine, slot.tcp->Address());
  return {};
}

template <class Opt, class Ctor>
errors::Result<constant::InboundListenerPtr> Build(const structure::Value& mapping, Ctor ctor) {
  auto option = std::make_shared<Opt>();
  structure::DecoderOptions opts;
  // Selects the "inbound:" part of the tags in the option descriptions.
  opts.TagKey = "inbound";
  opts.WeakTyping = true;
  opts.KeyRewriter = structure::DefaultKeyRewriter;
  if (Error e = structure::NewDecoder(opts).Decode(mapping, *option)) return {nullptr, e};
  auto [l, err] = ctor(option);
  if (err) return {nullptr, err};
  return {l, {}};
}

// Decodes the entry into Opt and builds listener L with New.
template <class Opt, class L, errors::Result<std::shared_ptr<L>> (*New)(std::shared_ptr<Opt>)>
errors::Result<constant::InboundListenerPtr> Make(const structure::Value& mapping) {
  // New is a template argument and not a parameter, so each Make is a plain function whose address
  // fits ListenerFactory.
  return Build<Opt>(mapping, [](std::shared_ptr<Opt> o) { return New(std::move(o)); });
}

using ListenerFactory = errors::Result<constant::InboundListenerPtr> (*)(const structure::Value& mapping);

// Every listener type keyword, one line each: a new protocol adds its line.
struct ListenerType {
  std::string_view name;
  ListenerFactory make;
};
// ParseListener searches this table and ListenerTypes lists it, so one line makes a type both
// known and reported, in the order given here.
const ListenerType kListenerTypes[] = {
    {"http", &Make<inbound::HTTPOption, inbound::HTTP, inbound::NewHTTP>},
    {"socks", &Make<inbound::SocksOption, inbound::Socks, inbound::NewSocks>},
    {"mixed", &Make<inbound::MixedOption, inbound::Mixed, inbound::NewMixed>},
    {"redir", &Make<inbound::RedirOption, inbound::Redir, inbound::NewRedir>},
    {"tproxy", &Make<inbound::TProxyOption, inbound::TProxy, inbound::NewTProxy>},
    {"tunnel", &Make<inbound::TunnelOption, inbound::Tunnel, inbound::NewTunnel>},
    {"tun", &Make<inbound::TunOption, inbound::Tun, inbound::NewTun>},
    {"vmess", &Make<inbound::VmessOption, inbound::Vmess, inbound::NewVmess>},
    {"hysteria2", &Make<inbound::Hysteria2Option, inbound::Hysteria2, inbound::NewHysteria2>},
    {"vless", &Make<inbound::VlessOption, inbound::Vless, inbound::NewVless>},
    {"shadowsocks", &Make<inbound::ShadowSocksOption, inbound::ShadowSocks, inbound::NewShadowSocks>},
    {"trojan", &Make<inbound::TrojanOption, inbound::Trojan, inbound::NewTrojan>},
    {"trusttunnel", &Make<inbound::TrustTunnelOption, inbound::TrustTunnel, inbound::NewTrustTunnel>},
    {"anytls", &Make<inbound::AnyTLSOption, inbound::AnyTLS, inbound::NewAnyTLS>},
    {"sudoku", &Make<inbound::SudokuOption, inbound::Sudoku, inbound::NewSudoku>},
    {"mieru", &Make<inbound::MieruOption, inbound::Mieru, inbound::NewMieru>},
    {"snell", &Make<inbound::SnellOption, inbound::Snell, inbound::NewSnell>},
    {"hysteria2-realm",
     &Make<inbound::Hysteria2RealmServerOption, inbound::Hysteria2RealmServer, inbound::NewHysteria2RealmServer>},
    {"tuic", &Make<inbound::TuicOption, inbound::Tuic, inbound::NewTuic>},
};

}  // namespace

nlohmann::ordered_json Ports::AsJSON() const {
  nlohmann::ordered_json j;
  j["port"] = Port;
  j["socks-port"] = SocksPort;
  j["redir-port"] = RedirPort;
  j["tproxy-port"] = TProxyPort;
  j["mixed-port"] = MixedPort;
  j["ss-config"] = ShadowSocksConfig;
  j["vmess-config"] = VmessConfig;
  return j;
}

PortManager::PortManager() : slots_(std::make_unique<Slots>()) {}

// Closes the rest by asking for nothing: with dropOld and an empty map the named listeners go, and
// with an empty list the tunnels go. The null tunnel is not used, as neither call opens a
// listener.
PortManager::~PortManager() {
  StopListener();
  (void)PatchInboundListeners({}, nullptr, true);  // only closes: nothing to fail
  PatchTunnel({}, nullptr);
}

void PortManager::SetAllowLan(bool on) {
  // Only stores the value. A running listener keeps its address until the next ReCreate call
  // compares it with CurrentAddr.
  std::lock_guard lk(slots_->bind.mu);
  slots_->bind.allowLan = on;
}
bool PortManager::AllowLan() const {
  std::lock_guard lk(slots_->bind.mu);
  return slots_->bind.allowLan;
}
void PortManager::SetBindAddress(std::string host) {
  std::lock_guard lk(slots_->bind.mu);
  slots_->bind.bindAddress = std::move(host);
}
std::string PortManager::BindAddress() const {
  std::lock_guard lk(slots_->bind.mu);
  return slots_->bind.bindAddress;
}

std::string PortManager::CurrentAddr(int port) const {
  // Host and flag are read under one lock. ReCreateHTTP gets here with httpMu held, so code that
  // holds bind.mu must not take httpMu.
  std::lock_guard lk(slots_->bind.mu);
  return genAddr(slots_->bind.bindAddress, port, slots_->bind.allowLan);
}

std::string genAddr(std::string_view host, int port, bool allowLan) {
  if (!allowLan) return "127.0.0.1:" + std::to_string(port);
  if (host == "*") return ":" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

bool portIsZero(std::string_view address) {
  auto [hp, err] = net::SplitHostPort(address);
  // An address that does not parse counts as off, so the ReCreate calls close the port instead of
  // trying to open it.
  if (err) return true;
  return hp.port.empty() || hp.port == "0";
}

bool sharePort(std::string_view a, std::string_view b) {
  auto ports = [](std::string_view text) {
    std::vector<int> out;
    // With <= an empty text, or an empty part after a last comma, still gives one piece. After the
    // last piece from is size() + 1, which ends the loop.
    for (std::size_t from = 0; from <= text.size();) {
      std::size_t comma = text.find(',', from);
      if (comma == std::string_view::npos) comma = text.size();
      out.push_back(PortOf(std::string(text.substr(from, comma - from))));
      from = comma + 1;
    }
    return out;
  };
  const std::vector<int> left = ports(a);
  // Port 0 stands for a port that did not parse or is not fixed, so two zeros are no clash.
  for (int p : ports(b))
    if (p != 0 && std::find(left.begin(), left.end(), p) != left.end()) return true;
  return false;
}

Error PortManager::ReCreateHTTP(int port, constant::TunnelPtr tunnel) {
  auto& s = slots_->classic;
  std::lock_guard lk(s.httpMu);
  std::string addr = CurrentAddr(port);
  if (s.http && s.http->RawAddress() == addr) return {};
  if (portIsZero(addr)) {
    CloseSlot(s.http);
    return {};
  }
  const std::string oldAddr = s.http ? s.http->RawAddress() : std::string();
  // tunnel is copied and not moved, as Replace may call open for the new address and again for the
  // old one.
  auto open = [&](const std::string& a) { return http::NewWithConfig(ClassicServer(a, false), tunnel); };
  Error err = Replace(
      s.http, OnPort(s.http, port), [&] { return open(addr); }, [&] { return open(oldAddr); });
  if (err) {
    log::Errorln("Start HTTP server error: %s", err);
    return PortError("port", port, err);
  }
  log::Infoln("HTTP proxy listening at: %s", s.http->Address());
  return {};
}

Error PortManager::ReCreateSocks(int port, constant::TunnelPtr tunnel) {
  auto& s = slots_->classic;
  return ReCreatePair(
      s.socksMu, s.socks, CurrentAddr(port), port, std::move(tunnel),
      [](const settings::AuthServer& c, constant::TunnelPtr t) { return socks::NewWithConfig(c, std::move(t)); },
      "socks-port", "SOCKS proxy listening at: %s", "Start SOCKS server error: %s");
}

// Takes the same steps as the SOCKS port. The UDP half is a socks one here too, because OpenPair
// makes it with socks::NewUDP.
Error PortManager::ReCreateMixed(int port, constant::TunnelPtr tunnel) {
  auto& s = slots_->classic;
  return ReCreatePair(
      s.mixedMu, s.mixed, CurrentAddr(port), port, std::move(tunnel),
      [](const settings::AuthServer& c, constant::TunnelPtr t) { return mixed::NewWithConfig(c, std::move(t)); },
      "mixed-port", "Mixed(http+socks) proxy listening at: %s", "Start Mixed(http+socks) server error: %s");
}

namespace {

// The redirect and transparent-proxy kinds: a TCP listener and a UDP one on
// the same address. The TCP side is the port: without it nothing runs; a UDP
// side that cannot open is a failure of the port, but the TCP side serves.
template <class Tcp, class Udp, class NewTcp, class NewUdp>
Error ReCreateTransparent(std::mutex& mu, Tcp& tcp, Udp& udp, const std::string& addr, int port, NewTcp newTcp,
                          NewUdp newUdp, std::string_view key, FormatString<Error> errorLine,
                          FormatString<Error> udpWarn, FormatString<std::string> infoLine) {
  std::lock_guard lk(mu);
  // Both sides are compared with the same addr, unlike in a pair, where the UDP half follows the
  // bound port.
  if (tcp && udp && tcp->RawAddress() == addr && udp->RawAddress() == addr) return {};
  if (portIsZero(addr)) {
    CloseSlot(tcp);
    CloseSlot(udp);
    return {};
  }
  // A TCP side already on addr is left running, so a call after a failed UDP side retries UDP
  // alone.
  if (!tcp || tcp->RawAddress() != addr) {
    const std::string oldAddr = tcp ? tcp->RawAddress() : std::string();
    Error err = Replace(
        tcp, OnPort(tcp, port), [&] { return newTcp(addr); }, [&] { return newTcp(oldAddr); });
    if (err) {
      log::Errorln(errorLine, err);
      return PortError(key, port, err);
    }
  }
  // Held back and not returned at once, because the TCP side still serves and its address is
  // logged first.
  Error failure;
  if (!udp || udp->RawAddress() != addr) {
    const std::string oldAddr = udp ? udp->RawAddress() : std::string();
    failure = Replace(
        udp, udp && PortOf(oldAddr) == port, [&] { return newUdp(addr); }, [&] { return newUdp(oldAddr); });
    // A UDP side left on the old address would serve a port nobody set.
    if (failure && udp && udp->RawAddress() != addr) CloseSlot(udp);
    if (failure) log::Warnln(udpWarn, failure);
  }
  log::Infoln(infoLine, tcp->Address());
  if (!failure) return {};
  log::Errorln(errorLine, failure);
  return PortError(key, port, failure);
}

}  // namespace

// The UDP side is a tproxy::UDPListener, the class that ReCreateTProxy uses for its own.
Error PortManager::ReCreateRedir(int port, constant::TunnelPtr tunnel) {
  auto& s = slots_->classic;
  return ReCreateTransparent(
      s.redirMu, s.redir, s.redirUDP, CurrentAddr(port), port, [&](const std::string& a) { return redir::Listener::New(a, tunnel); },
      [&](const std::string& a) { return tproxy::UDPListener::New(a, tunnel); }, "redir-port", "Start Redir server error: %s",
      "Failed to start Redir UDP Listener: %s", "Redirect proxy listening at: %s");
}

Error PortManager::ReCreateTProxy(int port, constant::TunnelPtr tunnel) {
  auto& s = slots_->classic;
  return ReCreateTransparent(
      s.tproxyMu, s.tproxy, s.tproxyUDP, CurrentAddr(port), port, [&](const std::string& a) { return tproxy::Listener::New(a, tunnel); },
      [&](const std::string& a) { return tproxy::UDPListener::New(a, tunnel); }, "tproxy-port", "Start TProxy server error: %s",
      "Failed to start TProxy UDP Listener: %s", "TProxy server listening at: %s");
}

// Reports the ports that are bound, read from Address and not from the requested address. Each
// lock is released before the next is taken, so the figures may come from different moments of a
// running change. A port that is off keeps its default in Ports.
Ports PortManager::GetPorts() const {
  auto& s = slots_->classic;
  Ports p;
  {
    std::lock_guard lk(s.httpMu);
    if (s.http) p.Port = PortOf(s.http->Address());
  }
  {
    std::lock_guard lk(s.socksMu);
    if (s.socks) p.SocksPort = PortOf(s.socks.tcp->Address());
  }
  {
    std::lock_guard lk(s.redirMu);
    if (s.redir) p.RedirPort = PortOf(s.redir->Address());
  }
  {
    std::lock_guard lk(s.tproxyMu);
    if (s.tproxy) p.TProxyPort = PortOf(s.tproxy->Address());
  }
  {
    std::lock_guard lk(s.mixedMu);
    if (s.mixed) p.MixedPort = PortOf(s.mixed.tcp->Address());
  }
  RecordPorts(p);
  return p;
}

// Closes the classic ports, one lock at a time, then calls CloseTun and CloseRecordListeners. The
// destructor clears the named listeners and the tunnels with calls of its own.
void PortManager::StopListener() {
  auto& s = slots_->classic;
  {
    std::lock_guard lk(s.socksMu);
    CloseSlot(s.socks);
  }
  {
    std::lock_guard lk(s.httpMu);
    CloseSlot(s.http);
  }
  {
    std::lock_guard lk(s.redirMu);
    CloseSlot(s.redir);
    CloseSlot(s.redirUDP);
  }
  {
    std::lock_guard lk(s.tproxyMu);
    CloseSlot(s.tproxy);
    CloseSlot(s.tproxyUDP);
  }
  {
    std::lock_guard lk(s.mixedMu);
    CloseSlot(s.mixed);
  }
  CloseTun();
  CloseRecordListeners();
}

void PortManager::Cleanup() { CloseTun(); }

errors::Result<constant::InboundListenerPtr> ParseListener(const structure::Value& mapping) {
  // Anything but a map, and a type that is absent or not a string, ends in the same error.
  const structure::Value* t = mapping.IsMap() ? mapping.Find("type") : nullptr;
  if (t == nullptr || !t->IsString()) return {nullptr, Error::New("missing type")};
  const std::string& type = t->AsString();
  for (const auto& t : kListenerTypes) {
    if (t.name != type) continue;
    return t.make(mapping);
  }
  return {nullptr, Errorf("unsupport proxy type: %s", type)};
}

const std::vector<std::string>& ListenerTypes() {
  // Built once, on first use; the static vector outlives the call, so callers may keep the
  // reference.
  static const std::vector<std::string> types = [] {
    std::vector<std::string> v;
    for (const auto& t : kListenerTypes) v.emplace_back(t.name);
    return v;
  }();
  return types;
}

// Applies the wanted listeners by name. One that fails is logged and noted while the rest go on,
// and the joined failures come back at the end.
Error PortManager::PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                                         constant::TunnelPtr tunnel, bool dropOld) {
  auto& n = slots_->named;
  std::lock_guard lk(n.mu);
  std::vector<std::string> failures;
  for (const auto& [name, l] : listeners) {
    auto it = n.listeners.find(name);
    // A copy of the pointer, which keeps the old listener alive after its map entry is erased or
    // replaced.
    constant::InboundListenerPtr old = it != n.listeners.end() ? it->second : nullptr;
    // Equal settings leave the running listener in place; the new object is not opened.
    if (old && old->Config()->Equal(*l->Config())) continue;
    // The new one opens beside the old one; only when that fails is the old
    // one, which may hold the same port, closed for a second try, and
    // opened again when the new one still cannot open.
    Error e = l->Listen(tunnel);
    // Closing the old listener can help only when the two share a port; otherwise it keeps serving
    // and the failure stands.
    if (e && old && sharePort(old->RawAddress(), l->RawAddress())) {
      // Clears what the failed attempt may have opened, so the second Listen starts from a closed
      // state.
      l->Close();
      old->Close();
      e = l->Listen(tunnel);
      // The old listener is reopened only if the second try failed too. If that also fails, its
      // entry is removed, so the map does not keep a listener that could not be restored.
      if (e && old->Listen(tunnel)) {
        old->Close();
        n.listeners.erase(it);
        old.reset();
      }
    }
    if (e) {
      log::Errorln("Listener %s listen err: %s", name, e);
      l->Close();
      failures.push_back(Sprintf("listener %s: %s", name, e));
      continue;
    }
    // After a second try the old listener is closed already, so Close has to accept a repeated
    // call.
    if (old) old->Close();
    n.listeners[name] = l;
  }
  if (dropOld) {
    for (auto it = n.listeners.begin(); it != n.listeners.end();) {
      // Checks the wanted names and not the successes: an old listener whose replacement failed is
      // still wanted and stays.
      if (!listeners.contains(it->first)) {
        it->second->Close();
        it = n.listeners.erase(it);
      } else {
        ++it;
      }
    }
  }
  return JoinFailures(failures);
}

std::map<std::string, constant::InboundListenerPtr> PortManager::GetInboundListeners() const {
  auto& n = slots_->named;
  std::lock_guard lk(n.mu);
  // Returns a copy of the map; the listeners themselves are shared, and a later patch may close
  // them.
  return n.listeners;
}

// Compares the wanted keys with the running ones, closes what is no longer wanted, then opens what
// is new. Failures are only logged, as the method returns nothing.
void PortManager::PatchTunnel(const std::vector<config::Tunnel>& list, constant::TunnelPtr tunnel) {
  using slots::TunnelKey;
  auto& t = slots_->tunnels;
  std::lock_guard lk(t.mu);
  std::vector<TunnelKey> wanted;
  // One record gives a key for each of its networks: {tcp, udp} makes two, which are opened and
  // closed independently.
  for (const auto& rec : list)
    for (const auto& network : rec.Network) wanted.push_back({network, rec.Address, rec.Target, rec.Proxy});
  auto isWanted = [&](const TunnelKey& k) { return std::find(wanted.begin(), wanted.end(), k) != wanted.end(); };
  // Every removal first, so a moved tunnel can take over its old address.
  std::erase_if(t.tcp, [&](auto& e) {
    // A changed target or proxy makes a different key, so such a tunnel is closed here and opened
    // again below.
    if (isWanted(e.first)) return false;
    e.second->Close();
    return true;
  });
  std::erase_if(t.udp, [&](auto& e) {
    if (isWanted(e.first)) return false;
    e.second->Close();
    return true;
  });
  std::vector<TunnelKey> running;
  for (const auto& e : t.tcp) running.push_back(e.first);
  for (const auto& e : t.udp) running.push_back(e.first);
  for (const auto& k : wanted) {
    if (std::find(running.begin(), running.end(), k) != running.end()) continue;
    // Added before the attempt, so a key listed twice is tried once, even if it fails. A failed
    // key enters neither t.tcp nor t.udp, and the next call tries it again.
    running.push_back(k);
    // Any network other than "tcp" is opened as UDP.
    if (k.network == "tcp") {
      auto [l, err] = tunnel::New(k.address, k.target, k.proxy, tunnel);
      if (err) {
        log::Errorln("Start tunnel %s error: %s", k.target, err);
        continue;
      }
      t.tcp.emplace_back(k, l);
      log::Infoln("Tunnel(tcp/%s) proxy %s listening at: %s", k.target, k.proxy, l->Address());
    } else {
      auto [l, err] = tunnel::NewUDP(k.address, k.target, k.proxy, tunnel);
      if (err) {
        log::Errorln("Start tunnel %s error: %s", k.target, err);
        continue;
      }
      t.udp.emplace_back(k, l);
      log::Infoln("Tunnel(udp/%s) proxy %s listening at: %s", k.target, k.proxy, l->Address());
    }
  }
}

std::vector<std::pair<std::string, std::string>> PortManager::TunnelAddresses() const {
  auto& t = slots_->tunnels;
  std::lock_guard lk(t.mu);
  // Gives the bound addresses, the TCP tunnels before the UDP ones.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : t.tcp) out.emplace_back("tcp", e.second->Address());
  for (const auto& e : t.udp) out.emplace_back("udp", e.second->Address());
  return out;
}

}  // namespace ostrel::listener
