// Which of the stack's packets leave joined, and the headers of a joined
// offload segment.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "core/kernel/component/tun/batch.hpp"
#include "core/kernel/transport/netstack/ip.hpp"

namespace ostrel {
namespace {

using namespace transport::netstack;

// make_address throws on text that is no address, so a mistyped literal fails the test by an
// exception instead of yielding some default address.
IpAddr Addr(const char* s) { return IpAddr::From(boost::asio::ip::make_address(s)); }

// The defaults describe a plain IPv4 data segment with just ACK set (0x10), so a case spells out
// only the fields it changes.
struct Seg {
  bool v6 = false;
  std::uint16_t sport = 40000;
  std::uint32_t seq = 1000, ack = 5000;
  std::uint8_t flags = 0x10;
  std::size_t len = 1000;
  std::uint16_t window = 100;
  std::uint8_t proto = kProtoTcp;
};

// A packet as the stack writes it; payload bytes count up from seq.
buf::Buffer Make(const Seg& s) {
  const IpAddr src = Addr(s.v6 ? "2001:db8::5" : "10.99.0.5"), dst = Addr(s.v6 ? "fdfe::2" : "198.18.0.2");
  // The second 20 is a TCP header without options: 1000 payload bytes over IPv4 make 20 + 20 +
  // 1000 = 1040.
  const std::size_t ipl = IpHeaderLen(s.v6), n = ipl + 20 + s.len;
  buf::Buffer b = buf::NewSize(n);
  b.Extend(n);
  auto* p = reinterpret_cast<std::uint8_t*>(b.Bytes().data());
  // Fields not written below, such as the TCP checksum and the urgent pointer, stay zero.
  std::memset(p, 0, n);
  WriteIpHeader(p, src, dst, s.proto, 20 + s.len);
  std::uint8_t* t = p + ipl;
  Put16(t, s.sport), Put16(t + 2, 443);
  Put32(t + 4, s.seq), Put32(t + 8, s.ack);
  // The high four bits of byte 12 give the TCP header length in 32-bit words: 5 words are the 20
  // bytes counted above.
  t[12] = 5 << 4, t[13] = s.flags;
  Put16(t + 14, s.window);
  // The value depends on the sequence number, not on the place in the packet, so segments that
  // follow each other carry one pattern: seq 1000 with 1000 bytes ends at 1999 % 256 = 207, and
  // seq 2000 starts at 208.
  for (std::size_t i = 0; i < s.len; ++i) t[20 + i] = static_cast<std::uint8_t>(s.seq + i);
  return b;
}

// Segments following each other from seq 1000, of the given payload sizes.
std::vector<Seg> Stream(std::initializer_list<std::size_t> sizes, bool v6 = false) {
  std::vector<Seg> v;
  std::uint32_t seq = 1000;
  for (std::size_t len : sizes) {
    Seg s;
    s.v6 = v6, s.seq = seq, s.len = len;
    v.push_back(s);
    // An empty segment leaves seq where it was, so sizes {0, 1000, 1000} give the sequence numbers
    // 1000, 1000 and 2000.
    seq += static_cast<std::uint32_t>(len);
  }
  return v;
}

TEST(TunBatch, CoalesceJoinsOnlyConsecutiveDataOfOneFlow) {
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    // A run is the index of its first packet and the number of packets: {0, 2}, {2, 1} joins the
    // first two and leaves the third alone.
    std::vector<tun::Run> want;
  };
  // Takes the list by value and returns the changed copy, so calls can be nested to alter two
  // segments, as the SYN and RST case does.
  auto with = [](std::vector<Seg> v, std::size_t i, auto change) {
    change(v[i]);
    return v;
  };
  std::vector<Seg> tiny;
  // Seventy one-byte segments stay far below 64 KiB, so the limit on the count alone splits them,
  // into 63 and 7.
  for (std::uint32_t i = 0; i < 70; ++i) {
    Seg s;
    s.seq = 1000 + i, s.len = 1;
    tiny.push_back(s);
  }
  // In the 64 KiB case seven payloads of 9000 and 40 header bytes make 63040; an eighth would give
  // 72040, more than a 16-bit length holds. PSH still joins the run it closes, while FIN neither
  // joins nor lets the next segment join it.
  const std::vector<Case> cases = {
      {"a stream", Stream({1000, 1000, 1000}), {{0, 3}}},
      {"IPv6", Stream({1000, 1000, 400}, true), {{0, 3}}},
      {"a shorter one ends the run", Stream({1000, 400, 1000}), {{0, 2}, {2, 1}}},
      {"a longer one starts a run", Stream({400, 1000, 1000}), {{0, 1}, {1, 2}}},
      {"a gap", with(Stream({1000, 1000, 1000}), 2, [](Seg& s) { s.seq += 1; }), {{0, 2}, {2, 1}}},
      {"another ACK", with(Stream({1000, 1000}), 1, [](Seg& s) { s.ack += 1; }), {{0, 1}, {1, 1}}},
      {"another flow", with(Stream({1000, 1000}), 1, [](Seg& s) { s.sport += 1; }), {{0, 1}, {1, 1}}},
      {"another family", with(Stream({1000, 1000}), 1, [](Seg& s) { s.v6 = true; }), {{0, 1}, {1, 1}}},
      {"push ends the run", with(Stream({1000, 1000, 1000}), 1, [](Seg& s) { s.flags |= 0x08; }), {{0, 2}, {2, 1}}},
      {"FIN stays alone", with(Stream({1000, 1000, 1000}), 1, [](Seg& s) { s.flags |= 0x01; }),
       {{0, 1}, {1, 1}, {2, 1}}},
      {"SYN and RST stay alone", with(with(Stream({1000, 1000}), 0, [](Seg& s) { s.flags |= 0x02; }), 1,
                                       [](Seg& s) { s.flags = 0x14; }),
       {{0, 1}, {1, 1}}},
      {"a bare ACK stays alone", Stream({0, 1000, 1000}), {{0, 1}, {1, 2}}},
      {"not TCP", with(Stream({1000, 1000}), 0, [](Seg& s) { s.proto = kProtoUdp; }), {{0, 1}, {1, 1}}},
      {"64 KiB at most", Stream({9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000}), {{0, 7}, {7, 1}}},
      {"63 segments at most", tiny, {{0, 63}, {63, 7}}},
  };
  for (const auto& c : cases) {
    std::vector<buf::Buffer> pkts;
    for (const auto& s : c.segs) pkts.push_back(Make(s));
    EXPECT_EQ(tun::Coalesce(pkts), c.want) << c.name;
  }
}

TEST(TunBatch, JoinedHeadersDescribeTheWholeRun) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto segs = Stream({1000, 1000, 600}, v6);
    segs[2].flags |= 0x08;
    // The last segment alone has PSH and another window, so the checks below can tell which
    // segment a joined field was taken from.
    segs[2].window = 77;
    std::vector<buf::Buffer> pkts;
    for (const auto& s : segs) pkts.push_back(Make(s));
    tun::Joined j = tun::Join(pkts);
    const std::size_t ipl = IpHeaderLen(v6);
    ASSERT_EQ(j.header.size(), ipl + 20);
    EXPECT_EQ(j.payload, 2600u);
    const std::uint8_t* h = j.header.data();
    if (v6) {
      // The IPv6 length field leaves out the fixed header (2620), while the IPv4 one counts it
      // (2640).
      EXPECT_EQ(Get16(h + 4), 20 + 2600);
    } else {
      EXPECT_EQ(Get16(h + 2), 20 + 20 + 2600);
      // A ones' complement sum over a header that includes its own correct checksum folds to
      // 0xffff.
      EXPECT_EQ(Fold(Sum(h, 20)), 0xffff) << "IPv4 header checksum";
    }
    const std::uint8_t* t = h + ipl;
    EXPECT_EQ(Get32(t + 4), 1000u) << "the first sequence number";
    EXPECT_EQ(t[13], 0x18) << "ACK with the last one's PSH";
    EXPECT_EQ(Get16(t + 14), 77) << "the newest window";
    auto [ip, err] = ParseIp(pkts[0].Bytes());
    ASSERT_FALSE(err);
    // The checksum field holds just the folded pudo-header sum, not inverted, with the length of
    // the joined segment; whoever completes it adds the bytes from csumStart on.
    EXPECT_EQ(Get16(t + 16), Fold(PseudoSum(ip.src, ip.dst, kProtoTcp, 20 + 2600)));
    EXPECT_EQ(j.info.flags, 1) << "checksum left to the receiver";
    EXPECT_EQ(j.info.gsoType, v6 ? 4 : 1);
    // The size of the full segments, not of the last: cutting 2600 bytes by 1000 gives back 1000,
    // 1000 and 600.
    EXPECT_EQ(j.info.gsoSize, 1000);
    EXPECT_EQ(j.info.hdrLen, ipl + 20);
    EXPECT_EQ(j.info.csumStart, ipl);
    EXPECT_EQ(j.info.csumOffset, 16);
    // The payloads, in order, without their headers.
    std::vector<std::uint8_t> data;
    for (auto part : j.payloads)
      for (std::byte b : part) data.push_back(static_cast<std::uint8_t>(b));
    ASSERT_EQ(data.size(), 2600u);
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<std::uint8_t>(1000 + i)) << i;
  }
}

TEST(TunBatch, OffloadHeaderOfAStackSegment) {
  struct Case {
    const char* name;
    bool v6;
    std::size_t len;
    // 1460 and 1440 are what a 1500-byte packet leaves after 40 or 60 header bytes; 3000 bytes
    // then split into 1460, 1460, 80 or 1440, 1440, 120.
    std::uint16_t mss;
    std::uint8_t gsoType;  // 0: no split
  } cases[] = {
      {"several segments of IPv4", false, 3000, 1460, 1},
      {"several segments of IPv6", true, 3000, 1440, 4},
      {"exactly one segment", false, 1460, 1460, 0},
      {"a bare ACK", true, 0, 1440, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seg s;
    s.v6 = c.v6, s.len = c.len;
    buf::Buffer b = Make(s);
    const tun::Offload o = tun::TcpOffload(b.Bytes(), c.mss);
    const std::size_t ipl = IpHeaderLen(c.v6);
    EXPECT_EQ(o.flags, 1) << "the checksum is completed by the device";
    EXPECT_EQ(o.csumStart, ipl);
    EXPECT_EQ(o.csumOffset, 16);
    EXPECT_EQ(o.hdrLen, ipl + 20);
    EXPECT_EQ(o.gsoType, c.gsoType);
    // A payload that fits one segment must carry no split size, even though an MSS was passed in.
    EXPECT_EQ(o.gsoSize, c.gsoType ? c.mss : 0);
    // Given only the headers and the whole length, as a gathered write
    // has them: the same header.
    const tun::Offload g = tun::TcpOffload(b.Bytes().first(ipl + 20), b.Len(), c.mss);
    EXPECT_EQ(std::tie(g.flags, g.gsoType, g.hdrLen, g.gsoSize, g.csumStart, g.csumOffset),
              std::tie(o.flags, o.gsoType, o.hdrLen, o.gsoSize, o.csumStart, o.csumOffset));
  }
}

}  // namespace
}  // namespace ostrel
