#include "core/kernel/listener/tproxy/tproxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/listener/redir/redir.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

#ifndef IP_RECVORIGDSTADDR
#define IP_RECVORIGDSTADDR 20
#endif
#ifndef IPV6_RECVORIGDSTADDR
#define IPV6_RECVORIGDSTADDR 74
#endif
#ifndef IPV6_ORIGDSTADDR
#define IPV6_ORIGDSTADDR 74
#endif

namespace ostrel::listener::tproxy {

namespace ip = boost::asio::ip;

namespace {

constexpr auto kReplyIdle = std::chrono::seconds(60);

Error Errno() { return Error::FromCode(boost::system::error_code(errno, boost::system::system_category())); }

net::Addr FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    return net::Addr::Udp(ip::address_v4(ntohl(s4->sin_addr.s_addr)), ntohs(s4->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &s6->sin6_addr, 16);
    return net::Addr::Udp(constant::Unmap(ip::address_v6(b)), ntohs(s6->sin6_port));
  }
  return {};
}

socklen_t ToSockaddr(const net::Addr& a, bool v6, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  ip::address addr = a.IpAddr();
  if (v6) {
    if (addr.is_v4()) addr = ip::make_address_v6(ip::v4_mapped, addr.to_v4());
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.Port());
    auto b = addr.to_v6().to_bytes();
    std::memcpy(&s6->sin6_addr, b.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(a.Port());
  s4->sin_addr.s_addr = htonl(addr.to_v4().to_uint());
  return sizeof(sockaddr_in);
}

class TproxyPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  TproxyPacket(std::shared_ptr<UDPListener> l, net::Addr rAddr, pool::Block buf, std::size_t n)
      : l_(std::move(l)), rAddr_(std::move(rAddr)), buf_(std::move(buf)), n_(n) {}
  std::span<const std::byte> Data() const override { return {buf_.data(), n_}; }
  void Drop() override {
    std::lock_guard lk(mu_);
    if (buf_.capacity() > 0) (void)pool::Put(std::move(buf_));
    n_ = 0;
  }
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return l_->LocalAddr(); }
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr from) override {
    co_return l_->SendFrom(b, from, rAddr_);
  }

 private:
  std::shared_ptr<UDPListener> l_;
  net::Addr rAddr_;
  std::mutex mu_;
  pool::Block buf_;
  std::size_t n_;
};

}  // namespace

// --- TCP ------------------------------------------------------------------

errors::Result<std::shared_ptr<Listener>> Listener::New(std::string_view address, constant::TunnelPtr tunnel,
                                                          inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TPROXY"), inbound::WithSpecialRules("")};
  auto [ln, err] = redir::ListenPlain(address, true);
  if (err) return {nullptr, err};
  std::shared_ptr<Listener> l(new Listener());
  Start(l, std::move(ln), address, std::move(tunnel), std::move(additions), "tproxy");
  return {l, {}};
}

Task<void> Listener::Handle(net::ConnPtr conn) {
  // A transparent socket's local address is the destination the client
  // addressed.
  transport::socks5::Addr target = transport::socks5::ParseAddrToSocksAddr(conn->LocalAddr());
  auto [c, metadata] = inbound::NewSocket(target, std::move(conn), constant::Type::TPROXY, *additions_);
  co_await tunnel_->HandleTCPConn(std::move(c), std::move(metadata));
}

// --- UDP ------------------------------------------------------------------

errors::Result<std::shared_ptr<UDPListener>> UDPListener::New(std::string_view address, constant::TunnelPtr tunnel,
                                                                inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TPROXY"), inbound::WithSpecialRules("")};
  auto [hp, splitErr] = net::SplitHostPort(address);
  const std::string& host = hp.host;
  std::uint16_t port = 0;
  if (splitErr || !net::ParsePort(hp.port, port))
    return {nullptr, Errorf("listen udp %s: invalid address", address)};
  ip::address a;
  if (host.empty()) a = ip::address_v6::any();
  else if (!net::ParseIp(host, a)) return {nullptr, Errorf("listen udp %s: invalid address", address)};
  ip::udp::endpoint ep(a, port);
  ip::udp::socket s(rt::NewStrand());
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec && a.is_v6() && a.is_unspecified()) s.set_option(ip::v6_only(false), ec);
  if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
  int fd = ec ? -1 : s.native_handle();
  int on = 1;
  if (!ec) {
    bool ok = true;
    if (a.is_v4()) {
      ok = ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on) == 0 &&
           ::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof on) == 0;
    } else {
      ok = ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on) == 0 &&
           ::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &on, sizeof on) == 0;
      // A dual-stack socket also receives IPv4 datagrams.
      ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
      ::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof on);
      ::setsockopt(fd, SOL_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
    }
    // Each datagram's type-of-service byte, for the DSCP rules.
    ::setsockopt(fd, SOL_IP, IP_RECVTOS, &on, sizeof on);
    if (!ok) ec = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!ec) s.bind(ep, ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) return {nullptr, errors::OpError("listen", "udp", Error::FromCode(ec))};
  std::shared_ptr<UDPListener> l(new UDPListener(std::move(s)));
  auto local = l->socket_.local_endpoint(ec);
  l->local_ = net::Addr::Udp(constant::Unmap(local.address()), local.port());
  l->addr_ = address;
  l->tunnel_ = std::move(tunnel);
  l->additions_ = std::move(additions);
  rt::Spawn(l->socket_.get_executor(), ReadLoop(l), "tproxy udp");
  return {l, {}};
}

UDPListener::~UDPListener() {
  for (auto& [k, r] : replies_) ::close(r.fd);
}

std::string UDPListener::Address() const { return local_.String(); }

void UDPListener::Close() {
  if (closed_.exchange(true)) return;
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
}

IoResult UDPListener::SendFrom(std::span<const std::byte> b, const net::Addr& from, const net::Addr& to) {
  if (!from.IsIp() || !to.IsIp()) return {0, Error::New("tproxy reply needs IP addresses")};
  bool v6 = !(from.IpAddr().is_v4() && to.IpAddr().is_v4());
  std::string key = from.String();
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  for (auto it = replies_.begin(); it != replies_.end();) {
    if (now - it->second.used > kReplyIdle) {
      ::close(it->second.fd);
      it = replies_.erase(it);
    } else {
      ++it;
    }
  }
  auto it = replies_.find(key);
  if (it == replies_.end()) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {0, Errno()};
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
    if (v6) ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on);
    sockaddr_storage ss;
    socklen_t len = ToSockaddr(from, v6, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      Error e = Errno();
      ::close(fd);
      return {0, e};
    }
    it = replies_.emplace(key, ReplySocket{fd, now}).first;
  }
  it->second.used = now;
  sockaddr_storage dst;
  socklen_t dlen = ToSockaddr(to, v6, dst);
  ssize_t n = ::sendto(it->second.fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&dst), dlen);
  if (n < 0) return {0, Errno()};
  return {static_cast<std::size_t>(n), {}};
}

Task<void> UDPListener::ReadLoop(std::shared_ptr<UDPListener> self) {
  for (;;) {
    auto [ec] = co_await self->socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || self->closed_.load()) {
      if (self->closed_.load()) co_return;
      co_await rt::Sleep(std::chrono::milliseconds(5));
      continue;
    }
    for (;;) {
      pool::Block buf = pool::Get(static_cast<std::ptrdiff_t>(buf::kPacketSize));
      sockaddr_storage from{};
      alignas(cmsghdr) char control[256];
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(self->socket_.native_handle(), &msg, 0);
      if (n < 0) {
        (void)pool::Put(std::move(buf));
        break;
      }
      net::Addr dst;
      std::uint8_t tos = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
            (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
          sockaddr_storage ss{};
          std::memcpy(&ss, CMSG_DATA(c), std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), sizeof ss));
          dst = FromSockaddr(ss);
        } else if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_TOS && c->cmsg_len >= CMSG_LEN(1)) {
          tos = *reinterpret_cast<const std::uint8_t*>(CMSG_DATA(c));
        } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_TCLASS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int tclass = 0;
          std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
          tos = static_cast<std::uint8_t>(tclass);
        }
      }
      net::Addr src = FromSockaddr(from);
      if (!dst.IsIp() || !src.IsIp()) {
        (void)pool::Put(std::move(buf));
        continue;
      }
      transport::socks5::Addr target = transport::socks5::ParseAddrToSocksAddr(dst);
      auto pkt = std::make_shared<TproxyPacket>(self, src, std::move(buf), static_cast<std::size_t>(n));
      auto [p, metadata] = inbound::NewPacket(target, pkt, constant::Type::TPROXY, self->additions_);
      // The upper six bits of the byte are the DSCP.
      metadata->DSCP = static_cast<std::uint8_t>(tos >> 2);
      self->tunnel_->HandleUDPPacket(std::move(p), std::move(metadata));
    }
  }
}

}  // namespace ostrel::listener::tproxy
