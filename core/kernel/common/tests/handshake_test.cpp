/*
 * Checks over real loopback sockets how a context is tied to a connection while a handshake runs,
 * and how a listener runs handshakes and hands out the connections that passed. A TEST body passes
 * one coroutine to RunTask; work that has to block is spawned beside it with use_future and
 * polled, so the coroutine can go on to cancel, dial or close. The listener tests get their
 * listener from Serve, which installs Greet as the handshake, and connect with Client, whose first
 * byte picks the outcome. A shared HandshakeLog tells them how far the handshakes have got.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <stdexcept>

#include "core/kernel/common/net/context_conn.hpp"
#include "core/kernel/common/net/handshake_listener.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::IsClosed;
using testing::ReadAll;
using testing::RunTask;

template <class T>
Task<void> WaitReady(std::future<T>& f) {
  // Awaiting a sleep between polls gives the executor back, so a task spawned on the same executor
  // can finish; a blocking wait could hold the very thread it needs. 5000 rounds of 2 ms give at
  // least 10 s before giving up.
  for (int i = 0; i < 5000 && f.wait_for(0s) != std::future_status::ready; ++i) co_await rt::Sleep(2ms);
  // Running out of time is recorded as a failure but does not stop the caller, whose later get()
  // then blocks until the task ends.
  EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
}

// --- SetupContextForConn -------------------------------------------------

Task<void> LiveContextLeavesErrorAlone() {
  testing::Pair p = co_await testing::MakePair();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  net::DoneFunc done = net::SetupContextForConn(ctx, p.server);
  co_await p.client->Write(buf::AsBytes("x"));
  std::byte b[4];
  IoResult r = co_await p.server->Read(b);
  Error err = r.err();
  EXPECT_FALSE(err);
  // Put in place of the nil read error so that the check after done shows whether a live context
  // overwrites the handshake's own result.
  Error marker = Error::New("handshake's own");
  err = marker;
  done(&err);
  EXPECT_EQ(err, marker);
  // Unbound: a later cancel leaves the connection alone.
  cancel();
  EXPECT_FALSE(IsClosed(p.server));
  done(&err);  // a second call does nothing
  EXPECT_EQ(err, marker);
  p.client->Close();
  p.server->Close();
}

TEST(SetupContextForConn, SuccessfulHandshakeKeepsItsResult) { RunTask(LiveContextLeavesErrorAlone()); }

// Returns what is left in err after done: the interrupted read puts its own error there first, and
// done replaces it with the context's error once the context has ended.
Task<Error> BlockedHandshake(ContextPtr ctx, net::ConnPtr c) {
  net::DoneFunc done = net::SetupContextForConn(ctx, c);
  std::byte b[4];
  IoResult r = co_await c->Read(b);  // the peer never answers
  Error err = r.err();
  done(&err);
  co_return err;
}

Task<void> CancelInterruptsHandshake() {
  testing::Pair p = co_await testing::MakePair();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto hs = asio::co_spawn(p.server->GetExecutor(), BlockedHandshake(ctx, p.server), asio::use_future);
  // Gives the spawned handshake time to reach its read. That it is still pending afterwards shows
  // that the cancel below, and not an early failure, is what ends it.
  co_await rt::Sleep(20ms);
  EXPECT_NE(hs.wait_for(0s), std::future_status::ready);
  cancel();
  co_await WaitReady(hs);
  Error err = hs.get();
  EXPECT_TRUE(err.Is(errors::Canceled())) << err.Text();
  EXPECT_TRUE(IsClosed(p.server));

  // A context that has already ended closes the connection at once.
  testing::Pair q = co_await testing::MakePair();
  auto [ended, stop] = Context::WithCancel(Context::Background());
  stop();
  net::DoneFunc done = net::SetupContextForConn(ended, q.server);
  EXPECT_TRUE(IsClosed(q.server));
  // The error pointer may be null when the caller has no result to correct.
  done(nullptr);
  Error e2;
  net::DoneFunc done2 = net::SetupContextForConn(ended, q.client);
  // e2 is still nil here, so the context's error is reported even when the handshake itself saw no
  // failure.
  done2(&e2);
  EXPECT_TRUE(e2.Is(errors::Canceled()));
  p.client->Close();
  q.client->Close();
}

TEST(SetupContextForConn, CancelClosesTheConnectionAndReportsTheContextError) {
  RunTask(CancelInterruptsHandshake());
}

// --- handle-context listener ---------------------------------------------

struct HandshakeLog {
  // Atomic, so the test can poll the counts while handshakes are still running, whichever thread
  // runs them.
  std::atomic<int> calls{0}, succeeded{0}, panics{0};
};

// The first byte decides: 'y' passes, 'n' fails, 'p' throws, 'w' waits for
// the peer until the context ends.
Task<net::AcceptResult> Greet(ContextPtr ctx, net::ConnPtr c, std::shared_ptr<HandshakeLog> log) {
  // Counted before the first read, so a handshake that is still waiting for its peer already shows
  // in calls.
  log->calls++;
  net::DoneFunc done = net::SetupContextForConn(ctx, c);
  std::byte b[1];
  IoResult r = co_await c->Read(b);
  Error err = r.err();
  if (!err && b[0] == std::byte{'w'}) {
    std::byte more[1];
    r = co_await c->Read(more);
    // A byte that does arrive is turned into an error too, so 'w' cannot end in success.
    err = r.err() ? r.err() : Error::New("unexpected byte");
  }
  // Runs before every way out below, which unbinds the context: a connection handed out is then
  // not closed by a later cancel. For 'n' and 'p' it also means that closing the connection is
  // left to the listener.
  done(&err);
  if (err) co_return net::AcceptResult{nullptr, err};
  if (b[0] == std::byte{'p'}) throw std::runtime_error("handshake fault");
  if (b[0] != std::byte{'y'}) co_return net::AcceptResult{nullptr, Error::New("refused")};
  log->succeeded++;
  co_return net::AcceptResult{c, {}};
}

struct Served {
  net::ListenerPtr listener;
  std::shared_ptr<HandshakeLog> log;
  tcp::endpoint addr;
};

Served Serve() {
  // Port 0 lets the system pick a free port; the real one is read back from LocalAddr for the
  // clients to dial.
  auto [ln, err] = net::ListenTcp(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(err);
  Served s;
  s.log = std::make_shared<HandshakeLog>();
  s.addr = tcp::endpoint(ln->LocalAddr().IpAddr(), ln->LocalAddr().Port());
  auto log = s.log;
  // Both callbacks hold their own reference to the log, so it stays valid for handshakes that
  // outlast the Served value. An exception thrown by Greet arrives in the second callback, while a
  // returned error does not.
  s.listener = net::NewHandleContextListener(
      Context::Background(), ln,
      [log](ContextPtr ctx, net::ConnPtr c) { return Greet(std::move(ctx), std::move(c), log); },
      [log](std::exception_ptr) { log->panics++; });
  return s;
}

// Returns once the byte is written, without waiting for the handshake, so callers must wait for
// its effect themselves.
Task<net::ConnPtr> Client(tcp::endpoint to, char first) {
  auto d = co_await net::DialTcp(to);
  EXPECT_FALSE(d.err()) << d.err().Text();
  co_await d.value()->Write(buf::AsBytes(std::string(1, first)));
  co_return d.value();
}

// The peer's view: closed (EOF or reset) within a generous bound.
Task<bool> SeesClose(net::ConnPtr c) {
  (void)c->SetReadDeadline(Clock::now() + 20s);
  auto r = co_await ReadAll(c);
  co_return !errors::IsTimeout(r.err);
}

// Returns once the listener's accept task has ended (Accept then fails) and
// its last tasks have had time to finish, so none outlives the test.
Task<void> Settle(net::ListenerPtr l) {
  // Needs a listener that has already been closed; on an open one this Accept could wait for a
  // connection that no client makes.
  net::AcceptResult a = co_await l->Accept();
  EXPECT_TRUE(a.err());
  co_await rt::Sleep(20ms);
}

Task<void> OnlySuccessfulHandshakes() {
  Served s = Serve();
  auto ex = co_await asio::this_coro::executor;
  // Stays pending across the two failing clients, to show that their failures are skipped and not
  // returned from Accept.
  auto accepted = asio::co_spawn(ex, s.listener->Accept(), asio::use_future);
  net::ConnPtr refused = co_await Client(s.addr, 'n');
  net::ConnPtr faulty = co_await Client(s.addr, 'p');
  EXPECT_TRUE(co_await SeesClose(refused));
  EXPECT_TRUE(co_await SeesClose(faulty));
  // Checked after both clients have seen their close, so the two failures have been dealt with by
  // then.
  EXPECT_NE(accepted.wait_for(0s), std::future_status::ready);
  net::ConnPtr good = co_await Client(s.addr, 'y');
  co_await WaitReady(accepted);
  net::AcceptResult a = accepted.get();
  EXPECT_FALSE(a.err());
  EXPECT_NE(a.value(), nullptr);
  if (a.value()) {
    co_await a.value()->Write(buf::AsBytes("ok"));
    auto got = co_await testing::ReadN(good, 2);
    EXPECT_EQ(got.data, "ok");
    a.value()->Close();
  }
  EXPECT_EQ(s.log->calls.load(), 3);
  // Three handshakes ran, for 'n', 'p' and 'y', but 'n' returned its error normally, so the thrown
  // one alone is counted here.
  EXPECT_EQ(s.log->panics.load(), 1);
  EXPECT_EQ(s.listener->LocalAddr().Port(), s.addr.port());
  s.listener->Close();
  co_await Settle(s.listener);
  good->Close();
  refused->Close();
  faulty->Close();
}

TEST(HandleContextListener, HandsOutOnlySuccessfulHandshakes) { RunTask(OnlySuccessfulHandshakes()); }

Task<void> CloseDrainsWaitingConnections() {
  Served s = Serve();
  auto ex = co_await asio::this_coro::executor;
  // One full accept first, which leaves a1 as a connection already in the caller's hands when the
  // listener closes.
  auto first = asio::co_spawn(ex, s.listener->Accept(), asio::use_future);
  net::ConnPtr c1 = co_await Client(s.addr, 'y');
  co_await WaitReady(first);
  net::AcceptResult a1 = first.get();
  EXPECT_FALSE(a1.err());
  // Two more finish their handshakes with nobody accepting; one is still in
  // its handshake when the listener closes.
  net::ConnPtr c2 = co_await Client(s.addr, 'y');
  net::ConnPtr c3 = co_await Client(s.addr, 'y');
  net::ConnPtr c4 = co_await Client(s.addr, 'w');
  // Closing earlier would test a different state. Three successes are c1, c2 and c3; the fourth
  // call is c4, which has entered Greet but never adds to succeeded.
  for (int i = 0; i < 5000 && (s.log->succeeded < 3 || s.log->calls < 4); ++i) co_await rt::Sleep(2ms);
  EXPECT_EQ(s.log->succeeded.load(), 3);
  s.listener->Close();
  EXPECT_TRUE(co_await SeesClose(c2));
  EXPECT_TRUE(co_await SeesClose(c3));
  EXPECT_TRUE(co_await SeesClose(c4));  // its handshake's context was cancelled
  net::AcceptResult a = co_await s.listener->Accept();
  EXPECT_EQ(a.value(), nullptr);
  EXPECT_TRUE(a.err().Is(errors::NetClosed())) << a.err().Text();
  // The connection handed out before stays the caller's.
  EXPECT_FALSE(IsClosed(a1.value()));
  a1.value()->Close();
  co_await Settle(s.listener);
  c1->Close();
  c2->Close();
  c3->Close();
  c4->Close();
}

TEST(HandleContextListener, CloseClosesFinishedConnectionsNobodyTook) { RunTask(CloseDrainsWaitingConnections()); }

Task<void> CloseBeforeAccept() {
  Served s = Serve();
  s.listener->Close();
  net::AcceptResult a = co_await s.listener->Accept();
  EXPECT_TRUE(a.err().Is(errors::NetClosed())) << a.err().Text();
  // Asked again, a closed listener gives the same error, so the closed state lasts beyond the
  // first Accept.
  a = co_await s.listener->Accept();
  EXPECT_TRUE(a.err().Is(errors::NetClosed()));
  EXPECT_EQ(s.log->calls.load(), 0);
}

TEST(HandleContextListener, CloseBeforeAnyAcceptStartsNothing) { RunTask(CloseBeforeAccept()); }

}  // namespace
}  // namespace ostrel
