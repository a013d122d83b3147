/*
 * Drives both ends of an in-memory pipe through partial transfers, closing, deadlines,
 * buffer-returning reads and competing writers. A write has to meet a reader, so a test starts one
 * side in the background with Go, keeps its future and runs the other side itself. A zero-length
 * wait_for on that future shows whether the operation is still blocked. The coroutine bodies await
 * Ready before they call get, so that get finds the result in place. Most TEST cases only hand
 * such a body to RunTask.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/tests/packet_fakes.hpp"
#include "core/kernel/common/tests/pipe_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::Go;
using testing::PipeEnd;
using testing::Ready;
using testing::RunTask;
using testing::Str;
using testing::WriteText;

// Cycles through 26 characters, so Text(28) ends in "ab" again. A lost or misplaced piece
// therefore changes the text, unless it shifts it by a multiple of 26.
std::string Text(std::size_t n, char first = 'a') {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 26);
  return s;
}

// The buffer lives in the coroutine's own frame, so it stays valid while the read is blocked and
// the test goes on. The bytes are dropped; callers look only at the count and the error.
Task<IoResult> ReadSome(PipeEnd r, std::size_t n) {
  std::vector<std::byte> b(n);
  co_return co_await r->Read(b);
}

Task<void> ReadsInPieces() {
  auto [a, b] = deadline::Pipe();
  std::string want = Text(100);
  auto w = Go(WriteText(a, want));
  std::string got;
  std::vector<std::size_t> sizes;
  std::byte buf[30];
  // The 100 bytes leave through a 30-byte buffer as 30, 30, 30 and 10. Even before the fourth
  // read, with 90 bytes taken, the write must still be pending.
  for (int i = 0; i < 4; ++i) {
    // A write returns only once readers have taken all of it.
    EXPECT_NE(w.wait_for(0s), std::future_status::ready) << "after " << i << " reads";
    IoResult r = co_await b->Read(buf);
    EXPECT_FALSE(r.err());
    sizes.push_back(r.value());
    got += Str({buf, r.value()});
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{30, 30, 30, 10}));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(co_await Ready(w));
  IoResult wr = w.get();
  EXPECT_EQ(wr.value(), 100u);
  EXPECT_FALSE(wr.err());
}

TEST(Pipe, WriteIsTakenOverSeveralReads) { RunTask(ReadsInPieces()); }

Task<void> EmptyWrite() {
  auto [a, b] = deadline::Pipe();
  auto w = Go(WriteText(a, ""));
  // Gives the write time to reach the pipe; without the pause the check below could pass merely
  // because the write had not started.
  co_await rt::Sleep(20ms);
  // An empty write still waits for a reader.
  EXPECT_NE(w.wait_for(0s), std::future_status::ready);
  std::byte buf[8];
  IoResult r = co_await b->Read(buf);
  // Zero bytes without an error is a real hand-over here, distinct from the EOF that a closed peer
  // gives.
  EXPECT_EQ(r.value(), 0u);
  EXPECT_FALSE(r.err());
  EXPECT_TRUE(co_await Ready(w));
  IoResult wr = w.get();
  EXPECT_EQ(wr.value(), 0u);
  EXPECT_FALSE(wr.err());
}

TEST(Pipe, EmptyWriteHandsAnEmptyBlock) { RunTask(EmptyWrite()); }

Task<void> AfterClose() {
  auto [a, b] = deadline::Pipe();
  a->Close();
  a->Close();
  std::byte buf[8];
  // With only the peer closed, reading gives EOF, while writing and setting deadlines give the
  // closed-pipe error.
  IoResult r = co_await b->Read(buf);
  EXPECT_EQ(r.err(), errors::EOF_());
  r = co_await b->Write(buf::AsBytes("x"));
  EXPECT_EQ(r.err(), errors::ClosedPipe());
  EXPECT_EQ(r.err().Text(), "io: read/write on closed pipe");
  EXPECT_EQ(b->SetDeadline(Clock::now() + 1s), errors::ClosedPipe());
  EXPECT_EQ(b->SetReadDeadline(Clock::now() + 1s), errors::ClosedPipe());
  EXPECT_EQ(b->SetWriteDeadline(Clock::now() + 1s), errors::ClosedPipe());
  // The closed end itself.
  r = co_await a->Read(buf);
  EXPECT_EQ(r.err(), errors::ClosedPipe());
  r = co_await a->Write(buf::AsBytes("x"));
  EXPECT_EQ(r.err(), errors::ClosedPipe());
  // Once b is closed too, its own state takes precedence: the same read that gave EOF above now
  // gives the closed-pipe error.
  b->Close();
  b->Close();
  r = co_await b->Read(buf);
  EXPECT_EQ(r.err(), errors::ClosedPipe());
}

TEST(Pipe, CloseEndsBothDirections) { RunTask(AfterClose()); }

Task<void> CloseWakesWaiters() {
  auto [a, b] = deadline::Pipe();
  auto rd = Go(ReadSome(b, 8));
  auto wr = Go(WriteText(b, "stuck"));
  // Both operations have to be blocked before the close, or this would only repeat the case of a
  // pipe that is already closed.
  co_await rt::Sleep(20ms);
  EXPECT_NE(rd.wait_for(0s), std::future_status::ready);
  EXPECT_NE(wr.wait_for(0s), std::future_status::ready);
  a->Close();
  EXPECT_TRUE(co_await Ready(rd));
  EXPECT_TRUE(co_await Ready(wr));
  EXPECT_EQ(rd.get().err(), errors::EOF_());
  IoResult w = wr.get();
  EXPECT_EQ(w.value(), 0u);
  EXPECT_EQ(w.err(), errors::ClosedPipe());

  // A write cut short reports what the peer had taken.
  auto [c, d] = deadline::Pipe();
  auto part = Go(WriteText(c, Text(100)));
  std::byte buf[30];
  IoResult r = co_await d->Read(buf);
  EXPECT_EQ(r.value(), 30u);
  // The writer's own end is closed this time, with 70 of the 100 bytes still waiting. The count of
  // 30 must survive alongside the error.
  c->Close();
  EXPECT_TRUE(co_await Ready(part));
  IoResult pr = part.get();
  EXPECT_EQ(pr.value(), 30u);
  EXPECT_EQ(pr.err(), errors::ClosedPipe());
}

TEST(Pipe, CloseWakesBlockedReadersAndWriters) { RunTask(CloseWakesWaiters()); }

Task<void> DroppedPeer() {
  auto [a, b] = deadline::Pipe();
  auto rd = Go(ReadSome(a, 8));
  co_await rt::Sleep(10ms);
  // Only a was handed to the coroutine, so this lets go of the test's sole reference to b, without
  // any call to Close.
  b.reset();
  EXPECT_TRUE(co_await Ready(rd));
  EXPECT_EQ(rd.get().err(), errors::EOF_());
}

TEST(Pipe, DroppedEndCountsAsClosed) { RunTask(DroppedPeer()); }

Task<void> ReadDeadline() {
  auto [a, b] = deadline::Pipe();
  std::byte buf[16];
  (void)b->SetReadDeadline(Clock::now() + 100ms);
  auto t0 = Clock::now();
  IoResult r = co_await b->Read(buf);
  auto took = Clock::now() - t0;
  EXPECT_TRUE(errors::IsTimeout(r.err()));
  EXPECT_EQ(r.err().Text(), "read pipe: i/o timeout");
  // The clock is read just after the deadline was computed, so the measured wait can fall slightly
  // short of 100ms. The upper bound is wide to allow for a slow machine.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 5s);

  // Cleared: reads wait for data again.
  (void)b->SetReadDeadline(TimePoint());
  auto w = Go(WriteText(a, "late"));
  r = co_await b->Read(buf);
  EXPECT_FALSE(r.err());
  EXPECT_EQ(Str({buf, r.value()}), "late");
  EXPECT_TRUE(co_await Ready(w));

  // A past deadline fails at once; clearing it makes reads block again.
  (void)b->SetReadDeadline(Clock::now() - 1s);
  r = co_await b->Read(buf);
  EXPECT_TRUE(errors::IsTimeout(r.err()));
  (void)b->SetReadDeadline(TimePoint());
  auto rd = Go(ReadSome(b, 16));
  // The read must still be blocked after this pause. The same pending read is then used to show
  // that a new deadline reaches an operation already under way.
  co_await rt::Sleep(30ms);
  EXPECT_NE(rd.wait_for(0s), std::future_status::ready);

  // A deadline set while a read waits ends that read.
  (void)b->SetReadDeadline(Clock::now() + 30ms);
  EXPECT_TRUE(co_await Ready(rd));
  EXPECT_TRUE(errors::IsTimeout(rd.get().err()));
}

TEST(Pipe, ReadDeadline) { RunTask(ReadDeadline()); }

Task<void> WriteDeadline() {
  auto [a, b] = deadline::Pipe();
  (void)a->SetWriteDeadline(Clock::now() + 50ms);
  IoResult w = co_await a->Write(buf::AsBytes("nobody reads"));
  EXPECT_EQ(w.value(), 0u);
  EXPECT_TRUE(errors::IsTimeout(w.err()));
  EXPECT_EQ(w.err().Text(), "write pipe: i/o timeout");

  // Bytes taken before the deadline are reported with it.
  (void)a->SetWriteDeadline(Clock::now() + 300ms);
  // The 300ms leave room for one read of 30 bytes. Nobody takes the other 70, so the write stays
  // blocked until the deadline ends it.
  auto part = Go(WriteText(a, Text(100)));
  std::byte buf[30];
  IoResult r = co_await b->Read(buf);
  EXPECT_EQ(r.value(), 30u);
  EXPECT_TRUE(co_await Ready(part));
  IoResult pr = part.get();
  EXPECT_EQ(pr.value(), 30u);
  EXPECT_TRUE(errors::IsTimeout(pr.err()));

  // The write deadline leaves reads alone.
  (void)a->SetWriteDeadline(Clock::now() - 1s);
  auto w2 = Go(WriteText(b, "other way"));
  // End a reads while its own write deadline lies in the past, so a deadline shared by both
  // directions would fail here.
  r = co_await a->Read(buf);
  EXPECT_EQ(Str({buf, r.value()}), "other way");
  EXPECT_TRUE(co_await Ready(w2));
}

TEST(Pipe, WriteDeadline) { RunTask(WriteDeadline()); }

Task<void> ReadWaiter() {
  auto [a, b] = deadline::Pipe();
  auto* rw = net::FindCapability<net::ReadWaiter>(b.get());
  EXPECT_NE(rw, nullptr);
  // EXPECT does not stop the test, and gtest's ASSERT macros use a plain return, which a coroutine
  // may not contain. Hence the explicit exit before rw is used.
  if (!rw) co_return;
  EXPECT_FALSE(rw->InitializeReadWaiter({}));
  std::string want = Text(40000);
  auto w = Go(WriteText(a, want));
  net::BufferReadResult r = co_await rw->WaitReadBuffer();
  EXPECT_FALSE(r.err());
  EXPECT_TRUE(r.value().IsManaged());
  // With default options one buffer takes at most 32768 bytes, so the 40000 arrive as 32768 and
  // 7232.
  EXPECT_EQ(r.value().Len(), 32768u);
  // Copies the text out before r is assigned again, since that replaces the buffer it came from.
  std::string got(r.value().String());
  r = co_await rw->WaitReadBuffer();
  EXPECT_EQ(r.value().Len(), 40000u - 32768u);
  got += r.value().String();
  EXPECT_EQ(got, want);
  EXPECT_TRUE(co_await Ready(w));
  EXPECT_EQ(w.get().value(), 40000u);

  // Headroom and MTU shape the buffers.
  rw->InitializeReadWaiter({.frontHeadroom = 8, .rearHeadroom = 4, .mtu = 100});
  w = Go(WriteText(a, Text(250)));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    r = co_await rw->WaitReadBuffer();
    EXPECT_FALSE(r.err());
    EXPECT_EQ(r.value().Start(), 8u);
    // The rear headroom is free again once the buffer is filled.
    EXPECT_EQ(r.value().FreeLen(), 100u - r.value().Len() + 4u);
    sizes.push_back(r.value().Len());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_TRUE(co_await Ready(w));

  (void)b->SetReadDeadline(Clock::now() + 20ms);
  r = co_await rw->WaitReadBuffer();
  EXPECT_EQ(r.err().Text(), "read pipe: i/o timeout");
  EXPECT_TRUE(r.value().IsNull());
  a->Close();
  r = co_await rw->WaitReadBuffer();
  // The expired read deadline was never cleared, so this also shows that a close is reported ahead
  // of a timeout.
  EXPECT_EQ(r.err(), errors::EOF_());
}

TEST(Pipe, WaitReadBuffer) { RunTask(ReadWaiter()); }

TEST(Pipe, AddressesAndIdentity) {
  auto [a, b] = deadline::Pipe();
  for (const net::Addr& addr : {a->LocalAddr(), a->RemoteAddr(), b->LocalAddr()}) {
    EXPECT_EQ(addr.Network(), "pipe");
    EXPECT_EQ(addr.String(), "pipe");
  }
  EXPECT_TRUE(deadline::IsPipe(a.get()));
  auto fake = std::make_shared<testing::FakePacketConn>();
  EXPECT_FALSE(deadline::IsPipe(fake.get()));
  EXPECT_FALSE(deadline::IsPipe(nullptr));
}

// Writers on one end, readers on the other, each on its own strand: every
// write arrives whole and in one piece of the stream.
Task<IoResult> WriteRuns(PipeEnd w, char tag, int count, std::size_t len) {
  std::string s(len, tag);
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    IoResult r = co_await w->Write(buf::AsBytes(s));
    // Added before the error check, so bytes taken from a write that then failed still count.
    total += r.value();
    if (r.err()) co_return IoResult{total, r.err()};
  }
  co_return IoResult{total, {}};
}

Task<std::string> ReadAtLeast(PipeEnd r, std::size_t want) {
  std::string got;
  // A 3000-byte write does not fit in 777 bytes and needs at least four reads. That leaves gaps in
  // which another writer could cut in if writes were not kept whole.
  std::byte b[777];
  while (got.size() < want) {
    IoResult res = co_await r->Read(b);
    // An early error returns a short string, which the caller's size check then catches.
    if (res.err()) break;
    got += Str({b, res.value()});
  }
  co_return got;
}

TEST(Pipe, ConcurrentWritersStayWhole) {
  auto [a, b] = deadline::Pipe();
  constexpr std::size_t kLen = 3000;
  constexpr int kCount = 20;
  // The reader stops by itself at 3 * 20 * 3000 = 180000 bytes, so neither end has to be closed to
  // finish the test.
  auto reader = Go(ReadAtLeast(b, 3 * kCount * kLen));
  auto w1 = Go(WriteRuns(a, 'x', kCount, kLen));
  auto w2 = Go(WriteRuns(a, 'y', kCount, kLen));
  auto w3 = Go(WriteRuns(a, 'z', kCount, kLen));
  EXPECT_EQ(w1.get().value(), kCount * kLen);
  EXPECT_EQ(w2.get().value(), kCount * kLen);
  EXPECT_EQ(w3.get().value(), kCount * kLen);
  std::string got = reader.get();
  ASSERT_EQ(got.size(), 3 * kCount * kLen);
  // Every write fills one aligned stretch of the stream on its own.
  for (std::size_t i = 0; i < got.size(); i += kLen)
    ASSERT_EQ(got.substr(i, kLen), std::string(kLen, got[i])) << "at " << i;
}

}  // namespace
}  // namespace ostrel
