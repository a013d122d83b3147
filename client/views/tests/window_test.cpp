// The running window (the client over the fake panel and the real core):
// the language resolved from the system's locales at start and after the
// platform announces a change, computed keys found in their catalogues, no
// item of any page, sheet or menu showing a bare message key in any of the
// seven languages; and side sheets that ask their page before closing.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtTest/QTest>
#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlExpression>
#include <QtTest/QSignalSpy>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <functional>
#include <set>

#include "client/fragments/invite_code_page.hpp"
#include "client/fragments/orders_model.hpp"
#include "client/l10n/catalogue_data.hpp"
#include "client/l10n/localization.hpp"
#include "client/l10n/texts.hpp"
#include "client/l10n/lookup.hpp"
#include "client/pages/change_password.hpp"
#include "client/pages/knowledge_model.hpp"
#include "client/pages/notice_page.hpp"
#include "client/pages/ticket_list_model.hpp"
#include "client/pages/traffic_detail_page.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/config/scripts_model.hpp"
#include "client/views/home_model.hpp"
#include "client/app/client_root.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"
#include "client/core/tests/await.hpp"

// Readable failures: a QString printed as its text.
static void PrintTo(const QString& s, std::ostream* os) { *os << s.toStdString(); }

namespace talvane::views {
namespace {

using namespace testing;
using l10n::Locale;

// The stored text of a key in a catalogue.
QString Stored(const char* locale, const char* key) {
  return QString::fromUtf8(l10n::findExact(locale)->entry(key)->text);
}

const std::set<QString>& KeyNames() {
  static const std::set<QString> names = [] {
    std::set<QString> out;
    for (const auto& k : l10n::data::kKeys) out.insert(QString::fromUtf8(k.key));
    return out;
  }();
  return names;
}

// Texts of the window that are a key's name without being the current
// catalogue's own text for it ("tip" is the English text of `tip`), and
// buttons that carry the style's own labels instead of the catalogue's.
struct TextWalk {
  std::set<QString> own;
  bool english = true;
  QStringList found;

  void Visit(QQuickItem* item, const QString& where) {
    for (const char* property : {"text", "title", "subtitle", "placeholderText", "label"}) {
      const QVariant v = item->property(property);
      if (v.typeId() != QMetaType::QString) continue;
      // A menu marks its chosen entry with a leading tick.
      QString text = v.toString().trimmed();
      if (text.startsWith(QChar(0x2713))) text = text.mid(1).trimmed();
      const bool bareKey = KeyNames().count(text) && !own.count(text);
      const bool styleLabel = !english &&
                              QByteArray(item->metaObject()->className()).contains("Button") &&
                              kStyleLabels.count(text) && !own.count(text);
      if (bareKey || styleLabel)
        found << where + QStringLiteral(": ") + QString::fromLatin1(item->metaObject()->className()) +
                     QStringLiteral(".") + QString::fromLatin1(property) + QStringLiteral(" = ") + text;
    }
    for (QQuickItem* child : item->childItems()) Visit(child, where);
  }
  inline static const std::set<QString> kStyleLabels = {
      QStringLiteral("OK"), QStringLiteral("Cancel"), QStringLiteral("Close"), QStringLiteral("Yes"),
      QStringLiteral("No"), QStringLiteral("Apply"), QStringLiteral("Save"), QStringLiteral("Discard")};
};

std::set<QString> OwnTexts(const std::string& locale) {
  std::set<QString> own;
  const l10n::MessageLookup* catalogue = l10n::findExact(locale);
  if (!catalogue) return own;
  for (const auto& [key, entry] : catalogue->messages()) own.insert(QString::fromUtf8(entry.text));
  return own;
}

std::vector<Locale> Tags(std::initializer_list<const char*> tags) {
  std::vector<Locale> out;
  for (const char* t : tags) out.push_back(*l10n::localeForSystemTag(t));
  return out;
}

// The client over the fake panel and the real core, the system's locales
// given by the test; the start as main() does it: the start-up load, then
// the screens.
class WindowTexts : public ::testing::Test {
 protected:
  void StartWith(std::vector<Locale> system) {
    ASSERT_TRUE(panel.ok()) << panel.error();
    // Each test is a new run of the client: its entry pop-ups are offered.
    CheckinPromptHandled() = false;
    NoticePopupHandled() = false;
    panel.SetDocument(panel::testing::Document({panel.Origin()}, false).dump());
    auto& l10n = l10n::Localization::instance();
    system_ = std::move(system);
    l10n.setSystemSource([this] { return system_; });
    l10n.setSystemLocales(system_);

    app = std::make_unique<app::ClientRoot>(OptionsOver(panel, home.Path()));
    l10n.startUp(app->container().Read(providers::appSettingProvider).locale);
    engine = std::make_unique<QQmlApplicationEngine>();
    root = Register(*engine, app->Services());
    engine->loadData(kGateWindow);
    ASSERT_FALSE(engine->rootObjects().isEmpty());
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    ASSERT_TRUE(core::test::Await(app->Start()));
  }
  void TearDown() override {
    engine.reset();
    if (app) core::test::Await(app->Shutdown());
    app.reset();
    auto& l10n = l10n::Localization::instance();
    l10n.setSystemSource([] { return std::vector<Locale>{Locale::make("en", {}, "US")}; });
    l10n.setSystemLocales({Locale::make("en", {}, "US")});
    l10n.startUp(std::string("en"));
    l10n.setLanguageSetting(std::string("en"));
  }
  QQuickItem* Top() { return TopItem(window); }
  QString Route() { return FindNamed(Top(), QStringLiteral("startGate"))->property("route").toString(); }
  // The platform says that the system's locales changed.
  void SystemChangesTo(std::vector<Locale> locales) {
    system_ = std::move(locales);
    QEvent change(QEvent::LocaleChange);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
  }
  void SignIn() {
    ASSERT_TRUE(SpinUntil([&] { return Route() == QStringLiteral("login"); }, 10s)) << Route().toStdString();
    ASSERT_TRUE(SpinUntil([&] { return root->Login().configReady(); }, 10s));
    root->Login().setEmail(QStringLiteral("user@example.com"));
    root->Login().setPassword(QStringLiteral("secret123"));
    ASSERT_TRUE(QMetaObject::invokeMethod(FindNamed(Top(), QStringLiteral("loginButton")), "clicked"));
    ASSERT_TRUE(SpinUntil([&] { return Route() == QStringLiteral("home"); }, 15s))
        << root->Login().errorText().toStdString();
  }
  QObject* Host() { return FindNamed(Top(), QStringLiteral("settingsHost")); }
  void OpenSettings(const char* page) {
    ASSERT_TRUE(QMetaObject::invokeMethod(Host(), "openPage", Q_ARG(QVariant, QString::fromLatin1(page))));
    Spin(120ms);
  }
  void CloseSettings() {
    ASSERT_TRUE(QMetaObject::invokeMethod(Host(), "closeAll"));
    Spin(60ms);
  }
  QQuickItem* Item(const char* name) { return qobject_cast<QQuickItem*>(FindNamed(Top(), QString::fromLatin1(name))); }
  void Tap(const char* row) {
    ASSERT_NE(Item(row), nullptr) << row;
    ASSERT_TRUE(QMetaObject::invokeMethod(Item(row), "handleTap"));
  }
  QString ToolsTitle(const char* name) {
    QObject* item = FindNamed(Top(), QString::fromLatin1(name));
    return item ? item->property("title").toString() : QString();
  }

  panel::testing::FakePanel panel;
  testsupport::TempDir home{"views-texts"};
  std::vector<Locale> system_;
  std::unique_ptr<app::ClientRoot> app;
  std::unique_ptr<QQmlApplicationEngine> engine;
  ViewsRoot* root = nullptr;
  QQuickWindow* window = nullptr;
};

TEST_F(WindowTexts, TheLanguageComesFromTheSystemAtStartAndFollowsItsChanges) {
  // zh_Hant_HK has no catalogue of its own: the first zh entry serves.
  ASSERT_NO_FATAL_FAILURE(StartWith(Tags({"zh-Hant-HK"})));
  EXPECT_EQ(l10n::currentMessageLocale(), "zh_CN");
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(OpenSettings("tools"));
  EXPECT_EQ(ToolsTitle("moreItem_resources"), Stored("zh_CN", "resources"));
  EXPECT_EQ(FindNamed(Top(), QStringLiteral("moreItem_resources"))->property("subtitle").toString(),
            Stored("zh_CN", "resourcesDesc"));

  struct Case {
    const char* name;
    std::vector<Locale> system;
    const char* catalogue;
  };
  const Case cases[] = {
      {"country only", Tags({"fr-CN"}), "zh_CN"},
      {"language and country", Tags({"zh-Hant-TW"}), "zh_TW"},
      {"first locale, the next of another language", Tags({"en-GB", "zh-CN"}), "en"},
      {"a later locale's language", Tags({"pt-BR", "ru-RU"}), "ru"},
      {"nothing matches", Tags({"fr-FR"}), "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemChangesTo(c.system);
    EXPECT_EQ(l10n::currentMessageLocale(), c.catalogue);
    EXPECT_TRUE(SpinUntil([&] { return ToolsTitle("moreItem_resources") == Stored(c.catalogue, "resources"); }, 2s))
        << ToolsTitle("moreItem_resources").toStdString();
  }

  // A chosen language holds whatever the system says.
  auto settings = app->container().Read(providers::appSettingProvider);
  settings.locale = "ja";
  app->container().NotifierOf(providers::appSettingProvider).Set(settings);
  SystemChangesTo(Tags({"ko-KR"}));
  EXPECT_EQ(l10n::currentMessageLocale(), "ja");
  EXPECT_TRUE(SpinUntil([&] { return ToolsTitle("moreItem_resources") == Stored("ja", "resources"); }, 2s));
}

// Text holding CJK or symbols the main face lacks is laid out, and so loads
// the CJK or symbol faces (several MiB), even while hidden: in English the
// login page holds such text only where it shows it, and its closed menus
// exist only once opened.
TEST_F(WindowTexts, TheLoginPageLaysOutCjkAndSymbolsOnlyWhereItShowsThem) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Tags({"en-US"})));
  ASSERT_TRUE(SpinUntil([&] { return Route() == QStringLiteral("login"); }, 10s)) << Route().toStdString();
  ASSERT_TRUE(SpinUntil([&] { return root->Login().configReady(); }, 10s));
  const auto cjk = [](const QString& s) {
    return std::any_of(s.begin(), s.end(), [](QChar c) {
      const char16_t u = c.unicode();
      return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xF900 && u <= 0xFAFF);
    });
  };
  // Arrows, enclosed letters, symbols and dingbats, and emoji.
  const auto symbols = [](const QString& s) {
    return std::any_of(s.begin(), s.end(), [](QChar c) {
      const char16_t u = c.unicode();
      return (u >= 0x2190 && u <= 0x2BFF) || c.isSurrogate();
    });
  };
  // Every text item: those drawn, and those of closed pop-ups, which hang
  // off the items that declare them rather than off the scene.
  const auto texts = [&] {
    std::set<QQuickItem*> seen;
    std::vector<QQuickItem*> out;
    std::function<void(QObject*)> visit = [&](QObject* o) {
      auto* item = qobject_cast<QQuickItem*>(o);
      if (item && !seen.insert(item).second) return;
      if (item && item->inherits("QQuickText")) out.push_back(item);
      if (item)
        for (QQuickItem* child : item->childItems()) visit(child);
      for (QObject* child : o->children()) visit(child);
    };
    visit(window->contentItem());
    return out;
  };
  QStringList hidden, shown;
  for (QQuickItem* item : texts()) {
    const QString text = item->property("text").toString();
    if (cjk(text) && item->isVisible()) shown << text;
    if ((cjk(text) || symbols(text)) && !item->isVisible()) hidden << text;
  }
  EXPECT_TRUE(hidden.isEmpty()) << hidden.join(QStringLiteral(" | ")).toStdString();
  EXPECT_FALSE(shown.isEmpty()) << "the title is CJK text on screen";

  // Opened, the language menu lists every language in its own script.
  QObject* picker = FindNamed(Top(), QStringLiteral("languagePicker"));
  ASSERT_NE(picker, nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(picker, "clicked"));
  QObject* menu = picker->property("menu").value<QObject*>();
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return menu->property("opened").toBool(); }, 2s));
  QStringList names;
  for (int i = 0; i < menu->property("count").toInt(); ++i) {
    QQuickItem* item = nullptr;
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
    if (item) names << item->property("text").toString().trimmed();
  }
  EXPECT_TRUE(names.contains(QStringLiteral("日本語"))) << names.join(QStringLiteral(" | ")).toStdString();
  QTest::keyClick(window, Qt::Key_Escape);
  ASSERT_TRUE(SpinUntil([&] { return !menu->property("visible").toBool(); }, 2s));
  // A second opening shows the same menu.
  ASSERT_TRUE(QMetaObject::invokeMethod(picker, "clicked"));
  EXPECT_EQ(picker->property("menu").value<QObject*>(), menu);
  EXPECT_TRUE(SpinUntil([&] { return menu->property("opened").toBool(); }, 2s));
}

// A press outside a side sheet is a pop request of its page: the script
// editor with unsaved text asks first instead of dropping it.
TEST_F(WindowTexts, APressOutsideASideSheetAsksThePageFirst) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Tags({"en-US"})));
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(OpenSettings("tools"));
  ASSERT_NO_FATAL_FAILURE(Tap("advancedConfigItem"));
  ASSERT_TRUE(SpinUntil([&] { return Item("scriptEntry") != nullptr; }, 3s));
  ASSERT_NO_FATAL_FAILURE(Tap("scriptEntry"));
  ASSERT_TRUE(SpinUntil([&] { return Item("scriptsView") != nullptr; }, 3s));
  auto openEditor = [&] {
    ASSERT_TRUE(QMetaObject::invokeMethod(Item("scriptsView"), "toEditor", Q_ARG(QVariant, QString())));
    ASSERT_TRUE(SpinUntil([&] { return Item("editorArea") != nullptr; }, 3s));
    Spin(400ms);  // slid in
  };
  const QPoint outside(40, 360);

  ASSERT_NO_FATAL_FAILURE(openEditor());
  Item("editorArea")->setProperty("text", QStringLiteral("const main = c => c;"));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, outside);
  ASSERT_TRUE(SpinUntil([&] { return Item("messageText") != nullptr; }, 3s)) << "no question: the text was dropped";
  EXPECT_EQ(Item("messageText")->property("text").toString(), T().saveChanges());
  EXPECT_NE(Item("editorPage"), nullptr);
  // Declining to save lets the editor go, and nothing was saved.
  QObject* dialog = Item("messageText");
  while (dialog && dialog->metaObject()->indexOfMethod("closeWith(QVariant)") < 0) dialog = dialog->parent();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "closeWith", Q_ARG(QVariant, false)));
  ASSERT_TRUE(SpinUntil([&] { return Item("editorPage") == nullptr; }, 3s));
  ASSERT_NE(root->Scripts().Current(), nullptr);
  EXPECT_TRUE(root->Scripts().Current()->scripts().isEmpty());

  // Unchanged, the editor closes at once; so does the scripts page after it.
  ASSERT_NO_FATAL_FAILURE(openEditor());
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, outside);
  ASSERT_TRUE(SpinUntil([&] { return Item("editorPage") == nullptr; }, 3s));
  EXPECT_EQ(Item("messageText"), nullptr);
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, outside);
  EXPECT_TRUE(SpinUntil([&] { return Item("scriptsView") == nullptr; }, 3s));
}

// The dashboard's notice pop-up draws a notice's images apart: one that
// cannot be loaded says so in place, with its alt text.
TEST_F(WindowTexts, ANoticeImageThatFailsToLoadSaysSo) {
  const std::string missing = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/banner.png";
  panel.SetJson("notices", Json::array({Json{{"title", "Maintenance"},
                                             {"content", "<p>Tonight.</p><img src=\"" + missing + "\" alt=\"map\">"},
                                             {"show", 1},
                                             {"tags", Json::array({"OpenVorta"})},
                                             {"created_at", 1700000000}}}));
  ASSERT_NO_FATAL_FAILURE(StartWith(Tags({"en-US"})));
  ASSERT_NO_FATAL_FAILURE(SignIn());
  QQuickItem* failed = nullptr;
  ASSERT_TRUE(SpinUntil([&] { return (failed = Item("noticeImageFailedText")) && failed->isVisible(); }, 15s));
  EXPECT_EQ(failed->property("text").toString(), T().loadingFailedDesc() + QStringLiteral(" map"));
  QQuickItem* content = Item("noticeContent");
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->property("text").toString().contains(QStringLiteral("Tonight.")));
}

// Adding a primary colour: the palette starts at transparent black, and a
// colour picked from there keeps alpha 0 when it lands in the list.
TEST_F(WindowTexts, ThePaletteStartsTransparentAndKeepsItsAlpha) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Tags({"en-US"})));
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(OpenSettings("theme"));
  ASSERT_TRUE(SpinUntil([&] { return Item("themeView") != nullptr; }, 3s));
  ASSERT_TRUE(QMetaObject::invokeMethod(Item("themeView"), "addColor"));
  QQuickItem* wheel = nullptr;
  ASSERT_TRUE(SpinUntil([&] { return (wheel = Item("paletteWheel")) != nullptr; }, 3s));
  QObject* dialog = FindNamed(Top(), QStringLiteral("paletteDialog"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->property("argb").toString(), QStringLiteral("#00000000"));
  ASSERT_NO_FATAL_FAILURE(Click(window, wheel));
  const QString picked = dialog->property("argb").toString();
  EXPECT_TRUE(picked.startsWith(QStringLiteral("#00"))) << picked.toStdString();
  EXPECT_NE(picked, QStringLiteral("#00000000"));
  ASSERT_TRUE(QMetaObject::invokeMethod(Item("paletteConfirm"), "clicked"));
  const int64_t stored = static_cast<int64_t>(QColor::fromString(picked).rgba());
  EXPECT_TRUE(SpinUntil([&] {
    const auto list = app->container().Read(providers::themeSettingProvider).primaryColors;
    return std::find(list.begin(), list.end(), stored) != list.end();
  }, 3s));
  EXPECT_EQ(stored >> 24, 0);
}

TEST_F(WindowTexts, TheThemeMenuShowsTheCurrentPrimaryColour) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Tags({"en-US"})));
  ASSERT_TRUE(SpinUntil([&] { return Route() == QStringLiteral("login"); }, 10s)) << Route().toStdString();
  QObject* button = FindNamed(Top(), QStringLiteral("themePicker"));
  ASSERT_NE(button, nullptr);
  for (const char* argb : {"#FF2E7D32", "#FFC62828"}) {
    SCOPED_TRACE(argb);
    root->Appearance().setPrimaryColor(QString::fromLatin1(argb));
    ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
    QQuickItem* swatch = nullptr;
    ASSERT_TRUE(SpinUntil([&] { return (swatch = Item("themeColorSwatch")) != nullptr && swatch->isVisible(); }, 3s));
    QQmlExpression primary(qmlContext(swatch), swatch, QStringLiteral("Theme.primary"));
    const QColor want = primary.evaluate().value<QColor>();
    EXPECT_TRUE(SpinUntil([&] { return swatch->property("color").value<QColor>() == want; }, 3s));
    // The scheme is made from the colour: its primary is of the same hue.
    const int turn = std::abs(want.hslHue() - QColor::fromString(QString::fromLatin1(argb)).hslHue());
    EXPECT_LE(std::min(turn, 360 - turn), 40);
    window->grabWindow().save(QDir::current().filePath(QStringLiteral("window-theme-menu-%1.png").arg(QString::fromLatin1(argb + 1))));
    QTest::keyClick(window, Qt::Key_Escape);
    Spin(60ms);
  }
}

// The home shell: when the current page leaves the list the view shows the
// page the bar marks; in the wide layout a page pushes into its own navigator, and a back
// request pops that first, then reaches the back-or-exit action.
TEST_F(WindowTexts, TheHomeShellKeepsItsPageAndHandsBackOn) {
  ASSERT_NO_FATAL_FAILURE(StartWith(Tags({"en-US"})));
  auto settings = app->container().Read(providers::appSettingProvider);
  settings.openLogs = true;
  app->container().NotifierOf(providers::appSettingProvider).Set(settings);
  ASSERT_NO_FATAL_FAILURE(SignIn());
  QQuickItem* pages = Item("homePages");
  ASSERT_NE(pages, nullptr);
  root->Home().toPage(QStringLiteral("logs"));
  ASSERT_TRUE(SpinUntil([&] { return pages->property("shownIndex").toInt() == 1; }, 2s));
  // Narrowed to the mobile layout the log view leaves the list: the bar marks
  // the first entry, and that is the page shown (the place alone would show
  // whichever page took it).
  window->setWidth(500);
  ASSERT_TRUE(SpinUntil([&] { return !root->Home().pages().contains(QStringLiteral("logs")); }, 2s));
  Spin(100ms);
  EXPECT_EQ(root->Home().currentIndex(), 0);
  EXPECT_EQ(pages->property("shownIndex").toInt(), 0);
  EXPECT_EQ(pages->property("shownPage").toString(), QStringLiteral("dashboard"));
  window->setWidth(1000);
  ASSERT_TRUE(SpinUntil([&] { return root->Home().pages().contains(QStringLiteral("logs")); }, 2s));
  // Wide again: the log view it was on.
  EXPECT_TRUE(SpinUntil([&] { return pages->property("shownPage").toString() == QStringLiteral("logs"); }, 2s));
  root->Home().toPage(QStringLiteral("dashboard"));
  ASSERT_TRUE(SpinUntil([&] { return pages->property("shownIndex").toInt() == 0; }, 2s));
  Spin(100ms);

  QPointer<QQuickItem> nav = Item("pageNavigator_dashboard");
  ASSERT_NE(nav, nullptr);
  QQmlExpression push(qmlContext(nav), nav,
                      QStringLiteral("Sheets.showExtend(currentItem, Qt.createComponent("
                                     "'qrc:/qt-project.org/imports/Talvane/Views/ResourcesView.qml'), { forceFull: true })"));
  push.evaluate();
  ASSERT_FALSE(push.hasError()) << push.error().toString().toStdString();
  ASSERT_TRUE(SpinUntil([&] { return nav && nav->property("depth").toInt() == 2; }, 2s));
  QQuickItem* pushed = Item("resourcesView");
  ASSERT_NE(pushed, nullptr);
  EXPECT_TRUE(nav->isAncestorOf(pushed));
  Spin(300ms);
  // The list changing and coming back keeps the page and what it pushed.
  window->setWidth(500);
  ASSERT_TRUE(SpinUntil([&] { return !root->Home().pages().contains(QStringLiteral("logs")); }, 2s));
  window->setWidth(1000);
  ASSERT_TRUE(SpinUntil([&] { return root->Home().pages().contains(QStringLiteral("logs")); }, 2s));
  Spin(100ms);
  ASSERT_TRUE(nav) << "the page was made anew";
  EXPECT_EQ(nav->property("depth").toInt(), 2);

  QQmlExpression shellState(qmlContext(nav), nav, QStringLiteral("ShellState"));
  QObject* state = shellState.evaluate().value<QObject*>();
  ASSERT_NE(state, nullptr);
  QSignalSpy exits(state, SIGNAL(exitRequested()));
  QTest::keyClick(window, Qt::Key_Left, Qt::AltModifier);
  ASSERT_TRUE(SpinUntil([&] { return nav && nav->property("depth").toInt() == 1; }, 2s));
  EXPECT_EQ(exits.count(), 0);
  QTest::keyClick(window, Qt::Key_Left, Qt::AltModifier);
  EXPECT_TRUE(SpinUntil([&] { return exits.count() == 1; }, 2s));
}

// Walks the window in each language that the setting chooses.
class WindowWalk : public WindowTexts {
 protected:
  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartWith(Tags({"en-US"})));
    auto settings = app->container().Read(providers::appSettingProvider);
    settings.openLogs = true;
    settings.developerMode = true;
    app->container().NotifierOf(providers::appSettingProvider).Set(settings);
  }
  void Choose(const char* lang) {
    auto& c = app->container();
    auto s = c.Read(providers::appSettingProvider);
    s.locale = lang;
    c.NotifierOf(providers::appSettingProvider).Set(s);
    EXPECT_EQ(l10n::currentMessageLocale(), lang);
  }
  void Check(const QString& where) {
    Spin(60ms);
    walk.own = OwnTexts(*l10n::currentMessageLocale());
    walk.english = l10n::currentMessageLocale() == "en";
    walk.Visit(Top(), where);
  }
  // A dialog of the page on screen, opened and closed again.
  void Dialog(const char* name, const QString& where) {
    QObject* d = FindNamed(Top(), QString::fromLatin1(name));
    ASSERT_NE(d, nullptr) << name;
    ASSERT_TRUE(QMetaObject::invokeMethod(d, "open"));
    Check(where + QStringLiteral(" ") + QString::fromLatin1(name));
    ASSERT_TRUE(QMetaObject::invokeMethod(d, "close"));
    Spin(60ms);
  }
  static QString At(const char* lang, const QString& what) {
    return QString::fromLatin1(lang) + QStringLiteral(" ") + what;
  }
  void TearDown() override {
    EXPECT_TRUE(walk.found.isEmpty()) << walk.found.join(QStringLiteral("\n")).toStdString();
    WindowTexts::TearDown();
  }
 public:
  inline static const char* const kLanguages[] = {"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"};

 protected:
  TextWalk walk;
};

// One language per case: each walk takes seconds in every language.
class WindowWalkPerLanguage : public WindowWalk, public ::testing::WithParamInterface<const char*> {};

TEST_P(WindowWalkPerLanguage, TheLoginPageItsMenusAndDialogsShowNoBareKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(SpinUntil([&] { return Route() == QStringLiteral("login"); }, 10s)) << Route().toStdString();
  const char* lang = GetParam();
  Choose(lang);
  Check(At(lang, QStringLiteral("login")));
  for (const char* picker : {"languagePicker", "themePicker"}) {
    QObject* button = FindNamed(Top(), QString::fromLatin1(picker));
    ASSERT_NE(button, nullptr) << picker;
    ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
    Check(At(lang, QString::fromLatin1(picker)));
    QTest::keyClick(window, Qt::Key_Escape);
    Spin(60ms);
  }
  for (const char* d : {"themeColorDialog", "schemeVariantDialog"})
    ASSERT_NO_FATAL_FAILURE(Dialog(d, At(lang, QStringLiteral("login"))));
}

TEST_P(WindowWalkPerLanguage, TheHomePagesSettingsSheetsAndDialogsShowNoBareKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const char* lang = GetParam();
  Choose(lang);
  for (const QString& page : root->Home().pages()) {
    root->Home().toPage(page);
    Check(At(lang, page));
    if (page == QStringLiteral("dashboard")) {
      ASSERT_NO_FATAL_FAILURE(Dialog("restartDialog", At(lang, page)));
    }
    if (page == QStringLiteral("logs")) {
      for (const char* d : {"exportedDialog", "logDetailDialog"}) ASSERT_NO_FATAL_FAILURE(Dialog(d, At(lang, page)));
    }
  }
  root->Home().toPage(QStringLiteral("dashboard"));
  for (const char* sheet : {"tools", "theme", "resources", "about", "developer"}) {
    ASSERT_NO_FATAL_FAILURE(OpenSettings(sheet));
    Check(At(lang, QString::fromLatin1(sheet)));
    ASSERT_NO_FATAL_FAILURE(CloseSettings());
  }
}

// The mobile layout: the bottom bar, and the hub pushed as a page.
TEST_P(WindowWalkPerLanguage, TheMobileLayoutShowsNoBareKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  window->setWidth(420);
  ASSERT_TRUE(SpinUntil([&] { return root->Home().mobile(); }, 2s));
  const char* lang = GetParam();
  Choose(lang);
  for (const QString& page : root->Home().pages()) {
    root->Home().toPage(page);
    Check(At(lang, QStringLiteral("mobile ") + page));
  }
  root->Home().toPage(QStringLiteral("dashboard"));
  ASSERT_NO_FATAL_FAILURE(OpenSettings("tools"));
  Spin(200ms);
  Check(At(lang, QStringLiteral("mobile tools")));
  ASSERT_NO_FATAL_FAILURE(CloseSettings());
  Spin(250ms);
}

TEST_P(WindowWalkPerLanguage, TheSettingsPagesShowNoBareKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  // Rows tapped from the hub, one page after the other.
  const std::vector<std::vector<const char*>> paths = {
      {"configItem"},
      {"applicationItem"},
      {"advancedConfigItem", "networkEntry"},
      {"advancedConfigItem", "dnsEntry"},
      {"advancedConfigItem", "addedRulesEntry"},
      {"advancedConfigItem", "scriptEntry"},
  };
  const char* lang = GetParam();
  Choose(lang);
  for (const auto& path : paths) {
    ASSERT_NO_FATAL_FAILURE(OpenSettings("tools"));
    for (const char* row : path) {
      ASSERT_TRUE(SpinUntil([&] { return Item(row) != nullptr; }, 3s)) << row;
      ASSERT_NO_FATAL_FAILURE(Tap(row));
      Spin(120ms);
    }
    Check(At(lang, QString::fromLatin1(path.back())));
    ASSERT_NO_FATAL_FAILURE(CloseSettings());
  }
}

TEST_P(WindowWalkPerLanguage, TheAccountPagesShowNoBareKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  // What opens each page: its slot.
  const std::pair<QObject*, const char*> pages[] = {
      {&root->Notices(), "notices"}, {&root->TrafficDetail(), "trafficDetail"},
      {&root->ChangePassword(), "changePassword"}, {&root->Tickets(), "tickets"},
      {&root->Knowledge(), "knowledge"}, {&root->Orders(), "orders"},
      {&root->Invite(), "invite"}, {&root->Recharge(), "recharge"}};
  const char* lang = GetParam();
  Choose(lang);
  for (const auto& [page, name] : pages) {
    ASSERT_TRUE(QMetaObject::invokeMethod(page, "open"));
    Spin(120ms);
    Check(At(lang, QString::fromLatin1(name)));
    ASSERT_TRUE(QMetaObject::invokeMethod(page, "close"));
    Spin(60ms);
  }
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, WindowWalkPerLanguage, ::testing::ValuesIn(WindowWalk::kLanguages));

}  // namespace
}  // namespace talvane::views
