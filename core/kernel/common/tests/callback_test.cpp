/*
 * Drives the callback wrappers over fake connections that count calls instead of doing any I/O.
 * Each test keeps a shared pointer to the fake, calls the wrapper and then compares what the
 * callback saw with what the fake counted. The write test runs a small coroutine to completion
 * through RunTask, while the close tests call Close directly.
 */
#include "core/kernel/common/callback/callback.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel::callback {
namespace {

// A connection whose writes fail while `fail` is set and that counts closes.
class FakeConn final : public net::Conn {
 public:
  Error fail;
  int closes = 0;
  int writes = 0;
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, errors::EOF_()}; }
  Task<IoResult> Write(std::span<const std::byte> p) override {
    ++writes;
    if (fail) co_return IoResult{0, fail};
    co_return IoResult{p.size(), Error()};
  }
  void Close() override { ++closes; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

class FakePacketConn final : public net::PacketConn {
 public:
  int closes = 0;
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte>) override { co_return net::PacketReadResult{}; }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr&) override { co_return IoResult{p.size(), {}}; }
  void Close() override { ++closes; }
  net::Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

// Both results are kept so that the caller can check the reported write apart from a later one.
// Taking the pointer by value keeps the connection alive in the coroutine frame across both
// awaits.
Task<std::vector<IoResult>> WriteTwice(net::ConnPtr c) {
  const std::byte data[3]{};
  std::vector<IoResult> out;
  out.push_back(co_await c->Write(data));
  out.push_back(co_await c->Write(data));
  co_return out;
}

TEST(FirstWriteCallBackConn, ReportsOnlyTheFirstWrite) {
  struct Case {
    const char* name;
    Error fail;
  };
  for (const Case& c : {Case{"failure", errors::ClosedPipe()}, Case{"success", Error()}}) {
    auto raw = std::make_shared<FakeConn>();
    raw->fail = c.fail;
    std::vector<Error> reports;
    auto conn = NewFirstWriteCallBackConn(raw, [&](Error e) { reports.push_back(e); });
    // Until the first write has been reported, a copier writing straight to raw would bypass the
    // callback, so the write side must refuse replacement. The same query gives true once the
    // writes are done.
    EXPECT_FALSE(conn->WriterReplaceable()) << c.name;
    EXPECT_TRUE(conn->ReaderReplaceable());
    EXPECT_EQ(conn->Upstream(), raw.get());
    auto results = testing::RunTask(WriteTwice(conn));
    // This has to be an ASSERT, because the next line indexes reports[0], which does not exist if
    // the callback never ran.
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0], c.fail) << c.name;
    EXPECT_EQ(results[0].err(), c.fail) << "the write's own result is returned";
    // The payload is three bytes, so a success reports 3 and a failed write reports 0.
    EXPECT_EQ(results[0].value(), c.fail ? 0u : 3u);
    EXPECT_EQ(raw->writes, 2);
    EXPECT_TRUE(conn->WriterReplaceable()) << c.name;
  }
}

TEST(CloseCallbackConn, RunsOnceButClosesEveryTime) {
  auto raw = std::make_shared<FakeConn>();
  int runs = 0;
  auto conn = NewCloseCallbackConn(raw, [&] { ++runs; });
  EXPECT_TRUE(conn->ReaderReplaceable());
  EXPECT_TRUE(conn->WriterReplaceable());
  conn->Close();
  conn->Close();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(raw->closes, 2);

  auto rawPacket = std::make_shared<FakePacketConn>();
  int packetRuns = 0;
  auto pc = NewCloseCallbackPacketConn(rawPacket, [&] { ++packetRuns; });
  EXPECT_EQ(pc->Upstream(), rawPacket.get());
  pc->Close();
  pc->Close();
  EXPECT_EQ(packetRuns, 1);
  EXPECT_EQ(rawPacket->closes, 2);
}

}  // namespace
}  // namespace ostrel::callback
