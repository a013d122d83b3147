/*
 * Takes what the TUN device's stack delivers and passes it on: TCP connections and UDP flows to
 * the inbound bridge, DNS traffic to the resolver, pings to the real network or back for a local
 * echo. UDP datagrams are grouped into UdpSession objects kept in udp_ under udpMu_; NewUdp fills
 * them, ServeUdp gives each to the bridge, and SweepUdp closes those gone quiet. Replies go back
 * through the stack, which is held weakly, so work that finishes after it is gone sends nothing.
 * SetUdpFlows has to come before traffic, because it writes the flow settings without the lock.
 */
#include "core/kernel/listener/tun/handler.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener::tun {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kDnsMtu = 2048;

}  // namespace

// One UDP flow of the stack, handed to the bridge as a packet connection.
class UdpSession final : public net::PacketConn {
 public:
  UdpSession(std::weak_ptr<transport::netstack::Stack> stack, transport::netstack::Endpoint src, transport::netstack::Endpoint dst, bool anyPeer)
      : stack_(std::move(stack)), src_(src), dst_(dst), anyPeer_(anyPeer) {
    // last_ starts at zero, so without this the sweep could take a new flow for an idle one.
    Touch();
  }
  // False when the flow is full or over.
  bool Push(transport::netstack::UdpDatagram& d) {
    // Counts as activity even if the queue is full, so a busy flow is not swept.
    Touch();
    return in_.TrySend(d);
  }
  bool IdleSince(TimePoint t) const { return TimePoint(Duration(last_.load())) < t; }
  bool Closed() const { return in_.Closed(); }
  const transport::netstack::Endpoint& Src() const { return src_; }

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    std::optional<transport::netstack::UdpDatagram> d = co_await in_.AsyncReceive();
    if (!d) co_return net::PacketReadResult{0, {}, errors::NetClosed()};
    auto b = d->payload.Bytes();
    std::size_t n = std::min(b.size(), p.size());
    std::memcpy(p.data(), b.data(), n);
    // Each datagram reports its own destination, which may differ within a flow that is keyed by
    // source alone.
    co_return net::PacketReadResult{n, net::Addr::Udp(d->dst.ip.ToAsio(), d->dst.port), {}};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> b, const net::Addr& to) override {
    auto stack = stack_.lock();
    if (!stack || in_.Closed()) co_return IoResult{0, errors::NetClosed()};
    // The reply normally appears to come from the flow's first destination. In an any-peer flow it
    // comes from the address that answered, with an IPv4-mapped IPv6 address turned back to IPv4
    // so the family check below can pass.
    transport::netstack::Endpoint from = dst_;
    if (anyPeer_ && to.IsIp()) from = {transport::netstack::IpAddr::From(constant::Unmap(to.IpAddr())), to.Port()};
    if (from.ip.v6 != src_.ip.v6) co_return IoResult{0, Error::New("tun: reply from another address family")};
    Touch();
    buf::Buffer out = buf::NewSize(transport::netstack::kHeadroom + b.size());
    out.Resize(transport::netstack::kHeadroom, transport::netstack::kHeadroom);
    (void)out.Write(b);
    Error e = stack->WriteUdp(from, src_, std::move(out));
    co_return IoResult{e ? 0 : b.size(), e};
  }
  void Close() override {
    // The entry in udp_ is not removed here; NewUdp replaces a closed session it finds there.
    in_.Close();
  }
  // None: one flow may reach many destinations, and the device has no
  // listening address of its own.
  net::Addr LocalAddr() const override { return {}; }
  // Deadlines are accepted and ignored; an unused flow ends through SweepUdp instead.
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  void Touch() { last_.store(Clock::now().time_since_epoch().count()); }
  std::weak_ptr<transport::netstack::Stack> stack_;
  transport::netstack::Endpoint src_, dst_;
  bool anyPeer_;
  std::atomic<Duration::rep> last_{0};
  queue::Chan<transport::netstack::UdpDatagram> in_{128};
};

namespace {

// Sends one echo request to dst and waits up to 5 s for its reply: through
// an unprivileged ping socket, else a raw socket (which sees every reply and
// keeps the ones for this request's identifier and sequence).
std::vector<std::uint8_t> Ping(const transport::netstack::IpAddr& dst, const std::vector<std::uint8_t>& message,
                               const std::string& iface, std::uint32_t mark) {
  const int family = dst.v6 ? AF_INET6 : AF_INET;
  const int proto = dst.v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  bool raw = false;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
  if (fd < 0) {
    fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
    raw = true;
  }
  if (fd < 0) return {};
  // Out through the interface the dialer would use, with the mark in force,
  // so the echo does not come back into the device.
  if (!iface.empty()) (void)setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), static_cast<socklen_t>(iface.size()));
  if (mark) (void)setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_storage ss{};
  socklen_t len;
  if (dst.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, dst.b.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, dst.b.data(), 4);
    len = sizeof(sockaddr_in);
  }
  std::vector<std::uint8_t> out;
  if (sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) >= 0) {
    const auto end = Clock::now() + 5s;
    std::vector<std::uint8_t> buf(65536);
    while (out.empty()) {
      // Recomputed each turn, so unrelated replies on a raw socket cannot stretch the 5 s.
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      pollfd p{fd, POLLIN, 0};
      // left must be tested first: poll takes a negative timeout as no limit.
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      // The IPv4 header length is the low four bits of the first byte, in 4-byte words: 5 means 20
      // bytes to skip. A raw IPv6 socket delivers no IP header.
      std::size_t off = 0;
      // A raw IPv4 socket hands over the IP header too.
      if (raw && !dst.v6) off = std::size_t(buf[0] & 0x0f) * 4;
      if (static_cast<std::size_t>(n) < off + 8) continue;
      const std::uint8_t* m = buf.data() + off;
      const std::uint8_t want = dst.v6 ? 129 : 0;
      // Bytes 4 to 7 of the message are compared, so it must hold at least 8. The unprivileged
      // socket needs no such check, because the system gives it only its own replies.
      if (raw && (m[0] != want || std::memcmp(m + 4, message.data() + 4, 4) != 0)) continue;
      out.assign(buf.begin() + static_cast<std::ptrdiff_t>(off), buf.begin() + n);
    }
  }
  close(fd);
  return out;
}

}  // namespace

ListenerHandler::ListenerHandler(inbound::ListenerHandlerPtr bridge, constant::TunnelPtr tunnel,
                                 inbound::Additions additions, std::vector<AddrPort> dnsAddrPorts,
                                 std::vector<constant::Prefix> inet4, std::vector<constant::Prefix> inet6,
                                 bool disableICMPForwarding)
    : bridge_(std::move(bridge)),
      tunnel_(std::move(tunnel)),
      additions_(std::move(additions)),
      dnsAddrPorts_(std::move(dnsAddrPorts)),
      inet4_(std::move(inet4)),
      inet6_(std::move(inet6)),
      disableICMPForwarding_(disableICMPForwarding) {}

bool ListenerHandler::ShouldHijackDns(const boost::asio::ip::address& addr, std::uint16_t port) const {
  for (const auto& e : dnsAddrPorts_) {
    if (e.addr == addr && e.port == port) return true;
    // An entry with the unspecified address catches port 53 at every address; the entry's own port
    // is not looked at in that case.
    if (e.addr.is_unspecified() && port == 53) return true;
  }
  return false;
}

// Covers the device's own prefixes and the resolver's fake addresses, which stand for names and
// lead to no real host.
bool ListenerHandler::skipPingForwardingByAddr(const boost::asio::ip::address& addr) const {
  for (const auto& p : inet4_)
    if (p.Contains(addr)) return true;
  for (const auto& p : inet6_)
    if (p.Contains(addr)) return true;
  return resolver::IsFakeIP(addr);
}

void ListenerHandler::NewTcp(std::shared_ptr<transport::netstack::TcpConn> conn) {
  // Read first, as conn is moved away in the next call. From the stack's view the local address is
  // the one the application dialled.
  net::Addr dst = conn->LocalAddr();
  rt::Spawn(rt::NewStrand(), ServeTcp(shared_from_this(), std::move(conn), std::move(dst)), "tun tcp");
}

void ListenerHandler::NewSystemTcp(net::ConnPtr conn, const net::Addr& src, const net::Addr& dst) {
  (void)src;
  rt::Spawn(rt::NewStrand(), ServeTcp(shared_from_this(), std::move(conn), dst), "tun tcp");
}

Task<void> ListenerHandler::ServeTcp(std::shared_ptr<ListenerHandler> self, net::ConnPtr conn, net::Addr dst) {
  if (self->ShouldHijackDns(dst.IpAddr(), dst.Port())) {
    log::Debugln("[DNS] hijack tcp:%s", dst.String());
    // TCP hijacks are counted on arrival; RelayDnsPacket counts a query only once it has an
    // answer.
    self->hijacked.fetch_add(1, std::memory_order_relaxed);
    Error e = co_await resolver::RelayDnsConn(Context::Background(), conn, 10s);
    (void)e;
    co_return;
  }
  transport::socks5::Addr target = transport::socks5::ParseAddrToSocksAddr(dst);
  co_await self->bridge_->HandleSocket(target, std::move(conn), {});
}

void ListenerHandler::NewUdp(transport::netstack::UdpDatagram d) {
  auto dst = d.dst.ip.ToAsio();
  if (ShouldHijackDns(dst, d.dst.port)) {
    log::Debugln("[DNS] hijack udp:%s from %s", net::Addr::Udp(dst, d.dst.port).String(),
                 net::Addr::Udp(d.src.ip.ToAsio(), d.src.port).String());
    rt::Spawn(rt::NewStrand(), RelayDnsPacket(shared_from_this(), std::move(d)), "tun dns");
    return;
  }
  // With endpoint-independent flows the source alone is the key, so one session carries all
  // destinations of a socket; otherwise each source and destination pair has its own.
  std::string key = net::Addr::Udp(d.src.ip.ToAsio(), d.src.port).String();
  if (!endpointIndependent_) key += " " + net::Addr::Udp(dst, d.dst.port).String();
  std::shared_ptr<UdpSession> s;
  bool fresh = false, sweep = false;
  {
    std::lock_guard lk(udpMu_);
    if (udpClosed_) return;
    // Finds or creates the slot. A closed session still there is replaced, so the datagram starts
    // a new flow.
    auto& slot = udp_[key];
    if (!slot || slot->Closed()) {
      slot = std::make_shared<UdpSession>(stack_, d.src, d.dst, endpointIndependent_);
      fresh = true;
      // Just the first flow to get here starts the sweep, which then serves all later ones.
      sweep = !std::exchange(sweeping_, true);
    }
    s = slot;
    // Under the lock, so the sweep never ends a flow that just got a datagram.
    (void)s->Push(d);  // a full flow drops it, as a full socket would
  }
  if (fresh) rt::Spawn(rt::NewStrand(), ServeUdp(shared_from_this(), std::move(key), s), "tun udp");
  if (sweep) rt::Spawn(rt::NewStrand(), SweepUdp(weak_from_this()), "tun udp sweep");
}

void ListenerHandler::SetUdpFlows(bool endpointIndependent, Duration timeout) {
  endpointIndependent_ = endpointIndependent;
  udpTimeout_ = timeout;
}

std::size_t ListenerHandler::UdpSessions() const {
  std::lock_guard lk(udpMu_);
  return udp_.size();
}

void ListenerHandler::CloseUdp() {
  std::unordered_map<std::string, std::shared_ptr<UdpSession>> all;
  {
    std::lock_guard lk(udpMu_);
    udpClosed_ = true;
    // Emptied under the lock and closed outside it; with udpClosed_ set, NewUdp adds nothing more.
    all.swap(udp_);
  }
  for (auto& [k, s] : all) s->Close();
}

Task<void> ListenerHandler::ServeUdp(std::shared_ptr<ListenerHandler> self, std::string key,
                                     std::shared_ptr<UdpSession> session) {
  net::Addr peer = net::Addr::Udp(session->Src().ip.ToAsio(), session->Src().port);
  Error e = co_await self->bridge_->NewPacketConnection(session, peer, {});
  if (e) self->bridge_->NewError(e);
  session->Close();
  std::lock_guard lk(self->udpMu_);
  // NewUdp may have put a new session under the same key after this one closed, so the entry goes
  // only if it is still this one.
  if (auto it = self->udp_.find(key); it != self->udp_.end() && it->second == session) self->udp_.erase(it);
}

Task<void> ListenerHandler::SweepUdp(std::weak_ptr<ListenerHandler> weak) {
  for (;;) {
    Duration period;
    {
      // The strong pointer is dropped before the sleep, so the sweep does not keep the handler
      // alive.
      auto self = weak.lock();
      if (!self) co_return;
      // A quarter of the timeout, within limits: 100 ms gives 25 ms, raised to 50 ms, and 5 min
      // gives 75 s, lowered to 5 s. An idle flow thus ends about one period after its timeout at
      // the latest.
      period = std::clamp<Duration>(self->udpTimeout_ / 4, 50ms, 5s);
    }
    co_await rt::Sleep(period);
    auto self = weak.lock();
    if (!self) co_return;
    std::vector<std::shared_ptr<UdpSession>> idle;
    {
      std::lock_guard lk(self->udpMu_);
      if (self->udpClosed_) co_return;
      const TimePoint cut = Clock::now() - self->udpTimeout_;
      for (auto it = self->udp_.begin(); it != self->udp_.end();) {
        if (it->second->IdleSince(cut)) {
          idle.push_back(it->second);
          it = self->udp_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : idle) s->Close();
  }
}

Task<void> ListenerHandler::RelayDnsPacket(std::shared_ptr<ListenerHandler> self, transport::netstack::UdpDatagram d) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto q = d.payload.Bytes();
  // A view into d, which stays in this coroutine's frame until the payload is moved out after the
  // answer has arrived.
  std::span<const std::uint8_t> query(reinterpret_cast<const std::uint8_t*>(q.data()), q.size());
  std::vector<std::uint8_t> answer;
  Error e = co_await resolver::detail::relayDnsPacket(ctx, query, answer, kDnsMtu);
  cancel();
  if (e) co_return;  // not a DNS message, or no answer: nothing is sent
  self->hijacked.fetch_add(1, std::memory_order_relaxed);
  auto stack = self->stack_.lock();
  if (!stack) co_return;
  // The query's buffer carries the answer when it has the room.
  buf::Buffer out = std::move(d.payload);
  // The answer takes the place of the query, starting at the same offset. That works if the offset
  // leaves the headroom and the space behind it fits the answer; otherwise a new buffer is made.
  std::size_t at = out.Start();
  out.Resize(at, at);
  if (at < transport::netstack::kHeadroom || out.FreeLen() < answer.size()) {
    out = buf::NewSize(transport::netstack::kHeadroom + answer.size());
    out.Resize(transport::netstack::kHeadroom, transport::netstack::kHeadroom);
  }
  (void)out.Write(std::as_bytes(std::span(answer)));
  (void)stack->WriteUdp(d.dst, d.src, std::move(out));
}

// Returns true when the request is to be echoed locally, and false when a real ping has been
// started, whose reply ForwardPing writes later or not at all.
bool ListenerHandler::EchoRequest(const transport::netstack::IpAddr& src, const transport::netstack::IpAddr& dst,
                                  std::span<const std::uint8_t> message) {
  auto s = src.ToAsio(), t = dst.ToAsio();
  if (disableICMPForwarding_ || skipPingForwardingByAddr(t)) {
    log::Infoln("[ICMP] %s %s --> %s using fake ping echo", "icmp", s.to_string(), t.to_string());
    return true;
  }
  log::Infoln("[ICMP] %s %s --> %s using DIRECT", "icmp", s.to_string(), t.to_string());
  rt::Spawn(rt::NewStrand(), ForwardPing(shared_from_this(), src, dst, {message.begin(), message.end()}), "tun ping");
  return false;
}

Task<void> ListenerHandler::ForwardPing(std::shared_ptr<ListenerHandler> self, transport::netstack::IpAddr src,
                                        transport::netstack::IpAddr dst, std::vector<std::uint8_t> message) {
  // An unprivileged ping socket: the system keeps its own identifier, the
  // application gets its own back.
  std::string iface;
  if (auto finder = dialer::GlobalInterfaceFinder.Load()) {
    iface = finder->FindInterfaceName(dst.ToAsio());
    if (iface == "<invalid>") iface.clear();
  }
  std::uint32_t mark = static_cast<std::uint32_t>(constant::CurrentSettings()->RoutingMark);
  if (mark == 0) mark = self->bypassMark_;
  // Named first: a closure temporary inside co_await is destroyed twice by g++ 12.
  auto ping = [dst, message, iface, mark] { return Ping(dst, message, iface, mark); };
  // Ping blocks for up to 5 s, so it must not run on this coroutine's strand.
  std::vector<std::uint8_t> reply = co_await rt::Offload(std::move(ping));
  // Covers the empty result of a failed or unanswered ping, and makes sure the identifier bytes
  // set below exist.
  if (reply.size() < 8) {
    log::Warnln("[ICMP] failed to connect to %s", dst.String());
    co_return;
  }
  log::Debugln("[ICMP] success connect to %s", dst.String());
  // The application's identifier, not the socket's.
  reply[4] = message[4], reply[5] = message[5];
  // dst and src swap roles: the reply is written as coming from the pinged address.
  if (auto stack = self->stack_.lock()) (void)stack->WriteIcmp(dst, src, reply);
}

}  // namespace ostrel::listener::tun
