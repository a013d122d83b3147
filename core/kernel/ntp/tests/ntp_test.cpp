/*
 * Tests the duration text, the timestamp conversion, the exchange and the service against a real
 * UDP responder on loopback. Responder answers from its own thread with a shifted clock or
 * misbehaves according to its mode, while LogReader gathers log payloads that tests can wait for.
 * The NtpTest fixture replaces the clock-setting hook around each of its tests. Service tests
 * either go through ReCreateNTPService or run Update directly on a Service that was never started.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/dialer/dialer.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/ntp/service.hpp"
#include "core/kernel/ntp/sntp.hpp"
#include "core/kernel/ntp/time.hpp"
#include "testsupport/ports.hpp"

namespace ostrel::ntp {
namespace {

using namespace std::chrono_literals;
using testing::RunTask;

// An SNTP server on 127.0.0.1 whose clock runs `offset` ahead of ours.
class Responder {
 public:
  // WrongStamp sends a full answer with a damaged echo; Silent counts requests but sends nothing.
  enum class Mode { Good, KissOfDeath, WrongStamp, Silent };

  explicit Responder(std::chrono::nanoseconds offset, Mode mode = Mode::Good) : offset_(offset), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    port_ = testsupport::BindLoopback(fd_);
    // The 100 ms receive timeout makes Run look at stop_ again, without which the join in the
    // destructor could wait forever.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started last, once the socket is bound and the timeout is set.
    thread_ = std::thread([this] { Run(); });
  }
  // The descriptor is closed only after the join, so the thread cannot use a closed or reused one.
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }

 private:
  static void Put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
      p[i] = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
  }
  void Run() {
    while (!stop_) {
      std::uint8_t req[128];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Also covers the -1 of a receive timeout, which leads back to the stop_ check.
      if (n < 48) continue;
      // Counted before the mode is looked at, so unanswered requests show up in Requests too.
      ++requests_;
      if (mode_ == Mode::Silent) continue;
      auto serverNow = [&] { return WallClock::now() + std::chrono::duration_cast<WallClock::duration>(offset_); };
      std::uint8_t resp[48] = {};
      resp[0] = 0x24;  // version 4, server mode
      // Stratum 0 announces a kiss of death; 2 is an ordinary synchronized server.
      resp[1] = mode_ == Mode::KissOfDeath ? 0 : 2;
      if (mode_ == Mode::KissOfDeath) std::memcpy(resp + 12, "RATE", 4);
      std::memcpy(resp + 24, req + 40, 8);  // originate = the client's transmit stamp
      // Byte 31 is the last of the echoed stamp; inverting it guarantees a mismatch.
      if (mode_ == Mode::WrongStamp) resp[31] ^= 0xff;
      // Receive stamp first, then transmit stamp, each taken from the shifted clock.
      Put64(resp + 32, ToNtpTime(serverNow()));
      Put64(resp + 40, ToNtpTime(serverNow()));
      ::sendto(fd_, resp, sizeof resp, 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::chrono::nanoseconds offset_;
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Collects the payloads of log events in a thread of its own.
class LogReader {
 public:
  // Run uses the subscription, mutex and payload list at once, so thread_ is declared last and
  // therefore initialized after them.
  LogReader() : sub_(log::Subscribe()), thread_([this] { Run(); }) {}
  ~LogReader() {
    // Unsubscribing comes first because the join waits for Receive to yield nothing and end the
    // loop in Run.
    log::UnSubscribe(sub_);
    thread_.join();
  }
  // Waits (generously) for a payload that starts with prefix.
  bool WaitFor(const std::string& prefix, Duration limit = 15s) {
    // The condition is checked before sleeping, so a payload that arrived earlier satisfies the
    // wait at once.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return CountLocked(prefix) > 0; });
  }
  int Count(const std::string& prefix) {
    std::lock_guard lk(mu_);
    return CountLocked(prefix);
  }

 private:
  int CountLocked(const std::string& prefix) const {
    int n = 0;
    // rfind from position 0 can match only at the start of the payload; each match adds 1.
    for (const auto& p : payloads_) n += p.rfind(prefix, 0) == 0;
    return n;
  }
  void Run() {
    while (auto e = sub_.Receive()) {
      std::lock_guard lk(mu_);
      payloads_.push_back(e->Payload);
      cv_.notify_all();
    }
  }
  log::Subscription sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> payloads_;
  std::thread thread_;
};

proxydialer::SingDialerPtr DirectDialer() {
  return proxydialer::NewSingDialer(std::make_shared<dialer::Dialer>(dialer::NewDialer()));
}

net::Addr Loopback(int port) {
  return net::Addr::Udp(boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port));
}

// limit covers the whole exchange, since Query ends early only through its context.
QueryResult QueryWithin(int port, Duration limit) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  QueryResult r = RunTask(Query(ctx, DirectDialer(), Loopback(port)));
  cancel();
  return r;
}

std::int64_t Ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Every test leaves the clock hook faked, so that nothing can set the
// machine's clock, and no service running.
class NtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook captures the fixture, so it must be replaced before the fixture is destroyed;
    // TearDown does that.
    SetSystemTimeFunc([this](WallTime t) {
      ++clockWrites;
      lastWrite = t;
      return clockWriteError;
    });
  }
  // The service is taken down before the hook is swapped, and the final hook refuses writes
  // without touching the fixture.
  void TearDown() override {
    ReCreateNTPService("", 0, "", nullptr, false);
    SetSystemTimeFunc([](WallTime) { return Error::New("clock writes are off in tests"); });
  }
  std::atomic<int> clockWrites{0};
  WallTime lastWrite{};
  // Returned by the fake hook; left at its default, the write counts as successful.
  Error clockWriteError;
};

TEST(DurationStringTest, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {12345us, "12.345ms"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {90500ms, "1m30.5s"},
      {1h, "1h0m0s"},
      {3723s + 4ms, "1h2m3.004s"},
      {-2s, "-2s"},
      {-12ms, "-12ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

TEST(NtpTimeTest, Conversions) {
  // A default WallTime is the 1970 epoch, so the seconds are exactly the era offset and the
  // fraction is zero.
  EXPECT_EQ(ToNtpTime(WallTime{}), std::uint64_t{2208988800} << 32);
  WallTime t = WallClock::now();
  auto back = FromNtpTime(ToNtpTime(t));
  // Both conversions round down, which can lose up to 1 ns on the way there and back.
  EXPECT_LT(std::chrono::abs(std::chrono::duration_cast<std::chrono::nanoseconds>(back - t)), 2ns);
  // A stamp with a clear top bit lies after 2036 (era 1).
  WallTime era1 = FromNtpTime(std::uint64_t{1} << 32);
  // One second into era 1: 4294967296 + 1 - 2208988800 = 2085978497 seconds after 1970.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(era1.time_since_epoch()).count(),
            (std::int64_t{1} << 32) + 1 - 2208988800LL);
}

// The offset is shared by the whole process, so the test puts it back to zero at the end.
TEST(NowTest, FollowsTheOffset) {
  SetOffset(0ns);
  EXPECT_LT(std::chrono::abs(Now() - WallClock::now()), 1s);
  SetOffset(2s);
  EXPECT_NEAR(static_cast<double>(Ms(Now() - WallClock::now())), 2000.0, 500.0);
  SetOffset(0ns);
}

TEST(QueryTest, MeasuresTheResponderOffset) {
  struct Case {
    std::chrono::nanoseconds offset;
  } cases[] = {{2s}, {-3s}, {0ns}};
  for (const auto& c : cases) {
    Responder srv(c.offset);
    QueryResult r = QueryWithin(srv.Port(), 5s);
    ASSERT_FALSE(r.Err) << r.Err.Text();
    // Loopback delay is tiny, so 50 ms leaves room for scheduling without hiding a wrong sign or a
    // missing halving.
    EXPECT_NEAR(static_cast<double>(Ms(r.ClockOffset)), static_cast<double>(Ms(c.offset)), 50.0);
    auto expected = WallClock::now() + std::chrono::duration_cast<WallClock::duration>(c.offset);
    EXPECT_LT(std::chrono::abs(r.TransmitTime - expected), 1s);
  }
}

TEST(QueryTest, BadAnswers) {
  Responder kod(0ns, Responder::Mode::KissOfDeath);
  QueryResult k = QueryWithin(kod.Port(), 5s);
  EXPECT_NE(k.Err.Text().find("kiss of death"), std::string::npos) << k.Err.Text();

  // An answer that does not echo our stamp is not ours: the exchange waits
  // on and ends with the scope.
  Responder wrong(0ns, Responder::Mode::WrongStamp);
  QueryResult w = QueryWithin(wrong.Port(), 500ms);
  // The deadline closes the connection, yet Query reports the context's error and not that of the
  // failed read.
  EXPECT_TRUE(w.Err.Is(errors::ContextDeadline())) << w.Err.Text();
  EXPECT_GE(wrong.Requests(), 1);
}

TEST_F(NtpTest, ServiceKeepsTheOffsetForNow) {
  // Subscribed before the service exists, so that its start line is not missed.
  LogReader logs;
  Responder srv(2s);
  // With an interval of one minute, the offset awaited below has to come from the measurement made
  // at start.
  ReCreateNTPService(srv.Address(), 1, "", nullptr, false);
  ASSERT_NE(Current(), nullptr);
  auto end = Clock::now() + 15s;
  while (GetOffset() == 0ns && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_NEAR(static_cast<double>(Ms(GetOffset())), 2000.0, 50.0);
  EXPECT_NEAR(static_cast<double>(Ms(Now() - WallClock::now())), 2000.0, 50.0);
  EXPECT_TRUE(logs.WaitFor("System clock is behind NTP time by "));
  EXPECT_TRUE(logs.WaitFor("NTP service start, sync system time is false"));
  EXPECT_EQ(clockWrites.load(), 0);

  // Disabling stops the service and gives the plain local time again.
  ReCreateNTPService("", 1, "", nullptr, false);
  EXPECT_EQ(Current(), nullptr);
  EXPECT_EQ(GetOffset(), 0ns);
  EXPECT_TRUE(logs.WaitFor("NTP service stop"));
}

TEST_F(NtpTest, NoServiceWithoutServerOrInterval) {
  Responder srv(2s);
  // First a server without an interval, then an interval without a server; neither may start a
  // service.
  ReCreateNTPService(srv.Address(), 0, "", nullptr, true);
  EXPECT_EQ(Current(), nullptr);
  ReCreateNTPService("", 5, "", nullptr, true);
  EXPECT_EQ(Current(), nullptr);
  std::this_thread::sleep_for(200ms);  // proves that nothing asks the server
  EXPECT_EQ(srv.Requests(), 0);
  EXPECT_EQ(GetOffset(), 0ns);
}

TEST_F(NtpTest, RefusedClockWriteIsTriedOnce) {
  LogReader logs;
  clockWriteError = Error::New("operation not permitted");
  Responder srv(-1s);
  // Never started, so measurements happen only through the Update calls below; the one-hour
  // interval plays no part.
  auto svc = std::make_shared<Service>(Loopback(srv.Port()), DirectDialer(), 1h, true, false);
  // A refused clock write is logged but does not make the measurement itself fail.
  EXPECT_FALSE(RunTask(svc->Update()));
  EXPECT_FALSE(RunTask(svc->Update()));
  // The first refusal turns further writes off, so the second Update leaves the hook alone.
  EXPECT_EQ(clockWrites.load(), 1);
  EXPECT_TRUE(logs.WaitFor("Write time to system: operation not permitted"));
  EXPECT_EQ(logs.Count("Write time to system:"), 1);
  EXPECT_TRUE(logs.WaitFor("System clock is ahead of NTP time by "));
}

TEST_F(NtpTest, ClockWriteUsesTheServerTime) {
  LogReader logs;
  Responder srv(2s);
  auto svc = std::make_shared<Service>(Loopback(srv.Port()), DirectDialer(), 1h, true, false);
  EXPECT_FALSE(RunTask(svc->Update()));
  ASSERT_EQ(clockWrites.load(), 1);
  // The hook must receive server time, about 2 s ahead of the local clock, and not the local time.
  EXPECT_NEAR(static_cast<double>(Ms(lastWrite - WallClock::now())), 2000.0, 500.0);
  EXPECT_TRUE(logs.WaitFor("Sync system time success: "));
}

TEST_F(NtpTest, UnansweredUpdateFailsAfterThreeTries) {
  Responder srv(0ns, Responder::Mode::Silent);
  auto svc = std::make_shared<Service>(Loopback(srv.Port()), DirectDialer(), 1h, false, false);
  // Gives a known starting value for the last check, whatever an earlier test left behind.
  SetOffset(0ns);
  auto start = Clock::now();
  Error e = RunTask(svc->Update());
  EXPECT_TRUE(e.Is(errors::ContextDeadline())) << e.Text();
  EXPECT_EQ(srv.Requests(), 3);
  // Three exchanges of 5 s each take about 15 s; the bound leaves a second of slack.
  EXPECT_GE(Clock::now() - start, 14s);
  // A failed update must leave the stored offset as it was.
  EXPECT_EQ(GetOffset(), 0ns);
}

}  // namespace
}  // namespace ostrel::ntp
