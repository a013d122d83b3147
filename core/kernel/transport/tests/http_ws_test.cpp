/*
 * Tests the WebSocket transport from the bottom up: frame headers and early-data coding, the text
 * of the upgrade request, both halves of the handshake, and the closing of a framed connection.
 * Most tests join the two sides with an in-memory pipe that passes bytes only to a reader, so one
 * side runs as a spawned task while the test thread drives the other. The close tests play the
 * peer by hand, with PeerFrame building raw frames and ReadFrames parsing what comes back. One
 * test talks to a Python server over loopback TCP and is skipped when that cannot start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/net/websocket.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/http/websocket.hpp"
#include "core/kernel/transport/tests/py_websocket.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::transport::http::ws {
namespace {

using testing::RunTask;

std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Up to n bytes: fewer when the stream ends or fails first.
Task<std::string> ReadN(net::ConnPtr c, std::size_t n) {
  testing::ReadOut r = co_await testing::ReadN(c, n);
  co_return r.data;
}

// A header is 2 bytes, plus 2 for lengths from 126 to 65535 or 8 above that, plus 4 for a mask
// key. So 126 masked takes 2 + 2 + 4 = 8 bytes, and 65536 masked takes 2 + 8 + 4 = 14.
TEST(WebSocketFrames, HeaderSizesAndRoundTrip) {
  struct Case {
    std::uint64_t length;
    bool masked;
    std::size_t size;
  } cases[] = {{0, false, 2},     {125, true, 6},   {126, true, 8},        {65535, true, 8},
               {65536, true, 14}, {65536, false, 10}, {1ull << 40, false, 10}};
  for (const auto& c : cases) {
    FrameHeader h;
    h.fin = true;
    h.opcode = kBinary;
    h.masked = c.masked;
    // Four different bytes with 1 as the lowest, so a key written in the wrong byte order fails
    // the check on buf[n - 4].
    h.key = 0x04030201;
    h.length = c.length;
    std::array<std::byte, kMaxFrameHeader> buf{};
    std::size_t n = EncodeFrameHeader(buf.data(), h);
    EXPECT_EQ(n, c.size) << c.length;
    FrameHeader back;
    // One byte short must give 0, meaning that more input is needed, as opposed to the -1 for a
    // header that can never be valid.
    EXPECT_EQ(ParseFrameHeader(std::span(buf.data(), n - 1), back), 0) << "incomplete " << c.length;
    ASSERT_EQ(ParseFrameHeader(std::span(buf.data(), n), back), static_cast<int>(n));
    EXPECT_EQ(back.length, c.length);
    EXPECT_EQ(back.masked, c.masked);
    EXPECT_TRUE(back.fin);
    EXPECT_EQ(back.opcode, kBinary);
    if (c.masked) {
      EXPECT_EQ(back.key, h.key);
      // The key goes out first byte first.
      EXPECT_EQ(buf[n - 4], std::byte{1});
    }
  }
  // A final binary frame with the 8-byte length form, whose first length byte 0x80 sets the top
  // bit. The protocol forbids that bit, so the parser must refuse instead of waiting for the
  // payload.
  std::array<std::byte, 10> huge{std::byte{0x82}, std::byte{127}, std::byte{0x80}};
  FrameHeader h;
  EXPECT_EQ(ParseFrameHeader(huge, h), -1);
}

TEST(WebSocketFrames, EarlyDataCodings) {
  std::string out;
  // The first three bytes split into the 6-bit values 62, 63, 63, 62, which are exactly the two
  // places where the base64 alphabets differ: "-__-" against "+//+".
  std::string bytes = "\xfb\xff\xfe hello";
  std::string enc = EncodeEarlyData(B(bytes));
  EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
  ASSERT_TRUE(DecodeEarlyData(enc, out));
  EXPECT_EQ(out, bytes);
  // Either alphabet, with or without padding.
  for (const char* text : {"-_8=", "+/8=", "-_8", "+/8"}) {
    // The values 62, 63, 60 make 18 bits; the first 16 are FB FF and the two spare zero bits are
    // dropped.
    ASSERT_TRUE(DecodeEarlyData(text, out)) << text;
    EXPECT_EQ(out, "\xfb\xff") << text;
  }
  EXPECT_FALSE(DecodeEarlyData("not base64!", out));
}

// After Host and User-Agent the fields come out sorted by name, in canonical case, whatever order
// and case they were added in. The path "ws" gains its leading slash.
TEST(WebSocketHandshake, RequestFieldOrder) {
  ClientOptions o;
  o.host = "example.test";
  o.path = "ws";
  o.userAgent = "UA/1";
  o.headers.Add("x-b", "2");
  o.headers.Add("X-A", "1");
  o.earlyData = "AAAA";
  o.earlyDataHeader = "Sec-WebSocket-Protocol";
  EXPECT_EQ(BuildClientRequest(o, "a2V5"),
            "GET /ws HTTP/1.1\r\nHost: example.test\r\nUser-Agent: UA/1\r\nConnection: Upgrade\r\n"
            "Sec-Websocket-Key: a2V5\r\nSec-Websocket-Protocol: AAAA\r\nSec-Websocket-Version: 13\r\n"
            "Upgrade: websocket\r\nX-A: 1\r\nX-B: 2\r\n\r\n");
  // A Host field wins over the host; early data without a field joins the
  // path; the plain upgrade sends no key.
  o.headers.Add("host", "cdn.test");
  o.earlyDataHeader.clear();
  // The early data goes in before the query, so "/p?x=1" becomes "/pAAAA?x=1".
  o.path = "/p?x=1";
  o.rawUpgrade = true;
  EXPECT_EQ(BuildClientRequest(o, ""),
            "GET /pAAAA?x=1 HTTP/1.1\r\nHost: cdn.test\r\nUser-Agent: UA/1\r\nConnection: Upgrade\r\n"
            "Upgrade: websocket\r\nX-A: 1\r\nX-B: 2\r\n\r\n");
}

// Runs the server's half in one task. A failed read of the request comes back as a
// HandshakeResult, so the test sees both kinds of failure in err.
Task<HandshakeResult> ServeOne(net::ConnPtr c) {
  ReadRequestResult r = co_await ReadRequest(c);
  if (r.err) co_return HandshakeResult{nullptr, {}, r.err};
  co_return co_await ServerUpgrade(r.conn, r.head);
}

TEST(WebSocketHandshake, ClientAndServerHalves) {
  for (bool raw : {false, true}) {
    auto [a, b] = deadline::Pipe();
    // The server half must already be running, because the client's handshake below blocks the
    // test thread until it is answered.
    auto fut = asio::co_spawn(rt::NewStrand(), ServeOne(b), asio::use_future);
    ClientOptions o;
    o.host = "example.test";
    o.path = "/ws";
    o.rawUpgrade = raw;
    o.earlyData = EncodeEarlyData(B("early bytes"));
    o.earlyDataHeader = "Sec-WebSocket-Protocol";
    HandshakeResult cl = RunTask(ClientHandshake(a, o));
    ASSERT_FALSE(cl.err) << cl.err.Text();
    HandshakeResult sv = fut.get();
    ASSERT_FALSE(sv.err) << sv.err.Text();
    EXPECT_EQ(sv.response.fields.Has("Sec-WebSocket-Accept"), !raw);
    // The early data comes first, then the frames.
    std::string big(300000, 'q');
    // The write only borrows big, which therefore has to outlive w.get().
    auto w = asio::co_spawn(rt::NewStrand(), cl.conn->Write(B(big)), asio::use_future);
    // These 11 bytes travelled in a header field, yet the server's connection hands them out ahead
    // of the first frame.
    EXPECT_EQ(RunTask(ReadN(sv.conn, 11)), "early bytes");
    EXPECT_TRUE(RunTask(ReadN(sv.conn, big.size())) == big) << raw;
    EXPECT_FALSE(w.get().err());
    // The pipe hands bytes over only to a reader: write beside the read.
    auto back = asio::co_spawn(rt::NewStrand(), sv.conn->Write(B("back")), asio::use_future);
    EXPECT_EQ(RunTask(ReadN(cl.conn, 4)), "back");
    EXPECT_FALSE(back.get().err());
    cl.conn->Close();
    if (!raw) {
      // The close frame ends the peer's reads cleanly.
      std::array<std::byte, 8> one;
      IoResult end = RunTask(sv.conn->Read(one));
      EXPECT_TRUE(end.err().Is(errors::EOF_())) << end.err().Text();
    }
    sv.conn->Close();
  }
}

TEST(WebSocketHandshake, RefusedAnswers) {
  // The client asks for the full handshake here, so a 101 without Sec-WebSocket-Accept counts as
  // an unexpected status. The last case has the 28 characters of a base64 SHA-1 digest, so it
  // passes the length check and fails on its value.
  struct Case {
    std::string response;
    std::string err;
  } cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "unexpected status: 403 Forbidden"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "unexpected status: 101 Switching Protocols"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: x\r\n\r\n",
       "unexpected Sec-Websocket-Accept length: 1"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       "unexpected Sec-Websocket-Accept"},
  };
  struct Peer {
    static Task<void> Run(net::ConnPtr c, std::string answer) {
      // The request has to be read before the answer is written, since the client's own write
      // needs a reader on the pipe.
      ReadRequestResult r = co_await ReadRequest(c);
      if (!r.err) co_await c->Write(B(answer));
    }
  };
  for (const auto& c : cases) {
    auto [a, b] = deadline::Pipe();
    rt::Spawn(rt::NewStrand(), Peer::Run(b, c.response), "test.peer");
    ClientOptions o;
    o.host = "h";
    HandshakeResult r = RunTask(ClientHandshake(a, o));
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_FALSE(r.conn);
  }
}

using testing::PyWebSocket;

// Drops the dial error; the caller checks the pointer instead.
Task<net::ConnPtr> DialLocal(int port) {
  net::DialResult d = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  co_return d.value();
}

TEST(WebSocketHandshake, AgainstPythonWebsockets) {
  PyWebSocket py;
  if (std::string why = py.Start(); !why.empty()) GTEST_SKIP() << why;
  net::ConnPtr tcp = RunTask(DialLocal(py.Port()));
  ASSERT_TRUE(tcp);
  ClientOptions o;
  o.host = "127.0.0.1";
  o.path = "/tunnel";
  o.earlyData = "ZWFybHk";
  o.earlyDataHeader = "Sec-WebSocket-Protocol";
  HandshakeResult r = RunTask(ClientHandshake(tcp, o));
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string hello = "path=/tunnel proto=ZWFybHk";
  // The server greets with the path and subprotocol it saw. The greeting must be consumed first,
  // or its bytes would lead the first echo.
  EXPECT_EQ(RunTask(ReadN(r.conn, hello.size())), hello);
  // Apart from 1 and 400000, the sizes sit at the steps of the length coding: 125 is the last
  // short one, 126 the first with 2 length bytes, 65536 the first with 8.
  for (std::size_t size : {1ul, 125ul, 126ul, 65536ul, 400000ul}) {
    std::string msg(size, static_cast<char>('a' + size % 26));
    auto w = asio::co_spawn(rt::NewStrand(), r.conn->Write(B(msg)), asio::use_future);
    EXPECT_TRUE(RunTask(ReadN(r.conn, size)) == msg) << size;
    EXPECT_FALSE(w.get().err());
  }
  r.conn->Close();
}

// --- the close handshake ------------------------------------------------------

// One frame as the peer of side `client` sends it: masked when the peer is
// the client.
std::string PeerFrame(std::uint8_t opcode, std::string_view payload, bool peerIsClient) {
  FrameHeader h;
  h.fin = true;
  h.opcode = opcode;
  h.masked = peerIsClient;
  h.key = peerIsClient ? 0x1a2b3c4du : 0;
  h.length = payload.size();
  std::byte head[kMaxFrameHeader];
  std::size_t n = EncodeFrameHeader(head, h);
  std::vector<std::byte> body(payload.size());
  std::memcpy(body.data(), payload.data(), payload.size());
  // Masking is an XOR with the key, so the same call in ReadFrames restores the payload. The key
  // must be the one already encoded in the header.
  if (peerIsClient) net::MaskWebSocket(h.key, body);
  return std::string(reinterpret_cast<const char*>(head), n) + std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

struct Frame {
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

// Reads raw bytes from c until EOF or 8 seconds; the frames they hold and
// whether the stream ended with EOF right after the last whole frame.
struct RawRead {
  std::vector<Frame> frames;
  // Tells only how the last read ended. The stream stopped on a frame boundary if leftover is 0 as
  // well.
  bool eof = false;
  std::size_t leftover = 0;
};
// Parses everything received so far afresh after each read, so a frame split across reads is
// picked up once its rest arrives. With stopAfter 0 it reads until an error; otherwise it stops
// once that many frames are whole, and c can be read again later. A deadline that runs out leaves
// eof false.
Task<RawRead> ReadFrames(net::ConnPtr c, std::size_t stopAfter = 0) {
  RawRead out;
  std::string raw;
  std::vector<std::byte> buf(4096);
  (void)c->SetReadDeadline(Clock::now() + std::chrono::seconds(8));
  for (;;) {
    IoResult r = co_await c->Read(buf);
    raw.append(reinterpret_cast<const char*>(buf.data()), r.value());
    std::size_t at = 0;
    out.frames.clear();
    for (;;) {
      FrameHeader h;
      int n = ParseFrameHeader(B(std::string_view(raw).substr(at)), h);
      // A positive n means that n header bytes were present, so the subtraction cannot go below
      // zero; adding h.length to an offset instead could overflow.
      if (n <= 0 || raw.size() - at - static_cast<std::size_t>(n) < h.length) break;
      std::string p = raw.substr(at + static_cast<std::size_t>(n), static_cast<std::size_t>(h.length));
      if (h.masked) net::MaskWebSocket(h.key, std::as_writable_bytes(std::span(p.data(), p.size())));
      out.frames.push_back({h.opcode, h.masked, p});
      at += static_cast<std::size_t>(n) + static_cast<std::size_t>(h.length);
    }
    out.leftover = raw.size() - at;
    if (r.err()) {
      out.eof = r.err().Is(errors::EOF_());
      break;
    }
    if (stopAfter && out.frames.size() >= stopAfter) break;
  }
  co_return out;
}

// Takes the string by value so that the bytes live in this coroutine until the write ends, even
// when the caller passes a temporary.
Task<IoResult> WriteRaw(net::ConnPtr c, std::string s) { co_return co_await c->Write(B(s)); }

// The status code in network byte order: 3 * 256 + 232 = 1000.
const std::string kNormal("\x03\xE8", 2);

// After the close handshake: writes fail, and Close sends no second close
// frame before the end of the stream.
void ExpectNothingMoreThenTheEnd(const std::shared_ptr<FramedConn>& ws, net::ConnPtr peer) {
  EXPECT_TRUE(RunTask(ws->Write(B("late"))).err());
  // Started before Close so that a second close frame, if one were sent, would be read and
  // counted. No other task may be reading peer at this point.
  auto rest = asio::co_spawn(rt::NewStrand(), ReadFrames(std::move(peer)), asio::use_future);
  ws->Close();
  RawRead after = rest.get();
  EXPECT_TRUE(after.frames.empty()) << after.frames.size();
  EXPECT_TRUE(after.eof);
}

// Each side ends its writing with one close frame of status 1000 and closes
// the connection below only after it; the client side's half-close keeps the
// stream open for the server's reply, the server side's sends the close frame
// and still reads until the client answers.
TEST(WebSocketClose, HalfCloseAndCloseSendOneNormalCloseFrame) {
  for (bool client : {true, false}) {
    SCOPED_TRACE(client ? "client side" : "server side");
    auto [a, b] = deadline::Pipe();
    auto ws = std::make_shared<FramedConn>(a, client);
    // The client's run is read to the end of the stream. The server's stops after the data and the
    // close frame, because b is needed again for the answer.
    auto reader = asio::co_spawn(rt::NewStrand(), ReadFrames(b, client ? 0 : 2), asio::use_future);
    ASSERT_FALSE(RunTask(ws->Write(B("data"))).err());
    // Sends nothing on the client side, which can still write "more" afterwards; on the server
    // side this is what produces the close frame.
    net::HalfClose(*ws);
    if (client) {
      // Still open: the stream goes on until Close.
      ASSERT_FALSE(RunTask(ws->Write(B("more"))).err());
      ws->Close();
    }
    RawRead got = reader.get();
    ASSERT_EQ(got.frames.size(), client ? 3u : 2u);
    EXPECT_EQ(got.frames[0].payload, "data");
    if (client) {
      EXPECT_EQ(got.frames[1].payload, "more");
    }
    const Frame& last = got.frames.back();
    EXPECT_EQ(last.opcode, kClose);
    EXPECT_EQ(last.masked, client);
    EXPECT_EQ(last.payload, kNormal);
    EXPECT_EQ(got.leftover, 0u);
    if (client) {
      EXPECT_TRUE(got.eof);
      continue;
    }
    // The server reads on until the client's answer, then writes nothing more.
    auto answer = asio::co_spawn(rt::NewStrand(), WriteRaw(b, PeerFrame(kBinary, "tail", true) + PeerFrame(kClose, kNormal, true)),
                                 asio::use_future);
    // Data that the client sent before its own close frame must still arrive, although this side
    // has already sent its close.
    EXPECT_EQ(RunTask(ReadN(ws, 4)), "tail");
    std::array<std::byte, 8> one;
    EXPECT_TRUE(RunTask(ws->Read(one)).err().Is(errors::EOF_()));
    EXPECT_FALSE(answer.get().err());
    ExpectNothingMoreThenTheEnd(ws, b);
  }
}

// A received close frame ends reading only after the data before it, and is
// answered once with its status; nothing is written after the answer.
TEST(WebSocketClose, ReceivedCloseIsAnsweredAfterTheData) {
  for (bool client : {true, false}) {
    SCOPED_TRACE(client ? "client side" : "server side");
    auto [a, b] = deadline::Pipe();
    auto ws = std::make_shared<FramedConn>(a, client);
    // Status 3 * 256 + 233 = 1001 differs from the 1000 of an ordinary close, so the answer shows
    // whether the received status was sent back.
    auto sent = asio::co_spawn(rt::NewStrand(), WriteRaw(b, PeerFrame(kBinary, "last bytes", !client) +
                                                                PeerFrame(kClose, std::string("\x03\xE9", 2), !client)),
                               asio::use_future);
    EXPECT_EQ(RunTask(ReadN(ws, 10)), "last bytes");
    EXPECT_FALSE(sent.get().err());
    // Started before the Read below, which meets the close frame and sends the answer; the pipe
    // needs a reader for that. It stops after one frame, leaving b free for the final check.
    auto reader = asio::co_spawn(rt::NewStrand(), ReadFrames(b, 1), asio::use_future);
    std::array<std::byte, 8> one;
    EXPECT_TRUE(RunTask(ws->Read(one)).err().Is(errors::EOF_()));
    RawRead got = reader.get();
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].opcode, kClose);
    EXPECT_EQ(got.frames[0].payload, std::string("\x03\xE9", 2));
    ExpectNothingMoreThenTheEnd(ws, b);
  }
}

}  // namespace
}  // namespace ostrel::transport::http::ws
