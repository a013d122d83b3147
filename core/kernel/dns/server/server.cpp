#include "core/kernel/dns/server/server.hpp"

#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/dns/client/exchange.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::dns {

using resolver::IPAddr;

namespace {

constexpr auto kTcpIdleTimeout = std::chrono::seconds(10);
// Queries of one UDP socket that may be in progress at once.
constexpr std::size_t kMaxUdpInFlight = 256;

// The service sits in a plain shared pointer under a lock rather than in a
// packed atomic word: a pointer kept only in shifted form is invisible to
// leak checkers, and one lock per query costs nothing next to the query.
class ServiceSlot {
 public:
  resolver::ServicePtr Load() const {
    std::lock_guard lk(mu_);
    return svc_;
  }
  void Store(resolver::ServicePtr s) {
    resolver::ServicePtr old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(svc_, std::move(s));
    }
  }

 private:
  mutable std::mutex mu_;
  resolver::ServicePtr svc_;
};

struct Server : std::enable_shared_from_this<Server> {
  ServiceSlot service;
  std::atomic<bool> allowLan{false};
  std::atomic<bool> stopped{false};
  IPAddr localIP;
  std::vector<std::shared_ptr<net::UdpConn>> udp;
  net::ListenerPtr tcp;
  net::Addr udpAddr, tcpAddr;

  bool Allowed(const IPAddr& peer) const { return PeerAllowed(peer, localIP, allowLan.load()); }

  void Shutdown() {
    stopped = true;
    if (tcp) tcp->Close();
    for (auto& u : udp) u->Close();
    tcp.reset();
    udp.clear();
  }
};

std::mutex serverMu;
std::shared_ptr<Server> current;
std::string currentAddr;

// The codec server's entry point: the reply to write, or none.
Task<std::optional<dnsmsg::Msg>> ServeDNS(std::shared_ptr<Server> s, dnsmsg::Msg request) {
  resolver::ServicePtr svc = s->service.Load();
  resolver::MsgResult res;
  if (svc) res = co_await svc->ServeMsg(Context::Background(), request);
  else res.err() = Error::New("no dns service");
  if (res.err()) {
    dnsmsg::Msg fail;
    fail.SetRcode(request, dnsmsg::RcodeServerFailure);
    co_return fail;
  }
  res.value().compress = true;
  co_return std::move(res.value());
}

std::size_t UdpLimit(const dnsmsg::Msg& request) {
  if (const dnsmsg::RR* opt = request.Opt()) return std::max<std::size_t>(dnsmsg::MinMsgSize, dnsmsg::OptUdpSize(*opt));
  return dnsmsg::MinMsgSize;
}

Task<void> HandleUdp(std::shared_ptr<Server> s, std::shared_ptr<net::UdpConn> conn, std::vector<std::uint8_t> wire,
                     net::Addr peer) {
  dnsmsg::Msg request;
  // Not a message, or an answer: no reply at all.
  if (request.Unpack(wire) || request.response) co_return;
  const std::size_t limit = UdpLimit(request);
  std::optional<dnsmsg::Msg> reply = co_await ServeDNS(s, std::move(request));
  if (!reply) co_return;
  std::vector<std::uint8_t> out;
  if (reply->Pack(out)) co_return;
  if (out.size() > limit) {
    if (reply->Truncate(limit) || reply->Pack(out)) co_return;
  }
  co_await conn->WriteTo(std::span<const std::byte>(reinterpret_cast<const std::byte*>(out.data()), out.size()), peer);
}

// Counts a socket's queries in progress while one runs.
struct InFlight {
  std::shared_ptr<std::size_t> n;
  explicit InFlight(std::shared_ptr<std::size_t> c) : n(std::move(c)) { ++*n; }
  InFlight(InFlight&& o) noexcept = default;
  ~InFlight() {
    if (n) --*n;
  }
};

Task<void> HandleUdpCounted(std::shared_ptr<Server> s, std::shared_ptr<net::UdpConn> conn,
                            std::vector<std::uint8_t> wire, net::Addr peer, [[maybe_unused]] InFlight held) {
  co_await HandleUdp(std::move(s), std::move(conn), std::move(wire), peer);
}

Task<void> ServeUdp(std::shared_ptr<Server> s, std::shared_ptr<net::UdpConn> conn) {
  std::vector<std::byte> buf(dnsmsg::MaxMsgSize);
  Executor ex = conn->GetExecutor();
  // Queries that wait on an upstream run beside the reader, up to a bound;
  // past it the reader answers the query itself before it reads the next,
  // so a flood waits in the socket's buffer (where the kernel drops the
  // excess) instead of piling up tasks in memory. The counter lives on the
  // socket's strand only.
  auto inFlight = std::make_shared<std::size_t>(0);
  while (!s->stopped) {
    net::PacketReadResult r = co_await conn->ReadFrom(buf);
    if (r.err) {
      if (s->stopped || r.err.Is(errors::NetClosed())) break;
      continue;
    }
    if (!r.addr.IsIp() || !s->Allowed(r.addr.IpAddr())) continue;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    std::vector<std::uint8_t> wire(p, p + r.n);
    if (*inFlight >= kMaxUdpInFlight) {
      co_await HandleUdp(s, conn, std::move(wire), r.addr);
      continue;
    }
    rt::Spawn(ex, HandleUdpCounted(s, conn, std::move(wire), r.addr, InFlight(inFlight)), "dns server udp");
  }
}

Task<void> ServeTcpConn(std::shared_ptr<Server> s, net::ConnPtr conn) {
  std::vector<std::uint8_t> in, out;
  while (!s->stopped) {
    conn->SetReadDeadline(Clock::now() + kTcpIdleTimeout);
    if (co_await ReadStreamMsg(*conn, in)) break;
    conn->SetReadDeadline(TimePoint{});
    dnsmsg::Msg request;
    if (request.Unpack(in) || request.response) break;
    std::optional<dnsmsg::Msg> reply = co_await ServeDNS(s, std::move(request));
    if (!reply) break;
    if (reply->Pack(out)) break;
    if (co_await WriteStreamMsg(*conn, out)) break;
  }
  conn->Close();
}

Task<void> ServeTcp(std::shared_ptr<Server> s, net::ListenerPtr ln) {
  while (!s->stopped) {
    net::AcceptResult a = co_await ln->Accept();
    if (a.err()) {
      if (s->stopped) break;
      continue;
    }
    net::Addr peer = a.value()->RemoteAddr();
    if (!peer.IsIp() || !s->Allowed(peer.IpAddr())) {
      a.value()->Close();
      continue;
    }
    rt::Spawn(a.value()->GetExecutor(), ServeTcpConn(s, a.value()), "dns server tcp");
  }
}

using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// A UDP socket on ep with address reuse; `share` also lets further sockets
// bind the same address, so that queries spread over several threads.
errors::Result<std::shared_ptr<net::UdpConn>> OpenUdp(const Executor& ex, const boost::asio::ip::udp::endpoint& ep,
                                                        bool share, bool warn) {
  boost::asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) return {nullptr, Error::FromCode(ec)};
  sock.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (ec && warn) log::Warnln("Failed to Reuse UDP Address: %s", ec.message());
  if (share) {
    sock.set_option(ReusePort(true), ec);
    if (ec) return {nullptr, Error::FromCode(ec)};
  }
  sock.bind(ep, ec);
  if (ec) return {nullptr, Error::FromCode(ec)};
  return {std::make_shared<net::UdpConn>(std::move(sock)), {}};
}

bool ParseListenHost(const std::string& host, IPAddr& out) {
  if (host.empty()) {
    out = boost::asio::ip::address_v4::any();
    return true;
  }
  if (host == "localhost") {
    out = boost::asio::ip::address_v4::loopback();
    return true;
  }
  boost::system::error_code ec;
  out = boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

bool PeerAllowed(const IPAddr& peerIn, const IPAddr& localIn, bool allowLan) {
  const IPAddr peer = constant::Unmap(peerIn);
  const IPAddr local = constant::Unmap(localIn);
  if (peer.is_loopback()) return true;
  // The machine itself, reaching the server on its own address.
  if (!local.is_unspecified() && peer == local) return true;
  return allowLan && !local.is_loopback();
}

void ReCreateServer(const std::string& address, resolver::ServicePtr service, bool allowLan) {
  std::lock_guard lk(serverMu);
  if (current && address == currentAddr && service) {
    current->service.Store(std::move(service));
    current->allowLan = allowLan;
    return;
  }
  if (current) {
    current->Shutdown();
    current.reset();
  }
  currentAddr.clear();
  if (address.empty() || !service) return;

  std::string host, port;
  if (constant::SplitHostPort(address, host, port)) {
    log::Errorln("Start DNS server error: %s", Sprintf("invalid address %s", address));
    return;
  }
  if (port.empty() || port == "0") return;
  unsigned portNum = 0;
  try {
    std::size_t used = 0;
    portNum = static_cast<unsigned>(std::stoul(port, &used));
    if (used != port.size() || portNum > 65535) throw std::out_of_range(port);
  } catch (...) {
    log::Errorln("Start DNS server error: %s", Sprintf("invalid port %s", port));
    return;
  }
  IPAddr ip;
  if (!ParseListenHost(host, ip)) {
    log::Errorln("Start DNS server error: %s", Sprintf("invalid listen host %s", host));
    return;
  }

  auto s = std::make_shared<Server>();
  s->service.Store(std::move(service));
  s->allowLan = allowLan;
  s->localIP = ip;
  currentAddr = address;
  current = s;

  const boost::asio::ip::udp::endpoint uep(ip, static_cast<std::uint16_t>(portNum));
  const unsigned sockets = std::clamp(rt::Threads(), 1u, 4u);
  Strand strand = rt::NewStrand();
  auto [udp, uerr] = OpenUdp(strand, uep, sockets > 1, true);
  if (uerr && sockets > 1) {
    auto single = OpenUdp(strand, uep, false, false);
    udp = std::move(single).value();
    uerr = single.err();
  }
  if (uerr) {
    log::Errorln("Start DNS server(UDP) error: %s", uerr.Text());
  } else {
    s->udp.push_back(udp);
    s->udpAddr = udp->LocalAddr();
    log::Infoln("DNS server(UDP) listening at: %s", s->udpAddr.String());
    rt::Spawn(strand, ServeUdp(s, udp), "dns server udp");
    // More sockets on the same address, each on its own thread.
    for (unsigned i = 1; i < sockets; ++i) {
      Strand more = rt::NewStrand();
      auto [extra, err] = OpenUdp(more, uep, true, false);
      if (err) break;
      s->udp.push_back(extra);
      rt::Spawn(more, ServeUdp(s, extra), "dns server udp");
    }
  }
  auto [ln, terr] = net::ListenTcp(boost::asio::ip::tcp::endpoint(ip, static_cast<std::uint16_t>(portNum)));
  if (terr) {
    log::Errorln("Start DNS server(TCP) error: %s", terr.Text());
  } else {
    s->tcp = ln;
    s->tcpAddr = ln->LocalAddr();
    log::Infoln("DNS server(TCP) listening at: %s", s->tcpAddr.String());
    rt::Spawn(rt::NewStrand(), ServeTcp(s, ln), "dns server tcp");
  }
}

net::Addr ServerUdpAddr() {
  std::lock_guard lk(serverMu);
  return current ? current->udpAddr : net::Addr();
}

net::Addr ServerTcpAddr() {
  std::lock_guard lk(serverMu);
  return current ? current->tcpAddr : net::Addr();
}

}  // namespace ostrel::dns
