/*
 * Opens the redirect port and passes each accepted connection to the tunnel under the destination
 * it had before the packet filter changed it. Listener::New binds the socket through ListenPlain
 * and starts the accept loop; Handle then asks the kernel for the original destination and uses it
 * as the target. The destination is read from the connection's own descriptor, so this must happen
 * before the connection is wrapped and moved on. A connection without a readable destination is
 * closed.
 */
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/ip/v6_only.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/redir/redir.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener::redir {

namespace ip = boost::asio::ip;

// Each step runs only while ec is clear, so the first failure is the one reported. The socket
// options come before bind, since the dual-stack setting and address reuse have to be in place by
// then.
errors::Result<net::ListenerPtr> ListenPlain(std::string_view address, bool transparent) {
  auto [hp, splitErr] = net::SplitHostPort(address);
  const std::string& host = hp.host;
  std::uint16_t port = 0;
  if (splitErr || !net::ParsePort(hp.port, port))
    return {nullptr, Errorf("listen tcp %s: invalid address", address)};
  ip::address a;
  // An empty host becomes the IPv6 wildcard, and turning v6_only off below lets the same socket
  // take IPv4 connections as well.
  if (host.empty()) a = ip::address_v6::any();
  else if (!net::ParseIp(host, a)) return {nullptr, Errorf("listen tcp %s: invalid address", address)};
  ip::tcp::endpoint ep(a, port);
  ip::tcp::acceptor acc(rt::NewStrand());
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec && a.is_v6() && a.is_unspecified()) acc.set_option(ip::v6_only(false), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && transparent) {
    int on = 1;
    int level = a.is_v4() ? SOL_IP : SOL_IPV6;
    int opt = a.is_v4() ? IP_TRANSPARENT : IPV6_TRANSPARENT;
    // Linux refuses this option to a process without the needed network capability, and the listen
    // then fails with that errno.
    if (::setsockopt(acc.native_handle(), level, opt, &on, sizeof on) != 0)
      ec = boost::system::error_code(errno, boost::system::system_category());
    // The dual-stack wildcard socket also carries IPv4, which has its own option. Its result is
    // not checked, so a refusal here does not fail the listen.
    if (!ec && a.is_v6() && a.is_unspecified())
      ::setsockopt(acc.native_handle(), SOL_IP, IP_TRANSPARENT, &on, sizeof on);
  }
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(1024, ec);
  if (ec) return {nullptr, errors::OpError("listen", "tcp", Error::FromCode(ec))};
  return {inbound::SyncCloseListener(std::move(acc)), {}};
}

errors::Result<net::Addr> parserPacket(net::Conn& conn) {
  auto* raw = net::FindCapability<net::SyscallConn>(&conn);
  if (!raw) return {{}, Error::New("only work with TCP connection")};
  net::Addr out;
  Error err;
  Error cerr = raw->Control([&](int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The local address selects which NAT table to ask. On a dual-stack socket an IPv4 connection
    // can appear with an IPv6 local address, so a failed IPv6 lookup is followed by the IPv4 one.
    bool v6 = conn.LocalAddr().IsIp() && conn.LocalAddr().IpAddr().is_v6();
    int rc = v6 ? ::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len)
                : ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len);
    if (rc != 0 && v6) rc = ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len);
    if (rc != 0) {
      err = Error::FromCode(boost::system::error_code(errno, boost::system::system_category()));
      return;
    }
    if (ss.ss_family == AF_INET) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      // Address and port arrive in network byte order: the port bytes 1F 90 mean 8080, while a
      // little-endian machine reading them unconverted would get 36895.
      ip::address_v4 a(ntohl(s4->sin_addr.s_addr));
      out = net::Addr::Tcp(a, ntohs(s4->sin_port));
    } else if (ss.ss_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s6->sin6_addr, 16);
      out = net::Addr::Tcp(constant::Unmap(ip::address_v6(b)), ntohs(s6->sin6_port));
    } else {
      err = Error::New("unknown original destination family");
    }
  });
  // cerr reports that the descriptor could not be used; err is set inside the callback when the
  // lookup itself failed.
  if (cerr) return {{}, cerr};
  return {out, err};
}

errors::Result<std::shared_ptr<Listener>> Listener::New(std::string_view address, constant::TunnelPtr tunnel,
                                                          inbound::Additions additions) {
  // The defaults apply only when the caller passes no additions at all; they are not merged with
  // given ones.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-REDIR"), inbound::WithSpecialRules("")};
  auto [ln, err] = ListenPlain(address, false);
  if (err) return {nullptr, err};
  std::shared_ptr<Listener> l(new Listener());
  Start(l, std::move(ln), address, std::move(tunnel), std::move(additions), "redir");
  return {l, {}};
}

Task<void> Listener::Handle(net::ConnPtr conn) {
  auto [dst, err] = parserPacket(*conn);
  if (err || !dst.IsIp()) {
    conn->Close();
    co_return;
  }
  transport::socks5::Addr target = transport::socks5::ParseAddrToSocksAddr(dst);
  auto [c, metadata] = inbound::NewSocket(target, std::move(conn), constant::Type::REDIR, *additions_);
  co_await tunnel_->HandleTCPConn(std::move(c), std::move(metadata));
}

}  // namespace ostrel::listener::redir
