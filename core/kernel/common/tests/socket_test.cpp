#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::RunTask;

struct Pair {
  net::ConnPtr client, server;
};

Task<Pair> MakePair() {
  auto [ln, err] = net::ListenTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(err);
  auto addr = ln->LocalAddr();
  auto dialed = co_await net::DialTcp(tcp::endpoint(addr.IpAddr(), addr.Port()));
  EXPECT_FALSE(dialed.err());
  // Both ends are driven from this coroutine, so both live on its executor.
  Executor here = co_await asio::this_coro::executor;
  auto accepted = co_await static_cast<net::TcpListener&>(*ln).AcceptOn(here);
  EXPECT_FALSE(accepted.err());
  ln->Close();
  co_return Pair{dialed.value(), accepted.value()};
}

Task<void> DeadlineKeepsLateData() {
  Pair p = co_await MakePair();
  (void)p.server->SetReadDeadline(Clock::now() + 100ms);
  std::byte b[16];
  auto t0 = Clock::now();
  IoResult r = co_await p.server->Read(b);
  EXPECT_TRUE(errors::IsTimeout(r.err())) << r.err().Text();
  EXPECT_GE(Clock::now() - t0, 90ms);
  co_await p.client->Write(buf::AsBytes("late"));
  (void)p.server->SetReadDeadline(TimePoint());
  r = co_await p.server->Read(b);
  EXPECT_FALSE(r.err());
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(b), r.value()), "late");
  // A past deadline fails at once; clearing it makes reads block again.
  (void)p.server->SetReadDeadline(Clock::now() - 1s);
  r = co_await p.server->Read(b);
  EXPECT_TRUE(errors::IsTimeout(r.err()));
  p.client->Close();
  p.server->Close();
}

TEST(TcpConn, DeadlineOnSilentConnectionLosesNothing) { RunTask(DeadlineKeepsLateData()); }

Task<void> HalfCloseAndEof() {
  Pair p = co_await MakePair();
  auto* hc = net::FindCapability<net::HalfCloser>(p.client.get());
  EXPECT_NE(hc, nullptr);
  co_await p.client->Write(buf::AsBytes("bye"));
  (void)hc->CloseWrite();
  std::byte b[16];
  IoResult r = co_await p.server->Read(b);
  EXPECT_EQ(r.value(), 3u);
  r = co_await p.server->Read(b);
  EXPECT_TRUE(r.err().Is(errors::EOF_()));
  // The other direction still flows.
  r = co_await p.server->Write(buf::AsBytes("ok"));
  EXPECT_FALSE(r.err());
  r = co_await p.client->Read(b);
  EXPECT_EQ(r.value(), 2u);
  p.server->Close();
  r = co_await p.server->Read(b);
  EXPECT_TRUE(r.err().Is(errors::NetClosed()));
  p.client->Close();
}

TEST(TcpConn, HalfCloseKeepsTheOtherDirection) { RunTask(HalfCloseAndEof()); }

Task<void> CloseWakesBlockedRead(std::shared_ptr<net::Conn> c) {
  std::byte b[16];
  IoResult r = co_await c->Read(b);
  EXPECT_TRUE(r.err().Is(errors::NetClosed())) << r.err().Text();
}

Task<void> CloseFromAnotherTask() {
  Pair p = co_await MakePair();
  auto ex = co_await asio::this_coro::executor;
  auto fut = asio::co_spawn(ex, CloseWakesBlockedRead(p.server), asio::use_future);
  co_await rt::Sleep(50ms);
  p.server->Close();
  co_await rt::Sleep(50ms);
  EXPECT_EQ(fut.wait_for(0s), std::future_status::ready);
  p.client->Close();
}

TEST(TcpConn, CloseEndsABlockedRead) { RunTask(CloseFromAnotherTask()); }

Task<void> WaitReadBufferTakesBlockOnlyWithData() {
  Pair p = co_await MakePair();
  auto* rw = net::FindCapability<net::ReadWaiter>(p.server.get());
  EXPECT_NE(rw, nullptr);
  rw->InitializeReadWaiter({});
  co_await p.client->Write(buf::AsBytes("abc"));
  auto r = co_await rw->WaitReadBuffer();
  EXPECT_FALSE(r.err());
  EXPECT_EQ(r.value().String(), "abc");
  EXPECT_TRUE(r.value().IsManaged());
  p.client->Close();
  r = co_await rw->WaitReadBuffer();
  EXPECT_TRUE(r.err().Is(errors::EOF_()));
  p.server->Close();
}

TEST(TcpConn, ReadWaiter) { RunTask(WaitReadBufferTakesBlockOnlyWithData()); }

// An accepted connection's local address is the one its peer dialled: the
// listener's own when it is bound to one, the system's answer when the
// listener takes any address.
Task<void> AcceptedLocal(std::string listenAt, std::string dialTo) {
  auto [ln, err] = net::ListenTcp(tcp::endpoint(asio::ip::make_address(listenAt), 0));
  EXPECT_FALSE(err) << err.Text();
  if (err) co_return;
  auto dialed = co_await net::DialTcp(tcp::endpoint(asio::ip::make_address(dialTo), ln->LocalAddr().Port()));
  EXPECT_FALSE(dialed.err()) << dialed.err().Text();
  Executor here = co_await asio::this_coro::executor;
  auto accepted = co_await static_cast<net::TcpListener&>(*ln).AcceptOn(here);
  EXPECT_FALSE(accepted.err());
  std::string local = accepted.err() ? "" : accepted.value()->LocalAddr().String();
  std::string want = dialed.err() ? "" : dialed.value()->RemoteAddr().String();
  EXPECT_EQ(local, want) << listenAt << " <- " << dialTo;
  if (!dialed.err()) dialed.value()->Close();
  if (!accepted.err()) accepted.value()->Close();
  ln->Close();
}

TEST(TcpListener, AcceptedConnectionsKnowTheAddressTheirPeerDialled) {
  struct Case {
    const char* listen;
    const char* dial;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"0.0.0.0", "127.0.0.2"},
                        {"::1", "::1"}, {"::", "::1"}};
  for (const auto& c : cases) RunTask(AcceptedLocal(c.listen, c.dial));
}

// What every socket of a connection is made with, whether accepted or
// dialled: non-blocking, closed on exec, without Nagle's delay.
struct SocketModes {
  bool nonBlocking = false, closeOnExec = false, noDelay = false;
};

SocketModes ModesOf(net::Conn& c) {
  SocketModes m;
  auto* sc = net::FindCapability<net::SyscallConn>(&c);
  EXPECT_NE(sc, nullptr);
  if (!sc) return m;
  (void)sc->Control([&](int fd) {
    m.nonBlocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
    m.closeOnExec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    int on = 0;
    socklen_t len = sizeof on;
    m.noDelay = ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
  });
  return m;
}

Task<void> ModesOfBothEnds() {
  Pair p = co_await MakePair();
  const struct {
    const char* end;
    net::ConnPtr conn;
  } ends[] = {{"dialled", p.client}, {"accepted", p.server}};
  for (const auto& e : ends) {
    SocketModes m = ModesOf(*e.conn);
    EXPECT_TRUE(m.nonBlocking) << e.end;
    EXPECT_TRUE(m.closeOnExec) << e.end;
    EXPECT_TRUE(m.noDelay) << e.end;
  }
  // The modes asio was told of are the ones the sockets have: a read with
  // nothing there waits instead of blocking the thread, and still gets
  // what comes later.
  (void)p.server->SetReadDeadline(Clock::now() + 50ms);
  std::byte b[8];
  IoResult r = co_await p.server->Read(b);
  EXPECT_TRUE(errors::IsTimeout(r.err())) << r.err().Text();
  (void)p.server->SetReadDeadline(TimePoint());
  co_await p.client->Write(buf::AsBytes("x"));
  r = co_await p.server->Read(b);
  EXPECT_EQ(r.value(), 1u);
  p.client->Close();
  p.server->Close();
}

TEST(TcpConn, AcceptedAndDialledSocketsAreNonBlockingCloseOnExecAndNoDelay) { RunTask(ModesOfBothEnds()); }

// Connections queued before the listener asks are all taken, descriptors
// closed without a word to epoll come back as new connections that work,
// and closing the listener ends an accept that waits.
Task<void> AcceptBacklogAndReuse() {
  auto [ln, err] = net::ListenTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(err) << err.Text();
  if (err) co_return;
  auto& tl = static_cast<net::TcpListener&>(*ln);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), ln->LocalAddr().Port());
  Executor here = co_await asio::this_coro::executor;
  for (int round = 0; round < 20; ++round) {
    constexpr int kQueued = 3;
    std::vector<net::ConnPtr> dialled, accepted;
    for (int i = 0; i < kQueued; ++i) dialled.push_back((co_await net::DialTcp(at)).value());
    for (int i = 0; i < kQueued; ++i) {
      auto a = co_await tl.AcceptOn(here);
      EXPECT_FALSE(a.err()) << a.err().Text();
      if (a.err()) co_return;
      accepted.push_back(a.value());
    }
    for (int i = 0; i < kQueued; ++i) {
      co_await dialled[i]->Write(buf::AsBytes("ping"));
      std::byte b[8];
      IoResult r = co_await accepted[i]->Read(b);
      EXPECT_EQ(r.value(), 4u) << "round " << round << " connection " << i;
      dialled[i]->Close();
      accepted[i]->Close();
    }
    // Let the closes (dispatched to the executor) take effect, so the next
    // round's descriptors reuse their numbers.
    co_await rt::Sleep(1ms);
  }
  auto pending = asio::co_spawn(here, tl.AcceptOn(here), asio::use_future);
  co_await rt::Sleep(20ms);
  ln->Close();
  for (int i = 0; i < 100 && pending.wait_for(0s) != std::future_status::ready; ++i) co_await rt::Sleep(5ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::ready);
  if (pending.wait_for(0s) == std::future_status::ready) {
    EXPECT_TRUE(pending.get().err().Is(errors::NetClosed()));
  }
}

TEST(TcpListener, TakesQueuedConnectionsReusesDescriptorsAndEndsOnClose) { RunTask(AcceptBacklogAndReuse()); }

// Two shards on two io threads, where the system hands every connection to
// shard 0 (the second acceptor listens on a port nobody dials): the
// connections still spread over both threads, each one works on the thread
// it was placed on, and a thread whose connections are gone takes the next.
asio::execution_context* ContextOf(const net::Conn& c) {
  return &asio::query(c.GetExecutor(), asio::execution::context);
}

// Sends "ping" from the dialled end and expects it back from the accepted
// one, which an echo task on the accepted connection's own executor returns.
Task<bool> Echoes(net::ConnPtr dialled, net::ConnPtr accepted) {
  asio::co_spawn(
      accepted->GetExecutor(),
      [accepted]() -> Task<void> {
        std::byte b[8];
        IoResult r = co_await accepted->Read(b);
        if (!r.err()) co_await accepted->Write(std::span<const std::byte>(b, r.value()));
      },
      asio::detached);
  co_await dialled->Write(buf::AsBytes("ping"));
  std::byte b[8];
  IoResult r = co_await dialled->Read(b);
  co_return !r.err() && std::string_view(reinterpret_cast<char*>(b), r.value()) == "ping";
}

Task<void> ShardsShareOneShardsConnections(std::shared_ptr<net::TcpListener> tl, tcp::endpoint at) {
  asio::execution_context* const threads[] = {&rt::IoContextAt(0), &rt::IoContextAt(1)};
  constexpr int kConns = 12;
  std::vector<net::ConnPtr> dialled, accepted;
  int on[2] = {0, 0};
  auto acceptOne = [&]() -> Task<bool> {
    auto d = co_await net::DialTcp(at);
    auto a = co_await tl->AcceptShard(0);
    EXPECT_FALSE(d.err() || a.err());
    if (d.err() || a.err()) co_return false;
    asio::execution_context* ctx = ContextOf(*a.value());
    EXPECT_TRUE(ctx == threads[0] || ctx == threads[1]);
    ++on[ctx == threads[1] ? 1 : 0];
    dialled.push_back(d.value());
    accepted.push_back(a.value());
    co_return true;
  };
  // A couple of connections stay where the system put them.
  for (int i = 0; i < net::TcpListener::kShardSlack; ++i)
    if (!co_await acceptOne()) co_return;
  EXPECT_EQ(on[0], net::TcpListener::kShardSlack);
  EXPECT_EQ(on[1], 0);
  for (int i = net::TcpListener::kShardSlack; i < kConns; ++i)
    if (!co_await acceptOne()) co_return;
  // Many end even.
  EXPECT_EQ(on[0], kConns / 2);
  EXPECT_EQ(on[1], kConns / 2);
  for (std::size_t i = 0; i < accepted.size(); ++i)
    EXPECT_TRUE(co_await Echoes(dialled[i], accepted[i])) << "connection " << i;

  // Thread 1's connections go; the next ones land there until the two are
  // even again.
  std::vector<net::ConnPtr> keepD, keepA;
  std::vector<std::weak_ptr<net::Conn>> gone;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (ContextOf(*accepted[i]) == threads[0]) {
      keepD.push_back(dialled[i]);
      keepA.push_back(accepted[i]);
    } else {
      dialled[i]->Close();
      accepted[i]->Close();
      gone.push_back(accepted[i]);
    }
  }
  dialled = std::move(keepD);
  accepted = std::move(keepA);
  // A close reaches its socket on the socket's own executor, which may hold
  // the connection a moment longer: wait until every closed one is gone.
  auto anyLeft = [&] {
    return std::any_of(gone.begin(), gone.end(), [](const auto& w) { return !w.expired(); });
  };
  for (int i = 0; i < 5000 && anyLeft(); ++i) co_await rt::Sleep(1ms);
  EXPECT_FALSE(anyLeft());
  on[1] = 0;
  const int stayed = on[0];
  for (int i = 0; i < stayed; ++i)
    if (!co_await acceptOne()) co_return;
  EXPECT_EQ(on[1], stayed);
  EXPECT_EQ(on[0], stayed);
  EXPECT_TRUE(co_await Echoes(dialled.back(), accepted.back()));
  for (auto& c : dialled) c->Close();
  for (auto& c : accepted) c->Close();
}

TEST(TcpListener, ShardsShareTheConnectionsOneShardWasHanded) {
  ASSERT_GE(rt::Threads(), 2u);
  tcp::acceptor a(rt::IoContextAt(0)), idle(rt::IoContextAt(1));
  for (tcp::acceptor* x : {&a, &idle}) {
    x->open(tcp::v4());
    x->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    x->listen();
  }
  const tcp::endpoint at = a.local_endpoint();
  std::vector<tcp::acceptor> acceptors;
  acceptors.push_back(std::move(a));
  acceptors.push_back(std::move(idle));
  auto tl = std::make_shared<net::TcpListener>(std::move(acceptors),
                                               std::vector<asio::io_context*>{&rt::IoContextAt(0), &rt::IoContextAt(1)});
  RunTask(tl->ShardExecutor(0), ShardsShareOneShardsConnections(tl, at));
  tl->Close();
}

// After a short read the next one goes straight to the reactor: bytes that
// came meanwhile, bytes that come later and the end all still arrive.
Task<void> ReadsAfterShortReads() {
  Pair p = co_await MakePair();
  std::byte b[64];
  co_await p.client->Write(buf::AsBytes("a"));
  IoResult r = co_await p.server->Read(b);
  EXPECT_EQ(r.value(), 1u);
  // Already there when the read starts.
  co_await p.client->Write(buf::AsBytes("bc"));
  co_await rt::Sleep(10ms);
  r = co_await p.server->Read(b);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(b), r.value()), "bc");
  // Arriving while the read waits.
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [](net::ConnPtr c) -> Task<void> {
        co_await rt::Sleep(10ms);
        co_await c->Write(buf::AsBytes("def"));
        (void)net::FindCapability<net::HalfCloser>(c.get())->CloseWrite();
      }(p.client),
      asio::detached);
  r = co_await p.server->Read(b);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(b), r.value()), "def");
  r = co_await p.server->Read(b);
  EXPECT_TRUE(r.err().Is(errors::EOF_())) << r.err().Text();
  p.client->Close();
  p.server->Close();
}

TEST(TcpConn, ReadsAfterShortReadsMissNothing) { RunTask(ReadsAfterShortReads()); }

// The last bytes and the end of the stream in one segment: a read that takes
// the bytes comes up short, and the end is still there for the next one,
// with no event left to announce it.
Task<void> LastBytesWithTheEnd(bool waiter) {
  Pair p = co_await MakePair();
  co_await p.client->Write(buf::AsBytes("xyz"));
  (void)net::FindCapability<net::HalfCloser>(p.client.get())->CloseWrite();
  co_await rt::Sleep(10ms);
  (void)p.server->SetReadDeadline(Clock::now() + 5s);
  std::byte b[64];
  if (waiter) {
    auto* rw = net::FindCapability<net::ReadWaiter>(p.server.get());
    rw->InitializeReadWaiter({});
    auto r = co_await rw->WaitReadBuffer();
    EXPECT_EQ(r.value().String(), "xyz");
    r = co_await rw->WaitReadBuffer();
    EXPECT_TRUE(r.err().Is(errors::EOF_())) << r.err().Text();
  } else {
    IoResult r = co_await p.server->Read(b);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(b), r.value()), "xyz");
    r = co_await p.server->Read(b);
    EXPECT_TRUE(r.err().Is(errors::EOF_())) << r.err().Text();
  }
  p.client->Close();
  p.server->Close();
}

// Every read after the end reports it at once: one that took the end from
// the reactor leaves no event behind for the next, which must not wait.
Task<void> EndReadAgain(bool shortReadFirst, bool waiter) {
  Pair p = co_await MakePair();
  std::byte b[64];
  if (shortReadFirst) {
    co_await p.client->Write(buf::AsBytes("a"));
    IoResult r = co_await p.server->Read(b);
    EXPECT_EQ(r.value(), 1u);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [](net::ConnPtr c) -> Task<void> {
        co_await rt::Sleep(10ms);
        c->Close();
      }(p.client),
      asio::detached);
  (void)p.server->SetReadDeadline(Clock::now() + 3s);
  auto* rw = net::FindCapability<net::ReadWaiter>(p.server.get());
  if (waiter) rw->InitializeReadWaiter({});
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    Error err;
    if (waiter) {
      auto r = co_await rw->WaitReadBuffer();
      err = r.err();
    } else {
      IoResult r = co_await p.server->Read(b);
      err = r.err();
    }
    EXPECT_TRUE(err.Is(errors::EOF_())) << i << ": " << err.Text();
    EXPECT_LT(Clock::now() - t0, 1s) << i;
  }
  p.server->Close();
}

TEST(TcpConn, EveryReadAfterTheEndReportsIt) {
  for (bool waiter : {false, true}) {
    for (bool shortRead : {false, true}) {
      SCOPED_TRACE(std::string(waiter ? "read waiter" : "read") + (shortRead ? " after a short read" : ""));
      RunTask(EndReadAgain(shortRead, waiter));
    }
  }
}

TEST(TcpConn, TheEndThatCameWithTheLastBytesIsRead) {
  for (bool waiter : {false, true}) {
    SCOPED_TRACE(waiter ? "read waiter" : "read");
    RunTask(LastBytesWithTheEnd(waiter));
  }
}

// Empties the socket with the caller's own calls, as the splicing copier does.
std::string Drain(int fd, bool* eof = nullptr) {
  std::string got;
  char b[4096];
  for (;;) {
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) {
      got.append(b, static_cast<std::size_t>(n));
      continue;
    }
    if (eof) *eof = n == 0;
    return got;
  }
}

Task<void> WriteLater(net::ConnPtr c, std::string text, bool end) {
  co_await rt::Sleep(10ms);
  co_await c->Write(buf::AsBytes(text));
  if (end) (void)net::FindCapability<net::HalfCloser>(c.get())->CloseWrite();
}

// Readiness waits of callers that move bytes themselves: after a
// would-block only a later arrival ends the wait, and it always does; a
// wait that may find bytes already there ends at once when some came.
Task<void> WaitsForReadiness() {
  Pair p = co_await MakePair();
  auto& server = static_cast<net::TcpConn&>(*p.server);
  auto ex = co_await asio::this_coro::executor;
  (void)server.SetReadDeadline(Clock::now() + 5s);
  EXPECT_EQ(Drain(server.NativeHandle()), "");
  asio::co_spawn(ex, WriteLater(p.client, "one", false), asio::detached);
  Error e = co_await server.WaitReadable(net::Seen::kWouldBlock);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(Drain(server.NativeHandle()), "one");
  // Bytes that came while nobody waited.
  co_await p.client->Write(buf::AsBytes("two"));
  co_await rt::Sleep(10ms);
  e = co_await server.WaitReadable(net::Seen::kMaybeReady);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(Drain(server.NativeHandle()), "two");
  // The end after a would-block.
  asio::co_spawn(ex, WriteLater(p.client, "three", true), asio::detached);
  e = co_await server.WaitReadable(net::Seen::kWouldBlock);
  EXPECT_FALSE(e) << e.Text();
  bool eof = false;
  std::string got = Drain(server.NativeHandle(), &eof);
  if (got.size() < 5 && !eof) {
    e = co_await server.WaitReadable(net::Seen::kWouldBlock);
    EXPECT_FALSE(e) << e.Text();
    got += Drain(server.NativeHandle(), &eof);
  }
  EXPECT_EQ(got, "three");
  EXPECT_TRUE(eof);
  // Writing (the way back, the client has ended its own): fill the path
  // until the socket would block, then the peer reads and the wait ends.
  (void)server.SetWriteDeadline(Clock::now() + 5s);
  std::string chunk(64 * 1024, 'x');
  while (::send(server.NativeHandle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  EXPECT_EQ(errno, EAGAIN);
  asio::co_spawn(
      ex,
      [](net::ConnPtr c) -> Task<void> {
        co_await rt::Sleep(10ms);
        std::byte b[64 * 1024];
        for (int i = 0; i < 64; ++i) {
          IoResult r = co_await c->Read(b);
          if (r.err()) break;
        }
      }(p.client),
      asio::detached);
  e = co_await server.WaitWritable(net::Seen::kWouldBlock);
  EXPECT_FALSE(e) << e.Text();
  p.client->Close();
  p.server->Close();
}

TEST(TcpConn, ReadinessWaitsEndWithEveryArrival) { RunTask(WaitsForReadiness()); }

Task<void> UdpRoundTrip() {
  auto ex = co_await asio::this_coro::executor;
  auto lo = asio::ip::make_address("127.0.0.1");
  auto [a, ea] = net::ListenUdp(ex, asio::ip::udp::endpoint(lo, 0));
  auto [b, eb] = net::ListenUdp(ex, asio::ip::udp::endpoint(lo, 0));
  EXPECT_FALSE(ea);
  EXPECT_FALSE(eb);
  co_await a->WriteTo(buf::AsBytes("ping"), b->LocalAddr());
  std::byte buf[64];
  auto r = co_await b->ReadFrom(buf);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.addr, a->LocalAddr());
  (void)b->SetReadDeadline(Clock::now() + 50ms);
  r = co_await b->ReadFrom(buf);
  EXPECT_TRUE(errors::IsTimeout(r.err));
  a->Close();
  b->Close();
}

TEST(UdpConn, RoundTripAndDeadline) { RunTask(UdpRoundTrip()); }

}  // namespace
}  // namespace ostrel
