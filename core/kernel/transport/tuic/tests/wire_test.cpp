/*
 * Pins the TUIC wire format to fixed byte strings and checks that parsing, fragmenting and
 * reassembly undo what encoding and splitting did. The helpers build patterned payloads and
 * addresses, the wire tests send commands through Encode and Parse, and the fragment tests pass
 * the output of Fragment to a Defragger by hand. Time is an argument of Feed, so ageing is tested
 * with made-up clock values and no waiting. The last test runs encoded commands through the fuzz
 * target.
 */
#include <gtest/gtest.h>

#include "core/kernel/common/blake3/blake3.hpp"
#include "core/kernel/common/convert/hex.hpp"
#include "core/kernel/transport/tuic/wire.hpp"

// The C linkage matches the entry point name libFuzzer uses, so the seed test at the end can call
// the target like an ordinary function.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace ostrel::transport::tuic {
namespace {

using V = std::vector<std::uint8_t>;

using convert::HexEncode;

// The period 251 is prime and so never lines up with power-of-two block sizes: byte 250 is 250,
// byte 251 is 0 again. Swapped or repeated blocks therefore change the result.
V Mod251Pattern(std::size_t n) {
  V v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i % 251);
  return v;
}

Address Ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return Address{kAddrIPv4, {a, b, c, d}, port};
}
// The length byte is part of addr, as on the wire: "example.com" gives 11 followed by the 11
// letters. Names must stay within 255 bytes, or the cast wraps.
Address Name(std::string n, std::uint16_t port) {
  Address a{kAddrDomain, {std::uint8_t(n.size())}, port};
  a.addr.insert(a.addr.end(), n.begin(), n.end());
  return a;
}

std::array<std::uint8_t, 32> Blake3(const V& in) {
  std::array<std::uint8_t, 32> out{};
  blake3::Hash(in, out);
  return out;
}

TEST(TuicBlake3, MatchesReferenceDigests) {
  // b3sum over i % 251 inputs, across chunk and tree boundaries.
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(HexEncode(Blake3(Mod251Pattern(n))), want) << n;
  EXPECT_EQ(HexEncode(GenTKN("")), cases[0].second);
}

TEST(TuicWire, EncodesCommands) {
  Command pkt;
  pkt.type = kPacket;
  pkt.assocId = 0x0102;
  pkt.pktId = 0x0304;
  pkt.addr = Ip4(1, 2, 3, 4, 53);
  pkt.data = {9, 9, 9};
  Command none = pkt;
  // A packet without an address, the form later fragments have: in version 5 it shrinks to the
  // single byte ff, with no port after it.
  none.addr = Address{};
  Command conn;
  conn.type = kConnect;
  conn.addr = Name("example.com", 443);
  Command empty = conn;
  // An empty name still has its length byte, so type 00, length 00 and port 0050 follow the two
  // header bytes.
  empty.addr = Name("", 80);
  Command v4pkt = pkt;
  // Version 4 widens the association id to four bytes and has no packet id or fragment fields: 04
  // 02, 01020304, size 0003, then the address and data.
  v4pkt.ver = kVer4;
  v4pkt.assocId = 0x01020304;
  Command resp;
  resp.ver = kVer4;
  resp.type = kResponse;
  resp.reply = 0xff;
  Command dis;
  dis.type = kDissociate;
  dis.assocId = 7;
  const std::pair<Command, const char*> cases[] = {
      {pkt, "0502010203040100000301010203040035090909"},
      {none, "05020102030401000003ff090909"},
      {conn, "0501000b6578616d706c652e636f6d01bb"},
      {empty, "050100000050"},
      {v4pkt, "04020102030400030101020304003509090" "9"},
      {resp, "04ffff"},
      {dis, "05030007"},
  };
  for (const auto& [c, want] : cases) {
    V b = Encode(c);
    EXPECT_EQ(HexEncode(b), want);
    auto [back, err] = ParseWhole(b);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(back.type, c.type);
    EXPECT_EQ(back.addr, c.addr);
    EXPECT_EQ(back.data, c.data);
    EXPECT_EQ(back.assocId, c.assocId);
    // Encoding again compares whatever the wire carries. A direct check of pktId would fail for
    // the version 4 packet, which drops it.
    EXPECT_EQ(Encode(back), b);
  }
}

TEST(TuicWire, ParserAsksForWhatIsMissingAndNeverOverreads) {
  Command conn;
  conn.type = kConnect;
  conn.addr = Name(std::string(255, 'a'), 1);
  V b = Encode(conn);
  // Version and type, the address type, a length byte with 255 letters, and the port: 261 bytes in
  // all.
  ASSERT_EQ(b.size(), 2u + 1 + 256 + 2);
  // Fed one prefix after the other, the parser names a length beyond what
  // it has until the whole command is there.
  for (std::size_t n = 0; n < b.size(); ++n) {
    ParseResult r = Parse(Bytes(b).first(n));
    ASSERT_FALSE(r.err);
    // A reader that waits for need bytes must always get further. Here the answers go 2, 3, 4 and
    // then 261, once the length byte is known.
    ASSERT_GT(r.need, n) << n;
    ASSERT_LE(r.need, b.size());
  }
  ParseResult r = Parse(b);
  EXPECT_EQ(r.need, 0u);
  EXPECT_EQ(r.used, b.size());
  EXPECT_EQ(r.cmd.addr.String(), std::string(255, 'a') + ":1");

  EXPECT_TRUE(Parse(V{6, 1}).err);  // no such version
  // An unknown address type has no address bytes but a port.
  auto [odd, err] = ParseWhole(V{5, 1, 9, 0, 80});
  ASSERT_FALSE(err);
  EXPECT_EQ(odd.addr.Socks(), (V{0, 0, 80}));
}

TEST(TuicWire, TypeNamesAndAddressForms) {
  EXPECT_EQ(CommandTypeString(9), "UnknowCommand: 0x9");
  Command d;
  d.type = kDissociate;
  EXPECT_EQ(ExpectType(d, kPacket).Text(), "error command type: Dissociate");
  EXPECT_EQ(Name("fe80::1", 443).String(), "[fe80::1]:443");
  EXPECT_EQ(Name("example.com", 443).Socks()[0], 3);
  Address mapped = AddressFromIp(boost::asio::ip::make_address("::ffff:10.0.0.1"), 80);
  EXPECT_EQ(mapped, Ip4(10, 0, 0, 1, 80));
  EXPECT_EQ(Address{}.String(), "invalid AddrPort");

  constant::Metadata m;
  m.Host = "example.com";
  m.DstIP = boost::asio::ip::make_address("1.2.3.4");
  m.DstPort = 443;
  // The host name wins although an IP is set too.
  EXPECT_EQ(AddressFromMetadata(m).value(), Name("example.com", 443));
  // 256 is the first length that one length byte cannot hold.
  m.Host = std::string(256, 'x');
  EXPECT_TRUE(AddressFromMetadata(m).err());
}

TEST(TuicFragment, SplitsAndJoins) {
  Command p;
  p.type = kPacket;
  p.assocId = 3;
  p.pktId = 77;
  p.addr = Ip4(1, 2, 3, 4, 53);
  p.data = Mod251Pattern(3000);
  auto [frags, err] = Fragment(p, kMaxFragmentPayloadV5);
  ASSERT_FALSE(err);
  ASSERT_EQ(frags.size(), 3u);
  // 3000 bytes at 1168 each: two full fragments take 2336, which leaves 664.
  const std::size_t sizes[] = {1168, 1168, 664};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frags[i].fragTotal, 3);
    EXPECT_EQ(frags[i].fragId, i);
    EXPECT_EQ(frags[i].pktId, 77);
    EXPECT_EQ(frags[i].data.size(), sizes[i]);
    EXPECT_EQ(frags[i].addr.type, i == 0 ? kAddrIPv4 : kAddrNone);
  }
  // Out of order, with a repeat: one datagram, in order, with fragment 0's address.
  Defragger d;
  EXPECT_FALSE(d.Feed(frags[2], 0));
  // The repeat must not be counted. If it were, fragment 0 would bring the count to three while
  // fragment 1 is still absent.
  EXPECT_FALSE(d.Feed(frags[2], 0));
  EXPECT_FALSE(d.Feed(frags[0], 0));
  auto whole = d.Feed(frags[1], 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, p.data);
  EXPECT_EQ(whole->addr, p.addr);
  EXPECT_EQ(whole->fragTotal, 1);
  EXPECT_EQ(d.Bags(), 0u);

  // Exactly the size, and nothing at all, stay one packet.
  p.data = Mod251Pattern(kMaxFragmentPayloadV5);
  EXPECT_EQ(Fragment(p, kMaxFragmentPayloadV5).value().size(), 1u);
  p.data.clear();
  EXPECT_EQ(Fragment(p, kMaxFragmentPayloadV5).value().size(), 1u);
}

TEST(TuicFragment, RefusesWhatCannotWork) {
  Command p;
  p.type = kPacket;
  p.data = Mod251Pattern(3000);
  EXPECT_TRUE(Fragment(p, 0).err());    // no room for payload: no division by zero
  // 3000 bytes in pieces of 11 need 273 fragments, but the total travels in one byte.
  EXPECT_TRUE(Fragment(p, 11).err());   // more than 255 fragments
  EXPECT_FALSE(Fragment(p, 12).err());  // 250 fragments

  Defragger d;
  Command f;
  f.type = kPacket;
  f.fragTotal = 2;
  f.fragId = 2;  // not below the total
  EXPECT_FALSE(d.Feed(f, 0));
  // The bad id is turned away before a bag is made for it, so such fragments take no room.
  EXPECT_EQ(d.Bags(), 0u);

  // Another total for the same packet id starts over with that fragment.
  f.fragId = 0;
  f.data = {1};
  EXPECT_FALSE(d.Feed(f, 0));
  Command g = f;
  g.fragTotal = 3;
  g.fragId = 1;
  g.data = {2};
  EXPECT_FALSE(d.Feed(g, 0));
  f.fragId = 1;
  EXPECT_FALSE(d.Feed(f, 0));  // the 2-fragment bag is gone

  // Bags age out, and their number is bounded.
  Defragger e;
  // The id doubles as the time in milliseconds, so each bag has its own age and the oldest one is
  // well defined when room runs out.
  for (std::uint16_t id = 0; id < 200; ++id) {
    Command h = f;
    h.pktId = id;
    h.fragId = 0;
    e.Feed(h, id);
  }
  EXPECT_LE(e.Bags(), Defragger::kMaxBags);
  Command late = f;
  late.pktId = 500;
  late.fragId = 0;
  // The youngest earlier bag was touched at 199, so by now it is 99801 ms old and gets dropped
  // with the rest; only the new one stays.
  e.Feed(late, 100'000);
  EXPECT_EQ(e.Bags(), 1u);
}

TEST(TuicWire, FuzzSeedsPassTheParserChecks) {
  // Every command, each cut at every length: the fuzz target's invariants
  // hold for all of them.
  Command a;
  a.type = kAuthenticate;
  Command c;
  c.type = kConnect;
  c.addr = Name("example.com", 443);
  Command p;
  p.type = kPacket;
  p.addr = AddressFromIp(boost::asio::ip::make_address("2001:db8::1"), 53);
  p.data = Mod251Pattern(40);
  Command r;
  r.ver = kVer4;
  r.type = kResponse;
  // Taken by value, because the loop changes the version to run the same command through the other
  // layout.
  for (Command cmd : {a, c, p, r}) {
    V b = Encode(cmd);
    for (std::size_t n = 0; n <= b.size(); ++n) EXPECT_EQ(LLVMFuzzerTestOneInput(b.data(), n), 0);
    cmd.ver = kVer4;
    b = Encode(cmd);
    EXPECT_EQ(LLVMFuzzerTestOneInput(b.data(), b.size()), 0);
  }
}

}  // namespace
}  // namespace ostrel::transport::tuic
