#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/driven_clock.hpp"
#include "core/kernel/common/tests/inert_conn.hpp"
#include "core/kernel/transport/netstack/tests/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace netstack_test {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> Hex(std::string_view h) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return v;
}

TEST(NetstackChecksum, SumsAsTheStandardExample) {
  // The worked example of RFC 1071: the folded sum of these bytes is ddf2.
  auto v = Hex("0001f203f4f5f6f7");
  EXPECT_EQ(Fold(Sum(v.data(), v.size())), 0xddf2);
  // Odd lengths pad with a zero byte; sums continue across calls.
  auto odd = Hex("0001f203f4");
  EXPECT_EQ(Fold(Sum(odd.data(), odd.size())), Fold(0x0001 + 0xf203 + 0xf400));
  EXPECT_EQ(Fold(Sum(v.data() + 4, 4, Sum(v.data(), 4))), 0xddf2);
}

buf::Buffer Packet(const std::vector<std::uint8_t>& v) {
  buf::Buffer b = buf::NewSize(v.size() + 128);
  b.Resize(128, 128);
  (void)b.Write(std::as_bytes(std::span(v)));
  return b;
}

// An IPv4 packet with a valid header checksum around the given payload.
std::vector<std::uint8_t> Ip4(std::uint8_t proto, const std::vector<std::uint8_t>& payload, IpAddr src,
                              IpAddr dst) {
  std::vector<std::uint8_t> v(kIpv4Header + payload.size());
  WriteIpHeader(v.data(), src, dst, proto, payload.size());
  std::copy(payload.begin(), payload.end(), v.begin() + kIpv4Header);
  return v;
}

TEST(NetstackParse, RefusesBrokenHeaders) {
  auto good = Ip4(kProtoUdp, std::vector<std::uint8_t>(8), V4(10, 0, 0, 1), V4(10, 0, 0, 2));
  auto [p, err] = ParseIp(std::as_bytes(std::span(good)));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p.proto, kProtoUdp);
  EXPECT_EQ(p.transport, 20u);
  EXPECT_EQ(p.end, 28u);

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> mangle;
    const Error* want;
  } cases[] = {
      {"empty", [](auto& v) { v.clear(); }, &ErrMalformed()},
      {"short header", [](auto& v) { v.resize(19); }, &ErrMalformed()},
      {"bad version", [](auto& v) { v[0] = 0x55; }, &ErrMalformed()},
      {"ihl below 5", [](auto& v) { v[0] = 0x44; }, &ErrMalformed()},
      {"total beyond data", [](auto& v) { v.resize(24); }, &ErrMalformed()},
      {"bad checksum", [](auto& v) { v[10] ^= 1; }, &ErrMalformed()},
      {"more fragments",
       [](auto& v) {
         v[6] = 0x20, v[10] = v[11] = 0;
         Put16(v.data() + 10, static_cast<std::uint16_t>(~Fold(Sum(v.data(), 20))));
       },
       &ErrFragment()},
      {"later fragment",
       [](auto& v) {
         v[6] = 0, v[7] = 8, v[10] = v[11] = 0;
         Put16(v.data() + 10, static_cast<std::uint16_t>(~Fold(Sum(v.data(), 20))));
       },
       &ErrFragment()},
      {"ipv6 short", [](auto& v) { v.assign(39, 0), v[0] = 0x60; }, &ErrMalformed()},
      {"ipv6 payload beyond data",
       [](auto& v) {
         v.assign(40, 0), v[0] = 0x60, v[5] = 1;
       },
       &ErrMalformed()},
      {"ipv6 fragment header",
       [](auto& v) {
         v.assign(48, 0), v[0] = 0x60, v[5] = 8, v[6] = 44;
       },
       &ErrFragment()},
      {"ipv6 extension beyond data",
       [](auto& v) {
         v.assign(48, 0), v[0] = 0x60, v[5] = 8, v[6] = 0, v[41] = 1;
       },
       &ErrMalformed()},
  };
  for (auto& c : cases) {
    auto v = good;
    c.mangle(v);
    auto r = ParseIp(std::as_bytes(std::span(v)));
    EXPECT_TRUE(r.err() == *c.want) << c.name << ": " << r.err().Text();
  }

  // IPv6 with a hop-by-hop header in front of UDP.
  std::vector<std::uint8_t> v6(40 + 8 + 8, 0);
  WriteIpHeader(v6.data(), V6(1), V6(2), 0, 16);
  v6[40] = kProtoUdp;
  auto r = ParseIp(std::as_bytes(std::span(v6)));
  ASSERT_FALSE(r.err());
  EXPECT_EQ(r.value().proto, kProtoUdp);
  EXPECT_EQ(r.value().transport, 48u);
}

// Waits for cond, at most limit.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

Task<std::string> ReadAll(std::shared_ptr<TcpConn> c) {
  std::string got;
  std::vector<std::byte> chunk(65536);
  for (;;) {
    auto r = co_await c->Read(chunk);
    got.append(reinterpret_cast<const char*>(chunk.data()), r.value());
    if (r.err()) break;
  }
  co_return got;
}

Task<Error> WriteAllAndClose(std::shared_ptr<TcpConn> c, std::string data) {
  auto r = co_await c->Write(buf::AsBytes(data));
  c->Close();
  co_return r.err();
}

Task<void> WriteThenHalfClose(std::shared_ptr<TcpConn> c, std::string d, std::shared_ptr<std::promise<void>> p) {
  auto r = co_await c->Write(buf::AsBytes(d));
  (void)r;
  (void)c->CloseWrite();
  p->set_value();
}

int WaitFor(std::shared_ptr<std::future<void>> f) {
  f->wait_for(std::chrono::seconds(50));
  return 0;
}

// Writes data, half-closes, reads to the end, then closes: one side of an
// exchange.
Task<std::string> Side(std::shared_ptr<TcpConn> c, std::string data) {
  auto wrote = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::future<void>>(wrote->get_future());
  Task<void> w = WriteThenHalfClose(c, std::move(data), wrote);
  rt::Spawn(rt::NewStrand(), std::move(w), "side write");
  std::string got = co_await ReadAll(c);
  co_await rt::Offload(std::bind(WaitFor, done));
  c->Close();
  co_return got;
}

Task<void> ServeSide(std::shared_ptr<TcpConn> c, std::string down, std::shared_ptr<std::promise<std::string>> out) {
  std::string got = co_await Side(c, down);
  out->set_value(std::move(got));
}

Task<std::shared_ptr<TcpConn>> Dial(Link* l, Endpoint a, Endpoint b) {
  auto r = co_await l->a->DialTcp(a, b);
  co_return r.value();
}

// Connects a to b, sends `bytes` each way at once, and checks both arrive
// intact; returns the retransmissions counted on both sides.
std::uint64_t Exchange(Link& l, std::size_t bytes, bool v6) {
  const std::string up = Pattern(bytes), down = Pattern(bytes / 2 + 7);
  auto atServer = std::make_shared<std::promise<std::string>>();
  l.hb->onTcp = [atServer, down](std::shared_ptr<TcpConn> c) {
    rt::Spawn(rt::NewStrand(), ServeSide(c, down, atServer), "server");
  };
  Endpoint local{v6 ? V6(1) : V4(10, 0, 0, 1), 40000};
  Endpoint remote{v6 ? V6(2) : V4(93, 184, 216, 34), 443};
  auto client = rt::RunAndWait(Dial(&l, local, remote));
  EXPECT_TRUE(client);
  if (!client) return 0;
  auto fromServer = std::async(std::launch::async, [&] { return rt::RunAndWait(Side(client, up)); });
  auto serverGot = atServer->get_future();
  EXPECT_EQ(serverGot.wait_for(50s), std::future_status::ready);
  EXPECT_EQ(fromServer.wait_for(50s), std::future_status::ready);
  std::string s = serverGot.get(), c = fromServer.get();
  EXPECT_EQ(s.size(), up.size());
  EXPECT_TRUE(s == up);
  EXPECT_EQ(c.size(), down.size());
  EXPECT_TRUE(c == down);
  {
    std::lock_guard lk(l.hb->mu);
    EXPECT_EQ(l.hb->conns.size(), 1u);
    if (!l.hb->conns.empty()) {
      // Accepted for whatever destination the client chose.
      EXPECT_EQ(l.hb->conns[0]->LocalAddr().String(), (v6 ? "[2001:db8::2]:443" : "93.184.216.34:443"));
      EXPECT_EQ(l.hb->conns[0]->RemoteAddr().Port(), 40000);
    }
  }
  return l.a->Counters().tcpRetransmits + l.b->Counters().tcpRetransmits;
}

TEST(NetstackTcp, TransfersBothWaysOverACleanLink) {
  for (bool v6 : {false, true}) {
    Link l;
    Exchange(l, 3 << 20, v6);
    // Nothing is lost, so the retransmission timer never fires.
    EXPECT_EQ(l.a->Counters().tcpTimeouts + l.b->Counters().tcpTimeouts, 0u) << (v6 ? "v6" : "v4");
  }
}

TEST(NetstackTcp, AnOffloadOutputGetsLargeSegmentsWithPartialSums) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Link l({}, {}, true, true);
    std::size_t largest = 0, tooLong = 0, badSum = 0, badMss = 0;
    l.core->offloaded = [&](const buf::Buffer& b, std::uint16_t mss) {
      auto [ip, err] = ParseIp(b.Bytes());
      if (err || ip.proto != kProtoTcp || !mss) return;
      const auto* t = reinterpret_cast<const std::uint8_t*>(b.Bytes().data()) + ip.transport;
      const std::size_t n = ip.end - ip.transport, data = n - std::size_t(t[12] >> 4) * 4;
      // Completed as a device does: the field holds the pseudo-header's sum.
      std::vector<std::uint8_t> seg(t, t + n);
      Put16(seg.data() + 16, static_cast<std::uint16_t>(~Fold(Sum(seg.data(), n))));
      if (Fold(PseudoSum(ip.src, ip.dst, kProtoTcp, n) + Sum(seg.data(), n)) != 0xffff) ++badSum;
      if (data > 0 && mss != (v6 ? 1440 : 1460)) ++badMss;
      if (data > kOffloadData) ++tooLong;
      largest = std::max(largest, data);
    };
    Exchange(l, 3 << 20, v6);
    std::lock_guard lk(l.capMu);
    EXPECT_GT(largest, 20u * 1460) << "segments of many MSS";
    EXPECT_EQ(tooLong, 0u);
    EXPECT_EQ(badSum, 0u);
    EXPECT_EQ(badMss, 0u) << "split at the connection's MSS";
    EXPECT_EQ(l.a->Counters().tcpTimeouts.load(), 0u);
  }
}

// Large segments stop at the edge of the window the receiver offered, one
// that is no whole number of segments (and scaled), also when they leave
// from the output thread; some do end within a segment of it.
TEST(NetstackTcp, LargeSegmentsEndAtTheOfferedWindow) {
  for (bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "output thread" : "inline");
    Options small;
    small.recvBuffer = 150001;
    Link l({}, small, true, true, true);
    if (thread) l.a->StartOutputThread();
    struct Track {
      int scale = 0;
      bool edgeKnown = false;
      std::uint32_t edge = 0;
      std::size_t beyond = 0, nearEdge = 0;
    } track;
    auto gt = [](std::uint32_t x, std::uint32_t y) { return static_cast<std::int32_t>(x - y) > 0; };
    l.core->rewrite = [&](std::uint64_t, bool ab, buf::Buffer& p) {
      auto [ip, err] = ParseIp(p.Bytes());
      if (err || ip.proto != kProtoTcp) return;
      const auto* t = reinterpret_cast<const std::uint8_t*>(p.Bytes().data()) + ip.transport;
      const std::size_t off = std::size_t(t[12] >> 4) * 4, data = ip.end - ip.transport - off;
      const std::uint32_t seq = Get32(t + 4), ack = Get32(t + 8);
      if (!ab) {
        if (t[13] & tcpflag::kSyn)
          for (std::size_t i = 20; i + 2 < off; i += t[i] == 1 ? 1 : std::max<std::size_t>(t[i + 1], 2))
            if (t[i] == 3) track.scale = t[i + 2];
        if (!(t[13] & tcpflag::kAck)) return;
        const std::uint32_t edge = ack + (std::uint32_t{Get16(t + 14)} << ((t[13] & tcpflag::kSyn) ? 0 : track.scale));
        if (!track.edgeKnown || gt(edge, track.edge)) track.edge = edge, track.edgeKnown = true;
        return;
      }
      if (data == 0 || !track.edgeKnown) return;
      const std::uint32_t end = seq + static_cast<std::uint32_t>(data);
      if (gt(end, track.edge)) ++track.beyond;
      if (data > 1460 && gt(end + 1460, track.edge)) ++track.nearEdge;
    };
    Exchange(l, 3 << 20, false);
    std::lock_guard lk(l.capMu);
    EXPECT_EQ(track.beyond, 0u);
    EXPECT_GT(track.nearEdge, 0u) << "no large segment was cut at the edge";
    EXPECT_EQ(l.a->Counters().tcpTimeouts.load(), 0u);
  }
}

// A source that hands out its bytes in reads of changing sizes, then ends.
class ChunkedSource final : public ostrel::testing::InertConn {
 public:
  explicit ChunkedSource(std::string data) : data_(std::move(data)) {}
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (off_ == data_.size()) co_return IoResult{0, errors::EOF_()};
    static constexpr std::size_t kSizes[] = {1, 70000, 1460, 333, 65536, 9000, 2};
    std::size_t n = std::min({p.size(), data_.size() - off_, kSizes[reads_++ % std::size(kSizes)]});
    std::memcpy(p.data(), data_.data() + off_, n);
    off_ += n;
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(std::span<const std::byte>) override { co_return IoResult{0, errors::ClosedPipe()}; }

 private:
  std::string data_;
  std::size_t off_ = 0, reads_ = 0;
};

// Hands out its bytes, then waits (off the runtime's threads) until End.
class QuietSource final : public ostrel::testing::InertConn {
 public:
  explicit QuietSource(std::string data) : data_(std::move(data)), ended_(end_.get_future().share()) {}
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (off_ == data_.size()) {
      auto wait = [f = ended_] { f.wait(); return 0; };
      co_await rt::Offload(std::move(wait));
      co_return IoResult{0, errors::EOF_()};
    }
    std::size_t n = std::min(p.size(), data_.size() - off_);
    std::memcpy(p.data(), data_.data() + off_, n);
    off_ += n;
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(std::span<const std::byte>) override { co_return IoResult{0, errors::ClosedPipe()}; }
  void End() {
    if (!ended) end_.set_value(), ended = true;
  }

 private:
  std::string data_;
  std::size_t off_ = 0;
  std::promise<void> end_;
  std::shared_future<void> ended_;
  bool ended = false;
};

struct Copied {
  IoResult result;
  std::size_t progress = 0;
};

Task<Copied> CopyInto(std::shared_ptr<TcpConn> c, std::string data) {
  ChunkedSource src(std::move(data));
  Copied out;
  out.result = co_await c->ReadFrom(src, [&out](std::size_t n) { out.progress += n; });
  (void)c->CloseWrite();
  co_return out;
}

// A source read straight into the send buffer, whose segments leave in
// parts pointing into it (or copied out of it), arrives whole and in order
// through a send buffer that wraps and grows, with and without loss; also
// when the segments leave from the stack's output thread while the source
// is read on, acknowledged bytes being overwritten under queued packets.
TEST(NetstackTcp, ReadingASourceIntoTheSendBufferCarriesItWhole) {
  struct Case {
    const char* name;
    bool offload, gathers;
    std::function<bool(std::uint64_t, bool, const buf::Buffer&)> drop;
    bool thread = false;
  } cases[] = {
      {"plain", false, false, nullptr},
      {"offload", true, false, nullptr},
      {"gathered", true, true, nullptr},
      {"gathered, large segments lost",
       true, true,
       [n = std::make_shared<int>(0)](std::uint64_t, bool ab, const buf::Buffer& p) {
         if (!ab || p.Len() <= 1500) return false;
         ++*n;
         return *n == 3 || *n == 9 || *n == 10;
       }},
      {"plain, every 29th lost", false, false,
       [](std::uint64_t i, bool ab, const buf::Buffer& p) { return ab && i > 3 && i % 29 == 0 && p.Len() > 200; }},
      {"gathered, output thread", true, true, nullptr, true},
      {"gathered, output thread, large segments lost",
       true, true,
       [n = std::make_shared<int>(0)](std::uint64_t, bool ab, const buf::Buffer& p) {
         if (!ab || p.Len() <= 1500) return false;
         ++*n;
         return *n == 2 || *n == 7 || *n == 8;
       },
       true},
      {"plain, output thread, every 31st lost", false, false,
       [](std::uint64_t i, bool ab, const buf::Buffer& p) { return ab && i > 3 && i % 31 == 0 && p.Len() > 200; },
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.minRto = 50ms;
    o.sendBuffer = 100000;  // wraps many times, and not on a power of two
    Link l(o, {}, true, c.offload, c.gathers);
    if (c.thread) l.a->StartOutputThread();
    l.drop = c.drop;
    auto got = std::make_shared<std::promise<std::string>>();
    l.hb->onTcp = [got](std::shared_ptr<TcpConn> s) {
      rt::Spawn(rt::NewStrand(), [](std::shared_ptr<TcpConn> s, std::shared_ptr<std::promise<std::string>> p) -> Task<void> {
        p->set_value(co_await ReadAll(s));
        s->Close();
      }(s, got), "reader");
    };
    auto client = rt::RunAndWait(Dial(&l, {V4(10, 0, 0, 1), 40001}, {V4(10, 0, 0, 2), 443}));
    ASSERT_TRUE(client);
    const std::string data = Pattern(3 << 20);
    Copied r = rt::RunAndWait(CopyInto(client, data));
    EXPECT_FALSE(r.result.err()) << r.result.err().Text();
    EXPECT_EQ(r.result.value(), data.size());
    EXPECT_EQ(r.progress, data.size());
    auto f = got->get_future();
    ASSERT_EQ(f.wait_for(50s), std::future_status::ready);
    std::string s = f.get();
    EXPECT_EQ(s.size(), data.size());
    EXPECT_TRUE(s == data);
    client->Close();
  }
}

TEST(NetstackTcp, RecoversFromLossWithSackAndTimers) {
  struct Case {
    const char* name;
    std::function<bool(std::uint64_t, bool, const buf::Buffer&)> drop;
    std::optional<bool> resends;
    bool offload = false;  // a sends large segments
  } cases[] = {
      // Scattered loss of data: SACK and fast retransmit fill the holes.
      {"every 37th", [](std::uint64_t i, bool, const buf::Buffer& p) { return i > 3 && i % 37 == 0 && p.Len() > 200; },
       true},
      // A burst of consecutive losses needs more than one hole filled.
      {"bursts", [](std::uint64_t i, bool ab, const buf::Buffer& p) { return ab && i > 20 && i % 300 < 6 && p.Len() > 200; }, true},
      // Lost acks and FINs: later acks cover most of them.
      {"acks", [](std::uint64_t i, bool, const buf::Buffer& p) { return i % 5 == 0 && p.Len() <= 100 && i > 3; },
       std::nullopt},
      // Lost handshake and first data: recovered by the retransmission timer.
      {"handshake", [](std::uint64_t i, bool, const buf::Buffer&) { return i == 0 || i == 2; }, true},
      // Large segments lost whole, and acks for them.
      {"large segments",
       [n = std::make_shared<int>(0)](std::uint64_t, bool ab, const buf::Buffer& p) {
         if (!ab || p.Len() <= 1500) return false;
         ++*n;
         return *n == 2 || *n == 4;
       },
       true, true},
      {"acks of large segments", [](std::uint64_t i, bool ab, const buf::Buffer& p) { return !ab && i % 3 == 0 && p.Len() <= 100 && i > 3; },
       std::nullopt, true},
  };
  for (auto& c : cases) {
    Options o;
    o.minRto = 50ms;
    Link l(o, o, true, c.offload);
    l.drop = c.drop;
    std::uint64_t rexmit = Exchange(l, 1 << 20, false);
    if (c.resends) { EXPECT_EQ(rexmit > 0, *c.resends) << c.name << ": " << rexmit; }
  }
}

// Losses the SACK blocks reveal are repaired without the retransmission
// timer: one data segment lost, and one lost together with its first
// resend; each with a receiver that changes its window with every ACK (as
// the system's does while it holds data beyond a gap).
TEST(NetstackTcp, SackRepairsLossWithoutTheTimer) {
  struct Case {
    const char* name;
    int losses;  // of the chosen segment's copies
  } cases[] = {{"one segment", 1}, {"a segment and its resend", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    struct Pick {
      std::mutex mu;
      std::optional<std::uint32_t> seq;
      int dropped = 0;
    };
    auto pick = std::make_shared<Pick>();
    l.drop = [pick, losses = c.losses](std::uint64_t i, bool ab, const buf::Buffer& p) {
      if (!ab || p.Len() <= 200) return false;
      const auto* d = reinterpret_cast<const std::uint8_t*>(p.Bytes().data());
      const std::uint32_t seq = Get32(d + 20 + 4);
      std::lock_guard lk(pick->mu);
      if (!pick->seq && i >= 300) pick->seq = seq;
      if (pick->seq && *pick->seq == seq && pick->dropped < losses) {
        ++pick->dropped;
        return true;
      }
      return false;
    };
    l.core->rewrite = [](std::uint64_t i, bool ab, buf::Buffer& p) {
      auto [ip, err] = ParseIp(p.Bytes());
      if (ab || err || ip.proto != kProtoTcp) return;
      auto* t = reinterpret_cast<std::uint8_t*>(p.Bytes().data()) + ip.transport;
      const std::size_t n = ip.end - ip.transport;
      if (!(t[13] & 0x10) || (t[13] & 0x02)) return;
      Put16(t + 14, static_cast<std::uint16_t>(Get16(t + 14) - i % 3));
      Put16(t + 16, 0);
      Put16(t + 16, static_cast<std::uint16_t>(~Fold(PseudoSum(ip.src, ip.dst, kProtoTcp, n) + Sum(t, n))));
    };
    std::uint64_t rexmit = Exchange(l, 4 << 20, false);
    {
      std::lock_guard lk(pick->mu);
      EXPECT_EQ(pick->dropped, c.losses);
    }
    EXPECT_GE(rexmit, static_cast<std::uint64_t>(c.losses));
    EXPECT_EQ(l.a->Counters().tcpTimeouts.load(), 0u);
  }
}

TEST(NetstackTcp, OffersWindowScaleSackAndMss) {
  Options o;
  o.mtu = 9000;
  Link l(o, o);
  l.hb->onTcp = [](std::shared_ptr<TcpConn>) {};
  auto c = rt::RunAndWait(Dial(&l, {V4(10, 0, 0, 1), 1234}, {V4(10, 0, 0, 2), 80}));
  ASSERT_TRUE(c);
  std::vector<std::vector<std::uint8_t>> cap;
  {
    std::lock_guard lk(l.capMu);
    cap = l.captured;
  }
  ASSERT_GE(cap.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& p = cap[i];
    const std::uint8_t* t = p.data() + 20;
    EXPECT_TRUE(t[13] & 0x02) << "SYN expected in packet " << i;
    std::size_t off = std::size_t(t[12] >> 4) * 4;
    int mss = -1, ws = -1;
    bool sack = false;
    for (std::size_t k = 20; k < off;) {
      if (t[k] == 1) {
        ++k;
        continue;
      }
      if (t[k] == 0) break;
      if (t[k] == 2) mss = Get16(t + k + 2);
      if (t[k] == 3) ws = t[k + 2];
      if (t[k] == 4) sack = true;
      k += t[k + 1];
    }
    EXPECT_EQ(mss, 9000 - 40);
    EXPECT_EQ(ws, 7);  // 4 MiB of receive buffer
    EXPECT_TRUE(sack);
  }
  c->Close();
}

TEST(NetstackTcp, StrayAndRefusedSegmentsGetResets) {
  Link l;
  l.drop = [](std::uint64_t, bool ab, const buf::Buffer&) { return !ab; };  // keep b's answers for inspection
  // An ACK for no connection: a reset whose sequence number is that ack.
  std::vector<std::uint8_t> tcp(20, 0);
  Put16(tcp.data(), 5555), Put16(tcp.data() + 2, 80);
  Put32(tcp.data() + 4, 1000), Put32(tcp.data() + 8, 777);
  tcp[12] = 5 << 4, tcp[13] = 0x10;
  IpAddr src = V4(10, 0, 0, 9), dst = V4(10, 0, 0, 10);
  Put16(tcp.data() + 16, static_cast<std::uint16_t>(~Fold(PseudoSum(src, dst, kProtoTcp, 20) + Sum(tcp.data(), 20))));
  l.b->Input(Packet(Ip4(kProtoTcp, tcp, src, dst)));
  ASSERT_TRUE(Eventually([&] { return l.nba.load() == 1; }));
  std::lock_guard lk(l.capMu);
  ASSERT_EQ(l.captured.size(), 1u);
  const std::uint8_t* t = l.captured[0].data() + 20;
  EXPECT_EQ(t[13], 0x04);
  EXPECT_EQ(Get32(t + 4), 777u);
  EXPECT_EQ(Get16(t + 2), 5555);
}

Task<IoResult> ReadOnce(std::shared_ptr<TcpConn> s, Duration limit) {
  (void)s->SetReadDeadline(Clock::now() + limit);
  std::array<std::byte, 16> b;
  IoResult r = co_await s->Read(b);
  co_return r;
}

Task<IoResult> WriteOnce(std::shared_ptr<TcpConn> c) {
  IoResult r = co_await c->Write(buf::AsBytes("x"));
  co_return r;
}

// A connection from a to b: the client's end and the accepted one.
std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> Connect(Link& l) {
  auto accepted = std::make_shared<std::promise<std::shared_ptr<TcpConn>>>();
  l.hb->onTcp = [accepted](std::shared_ptr<TcpConn> c) { accepted->set_value(c); };
  auto c = rt::RunAndWait(Dial(&l, {V4(10, 0, 0, 1), 1234}, {V4(10, 0, 0, 2), 80}));
  if (!c) return {};
  return {c, accepted->get_future().get()};
}

TEST(NetstackTcp, ReadsLeavingMostOfTheOfferSendNoWindowUpdate) {
  Options o;
  o.recvBuffer = 256 << 10;
  Link l(o, o);
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  const std::string data = Pattern(32 << 10);
  ASSERT_FALSE(rt::RunAndWait(c->Write(buf::AsBytes(data))).err());
  // Everything has arrived and is acknowledged.
  auto quiet = [&] {
    std::uint64_t before = l.nba.load();
    std::this_thread::sleep_for(60ms);  // proves that no acknowledgement follows
    return l.nba.load() == before;
  };
  ASSERT_TRUE(Eventually(quiet));
  const std::uint64_t acks = l.nba.load();
  std::vector<std::byte> got(data.size());
  std::size_t n = 0;
  while (n < got.size()) n += rt::RunAndWait(s->Read(std::span(got).subspan(n))).value();
  // 224 KiB of 256 are still on offer: nothing to tell the sender. The
  // pause proves that nothing is sent.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(l.nba.load(), acks);
  c->Close();
  s->Close();
}

TEST(NetstackTcp, ACleanLinkCarriesEverySegmentOnceAndInOrder) {
  // Writers and acks on different threads must not put one flow's segments
  // out of order, and the first data after the handshake must fit the
  // window the SYN-ACK offered: either fault reads as loss to the sender.
  for (int round = 0; round < 3; ++round) {
    std::uint32_t next = 0;
    bool seen = false;
    int outOfOrder = 0;
    Link l;
    l.drop = [&](std::uint64_t, bool ab, const buf::Buffer& b) {
      const auto* t = reinterpret_cast<const std::uint8_t*>(b.Bytes().data()) + 20;
      const std::size_t len = b.Len() - 20 - std::size_t(t[12] >> 4) * 4;
      if (!ab || len == 0) return false;
      const std::uint32_t seq = Get32(t + 4);
      if (seen && seq != next) ++outOfOrder;
      seen = true;
      next = seq + static_cast<std::uint32_t>(len);
      return false;
    };
    auto [c, s] = Connect(l);
    ASSERT_TRUE(c && s);
    const std::string data = Pattern(2 << 20);
    auto writer = std::async(std::launch::async, [&] { return rt::RunAndWait(WriteAllAndClose(c, data)); });
    EXPECT_TRUE(rt::RunAndWait(ReadAll(s)) == data);
    EXPECT_FALSE(writer.get());
    EXPECT_EQ(l.a->Counters().tcpRetransmits.load(), 0u) << "round " << round;
    std::lock_guard lk(l.capMu);
    EXPECT_EQ(outOfOrder, 0) << "round " << round;
  }
}

TEST(NetstackTcp, ReadDeadlineAndPeerClose) {
  Options o;
  o.timeWait = 50ms;
  Link l(o, o);
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  auto t0 = std::chrono::steady_clock::now();
  auto r = rt::RunAndWait(ReadOnce(s, 100ms));
  EXPECT_TRUE(errors::IsTimeout(r.err())) << r.err().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
  (void)s->SetReadDeadline({});
  // The client's close reaches the server as EOF, and both ends go away.
  c->Close();
  auto got = rt::RunAndWait(ReadAll(s));
  EXPECT_EQ(got, "");
  s->Close();
  EXPECT_TRUE(Eventually([&] { return l.a->TcpFlows() == 0 && l.b->TcpFlows() == 0; }));
  // Writing after close fails at once.
  auto w = rt::RunAndWait(WriteOnce(c));
  EXPECT_TRUE(w.err());
}

Task<std::string> DrainBuffers(std::shared_ptr<TcpConn> c) {
  std::string got;
  for (;;) {
    net::BufferReadResult r = co_await c->WaitReadBuffer();
    got += r.value().String();
    if (r.err()) break;
  }
  co_return got;
}

TEST(NetstackTcp, HandsOnReceivedSegmentsWithoutCopying) {
  Link l;
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  EXPECT_FALSE(s->InitializeReadWaiter({}));
  net::ReadWaitOptions room;
  room.frontHeadroom = 8;
  EXPECT_TRUE(s->InitializeReadWaiter(room));  // our buffers have none to give
  const std::string data = Pattern(300000);
  EXPECT_FALSE(rt::RunAndWait(WriteAllAndClose(c, data)));
  EXPECT_TRUE(rt::RunAndWait(DrainBuffers(s)) == data);
}

// A stream that is not a socket: it keeps what it is given, and fails every
// write once it holds failAfter bytes.
class Collector final : public ostrel::testing::InertConn {
 public:
  explicit Collector(std::size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  std::string got;
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, errors::EOF_()}; }
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (got.size() >= failAfter_) co_return IoResult{0, errors::ClosedPipe()};
    got.append(reinterpret_cast<const char*>(p.data()), p.size());
    co_return IoResult{p.size(), {}};
  }

 private:
  std::size_t failAfter_;
};

struct Written {
  IoResult result;
  std::size_t progress = 0;
};

Task<Written> WriteInto(std::shared_ptr<TcpConn> c, net::Conn& dst) {
  Written out;
  out.result = co_await c->WriteTo(dst, [&out](std::size_t n) { out.progress += n; });
  co_return out;
}

// Reads a socket to its end; with `resetAfter`, resets it once that much
// has arrived.
Task<void> ReadSocket(net::ConnPtr c, std::size_t resetAfter, std::shared_ptr<std::promise<std::string>> out) {
  std::string got;
  std::vector<std::byte> chunk(1 << 16);
  for (;;) {
    auto r = co_await c->Read(chunk);
    got.append(reinterpret_cast<const char*>(chunk.data()), r.value());
    if (r.err()) break;
    if (got.size() >= resetAfter) {
      (void)dynamic_cast<net::SyscallConn&>(*c).Control([](int fd) {
        linger l{1, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      });
      break;
    }
  }
  c->Close();
  out->set_value(std::move(got));
}

// c's data written into a socket of this host, read on its other end.
Task<Written> WriteIntoSocket(std::shared_ptr<TcpConn> c, std::size_t resetAfter,
                              std::shared_ptr<std::promise<std::string>> got) {
  namespace ip = boost::asio::ip;
  auto [ln, err] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  if (err) co_return Written{IoResult{0, err}};
  auto d = co_await net::DialTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), ln->LocalAddr().Port()));
  net::AcceptResult a = co_await ln->Accept();
  ln->Close();
  if (d.err() || a.err()) co_return Written{IoResult{0, d.err() ? d.err() : a.err()}};
  rt::Spawn(a.value()->GetExecutor(), ReadSocket(a.value(), resetAfter, got), "socket reader");
  Written w = co_await WriteInto(c, *d.value());
  d.value()->Close();
  co_return w;
}

// What arrives is written on into a plain socket (the segments queued by
// then in one write) or into another stream, whole and in order, also
// after loss put segments out of order; the copy ends without error at the
// peer's close, having counted every byte. A destination that fails ends
// the copy with its error.
TEST(NetstackTcp, WritingReceivedDataOnCarriesItWholeOrEndsWithTheDestinationsError) {
  struct Case {
    const char* name;
    bool socket;
    std::size_t failAfter;
    std::function<bool(std::uint64_t, bool, const buf::Buffer&)> drop;
  } cases[] = {
      {"into a socket", true, SIZE_MAX, nullptr},
      {"into a socket, every 29th lost", true, SIZE_MAX,
       [](std::uint64_t i, bool ab, const buf::Buffer& p) { return ab && i > 3 && i % 29 == 0 && p.Len() > 200; }},
      {"into another stream", false, SIZE_MAX, nullptr},
      {"into a socket reset on the way", true, 1 << 20, nullptr},
      {"into another stream that fails", false, 1 << 20, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.minRto = 50ms;
    Link l(o, o);
    l.drop = c.drop;
    auto [cl, s] = Connect(l);
    ASSERT_TRUE(cl && s);
    const std::string data = Pattern(4 << 20);
    auto writer = std::async(std::launch::async, [&] { return rt::RunAndWait(WriteAllAndClose(cl, data)); });
    Written w;
    std::string got;
    if (c.socket) {
      auto arrived = std::make_shared<std::promise<std::string>>();
      w = rt::RunAndWait(WriteIntoSocket(s, c.failAfter, arrived));
      auto f = arrived->get_future();
      ASSERT_EQ(f.wait_for(50s), std::future_status::ready);
      got = f.get();
    } else {
      Collector sink(c.failAfter);
      w = rt::RunAndWait(WriteInto(s, sink));
      got = sink.got;
    }
    s->Close();
    (void)writer.get();
    if (c.failAfter == SIZE_MAX) {
      EXPECT_FALSE(w.result.err()) << w.result.err().Text();
      EXPECT_EQ(w.result.value(), data.size());
      EXPECT_EQ(w.progress, data.size());
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
    } else {
      EXPECT_TRUE(w.result.err());
      EXPECT_LT(w.result.value(), data.size());
      EXPECT_EQ(w.progress, w.result.value());
      EXPECT_GE(got.size(), c.failAfter);
      EXPECT_TRUE(got == data.substr(0, got.size()));
    }
  }
}

// With an output thread, what the application writes leaves from that
// thread, not the writer's; what a closed stack still sends (its resets)
// leaves all the same, though the output thread has ended.
TEST(NetstackTcp, AnOutputThreadSendsTheApplicationsData) {
  Link l;
  l.a->StartOutputThread();
  struct Seen {
    std::mutex mu;
    std::vector<std::thread::id> data, resets;
  };
  auto seen = std::make_shared<Seen>();
  l.core->rewrite = [seen](std::uint64_t, bool ab, buf::Buffer& p) {
    if (!ab) return;
    std::lock_guard lk(seen->mu);
    const auto* b = reinterpret_cast<const std::uint8_t*>(p.Bytes().data());
    if (p.Len() > 200) seen->data.push_back(std::this_thread::get_id());
    else if (p.Len() >= 40 && (b[kIpv4Header + 13] & tcpflag::kRst)) seen->resets.push_back(std::this_thread::get_id());
  };
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  auto write = [](std::shared_ptr<TcpConn> c, std::string data) -> Task<std::thread::id> {
    std::thread::id self = std::this_thread::get_id();
    (void)co_await c->Write(std::as_bytes(std::span(data)));
    co_return self;
  };
  // Less than the first window: no ACK clocks any of it out.
  const std::thread::id writer = rt::RunAndWait(write(c, Pattern(8000)));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(seen->mu);
    return !seen->data.empty();
  }));
  {
    std::lock_guard lk(seen->mu);
    for (auto id : seen->data) EXPECT_NE(id, writer);
  }
  l.a->Close();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(seen->mu);
    return !seen->resets.empty();
  }));
}

// Receiving through a stack with an output thread (the TUN's upload): the
// ACKs and window updates for the peer's data leave from the thread that
// made them (input, timer or reader), never waiting for the output thread.
TEST(NetstackTcp, WithAnOutputThreadAcksForReceivedDataLeaveAtOnce) {
  Link l;
  l.a->StartOutputThread();
  struct Seen {
    std::mutex mu;
    int acks = 0, fromOutputThread = 0;
  };
  auto seen = std::make_shared<Seen>();
  l.core->rewrite = [seen](std::uint64_t, bool ab, buf::Buffer& p) {
    if (!ab || p.Len() > 100) return;
    std::lock_guard lk(seen->mu);
    ++seen->acks;
    // Input, timers and the reader all run on the runtime's threads.
    if (!rt::OnRuntimeThread()) ++seen->fromOutputThread;
  };
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  const std::string data = Pattern(2000000);
  auto sent = std::async(std::launch::async, [&] { return rt::RunAndWait(WriteAllAndClose(s, data)); });
  EXPECT_TRUE(rt::RunAndWait(ReadAll(c)) == data);
  EXPECT_FALSE(sent.get());
  std::lock_guard lk(seen->mu);
  EXPECT_GT(seen->acks, 100);
  EXPECT_EQ(seen->fromOutputThread, 0);
}

TEST(NetstackTcp, ZeroWindowHoldsTheWriterUntilTheReaderDrains) {
  Options small;
  small.recvBuffer = small.sendBuffer = 64 << 10;
  small.minRto = 50ms;
  Link l(small, small);
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  const std::string data = Pattern(1 << 20);
  auto writer = std::async(std::launch::async, [&] { return rt::RunAndWait(WriteAllAndClose(c, data)); });
  // The receiver does not read: the writer stays blocked.
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
  auto got = rt::RunAndWait(ReadAll(s));
  EXPECT_FALSE(writer.get());
  EXPECT_TRUE(got == data) << got.size();
}

// Closes both ends when a test stops early, so that a writer waiting on
// the window ends too.
struct EndsOnFailure {
  std::shared_ptr<TcpConn> c, s;
  ~EndsOnFailure() {
    if (::testing::Test::HasFailure()) c->Close(), s->Close();
  }
};

// Reads what is queued (at most n bytes) in one read.
std::size_t ReadQueued(const std::shared_ptr<TcpConn>& c, std::size_t n) {
  std::vector<std::byte> chunk(n);
  return rt::RunAndWait(c->Read(chunk)).value();
}

// The receive buffer grows while the reader, each time the window has
// closed on unread data, catches up with the sender; it never grows past
// its most, nor holds more than it offered, and it stops growing for a
// reader that stops. The same for the send buffer of a writer held back by
// its buffer alone, and not at all for one whose peer stops reading.
TEST(NetstackTcp, BuffersGrowWithATransferTheyHoldBackAndHoldForAStoppedReader) {
  constexpr std::size_t kFirst = 64 << 10, kMost = 1 << 20;
  Options o;
  o.recvBuffer = o.sendBuffer = kFirst;
  o.recvBufferMax = o.sendBufferMax = kMost;
  Link l(o, o);
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  const std::string data = Pattern(16 << 20);
  auto writer = std::async(std::launch::async, [&] { return rt::RunAndWait(WriteAllAndClose(c, data)); });
  EndsOnFailure end{c, s};
  std::size_t read = 0, cap = kFirst;
  // The reader falls a whole window behind, then takes all of it: each
  // round the window doubles, up to its most.
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(Eventually([&] { return s->Buffers().recvQueued + cap / 8 >= cap; })) << round;
    const TcpBuffers full = s->Buffers();
    EXPECT_EQ(full.recvCap, cap) << round;
    EXPECT_LE(full.recvQueued, cap) << round;
    read += ReadQueued(s, kMost);
    cap = std::min(kMost, 2 * cap);
    EXPECT_EQ(s->Buffers().recvCap, cap) << round;
  }
  EXPECT_EQ(cap, kMost);
  // The writer, whose peer's window has grown past its own buffer, was held
  // back by the buffer alone: it grew too, within its most.
  EXPECT_GT(c->Buffers().sendCap, kFirst);
  EXPECT_LE(c->Buffers().sendCap, kMost);
  // Now the reader stops: the window fills and stays at its size; the
  // writer's buffer, its peer's window closed, grows no more.
  ASSERT_TRUE(Eventually([&] { return s->Buffers().recvQueued + cap / 8 >= cap; }));
  const std::size_t sendCap = c->Buffers().sendCap;
  ASSERT_TRUE(Eventually([&] { return c->Buffers().sendQueued == sendCap; }));
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
  const TcpBuffers held = s->Buffers();
  EXPECT_EQ(held.recvCap, kMost);
  EXPECT_LE(held.recvQueued, kMost);
  EXPECT_EQ(c->Buffers().sendCap, sendCap);
  EXPECT_LE(c->Buffers().sendAllocated, sendCap);
  std::string rest = rt::RunAndWait(ReadAll(s));
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(read + rest.size(), data.size());
  EXPECT_TRUE(data.compare(read, std::string::npos, rest) == 0);
}

// A connection whose reader stops from the start holds its first sizes,
// each way, however long the peer keeps sending.
TEST(NetstackTcp, BuffersOfAConnectionWhoseReaderStopsStayAtTheirFirstSize) {
  constexpr std::size_t kFirst = 64 << 10;
  Options o;
  o.recvBuffer = o.sendBuffer = kFirst;
  o.recvBufferMax = o.sendBufferMax = 4 << 20;
  Link l(o, o);
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  const std::string data = Pattern(1 << 20);
  auto writer = std::async(std::launch::async, [&] { return rt::RunAndWait(WriteAllAndClose(c, data)); });
  EndsOnFailure end{c, s};
  ASSERT_TRUE(Eventually([&] {
    return s->Buffers().recvQueued + kFirst / 8 >= kFirst && c->Buffers().sendQueued == kFirst;
  }));
  const TcpBuffers r = s->Buffers(), w = c->Buffers();
  EXPECT_EQ(r.recvCap, kFirst);
  EXPECT_LE(r.recvQueued, kFirst);
  EXPECT_EQ(w.sendCap, kFirst);
  EXPECT_LE(w.sendAllocated, kFirst);
  EXPECT_TRUE(rt::RunAndWait(ReadAll(s)) == data);
  EXPECT_FALSE(writer.get());
}

// After a burst the send buffer's storage goes back once the connection has
// been quiet for the idle time, also while a copy waits on a quiet source,
// and the buffer starts again from its first size; before that it keeps
// both.
TEST(NetstackTcp, BuffersGoBackAfterABurstOnceTheConnectionIsQuiet) {
  rt::testing::DrivenClock clock;
  constexpr std::size_t kFirst = 64 << 10;
  Options o;
  o.recvBuffer = o.sendBuffer = kFirst;
  o.recvBufferMax = o.sendBufferMax = 1 << 20;
  o.bufferIdle = 2s;
  o.keepAliveIdle = 0ms;
  Options peer = o;
  peer.recvBuffer = 4 << 20;
  Link l(o, peer);
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  for (bool viaSource : {false, true}) {
    SCOPED_TRACE(viaSource ? "read from a source" : "written");
    const std::string data = Pattern(4 << 20);
    auto got = std::async(std::launch::async, [&] {
      std::string all;
      std::vector<std::byte> chunk(1 << 20);
      while (all.size() < data.size()) {
        auto r = rt::RunAndWait(s->Read(chunk));
        all.append(reinterpret_cast<const char*>(chunk.data()), r.value());
        if (r.err()) break;
      }
      return all;
    });
    // The source goes quiet after the burst, with ReadFrom waiting on it.
    QuietSource src(data);
    std::future<IoResult> copied;
    struct End {
      QuietSource& src;
      ~End() { src.End(); }
    } end{src};
    if (viaSource) {
      copied = std::async(std::launch::async, [&] {
        return rt::RunAndWait([](std::shared_ptr<TcpConn> c, QuietSource* src) -> Task<IoResult> {
          co_return co_await c->ReadFrom(*src, nullptr);
        }(c, &src));
      });
    } else {
      EXPECT_FALSE(rt::RunAndWait(c->Write(buf::AsBytes(data))).err());
    }
    ASSERT_TRUE(got.get() == data);
    ASSERT_TRUE(Eventually([&] { return c->Buffers().sendQueued == 0; }));
    const TcpBuffers burst = c->Buffers();
    EXPECT_GT(burst.sendCap, kFirst);
    EXPECT_GT(burst.sendAllocated, 0u);
    // Half the idle time: still kept.
    clock.Advance(1s);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(c->Buffers().sendAllocated, burst.sendAllocated);
    EXPECT_TRUE(ostrel::testing::AdvanceUntil(
        clock, [&] { return c->Buffers().sendAllocated == 0; }, 1s, 10));
    EXPECT_EQ(c->Buffers().sendCap, kFirst);
    src.End();
    if (viaSource) {
      EXPECT_FALSE(copied.get().err());
    }
  }
}

// Segments read together get one ACK when they are in order; one that
// arrives beyond a gap is answered at once, with its SACK block.
TEST(NetstackInput, InOrderDataOfABatchGetsOneAck) {
  for (bool gap : {false, true}) {
    SCOPED_TRACE(gap ? "with a gap" : "in order");
    Link l;
    auto [c, s] = Connect(l);
    ASSERT_TRUE(c && s);
    std::mutex mu;
    std::vector<buf::Buffer> held;
    l.core->drop = [&](std::uint64_t, bool ab, const buf::Buffer& p) {
      if (!ab || p.Len() < 1000) return false;
      std::lock_guard lk(mu);
      held.push_back(buf::NewSize(p.Len()));
      (void)held.back().Write(p.Bytes());
      return true;
    };
    const std::string data = Pattern(8 * 1460);
    ASSERT_FALSE(rt::RunAndWait(c->Write(buf::AsBytes(data))).err());
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return held.size() == 8;
    }));
    l.core->drop = nullptr;
    std::vector<buf::Buffer> batch;
    {
      std::lock_guard lk(mu);
      batch = std::move(held);
    }
    if (gap) std::swap(batch[2], batch[3]);
    const std::uint64_t acks = l.nba.load();
    l.b->Input(batch);
    // In order: one ACK where every second segment would have had one.
    // With the gap: the duplicate, the ACK for the filled gap, and one for
    // the in-order rest.
    const std::uint64_t want = gap ? 3 : 1;
    ASSERT_TRUE(Eventually([&] { return l.nba.load() - acks >= want; }));
    EXPECT_EQ(l.nba.load() - acks, want);
    std::string got;
    std::vector<std::byte> chunk(data.size());
    while (got.size() < data.size()) {
      auto r = rt::RunAndWait(s->Read(chunk));
      got.append(reinterpret_cast<const char*>(chunk.data()), r.value());
      if (r.err()) break;
    }
    EXPECT_TRUE(got == data);
  }
}

TEST(NetstackTcp, KeepAliveEndsADeadPeer) {
  rt::testing::DrivenClock clock;
  Options o, quiet;
  o.keepAliveIdle = 30s;
  o.keepAliveInterval = 10s;
  o.keepAliveProbes = 2;
  quiet.keepAliveIdle = 0ms;  // the peer only answers
  Link l(o, quiet);
  std::atomic<bool> cut{false};
  l.drop = [&](std::uint64_t, bool, const buf::Buffer&) { return cut.load(); };
  l.hb->onTcp = [](std::shared_ptr<TcpConn>) {};
  auto c = rt::RunAndWait(Dial(&l, {V4(10, 0, 0, 1), 1234}, {V4(10, 0, 0, 2), 80}));
  ASSERT_TRUE(c);
  // While the peer answers, probes keep the connection: four idle times on
  // the clock, longer than an unanswered one lasts, each bring a probe whose
  // answer comes back.
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t in = l.a->Counters().packetsIn.load();
    clock.Advance(o.keepAliveIdle);
    ASSERT_TRUE(Eventually([&] { return l.a->Counters().packetsIn.load() > in; })) << "no answered probe " << i;
    EXPECT_EQ(c->State(), TcpState::Established) << i;
  }
  cut = true;
  auto r = std::async(std::launch::async, [&] { return rt::RunAndWait(ReadAll(c)); });
  EXPECT_TRUE(ostrel::testing::AdvanceUntil(
      clock, [&] { return r.wait_for(0s) == std::future_status::ready; }, o.keepAliveInterval, 20));
  r.get();
  EXPECT_EQ(c->State(), TcpState::Closed);
  EXPECT_TRUE(Eventually([&] { return l.a->TcpFlows() == 0; }));
}

TEST(NetstackUdp, DeliversAndAnswersInPlace) {
  for (bool v6 : {false, true}) {
    Link l;
    Endpoint app{v6 ? V6(1) : V4(10, 0, 0, 1), 5353}, dns{v6 ? V6(53) : V4(8, 8, 8, 8), 53};
    std::promise<std::string> answered;
    l.hb->onUdp = [&](UdpDatagram d) {
      // The reply goes back through the datagram's own buffer.
      EXPECT_GE(d.payload.FrontHeadroom(), IpHeaderLen(v6) + 8);
      EXPECT_EQ(d.src, app);
      EXPECT_EQ(d.dst, dns);
      std::string s(d.payload.String());
      std::size_t at = d.payload.Start();
      d.payload.Resize(at, at);
      if (d.payload.FreeLen() < s.size() + 3) {
        d.payload = buf::NewSize(kHeadroom + 64);
        d.payload.Resize(kHeadroom, kHeadroom);
      }
      (void)d.payload.WriteString("re:" + s);
      EXPECT_FALSE(l.b->WriteUdp(d.dst, d.src, std::move(d.payload)));
    };
    l.ha->onUdp = [&](UdpDatagram d) { answered.set_value(std::string(d.payload.String())); };
    buf::Buffer q = buf::NewSize(v6 ? 8 : 2048);
    if (!v6) q.Resize(kHeadroom, kHeadroom);  // else no headroom: the stack copies
    (void)q.WriteString("query");
    ASSERT_FALSE(l.a->WriteUdp(app, dns, std::move(q)));
    auto f = answered.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "re:query");
  }
}

// The client end of a tunnel: connections from ephemeral ports; nothing the
// stack did not open itself is let in.
TEST(NetstackClient, DialsFromEphemeralPortsAndRefusesUnaskedConnections) {
  for (bool v6 : {false, true}) {
    Link l({}, {}, /*aServes=*/false);
    l.hb->onTcp = [](std::shared_ptr<TcpConn> c) {
      rt::Spawn(rt::NewStrand(), ServeSide(c, "pong", std::make_shared<std::promise<std::string>>()), "server");
    };
    Endpoint self{v6 ? V6(1) : V4(10, 0, 0, 1), 0}, server{v6 ? V6(2) : V4(192, 0, 2, 80), 80};
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 2; ++i) {
      auto c = rt::RunAndWait(Dial(&l, self, server));
      ASSERT_TRUE(c);
      ports.push_back(c->LocalAddr().Port());
      EXPECT_EQ(c->RemoteAddr().String(), v6 ? "[2001:db8::2]:80" : "192.0.2.80:80");
      EXPECT_EQ(rt::RunAndWait(Side(c, "ping")), "pong");
    }
    for (auto p : ports) EXPECT_GE(p, 49152) << (v6 ? "v6" : "v4");
    EXPECT_NE(ports[0], ports[1]);

    // The other way round: the server end asks, the client end resets.
    auto refused = rt::RunAndWait(l.b->DialTcp(server, {self.ip, 8080}));
    ASSERT_TRUE(refused.err());
    EXPECT_EQ(refused.err(), errors::ConnectionRefused());
    EXPECT_GE(l.a->Counters().tcpResetsSent.load(), 1u);
    EXPECT_EQ(l.a->Counters().tcpAccepted.load(), 0u);
  }
}

TEST(NetstackClient, AConnectDeadlineEndsADialNobodyAnswers) {
  Link l({}, {}, /*aServes=*/false);
  l.drop = [](std::uint64_t, bool, const buf::Buffer&) { return true; };
  auto start = Clock::now();
  auto r = rt::RunAndWait(l.a->DialTcp({V4(10, 0, 0, 1), 0}, {V4(192, 0, 2, 1), 80}, Clock::now() + 300ms));
  EXPECT_EQ(r.err(), errors::DeadlineExceeded());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(Eventually([&] { return l.a->TcpFlows() == 0; }));

  // Under a context: its end gives the dial up with its error, at once or
  // while it waits.
  auto [done, cancelNow] = Context::WithCancel(Context::Background());
  cancelNow();
  auto early = rt::RunAndWait(l.a->DialTcp({V4(10, 0, 0, 1), 0}, {V4(192, 0, 2, 1), 80}, done));
  EXPECT_EQ(early.err(), errors::Canceled());
  ASSERT_TRUE(Eventually([&] { return l.a->TcpFlows() == 0; }));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled once the dial's flow exists, so it is waiting for an answer.
  std::thread later([cancel = cancel, stack = l.a] {
    (void)Eventually([&] { return stack->TcpFlows() == 1; });
    cancel();
  });
  start = Clock::now();
  r = rt::RunAndWait(l.a->DialTcp({V4(10, 0, 0, 1), 0}, {V4(192, 0, 2, 1), 80}, ctx));
  later.join();
  EXPECT_EQ(r.err(), errors::Canceled());
  EXPECT_LT(Clock::now() - start, 5s);
  auto [timed, stop] = Context::WithTimeout(Context::Background(), 100ms);
  r = rt::RunAndWait(l.a->DialTcp({V4(10, 0, 0, 1), 0}, {V4(192, 0, 2, 1), 80}, timed));
  stop();
  EXPECT_EQ(r.err(), errors::ContextDeadline());
  EXPECT_TRUE(Eventually([&] { return l.a->TcpFlows() == 0; }));
}

Task<net::PacketReadResult> ReadDatagram(std::shared_ptr<UdpSocket> s, std::string* out) {
  std::vector<std::byte> p(2048);
  auto r = co_await s->ReadFrom(p);
  out->assign(reinterpret_cast<const char*>(p.data()), r.n);
  co_return r;
}

Task<IoResult> SendDatagram(std::shared_ptr<UdpSocket> s, std::string data, net::Addr to) {
  co_return co_await s->WriteTo(std::as_bytes(std::span(data)), to);
}

TEST(NetstackClient, UdpSocketsExchangeDatagramsAndHonourDeadlines) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    Link l({}, {}, /*aServes=*/false);
    Endpoint self{v6 ? V6(1) : V4(10, 0, 0, 1), 0}, dns{v6 ? V6(53) : V4(192, 0, 2, 53), 53};
    l.hb->onUdp = [&](UdpDatagram d) {
      std::string q(d.payload.String());
      auto reply = [&q] {
        buf::Buffer r = buf::NewSize(kHeadroom + 64);
        r.Resize(kHeadroom, kHeadroom);
        (void)r.WriteString("re:" + q);
        return r;
      };
      // Answers from the address asked, and once more to a port nobody bound.
      EXPECT_FALSE(l.b->WriteUdp(d.dst, d.src, reply()));
      EXPECT_FALSE(l.b->WriteUdp(d.dst, {d.src.ip, static_cast<std::uint16_t>(d.src.port ^ 1)}, reply()));
    };
    auto bound = rt::RunAndWait([](std::shared_ptr<Stack> st, Endpoint e) -> Task<errors::Result<std::shared_ptr<UdpSocket>>> {
      co_return st->ListenUdp(e);
    }(l.a, self));
    ASSERT_FALSE(bound.err());
    auto sock = bound.value();
    EXPECT_GE(sock->LocalAddr().Port(), 49152);
    // The same endpoint twice is refused.
    EXPECT_TRUE(l.a->ListenUdp(sock->Local()).err());

    auto w = rt::RunAndWait(SendDatagram(sock, "query", net::Addr::Udp(dns.ip.ToAsio(), dns.port)));
    EXPECT_FALSE(w.err());
    EXPECT_EQ(w.value(), 5u);
    std::string got;
    auto r = rt::RunAndWait(ReadDatagram(sock, &got));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(got, "re:query");
    EXPECT_EQ(r.addr.String(), v6 ? "[2001:db8::35]:53" : "192.0.2.53:53");
    EXPECT_TRUE(Eventually([&] { return l.a->Counters().udpDropped.load() == 1; }));

    // A read deadline ends a read that waits, and a past one any read.
    (void)sock->SetReadDeadline(Clock::now() + 50ms);
    auto start = Clock::now();
    r = rt::RunAndWait(ReadDatagram(sock, &got));
    EXPECT_EQ(r.err, errors::DeadlineExceeded());
    EXPECT_GE(Clock::now() - start, 40ms);
    (void)sock->SetReadDeadline({});

    // Close ends a waiting read, and frees the endpoint.
    auto pending = std::async(std::launch::async, [&] {
      std::string x;
      return rt::RunAndWait(ReadDatagram(sock, &x)).err;
    });
    std::this_thread::sleep_for(20ms);
    sock->Close();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), errors::NetClosed());
    EXPECT_FALSE(l.a->ListenUdp(sock->Local()).err());
  }
}

// Packets of each kind from src to dst, their sums filled in.
std::vector<std::uint8_t> Syn4(IpAddr src, IpAddr dst, std::uint16_t sport) {
  std::vector<std::uint8_t> t(20, 0);
  Put16(t.data(), sport), Put16(t.data() + 2, 80), Put32(t.data() + 4, 7), t[12] = 5 << 4, t[13] = 0x02;
  Put16(t.data() + 14, 65535);
  Put16(t.data() + 16, static_cast<std::uint16_t>(~Fold(PseudoSum(src, dst, kProtoTcp, 20) + Sum(t.data(), 20))));
  return Ip4(kProtoTcp, t, src, dst);
}
std::vector<std::uint8_t> Udp4(IpAddr src, IpAddr dst, std::uint16_t dport, std::string_view data) {
  std::vector<std::uint8_t> u(8 + data.size(), 0);  // sum 0: none, as IPv4 allows
  Put16(u.data(), 4000), Put16(u.data() + 2, dport), Put16(u.data() + 4, static_cast<std::uint16_t>(u.size()));
  std::memcpy(u.data() + 8, data.data(), data.size());
  return Ip4(kProtoUdp, u, src, dst);
}
std::vector<std::uint8_t> Echo4(IpAddr src, IpAddr dst) {
  std::vector<std::uint8_t> m = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
  Put16(m.data() + 2, static_cast<std::uint16_t>(~Fold(Sum(m.data(), m.size()))));
  return Ip4(kProtoIcmp, m, src, dst);
}

TEST(NetstackInput, ABatchTakesEachPacketAsItsOwn) {
  Link l;
  l.drop = [](std::uint64_t, bool, const buf::Buffer&) { return true; };
  const IpAddr app = V4(10, 0, 0, 1), far = V4(1, 1, 1, 1);
  auto [sock, err] = l.b->ListenUdp(Endpoint{far, 5000});
  ASSERT_FALSE(err);
  std::promise<std::string> handed;
  l.hb->onUdp = [&](UdpDatagram d) { handed.set_value(std::string(d.payload.String())); };
  // TCP between the others: the datagram for a bound socket must not find
  // the lock still held for the TCP before it.
  std::vector<buf::Buffer> batch;
  batch.push_back(Packet(Syn4(app, far, 1000)));
  batch.push_back(Packet({0x45, 0, 0, 20}));
  batch.push_back(Packet(Udp4(app, far, 5000, "bound")));
  batch.push_back(Packet(Syn4(app, far, 1001)));
  batch.push_back(Packet(Echo4(app, far)));
  batch.push_back(Packet(Udp4(app, far, 6000, "handed")));
  l.b->Input(batch);
  // Two SYN-ACKs and the echo reply.
  EXPECT_TRUE(Eventually([&] { return l.nba.load() == 3; })) << l.nba.load();
  EXPECT_EQ(l.b->TcpFlows(), 2u);
  EXPECT_EQ(l.b->Counters().malformed.load(), 1u);
  std::string got;
  auto r = rt::RunAndWait(ReadDatagram(sock, &got));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(got, "bound");
  auto f = handed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "handed");
}

TEST(NetstackIcmp, AnswersEchoRequestsUnlessTheHandlerTakesThem) {
  for (bool v6 : {false, true}) {
    for (bool answer : {true, false}) {
      Link l;
      l.hb->answerEcho = answer;
      l.drop = [](std::uint64_t, bool, const buf::Buffer&) { return true; };
      IpAddr src = v6 ? V6(1) : V4(10, 0, 0, 1), dst = v6 ? V6(2) : V4(1, 1, 1, 1);
      std::vector<std::uint8_t> icmp = {std::uint8_t(v6 ? 128 : 8), 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
      std::uint32_t pseudo = v6 ? PseudoSum(src, dst, kProtoIcmp6, icmp.size()) : 0;
      Put16(icmp.data() + 2, static_cast<std::uint16_t>(~Fold(pseudo + Sum(icmp.data(), icmp.size()))));
      std::vector<std::uint8_t> pkt(IpHeaderLen(v6) + icmp.size());
      WriteIpHeader(pkt.data(), src, dst, v6 ? kProtoIcmp6 : kProtoIcmp, icmp.size());
      std::copy(icmp.begin(), icmp.end(), pkt.begin() + IpHeaderLen(v6));
      l.b->Input(Packet(pkt));
      if (!answer) {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(l.nba.load(), 0u);
        continue;
      }
      ASSERT_TRUE(Eventually([&] { return l.nba.load() == 1; }));
      std::lock_guard lk(l.capMu);
      auto& r = l.captured.at(0);
      auto [ip, err] = ParseIp(std::as_bytes(std::span(r)));
      ASSERT_FALSE(err);
      EXPECT_EQ(ip.src, dst);
      EXPECT_EQ(ip.dst, src);
      const std::uint8_t* m = r.data() + ip.transport;
      EXPECT_EQ(m[0], v6 ? 129 : 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + 8), 4), "ping");
      std::uint32_t ps = v6 ? PseudoSum(ip.src, ip.dst, kProtoIcmp6, ip.end - ip.transport) : 0;
      EXPECT_EQ(Fold(ps + Sum(m, ip.end - ip.transport)), 0xffff);
    }
  }
}

// A packet of `size` bytes from 10.0.0.1 (2001:db8::1) carrying proto, whose
// transport header starts with `first`.
std::vector<std::uint8_t> Sized(bool v6, std::size_t size, std::uint8_t proto, std::vector<std::uint8_t> first = {}) {
  std::vector<std::uint8_t> p(size, 0);
  const std::size_t iph = IpHeaderLen(v6);
  WriteIpHeader(p.data(), v6 ? V6(1) : V4(10, 0, 0, 1), v6 ? V6(2) : V4(10, 0, 0, 2), proto, size - iph);
  std::copy(first.begin(), first.end(), p.begin() + iph);
  return p;
}

// The IPv4 header with bytes 6..7 (flags, fragment offset) and the
// destination's first byte replaced, its checksum fixed.
std::vector<std::uint8_t> Reflag(std::vector<std::uint8_t> p, std::uint16_t frag, std::uint8_t dst0 = 10) {
  Put16(p.data() + 6, frag);
  p[16] = dst0;
  p[10] = p[11] = 0;
  Put16(p.data() + 10, static_cast<std::uint16_t>(~Fold(Sum(p.data(), 20))));
  return p;
}

TEST(NetstackIcmp, PacketTooBigAnswersAsTheStandardsSay) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::size_t quote;  // 0: no answer may be sent
  } cases[] = {
      {"ipv4 don't fragment", Sized(false, 1500, kProtoTcp), 548},
      {"ipv4 short", Sized(false, 100, kProtoUdp), 100},
      {"ipv4 echo request", Sized(false, 1500, kProtoIcmp, {8, 0}), 548},
      {"ipv4 that may be fragmented", Reflag(Sized(false, 1500, kProtoTcp), 0), 0},
      {"ipv4 later fragment", Reflag(Sized(false, 1500, kProtoTcp), 0x4000 | 185), 0},
      {"ipv4 multicast", Reflag(Sized(false, 1500, kProtoUdp), 0x4000, 239), 0},
      {"ipv4 icmp error", Sized(false, 1500, kProtoIcmp, {3, 4}), 0},
      {"ipv6", Sized(true, 2000, kProtoTcp), 1232},
      {"ipv6 echo request", Sized(true, 2000, kProtoIcmp6, {128, 0}), 1232},
      {"ipv6 icmp error", Sized(true, 2000, kProtoIcmp6, {1, 0}), 0},
      {"empty", {}, 0},
      {"version 5", std::vector<std::uint8_t>(60, 0x50), 0},
      {"short ipv6", std::vector<std::uint8_t>(39, 0x60), 0},
  };
  for (const auto& c : cases) {
    const bool v6 = !c.packet.empty() && (c.packet[0] >> 4) == 6;
    std::vector<std::uint8_t> r = PacketTooBig(c.packet, 1400);
    if (c.quote == 0) {
      EXPECT_TRUE(r.empty()) << c.name;
      continue;
    }
    auto [ip, err] = ParseIp(std::as_bytes(std::span(r)));
    ASSERT_FALSE(err) << c.name;
    // From where the packet was going, back to its sender.
    EXPECT_EQ(ip.src, v6 ? V6(2) : V4(10, 0, 0, 2)) << c.name;
    EXPECT_EQ(ip.dst, v6 ? V6(1) : V4(10, 0, 0, 1)) << c.name;
    EXPECT_EQ(ip.proto, v6 ? kProtoIcmp6 : kProtoIcmp) << c.name;
    const std::uint8_t* m = r.data() + ip.transport;
    const std::size_t n = ip.end - ip.transport;
    EXPECT_EQ(n, 8 + c.quote) << c.name;
    EXPECT_EQ(r.size(), IpHeaderLen(v6) + 8 + c.quote) << c.name;
    EXPECT_EQ(m[0], v6 ? 2 : 3) << c.name;
    EXPECT_EQ(m[1], v6 ? 0 : 4) << c.name;
    EXPECT_EQ(v6 ? Get32(m + 4) : Get16(m + 6), 1400u) << c.name;
    EXPECT_TRUE(std::equal(m + 8, m + n, c.packet.begin())) << c.name;
    std::uint32_t ps = v6 ? PseudoSum(ip.src, ip.dst, kProtoIcmp6, n) : 0;
    EXPECT_EQ(Fold(ps + Sum(m, n)), 0xffff) << c.name;
  }
}

TEST(NetstackTcp, SegmentsShrinkToWhatPacketTooBigAllows) {
  for (bool v6 : {false, true}) {
    const std::size_t limit = v6 ? 1300 : 1200;
    std::atomic<int> tooBig{0};
    std::atomic<std::size_t> largest{0};
    Link l;
    std::weak_ptr<LinkCore> core = l.core;
    // A link that carries at most `limit` bytes from a and says so.
    l.drop = [&, core](std::uint64_t, bool ab, const buf::Buffer& b) {
      if (!ab) return false;
      if (b.Len() <= limit) {
        if (b.Len() > largest) largest = b.Len();
        return false;
      }
      auto* d = reinterpret_cast<const std::uint8_t*>(b.Bytes().data());
      auto reply = std::make_shared<buf::Buffer>(Packet(PacketTooBig(std::span(d, b.Len()), limit)));
      ++tooBig;
      if (auto c = core.lock())
        asio::post(c->strand, [c, reply] {
          if (auto a = c->a.lock()) a->Input(std::move(*reply));
        });
      return true;
    };
    auto accepted = std::make_shared<std::promise<std::shared_ptr<TcpConn>>>();
    l.hb->onTcp = [accepted](std::shared_ptr<TcpConn> c) { accepted->set_value(c); };
    Endpoint from{v6 ? V6(1) : V4(10, 0, 0, 1), 1234}, to{v6 ? V6(2) : V4(10, 0, 0, 2), 80};
    auto c = rt::RunAndWait(Dial(&l, from, to));
    ASSERT_TRUE(c);
    auto s = accepted->get_future().get();
    const std::string data = Pattern(1 << 20);
    auto writer = std::async(std::launch::async, [&] { return rt::RunAndWait(WriteAllAndClose(c, data)); });
    EXPECT_TRUE(rt::RunAndWait(ReadAll(s)) == data) << (v6 ? "v6" : "v4");
    EXPECT_FALSE(writer.get());
    // Only the first flight was too large, and the link was then filled.
    EXPECT_GT(tooBig.load(), 0) << (v6 ? "v6" : "v4");
    EXPECT_LE(tooBig.load(), 20) << (v6 ? "v6" : "v4");
    EXPECT_EQ(largest.load(), limit) << (v6 ? "v6" : "v4");
    // No timeouts: the resend came at once.
    EXPECT_EQ(l.a->Counters().tcpTimeouts.load(), 0u) << (v6 ? "v6" : "v4");
  }
}

TEST(NetstackTcp, PacketTooBigAboutNothingInFlightIsIgnored) {
  std::atomic<std::size_t> largest{0};
  Link l;
  l.drop = [&](std::uint64_t, bool ab, const buf::Buffer& b) {
    if (ab && b.Len() > largest) largest = b.Len();
    return false;
  };
  auto [c, s] = Connect(l);
  ASSERT_TRUE(c && s);
  // A forged report quoting one of the flow's segments, with a sequence
  // number the sender never sent.
  std::vector<std::uint8_t> tcp = {0x04, 0xd2, 0x00, 0x50, 0x12, 0x34, 0x56, 0x78};
  std::vector<std::uint8_t> forged = PacketTooBig(Sized(false, 1500, kProtoTcp, tcp), 600);
  ASSERT_FALSE(forged.empty());
  l.a->Input(Packet(forged));
  const std::string data = Pattern(200 << 10);
  auto writer = std::async(std::launch::async, [&] { return rt::RunAndWait(WriteAllAndClose(c, data)); });
  EXPECT_TRUE(rt::RunAndWait(ReadAll(s)) == data);
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(largest.load(), 1500u);  // segments stayed at the full MSS
}

TEST(NetstackInput, FuzzRegressions) {
  // A SYN then data then a FIN, with sums fixed by the entry point.
  std::vector<std::uint8_t> in = {1};
  auto add = [&](std::vector<std::uint8_t> p) {
    in.push_back(p.size() >> 8), in.push_back(p.size() & 0xff);
    in.insert(in.end(), p.begin(), p.end());
  };
  std::vector<std::uint8_t> syn(20, 0);
  Put16(syn.data(), 1000), Put16(syn.data() + 2, 80), syn[12] = 5 << 4, syn[13] = 0x02;
  add(Ip4(kProtoTcp, syn, V4(1, 2, 3, 4), V4(5, 6, 7, 8)));
  add({0x45, 0, 0, 20});
  add({0x60});
  add(std::vector<std::uint8_t>(70, 0xff));
  // Sums fixed, with each way of feeding the stack.
  for (std::uint8_t mode = 1; mode < 16; mode += 2) {
    in[0] = mode;
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
}

}  // namespace
}  // namespace netstack_test
