/*
 * Runs a tailnet node in the process and sends TCP flows, UDP flows and DNS queries through it.
 * The first use spawns Start, and callers then wait on one-shot signals: startDone_ for the local
 * start, backendInit_ for the first backend state and exitNodeSet_ for an exit node that needs the
 * peer table. Start spawns WatchBackendState, which feeds the last two. Close cancels the
 * outbound's context to end these waits, and a process-wide table makes a new node wait until an
 * older one on the same state folder has finished. Flags shared between threads are guarded by
 * mu_.
 */
#include "core/kernel/adapter/outbound/tailscale.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>

#include "core/kernel/adapter/outbound/weak_self.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/resolver/own_dns.hpp"
#include "core/kernel/component/resolver/tailscale_dns.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/log/log.hpp"
#include "tsbridge.h"

namespace ostrel::outbound {

OSTREL_DESCRIBE(TailscaleOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &TailscaleOption::Name, "proxy:name");
  f.Field("Hostname", &TailscaleOption::Hostname, "proxy:hostname,omitempty");
  f.Field("AuthKey", &TailscaleOption::AuthKey, "proxy:auth-key,omitempty");
  f.Field("ControlURL", &TailscaleOption::ControlURL, "proxy:control-url,omitempty");
  f.Field("StateDir", &TailscaleOption::StateDir, "proxy:state-dir,omitempty");
  f.Field("Ephemeral", &TailscaleOption::Ephemeral, "proxy:ephemeral,omitempty");
  f.Field("UDP", &TailscaleOption::UDP, "proxy:udp,omitempty");
  // Unset differs from false for this and for the LAN access option: an unset one is left out of
  // the preferences, so the node keeps what it has.
  f.Field("AcceptRoutes", &TailscaleOption::AcceptRoutes, "proxy:accept-routes,omitempty");
  f.Field("ExitNode", &TailscaleOption::ExitNode, "proxy:exit-node,omitempty");
  f.Field("ExitNodeAllowLANAccess", &TailscaleOption::ExitNodeAllowLANAccess,
          "proxy:exit-node-allow-lan-access,omitempty");
}

namespace {

using Json = nlohmann::json;

constexpr std::string_view kAuto = "auto:";
// Limits each round of preference work. In ApplyExitNodePrefs the status query and the edit share
// one such span.
constexpr auto kPrefsTimeout = std::chrono::seconds(30);
// How long Close waits for the library's close of a started node.
constexpr auto kCloseWait = std::chrono::seconds(1);

// Something must follow the prefix: "auto:any" is automatic, while a bare "auto:" is not and gets
// looked up as a node name.
bool AutoExitNode(const std::string& e) { return e.size() > kAuto.size() && e.rfind(kAuto, 0) == 0; }

std::string Lower(std::string s) {
  // Goes through unsigned char because tolower is undefined for negative values, which bytes above
  // 127 can be in a plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The names a peer answers to: its host name, its MagicDNS name with and
// without the final dot, and that name's first label.
bool PeerNamed(const Json& peer, const std::string& want) {
  std::string host = Lower(peer.value("HostName", std::string()));
  std::string dns = Lower(peer.value("DNSName", std::string()));
  if (!dns.empty() && dns.back() == '.') dns.pop_back();
  // For a DNSName of "Box.tail1.ts.net." the final dot has gone by now and label is "box". want
  // must come in lower case and without its dot, as ExitNodeIP prepares it.
  std::string label = dns.substr(0, dns.find('.'));
  return (!host.empty() && host == want) || (!dns.empty() && (dns == want || label == want));
}

bool PeerHasIP(const Json& peer, const std::string& ip) {
  const Json& ips = peer.contains("TailscaleIPs") ? peer["TailscaleIPs"] : Json();
  // A missing or malformed address list reads as no addresses, not as an error.
  if (!ips.is_array()) return false;
  return std::any_of(ips.begin(), ips.end(), [&](const Json& a) { return a.is_string() && a.get<std::string>() == ip; });
}

// The peer (of the status's peer table) that exitNode names; an IP that is
// no peer's still names a route the library may find later.
errors::Result<std::string> ExitNodeIP(const std::string& exitNode, const Json& status) {
  boost::asio::ip::address ip;
  // The conditional yields a temporary that this reference keeps alive until the function returns,
  // so match may point into it below.
  const Json& peers = status.contains("Peer") && status["Peer"].is_object() ? status["Peer"] : Json::object();
  if (net::ParseIp(exitNode, ip)) {
    std::string text = constant::Unmap(ip).to_string();
    if (status.contains("Self") && PeerHasIP(status["Self"], text))
      return Errorf("cannot use %s as an exit node as it is a local IP address", text);
    for (const auto& [key, peer] : peers.items()) {
      if (PeerHasIP(peer, text) && !peer.value("ExitNodeOption", false))
        return Errorf("node %s is not advertising an exit node", text);
    }
    // Reached when no peer has the address, or when the one that has it offers itself as an exit
    // node.
    return {text, {}};
  }
  std::string want = Lower(exitNode);
  if (!want.empty() && want.back() == '.') want.pop_back();
  const Json* match = nullptr;
  for (const auto& [key, peer] : peers.items()) {
    if (!PeerNamed(peer, want)) continue;
    // Two peers may share a host name, for example two called "box". Taking the first would make
    // the choice depend on the table's order, so the name is refused.
    if (match) return Errorf("ambiguous exit node name %q", exitNode);
    match = &peer;
  }
  if (!match) return Errorf("invalid value %q for exit node; must be IP or unique node name", exitNode);
  if (!match->value("ExitNodeOption", false)) return Errorf("node %q is not advertising an exit node", exitNode);
  const Json& ips = match->contains("TailscaleIPs") ? (*match)["TailscaleIPs"] : Json();
  if (!ips.is_array() || ips.empty() || !ips[0].is_string()) return Errorf("node %q has no tailnet address", exitNode);
  // The first listed address stands for the node, whichever family it is.
  return {ips[0].get<std::string>(), {}};
}

// Nodes still closing, by state folder: a new node on the same folder (the
// next configuration's) starts once the old one has let go of its files.
std::mutex closingMu;
// Guarded by closingMu and keyed by the resolved state folder. A later close on the same folder
// replaces the entry.
std::map<std::string, std::shared_ptr<TailscaleSignal>> closing;

// Returns a shared pointer, so a waiter keeps the signal after the table has dropped it.
std::shared_ptr<TailscaleSignal> Closing(const std::string& dir) {
  std::lock_guard lk(closingMu);
  auto it = closing.find(dir);
  return it == closing.end() ? nullptr : it->second;
}

// The node that closed on dir has let go of its files.
void Released(const std::string& dir, const std::shared_ptr<TailscaleSignal>& done) {
  {
    std::lock_guard lk(closingMu);
    auto it = closing.find(dir);
    // The entry is removed only if it is still this close's own, as a later node on the folder may
    // have put its signal there.
    if (it != closing.end() && it->second == done) closing.erase(it);
  }
  // Set after the entry is gone: whoever looked earlier holds the signal and is woken, and whoever
  // looks now finds nothing to wait for.
  done->Set({});
}

// The outbound's DNS service; it holds the outbound weakly, since the
// registration table outlives it until Close withdraws the entry.
class TailscaleDNSTransport final : public resolver::DnsExchanger {
 public:
  explicit TailscaleDNSTransport(std::weak_ptr<Tailscale> t) : t_(std::move(t)) {}
  Task<resolver::MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override {
    // The strong pointer lasts through the query, so the outbound cannot be destroyed under it.
    auto t = t_.lock();
    if (!t) co_return resolver::MsgResult{{}, Error::New("tailscale outbound closed")};
    co_return co_await t->Exchange(std::move(ctx), std::move(m));
  }

 private:
  std::weak_ptr<Tailscale> t_;
};

}  // namespace

// True for an IP or a node name, both of which are checked against the peer table. An automatic
// exit node goes straight into the first preferences.
bool TailscaleExitNodeNeedsStatus(const TailscaleOption& o) { return !o.ExitNode.empty() && !AutoExitNode(o.ExitNode); }

// Collects the preferences known before the node runs, each value paired with a Set flag that
// marks it as given. With accept-routes true and exit node "auto:any", the result holds RouteAll
// true and AutoExitNode "any" with their two flags. Nothing to set gives nullopt, and Start then
// skips the edit.
std::optional<std::string> BuildTailscaleMaskedPrefs(const TailscaleOption& o) {
  Json p = Json::object();
  if (o.AcceptRoutes) {
    p["RouteAll"] = *o.AcceptRoutes;
    p["RouteAllSet"] = true;
  }
  if (AutoExitNode(o.ExitNode)) {
    p["AutoExitNode"] = o.ExitNode.substr(kAuto.size());
    p["AutoExitNodeSet"] = true;
  }
  // Held back when the exit node must be looked up first; TailscaleExitNodePrefs then sends it
  // together with the node's address.
  if (o.ExitNodeAllowLANAccess && !TailscaleExitNodeNeedsStatus(o)) {
    p["ExitNodeAllowLANAccess"] = *o.ExitNodeAllowLANAccess;
    p["ExitNodeAllowLANAccessSet"] = true;
  }
  if (p.empty()) return std::nullopt;
  return p.dump();
}

errors::Result<std::string> TailscaleExitNodePrefs(const std::string& exitNode, std::optional<bool> allowLAN,
                                                   const std::string& statusJSON) {
  // Parses without exceptions: bad JSON gives a discarded value, which is not an object and so
  // ends in the error below.
  Json status = Json::parse(statusJSON, nullptr, false);
  if (!status.is_object()) return Error::New("tailscale: unreadable status");
  auto ip = ExitNodeIP(exitNode, status);
  if (ip.err()) return ip.err();
  Json p = {{"ExitNodeIP", ip.value()}, {"ExitNodeIPSet", true}};
  if (allowLAN) {
    p["ExitNodeAllowLANAccess"] = *allowLAN;
    p["ExitNodeAllowLANAccessSet"] = true;
  }
  return {p.dump(), {}};
}

// --- the signal ------------------------------------------------------------

bool TailscaleSignal::Set(Error err) {
  std::vector<std::shared_ptr<queue::Chan<int>>> wake;
  {
    std::lock_guard lk(mu_);
    // The first result stands. Close can therefore set its error on every path without overwriting
    // an earlier success.
    if (set_) return false;
    set_ = true;
    err_ = std::move(err);
    // The waiters are taken out under the lock and woken after it, so a woken one can call Peek
    // without running into this lock.
    wake.swap(waiters_);
  }
  for (auto& w : wake) {
    int one = 1;
    w->TrySend(one);
  }
  return true;
}

// Tests the result and registers wake under one lock, so a Set cannot fall between the two and be
// missed.
std::optional<Error> TailscaleSignal::Peek(const std::shared_ptr<queue::Chan<int>>& wake) {
  std::lock_guard lk(mu_);
  if (set_) return err_;
  // Waits that ended for another reason have closed their channel; dropping those keeps the list
  // of a long-unset signal from growing.
  waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return w->Closed(); }),
                 waiters_.end());
  waiters_.push_back(wake);
  return std::nullopt;
}

// --- the outbound ------------------------------------------------------------

Tailscale::Tailscale(BaseOption base, TailscaleOption option) : Base(std::move(base)), option_(std::move(option)) {
  // The node gets a context of its own, not that of the flow that starts it, so it goes on when
  // that flow ends.
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  // Must come before the node is made, since the sink below takes Dialer().
  SetDialer(option_.NewDialer(DialOptions()));
  tsnode::Settings s{option_.StateDir, option_.Hostname, option_.AuthKey, option_.ControlURL, option_.Ephemeral};
  server_ = std::make_shared<tsnode::Node>(std::move(s), std::make_shared<tsnode::Sink>(tsnode::Sink{name_, Dialer()}));
}

// Close can safely have run before: closed_ keeps a started node from being closed twice.
Tailscale::~Tailscale() { (void)Close(); }

void Tailscale::SetUnregister(std::function<void()> f) {
  std::lock_guard lk(mu_);
  unregisterDNSResolver_ = std::move(f);
}

// Takes no lock: NewTailscale calls it before it registers the DNS client or returns the outbound.
void Tailscale::SetDnsResolver(resolver::ResolverPtr r, Error why) {
  dnsResolver_ = std::move(r);
  dnsResolverErr_ = std::move(why);
}

bool Tailscale::ServerStarted() {
  std::lock_guard lk(mu_);
  return serverStarted_;
}

// Waits for s, the caller's context or the outbound's, whichever is first;
// a result given already wins.
Task<Error> Tailscale::Wait(TailscaleSignal& s, ContextPtr ctx) {
  // Room for one poke from each source: the signal and the two contexts.
  auto wake = std::make_shared<queue::Chan<int>>(3);
  if (std::optional<Error> got = s.Peek(wake)) co_return *got;
  auto poke = [wake] {
    int one = 1;
    wake->TrySend(one);
  };
  Context::CallbackId mine = ctx->AfterFunc(poke);
  Context::CallbackId own = ctx_->AfterFunc(poke);
  co_await wake->AsyncReceive();
  // A closed channel is what lets a later Peek on the signal remove it from the waiters.
  wake->Close();
  ctx->Stop(mine);
  ctx_->Stop(own);
  // Looked at again before the contexts, so a result that arrives together with a cancellation
  // still wins. After that the outbound's own end is reported ahead of the caller's.
  if (std::optional<Error> got = s.Peek(wake)) co_return *got;
  if (Error e = ctx_->Err()) co_return e;
  co_return ctx->Err();
}

void Tailscale::StartOnce() {
  {
    // The flag changes under the lock, so one caller spawns Start. Close sets it too, which keeps
    // a closed outbound from starting. A failed start is not repeated, since its signals hold the
    // error.
    std::lock_guard lk(mu_);
    if (startRan_) return;
    startRan_ = true;
  }
  auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
  // Runs on a strand of its own; the caller waits for the signals, and leaving that wait does not
  // stop the start.
  rt::Spawn(rt::NewStrand(), self->Start(), "tailscale start");
}

Task<Error> Tailscale::EnsureStarted(ContextPtr ctx) {
  StartOnce();
  if (Error e = co_await Wait(startDone_, ctx)) co_return e;
  // A state such as "NeedsLogin" satisfies this wait too, so success means that the backend has
  // reported, not that the node is running.
  Error e = co_await Wait(backendInit_, ctx);
  // A node that resumed its login and cannot reach the coordination server
  // reports no state at all: the wait's time-out says what the library got.
  if (e && ctx->Err() && e.Text() == ctx->Err().Text()) {
    // Added only when the error is the caller's own context error, which by itself would hide why
    // no state came.
    std::string cause = server_->LastControlError();
    if (!cause.empty()) co_return Error::New(e.Text() + ": " + cause);
  }
  co_return e;
}

Task<void> Tailscale::Start() {
  auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
  // Sets all three signals, so a caller waiting at any stage gets the error instead of hanging.
  auto fail = [self](Error e) {
    {
      std::lock_guard lk(self->mu_);
      self->startErr_ = e;
    }
    self->backendInit_.Set(e);
    self->exitNodeSet_.Set(e);
    self->startDone_.Set(e);
  };
  std::string roots;
  const std::vector<std::string> pool = tls::GetCertPool()->DER();
  // The certificates are joined without separators, as each DER encoding carries its own length.
  for (const auto& der : pool) roots.append(der.begin(), der.end());
  if (auto before = Closing(option_.StateDir)) {
    // Waits on the outbound's context, so closing this outbound ends the wait for the older node.
    if (Error e = co_await Wait(*before, ctx_)) {
      fail(e);
      co_return;
    }
  }
  // Checked again now: the folder may have changed since the profile was
  // applied.
  const auto& paths = constant::KernelPaths();
  // The check is run on the path that OpenStateDir passes in, while the error names the configured
  // one.
  auto dir = tsnode::OpenStateDir(option_.StateDir, [&](const std::string& real) {
    return paths.IsSafePath(real) ? Error{} : Error(paths.NotSafe(option_.StateDir));
  });
  if (dir.err()) {
    fail(dir.err());
    co_return;
  }
  // The node needs its certificates and the opened folder before Start below.
  if (Error e = co_await server_->Open(std::move(roots), dir.value())) {
    fail(e);
    co_return;
  }
  // Without the library's host hooks its UDP and relay traffic would leave
  // past the path these options choose.
  if (!tsnode::HostHooksIn() && (!option_.DialerProxy.empty() || !option_.Interface.empty() || option_.RoutingMark != 0)) {
    fail(Error::New("tailscale: this build's Tailscale client library cannot send the node's own traffic through "
                    "dialer-proxy, interface-name or routing-mark"));
    co_return;
  }
  if (Error e = co_await server_->Start(ctx_)) {
    fail(e);
    co_return;
  }
  bool closeNow = false;
  {
    std::lock_guard lk(mu_);
    serverStarted_ = true;
    // serverStarted_ is set and closed_ read under one lock, the counterpart of Close, so the node
    // is closed by one side. If Close came first, it saw no started node and the work falls here;
    // if it comes later, it sees the flag.
    closeNow = closed_;
  }
  // Closed while the node started: it is closed now, as Close could not.
  if (closeNow) {
    fail(Error::New("tailscale outbound closed"));
    auto done = std::make_shared<TailscaleSignal>();
    {
      std::lock_guard lk(closingMu);
      // Entered before the close begins, so a new node on this folder finds it and waits.
      closing[option_.StateDir] = done;
    }
    co_await FinishClose(server_, name_, option_.StateDir, done, server_->BeginClose());
    co_return;
  }
  // Applied before startDone_ is set, so no flow leaves before the node has taken its routing
  // preferences.
  if (auto prefs = BuildTailscaleMaskedPrefs(option_)) {
    auto [pctx, cancel] = Context::WithTimeout(ctx_, kPrefsTimeout);
    Error e = co_await server_->EditPrefs(*prefs, pctx);
    cancel();
    if (e) {
      fail(e);
      co_return;
    }
  }
  rt::Spawn(rt::NewStrand(), WatchBackendState(), "tailscale watcher");
  // The watcher is spawned by now, so callers going on to wait for backendInit_ have something
  // that will set it.
  startDone_.Set({});
}

Task<void> Tailscale::WatchBackendState() {
  auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
  const bool needsStatus = TailscaleExitNodeNeedsStatus(option_);
  // A child of the outbound's context: Close ends the watch, and so does stop when the loop is
  // done early.
  auto [wctx, stop] = Context::WithCancel(ctx_);
  std::shared_ptr<tsnode::ReportChan> bus = server_->Watch(wctx);
  bool signalled = false;
  for (;;) {
    std::optional<tsnode::Report> r = co_await bus->AsyncReceive();
    if (!r) break;
    if (r->final) {
      // Has no effect if a state was reported before, as the signal keeps its first result.
      backendInit_.Set(r->err ? r->err : Error::New("tailscale: the notification bus ended"));
      break;
    }
    // A login error: the node will not run to take the exit node.
    if (r->err) exitNodeSet_.Set(r->err);
    const std::string& state = r->state;
    if (state.empty()) continue;
    // "NoState" means nothing has been learned yet. For the reports NoState, Starting, Running,
    // the second sets backendInit_; without an exit node to look up the loop ends there, otherwise
    // it goes on to Running.
    if (!signalled && state != "NoState") {
      signalled = true;
      backendInit_.Set({});
      if (!needsStatus) break;
    }
    if (needsStatus && state == "Running") {
      // Done at "Running", when the status is asked for the peers that the name or address is
      // matched against.
      Error e = co_await ApplyExitNodePrefs();
      if (e) log::Warnln("[Tailscale](%s) set exit node failed: %s", name_, e.Text());
      exitNodeSet_.Set(e);
      break;
    }
  }
  // Covers the exits that set no result, so waiters are released; after an earlier result it
  // changes nothing.
  exitNodeSet_.Set(Error::New("tailscale: the notification bus ended"));
  bus->Close();
  stop();
}

Task<Error> Tailscale::ApplyExitNodePrefs() {
  // One time limit for both calls: a slow status leaves less for the edit.
  auto [c, cancel] = Context::WithTimeout(ctx_, kPrefsTimeout);
  auto st = co_await server_->Status(c);
  if (st.err()) {
    cancel();
    co_return st.err();
  }
  auto prefs = TailscaleExitNodePrefs(option_.ExitNode, option_.ExitNodeAllowLANAccess, st.value());
  if (prefs.err()) {
    cancel();
    co_return prefs.err();
  }
  Error e = co_await server_->EditPrefs(prefs.value(), c);
  cancel();
  co_return e;
}

// One bridge call per stream: the bridge waits until the node runs and
// picks the node's address of the destination's family.
Task<constant::DialResult> Tailscale::DialInNode(ContextPtr ctx, std::string address) {
  // Expects a numeric address, since the dialer above it has already resolved any name.
  auto hp = net::SplitHostPort(address);
  if (hp.err()) co_return constant::DialResult(hp.err());
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  if (!net::ParseIp(hp.value().host, ip) || !net::ParsePort(hp.value().port, port))
    co_return constant::DialResult(Errorf("tailscale: dial %s: not an ip address", address));
  ip = constant::Unmap(ip);
  co_return co_await server_->DialTCP(std::move(ctx), net::JoinHostPort(ip.to_string(), port));
}

Task<Error> Tailscale::AwaitExitNode(ContextPtr ctx) {
  // Without an exit node to look up there is nothing to wait for, and the signal may still be
  // unset.
  if (!TailscaleExitNodeNeedsStatus(option_)) co_return Error{};
  Error e = co_await Wait(exitNodeSet_, ctx);
  // The signal's own error (the exit node could not be set) is logged by
  // the watcher; the stream goes on without it.
  if (e && ctx->Err()) co_return e;
  co_return Error{};
}

Task<constant::DialResult> Tailscale::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await EnsureStarted(ctx)) co_return constant::DialResult(e);
  if (Error e = co_await AwaitExitNode(ctx)) co_return constant::DialResult(e);
  auto opts = DialOptions();
  // A destination that is already an address works without the resolver; one with a host name
  // fails with the error kept from building it.
  if (dnsResolver_) opts.push_back(dialer::WithResolver(dnsResolver_));
  else if (!metadata->Host.empty()) co_return constant::DialResult(dnsResolverErr_);
  auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
  // The dialer still resolves the name, but the connection itself is made inside the node. The
  // lambda's strong pointer keeps the outbound alive while the dialer can call it.
  opts.push_back(dialer::WithNetDialer(dialer::NetDialerFunc([self](ContextPtr c, std::string, std::string address) {
    return self->DialInNode(std::move(c), std::move(address));
  })));
  auto d = dialer::NewDialer(std::move(opts));
  constant::DialResult r = co_await d.DialContext(ctx, "tcp", metadata->RemoteAddress());
  if (r.err()) co_return r;
  if (!r.value()) co_return constant::DialResult(Error::New("conn is nil"));
  co_return constant::DialResult(NewConn(r.value(), *this), {});
}

// Needed because the UDP socket's family depends on the address. A flow without a host name passes
// unchanged, even when there is no resolver.
Task<Error> Tailscale::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  if (metadata->Host.empty()) co_return Error{};
  if (!dnsResolver_) co_return Errorf("can't resolve ip: %w", dnsResolverErr_);
  auto ip = co_await resolveIPWithResolver(ctx, metadata->Host, prefer_, dnsResolver_);
  if (ip.err()) co_return Errorf("can't resolve ip: %w", ip.err());
  metadata->DstIP = ip.value();
  co_return Error{};
}

Task<constant::ListenPacketResult> Tailscale::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await EnsureStarted(ctx)) co_return constant::ListenPacketResult(e);
  if (Error e = co_await AwaitExitNode(ctx)) co_return constant::ListenPacketResult(e);
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return constant::ListenPacketResult(e);
  // An IPv4 address in its mapped IPv6 form counts as IPv4, and so does a missing address.
  bool v6 = metadata->DstIP && constant::Unmap(*metadata->DstIP).is_v6();
  auto pc = co_await server_->ListenUDP(ctx, v6);
  if (pc.err()) co_return constant::ListenPacketResult(pc.err());
  if (!pc.value()) co_return constant::ListenPacketResult(Error::New("packetConn is nil"));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return constant::ListenPacketResult(NewPacketConn(pc.value(), self), {});
}

// Answers the first question of the message. It waits for the start but not for the exit node.
Task<resolver::MsgResult> Tailscale::Exchange(ContextPtr ctx, dnsmsg::Msg m) {
  if (m.question.empty()) co_return resolver::MsgResult{{}, Error::New("should have one question at least")};
  if (Error e = co_await EnsureStarted(ctx)) co_return resolver::MsgResult{{}, e};
  const dnsmsg::Question& q = m.question.front();
  if (!dnsmsg::IsKnownType(q.qtype)) co_return resolver::MsgResult{{}, Errorf("unsupported query type: %d", q.qtype)};
  // The node's DNS knows the tailnet only once the node runs (the bridge
  // waits for it); one that cannot log in answers with its login error.
  auto r = co_await server_->QueryDNS(ctx, q.name, dnsmsg::TypeToString(q.qtype));
  if (r.err()) co_return resolver::MsgResult{{}, r.err()};
  dnsmsg::Msg answer;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(r.value().data());
  if (Error e = answer.Unpack(std::span<const std::uint8_t>(bytes, r.value().size()))) co_return resolver::MsgResult{{}, e};
  // The node was asked by name and type, without the client's message, so the client's id is put
  // back for it to match the answer.
  answer.id = m.id;
  co_return resolver::MsgResult{std::move(answer), {}};
}

Error Tailscale::Close() {
  // Comes first, so a start or watcher that is waiting on this context begins to end before the
  // locks below are taken.
  cancel_();
  std::function<void()> unregister;
  bool closeNode = false;
  {
    std::lock_guard lk(mu_);
    // Swapped out so that it runs once over repeated closes, and outside mu_.
    unregister.swap(unregisterDNSResolver_);
    if (!startRan_) {
      // Marks the start as used up, so a flow arriving after the close cannot bring up a node.
      startRan_ = true;
      startErr_ = Error::New("tailscale outbound closed");
    }
    // True for the first close of a started node. If the start is still under way, Start sees
    // closed_ and does the closing itself.
    closeNode = serverStarted_ && !closed_;
    closed_ = true;
  }
  if (unregister) unregister();
  // Releases callers that wait for a start which will not come. backendInit_ needs no result here,
  // since its waiters end with the cancelled context.
  startDone_.Set(Error::New("tailscale outbound closed"));
  exitNodeSet_.Set(Error::New("tailscale outbound closed"));
  if (!closeNode) return {};
  return CloseStartedNode();
}

Error Tailscale::CloseStartedNode() {
  auto done = std::make_shared<TailscaleSignal>();
  {
    std::lock_guard lk(closingMu);
    // Registered before the library begins to close, so the next node on this folder cannot miss
    // it.
    closing[option_.StateDir] = done;
  }
  // The library's close takes milliseconds, an ephemeral node's logout a
  // round trip to the coordination server; but it allows its steps up to
  // five seconds each, longer than the caller's thread may be held.
  std::shared_ptr<tsnode::ReportChan> report = server_->BeginClose();
  std::optional<tsnode::Report> r = report->ReceiveFor(kCloseWait);
  // No report from a channel still open means the wait ran out, here after 1000 ms. A closed
  // channel means the close ended without a report.
  if (!r && !report->Closed()) {
    // Gets its own references to the node and the signal and not the outbound, since Close may be
    // running from the destructor.
    rt::Spawn(rt::NewStrand(), FinishClose(server_, name_, option_.StateDir, done, report), "tailscale close");
    return Errorf("tailscale outbound close timed out after %dms; the node goes on closing",
                  std::chrono::duration_cast<std::chrono::milliseconds>(kCloseWait).count());
  }
  Released(option_.StateDir, done);
  return r ? r->err : Error::New("tailscale: the bridge gave no report");
}

Task<void> Tailscale::FinishClose(std::shared_ptr<tsnode::Node> n, std::string tag, std::string dir,
                                  std::shared_ptr<TailscaleSignal> done, std::shared_ptr<tsnode::ReportChan> report) {
  std::optional<tsnode::Report> r = co_await report->AsyncReceive();
  if (r && r->err) log::Warnln("[Tailscale](%s) close: %s", tag, r->err.Text());
  // Called even when the close reported an error or nothing, as a new node on the folder would
  // otherwise wait on.
  Released(dir, done);
  n.reset();  // the node is freed only once its close has reported
}

constant::ProxyInfo Tailscale::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Settings past the bridge's limits are refused by their length alone:
// the value is not repeated in the error nor logged.
Error CheckTailscaleSettingLengths(const TailscaleOption& o) {
  struct Limit {
    const char* key;
    // Refers to the option's own string, which outlives the loop, so the auth key is not copied.
    const std::string& value;
    std::size_t most;
  };
  for (const Limit& l : {Limit{"hostname", o.Hostname, TS_MAX_HOSTNAME}, Limit{"control-url", o.ControlURL, TS_MAX_CONTROL_URL},
                         Limit{"auth-key", o.AuthKey, TS_MAX_AUTH_KEY}, Limit{"state-dir", o.StateDir, TS_MAX_DIR}}) {
    // Counts bytes, not characters, and a value of exactly the limit passes.
    if (l.value.size() > l.most)
      return Errorf("tailscale: %s is %d bytes long, more than %d", l.key, l.value.size(), l.most);
  }
  return {};
}

errors::Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& option) {
  // Checks the settings as written, before the state folder is resolved to a longer path.
  if (Error e = CheckTailscaleSettingLengths(option)) return e;
  TailscaleOption o = option;
  if (o.StateDir.empty()) o.StateDir = "tailscale";
  const auto& paths = constant::KernelPaths();
  // The resolved path is what the node uses later, both to open its folder and as the key in the
  // table of closing nodes.
  o.StateDir = paths.Resolve(o.StateDir);
  if (!paths.IsSafePath(o.StateDir)) return Error(paths.NotSafe(o.StateDir));
  auto base = o.Base(o.Name, o.ControlURL.empty() ? std::string("tailscale") : o.ControlURL, AdapterType::Tailscale);
  base.UDP = o.UDP;
  auto t = std::make_shared<Tailscale>(std::move(base), o);
  // The outbound keeps this resolver and the resolver sends its queries through the outbound, so
  // the way back is weak and the two can be freed.
  auto dns = resolver::BuildOwnResolver({"tailscale://" + o.Name},
                                        std::make_shared<WeakSelf<Tailscale>>(t, AdapterType::Tailscale));
  // A resolver that could not be built does not fail the outbound: the error is kept for flows
  // that bring a host name.
  t->SetDnsResolver(dns.err() ? nullptr : dns.value(), dns.err());
  // Registering returns the function that undoes it, which Close takes and runs.
  t->SetUnregister(resolver::RegisterTailscaleDnsClient(
      o.Name, std::make_shared<TailscaleDNSTransport>(std::weak_ptr<Tailscale>(t))));
  return {std::move(t), {}};
}

}  // namespace ostrel::outbound
