// Each controller drives a real connection over a simulated path (fixed
// bottleneck rate, delay and loss) on a virtual clock.
#include <gtest/gtest.h>

#include "core/kernel/transport/quic/congestion/brutal.hpp"
#include "core/kernel/transport/quic/congestion/select.hpp"
#include "core/kernel/transport/quic/tests/quic_fixture.hpp"

namespace ostrel::transport::quic {
namespace {

using congestion::kMillisecond;
using congestion::kSecond;

struct Outcome {
  bool done = false;
  double goodput = 0;  // bytes per second of virtual time
};

// What the receiving server is set up with, and a look at it after every
// step of the run.
struct Receiver {
  Config cfg;
  std::function<void(const Connection& server, std::uint64_t stream)> watch;
};

// Sends n bytes from the client to the server, which only reads.
Outcome Upload(congestion::ControllerPtr cc, test::Path::Options path, std::size_t n, const Receiver& rx = {}) {
  auto [client, err] = Connection::Client(Config{}, test::ClientTls(), kSecond);
  if (err) return {};
  test::Path p(client.get(), path);
  p.serverConfig = rx.cfg;
  if (!p.RunUntil([&] { return client->HandshakeDone() && p.server && p.server->HandshakeDone(); })) return {};
  if (cc) client->SetController(std::move(cc));
  std::int64_t sid = client->OpenStream(true);
  std::vector<std::uint8_t> chunk(65536, 0x5a), buf(65536);
  std::size_t sent = 0, got = 0;
  std::optional<std::uint64_t> ssid;
  Time start = p.now;
  bool done = p.RunUntil(
      [&] {
        while (sent < n) {
          std::size_t k = client->StreamWrite(static_cast<std::uint64_t>(sid),
                                              Bytes(chunk).first(std::min(chunk.size(), n - sent)), sent + chunk.size() >= n);
          if (!k) break;
          sent += k;
        }
        if (!ssid) ssid = p.server->AcceptStream(true);
        if (ssid)
          for (;;) {
            auto r = p.server->StreamRead(*ssid, buf);
            got += r.n;
            if (r.n == 0) break;
          }
        if (ssid && rx.watch) rx.watch(*p.server, *ssid);
        return got >= n;
      },
      600 * kSecond);
  Outcome o;
  o.done = done;
  o.goodput = static_cast<double>(got) / (static_cast<double>(p.now - start) / 1e9);
  return o;
}

class QuicSimulation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::TestCert().ok) GTEST_SKIP() << "openssl is needed (Debian package openssl)";
  }
};

constexpr std::uint64_t kRate = 1'250'000;  // 10 Mbit/s

TEST_F(QuicSimulation, EveryControllerCompletesUnderLoss) {
  for (const char* name : {"cubic", "new_reno", "bbr", "bbr_ostrel_v1", "bbr_ostrel_v2", "brutal"}) {
    for (double loss : {0.0, 0.02}) {
      congestion::ControllerPtr cc = std::string(name) == "brutal"
                                         ? std::make_unique<congestion::BrutalSender>(kRate)
                                         : congestion::NewController(name, 1252, 0, "standard");
      auto o = Upload(std::move(cc), {.delay = 25 * kMillisecond, .loss = loss, .bytesPerSecond = kRate, .seed = 3},
                      1 << 20);
      EXPECT_TRUE(o.done) << name << " loss " << loss;
      EXPECT_GT(o.goodput, 0.2 * kRate) << name << " loss " << loss;
    }
  }
}

TEST_F(QuicSimulation, Bbr2FillsTheBottleneck) {
  for (const char* profile : {"standard", "conservative", "aggressive"}) {
    auto o = Upload(congestion::NewController("bbr", 1252, 0, profile),
                    {.delay = 25 * kMillisecond, .bytesPerSecond = kRate, .seed = 4}, 4 << 20);
    ASSERT_TRUE(o.done) << profile;
    EXPECT_GT(o.goodput, 0.8 * kRate) << profile;
  }
}

// At 10 % loss Brutal keeps its configured rate where CUBIC falls apart.
TEST_F(QuicSimulation, BrutalHoldsItsRateUnderHeavyLoss) {
  test::Path::Options path{.delay = 25 * kMillisecond, .loss = 0.10, .bytesPerSecond = 2 * kRate, .seed = 9};
  auto brutal = Upload(std::make_unique<congestion::BrutalSender>(kRate), path, 2 << 20);
  auto cubic = Upload(congestion::NewController("cubic", 1252, 0, ""), path, 2 << 20);
  ASSERT_TRUE(brutal.done);
  EXPECT_GT(brutal.goodput, 0.75 * kRate);
  EXPECT_LT(cubic.goodput, 0.5 * brutal.goodput);
}

// On a fast lossy path the data behind a lost packet waits a few round
// trips for its retransmission; that must not cap what the writer may add.
TEST_F(QuicSimulation, AFastLossyPathIsNotCappedByTheSendBuffer) {
  constexpr std::uint64_t kFast = 12'500'000;  // 100 Mbit/s
  test::Path::Options path{.delay = 25 * kMillisecond, .loss = 0.05, .bytesPerSecond = 2 * kFast, .seed = 5};
  auto brutal = Upload(std::make_unique<congestion::BrutalSender>(kFast), path, 16 << 20);
  ASSERT_TRUE(brutal.done);
  EXPECT_GT(brutal.goodput, 0.85 * kFast);
}

// One stream on a 200 ms, 400 Mbit/s path: from Hysteria's starting sizes
// the receive windows grow until the path, not the window, sets the pace
// (held at 1.5 MiB the stream would get window / RTT, a sixth of the link),
// and they never pass their maxima.
TEST_F(QuicSimulation, ReceiveWindowsGrowToFillALongFatPath) {
  constexpr std::uint64_t kLink = 50'000'000;  // 400 Mbit/s
  Receiver rx;
  rx.cfg.initialMaxStreamData = 1'572'864;
  rx.cfg.maxStreamReceiveWindow = 15'728'640;
  rx.cfg.initialMaxData = 6'710'886;
  rx.cfg.maxConnectionReceiveWindow = 67'108'864;
  std::uint64_t stream = 0, conn = 0;
  rx.watch = [&](const Connection& server, std::uint64_t id) {
    stream = std::max(stream, server.StreamReceiveWindow(id));
    conn = std::max(conn, server.ConnectionReceiveWindow());
  };
  test::Path::Options path{.delay = 100 * kMillisecond, .bytesPerSecond = kLink, .seed = 6};
  auto o = Upload(std::make_unique<congestion::BrutalSender>(kLink), path, 200 << 20, rx);
  ASSERT_TRUE(o.done);
  EXPECT_GT(o.goodput, 0.8 * kLink);
  EXPECT_GT(stream, rx.cfg.initialMaxStreamData);
  EXPECT_LE(stream, rx.cfg.maxStreamReceiveWindow);
  EXPECT_LE(conn, rx.cfg.maxConnectionReceiveWindow);
}

}  // namespace
}  // namespace ostrel::transport::quic
