/*
 * Checks a set of IP ranges built from CIDR prefixes, and the address value beneath it. Prefixes
 * go in as text or as values, Merge turns them into sorted ranges with no overlaps or joinable
 * neighbours, and the tests then look at the ranges and at which addresses count as members. IPv4
 * and IPv4-mapped IPv6 count as different addresses until Unmap is called. A table covers chosen
 * cases, and a seeded random run compares the set with a plain scan over the same prefixes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/kernel/component/cidr/ipcidr_set.hpp"

namespace ostrel::cidr {
namespace {

using boost::asio::ip::make_address;

IpAddr A(const char* text) { return IpAddr::From(make_address(text)); }

// Uses EXPECT because gtest's ASSERT macros return without a value, which a function returning a
// set cannot do.
IpCidrSet Merged(const std::vector<std::string>& prefixes) {
  IpCidrSet s;
  for (const auto& p : prefixes) EXPECT_FALSE(s.AddIpCidrForString(p)) << p;
  EXPECT_FALSE(s.Merge());
  return s;
}

struct MergeCase {
  std::vector<std::string> prefixes;
  std::vector<std::pair<std::string, std::string>> ranges;
  std::vector<std::string> in;
  std::vector<std::string> out;
};

TEST(IpCidrSet, MergeAndContain) {
  const MergeCase cases[] = {
      {{"10.0.0.0/8", "11.0.0.0/8"}, {{"10.0.0.0", "11.255.255.255"}}, {"10.0.0.0", "11.255.255.255"},
       {"9.255.255.255", "12.0.0.0"}},
      {{"10.0.0.0/24", "10.0.2.0/24"},
       {{"10.0.0.0", "10.0.0.255"}, {"10.0.2.0", "10.0.2.255"}},
       {"10.0.0.1", "10.0.2.1"},
       {"10.0.1.1"}},
      {{"255.255.255.0/24", "::/0"},
       {{"255.255.255.0", "255.255.255.255"}, {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
       {"255.255.255.255", "::ffff:1.2.3.4", "::"},
       {"1.2.3.4", "0.0.0.0"}},
      {{"10.1.2.3/8"}, {{"10.0.0.0", "10.255.255.255"}}, {"10.200.0.1"}, {"11.0.0.0"}},
      // Overlaps, containment and input order.
      {{"192.168.1.0/24", "192.168.0.0/16", "192.168.3.4/32", "172.16.0.0/12", "172.20.0.0/16"},
       {{"172.16.0.0", "172.31.255.255"}, {"192.168.0.0", "192.168.255.255"}},
       {"172.20.1.1", "192.168.200.1"},
       {"172.32.0.0", "192.169.0.0"}},
      {{"1.2.3.4/32", "1.2.3.5/32", "1.2.3.7/32"},
       {{"1.2.3.4", "1.2.3.5"}, {"1.2.3.7", "1.2.3.7"}},
       {"1.2.3.4", "1.2.3.5", "1.2.3.7"},
       {"1.2.3.6", "1.2.3.8"}},
      // An IPv4-mapped prefix is an IPv6 range.
      {{"::ffff:192.168.0.0/112"},
       {{"::ffff:192.168.0.0", "::ffff:192.168.255.255"}},
       {"::ffff:192.168.1.1"},
       {"192.168.1.1"}},
      {{"2001:db8::/33", "2001:db8:8000::/33", "0.0.0.0/0"},
       {{"0.0.0.0", "255.255.255.255"}, {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}},
       {"2001:db8:1234::1", "8.8.8.8"},
       {"2001:db9::", "2001:db7:ffff::"}},
      {{"::/128", "::1/128"}, {{"::", "::1"}}, {"::1"}, {"::2"}},
  };
  for (const auto& c : cases) {
    IpCidrSet s = Merged(c.prefixes);
    std::string ctx = c.prefixes.front();
    std::vector<IpRange> want;
    for (const auto& [from, to] : c.ranges) want.push_back({A(from.c_str()), A(to.c_str())});
    auto got = s.ToIPSet();
    EXPECT_EQ(std::vector<IpRange>(got.begin(), got.end()), want) << ctx;
    for (const auto& a : c.in) EXPECT_TRUE(s.IsContain(make_address(a))) << ctx << " " << a;
    for (const auto& a : c.out) EXPECT_FALSE(s.IsContain(make_address(a))) << ctx << " " << a;
  }
}

TEST(IpCidrSet, ParseErrors) {
  struct {
    const char* text;
    // A null entry means that some error is required but its wording is left open.
    const char* error;
  } cases[] = {
      {"1.2.3.4", "netip.ParsePrefix(\"1.2.3.4\"): no '/'"},
      {"fe80::1%eth0/64", "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"1.2.3.4/33", nullptr},
      {"1.2.3.4/", nullptr},
      {"::/129", nullptr},
      {"example.com/8", nullptr},
  };
  for (const auto& c : cases) {
    IpCidrSet s;
    Error err = s.AddIpCidrForString(c.text);
    ASSERT_TRUE(err) << c.text;
    if (c.error) {
      EXPECT_EQ(err.Text(), c.error);
    }
    // A rejected prefix must leave nothing behind in the set.
    EXPECT_TRUE(s.ToIPSet().empty());
  }
}

TEST(IpCidrSet, AddInvalidPrefix) {
  IpCidrSet s;
  Error err = s.AddIpCidr(constant::Prefix());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "not valid ipcidr range: invalid Prefix");
  // IPv4 allows at most 32 bits, so 40 is refused; the same set must still accept a good prefix
  // afterwards.
  EXPECT_TRUE(s.AddIpCidr(constant::Prefix(make_address("10.0.0.0"), 40)));
  EXPECT_FALSE(s.AddIpCidr(constant::Prefix(make_address("10.0.0.0"), 8)));
}

TEST(IpCidrSet, ZoneIsIgnored) {
  IpCidrSet s = Merged({"fe80::/10"});
  auto v6 = make_address("fe80::1").to_v6();
  for (unsigned long zone : {0ul, 1ul, 7ul, 4096ul}) {
    // The zone is put on the probed address, not on the prefix, and must not change the answer.
    v6.scope_id(zone);
    EXPECT_TRUE(s.IsContain(boost::asio::ip::address(v6))) << zone;
  }
  // fe80::/10 fixes the top ten bits, so it ends with the febf block and fec0::1 lies just past
  // it.
  EXPECT_FALSE(s.IsContain(make_address("fec0::1")));
}

TEST(IpCidrSet, AbsentAddressAndEmptySet) {
  IpCidrSet s = Merged({"0.0.0.0/0"});
  // An absent address and a default-made one must miss even here, where every IPv4 address is a
  // member.
  EXPECT_FALSE(s.IsContain(std::optional<constant::IPAddr>()));
  EXPECT_FALSE(s.IsContain(IpAddr()));
  EXPECT_TRUE(s.IsContain(std::optional<constant::IPAddr>(make_address("0.0.0.0"))));

  IpCidrSet empty;
  EXPECT_FALSE(empty.Merge());
  EXPECT_TRUE(empty.ToIPSet().empty());
  const constant::IpMatcher& m = empty;
  EXPECT_FALSE(m.MatchIp(make_address("1.1.1.1")));
  const constant::IpMatcher& full = s;
  EXPECT_TRUE(full.MatchIp(make_address("1.1.1.1")));
  EXPECT_FALSE(full.MatchIp(make_address("::1")));
}

// A stored list is taken as it is; IPv4-mapped ends read from 16-byte form
// become IPv4.
TEST(IpCidrSet, FromStoredRanges) {
  std::array<std::uint8_t, 16> from{}, to{};
  from[10] = from[11] = to[10] = to[11] = 0xFF;
  from[12] = 192, from[13] = 168, to[12] = 192, to[13] = 168, to[14] = 255, to[15] = 255;
  IpCidrSet s({{IpAddr::V6(from).Unmap(), IpAddr::V6(to).Unmap()}});
  EXPECT_TRUE(s.IsContain(make_address("192.168.1.1")));
  EXPECT_FALSE(s.IsContain(make_address("::ffff:192.168.1.1")));
}

TEST(IpAddr, OrderAndNext) {
  EXPECT_LT(A("255.255.255.255"), A("::"));
  EXPECT_LT(A("::1"), A("::ffff:0.0.0.0"));
  EXPECT_NE(A("1.2.3.4"), A("::ffff:1.2.3.4"));
  EXPECT_EQ(A("::ffff:1.2.3.4").Unmap(), A("1.2.3.4"));
  IpAddr n;
  // The highest address of a family has no successor, so Next reports false instead of wrapping or
  // crossing into IPv6.
  EXPECT_FALSE(A("255.255.255.255").Next(n));
  EXPECT_FALSE(A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").Next(n));
  // The low 64 bits are all ones, so adding one has to carry into the upper half.
  ASSERT_TRUE(A("::ffff:ffff:ffff:ffff").Next(n));
  EXPECT_EQ(n, A("0:0:0:1::"));
  EXPECT_EQ(A("2001:db8::1").ToAsio(), make_address("2001:db8::1"));
  EXPECT_EQ(A("10.1.2.3").String(), "10.1.2.3");
}

// Membership after Merge agrees with testing every added prefix in turn.
TEST(IpCidrSet, AgreesWithLinearScan) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(42);
  // Addresses from a few small neighbourhoods, so ranges touch and overlap.
  auto randomAddr = [&]() {
    switch (rng() % 4) {
      case 0: return IpAddr::V4(0x0A000000u | static_cast<std::uint32_t>(rng() % 0x10000));
      case 1: return IpAddr::V4(static_cast<std::uint32_t>(0xFFFF0000u | (rng() % 0x10000)));
      case 2: return IpAddr::V6(0x20010DB800000000ull, rng() % 0x10000);
      default: return IpAddr::V6(0, 0x0000FFFF0A000000ull | (rng() % 0x10000));  // IPv4-mapped
    }
  };
  for (int round = 0; round < 100; ++round) {
    IpCidrSet s;
    std::vector<constant::Prefix> prefixes;
    const int count = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      IpAddr a = randomAddr();
      // Gives 16 to 32 bits for IPv4 and 112 to 128 for IPv6, so prefixes vary within the same low
      // 16 bits as the random addresses.
      const int bits = a.Is4() ? 16 + static_cast<int>(rng() % 17) : 112 + static_cast<int>(rng() % 17);
      prefixes.emplace_back(a.ToAsio(), bits);
      ASSERT_FALSE(s.AddIpCidr(prefixes.back()));
    }
    ASSERT_FALSE(s.Merge());
    auto rr = s.ToIPSet();
    for (std::size_t i = 0; i < rr.size(); ++i) {
      ASSERT_TRUE(rr[i].IsValid());
      if (i > 0) {
        IpAddr after;
        ASSERT_TRUE(rr[i - 1].To < rr[i].From);
        // Next must succeed before its output counts; a range ending at the last IPv4 address has
        // no neighbour to join.
        ASSERT_FALSE(rr[i - 1].To.Next(after) && after == rr[i].From) << "adjacent ranges left apart";
      }
    }
    for (int q = 0; q < 500; ++q) {
      const auto addr = randomAddr().ToAsio();
      bool want = false;
      for (const auto& p : prefixes) want = want || p.Contains(addr);
      ASSERT_EQ(s.IsContain(addr), want) << addr.to_string();
    }
  }
}

}  // namespace
}  // namespace ostrel::cidr
