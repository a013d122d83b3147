// Landing proxies: the stored form (lenient reading, fixed key order,
// encrypted under its preference key), the edit page's checks, activate and
// delete with the core restart, and the pages offscreen.
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include "client/core/setup_action.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/views/config/landing_proxy_model.hpp"
#include "client/views/config/tests/page_window.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/views.hpp"

using namespace Qt::Literals::StringLiterals;

namespace talvane::views::testing {
namespace {

using config::LandingProxy;
using config::LandingProxyModel;
using config::LandingProxyStore;

// Covers the defaults for missing keys, the all-or-nothing handling of malformed input, and the
// exact text written back.
TEST(LandingStore, ReadsLenientlyAndWritesItsFixedForm) {
  const LandingProxyStore s = config::ParseLandingStore(R"({"items":[{"id":"1","ip":"1.2.3.4"}]})");
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].port, 1080);
  EXPECT_EQ(s.items[0].protocol, "socks5");
  EXPECT_FALSE(s.activeId.has_value());

  // Without an id each read makes a fresh one from the clock.
  const LandingProxyStore noId = config::ParseLandingStore(R"({"activeId":null,"items":[{"ip":"h"}]})");
  ASSERT_EQ(noId.items.size(), 1u);
  EXPECT_FALSE(noId.items[0].id.empty());
  // The generated id must parse as a number, since stoll throws otherwise. The bound expects a
  // millisecond clock; a count in seconds has only ten digits and would fail.
  EXPECT_GT(std::stoll(noId.items[0].id), 1'600'000'000'000LL);

  // The samples break at different depths: the syntax, the top-level type, the list, an item, a
  // field. One wrong type empties the whole store, and a port given as the string "80" is refused,
  // not converted.
  for (const char* bad : {"not json", "[]", R"({"items":{}})", R"({"activeId":5})", R"({"items":[{"port":"80"}]})",
                          R"({"items":[{"ip":3}]})", R"({"items":[1]})"})
    EXPECT_EQ(config::ParseLandingStore(bad), LandingProxyStore{}) << bad;

  LandingProxyStore w;
  w.items.push_back({"7", "US", "h.example", 8080, "u", "p\"w", "http"});
  // Comparing the full string pins the key order, the explicit null for no active item and the
  // escaped quote in the password.
  EXPECT_EQ(config::EncodeLandingStore(w),
            R"({"activeId":null,"items":[{"id":"7","label":"US","ip":"h.example","port":8080,"username":"u",)"
            R"("password":"p\"w","protocol":"http"}]})");
  w.activeId = "7";
  EXPECT_EQ(config::ParseLandingStore(config::EncodeLandingStore(w)), w);
  // An active id that names no item is none active.
  w.activeId = "8";
  // Active() looks the id up among the items, so callers must handle null even when activeId is
  // set.
  EXPECT_EQ(w.Active(), nullptr);
}

// Blank port text counts as missing, not invalid. The accepted range is tested on both sides of
// each end: 0 and 1, 65535 and 65536.
TEST(LandingStore, EditChecksAndShownTexts) {
  struct Case {
    QString port, error;
  } ports[] = {
      {u""_s, T().landingProxyPortRequired()},  {u"  "_s, T().landingProxyPortRequired()},
      {u"0"_s, T().landingProxyPortInvalid()},  {u"65536"_s, T().landingProxyPortInvalid()},
      {u"abc"_s, T().landingProxyPortInvalid()}, {u"80.5"_s, T().landingProxyPortInvalid()},
      {u" 8080 "_s, u""_s},                         {u"1"_s, u""_s},
      {u"65535"_s, u""_s},
  };
  for (const auto& k : ports) EXPECT_EQ(config::LandingPortError(k.port), k.error) << k.port.toStdString();
  EXPECT_EQ(config::LandingServerError(u"  "_s), T().landingProxyServerRequired());
  EXPECT_EQ(config::LandingServerError(u"1.2.3.4"_s), QString());

  LandingProxy p{"1", "", "1.2.3.4", 1080, "user", "", "socks5"};
  EXPECT_EQ(config::LandingTitle(p), u"1.2.3.4:1080"_s);
  // The password is empty here, so the user name alone is enough to add the authentication note.
  EXPECT_EQ(config::LandingSubtitle(p), u"SOCKS5 · 1.2.3.4:1080 · "_s + T().landingProxyAuth());
  p.label = "Japan";
  p.username.clear();
  // A label replaces the address in the title, while the subtitle goes on showing the address.
  EXPECT_EQ(config::LandingTitle(p), u"Japan"_s);
  EXPECT_EQ(config::LandingSubtitle(p), u"SOCKS5 · 1.2.3.4:1080"_s);
}

// The member order matters: actions is built from c, and the constructor body needs world, c and
// actions to make the services.
struct LandingWorld : ::testing::Test {
  LandingWorld() { services = world.Services(c, actions); }
  std::string Stored() { return world.secure->GetString(config::kLandingProxyKey).value_or(""); }
  // The user name is padded with blanks so that makeItem's trimming can be checked.
  QVariantMap Form(const QString& id, const QString& ip, const QString& port, const QString& label = QString()) {
    return {{u"id"_s, id},          {u"label"_s, label},      {u"ip"_s, ip},          {u"port"_s, port},
            {u"username"_s, u" u "_s}, {u"password"_s, QString()}, {u"protocol"_s, u"socks5"_s}};
  }

  PanelWorld world;
  state::Container c;
  FakeActions actions{c};
  ViewServices services;
};

// One continuous scenario: restarts is a running total, so each step relies on the count and the
// stored state left by the steps before it.
TEST_F(LandingWorld, AddActivateSwitchDisableAndDelete) {
  LandingProxyModel m(services);
  m.load();
  EXPECT_TRUE(m.loaded());
  EXPECT_TRUE(m.items().isEmpty());

  // The edit page's answer: trimmed, the port a number, a fresh id.
  const QVariantMap a = m.makeItem(Form(QString(), u" 1.2.3.4 "_s, u" 8080 "_s));
  EXPECT_EQ(a.value(u"ip"_s).toString(), u"1.2.3.4"_s);
  EXPECT_EQ(a.value(u"port"_s).toLongLong(), 8080);
  EXPECT_EQ(a.value(u"username"_s).toString(), u"u"_s);
  EXPECT_FALSE(a.value(u"id"_s).toString().isEmpty());
  m.put(a);
  QVariantMap b = m.makeItem(Form(u"b1"_s, u"5.6.7.8"_s, u"1080"_s, u"JP"_s));
  m.put(b);
  EXPECT_EQ(m.items().size(), 2);
  // Adding items while none is active leaves the core alone.
  EXPECT_EQ(actions.restarts, 0);

  // Stored encrypted, readable back in the same form.
  const std::string raw = world.prefs->GetString(config::kLandingProxyKey).value_or("");
  // Reading through prefs shows the raw stored text, whereas Stored() goes through the secure
  // store. With position 0, rfind can match only at the very start.
  EXPECT_EQ(raw.rfind("enc1:", 0), 0u) << raw;
  EXPECT_EQ(config::ParseLandingStore(Stored()), m.Store());

  const QString aId = a.value(u"id"_s).toString();
  m.activate(aId);
  // The restart is awaited with a time limit rather than expected as soon as activate returns.
  ASSERT_TRUE(SpinUntil([&] { return actions.restarts == 1; }, 3s));
  EXPECT_EQ(config::ParseLandingStore(Stored()).activeId, aId.toStdString());
  EXPECT_TRUE(m.items().at(0).toMap().value(u"active"_s).toBool());

  // Enabling the second makes it the only active one, one restart.
  m.activate(u"b1"_s);
  ASSERT_TRUE(SpinUntil([&] { return actions.restarts == 2; }, 3s));
  EXPECT_FALSE(m.items().at(0).toMap().value(u"active"_s).toBool());
  EXPECT_TRUE(m.items().at(1).toMap().value(u"active"_s).toBool());

  // Editing the active one replaces it in place without a restart.
  b.insert(u"port"_s, 1081);
  // The id b1 already exists, so put overwrites that entry and it stays at index 1.
  m.put(b);
  EXPECT_EQ(m.Store().items.at(1).port, 1081);
  EXPECT_EQ(actions.restarts, 2);

  // The configuration build chains through the stored active proxy.
  Json config = Json::parse(R"({"proxies":[{"name":"n1","type":"ss"}],"proxy-groups":[]})");
  config = core::SetupAction::InjectLandingProxy(config, Stored());
  // The injected entry follows n1 and joins both names; port 1081 shows that the build sees the
  // edited value.
  EXPECT_EQ(config["proxies"][1]["name"], "n1 → JP");
  EXPECT_EQ(config["proxies"][1]["port"], 1081);

  // Disabling stores null and restarts.
  m.activate(u"b1"_s);
  // Calling activate on the item already active switches it off.
  ASSERT_TRUE(SpinUntil([&] { return actions.restarts == 3; }, 3s));
  EXPECT_NE(Stored().find("\"activeId\":null"), std::string::npos);

  // Deleting an inactive one does not restart; the active one does.
  EXPECT_EQ(m.deleteQuestion(aId), T().landingProxyDeleteConfirm(u"1.2.3.4"_s));
  m.remove(aId);
  // A restart that should not happen cannot be waited for, so the loop runs briefly to give a
  // wrong one time to be counted.
  Spin(30ms);
  EXPECT_EQ(actions.restarts, 3);
  m.activate(u"b1"_s);
  ASSERT_TRUE(SpinUntil([&] { return actions.restarts == 4; }, 3s));
  m.remove(u"b1"_s);
  ASSERT_TRUE(SpinUntil([&] { return actions.restarts == 5; }, 3s));
  EXPECT_TRUE(m.items().isEmpty());
  // Removing the active item must also clear activeId, or the store would name an item that is
  // gone.
  EXPECT_FALSE(config::ParseLandingStore(Stored()).activeId.has_value());
}

TEST_F(LandingWorld, AnUnreadableStoreShowsAnEmptyList) {
  // The write is waited for so that load() meets the broken text and not an absent key.
  world.secure->SetString(config::kLandingProxyKey, "{broken").waitForFinished();
  LandingProxyModel m(services);
  m.load();
  EXPECT_TRUE(m.items().isEmpty());
}

// ---- the pages ---------------------------------------------------------------

struct LandingScreen : LandingWorld, PageWindow {
  using PageWindow::Load;
};

TEST_F(LandingScreen, ListPageShowsTheEmptyStateThenTheCards) {
  Load(services, "LandingProxyView { anchors.fill: parent }");
  EXPECT_TRUE(SpinUntil([&] { return Shown("landingProxyEmpty"); }, 3s));
  // This is the model behind the page, so changes made here must reach the cards without a reload.
  auto& m = *root->LandingProxies().Model();
  m.put(m.makeItem(Form(u"x"_s, u"1.2.3.4"_s, u"1080"_s)));
  ASSERT_TRUE(SpinUntil([&] { return Shown("landingProxy_0"); }, 3s));
  EXPECT_EQ(Named("landingProxyTitle")->property("text").toString(), u"1.2.3.4:1080"_s);
  EXPECT_EQ(Named("landingProxyToggle")->property("text").toString(), T().landingProxyEnable());
  m.activate(u"x"_s);
  ASSERT_TRUE(SpinUntil([&] { return Shown("landingProxyInUse"); }, 3s));
  EXPECT_EQ(Named("landingProxyToggle")->property("text").toString(), T().landingProxyDisable());
}

// No server error is shown until save is tried. Afterwards a changed port text updates portError
// without a second save.
TEST_F(LandingScreen, EditPageChecksTheFieldsAndClosesWithTheItem) {
  Load(services, "LandingProxyEditPage { anchors.fill: parent; model: Views.page(\"landingProxies\").make() }");
  QObject* page = Named("landingProxyEditPage");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->property("title").toString(), T().landingProxyAddTitle());
  EXPECT_EQ(Named("landingPortField")->property("text").toString(), u"1080"_s);
  EXPECT_FALSE(Shown("landingServerError"));
  ASSERT_TRUE(QMetaObject::invokeMethod(page, "save"));
  EXPECT_EQ(page->property("serverError").toString(), T().landingProxyServerRequired());
  Named("landingPortField")->setProperty("text", u"65536"_s);
  EXPECT_EQ(page->property("portError").toString(), T().landingProxyPortInvalid());
  // 2 is the Password value of Qt Quick's TextInput echo mode.
  EXPECT_EQ(Named("landingPasswordField")->property("echoMode").toInt(), 2);  // hidden
}

}  // namespace
}  // namespace talvane::views::testing
