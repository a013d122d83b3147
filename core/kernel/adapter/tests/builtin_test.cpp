/*
 * Exercises the built-in outbounds: the rejecting ones, the DNS one and DIRECT, with local servers
 * as peers where a real exchange is needed. Reject and DNS connections are dialled successfully
 * and show their behaviour only in later reads and writes, so most checks follow a dial or listen
 * with I/O on the result. Tests of the drop variant first wait until DropReadsWaiting reports a
 * held read and only then move the clock or close the connection.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "core/kernel/adapter/outbound/direct.hpp"
#include "core/kernel/adapter/outbound/dns.hpp"
#include "core/kernel/adapter/outbound/reject.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/tests/driven_clock.hpp"
#include "core/kernel/component/loopback/detector.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::outbound {
namespace {

using testing::Dest;
using testing::ReadFrom;
using testing::RunTask;
using namespace std::chrono_literals;

struct ReadOnce {
  IoResult byteRead;
  Error bufferRead;
  Duration bufferTook{};
};

// The byte read comes first and only the buffer read is timed, since the drop variant treats the
// two differently. Taking the connection by value keeps it alive in the coroutine until both reads
// are done.
Task<ReadOnce> ReadBoth(net::ConnPtr c) {
  ReadOnce out;
  std::byte b[16];
  out.byteRead = co_await c->Read(b);
  buf::Buffer buffer = buf::NewSize(64);
  auto start = Clock::now();
  out.bufferRead = co_await c->ReadBuffer(buffer);
  out.bufferTook = Clock::now() - start;
  co_return out;
}

// The dial itself succeeds; the refusal shows as EOF on the first read or write, and the write
// reports 0 bytes taken.
TEST(Reject, EndsAtOnce) {
  auto r = NewReject();
  auto d = RunTask(r->DialContext(Context::Background(), Dest("example.com:80")));
  ASSERT_FALSE(d.err());
  auto got = RunTask(ReadBoth(d.value()));
  EXPECT_TRUE(got.byteRead.err().Is(errors::EOF_()));
  EXPECT_TRUE(got.bufferRead.Is(errors::EOF_()));
  EXPECT_LT(got.bufferTook, 5s);
  IoResult w = RunTask(d.value()->Write(std::as_bytes(std::span("x", 1))));
  EXPECT_EQ(w.value(), 0u);
  EXPECT_TRUE(w.err().Is(errors::EOF_()));
}

TEST(Reject, DropHoldsTheBufferReadForTheDropTime) {
  EXPECT_EQ(kDefaultDropTime, 60s);
  // Replaces waiting in real time, so holding a read for 60 seconds, twice, doesn't take two
  // minutes. Clock::now in ReadBoth has to follow it for the check on bufferTook to hold.
  rt::testing::DrivenClock clock;
  auto r = NewRejectDrop();
  EXPECT_EQ(r->Type(), constant::AdapterType::RejectDrop);
  auto d = RunTask(r->DialContext(Context::Background(), Dest("example.com:80")));
  ASSERT_FALSE(d.err());
  // The wait counts from the read, not from the dial: a relay that starts
  // reading late is still held for the whole drop time, and so is a second read.
  clock.Advance(2 * kDefaultDropTime);
  for (int round = 0; round < 2; ++round) {
    // Spawned with a future instead of RunTask, which would block this thread, and this thread has
    // to advance the clock.
    auto reading = asio::co_spawn(rt::NewStrand(), ReadBoth(d.value()), asio::use_future);
    // The read must be waiting before time moves. An advance made earlier would not count towards
    // its drop time.
    ASSERT_TRUE(testsupport::WaitUntil([] { return DropReadsWaiting() > 0; })) << "round " << round;
    // Each step is a quarter of the drop time, 15 seconds, so the read is due after the fourth.
    ASSERT_TRUE(testing::AdvanceUntil(
        clock, [&] { return reading.wait_for(0s) == std::future_status::ready; }, kDefaultDropTime / 4, 12))
        << "round " << round;
    auto got = reading.get();
    EXPECT_TRUE(got.byteRead.err().Is(errors::EOF_()));  // a byte read ends at once
    EXPECT_TRUE(got.bufferRead.Is(errors::EOF_()));
    EXPECT_GE(got.bufferTook, kDefaultDropTime) << "round " << round;
  }
}

TEST(Reject, DropEndsEarlyWhenClosed) {
  auto r = NewRejectDrop();
  auto d = RunTask(r->DialContext(Context::Background(), Dest("example.com:80")));
  ASSERT_FALSE(d.err());
  // RunTask below blocks this thread until the reads end, so the close has to come from another
  // one. The thread holds its own reference to the connection.
  std::thread closer([c = d.value()] {
    // An EXPECT rather than an ASSERT, which would return from the lambda and skip the Close,
    // leaving the read held for the full drop time.
    EXPECT_TRUE(testsupport::WaitUntil([] { return DropReadsWaiting() > 0; }));
    c->Close();
  });
  auto got = RunTask(ReadBoth(d.value()));
  // A thread that is still joinable when destroyed ends the process, so the join comes before the
  // checks.
  closer.join();
  EXPECT_TRUE(got.bufferRead.Is(errors::EOF_()));
  // Half of the 60-second drop time: a read that had waited it out could not pass.
  EXPECT_LT(got.bufferTook, 30s);
}

Task<packet::WaitReadResult> WaitRead(std::shared_ptr<OutboundPacketConn> pc) { co_return co_await pc->WaitReadFrom(); }

TEST(Reject, UDPIsSwallowed) {
  auto r = NewReject();
  auto m = Dest("example.com:53", true);
  auto l = RunTask(r->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err());
  // Listening fills in the unspecified address, so the host name needs no lookup and the caller
  // has an IP to write to.
  EXPECT_EQ(m->DstIP->to_string(), "0.0.0.0");
  auto pc = std::dynamic_pointer_cast<OutboundPacketConn>(l.value());
  ASSERT_NE(pc, nullptr);
  IoResult w = RunTask(pc->WriteTo(std::as_bytes(std::span("hello", 5)), net::Addr::Udp(*m->DstIP, 53)));
  // The sender is told that all 5 bytes went out, while the reading side ends at once with no
  // data.
  EXPECT_EQ(w.value(), 5u);
  EXPECT_FALSE(w.err());
  auto rd = RunTask(WaitRead(pc));
  EXPECT_TRUE(rd.err.Is(errors::EOF_()));
  EXPECT_TRUE(rd.data.empty());
}

TEST(Builtins, NamesKindsAndIds) {
  struct Case {
    constant::ProxyAdapterPtr a;
    std::string name;
    constant::AdapterType type;
  } cases[] = {
      {NewDirect(), "DIRECT", constant::AdapterType::Direct},
      {NewCompatible(), "COMPATIBLE", constant::AdapterType::Compatible},
      {NewReject(), "REJECT", constant::AdapterType::Reject},
      {NewRejectDrop(), "REJECT-DROP", constant::AdapterType::RejectDrop},
      {NewPass(), "PASS", constant::AdapterType::Pass},
      {NewPassRule(), "PASS-RULE", constant::AdapterType::PassRule},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a->Name(), c.name);
    EXPECT_EQ(c.a->Type(), c.type);
    EXPECT_TRUE(c.a->SupportUDP());
    EXPECT_EQ(c.a->Addr(), "");
  }
  // PASS carries the all-zero id, unlike REJECT, so ids can't be relied on to tell all built-ins
  // apart from an unset one.
  EXPECT_EQ(NewPass()->Id(), utils::UUID{});
  EXPECT_NE(NewReject()->Id(), utils::UUID{});
}

// --- DNS ---------------------------------------------------------------

// A query for example.com A with id 0x1234.
std::vector<std::byte> Query() {
  const std::uint8_t q[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p',
                            'l',  'e',  3,    'c',  'o', 'm', 0, 0, 1, 0, 1};
  std::vector<std::byte> out(sizeof q);
  std::memcpy(out.data(), q, sizeof q);
  return out;
}

TEST(Dns, PacketConn) {
  auto dns = NewDnsWithOption(DnsOption{});
  auto m = Dest("example.com:53", true);
  auto l = RunTask(dns->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err());
  // The destination becomes a fixed loopback address, and the reply further down must name it as
  // its sender, with port 53.
  EXPECT_EQ(m->DstIP->to_string(), "127.0.0.2");
  auto pc = l.value();
  EXPECT_EQ(pc->LocalAddr().RawAddr().String(), "127.0.0.1:53");

  // Too long: reported as written, never answered.
  std::vector<std::byte> big(2049);
  IoResult w = RunTask(pc->WriteTo(big, net::Addr::Udp(*m->DstIP, 53)));
  EXPECT_EQ(w.value(), 2049u);
  EXPECT_FALSE(w.err());

  // Without a running DNS service the answer is a server failure.
  auto q = Query();
  w = RunTask(pc->WriteTo(q, net::Addr::Udp(*m->DstIP, 53)));
  EXPECT_EQ(w.value(), q.size());
  std::byte b[2048];
  auto r = RunTask(ReadFrom(pc, b));
  ASSERT_FALSE(r.err) << r.err.Text();
  // A DNS header is 12 bytes, so the bytes looked at next are present.
  ASSERT_GE(r.n, 12u);
  // The first reply carries the id of the query, so nothing was queued for the oversized packet,
  // whose bytes are all zero.
  EXPECT_EQ(static_cast<int>(b[0]), 0x12);
  EXPECT_EQ(static_cast<int>(b[1]), 0x34);
  EXPECT_EQ(static_cast<int>(b[3]) & 0x0f, 2);  // SERVFAIL
  EXPECT_EQ(r.addr.String(), "127.0.0.2:53");

  pc->Close();
  // The read must fail promptly after Close, not wait for a reply that can't come; a write fails
  // as well.
  auto start = Clock::now();
  r = RunTask(ReadFrom(pc, b));
  EXPECT_TRUE(r.err.Is(errors::NetClosed())) << r.err.Text();
  EXPECT_LT(Clock::now() - start, 5s);
  w = RunTask(pc->WriteTo(q, net::Addr::Udp(*m->DstIP, 53)));
  EXPECT_TRUE(w.err());
}

TEST(Dns, Stream) {
  auto dns = NewDnsWithOption(DnsOption{});
  auto d = RunTask(dns->DialContext(Context::Background(), Dest("example.com:53")));
  ASSERT_FALSE(d.err());
  auto q = Query();
  // On a stream each DNS message follows a two-byte length, high byte first. The query is 29 bytes
  // long, so the first byte stays 0 and the second holds the size.
  std::vector<std::byte> framed(2);
  framed[1] = static_cast<std::byte>(q.size());
  framed.insert(framed.end(), q.begin(), q.end());
  ASSERT_FALSE(RunTask(d.value()->Write(framed)).err());
  auto got = RunTask(testing::ReadN(d.value(), 2));
  ASSERT_FALSE(got.err) << got.err.Text();
  // Puts the reply's length back together from its two bytes: 0x01 and 0x02 would give 258.
  std::size_t n = (static_cast<unsigned char>(got.data[0]) << 8) | static_cast<unsigned char>(got.data[1]);
  auto body = RunTask(testing::ReadN(d.value(), n));
  ASSERT_EQ(body.data.size(), n);
  EXPECT_EQ(static_cast<unsigned char>(body.data[3]) & 0x0f, 2);
  d.value()->Close();
}

// --- DIRECT ------------------------------------------------------------

TEST(Direct, FetchesAndIgnoresDialerProxy) {
  testing::HttpServer server;
  // No proxy called "nowhere" exists, so a direct outbound that honoured the setting could not
  // fetch the page. ProxyInfo must not show the name either.
  auto [p, err] = adapter::ParseProxy(testing::Yaml("name: d\ntype: direct\ndialer-proxy: nowhere\n"));
  ASSERT_FALSE(err) << err.Text();
  auto got = RunTask(testing::DialAndFetch(p, "127.0.0.1:" + std::to_string(server.Port())));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);
  EXPECT_EQ(p->ProxyInfo().DialerProxy, "");
}

TEST(Direct, UDPEcho) {
  testing::UdpEcho echo;
  auto direct = NewDirect();
  auto m = Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
  auto l = RunTask(direct->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << l.err().Text();
  IoResult w = RunTask(l.value()->WriteTo(std::as_bytes(std::span("ping", 4)), *m->UDPAddr()));
  ASSERT_FALSE(w.err()) << w.err().Text();
  std::byte b[64];
  auto r = RunTask(ReadFrom(l.value(), b));
  ASSERT_FALSE(r.err) << r.err.Text();
  // The buffer has no terminating zero, so the text is built from the count that was read.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.n), "ping");
  l.value()->Close();
}

// With the detector switched off through the environment the second dial has no reason to fail, so
// the test is skipped.
TEST(Direct, RejectsLoopback) {
  if (loopback::DetectorDisabled()) GTEST_SKIP() << "DISABLE_LOOPBACK_DETECTOR is set";
  testing::HttpServer server;
  auto direct = NewDirect();
  auto first = RunTask(direct->DialContext(Context::Background(), Dest("127.0.0.1:" + std::to_string(server.Port()))));
  ASSERT_FALSE(first.err()) << first.err().Text();
  // The connection comes back into the kernel: its source is DIRECT's own
  // local endpoint.
  net::Addr local = first.value()->LocalAddr();
  // Same destination as before, but the source is the first connection's local endpoint, which is
  // how traffic looks when it loops back in. The first connection stays open until this dial has
  // been refused.
  auto back = Dest("127.0.0.1:" + std::to_string(server.Port()));
  back->SrcIP = local.IpAddr();
  back->SrcPort = local.Port();
  auto second = RunTask(direct->DialContext(Context::Background(), back));
  ASSERT_TRUE(second.err());
  EXPECT_TRUE(second.err().Is(loopback::ErrRejectLoopback())) << second.err().Text();
  EXPECT_NE(second.err().Text().find("reject loopback connection to: 127.0.0.1:"), std::string::npos);
  first.value()->Close();
}

}  // namespace
}  // namespace ostrel::outbound
