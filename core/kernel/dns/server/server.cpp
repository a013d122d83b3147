#include "core/kernel/dns/server/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "core/kernel/common/atomic/atomic.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/dns/client/exchange.hpp"
#include "core/kernel/dns/server/hit_path.hpp"
#include "core/kernel/dns/server/service.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::dns {

using resolver::IPAddr;

namespace {

constexpr auto kTcpIdleTimeout = std::chrono::seconds(10);
// Queries of one UDP socket that may be in progress at once.
constexpr std::size_t kMaxUdpInFlight = 256;
std::atomic<std::size_t> udpPastBound{0};
std::atomic<std::size_t> udpReadersBusy{0};
std::atomic<std::size_t> udpInProgress{0};

// The service sits in a plain shared pointer under a lock rather than in a
// packed atomic word: a pointer kept only in shifted form is invisible to
// leak checkers. Readers on the hot path keep their own copy and take the
// lock only when the version says it was replaced.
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
      version_.fetch_add(1, std::memory_order_release);
    }
  }
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  resolver::ServicePtr svc_;
  std::atomic<std::uint64_t> version_{0};
};

// A reader's copy of the slot's service, renewed when it was replaced.
struct ServiceView {
  std::uint64_t version = ~std::uint64_t{0};
  resolver::ServicePtr svc;
  Service* chain = nullptr;  // the kernel's own chain, with its hit path

  void Refresh(const ServiceSlot& slot) {
    const std::uint64_t v = slot.Version();
    if (v == version) return;
    svc = slot.Load();
    chain = dynamic_cast<Service*>(svc.get());
    version = v;
  }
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

// How long a new server waits for the sockets of the one it replaces on the
// same port: 200 tries of 5 ms.
constexpr int kReopenAttempts = 200;
constexpr auto kReopenPause = std::chrono::milliseconds(5);

std::mutex serverMu;
std::shared_ptr<Server> current;
std::string currentAddr;
std::string currentListen;  // the address as configured
std::string startError;  // under serverMu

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
  explicit InFlight(std::shared_ptr<std::size_t> c) : n(std::move(c)) {
    ++*n;
    udpInProgress.fetch_add(1, std::memory_order_relaxed);
  }
  InFlight(InFlight&& o) noexcept = default;
  ~InFlight() {
    if (!n) return;
    --*n;
    udpInProgress.fetch_sub(1, std::memory_order_relaxed);
  }
};

Task<void> HandleUdpCounted(std::shared_ptr<Server> s, std::shared_ptr<net::UdpConn> conn,
                            std::vector<std::uint8_t> wire, net::Addr peer, [[maybe_unused]] InFlight held) {
  co_await HandleUdp(std::move(s), std::move(conn), std::move(wire), peer);
}

// Datagrams read, and replies sent, per system call.
constexpr unsigned kUdpBatch = 16;

// A socket's reusable buffers: queries are read into `in` (never zeroed, so
// only the bytes datagrams fill are ever touched), replies built in `out`.
struct UdpBatch {
  std::unique_ptr<std::uint8_t[]> in{new std::uint8_t[std::size_t{kUdpBatch} * dnsmsg::MaxMsgSize]};
  std::array<mmsghdr, kUdpBatch> rx{};
  std::array<iovec, kUdpBatch> rxIov{};
  std::array<sockaddr_storage, kUdpBatch> from{};
  std::array<mmsghdr, kUdpBatch> tx{};
  std::array<iovec, kUdpBatch> txIov{};
  std::array<std::vector<std::uint8_t>, kUdpBatch> out;
  unsigned pending = 0;  // replies in tx waiting to be sent

  std::uint8_t* In(unsigned i) { return in.get() + std::size_t{i} * dnsmsg::MaxMsgSize; }
  void ArmReceive() {
    for (unsigned i = 0; i < kUdpBatch; ++i) {
      rxIov[i] = iovec{In(i), dnsmsg::MaxMsgSize};
      rx[i].msg_hdr = msghdr{};
      rx[i].msg_hdr.msg_name = &from[i];
      rx[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      rx[i].msg_hdr.msg_iov = &rxIov[i];
      rx[i].msg_hdr.msg_iovlen = 1;
      rx[i].msg_len = 0;
    }
  }
  void Queue(unsigned i) {
    const unsigned k = pending++;
    txIov[k] = iovec{out[i].data(), out[i].size()};
    tx[k].msg_hdr = msghdr{};
    tx[k].msg_hdr.msg_name = &from[i];
    tx[k].msg_hdr.msg_namelen = rx[i].msg_hdr.msg_namelen;
    tx[k].msg_hdr.msg_iov = &txIov[k];
    tx[k].msg_hdr.msg_iovlen = 1;
  }
};

boost::asio::ip::udp::endpoint Endpoint(const sockaddr_storage& ss, socklen_t len) {
  boost::asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &ss, std::min<std::size_t>(len, ep.capacity()));
  ep.resize(std::min<std::size_t>(len, ep.capacity()));
  return ep;
}

// Sends the queued replies; what the socket does not take at once is sent
// the waiting way, one by one, as every reply was before.
Task<void> Flush(std::shared_ptr<net::UdpConn> conn, UdpBatch& b) {
  unsigned sent = 0;
  while (sent < b.pending) {
    const int n = ::sendmmsg(conn->NativeHandle(), b.tx.data() + sent, b.pending - sent, MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<unsigned>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const mmsghdr& m = b.tx[sent];
      const auto ep = Endpoint(*static_cast<const sockaddr_storage*>(m.msg_hdr.msg_name), m.msg_hdr.msg_namelen);
      co_await conn->WriteTo(std::span<const std::byte>(static_cast<const std::byte*>(m.msg_hdr.msg_iov->iov_base),
                                                        m.msg_hdr.msg_iov->iov_len),
                             net::Addr::Udp(constant::Unmap(ep.address()), ep.port()));
    }
    // A reply the system refuses (the peer is gone) is dropped, as before.
    ++sent;
  }
  b.pending = 0;
}

// One socket's reader, on its own thread. Cache hits are answered right here
// from wire form, a batch of datagrams per system call; other queries run
// beside the reader, up to a bound. Past it the reader answers the query
// itself before it reads the next, so a flood waits in the socket's buffer
// (where the kernel drops the excess) instead of piling up tasks in memory.
Task<void> ServeUdp(std::shared_ptr<Server> s, std::shared_ptr<net::UdpConn> conn) {
  Executor ex = conn->GetExecutor();
  auto batch = std::make_unique<UdpBatch>();
  UdpBatch& b = *batch;
  ServiceView view;
  // The counter lives on the socket's thread only.
  auto inFlight = std::make_shared<std::size_t>(0);
  // Counted as busy unless it waits on an empty socket, also when its frame
  // goes while it waits.
  struct Busy {
    bool on = false;
    void Set(bool b) {
      if (b == on) return;
      if (b)
        udpReadersBusy.fetch_add(1, std::memory_order_relaxed);
      else
        udpReadersBusy.fetch_sub(1, std::memory_order_relaxed);
      on = b;
    }
    Busy() { Set(true); }
    ~Busy() { Set(false); }
  } busy;
  while (!s->stopped) {
    b.ArmReceive();
    const int n = ::recvmmsg(conn->NativeHandle(), b.rx.data(), kUdpBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        busy.Set(false);
        Error e = co_await conn->WaitReadable(net::Seen::kWouldBlock);
        busy.Set(true);
        if (e) {
          if (s->stopped || e.Is(errors::NetClosed())) break;
        }
        continue;
      }
      if (s->stopped || errno == EBADF) break;
      continue;
    }
    view.Refresh(s->service);
    for (unsigned i = 0; i < static_cast<unsigned>(n); ++i) {
      const auto ep = Endpoint(b.from[i], b.rx[i].msg_hdr.msg_namelen);
      const IPAddr peerIp = constant::Unmap(ep.address());
      if (!s->Allowed(peerIp)) continue;
      const std::span<const std::uint8_t> wire(b.In(i), b.rx[i].msg_len);
      hit::Query q;
      if (view.chain && hit::ParseQuery(wire, q) && view.chain->AnswerCached(q, b.out[i])) {
        b.Queue(i);
        continue;
      }
      std::vector<std::uint8_t> copy(wire.begin(), wire.end());
      const net::Addr peer = net::Addr::Udp(peerIp, ep.port());
      if (*inFlight >= kMaxUdpInFlight) {
        udpPastBound.fetch_add(1, std::memory_order_relaxed);
        co_await Flush(conn, b);
        co_await HandleUdp(s, conn, std::move(copy), peer);
        if (s->stopped) break;
        continue;
      }
      rt::Spawn(ex, HandleUdpCounted(s, conn, std::move(copy), peer, InFlight(inFlight)), "dns server udp");
    }
    if (s->stopped) break;
    if (b.pending) co_await Flush(conn, b);
  }
}

Task<void> ServeTcpConn(std::shared_ptr<Server> s, net::ConnPtr conn) {
  std::vector<std::uint8_t> in, out;
  while (!s->stopped) {
    (void)conn->SetReadDeadline(Clock::now() + kTcpIdleTimeout);
    if (co_await ReadStreamMsg(*conn, in)) break;
    (void)conn->SetReadDeadline(TimePoint{});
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

namespace {

// Where a listen address puts the server: off (no port, port 0), on ip and
// port, or nowhere because the text is wrong (error holds the log line).
struct ListenPlan {
  bool off = false;
  IPAddr ip;
  unsigned port = 0;
  std::string error;
  bool narrowed = false;  // a wildcard host kept to loopback
};

ListenPlan PlanListen(const std::string& address, bool allowLan) {
  ListenPlan plan;
  auto [hp, splitErr] = net::SplitHostPort(address);
  const std::string& host = hp.host;
  const std::string& port = hp.port;
  if (splitErr) {
    plan.error = "Start DNS server error: " + Sprintf("invalid address %s", address);
    return plan;
  }
  if (port.empty() || port == "0") {
    plan.off = true;
    return plan;
  }
  try {
    std::size_t used = 0;
    // Judged before narrowing: 4294967349 must not become 53.
    const unsigned long parsed = std::stoul(port, &used);
    if (used != port.size() || parsed > 65535) throw std::out_of_range(port);
    plan.port = static_cast<unsigned>(parsed);
  } catch (...) {
    plan.error = "Start DNS server error: " + Sprintf("invalid port %s", port);
    return plan;
  }
  if (!ParseListenHost(host, plan.ip)) {
    plan.error = "Start DNS server error: " + Sprintf("invalid listen host %s", host);
    return plan;
  }
  // Without LAN access a server on every address would still be reachable
  // from the network (and with it the proxies behind the resolver): it
  // listens on loopback only.
  if (!allowLan && plan.ip.is_unspecified()) {
    plan.narrowed = true;
    plan.ip = plan.ip.is_v6() ? IPAddr(boost::asio::ip::address_v6::loopback())
                              : IPAddr(boost::asio::ip::address_v4::loopback());
  }
  return plan;
}

// What tells one server from another: the address, and whether a wildcard
// was kept to loopback.
std::string ServerKey(const std::string& address, bool allowLan) {
  ListenPlan plan = PlanListen(address, allowLan);
  return plan.narrowed ? address + " (loopback)" : address;
}

}  // namespace

Error CheckServerAddress(const std::string& address) {
  if (address.empty()) return {};
  ListenPlan plan = PlanListen(address, true);
  if (!plan.error.empty()) return Error::New(plan.error);
  return {};
}

namespace {

// Whether a socket of type can be bound where the plan says (and, for TCP,
// listen there); closed again at once.
Error TryBind(const ListenPlan& plan, int type) {
  const char* kind = type == SOCK_DGRAM ? "UDP" : "TCP";
  const std::string where = Sprintf("listen %s %s", type == SOCK_DGRAM ? "udp" : "tcp",
                                    net::Addr::Ip("", plan.ip, static_cast<std::uint16_t>(plan.port)).String());
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (plan.ip.is_v4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(plan.port));
    const auto bytes = plan.ip.to_v4().to_bytes();
    std::memcpy(&a->sin_addr, bytes.data(), bytes.size());
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(plan.port));
    const auto bytes = plan.ip.to_v6().to_bytes();
    std::memcpy(&a->sin6_addr, bytes.data(), bytes.size());
    len = sizeof *a;
  }
  const int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("Start DNS server(%s) error: %s: socket: %s", kind, where, std::string(std::strerror(errno)));
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as the server's own sockets
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  const char* step = "bind";
  if (rc == 0 && type == SOCK_STREAM) {
    rc = ::listen(fd, 1);
    step = "listen";
  }
  const int err = errno;
  ::close(fd);
  if (rc == 0) return {};
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return Errorf("Start DNS server(%s) error: %s: %s: %s", kind, where, std::string(step), why);
}

}  // namespace

Error CheckServerListen(const std::string& address, bool allowLan) {
  if (Error e = CheckServerAddress(address)) return e;
  if (address.empty()) return {};
  const ListenPlan plan = PlanListen(address, allowLan);
  if (plan.off) return {};
  {
    // The running server's own port is no obstacle: it keeps its sockets,
    // or steps aside before the new ones open.
    std::lock_guard lk(serverMu);
    if (current && ServerKey(address, allowLan) == currentAddr) return {};
    const std::uint16_t held = current && current->tcpAddr.IsValid() ? current->tcpAddr.Port()
                               : current                             ? current->udpAddr.Port()
                                                                     : 0;
    if (held != 0 && held == plan.port) return {};
  }
  if (Error e = TryBind(plan, SOCK_DGRAM)) return e;
  return TryBind(plan, SOCK_STREAM);
}

void ReCreateServer(const std::string& address, resolver::ServicePtr service, bool allowLan) {
  std::lock_guard lk(serverMu);
  const std::string key = ServerKey(address, allowLan);
  if (current && key == currentAddr && service) {
    current->service.Store(std::move(service));
    current->allowLan = allowLan;
    return;
  }
  // The port of the server that steps aside: its sockets close on their own
  // threads, so a new server on the same port waits for them a moment.
  std::uint16_t previousPort = 0;
  if (current) {
    previousPort = current->tcpAddr.IsValid() ? current->tcpAddr.Port() : current->udpAddr.Port();
    current->Shutdown();
    current.reset();
  }
  currentAddr.clear();
  startError.clear();
  if (address.empty() || !service) return;
  // Logged, and kept for the caller that reports it with the listeners.
  auto fail = [](std::string text) {
    log::Errorln("%s", text);
    startError = startError.empty() ? std::move(text) : startError + "\n" + text;
  };

  const ListenPlan plan = PlanListen(address, allowLan);
  if (!plan.error.empty()) {
    fail(plan.error);
    return;
  }
  if (plan.off) return;
  const IPAddr ip = plan.ip;
  const unsigned portNum = plan.port;
  if (plan.narrowed)
    log::Warnln("[DNS] allow-lan is false: the DNS server listens on %s only, not on %s",
                net::Addr::Udp(ip, static_cast<std::uint16_t>(portNum)).String(), address);

  auto s = std::make_shared<Server>();
  s->service.Store(std::move(service));
  s->allowLan = allowLan;
  s->localIP = ip;
  currentAddr = key;
  currentListen = address;
  current = s;

  const boost::asio::ip::udp::endpoint uep(ip, static_cast<std::uint16_t>(portNum));
  // One socket per io thread, each read on its own thread.
  const unsigned sockets = std::max(rt::Threads(), 1u);
  Strand strand = boost::asio::make_strand(rt::IoContextAt(0));
  const bool samePort = previousPort != 0 && previousPort == portNum;
  std::shared_ptr<net::UdpConn> udp;
  Error uerr;
  for (int attempt = 0;; ++attempt) {
    auto opened = OpenUdp(strand, uep, sockets > 1, attempt == 0);
    if (opened.err() && sockets > 1) opened = OpenUdp(strand, uep, false, false);
    udp = std::move(opened).value();
    uerr = opened.err();
    if (!uerr || !samePort || attempt >= kReopenAttempts) break;
    std::this_thread::sleep_for(kReopenPause);
  }
  if (uerr) {
    fail("Start DNS server(UDP) error: " + uerr.Text());
  } else {
    s->udp.push_back(udp);
    s->udpAddr = udp->LocalAddr();
    log::Infoln("DNS server(UDP) listening at: %s", s->udpAddr.String());
    rt::Spawn(strand, ServeUdp(s, udp), "dns server udp");
    // More sockets on the same address, each on its own thread.
    for (unsigned i = 1; i < sockets; ++i) {
      Strand more = boost::asio::make_strand(rt::IoContextAt(i));
      auto [extra, err] = OpenUdp(more, uep, true, false);
      if (err) break;
      s->udp.push_back(extra);
      rt::Spawn(more, ServeUdp(s, extra), "dns server udp");
    }
  }
  net::ListenerPtr ln;
  Error terr;
  for (int attempt = 0;; ++attempt) {
    auto opened = net::ListenTcp(boost::asio::ip::tcp::endpoint(ip, static_cast<std::uint16_t>(portNum)));
    ln = std::move(opened).value();
    terr = opened.err();
    if (!terr || !samePort || attempt >= kReopenAttempts) break;
    std::this_thread::sleep_for(kReopenPause);
  }
  if (terr) {
    fail("Start DNS server(TCP) error: " + terr.Text());
  } else {
    s->tcp = ln;
    s->tcpAddr = ln->LocalAddr();
    log::Infoln("DNS server(TCP) listening at: %s", s->tcpAddr.String());
    rt::Spawn(rt::NewStrand(), ServeTcp(s, ln), "dns server tcp");
  }
}

void SetServerAllowLan(bool allowLan) {
  std::string listen;
  resolver::ServicePtr service;
  {
    std::lock_guard lk(serverMu);
    if (!current) return;
    listen = currentListen;
    service = current->service.Load();
  }
  ReCreateServer(listen, std::move(service), allowLan);
}

std::string ServerStartError() {
  std::lock_guard lk(serverMu);
  return startError;
}

net::Addr ServerUdpAddr() {
  std::lock_guard lk(serverMu);
  return current ? current->udpAddr : net::Addr();
}

net::Addr ServerTcpAddr() {
  std::lock_guard lk(serverMu);
  return current ? current->tcpAddr : net::Addr();
}

std::size_t UdpQueriesPastBound() { return udpPastBound.load(std::memory_order_relaxed); }
std::size_t UdpReadersBusy() { return udpReadersBusy.load(std::memory_order_relaxed); }
std::size_t UdpQueriesInProgress() { return udpInProgress.load(std::memory_order_relaxed); }

}  // namespace ostrel::dns
