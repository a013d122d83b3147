// Which language a setting and the system's languages give, and the forms in
// which locale names are matched against the catalogues.
#include <gtest/gtest.h>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/locale.hpp"
#include "client/l10n/lookup.hpp"

namespace talvane::l10n {
namespace {

// Keeps the given order, which is the user's order of preference. The tags must not be empty,
// because an empty one yields no locale to dereference.
std::vector<Locale> Tags(std::initializer_list<const char*> tags) {
  std::vector<Locale> out;
  for (const char* t : tags) out.push_back(*localeForSystemTag(t));
  return out;
}

// effective is the locale chosen from the setting and the system's list; catalogue is the one
// whose texts must then appear. They are separate columns so that the choice and the lookup are
// each checked.
struct SelectionRow {
  std::optional<std::string> setting;
  std::vector<Locale> system;
  const char* effective;
  const char* catalogue;
};

// Rows and tests load languages into shared state, so each test starts from none.
class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetForTesting(); }
};

// Follows the client's whole path: setting and system languages become a request list, the list
// resolves to one locale, and that locale is loaded and asked for texts. The rows show the
// precedence. A setting replaces the system's list, so "fr" with a Japanese system gives en, not
// ja. A language match on the first entry beats an exact match further down (en-GB before zh-CN
// gives en). With no language match, the country can decide, so fr-CN gives zh_CN.
TEST_F(SelectionTest, SettingAndSystemLanguagesGiveTheEffectiveLocaleAndCatalogue) {
  const std::vector<SelectionRow> rows = {
      {"zh_CN", Tags({"en-US"}), "zh_CN", "zh_CN"},
      {"zh_TW", Tags({"ja-JP"}), "zh_TW", "zh_TW"},
      {"ja", Tags({"ru-RU"}), "ja", "ja"},
      {std::nullopt, Tags({"zh-Hans-CN"}), "zh_CN", "zh_CN"},
      {std::nullopt, Tags({"zh-Hant-TW"}), "zh_TW", "zh_TW"},
      {std::nullopt, Tags({"zh-Hant-HK"}), "zh_CN", "zh_CN"},
      {std::nullopt, Tags({"en-US"}), "en", "en"},
      {std::nullopt, Tags({"en-GB", "zh-CN"}), "en", "en"},
      {std::nullopt, Tags({"fr-FR"}), "en", "en"},
      {std::nullopt, Tags({"fr-CN"}), "zh_CN", "zh_CN"},
      {std::nullopt, Tags({"pt-BR", "ru-RU"}), "ru", "ru"},
      // A bare language the client never writes itself, and one without a catalogue.
      {"zh", Tags({"en-US"}), "zh_CN", "zh_CN"},
      {"fr", Tags({"ja-JP"}), "en", "en"},
      // No system language at all.
      {std::nullopt, {}, "en", "en"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting.value_or("unset") + " / " + row.effective);
    const Locale effective = resolveEffectiveLocale(requestedLocales(row.setting, row.system));
    EXPECT_EQ(effective.fullName(), row.effective);
    // Resolving must end in a locale that the delegate accepts, whatever was asked for; the load
    // below builds on that.
    ASSERT_TRUE(AppLocalizationDelegate::isSupported(effective));
    AppLocalizationDelegate::load(effective);
    EXPECT_EQ(currentMessageLocale(), row.effective);
    const MessageLookup* want = findExact(row.catalogue);
    ASSERT_NE(want, nullptr);
    // Compared with the catalogue's own text instead of a quoted one, so rewording a translation
    // does not break this test.
    EXPECT_EQ(appLocalizations().cancel(), QString::fromUtf8(want->entry("cancel")->text));
    EXPECT_EQ(appLocalizations().nodeSelection(),
              QString::fromUtf8(want->entry("nodeSelection")->text));
  }
}

// Script and country play no part: zh-Hant-MO passes although no catalogue has that name. The tag
// is parsed first, so iw-IL is judged as he, which is not among the languages.
TEST_F(SelectionTest, SupportedCheckLooksAtTheLanguageOnly) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"en-AU", true}, {"zh-HK", true}, {"zh-Hant-MO", true}, {"ko-KR", true},
      {"vi", true},    {"fr-FR", false}, {"pt", false},       {"iw-IL", false},
  };
  for (const auto& [tag, supported] : cases)
    EXPECT_EQ(AppLocalizationDelegate::isSupported(*localeForSystemTag(tag)), supported) << tag;
  EXPECT_FALSE(AppLocalizationDelegate::shouldReload());
}

// The order is part of the behaviour, not just presentation. In the rows above, fr-FR ends at en,
// the first entry here, and zh-Hant-HK at zh_CN, the first of the two Chinese ones.
TEST_F(SelectionTest, SupportedLocalesKeepTheirOrder) {
  std::vector<std::string> names;
  for (const auto& l : supportedLocales()) names.push_back(l.fullName());
  EXPECT_EQ(names, (std::vector<std::string>{"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}));
}

// Parts are split at underscores: one is the language, two add a country, and three put the script
// in the middle. Four parts, an empty text and an unset setting yield no locale. Retired codes are
// replaced while parsing, for languages (iw to he) and countries (DD to DE) alike.
TEST(LocaleTest, SettingTextsBecomeLocales) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> fullName;
    bool hasScript;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"ja", "ja", false},
      {"zh_TW", "zh_TW", false},
      {"zh_Hant_TW", "zh_Hant_TW", true},
      {"a_b_c_d", std::nullopt, false},
      {"iw", "he", false},  // deprecated codes come in their current form
      {"de_DD", "de_DE", false},
  };
  for (const auto& c : cases) {
    auto l = localeForSetting(c.setting);
    ASSERT_EQ(l.has_value(), c.fullName.has_value()) << c.setting.value_or("unset");
    // Reached without a locale only when none was expected, since the assertion above has already
    // compared the two.
    if (!l) continue;
    EXPECT_EQ(l->fullName(), *c.fullName);
    EXPECT_EQ(l->script.has_value(), c.hasScript);
  }
}

// System tags may use hyphens or underscores and differ in case: zh_hant_tw comes out as
// zh_Hant_TW. A four-letter second part is read as a script (sr-Latn), while 419 is accepted as a
// region. Retired codes are replaced here too, as in my-BU to my_MM.
TEST(LocaleTest, SystemTagsBecomeLocales) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"en-US", "en_US"}, {"zh-Hans-CN", "zh_Hans_CN"}, {"zh_hant_tw", "zh_Hant_TW"},
      {"ru", "ru"},       {"es-419", "es_419"},         {"sr-Latn", "sr_Latn"},
      {"in-ID", "id_ID"}, {"my-BU", "my_MM"},
  };
  for (const auto& [tag, name] : cases) EXPECT_EQ(localeForSystemTag(tag)->fullName(), name) << tag;
  EXPECT_FALSE(localeForSystemTag("").has_value());
}

// The canonical form turns the hyphen into an underscore and raises the region to capitals, but
// leaves the language as given, so EN stays EN. The short form is the language alone in lower
// case. Names that do not look like language plus region, such as x or abcdef, pass through both
// unchanged.
TEST(LocaleTest, NameFormsUsedForMatching) {
  struct Case {
    const char* name;
    const char* canonical;
    const char* shortForm;
  };
  const std::vector<Case> cases = {
      {"en", "en", "en"},
      {"zh-cn", "zh_CN", "zh"},
      {"zh_CN", "zh_CN", "zh"},
      {"zh_Hans_CN", "zh_Hans_CN", "zh"},
      {"ja_JP", "ja_JP", "ja"},
      {"fil-ph", "fil_PH", "fil"},
      {"EN", "EN", "en"},
      {"x", "x", "x"},
      {"abcdef", "abcdef", "abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalName(c.name), c.canonical) << c.name;
    EXPECT_EQ(shortName(c.name), c.shortForm) << c.name;
  }
  // Pairs of old and new codes map to each other in both directions. A code without a twin returns
  // itself, as en does.
  const std::vector<std::pair<const char*, const char*>> twins = {
      {"iw", "he"}, {"he", "iw"}, {"fil", "tl"}, {"tl", "fil"}, {"id", "in"},
      {"in", "id"}, {"no", "nb"}, {"nb", "no"}, {"en", "en"},
  };
  for (const auto& [a, b] : twins) EXPECT_EQ(deprecatedTwin(a), b);
}

}  // namespace
}  // namespace talvane::l10n
