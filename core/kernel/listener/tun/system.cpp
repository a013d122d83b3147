#include "core/kernel/listener/tun/system.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/socket.hpp"

namespace ostrel::listener::tun {
namespace {

using namespace transport::netstack;

constexpr std::uint16_t kFirstPort = 10000;
constexpr Duration kIdle = std::chrono::minutes(10);

// A host-accepted stream that tells the flow's own addresses.
class SystemConn final : public net::ConnWrapper<SystemConn> {
 public:
  SystemConn(net::ConnPtr c, net::Addr local, net::Addr remote)
      : ConnWrapper(std::move(c)), local_(std::move(local)), remote_(std::move(remote)) {}
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }

 private:
  net::Addr local_, remote_;
};

IpAddr Next(const boost::asio::ip::address& a) {
  IpAddr x = IpAddr::From(a);
  for (int i = static_cast<int>(x.Len()) - 1; i >= 0 && ++x.b[static_cast<std::size_t>(i)] == 0; --i) {
  }
  return x;
}

// One's-complement update of a checksum for 16-bit words that changed
// (RFC 1624), so a rewrite costs the same for any packet size.
std::uint16_t Adjust(std::uint16_t csum, const std::uint8_t* before, const std::uint8_t* after, std::size_t n) {
  std::uint32_t sum = static_cast<std::uint16_t>(~csum);
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    sum += static_cast<std::uint16_t>(~Get16(before + i));
    sum += Get16(after + i);
  }
  return static_cast<std::uint16_t>(~Fold(sum));
}

// Rewrites a TCP packet's addresses and ports, updating both checksums. A
// partial transport checksum covers the pseudo-header only: the ports are
// summed by whoever completes it.
void Rewrite(std::uint8_t* p, const IpPacket& ip, const Endpoint& src, const Endpoint& dst, bool partial) {
  std::uint8_t* t = p + ip.transport;
  const std::size_t alen = src.ip.Len();
  std::uint8_t* addrs = p + (src.ip.v6 ? 8 : 12);  // source then destination, side by side
  std::uint8_t before[36], after[36];
  std::memcpy(before, addrs, 2 * alen);
  std::memcpy(before + 2 * alen, t, 4);
  std::memcpy(after, src.ip.b.data(), alen);
  std::memcpy(after + alen, dst.ip.b.data(), alen);
  Put16(after + 2 * alen, src.port);
  Put16(after + 2 * alen + 2, dst.port);
  const std::size_t n = 2 * alen + 4;
  Put16(t + 16, Adjust(Get16(t + 16), before, after, partial ? 2 * alen : n));
  if (!src.ip.v6) Put16(p + 10, Adjust(Get16(p + 10), before, after, 2 * alen));
  std::memcpy(addrs, after, 2 * alen);
  std::memcpy(t, after + 2 * alen, 4);
}

}  // namespace

errors::Result<std::unique_ptr<SystemStack>> SystemStack::New(ostrel::tun::Device& dev, const config::Tun& options,
                                                             std::shared_ptr<ListenerHandler> handler) {
  if (options.Inet4Address.empty() && options.Inet6Address.empty())
    return Error::New("system stack: the device needs an address");
  auto st = std::make_shared<State>();
  st->handler = std::move(handler);
  for (bool v6 : {false, true}) {
    const auto& list = v6 ? options.Inet6Address : options.Inet4Address;
    if (list.empty()) continue;
    Family& f = v6 ? st->v6 : st->v4;
    f.addr = IpAddr::From(list.front().Addr());
    f.peer = Next(list.front().Addr());
    auto [l, err] = net::ListenTcp(boost::asio::ip::tcp::endpoint(f.addr.ToAsio(), 0));
    if (err) {
      for (Family* g : {&st->v4, &st->v6})
        if (g->listener) g->listener->Close();
      return Error::Wrap("system stack: " + err.Text(), err);
    }
    f.listener = l;
    f.port = l->LocalAddr().Port();
  }
  // A device handed over by descriptor may outlive this stack, and with it
  // an attached program: only a device of our own gets one.
  if (options.FileDescriptor == 0) st->kernel = KernelRewrite::Attach(dev.Index());
  for (bool v6 : {false, true})
    if ((v6 ? st->v6 : st->v4).listener) rt::Spawn(rt::NewStrand(), Accept(st, v6), "tun system accept");
  return {std::unique_ptr<SystemStack>(new SystemStack(dev, std::move(st))), {}};
}

SystemStack::~SystemStack() { Close(); }

void SystemStack::Close() {
  if (st_->closed.exchange(true)) return;
  for (Family* f : {&st_->v4, &st_->v6})
    if (f->listener) f->listener->Close();
}

Task<void> SystemStack::Accept(std::shared_ptr<State> st, bool v6) {
  Family& f = v6 ? st->v6 : st->v4;
  for (;;) {
    auto [c, err] = co_await f.listener->Accept();
    if (err) {
      if (st->closed.load()) break;
      continue;
    }
    net::Addr peer = c->RemoteAddr();
    Flow flow;
    if (!st->Lookup(v6, peer.Port(), flow)) {
      c->Close();
      continue;
    }
    net::Addr src = net::Addr::Tcp(flow.src.ip.ToAsio(), flow.src.port);
    net::Addr dst = net::Addr::Tcp(flow.dst.ip.ToAsio(), flow.dst.port);
    st->handler->NewSystemTcp(std::make_shared<SystemConn>(std::move(c), dst, src), src, dst);
  }
}

// A flow's port is free again once the flow has been idle here and, where
// the host rewrites its packets, there too.
bool SystemStack::State::Idle(const Flow& flow, TimePoint now) const {
  if (now - flow.used < kIdle) return false;
  if (!kernel) return true;
  auto used = kernel->LastUsed(flow.src, flow.dst);
  return !used || now - *used >= kIdle;
}

std::uint16_t SystemStack::State::PortFor(const Family& f, const transport::netstack::FlowKey& k) {
  TimePoint now = Clock::now();
  const std::uint32_t fam = k.remote.ip.v6 ? 0x10000u : 0u;
  if (auto it = ports.find(k); it != ports.end()) {
    flows[fam | it->second].used = now;
    return it->second;
  }
  for (int tries = 0; tries < 65536 - kFirstPort; ++tries) {
    std::uint16_t port = static_cast<std::uint16_t>(kFirstPort + (next++ % (65536 - kFirstPort)));
    const Endpoint peer{f.peer, port}, listener{f.addr, f.port};
    auto it = flows.find(fam | port);
    if (it != flows.end()) {
      if (!Idle(it->second, now)) continue;
      if (kernel) {
        kernel->Remove(it->second.src, it->second.dst);
        kernel->Remove(listener, peer);
      }
      ports.erase(transport::netstack::FlowKey{it->second.dst, it->second.src});
      flows.erase(it);
    }
    flows[fam | port] = Flow{k.remote, k.local, now};
    ports[k] = port;
    if (kernel) {
      // Both directions, before the flow's first packet goes to the host.
      kernel->Add(k.remote, k.local, peer, listener);
      kernel->Add(listener, peer, k.local, k.remote);
    }
    return port;
  }
  return 0;
}

bool SystemStack::State::Lookup(bool v6, std::uint16_t port, Flow& out) {
  std::lock_guard lk(mu);
  auto it = flows.find((v6 ? 0x10000u : 0u) | port);
  if (it == flows.end()) return false;
  out = it->second;
  return true;
}

bool SystemStack::Divert(buf::Buffer& packet, const ostrel::tun::Offload& info) {
  auto [ip, err] = ParseIp(packet.Bytes());
  if (err || ip.proto != kProtoTcp || ip.end - ip.transport < 20) return false;
  Family& f = ip.src.v6 ? st_->v6 : st_->v4;
  if (!f.listener) return false;
  auto* p = reinterpret_cast<std::uint8_t*>(packet.Bytes().data());
  const std::uint8_t* t = p + ip.transport;
  Endpoint src{ip.src, Get16(t)}, dst{ip.dst, Get16(t + 2)};
  // Packets for the host leave on the last queue, those for applications
  // on the first: the system then sends the host's side of every flow to
  // the last queue's reader and the applications' side to the first's, so
  // the two directions are rewritten in parallel.
  int queue = 0;
  if (src.ip == f.addr && src.port == f.port && dst.ip == f.peer) {
    // The host answers a flow: back to the application, from where it went.
    Flow flow;
    if (!st_->Lookup(ip.src.v6, dst.port, flow)) return true;
    Rewrite(p, ip, flow.dst, flow.src, info.NeedsChecksum());
  } else {
    queue = dev_.Queues() - 1;
    std::uint16_t port;
    {
      std::lock_guard lk(st_->mu);
      port = st_->PortFor(f, transport::netstack::FlowKey{dst, src});
    }
    if (port == 0) return true;
    Rewrite(p, ip, Endpoint{f.peer, port}, Endpoint{f.addr, f.port}, info.NeedsChecksum());
  }
  packet.Truncate(ip.end);
  (void)dev_.Write(packet.Bytes(), &info, queue);
  return true;
}

}  // namespace ostrel::listener::tun
