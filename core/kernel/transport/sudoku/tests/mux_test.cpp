// The Sudoku stream multiplexer: 50 streams at once over one connection,
// the frame layout of writes, limits, resets and closes as a peer sees them.
#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/sudoku/config.hpp"
#include "core/kernel/transport/sudoku/handshake.hpp"
#include "core/kernel/transport/sudoku/mux.hpp"

namespace ostrel::transport::sudoku {
namespace {

using testing::RunTask;
using multiplex::Session;

// Bytes that arrive together with an error are echoed first, since the write comes before the
// error check. A failed write or a read error ends the loop, and both ways out reach Close.
Task<void> EchoStream(net::ConnPtr s) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto [n, err] = co_await s->Read(buf);
    if (n > 0 && (co_await s->Write(std::span(buf.data(), n))).err()) break;
    if (err) break;
  }
  s->Close();
}

// Accepts until AcceptTCP reports an error, giving each stream its own echo task. The target is
// recorded before the echo starts, so a caller that has its echo back knows its target is already
// in the list. The test relies on this when it counts 50 targets.
Task<void> ServeEcho(std::shared_ptr<MultiplexServer> srv, std::shared_ptr<std::vector<std::string>> targets) {
  for (;;) {
    auto a = co_await srv->AcceptTCP();
    if (a.err) co_return;
    targets->push_back(a.target);
    rt::Spawn(co_await asio::this_coro::executor, EchoStream(a.conn), "test mux echo");
  }
}

// Runs one stream's round trip and returns the echoed bytes, or a prefixed error text that then
// shows up in the failed comparison.
Task<std::string> EchoThroughMux(std::shared_ptr<MultiplexClient> c, int i, std::string payload) {
  auto [s, err] = co_await c->Dial(Context::Background(), "host" + std::to_string(i) + ".example:" + std::to_string(1000 + i));
  if (err) co_return "dial: " + err.Text();
  // Writing runs beside the reading below. If it were awaited first, the echo coming back would
  // have no reader and both directions could fill up and stall. The stream and payload are passed
  // as parameters because the coroutine keeps those in its own frame, while captures would die
  // with the temporary lambda.
  rt::Spawn(co_await asio::this_coro::executor,
            [](net::ConnPtr s, std::string p) -> Task<void> {
              (void)co_await s->Write(std::as_bytes(std::span(p.data(), p.size())));
            }(s, payload),
            "test mux write");
  auto r = co_await testing::ReadN(s, payload.size());
  s->Close();
  co_return r.err ? "read: " + r.err.Text() : r.data;
}

TEST(SudokuMux, FiftyStreamsAtOnce) {
  auto run = []() -> Task<void> {
    auto pair = co_await testing::MakePair();
    // The client's start message, as a listener reads it before serving.
    auto cpair = co_await MultiplexClient::Start(pair.client);
    EXPECT_FALSE(cpair.err());
    auto msg = co_await ReadKIPMessage(*pair.server);
    EXPECT_EQ(msg.value().Type, kKipStartMux);
    auto [srv, serr] = MultiplexServer::Accept(pair.server);
    EXPECT_FALSE(serr);
    auto targets = std::make_shared<std::vector<std::string>>();
    rt::Spawn(co_await asio::this_coro::executor, ServeEcho(srv, targets), "test mux serve");
    auto client = cpair.value();
    std::vector<std::future<std::string>> results;
    std::vector<std::string> payloads;
    for (int i = 0; i < 50; ++i) {
      // Sizes run from 70000 to 119000 bytes, all above the 65536-byte echo buffer, so no stream
      // fits in one read. The byte step differs per stream (3 for stream 0, 4 for stream 1), so
      // data delivered to the wrong stream fails the comparison.
      std::string p(70000 + 1000 * i, '\0');
      for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>(k * (i + 3));
      payloads.push_back(p);
      results.push_back(asio::co_spawn(rt::NewStrand(), EchoThroughMux(client, i, p), asio::use_future));
    }
    for (int i = 0; i < 50; ++i) {
      // future::get blocks its thread, so it is offloaded instead of being called inside this
      // coroutine.
      auto got = co_await rt::Offload([&results, i] { return results[static_cast<std::size_t>(i)].get(); });
      EXPECT_TRUE(got == payloads[static_cast<std::size_t>(i)]) << i << ": " << got.substr(0, 40);
    }
    EXPECT_EQ(targets->size(), 50u);
    EXPECT_EQ(targets->front().find(".example:"), 5u);
    // The session is still open here, so the error can only come from the target check, which
    // counts blanks as empty.
    auto empty = co_await client->Dial(Context::Background(), "   ");
    EXPECT_EQ(empty.err().Text(), "target address cannot be empty");
    client->Close();
    EXPECT_TRUE(client->IsClosed());
    auto after = co_await client->Dial(Context::Background(), "a:1");
    EXPECT_EQ(after.err().Text(), "multiplex session is closed");
    srv->Close();
  };
  RunTask(run());
}

// One frame read off the raw side.
struct MuxFrame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string payload;
};

// Reads a 9-byte header (type, then id and length as big-endian 32-bit numbers) and then the
// payload. A short header yields a default frame of type 0. Each byte goes through uint8_t because
// a signed char such as 0xFF would otherwise spread its sign over the upper bits.
Task<MuxFrame> ReadFrame(net::ConnPtr c) {
  auto h = co_await testing::ReadN(c, 9);
  MuxFrame f;
  if (h.data.size() < 9) co_return f;
  auto b = [&](int i) { return static_cast<std::uint8_t>(h.data[static_cast<std::size_t>(i)]); };
  f.type = b(0);
  f.id = (std::uint32_t(b(1)) << 24) | (std::uint32_t(b(2)) << 16) | (std::uint32_t(b(3)) << 8) | b(4);
  std::uint32_t len = (std::uint32_t(b(5)) << 24) | (std::uint32_t(b(6)) << 16) | (std::uint32_t(b(7)) << 8) | b(8);
  if (len > 0) f.payload = (co_await testing::ReadN(c, len)).data;
  co_return f;
}

// Builds the same layout that ReadFrame parses. The length is only what the header claims: 262145
// becomes 00 04 00 01 whether or not a payload follows.
std::string Header(std::uint8_t type, std::uint32_t id, std::uint32_t len) {
  std::string h(9, '\0');
  h[0] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<char>(id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) h[5 + i] = static_cast<char>(len >> (24 - 8 * i));
  return h;
}

// Takes the string by value so that its bytes live in the coroutine frame until the write is done.
Task<void> WriteStr(net::ConnPtr c, std::string s) { (void)co_await c->Write(std::as_bytes(std::span(s.data(), s.size()))); }

TEST(SudokuMux, FramesAsAPeerSeesThem) {
  auto run = []() -> Task<void> {
    auto pair = co_await testing::MakePair();
    auto [sess, err] = Session::NewClient(pair.client);
    EXPECT_FALSE(err);
    // Starting at the largest id shows that 0 is skipped on wrapping: the streams opened below get
    // ids 1 and 2, which the hand-made frames use.
    sess->SetNextIDForTest(0xFFFFFFFFu);
    Bytes three(3);
    three[0] = 1, three[1] = 2, three[2] = 3;
    auto [s, oerr] = co_await sess->OpenStream(three);
    EXPECT_FALSE(oerr);
    EXPECT_EQ(s->Id(), 1u);  // wrapped past the last id
    MuxFrame open = co_await ReadFrame(pair.server);
    EXPECT_EQ(open.type, multiplex::kFrameOpen);
    EXPECT_EQ(open.payload, std::string("\x01\x02\x03", 3));
    std::string big(300000, 'w');
    auto bigView = std::as_bytes(std::span(big.data(), big.size()));
    auto w = co_await s->Write(bigView);
    EXPECT_EQ(w.value(), 300000u);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) sizes.push_back((co_await ReadFrame(pair.server)).payload.size());
    // 300000 = 2 * 131072 + 37856, so a large write is split into full frames and a remainder.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{131072, 131072, 37856}));
    // Data, an empty data frame, then a reset with a padded reason.
    co_await WriteStr(pair.server, Header(2, 1, 4) + "data" + Header(2, 1, 0) + Header(4, 1, 8) + "  boom\r\n");
    auto r = co_await testing::ReadN(s, 4);
    EXPECT_EQ(r.data, "data");
    std::vector<std::byte> buf(16);
    // The empty data frame shows up neither as a zero-length read nor as an end of stream. The
    // next result is the reset, its reason stripped of surrounding blanks and line ends.
    auto [n, rerr] = co_await s->Read(buf);
    EXPECT_EQ(rerr.Text(), "boom");
    // A second stream closed by the peer: EOF after its data.
    auto [s2, e2] = co_await sess->OpenStream(Bytes());
    (void)co_await ReadFrame(pair.server);
    co_await WriteStr(pair.server, Header(2, 2, 2) + "hi" + Header(3, 2, 0));
    // Asks for one byte more than was sent, so the read has to run into the close frame.
    auto r2 = co_await testing::ReadN(s2, 3);
    EXPECT_EQ(r2.data, "hi");
    EXPECT_TRUE(r2.err.Is(errors::EOF_())) << r2.err.Text();
    // An open frame on a client session is answered with reset and close.
    co_await WriteStr(pair.server, Header(1, 9, 0));
    MuxFrame reset = co_await ReadFrame(pair.server);
    EXPECT_EQ(reset.type, multiplex::kFrameReset);
    EXPECT_EQ(reset.payload, "unexpected open");
    EXPECT_EQ((co_await ReadFrame(pair.server)).type, multiplex::kFrameClose);
    // Too long a frame ends the session.
    co_await WriteStr(pair.server, Header(2, 2, 262145));
    // Only the header is sent, so the length alone ends the session. That happens in the session's
    // own time, hence the polling for up to about a second. ClosedErr naming the length also shows
    // that the unexpected open before it had not closed the session.
    for (int i = 0; i < 100 && !sess->IsClosed(); ++i) co_await rt::Sleep(std::chrono::milliseconds(10));
    EXPECT_EQ(sess->ClosedErr().Text(), "invalid mux frame length: 262145");
    // The session is already closed, yet the error names the client role, so that check takes
    // precedence.
    auto acc = co_await sess->AcceptStream();
    EXPECT_EQ(acc.err.Text(), "accept is not supported on client sessions");
    pair.server->Close();
  };
  RunTask(run());
}

}  // namespace
}  // namespace ostrel::transport::sudoku
