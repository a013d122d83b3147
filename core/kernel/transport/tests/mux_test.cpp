/*
 * Tests the stream multiplexer at two levels: the bytes of its frame headers, then whole sessions.
 * Most session tests join a client and a server over the two ends of a deadline::Pipe; the last
 * one dials a Go program over TCP. On the client side Many spawns CountOne per stream, which runs
 * OneStream, which spawns SendAll to write while it reads the echo itself. On the server side
 * Serve accepts streams and spawns EchoStream for each. RunTask carries a coroutine's result back
 * to the test thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/queue/wait_group.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/mux/mux.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/wait.hpp"

#include <filesystem>
#include <fstream>

namespace ostrel::transport::mux {
namespace {

using testing::RunTask;

// The span points into s without a copy, so the text must outlive any coroutine that reads it.
// String literals do, and SendAll keeps its body in its own frame.
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The first table pins the byte order. smux is little-endian with the length ahead of the stream
// ID: length 0x0506 goes out as 06 05, then ID 0x01020304 as 04 03 02 01. yamux is big-endian,
// with two flag bytes and a four-byte length, 12 bytes in all.
TEST(MuxFrames, HeadersOfEachProtocol) {
  struct Case {
    Protocol p;
    FrameHeader h;
    std::string bytes;
  } cases[] = {
      {Protocol::SmuxV1, {1, 2, 0, 0x01020304, 0x0506}, std::string("\x01\x02\x06\x05\x04\x03\x02\x01", 8)},
      {Protocol::SmuxV2, {2, 4, 0, 3, 8}, std::string("\x02\x04\x08\x00\x03\x00\x00\x00", 8)},
      {Protocol::Yamux, {0, 1, 0x0001, 5, 0x40000}, std::string("\x00\x01\x00\x01\x00\x00\x00\x05\x00\x04\x00\x00", 12)},
  };
  for (const auto& c : cases) {
    std::array<std::byte, 12> out;
    std::size_t n = EncodeFrameHeader(c.p, c.h, out.data());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), n), c.bytes);
    FrameHeader back;
    // One byte less than a header gives 0, which asks for more input. That differs from the -1 of
    // a header that can never become valid.
    EXPECT_EQ(ParseFrameHeader(c.p, std::span(out.data(), n - 1), back), 0);
    ASSERT_EQ(ParseFrameHeader(c.p, std::span(out.data(), n), back), static_cast<int>(n));
    EXPECT_EQ(back.type, c.h.type);
    EXPECT_EQ(back.sid, c.h.sid);
    EXPECT_EQ(back.length, c.h.length);
    EXPECT_EQ(back.flags, c.h.flags);
  }
  // Wrong versions, unknown commands, a window update of another size.
  struct Bad {
    Protocol p;
    std::string bytes;
  } bad[] = {
      {Protocol::SmuxV1, std::string("\x02\x02\x00\x00\x01\x00\x00\x00", 8)},
      {Protocol::SmuxV1, std::string("\x01\x04\x08\x00\x01\x00\x00\x00", 8)},
      {Protocol::SmuxV2, std::string("\x02\x04\x04\x00\x01\x00\x00\x00", 8)},
      {Protocol::SmuxV2, std::string("\x02\x05\x00\x00\x01\x00\x00\x00", 8)},
      {Protocol::Yamux, std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12)},
      {Protocol::Yamux, std::string("\x00\x04\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12)},
      {Protocol::Yamux, std::string("\x00\x00\x00\x00\x00\x00\x00\x01\x7f\x00\x00\x00", 12)},
  };
  for (const auto& b : bad) {
    FrameHeader h;
    // The third row is the window update accepted above, but with length 4 in place of 8. The last
    // is a yamux data frame announcing 0x7f000000 bytes, refused from its header alone.
    EXPECT_EQ(ParseFrameHeader(b.p, B(b.bytes), h), -1) << static_cast<int>(b.p);
  }
}

Task<void> EchoStream(StreamPtr st) {
  co_await testing::EchoUntilEnd(*st, 8192);
  (void)st->CloseWrite();
  // Ending the write side lets a client that reads until the end leave its loop.
  st->Close();
}

// Runs until Accept fails, so closing the session is what ends this coroutine. Every stream gets
// its own strand, so a slow echo does not hold up the next Accept.
Task<void> Serve(SessionPtr s) {
  for (;;) {
    AcceptStreamResult a = co_await s->Accept();
    if (a.err) co_return;
    rt::Spawn(rt::NewStrand(), EchoStream(a.stream), "test.echo");
  }
}

// halfClose: end our direction once the body is written. Go's smux v2 stops
// writing (EOF) once our FIN is in, since it expects no window update after
// it, so against that peer the reader closes after the whole echo instead.
Task<void> SendAll(StreamPtr st, std::string body, bool halfClose) {
  // The write reads straight from body, so body is taken by value and lives in this frame until
  // the write is done. After a failed write the half-close is skipped.
  IoResult w = co_await st->Write(B(body));
  if (!w.err() && halfClose) (void)st->CloseWrite();
}

// Returns true only if the echo equals what was sent. The writer has to be a separate coroutine:
// with a body larger than the windows, a writer that nobody reads for would wait forever.
Task<bool> OneStream(SessionPtr s, std::size_t size, bool halfClose = true) {
  auto [st, err] = s->Open();
  if (err) co_return false;
  std::string body(size, '\0');
  // The size shifts the pattern, so bytes delivered to the wrong stream are noticed. In Many,
  // streams 0, 1 and 2 have sizes 1, 5012 and 10023 and start with bytes 1, 148 and 39.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31 + size);
  rt::Spawn(rt::NewStrand(), SendAll(st, body, halfClose), "test.send");
  std::string got;
  std::vector<std::byte> buf(5000);
  for (;;) {
    IoResult r = co_await st->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.value());
    // Bytes that arrive together with an error are already appended. With a half-close the loop
    // runs to the end of the stream, so surplus bytes would show; without one it stops at size
    // bytes.
    if (r.err() || (!halfClose && got.size() >= size)) break;
  }
  st->Close();
  co_return got == body;
}

Task<void> CountOne(SessionPtr s, std::size_t size, bool halfClose, std::shared_ptr<std::atomic<int>> ok,
                    std::shared_ptr<queue::WaitGroup> wg) {
  bool good = co_await OneStream(s, size, halfClose);
  if (good) ++*ok;
  // Done comes after the count, so Many sees every success once its wait returns. It also runs for
  // a failed stream, or that wait would never end.
  wg->Done();
}

Task<int> Many(SessionPtr s, int n, bool halfClose = true) {
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto wg = std::make_shared<queue::WaitGroup>();
  for (int i = 0; i < n; ++i) {
    // Counted before the spawn, so the group cannot reach zero while streams are still to be
    // started. Sizes run from 1 byte to 99 * 5011 + 1 = 496090.
    wg->Add(1);
    rt::Spawn(rt::NewStrand(), CountOne(s, static_cast<std::size_t>(i) * 5011 + 1, halfClose, ok, wg), "test.stream");
  }
  co_await wg->AsyncWait();
  co_return ok->load();
}

const char* Name(Protocol p) { return p == Protocol::SmuxV1 ? "smux v1" : p == Protocol::SmuxV2 ? "smux v2" : "yamux"; }

TEST(Mux, HundredConcurrentStreamsToTheServerHalf) {
  for (Protocol p : {Protocol::SmuxV1, Protocol::SmuxV2, Protocol::Yamux}) {
    auto [a, b] = deadline::Pipe();
    Options co, so;
    co.protocol = so.protocol = p;
    so.client = false;
    SessionPtr client = NewSession(a, co), server = NewSession(b, so);
    rt::Spawn(rt::NewStrand(), Serve(server), "test.serve");
    EXPECT_EQ(RunTask(Many(client, 100)), 100) << Name(p);
    // One stream far larger than any window.
    EXPECT_TRUE(RunTask(OneStream(client, 8 << 20))) << Name(p);
    client->Close();
    server->Close();
  }
}

TEST(Mux, ASessionThatEndsEndsItsStreams) {
  for (Protocol p : {Protocol::SmuxV2, Protocol::Yamux}) {
    auto [a, b] = deadline::Pipe();
    Options co, so;
    co.protocol = so.protocol = p;
    so.client = false;
    SessionPtr client = NewSession(a, co), server = NewSession(b, so);
    auto [st, err] = client->Open();
    ASSERT_FALSE(err);
    (void)RunTask(st->Write(B("hi")));
    AcceptStreamResult acc = RunTask(server->Accept());
    ASSERT_FALSE(acc.err);
    // Closes the pipe beneath the sessions, not a session, so both have to notice the loss
    // themselves.
    b->Close();
    std::array<std::byte, 8> buf;
    // The server wrote nothing, so this read can only finish through the session's end.
    EXPECT_TRUE(RunTask(st->Read(buf)).err()) << Name(p);
    // The stream may fail shortly before the session reports itself closed, so a failing write is
    // accepted as well.
    EXPECT_TRUE(client->IsClosed() || RunTask(st->Write(B("x"))).err());
    EXPECT_TRUE(RunTask(server->Accept()).err);
    client->Close();
  }
}

// Takes what the peer sends and never answers; a read of zero bytes ends it.
Task<void> Drain(net::ConnPtr c) {
  std::array<std::byte, 256> buf;
  while ((co_await c->Read(buf)).value() > 0) {
  }
}

// smux keep-alive: two sessions that both send NOPs outlive the timeout; a
// session whose peer reads but never writes fails once it passes.
TEST(Mux, KeepAliveKeepsQuietSessionsAndEndsSilentPeers) {
  for (Protocol p : {Protocol::SmuxV1, Protocol::SmuxV2}) {
    Options o;
    o.protocol = p;
    // About ten intervals fit into one timeout, so a few late NOPs do not end the healthy pair.
    o.keepAliveInterval = std::chrono::milliseconds(100);
    o.keepAliveTimeout = std::chrono::milliseconds(1000);
    auto [a, b] = deadline::Pipe();
    Options so = o;
    so.client = false;
    SessionPtr client = NewSession(a, o), server = NewSession(b, so);
    auto [c, d] = deadline::Pipe();
    // With its NOPs being read, the missing answer is the only thing that can end the lonely
    // session.
    rt::Spawn(rt::NewStrand(), Drain(d), "test.drain");
    SessionPtr lonely = NewSession(c, o);
    // The pair started first, so its own first check has passed by the time
    // the silent peer's ends that one.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return lonely->IsClosed(); })) << Name(p);
    EXPECT_FALSE(client->IsClosed()) << Name(p);
    EXPECT_FALSE(server->IsClosed()) << Name(p);
    EXPECT_TRUE(lonely->IsClosed()) << Name(p);
    client->Close();
    server->Close();
    lonely->Close();
    d->Close();
  }
}

TEST(Mux, GarbageEndsTheSession) {
  for (Protocol p : {Protocol::SmuxV1, Protocol::SmuxV2, Protocol::Yamux}) {
    auto [a, b] = deadline::Pipe();
    Options so;
    so.protocol = p;
    so.client = false;
    SessionPtr server = NewSession(b, so);
    // The first byte, 'G' (0x47), is no version of any of the three protocols. The write's result
    // is not awaited, as the session may end before taking all 18 bytes.
    auto w = asio::co_spawn(rt::NewStrand(), a->Write(B("GET / HTTP/1.1\r\n\r\n")), asio::use_future);
    EXPECT_TRUE(RunTask(server->Accept()).err) << Name(p);
    EXPECT_TRUE(server->IsClosed());
    a->Close();
  }
}

// An echo server on Debian's Go smux and yamux packages, built by the test.
constexpr const char* kGoEcho = R"(package main

import (
	"io"
	"net"
	"os"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
)

type session interface{ Accept() (net.Conn, error) }
type smuxSession struct{ s *smux.Session }

func (s smuxSession) Accept() (net.Conn, error) { return s.s.AcceptStream() }

func main() {
	proto := os.Args[1]
	ln, err := net.Listen("tcp", "127.0.0.1:"+os.Args[2])
	if err != nil {
		panic(err)
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func(c net.Conn) {
			var s session
			if proto == "yamux" {
				y, err := yamux.Server(c, nil)
				if err != nil {
					return
				}
				s = y
			} else {
				cfg := smux.DefaultConfig()
				if proto == "smux2" {
					cfg.Version = 2
				}
				m, err := smux.Server(c, cfg)
				if err != nil {
					return
				}
				s = smuxSession{m}
			}
			for {
				st, err := s.Accept()
				if err != nil {
					return
				}
				go func(st net.Conn) {
					io.Copy(st, st)
					st.Close()
				}(st)
			}
		}(c)
	}
}
)";

Task<net::ConnPtr> DialLocal(int port) {
  net::DialResult d = co_await net::DialTcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  co_return d.value();
}

TEST(Mux, InteroperatesWithGoSmuxAndYamux) {
  if (testsupport::FindProgram("go").empty()) GTEST_SKIP() << "go is not installed (Debian package golang-go)";
  if (!std::filesystem::exists("/usr/share/gocode/src/github.com/xtaci/smux") ||
      !std::filesystem::exists("/usr/share/gocode/src/github.com/hashicorp/yamux"))
    GTEST_SKIP() << "Debian packages golang-github-xtaci-smux-dev and golang-github-hashicorp-yamux-dev are needed";
  std::string dir = testsupport::MakeTempDir("talvane-gomux");
  // The temporary stream closes at the end of this statement, so the source is complete on disk
  // before go build reads it.
  std::ofstream(dir + "/main.go") << kGoEcho;
  // With modules off, Go takes the packages from Debian's GOPATH and needs no download. The build
  // cache lies in dir and is removed with it.
  std::string build = "cd " + dir + " && GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOCACHE=" + dir +
                      "/cache go build -o muxecho main.go >" + dir + "/build.log 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0) << "go build failed, see " << dir << "/build.log";
  struct Case {
    Protocol p;
    const char* arg;
  } cases[] = {{Protocol::SmuxV1, "smux1"}, {Protocol::SmuxV2, "smux2"}, {Protocol::Yamux, "yamux"}};
  for (const auto& c : cases) {
    int port = testsupport::FreePort();
    testsupport::Daemon peer;
    ASSERT_TRUE(peer.Start({dir + "/muxecho", c.arg, std::to_string(port)}, port, dir + "/run.log")) << peer.Error();
    net::ConnPtr tcp = RunTask(DialLocal(port));
    ASSERT_TRUE(tcp);
    Options o;
    o.protocol = c.p;
    SessionPtr s = NewSession(tcp, o);
    // Passed on to both calls below, so with smux v2 the reader stops after the whole echo.
    const bool halfClose = c.p != Protocol::SmuxV2;
    EXPECT_EQ(RunTask(Many(s, 100, halfClose)), 100) << c.arg;
    EXPECT_TRUE(RunTask(OneStream(s, 4 << 20, halfClose))) << c.arg;
    s->Close();
    peer.Stop();
  }
  std::error_code ec;
  // The error code keeps a failed cleanup from throwing. A failed build returns earlier and leaves
  // the directory with its log.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace ostrel::transport::mux
