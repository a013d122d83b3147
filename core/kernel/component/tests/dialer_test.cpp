/*
 * Tests outbound dialing from name lookup to the finished connection. One group uses real loopback
 * sockets and reads options back from the descriptor, including Fast Open, where connecting waits
 * for the first write. The other group swaps in a table for name lookup and a scripted dialer for
 * single addresses, so that the IPv4 and IPv6 race, the order of errors and the closing of losers
 * can be watched without a network. Resolver and settings are shared by the whole process, so the
 * fixture sets them before a test and resets them after it. Losing attempts can outlive the dial
 * that started them, which is why several checks poll.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <map>
#include <thread>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/component/dialer/tfo.hpp"
#include "core/kernel/component/iface/iface.hpp"
#include "core/kernel/component/keepalive/keepalive.hpp"
#include "core/kernel/component/tests/fake_resolver.hpp"
#include "core/kernel/constant/settings.hpp"

#ifndef TCP_FASTOPEN_CONNECT
// Linux's number for the option, for system headers that do not define it.
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using dialer::DialResult;
using testing::FakeResolver;
using testing::Ip;
using testing::RunTask;
using IPAddr = resolver::IPAddr;
using Table = std::map<std::string, std::vector<IPAddr>>;

// --- helpers -----------------------------------------------------------------

int IntOpt(const net::ConnPtr& c, int level, int opt) {
  // Stays -1 when the connection offers no raw socket or getsockopt fails, so neither case can
  // pass for an option that reads 0.
  int v = -1;
  auto* raw = net::FindCapability<net::SyscallConn>(c.get());
  EXPECT_NE(raw, nullptr);
  if (!raw) return v;
  (void)raw->Control([&](int fd) {
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, opt, &v, &len);
  });
  return v;
}

// A connection that only records that it was closed.
class FakeConn final : public net::Conn {
 public:
  explicit FakeConn(std::string addr) : address(std::move(addr)) {}
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, errors::EOF_()}; }
  Task<IoResult> Write(std::span<const std::byte> p) override { co_return IoResult{p.size(), {}}; }
  void Close() override {
    closed = true;
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return net::Addr::Text("tcp", address); }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  // The dialed "ip:port", handed back as the remote address so that a test can tell which attempt
  // won.
  std::string address;
  // Atomic because a test polls it while a dialing task may be closing the connection.
  std::atomic<bool> closed{false};
};

// A per-address dialer that follows a script: per address a delay, an
// optional gate to wait for, and success or failure.
class ScriptDialer final : public dialer::NetDialer, public std::enable_shared_from_this<ScriptDialer> {
 public:
  // A default plan succeeds at once. With both a gate and a delay, the delay starts after the gate
  // has opened.
  struct Plan {
    Duration delay{};
    std::shared_ptr<net::detail::AsyncEvent> gate;
    const char* fail = nullptr;  // error text, nullptr: success
  };

  // Passes a shared pointer to itself along, so an attempt that loses the race and runs on still
  // has a live object to record in. The dialer must therefore be owned by a shared_ptr, as
  // shared_from_this throws otherwise.
  Task<DialResult> DialContext(ContextPtr, std::string network, std::string address) override {
    return Run(shared_from_this(), std::move(network), std::move(address));
  }

  // Keyed by the address as dialed, with IPv6 in brackets, such as "[2001:db8::1]:80". An address
  // without an entry gets the default plan.
  std::map<std::string, Plan> plans;
  // Guards the maps and the call list, which attempts running side by side all touch.
  std::mutex mu;
  std::vector<std::string> calls;  // "network address"
  std::map<std::string, std::shared_ptr<FakeConn>> made;
  // Counts attempts before they wait at their gate, so a test can tell that several are in flight
  // at once.
  std::atomic<int> started{0};

  // Gives null until the attempt for that address has succeeded, so callers waiting for a late
  // attempt must check the pointer first.
  std::shared_ptr<FakeConn> Made(const std::string& addr) {
    std::lock_guard lk(mu);
    auto it = made.find(addr);
    return it == made.end() ? nullptr : it->second;
  }

 private:
  // Static, with the dialer and strings taken by value: the coroutine frame then owns them across
  // every suspension, where a member coroutine would keep only a bare this pointer.
  static Task<DialResult> Run(std::shared_ptr<ScriptDialer> self, std::string network, std::string address) {
    Plan plan;
    {
      // The lock ends with this block, before the first co_await, because a std::mutex must be
      // unlocked by the thread that locked it and a coroutine may resume on another. The plan is
      // copied out for the same reason.
      std::lock_guard lk(self->mu);
      self->calls.push_back(network + " " + address);
      if (auto it = self->plans.find(address); it != self->plans.end()) plan = it->second;
    }
    ++self->started;
    if (plan.gate) co_await plan.gate->Wait();
    if (plan.delay > Duration::zero()) co_await rt::Sleep(plan.delay);
    if (plan.fail) co_return DialResult{nullptr, Error::New(plan.fail)};
    auto c = std::make_shared<FakeConn>(address);
    {
      std::lock_guard lk(self->mu);
      // Recorded before the result is returned, so once a dial has delivered a winner, Made finds
      // that winner without waiting.
      self->made[address] = c;
    }
    co_return DialResult{c, {}};
  }
};

// Polls for about five seconds, 500 rounds of 10 ms, and checks one last time after the final
// sleep. It returns as soon as the condition holds, so the long limit costs time only on failure.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::string Remote(const DialResult& r) { return r.value() ? r.value()->RemoteAddr().String() : "<none>"; }

class Dialer : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver::OsResolver.Store(std::make_shared<FakeResolver>());
    constant::EditSettings(&constant::Settings::IPv6, true);
    // Off by default here; the tests of the concurrent strategy switch it on themselves.
    constant::EditSettings(&constant::Settings::TCPConcurrent, false);
  }
  // gtest runs this after a failed ASSERT too, so settings that a test changed halfway do not
  // reach the next one.
  void TearDown() override {
    resolver::OsResolver.Store(nullptr);
    constant::EditSettings(&constant::Settings::IPv6, false);
    constant::EditSettings(&constant::Settings::TCPConcurrent, false);
    constant::EditSettings(&constant::Settings::KeepAliveIdle, Duration::zero());
    constant::EditSettings(&constant::Settings::KeepAliveInterval, Duration::zero());
    constant::EditSettings(&constant::Settings::DisableKeepAlive, false);
  }

  // Blocks until the dial has a result. Attempts that lost the race may still be running when it
  // returns.
  static DialResult Dial(std::string network, std::string address, std::vector<dialer::Option> opts) {
    return RunTask(dialer::DialContext(Context::Background(), std::move(network), std::move(address), std::move(opts)));
  }
};

// Port 0 lets the kernel choose a free port, and the chosen one is returned. If listening fails,
// the result is a null listener and port 0.
std::pair<net::ListenerPtr, std::uint16_t> Listen(const char* ip, std::uint16_t port = 0) {
  auto [ln, err] = net::ListenTcp(tcp::endpoint(Ip(ip), port));
  EXPECT_FALSE(err) << err.Text();
  return {ln, ln ? ln->LocalAddr().Port() : std::uint16_t(0)};
}

// A TCP port bound but not listening: connects to it are refused, and no
// other test running at the same time can take it.
class Reserved {
 public:
  Reserved() = default;
  // The destructor closes the held descriptors, so a copy would close them a second time.
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;
  ~Reserved() {
    for (int fd : fds_) ::close(fd);
  }
  // Keeps the socket open until destruction on success, and keeps nothing on failure. With port 0
  // the kernel picks the port.
  bool Hold(const char* ip, std::uint16_t port) {
    auto a = Ip(ip);
    int fd = ::socket(a.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    tcp::endpoint ep(a, port);
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      ::close(fd);
      return false;
    }
    fds_.push_back(fd);
    return true;
  }
  // A port free on both loopback addresses.
  std::uint16_t Both() {
    for (int i = 0; i < 50; ++i) {
      if (!Hold("127.0.0.1", 0)) return 0;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fds_.back(), reinterpret_cast<sockaddr*>(&ss), &len);
      // The last held socket is the IPv4 one just bound, so its address can be read as
      // sockaddr_in; the port is in network byte order.
      auto port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      if (Hold("::1", port)) return port;
    }
    return 0;
  }

 private:
  std::vector<int> fds_;
};

// --- real sockets ------------------------------------------------------------

Task<void> DialsLocalListenerOnCallersExecutor(std::uint16_t port, net::ListenerPtr ln) {
  Executor mine = co_await asio::this_coro::executor;
  DialResult r = co_await dialer::DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(r.err()) << r.err().Text();
  // The coroutines here use EXPECT and an early co_return, because ASSERT expands to a plain
  // return, which a coroutine may not contain.
  if (!r.value()) co_return;
  // The connection must belong to the executor of the coroutine that dialed, not to one the dialer
  // chose.
  EXPECT_TRUE(r.value()->GetExecutor() == mine);
  // Accepting after the dial works because the kernel finishes the handshake and queues the
  // connection by itself.
  auto accepted = co_await ln->Accept();
  EXPECT_FALSE(accepted.err());
  co_await r.value()->Write(buf::AsBytes("ping"));
  testing::ReadOut got = co_await testing::ReadN(accepted.value(), 4);
  EXPECT_EQ(got.data, "ping");
  r.value()->Close();
  accepted.value()->Close();
}

TEST_F(Dialer, DialsLocalListener) {
  auto [ln, port] = Listen("127.0.0.1");
  RunTask(DialsLocalListenerOnCallersExecutor(port, ln));
  ln->Close();
}

TEST_F(Dialer, DualStackRacePicksTheFamilyThatConnects) {
  auto [ln4, port4] = Listen("127.0.0.1");
  auto [ln6, port6] = Listen("::1");
  Reserved others;
  // Holds each listener's port in the other family, so that a connect there is refused and not
  // answered by some other process. If a port is already taken the test cannot tell anything, so
  // it is skipped.
  if (!others.Hold("::1", port4) || !others.Hold("127.0.0.1", port6)) GTEST_SKIP() << "loopback ports taken";
  // Each name has a listener in one family only; the other is refused.
  auto r = std::make_shared<FakeResolver>(Table{{"v4only.test", {Ip("127.0.0.1"), Ip("::1")}}});
  // The nullptr stands for no preference. It is passed along like a real option, so applying the
  // options has to tolerate an empty one.
  for (const auto& prefer : std::vector<dialer::Option>{nullptr, dialer::WithPreferIPv4(), dialer::WithPreferIPv6()}) {
    DialResult a = Dial("tcp", "v4only.test:" + std::to_string(port4), {dialer::WithResolver(r), prefer});
    ASSERT_FALSE(a.err()) << a.err().Text();
    EXPECT_EQ(Remote(a), "127.0.0.1:" + std::to_string(port4));
    a.value()->Close();
    DialResult b = Dial("tcp", "v4only.test:" + std::to_string(port6), {dialer::WithResolver(r), prefer});
    ASSERT_FALSE(b.err()) << b.err().Text();
    EXPECT_EQ(Remote(b), "[::1]:" + std::to_string(port6));
    b.value()->Close();
  }
  ln4->Close();
  ln6->Close();
}

TEST_F(Dialer, RefusedEverywhereJoinsTheErrors) {
  Reserved dead;
  std::uint16_t port = dead.Both();
  ASSERT_NE(port, 0);
  auto r = std::make_shared<FakeResolver>(Table{{"none.test", {Ip("127.0.0.1"), Ip("::1")}}});
  DialResult d = Dial("tcp", "none.test:" + std::to_string(port), {dialer::WithResolver(r), dialer::WithPreferIPv6()});
  ASSERT_TRUE(d.err());
  const std::string& text = d.err().Text();
  std::string v6 = "connect failed: dial tcp [::1]:" + std::to_string(port);
  std::string v4 = "connect failed: dial tcp 127.0.0.1:" + std::to_string(port);
  // IPv6 is preferred, so its error has to open the text, and the IPv4 error follows on a line of
  // its own.
  EXPECT_EQ(text.find(v6), 0u) << text;
  EXPECT_NE(text.find("\n" + v4), std::string::npos) << text;
}

// A connect whose SYN goes unanswered (the listener's queue is full) ends
// with the caller's deadline as a timeout; one that is answered gives a
// socket that is non-blocking and closed on exec.
Task<DialResult> DialWithin(std::string address, Duration limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  DialResult r = co_await dialer::DialContext(ctx, "tcp", std::move(address), {});
  // Runs after the dial has finished, so it cannot cut the attempt short.
  cancel();
  co_return r;
}

TEST_F(Dialer, UnansweredConnectEndsAtTheDeadlineAnsweredOneIsNonBlocking) {
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Linux still queues one connection with a backlog of 0, so the queue has to be filled before a
  // SYN goes unanswered.
  ASSERT_EQ(::listen(full, 0), 0);
  ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  // Fills the accept queue, which then drops every further SYN.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // here.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Gives the loopback handshakes time to occupy the queue before the measured dial starts.
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  DialResult d = RunTask(DialWithin("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 300ms));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(d.err());
  EXPECT_TRUE(errors::IsTimeout(d.err())) << d.err().Text();
  // The lower bound shows that the dial waited for its 300 ms limit, with some slack for the
  // timer, and did not fail early. The upper one shows that the caller's deadline ended it.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  for (int f : fillers) ::close(f);
  ::close(full);

  auto [ln, port] = Listen("127.0.0.1");
  d = RunTask(DialWithin("127.0.0.1:" + std::to_string(port), 5s));
  ASSERT_FALSE(d.err()) << d.err().Text();
  auto* raw = net::FindCapability<net::SyscallConn>(d.value().get());
  ASSERT_NE(raw, nullptr);
  (void)raw->Control([](int fd) {
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  });
  d.value()->Close();
  ln->Close();
}

TEST_F(Dialer, KeepAliveSettingsReachTheSocket) {
  auto [ln, port] = Listen("127.0.0.1");
  std::string addr = "127.0.0.1:" + std::to_string(port);
  DialResult d = Dial("tcp", addr, {});
  ASSERT_FALSE(d.err()) << d.err().Text();
  // With idle time and interval left at zero in the settings, the socket gets 15 seconds for both
  // and 9 probes. A silent peer is thus given up after about 15 + 9 * 15 = 150 seconds.
  EXPECT_EQ(IntOpt(d.value(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOpt(d.value(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOpt(d.value(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(IntOpt(d.value(), IPPROTO_TCP, TCP_KEEPCNT), 9);
  d.value()->Close();

  // Settings are read when a dial is made, so the next connection shows the new values.
  constant::EditSettings(&constant::Settings::KeepAliveIdle, 30s);
  constant::EditSettings(&constant::Settings::KeepAliveInterval, 1500ms);  // whole seconds, rounded up
  d = Dial("tcp", addr, {});
  ASSERT_FALSE(d.err());
  EXPECT_EQ(IntOpt(d.value(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(IntOpt(d.value(), IPPROTO_TCP, TCP_KEEPINTVL), 2);
  d.value()->Close();

  bool told = false;
  keepalive::AddDisableKeepAliveListener([&](bool v) { told = v; });
  // The executor tells the listeners after it published a snapshot.
  constant::EditSettings(&constant::Settings::DisableKeepAlive, true);
  keepalive::NotifyDisableKeepAlive(true);
  EXPECT_TRUE(told);
  d = Dial("tcp", addr, {});
  ASSERT_FALSE(d.err());
  // Disabling must switch the socket option off and not merely leave out the timings.
  EXPECT_EQ(IntOpt(d.value(), SOL_SOCKET, SO_KEEPALIVE), 0);
  d.value()->Close();
  ln->Close();
}

TEST_F(Dialer, RoutingMarkReachesTheSocket) {
  auto [ln, port] = Listen("127.0.0.1");
  // Linux lets only a process with network privileges set a socket mark, so this test depends on
  // running with them.
  DialResult d = Dial("tcp", "127.0.0.1:" + std::to_string(port), {dialer::WithRoutingMark(0x1234)});
  ASSERT_FALSE(d.err()) << d.err().Text();
  EXPECT_EQ(IntOpt(d.value(), SOL_SOCKET, SO_MARK), 0x1234);
  d.value()->Close();
  ln->Close();
}

TEST_F(Dialer, InterfaceBinding) {
  auto [ln, port] = Listen("127.0.0.1");
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // Loopback destinations are never bound, but the interface must exist.
  DialResult d = Dial("tcp", addr, {dialer::WithInterface("lo")});
  ASSERT_FALSE(d.err()) << d.err().Text();
  d.value()->Close();
  d = Dial("tcp", addr, {dialer::WithInterface("lo"), dialer::WithFallbackBind(true)});
  ASSERT_FALSE(d.err()) << d.err().Text();
  d.value()->Close();
  d = Dial("tcp", addr, {dialer::WithInterface("nope0")});
  EXPECT_TRUE(d.err().Is(ostrel::iface::ErrInterfaceNotFound())) << d.err().Text();
  ln->Close();
}

// The binding control on a socket that would go to a global address; no
// packet is sent.
std::string BoundDevice(const std::string& ifname, const std::string& network, const std::string& address, Error& err) {
  // The family comes from the last character of the network name, so "udp4" and "tcp4" both give
  // an IPv4 socket. A datagram socket serves for the tcp names too, since nothing is connected.
  int fd = ::socket(network.back() == '6' ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  err = dialer::bindControl(ifname)(network, address, fd);
  // Zero-filled, so a socket bound to no device reads back as an empty string.
  char name[32] = {};
  socklen_t len = sizeof name;
  ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len);
  ::close(fd);
  return std::string(name);
}

TEST_F(Dialer, BindingControl) {
  Error err;
  EXPECT_EQ(BoundDevice("lo", "udp4", "192.0.2.1:53", err), "lo");
  EXPECT_FALSE(err);
  EXPECT_EQ(BoundDevice("lo", "udp6", "[2001:db8::1]:53", err), "lo");
  EXPECT_FALSE(err);
  EXPECT_EQ(BoundDevice("lo", "udp4", "127.0.0.1:53", err), "");
  EXPECT_FALSE(err);
  // Link-local addresses are left unbound, as loopback ones are.
  EXPECT_EQ(BoundDevice("lo", "udp4", "169.254.0.1:53", err), "");
  // Private addresses count as global unicast.
  EXPECT_EQ(BoundDevice("lo", "udp4", "192.168.1.10:53", err), "lo");
  // A datagram socket about to listen on the wildcard address is bound too:
  // its packets leave by the interface.
  EXPECT_EQ(BoundDevice("lo", "udp4", "0.0.0.0:0", err), "lo");
  EXPECT_FALSE(err);
  EXPECT_EQ(BoundDevice("lo", "udp6", "[::]:0", err), "lo");
  EXPECT_FALSE(err);
  BoundDevice("nope0", "tcp4", "192.0.2.1:53", err);
  // A match of rfind at position 0 tests for a prefix. The prefix names the family of the network,
  // bind4 or bind6.
  EXPECT_EQ(err.Text().rfind("bind4: ", 0), 0u) << err.Text();
  BoundDevice("nope0", "tcp6", "[2001:db8::1]:53", err);
  EXPECT_EQ(err.Text().rfind("bind6: ", 0), 0u) << err.Text();
}

TEST_F(Dialer, ListenPacketBindingAndReuse) {
  auto listen = [](std::string network, std::string address, constant::AddrPort to, std::vector<dialer::Option> o) {
    return RunTask(dialer::ListenPacket(Context::Background(), std::move(network), std::move(address), to, std::move(o)));
  };
  constant::AddrPort dns{Ip("127.0.0.1"), 53};
  // The remote address decides about binding here. For a loopback peer the interface name is not
  // even looked up, whereas a dial to loopback with an unknown interface fails.
  auto r = listen("udp", "", dns, {dialer::WithInterface("nope0")});
  ASSERT_FALSE(r.err()) << r.err().Text();  // towards loopback: no binding at all
  r.value()->Close();
  r = listen("udp", "", constant::AddrPort{Ip("192.0.2.1"), 53}, {dialer::WithInterface("nope0")});
  EXPECT_TRUE(r.err().Is(ostrel::iface::ErrInterfaceNotFound())) << r.err().Text();

  // Fallback binding uses an address of the interface in place of the device, so the wildcard
  // address asked for turns into lo's 127.0.0.1.
  r = listen("udp4", "0.0.0.0:0", constant::AddrPort{},
             {dialer::WithInterface("lo"), dialer::WithFallbackBind(true), dialer::WithAddrReuse(true)});
  ASSERT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(r.value()->LocalAddr().IpAddr(), Ip("127.0.0.1"));
  int reuse = 0;
  (void)net::FindCapability<net::SyscallConn>(r.value().get())->Control([&](int fd) {
    socklen_t len = sizeof reuse;
    ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  });
  EXPECT_EQ(reuse, 1);
  r.value()->Close();

  // A socket for any peer (no remote address, a wildcard local one) leaves
  // by the interface too.
  for (const char* network : {"udp4", "udp6"}) {
    SCOPED_TRACE(network);
    r = listen(network, ":0", constant::AddrPort{}, {dialer::WithInterface("lo")});
    ASSERT_FALSE(r.err()) << r.err().Text();
    char name[32] = {};
    socklen_t len = sizeof name;
    (void)net::FindCapability<net::SyscallConn>(r.value().get())->Control([&](int fd) {
      ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len);
    });
    EXPECT_STREQ(name, "lo");
    r.value()->Close();
  }
}

Task<std::string> UdpRoundTrip() {
  auto [server, err] = net::ListenUdp(co_await asio::this_coro::executor, asio::ip::udp::endpoint(Ip("127.0.0.1"), 0));
  EXPECT_FALSE(err);
  std::string addr = server->LocalAddr().String();
  DialResult d = co_await dialer::DialContext(Context::Background(), "udp", addr);
  EXPECT_FALSE(d.err()) << d.err().Text();
  // The empty string makes the caller's comparison with "hi" fail, so the test ends without
  // touching a null connection.
  if (!d.value()) co_return "";
  co_await d.value()->Write(buf::AsBytes("hi"));
  std::byte b[16];
  auto got = co_await server->ReadFrom(b);
  // Echoes to the sender's address as received. The dialed socket is connected, so it takes
  // datagrams from this server's address alone, and the echo has to come from the same socket.
  co_await server->WriteTo(std::span(b, got.n), got.addr);
  IoResult back = co_await d.value()->Read(b);
  d.value()->Close();
  server->Close();
  co_return testing::Str(std::span(b, back.value()));
}

TEST_F(Dialer, UdpDialGivesConnectedSocket) { EXPECT_EQ(RunTask(UdpRoundTrip()), "hi"); }

// --- Fast Open -------------------------------------------------------------

Task<void> FastOpenRoundTrip(std::uint16_t port, net::ListenerPtr ln) {
  std::vector<dialer::Option> tfoOn{dialer::WithTFO(true)};
  DialResult d = co_await dialer::DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port),
                                              std::move(tfoOn));
  EXPECT_FALSE(d.err()) << d.err().Text();
  // With Fast Open the dial returns a wrapper at once, before there is a socket connection behind
  // it, so there is no upstream yet.
  auto* tfo = dynamic_cast<dialer::TfoConn*>(d.value().get());
  EXPECT_NE(tfo, nullptr);
  if (!tfo) co_return;
  EXPECT_TRUE(tfo->NeedHandshake());
  EXPECT_EQ(tfo->Upstream(), nullptr);
  // A deadline before the first write is not carried over.
  EXPECT_FALSE(d.value()->SetReadDeadline(Clock::now() - 1s));
  // This first write makes the connection and carries the data, and it must report all 5 bytes as
  // written.
  IoResult w = co_await d.value()->Write(buf::AsBytes("early"));
  EXPECT_FALSE(w.err()) << w.err().Text();
  EXPECT_EQ(w.value(), 5u);
  EXPECT_FALSE(tfo->NeedHandshake());
  // Has to come after the write: nothing connects before it, and a single coroutine that accepted
  // first would wait for a connection it had yet to start.
  auto accepted = co_await ln->Accept();
  testing::ReadOut got = co_await testing::ReadN(accepted.value(), 5);
  EXPECT_EQ(got.data, "early");
  auto* up = dynamic_cast<net::Conn*>(tfo->Upstream());
  EXPECT_NE(up, nullptr);
  if (!up) co_return;
  // IntOpt takes a shared pointer, so one is obtained from the upstream object itself. The option
  // reads 1 when Fast Open was really asked for on the socket.
  EXPECT_EQ(IntOpt(std::static_pointer_cast<net::Conn>(up->shared_from_this()), IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 1);
  co_await accepted.value()->Write(buf::AsBytes("late"));
  testing::ReadOut back = co_await testing::ReadN(d.value(), 4);
  EXPECT_EQ(back.data, "late");
  d.value()->Close();
  accepted.value()->Close();
}

TEST_F(Dialer, FastOpenConnectsOnFirstWrite) {
  // Without kernel support there is no such behaviour to test, so the test is skipped and not
  // failed.
  if (dialer::TfoUnavailable()) GTEST_SKIP() << "this system has no TCP_FASTOPEN_CONNECT";
  auto [ln, port] = Listen("127.0.0.1");
  RunTask(FastOpenRoundTrip(port, ln));
  ln->Close();
}

Task<void> FastOpenFailures(std::uint16_t deadPort) {
  std::vector<dialer::Option> tfoOn{dialer::WithTFO(true)};
  DialResult d = co_await dialer::DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(deadPort),
                                              std::move(tfoOn));
  EXPECT_FALSE(d.err());  // nothing happens on the network yet
  if (!d.value()) co_return;
  // The port is held but not listening, so the refusal shows up here, with no bytes counted as
  // written.
  IoResult w = co_await d.value()->Write(buf::AsBytes("x"));
  EXPECT_TRUE(w.err());
  EXPECT_EQ(w.value(), 0u);
  // The connection stays usable: a second write tries again.
  w = co_await d.value()->Write(buf::AsBytes("x"));
  EXPECT_TRUE(w.err());
  d.value()->Close();
  std::byte b[4];
  // After Close both directions must report a closed pipe instead of starting another connect.
  EXPECT_TRUE((co_await d.value()->Read(b)).err().Is(errors::ClosedPipe()));
  EXPECT_TRUE((co_await d.value()->Write(buf::AsBytes("x"))).err().Is(errors::ClosedPipe()));
}

TEST_F(Dialer, FastOpenFailureShowsOnFirstWrite) {
  if (dialer::TfoUnavailable()) GTEST_SKIP() << "this system has no TCP_FASTOPEN_CONNECT";
  Reserved dead;
  std::uint16_t port = dead.Both();
  ASSERT_NE(port, 0);
  RunTask(FastOpenFailures(port));
}

Task<Error> ReadUnwritten(std::uint16_t port) {
  std::vector<dialer::Option> tfoOn{dialer::WithTFO(true)};
  DialResult d = co_await dialer::DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port),
                                              std::move(tfoOn));
  if (d.err()) co_return d.err();
  std::byte b[4];
  // A read before any write has no connection to read from. No write follows here, so the read
  // waits until the connect limit runs out.
  IoResult r = co_await d.value()->Read(b);
  d.value()->Close();
  co_return r.err();
}

// Waits for the 5-second connect limit once.
TEST_F(Dialer, FastOpenReadWithoutWriteEndsAfterTheLimit) {
  if (dialer::TfoUnavailable()) GTEST_SKIP() << "this system has no TCP_FASTOPEN_CONNECT";
  auto [ln, port] = Listen("127.0.0.1");
  Error err = RunTask(ReadUnwritten(port));
  EXPECT_TRUE(err.Is(errors::UnexpectedEOF())) << err.Text();
  ln->Close();
}

// --- strategies, with a scripted per-address dialer --------------------------

struct RaceSetup {
  // Kept in a shared pointer because the dialer needs shared_from_this and late attempts hold on
  // to it.
  std::shared_ptr<ScriptDialer> sd = std::make_shared<ScriptDialer>();
  std::shared_ptr<FakeResolver> r;
  explicit RaceSetup(Table t) : r(std::make_shared<FakeResolver>(std::move(t))) {}
  // Adds the resolver and the scripted dialer behind the test's own options. Options apply in
  // order, so these two would win over earlier ones of the same kind.
  std::vector<dialer::Option> Opts(std::vector<dialer::Option> more = {}) {
    more.push_back(dialer::WithResolver(r));
    more.push_back(dialer::WithNetDialer(sd));
    return more;
  }
};

TEST_F(Dialer, SlowPrimaryLosesToFallbackAtTheTick) {
  RaceSetup s(Table{{"race.test", {Ip("192.0.2.1"), Ip("2001:db8::1")}}});
  auto gate = std::make_shared<net::detail::AsyncEvent>();
  // Holds the preferred IPv4 attempt at the gate, so it cannot finish before the fallback, which
  // has no plan and succeeds at once.
  s.sd->plans["192.0.2.1:80"] = {Duration{}, gate, nullptr};
  DialResult d = Dial("tcp", "race.test:80", s.Opts({dialer::WithPreferIPv4()}));
  ASSERT_FALSE(d.err()) << d.err().Text();
  EXPECT_EQ(Remote(d), "[2001:db8::1]:80");
  // Opened only after the dial has returned, so the primary certainly completes as a loser.
  gate->Set();
  // The late primary's task closes what it made.
  EXPECT_TRUE(WaitFor([&] {
    auto c = s.sd->Made("192.0.2.1:80");
    return c && c->closed.load();
  }));
  // Cleaning up the loser must not touch the connection that was handed to the caller.
  EXPECT_FALSE(s.sd->Made("[2001:db8::1]:80")->closed.load());
}

TEST_F(Dialer, PrimaryBeforeTheTickBeatsHeldFallback) {
  RaceSetup s(Table{{"race.test", {Ip("192.0.2.1"), Ip("2001:db8::1")}}});
  // The fallback is ready at once but is held back to give the primary a head start. 30 ms falls
  // within that time, so the primary wins and the finished fallback has to be closed.
  s.sd->plans["192.0.2.1:80"] = {30ms, nullptr, nullptr};
  DialResult d = Dial("tcp", "race.test:80", s.Opts({dialer::WithPreferIPv4()}));
  ASSERT_FALSE(d.err()) << d.err().Text();
  EXPECT_EQ(Remote(d), "192.0.2.1:80");
  EXPECT_TRUE(WaitFor([&] { return s.sd->Made("[2001:db8::1]:80")->closed.load(); }));
}

TEST_F(Dialer, FailureOrderOfTheRace) {
  RaceSetup s(Table{{"race.test", {Ip("192.0.2.1"), Ip("2001:db8::1")}}});
  // IPv4 fails after 20 ms and IPv6 straight away, so the order of the errors shows whether timing
  // or preference decided it.
  s.sd->plans["192.0.2.1:80"] = {20ms, nullptr, "v4 boom"};
  s.sd->plans["[2001:db8::1]:80"] = {Duration{}, nullptr, "v6 boom"};
  // Without preference the later failure comes first.
  DialResult d = Dial("tcp", "race.test:80", s.Opts());
  EXPECT_EQ(d.err().Text(), "connect failed: v4 boom\nconnect failed: v6 boom");
  // With IPv6 preferred its failure leads, whatever the timing.
  d = Dial("tcp", "race.test:80", s.Opts({dialer::WithPreferIPv6()}));
  EXPECT_EQ(d.err().Text(), "connect failed: v6 boom\nconnect failed: v4 boom");
  // A fallback that succeeds is returned when the primary fails.
  s.sd->plans["192.0.2.1:80"] = {Duration{}, nullptr, nullptr};
  // IPv6 still fails as planned above, so the success of the IPv4 fallback has to hide that error.
  d = Dial("tcp", "race.test:80", s.Opts({dialer::WithPreferIPv6()}));
  EXPECT_EQ(Remote(d), "192.0.2.1:80");
}

TEST_F(Dialer, SingleFamilyIsDialedWithoutRace) {
  RaceSetup s(Table{{"six.test", {Ip("2001:db8::1"), Ip("2001:db8::2")}}});
  s.sd->plans["[2001:db8::1]:80"] = {Duration{}, nullptr, "first"};
  s.sd->plans["[2001:db8::2]:80"] = {Duration{}, nullptr, "second"};
  DialResult d = Dial("tcp", "six.test:80", s.Opts({dialer::WithPreferIPv4()}));
  // The texts lack the "connect failed: " that the race puts in front, which shows that the race
  // was not entered. The IPv4 preference changes nothing when the name has IPv6 addresses alone.
  EXPECT_EQ(d.err().Text(), "first\nsecond");
  EXPECT_EQ(s.sd->calls, (std::vector<std::string>{"tcp [2001:db8::1]:80", "tcp [2001:db8::2]:80"}));
}

TEST_F(Dialer, ConcurrentDialStartsEveryAddressAtOnce) {
  constant::EditSettings(&constant::Settings::TCPConcurrent, true);
  RaceSetup s(Table{{"many.test", {Ip("192.0.2.1"), Ip("2001:db8::1"), Ip("192.0.2.2")}}});
  auto gate = std::make_shared<net::detail::AsyncEvent>();
  for (const char* a : {"192.0.2.1:80", "[2001:db8::1]:80", "192.0.2.2:80"}) s.sd->plans[a] = {Duration{}, gate, nullptr};
  // Needs a thread of its own, because Dial blocks the test thread until the gate opens.
  std::thread opener([&] {
    // Every address is in flight before any of them may finish.
    WaitFor([&] { return s.sd->started.load() == 3; });
    gate->Set();
  });
  DialResult d = Dial("tcp", "many.test:80", s.Opts());
  opener.join();
  ASSERT_FALSE(d.err()) << d.err().Text();
  EXPECT_EQ(s.sd->started.load(), 3);
  std::string winner = d.value()->RemoteAddr().String();
  // Three connections are made and one is returned, so exactly two must end up closed. Which one
  // wins is left open, since all are released together.
  EXPECT_TRUE(WaitFor([&] {
    int closed = 0;
    for (const char* a : {"192.0.2.1:80", "[2001:db8::1]:80", "192.0.2.2:80"}) {
      auto c = s.sd->Made(a);
      if (c && a != winner && c->closed.load()) ++closed;
    }
    return closed == 2;
  }));
}

TEST_F(Dialer, SerialDialTriesInOrder) {
  RaceSetup s(Table{{"two.test", {Ip("192.0.2.1"), Ip("192.0.2.2")}}});
  s.sd->plans["192.0.2.1:80"] = {Duration{}, nullptr, "down"};
  DialResult d = Dial("tcp4", "two.test:80", s.Opts());
  EXPECT_EQ(Remote(d), "192.0.2.2:80");
  // The second address is tried after the first has failed, and the error "down" is dropped once a
  // later address succeeds.
  EXPECT_EQ(s.sd->calls, (std::vector<std::string>{"tcp4 192.0.2.1:80", "tcp4 192.0.2.2:80"}));
}

TEST_F(Dialer, NetworkNormalisationAndLookups) {
  RaceSetup s(Table{{"dual.test", {Ip("192.0.2.1"), Ip("2001:db8::1")}},
                    {"mapped.test", {Ip("::ffff:192.0.2.9")}}});
  // False selects IPv6: the lookup asks for IPv6 addresses and "tcp" becomes "tcp6".
  DialResult d = Dial("tcp", "dual.test:80", s.Opts({dialer::WithOnlySingleStack(false)}));
  EXPECT_EQ(Remote(d), "[2001:db8::1]:80");
  EXPECT_EQ(s.r->Calls().back(), "v6:dual.test");
  EXPECT_EQ(s.sd->calls.back(), "tcp6 [2001:db8::1]:80");

  // True selects IPv4 and overrides the family in the network name, so "udp6" is dialed as "udp4".
  d = Dial("udp6", "dual.test:53", s.Opts({dialer::WithOnlySingleStack(true)}));
  EXPECT_EQ(s.r->Calls().back(), "v4:dual.test");
  EXPECT_EQ(s.sd->calls.back(), "udp4 192.0.2.1:53");

  // An IPv4-mapped answer is dialed, and races, as plain IPv4.
  d = Dial("tcp", "mapped.test:80", s.Opts({dialer::WithPreferIPv6()}));
  EXPECT_EQ(s.sd->calls.back(), "tcp 192.0.2.9:80");

  // The network is rejected after the lookup, as the recorded resolver call shows.
  d = Dial("ip", "dual.test:80", s.Opts());
  EXPECT_EQ(d.err(), dialer::ErrInvalidNetworkStack());
  EXPECT_EQ(s.r->Calls().back(), "ip:dual.test");

  d = Dial("tcp", "missing.test:80", s.Opts());
  EXPECT_EQ(d.err().Text(), "dns resolve failed: fake: no such host missing.test");
  // An address without a port fails before any lookup, so the error must not claim that resolving
  // failed.
  d = Dial("tcp", "no-port", s.Opts());
  EXPECT_TRUE(d.err());
  EXPECT_EQ(d.err().Text().find("dns resolve failed"), std::string::npos);
  // A literal IPv4 address with a "tcp6" network is refused and not converted.
  d = Dial("tcp6", "127.0.0.1:80", s.Opts());
  EXPECT_TRUE(d.err().Is(resolver::ErrWrongIPVersion())) << d.err().Text();
}

TEST_F(Dialer, EmptyAnswerIsNoIpAddress) {
  RaceSetup s(Table{{"empty.test", {}}});
  // Runs both networks with the concurrent setting off and on. The lookup itself succeeds with an
  // empty list, and each of the four combinations has to turn that into the same error.
  for (const char* network : {"tcp", "tcp4"}) {
    for (bool concurrent : {false, true}) {
      constant::EditSettings(&constant::Settings::TCPConcurrent, concurrent);
      DialResult d = Dial(network, "empty.test:80", s.Opts());
      EXPECT_EQ(d.err(), dialer::ErrNoIPAddress()) << network << concurrent;
    }
  }
}

TEST_F(Dialer, CustomDialerIgnoresSocketSettings) {
  RaceSetup s(Table{{"c.test", {Ip("192.0.2.1")}}});
  // The unknown interface would make a real dial fail, and Fast Open would wrap the connection.
  // With a custom dialer neither may happen, and its own connection comes back as it is.
  DialResult d = Dial("tcp", "c.test:80",
                      s.Opts({dialer::WithInterface("nope0"), dialer::WithTFO(true), dialer::WithMPTCP(true)}));
  ASSERT_FALSE(d.err()) << d.err().Text();
  EXPECT_NE(dynamic_cast<FakeConn*>(d.value().get()), nullptr);
}

TEST_F(Dialer, OptionsApplyInOrder) {
  auto r1 = std::make_shared<FakeResolver>();
  dialer::Options base;
  base.interfaceName = "eth9";
  base.prefer = 6;
  // Later options win: base comes after "a", so the name ends as eth9, and the nested IPv4
  // preference then changes prefer from 6 to 4.
  dialer::Options o = dialer::applyOptions({dialer::WithInterface("a"), dialer::WithOption(base),
                                           dialer::WithOptions({dialer::WithPreferIPv4(), dialer::WithResolver(r1)}),
                                           dialer::WithRoutingMark(7), dialer::WithAddrReuse(true)});
  EXPECT_EQ(o.interfaceName, "eth9");
  EXPECT_EQ(o.prefer, 4);
  EXPECT_EQ(o.resolver, r1);
  EXPECT_EQ(o.routingMark, 7);
  EXPECT_TRUE(o.addrReuse);
  dialer::Dialer d = dialer::NewDialer({dialer::WithOnlySingleStack(true)});
  EXPECT_EQ(d.Opt.network, 4);
}

TEST_F(Dialer, DialerValueCarriesItsOptions) {
  RaceSetup s(Table{{"d.test", {Ip("192.0.2.1"), Ip("2001:db8::1")}}});
  // The options are given once, when the dialer is made, and the later call passes just the
  // network and address. Resolver, scripted dialer and the IPv6 restriction must all still apply.
  dialer::Dialer d = dialer::NewDialer(s.Opts({dialer::WithOnlySingleStack(false)}));
  DialResult r = RunTask(d.DialContext(Context::Background(), "tcp", "d.test:80"));
  EXPECT_EQ(Remote(r), "[2001:db8::1]:80");
}

}  // namespace
}  // namespace ostrel
