/*
 * Tests the HTTP/1 head code in two layers. The parsers are first given text in memory, where the
 * outcome is done, more input needed or bad, and the writer and the body framing rules are checked
 * beside them. ReadRequest is then run over an in-memory pipe, with a spawned sender feeding one
 * end byte by byte while the test reads the other. That shows how split input, early closing,
 * deadlines and limits reach the caller.
 */
#include <gtest/gtest.h>

#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/http/h1.hpp"

namespace ostrel::transport::http {
namespace {

using testing::RunTask;

// Gives a complete request head with n distinct fields, including the blank line that ends it, so
// that the field count alone decides whether it is accepted.
std::string ManyFields(int n) {
  std::string s = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < n; ++i) s += "X-F" + std::to_string(i) + ": v\r\n";
  return s + "\r\n";
}

// NeedMore means the text is fine so far but the blank line has not come; Bad is final. The field
// limit is inclusive: 100 fields pass and the 101st is refused.
TEST(Http1Head, ParsesRequestsWithinTheLimits) {
  struct Case {
    const char* name;
    std::string text;
    ParseState want;
    std::string errPart;
  } cases[] = {
      {"plain", "GET /a?b=c HTTP/1.1\r\nHost: h\r\n\r\n", ParseState::Done, ""},
      {"bare line feeds", "GET / HTTP/1.0\nHost: h\n\n", ParseState::Done, ""},
      {"partial head", "GET / HTTP/1.1\r\nHost: h\r\n", ParseState::NeedMore, ""},
      {"partial line", "GET / HT", ParseState::NeedMore, ""},
      {"no colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", ParseState::Bad, "malformed header line"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", ParseState::Bad, "malformed header line"},
      {"folded line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", ParseState::Bad, "folding"},
      {"bad version", "GET / HTTP/2.0\r\n\r\n", ParseState::Bad, "malformed request line"},
      {"extra word", "GET / x HTTP/1.1\r\n\r\n", ParseState::Bad, "malformed request line"},
      {"long line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", ParseState::Bad, "line too long"},
      // An endless line fails before its end arrives.
      {"long line unfinished", "GET /" + std::string(9000, 'a'), ParseState::Bad, "line too long"},
      {"100 fields", ManyFields(100), ParseState::Done, ""},
      {"101 fields", ManyFields(101), ParseState::Bad, "too many header fields"},
      {"10000 fields", ManyFields(10000), ParseState::Bad, "too many header fields"},
  };
  for (const auto& c : cases) {
    RequestHead h;
    ParseResult r = ParseRequestHead(c.text, h);
    EXPECT_EQ(r.state, c.want) << c.name;
    if (c.want == ParseState::Bad) { EXPECT_NE(r.err.Text().find(c.errPart), std::string::npos) << c.name << ": " << r.err.Text(); }
    // The consumed count includes the closing blank line. A caller relies on it to find where the
    // body begins.
    if (c.want == ParseState::Done) { EXPECT_EQ(r.consumed, c.text.size()) << c.name; }
  }
  // The request line takes 16 bytes and field A 55, so 71 are already over the limit of 64. The
  // blank line is left out on purpose: with the default limits this head would only need more
  // input, so Bad can come from the size alone.
  Limits small;
  small.maxHeadBytes = 64;
  RequestHead h;
  EXPECT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nA: " + std::string(50, 'b') + "\r\nB: c\r\n", h, small).state,
            ParseState::Bad);
}

// Names keep their spelling and order on the wire, while lookups ignore case. Repeated fields stay
// separate lines instead of being joined.
TEST(Http1Head, KeepsFieldOrderAndNamesThroughARoundTrip) {
  RequestHead req;
  req.method = "GET";
  req.target = "/ws";
  req.fields.Add("Host", "example.test");
  req.fields.Add("user-agent", "x");
  req.fields.Add("Sec-WebSocket-Key", "k");
  req.fields.Add("Accept", "a");
  req.fields.Add("accept", "b");
  std::string text = WriteRequestHead(req);
  EXPECT_EQ(text,
            "GET /ws HTTP/1.1\r\nHost: example.test\r\nuser-agent: x\r\nSec-WebSocket-Key: k\r\nAccept: a\r\n"
            "accept: b\r\n\r\n");
  RequestHead back;
  ASSERT_EQ(ParseRequestHead(text, back).state, ParseState::Done);
  EXPECT_EQ(back.fields.All(), req.fields.All());
  EXPECT_EQ(back.fields.Values("ACCEPT"), (std::vector<std::string>{"a", "b"}));
  // Set replaces both the "Accept" and the "accept" entry with a single one, which stays at index
  // 3, where the first of them stood.
  back.fields.Set("Accept", "c");
  EXPECT_EQ(back.fields.Values("accept"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(back.fields.All()[3].first, "Accept");
}

// The code must have exactly three digits, so 20 and 2000 both fail. The reason phrase may be
// missing, and Status() then gives the bare code without a trailing space.
TEST(Http1Head, ParsesStatusLines) {
  struct Case {
    std::string line;
    bool ok;
    int code;
    std::string status;
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols", true, 101, "101 Switching Protocols"},
      {"HTTP/1.1 200", true, 200, "200"},
      {"HTTP/1.0 404 Not Found", true, 404, "404 Not Found"},
      {"HTTP/1.1 20 OK", false, 0, ""},
      {"HTTP/1.1 2000 OK", false, 0, ""},
      {"ICY 200 OK", false, 0, ""},
  };
  for (const auto& c : cases) {
    ResponseHead h;
    ParseResult r = ParseResponseHead(c.line + "\r\nServer: t\r\n\r\n", h);
    EXPECT_EQ(r.state == ParseState::Done, c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(h.code, c.code);
      EXPECT_EQ(h.Status(), c.status);
      EXPECT_EQ(h.fields.Get("server"), "t");
    }
  }
}

// Anything that leaves the end of the body in doubt is an error: two lengths that differ, a length
// next to chunked, or a coding other than chunked. Repeating the same length is accepted. With no
// framing field, hasLength stays false, which keeps "no length given" apart from a length of 0.
TEST(Http1Head, BodyFraming) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool ok, chunked, hasLength;
    std::uint64_t length;
  } cases[] = {
      {{}, true, false, false, 0},
      {{{"Content-Length", "12"}}, true, false, true, 12},
      {{{"Content-Length", "12"}, {"content-length", "12"}}, true, false, true, 12},
      {{{"Content-Length", "12"}, {"Content-Length", "13"}}, false, false, false, 0},
      {{{"Content-Length", "-1"}}, false, false, false, 0},
      {{{"Transfer-Encoding", "chunked"}}, true, true, false, 0},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, false, false, false, 0},
      {{{"Transfer-Encoding", "gzip"}}, false, false, false, 0},
  };
  for (const auto& c : cases) {
    Fields f;
    for (const auto& [k, v] : c.fields) f.Add(k, v);
    auto [b, e] = GetBodyFraming(f);
    EXPECT_EQ(!e, c.ok) << (c.fields.empty() ? "" : c.fields[0].second);
    if (!e) {
      EXPECT_EQ(b.chunked, c.chunked);
      EXPECT_EQ(b.hasLength, c.hasLength);
      EXPECT_EQ(b.length, c.length);
    }
  }
}

// The text is taken by value because the spawned coroutine outlives the caller's argument. Closing
// after the last byte is what gives the reader its end of stream, and a failed write ends the
// sender early.
Task<void> SendSlowly(net::ConnPtr c, std::string text, std::chrono::milliseconds gap) {
  for (char ch : text) {
    IoResult w = co_await c->Write(std::as_bytes(std::span(&ch, 1)));
    if (w.err()) co_return;
    co_await rt::Sleep(gap);
  }
  c->Close();
}

Task<std::string> ReadRest(net::ConnPtr c) {
  std::string out;
  std::array<std::byte, 256> buf;
  for (;;) {
    IoResult r = co_await c->Read(buf);
    // Bytes are appended before the error is looked at, so data returned together with the end of
    // the stream is kept.
    out.append(reinterpret_cast<const char*>(buf.data()), r.value());
    if (r.err()) co_return out;
  }
}

TEST(Http1Head, ReadsFromAConnectionAndKeepsWhatFollows) {
  {
    auto [a, b] = deadline::Pipe();
    // One byte at a time: the head still arrives whole, the body after it.
    rt::Spawn(rt::NewStrand(), SendSlowly(a, "POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", std::chrono::milliseconds(0)),
              "test.send");
    ReadRequestResult r = RunTask(ReadRequest(b));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.head.target, "/x");
    // The body is read from r.conn and not from b, since the result's connection is the one that
    // carries on right after the head.
    EXPECT_EQ(RunTask(ReadRest(r.conn)), "body");
  }
  {
    // A slow client that stops half way ends with unexpected EOF.
    auto [a, b] = deadline::Pipe();
    // The sender closes after 18 bytes, in the middle of a field name. An end inside a head must
    // not look like a plain EOF.
    rt::Spawn(rt::NewStrand(), SendSlowly(a, "GET / HTTP/1.1\r\nHo", std::chrono::milliseconds(5)), "test.send");
    ReadRequestResult r = RunTask(ReadRequest(b));
    EXPECT_TRUE(r.err.Is(errors::UnexpectedEOF())) << r.err.Text();
  }
  {
    // A client too slow for the deadline: the read ends with the time-out.
    auto [a, b] = deadline::Pipe();
    // The 18 bytes need 17 gaps of 50 ms, at least 850 ms, so the 200 ms deadline passes after a
    // handful of them. It covers the head as a whole: single bytes arriving in time do not extend
    // it.
    rt::Spawn(rt::NewStrand(), SendSlowly(a, "GET / HTTP/1.1\r\n\r\n", std::chrono::milliseconds(50)), "test.send");
    (void)b->SetReadDeadline(Clock::now() + std::chrono::milliseconds(200));
    ReadRequestResult r = RunTask(ReadRequest(b));
    EXPECT_TRUE(errors::IsTimeout(r.err)) << r.err.Text();
    b->Close();
  }
  {
    // 10,000 fields sent in one go: refused at the limit without reading on.
    auto [a, b] = deadline::Pipe();
    // The first 4000 bytes hold well over 100 fields, as the 101st line ends at byte 1017. The cut
    // also removes the closing blank line, so the error has to come from counting fields while the
    // head is still incomplete.
    rt::Spawn(rt::NewStrand(), SendSlowly(a, ManyFields(10000).substr(0, 4000), std::chrono::milliseconds(0)), "test.send");
    ReadRequestResult r = RunTask(ReadRequest(b));
    EXPECT_NE(r.err.Text().find("too many header fields"), std::string::npos) << r.err.Text();
    // The sender still has bytes left when the head is refused; closing this end keeps it from
    // waiting for a reader.
    b->Close();
  }
}

}  // namespace
}  // namespace ostrel::transport::http
