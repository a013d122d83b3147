/*
 * Tests padding schemes, frame encoding, sessions and the session pool, from pure functions up to
 * whole connections over in-memory pipes. Session tests either drive one session from the raw pipe
 * end and check the exact bytes, or join a client to an echoing server through Pair. PoolFixture
 * does the same for the pool, starting a server session for each dial. The pipes are synchronous,
 * so a write needs a reader on the other side at the same time; that is why writers run on their
 * own threads or strands.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>

#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/anytls/client.hpp"
#include "core/kernel/transport/anytls/padding.hpp"
#include "core/kernel/transport/anytls/session.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::transport::anytls {
namespace {

using testing::RunTask;

// Views the characters without copying them, so the string has to outlive the write that uses the
// span.
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Draws a packet's list often enough to see its range.
struct Drawn {
  std::set<std::vector<std::int64_t>> lists;
  // Only positive sizes count here, so the -1 of a "c" mark does not lower min. With no positive
  // size both keep their starting values.
  std::int64_t min = INT64_MAX, max = INT64_MIN;
};
Drawn Draw(const PaddingFactory& f, std::uint32_t p, int times = 300) {
  Drawn d;
  for (int i = 0; i < times; ++i) {
    auto l = f.GenerateRecordPayloadSizes(p);
    d.lists.insert(l);
    for (auto v : l)
      if (v > 0) d.min = std::min(d.min, v), d.max = std::max(d.max, v);
  }
  return d;
}

// The default scheme's stop is 8, so packet 8 is already the first without sizes. Packet 0 is
// fixed at 30, while packet 1 varies within 100 to 399.
TEST(AnyTLSPadding, DefaultScheme) {
  EXPECT_EQ(kDefaultPaddingScheme.size(), 137u);
  auto f = PaddingFactory::New(kDefaultPaddingScheme);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stop(), 8u);
  EXPECT_EQ(f->Scheme().size(), 9u);
  EXPECT_EQ(f->Md5(), Md5Hex(kDefaultPaddingScheme));
  EXPECT_EQ(f->Md5().size(), 32u);
  EXPECT_EQ(Draw(*f, 0).lists, (std::set<std::vector<std::int64_t>>{{30}}));
  Drawn one = Draw(*f, 1);
  EXPECT_GE(one.min, 100);
  EXPECT_LE(one.max, 399);
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
}

// Shows how one packet line is read. Reversed bounds are swapped and the upper one is excluded, so
// 110-100 draws 100 to 109. A "c" becomes -1, and parts that do not parse or have a bound of zero
// or less are dropped: " c" fails for its space, "6-6\r" for its carriage return. The expected
// {{}} is a set holding one empty list, not an empty set, so it still takes the exact comparison.
TEST(AnyTLSPadding, PacketLines) {
  struct Case {
    std::string line;
    std::set<std::vector<std::int64_t>> lists;  // empty: check bounds instead
    std::int64_t lo = 0, hi = 0;
  } cases[] = {
      {"1=110-100", {}, 100, 109},
      {"1=5-5,c,c", {{5, -1, -1}}},
      {"1=0-10,7-7", {{7}}},
      {"1= c,x,1-2-3,a-5", {{}}},
      {"1=5-5,6-6\r", {{5}}},
      {"1=-3-5,4-4", {{4}}},
  };
  for (const auto& c : cases) {
    auto f = PaddingFactory::New("stop=8\n" + c.line);
    ASSERT_TRUE(f) << c.line;
    Drawn d = Draw(*f, 1);
    if (!c.lists.empty()) {
      EXPECT_EQ(d.lists, c.lists) << c.line;
    } else {
      // The ends are compared for equality, which works because 300 draws over ten values
      // practically always hit both.
      EXPECT_EQ(d.min, c.lo) << c.line;
      EXPECT_EQ(d.max, c.hi) << c.line;
    }
  }
}

// A scheme needs a stop that parses, and "8\r" does not. "-1" is accepted and wraps to 4294967295.
// A size of 65535 passes while 70000 is refused, even on packet 2 of an otherwise valid text.
TEST(AnyTLSPadding, ValidAndRefusedSchemes) {
  struct Case {
    std::string text;
    bool valid;
    std::uint32_t stop = 0;
  } cases[] = {
      {"", false},
      {"0=30-30", false},
      {"stop=x", false},
      {"stop=8\r\n0=30-30\r\n", false},
      {"stop=-1", true, 4294967295u},
      {"stop=+3", true, 3},
      {"stop=3\n1=65535-65535", true, 3},
      // Sizes that overflow a frame or explode a packet are refused whole.
      {"stop=3\n1=100-9000000000", false},
      {"stop=3\n2=1-70000", false},
      {"stop=3\n1=" + [] {
         // Builds "c,c,...,c" with 65 marks, a list that is refused for its length alone.
         std::string s;
         for (int i = 0; i < 65; ++i) s += (i ? ",c" : "c");
         return s;
       }(),
       false},
      {"stop=3\n" + std::string(20000, 'x') + "=1", false},
  };
  for (const auto& c : cases) {
    auto f = PaddingFactory::New(c.text);
    EXPECT_EQ(static_cast<bool>(f), c.valid) << c.text.substr(0, 40);
    if (f) {
      EXPECT_EQ(f->Stop(), c.stop);
    }
    // A fresh ref for each case. A refused text has to leave the loaded scheme exactly as it was,
    // so that a bad update cannot disturb running sessions.
    PaddingRef ref;
    auto before = ref.Load();
    EXPECT_EQ(UpdatePaddingScheme(c.text, ref), c.valid);
    if (!c.valid) {
      EXPECT_EQ(ref.Load(), before);
    }
  }
}

// Map order is not fixed, so either line order is accepted. Parsing splits at the first "=", skips
// lines without one, trims nothing and lets a later key win: "a=b=c" first gives a the value
// "b=c", then "a=d" replaces it.
TEST(AnyTLSPadding, StringMapText) {
  std::string t = ToBytes({{"v", "2"}, {"x", "y"}});
  EXPECT_TRUE(t == "v=2\nx=y" || t == "x=y\nv=2") << t;
  EXPECT_EQ(ToBytes({}), "");
  EXPECT_EQ(StringMapFromBytes("a=b=c\nnoequals\na=d"), (StringMap{{"a", "d"}}));
  EXPECT_EQ(StringMapFromBytes("a=b=c"), (StringMap{{"a", "b=c"}}));
  EXPECT_EQ(StringMapFromBytes("=v\n k = w\r"), (StringMap{{"", "v"}, {" k ", " w\r"}}));
}

// The header is one command byte, a four-byte stream id and a two-byte length, both big-endian,
// seven bytes in all.
TEST(AnyTLSFrame, HeaderRoundTrip) {
  std::array<std::byte, kHeaderSize> b;
  EncodeHeader({cmdPSH, 0x01020304, 0xfffe}, b.data());
  const std::uint8_t want[] = {2, 1, 2, 3, 4, 0xff, 0xfe};
  EXPECT_EQ(std::memcmp(b.data(), want, 7), 0);
  FrameHeader h = ParseHeader(b);
  EXPECT_EQ(h.cmd, cmdPSH);
  EXPECT_EQ(h.sid, 0x01020304u);
  EXPECT_EQ(h.length, 0xfffe);
}

// The preface is the 32-byte hash, a two-byte padding length and that many zero bytes. The default
// scheme draws 30 (0x1e) for packet 0, so the total is 32 + 2 + 30 = 64.
TEST(AnyTLSFrame, PrefaceOfTheDefaultSchemeAndClamped) {
  auto hash = PasswordSha256("pw");
  auto f = PaddingFactory::New(kDefaultPaddingScheme);
  std::vector<std::byte> p = BuildPreface(hash, *f);
  ASSERT_EQ(p.size(), 64u);
  EXPECT_EQ(std::memcmp(p.data(), hash.data(), 32), 0);
  EXPECT_EQ(p[32], std::byte{0});
  EXPECT_EQ(p[33], std::byte{0x1e});
  for (std::size_t i = 34; i < 64; ++i) EXPECT_EQ(p[i], std::byte{0});
  // The whole preface has to fit the server's first read.
  EXPECT_EQ(BuildPreface(hash, *PaddingFactory::New("stop=1\n0=60000-60000")).size(), 16384u);
  // Only the first size of packet 0 counts: "c" stands for no padding and the 30-30 behind it is
  // not used, which leaves 32 + 2 = 34, the same as with no line for packet 0.
  EXPECT_EQ(BuildPreface(hash, *PaddingFactory::New("stop=1\n0=c,30-30")).size(), 34u);
  EXPECT_EQ(BuildPreface(hash, *PaddingFactory::New("stop=1")).size(), 34u);
}

// Reads the next write of a client session from the raw end.
std::vector<std::byte> NextRecord(net::Conn& raw) {
  std::vector<std::byte> b(1 << 17);
  IoResult r = RunTask(raw.Read(b));
  b.resize(r.value());
  return b;
}

std::shared_ptr<PaddingRef> Scheme(std::string_view text) {
  auto ref = std::make_shared<PaddingRef>();
  EXPECT_TRUE(UpdatePaddingScheme(text, *ref));
  return ref;
}

// Follows one client session through packets 1 to 4 and checks the record sizes its scheme
// dictates. The packet counter moves with each write, so the order of the steps matters.
TEST(AnyTLSSession, FirstWriteCarriesSettingsSynAndDataPaddedToTheDrawnSize) {
  auto [a, raw] = deadline::Pipe();
  auto ref = Scheme("stop=4\n1=200-200\n2=200-200\n3=9-9,500-500");
  SessionPtr s = Session::NewClient(a, ref);
  s->Run();
  auto st = RunTask(s->OpenStream());
  ASSERT_FALSE(st.err());
  // Nothing leaves before the first data.
  (void)raw->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
  EXPECT_EQ(NextRecord(*raw).size(), 0u);
  (void)raw->SetReadDeadline({});

  std::string payload(20, 'x');
  // The write cannot finish until the raw end reads it, so it runs on a thread that is joined
  // after the record arrives.
  std::thread w([&] { (void)RunTask(st.value()->Write(B(payload))); });
  std::vector<std::byte> rec = NextRecord(*raw);
  w.join();
  ASSERT_EQ(rec.size(), 200u);
  FrameHeader h = ParseHeader(std::span<const std::byte, 7>(rec.data(), 7));
  EXPECT_EQ(h.cmd, cmdSettings);
  std::string settings(reinterpret_cast<const char*>(rec.data() + 7), h.length);
  StringMap m = StringMapFromBytes(settings);
  EXPECT_EQ(m["v"], "2");
  EXPECT_EQ(m["client"], "ostrel/1.10.0");
  EXPECT_EQ(m["padding-md5"], ref->Load()->Md5());
  // Walks the record frame by frame: settings, SYN, then PSH with 20 bytes. A waste frame fills
  // what is left, and its own seven-byte header counts towards the 200.
  std::size_t off = 7 + h.length;
  h = ParseHeader(std::span<const std::byte, 7>(rec.data() + off, 7));
  EXPECT_EQ(h.cmd, cmdSYN);
  EXPECT_EQ(h.sid, 1u);
  off += 7;
  h = ParseHeader(std::span<const std::byte, 7>(rec.data() + off, 7));
  EXPECT_EQ(h.cmd, cmdPSH);
  EXPECT_EQ(h.length, 20);
  off += 7 + 20;
  h = ParseHeader(std::span<const std::byte, 7>(rec.data() + off, 7));
  EXPECT_EQ(h.cmd, cmdWaste);
  EXPECT_EQ(h.sid, 0u);
  EXPECT_EQ(off + 7 + h.length, 200u);

  // Packet 2: 500 bytes and a size of 200: a 200-byte and a 307-byte record.
  std::string big(500, 'y');
  std::thread w2([&] { (void)RunTask(st.value()->Write(B(big))); });
  EXPECT_EQ(NextRecord(*raw).size(), 200u);
  EXPECT_EQ(NextRecord(*raw).size(), 307u);
  w2.join();
  // Packet 3: a lone 7-byte frame is sent short, then a pure padding record.
  std::thread w3([&] { (void)RunTask(st.value()->Write({})); });
  EXPECT_EQ(NextRecord(*raw).size(), 7u);
  EXPECT_EQ(NextRecord(*raw).size(), 507u);
  w3.join();
  // Packet 4 reaches the stop: unshaped from here on.
  std::thread w4([&] { (void)RunTask(st.value()->Write(B("abc"))); });
  // Three bytes of data behind a seven-byte header, with no padding added.
  EXPECT_EQ(NextRecord(*raw).size(), 10u);
  w4.join();
  s->Close();
}

// A client and a server session over an in-memory connection; the server
// echoes every stream.
struct Pair {
  SessionPtr client, server;
  std::shared_ptr<PaddingRef> clientRef = std::make_shared<PaddingRef>();
  std::shared_ptr<PaddingRef> serverRef = std::make_shared<PaddingRef>();
  std::atomic<int> accepted{0};

  // Reports success before the first read, which is what lets a version 2 client see its stream
  // acknowledged. Bytes that arrive together with an error are echoed before the loop ends.
  static Task<void> Echo(StreamPtr s) {
    co_await s->HandshakeSuccess();
    std::vector<std::byte> b(70000);
    for (;;) {
      IoResult r = co_await s->Read(b);
      if (r.value()) {
        IoResult w = co_await s->Write(std::span(b.data(), r.value()));
        if (w.err()) break;
      }
      if (r.err()) break;
    }
    s->Close();
  }

  // The server's scheme is set before either session exists, while the client starts from whatever
  // a new PaddingRef holds. The server is spawned before the client runs, so a reader is there for
  // its first record. The accept callback holds this, so the Pair has to outlive the server's
  // accepts.
  explicit Pair(std::string_view serverScheme = kDefaultPaddingScheme) {
    EXPECT_TRUE(UpdatePaddingScheme(serverScheme, *serverRef));
    auto [a, b] = deadline::Pipe();
    client = Session::NewClient(a, clientRef);
    server = Session::NewServer(b, serverRef, [this](StreamPtr s) {
      ++accepted;
      rt::Spawn(rt::NewStrand(), Echo(std::move(s)), "echo");
    });
    rt::Spawn(rt::NewStrand(), Serve(server), "server");
    client->Run();
  }
  static Task<void> Serve(SessionPtr s) {
    co_await s->Serve();
    s->Close();
  }
  ~Pair() {
    client->Close();
    server->Close();
  }
};

// The coroutine owns a share of the data, so the span given to Write stays valid while the write
// is suspended, even if the reader has already returned.
Task<void> WriteAll(StreamPtr s, std::shared_ptr<const std::string> data) { co_await s->Write(B(*data)); }

// Writes data while reading its echo: the pipes are synchronous, so a writer
// that does not read would stall its own echo.
Task<std::string> Exchange(StreamPtr s, std::string data) {
  std::string got;
  std::vector<std::byte> b(1 << 16);
  rt::Spawn(rt::NewStrand(), WriteAll(s, std::make_shared<const std::string>(data)), "writer");
  // Stops as soon as as many bytes came back as were sent, so surplus bytes would go unnoticed and
  // empty data returns at once. On a read error the text is appended to the result, which makes
  // the caller's comparison fail with the reason in view.
  while (got.size() < data.size()) {
    IoResult r = co_await s->Read(b);
    got.append(reinterpret_cast<const char*>(b.data()), r.value());
    if (r.err()) co_return got + " read: " + r.err().Text();
  }
  co_return got;
}

TEST(AnyTLSSession, WritesAboveTheFrameLimitArriveIntact) {
  Pair p;
  auto st = RunTask(p.client->OpenStream());
  ASSERT_FALSE(st.err());
  // 200000 bytes are 3 * 65535 + 3395, so at least four frames are needed. The i / 65535 term
  // shifts the pattern by one in each such stretch, so swapped or repeated frames show up.
  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 65535);
  EXPECT_EQ(RunTask(Exchange(st.value(), data)), data);
}

// The client's digest does not match the server's scheme, so the server sends its own. That frame
// travels ahead of the echo on the same connection, so once "hello" is back the client must
// already have stored it.
TEST(AnyTLSSession, ServerPushesItsSchemeAndAcknowledgesStreams) {
  std::string pushed = "stop=2\n0=40-40\n1=300-300";
  Pair p(pushed);
  auto st = RunTask(p.client->OpenStream());
  ASSERT_FALSE(st.err());
  EXPECT_EQ(RunTask(Exchange(st.value(), "hello")), "hello");
  EXPECT_EQ(p.clientRef->Load()->RawScheme(), pushed);
  EXPECT_EQ(p.client->PeerVersion(), 2);
  // A second stream on the version-2 session is acknowledged in time.
  auto st2 = RunTask(p.client->OpenStream());
  ASSERT_FALSE(st2.err());
  EXPECT_EQ(RunTask(Exchange(st2.value(), "again")), "again");
  EXPECT_EQ(p.accepted.load(), 2);
  // Close twice: the second is harmless and the pipe stays closed.
  st.value()->Close();
  st.value()->Close();
  EXPECT_TRUE(RunTask(st.value()->Write(B("x"))).err().Is(errors::ClosedPipe()));
  p.client->Close();
  p.client->Close();
  EXPECT_TRUE(p.client->IsClosed());
}

// An exchange comes first, so the stream is known to be live on both sides before the server
// closes.
TEST(AnyTLSSession, ADeadSessionEndsItsStreamsWithTheClosedConnectionError) {
  Pair p;
  auto st = RunTask(p.client->OpenStream());
  ASSERT_FALSE(st.err());
  EXPECT_EQ(RunTask(Exchange(st.value(), "x")), "x");
  // The server session closes: its streams end, and so do the client's.
  p.server->Close();
  std::vector<std::byte> b(16);
  IoResult r = RunTask(st.value()->Read(b));
  EXPECT_EQ(r.value(), 0u);
  EXPECT_TRUE(r.err().Is(errors::NetClosed())) << r.err().Text();
  IoResult w = RunTask(st.value()->Write(B("z")));
  EXPECT_TRUE(w.err());
}

// A deadline in the past fails the write at once, and an empty time point clears a deadline. The
// later exchange shows that an expired deadline does not spoil the stream.
TEST(AnyTLSSession, StreamDeadlines) {
  Pair p;
  auto st = RunTask(p.client->OpenStream());
  ASSERT_FALSE(st.err());
  StreamPtr s = st.value();
  (void)s->SetWriteDeadline(Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(RunTask(s->Write(B("a"))).err().Is(errors::DeadlineExceeded()));
  (void)s->SetWriteDeadline({});
  (void)s->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
  auto t0 = Clock::now();
  std::vector<std::byte> b(16);
  IoResult r = RunTask(s->Read(b));
  EXPECT_TRUE(r.err().Is(errors::DeadlineExceeded())) << r.err().Text();
  // The clock starts after the deadline was set, so slightly less than 50 ms may be measured; 40
  // leaves room for that.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(40));
  (void)s->SetReadDeadline({});
  EXPECT_EQ(RunTask(Exchange(s, "after")), "after");
  s->Close();
  EXPECT_TRUE(s->SetReadDeadline(Clock::now()).Is(errors::ClosedPipe()));
}


// The length field has 16 bits, so data must not exceed 65535 bytes.
std::string Frame(std::uint8_t cmd, std::uint32_t sid, std::string_view data = {}) {
  std::string out(kHeaderSize, '\0');
  EncodeHeader({cmd, sid, static_cast<std::uint16_t>(data.size())}, reinterpret_cast<std::byte*>(out.data()));
  return out += data;
}

// Everything a peer sends, as "cmd:sid:data" items: up to `expected` items
// however slowly they come, then whatever else follows within 100 ms.
std::vector<std::string> Frames(net::Conn& raw, std::size_t expected = 0) {
  std::string all;
  std::vector<std::string> out;
  auto parse = [&] {
    while (all.size() >= kHeaderSize) {
      FrameHeader h = ParseHeader(std::span<const std::byte, kHeaderSize>(reinterpret_cast<const std::byte*>(all.data()), kHeaderSize));
      // An incomplete frame stays in the buffer until a later read brings the rest.
      if (all.size() < kHeaderSize + h.length) break;
      out.push_back(std::to_string(h.cmd) + ":" + std::to_string(h.sid) + ":" + all.substr(kHeaderSize, h.length));
      all.erase(0, kHeaderSize + h.length);
    }
  };
  for (;;) {
    const auto quiet = out.size() < expected ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(100);
    (void)raw.SetReadDeadline(Clock::now() + quiet);
    std::vector<std::byte> b(1 << 16);
    IoResult r = RunTask(raw.Read(b));
    all.append(reinterpret_cast<const char*>(b.data()), r.value());
    parse();
    if (r.err()) break;
  }
  // Leftover bytes become an item of their own, so a truncated frame fails the comparison instead
  // of vanishing.
  if (!all.empty()) out.push_back("partial:" + std::to_string(all.size()));
  return out;
}

// Feeds raw client frames to a server session and compares everything it answers. Items begin with
// the numeric command, so "10:0:v=2" is the server's settings on stream 0. In the SYNACK case the
// second SYN for stream 1, the frames for unknown stream 9 and the unknown command 42 all go
// unanswered.
TEST(AnyTLSSession, ServerAnswers) {
  auto ref = std::make_shared<PaddingRef>();
  std::string md5 = ref->Load()->Md5();
  std::string scheme(kDefaultPaddingScheme);
  // The explicit length of 7 keeps the zero bytes, at which a plain C string would end.
  std::string addr = std::string("\x01\x7f\x00\x00\x01\x00\x50", 7);
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"SYN before settings", Frame(cmdSYN, 1), {"5:0:client did not send its settings"}},
      {"empty alert and settings do not count", Frame(cmdAlert, 0) + Frame(cmdSettings, 0) + Frame(cmdSYN, 1),
       {"5:0:client did not send its settings"}},
      {"same scheme, version 2", Frame(cmdSettings, 0, "v=2\npadding-md5=" + md5), {"10:0:v=2"}},
      {"other scheme", Frame(cmdSettings, 0, "v=2\npadding-md5=0"), {"6:0:" + scheme, "10:0:v=2"}},
      {"no digest, version 1", Frame(cmdSettings, 0, "v=1"), {"6:0:" + scheme}},
      {"version 1 gets no SYNACK", Frame(cmdSettings, 0, "v=1\npadding-md5=" + md5) + Frame(cmdSYN, 1) +
       Frame(cmdPSH, 1, addr), {}},
      {"version 2 gets a SYNACK", Frame(cmdSettings, 0, "v=2\npadding-md5=" + md5) + Frame(cmdSYN, 1) +
       Frame(cmdSYN, 1) + Frame(cmdPSH, 1, addr) + Frame(cmdPSH, 9, "lost") + Frame(cmdFIN, 9) + Frame(42, 0),
       {"10:0:v=2", "7:1:"}},
      {"heart request", Frame(cmdSettings, 0, "v=2\npadding-md5=" + md5) + Frame(cmdHeartRequest, 7),
       {"10:0:v=2", "9:7:"}},
  };
  for (const auto& c : cases) {
    auto [a, raw] = deadline::Pipe();
    std::atomic<int> opened{0};
    SessionPtr s = Session::NewServer(a, ref, [&opened](StreamPtr st) {
      ++opened;
      rt::Spawn(rt::NewStrand(), [](StreamPtr st) -> Task<void> { co_await st->HandshakeSuccess(); }(st), "report");
    });
    // The server has to be reading before the input is written, or the synchronous pipe would hold
    // up the write.
    rt::Spawn(rt::NewStrand(), Pair::Serve(s), "server");
    (void)RunTask(raw->Write(B(c.in)));
    // Passing the expected count allows slow answers up to five seconds each, while a case that
    // expects none waits only 100 ms.
    EXPECT_EQ(Frames(*raw, c.out.size()), c.out) << c.name;
    EXPECT_LE(opened.load(), 1) << c.name;
    s->Close();
  }
}

// The first stream opens before the client knows the peer's version. Once version 2 is known, a
// further stream has to be acknowledged in time, and the missing answer closes the whole session.
TEST(AnyTLSSession, AReusedSessionWithoutSynAckIsClosed) {
  auto [a, raw] = deadline::Pipe();
  auto ref = Scheme("stop=1");
  SessionPtr s = Session::NewClient(a, ref);
  s->Run();
  auto st = RunTask(s->OpenStream());
  ASSERT_FALSE(st.err());
  std::thread w([&] { (void)RunTask(st.value()->Write(B("x"))); });
  Frames(*raw);
  w.join();
  // The server speaks version 2 but never acknowledges.
  (void)RunTask(raw->Write(B(Frame(cmdServerSettings, 0, "v=2"))));
  // The settings are handled on another strand, so the version is polled for up to 100 * 5 = 500
  // ms.
  for (int i = 0; i < 100 && s->PeerVersion() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(s->PeerVersion(), 2);
  // Reads whatever the second stream sends, so that the client is not held up by an unread pipe.
  // The session must still be open afterwards, which shows that it is the later timeout that
  // closes it.
  std::thread drain([&] { Frames(*raw); });
  auto st2 = RunTask(s->OpenStream());
  ASSERT_FALSE(st2.err());
  drain.join();
  EXPECT_FALSE(s->IsClosed());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return s->IsClosed(); }, std::chrono::milliseconds(3300)));
}

// A pool whose sessions go to server sessions over in-memory connections.
struct PoolFixture {
  std::shared_ptr<PaddingRef> ref = std::make_shared<PaddingRef>();
  std::shared_ptr<PaddingRef> serverRef = std::make_shared<PaddingRef>();
  std::atomic<int> dials{0};
  SessionPoolPtr pool;
  std::mutex mu;
  std::vector<SessionPtr> servers;

  static Task<void> Serve(SessionPtr s) {
    co_await s->Serve();
    s->Close();
  }
  // Takes the seven bytes of kIPv4Dest off the front before echoing, so a caller gets back only
  // its own data. It loops because one read may return fewer bytes than asked for.
  static Task<void> ReadAddrThenEcho(StreamPtr s) {
    std::array<std::byte, 7> addr;
    std::size_t got = 0;
    while (got < addr.size()) {
      IoResult r = co_await s->Read(std::span(addr).subspan(got));
      got += r.value();
      if (r.err()) co_return;
    }
    co_await Pair::Echo(std::move(s));
  }
  // Stands in for a network dial: one pipe end goes to the pool and the other to a new server
  // session. Pool tests dial from several threads, so the count is atomic and the list is guarded
  // by mu. The list keeps the servers reachable for the destructor.
  Task<errors::Result<net::ConnPtr>> Dial(ContextPtr) {
    ++dials;
    auto [a, b] = deadline::Pipe();
    SessionPtr srv = Session::NewServer(b, serverRef, [](StreamPtr s) {
      rt::Spawn(rt::NewStrand(), ReadAddrThenEcho(std::move(s)), "echo");
    });
    {
      std::lock_guard g(mu);
      servers.push_back(srv);
    }
    rt::Spawn(rt::NewStrand(), Serve(srv), "server");
    co_return errors::Result<net::ConnPtr>(a, {});
  }
  PoolFixture(PoolOptions o = {}) {
    pool = SessionPool::New([this](ContextPtr c) { return Dial(std::move(c)); }, ref, o);
  }
  // The pool closes first because the loop walks the servers without taking mu, so no dial may
  // still be adding to them.
  ~PoolFixture() {
    pool->Close();
    for (auto& s : servers) s->Close();
  }
};

const std::vector<std::uint8_t> kIPv4Dest = {1, 127, 0, 0, 1, 0, 80};

// The cast is unchecked and relies on CreateProxy handing out a Stream. Closing that stream
// returns its session to the pool for the next connection.
Task<std::string> OneConnection(SessionPoolPtr pool, std::string data) {
  auto c = co_await pool->CreateProxy(Context::Background(), kIPv4Dest);
  if (c.err()) co_return "proxy: " + c.err().Text();
  auto s = std::static_pointer_cast<Stream>(c.value());
  std::string got = co_await Exchange(s, data);
  c.value()->Close();
  co_return got;
}

TEST(AnyTLSPool, SequentialConnectionsReuseOneSession) {
  PoolFixture f;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(RunTask(OneConnection(f.pool, "n" + std::to_string(i))), "n" + std::to_string(i));
  EXPECT_EQ(f.dials.load(), 1);
  EXPECT_EQ(f.pool->IdleCount(), 1u);
}

// Each connection sends its own text, such as "c1-7", so data that crossed between streams would
// fail the comparison.
TEST(AnyTLSPool, ConcurrentConnectionsReuseIdleSessions) {
  PoolFixture f;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 20; ++i)
      ts.emplace_back([&, i] {
        std::string d = "c" + std::to_string(round) + "-" + std::to_string(i);
        if (RunTask(OneConnection(f.pool, d)) == d) ++ok;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 20);
  }
  // Never more sessions than connections at once; later rounds reuse them.
  EXPECT_LE(f.dials.load(), 20);
  // Equality means that no dialled session was dropped along the way.
  EXPECT_EQ(f.pool->SessionCount(), static_cast<std::size_t>(f.dials.load()));
}

TEST(AnyTLSPool, NewestIdleSessionFirstAndCleanupKeepsTheMinimum) {
  PoolOptions o;
  o.MinIdleSession = 1;
  PoolFixture f(o);
  // Three sessions at once, all returned.
  std::vector<net::ConnPtr> open;
  // All three stay open until the last is made, so none can reuse another's session and three
  // dials are needed.
  for (int i = 0; i < 3; ++i) open.push_back(RunTask(f.pool->CreateProxy(Context::Background(), kIPv4Dest)).value());
  for (auto& c : open) c->Close();
  EXPECT_EQ(f.pool->IdleCount(), 3u);
  auto c = RunTask(f.pool->CreateProxy(Context::Background(), kIPv4Dest));
  ASSERT_FALSE(c.err());
  // Taking one leaves the two older ones.
  EXPECT_EQ(f.pool->IdleCount(), 2u);
  c.value()->Close();
  // A cutoff one second ahead makes all three idle sessions count as expired, so only
  // MinIdleSession = 1 keeps one of them.
  f.pool->IdleCleanupExpTime(Clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(f.pool->IdleCount(), 1u);
  EXPECT_EQ(f.pool->SessionCount(), 1u);
  // Still three, so the fourth connection was served by an idle session.
  EXPECT_EQ(f.dials.load(), 3);
}

// Durations of five seconds or less, including unset, fall back to 30 seconds, while six is kept.
// A closed pool drops its sessions and refuses new connections without dialling, so the count
// stays at 1.
TEST(AnyTLSPool, IdleDurationsAndClose) {
  EXPECT_EQ(EffectiveIdleDuration({}), std::chrono::seconds(30));
  EXPECT_EQ(EffectiveIdleDuration(std::chrono::seconds(5)), std::chrono::seconds(30));
  EXPECT_EQ(EffectiveIdleDuration(std::chrono::seconds(6)), std::chrono::seconds(6));
  PoolFixture f;
  EXPECT_EQ(RunTask(OneConnection(f.pool, "a")), "a");
  f.pool->Close();
  EXPECT_EQ(f.pool->SessionCount(), 0u);
  auto c = RunTask(f.pool->CreateProxy(Context::Background(), kIPv4Dest));
  EXPECT_TRUE(c.err().Is(errors::ClosedPipe()));
  EXPECT_EQ(f.dials.load(), 1);
}

}  // namespace
}  // namespace ostrel::transport::anytls
