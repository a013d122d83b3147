#include "core/kernel/listener/inbound/access.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/keepalive/keepalive.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/listener/inbound/addition.hpp"

namespace ostrel::listener::inbound {

namespace ip = boost::asio::ip;

namespace {

using PrefixList = std::shared_ptr<const std::vector<Prefix>>;

struct Lists {
  std::mutex mu;
  PrefixList allowed = std::make_shared<const std::vector<Prefix>>();
  PrefixList denied = std::make_shared<const std::vector<Prefix>>();
  PrefixList skip = std::make_shared<const std::vector<Prefix>>();
  // Bumped under mu by every store.
  std::atomic<std::uint64_t> version{1};
};
Lists& lists() {
  static Lists l;
  return l;
}

// The lists as the calling thread last saw them. Every accepted connection
// reads them, so each thread keeps its own copy and takes the lock only
// after a store: accepts on several threads share no lock and no count.
struct Snapshot {
  std::uint64_t version = 0;
  PrefixList allowed, denied, skip;
};
const Snapshot& Current() {
  thread_local Snapshot s;
  Lists& l = lists();
  if (s.version != l.version.load(std::memory_order_acquire)) {
    std::lock_guard lk(l.mu);
    s.allowed = l.allowed;
    s.denied = l.denied;
    s.skip = l.skip;
    s.version = l.version.load(std::memory_order_relaxed);
  }
  return s;
}
PrefixList Load(PrefixList Lists::*which) {
  std::lock_guard lk(lists().mu);
  return lists().*which;
}
void Store(PrefixList Lists::*which, std::vector<Prefix> v) {
  auto p = std::make_shared<const std::vector<Prefix>>(std::move(v));
  std::lock_guard lk(lists().mu);
  lists().*which = std::move(p);
  lists().version.fetch_add(1, std::memory_order_release);
}

struct ListenSettings {
  std::shared_mutex mu;
  std::optional<bool> keepAliveDisabled;
  int idle = 0, interval = 0;
};
ListenSettings& settings() {
  static ListenSettings s;
  return s;
}

// The IP of a peer address, read as the destination of a record would be.
std::optional<ip::address> PeerIp(const net::Addr& addr) {
  const net::Addr& a = addr.RawAddr().IsValid() ? addr.RawAddr() : addr;
  if (!a.IsValid()) return std::nullopt;
  // A socket's peer, every connection's case, read as the record reads it.
  if (a.IsIp() && a.Port() != 0) return constant::Unmap(a.IpAddr());
  constant::Metadata m;
  if (m.SetRemoteAddr(&a)) return std::nullopt;
  return m.DstIP;
}

class SyncCloseListenerImpl final : public net::Listener, public net::ShardedListener {
 public:
  SyncCloseListenerImpl(std::shared_ptr<net::TcpListener> l, std::vector<int> fds) : l_(std::move(l)), fds_(std::move(fds)) {}
  ~SyncCloseListenerImpl() override { Close(); }
  Task<net::AcceptResult> Accept() override { return l_->Accept(); }
  void Close() override {
    if (closed_.exchange(true)) return;
    // Leaves the listening state now; the descriptors themselves are closed
    // by the wrapped listener on their executors.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    l_->Close();
  }
  net::Addr LocalAddr() const override { return l_->LocalAddr(); }
  std::size_t Shards() const override { return l_->Shards(); }
  Executor ShardExecutor(std::size_t i) const override { return l_->ShardExecutor(i); }
  Task<net::AcceptResult> AcceptShard(std::size_t i) override { return l_->AcceptShard(i); }

 private:
  std::shared_ptr<net::TcpListener> l_;
  std::vector<int> fds_;
  std::atomic<bool> closed_{false};
};

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

}  // namespace

bool prefixesContains(const std::vector<Prefix>& prefixes, const ip::address& addr) {
  if (prefixes.empty()) return false;
  ip::address a = constant::Unmap(addr);
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    a = v6;
  }
  for (const auto& p : prefixes)
    if (p.IsValid() && p.Addr().is_v4() == a.is_v4() && p.Contains(a)) return true;
  return false;
}

bool IsRemoteAddrAllowed(const net::Addr& addr) {
  auto ip = PeerIp(addr);
  if (!ip) return false;
  const Snapshot& now = Current();
  if (!prefixesContains(*now.allowed, *ip)) return false;
  return !prefixesContains(*now.denied, *ip);
}

bool SkipAuthRemoteAddr(const net::Addr& addr) {
  auto ip = PeerIp(addr);
  if (!ip) return false;
  return prefixesContains(*Current().skip, *ip);
}

void SetAllowedIPs(std::vector<Prefix> p) { Store(&Lists::allowed, std::move(p)); }
void SetDisAllowedIPs(std::vector<Prefix> p) { Store(&Lists::denied, std::move(p)); }
void SetSkipAuthPrefixes(std::vector<Prefix> p) { Store(&Lists::skip, std::move(p)); }
std::vector<Prefix> AllowedIPs() { return *Load(&Lists::allowed); }
std::vector<Prefix> DisAllowedIPs() { return *Load(&Lists::denied); }
std::vector<Prefix> SkipAuthPrefixes() { return *Load(&Lists::skip); }

bool Tfo() { return constant::ReadSettings().InboundTfo; }
bool MPTCP() { return constant::ReadSettings().InboundMPTCP; }
void SetKeepAlive(bool disabled, int idleSeconds, int intervalSeconds) {
  std::unique_lock lk(settings().mu);
  settings().keepAliveDisabled = disabled;
  settings().idle = idleSeconds;
  settings().interval = intervalSeconds;
}

namespace {

int CeilSeconds(Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<int>(s);
}

// Each change of the dialing side's keep-alive settings (the configuration
// sets them on every apply) becomes the listen settings of the listeners
// opened afterwards.
[[maybe_unused]] const bool keepAliveFollowsDialer = [] {
  keepalive::AddDisableKeepAliveListener([](bool disabled) {
    if (disabled) {
      SetKeepAlive(true, 0, 0);
      return;
    }
    dialer::KeepAliveConfig ka = keepalive::Current();
    SetKeepAlive(false, CeilSeconds(ka.Idle), CeilSeconds(ka.Interval));
  });
  return true;
}();

}  // namespace

errors::Result<ListenEndpoint> ParseListenEndpoint(std::string_view address) {
  auto [hp, splitErr] = net::SplitHostPort(address);
  const std::string& host = hp.host;
  ListenEndpoint out;
  if (splitErr) return Errorf("address %s: missing port in address", address);
  if (!net::ParsePort(hp.port, out.port)) return Errorf("address %s: invalid port", address);
  if (host.empty()) {
    out.ip = ip::address_v6::any();
    return {out, {}};
  }
  if (!net::ParseIp(host, out.ip)) return Errorf("invalid network address: %s", address);
  return {out, {}};
}

namespace {

// "listen tcp 127.0.0.1:7890: bind: address already in use": the address and
// the call that failed, with the system's text in the kernel's lower case.
Error ListenError(std::string_view network, std::string_view address, const char* call,
                  const boost::system::error_code& ec) {
  Error sys = Error::FromCode(ec);
  std::string text = sys.Text();
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::Wrap(Sprintf("listen %s %s: %s: %s", std::string(network), std::string(address), call, text), sys);
}

// One listening socket on ex. With `join` it joins the SO_REUSEPORT group of
// a socket already bound to ep; `group` lets later sockets join this one.
asio::ip::tcp::acceptor OpenAcceptor(const Executor& ex, const ip::tcp::endpoint& ep, const ListenSettings& s,
                                     const constant::Settings& general, bool join, bool group,
                                     boost::system::error_code& ec, const char*& call) {
  const ip::address host = ep.address();
  asio::ip::tcp::acceptor a(ex);
  int fd = -1;
  if (general.InboundMPTCP) fd = ::socket(host.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_MPTCP);
  call = "socket";
  if (fd >= 0) a.assign(ep.protocol(), fd, ec);
  else a.open(ep.protocol(), ec);
  if (ec) return a;
  call = "setsockopt";
  if (!ec && host.is_v6() && host.is_unspecified()) a.set_option(ip::v6_only(false), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && s.keepAliveDisabled.has_value()) {
    // Accepted sockets inherit these.
    int on = *s.keepAliveDisabled ? 0 : 1;
    ::setsockopt(a.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (on && s.idle > 0) ::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &s.idle, sizeof s.idle);
    if (on && s.interval > 0)
      ::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &s.interval, sizeof s.interval);
  }
  int one = 1;
  if (!ec && join && ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    ec = boost::system::error_code(errno, boost::system::system_category());
  if (ec) return a;
  call = "bind";
  a.bind(ep, ec);
  if (ec) return a;
  call = "setsockopt";
  // Set after the bind, so the first bind still fails on an address in use.
  if (!ec && group && ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec && general.InboundTfo) {
    int qlen = 256;
    ::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
  }
  if (ec) return a;
  call = "listen";
  a.listen(1024, ec);
  return a;
}

// A new connection goes to the shard of the CPU its first packet arrived
// on (shard = CPU mod shards) instead of by the hash of its addresses. A
// local client's packets arrive on the client's own CPU, so one client's
// connections in a row stay on one thread, warm and awake, where the hash
// would wake the threads in turn; many clients still spread over all of them,
// and the listener evens out what piles up on one. Without this (an older
// system, another socket type) the hash remains.
void SteerByCpu(int fd, std::size_t shards) {
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_CPU)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<std::uint32_t>(shards)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog);
}

errors::Result<net::ListenerPtr> listen(std::string_view network, std::string_view address, bool sharded) {
  auto [resolved, err] = preResolve(network, address);
  if (err) return {nullptr, err};
  auto [endpoint, e] = ParseListenEndpoint(resolved);
  if (e) return {nullptr, e};
  const ip::address host = endpoint.ip;
  const std::uint16_t port = endpoint.port;

  std::shared_lock lk(settings().mu);
  const ListenSettings& s = settings();
  const constant::SettingsPtr general = constant::CurrentSettings();
  ip::tcp::endpoint ep(host, port);
  const unsigned shards = sharded ? rt::Threads() : 1;
  boost::system::error_code ec;
  const char* call = "";
  if (shards < 2) {
    asio::ip::tcp::acceptor a = OpenAcceptor(rt::NewStrand(), ep, s, *general, false, false, ec, call);
    if (ec) return {nullptr, ListenError(network, address, call, ec)};
    return {SyncCloseListener(std::move(a)), {}};
  }
  std::vector<asio::ip::tcp::acceptor> acceptors;
  std::vector<asio::io_context*> contexts;
  std::vector<int> fds;
  for (unsigned i = 0; i < shards; ++i) {
    asio::io_context& io = rt::IoContextAt(i);
    boost::system::error_code e;
    asio::ip::tcp::acceptor a = OpenAcceptor(asio::make_strand(io), ep, s, *general, i > 0, i == 0, e, call);
    if (e) {
      if (i == 0) return {nullptr, ListenError(network, address, call, e)};
      break;  // serve with the shards there are
    }
    // The later sockets join the address the first one got (port 0 too).
    if (i == 0) ep = a.local_endpoint(ec);
    fds.push_back(a.native_handle());
    acceptors.push_back(std::move(a));
    contexts.push_back(&io);
  }
  if (fds.size() > 1) SteerByCpu(fds.front(), fds.size());
  auto l = std::make_shared<net::TcpListener>(std::move(acceptors), std::move(contexts));
  return {std::make_shared<SyncCloseListenerImpl>(std::move(l), std::move(fds)), {}};
}

}  // namespace

errors::Result<net::ListenerPtr> ListenContext(const ContextPtr&, std::string_view network,
                                                 std::string_view address) {
  return listen(network, address, false);
}

errors::Result<net::ListenerPtr> ListenSharded(const ContextPtr&, std::string_view network,
                                                 std::string_view address) {
  return listen(network, address, true);
}

net::ListenerPtr SyncCloseListener(asio::ip::tcp::acceptor acceptor) {
  int fd = acceptor.native_handle();
  return std::make_shared<SyncCloseListenerImpl>(std::make_shared<net::TcpListener>(std::move(acceptor)),
                                             std::vector<int>{fd});
}

namespace {

// One of our own sockets on the port may still be on its way out (a listener
// being replaced): its close runs on its executor. The new socket binds
// beside it where the old one allows address reuse, or once it is gone.
void bindBesideClosing(ip::udp::socket& s, const ip::udp::endpoint& ep, boost::system::error_code& ec) {
  constexpr auto kWait = std::chrono::seconds(2);
  const auto until = Clock::now() + kWait;
  while (ec == asio::error::address_in_use && net::UdpPortClosing(ep.port()) && Clock::now() < until) {
    s.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.bind(ep, ec);
    if (ec == asio::error::address_in_use) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (ec != asio::error::address_in_use) return;
  // Our own socket is gone: whoever holds the port now is another, and the
  // bind must not go beside it.
  s.set_option(asio::socket_base::reuse_address(false), ec);
  if (!ec) s.bind(ep, ec);
}

}  // namespace

errors::Result<std::shared_ptr<net::UdpConn>> ListenPacketContext(const ContextPtr&, std::string_view network,
                                                                    std::string_view address) {
  auto [resolved, err] = preResolve(network, address);
  if (err) return {nullptr, err};
  auto [endpoint, e] = ParseListenEndpoint(resolved);
  if (e) return {nullptr, e};
  std::shared_lock lk(settings().mu);
  ip::udp::endpoint ep(endpoint.ip, endpoint.port);
  ip::udp::socket s(rt::NewStrand());
  boost::system::error_code ec;
  const char* call = "socket";
  s.open(ep.protocol(), ec);
  if (!ec) call = "setsockopt";
  if (!ec && endpoint.ip.is_v6() && endpoint.ip.is_unspecified()) s.set_option(ip::v6_only(false), ec);
  // No SO_REUSEADDR before the bind: on a UDP port it lets a second socket
  // bind the port in use without an error and take every datagram from the
  // first. Listeners set it once bound.
  if (!ec) call = "bind";
  if (!ec) s.bind(ep, ec);
  if (ec == asio::error::address_in_use) bindBesideClosing(s, ep, ec);
  if (ec) return {nullptr, ListenError(network, address, call, ec)};
  return {std::make_shared<net::UdpConn>(std::move(s)), {}};
}

Error ProbeListen(std::string_view network, std::string_view address) {
  auto [resolved, err] = preResolve(network, address);
  if (err) return err;
  auto [endpoint, e] = ParseListenEndpoint(resolved);
  if (e) return e;
  const bool udp = network == "udp";
  boost::system::error_code ec;
  const char* call = "socket";
  auto step = [&](auto& sock, const auto& ep) {
    sock.open(ep.protocol(), ec);
    if (!ec) call = "setsockopt";
    if (!ec && endpoint.ip.is_v6() && endpoint.ip.is_unspecified()) sock.set_option(ip::v6_only(false), ec);
    // As the listeners' own sockets: address reuse for a stream socket, none
    // before the bind of a UDP one.
    if (!ec && !udp) sock.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) call = "bind";
    if (!ec) sock.bind(ep, ec);
  };
  // Plain sockets on a private context: closed here, at once, so the port is
  // free again for the listener that follows.
  boost::asio::io_context io;
  if (udp) {
    ip::udp::socket s(io);
    step(s, ip::udp::endpoint(endpoint.ip, endpoint.port));
  } else {
    ip::tcp::acceptor a(io);
    step(a, ip::tcp::endpoint(endpoint.ip, endpoint.port));
    if (!ec) call = "listen";
    if (!ec) a.listen(1, ec);
  }
  if (ec) return ListenError(network, address, call, ec);
  return {};
}

errors::Result<net::ListenerPtr> Listen(std::string_view network, std::string_view address) {
  return ListenContext(Context::Background(), network, address);
}
errors::Result<std::shared_ptr<net::UdpConn>> ListenPacket(std::string_view network, std::string_view address) {
  return ListenPacketContext(Context::Background(), network, address);
}

std::vector<std::string> SplitListenAddresses(std::string_view listen) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    std::size_t comma = listen.find(',', from);
    out.emplace_back(listen.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

}  // namespace ostrel::listener::inbound
