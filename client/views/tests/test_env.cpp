// Every test reads English texts.
#include <gtest/gtest.h>

#include "client/l10n/localization.hpp"

namespace {

struct EnglishTexts : ::testing::Environment {
  void SetUp() override { talvane::l10n::Localization::instance().startUp(std::string("en")); }
};

[[maybe_unused]] auto* const kEnglish = ::testing::AddGlobalTestEnvironment(new EnglishTexts);

}  // namespace
