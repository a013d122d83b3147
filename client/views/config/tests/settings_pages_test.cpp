// The settings hub, theme, GEO resources, about and developer pages: their
// models against a container and the real core, and the pages loaded
// offscreen.
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlComponent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QSignalSpy>

#include <filesystem>

#include <gtest/gtest.h>

#include "client/app/core_calls.hpp"
#include "client/core/tests/await.hpp"
#include "client/core/tests/core_fixture.hpp"
#include "client/manager/core_action.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/l10n/localization.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/config/about_model.hpp"
#include "client/views/config/resources_model.hpp"
#include "client/views/config/theme_model.hpp"
#include "client/views/config/tools_model.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"

namespace talvane::views::testing {
namespace {

using namespace std::chrono_literals;
using core::test::Await;

// Checks the settings pages in two ways: models and rule functions run directly against a
// container, and the QML pages loaded offscreen through HubScreen. Choices go in through a model
// or a row, and the tests read the outcome from the container with App and ThemeOf, from signal
// spies, or from items found by name. Work that leaves the program, such as the update check or
// clearing data, is replaced by hooks. The GEO download alone talks to a running core, which has
// to be connected, initialised and given a configuration in that order.
AppSettingProps App(state::Container& c) { return c.Read(providers::appSettingProvider); }
ThemeProps ThemeOf(state::Container& c) { return c.Read(providers::themeSettingProvider); }

// ---- the hub -------------------------------------------------------------------

TEST(SettingsHub, MoreEntriesFollowTheLayoutAndTheLogSwitch) {
  struct Case {
    bool openLogs, mobile;
    std::vector<PageLabel> labels;
  } cases[] = {
      {false, false, {PageLabel::kResources}},
      {true, false, {PageLabel::kResources}},  // the logs sit on the rail
      {false, true, {PageLabel::kResources}},
      {true, true, {PageLabel::kResources, PageLabel::kLogs}},
  };
  // Logs need both the switch and the mobile layout, so of the four combinations only the last
  // adds the entry. Comparing the labels as a list fixes their order too.
  for (const auto& k : cases) {
    std::vector<PageLabel> got;
    for (const auto& i : MoreToolItems(k.openLogs, k.mobile)) got.push_back(i.label);
    EXPECT_EQ(got, k.labels) << k.openLogs << k.mobile;
  }
  // A trailing separator is dropped before the program name is added, so the path gets one slash
  // and not two. The quotes keep "Program Files" together as one argument.
  EXPECT_EQ(LoopbackCommand("C:\\Program Files\\Talvane\\"), "\"C:\\Program Files\\Talvane/EnableLoopback.exe\"");
  EXPECT_EQ(LoopbackCommand("/opt/talvane"), "\"/opt/talvane/EnableLoopback.exe\"");
}

// The settings host listens to the hub alone: what each page says must
// reach it through the hub.
TEST(SettingsHub, CarriesEachPagesStatusAndMessage) {
  state::Container c;
  FakeActions actions{c};
  FakeTimers timers;
  ToolsModel tools(LocalServices(c, actions, &timers));
  // Both spies watch the hub and not the pages, so a signal that is not passed on is missing from
  // the counts.
  QSignalSpy notes(&tools, &ToolsModel::notify);
  QSignalSpy messages(&tools, &ToolsModel::message);
  const std::pair<QString, SettingsPageModel*> pages[] = {{QStringLiteral("theme"), &tools.Theme()},
                                                          {QStringLiteral("resources"), &tools.Resources()},
                                                          {QStringLiteral("about"), &tools.About()},
                                                          {QStringLiteral("developer"), &tools.Developer()}};
  // Each page sends its own name, so a signal wired to the wrong page shows up as well as a
  // missing one.
  for (const auto& [name, page] : pages) {
    Q_EMIT page->notify(name);
    Q_EMIT page->message(name, QStringLiteral("text"));
  }
  // Exactly four: a page connected twice would fail here too.
  ASSERT_EQ(notes.count(), 4);
  ASSERT_EQ(messages.count(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(pages[i].first.toStdString());
    EXPECT_EQ(notes[i][0].toString(), pages[i].first);
    EXPECT_EQ(messages[i][0].toString(), pages[i].first);
    EXPECT_EQ(messages[i][1].toString(), QStringLiteral("text"));
  }
}

// One settings page in a window over a local container.
struct HubScreen : ::testing::Test {
  // The default width gives the wide layout; at 600 and below the settings turn mobile.
  void Load(const char* page, int width = 1000) { LoadBody(QByteArray(page) + " { anchors.fill: parent }", width); }
  void LoadBody(const QByteArray& body, int width = 1000) {
    // Registration comes before the document is loaded, because the pages look up their models
    // while they are being built.
    root = Register(engine, LocalServices(c, actions, &timers));
    engine.loadData(QByteArrayLiteral("import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
                                      "ThemedWindow { visible: true; width: ") +
                    QByteArray::number(width) + QByteArrayLiteral("; height: 700; ") + body + QByteArrayLiteral(" }\n"));
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    ASSERT_NE(window, nullptr);
  }
  // Searches the tree anew on each call and gives null for an unknown name. A pointer kept from an
  // earlier call may be dangling once its page has closed.
  QQuickItem* Item(const char* name) { return qobject_cast<QQuickItem*>(FindNamed(TopItem(window), QLatin1String(name))); }
  bool Shown(const char* name) {
    QQuickItem* i = Item(name);
    return i && i->isVisible();
  }
  // The row has to exist, as the result of Item is used unchecked.
  QString Subtitle(const char* name) { return Item(name)->property("subtitle").toString(); }
  // Calls the row's handler by name, so the tap does not depend on the row's position or on
  // scrolling.
  void Tap(const char* name) {
    QQuickItem* i = Item(name);
    ASSERT_NE(i, nullptr) << name;
    ASSERT_TRUE(QMetaObject::invokeMethod(i, "handleTap"));
  }
  // What a row's delegate hands back, as its dialog would.
  void Answer(const char* name, const QVariant& value) {
    // Emits the delegate's own signal through the meta-object, with no dialog opened. An invalid
    // QVariant plays the part of a dismissed dialog.
    QObject* d = Item(name)->property("delegate").value<QObject*>();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(d, "changed", Q_ARG(QVariant, value)));
  }

  // The engine is declared after the container, actions and timers, so it is destroyed before them
  // and the QML goes while its services are still alive.
  state::Container c;
  FakeActions actions{c};
  FakeTimers timers;
  QQmlApplicationEngine engine;
  ViewsRoot* root = nullptr;
  QQuickWindow* window = nullptr;
};

TEST_F(HubScreen, HubListsItsSectionsAndOpensThePages) {
  Load("ToolsView");
  EXPECT_TRUE(Shown("moreItem_resources"));
  EXPECT_FALSE(Shown("moreItem_logs"));
  EXPECT_FALSE(Shown("loopbackItem"));  // a Windows tool
  // Developer mode adds its entry above About at once.
  EXPECT_FALSE(Shown("developerItem"));
  EXPECT_TRUE(Shown("aboutItem"));
  root->Tools().Developer().setDeveloperMode(true);
  // Shown, and laid out: the column has placed it.
  EXPECT_TRUE(SpinUntil([&] { return Shown("developerItem") && !QQuickTest::qIsPolishScheduled(window); }, 3s));
  // The y values mean something only after layout, which is why the wait above also asks that no
  // polish is scheduled.
  EXPECT_LT(Item("developerItem")->y(), Item("aboutItem")->y());
  root->Tools().Developer().setDeveloperMode(false);
  EXPECT_TRUE(SpinUntil([&] { return !Shown("developerItem"); }, 3s));

  struct Case {
    const char* row;
    const char* page;
  } cases[] = {
      {"themeItem", "themeView"},     {"aboutItem", "aboutView"},
      {"moreItem_resources", "resourcesView"},
  };
  for (const auto& k : cases) {
    Tap(k.row);
    ASSERT_TRUE(SpinUntil([&] { return Shown(k.page); }, 3s)) << k.row;
    QQuickItem* page = Item(k.page);
    // Closed through the sheet that holds it.
    for (QObject* p = page; p; p = p->parent()) {
      // The page does not expose its sheet, so the loop climbs the parents to the first one with
      // this method. The signature names QVariant because the QML parameter is untyped.
      if (p->metaObject()->indexOfMethod("closeWith(QVariant)") >= 0) {
        QMetaObject::invokeMethod(p, "closeWith", Q_ARG(QVariant, QVariant()));
        break;
      }
    }
    // The sheet has to be gone before the next row is tapped, or two pages would be open at once.
    ASSERT_TRUE(SpinUntil([&] { return !Shown(k.page); }, 3s)) << k.page;
  }
  // The configuration pages come from their own part: a stand-in until then.
  Tap("configItem");
  EXPECT_TRUE(SpinUntil([&] { return Item("pendingSettingsPage") || Item("configView"); }, 3s));
}

TEST_F(HubScreen, LanguageChoiceStoresTheLocaleAndADismissalKeepsIt) {
  Load("ToolsView");
  EXPECT_EQ(Subtitle("localeItem"), QStringLiteral("Default"));
  Answer("localeItem", QStringLiteral("ja"));
  EXPECT_TRUE(SpinUntil([&] { return App(c).locale == std::optional<std::string>("ja"); }, 3s));
  EXPECT_NE(Subtitle("localeItem"), QStringLiteral("Default"));
  // Dismissed: nothing changes.
  Answer("localeItem", QVariant());
  EXPECT_EQ(App(c).locale, std::optional<std::string>("ja"));
  // The first option is the system's language.
  Answer("localeItem", QStringLiteral(""));
  EXPECT_TRUE(SpinUntil([&] { return App(c).locale == std::nullopt; }, 3s));
  EXPECT_EQ(Subtitle("localeItem"), QStringLiteral("Default"));
  // Localization is a single instance for the whole process, so the language is put back;
  // otherwise later tests would read their texts in another one.
  l10n::Localization::instance().setLanguageSetting(std::nullopt);
}

// The hub opens as the layout asks: a side sheet, or a page on the
// host's own stack below 600 px.
void HubOpensIn(HubScreen& t, int width) {
  t.Load("SettingsHost", width);
  // Emits the model's request in place of a tap; the host is what has to react and choose how to
  // open the hub.
  Q_EMIT t.root->Tools().hubRequested();
  ASSERT_TRUE(SpinUntil([&] { return t.Shown("toolsView"); }, 3s)) << width;
  QQuickItem* nav = t.Item("settingsNavigator");
  ASSERT_NE(nav, nullptr);
  // A depth above 1 means that the hub was pushed on the host's stack. A side sheet leaves the
  // depth at 1. Exactly 600 counts as mobile.
  EXPECT_EQ(nav->property("depth").toInt() > 1, width <= 600) << width;
  EXPECT_EQ(t.root->Tools().mobile(), width <= 600);
}
TEST_F(HubScreen, HostOpensTheHubAsASideSheetInTheWideLayout) { HubOpensIn(*this, 1000); }
TEST_F(HubScreen, HostPushesTheHubInTheMobileLayout) { HubOpensIn(*this, 380); }

// ---- theme -----------------------------------------------------------------

TEST(ThemeRules, DeletingResettingAndTheScale) {
  const ThemeProps d;
  EXPECT_TRUE(ColorsAtDefaults(d));
  struct Case {
    std::optional<int64_t> selected;
    int64_t deleted;
    std::optional<int64_t> after;
  } cases[] = {
      {0xFF795548, 0xFF795548, kDefaultPrimaryColor},  // the default blue remains
      {kDefaultPrimaryColor, kDefaultPrimaryColor, std::nullopt},  // the accent colour then
      {0xFF665390, 0xFF795548, 0xFF665390},  // another one: the choice stays
  };
  // A deleted colour that was selected hands over to the default colour, and the default hands
  // over to no colour at all, which stands for the accent colour. With 0xFF665390 selected,
  // deleting 0xFF795548 changes the list but not the choice.
  for (const auto& k : cases) {
    ThemeProps t;
    t.primaryColor = k.selected;
    const ThemeProps out = WithoutColor(t, k.deleted);
    EXPECT_EQ(out.primaryColor, k.after) << k.deleted;
    EXPECT_EQ(out.primaryColors.size(), d.primaryColors.size() - 1);
    // In the first case the default colour ends up selected, yet the theme is still away from its
    // defaults because the list is one colour short.
    EXPECT_FALSE(ColorsAtDefaults(out));
  }
  ThemeProps changed;
  changed.schemeVariant = SchemeVariant::kVibrant;
  EXPECT_FALSE(ColorsAtDefaults(changed));
  changed.themeMode = ThemeMode::kDark;
  changed.pureBlack = true;
  changed.textScale = {true, 1.2};
  changed.primaryColors.push_back(0xFF000000);
  // A reset covers the colour list, the chosen colour and the variant. Mode, pure black and text
  // scale were changed too and have to come through untouched.
  const ThemeProps reset = WithDefaultColors(changed);
  EXPECT_TRUE(ColorsAtDefaults(reset));
  EXPECT_EQ(reset.themeMode, ThemeMode::kDark);
  EXPECT_TRUE(reset.pureBlack);
  EXPECT_EQ(reset.textScale, (TextScale{true, 1.2}));
  EXPECT_EQ(ScalePercent(0.8), QStringLiteral("80%"));
  EXPECT_EQ(ScalePercent(1.4), QStringLiteral("140%"));
  // 1.006 is 100.6 percent and shows as 101, so the value is rounded and not cut off.
  EXPECT_EQ(ScalePercent(1.006), QStringLiteral("101%"));
}

TEST(ThemeModelTest, ChoicesWriteTheThemeAndReachTheSavedConfiguration) {
  state::Container c;
  FakeActions actions{c};
  ThemeModel model(LocalServices(c, actions));
  QSignalSpy notes(&model, &ThemeModel::notify);
  EXPECT_TRUE(model.colorsAtDefaults());
  EXPECT_TRUE(model.addColor(QStringLiteral("#ff123456")));
  // A new colour goes to the end of the list, which is where the page shows it.
  EXPECT_EQ(ThemeOf(c).primaryColors.back(), 0xFF123456);
  EXPECT_EQ(ThemeOf(c).primaryColor, kDefaultPrimaryColor);  // the new one is not chosen
  EXPECT_FALSE(model.colorsAtDefaults());
  // Already there: the list stays and the notice says so.
  const size_t n = ThemeOf(c).primaryColors.size();
  // The false result tells the caller that nothing was added.
  EXPECT_FALSE(model.addColor(QStringLiteral("#ff123456")));
  EXPECT_EQ(ThemeOf(c).primaryColors.size(), n);
  ASSERT_EQ(notes.count(), 1);
  EXPECT_EQ(notes[0][0].toString(), QStringLiteral("Current Color schemes already exists"));

  // Off, the slider's value is kept; on again, the scale is the last one.
  model.setTextScale(1.25);
  EXPECT_FALSE(ThemeOf(c).textScale.enable);
  EXPECT_DOUBLE_EQ(ThemeOf(c).textScale.scale, 1.25);
  model.setTextScaleEnabled(true);
  EXPECT_EQ(ThemeOf(c).textScale, (TextScale{true, 1.25}));
  // Values beyond the limit are clamped and not refused: 3.0 is stored as kMaxTextScale, which
  // reads 140%.
  model.setTextScale(3.0);
  EXPECT_DOUBLE_EQ(model.textScale(), kMaxTextScale);
  EXPECT_EQ(model.textScalePercent(), QStringLiteral("140%"));

  model.deleteColor(QStringLiteral("#ff123456"));
  model.resetColors();
  EXPECT_TRUE(model.colorsAtDefaults());
  // resetColors() leaves the text scale switched on, since it is no part of the colours.
  EXPECT_TRUE(ThemeOf(c).textScale.enable);
  // What is saved is the record the page wrote.
  EXPECT_EQ(c.Read(providers::configProvider).themeProps, ThemeOf(c));
  // The alpha digits are dropped and the rest is written in capitals: "#801976d2" becomes
  // "#1976D2".
  EXPECT_EQ(model.hexOf(QStringLiteral("#801976d2")), QStringLiteral("#1976D2"));
}

TEST_F(HubScreen, ThemePageShowsTheResetOnlyAwayFromTheDefaultsAndTheScale) {
  Load("ThemeView");
  EXPECT_FALSE(Shown("resetColorsButton"));
  EXPECT_TRUE(Shown("variantButton"));
  // One tile for the accent colour, one per colour, and the add tile.
  EXPECT_EQ(CountNamed(TopItem(window), QStringLiteral("colorTile")), 1 + 7);
  // The variant is changed through the appearance model, so the page has to follow a change that
  // it did not make itself.
  root->Appearance().setSchemeVariant(QStringLiteral("vibrant"));
  EXPECT_TRUE(SpinUntil([&] { return Shown("resetColorsButton"); }, 3s));
  EXPECT_EQ(Item("variantButton")->property("text").toString(), QStringLiteral("Vibrant"));
  EXPECT_EQ(Item("textScalePercent")->property("text").toString(), QStringLiteral("100%"));
  root->Tools().Theme().setTextScale(0.8);
  EXPECT_TRUE(SpinUntil([&] { return Item("textScalePercent")->property("text").toString() == QStringLiteral("80%"); }, 3s));
  // Delete mode: only cancel in the header, no add tile, the mark's button.
  QQuickItem* page = Item("themeView");
  // Setting the marked colour is what puts the page into delete mode; clearing it ends the mode.
  page->setProperty("marked", QStringLiteral("#ff795548"));
  EXPECT_TRUE(SpinUntil([&] { return Shown("cancelDeleteButton"); }, 3s));
  EXPECT_FALSE(Shown("variantButton"));
  EXPECT_FALSE(Shown("addColorTile"));
  // Counts visible buttons only, since a button can exist on a tile and be hidden. The lambda
  // calls itself, which needs a named std::function captured by reference.
  std::function<int(QQuickItem*)> marks = [&](QQuickItem* i) {
    int n = i->objectName() == QStringLiteral("deleteColorButton") && i->isVisible() ? 1 : 0;
    for (QQuickItem* child : i->childItems()) n += marks(child);
    return n;
  };
  EXPECT_EQ(marks(TopItem(window)), 1);
  // Invoking the signal runs the button's handler without a mouse click.
  QMetaObject::invokeMethod(Item("cancelDeleteButton"), "clicked");
  EXPECT_TRUE(SpinUntil([&] { return Shown("addColorTile"); }, 3s));
  EXPECT_EQ(page->property("marked").toString(), QString());
  // A tap on a mode card stores it.
  QQuickItem* dark = Item("mode_dark");
  ASSERT_NE(dark, nullptr);
  QMetaObject::invokeMethod(dark, "clicked");
  EXPECT_TRUE(SpinUntil([&] { return ThemeOf(c).themeMode == ThemeMode::kDark; }, 3s));
  EXPECT_TRUE(Item("mode_dark")->property("isSelected").toBool());
}

// ---- GEO resources ---------------------------------------------------------------

TEST(GeoResources, RowsAddressesAndTheirChecks) {
  state::Container c;
  FakeActions actions{c};
  testsupport::TempDir home("geo-rows");
  ResourcesModel model(LocalServices(c, actions), nullptr);
  model.SetHomeDir(home.Path());
  // 2048 bytes written a moment ago make the "2KB" and "Just now" expected below; the other three
  // files are missing.
  home.Write("GEOSITE.dat", std::string(2048, 'x'));
  const QVariantList rows = model.items();
  ASSERT_EQ(rows.size(), 4);
  // The order of the rows is fixed: setUrl() and Sync() take a row's index, so moving a row would
  // change what those numbers mean.
  const char* labels[] = {"GEOIP", "GEOSITE", "MMDB", "ASN"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rows[i].toMap()[QStringLiteral("label")].toString(), QLatin1String(labels[i]));
  // A missing file shows no size or age.
  EXPECT_EQ(rows[0].toMap()[QStringLiteral("fileInfo")].toString(), QString());
  EXPECT_EQ(rows[1].toMap()[QStringLiteral("fileInfo")].toString(), QStringLiteral("2KB  \u00B7  Just now"));
  EXPECT_EQ(rows[0].toMap()[QStringLiteral("url")].toString(), QString::fromStdString(GeoXUrl{}.geoip));

  QSignalSpy messages(&model, &ResourcesModel::message);
  const VortaConfig before = c.Read(providers::patchVortaConfigProvider);
  model.setUrl(0, QVariant());                                   // dismissed
  model.setUrl(0, QString::fromStdString(GeoXUrl{}.geoip));      // the same address
  model.setUrl(0, QStringLiteral("HTTP://example.org/geoip.dat"));  // the scheme in capitals
  // None of the three calls may touch the configuration. Only the last one gives a message: a
  // dismissal and an unchanged address pass in silence, an address in a refused form does not.
  EXPECT_EQ(c.Read(providers::patchVortaConfigProvider), before);
  ASSERT_EQ(messages.count(), 1);
  EXPECT_EQ(messages[0][0].toString(), QStringLiteral("GEOIP"));
  EXPECT_EQ(messages[0][1].toString(), QStringLiteral("Invalid url"));
  model.setUrl(3, QStringLiteral("ftp://mirror.example.org/asn.mmdb"));
  const GeoXUrl after = c.Read(providers::patchVortaConfigProvider).geoXUrl;
  // Index 3 is ASN. ftp is accepted as a scheme, and the neighbouring addresses keep their
  // defaults.
  EXPECT_EQ(after.asn, "ftp://mirror.example.org/asn.mmdb");
  EXPECT_EQ(after.geoip, GeoXUrl{}.geoip);
  EXPECT_EQ(model.items()[3].toMap()[QStringLiteral("url")].toString(), QStringLiteral("ftp://mirror.example.org/asn.mmdb"));
}

// A GeoIP.dat with one list, "CN" with 1.0.1.0/24.
std::string TinyGeoIp() {
  // The length is given because the data holds zero bytes, at which a plain C string would end.
  const std::string cidr = std::string("\x0a\x04\x01\x00\x01\x00\x10\x18", 8);
  // "CN" is a literal of its own because C is also a hex digit: joined to the escape before it, it
  // would be read as part of that number.
  const std::string entry = std::string("\x0a\x02" "CN" "\x12\x08", 6) + cidr;
  std::string out(1, '\x0a');
  // The entry has 6 + 8 = 14 bytes, so its size fits in the one byte written here. A longer list
  // would have to respect that limit.
  out += static_cast<char>(entry.size());
  out += entry;
  return out;
}

// Adds nothing to the core fixture; it gives the test a suite name of its own.
struct GeoCore : core::test::CoreFixture {};

TEST_F(GeoCore, SyncAsksTheCoreAndShowsItsErrorOrItsSilence) {
  state::Container c;
  FakeActions actions{c};
  ViewServices s = LocalServices(c, actions);
  app::CoreCallsOver calls(*core);
  // The services keep a pointer to calls, so calls has to outlive the model that is built from
  // them.
  s.core = &calls;
  ResourcesModel model(s, nullptr);
  model.SetHomeDir(home->Path());
  QSignalSpy messages(&model, &ResourcesModel::message);

  // No core yet: no answer is no success.
  Await(model.Sync(0));
  ASSERT_EQ(messages.count(), 1);
  EXPECT_EQ(messages[0][1].toString(), QStringLiteral("Core: Disconnected"));
  // A failed sync must release the row too, or it would stay busy and could not be tried again.
  EXPECT_FALSE(model.items()[0].toMap()[QStringLiteral("busy")].toBool());

  manager::CoreAction action(c, *core, home->Path(), 0);
  // The core is connected first and initialised second; the configuration further down is applied
  // to it after that.
  ASSERT_TRUE(Await(action.ConnectCore()));
  ASSERT_TRUE(Await(action.InitCore()));
  ostrel::testpeer::WriteFile(nginx.Www("sub.yaml"), ProfileYaml());
  // Profile 1 has to be stored before Inputs(1) can describe a configuration based on it.
  ASSERT_EQ(Await(profiles->UpdateFromUrl(1, nginx.Url("/sub.yaml"), "talvane-test")).status, 200);
  core::ApplyInputs in = Inputs(1);
  // The loader that checks a downloaded file in memory.
  in.patch.geodataLoader = GeodataLoader::kStandard;
  // No such file is on the server, which makes the first real sync fail.
  in.patch.geoXUrl.geoip = nginx.Url("/geo/missing.dat");
  in.patch.geoXUrl.geosite = nginx.Url("/geo/geoip.dat");
  Await(setup->Apply(in));

  // The core's failure text is shown; the row is free again.
  Await(model.Sync(0));
  ASSERT_EQ(messages.count(), 2);
  // Only the presence of a text is checked, as its wording belongs to the core.
  EXPECT_FALSE(messages[1][1].toString().isEmpty());
  // The failed download must not leave a file behind that the row would then describe.
  EXPECT_EQ(model.items()[0].toMap()[QStringLiteral("fileInfo")].toString(), QString());

  // A good file lands in the home directory and the row shows it.
  ostrel::testpeer::WriteFile(nginx.Www("geo/geoip.dat"), TinyGeoIp());
  in.patch.geoXUrl.geoip = nginx.Url("/geo/geoip.dat");
  // Sync() is given a row and no address, so a changed address has to reach the core through a new
  // Apply first.
  Await(setup->Apply(in));
  Await(model.Sync(0));
  // Success is silent: the count stays at the two earlier failures. If it does not, the last
  // message is printed to tell why.
  EXPECT_EQ(messages.count(), 2) << messages.last()[1].toString().toStdString();
  EXPECT_TRUE(std::filesystem::exists(home->Join("GEOIP.dat")));
  EXPECT_NE(model.items()[0].toMap()[QStringLiteral("fileInfo")].toString(), QString());
}

// The address dialog and the palette, opened as the pages open them.
TEST_F(HubScreen, AddressDialogOffersResetOnlyAwayFromTheDefaultAndRefusesEmptyText) {
  LoadBody("Item { objectName: \"anchor\"; anchors.fill: parent }");
  QQuickItem* anchor = Item("anchor");
  // Creates a dialog from its QML file and opens it. The local c is the component and hides the
  // fixture's container inside this lambda.
  auto open = [&](const char* component, const QVariantMap& props) -> QObject* {
    QQmlComponent c(&engine, QUrl(QStringLiteral("qrc:/qt-project.org/imports/Talvane/Views/%1.qml").arg(QLatin1String(component))));
    // The properties are given at creation, so the dialog's bindings see them from the start.
    QObject* dlg = c.createWithInitialProperties(props);
    EXPECT_NE(dlg, nullptr) << c.errorString().toStdString();
    // The lambda returns a value, so an ASSERT cannot be used in it; the failure is recorded above
    // and the caller checks for null.
    if (!dlg) return nullptr;
    // The anchor becomes the owner, so the dialog is deleted along with it. The property set next
    // is the visual parent, without which a popup has nowhere to appear.
    dlg->setParent(anchor);
    dlg->setProperty("parent", QVariant::fromValue(anchor));
    QMetaObject::invokeMethod(dlg, "open");
    return dlg;
  };
  auto child = [](QObject* o, const char* name) { return o->findChild<QObject*>(QLatin1String(name)); };
  const QString def = QStringLiteral("https://example.org/geoip.dat");
  QObject* same = open("GeoUrlDialog", {{QStringLiteral("value"), def}, {QStringLiteral("defaultValue"), def}});
  ASSERT_NE(same, nullptr);
  // The reset is offered by comparing the given value with the default, and here they are equal.
  EXPECT_FALSE(same->property("offerReset").toBool());
  child(same, "geoUrlField")->setProperty("text", QStringLiteral("https://other.example.org/x"));
  EXPECT_FALSE(same->property("offerReset").toBool());  // typing does not bring it
  child(same, "geoUrlField")->setProperty("text", QString());
  QMetaObject::invokeMethod(same, "submit");
  // A dialog that closed by mistake might take a moment to do so, hence the wait before it is
  // checked.
  Spin(50ms);
  EXPECT_TRUE(same->property("visible").toBool());  // empty: stays open
  child(same, "geoUrlField")->setProperty("text", QStringLiteral("ftp://x"));
  QMetaObject::invokeMethod(same, "submit");
  EXPECT_TRUE(SpinUntil([&] { return same->property("resultValue").toString() == QStringLiteral("ftp://x"); }, 3s));

  QObject* other = open("GeoUrlDialog", {{QStringLiteral("value"), QStringLiteral("https://mirror.example.org/g.dat")}, {QStringLiteral("defaultValue"), def}});
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->property("offerReset").toBool());

  // The palette starts from transparent black, or from the given colour,
  // and keeps the starting alpha.
  QObject* palette = open("PaletteDialog", {{QStringLiteral("start"), QStringLiteral("#80ff0000")}});
  ASSERT_NE(palette, nullptr);
  EXPECT_EQ(palette->property("argb").toString(), QStringLiteral("#80ff0000"));
  QObject* fresh = open("PaletteDialog", {});
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->property("argb").toString(), QStringLiteral("#00000000"));
}

// ---- about and developer ------------------------------------------------------

TEST(DeveloperUnlock, TheGestureNeedsALongPressAndSixTapsInTime) {
  struct Case {
    const char* name;
    bool longPress;
    Millis firstTap, gap;
    int taps;
    int unlocks;
  } cases[] = {
      {"six taps 0.5 s apart", true, 1000ms, 500ms, 6, 1},
      {"the window closes first", true, 1000ms, 1000ms, 6, 0},
      {"no long press", false, 100ms, 100ms, 6, 0},
      {"a pause over 1.3 s", true, 100ms, 1400ms, 6, 0},
      {"a seventh tap", true, 100ms, 100ms, 7, 1},
  };
  // The time to the sixth tap decides: 1000 + 5 x 500 = 3500 ms is in time, 1000 + 5 x 1000 = 6000
  // ms is too late. A single pause of 1400 ms breaks the run although the window is still open.
  for (const auto& k : cases) {
    FakeTimers timers;
    int unlocks = 0;
    DeveloperModeDetector d(timers, [&] { ++unlocks; });
    if (k.longPress) d.LongPress();
    timers.Advance(k.firstTap);
    for (int i = 0; i < k.taps; ++i) {
      // The gap lies between taps, so six taps have five gaps; the wait before the first is
      // firstTap.
      if (i) timers.Advance(k.gap);
      d.Tap();
    }
    EXPECT_EQ(unlocks, k.unlocks) << k.name;
    // An unlock disarms the detector, so a seventh tap does nothing until the next long press.
    EXPECT_FALSE(d.armed() && unlocks) << k.name;
  }
  // A new long press while armed starts from zero with a fresh window.
  FakeTimers timers;
  int unlocks = 0;
  DeveloperModeDetector d(timers, [&] { ++unlocks; });
  d.LongPress();
  d.Tap();
  d.Tap();
  timers.Advance(3000ms);
  d.LongPress();
  // The two taps made before the second long press no longer count.
  EXPECT_EQ(d.count(), 0);
  for (int i = 0; i < 6; ++i) {
    timers.Advance(500ms);
    d.Tap();
  }
  // The sixth tap comes 6000 ms after the first long press, which was too late in the table above.
  // It unlocks because the second press opened a new window 3000 ms in.
  EXPECT_EQ(unlocks, 1);
  // No timer may be left running after the unlock.
  EXPECT_EQ(timers.Pending(), 0u);
}

TEST(AboutPage, VersionUnlockAndTheUpdateCheck) {
  state::Container c;
  FakeActions actions{c};
  FakeTimers timers;
  SettingsHooks hooks;
  int checks = 0;
  // The counter makes the first check succeed and the second one fail. The exception is thrown
  // inside a coroutine, so it surfaces where the task is awaited.
  hooks.checkUpdate = [&]() -> QCoro::Task<void> {
    ++checks;
    if (checks == 2) throw std::runtime_error("no network");
    co_return;
  };
  AboutModel about(LocalServices(c, actions, &timers), &hooks);
  QSignalSpy notes(&about, &AboutModel::notify);
  EXPECT_EQ(about.version(), QString::fromStdString(actions.Version()));
  about.badgeLongPressed();
  // The clock stands still between the taps, so neither the window nor the pause limit can
  // interfere.
  for (int i = 0; i < 6; ++i) about.badgeTapped();
  EXPECT_TRUE(App(c).developerMode);
  ASSERT_EQ(notes.count(), 1);
  EXPECT_EQ(notes[0][0].toString(), QStringLiteral("Developer mode is enabled."));
  // Again while on: the notice again, nothing else.
  about.badgeLongPressed();
  for (int i = 0; i < 6; ++i) about.badgeTapped();
  EXPECT_EQ(notes.count(), 2);

  core::test::Await(about.CheckUpdate());
  EXPECT_EQ(checks, 1);
  // A check that finds no error adds no notice of its own; the next one, which fails, does.
  EXPECT_EQ(notes.count(), 2);
  core::test::Await(about.CheckUpdate());
  ASSERT_EQ(notes.count(), 3);
  EXPECT_EQ(notes[2][0].toString(), QStringLiteral("Check error: no network"));
  // The flag has to drop after a failure too, or the page would go on showing a check in progress.
  EXPECT_FALSE(about.checking());
}

TEST(DeveloperPage, SwitchesLevelAndTheTools) {
  state::Container c;
  FakeActions actions{c};
  SettingsHooks hooks;
  int cleared = 0, pruned = 0;
  hooks.clearData = [&]() -> QCoro::Task<void> {
    ++cleared;
    co_return;
  };
  // Without a co_ keyword this lambda is an ordinary function, so the exception leaves the call
  // itself and not a returned task. PruneCache() has to catch it at that point as well.
  hooks.pruneCache = [&]() -> QCoro::Task<void> {
    ++pruned;
    throw std::runtime_error("refused");
  };
  DeveloperModel dev(LocalServices(c, actions), &hooks);
  QSignalSpy notes(&dev, &DeveloperModel::notify);
  dev.setOpenLogs(true);
  dev.setDeveloperMode(true);
  EXPECT_TRUE(App(c).openLogs);
  EXPECT_TRUE(dev.developerMode());
  // The levels are listed from the most talkative to none, and the page offers them in this order.
  EXPECT_EQ(dev.logLevels(), QStringList({QStringLiteral("debug"), QStringLiteral("info"), QStringLiteral("warning"), QStringLiteral("error"), QStringLiteral("silent")}));
  EXPECT_EQ(dev.logLevel(), QStringLiteral("error"));
  dev.setLogLevel(QVariant());  // dismissed
  EXPECT_EQ(c.Read(providers::patchVortaConfigProvider).logLevel, LogLevel::kError);
  dev.setLogLevel(QStringLiteral("silent"));
  EXPECT_EQ(c.Read(providers::patchVortaConfigProvider).logLevel, LogLevel::kSilent);

  dev.messageTest();
  ASSERT_EQ(notes.count(), 1);
  EXPECT_EQ(notes[0][0].toString(), QStringLiteral("This is a message."));
  dev.logsTest();
  const auto logs = c.Read(providers::logsProvider).List();
  // The test button writes a thousand entries, numbered from 0 to 999 in order. rfind with
  // position 0 looks at the start of the text only, so 0 means that the payload begins with the
  // number.
  ASSERT_EQ(logs.size(), 1000u);
  EXPECT_EQ(logs.front().payload.rfind("[0]", 0), 0u);
  EXPECT_EQ(logs.back().payload.rfind("[999]", 0), 0u);
  EXPECT_EQ(logs.back().logLevel, LogLevel::kInfo);
  EXPECT_EQ(logs.back().dateTime.size(), 19u);

  // A release build has no crash test.
  EXPECT_FALSE(dev.crashTestAvailable());
  core::test::Await(dev.ClearData());
  EXPECT_EQ(cleared, 1);
  core::test::Await(dev.PruneCache());
  EXPECT_EQ(pruned, 1);
  // Clearing the data gave no notice, so the second one is the refusal. It shows the exception's
  // text as it is, without the prefix that the update check adds.
  ASSERT_EQ(notes.count(), 2);
  EXPECT_EQ(notes[1][0].toString(), QStringLiteral("refused"));
}

// The attribution file the build writes beside the program.
constexpr char kAttribution[] = R"({"datasets": [
  {"name": "IP address to country", "files": ["GEOIP.ostreldb", "GEOIP.dat"], "source": "ip-location-db 2.3",
   "url": "https://example.org/db", "license": "CC0-1.0", "licenseFiles": []},
  {"name": "Special-use names", "files": ["GEOSITE.dat"], "source": "IANA registry", "url": "", "license": "Public"}],
  "note": "gfw ships empty."})";

TEST(AboutPage, ListsTheBundledGeoDataFromBesideTheProgram) {
  testsupport::TempDir dir("about");
  state::Container c;
  FakeActions actions{c};
  SettingsHooks hooks;
  // The model refers to hooks by address, so a folder set later is seen without building the model
  // again.
  AboutModel about(LocalServices(c, actions), &hooks);
  EXPECT_TRUE(about.geoData().isEmpty()) << "no program folder";
  hooks.programDir = dir.Path();
  EXPECT_TRUE(about.geoData().isEmpty()) << "no attribution file";
  dir.Write("assets/data/ATTRIBUTION.json", "{not json");
  // A file that cannot be parsed counts as no data, just like a missing one, and raises no error.
  EXPECT_TRUE(about.geoData().isEmpty());

  // The same model picks up the new content, so the file is read when asked for and not kept from
  // the first call.
  dir.Write("assets/data/ATTRIBUTION.json", kAttribution);
  const QVariantList sets = about.geoData();
  ASSERT_EQ(sets.size(), 2);
  const QVariantMap first = sets[0].toMap();
  // The files of a set are joined with a comma and a space into one text for the page.
  EXPECT_EQ(first.value(QStringLiteral("files")).toString(), QStringLiteral("GEOIP.ostreldb, GEOIP.dat"));
  EXPECT_EQ(first.value(QStringLiteral("source")).toString(), QStringLiteral("ip-location-db 2.3"));
  EXPECT_EQ(first.value(QStringLiteral("license")).toString(), QStringLiteral("CC0-1.0"));
  EXPECT_EQ(sets[1].toMap().value(QStringLiteral("url")).toString(), QString());
  EXPECT_EQ(about.geoDataNote(), QStringLiteral("gfw ships empty."));
}

TEST_F(HubScreen, AboutPageShowsEachGeoDataSourceAndLicence) {
  testsupport::TempDir dir("about");
  dir.Write("assets/data/ATTRIBUTION.json", kAttribution);
  // The second AboutView sits in an inactive Loader, so it does not exist until the test asks for
  // it. This allows one view from before the folder is known and one from after.
  LoadBody("Column { AboutView { width: 400; height: 300 }\n"
           "Loader { objectName: \"later\"; active: false; width: 400; height: 900; sourceComponent: AboutView {} } }");
  EXPECT_FALSE(Shown("geoDataSection")) << "no program folder, no section";
  // As the program does: its folder is known before the page opens.
  root->Tools().hooks.programDir = dir.Path();
  // Activating the loader builds the second view, which reads the folder that has just been set.
  Item("later")->setProperty("active", true);
  ASSERT_TRUE(SpinUntil([&] { return Item("geoDataSource_0") != nullptr; }, 3s));
  EXPECT_EQ(Item("geoDataSource_0")->property("text").toString(), QStringLiteral("Source: ip-location-db 2.3"));
  EXPECT_EQ(Item("geoDataLicense_1")->property("text").toString(), QStringLiteral("Public"));
}

TEST_F(HubScreen, AboutAndDeveloperPagesLoad) {
  // In a Column the pages cannot fill their parent, so each one gets a fixed size.
  LoadBody("Column { AboutView { width: 400; height: 600 } DeveloperView { width: 400; height: 600 } }");
  EXPECT_EQ(Item("versionText")->property("text").toString(), QStringLiteral("V") + QString::fromStdString(actions.Version()));
  EXPECT_TRUE(Shown("checkUpdateCard"));
  EXPECT_TRUE(Shown("clearDataItem"));
  EXPECT_FALSE(Shown("crashTestItem"));
  // These are the defaults of an untouched container, as no switch was used before the pages
  // loaded.
  EXPECT_EQ(Subtitle("logLevelItem"), QStringLiteral("error"));
  EXPECT_EQ(Subtitle("logcatItem"), QStringLiteral("Disabling will hide the log entry"));
}

// ---- the start-up error screen -------------------------------------------------

TEST(InitErrorScreenTest, ShowsBothSectionsAndCopiesTheDetails) {
  // The empty error covers a failure that brings no text: the screen still has to load and both
  // headings still have to be copied.
  for (const QString& error : {QStringLiteral("database is locked"), QString()}) {
    QQmlApplicationEngine engine;
    // Initial properties are applied while the root object is created, so they have to be set
    // before load().
    engine.setInitialProperties({{QStringLiteral("error"), error}, {QStringLiteral("stackTrace"), QStringLiteral("#0 main")}});
    engine.load(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Talvane/Views/InitErrorScreen.qml")));
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    ASSERT_NE(window, nullptr);
    QObject* copy = window->findChild<QObject*>(QStringLiteral("copyDetails"));
    QObject* snack = window->findChild<QObject*>(QStringLiteral("copiedSnack"));
    ASSERT_TRUE(copy && snack);
    EXPECT_EQ(window->findChild<QObject*>(QStringLiteral("initErrorText"))->property("text").toString(), error);
    // The second round copies while the notice from the first may still be up. Clearing the
    // clipboard each time shows that the click itself fills it again.
    for (int i = 0; i < 2; ++i) {
      QGuiApplication::clipboard()->clear();
      QMetaObject::invokeMethod(copy, "clicked");
      EXPECT_TRUE(snack->property("visible").toBool());
      EXPECT_EQ(QGuiApplication::clipboard()->text(),
                QStringLiteral("=== ERROR ===\n") + error + QStringLiteral("\n\n=== STACK TRACE ===\n#0 main"));
    }
  }
}

}  // namespace
}  // namespace talvane::views::testing
