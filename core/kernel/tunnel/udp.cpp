/*
 * Carries UDP datagrams from the listeners to an outbound and the replies back. A datagram is
 * hashed by its key onto one of several bounded queues, whose worker admits it and passes it to
 * its flow's sender in the NAT table. The datagram that creates the sender also starts the flow
 * task, which routes, dials and then drains the sender into the outbound, while a second task on
 * the same strand relays replies. When the reply loop stops, it closes sender and outbound and
 * removes the NAT entry. A full queue costs the datagram; nothing waits for room.
 */
#include "core/kernel/tunnel/udp.hpp"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <thread>
#include <tuple>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/maphash/maphash.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/component/loopback/detector.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/nat/table.hpp"
#include "core/kernel/tunnel/retry.hpp"
#include "core/kernel/tunnel/statistic/tracker.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::tunnel {

using constant::Metadata;
using constant::MetadataPtr;
using constant::PacketAdapterPtr;

namespace {

// Counts the processors the calling thread may run on, so a process pinned to 2 of 16 gets 2. The
// fallback is raised to 1 because hardware_concurrency may return 0.
std::size_t Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::uint64_t MapHash(const std::string& s) {
  static const std::uint64_t seed = maphash::MakeSeed();
  return maphash::Bytes(seed, s.data(), s.size());
}

// Drops a packet once, when the code that handles it is done.
struct DropOnExit {
  PacketAdapterPtr p;
  ~DropOnExit() { p->Drop(); }
};

// The destination without its name when the address is what the name was
// mapped to.
MetadataPtr Pure(const MetadataPtr& m) {
  // The change is made on a copy, since the caller still needs the name for rules and logs. In
  // other modes, or without DstIP, the same pointer comes back, so the result is not necessarily a
  // private copy.
  if ((m->DNSMode == constant::DNSMode::Mapping || m->DNSMode == constant::DNSMode::Hosts) && m->DstIP) {
    auto c = std::make_shared<Metadata>(*m);
    c->Host.clear();
    return c;
  }
  return m;
}

class PacketWriteBackImpl final : public constant::WriteBacker {
 public:
  explicit PacketWriteBackImpl(constant::UDPPacketPtr p) : p_(std::move(p)) {}
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) override {
    return p_->WriteBack(b, std::move(addr));
  }

 private:
  // Still asked to write after processPacket has dropped it, so Drop must leave the packet able to
  // answer.
  constant::UDPPacketPtr p_;
};

using Queue = BoundedQueue<PacketAdapterPtr>;

Task<void> UdpWorker(std::weak_ptr<Tunnel> weak, std::shared_ptr<Queue> q);

std::string AddrKind(const net::Addr& a) { return a.IsFqdn() ? "net.Addr(fqdn)" : "net.Addr(text)"; }

// Relays replies until a read or a write-back fails, then tears the flow down. The deadline is
// renewed before each read, and processPacket moves the same deadline after a send, so traffic in
// either direction keeps the flow alive.
Task<void> HandleUDPToLocal(std::shared_ptr<Tunnel> self, constant::WriteBackProxyPtr wb,
                            std::shared_ptr<statistic::UdpTracker> conn, constant::PacketSenderPtr sender,
                            std::string key, net::Addr dialAddr) {
  for (;;) {
    (void)conn->SetReadDeadline(Clock::now() + self->UdpIdleTimeout());
    packet::WaitReadResult r = co_await conn->WaitReadFrom();
    if (r.err) break;
    net::Addr from = r.addr;
    if (!from.IsIp()) {
      if (!from.IsValid()) {
        log::Warnln("server return a nil *net.UDPAddr, force replace to (%s), this may be caused by a wrongly "
                    "implemented server",
                    dialAddr.String());
      } else {
        log::Warnln("server return a [%s](%s) which isn't a *net.UDPAddr, force replace to (%s), this may be caused "
                    "by a wrongly implemented server",
                    AddrKind(from), from.String(), dialAddr.String());
      }
      from = dialAddr;
    }
    // The client expects the reply from the address it sent to. If it sent to A and the flow
    // resolved that to B, a reply from B is relabelled A; the port stays as the outbound reported
    // it.
    constant::IPAddr ip = constant::Unmap(sender->RestoreReadFrom(constant::Unmap(from.IpAddr())));
    net::Addr to = net::Addr::Udp(ip, from.Port());
    IoResult w = co_await wb->WriteBack(r.data, std::move(to));
    // Comes after the write-back, which still reads r.data until it completes.
    r.put();
    if (w.err()) break;
  }
  // Closing the sender ends the flow's Process loop. Until Delete runs, a datagram with this key
  // finds the closed sender and is dropped; afterwards the next one starts a fresh flow.
  sender->Close();
  conn->Close();
  auto nat = self->NatTable();
  nat->RangeForLocalConn(key, [&](const std::string& rAddr, const constant::PacketConnPtr& local) {
    log::Debugln("Closing TProxy local conn... lAddr=%s rAddr=%s", key, rAddr);
    if (local) local->Close();
    return true;
  });
  nat->Delete(key);
}

}  // namespace

Task<void> UdpFlow(std::shared_ptr<Tunnel> self, PacketAdapterPtr first, constant::PacketSenderPtr sender,
                   std::string key);

// Four queues at least: 2 processors give 4, 16 give 16.
std::size_t UdpQueueCount(std::size_t processors) { return std::max<std::size_t>(4, processors); }

// --- PacketSenderImpl ------------------------------------------------------------

PacketSenderImpl::PacketSenderImpl(Tunnel* tunnel) : tunnel_(tunnel), ch_(kSenderQueueSize) {
  // ctx_ is passed to name resolution in processPacket; Close cancels it, so a pending lookup need
  // not run on for a closed flow.
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

PacketSenderImpl::~PacketSenderImpl() { Close(); }

void PacketSenderImpl::Send(PacketAdapterPtr packet) {
  // A packet is dropped here when the sender is closed or its queue refuses it; otherwise
  // processPacket or Close drops it later.
  if (closed_.load() || !ch_.TryPush(packet)) packet->Drop();
}

Task<void> PacketSenderImpl::Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr proxy) {
  for (;;) {
    std::optional<PacketAdapterPtr> p = co_await ch_.Pop();
    if (!p) co_return;
    // Switched before the packet is sent, so that a reply it provokes already goes back through
    // the newest packet.
    if (proxy) proxy->UpdateWriteBack(PacketWriteBack(*p));
    co_await processPacket(conn, *p);
  }
}

void PacketSenderImpl::Close() {
  // The reply task, a failed flow and the destructor may all call this; the exchange lets one of
  // them through, so the leftovers are dropped once.
  if (closed_.exchange(true)) return;
  cancel_();
  for (auto& p : ch_.Close()) p->Drop();
}

// The plain sender has nothing to sniff: it reports success and leaves the metadata alone, and
// UdpFlow goes on to routing.
Task<Error> PacketSenderImpl::DoSniff(MetadataPtr) { co_return Error(); }

// The first entry wins in both tables. If A and later C resolve to B, replies from B carry A.
// Without a target address nothing is recorded, and the destination is resolved when a packet is
// sent.
void PacketSenderImpl::AddMapping(MetadataPtr origin, MetadataPtr metadata) {
  std::unique_lock lk(mappingMutex_);
  if (metadata->DstIP) originToTarget_.try_emplace(origin->String(), *metadata->DstIP);
  if (metadata->DstIP && origin->DstIP) targetToOrigin_.try_emplace(*metadata->DstIP, *origin->DstIP);
}

constant::IPAddr PacketSenderImpl::RestoreReadFrom(const constant::IPAddr& addr) {
  std::shared_lock lk(mappingMutex_);
  auto it = targetToOrigin_.find(addr);
  return it == targetToOrigin_.end() ? addr : it->second;
}

Task<void> PacketSenderImpl::processPacket(constant::PacketConnPtr conn, PacketAdapterPtr packet) {
  // Releases the packet on every way out, and not before WriteTo has finished with its data.
  DropOnExit drop{packet};
  MetadataPtr m = packet->Metadata();
  std::optional<net::Addr> target;
  {
    // The lock ends with this block, before any co_await: a coroutine may resume on another
    // thread, and a shared_mutex must be unlocked by the thread that locked it.
    std::shared_lock lk(mappingMutex_);
    if (auto it = originToTarget_.find(m->String()); it != originToTarget_.end())
      target = net::Addr::Udp(it->second, m->DstPort);
  }
  if (!target) {
    // A copy, because AddMapping needs m as the client sent it, both for the lookup key and for
    // the address to restore.
    auto m2 = std::make_shared<Metadata>(*m);
    (void)tunnel_->preHandleMetadata(*m2);  // unresolved, the metadata stays as sent
    m2 = Pure(m2);
    // A name that survives Pure is resolved through the outbound itself. Failure costs this
    // packet, not the flow.
    if (!m2->Host.empty()) {
      Error e;
      if (auto* pc = net::FindCapability<constant::PacketConnection>(conn.get())) {
        e = co_await pc->ResolveUDP(ctx_, m2);
      } else {
        e = Error::New("outbound cannot resolve UDP destinations");
      }
      if (e) {
        log::Warnln("[UDP] Resolve Ip error: %s", e.Text());
        co_return;
      }
    }
    if (!m2->DstIP) {
      log::Warnln("[UDP] Destination ip not valid: %s", DebugString(*m2));
      co_return;
    }
    AddMapping(m, m2);
    target = net::Addr::Udp(constant::Unmap(*m2->DstIP), m2->DstPort);
  }
  IoResult w = co_await conn->WriteTo(packet->Data(), *target);
  // A failed send does not extend the deadline and does not end the flow; that is left to the
  // reply loop.
  if (!w.err()) (void)conn->SetReadDeadline(Clock::now() + tunnel_->UdpIdleTimeout());
}

// --- write-back ----------------------------------------------------------------

Task<IoResult> WriteBackProxyImpl::WriteBack(std::span<const std::byte> b, net::Addr addr) {
  // The local reference keeps this way back alive if UpdateWriteBack replaces it during the await.
  constant::WriteBackPtr wb = wb_.Load();
  if (!wb) co_return IoResult{0, Error::New("no way back to the client")};
  co_return co_await wb->WriteBack(b, std::move(addr));
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb) {
  return std::make_shared<WriteBackProxyImpl>(std::move(wb));
}

constant::WriteBackPtr PacketWriteBack(constant::UDPPacketPtr packet) {
  return std::make_shared<PacketWriteBackImpl>(std::move(packet));
}

// --- the tunnel's UDP path -------------------------------------------------------

namespace {

// Drains one queue in order. The tunnel is held weakly while Pop waits, so an idle worker does not
// keep it alive.
Task<void> UdpWorker(std::weak_ptr<Tunnel> weak, std::shared_ptr<Queue> q) {
  for (;;) {
    std::optional<PacketAdapterPtr> p = co_await q->Pop();
    if (!p) co_return;
    const constant::Type inbound = (*p)->Metadata()->Type;
    // A datagram that comes during an apply waits for it, as a connection
    // does; those queued behind it wait with it.
    bool served = true;
    if (auto held = weak.lock(); held && !held->isHandle(inbound)) {
      // Let go before the wait, which may last as long as ApplyWait, so the worker does not
      // prolong the tunnel's life.
      held.reset();
      served = co_await Tunnel::waitHandle(weak, inbound);
    }
    // Locked again because the tunnel may have gone during the wait. That ends the worker, whereas
    // a wait that ran out costs only this datagram.
    auto t = weak.lock();
    if (!t) {
      (*p)->Drop();
      co_return;
    }
    if (!served) {
      (*p)->Drop();
      continue;
    }
    t->handleUDPConn(*p);
  }
}

// A flow whose datagrams came from one of our own outbounds' sockets and
// that would leave again by an outbound it passed is a loop: refused. Any
// other flow's socket is remembered with the flow's trail, so that its
// datagrams are known when they come back into one of our listeners.
Error FollowTrail(const loopback::Source& from, const constant::Chain& chain, const net::PacketConnPtr& pc,
                  const Metadata& m) {
  loopback::Detector* d = loopback::ServerSockets();
  if (!d || chain.Empty()) return {};
  const std::string& out = chain.Names.front();
  // Checked before the socket is remembered, so a refused flow leaves no trail behind.
  if (Error e = loopback::Detector::CheckRoute(from, out, m)) return e;
  d->RememberFlowSocket(pc, loopback::Trail::After(from.trail.get(), out));
  return {};
}

}  // namespace

std::size_t Tunnel::UdpQueues() const { return udpQueueCount_.load(); }

// Cannot run in the constructor, as weak_from_this is empty until a shared_ptr owns the tunnel.
// The call_once around it makes the filled vector visible to later callers, which index it without
// a lock.
void Tunnel::makeUdpQueues() {
  std::size_t n = UdpQueueCount(Processors());
  udpQueues_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto q = std::make_shared<Queue>(kUdpQueueSize);
    udpQueues_.push_back(q);
    if (opts_.StartUdpWorkers) rt::Spawn(rt::NewStrand(), UdpWorker(weak_from_this(), q), "tunnel udp worker");
  }
  udpQueueCount_.store(n);
}

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr metadata) {
  std::call_once(udpOnce_, [this] { makeUdpQueues(); });
  PacketAdapterPtr p = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
  // Equal keys share a queue and its one worker, which keeps a flow's datagrams in order: with 8
  // queues, hash 21 goes to queue 5 each time.
  auto& q = udpQueues_[MapHash(p->Key()) % udpQueues_.size()];
  if (!q->TryPush(p)) p->Drop();
}

void Tunnel::handleUDPConn(const PacketAdapterPtr& packet) {
  MetadataPtr m = packet->Metadata();
  // Asked again although the worker has checked, since the status may have changed in between.
  if (!isHandle(m->Type)) {
    packet->Drop();
    return;
  }
  if (!m->Valid()) {
    packet->Drop();
    log::Warnln("[Metadata] not valid: %s", DebugString(*m));
    return;
  }
  fixMetadata(*m);
  {
    // Run on a copy for its verdict alone. The packet keeps its destination as sent, which the
    // sender's mappings are keyed by.
    Metadata check = *m;
    if (Error e = preHandleMetadata(check)) {
      packet->Drop();
      log::Debugln("[Metadata PreHandle] error: %s", e.Text());
      return;
    }
  }
  const std::string key = packet->Key();
  auto sniffer = sniffer_.Load();
  bool sniff = sniffing_.load() && sniffer && sniffer->Enable();
  auto [sender, loaded] = nat_->GetOrCreate(key, [&]() -> constant::PacketSenderPtr {
    auto s = std::make_shared<PacketSenderImpl>(this);
    if (sniff) return sniffer->UDPSniff(packet, s);
    return s;
  });
  // Only the datagram that created the sender starts a flow. It is also queued below like the
  // rest, so datagrams arriving during the dial wait in the sender, up to kSenderQueueSize, until
  // Process begins.
  if (!loaded) rt::Spawn(rt::NewStrand(), UdpFlow(shared_from_this(), packet, sender, key), "tunnel udp flow");
  sender->Send(packet);
}

// Runs a flow from sniffing to its last send. Holding self keeps the tunnel alive for the raw
// pointer inside the sender.
Task<void> UdpFlow(std::shared_ptr<Tunnel> self, PacketAdapterPtr first, constant::PacketSenderPtr sender,
                   std::string key) {
  // Needed on each exit before the reply task exists. Otherwise the key would keep a sender that
  // nobody drains, and later datagrams could not start a new flow.
  auto fail = [&] {
    sender->Close();
    self->nat_->Delete(key);
  };
  auto m = std::make_shared<Metadata>(*first->Metadata());
  Error sniffErr = co_await sender->DoSniff(m);
  if (Error e = sniffErr) {
    log::Warnln("[UDP] DoSniff error: %s", e.Text());
    fail();
    co_return;
  }
  (void)self->preHandleMetadata(*m);  // unresolved, the metadata stays as sent
  Route route = co_await self->resolveMetadata(m);
  if (route.Err) {
    log::Warnln("[UDP] Parse metadata failed: %s", route.Err.Text());
    fail();
    co_return;
  }
  // The outbound gets dial, while rules, logs and the tracker keep m with its name.
  MetadataPtr dial = Pure(m);
  constant::ProxyPtr proxy = route.Proxy;
  const constant::Rule* rule = route.Rule.get();
  std::function<Task<constant::ListenPacketResult>(ContextPtr)> attempt = [proxy, dial](ContextPtr ctx) {
    return proxy->ListenPacketContext(std::move(ctx), dial);
  };
  loopback::Source from;
  if (loopback::Detector* d = loopback::ServerSockets()) from = d->PacketSourceOf(*m);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  const std::vector<Error> stops = self->stopErrors();
  // Only the failure that ends the retry is logged: one line per flow.
  constant::ListenPacketResult res = co_await retry<constant::ListenPacketResult>(ctx, attempt, nullptr, stops);
  cancel();
  if (res.err() || !res.value()) {
    if (res.err()) self->logMetadataErr(*m, rule, *proxy, res.err());
    fail();
    co_return;
  }
  constant::Chain chain;
  if (auto* c = net::FindCapability<constant::Connection>(res.value().get())) chain = c->Chains();
  // The chain is known only once the dial is done, so a loop is refused here and the new socket
  // closed by hand, as no tracker owns it yet.
  if (Error e = FollowTrail(from, chain, res.value(), *m)) {
    res.value()->Close();
    self->logMetadataErr(*m, rule, *proxy, e);
    fail();
    co_return;
  }
  self->logMetadata(*m, rule, chain);
  auto tracker = statistic::NewUDPTracker(res.value(), self->manager_, m, rule, 0, 0, true);
  // Recorded before Process starts, so the first packet goes to the address that was dialled
  // without being resolved again.
  sender->AddMapping(first->Metadata(), dial);
  net::Addr dialAddr;
  if (dial->DstIP) dialAddr = net::Addr::Udp(constant::Unmap(*dial->DstIP), dial->DstPort);
  constant::WriteBackProxyPtr wb = NewWriteBackProxy(PacketWriteBack(first));
  Executor ex = co_await asio::this_coro::executor;
  // Shares the flow's strand, so the two loops interleave at their awaits and do not run in
  // parallel.
  rt::Spawn(ex, HandleUDPToLocal(self, wb, tracker, sender, key, dialAddr), "tunnel udp reply");
  constant::PacketConnPtr outbound = tracker;
  co_await sender->Process(std::move(outbound), wb);
}

}  // namespace ostrel::tunnel
