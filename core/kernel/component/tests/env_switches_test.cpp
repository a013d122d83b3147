// The environment switches are read once per process, so this program sets
// them before anything reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/kernel/component/loopback/detector.hpp"
#include "core/kernel/component/resolver/hosts/hosts.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel {
namespace {

const bool kEnvSet = [] {
  ::setenv("DISABLE_SYSTEM_HOSTS", "true", 1);
  ::setenv("DISABLE_LOOPBACK_DETECTOR", "True", 1);
  return true;
}();

TEST(EnvSwitches, SystemHostsOffHidesSystemOnlyNames) {
  ASSERT_TRUE(kEnvSet);
  std::string path = ::testing::TempDir() + "env_switch_hosts";
  {
    std::ofstream f(path);
    f << "192.0.2.44 system-only.test\n";
  }
  hosts::SetHostsPath(path);
  constant::EditSettings(&constant::Settings::UseSystemHosts, true);
  EXPECT_TRUE(resolver::SystemHostsEnvOff());
  EXPECT_FALSE(resolver::Hosts().Search("system-only.test", false).second);
  // The file itself still answers.
  EXPECT_FALSE(hosts::LookupStaticHost("system-only.test").first.empty());
  hosts::SetHostsPath("/etc/hosts");
  std::remove(path.c_str());
}

TEST(EnvSwitches, LoopbackDetectorSwitchedOff) { EXPECT_TRUE(loopback::DetectorDisabled()); }

}  // namespace
}  // namespace ostrel
