// The client's language follows the setting, else the system's languages,
// and loads only when the resolved language changes.
#include <gtest/gtest.h>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/localization.hpp"
#include "client/l10n/lookup.hpp"

namespace talvane::l10n {
namespace {

class LocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetForTesting();
    auto& l = Localization::instance();
    l.setSystemLocales({Locale::make("zh", "Hans", "CN")});
    connection_ = QObject::connect(&l, &Localization::localeChanged, [this] { ++loads_; });
  }
  void TearDown() override { QObject::disconnect(connection_); }
  static QString Stored(const char* locale, const char* key) {
    return QString::fromUtf8(findExact(locale)->entry(key)->text);
  }
  int loads_ = 0;
  QMetaObject::Connection connection_;
};

TEST_F(LocalizationTest, StartUpThenScreensThenSettingChanges) {
  auto& l = Localization::instance();
  // Start-up takes the system locale as it is: no catalogue under zh_Hans_CN.
  l.startUp(std::nullopt);
  EXPECT_EQ(currentMessageLocale(), "zh_Hans_CN");
  EXPECT_EQ(appLocalizations().cancel(), "Cancel");
  // The screens resolve it to a supported locale.
  l.setLanguageSetting(std::nullopt);
  EXPECT_EQ(currentMessageLocale(), "zh_CN");
  EXPECT_EQ(appLocalizations().cancel(), Stored("zh_CN", "cancel"));
  l.setLanguageSetting("zh_TW");
  EXPECT_EQ(currentMessageLocale(), "zh_TW");
  EXPECT_EQ(appLocalizations().cancel(), Stored("zh_TW", "cancel"));
  // Choosing the system language again resolves the system's locales.
  l.setLanguageSetting("system");
  EXPECT_EQ(currentMessageLocale(), "zh_CN");
  EXPECT_EQ(loads_, 4);
}

TEST_F(LocalizationTest, NothingReloadsWhileTheEffectiveLocaleStays) {
  auto& l = Localization::instance();
  l.startUp("ja");
  l.setLanguageSetting("ja");
  const int afterFirst = loads_;
  l.setLanguageSetting("ja");
  l.setSystemLocales({Locale::make("ru", {}, "RU")});  // the setting still decides
  EXPECT_EQ(loads_, afterFirst);
  EXPECT_EQ(currentMessageLocale(), "ja");
  l.setLanguageSetting(std::nullopt);
  EXPECT_EQ(currentMessageLocale(), "ru");
  l.setSystemLocales({Locale::make("ru", {}, "UA")});  // resolves to ru again
  EXPECT_EQ(loads_, afterFirst + 1);
  l.setSystemLocales({Locale::make("vi", {}, "VN")});
  EXPECT_EQ(currentMessageLocale(), "vi");
  EXPECT_EQ(loads_, afterFirst + 2);
}

}  // namespace
}  // namespace talvane::l10n
