#include "core/kernel/component/loopback/detector.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "core/kernel/common/callback/callback.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/component/iface/iface.hpp"

namespace ostrel::loopback {

namespace {

using IPAddr = boost::asio::ip::address;

IPAddr Plain(const IPAddr& a) {
  IPAddr u = constant::Unmap(a);
  if (u.is_v6()) {
    auto v6 = u.to_v6();
    v6.scope_id(0);
    return v6;
  }
  return u;
}

// One end of a stream: a family mark, the plain address and the port, written
// at out; returns the end of what it wrote (at most 19 bytes).
char* Put(char* out, const IPAddr& a, std::uint16_t port) {
  // An IPv4 address needs no unmapping or scope; only IPv6 goes through Plain.
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    *out++ = '4';
    out = std::copy(reinterpret_cast<const char*>(b.data()), reinterpret_cast<const char*>(b.data()) + b.size(), out);
  } else {
    const IPAddr p = Plain(a);
    *out++ = p.is_v4() ? '4' : '6';
    if (p.is_v4()) {
      const auto b = p.to_v4().to_bytes();
      out = std::copy(reinterpret_cast<const char*>(b.data()), reinterpret_cast<const char*>(b.data()) + b.size(), out);
    } else {
      const auto b = p.to_v6().to_bytes();
      out = std::copy(reinterpret_cast<const char*>(b.data()), reinterpret_cast<const char*>(b.data()) + b.size(), out);
    }
  }
  *out++ = static_cast<char>(port >> 8);
  *out++ = static_cast<char>(port & 0xff);
  return out;
}

// Both ends of a stream, so that a local port the system hands out again
// for another destination is not taken for the kernel's own connection.
// Built in place and copied once: two IPv4 ends fit the string's own storage.
std::string Key(const IPAddr& local, std::uint16_t localPort, const IPAddr& remote, std::uint16_t remotePort) {
  char k[38];
  char* end = Put(Put(k, local, localPort), remote, remotePort);
  return std::string(k, end);
}

std::uint32_t UdpKey(std::uint16_t localPort, std::uint16_t serverPort) {
  return std::uint32_t{localPort} << 16 | serverPort;
}

// The inbound kinds that only ever carry streams over TCP: for them the
// server sockets are not looked up.
bool OverTcpOnly(constant::Type t) {
  using T = constant::Type;
  switch (t) {
    case T::HTTP: case T::HTTPS: case T::SOCKS4: case T::SOCKS5: case T::REDIR: case T::TPROXY: case T::TUNNEL:
    case T::TUN: case T::INNER:
      return true;
    default:
      return false;
  }
}

// From this machine: a local or loopback address.
bool FromHere(const IPAddr& ip) {
  const IPAddr src = Plain(ip);
  if (src.is_loopback()) return true;
  auto [local, err] = iface::IsLocalIp(src);
  return !err && local;
}

// An outbound stream that forgets its endpoints in the map when it closes.
class TrackedConn final : public net::ConnWrapper<TrackedConn> {
 public:
  TrackedConn(net::ConnPtr conn, Entry entry) : ConnWrapper(std::move(conn)), entry_(std::move(entry)) {}

  void Close() override {
    entry_.Forget();
    conn_->Close();
  }

 private:
  Entry entry_;
};

bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace

const Error& ErrRejectLoopback() {
  static const Error e = Error::New("reject loopback connection");
  return e;
}

bool DetectorDisabled() {
  static const bool disabled = EnvBool("DISABLE_LOOPBACK_DETECTOR");
  return disabled;
}

TrailPtr Trail::After(const Trail* incoming, std::string outbound) {
  auto t = std::make_shared<Trail>();
  if (incoming) {
    std::lock_guard lk(incoming->mu_);
    t->outbounds_ = incoming->outbounds_;
    t->hops_ = incoming->hops_;
  }
  t->outbounds_.push_back(std::move(outbound));
  ++t->hops_;
  return t;
}

bool Trail::Passed(std::string_view outbound) const {
  std::lock_guard lk(mu_);
  return std::find(outbounds_.begin(), outbounds_.end(), outbound) != outbounds_.end();
}

std::size_t Trail::Hops() const {
  std::lock_guard lk(mu_);
  return hops_;
}

void Trail::Merge(const Trail& incoming) {
  if (&incoming == this) return;
  std::vector<std::string> more;
  std::size_t hops = 0;
  {
    std::lock_guard lk(incoming.mu_);
    more = incoming.outbounds_;
    hops = incoming.hops_;
  }
  std::lock_guard lk(mu_);
  for (std::string& o : more) {
    if (std::find(outbounds_.begin(), outbounds_.end(), o) == outbounds_.end()) outbounds_.push_back(std::move(o));
  }
  hops_ = std::max(hops_, hops + 1);
}

namespace {
const char kCarriedTrailKey = 0;
}  // namespace

ContextPtr WithTrail(const ContextPtr& ctx, TrailPtr trail) {
  return Context::WithValue(ctx, &kCarriedTrailKey, std::move(trail));
}

TrailPtr CarriedTrail(const ContextPtr& ctx) {
  return ctx ? std::static_pointer_cast<Trail>(ctx->Value(&kCarriedTrailKey)) : nullptr;
}

Detector::Detector()
    : connMap_(std::make_shared<xsync::Map<std::string, TrailPtr>>()),
      packetConnMap_(std::make_shared<xsync::Map<std::uint16_t, bool>>()) {}

DetectorPtr NewDetector() { return std::make_shared<Detector>(); }

Entry& Entry::operator=(Entry&& o) noexcept {
  if (this != &o) {
    Forget();
    map_ = std::move(o.map_);
    key_ = std::move(o.key_);
    forgotten_.store(o.forgotten_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return *this;
}

void Entry::Forget() {
  if (map_ && !forgotten_.exchange(true, std::memory_order_acq_rel)) map_->Delete(key_);
}

Entry Detector::Enter(const net::Conn& conn, TrailPtr trail) {
  Entry e;
  net::Addr local = conn.LocalAddr();
  net::Addr remote = conn.RemoteAddr();
  if (!local.IsIp() || !remote.IsIp()) return e;
  e.key_ = Key(local.IpAddr(), local.Port(), remote.IpAddr(), remote.Port());
  connMap_->Store(e.key_, std::move(trail));
  e.map_ = connMap_;
  return e;
}

net::ConnPtr Detector::NewConn(net::ConnPtr conn, TrailPtr trail) {
  Entry e = Enter(*conn, std::move(trail));
  if (!e.map_) return conn;
  return std::make_shared<TrackedConn>(std::move(conn), std::move(e));
}

net::PacketConnPtr Detector::NewPacketConn(net::PacketConnPtr conn) {
  // An outbound's packet connection names itself by a custom address that
  // stands for its socket's.
  net::Addr local = conn->LocalAddr();
  if (local.RawAddr().IsValid()) local = local.RawAddr();
  if (!local.IsIp()) return conn;
  std::uint16_t port = local.Port();
  packetConnMap_->Store(port, true);
  return callback::NewCloseCallbackPacketConn(std::move(conn), [m = packetConnMap_, port] { m->Delete(port); });
}

template <class K>
void Detector::Sweep(xsync::Map<K, Socket>& sockets, std::atomic<std::size_t>& at) {
  if (sockets.Size() < at.load(std::memory_order_relaxed)) return;
  sockets.Range([&sockets](K k, const Socket& s) {
    if (s.conn.expired()) sockets.Delete(k);
    return true;
  });
  at.store(std::max<std::size_t>(64, 2 * sockets.Size()), std::memory_order_relaxed);
}

void Detector::RememberServerSocket(const net::PacketConnPtr& conn, std::uint16_t serverPort, TrailPtr trail) {
  net::Addr local = conn->LocalAddr();
  if (local.RawAddr().IsValid()) local = local.RawAddr();
  if (!local.IsIp() || local.Port() == 0) return;
  serverSockets_.Store(UdpKey(local.Port(), serverPort), Socket{conn, std::move(trail)});
  Sweep(serverSockets_, sweepAt_);
}

void Detector::RememberFlowSocket(const net::PacketConnPtr& conn, TrailPtr trail) {
  // By the port alone: datagrams that ride a stream (VMess, VLESS) come
  // from the stream's port, and the listener cannot tell them from others.
  net::Addr local = conn->LocalAddr();
  if (local.RawAddr().IsValid()) local = local.RawAddr();
  if (!local.IsIp() || local.Port() == 0) return;
  flowSockets_.Store(local.Port(), Socket{conn, std::move(trail)});
  Sweep(flowSockets_, flowSweepAt_);
}

Source Detector::SourceOf(const constant::Metadata& metadata) const {
  if (!metadata.SrcIP) return {};
  // The kernel reached itself when an inbound stream is one of its own
  // outbound ones seen from the other end: its source is the outbound's
  // local end, and the address it came in on (a proxy port) or the one it
  // was headed for (a transparent listener) is the outbound's remote end.
  auto own = [&](const std::optional<IPAddr>& ip, std::uint16_t port) -> std::pair<TrailPtr, bool> {
    if (!ip) return {nullptr, false};
    return connMap_->Load(Key(*metadata.SrcIP, metadata.SrcPort, *ip, port));
  };
  // The destination is the far end only for a stream the system redirected
  // to us. A client that names it in its request may well sit on a local
  // port that one of our dials to the same place also uses: the system
  // shares a local port among different peers.
  using T = constant::Type;
  const bool redirected = !metadata.InIP || metadata.Type == T::REDIR || metadata.Type == T::TPROXY ||
                          metadata.Type == T::TUN;
  if (auto [trail, found] = own(metadata.InIP, metadata.InPort); found) return {true, trail};
  if (redirected) {
    if (auto [trail, found] = own(metadata.DstIP, metadata.DstPort); found) return {true, trail};
  }
  // A stream that came over UDP: only one socket of this machine has its
  // source port there, so the port and the server port it went to tell.
  if (!OverTcpOnly(metadata.Type)) {
    auto [socket, found] = serverSockets_.Load(UdpKey(metadata.SrcPort, metadata.InPort));
    if (found && !socket.conn.expired() && FromHere(*metadata.SrcIP)) return {true, socket.trail};
  }
  return {};
}

Source Detector::PacketSourceOf(const constant::Metadata& metadata) const {
  if (!metadata.SrcIP) return {};
  if (Source s = SourceOf(metadata); s.ours) return s;
  // Datagrams come over UDP whatever the listener's kind.
  auto [socket, found] = flowSockets_.Load(metadata.SrcPort);
  if (found && !socket.conn.expired() && FromHere(*metadata.SrcIP)) return {true, socket.trail};
  auto [server, onServer] = serverSockets_.Load(UdpKey(metadata.SrcPort, metadata.InPort));
  if (onServer && !server.conn.expired() && FromHere(*metadata.SrcIP)) return {true, server.trail};
  return {};
}

Error Detector::CheckRoute(const Source& source, std::string_view outbound, const constant::Metadata& metadata) {
  if (!source.ours) return {};
  if (source.trail && !source.trail->Passed(outbound) && source.trail->Hops() < kMaxHops) return {};
  return Errorf("%w to: %s", ErrRejectLoopback(), metadata.RemoteAddress());
}

Error Detector::CheckConn(const constant::Metadata& metadata) const {
  if (SourceOf(metadata).ours) return Errorf("%w to: %s", ErrRejectLoopback(), metadata.RemoteAddress());
  return {};
}

Error Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  if (!metadata.SrcIP) return {};
  IPAddr src = Plain(*metadata.SrcIP);
  auto [local, err] = iface::IsLocalIp(src);
  if (err) return err;
  if ((local || src.is_loopback()) && packetConnMap_->Load(metadata.SrcPort).second)
    return Errorf("%w to: %s", ErrRejectLoopback(), metadata.RemoteAddress());
  return {};
}

net::ConnPtr NewConn(Detector* d, net::ConnPtr conn, TrailPtr trail) {
  return d ? d->NewConn(std::move(conn), std::move(trail)) : conn;
}
net::PacketConnPtr NewPacketConn(Detector* d, net::PacketConnPtr conn) {
  return d ? d->NewPacketConn(std::move(conn)) : conn;
}
void RememberServerSocket(Detector* d, const net::PacketConnPtr& conn, std::uint16_t serverPort, TrailPtr trail) {
  if (d) d->RememberServerSocket(conn, serverPort, std::move(trail));
}
Error CheckConn(const Detector* d, const constant::Metadata& metadata) { return d ? d->CheckConn(metadata) : Error(); }
Error CheckPacketConn(const Detector* d, const constant::Metadata& metadata) {
  return d ? d->CheckPacketConn(metadata) : Error();
}

Detector* ServerSockets() {
  static const DetectorPtr d = DetectorDisabled() ? nullptr : NewDetector();
  return d.get();
}

}  // namespace ostrel::loopback
