// The client's names of the core's methods are the pipe's table, no more
// and no fewer: every other member stays inside the client.
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "client/models/enums_client.hpp"
#include "pipe/actions.hpp"

namespace talvane {
namespace {

TEST(ActionMethodNames, TheCoresMethodsAreThePipesTable) {
  std::set<std::string_view> sent;
  for (const auto& e : EnumInfo<ActionMethod>::kEntries) {
    if (SentToCore(e.value) && e.value != ActionMethod::kMessage) sent.insert(e.text);
  }
  EXPECT_EQ(sent, std::set<std::string_view>(pipe::kMethodNames.begin(), pipe::kMethodNames.end()));
  EXPECT_EQ(sent.size(), pipe::kMethodCount);
}

}  // namespace
}  // namespace talvane
