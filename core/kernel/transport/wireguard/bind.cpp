/*
 * Moves WireGuard datagrams between the device and one packet socket that is opened on demand.
 * Every receive and send first asks Socket() for the current socket; a failed read drops it, so
 * that the next call opens another, while a failed write leaves it in place. Receives zero the
 * three bytes after the message type, and sends fill them in from a snapshot of the table. The
 * batched calls use recvmmsg and sendmmsg when the socket is a net::UdpConn and otherwise go one
 * datagram at a time. mu_ guards the socket, the flags and the table, and is not held across a
 * co_await.
 */
#include "core/kernel/transport/wireguard/bind.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/socket.hpp"

namespace ostrel::transport::wireguard {

PacketBind::PacketBind(Opener open, ErrorHandler onError, bool connectMode, Reserved defaultReserved, bool reservedOn)
    : open_(std::move(open)),
      onError_(std::move(onError)),
      connectMode_(connectMode),
      default_(defaultReserved),
      reservedOn_(reservedOn) {}

bool PacketBind::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void PacketBind::Close() {
  net::PacketConnPtr s;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // The socket is taken out under the lock and closed after it; closed_ stays set, so later
    // Socket() calls fail with NetClosed.
    s = std::move(sock_);
  }
  if (s) s->Close();
}

void PacketBind::SetConnectAddr(net::Addr a) {
  net::PacketConnPtr old;
  {
    std::lock_guard lk(mu_);
    // An unchanged address keeps the running socket. A new one closes it, and the next Socket()
    // call opens a replacement.
    if (connectAddr_ && *connectAddr_ == a) return;
    connectAddr_ = std::move(a);
    old = std::move(sock_);
  }
  if (old) old->Close();
}

void PacketBind::SetReserved(const net::Addr& endpoint, Reserved r) {
  std::lock_guard lk(mu_);
  // Copies the table, changes the copy and swaps it in, so a send that holds the earlier pointer
  // keeps reading an unchanged map. The key is the endpoint's String(), the same text Stamp looks
  // up.
  auto next = std::make_shared<std::map<std::string, Reserved>>(*table_);
  (*next)[endpoint.String()] = r;
  table_ = std::move(next);
}

void PacketBind::ClearReserved() {
  std::lock_guard lk(mu_);
  table_ = std::make_shared<std::map<std::string, Reserved>>();
}

void PacketBind::SetReservedOn(bool on) {
  std::lock_guard lk(mu_);
  reservedOn_ = on;
}

void PacketBind::Drop(const net::PacketConnPtr& s) {
  {
    std::lock_guard lk(mu_);
    // By the time a read fails, another call may already have stored a newer socket here, and that
    // one must stay.
    if (sock_ == s) sock_.reset();
  }
  s->Close();
}

Task<errors::Result<net::PacketConnPtr>> PacketBind::Socket() {
  using R = errors::Result<net::PacketConnPtr>;
  std::optional<net::Addr> to;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return R(errors::NetClosed());
    if (sock_) co_return R(sock_, {});
    to = connectAddr_;
  }
  if (connectMode_ && !to) co_return R(Error::New("wireguard: no server address"));
  auto r = co_await open_(to);
  if (r.err()) co_return R(Errorf("connect to server: %w", r.err()));
  net::PacketConnPtr s = r.value();
  {
    // The open ran without the lock, so the state is looked at again. If the bind was closed
    // meanwhile, the new socket is closed and the caller gets NetClosed; if another call stored
    // its socket first, the caller gets that one.
    std::lock_guard lk(mu_);
    // A socket opened at the same time by the other direction wins.
    if (!closed_ && !sock_) sock_ = s;
    if (sock_ != s) {
      net::PacketConnPtr other = closed_ ? nullptr : sock_;
      s->Close();
      if (!other) co_return R(errors::NetClosed());
      co_return R(other, {});
    }
  }
  co_return R(s, {});
}

Error PacketBind::ReadFailed(const net::PacketConnPtr& s, const Error& err) {
  Drop(s);
  // Once the bind is closed, a read error is the expected end of the loop and goes back without a
  // call to onError_.
  if (Closed()) return err;
  Error e = Errorf("read packet: %w", err);
  onError_(e);
  return e;
}

Task<errors::Result<Datagram>> PacketBind::Receive() {
  using R = errors::Result<Datagram>;
  for (;;) {
    auto sr = co_await Socket();
    if (sr.err()) {
      if (!Closed()) onError_(sr.err());
      co_return R(sr.err());
    }
    net::PacketConnPtr s = sr.value();
    buf::Buffer b = buf::NewSize(65536);
    auto r = co_await s->ReadFrom(b.FreeBytes());
    if (r.err) co_return R(ReadFailed(s, r.err));
    b.Extend(r.n);
    bool on;
    {
      std::lock_guard lk(mu_);
      on = reservedOn_;
      // A connected socket hears only its server.
      if (connectMode_ && connectAddr_ && r.addr.IsIp() &&
          (r.addr.IpAddr() != connectAddr_->IpAddr() || r.addr.Port() != connectAddr_->Port()))
        continue;
    }
    // These bytes are the upper part of the little-endian type: 04 a1 b2 c3 becomes 04 00 00 00,
    // which the device reads as 4.
    if (on && r.n > 3) std::memset(b.Bytes().data() + 1, 0, 3);
    co_return R(Datagram{std::move(b), r.addr}, {});
  }
}

namespace {

constexpr std::size_t kSlots = 16;
constexpr std::size_t kSlotSize = 65536;  // a datagram of any size
constexpr std::size_t kMaxSend = 64;  // datagrams per sendmmsg

net::Addr FromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  boost::asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &ss, std::min<std::size_t>(len, sizeof(ss)));
  auto ip = ep.address();
  // A dual-stack socket reports IPv4 senders as mapped IPv6 addresses. Turning them back lets them
  // compare equal to a plain IPv4 connect address.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return net::Addr::Udp(ip, ep.port());
}

// The socket address of to, mapped for a v6 socket; its length.
socklen_t ToSockaddr(const net::Addr& to, bool v6Socket, sockaddr_storage& ss) {
  auto ip = to.IpAddr();
  if (ip.is_v4() && v6Socket) ip = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ip.to_v4());
  boost::asio::ip::udp::endpoint ep(ip, to.Port());
  std::memcpy(&ss, ep.data(), ep.size());
  return static_cast<socklen_t>(ep.size());
}

Error Errno(int e) { return Error::FromCode(boost::system::error_code(e, boost::system::system_category())); }

}  // namespace

Task<Error> PacketBind::ReceiveBatch(std::vector<Datagram>& out) {
  for (;;) {
    auto sr = co_await Socket();
    if (sr.err()) {
      if (!Closed()) onError_(sr.err());
      co_return sr.err();
    }
    net::PacketConnPtr s = sr.value();
    auto* udp = dynamic_cast<net::UdpConn*>(s.get());
    // Another kind of socket has no handle for recvmmsg, so one datagram comes through Receive,
    // which does its own filtering and zeroing.
    if (!udp) {
      auto r = co_await Receive();
      if (r.err()) co_return r.err();
      out.push_back(std::move(r).value());
      co_return Error{};
    }
    // 16 slots of 65536 bytes make 1 MiB, allocated once and reused by later calls.
    if (slots_.empty()) slots_.resize(kSlots * kSlotSize);
    std::array<mmsghdr, kSlots> msgs{};
    std::array<iovec, kSlots> iov{};
    std::array<sockaddr_storage, kSlots> from{};
    for (std::size_t i = 0; i < kSlots; ++i) {
      iov[i] = {slots_.data() + i * kSlotSize, kSlotSize};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
    }
    int n;
    do {
      n = ::recvmmsg(udp->NativeHandle(), msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK)
        co_return ReadFailed(s, err == EBADF ? errors::NetClosed() : Errno(err));
      // Nothing was queued, so this waits for the socket to become readable and then goes round
      // again, asking Socket() afresh since the socket may have been replaced.
      if (Error e = co_await udp->WaitReadable(net::Seen::kWouldBlock)) co_return ReadFailed(s, e);
      continue;
    }
    bool on;
    std::optional<net::Addr> only;
    {
      std::lock_guard lk(mu_);
      on = reservedOn_;
      if (connectMode_) only = connectAddr_;
    }
    const std::size_t before = out.size();
    for (int i = 0; i < n; ++i) {
      const auto& h = msgs[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;
      net::Addr addr = FromSockaddr(from[i], h.msg_namelen);
      // A connected socket hears only its server.
      if (only && (addr.IpAddr() != only->IpAddr() || addr.Port() != only->Port())) continue;
      const std::size_t len = msgs[i].msg_len;
      // An empty datagram still gets a buffer of one byte; its length stays 0.
      buf::Buffer b = buf::NewSize(std::max<std::size_t>(len, 1));
      (void)b.Write({slots_.data() + static_cast<std::size_t>(i) * kSlotSize, len});
      if (on && len > 3) std::memset(b.Bytes().data() + 1, 0, 3);
      out.push_back(Datagram{std::move(b), std::move(addr)});
    }
    // When every datagram of the call was filtered out, the loop reads again, so success means at
    // least one was added. The comparison is with before because out may already hold some.
    if (out.size() > before) co_return Error{};
  }
}

void PacketBind::Stamp(buf::Buffer& d, const net::Addr& to, bool on,
                       const std::shared_ptr<const std::map<std::string, Reserved>>& table) const {
  if (!on || d.Len() <= 3) return;
  const Reserved* r = &default_;
  // A table entry for the endpoint wins over the default bytes.
  if (!table->empty()) {
    auto it = table->find(to.String());
    if (it != table->end()) r = &it->second;
  }
  std::memcpy(d.Bytes().data() + 1, r->data(), 3);
}

Task<Error> PacketBind::Send(buf::Buffer d, net::Addr to) {
  auto sr = co_await Socket();
  if (sr.err()) co_return sr.err();
  bool on;
  std::shared_ptr<const std::map<std::string, Reserved>> table;
  {
    std::lock_guard lk(mu_);
    on = reservedOn_;
    table = table_;
  }
  Stamp(d, to, on, table);
  auto w = co_await sr.value()->WriteTo(d.Bytes(), to);
  co_return w.err();
}

std::size_t PacketBind::SendMany(net::UdpConn& udp, std::vector<std::pair<buf::Buffer, net::Addr>>& datagrams,
                                 std::size_t next) {
  const bool v6 = udp.LocalAddr().IsIp() && udp.LocalAddr().IpAddr().is_v6();
  std::array<mmsghdr, kMaxSend> msgs;
  std::array<iovec, kMaxSend> iov;
  std::array<sockaddr_storage, kMaxSend> addrs;
  while (next < datagrams.size()) {
    // 150 datagrams go out as calls of 64, 64 and 22 when the socket takes them all.
    const std::size_t count = std::min(kMaxSend, datagrams.size() - next);
    std::size_t k = 0;
    for (; k < count; ++k) {
      const auto& [d, to] = datagrams[next + k];
      // The batch ends before this datagram, and the k collected so far are still sent. If it is
      // the first one, k is 0 and the function returns its index.
      if (!to.IsIp()) break;  // the plain path reports it
      iov[k] = {d.Bytes().data(), d.Len()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      // Consecutive datagrams mostly go to one peer: its address once.
      if (k > 0 && to == datagrams[next + k - 1].second) {
        msgs[k].msg_hdr.msg_name = msgs[k - 1].msg_hdr.msg_name;
        msgs[k].msg_hdr.msg_namelen = msgs[k - 1].msg_hdr.msg_namelen;
      } else {
        msgs[k].msg_hdr.msg_namelen = ToSockaddr(to, v6, addrs[k]);
        msgs[k].msg_hdr.msg_name = &addrs[k];
      }
    }
    if (k == 0) break;
    int n;
    do {
      n = ::sendmmsg(udp.NativeHandle(), msgs.data(), static_cast<unsigned>(k), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;  // the plain path waits for room or reports the failure
    // The kernel may take fewer than k, so the next round starts at the first one it left.
    next += static_cast<std::size_t>(n);
  }
  return next;
}

Task<Error> PacketBind::SendBatch(std::vector<std::pair<buf::Buffer, net::Addr>>& datagrams) {
  if (datagrams.empty()) co_return Error{};
  auto sr = co_await Socket();
  if (sr.err()) co_return sr.err();
  net::PacketConnPtr s = sr.value();
  bool on;
  std::shared_ptr<const std::map<std::string, Reserved>> table;
  {
    std::lock_guard lk(mu_);
    on = reservedOn_;
    table = table_;
  }
  // Stamped once before any sending, so both the batched and the single path send finished bytes.
  for (auto& [d, to] : datagrams) Stamp(d, to, on, table);
  auto* udp = dynamic_cast<net::UdpConn*>(s.get());
  std::size_t next = 0;
  Error first;
  // Each round sends what it can in batches and then one datagram by WriteTo. If 40 of 100 fit,
  // index 40 waits for room and batching resumes at 41. Since next grows every round, the loop
  // ends even when all writes fail; the first error is returned.
  while (next < datagrams.size()) {
    if (udp) next = SendMany(*udp, datagrams, next);
    if (next == datagrams.size()) break;
    // Waits for room, or reports what the batched call could not say.
    auto& [d, to] = datagrams[next++];
    auto w = co_await s->WriteTo(d.Bytes(), to);
    if (w.err() && !first) first = w.err();
  }
  co_return first;
}

}  // namespace ostrel::transport::wireguard
