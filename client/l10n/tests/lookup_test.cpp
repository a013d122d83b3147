// Loading a language and answering text requests from its catalogue.
#include <gtest/gtest.h>

#include <QString>

#include <atomic>
#include <thread>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/lookup.hpp"

namespace talvane::l10n {
namespace {

// Gives the text as stored, without apply(), so it suits entries without placeholders. The
// catalogue and key must exist, because neither pointer is checked.
QString StoredText(const char* locale, const char* key) {
  return QString::fromUtf8(findExact(locale)->entry(key)->text);
}

// The loaded language is state shared by the whole process, so it is reset before each test;
// otherwise a test's result would depend on which one ran before it. Load() takes the path of a
// language setting and needs one that yields a locale, as it dereferences the result unchecked.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetForTesting(); }
  static void Load(const char* setting) { loadLocale(*localeForSetting(std::string(setting))); }
};

// Members have their English text built in and work without a load. A computed key has no such
// text and comes back as it is. Only current() insists on a loaded language and throws.
TEST_F(LookupTest, BeforeAnyLoadEveryRequestAnswersEnglish) {
  AppLocalizations texts;
  EXPECT_EQ(texts.cancel(), "Cancel");
  EXPECT_EQ(texts.daysAgo(2), "2 days ago");
  EXPECT_EQ(lookupText("zh_CN", {}, {}), "zh_CN");
  EXPECT_FALSE(currentMessageLocale().has_value());
  EXPECT_THROW(AppLocalizations::current(), std::logic_error);
}

TEST_F(LookupTest, EnglishTemplatesPutTheirArgumentsInPlace) {
  Load("en");
  const auto& t = appLocalizations();
  // Arguments left out are filled in by the accessor: the limit here and the retry count below are
  // 3, and the platform after that is Windows.
  EXPECT_EQ(t.retryWithCount(1), "Retry (1/3)");
  EXPECT_EQ(t.requestFailedRetries(), "Request failed, retried 3 times");
  EXPECT_EQ(t.updateApiNoDownloadLink(), "Update API did not provide download link for Windows platform");
  // Numbers are inserted as they are, with no plural forms and no range check, so 1 gives "1 days"
  // and -5 keeps its sign.
  EXPECT_EQ(t.daysAgo(1), "1 days ago");
  EXPECT_EQ(t.daysAgo(-5), "-5 days ago");
  EXPECT_EQ(t.captchaLoadFailedWithStatus(0), "Failed to load captcha (0)");
  EXPECT_EQ(t.getSubscribeFailedWithLocalUpdateFailed("timeout", "bad yaml"),
            "Failed to get subscription info: timeout. Local profile update also failed: bad yaml");
  EXPECT_EQ(t.landingProxyDeleteConfirm("hk-1"), "Are you sure you want to delete \"hk-1\"?");
  // One text can be the argument of another: rule() answers "Smart", which then lands inside the
  // question.
  EXPECT_EQ(t.deleteMultipTip(t.rule()), "Are you sure you want to delete the selected Smart?");
  EXPECT_EQ(t.portTip("Mixed Port"), "Mixed Port must be between 1024 and 49151");
  EXPECT_EQ(t.selectedCountTitle(QVariant(7)), "7 items have been selected");
  EXPECT_EQ(t.locationPermissionGuide("Talvane").split('\n').size(), 5);
}

// With an empty name, the text itself serves as the key: "dashboard" finds "Home", while "not a
// key" finds nothing and is returned unchanged. The empty string takes the same route and stays
// empty.
TEST_F(LookupTest, ComputedKeysFallBackToThemselves) {
  Load("en");
  const std::vector<std::pair<const char*, const char*>> english = {
      {"dashboard", "Home"},       {"rule", "Smart"},          {"zh_TW", "中文繁體"},
      {"zh_CN", "中文简体"},       {"ko", "한국어"},           {"profileDesc", "My Profile"},
      {"fruitSaladScheme", "FruitSalad"}, {"not a key", "not a key"}, {"", ""},
  };
  for (const auto& [key, text] : english) EXPECT_EQ(lookupText(QString::fromUtf8(key), {}, {}), text) << key;
  // A locale without any catalogue: members answer English, computed keys themselves.
  detail::ResetForTesting();
  // A load succeeds even without a catalogue. The locale becomes current, and the requests fall
  // back as they do before a load.
  Load("fr");
  EXPECT_EQ(currentMessageLocale(), "fr");
  EXPECT_EQ(appLocalizations().cancel(), "Cancel");
  EXPECT_EQ(lookupText("zh_CN", {}, {}), "zh_CN");
  EXPECT_EQ(lookupText("en", {}, {}), "en");
}

TEST_F(LookupTest, StartUpLoadTakesTheSystemLocaleAsItIs) {
  // ja_JP has no catalogue of its own; its short form finds the Japanese one.
  AppLocalizations::load(Locale::make("ja", {}, "JP"));
  EXPECT_EQ(currentMessageLocale(), "ja_JP");
  EXPECT_EQ(appLocalizations().cancel(), StoredText("ja", "cancel"));
  // zh_Hans_CN finds none: English until the screens load their locale.
  detail::ResetForTesting();
  // The forms tried are zh_Hans_CN and its short form zh, and neither names a catalogue. Without
  // the script, zh_CN matches directly.
  loadLocale(Locale::make("zh", "Hans", "CN"));
  EXPECT_EQ(currentMessageLocale(), "zh_Hans_CN");
  EXPECT_EQ(appLocalizations().cancel(), "Cancel");
  loadLocale(Locale::make("zh", {}, "CN"));
  EXPECT_EQ(appLocalizations().cancel(), StoredText("zh_CN", "cancel"));
  // An empty country counts as none.
  loadLocale(Locale::make("ko", {}, ""));
  EXPECT_EQ(currentMessageLocale(), "ko");
}

// Accessors do not remember a language. Both the reference and the object taken before the switch
// answer in Chinese afterwards, so a screen may keep one across a language change.
TEST_F(LookupTest, AnAccessorBoundEarlierAnswersInTheLanguageNowCurrent) {
  Load("en");
  const AppLocalizations& bound = appLocalizations();
  auto first = AppLocalizations::current();
  EXPECT_EQ(bound.nodeSelection(), "Node selection");
  Load("zh_CN");
  // A load of another locale puts a new object in place, so identity can show that a change took
  // place.
  EXPECT_NE(AppLocalizations::current(), first);
  EXPECT_EQ(bound.nodeSelection(), StoredText("zh_CN", "nodeSelection"));
  EXPECT_EQ(first->daysAgo(3), "3 天前");
  Load("zh_CN");  // the same locale again changes no answer
  EXPECT_EQ(bound.daysAgo(3), "3 天前");
  EXPECT_EQ(findGeneratedMessagesFor("zh_CN"), findExact("zh_CN"));
}

// initializeMessages() tries several forms of a name: zh-tw is rewritten as zh_TW, and ja_JP is
// shortened to ja. zh_HK fails because its short form zh has no catalogue. findExact() and
// messagesExistFor() take the name literally, including its case.
TEST_F(LookupTest, RegistryFindsNamesThroughTheirForms) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"en", true},  {"ja_JP", true}, {"zh-tw", true}, {"ru-RU", true},
      {"zh", false}, {"zh_HK", false}, {"fr", false},  {"", false},
  };
  for (const auto& [name, found] : cases) EXPECT_EQ(initializeMessages(name), found) << name;
  EXPECT_EQ(findExact("zh_tw"), nullptr);
  EXPECT_FALSE(messagesExistFor("EN"));
  // Repeated calls give the same object, so catalogue pointers can be compared.
  EXPECT_EQ(findExact("en"), findExact("en"));
  EXPECT_EQ(findExact("vi")->localeName(), "vi");
}

// The count has to match exactly: a plain text refuses one argument, a two-argument template
// refuses one, and a one-argument template refuses none. The check belongs to the entry, so it
// applies only once a key has been found.
TEST_F(LookupTest, AnEntryRefusesAnotherNumberOfArguments) {
  Load("en");
  const QString one[] = {"x"};
  EXPECT_THROW(lookupText("Cancel", "cancel", one), ArityError);
  EXPECT_THROW(lookupText("", "retryWithCount", one), ArityError);
  EXPECT_THROW(findExact("ja")->entry("daysAgo")->apply({}), ArityError);
  // A key no catalogue holds answers the English text whatever the arguments.
  EXPECT_EQ(lookupText("Fallback text", "noSuchKey", one), "Fallback text");
}

// Three readers ask for a text while the main thread switches language 2000 times. Each answer
// must be one of the two complete texts; a mixture, or a fallback to something else, counts as
// odd.
TEST_F(LookupTest, ReadersOnOtherThreadsSeeWholeLanguages) {
  Load("en");
  const QString en = StoredText("en", "nodeSelection");
  const QString zh = StoredText("zh_CN", "nodeSelection");
  std::atomic<bool> stop{false};
  // Readers only count mismatches, and the main thread checks the total once they have ended.
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const QString t = appLocalizations().nodeSelection();
        if (t != en && t != zh) ++odd;
      }
    });
  for (int i = 0; i < 2000; ++i) Load(i % 2 ? "en" : "zh_CN");
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(odd.load(), 0);
}

}  // namespace
}  // namespace talvane::l10n
