// The look before an apply's switch: can the listeners' new addresses open?
#include <set>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/port_slots.hpp"

namespace ostrel::listener {

namespace {

// An address that does not split, or whose port does not parse, gives 0, which fresh in CheckOpen
// takes as nothing to probe.
int PortIn(const std::string& address) {
  auto [hp, err] = net::SplitHostPort(address);
  std::uint16_t port = 0;
  if (!err && net::ParsePort(hp.port, port)) return port;
  return 0;
}

// A null slot holds no port and is passed over.
template <class P>
void AddPort(std::set<int>& ports, const P& l) {
  if (l) ports.insert(PortIn(l->Address()));
}

// The first failure of the networks on address, or none.
Error Probe(const std::vector<std::string>& networks, const std::string& address) {
  for (const auto& network : networks)
    if (Error e = inbound::ProbeListen(network, address)) return e;
  return {};
}

}  // namespace

// Gathers the ports held now, probes only addresses on other ports, and joins the failures into
// one error instead of stopping at the first. Each mutex is released before the next is taken, so
// the picture is not of one single moment, and none of them is held during the probes.
Error PortManager::CheckOpen(const ListenPlan& plan) const {
  // The ports our own listeners hold, and what each classic kind listens on.
  std::set<int> ours;
  // Indexed like the classic table below: http, socks, redir, tproxy, mixed. The two orders must
  // stay the same, or an address is compared with that of another kind. An empty string means not
  // running.
  std::string running[5];
  auto& c = slots_->classic;
  {
    std::lock_guard lk(c.httpMu);
    AddPort(ours, c.http);
    if (c.http) running[0] = c.http->RawAddress();
  }
  {
    std::lock_guard lk(c.socksMu);
    AddPort(ours, c.socks.tcp);
    if (c.socks) running[1] = c.socks.tcp->RawAddress();
  }
  {
    std::lock_guard lk(c.redirMu);
    AddPort(ours, c.redir);
    if (c.redir) running[2] = c.redir->RawAddress();
  }
  {
    std::lock_guard lk(c.tproxyMu);
    AddPort(ours, c.tproxy);
    if (c.tproxy) running[3] = c.tproxy->RawAddress();
  }
  {
    std::lock_guard lk(c.mixedMu);
    AddPort(ours, c.mixed.tcp);
    if (c.mixed) running[4] = c.mixed.tcp->RawAddress();
  }
  // The map is copied so that the lock is free again before RawAddress, Config and the probes run.
  std::map<std::string, constant::InboundListenerPtr> named;
  {
    std::lock_guard lk(slots_->named.mu);
    named = slots_->named.listeners;
  }
  for (const auto& [name, l] : named)
    for (const auto& a : inbound::SplitListenAddresses(l->RawAddress())) ours.insert(PortIn(a));
  {
    std::lock_guard lk(slots_->tunnels.mu);
    for (const auto& e : slots_->tunnels.tcp) ours.insert(PortIn(e.first.address));
    for (const auto& e : slots_->tunnels.udp) ours.insert(PortIn(e.first.address));
  }
  auto fresh = [&](const std::string& address) {
    const int port = PortIn(address);
    return port != 0 && !ours.contains(port);
  };

  std::vector<std::string> failures;
  struct Classic {
    const char* key;
    int port;
    std::vector<std::string> networks;
  };
  const Classic classic[] = {
      {"port", plan.Port, {"tcp"}},
      {"socks-port", plan.SocksPort, {"tcp", "udp"}},
      {"redir-port", plan.RedirPort, {"tcp", "udp"}},
      {"tproxy-port", plan.TProxyPort, {"tcp", "udp"}},
      {"mixed-port", plan.MixedPort, {"tcp", "udp"}},
  };
  for (std::size_t i = 0; i < std::size(classic); ++i) {
    const std::string address = genAddr(plan.BindAddress, classic[i].port, plan.AllowLan);
    if (address == running[i] || !fresh(address)) continue;
    if (Error e = Probe(classic[i].networks, address))
      failures.push_back(Sprintf("%s %d: %s", std::string(classic[i].key), classic[i].port, e.Text()));
  }
  for (const auto& [name, l] : plan.Listeners) {
    auto it = named.find(name);
    // An equal config under the same name opens nothing new, so both the address loop and the
    // listener's own Probe are skipped.
    if (it != named.end() && it->second->Config()->Equal(*l->Config())) continue;
    Error e;
    for (const auto& address : inbound::SplitListenAddresses(l->RawAddress())) {
      if (!fresh(address)) continue;
      // The first bad address ends the loop with e set, which also skips the listener's own Probe,
      // so one listener adds at most one failure in this loop.
      if ((e = Probe(l->ListenNetworks(), address))) break;
    }
    if (!e) e = l->Probe(plan.Tunnel);
    if (e) failures.push_back(Sprintf("listener %s: %s", name, e.Text()));
  }
  // Comes before the test for an empty list so that failures it appends are part of the result.
  CheckRecordsOpen(plan, ours, failures);
  if (failures.empty()) return {};
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
  return Error::New(std::move(text));
}

}  // namespace ostrel::listener
