// The knowledge centre and article page: the language asked for, relative
// times, panel text as HTML, links, and both dialects against the fake panel.
#include <gtest/gtest.h>

#include <QtCore/QDateTime>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/pages/knowledge_model.hpp"
#include "client/pages/tests/support_world.hpp"
#include "client/panel/knowledge.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/widgets/html_content.hpp"

namespace talvane::views {
namespace {

using namespace testing;

// Pure functions are checked here without a panel or an event loop: the language tag, the age text
// and the reshaping of documents.
TEST(KnowledgeRules, LanguageAgesAndDocumentRows) {
  struct Lang {
    std::optional<std::string> setting;
    const char* tag;
  };
  // A missing setting and an empty one both give zh-CN. A known tag loses its region (ja_JP gives
  // ja) and the old code iw comes back as he. Of the Chinese entries only the TW ones give zh-TW:
  // zh_HK falls to zh-CN, and so does the four-part a_b_c_d.
  const Lang langs[] = {{std::nullopt, "zh-CN"}, {"", "zh-CN"},       {"zh_TW", "zh-TW"}, {"zh_Hant_TW", "zh-TW"},
                        {"zh_HK", "zh-CN"},      {"zh", "zh-CN"},     {"en", "en"},       {"ja_JP", "ja"},
                        {"iw_IL", "he"},         {"a_b_c_d", "zh-CN"}};
  for (const auto& l : langs) EXPECT_EQ(panel::KnowledgeLanguage(l.setting), l.tag) << l.setting.value_or("none");

  // The current time goes in as milliseconds while most ages below are built in seconds, so s is
  // the same moment divided by 1000: 1,700,000,000.
  const int64_t now = 1'700'000'000'000;
  const int64_t minute = 60, hour = 3600, day = 86400;
  const int64_t s = now / 1000;
  struct Age {
    int64_t at;
    QString text;
  };
  // Twenty seconds floors to 0 minutes. The third row is in milliseconds and must still read as 5
  // hours. A time 2 hours ahead gives -2 and is not clamped to zero. Six days is still relative,
  // while seven days switches to a plain local date.
  const Age ages[] = {{s - 30 * minute, T().minutesAgo(30)},
                      {s - 20, T().minutesAgo(0)},
                      {(s - 5 * hour) * 1000, T().hoursAgo(5)},
                      {s - 6 * day, T().daysAgo(6)},
                      {s + 2 * hour, T().hoursAgo(-2)},
                      {s - 7 * day, QDateTime::fromSecsSinceEpoch(s - 7 * day).toString(QStringLiteral("yyyy-MM-dd"))}};
  for (const auto& a : ages) EXPECT_EQ(KnowledgeAge(a.at, now), a.text) << a.at;

  // Second-dialect documents: hidden ones dropped, grouped by their first
  // tag in order of appearance, newest first.
  const Json body = Json::parse(R"({"code": 200, "data": {"list": [
    {"id": 1, "title": "Old", "tags": ["Guides"], "updated_at": 10},
    {"id": 2, "title": "Hidden", "tags": ["Guides"], "show": false},
    {"id": 3, "title": "Misc", "tags": [{"name": " ", "title": "ignored"}]},
    {"id": 4, "title": "New", "tags": [{"label": "Guides"}], "updated_at": 20, "show": 1}]}})");
  // Documents 1 and 4 share a group although one tag is a plain string and the other an object
  // with a label. Document 3 has a tag whose name is blank; its title is not used instead, so the
  // document lands in the default group 默认. A document without "show" is listed, as is one with
  // "show": 1.
  const Json data = panel::DocumentsEnvelopeToLegacyKnowledgeData(body);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data.begin().key(), "Guides");
  EXPECT_EQ(data["Guides"][0]["title"], "New");
  EXPECT_EQ(data["Guides"][1]["title"], "Old");
  EXPECT_EQ(data["默认"][0]["id"], 3);
  // The document carries no language, so the second argument supplies it. A missing "show" becomes
  // 0 in the detail, although the list above treats the same absence as visible.
  const auto detail = panel::KnowledgeDetail::FromJson(
      panel::DocumentToLegacyKnowledgeDetail(Json{{"id", 5}, {"content", "x"}, {"tags", Json::array({"A"})}}, "en"));
  EXPECT_EQ(detail.body, "x");
  EXPECT_EQ(detail.category, "A");
  EXPECT_EQ(detail.language, "en");
  EXPECT_EQ(detail.show, 0);
}

// One body runs for both dialects, so whatever is not guarded by the ppanel flag must hold for
// each of them.
TEST(KnowledgePages, CategoriesArticlesAndLinksInBothDialects) {
  for (bool ppanel : {false, true}) {
    SCOPED_TRACE(ppanel ? "PPanel" : "V2Board");
    SupportWorld w(ppanel);
    ASSERT_TRUE(w.ok) << w.world.fake.error();
    KnowledgeCenterModel centre(w.s);
    // The clock is pinned 600 seconds after 1,700,000,000, which makes the age text below exact:
    // an article stamped 1,700,000,000 reads as 10 minutes old.
    centre.nowMs = [] { return int64_t(1'700'000'600) * 1000; };
    std::vector<std::pair<int64_t, QString>> shown;
    // The centre does not open the article page itself; it calls this hook, and the test records
    // what it was given.
    centre.showArticle = [&](int64_t id, const QString& title) { shown.emplace_back(id, title); };
    centre.open();
    ASSERT_TRUE(SpinUntil([&] { return !centre.loading(); }, 10s));
    EXPECT_EQ(centre.errorText(), QString());
    const QVariantList cats = centre.categories();
    ASSERT_EQ(cats.size(), 2);
    const QVariantMap guides = cats[0].toMap();
    EXPECT_EQ(guides[QStringLiteral("name")].toString(), QStringLiteral("Guides"));
    EXPECT_EQ(guides[QStringLiteral("count")].toInt(), 2) << "the hidden draft is not listed";
    // The two dialects list the same articles in a different order, so "Getting started" is the
    // second row for PPanel and the first for V2Board.
    const QVariantMap first = guides[QStringLiteral("items")].toList()[ppanel ? 1 : 0].toMap();
    EXPECT_EQ(first[QStringLiteral("title")].toString(), QStringLiteral("Getting started"));
    EXPECT_EQ(first[QStringLiteral("age")].toString(), T().minutesAgo(10));
    EXPECT_EQ(cats[1].toMap()[QStringLiteral("name")].toString(), QStringLiteral("默认"));
    // The language is checked in the query of the V2Board path, so this part runs for that dialect
    // alone.
    if (!ppanel) {
      const auto asked = w.Requests("/api/v1/user/knowledge/fetch");
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.back()["query"], "language=zh-CN") << "no language chosen";
      // The settings are read as a value, changed and set back as a whole. The last logged request
      // must then carry the new language, which shows that a refresh uses the current setting and
      // not the one in force at open().
      auto settings = w.c.Read(providers::appSettingProvider);
      settings.locale = "en";
      w.c.NotifierOf(providers::appSettingProvider).Set(settings);
      centre.refresh();
      ASSERT_TRUE(SpinUntil([&] { return !centre.loading(); }, 10s));
      EXPECT_EQ(w.Requests("/api/v1/user/knowledge/fetch").back()["query"], "language=en");
    }

    centre.openArticle(11, QStringLiteral("Getting started"));
    ASSERT_EQ(shown.size(), 1u);
    KnowledgeArticleModel article(w.s);
    std::vector<std::string> opened;
    // This hook takes the place of the system's URL handler. Returning true reports the link as
    // opened.
    article.openUrl = [&](const QUrl& u) {
      opened.push_back(u.toString().toStdString());
      return true;
    };
    article.Open(11, QStringLiteral("Getting started"));
    // The frame title comes from the argument, so it must be there before the article has loaded.
    EXPECT_EQ(article.frameTitle(), QStringLiteral("Getting started"));
    ASSERT_TRUE(SpinUntil([&] { return !article.loading(); }, 10s));
    EXPECT_EQ(article.errorText(), QString());
    ASSERT_TRUE(article.hasArticle());
    EXPECT_EQ(article.title(), QStringLiteral("Getting started"));
    EXPECT_EQ(article.category(), QStringLiteral("Guides"));
    EXPECT_FALSE(article.time().isEmpty());
    // The body is compared after conversion to HTML, where the link must survive as a full href.
    EXPECT_TRUE(widgets::ResolveRichHtmlData(article.body()).contains(QStringLiteral("href=\"https://example.com/help\"")));

    // None of these may reach openUrl: an empty link, a fragment, a relative path, a script and a
    // local file. The two calls after them show that https and mailto do pass.
    for (const char* ignored : {"", "#top", "other/article", "javascript:alert(1)", "file:///etc/passwd"})
      article.openLink(QString::fromUtf8(ignored));
    EXPECT_TRUE(opened.empty());
    article.openLink(QStringLiteral("https://example.com/help"));
    article.openLink(QStringLiteral("mailto:help@example.com"));
    // Comparing the whole vector also proves the order and that nothing was opened twice.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/help", "mailto:help@example.com"}));

    // An article the panel does not have.
    article.Open(999, QStringLiteral("Gone"));
    ASSERT_TRUE(SpinUntil([&] { return !article.loading(); }, 10s));
    EXPECT_FALSE(article.errorText().isEmpty());
    // The same model held article 11 a moment ago, so this also proves that a failed load does not
    // leave the previous article on show.
    EXPECT_FALSE(article.hasArticle());
  }
}

TEST(KnowledgePages, SignedOutTheFirstDialectRefuses) {
  // With signIn false the world checks only that the panel is available, so the models start
  // without a session.
  SupportWorld w(false, false);
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  KnowledgeCenterModel centre(w.s);
  centre.open();
  ASSERT_TRUE(SpinUntil([&] { return !centre.loading(); }, 10s));
  EXPECT_EQ(centre.errorText(), T().notLoggedInCannotGetKnowledgeList());
  KnowledgeArticleModel article(w.s);
  article.Open(11, QStringLiteral("x"));
  ASSERT_TRUE(SpinUntil([&] { return !article.loading(); }, 10s));
  EXPECT_EQ(article.errorText(), T().notLoggedInCannotGetKnowledgeDetail());

  // The second dialect's documents need no sign-in.
  SupportWorld pp(true, false);
  ASSERT_TRUE(pp.ok);
  KnowledgeCenterModel open(pp.s);
  open.open();
  ASSERT_TRUE(SpinUntil([&] { return !open.loading(); }, 10s));
  EXPECT_EQ(open.errorText(), QString());
  EXPECT_EQ(open.categories().size(), 2);
}

}  // namespace
}  // namespace talvane::views
