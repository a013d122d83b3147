// The control interface in process: the route tree over a real socket, the
// frame writer, the constant-time comparison and the server kinds' slots.
#include <gtest/gtest.h>
#include <gperftools/profiler.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/kernel/component/tests/http_peers.hpp"
#include "core/kernel/hub/route/common.hpp"
#include "core/kernel/hub/route/route.hpp"
#include "core/kernel/log/log.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::hub::route {
namespace {

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

class RouteServer : public ::testing::Test {
 protected:
  void SetUp() override { Start(false); }
  void Start(bool debug) {
    port_ = testsupport::FreePort();
    Config c;
    c.Addr = "127.0.0.1:" + std::to_string(port_);
    c.Secret = "k";
    c.IsDebug = debug;
    ReCreateServer(c);
    for (int i = 0; i < 300 && !testpeer::CanConnect(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override { ReCreateServer(Config{}); }
  std::string Curl(const std::string& args) {
    return Shell("curl -s --max-time 5 -H 'Authorization: Bearer k' " + args + " http://127.0.0.1:" +
                 std::to_string(port_));
  }
  int port_ = 0;
};

TEST_F(RouteServer, AnswersOverKeepAliveAndAfterErrors) {
  EXPECT_EQ(Curl("-X PUT --data '{\"a\":1}' -o /dev/null -w '%{http_code}'") , "405");
  EXPECT_EQ(Shell("curl -s --max-time 5 -H 'Authorization: Bearer k' http://127.0.0.1:" + std::to_string(port_) +
                  "/version http://127.0.0.1:" + std::to_string(port_) + "/nothing"),
            "{\"ostrel\":true,\"version\":\"1.10.0\"}\n404 page not found\n");
  EXPECT_EQ(Shell("curl -s --max-time 5 -X PUT -H 'Authorization: Bearer k' --data '{\"a\":1}' -o /dev/null -w "
                  "'%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/storage/k1"),
            "204");
  EXPECT_EQ(Shell("curl -s --max-time 5 -H 'Authorization: Bearer k' http://127.0.0.1:" + std::to_string(port_) +
                  "/proxies/nosuch"),
            "{\"message\":\"Resource not found\"}\n");
}

TEST_F(RouteServer, BodiesByLengthOrChunksWithinTheLimit) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // A chunked body arrives whole; a pipelined second request on the same
  // connection is answered too.
  EXPECT_EQ(Shell("curl -s --max-time 5 -o /dev/null -w '%{http_code}' -X PUT -H 'Authorization: Bearer k' -H "
                  "'Transfer-Encoding: chunked' --data-binary '{\"chunked\":[1,2,3]}' " + base + "/storage/c"),
            "204");
  testsupport::TempDir dir("route-body");
  testpeer::WriteFile(dir.Join("big"), "\"" + std::string(1048577, 'a') + "\"");
  EXPECT_EQ(Shell("curl -s --max-time 5 -o /dev/null -w '%{http_code}' -X PUT -H 'Authorization: Bearer k' "
                  "--data-binary @" + dir.Join("big") + " " + base + "/storage/big"),
            "413");
  EXPECT_EQ(Shell("curl -s --max-time 5 -o /dev/null -w '%{http_code}' -X PUT -H 'Authorization: Bearer k' -H "
                  "'Transfer-Encoding: chunked' --data-binary @" + dir.Join("big") + " " + base + "/storage/big"),
            "413");
  // Without the secret the body is never read: the refusal comes at once.
  EXPECT_EQ(Shell("curl -s --max-time 5 -X PUT --data-binary @" + dir.Join("big") + " " + base + "/storage/big"),
            "{\"message\":\"Unauthorized\"}\n");
  const std::string pipelined =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
      "a=b'Host: x\\r\\nAuthorization: Bearer k\\r\\n'\n"
      "s.sendall(b'GET /version HTTP/1.1\\r\\n'+a+b'\\r\\nGET / HTTP/1.1\\r\\n'+a+b'Connection: close\\r\\n\\r\\n')\n"
      "d=b''\n"
      "while True:\n"
      "  x=s.recv(4096)\n"
      "  if not x: break\n"
      "  d+=x\n"
      "print(d.count(b'HTTP/1.1 200'))\n";
  testpeer::WriteFile(dir.Join("p.py"), pipelined);
  EXPECT_EQ(Shell("timeout 5 /usr/bin/python3 " + dir.Join("p.py") + " " + std::to_string(port_)), "2\n");
}

// Polls pred every 10 ms for up to five seconds.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A stream client that pings, waits for the go file, then leaves with a
// close handshake or by dropping the connection; prints what it saw.
constexpr const char* kLeavingClient = R"(import asyncio, os, sys, time
import websockets
async def main(url, mode, go):
    async with websockets.connect(url, extra_headers={'Authorization': 'Bearer k'}, close_timeout=3) as ws:
        await asyncio.wait_for(await ws.ping(b'hi'), 3)
        print('PONG', flush=True)
        for _ in range(500):
            if os.path.exists(go): break
            await asyncio.sleep(0.01)
        if mode == 'drop':
            ws.transport.abort()
            print('DROPPED')
            return
        await ws.close()
        print('CLOSE', ws.close_code)
asyncio.run(main(*sys.argv[1:]))
)";

TEST_F(RouteServer, StreamsNoticeALeavingClientWhileSilent) {
  testsupport::TempDir dir("route-leave");
  testpeer::WriteFile(dir.Join("c.py"), kLeavingClient);
  struct Case {
    std::string path, mode, printed;
    bool subscribes;  // holds a log subscription while open
  };
  // Every stream waits long enough that only reading the client's frames
  // can notice it leaving; nothing is logged meanwhile.
  const Case cases[] = {
      {"/logs?level=error", "close", "PONG\nCLOSE 1000\n", true},
      {"/logs", "drop", "PONG\nDROPPED\n", true},
      {"/connections?interval=60000", "close", "PONG\nCLOSE 1000\n", false},
      {"/traffic", "close", "PONG\nCLOSE 1000\n", false},
      {"/memory", "drop", "PONG\nDROPPED\n", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " " + k.mode);
    const std::string go = dir.Join("go");
    std::filesystem::remove(go);
    const std::size_t before = log::SubscriberCount();
    std::string printed;
    std::thread client([&] {
      printed = Shell("timeout 20 /usr/bin/python3 " + dir.Join("c.py") + " ws://127.0.0.1:" +
                      std::to_string(port_) + k.path + " " + k.mode + " " + go);
    });
    if (k.subscribes) {
      EXPECT_TRUE(Eventually([&] { return log::SubscriberCount() == before + 1; }));
    }
    testpeer::WriteFile(go, "");
    client.join();
    EXPECT_EQ(printed, k.printed);
    EXPECT_TRUE(Eventually([&] { return log::SubscriberCount() == before; })) << log::SubscriberCount();
  }
}

// A plain HTTP stream client: reads the reply head, waits for the go file,
// then closes its socket or resets it.
constexpr const char* kLeavingChunkedClient = R"(import os, socket, struct, sys, time
port, path, mode, go = sys.argv[1:]
s = socket.create_connection(('127.0.0.1', int(port)))
s.sendall(('GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n\r\n' % path).encode())
head = b''
while b'\r\n\r\n' not in head:
    head += s.recv(4096)
print(head.split(b'\r\n')[0].decode(), 'chunked' in head.decode().lower(), flush=True)
for _ in range(500):
    if os.path.exists(go): break
    time.sleep(0.01)
if mode == 'reset':
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
s.close()
)";

TEST_F(RouteServer, ChunkedStreamsNoticeALeavingClientWhileSilent) {
  testsupport::TempDir dir("route-leave-chunked");
  testpeer::WriteFile(dir.Join("c.py"), kLeavingChunkedClient);
  // Only errors are sent and none is logged: without watching the socket
  // the subscription would live until the next error.
  for (const std::string mode : {"close", "reset"}) {
    SCOPED_TRACE(mode);
    const std::string go = dir.Join("go");
    std::filesystem::remove(go);
    const std::size_t before = log::SubscriberCount();
    std::string printed;
    std::thread client([&] {
      printed = Shell("timeout 20 /usr/bin/python3 " + dir.Join("c.py") + " " + std::to_string(port_) +
                      " /logs?level=error " + mode + " " + go);
    });
    EXPECT_TRUE(Eventually([&] { return log::SubscriberCount() == before + 1; }));
    testpeer::WriteFile(go, "");
    client.join();
    const auto left = std::chrono::steady_clock::now();
    EXPECT_EQ(printed, "HTTP/1.1 200 OK True\n");
    EXPECT_TRUE(Eventually([&] { return log::SubscriberCount() == before; })) << log::SubscriberCount();
    EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(1));
  }
}

class DebugRouteServer : public RouteServer {
 protected:
  void SetUp() override { Start(true); }
};

TEST_F(DebugRouteServer, ProfilerPagesDescribeThisProcess) {
  struct Case {
    std::string path;
    std::string status;
    std::vector<std::string> holds;  // texts the body contains
  };
  const Case cases[] = {
      {"/debug/pprof/", "200", {"heap:", "goroutine:", "profile:"}},
      {"/debug/pprof/heap", "200", {"VmRSS:", "in_use: ", "<malloc version="}},
      {"/debug/pprof/allocs", "200", {"VmHWM:", "mapped: "}},
      {"/debug/pprof/goroutine", "200", {"threads: ", "ms "}},
      {"/debug/pprof/threadcreate", "200", {"threads: "}},
      {"/debug/pprof/profile?seconds=x", "400", {"bad seconds"}},
      {"/debug/pprof/symbol", "200", {"num_symbols: 0"}},
      {"/debug/pprof/mutex", "501", {"not available"}},
      {"/debug/pprof/cmdline", "404", {"Unknown profile"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const std::string got = Shell("curl -s --max-time 5 -H 'Authorization: Bearer k' -w '\\n%{http_code} "
                                  "%header{cache-control}' 'http://127.0.0.1:" + std::to_string(port_) + k.path + "'");
    EXPECT_TRUE(got.ends_with("\n" + k.status + " no-cache, no-store, must-revalidate")) << got;
    for (const auto& h : k.holds) EXPECT_NE(got.find(h), std::string::npos) << h << "\n" << got;
  }
  // A CPU profile in gperftools' format: a header of 64-bit words 0, 3, 0,
  // the period and 0. One runs at a time.
  testsupport::TempDir dir("route-pprof");
  std::string got;
  std::thread first([&] {
    got = Shell("curl -s --max-time 10 -H 'Authorization: Bearer k' -o " + dir.Join("prof") +
                " -w '%{http_code} %{content_type}' 'http://127.0.0.1:" + std::to_string(port_) +
                "/debug/pprof/profile?seconds=2'");
  });
  // The second asks once the first is profiling: this process serves both.
  auto profiling = [] {
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    return state.enabled != 0;
  };
  for (int i = 0; i < 500 && !profiling(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(profiling());
  const std::string busy =
      Shell("curl -s --max-time 5 -H 'Authorization: Bearer k' -w ' %{http_code}' 'http://127.0.0.1:" +
            std::to_string(port_) + "/debug/pprof/profile?seconds=1'");
  // Busy for most of the first one's time, so there are samples to find.
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    volatile std::uint64_t x = 0;
    while (std::chrono::steady_clock::now() < end) x = x + 1;
  }
  first.join();
  EXPECT_EQ(got, "200 application/octet-stream");
  EXPECT_EQ(busy, "Could not enable CPU profiling: cpu profiling already in use\n 500");
  std::ifstream in(dir.Join("prof"), std::ios::binary);
  const std::string prof((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(prof.size(), 40u);
  std::uint64_t words[5];
  std::memcpy(words, prof.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  // Records of (count, depth, pcs...) up to the trailer (0, 1, 0).
  std::uint64_t samples = 0;
  for (std::size_t at = 40; at + 24 <= prof.size();) {
    std::uint64_t rec[2];
    std::memcpy(rec, prof.data() + at, sizeof rec);
    if (rec[0] == 0) break;
    samples += rec[0];
    at += 16 + 8 * rec[1];
  }
  EXPECT_GT(samples, 0u);
  // The same secret guards the profiler as every other route.
  EXPECT_EQ(Shell("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port_) + "/debug/pprof/heap"),
            "{\"message\":\"Unauthorized\"}\n");
}

// One request over a fresh connection, its head lines given as they go on
// the wire; the status code of the answer (0: none).
int RawStatus(int port, const std::string& headLines) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string req = "GET /version HTTP/1.1\r\n" + headLines + "Connection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);  // a short write shows as no answer
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(got.c_str() + 9);
}

// Without a secret the Host value decides whether a page may drive the
// kernel: the whole value is read, not its first address.
TEST(RouteHost, TheWholeHostValueIsRead) {
  const int port = testsupport::FreePort();
  Config c;
  c.Addr = "127.0.0.1:" + std::to_string(port);
  ReCreateServer(c);
  for (int i = 0; i < 300 && !testpeer::CanConnect(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string p = std::to_string(port);
  struct Case {
    std::string head;  // the Host lines, as sent
    int status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      {"Host: localhost:" + p + "\r\n", 200},
      {"Host: [::1]:" + p + "\r\n", 200},
      {"Host: 127.0.0.1\r\n", 200},
      {"", 403},  // no Host at all, refused as an empty one is
      {"Host: 127.0.0.1:" + p + ".evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + p + ", evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + p + " evil.example\r\n", 403},
      {"Host: 127.0.0.1:99999\r\n", 403},
      {"Host: [::1]:" + p + "x\r\n", 403},
      {"Host: \r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n", 403},
      {"Host: evil.example:" + p + "\r\n", 403},
  };
  for (const auto& k : cases) EXPECT_EQ(RawStatus(port, k.head), k.status) << k.head;
  ReCreateServer(Config{});
}

TEST(Route, SafeEqualComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {{"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
                        {"xbc", "abc", false}};
  for (const auto& k : cases) EXPECT_EQ(safeEqual(k.a, k.b), k.equal) << k.a << " " << k.b;
}

TEST(Route, FrameHeaderLengthForms) {
  struct Case {
    std::size_t length;
    std::string header;
  };
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& k : cases) EXPECT_EQ(wsFrameHeader(1, k.length), k.header) << k.length;
}

TEST(Route, JsonRepliesEscapeMarkup) {
  EXPECT_EQ(EncodeJSON(Json{{"m", "<a&b>"}}), "{\"m\":\"\\u003ca\\u0026b\\u003e\"}\n");
}

}  // namespace
}  // namespace ostrel::hub::route
