// Every test reads English texts.
#include <gtest/gtest.h>

#include "client/l10n/localization.hpp"

namespace {

struct EnglishTexts : ::testing::Environment {
  void SetUp() override {
    auto& l10n = talvane::l10n::Localization::instance();
    // The screens resolve an unset language setting from these.
    l10n.setSystemLocales({talvane::l10n::Locale::make("en", {}, "US")});
    l10n.startUp(std::string("en"));
  }
};

[[maybe_unused]] auto* const kEnglish = ::testing::AddGlobalTestEnvironment(new EnglishTexts);

}  // namespace
