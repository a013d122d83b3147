/*
 * Checks the reader of the compressed binary rule-set format against files put together byte by
 * byte. A header from Header and a body from DomainBody or IpBody are joined and run through
 * Compress, and Load hands the result to a strategy by way of ParseContent. HasHost and HasIp then
 * query that strategy with metadata that has a single field set. The tests go from good files,
 * through odd but accepted ones, to a table of broken ones and a run of random domain bodies.
 */
#include <gtest/gtest.h>

#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "core/kernel/rules/provider/qtb.hpp"
#include "core/kernel/rules/provider/strategy.hpp"
#include "core/kernel/rules/tests/rule_test_util.hpp"

namespace ostrel::rules::provider {
namespace {

using constant::Metadata;
using testing::Ip;

// Most significant byte first: Be64(4) is seven zero bytes and then 0x04. Shifting the unsigned
// form lets the negative lengths of the bad cases through as plain bit patterns, so Be64(-1) is
// eight 0xFF bytes.
std::string Be64(std::int64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> shift) & 0xFF));
  return out;
}

std::string Compress(std::string_view raw) {
  // The buffer starts at zstd's worst-case size, so the one-shot call cannot run out of room; the
  // resize then cuts it to the bytes really written.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

// The uncompressed header of a qtb file.
std::string Header(std::uint8_t behavior, std::int64_t count, std::int64_t extraLen, std::string_view extra = {}) {
  // The layout is magic (4 bytes), behaviour (1), count (8) and extra length (8), 21 bytes before
  // the extra data. The length is passed apart from the data so that a case can make the two
  // disagree.
  std::string h = "QTB";
  h.push_back('\x01');
  h.push_back(static_cast<char>(behavior));
  h += Be64(count);
  h += Be64(extraLen);
  h.append(extra);
  return h;
}

// The set as a provider builds it from these entries.
std::string DomainBody() {
  // Reset has to come before the inserts and FinishInsert after them, since Set() is what gets
  // serialised.
  DomainStrategy s;
  s.Reset();
  for (const char* e : {"example.com", "+.google.com", "*.cdn.net", "a.b.c.d"}) s.Insert(e);
  s.FinishInsert();
  return WriteDomainSetBin(*s.Set());
}

std::vector<cidr::IpRange> Ranges() {
  cidr::IpCidrSet s;
  // An Error converts to true when something failed, so EXPECT_FALSE here means the prefix was
  // accepted.
  EXPECT_FALSE(s.AddIpCidrForString("10.0.0.0/8"));
  EXPECT_FALSE(s.AddIpCidrForString("192.168.0.0/16"));
  EXPECT_FALSE(s.AddIpCidrForString("2001:db8::/32"));
  EXPECT_FALSE(s.Merge());
  auto rr = s.ToIPSet();
  return {rr.begin(), rr.end()};
}

std::string IpBody() { return WriteIpCidrSet(Ranges()); }

// The format is fixed and the strategy's own type decides which behaviour byte is acceptable,
// which the mismatch cases in BadCases rely on.
Error Load(std::string_view content, RuleStrategy& s) { return ParseContent(content, RuleFormat::QtbRule, s); }

bool HasHost(const RuleStrategy& s, const char* host) {
  Metadata m;
  m.Host = host;
  return s.Match(m, {});
}

bool HasIp(const RuleStrategy& s, const char* ip) {
  Metadata m;
  m.DstIP = Ip(ip);
  return s.Match(m, {});
}

TEST(Qtb, DomainRoundTrip) {
  DomainStrategy s;
  ASSERT_FALSE(Load(Compress(Header(0, 4, 0) + DomainBody()), s));
  EXPECT_EQ(s.Count(), 4);
  EXPECT_TRUE(HasHost(s, "example.com"));
  // A plain entry covers only the exact name. Below, "+.google.com" covers google.com itself as
  // well as names under it, while "*.cdn.net" needs a label in front and so leaves out the bare
  // cdn.net.
  EXPECT_FALSE(HasHost(s, "www.example.com"));
  EXPECT_TRUE(HasHost(s, "google.com"));
  EXPECT_TRUE(HasHost(s, "mail.google.com"));
  EXPECT_TRUE(HasHost(s, "img.cdn.net"));
  EXPECT_FALSE(HasHost(s, "cdn.net"));
  EXPECT_TRUE(HasHost(s, "a.b.c.d"));
  EXPECT_FALSE(HasHost(s, "b.c.d"));
}

TEST(Qtb, IpcidrRoundTrip) {
  IpcidrStrategy s;
  // WriteQtb produces the whole stored file here, header and compression included, so writer and
  // reader are checked against each other instead of against the hand-made header.
  ASSERT_FALSE(Load(WriteQtb(constant::provider::RuleBehavior::IPCIDR, 3, IpBody()), s));
  EXPECT_EQ(s.Count(), 3);
  EXPECT_TRUE(HasIp(s, "10.1.2.3"));
  EXPECT_TRUE(HasIp(s, "192.168.1.1"));
  EXPECT_TRUE(HasIp(s, "2001:db8::1"));
  EXPECT_FALSE(HasIp(s, "11.0.0.1"));
  EXPECT_FALSE(HasIp(s, "2001:db9::1"));
  // Stored IPv4 ranges come back as IPv4, not as mapped IPv6.
  EXPECT_FALSE(HasIp(s, "::ffff:192.168.1.1"));
}

TEST(Qtb, HeaderVariants) {
  {
    // Extra bytes are skipped; the count is taken as written.
    DomainStrategy s;
    ASSERT_FALSE(Load(Compress(Header(0, 99, 5, "abcde") + DomainBody()), s));
    // The body still holds four entries; 99 comes straight from the header, so Count() is no
    // measure of what was loaded.
    EXPECT_EQ(s.Count(), 99);
    EXPECT_TRUE(HasHost(s, "example.com"));
  }
  {
    // Bytes after the body are not read.
    DomainStrategy s;
    ASSERT_FALSE(Load(Compress(Header(0, 4, 0) + DomainBody() + "trailing junk"), s));
    EXPECT_TRUE(HasHost(s, "example.com"));
  }
  {
    // Two zstd frames form one stream.
    DomainStrategy s;
    const std::string raw = Header(0, 4, 0) + DomainBody();
    // The cut at byte 10 lands inside the count field, which takes up bytes 5 to 12, so even a
    // single integer has to be read across the frame boundary.
    ASSERT_FALSE(Load(Compress(raw.substr(0, 10)) + Compress(raw.substr(10)), s));
    EXPECT_TRUE(HasHost(s, "mail.google.com"));
  }
}

TEST(Qtb, ClassicalIsInvalidFormat) {
  ClassicalStrategy s(nullptr);
  // The content would also fail to decompress, so getting this text shows that the strategy's
  // behaviour is refused before the data matters.
  EXPECT_EQ(Load("not even zstd", s).Text(), "invalid format");
}

// One stored file that must fail to load, with the exact error expected; name only labels the
// failure output.
struct BadCase {
  const char* name;
  bool ipcidr;        // the strategy to load into
  std::string content;  // as stored (compressed unless the case is about that)
  const char* error;  // the text, or the prefix "zstd:" for decompressor errors
};

std::vector<BadCase> BadCases() {
  const std::string domainFile = Header(0, 4, 0) + DomainBody();
  const std::string compressed = Compress(domainFile);
  // The leaves start after the header (21), the version (1) and n (8).
  const std::string cutInLeaves = domainFile.substr(0, 21 + 1 + 8 + 4);
  std::string wrongMagic = domainFile;
  // Index 3 is the last byte of the magic, so everything else in the file stays valid and only the
  // magic check can fail.
  wrongMagic[3] = '\x02';
  // A frame whose only block has the reserved block type.
  const std::string corrupt("\x28\xB5\x2F\xFD\x20\x10\x07\x00\x00", 9);
  // The texts separate two kinds of ending: "EOF" when a read finds no bytes at all, as with no
  // body, and "unexpected EOF" when it gets some but too few, as when the count field has 4 of its
  // 8 bytes. A domain body is a version byte, n and n words, m and m words, then k and k label
  // bytes; the "labels k = 0" case fills in the first two groups to reach the check on k.
  return {
      {"empty content", false, "", "EOF"},
      {"not zstd", false, "QTB\x01 plain bytes, not compressed", "zstd:"},
      {"corrupt zstd", false, corrupt, "zstd:"},
      {"zstd cut short", false, compressed.substr(0, compressed.size() / 2), "unexpected EOF"},
      {"magic cut short", false, Compress("QT"), "unexpected EOF"},
      {"wrong magic", false, Compress(wrongMagic), "invalid QtbMagic bytes"},
      {"ipcidr file for domain", false, Compress(Header(1, 3, 0) + IpBody()), "invalid behavior"},
      {"domain file for ipcidr", true, compressed, "invalid behavior"},
      {"classical behaviour byte", false, Compress(Header(2, 0, 0)), "invalid behavior"},
      {"unknown behaviour byte", true, Compress(Header(7, 0, 0)), "invalid behavior"},
      {"header cut in count", false, Compress(Header(0, 4, 0).substr(0, 9)), "unexpected EOF"},
      {"negative extra", false, Compress(Header(0, 4, -1) + DomainBody()), "length is invalid"},
      {"extra past the end", false, Compress(Header(0, 4, 1000, "abc")), "unexpected EOF"},
      {"huge extra", false, Compress(Header(0, 4, INT64_MAX, "abc")), "unexpected EOF"},
      {"no body", false, Compress(Header(0, 4, 0)), "EOF"},
      {"domain version 2", false, Compress(Header(0, 4, 0) + "\x02" + DomainBody().substr(1)), "version is invalid"},
      {"leaves n = 0", false, Compress(Header(0, 4, 0) + "\x01" + Be64(0)), "length is invalid"},
      {"leaves n < 0", false, Compress(Header(0, 4, 0) + "\x01" + Be64(-3)), "length is invalid"},
      {"cut in the leaves", false, Compress(cutInLeaves), "unexpected EOF"},
      // A forged count far beyond the data: read fails, nothing reserved.
      {"huge leaves n", false, Compress(Header(0, 4, 0) + "\x01" + Be64(INT64_MAX) + std::string(16, '\0')),
       "unexpected EOF"},
      {"huge leaves n, no data", false, Compress(Header(0, 4, 0) + "\x01" + Be64(1LL << 40)), "EOF"},
      {"labels k = 0", false,
       Compress(Header(0, 1, 0) + "\x01" + Be64(1) + std::string(8, '\0') + Be64(1) + std::string(8, '\0') + Be64(0)),
       "length is invalid"},
      {"ipcidr version 0", true, Compress(Header(1, 3, 0) + "\x00" + IpBody().substr(1)), "version is invalid"},
      {"ipcidr n = 0", true, Compress(Header(1, 3, 0) + "\x01" + Be64(0)), "length is invalid"},
      {"ipcidr cut in a range", true, Compress(Header(1, 3, 0) + IpBody().substr(0, 9 + 40)), "unexpected EOF"},
      {"ipcidr huge n", true, Compress(Header(1, 3, 0) + "\x01" + Be64(INT64_MAX / 2) + std::string(32, '\0')),
       "unexpected EOF"},
  };
}

TEST(Qtb, BadInputIsAnError) {
  for (const BadCase& c : BadCases()) {
    DomainStrategy d;
    IpcidrStrategy i;
    // Both strategies are new for each case, so nothing carries over. The casts give the two
    // branches of the conditional a common type.
    RuleStrategy& s = c.ipcidr ? static_cast<RuleStrategy&>(i) : static_cast<RuleStrategy&>(d);
    const Error err = Load(c.content, s);
    ASSERT_TRUE(err) << c.name;
    // The rest of a decompressor message is the library's wording, so only its start is compared;
    // rfind with position 0 acts as a starts-with test.
    if (std::string_view(c.error) == "zstd:") {
      EXPECT_EQ(err.Text().rfind("zstd:", 0), 0u) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.error) << c.name;
    }
  }
}

// Inconsistent but well-framed domain bodies load or fail, and lookups on
// what loads never read outside the stored vectors.
TEST(Qtb, ArbitraryDomainBodiesDoNotCrash) {
  // The fixed seed gives the same 500 bodies on each run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  const char* hosts[] = {"example.com", "a.b", "", "x", "very.long.name.with.many.labels.example.org", "*", "..."};
  for (int round = 0; round < 500; ++round) {
    const std::int64_t n = 1 + static_cast<std::int64_t>(rng() % 3);
    const std::int64_t m = 1 + static_cast<std::int64_t>(rng() % 3);
    const std::int64_t k = 1 + static_cast<std::int64_t>(rng() % 40);
    // The three lengths agree with the data that follows, so framing checks pass, while the random
    // words need not fit each other or the labels.
    std::string body = "\x01" + Be64(n);
    for (std::int64_t w = 0; w < n; ++w) body += Be64(static_cast<std::int64_t>(rng()));
    body += Be64(m);
    for (std::int64_t w = 0; w < m; ++w) body += Be64(static_cast<std::int64_t>(rng()));
    body += Be64(k);
    // The alphabet has 11 characters, including the dot and the star, which have a meaning in
    // domain patterns.
    for (std::int64_t b = 0; b < k; ++b) body.push_back(static_cast<char>("abcexmplo.*"[rng() % 11]));
    DomainStrategy s;
    // Being refused is a fine outcome. For a body that loads, the answers are thrown away, because
    // random data has no right answer and only a normal return counts.
    if (Load(Compress(Header(0, 1, 0) + body), s)) continue;
    for (const char* h : hosts) (void)HasHost(s, h);
  }
}

}  // namespace
}  // namespace ostrel::rules::provider
