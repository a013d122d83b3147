// Switch values that are not boolean words count as false.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/kernel/component/loopback/detector.hpp"
#include "core/kernel/component/resolver/resolver.hpp"

namespace ostrel {
namespace {

const bool kEnvSet = [] {
  ::setenv("DISABLE_SYSTEM_HOSTS", "yes", 1);
  ::setenv("DISABLE_LOOPBACK_DETECTOR", "on", 1);
  return true;
}();

TEST(EnvWords, OtherWordsAreFalse) {
  ASSERT_TRUE(kEnvSet);
  EXPECT_FALSE(resolver::SystemHostsEnvOff());
  EXPECT_FALSE(loopback::DetectorDisabled());
}

}  // namespace
}  // namespace ostrel
