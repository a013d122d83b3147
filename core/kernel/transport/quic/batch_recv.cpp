/*
 * Fills a list of received datagrams, through recvmmsg on a batched UDP socket or through a single
 * ReadFrom otherwise. The constructor picks the path and turns on the socket options; Receive then
 * clears the list and loops over ReceiveNow, waiting for the socket whenever a pass would block.
 * Entries point into one shared buffer, cut into eight slots on the batched path, so the next
 * Receive overwrites them.
 */
#include "core/kernel/transport/quic/batch_recv.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/kernel/common/net/socket.hpp"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace ostrel::transport::quic {
namespace {

constexpr std::size_t kSlots = 8;
constexpr std::size_t kSlotSize = 65536;  // a GRO run or one datagram of any size
// The GRO segment size and the traffic class (an int each at most).
constexpr std::size_t kControl = 2 * CMSG_SPACE(sizeof(int));

net::Addr FromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &ss, std::min<std::size_t>(len, sizeof(ss)));
  auto ip = ep.address();
  // A dual-stack socket reports IPv4 peers in the v4-mapped IPv6 form; unmapping gives them their
  // plain IPv4 address.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return net::Addr::Udp(ip, ep.port());
}

// Both fields stay 0 when the kernel attached no such message; ReceiveNow takes a zero segment as
// one undivided datagram.
struct Control {
  int segment = 0;
  std::uint8_t ecn = 0;
};

Control ReadControl(const msghdr& h) {
  Control out;
  for (auto* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      std::memcpy(&out.segment, CMSG_DATA(c), sizeof(out.segment));
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
      // One byte for IPv4 (the kernel's own format for this message).
      out.ecn = *CMSG_DATA(c) & 3;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
      int v = 0;
      std::memcpy(&v, CMSG_DATA(c), sizeof(v));
      out.ecn = static_cast<std::uint8_t>(v & 3);
    }
  }
  return out;
}

}  // namespace

BatchReceiver::BatchReceiver(net::PacketConnPtr pc, bool batched) : pc_(std::move(pc)) {
  // A failed cast leaves udp_ null and selects the ReadFrom path. udp_ only borrows from pc_,
  // which keeps the connection alive.
  if (batched) udp_ = dynamic_cast<net::UdpConn*>(pc_.get());
  if (udp_) {
    int on = 1;
    gro_ = ::setsockopt(udp_->NativeHandle(), SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
    // An IPv6 socket also sees IPv4 peers, whose marks come as IP_TOS.
    bool v4 = ::setsockopt(udp_->NativeHandle(), IPPROTO_IP, IP_RECVTOS, &on, sizeof(on)) == 0;
    bool v6 = ::setsockopt(udp_->NativeHandle(), IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on)) == 0;
    marks_ = v4 || v6;
    buf_.resize(kSlots * kSlotSize);
  } else {
    buf_.resize(kSlotSize);
  }
}

Error BatchReceiver::ReceiveNow(bool& wouldBlock) {
  wouldBlock = false;
  // Built anew for each call, because the kernel overwrites the name length, control length and
  // flags with what it received.
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iov{};
  std::array<sockaddr_storage, kSlots> from{};
  alignas(cmsghdr) std::array<std::array<char, kControl>, kSlots> control{};
  for (std::size_t i = 0; i < kSlots; ++i) {
    iov[i] = {buf_.data() + i * kSlotSize, kSlotSize};
    auto& h = msgs[i].msg_hdr;
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_name = &from[i];
    h.msg_namelen = sizeof(from[i]);
    if (gro_ || marks_) {
      h.msg_control = control[i].data();
      h.msg_controllen = kControl;
    }
  }
  if (!udp_->Socket().is_open()) return errors::NetClosed();
  int n;
  do {
    n = ::recvmmsg(udp_->NativeHandle(), msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wouldBlock = true;
      return {};
    }
    if (errno == EBADF) return errors::NetClosed();
    return Error::FromCode(boost::system::error_code(errno, boost::system::system_category()));
  }
  for (int i = 0; i < n; ++i) {
    const auto& h = msgs[i].msg_hdr;
    std::size_t len = msgs[i].msg_len;
    if (h.msg_flags & MSG_TRUNC) continue;  // larger than any datagram we take
    net::Addr addr = FromSockaddr(from[i], h.msg_namelen);
    std::uint8_t* p = buf_.data() + static_cast<std::size_t>(i) * kSlotSize;
    Control ctl = ReadControl(h);
    // A 3000-byte run with segment 1200 becomes datagrams of 1200, 1200 and 600 bytes; without a
    // segment size the step is the full length and gives one.
    std::size_t seg = gro_ ? static_cast<std::size_t>(ctl.segment) : 0;
    if (seg == 0) seg = len;
    // Every segment but the last has the full size; they came with one IP
    // header each, alike enough to be coalesced, marks included.
    for (std::size_t off = 0; off < len; off += seg)
      got_.push_back({{p + off, std::min(seg, len - off)}, addr, ctl.ecn});
  }
  // Reporting this as would-block sends Receive back to waiting, so it does not return success
  // with an empty list.
  if (got_.empty() && n > 0) wouldBlock = true;  // only oversized ones
  return {};
}

Task<Error> BatchReceiver::Receive() {
  got_.clear();
  if (!udp_) {
    auto r = co_await pc_->ReadFrom(std::span(reinterpret_cast<std::byte*>(buf_.data()), buf_.size()));
    if (r.err) co_return r.err;
    got_.push_back({{buf_.data(), r.n}, r.addr});
    co_return Error{};
  }
  for (;;) {
    bool wouldBlock = false;
    // The socket is tried first and waited on only after it ran dry, since datagrams may already
    // be queued.
    if (Error e = ReceiveNow(wouldBlock)) co_return e;
    if (!wouldBlock) co_return Error{};
    if (Error e = co_await udp_->WaitReadable(net::Seen::kWouldBlock)) co_return e;
  }
}

}  // namespace ostrel::transport::quic
