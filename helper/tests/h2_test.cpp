// The real helper over HTTP/2 with prior knowledge: Debian's curl for the
// routes, and a small nghttp2 client that watches the frames of a drain.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "helper/core.hpp"
#include "helper/hub.hpp"
#include "helper/tests/fake_core_path.hpp"
#include "testsupport/helper_client.hpp"

namespace talvane::helper {
namespace {

using namespace helper_test;

// Starts the helper program on a free port and speaks HTTP/2 to it without an upgrade, through
// curl for whole replies and through H2Client where single streams and frames matter. H2Client's
// Request and Finish only queue frames inside nghttp2; Pump sends them, reads the socket and feeds
// the bytes back, and the callbacks record the result in `replies` and the goaway fields. A test
// therefore queues first and then pumps until a condition on those records holds. Each test ends
// the helper with SIGTERM and expects exit code 0.
const std::string kBinary = HELPER_TEST_BINARY;

struct CurlResult {
  std::string out;  // body, then the status and protocol version curl reports
  int exit = -1;
};

// curl speaking HTTP/2 without upgrade; prints the body, then
// "\n<status> <version>".
CurlResult Curl(uint16_t port, const std::string& path, const std::string& args = "") {
  // The command runs through a shell, so `args` must bring its own quoting. curl itself turns the
  // \n of the format into a line feed.
  std::string cmd = "curl -s --http2-prior-knowledge -w '\\n%{http_code} %{http_version}' " + args +
                    " http://127.0.0.1:" + std::to_string(port) + path;
  CurlResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose returns a wait status, not the bare exit code; comparing it with 0 is enough to tell a
  // normal, successful exit.
  r.exit = pclose(p);
  return r;
}

std::string TokenArg() { return "-H 'X-Talvane-Token: " + HelperToken().value + "'"; }

TEST(HelperH2, CurlWithPriorKnowledgeGetsTheRoutes) {
  auto ports = FreePorts(1);
  HelperProcess helper(kBinary, {"--allow-uid=" + std::to_string(getuid()), PortsArg(ports)});
  ASSERT_EQ(helper.WaitListening(), ports[0]) << helper.Stderr();
  struct Case {
    std::string path;
    std::string args;
    std::string want;  // what curl prints
  };
  // These 102400 bytes are over the helper's body limit, yet the whole command still fits in the
  // 128 KiB that Linux allows for the single argument handed to the shell.
  const std::string big(100 * 1024, ' ');
  // The trailing "2" is the protocol version and shows that no reply fell back to HTTP/1.1. In
  // {"arg":"x"} the missing path is reported at column 11, the closing brace, because only there
  // is it certain that no path follows.
  const Case cases[] = {
      {"/ping", "", file_sha256_hex(kFakeCore) + "\n200 2"},
      {"/ping", "-X POST", "HTTP method not allowed\n405 2"},
      {"/logs", TokenArg(), "\n200 2"},
      {"/logs", "", std::string(kNoTokenText) + "\n403 2"},
      {"/stop", "-X POST -H 'X-Talvane-Token: " + std::string(64, '0') + "'", std::string(kWrongTokenText) + "\n403 2"},
      {"/start", TokenArg() + " -H 'Content-Type: text/plain' -d '{}'", "The request's content-type is not supported\n415 2"},
      {"/start", TokenArg() + " -H 'Content-Type: application/json' -d '{\"arg\":\"x\"}'",
       "Request body deserialize error: missing field `path` at line 1 column 11\n400 2"},
      {"/start", TokenArg() + " -H 'Content-Type: application/json' -d '" + big + "'",
       "Request body read error: length limit exceeded\n400 2"},
      {"/stop", TokenArg() + " -X POST", "\n200 2"},
  };
  for (const Case& c : cases) {
    CurlResult r = Curl(ports[0], c.path, c.args);
    EXPECT_EQ(r.exit, 0) << c.path << " " << c.args.substr(0, 80);
    EXPECT_EQ(r.out, c.want) << c.path << " " << c.args.substr(0, 80);
  }
  // With -I curl sends HEAD and prints the reply's header, so the status line and content type are
  // searched for in the output.
  CurlResult head = Curl(ports[0], "/ping", "-I");
  EXPECT_NE(head.out.find("HTTP/2 405"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("content-type: text/plain; charset=utf-8"), std::string::npos) << head.out;
  // The same port still speaks HTTP/1.1 to everybody else.
  EXPECT_EQ(Fetch(ports[0], "GET", "/logs").status, 200);
  helper.Signal(SIGTERM);
  EXPECT_EQ(helper.WaitExit(), 0);
}

// A blocking HTTP/2 client on one connection that records what arrives.
class H2Client {
 public:
  struct Reply {
    // Stays 0 until a :status header arrives, which is how a stream closed without an answer is
    // recognised.
    int status = 0;
    std::string body;
    // Set for a reset stream as well as for a finished one, so a test has to look at the status
    // too.
    bool closed = false;
  };

  explicit H2Client(uint16_t port) : conn_(port) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    // The session keeps this pointer for its callbacks, so a client must stay at the address where
    // it was built.
    nghttp2_session_client_new(&s_, cb, this);
    // The session has its own copy of the callbacks by now.
    nghttp2_session_callbacks_del(cb);
    // HTTP/2 requires a SETTINGS frame, even an empty one, as the client's first; it is queued
    // here and leaves with the first Pump.
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(s_); }

  // Opens a stream; with end false the request body is still to come.
  int32_t Request(const std::string& method, const std::string& path, bool end) {
    // HTTP/2 requires the names with a leading colon to come before the ordinary headers.
    std::vector<std::pair<std::string, std::string>> h{{":method", method},
                                                       {":scheme", "http"},
                                                       {":authority", "127.0.0.1"},
                                                       {":path", path},
                                                       {"x-talvane-token", HelperToken().value}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : h) {
      // The entries point into `h`, which ends with this call. That is fine because without the
      // no-copy flags nghttp2 copies names and values when the headers are submitted.
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // -1 asks for a new stream, whose id is returned. Client streams have odd ids, so a
    // connection's first request gets 1 and its second 3.
    return nghttp2_submit_headers(s_, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(),
                                  nva.size(), nullptr);
  }
  // The rest of a request's body, ending its stream.
  void Finish(int32_t id, std::string body) {
    // The body has to outlive this call, since nghttp2 reads it during a later Pump. There is one
    // buffer per client, so only one body can be on its way at a time.
    pending_ = std::move(body);
    nghttp2_data_provider p{};
    p.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                         void* user) -> ssize_t {
      auto* self = static_cast<H2Client*>(user);
      size_t n = std::min(len, self->pending_.size());
      std::memcpy(buf, self->pending_.data(), n);
      self->pending_.erase(0, n);
      // Set in the same call that copies the last bytes; together with END_STREAM below it closes
      // the request's side of the stream.
      if (self->pending_.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_data(s_, NGHTTP2_FLAG_END_STREAM, id, &p);
  }

  // Sends what is queued, then reads until done() holds or the peer closes.
  template <typename Done>
  bool Pump(Done done) {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = 0;
      while ((n = nghttp2_session_mem_send(s_, &data)) > 0) {
        if (!conn_.Send(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n)))) return done();
      }
      // Checked after sending and before reading, so a condition that is true from the start makes
      // Pump a plain flush.
      if (done()) return true;
      if (eof_) return false;
      pollfd p{conn_.fd(), POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return false;  // a guard against a hung test only
      uint8_t buf[16384];
      ssize_t got = recv(conn_.fd(), buf, sizeof buf, 0);
      if (got <= 0) {
        eof_ = true;
        // Goes round once more instead of returning, so that done() can still hold when it waits
        // for eof().
        continue;
      }
      // Reading can queue frames of nghttp2's own, such as a SETTINGS acknowledgement; the next
      // round sends them.
      if (nghttp2_session_mem_recv(s_, buf, static_cast<size_t>(got)) < 0) return false;
    }
  }

  std::map<int32_t, Reply> replies;
  std::optional<int32_t> goaway_last_stream;
  uint32_t goaway_error = 0;
  bool eof() const { return eof_; }

 private:
  static H2Client* Of(void* u) { return static_cast<H2Client*>(u); }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      Of(user)->replies[f->hd.stream_id].status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Of(user)->replies[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    if (f->hd.type == NGHTTP2_GOAWAY) {
      // A later GOAWAY replaces an earlier one, so after the close this holds the last word on
      // which streams were accepted.
      Of(user)->goaway_last_stream = f->goaway.last_stream_id;
      Of(user)->goaway_error = f->goaway.error_code;
    }
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Of(user)->replies[id].closed = true;
    return 0;
  }

  HttpConn conn_;
  nghttp2_session* s_ = nullptr;
  std::string pending_;
  bool eof_ = false;
};

TEST(HelperH2, DrainSendsGoawayFinishesTheOpenStreamAndCloses) {
  auto ports = FreePorts(1);
  HelperProcess helper(kBinary, {"--allow-uid=" + std::to_string(getuid()), PortsArg(ports)});
  ASSERT_EQ(helper.WaitListening(), ports[0]) << helper.Stderr();

  // An idle HTTP/2 connection after one answered request.
  H2Client idle(ports[0]);
  int32_t ping = idle.Request("GET", "/ping", true);
  ASSERT_TRUE(idle.Pump([&] { return idle.replies[ping].closed; }));
  EXPECT_EQ(idle.replies[ping].status, 200);
  EXPECT_EQ(idle.replies[ping].body, file_sha256_hex(kFakeCore));

  // A connection whose /start has its header out and its body not yet.
  H2Client busy(ports[0]);
  int32_t start = busy.Request("POST", "/start", false);
  // Only flushes the header of /start; no reply can come yet, as the body is still owed.
  ASSERT_TRUE(busy.Pump([&] { return true; }));
  // The header is there once a later request on the connection is answered.
  int32_t logs = busy.Request("GET", "/logs", true);
  ASSERT_TRUE(busy.Pump([&] { return busy.replies[logs].closed; }));
  EXPECT_EQ(busy.replies[logs].status, 200);

  helper.Signal(SIGTERM);
  ASSERT_TRUE(idle.Pump([&] { return idle.goaway_last_stream.has_value() && idle.eof(); }));
  EXPECT_EQ(*idle.goaway_last_stream, ping);
  EXPECT_EQ(idle.goaway_error, NGHTTP2_NO_ERROR);

  ASSERT_TRUE(busy.Pump([&] { return busy.goaway_last_stream.has_value(); }));
  // The id may be above `start`, because /logs was opened after it on the same connection.
  EXPECT_GE(*busy.goaway_last_stream, start) << "the stream in progress was cut off";
  EXPECT_EQ(helper.WaitExit(0ms), -1) << "stopped before answering the stream in progress";
  // A number where a string belongs gives a 400, so the drain can be seen to answer the stream
  // without a core being launched.
  busy.Finish(start, "{\"arg\":1}");
  ASSERT_TRUE(busy.Pump([&] { return busy.replies[start].closed && busy.eof(); }));
  EXPECT_EQ(busy.replies[start].status, 400);
  EXPECT_TRUE(busy.replies[start].body.starts_with("Request body deserialize error: ")) << busy.replies[start].body;
  EXPECT_EQ(helper.WaitExit(), 0);
}

// As over HTTP/1.1, a request that stalls loses its place after the limit;
// over HTTP/2 only its stream goes, the connection serves on.
TEST(HelperH2, AStalledStreamIsResetAfterTheLimit) {
  auto ports = FreePorts(1);
  HelperProcess helper(kBinary, {"--allow-uid=" + std::to_string(getuid()), PortsArg(ports), "--request-limit-ms=300"});
  ASSERT_EQ(helper.WaitListening(), ports[0]) << helper.Stderr();
  H2Client c(ports[0]);
  // The stream is left open with no body to follow, so it can only be closed by the helper, here
  // after 300 ms.
  int32_t stalled = c.Request("POST", "/start", false);
  ASSERT_TRUE(c.Pump([&] { return c.replies[stalled].closed; }));
  EXPECT_EQ(c.replies[stalled].status, 0) << "the stalled stream got an answer";
  int32_t ping = c.Request("GET", "/ping", true);
  ASSERT_TRUE(c.Pump([&] { return c.replies[ping].closed; }));
  EXPECT_EQ(c.replies[ping].status, 200);
  EXPECT_EQ(Fetch(ports[0], "GET", "/logs").body, "") << "the stalled /start launched something";
  helper.Signal(SIGTERM);
  EXPECT_EQ(helper.WaitExit(), 0);
}

}  // namespace
}  // namespace talvane::helper
