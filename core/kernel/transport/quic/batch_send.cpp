/*
 * Packs outgoing datagrams back to back in one buffer and sends them in runs. The caller writes
 * into Next, then calls Commit, which extends the last run or opens a new one; Flush passes the
 * runs in order to SendRun and empties the batch. SendRun tries one segmented send, falls back to
 * sendmmsg, and uses WriteTo for other connections. Nothing may be committed while Flush is
 * suspended, because SendRun holds references into the run list and the buffer.
 */
#include "core/kernel/transport/quic/batch_send.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/kernel/common/net/socket.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace ostrel::transport::quic {
namespace {

// The kernel cuts at most 64 segments from one send, and the whole must fit
// one UDP datagram's length field.
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;
// A segment size and a traffic class.
constexpr std::size_t kSendControl = CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(int));

// v4 keeps the peer's own family even when ep holds the mapped IPv6 form, because it selects the
// type of the ECN control message.
struct SendTarget {
  asio::ip::udp::endpoint ep;
  bool v4 = true;
};

SendTarget SendTargetOf(net::UdpConn& udp, const net::Addr& to) {
  auto ip = to.IpAddr();
  bool v4 = ip.is_v4();
  // IPv4 peers of an IPv6 socket go by the IPv4 path, which reads IP_TOS.
  if (v4 && udp.LocalAddr().IpAddr().is_v6()) ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
  return {asio::ip::udp::endpoint(ip, to.Port()), v4};
}

// Fills the control block of h: a segment size (0: none) and the ECN mark.
void SetSendControl(msghdr& h, char* control, std::uint16_t seg, std::uint8_t ecn, bool v4) {
  h.msg_control = nullptr;
  h.msg_controllen = 0;
  if (!seg && !ecn) return;
  // Zeroed first because CMSG_NXTHDR may read the length of the following header, which is not
  // written yet.
  std::memset(control, 0, kSendControl);
  h.msg_control = control;
  // Starts at full capacity so that the CMSG macros find room for both headers; the last line cuts
  // it to the bytes used.
  h.msg_controllen = kSendControl;
  std::size_t used = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  if (seg) {
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof seg);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    used += CMSG_SPACE(sizeof seg);
    c = CMSG_NXTHDR(&h, c);
  }
  if (ecn) {
    c->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
    c->cmsg_type = v4 ? IP_TOS : IPV6_TCLASS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int tos = ecn;
    std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
    used += CMSG_SPACE(sizeof(int));
  }
  h.msg_controllen = used;
}

// Errors that say the kernel or the device cannot segment at all.
bool GsoMissing(int e) { return e == EIO || e == ENOPROTOOPT || e == EOPNOTSUPP; }
bool SocketGone(int e) { return e == EBADF || e == ENOTSOCK; }

}  // namespace

BatchSender::BatchSender(std::size_t slotSize, std::size_t slots)
    : slotSize_(slotSize), slots_(std::max<std::size_t>(slots, 1)), buf_(slotSize_ * slots_) {}

std::span<std::uint8_t> BatchSender::Next() {
  if (count_ >= slots_) return {};
  // Gives the same space again until Commit moves used_.
  return {buf_.data() + used_, slotSize_};
}

void BatchSender::Commit(std::size_t n, const net::PacketConnPtr& pc, const net::Addr& to, std::uint8_t ecn) {
  if (!n) return;
  Run* last = runs_.empty() ? nullptr : &runs_.back();
  // With seg 1200, commits of 1200, 1200 and 700 form one run of 3100 bytes. The short one closes
  // it, since the kernel cuts at fixed steps and only the tail may be smaller; the next datagram
  // opens a new run.
  bool joins = last && !last->closed && n <= last->seg && last->count < kMaxGsoSegments &&
               last->bytes + n <= kMaxGsoBytes && last->ecn == ecn && last->pc == pc && last->to == to;
  if (joins) {
    last->bytes += n;
    ++last->count;
    last->closed = n < last->seg;
  } else {
    runs_.push_back({used_, n, n, 1, pc, to, ecn, false});
  }
  used_ += n;
  ++count_;
}

// An error abandons the remaining runs, and the batch is emptied either way, so the slots are free
// again afterwards.
Task<Error> BatchSender::Flush() {
  Error err;
  for (const Run& r : runs_) {
    err = co_await SendRun(r);
    if (err) break;
  }
  runs_.clear();
  used_ = count_ = 0;
  co_return err;
}

int BatchSender::TrySegmented(int fd, const Run& r) {
  auto& udp = static_cast<net::UdpConn&>(*r.pc);
  SendTarget t = SendTargetOf(udp, r.to);
  iovec iov{buf_.data() + r.off, r.bytes};
  alignas(cmsghdr) char control[kSendControl];
  msghdr h{};
  h.msg_name = t.ep.data();
  h.msg_namelen = static_cast<socklen_t>(t.ep.size());
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  SetSendControl(h, control, static_cast<std::uint16_t>(r.seg), r.ecn, t.v4);
  for (;;) {
    if (::sendmsg(fd, &h, MSG_DONTWAIT) >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    return errno;
  }
}

// done lives in SendRun, so after a would-block the next call resumes behind the datagrams already
// handled instead of sending them twice.
int BatchSender::TryEach(int fd, const Run& r, std::size_t& done) {
  auto& udp = static_cast<net::UdpConn&>(*r.pc);
  SendTarget t = SendTargetOf(udp, r.to);
  std::array<mmsghdr, kMaxGsoSegments> msgs{};
  std::array<iovec, kMaxGsoSegments> iov{};
  alignas(cmsghdr) std::array<std::array<char, kSendControl>, kMaxGsoSegments> control;
  while (done < r.count) {
    std::size_t k = std::min(r.count - done, kMaxGsoSegments);
    for (std::size_t i = 0; i < k; ++i) {
      std::size_t idx = done + i;
      // Only the last may be short: for 3 datagrams, seg 1200 and 3100 bytes in total, it is 3100
      // - 2400 = 700.
      std::size_t len = idx + 1 == r.count ? r.bytes - idx * r.seg : r.seg;
      iov[i] = {buf_.data() + r.off + idx * r.seg, len};
      msghdr& h = msgs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = t.ep.data();
      h.msg_namelen = static_cast<socklen_t>(t.ep.size());
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      SetSendControl(h, control[i].data(), 0, r.ecn, t.v4);
    }
    int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(k), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      if (SocketGone(errno)) return errno;
      ++done;  // this datagram cannot leave: lost
      continue;
    }
    // sendmmsg may take fewer than k; the loop then rebuilds the headers from the new position.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

Task<Error> BatchSender::SendRun(const Run& r) {
  auto* udp = dynamic_cast<net::UdpConn*>(r.pc.get());
  if (!udp || !r.to.IsIp()) {
    for (std::size_t i = 0; i < r.count; ++i) {
      std::size_t len = i + 1 == r.count ? r.bytes - i * r.seg : r.seg;
      auto data = std::span(reinterpret_cast<const std::byte*>(buf_.data() + r.off + i * r.seg), len);
      (void)co_await r.pc->WriteTo(data, r.to);
    }
    co_return Error{};
  }
  auto& sock = udp->Socket();
  bool segmented = gso_ && r.count > 1;
  std::size_t done = 0;
  for (;;) {
    if (!sock.is_open()) co_return errors::NetClosed();
    int fd = sock.native_handle();
    int rc;
    if (segmented) {
      rc = TrySegmented(fd, r);
      if (rc > 0 && !SocketGone(rc)) {
        // Sent one by one instead; a kernel without segmentation is not asked again.
        if (GsoMissing(rc)) gso_ = false;
        // The refused send took nothing, so done is still 0 and TryEach covers the whole run.
        // Errors other than those of GsoMissing leave gso_ on, so later runs try segmentation
        // again.
        segmented = false;
        continue;
      }
    } else {
      rc = TryEach(fd, r, done);
    }
    if (rc == 0) co_return Error{};
    if (rc > 0) co_return errors::NetClosed();
    // Only a would-block gets here. The loop checks the socket again after the wait, as it may
    // have closed meanwhile.
    auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return errors::NetClosed();
  }
}

}  // namespace ostrel::transport::quic
