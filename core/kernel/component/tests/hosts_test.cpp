#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/kernel/component/resolver/hosts/hosts.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Addrs = std::vector<std::string>;

// A hosts file of its own per test, restored to the system's afterwards.
class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path = ::testing::TempDir() + "hosts_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::remove(path.c_str());
    hosts::SetHostsPath(path);
  }
  void TearDown() override {
    hosts::SetHostsPath("/etc/hosts");
    std::remove(path.c_str());
  }
  void Write(const std::string& content, const std::string& to = "") {
    std::ofstream f(to.empty() ? path : to, std::ios::trunc | std::ios::binary);
    f << content;
  }
  std::string path;
};

TEST_F(HostsFile, NamesCaseAndCanonicalName) {
  Write("127.0.0.1 myhost Example.COM # the machine\n");
  struct Case {
    const char* name;
    Addrs addrs;
  };
  const Case cases[] = {
      {"myhost", {"127.0.0.1"}},  {"MyHost", {"127.0.0.1"}},   {"example.com", {"127.0.0.1"}},
      {"EXAMPLE.com.", {"127.0.0.1"}}, {"example.com.", {"127.0.0.1"}}, {"myhost.", {}},
      {"#", {}}, {"the", {}},
  };
  for (const auto& c : cases) {
    auto [addrs, canonical] = hosts::LookupStaticHost(c.name);
    EXPECT_EQ(addrs, c.addrs) << c.name;
    if (!c.addrs.empty()) {
      EXPECT_EQ(canonical, "myhost") << c.name;
    }
  }
}

TEST_F(HostsFile, RepeatedNamesAndMalformedLines) {
  Write("10.0.0.1 first.test shared.test\n"
        "10.0.0.2\n"
        "notanip lonely.test\n"
        "010.0.0.3 zeros.test\n"
        "\t 10.0.0.4\tshared.test\r\n"
        "fe80::1%lo linklocal.test\n"
        "2001:0db8:0:0::1 v6.test");
  auto [shared, canonical] = hosts::LookupStaticHost("shared.test");
  EXPECT_EQ(shared, (Addrs{"10.0.0.1", "10.0.0.4"}));
  EXPECT_EQ(canonical, "first.test.");
  EXPECT_TRUE(hosts::LookupStaticHost("lonely.test").first.empty());
  EXPECT_TRUE(hosts::LookupStaticHost("zeros.test").first.empty());
  EXPECT_EQ(hosts::LookupStaticHost("linklocal.test").first, Addrs{"fe80::1%lo"});
  // The last line needs no line feed; addresses come in canonical form.
  EXPECT_EQ(hosts::LookupStaticHost("v6.test").first, Addrs{"2001:db8::1"});
}

TEST_F(HostsFile, MissingFileThenCreatedIsSeenAtOnce) {
  EXPECT_TRUE(hosts::LookupStaticHost("late.test").first.empty());
  Write("10.9.9.9 late.test\n");
  EXPECT_EQ(hosts::LookupStaticHost("late.test").first, Addrs{"10.9.9.9"});
}

TEST_F(HostsFile, OverlongLineEndsTheReading) {
  Write("10.0.0.1 before.test\n" + std::string(70000, 'a') + "\n10.0.0.2 after.test\n");
  EXPECT_EQ(hosts::LookupStaticHost("before.test").first, Addrs{"10.0.0.1"});
  EXPECT_TRUE(hosts::LookupStaticHost("after.test").first.empty());
}

TEST_F(HostsFile, AnotherPathIsReadAtOnce) {
  Write("10.0.0.1 one.test\n");
  EXPECT_EQ(hosts::LookupStaticHost("one.test").first, Addrs{"10.0.0.1"});
  std::string other = path + ".other";
  Write("10.0.0.2 one.test\n", other);
  hosts::SetHostsPath(other);
  EXPECT_EQ(hosts::LookupStaticHost("one.test").first, Addrs{"10.0.0.2"});
  std::remove(other.c_str());
}

// The file's status is compared only after the 5-second cache age, which
// the test lets pass at once.
TEST_F(HostsFile, SameSizeAndTimeChangeGoesUnnoticed) {
  Write("10.0.0.1 same.test\n");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(hosts::LookupStaticHost("same.test").first, Addrs{"10.0.0.1"});
  Write("10.0.0.9 same.test\n");
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  hosts::AgeCacheForTest();
  EXPECT_EQ(hosts::LookupStaticHost("same.test").first, Addrs{"10.0.0.1"});
  // A new size is noticed, though only once the cache age has passed.
  Write("10.0.0.99 same.test\n");
  EXPECT_EQ(hosts::LookupStaticHost("same.test").first, Addrs{"10.0.0.1"});
  hosts::AgeCacheForTest();
  EXPECT_EQ(hosts::LookupStaticHost("same.test").first, Addrs{"10.0.0.99"});
}

}  // namespace
}  // namespace ostrel
