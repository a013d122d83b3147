// The pipe's requests against a peer that takes them and never answers, and
// frames longer than the pipe carries.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QtNetwork/QLocalSocket>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/core/core_service.hpp"
#include "client/core/ipc_transport.hpp"
#include "client/core/tests/await.hpp"
#include "client/core/tests/core_fixture.hpp"
#include "client/models/common_print.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::core::test {
namespace {

using namespace std::chrono_literals;

// A request whose reply never comes is named in the log once, when its
// notice time has passed, and still ends at its own bound; one answered
// in time is not named.
TEST(CoreServiceReplies, ARequestWithoutAReplyIsNamedLongBeforeItsBound) {
  testsupport::TempDir dir("core-service");
  CoreServiceOptions o{"/nonexistent", dir.Path(), dir.Join("p.sock"), nullptr};
  o.slowReplyNotice = 100ms;
  CoreService service(o);
  ASSERT_TRUE(service.Init());
  // A start makes the secret requests carry; its program does not exist.
  EXPECT_FALSE(Await(service.Start()));
  QLocalSocket silent;
  silent.connectToServer(QString::fromStdString(dir.Join("p.sock")));
  ASSERT_TRUE(SpinUntil([&] { return service.IsConnected(); }, 5s));

  std::vector<std::string> notices;
  CommonPrint::Instance().Attach([&](Log l) {
    if (l.payload.find("has no reply") != std::string::npos) notices.push_back(l.payload);
  });
  struct Case {
    std::chrono::milliseconds bound;
    std::size_t notices;
  } cases[] = {{1000ms, 1}, {50ms, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound.count());
    notices.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Await(service.Call(ActionMethod::kGetProxies, nullptr, c.bound)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.bound);
    ASSERT_EQ(notices.size(), c.notices);
    if (c.notices > 0) {
      EXPECT_EQ(notices[0].rfind("[APP] Core getProxies (getProxies#", 0), 0u) << notices[0];
      EXPECT_NE(notices[0].find(") has no reply after 100 ms; waiting up to 1000 ms"), std::string::npos)
          << notices[0];
    }
  }
  CommonPrint::Instance().Detach();
  EXPECT_EQ(service.WaitingCalls(), 0u);
}


// A stand-in core on a plain socket, writing from a thread of its own so
// that the window's loop reads while it writes.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawPeer() {
    if (writer_.joinable()) writer_.join();
    ::close(fd_);
  }
  bool Connected() const { return connected_; }
  // Writes each piece with its own write, in order, from the thread.
  void WriteLater(std::vector<std::string> pieces) {
    writer_ = std::thread([this, pieces = std::move(pieces)] {
      for (const std::string& p : pieces) WriteAll(p);
    });
  }
  // A frame's body of n bytes that begins with head, written in writes of
  // at most one chunk (the chunk is reused: the writer holds no such body).
  void WriteLongFrameLater(std::string head, uint64_t n, std::string after) {
    writer_ = std::thread([this, head = std::move(head), n, after = std::move(after)] {
      std::string len(4, '\0');
      for (int i = 0; i < 4; ++i) len[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
      WriteAll(len.substr(0, 2));
      WriteAll(len.substr(2) + head);
      const std::string chunk(1 << 20, 'x');
      for (uint64_t left = n - head.size(); left > 0;) {
        const uint64_t k = std::min<uint64_t>(left, chunk.size());
        WriteAll(chunk.substr(0, k) + (k == left ? after : std::string()));
        left -= k;
      }
    });
  }
  // The request frames read so far, without their lengths.
  std::vector<std::string> ReadRequests(size_t count) {
    std::vector<std::string> out;
    std::string buf;
    while (out.size() < count) {
      char b[4096];
      const ssize_t got = ::read(fd_, b, sizeof b);
      if (got <= 0) break;
      buf.append(b, static_cast<size_t>(got));
      while (buf.size() >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(buf.data());
        const uint32_t n = h[0] | h[1] << 8 | h[2] << 16 | uint32_t(h[3]) << 24;
        if (buf.size() < 4 + n) break;
        out.push_back(buf.substr(4, n));
        buf.erase(0, 4 + n);
      }
    }
    return out;
  }

 private:
  void WriteAll(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  int fd_ = -1;
  bool connected_ = false;
  std::thread writer_;
};

std::string Framed(const std::string& payload) { return EncodeFrame(QByteArray::fromStdString(payload)).toStdString(); }

long MaxRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A frame over the limit arrives in pieces (its length split in two, its
// body in a thousand writes); its bytes are skipped as they come, its first
// bytes kept for the id, and the frame behind it, in the same write as the
// skipped one's tail, is delivered. The pipe stays up and the memory does
// not grow by the frame.
TEST(IpcTransportLimit, AFrameOverTheLimitIsSkippedAndTheNextOneDelivered) {
  testsupport::TempDir dir("ipc-skip");
  IpcTransport transport(dir.Join("p.sock"));
  std::string error;
  ASSERT_TRUE(transport.Listen(error)) << error;
  std::vector<std::pair<quint64, QByteArray>> skipped;
  std::vector<QByteArray> delivered;
  int ends = 0;
  QObject::connect(&transport, &IpcTransport::oversized,
                   [&](quint64 n, const QByteArray& head) { skipped.emplace_back(n, head); });
  QObject::connect(&transport, &IpcTransport::message, [&](const QByteArray& p) { delivered.push_back(p); });
  QObject::connect(&transport, &IpcTransport::disconnected, [&] { ++ends; });
  RawPeer peer(dir.Join("p.sock"));
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(SpinUntil([&] { return transport.IsConnected(); }, 5s));
  const uint64_t size = uint64_t{kMaxFrameSize} + 1000;
  const std::string head = R"({"id":"getProxies#17abc","method":"getProxies","data":{"proxies":)";
  const long rssBefore = MaxRssKiB();
  peer.WriteLongFrameLater(head, size, Framed(R"({"id":"after"})"));
  ASSERT_TRUE(SpinUntil([&] { return !delivered.empty() || ends > 0; }, 30s));
  EXPECT_EQ(ends, 0);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].first, size);
  EXPECT_EQ(skipped[0].second.size(), kSkippedHeadBytes);
  EXPECT_TRUE(skipped[0].second.startsWith(QByteArray::fromStdString(head)));
  EXPECT_EQ(LeadingReplyId(skipped[0].second.toStdString()), "getProxies#17abc");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], QByteArray(R"({"id":"after"})"));
  EXPECT_TRUE(transport.IsConnected());
  EXPECT_LT(MaxRssKiB() - rssBefore, 32 * 1024) << "the skipped frame was held";
}

TEST(IpcTransportLimit, TheIdAtTheStartOfAReply) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"id":"getProxies#1abc","method":"getProxies"})", "getProxies#1abc"},
      {R"({"id":"","method":"message"})", ""},
      {R"({"id":"unfinished)", std::nullopt},
      {R"({"id":"a\"b"})", std::nullopt},
      {R"({"method":"getProxies","id":"x"})", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [head, want] : cases) EXPECT_EQ(LeadingReplyId(head), want) << head;
}

// The request whose reply was too long for the pipe gets the reason with
// the reply's size; the core stays connected and its next reply is matched.
TEST(CoreServiceReplies, AReplyTooLongForThePipeFailsItsRequestWithTheSize) {
  testsupport::TempDir dir("core-service-long");
  CoreServiceOptions o{"/nonexistent", dir.Path(), dir.Join("p.sock"), nullptr};
  CoreService service(o);
  ASSERT_TRUE(service.Init());
  EXPECT_FALSE(Await(service.Start()));
  RawPeer peer(dir.Join("p.sock"));
  ASSERT_TRUE(SpinUntil([&] { return service.IsConnected(); }, 5s));
  auto listing = service.Call(ActionMethod::kGetProxies, nullptr, 20s);
  auto isInit = service.Call(ActionMethod::kGetIsInit, nullptr, 20s);
  std::vector<std::string> requests;
  std::thread reader([&] { requests = peer.ReadRequests(2); });
  ASSERT_TRUE(SpinUntil([&] { return requests.size() == 2; }, 5s));
  reader.join();
  const std::string listingId = Json::parse(requests[0])["id"], isInitId = Json::parse(requests[1])["id"];
  const uint64_t size = uint64_t{kMaxFrameSize} + 1;
  peer.WriteLongFrameLater(R"({"id":")" + listingId + R"(","method":"getProxies","data":)", size,
                           Framed(R"({"id":")" + isInitId + R"(","method":"getIsInit","data":true,"code":0})"));
  const std::optional<CoreReply> got = Await(std::move(listing), 30s);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->data, pipe::OversizedReplyText(size));
  const std::optional<CoreReply> next = Await(std::move(isInit), 30s);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->ok);
  EXPECT_EQ(next->data, true);
  EXPECT_TRUE(service.IsConnected());
  EXPECT_EQ(service.WaitingCalls(), 0u);
}

}  // namespace
}  // namespace talvane::core::test
