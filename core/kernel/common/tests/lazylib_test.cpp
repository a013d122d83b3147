// A library opened on first use: its symbols once it is there, and the
// reason when it is not.
#include <gtest/gtest.h>

#include "core/kernel/common/lazylib/lazylib.hpp"

namespace {

using ostrel::lazylib::Library;

TEST(LazyLibrary, FindsSymbolsOfAPresentLibraryAndNamesWhyAMissingOneFails) {
  Library present("libc.so.6");
  auto* strlen = present.Symbol<std::size_t(const char*)>("strlen");
  ASSERT_NE(strlen, nullptr);
  EXPECT_EQ(strlen("four"), 4u);
  EXPECT_EQ(present.Symbol<void()>("no_such_symbol_in_libc"), nullptr);
  EXPECT_TRUE(present.Error().empty());

  Library missing("libno-such-library-here.so.1");
  EXPECT_EQ(missing.Symbol<void()>("anything"), nullptr);
  EXPECT_NE(missing.Error().find("libno-such-library-here.so.1"), std::string::npos) << missing.Error();
  // Asked again, it fails the same way without trying anew.
  EXPECT_EQ(missing.Symbol<void()>("anything"), nullptr);
}

}  // namespace
