#include "core/kernel/adapter/outbound/tailscale_hooks.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/kernel/component/dialer/system_dialer.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::outbound::tsnode {

namespace {

std::string HookErrText(const Error& e) { return e ? e.Text() : std::string("<nil>"); }

char* HookDup(const std::string& s) { return ::strdup(s.c_str()); }

// One direction of the relay between the node's pair and the dialer's
// socket; either end's failure closes both.
Task<void> HookCopyPackets(net::PacketConnPtr from, net::PacketConnPtr to) {
  std::array<std::byte, 65535> buf{};
  for (;;) {
    net::PacketReadResult r = co_await from->ReadFrom(buf);
    if (r.err) break;
    // A datagram that cannot be sent is lost, as UDP's are.
    co_await to->WriteTo(std::span<const std::byte>(buf.data(), r.n), r.addr);
  }
  from->Close();
  to->Close();
}

// The descriptor handed to the bridge: the UDP socket itself, or the
// bridge's end of the local pair the relay serves.
struct HookListened {
  int fd = -1;
};

Task<errors::Result<HookListened>> ListenForNode(std::shared_ptr<const Sink> s, std::string network, std::string address) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), dialer::SystemDialer::kDefaultConnectTimeout);
  // The socket has no remote address: the unspecified one of its family
  // stands for it, so that a proxy on the way resolves nothing.
  constant::AddrPort any;
  any.Addr = network == "udp6" ? constant::IPAddr(asio::ip::address_v6::any()) : constant::IPAddr(asio::ip::address_v4::any());
  constant::ListenPacketResult r = co_await s->dialer->ListenPacket(ctx, network, address, any);
  cancel();
  if (r.err()) co_return r.err();
  net::PacketConnPtr pc = r.value();
  HookListened out;
  // A plain socket goes over as it is; anything else through a local pair.
  if (auto* udp = dynamic_cast<net::UdpConn*>(pc.get())) {
    out.fd = ::fcntl(udp->NativeHandle(), F_DUPFD_CLOEXEC, 0);
    int saved = errno;
    pc->Close();
    if (out.fd < 0) co_return Error::New(std::strerror(saved));
    co_return errors::Result<HookListened>(std::move(out), {});
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
    int saved = errno;
    pc->Close();
    co_return Error::New(std::strerror(saved));
  }
  int big = 1 << 20;
  for (int fd : sv) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  auto ex = co_await asio::this_coro::executor;
  errors::Result<net::PacketConnPtr> adopted = co_await AdoptFramedPackets(sv[1], pc->LocalAddr());
  if (adopted.err()) {
    ::close(sv[0]);
    pc->Close();
    co_return adopted.err();
  }
  net::PacketConnPtr mine = adopted.value();
  rt::Spawn(ex, HookCopyPackets(mine, pc), "tailscale system listen");
  rt::Spawn(ex, HookCopyPackets(pc, mine), "tailscale system listen");
  out.fd = sv[0];
  co_return errors::Result<HookListened>(std::move(out), {});
}

std::string HookIpsText(const std::vector<constant::IPAddr>& ips, const char* sep) {
  std::string out;
  for (const auto& ip : ips) {
    if (!out.empty()) out += sep;
    out += constant::Unmap(ip).to_string();
  }
  return out;
}

Task<resolver::LookupResult> LookupForNode(std::string host) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DnsQueryTimeout * 2);
  resolver::LookupResult r = co_await resolver::LookupIPWithResolver(ctx, host, resolver::ProxyHostResolver.Load());
  cancel();
  co_return r;
}

}  // namespace

int OnListen(std::uint64_t sink, char* network, char* address, char** err) {
  auto s = SinkOf(sink);
  if (!s) {
    *err = HookDup("tailscale outbound closed");
    return -1;
  }
  log::Debugln("[Tailscale](%s) SystemPacketListener: start listen %s %s", s->name, network, address);
  errors::Result<HookListened> r = rt::RunAndWait(ListenForNode(s, network, address));
  log::Debugln("[Tailscale](%s) SystemPacketListener: finish listen %s %s, err: %s", s->name, network, address,
               HookErrText(r.err()));
  if (r.err()) {
    *err = HookDup(r.err().Text());
    return -1;
  }
  return r.value().fd;
}

char* OnLookup(std::uint64_t sink, char* host, char** err) {
  auto s = SinkOf(sink);
  if (!s) {
    *err = HookDup("tailscale outbound closed");
    return nullptr;
  }
  log::Debugln("[Tailscale](%s) LookupHook: start lookup %s", s->name, host);
  resolver::LookupResult r = rt::RunAndWait(LookupForNode(host));
  std::vector<constant::IPAddr> none;
  const auto& got = r.err() ? none : r.value();
  log::Debugln("[Tailscale](%s) LookupHook: finish lookup %s, ips: [%s], err: %s", s->name, host,
               HookIpsText(got, " "), HookErrText(r.err()));
  if (r.err()) {
    *err = HookDup(r.err().Text());
    return nullptr;
  }
  return HookDup(HookIpsText(got, " "));
}

}  // namespace ostrel::outbound::tsnode
