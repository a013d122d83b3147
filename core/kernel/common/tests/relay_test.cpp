#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/wrappers.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::IsClosed;
using testing::OpaqueConn;
using testing::ReadAll;
using testing::ReadN;
using testing::RunTask;
using testing::Str;

// How the relay's ends look to the copier.
enum class Path { Splice, ReadWaiter, Buffers };

const char* Name(Path p) {
  switch (p) {
    case Path::Splice: return "splice";
    case Path::ReadWaiter: return "read waiter";
    case Path::Buffers: return "pool buffers";
  }
  return "";
}

net::ConnPtr Dress(net::ConnPtr c, Path p) {
  if (p == Path::Splice) return c;
  return std::make_shared<OpaqueConn>(std::move(c), p == Path::Buffers, true);
}

// client <-> [inner | relay | outer] <-> server. The relay runs on the
// executor of the accepted inbound connection, which also dials the outbound,
// as a listener's connection handler does.
struct Rig {
  net::ConnPtr client;             // the far end of the inbound connection
  net::ConnPtr server;             // the far end of the outbound connection
  net::ConnPtr inbound, outbound;  // the relay's left and right, undressed
  std::future<void> relay;
};

Task<void> RelayThenSignal(net::ConnPtr left, net::ConnPtr right) { co_await net::Relay(left, right); }

Task<Rig> StartRelayOn(testing::Pair in, net::ConnPtr outDialed, net::ConnPtr outServer, Path path,
                       net::ConnPtr left) {
  Rig rig;
  rig.client = in.client;
  rig.inbound = in.server;
  rig.outbound = outDialed;
  rig.server = outServer;
  rig.relay = asio::co_spawn(in.server->GetExecutor(), RelayThenSignal(left, Dress(outDialed, path)),
                             asio::use_future);
  co_return rig;
}

// Dials the outbound on the inbound's executor.
Task<testing::Pair> DialOutbound() { co_return co_await testing::MakePair(); }

// Builds the rig; `wrapLeft` may wrap the inbound (e.g. in a BufferedConn).
template <class Wrap>
Task<Rig> MakeRig(Path path, Wrap wrapLeft) {
  testing::Pair in = co_await testing::MakePair();
  testing::Pair out = co_await asio::co_spawn(in.server->GetExecutor(), DialOutbound(), asio::use_awaitable);
  net::ConnPtr left = co_await wrapLeft(Dress(in.server, path));
  co_return co_await StartRelayOn(in, out.client, out.server, path, left);
}

Task<net::ConnPtr> AsIs(net::ConnPtr c) { co_return c; }

bool Ended(std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

Task<void> WaitEnded(std::future<void>& f) {
  for (int i = 0; i < 5000 && !Ended(f); ++i) co_await rt::Sleep(2ms);
  EXPECT_TRUE(Ended(f)) << "relay did not return";
}

// The relay returns with both of its ends closed; the far ends go too.
Task<void> EndsWithBothSidesClosed(Rig& rig) {
  co_await WaitEnded(rig.relay);
  EXPECT_TRUE(IsClosed(rig.inbound));
  EXPECT_TRUE(IsClosed(rig.outbound));
  rig.client->Close();
  rig.server->Close();
}

// Sends text one way through the relay; it must arrive whole.
Task<void> Pass(net::ConnPtr from, net::ConnPtr to, const char* text) {
  const std::string_view want(text);
  co_await from->Write(buf::AsBytes(want));
  auto got = co_await ReadN(to, want.size());
  EXPECT_EQ(got.data, want);
}

Task<void> HalfCloseCase(Path path) {
  Rig rig = co_await MakeRig(path, AsIs);
  co_await Pass(rig.client, rig.server, "hello");
  co_await Pass(rig.server, rig.client, "world");
  testing::ReadOut got;

  // The client is done sending: the server sees the end, yet can still answer.
  (void)net::FindCapability<net::HalfCloser>(rig.client.get())->CloseWrite();
  got = co_await ReadAll(rig.server);
  EXPECT_EQ(got.data, "");
  EXPECT_TRUE(got.err.Is(errors::EOF_())) << got.err.Text();
  EXPECT_FALSE(Ended(rig.relay));
  for (int i = 0; i < 3; ++i) {
    co_await rig.server->Write(buf::AsBytes("more"));
    got = co_await ReadN(rig.client, 4);
    EXPECT_EQ(got.data, "more");
  }
  EXPECT_FALSE(Ended(rig.relay));

  // Then the server ends too: the relay returns with both of its ends closed.
  (void)net::FindCapability<net::HalfCloser>(rig.server.get())->CloseWrite();
  got = co_await ReadAll(rig.client);
  EXPECT_TRUE(got.err.Is(errors::EOF_())) << got.err.Text();
  co_await EndsWithBothSidesClosed(rig);
}

TEST(Relay, BothWaysAndHalfClosePropagates) {
  for (Path p : {Path::Splice, Path::ReadWaiter, Path::Buffers}) {
    SCOPED_TRACE(Name(p));
    RunTask(HalfCloseCase(p));
  }
}

// A server that speaks first (a banner) is heard whether its bytes are there
// before the relay starts or come while it waits, and the client's answer
// still goes through.
Task<void> ServerFirstCase(Path path, bool beforeRelay) {
  testing::Pair in = co_await testing::MakePair();
  testing::Pair out = co_await asio::co_spawn(in.server->GetExecutor(), DialOutbound(), asio::use_awaitable);
  if (beforeRelay) {
    co_await out.server->Write(buf::AsBytes("220 ready"));
    co_await rt::Sleep(5ms);
  }
  Rig rig = co_await StartRelayOn(in, out.client, out.server, path, Dress(in.server, path));
  if (!beforeRelay) {
    co_await rt::Sleep(5ms);
    co_await rig.server->Write(buf::AsBytes("220 ready"));
  }
  auto got = co_await ReadN(rig.client, 9);
  EXPECT_EQ(got.data, "220 ready");
  co_await Pass(rig.client, rig.server, "HELO");
  rig.client->Close();
  rig.server->Close();
  co_await WaitEnded(rig.relay);
}

TEST(Relay, AServerThatSpeaksFirstIsHeard) {
  for (Path p : {Path::Splice, Path::ReadWaiter, Path::Buffers}) {
    for (bool before : {true, false}) {
      SCOPED_TRACE(std::string(Name(p)) + (before ? ", banner before the relay" : ", banner during the relay"));
      RunTask(ServerFirstCase(p, before));
    }
  }
}

// Each side's last bytes and its end that are there together before the
// relay reads them (a request sent with a half-close, an answer followed at
// once by the close) arrive whole, and so does the end: a copy that took the
// short read for an empty socket would wait for an event that never comes.
Task<void> BytesWithTheirEndCase(Path path) {
  testing::Pair in = co_await testing::MakePair();
  testing::Pair out = co_await asio::co_spawn(in.server->GetExecutor(), DialOutbound(), asio::use_awaitable);
  co_await in.client->Write(buf::AsBytes("ask"));
  (void)net::FindCapability<net::HalfCloser>(in.client.get())->CloseWrite();
  co_await out.server->Write(buf::AsBytes("answer"));
  (void)net::FindCapability<net::HalfCloser>(out.server.get())->CloseWrite();
  co_await rt::Sleep(5ms);
  Rig rig = co_await StartRelayOn(in, out.client, out.server, path, Dress(in.server, path));
  for (auto [reader, want] : {std::pair{rig.server, "ask"}, std::pair{rig.client, "answer"}}) {
    (void)reader->SetReadDeadline(Clock::now() + 20s);
    testing::ReadOut got = co_await ReadAll(reader);
    EXPECT_EQ(got.data, want);
    EXPECT_TRUE(got.err.Is(errors::EOF_())) << got.err.Text();
  }
  co_await WaitEnded(rig.relay);
  rig.client->Close();
  rig.server->Close();
}

TEST(Relay, LastBytesThatComeWithTheirEndArriveWithIt) {
  for (Path p : {Path::Splice, Path::ReadWaiter, Path::Buffers}) {
    SCOPED_TRACE(Name(p));
    RunTask(BytesWithTheirEndCase(p));
  }
}

// Fills a pattern that a byte dropped, repeated or moved would break.
std::vector<std::byte> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::byte>(x >> 24);
  }
  return v;
}

Task<void> WriteAllThenHalfClose(net::ConnPtr c, std::vector<std::byte> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t n = std::min<std::size_t>(100000, data.size() - off);
    IoResult r = co_await c->Write(std::span(data.data() + off, n));
    EXPECT_FALSE(r.err()) << r.err().Text();
    if (r.err()) co_return;
    off += n;
  }
  (void)net::FindCapability<net::HalfCloser>(c.get())->CloseWrite();
}

Task<void> BulkCase(Path path) {
  Rig rig = co_await MakeRig(path, AsIs);
  constexpr std::size_t kUp = 6 << 20, kDown = 9 << 20;
  auto up = Pattern(kUp, 1), down = Pattern(kDown, 2);
  auto upWriter = asio::co_spawn(rig.client->GetExecutor(), WriteAllThenHalfClose(rig.client, up), asio::use_future);
  auto downWriter =
      asio::co_spawn(rig.server->GetExecutor(), WriteAllThenHalfClose(rig.server, down), asio::use_future);
  auto downReader = asio::co_spawn(rig.client->GetExecutor(), ReadAll(rig.client), asio::use_future);
  auto gotUp = co_await ReadAll(rig.server);
  while (downReader.wait_for(0s) != std::future_status::ready) co_await rt::Sleep(2ms);
  auto gotDown = downReader.get();
  EXPECT_TRUE(gotUp.err.Is(errors::EOF_()));
  EXPECT_TRUE(gotDown.err.Is(errors::EOF_()));
  EXPECT_TRUE(gotUp.data == Str(up)) << "upstream bytes differ, got " << gotUp.data.size();
  EXPECT_TRUE(gotDown.data == Str(down)) << "downstream bytes differ, got " << gotDown.data.size();
  upWriter.get();
  downWriter.get();
  co_await WaitEnded(rig.relay);
  rig.client->Close();
  rig.server->Close();
}

TEST(Relay, BulkBothWaysArrivesIntact) {
  for (Path p : {Path::Splice, Path::ReadWaiter, Path::Buffers}) {
    SCOPED_TRACE(Name(p));
    RunTask(BulkCase(p));
  }
}

Task<void> BrokenSideCase(Path path) {
  Rig rig = co_await MakeRig(path, AsIs);
  co_await rig.client->Write(buf::AsBytes("ping"));
  auto got = co_await ReadN(rig.server, 4);
  EXPECT_EQ(got.data, "ping");
  // The server vanishes with a reset: the relay closes the client's side too.
  auto& sock = static_cast<net::TcpConn*>(rig.server.get())->Socket();
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::linger(true, 0), ec);
  rig.server->Close();
  (void)rig.client->SetReadDeadline(Clock::now() + 20s);
  got = co_await ReadAll(rig.client);
  EXPECT_FALSE(errors::IsTimeout(got.err)) << "client side stays open";
  co_await WaitEnded(rig.relay);
  EXPECT_TRUE(IsClosed(rig.inbound));
  EXPECT_TRUE(IsClosed(rig.outbound));
  rig.client->Close();
}

// Whichever side ends last, its last bytes and its end reach the other
// side whole and as an end, not a reset, though the relay closes right
// after it: the socket it leaves may still be sending them.
Task<void> LastEndCase(Path path, bool clientLast) {
  Rig rig = co_await MakeRig(path, AsIs);
  net::ConnPtr first = clientLast ? rig.server : rig.client;
  net::ConnPtr last = clientLast ? rig.client : rig.server;
  (void)net::FindCapability<net::HalfCloser>(first.get())->CloseWrite();
  testing::ReadOut got = co_await ReadAll(last);
  EXPECT_TRUE(got.err.Is(errors::EOF_())) << got.err.Text();
  auto data = Pattern(4 << 20, clientLast ? 5 : 6);
  auto writer = asio::co_spawn(last->GetExecutor(), WriteAllThenHalfClose(last, data), asio::use_future);
  (void)first->SetReadDeadline(Clock::now() + 20s);
  got = co_await ReadAll(first);
  EXPECT_TRUE(got.err.Is(errors::EOF_())) << got.err.Text();
  EXPECT_TRUE(got.data == Str(data)) << "bytes differ, got " << got.data.size();
  writer.get();
  co_await EndsWithBothSidesClosed(rig);
}

TEST(Relay, TheSideThatEndsLastIsHeardToItsEnd) {
  for (Path p : {Path::Splice, Path::ReadWaiter, Path::Buffers}) {
    for (bool clientLast : {true, false}) {
      SCOPED_TRACE(std::string(Name(p)) + (clientLast ? ", client ends last" : ", server ends last"));
      RunTask(LastEndCase(p, clientLast));
    }
  }
}

TEST(Relay, ABrokenSideEndsBothDirections) {
  for (Path p : {Path::Splice, Path::ReadWaiter, Path::Buffers}) {
    SCOPED_TRACE(Name(p));
    RunTask(BrokenSideCase(p));
  }
}

// Small writes each read on its own, into a destination that stops taking
// them: what the destination could not take yet waits in the relay and
// arrives in order with all that follows.
Task<void> WriteChunksThenHalfClose(net::ConnPtr c, std::vector<std::byte> data) {
  for (std::size_t off = 0; off < data.size(); off += 1000) {
    IoResult r = co_await c->Write(std::span(data.data() + off, std::min<std::size_t>(1000, data.size() - off)));
    if (r.err()) co_return;
    co_await rt::Sleep(1ms);
  }
  (void)net::FindCapability<net::HalfCloser>(c.get())->CloseWrite();
}

Task<void> StalledDestinationCase(Path path) {
  Rig rig = co_await MakeRig(path, AsIs);
  // Small buffers on the way to the client, so that it is soon full.
  boost::system::error_code ec;
  static_cast<net::TcpConn*>(rig.inbound.get())->Socket().set_option(asio::socket_base::send_buffer_size(4096), ec);
  static_cast<net::TcpConn*>(rig.client.get())->Socket().set_option(asio::socket_base::receive_buffer_size(16384), ec);
  auto data = Pattern(200 * 1000, 7);
  auto writer = asio::co_spawn(rig.server->GetExecutor(), WriteChunksThenHalfClose(rig.server, data), asio::use_future);
  co_await rt::Sleep(150ms);
  (void)rig.client->SetReadDeadline(Clock::now() + 20s);
  testing::ReadOut got = co_await ReadAll(rig.client);
  EXPECT_TRUE(got.err.Is(errors::EOF_())) << got.err.Text();
  EXPECT_TRUE(got.data == Str(data)) << "bytes differ, got " << got.data.size();
  writer.get();
  rig.client->Close();
  rig.server->Close();
  co_await WaitEnded(rig.relay);
}

TEST(Relay, SmallWritesIntoAStalledDestinationArriveInOrder) {
  for (Path p : {Path::Splice, Path::ReadWaiter, Path::Buffers}) {
    SCOPED_TRACE(Name(p));
    RunTask(StalledDestinationCase(p));
  }
}

// The inbound's first bytes were peeked by a sniffer; they are relayed first.
Task<net::ConnPtr> PeekFirst(net::ConnPtr c) {
  auto bc = net::NewBufferedConn(c);
  net::PeekResult pk = co_await bc->Peek(4);
  EXPECT_EQ(Str(pk.value()), "HEAD");
  co_return bc;
}

Task<void> PeekedCase(Path path) {
  testing::Pair in = co_await testing::MakePair();
  co_await in.client->Write(buf::AsBytes("HEAD"));
  testing::Pair out = co_await asio::co_spawn(in.server->GetExecutor(), DialOutbound(), asio::use_awaitable);
  net::ConnPtr left = co_await PeekFirst(Dress(in.server, path));
  // Extra bytes pushed in front after the peek, as the WebSocket server does.
  auto bc = std::static_pointer_cast<net::BufferedConn>(left);
  EXPECT_TRUE(bc->AppendData(buf::AsBytes("+early")));
  Rig rig = co_await StartRelayOn(in, out.client, out.server, path, net::NewCachedConn(left, {}));
  co_await rig.client->Write(buf::AsBytes(" then body"));
  auto got = co_await ReadN(rig.server, 20);
  EXPECT_EQ(got.data, "HEAD+early then body");
  EXPECT_EQ(bc->Reader(), nullptr);
  rig.client->Close();
  rig.server->Close();
  co_await WaitEnded(rig.relay);
}

TEST(Relay, BufferedBytesGoFirst) {
  for (Path p : {Path::Splice, Path::ReadWaiter}) {
    SCOPED_TRACE(Name(p));
    RunTask(PeekedCase(p));
  }
}

// --- the copier -------------------------------------------------------------

// A source that is possibly replaceable until `until` chunks went through it.
class GateConn final : public net::Conn, public net::PossiblyReplaceable {
 public:
  GateConn(net::ConnPtr inner, int until) : inner_(std::move(inner)), until_(until) {}
  Task<IoResult> Read(std::span<std::byte> p) override { return inner_->Read(p); }
  Task<Error> ReadBuffer(buf::Buffer& b) override {
    ++chunks;
    return inner_->ReadBuffer(b);
  }
  Task<IoResult> Write(std::span<const std::byte> p) override { return inner_->Write(p); }
  void Close() override { inner_->Close(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  NetObject* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return chunks >= until_; }
  bool ReaderPossiblyReplaceable() const override {
    ++asked;
    return chunks < until_;
  }
  int chunks = 0;
  mutable int asked = 0;

 private:
  net::ConnPtr inner_;
  int until_;
};

Task<void> PossiblyReplaceableCase(int until, int wantThroughGate) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 30; ++i) chunks.push_back("c" + std::to_string(i) + ";");
  auto src = std::make_shared<testing::ScriptConn>(chunks);
  auto gate = std::make_shared<GateConn>(src, until);
  auto dst = std::make_shared<testing::ScriptConn>();
  IoResult r = co_await net::Copy(dst, gate);
  EXPECT_FALSE(r.err()) << r.err().Text();
  std::string want;
  for (auto& c : chunks) want += c;
  EXPECT_EQ(dst->written, want);
  EXPECT_EQ(r.value(), want.size());
  EXPECT_EQ(gate->chunks, wantThroughGate);
  EXPECT_LE(gate->asked, net::kPossiblyReplaceableChunks + 1);
}

TEST(Copy, PossiblyReplaceableSourceGoesChunkByChunk) {
  // Replaceable after 3 chunks: the rest bypasses the gate. Never replaceable:
  // after 10 single chunks the copier stops asking and reads through it.
  RunTask(PossiblyReplaceableCase(3, 3));
  RunTask(PossiblyReplaceableCase(1000, 31));
}

std::shared_ptr<testing::ScriptConn> Script(std::string one) {
  return std::make_shared<testing::ScriptConn>(std::vector<std::string>(1, std::move(one)));
}

Task<void> CopyEndsAndErrors() {
  auto cached = net::NewCachedConn(Script("tail"), std::vector<std::byte>(2, std::byte{'h'}));
  auto dst = std::make_shared<testing::ScriptConn>();
  IoResult r = co_await net::Copy(dst, cached);
  EXPECT_FALSE(r.err());  // the end of the source is success
  EXPECT_EQ(dst->written, "hhtail");
  EXPECT_EQ(r.value(), 6u);

  auto closedDst = std::make_shared<testing::ScriptConn>();
  closedDst->Close();
  r = co_await net::Copy(closedDst, Script("x"));
  EXPECT_TRUE(r.err().Is(errors::NetClosed()));
}

TEST(Copy, EndIsSuccessAndWriteErrorsAreReported) { RunTask(CopyEndsAndErrors()); }

// --- counting wrappers --------------------------------------------------------

// Counts what passes through its own read and write, and separately what a
// copier reports after moving bytes below it.
class CountingConn final : public net::ConnWrapper<CountingConn>, public net::ByteCounter {
 public:
  using ConnWrapper::ConnWrapper;
  Task<IoResult> Read(std::span<std::byte> p) override {
    IoResult r = co_await conn_->Read(p);
    ownRead += static_cast<std::int64_t>(r.value());
    co_return r;
  }
  Task<IoResult> Write(std::span<const std::byte> p) override {
    IoResult r = co_await conn_->Write(p);
    ownWrite += static_cast<std::int64_t>(r.value());
    co_return r;
  }
  void CountRead(std::int64_t n) override { reportedRead += n; }
  void CountWrite(std::int64_t n) override { reportedWrite += n; }
  std::atomic<std::int64_t> ownRead{0}, ownWrite{0}, reportedRead{0}, reportedWrite{0};
};

// client <-> relay <-> counter(outbound, dressed) <-> server, bulk both ways
// with half-closes: every byte arrives and is counted once, below the
// counter (splice) when both sockets are plain, through it otherwise.
Task<void> CountedCase(Path path) {
  testing::Pair in = co_await testing::MakePair();
  testing::Pair out = co_await asio::co_spawn(in.server->GetExecutor(), DialOutbound(), asio::use_awaitable);
  auto counter = std::make_shared<CountingConn>(Dress(out.client, path));
  auto relay = asio::co_spawn(in.server->GetExecutor(), RelayThenSignal(in.server, counter), asio::use_future);
  constexpr std::size_t kUp = 3 << 20, kDown = 5 << 20;
  auto up = Pattern(kUp, 3), down = Pattern(kDown, 4);
  auto upWriter = asio::co_spawn(in.client->GetExecutor(), WriteAllThenHalfClose(in.client, up), asio::use_future);
  auto downReader = asio::co_spawn(in.client->GetExecutor(), ReadAll(in.client), asio::use_future);
  auto gotUp = co_await ReadAll(out.server);
  EXPECT_TRUE(gotUp.err.Is(errors::EOF_()));
  EXPECT_TRUE(gotUp.data == Str(up)) << "upstream bytes differ, got " << gotUp.data.size();
  // The client's end reached the server while the other way is still open.
  EXPECT_FALSE(Ended(relay));
  co_await WriteAllThenHalfClose(out.server, down);
  while (downReader.wait_for(0s) != std::future_status::ready) co_await rt::Sleep(2ms);
  auto gotDown = downReader.get();
  EXPECT_TRUE(gotDown.err.Is(errors::EOF_()));
  EXPECT_TRUE(gotDown.data == Str(down)) << "downstream bytes differ, got " << gotDown.data.size();
  upWriter.get();
  co_await WaitEnded(relay);

  EXPECT_EQ(counter->ownWrite + counter->reportedWrite, static_cast<std::int64_t>(kUp));
  EXPECT_EQ(counter->ownRead + counter->reportedRead, static_cast<std::int64_t>(kDown));
  // Each way is spliced exactly when both of its sockets are plain below the
  // counter: the opaque dressing hides the writer always, the reader only on
  // the buffers path.
  const bool splicedUp = path == Path::Splice, splicedDown = path != Path::Buffers;
  EXPECT_EQ(splicedUp ? counter->ownWrite.load() : counter->reportedWrite.load(), 0);
  EXPECT_EQ(splicedDown ? counter->ownRead.load() : counter->reportedRead.load(), 0);
  in.client->Close();
  out.server->Close();
}

TEST(Relay, CountingWrappersSeeEveryByteOnEveryPath) {
  for (Path p : {Path::Splice, Path::ReadWaiter, Path::Buffers}) {
    SCOPED_TRACE(Name(p));
    RunTask(CountedCase(p));
  }
}

}  // namespace
}  // namespace ostrel
