/*
 * Tests the connection wrappers that sit between a raw connection and its reader: buffered,
 * cached, early-response and owner-holding ones. Most tests are a coroutine run by RunTask over a
 * ScriptConn, which serves preset chunks, counts reads and records writes, so a test can tell
 * whether bytes came from a wrapper or from below. A recurring check is ReaderReplaceable, which
 * must stay false while bypassing the wrapper would lose held bytes or skip a pending step.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/net/wrappers.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ReadN;
using testing::RunTask;
using testing::ScriptConn;
using testing::Str;

// --- BufferedConn ---------------------------------------------------------

Task<void> PeekKeepsWhatArrived() {
  // Over a real socket: six bytes sent in one write arrive together.
  testing::Pair p = co_await testing::MakePair();
  co_await p.client->Write(buf::AsBytes("abcdef"));
  auto bc = net::NewBufferedConn(p.server);
  EXPECT_FALSE(bc->Peeked());
  // Asks for three bytes and gets three, but the buffer keeps all six that arrived, as Buffered
  // shows below.
  net::PeekResult pk = co_await bc->Peek(3);
  EXPECT_FALSE(pk.err());
  EXPECT_EQ(Str(pk.value()), "abc");
  EXPECT_TRUE(bc->Peeked());
  EXPECT_EQ(bc->Buffered(), 6u);
  // Six unread bytes sit in the buffer; reading around the wrapper now would lose them.
  EXPECT_FALSE(bc->ReaderReplaceable());
  // Wrapping again gives the same object, bytes intact.
  EXPECT_EQ(net::NewBufferedConn(bc), bc);
  EXPECT_EQ(bc->Buffered(), 6u);
  std::byte b[10];
  IoResult r = co_await bc->Read(b);
  EXPECT_FALSE(r.err());
  EXPECT_EQ(Str(std::span(b, r.value())), "abcdef");
  bc->ResetPeeked();
  EXPECT_FALSE(bc->Peeked());
  p.client->Close();
  p.server->Close();
}

TEST(BufferedConn, PeekBuffersAllThatArrivedAndReadReturnsIt) { RunTask(PeekKeepsWhatArrived()); }

Task<void> ReadCachedOnce() {
  auto sc = std::make_shared<ScriptConn>(std::vector<std::string>{"abcdef", "rest"});
  auto bc = net::NewBufferedConn(sc);
  net::PeekResult pk = co_await bc->Peek(3);
  EXPECT_EQ(Str(pk.value()), "abc");
  // Takes everything unread, not just the three bytes that were peeked.
  auto cached = bc->ReadCached();
  EXPECT_TRUE(cached.has_value());
  if (cached) {
    EXPECT_EQ(cached->String(), "abcdef");
  }
  EXPECT_FALSE(cached->IsManaged());
  EXPECT_TRUE(bc->ReaderReplaceable());  // nothing unread any more
  EXPECT_NE(bc->Reader(), nullptr);
  // The first call left the reader in place but empty; this second call finds nothing and drops
  // it.
  EXPECT_FALSE(bc->ReadCached().has_value());
  EXPECT_EQ(bc->Reader(), nullptr);  // dropped: plain pass-through from now on
  EXPECT_TRUE(bc->ReaderReplaceable());
  EXPECT_EQ(bc->Upstream(), sc.get());
  // Peek has already read from the connection, so the check below compares against this count, not
  // zero.
  int before = sc->reads;
  std::byte b[2];
  IoResult r = co_await bc->Read(b);
  EXPECT_EQ(Str(std::span(b, r.value())), "re");  // straight from the connection, small buffer and all
  EXPECT_EQ(sc->reads, before + 1);
}

TEST(BufferedConn, ReadCachedHandsOutOnceThenDropsTheReader) { RunTask(ReadCachedOnce()); }

Task<void> PeekLimitsAndEnd() {
  auto sc = std::make_shared<ScriptConn>(std::vector<std::string>{std::string(5000, 'x')});
  auto bc = net::NewBufferedConn(sc);
  // One more than the buffer's 4096 bytes can never be met, so the call returns a full buffer
  // together with the error.
  net::PeekResult pk = co_await bc->Peek(4097);
  EXPECT_TRUE(pk.err().Is(errors::BufferFull())) << pk.err().Text();
  EXPECT_EQ(pk.value().size(), 4096u);
  // Still usable: everything can be read.
  auto all = co_await testing::ReadAll(bc);
  // The failed Peek lost nothing: 4096 bytes come from the buffer and the other 904 from the
  // connection.
  EXPECT_EQ(all.data.size(), 5000u);
  EXPECT_TRUE(all.err.Is(errors::EOF_()));

  auto short_ = std::make_shared<ScriptConn>(std::vector<std::string>{"ab"});
  bc = net::NewBufferedConn(short_);
  pk = co_await bc->Peek(3);
  EXPECT_TRUE(pk.err().Is(errors::EOF_())) << pk.err().Text();
  EXPECT_EQ(Str(pk.value()), "ab");
  // The error was reported once; the bytes are still there.
  short_->Push("c");
  // Reads the connection again, joining the new "c" to the kept "ab".
  pk = co_await bc->Peek(3);
  EXPECT_FALSE(pk.err());
  EXPECT_EQ(Str(pk.value()), "abc");
}

TEST(BufferedConn, PeekBeyondTheBufferOrThePeerFailsAndStaysUsable) { RunTask(PeekLimitsAndEnd()); }

Task<void> ByteAtATime() {
  auto sc = std::make_shared<ScriptConn>(std::vector<std::string>{"xyz"});
  auto bc = net::NewBufferedConn(sc);
  // Nothing has been read yet, so there is no byte to put back.
  EXPECT_TRUE(bc->UnreadByte().Is(errors::InvalidUnreadByte()));
  net::ByteResult b = co_await bc->ReadByte();
  EXPECT_EQ(b.value(), std::byte{'x'});
  EXPECT_FALSE(bc->UnreadByte());
  EXPECT_TRUE(bc->UnreadByte().Is(errors::InvalidUnreadByte()));  // only one byte goes back
  b = co_await bc->ReadByte();
  EXPECT_EQ(b.value(), std::byte{'x'});
  std::byte one[1];
  co_await bc->Read(one);
  EXPECT_TRUE(bc->UnreadByte().Is(errors::InvalidUnreadByte()));  // not after Read
  // Drops "z", the last byte; the next Discard therefore reports 0 bytes along with the end of
  // input.
  IoResult d = co_await bc->Discard(1);
  EXPECT_EQ(d.value(), 1u);
  d = co_await bc->Discard(1);
  EXPECT_EQ(d.value(), 0u);
  EXPECT_TRUE(d.err().Is(errors::EOF_()));
  b = co_await bc->ReadByte();
  EXPECT_TRUE(b.err().Is(errors::EOF_()));
}

TEST(BufferedConn, ReadByteUnreadByteAndDiscard) { RunTask(ByteAtATime()); }

// Fills the buffer with arrive bytes, consumes some, then offers append more; want says whether
// they should fit. A refused append must leave the unread bytes as they were.
Task<void> AppendDataCase(std::size_t arrive, std::size_t consume, std::size_t append, bool want) {
  auto sc = std::make_shared<ScriptConn>(std::vector<std::string>{std::string(arrive, 'a'), "tail"});
  auto bc = net::NewBufferedConn(sc);
  co_await bc->Peek(arrive);
  co_await bc->Discard(consume);
  std::size_t unread = arrive - consume;
  EXPECT_EQ(bc->AppendData(buf::AsBytes(std::string(append, 'n'))), want);
  EXPECT_EQ(bc->Buffered(), want ? unread + append : unread);
  // Reads four bytes past the buffered part to reach "tail", which proves that appended bytes come
  // after the unread ones and before anything still on the connection.
  auto got = co_await ReadN(bc, unread + (want ? append : 0) + 4);
  std::string expect = std::string(unread, 'a') + (want ? std::string(append, 'n') : "") + "tail";
  EXPECT_EQ(got.data, expect);
}

TEST(BufferedConn, AppendData) {
  struct Case {
    // With a 4096-byte buffer, arrive = 3900 leaves 196 bytes free at the end, enough for 100.
    // With 4096 arrived and 3196 consumed the end is full, but moving the 900 unread bytes to the
    // front frees 3196.
    std::size_t arrive, consume, append;
    bool want;
  } cases[] = {
      {4000, 0, 100, false},    // 96 free at the end, nothing consumed
      {4096, 3196, 100, true},  // 900 unread at the end: moved to the front first
      {3900, 3000, 100, true},  // fits behind the unread bytes as they are
      {4096, 0, 1, false},
  };
  for (auto c : cases) {
    // The leading :: is needed because plain testing inside ostrel names the project's own helper
    // namespace.
    SCOPED_TRACE(::testing::Message() << c.arrive << "/" << c.consume << "/" << c.append);
    RunTask(AppendDataCase(c.arrive, c.consume, c.append, c.want));
  }
}

Task<void> ReadPaths() {
  // A large read with an empty buffer goes straight to the connection.
  auto sc = std::make_shared<ScriptConn>(std::vector<std::string>{std::string(6000, 'q')});
  auto bc = net::NewBufferedConn(sc);
  // Twice the size of the internal buffer, so all 6000 bytes can arrive in one read, more than a
  // trip through the buffer could deliver.
  std::vector<std::byte> big(8192);
  IoResult r = co_await bc->Read(big);
  EXPECT_EQ(r.value(), 6000u);
  EXPECT_EQ(bc->Buffered(), 0u);

  // ReadBuffer moves buffered bytes only, without reading the connection.
  sc = std::make_shared<ScriptConn>(std::vector<std::string>{"hello", "world"});
  bc = net::NewBufferedConn(sc);
  co_await bc->Peek(5);
  int reads = sc->reads;
  // Room for only three of the five buffered bytes, so "lo" stays behind for the next call.
  buf::Buffer b = buf::NewSize(3);
  Error e = co_await bc->ReadBuffer(b);
  EXPECT_FALSE(e);
  EXPECT_EQ(b.String(), "hel");
  // Has space to spare, yet receives just "lo": a call with buffered bytes does not top up from
  // the connection.
  buf::Buffer b2 = buf::NewSize(64);
  e = co_await bc->ReadBuffer(b2);
  EXPECT_EQ(b2.String(), "lo");
  EXPECT_EQ(sc->reads, reads);
  buf::Buffer b3 = buf::NewSize(64);
  // The buffer is empty now, so this call does go to the connection.
  e = co_await bc->ReadBuffer(b3);
  EXPECT_EQ(b3.String(), "world");
}

TEST(BufferedConn, LargeReadsAndReadBuffer) { RunTask(ReadPaths()); }

Task<void> WarpCases() {
  auto sc = std::make_shared<ScriptConn>(std::vector<std::string>{"GET / HTTP/1.1\r\n", "body"});
  // A reader an HTTP server used, holding bytes it has not handed out.
  auto reader = std::make_shared<net::BufReader>(sc);
  // Pulls the first chunk into the reader and takes one byte, leaving 15 of its 16 bytes unread.
  net::ByteResult first = co_await reader->ReadByte();
  EXPECT_EQ(first.value(), std::byte{'G'});

  net::ConnPtr warped = net::WarpConnWithBioReader(sc, reader);
  auto bc = std::dynamic_pointer_cast<net::BufferedConn>(warped);
  EXPECT_NE(bc, nullptr);
  if (!bc) co_return;
  // Counts as peeked from the start, because the adopted reader already holds bytes.
  EXPECT_TRUE(bc->Peeked());
  EXPECT_EQ(bc->Reader(), reader);
  // The same BufferedConn over the same reader comes back as it is.
  EXPECT_EQ(net::WarpConnWithBioReader(bc, reader), warped);
  // 15 bytes left in the reader plus the 4 of "body", which still has to come from the connection.
  auto got = co_await ReadN(bc, 15 + 4);
  EXPECT_EQ(got.data, "ET / HTTP/1.1\r\nbody");
  // A reader with nothing unread, or none: the connection unchanged.
  EXPECT_EQ(net::WarpConnWithBioReader(sc, reader), sc);
  EXPECT_EQ(net::WarpConnWithBioReader(sc, nullptr), sc);
}

TEST(BufferedConn, WarpConnWithBioReaderKeepsBufferedBytes) { RunTask(WarpCases()); }

// --- CachedConn -----------------------------------------------------------

Task<void> CachedFirst() {
  auto sc = std::make_shared<ScriptConn>(std::vector<std::string>{"conn"});
  auto cc = net::NewCachedConn(sc, Bytes("abc"));
  EXPECT_FALSE(cc->ReaderReplaceable());
  std::byte b[2];
  IoResult r = co_await cc->Read(b);
  EXPECT_EQ(Str(std::span(b, r.value())), "ab");
  // Only "c" is returned although there is room for two: one read does not mix cached bytes with
  // bytes from the connection.
  r = co_await cc->Read(b);
  EXPECT_EQ(Str(std::span(b, r.value())), "c");
  EXPECT_EQ(sc->reads, 0);
  // The cache is used up, so the wrapper may now be skipped for reading.
  EXPECT_TRUE(cc->ReaderReplaceable());
  r = co_await cc->Read(b);
  EXPECT_EQ(Str(std::span(b, r.value())), "co");
  EXPECT_EQ(sc->reads, 1);

  auto cc2 = net::NewCachedConn(sc, Bytes("xyz"));
  buf::Buffer small = buf::NewSize(2);
  co_await cc2->ReadBuffer(small);
  EXPECT_EQ(small.String(), "xy");
  // Hands over what ReadBuffer left, "z", and empties the cache, so a second call has nothing to
  // give.
  auto cached = cc2->ReadCached();
  EXPECT_TRUE(cached.has_value());
  if (cached) {
    EXPECT_EQ(cached->String(), "z");
  }
  EXPECT_FALSE(cc2->ReadCached().has_value());
  EXPECT_TRUE(cc2->ReaderReplaceable());
  EXPECT_TRUE(cc2->WriterReplaceable());
}

TEST(CachedConn, CachedBytesComeFirstAndOnlyOnce) { RunTask(CachedFirst()); }

// --- EarlyConnImpl ------------------------------------------------------------

Task<Error> SlowResponse(std::shared_ptr<std::atomic<int>> runs, Error result) {
  runs->fetch_add(1);
  // Keeps the step running long enough for a second caller to arrive while it is still in
  // progress.
  co_await rt::Sleep(30ms);
  co_return result;
}

// The buffer lives in this coroutine's frame, so a spawned reader does not depend on its caller's
// stack; the shared pointer likewise keeps the connection alive. Callers see only the count and
// error.
Task<IoResult> ReadOne(std::shared_ptr<net::EarlyConnImpl> c) {
  std::byte b[8];
  co_return co_await c->Read(b);
}

Task<void> EarlyFailure() {
  auto runs = std::make_shared<std::atomic<int>>(0);
  Error boom = Error::New("upgrade refused");
  auto sc = std::make_shared<ScriptConn>(std::vector<std::string>{"data"});
  auto ec = net::NewEarlyConn(sc, [runs, boom] { return SlowResponse(runs, boom); });
  // Reads must not go round the wrapper while the response is pending, but they may be able to
  // later, hence the second, weaker answer.
  EXPECT_FALSE(ec->ReaderReplaceable());
  EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
  // Two readers at once: the step runs once and both see its error.
  auto ex = co_await asio::this_coro::executor;
  // Starts on the same executor as this coroutine, so its future is polled with short sleeps
  // below; blocking on it could stop the very thread that has to complete it.
  auto other = asio::co_spawn(ex, ReadOne(ec), asio::use_future);
  IoResult r = co_await ReadOne(ec);
  EXPECT_EQ(r.err(), boom);
  EXPECT_EQ(r.value(), 0u);
  while (other.wait_for(0s) != std::future_status::ready) co_await rt::Sleep(1ms);
  EXPECT_EQ(other.get().err(), boom);
  EXPECT_EQ(runs->load(), 1);
  buf::Buffer b = buf::NewSize(16);
  // Later calls get the remembered error, and the run count checked below stays at 1.
  EXPECT_EQ(co_await ec->ReadBuffer(b), boom);
  EXPECT_EQ(co_await ec->Response(), boom);
  EXPECT_EQ(runs->load(), 1);
  // After a failed response no read may reach the connection, although it has data ready.
  EXPECT_EQ(sc->reads, 0);
  EXPECT_FALSE(ec->Success());
  // A failure leaves both flags as they were before the step ran; only success changes them.
  EXPECT_FALSE(ec->ReaderReplaceable());
  EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
  // Writes still pass through.
  IoResult w = co_await ec->Write(buf::AsBytes("hi"));
  EXPECT_FALSE(w.err());
  EXPECT_EQ(sc->written, "hi");
}

TEST(EarlyConn, FailedResponseFailsEveryRead) { RunTask(EarlyFailure()); }

Task<void> EarlySuccess() {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto sc = std::make_shared<ScriptConn>(std::vector<std::string>{"data"});
  auto ec = net::NewEarlyConn(sc, [runs] { return SlowResponse(runs, Error()); });
  auto ex = co_await asio::this_coro::executor;
  // One caller waits for the response directly while another reads, and both must share a single
  // run.
  auto waiter = asio::co_spawn(ex, ec->Response(), asio::use_future);
  IoResult r = co_await ReadOne(ec);
  EXPECT_FALSE(r.err());
  EXPECT_EQ(r.value(), 4u);
  while (waiter.wait_for(0s) != std::future_status::ready) co_await rt::Sleep(1ms);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(runs->load(), 1);
  EXPECT_TRUE(ec->Success());
  // With the step done, the wrapper has nothing more to add to reads, so the firm answer turns
  // true and the "possibly" one false.
  EXPECT_TRUE(ec->ReaderReplaceable());
  EXPECT_FALSE(ec->ReaderPossiblyReplaceable());
}

TEST(EarlyConn, ResponseRunsOnceThenReadsPassThrough) { RunTask(EarlySuccess()); }

// --- RefConn and NeedHandshake -------------------------------------------

Task<void> ReadAndWrite(std::shared_ptr<net::RefConn> c) {
  std::byte b[4];
  IoResult r = co_await c->Read(b);
  EXPECT_EQ(r.value(), 1u);
  co_await c->Write(buf::AsBytes("w"));
}

TEST(RefConn, KeepsTheOwnerAliveAndForwards) {
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  auto sc = std::make_shared<ScriptConn>(std::vector<std::string>{"x"});
  auto rc = net::NewRefConn(sc, owner);
  // Drops the test's own reference, so from here on only the wrapper keeps the owner alive.
  owner.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(rc->ReaderReplaceable());
  EXPECT_TRUE(rc->WriterReplaceable());
  RunTask(ReadAndWrite(rc));
  EXPECT_EQ(sc->written, "w");
  rc->Close();
  EXPECT_TRUE(sc->closed);
  // The owner goes with the wrapper object itself, so its memory outlives Close until the last
  // reference is dropped.
  rc.reset();
  EXPECT_TRUE(watch.expired());
}

// A scripted connection that also implements the handshake interface, giving the search something
// to find at the bottom of a chain.
class HandshakeConn final : public ScriptConn, public net::EarlyHandshake {
 public:
  explicit HandshakeConn(bool need) : need_(need) {}
  bool NeedHandshake() const override { return need_; }

 private:
  bool need_;
};

TEST(NeedHandshake, FoundDownTheChain) {
  struct Case {
    std::shared_ptr<net::Conn> inner;
    bool want;
  } cases[] = {
      {std::make_shared<HandshakeConn>(true), true},
      {std::make_shared<HandshakeConn>(false), false},
      {std::make_shared<ScriptConn>(), false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(net::NeedHandshake(c.inner), c.want);
    // Puts two wrappers on top, so the answer has to be found through both of them and not only on
    // the outermost object.
    auto wrapped = net::NewRefConn(net::NewBufferedConn(c.inner), nullptr);
    EXPECT_EQ(net::NeedHandshake(wrapped), c.want);
  }
  // A null connection is accepted and counts as needing no handshake.
  EXPECT_FALSE(net::NeedHandshake(nullptr));
}

}  // namespace
}  // namespace ostrel
