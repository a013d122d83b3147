// Stops the kernel's runtime after the last test, so that background work a
// test left behind (cache refreshes, retries) ends before static objects are
// destroyed.
#pragma once

#include <gtest/gtest.h>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::dns::dnstest {

class RuntimeEnv final : public ::testing::Environment {
 public:
  void TearDown() override { rt::Shutdown(); }
};

inline const auto* const kRuntimeEnv = ::testing::AddGlobalTestEnvironment(new RuntimeEnv);

}  // namespace ostrel::dns::dnstest
