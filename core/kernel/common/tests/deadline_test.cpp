/*
 * Exercises read deadlines put in front of streams and packet connections, from the bare timer
 * signal up to wrapped connections. The usual path is to let a read time out, feed data through
 * the pipe peer or a fake, clear the deadline, and check that the next read gets what the
 * background read took in the meantime. Other tests set the deadline while a read is already
 * blocked, where it must reach the wrapped connection instead. The bodies are coroutines run by
 * RunTask, so they check with EXPECT and co_return: gtest's ASSERT macros use a plain return,
 * which a coroutine may not contain.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "core/kernel/common/net/deadline/conn.hpp"
#include "core/kernel/common/net/deadline/packet_conn.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/tests/inert_conn.hpp"
#include "core/kernel/common/tests/packet_fakes.hpp"
#include "core/kernel/common/tests/pipe_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeBufferPacketConn;
using testing::FakePacketConn;
using testing::Go;
using testing::PipeEnd;
using testing::Ready;
using testing::RunTask;
using testing::Str;
using testing::WriteText;

namespace ip = asio::ip;

// Takes the text by value: AsBytes is only a view, and the coroutine's own copy keeps the bytes
// alive through the sleep and the write.
Task<IoResult> WritePipeLater(PipeEnd w, Duration after, std::string s) {
  co_await rt::Sleep(after);
  co_return co_await w->Write(buf::AsBytes(s));
}

// Owns its buffer, so a test can start it with Go and leave it blocked. Just the count and the
// error come back; the bytes are dropped with the buffer.
Task<IoResult> ReadConnSome(net::ConnPtr c, std::size_t n) {
  std::vector<std::byte> b(n);
  IoResult r = co_await c->Read(b);
  co_return r;
}

// A stream whose reads return scripted results and whose read deadlines do
// nothing.
class ScriptedReadConn final : public testing::InertConn {
 public:
  void Push(std::string data, Error err = {}) {
    {
      // The lock's scope ends before the notify, so a woken reader does not run into a mutex still
      // held here.
      std::lock_guard lk(mu_);
      script_.push_back({std::move(data), std::move(err)});
    }
    ev_.NotifyAll();
  }
  Task<IoResult> Read(std::span<std::byte> p) override {
    for (;;) {
      // The key is taken before the script is checked. A Push that lands between the check and the
      // Wait then still wakes this reader; with the key taken later, that wake-up could be lost.
      auto key = ev_.Prepare();
      std::optional<errors::Result<std::string>> step;
      {
        std::lock_guard lk(mu_);
        if (!script_.empty()) {
          step = std::move(script_.front());
          script_.pop_front();
        }
      }
      if (step) {
        // One read uses up a whole step: bytes that do not fit in p are lost, and the step's error
        // comes with those that do. With 10 scripted bytes and room for 16, n is 10.
        std::size_t n = p.size() < step->value().size() ? p.size() : step->value().size();
        std::memcpy(p.data(), step->value().data(), n);
        co_return IoResult{n, step->err()};
      }
      co_await ev_.Wait(key);
    }
  }
  Task<IoResult> Write(std::span<const std::byte> p) override { co_return IoResult{p.size(), {}}; }

 private:
  std::mutex mu_;
  std::deque<errors::Result<std::string>> script_;
  packet::EventCount ev_;
};

// A wrapper whose reader is replaceable, in front of anything.
class PassConn final : public net::Conn {
 public:
  // Forwards each call unchanged. Upstream together with ReaderReplaceable lets code that unwraps
  // readers look through to the inner connection.
  explicit PassConn(net::ConnPtr c) : c_(std::move(c)) {}
  Task<IoResult> Read(std::span<std::byte> p) override { return c_->Read(p); }
  Task<IoResult> Write(std::span<const std::byte> p) override { return c_->Write(p); }
  void Close() override { c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  net::NetObject* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }

 private:
  net::ConnPtr c_;
};

// --- PipeDeadline -----------------------------------------------------------

Task<void> DeadlineSignals() {
  deadline::PipeDeadline pd = deadline::MakePipeDeadline();
  // The signal is held across later Set calls, to tell what an earlier waiter sees from what a new
  // one gets.
  auto s = pd.Wait();
  EXPECT_FALSE(pd.Fired(s));
  auto t0 = Clock::now();
  pd.Set(Clock::now() + 50ms);
  co_await pd.Done(s);
  // The deadline was 50 ms away; the bound leaves 10 ms of slack and still catches a signal that
  // fires at once.
  EXPECT_GE(Clock::now() - t0, 40ms);
  EXPECT_TRUE(pd.Fired(s));

  // Cleared after it fired: a fresh signal; the old one stays fired.
  pd.Set(TimePoint());
  auto s2 = pd.Wait();
  EXPECT_NE(s2, s);
  EXPECT_FALSE(pd.Fired(s2));
  EXPECT_TRUE(pd.Fired(s));

  // A time already past fires within Set itself: the check follows with no co_await in between.
  pd.Set(Clock::now() - 1s);
  EXPECT_TRUE(pd.Fired(s2));

  // Moving a deadline out, or clearing it, stops the earlier timer.
  pd.Set(TimePoint());
  auto s3 = pd.Wait();
  pd.Set(Clock::now() + 30ms);
  pd.Set(Clock::now() + 10s);
  co_await rt::Sleep(80ms);  // proves that the earlier timer does not fire
  EXPECT_FALSE(pd.Fired(s3));
  pd.Set(Clock::now() + 30ms);
  pd.Set(TimePoint());
  co_await rt::Sleep(80ms);  // proves that the cleared timer does not fire
  EXPECT_FALSE(pd.Fired(s3));
  // A signal that has not fired survives being set and cleared, so its waiters stay attached. Only
  // the fired one, s, was replaced, by s2.
  EXPECT_EQ(pd.Wait(), s3);
}

TEST(PipeDeadline, SignalLifecycle) { RunTask(DeadlineSignals()); }

// --- deadline Conn ----------------------------------------------------------

Task<void> LateDataIsKept() {
  auto [a, b] = deadline::Pipe();
  // The test writes at end a; c wraps end b, which has deadlines of its own. The wrapper still
  // emulates a deadline set before the read, so that a time-out does not lose data.
  auto c = deadline::NewConn(b);
  (void)c->SetReadDeadline(Clock::now() + 100ms);
  std::byte buf[16];
  auto t0 = Clock::now();
  IoResult r = co_await c->Read(buf);
  auto took = Clock::now() - t0;
  EXPECT_TRUE(r.err().Is(errors::DeadlineExceeded())) << r.err().Text();
  EXPECT_EQ(r.value(), 0u);
  EXPECT_GE(took, 90ms);
  // The upper bound is loose on purpose: it tells a time-out from a hang without failing on a slow
  // machine.
  EXPECT_LT(took, 5s);
  // The background read takes the write that comes after the deadline.
  auto w = Go(WritePipeLater(a, Duration::zero(), "late"));
  // No Read is running on c here, so the write can finish only because the background read left by
  // the time-out takes the bytes.
  EXPECT_TRUE(co_await Ready(w));
  EXPECT_EQ(w.get().value(), 4u);
  (void)c->SetReadDeadline(TimePoint());
  // With the deadline cleared, this read is given the kept result. The writer has already
  // finished, so the bytes cannot come from a new pipe read.
  r = co_await c->Read(buf);
  EXPECT_FALSE(r.err());
  EXPECT_EQ(Str({buf, r.value()}), "late");
}

TEST(DeadlineConn, DataAfterATimeoutGoesToTheNextRead) { RunTask(LateDataIsKept()); }

Task<void> PendingResultInPieces() {
  auto [a, b] = deadline::Pipe();
  auto c = deadline::NewConn(b);
  (void)c->SetReadDeadline(Clock::now() + 50ms);
  std::byte big[16];
  IoResult r = co_await c->Read(big);
  EXPECT_TRUE(errors::IsTimeout(r.err()));
  // While a background read is outstanding the wrapper must stay in the read path: a caller that
  // unwrapped it now would miss the bytes that read takes.
  EXPECT_FALSE(c->ReaderReplaceable());
  IoResult w = co_await a->Write(buf::AsBytes("0123456789"));
  EXPECT_EQ(w.value(), 10u);
  std::vector<std::string> parts;
  std::byte small[4];
  // Ten pending bytes through a four-byte buffer come out as 4, 4 and 2. The 50 ms deadline is
  // still set and past by now, yet pending bytes go out before it is looked at.
  for (int i = 0; i < 3; ++i) {
    r = co_await c->Read(small);
    EXPECT_FALSE(r.err());
    parts.push_back(Str({small, r.value()}));
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"0123", "4567", "89"}));
  // The deadline has passed and nothing is pending: a time-out at once.
  r = co_await c->Read(small);
  EXPECT_TRUE(errors::IsTimeout(r.err()));

  // ReadBuffer takes pending bytes the same way.
  (void)c->SetReadDeadline(Clock::now() + 30ms);
  // Nothing was pending, so this read leaves a new background read behind when it times out, ready
  // for the write below.
  r = co_await c->Read(big);
  EXPECT_TRUE(errors::IsTimeout(r.err()));
  co_await a->Write(buf::AsBytes("abcdef"));
  (void)c->SetReadDeadline(TimePoint());
  // Room for 4 of the 6 pending bytes: "abcd" now, "ef" in the next buffer.
  buf::Buffer bb = buf::NewSize(4);
  EXPECT_FALSE(co_await c->ReadBuffer(bb));
  EXPECT_EQ(bb.String(), "abcd");
  // Two bytes are still held, so the wrapper cannot be skipped yet; after "ef" it can.
  EXPECT_FALSE(c->ReaderReplaceable());
  bb = buf::NewSize(4);
  EXPECT_FALSE(co_await c->ReadBuffer(bb));
  EXPECT_EQ(bb.String(), "ef");
  EXPECT_TRUE(c->ReaderReplaceable());
}

TEST(DeadlineConn, PendingBytesGoOutInPieces) { RunTask(PendingResultInPieces()); }

Task<void> ErrorAfterTheLastPiece() {
  auto s = std::make_shared<ScriptedReadConn>();
  auto c = deadline::NewConn(s);
  (void)c->SetReadDeadline(Clock::now() + 30ms);
  std::byte big[16];
  IoResult r = co_await c->Read(big);
  EXPECT_TRUE(errors::IsTimeout(r.err()));
  // Data and end of stream arrive as one result of the background read, which the wrapper then has
  // to split.
  s->Push("0123456789", errors::EOF_());
  (void)c->SetReadDeadline(TimePoint());
  std::byte small[4];
  std::string got;
  for (;;) {
    r = co_await c->Read(small);
    // Bytes are added before the error is checked, because the last read brings both. The loop
    // sees 4, then 4, then 2 with EOF; breaking first would lose "89".
    got += Str({small, r.value()});
    if (r.err()) break;
  }
  // The end of stream comes with the final bytes, not before them.
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(r.err(), errors::EOF_());
  EXPECT_EQ(r.value(), 2u);
}

TEST(DeadlineConn, ErrorOfAPendingResultComesWithItsLastBytes) { RunTask(ErrorAfterTheLastPiece()); }

Task<void> BlockedDirectRead() {
  auto [a, b] = deadline::Pipe();
  auto c = deadline::NewConn(b);
  // No deadline has been set yet, so there is nothing to emulate and reads go straight to the
  // pipe.
  EXPECT_TRUE(c->ReaderReplaceable());
  auto rd = Go(ReadConnSome(c, 16));
  // Gives the read time to block inside the pipe. A deadline set before that point would be
  // emulated and the test would take the other path.
  co_await rt::Sleep(30ms);
  EXPECT_NE(rd.wait_for(0s), std::future_status::ready);
  // The pipe's own deadline ends the read it is blocked in.
  EXPECT_FALSE(c->SetReadDeadline(Clock::now() + 50ms));
  EXPECT_TRUE(co_await Ready(rd));
  IoResult r = rd.get();
  // The text is the pipe's own, which shows that the deadline was passed down and not emulated by
  // the wrapper.
  EXPECT_EQ(r.err().Text(), "read pipe: i/o timeout");
  // From now on the wrapper adds nothing.
  EXPECT_TRUE(c->ReaderReplaceable());
  (void)c->SetReadDeadline(Clock::now() - 1s);
  std::byte buf[8];
  // A deadline set after the direct read is handed to the pipe as well: a past one gives the
  // pipe's text again.
  r = co_await c->Read(buf);
  EXPECT_EQ(r.err().Text(), "read pipe: i/o timeout");
  (void)c->SetReadDeadline(TimePoint());
  // The write waits for a reader, so it runs beside the read; awaiting it here would block the
  // test.
  auto w = Go(WriteText(a, "direct"));
  r = co_await c->Read(buf);
  EXPECT_EQ(Str({buf, r.value()}), "direct");
  EXPECT_TRUE(co_await Ready(w));
}

TEST(DeadlineConn, DeadlineDuringABlockedReadGoesToTheWrappedConn) { RunTask(BlockedDirectRead()); }

Task<void> PastDeadline() {
  auto [a, b] = deadline::Pipe();
  auto c = deadline::NewConn(b);
  (void)c->SetReadDeadline(Clock::now() - 1s);
  std::byte buf[8];
  auto t0 = Clock::now();
  IoResult r = co_await c->Read(buf);
  EXPECT_TRUE(errors::IsTimeout(r.err()));
  // The deadline passed a second before the read, so the time-out must come without waiting.
  EXPECT_LT(Clock::now() - t0, 1s);
  // No background read was started: nobody takes a write.
  (void)a->SetWriteDeadline(Clock::now() + 50ms);
  // Unlike the write after a time-out that began with a blocked read, this one finds no reader and
  // runs into its own 50 ms deadline.
  IoResult w = co_await a->Write(buf::AsBytes("x"));
  EXPECT_TRUE(errors::IsTimeout(w.err()));
  (void)a->SetWriteDeadline(TimePoint());

  (void)c->SetReadDeadline(TimePoint());
  auto rd = Go(ReadConnSome(c, 8));
  co_await rt::Sleep(30ms);
  // Still blocked after 30 ms: the zero time removed the old deadline, which would have failed
  // this read at once.
  EXPECT_NE(rd.wait_for(0s), std::future_status::ready);
  co_await a->Write(buf::AsBytes("y"));
  EXPECT_TRUE(co_await Ready(rd));
  EXPECT_EQ(rd.get().value(), 1u);
}

TEST(DeadlineConn, PastDeadlineFailsAtOnceAndZeroBlocksAgain) { RunTask(PastDeadline()); }

Task<void> CloseDuringBackgroundRead() {
  auto [a, b] = deadline::Pipe();
  auto c = deadline::NewConn(b);
  (void)c->SetReadDeadline(Clock::now() + 30ms);
  std::byte buf[8];
  IoResult r = co_await c->Read(buf);
  EXPECT_TRUE(errors::IsTimeout(r.err()));
  c->Close();
  (void)c->SetReadDeadline(TimePoint());
  // The background read ends with the close; its error is the next result.
  r = co_await c->Read(buf);
  // The deadline was cleared before this read, so the result is the pipe's close error and not
  // another time-out.
  EXPECT_EQ(r.err(), errors::ClosedPipe());
}

TEST(DeadlineConn, CloseEndsThePendingBackgroundRead) { RunTask(CloseDuringBackgroundRead()); }

TEST(DeadlineConn, SelectorAddsNoSecondWrapper) {
  auto [a, b] = deadline::Pipe();
  // A pipe end handles deadlines itself and comes back as it is. The same holds for a connection
  // that is already wrapped.
  EXPECT_EQ(net::NewDeadlineConn(a), a);
  auto c = deadline::NewConn(std::make_shared<ScriptedReadConn>());
  EXPECT_EQ(net::NewDeadlineConn(c), c);
  // What the reader unwraps to counts too.
  net::ConnPtr overPipe = std::make_shared<PassConn>(b);
  EXPECT_EQ(net::NewDeadlineConn(overPipe), overPipe);

  // This stream's deadlines do nothing and it has no upstream that could help, so here a wrapper
  // is needed.
  net::ConnPtr plain = std::make_shared<ScriptedReadConn>();
  net::ConnPtr wrapped = net::NewDeadlineConn(plain);
  EXPECT_TRUE(deadline::IsConn(wrapped.get()));
  EXPECT_EQ(wrapped->Upstream(), plain.get());
  EXPECT_TRUE(wrapped->WriterReplaceable());
}

// --- deadline packet connections ------------------------------------------

TEST(NetPacketConn, KindFollowsTheWrappedConnection) {
  // One plain fake and one with buffer operations; adding the zero-copy layer to each gives the
  // four kinds in the table.
  auto fake = std::make_shared<FakePacketConn>();
  auto fb = std::make_shared<FakeBufferPacketConn>();
  struct Case {
    const char* name;
    net::PacketConnPtr inner;
    // enhance expects the zero-copy interface; ops expects both the buffer calls and the
    // read-waiter creator, which come together.
    bool enhance, ops;
  } cases[] = {
      {"plain", fake, false, false},
      {"zero-copy", packet::NewEnhancePacketConn(fake), true, false},
      {"buffer", fb, false, true},
      {"both", packet::NewEnhancePacketConn(fb), true, true},
  };
  for (auto& c : cases) {
    net::PacketConnPtr d = deadline::NewNetPacketConn(c.inner);
    // Callers find optional features by dynamic_cast, so the wrapper must offer exactly what the
    // wrapped connection has: a missing interface loses a fast path, an extra one promises calls
    // that cannot be forwarded.
    EXPECT_EQ(dynamic_cast<packet::EnhancePacketConn*>(d.get()) != nullptr, c.enhance) << c.name;
    EXPECT_EQ(dynamic_cast<net::BufferPacketConn*>(d.get()) != nullptr, c.ops) << c.name;
    EXPECT_EQ(dynamic_cast<net::PacketReadWaitCreator*>(d.get()) != nullptr, c.ops) << c.name;
    EXPECT_EQ(d->Upstream(), c.inner.get()) << c.name;
    EXPECT_TRUE(d->ReaderReplaceable()) << c.name;
    EXPECT_TRUE(d->WriterReplaceable()) << c.name;
  }
  EXPECT_NE(dynamic_cast<deadline::NetPacketConn*>(deadline::NewNetPacketConn(fake).get()), nullptr);
  EXPECT_NE(dynamic_cast<deadline::EnhanceBufferPacketConn*>(deadline::NewNetPacketConn(cases[3].inner).get()),
            nullptr);
  auto e = deadline::NewEnhancePacketConn(packet::NewEnhancePacketConn(fake));
  ASSERT_NE(e, nullptr);
  // The wrapper provides the deadline itself, so it does not ask for another one on top.
  EXPECT_FALSE(dynamic_cast<deadline::EnhancePacketConn&>(*e).NeedAdditionalReadDeadline());
}

// The sender that tests push datagrams with and compare results against.
net::Addr From() { return net::Addr::Udp(ip::make_address("192.0.2.9"), 4000); }

Task<void> PendingDatagramIsConsumedWhole() {
  auto fake = std::make_shared<FakePacketConn>();
  auto c = deadline::NewNetPacketConn(fake);
  (void)c->SetReadDeadline(Clock::now() + 50ms);
  // The first datagram of 1500 bytes fits in big but not in small, which is what forces the cut.
  std::vector<std::byte> big(2048), small(1000);
  net::PacketReadResult r = co_await c->ReadFrom(big);
  EXPECT_TRUE(errors::IsTimeout(r.err));
  EXPECT_FALSE(c->ReaderReplaceable());
  std::vector<std::byte> first(1500, std::byte{'a'});
  // The background read takes this datagram; the one pushed after it waits in the fake for a later
  // read.
  fake->Push(first, From());
  fake->Push(Bytes("next"), From());
  (void)c->SetReadDeadline(TimePoint());
  r = co_await c->ReadFrom(small);
  EXPECT_FALSE(r.err);
  // 1500 bytes into room for 1000 gives n = 1000. A datagram is not a stream, so the rest must not
  // show up as the start of the next read.
  EXPECT_EQ(r.n, 1000u);
  EXPECT_EQ(r.addr, From());
  // The other 500 bytes went with their datagram.
  r = co_await c->ReadFrom(big);
  EXPECT_EQ(Str({big.data(), r.n}), "next");
  EXPECT_TRUE(c->ReaderReplaceable());
  // Emulated: the wrapped connection never saw a deadline.
  EXPECT_EQ(fake->ReadDeadlineCalls(), 0);
}

TEST(NetPacketConn, ReadFromDropsWhatDoesNotFit) { RunTask(PendingDatagramIsConsumedWhole()); }

Task<void> ZeroCopyAfterTimeout() {
  auto fake = std::make_shared<FakePacketConn>();
  auto c = deadline::NewEnhancePacketConn(packet::NewEnhancePacketConn(fake));
  (void)c->SetReadDeadline(Clock::now() + 50ms);
  packet::WaitReadResult r = co_await c->WaitReadFrom();
  EXPECT_TRUE(errors::IsTimeout(r.err));
  // A time-out carries no data block, so there is nothing to give back. A caller has to check put
  // before calling it.
  EXPECT_FALSE(r.put);
  fake->Push(Bytes("zero-copy"), From());
  (void)c->SetReadDeadline(TimePoint());
  r = co_await c->WaitReadFrom();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Str(r.data), "zero-copy");
  EXPECT_EQ(r.addr, From());
  EXPECT_TRUE(r.put);
  // The address is noted before put, since the block is no longer the test's afterwards. Getting
  // the same address from the pool shows that put returned the very block the data was in.
  const std::byte* p = r.data.data();
  r.put();
  pool::Block again = pool::Get(16384);
  EXPECT_EQ(again.data(), p);
  (void)pool::Put(std::move(again));
}

TEST(NetPacketConn, WaitReadFromResultIsHandedOverUnchanged) { RunTask(ZeroCopyAfterTimeout()); }

Task<void> BufferReadsAfterTimeout() {
  auto fb = std::make_shared<FakeBufferPacketConn>();
  auto c = deadline::NewNetPacketConn(fb);
  // Borrowed from c, which has to outlive it; the deadline set on c also governs reads made
  // through this pointer.
  auto* ops = dynamic_cast<net::BufferPacketConn*>(c.get());
  EXPECT_NE(ops, nullptr);
  // Stands in for ASSERT_NE, which cannot be used in a coroutine; going on would dereference null.
  if (!ops) co_return;
  (void)c->SetReadDeadline(Clock::now() + 50ms);
  buf::Buffer b = buf::NewSize(2048);
  net::PacketBufferResult r = co_await ops->ReadPacket(b);
  EXPECT_TRUE(errors::IsTimeout(r.err()));
  // A timed-out read leaves the caller's buffer untouched. The background read goes on after the
  // call has returned, when that buffer may be gone.
  EXPECT_TRUE(b.IsEmpty());
  fb->Push(std::vector<std::byte>(1500, std::byte{'q'}), net::Addr::Fqdn("udp", "example.org", 53));
  (void)c->SetReadDeadline(TimePoint());
  buf::Buffer small = buf::NewSize(1000);
  r = co_await ops->ReadPacket(small);
  EXPECT_FALSE(r.err());
  EXPECT_EQ(small.Len(), 1000u);
  // The address is a domain name, not an IP; it must come through the pending result unresolved.
  EXPECT_EQ(r.value().Host(), "example.org");

  // Writes go straight through.
  buf::Buffer out = buf::NewSize(3);
  (void)out.WriteString("out");
  EXPECT_FALSE(co_await ops->WritePacket(std::move(out), From()));
  EXPECT_EQ(fb->Written().size(), 1u);
}

TEST(NetPacketConn, ReadPacketAfterTimeout) { RunTask(BufferReadsAfterTimeout()); }

Task<void> ReadWaiterBehindTheDeadline() {
  auto fb = std::make_shared<FakeBufferPacketConn>();
  auto c = deadline::NewNetPacketConn(fb);
  auto* creator = dynamic_cast<net::PacketReadWaitCreator*>(c.get());
  EXPECT_NE(creator, nullptr);
  if (!creator) co_return;
  // Having the creator interface does not promise a waiter: the result is null until the wrapped
  // connection offers one, so callers must check it.
  EXPECT_EQ(creator->CreateReadWaiter(), nullptr);
  fb->offerWaiter = true;
  auto w = creator->CreateReadWaiter();
  EXPECT_NE(w, nullptr);
  if (!w) co_return;
  EXPECT_FALSE(w->InitializeReadWaiter({.frontHeadroom = 4}));
  // The options reach the wrapped waiter, which is the one that lays out the buffers.
  EXPECT_EQ(fb->waitOpts.frontHeadroom, 4u);

  (void)c->SetReadDeadline(Clock::now() + 50ms);
  // The deadline was set on c, yet it ends a wait made through w: both share one deadline.
  net::PacketWaitResult r = co_await w->WaitReadPacket();
  EXPECT_TRUE(errors::IsTimeout(r.err));
  fb->Push(Bytes("waited"), From());
  (void)c->SetReadDeadline(TimePoint());
  r = co_await w->WaitReadPacket();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.buffer.String(), "waited");
  // The packet starts at offset 4, the headroom asked for above, also when it arrives as a pending
  // result.
  EXPECT_EQ(r.buffer.Start(), 4u);
  EXPECT_EQ(r.dest, From());
}

TEST(NetPacketConn, ReadWaiterSharesTheDeadline) { RunTask(ReadWaiterBehindTheDeadline()); }

// Holds the connection by value, so it stays alive while the started wait is blocked.
Task<packet::WaitReadResult> WaitOne(packet::EnhancePacketConnPtr c) { co_return co_await c->WaitReadFrom(); }

Task<void> ResultsWaitForTheirOwnKind() {
  auto fake = std::make_shared<FakePacketConn>();
  auto c = deadline::NewEnhancePacketConn(packet::NewEnhancePacketConn(fake));
  (void)c->SetReadDeadline(Clock::now() + 30ms);
  std::byte buf[64];
  net::PacketReadResult r = co_await c->ReadFrom(buf);
  EXPECT_TRUE(errors::IsTimeout(r.err));
  (void)c->SetReadDeadline(TimePoint());
  // A reader of another kind joins while the background ReadFrom is still outstanding.
  auto waiting = Go(WaitOne(c));
  fake->Push(Bytes("first"), From());
  co_await rt::Sleep(40ms);
  // The pending ReadFrom result is not for WaitReadFrom.
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  // Taking the ReadFrom result frees the way for the blocked waiter, which then gets the next
  // datagram.
  r = co_await c->ReadFrom(buf);
  EXPECT_EQ(Str({buf, r.n}), "first");
  fake->Push(Bytes("second"), From());
  EXPECT_TRUE(co_await Ready(waiting));
  packet::WaitReadResult wr = waiting.get();
  EXPECT_EQ(Str(wr.data), "second");
}

TEST(NetPacketConn, ResultOfAnotherKindIsLeftForItsReader) { RunTask(ResultsWaitForTheirOwnKind()); }

// Keeps both the connection and the buffer in its own frame, so it can be left blocked.
Task<net::PacketReadResult> ReadFromOnce(net::PacketConnPtr c) {
  std::vector<std::byte> b(64);
  co_return co_await c->ReadFrom(b);
}

Task<void> PacketBlockedDirectRead() {
  auto fake = std::make_shared<FakePacketConn>();
  auto c = deadline::NewNetPacketConn(fake);
  auto rd = Go(ReadFromOnce(c));
  co_await rt::Sleep(30ms);
  EXPECT_NE(rd.wait_for(0s), std::future_status::ready);
  // The read is already blocked in the fake, so the deadline goes down to it: one call for
  // setting, a second for clearing.
  EXPECT_FALSE(c->SetReadDeadline(Clock::now() + 10s));
  EXPECT_EQ(fake->ReadDeadlineCalls(), 1);
  (void)c->SetReadDeadline(TimePoint());
  EXPECT_EQ(fake->ReadDeadlineCalls(), 2);
  EXPECT_TRUE(c->ReaderReplaceable());
  fake->Push(Bytes("direct"), From());
  EXPECT_TRUE(co_await Ready(rd));
  EXPECT_EQ(rd.get().n, 6u);
}

TEST(NetPacketConn, DeadlineDuringABlockedReadGoesToTheWrappedConn) { RunTask(PacketBlockedDirectRead()); }

}  // namespace
}  // namespace ostrel
