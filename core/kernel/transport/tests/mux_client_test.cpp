// The multiplexed connection's frame padding, TCP Brutal, and the server
// half's datagram streams as a client of another make would send them.
#include <gtest/gtest.h>

#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/transport/mux/brutal.hpp"
#include "core/kernel/transport/mux/client.hpp"
#include "core/kernel/transport/mux/mux.hpp"
#include "core/kernel/transport/mux/padding.hpp"
#include "testsupport/kernel.hpp"

namespace ostrel::transport::mux {
namespace {

using testing::RunTask;

Task<std::string> ReadN(net::ConnPtr c, std::size_t n) {
  std::string out;
  std::vector<std::byte> buf(4096);
  while (out.size() < n) {
    IoResult r = co_await c->Read(std::span(buf).first(std::min(buf.size(), n - out.size())));
    out.append(reinterpret_cast<const char*>(buf.data()), r.value());
    if (r.err()) break;
  }
  co_return out;
}

Task<std::string> ReadChunks(net::ConnPtr c, std::size_t chunk) {
  std::string out;
  std::vector<std::byte> buf(chunk);
  for (;;) {
    IoResult r = co_await c->Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.value());
    if (r.err()) break;
  }
  co_return out;
}

Task<Error> WriteAll(net::ConnPtr c, std::vector<std::string> writes) {
  for (const auto& w : writes) {
    IoResult r = co_await c->Write(std::as_bytes(std::span(w)));
    if (r.err()) co_return r.err();
  }
  co_return Error{};
}

Task<void> WriteAndClose(net::ConnPtr c, std::vector<std::string> writes) {
  co_await WriteAll(c, std::move(writes));
  c->Close();
}

struct Record {
  std::size_t data, pad;
};

// Splits what a padded writer put on the wire into its records; rest is
// what follows the sixteenth.
std::vector<Record> Records(const std::string& wire, std::string& data, std::string& rest) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (out.size() < kPaddedRecords && at + 4 <= wire.size()) {
    auto u = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(wire[i])); };
    Record r{u(at) << 8 | u(at + 1), u(at + 2) << 8 | u(at + 3)};
    data += wire.substr(at + 4, r.data);
    at += 4 + r.data + r.pad;
    out.push_back(r);
  }
  rest = at < wire.size() ? wire.substr(at) : std::string();
  return out;
}

std::string Body(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// Each case: what one side writes, and how the first 16 writes (records)
// split it. Records hold at most 65,535 data bytes.
TEST(MuxPadding, FirstSixteenWritesArePaddedRecords) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::vector<std::size_t> recordData;  // data bytes of each record
    std::size_t plainAfter;               // bytes after the records
  } cases[] = {
      {"one small write", {5}, {5}, 0},
      {"a write over 64 KiB splits", {70000}, {65535, 4465}, 0},
      {"twenty writes: the last four pass plain", std::vector<std::size_t>(20, 10),
       std::vector<std::size_t>(16, 10), 40},
      {"the sixteenth record ends mid-write", {65535 * 15 + 100, 300}, {65535, 65535, 65535, 65535, 65535, 65535,
       65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 100}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = deadline::Pipe();
    net::ConnPtr padded = NewPaddingConn(a);
    std::vector<std::string> writes;
    std::string all;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      writes.push_back(Body(c.writes[i], static_cast<char>('a' + i)));
      all += writes.back();
    }
    // The pipe holds nothing: the padded end writes in a task of its own.
    rt::Spawn(rt::NewStrand(), WriteAndClose(padded, writes), "test.pad.write");
    std::string wire = RunTask(ReadN(b, std::size_t(-1)));
    std::string data, rest;
    auto recs = Records(wire, data, rest);
    ASSERT_EQ(recs.size(), c.recordData.size());
    std::size_t padTotal = 0;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].data, c.recordData[i]) << i;
      EXPECT_GE(recs[i].pad, kMinPadding) << i;
      EXPECT_LT(recs[i].pad, kMinPadding + kPaddingSpread) << i;
      padTotal += recs[i].pad;
    }
    EXPECT_EQ(rest.size(), c.plainAfter);
    EXPECT_EQ(data + rest, all);
    EXPECT_EQ(wire.size(), all.size() + 4 * recs.size() + padTotal);
  }
}

// A padded reader gives back exactly what a padded writer wrote, whatever
// the size of its reads.
TEST(MuxPadding, RoundTripWithAnyReadSize) {
  std::vector<std::string> writes;
  std::string all;
  for (std::size_t n : {std::size_t{1}, std::size_t{3000}, std::size_t{70000}, std::size_t{0}, std::size_t{17}}) {
    for (int k = 0; k < 5; ++k) {
      writes.push_back(Body(n + k, static_cast<char>(n + k)));
      all += writes.back();
    }
  }
  for (std::size_t readSize : {std::size_t{1}, std::size_t{4}, std::size_t{1000}, std::size_t{100000}}) {
    SCOPED_TRACE(readSize);
    auto [a, b] = deadline::Pipe();
    rt::Spawn(rt::NewStrand(), WriteAndClose(NewPaddingConn(a), writes), "test.pad.write");
    EXPECT_EQ(RunTask(ReadChunks(NewPaddingConn(b), readSize)), all);
  }
}

// A stream cut inside a record header is an unexpected end, not a clean one.
TEST(MuxPadding, CutRecordIsUnexpectedEOF) {
  auto [a, b] = deadline::Pipe();
  std::vector<std::string> partial{std::string("\x00\x05\x01", 3)};
  rt::Spawn(rt::NewStrand(), WriteAndClose(a, partial), "test.pad.write");
  std::array<std::byte, 8> buf;
  IoResult r = RunTask(NewPaddingConn(b)->Read(buf));
  EXPECT_TRUE(r.err().Is(errors::UnexpectedEOF())) << r.err().Text();
}

Task<net::DialResult> DialLoopback(std::uint16_t port) {
  co_return co_await net::DialTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
}

// Where the kernel offers Brutal the socket switches to it; where it does
// not, the refusal is reported and the socket keeps what it had. A
// connection with no socket under it cannot have Brutal at all.
TEST(MuxBrutal, SocketOptionOrItsRefusal) {
  auto [l, lerr] = net::ListenTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(lerr) << lerr.Text();
  auto d = RunTask(DialLoopback(l->LocalAddr().Port()));
  ASSERT_FALSE(d.err()) << d.err().Text();
  std::string before = CongestionControl(*d.value());
  ASSERT_FALSE(before.empty());
  Error e = SetBrutal(*d.value(), 1 << 20);
  if (testsupport::KernelHasCongestionControl("brutal")) {
    EXPECT_FALSE(e) << e.Text();
    EXPECT_EQ(CongestionControl(*d.value()), "brutal");
  } else {
    EXPECT_EQ(e.Text().rfind("brutal: set TCP_CONGESTION: ", 0), 0u) << e.Text();
    EXPECT_EQ(CongestionControl(*d.value()), before);
  }
  d.value()->Close();
  l->Close();

  auto [a, b] = deadline::Pipe();
  EXPECT_EQ(SetBrutal(*NewPaddingConn(a), 1 << 20).Text(), "brutal: nested multiplexing is not supported");

  struct Rates {
    BrutalOptions o;
    std::string err;
  } rates[] = {
      {{false, 0, 0}, ""},
      {{true, kBrutalMinSpeedBps, kBrutalMinSpeedBps}, ""},
      {{true, kBrutalMinSpeedBps - 1, kBrutalMinSpeedBps}, "brutal: invalid upload speed"},
      {{true, 12500000, 0}, "brutal: invalid download speed"},
  };
  for (const auto& r : rates) EXPECT_EQ(CheckBrutal(r.o).Text(), r.err);
}

Task<void> EchoPackets(net::PacketConnPtr pc) {
  std::vector<std::byte> buf(65535);
  for (;;) {
    net::PacketReadResult r = co_await pc->ReadFrom(buf);
    if (r.err) break;
    std::string reply = "to " + r.addr.String() + ": " + std::string(reinterpret_cast<const char*>(buf.data()), r.n);
    IoResult w = co_await pc->WriteTo(std::as_bytes(std::span(reply)), r.addr);
    if (w.err()) break;
  }
  pc->Close();
}

Task<void> NoStreams(net::ConnPtr st, std::vector<std::uint8_t>) { st->Close(); co_return; }

Task<void> ServeDatagramEcho(net::ConnPtr c) {
  co_await ServeConn(c, NoStreams, ServerOptions{}, EchoPackets);
  c->Close();
}

// One smux stream with the given request; returns what comes back after
// the request and datagrams in writes.
Task<std::string> RawStream(std::string request, std::string writes, std::size_t want) {
  auto [a, b] = deadline::Pipe();
  rt::Spawn(rt::NewStrand(), ServeDatagramEcho(b), "test.mux.serve");
  std::array<std::byte, 2> header{std::byte{0}, std::byte{0}};  // version 0, smux
  if (IoResult w = co_await a->Write(header); w.err()) co_return "header: " + w.err().Text();
  Options o;
  o.protocol = Protocol::SmuxV1;
  SessionPtr s = NewSession(a, o);
  auto [st, err] = s->Open();
  if (err) co_return "open: " + err.Text();
  std::string out = request + writes;
  if (IoResult w = co_await st->Write(std::as_bytes(std::span(out))); w.err()) co_return "write: " + w.err().Text();
  (void)st->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
  std::string got = co_await ReadN(st, want);
  s->Close();
  co_return got;
}

std::string Len(std::size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }

// The server half's streams byte for byte. Without the address flag every
// datagram goes to the request's destination and carries no address; with
// it each names its own. The rate exchange is answered with a refusal when
// Brutal is off. Other flags are refused.
TEST(MuxServer, DatagramStreamsInBothForms) {
  const std::string v4 = std::string("\x01\xc0\x00\x02\x01\x00\x35", 7);  // 192.0.2.1:53
  const std::string v6 = std::string("\x04", 1) + std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') +
                         std::string("\x01\x14\xe9", 3);  // [2001:db8::1]:5353
  const std::string fromV4 = "to 192.0.2.1:53: ", fromV6 = "to [2001:db8::1]:5353: ";
  struct Case {
    const char* name;
    std::string request, writes, want;
  } cases[] = {
      {"plain form", std::string("\x00\x01", 2) + v4, Len(3) + "abc" + Len(0),
       std::string(1, '\0') + Len(fromV4.size() + 3) + fromV4 + "abc" + Len(fromV4.size()) + fromV4},
      {"packet-address form", std::string("\x00\x03", 2) + v4, v4 + Len(2) + "hi" + v6 + Len(3) + "six",
       std::string(1, '\0') + v4 + Len(fromV4.size() + 2) + fromV4 + "hi" + v6 + Len(fromV6.size() + 3) + fromV6 +
           "six"},
      // The rate exchange reaches the server half even without Brutal.
      {"brutal exchange", std::string("\x00\x00\x03\x11", 4) + "_BrutalBwExchange" + Len(0),
       std::string("\x00\x00\x00\x00\x00\x10\x00\x00", 8),
       std::string("\x00\x00\x23", 3) + "brutal is not enabled by the server"},
      {"unknown flag", std::string("\x00\x05", 2) + v4, "",
       std::string("\x01\x18", 2) + "only streams are carried"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTask(RawStream(c.request, c.writes, c.want.size())), c.want);
  }
}

}  // namespace
}  // namespace ostrel::transport::mux
