/*
 * Checks the pool that gives each host name an address from a range and maps it back, and the
 * skipper that exempts names from this. The pool tests use an in-memory store, or, in
 * CacheFilePool, a cache file that is closed and reopened to play a restart. Expected addresses
 * follow from the order of the Lookup() calls, so adding or moving a lookup shifts the ones after
 * it. The skipper test needs no pool and feeds in rules and name sets directly.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/kernel/component/fakeip/pool.hpp"
#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/constant/tests/matched_domains.hpp"

namespace ostrel::fakeip {
namespace {

namespace ip = boost::asio::ip;

constant::Prefix P(const char* text) {
  auto [p, err] = constant::ParsePrefix(text);
  EXPECT_FALSE(err) << text;
  return p;
}

// The false selects the in-memory store; CacheFilePool::Open() passes true and a cache file
// instead.
PoolPtr MemPool(const char* range, int size = 1000) {
  auto [pool, err] = Pool::New(P(range), size, false);
  EXPECT_FALSE(err) << range << ": " << err.Text();
  return pool;
}

std::string S(const IPAddr& a) { return a.to_string(); }

TEST(FakeIPPool, RangeLayout) {
  auto p = MemPool("198.18.0.1/16");
  EXPECT_EQ(S(p->Gateway()), "198.18.0.1");
  EXPECT_EQ(S(p->Broadcast()), "198.18.255.255");
  EXPECT_EQ(p->IPNet().String(), "198.18.0.1/16");
  EXPECT_EQ(S(p->Lookup("a.test")), "198.18.0.4");
  EXPECT_EQ(S(p->Lookup("b.test")), "198.18.0.5");

  auto v6 = MemPool("fdfe:dcba:9876::1/64");
  EXPECT_EQ(S(v6->Gateway()), "fdfe:dcba:9876::1");
  EXPECT_EQ(S(v6->Lookup("a.test")), "fdfe:dcba:9876::4");
  EXPECT_EQ(S(v6->Broadcast()), "fdfe:dcba:9876:0:ffff:ffff:ffff:ffff");

  // A /30 ends at .3, before the first address a name could get, and the narrower ranges are
  // smaller still.
  for (const char* bad : {"10.0.0.0/30", "10.0.0.0/31", "10.0.0.0/32", "::/127"}) {
    auto [pool, err] = Pool::New(P(bad), 10, false);
    EXPECT_EQ(err.Text(), "ipnet don't have valid ip") << bad;
    EXPECT_EQ(pool, nullptr);
  }
  EXPECT_TRUE(Pool::New(constant::Prefix(), 10, false).err());
}

// A /29 spans .0 to .7. With names starting at .4 and the last address kept back, three are left,
// so the fourth name wraps round to .4 and takes it from "one". When "one" asks again it gets .5,
// which "two" loses.
TEST(FakeIPPool, AllocationWrapsAndForgetsTheOldOwner) {
  auto p = MemPool("10.0.0.0/29");
  EXPECT_EQ(S(p->Lookup("one")), "10.0.0.4");
  EXPECT_EQ(S(p->Lookup("two")), "10.0.0.5");
  EXPECT_EQ(S(p->Lookup("three")), "10.0.0.6");
  EXPECT_EQ(S(p->Lookup("four")), "10.0.0.4");  // .7 is never handed out
  EXPECT_EQ(p->LookBack(ip::make_address("10.0.0.4")), std::make_pair(std::string("four"), true));
  // "one" lost its address in both directions and gets a fresh one.
  EXPECT_EQ(S(p->Lookup("one")), "10.0.0.5");
  EXPECT_FALSE(p->LookBack(ip::make_address("10.0.0.7")).second);
  EXPECT_EQ(p->LookBack(ip::make_address("10.0.0.5")).first, "one");
  EXPECT_EQ(p->LookBack(ip::make_address("10.0.0.6")).first, "three");
}

TEST(FakeIPPool, NamesAreCaseInsensitiveAndStoredLowerCase) {
  auto p = MemPool("198.18.0.1/16");
  auto a = p->Lookup("Example.COM");
  EXPECT_EQ(a, p->Lookup("example.com"));
  EXPECT_EQ(p->LookBack(a).first, "example.com");
  EXPECT_TRUE(p->Exist(a));
  // The IPv4-mapped IPv6 form must find the same entry as the plain IPv4 address.
  EXPECT_TRUE(p->Exist(ip::make_address("::ffff:198.18.0.4")));
}

// The /16 has far more than 1001 addresses, so a name can vanish here only through the store's
// limit of 1000, not by the range wrapping. Name i gets the address 4 + i places into the range,
// which is why name-1 sits at 10.0.0.5.
TEST(FakeIPPool, MemoryStoreEvictsTheLeastRecentlyUsed) {
  auto p = MemPool("10.0.0.0/16", 1000);
  IPAddr first = p->Lookup("name-0");  // 10.0.0.4
  for (int i = 1; i < 1000; ++i) p->Lookup("name-" + std::to_string(i));
  EXPECT_TRUE(p->LookBack(first).second);  // name-0 becomes the most recent
  p->Lookup("name-1000");                  // the 1001st name
  EXPECT_EQ(p->LookBack(first).first, "name-0");
  EXPECT_FALSE(p->LookBack(ip::make_address("10.0.0.5")).second);  // name-1, the oldest, is gone
  EXPECT_EQ(p->LookBack(ip::make_address("10.0.0.6")).first, "name-2");
  // An evicted name is treated as new and continues from the current offset instead of getting its
  // old address back.
  EXPECT_NE(S(p->Lookup("name-1")), "10.0.0.5");
}

TEST(FakeIPPool, FlushAndClone) {
  auto p = MemPool("10.0.0.0/24");
  auto a = p->Lookup("a");
  EXPECT_FALSE(p->FlushFakeIP());
  EXPECT_FALSE(p->LookBack(a).second);
  EXPECT_EQ(p->Lookup("b"), a);  // allocation starts over

  auto next = MemPool("10.0.0.0/24");
  next->CloneFrom(*p);
  EXPECT_EQ(next->LookBack(a).first, "b");
}

class CacheFilePool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's cache file.
    dir_ = std::filesystem::temp_directory_path() / ("fakeip-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    Reopen();
  }
  void TearDown() override {
    file_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Reopen() {
    // The old object must go first: a plain assignment would open the file anew while the old
    // object still had it open.
    file_.reset();
    file_ = cachefile::CacheFile::Open((dir_ / "cache.db").string());
    ASSERT_TRUE(file_->HasStore());
  }
  PoolPtr Open(const char* range) {
    // The pool gets a raw pointer that does not keep the file alive. That is why tests close the
    // pool's scope before they call Reopen().
    auto [pool, err] = Pool::New(P(range), 1000, true, file_.get());
    EXPECT_FALSE(err);
    return pool;
  }

  std::filesystem::path dir_;
  std::unique_ptr<cachefile::CacheFile> file_;
};

TEST_F(CacheFilePool, StateSurvivesARestartWithinTheSameRange) {
  {
    auto p = Open("198.18.0.1/16");
    EXPECT_EQ(S(p->Lookup("a.test")), "198.18.0.4");
    EXPECT_EQ(S(p->Lookup("b.test")), "198.18.0.5");
    // Saves the position after .5, so the next new name in the reopened pool gets .6.
    p->StoreState();
  }
  Reopen();
  {
    auto p = Open("198.18.0.1/16");
    EXPECT_EQ(p->LookBack(ip::make_address("198.18.0.4")).first, "a.test");
    EXPECT_EQ(S(p->Lookup("c.test")), "198.18.0.6");  // continues after the saved offset
    EXPECT_EQ(S(p->Lookup("a.test")), "198.18.0.4");
    p->StoreState();
  }
  Reopen();
  {
    auto p = Open("10.10.0.0/16");  // does not contain the saved offset
    EXPECT_FALSE(p->LookBack(ip::make_address("198.18.0.4")).second);
    EXPECT_EQ(S(p->Lookup("a.test")), "10.10.0.4");
  }
}

// Without a saved offset, allocation starts again at .4. Had the old mapping stayed, a.test and
// z.test would both claim that address.
TEST_F(CacheFilePool, MappingsWithoutSavedStateAreDropped) {
  {
    auto p = Open("198.18.0.1/16");
    p->Lookup("a.test");  // never saved
  }
  Reopen();
  auto p = Open("198.18.0.1/16");
  EXPECT_FALSE(p->LookBack(ip::make_address("198.18.0.4")).second);
  EXPECT_EQ(S(p->Lookup("z.test")), "198.18.0.4");
}

TEST_F(CacheFilePool, IPv6UsesItsOwnBucket) {
  auto p4 = Open("198.18.0.1/16");
  auto p6 = Open("fd00::1/64");
  auto a = p4->Lookup("same.test");
  auto b = p6->Lookup("same.test");
  EXPECT_TRUE(a.is_v4());
  EXPECT_TRUE(b.is_v6());
  EXPECT_EQ(p6->LookBack(b).first, "same.test");
  // Flushing the IPv6 pool must leave the IPv4 entries alone, although both pools share one cache
  // file.
  EXPECT_FALSE(p6->FlushFakeIP());
  EXPECT_TRUE(p4->LookBack(a).second);
}

// A minimal rule that matches one host by exact comparison and answers with its fixed target.
class Rule final : public constant::Rule {
 public:
  Rule(std::string host, std::string target) : host_(std::move(host)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) override {
    if (m.Host == host_) return {true, target_};
    return {false, ""};
  }
  std::string Payload() const override { return host_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  std::string host_, target_;
};

using Names = testing::MatchedDomains;

TEST(FakeIPSkipper, Modes) {
  Skipper rules;
  rules.Mode = constant::FilterMode::FilterRule;
  // fake.test is listed twice with opposite targets, so the outcome shows which of the two rules
  // was used.
  rules.Rules = {std::make_shared<Rule>("real.test", "real-ip"), std::make_shared<Rule>("fake.test", "fake-ip"),
                 std::make_shared<Rule>("fake.test", "real-ip")};
  EXPECT_TRUE(rules.ShouldSkipped("real.test"));
  EXPECT_FALSE(rules.ShouldSkipped("fake.test"));  // the first matching rule decides
  EXPECT_FALSE(rules.ShouldSkipped("other.test"));

  Skipper black;
  black.Mode = constant::FilterMode::FilterBlackList;
  black.Host = {std::make_shared<Names>(std::set<std::string>{"listed.test"})};
  EXPECT_TRUE(black.ShouldSkipped("listed.test"));
  EXPECT_FALSE(black.ShouldSkipped("other.test"));

  // The copy keeps the same name set, so only the mode can turn the answers round.
  Skipper white = black;
  white.Mode = constant::FilterMode::FilterWhiteList;
  EXPECT_FALSE(white.ShouldSkipped("listed.test"));
  EXPECT_TRUE(white.ShouldSkipped("other.test"));
}

}  // namespace
}  // namespace ostrel::fakeip
