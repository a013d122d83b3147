// The added-rules page: the dialog's checks, the validity colours, the
// selection, the rules in the database (as the configuration build reads
// them) and the page loaded offscreen.
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include "client/providers/runtime_providers.hpp"

#include "client/database/daos.hpp"
#include "client/database/database.hpp"
#include "client/database/holders.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/views/config/rules_model.hpp"
#include "client/views/config/tests/page_window.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/views.hpp"

using namespace Qt::Literals::StringLiterals;

namespace talvane::views::testing {
namespace {

using config::RulesModel;
using config::RuleTone;

// Checks the added-rules code in three layers: plain functions over a form or a Rule, a RulesModel
// over a database file in a temporary directory, and the QML page driven through object names.
// MakeRule and Form build the inputs, and RulesWorld holds the database, the container and the
// services that connect them to a model. Writes come back later than the call that asks for them,
// so a test waits for the list to reach its expected size or text before it reads rows. The page
// test runs on the same world with a window added.
Rule MakeRule(RuleAction a, std::optional<std::string> target, std::optional<std::string> sub = std::nullopt) {
  Rule r;
  r.ruleAction = a;
  r.content = "x";
  r.ruleTarget = std::move(target);
  r.subRule = std::move(sub);
  return r;
}

// Expected messages are taken from T(), as localized texts, so the cases fix which message belongs
// to which field and not its wording.
TEST(RuleChecks, FormMessagesTonesAndInvalidTexts) {
  struct Form {
    QString content, target, contentError, targetError;
  } forms[] = {
      {u""_s, u"DIRECT"_s, T().emptyTip(T().content()), u""_s},
      {u"example.com"_s, u""_s, u""_s, T().emptyTip(T().ruleTarget())},
      {u""_s, u""_s, T().emptyTip(T().content()), T().emptyTip(T().ruleTarget())},
      {u" "_s, u" "_s, u""_s, u""_s},  // blanks are text: nothing is trimmed
      {u"not a domain at all"_s, u"SomeGroup"_s, u""_s, u""_s},
  };
  // The fields are judged apart from each other: with both empty, both errors are set. Only
  // emptiness counts, so "not a domain at all" passes as the content of a rule, and so does a
  // target that no group is known for.
  for (const auto& f : forms) {
    const auto e = config::CheckRuleForm(f.content, f.target);
    EXPECT_EQ(e.content, f.contentError) << f.content.toStdString();
    EXPECT_EQ(e.target, f.targetError) << f.target.toStdString();
    EXPECT_EQ(e.ok(), f.contentError.isEmpty() && f.targetError.isEmpty());
  }

  // Target names match without regard to case: "direct" gives kDirect and "Reject" gives kReject.
  // A group name, a missing target and a sub-rule all give kInvalid, the last one even though its
  // target is DIRECT.
  struct Tone {
    Rule rule;
    RuleTone tone;
  } tones[] = {
      {MakeRule(RuleAction::kDomain, "DIRECT"), RuleTone::kDirect},
      {MakeRule(RuleAction::kDomain, "direct"), RuleTone::kDirect},
      {MakeRule(RuleAction::kGeoip, "Reject"), RuleTone::kReject},
      {MakeRule(RuleAction::kIpCidr, "match"), RuleTone::kMatch},
      {MakeRule(RuleAction::kDomain, "Proxy Group"), RuleTone::kInvalid},
      {MakeRule(RuleAction::kDomain, std::nullopt), RuleTone::kInvalid},
      {MakeRule(RuleAction::kSubRule, "DIRECT", "sub"), RuleTone::kInvalid},
  };
  for (const auto& t : tones) EXPECT_EQ(config::ToneOf(t.rule), t.tone) << t.rule.ruleTarget.value_or("-");

  // The text names the part that could not be resolved: the target of a plain rule, but the
  // sub-rule of a kSubRule, whose target "x" is left out. A missing sub-rule is shown as an empty
  // name.
  EXPECT_EQ(config::InvalidRuleText(MakeRule(RuleAction::kDomain, "Proxy Group")), T().invalidPolicy(u"Proxy Group"_s));
  EXPECT_EQ(config::InvalidRuleText(MakeRule(RuleAction::kSubRule, "x", "inner")), T().invalidSubRule(u"inner"_s));
  EXPECT_EQ(config::InvalidRuleText(MakeRule(RuleAction::kSubRule, "x")), T().invalidSubRule(u""_s));
}

// The primaries are built from the green's own hue, about 122, so 120 degrees either way stays
// within 0 to 359 and the shift can be had by plain subtraction. A difference of 10 moves the hue
// by 5; one of 120 would move it by 60 and is cut to 15.
TEST(RuleChecks, HarmonisingMovesTheHueAtMostFifteenDegrees) {
  const QColor green = QColor::fromRgb(0x4C, 0xAF, 0x50);
  struct Case {
    QColor primary;
    int expectedShift;  // in degrees, towards the primary
  } cases[] = {
      {QColor::fromHsl(green.hslHue() + 10, 200, 120), 5},    // half the difference
      {QColor::fromHsl(green.hslHue() + 120, 200, 120), 15},  // capped
      {QColor::fromHsl(green.hslHue() - 120, 200, 120), -15},
      {QColor::fromHsl(green.hslHue(), 200, 120), 0},
  };
  // Colours pass through 8-bit channels and whole-degree hues on the way, hence the tolerance of
  // one degree and of two steps of lightness.
  for (const auto& k : cases) {
    const QColor got = QColor::fromRgba(config::Harmonize(green.rgba(), k.primary.rgba()));
    int shift = got.hslHue() - green.hslHue();
    EXPECT_NEAR(shift, k.expectedShift, 1) << k.primary.name().toStdString();
    EXPECT_NEAR(got.lightness(), green.lightness(), 2);
  }
  // A grey primary has no hue: the colour stays.
  EXPECT_EQ(config::Harmonize(green.rgba(), QColor(128, 128, 128).rgba()), green.rgba());
}

// Builds the map that the dialog hands to put() and FromForm(). The default id "-1" adds a rule;
// the id of a stored rule replaces that rule.
QVariantMap Form(const QString& type, const QString& content, const QString& target, bool src = false, bool noResolve = false,
                 const QString& id = u"-1"_s) {
  return {{u"id"_s, id},
          {u"type"_s, type},
          {u"content"_s, content},
          {u"target"_s, target},
          {u"src"_s, src},
          {u"noResolve"_s, noResolve}};
}

struct RulesWorld : ::testing::Test {
  RulesWorld() {
    services = LocalServices(c, actions);
    services.db = &db;
  }
  // The model's list after its stored form has come back.
  QStringList Raw(RulesModel& m) {
    // Rows are taken in the model's order, so comparing the result checks the order of the rules
    // as well as their text.
    QStringList out;
    for (const auto& v : m.rules()) out << v.toMap().value(u"raw"_s).toString();
    return out;
  }
  // Both conditions matter: a list that has not been read yet could also have no rows, so for n =
  // 0 the count alone might pass too early. An edit or a move keeps the count, so after those a
  // test has to wait on the text instead.
  bool WaitFor(RulesModel& m, int n) {
    return SpinUntil([&] { return m.Store()->state().kind == db::AsyncList<Rule>::Kind::kData && m.rules().size() == n; },
                     5s);
  }

  // The order of these members matters: db opens a file inside dir and actions is built on c.
  // Destruction runs in reverse, so the database goes before its directory.
  testsupport::TempDir dir{"views-rules"};
  db::Database db{dir.Join("database.sqlite")};
  state::Container c;
  FakeActions actions{c};
  ViewServices services;
};

TEST_F(RulesWorld, RulesAreStoredFirstAndReachTheConfigurationBuild) {
  RulesModel m(services);
  m.open();
  ASSERT_TRUE(WaitFor(m, 0));
  m.put(Form(u"DOMAIN"_s, u"example.com"_s, u"DIRECT"_s));
  ASSERT_TRUE(WaitFor(m, 1));
  m.put(Form(u"IP-CIDR"_s, u"10.0.0.0/8"_s, u"DIRECT"_s, false, true));
  ASSERT_TRUE(WaitFor(m, 2));
  // The flags stay with a DOMAIN rule but only kinds that take them write them.
  m.put(Form(u"DOMAIN-SUFFIX"_s, u"lan"_s, u"Proxy Group"_s, true, true));
  ASSERT_TRUE(WaitFor(m, 3));
  // Each put lands on top, so the list reads in the reverse order of the calls.
  EXPECT_EQ(Raw(m), (QStringList{u"DOMAIN-SUFFIX,lan,Proxy Group"_s, u"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"_s,
                                 u"DOMAIN,example.com,DIRECT"_s}));
  const QVariantMap first = m.rules().front().toMap();
  // The name spells the kind with an underscore where the raw text has a hyphen.
  EXPECT_EQ(first.value(u"name"_s).toString(), u"DOMAIN_SUFFIX"_s);
  EXPECT_EQ(first.value(u"tone"_s).toString(), u"invalid"_s);
  EXPECT_TRUE(first.value(u"src"_s).toBool());
  EXPECT_EQ(m.invalidText(first.value(u"id"_s).toString()), T().invalidPolicy(u"Proxy Group"_s));

  // Editing the third rule puts it first.
  const QString third = m.rules().at(2).toMap().value(u"id"_s).toString();
  m.put(Form(u"DOMAIN"_s, u"example.org"_s, u"REJECT"_s, false, false, third));
  // The list has three rules before and after the edit, so the new text at the top is what shows
  // that the write is back. value(0) yields an empty string on an empty list, which keeps the
  // check valid during a reload.
  ASSERT_TRUE(SpinUntil([&] { return Raw(m).value(0) == u"DOMAIN,example.org,REJECT"_s; }, 5s));
  EXPECT_EQ(m.rules().size(), 3);
  // The id survives the edit, so a selection or a dialog that holds it still means the same rule.
  EXPECT_EQ(m.rules().front().toMap().value(u"id"_s).toString(), third);

  // A drag from the top to the bottom.
  m.move(0, 2);
  // The second index is the place where the rule ends up: it goes from 0 to 2 and the other two
  // move up by one.
  ASSERT_TRUE(SpinUntil([&] { return Raw(m).value(2) == u"DOMAIN,example.org,REJECT"_s; }, 5s));

  // The configuration build reads them (by descending key) for any profile.
  QStringList built;
  for (const Rule& r : db.Get(db::RulesDao(db).QueryAddedRules(1)).result()) built << QString::fromStdString(r.RawValue());
  // The query gives the page's bottom rule first, so the shown list is turned round before the
  // comparison. A change to one of the two orders has to be matched in the other.
  QStringList shown = Raw(m);
  std::reverse(shown.begin(), shown.end());
  EXPECT_EQ(built, shown);

  // Another page opened later sees the stored list.
  RulesModel again(services);
  again.open();
  ASSERT_TRUE(WaitFor(again, 3));
  EXPECT_EQ(Raw(again), Raw(m));
}

TEST_F(RulesWorld, SelectionSelectAllBackAndDelete) {
  RulesModel m(services);
  m.open();
  // Three puts go out without a wait between them; none may be lost or overwrite another.
  for (const QString& d : {u"a.com"_s, u"b.com"_s, u"c.com"_s}) m.put(Form(u"DOMAIN"_s, d, u"DIRECT"_s));
  ASSERT_TRUE(WaitFor(m, 3));
  // The newest rule is on top, so a holds the id of c.com and b that of b.com. Deleting both at
  // the end therefore leaves a.com.
  const QString a = m.rules().at(0).toMap().value(u"id"_s).toString();
  const QString b = m.rules().at(1).toMap().value(u"id"_s).toString();

  m.toggle(a);
  EXPECT_TRUE(m.selecting());
  // The selection is the page's selected items in the shared state.
  EXPECT_EQ(services.container->Read(providers::itemsProvider("rules")), std::set<std::string>{a.toStdString()});
  // With one of three rules selected, selectAll adds the missing two; it clears the selection only
  // when it is already complete.
  m.selectAll();
  EXPECT_EQ(m.selected().size(), 3);
  m.selectAll();  // every rule was selected: none now
  EXPECT_FALSE(m.selecting());

  m.toggle(a);
  m.toggle(a);
  EXPECT_FALSE(m.selecting());
  m.toggle(b);
  EXPECT_FALSE(m.back());  // the first back only clears the selection
  EXPECT_FALSE(m.selecting());
  // With nothing left to clear, back() returns true, so the caller can tell the two cases apart.
  EXPECT_TRUE(m.back());

  m.toggle(a);
  m.toggle(b);
  m.deleteSelected();
  // The selection is gone as soon as deleteSelected returns, before the shorter list has come
  // back.
  EXPECT_FALSE(m.selecting());
  ASSERT_TRUE(WaitFor(m, 1));
  EXPECT_EQ(Raw(m), QStringList{u"DOMAIN,a.com,DIRECT"_s});
  // The table is read directly as well, so the result does not rest on the model's list alone.
  EXPECT_TRUE(SpinUntil([&] { return db.Get(db::RulesDao(db).QueryAddedRules(1)).result().size() == 1u; }, 5s));

  // A page opened again starts with no selection.
  m.toggle(m.rules().at(0).toMap().value(u"id"_s).toString());
  // The same model is opened a second time. The selection is held in the container, so it would
  // last if open() did not clear it.
  m.open();
  EXPECT_FALSE(m.selecting());
}

// Nothing here sets a current profile. The state is read straight after open(), without a wait,
// because there is nothing to load and the page must not show itself as loading.
TEST_F(RulesWorld, WithoutACurrentProfileTheProfileRulesAreEmptyAtOnce) {
  RulesModel m(services);
  m.open();
  EXPECT_FALSE(m.originLoading());
  EXPECT_TRUE(m.originRules().isEmpty());
}

// The id arrives as text and becomes a number. The order stays unset because the form says nothing
// about a rule's place.
TEST(RuleForm, TheDialogAnswerBecomesARule) {
  const Rule r = RulesModel::FromForm(Form(u"GEOIP"_s, u"CN"_s, u"direct"_s, true, false, u"42"_s));
  EXPECT_EQ(r.id, 42);
  EXPECT_EQ(r.ruleAction, RuleAction::kGeoip);
  EXPECT_EQ(r.RawValue(), "GEOIP,CN,direct,src");
  EXPECT_FALSE(r.order.has_value());
  EXPECT_EQ(RulesModel::FromForm(Form(u"DOMAIN"_s, u"a"_s, u"b"_s)).id, -1);
}

// ---- the page ---------------------------------------------------------------

struct RulesScreen : RulesWorld, PageWindow {
  using PageWindow::Load;
};

TEST_F(RulesScreen, PageListsTheRulesAndTheDialogRefusesEmptyContent) {
  Load(services, "AddedRulesView { anchors.fill: parent }");
  auto& m = *root->Rules().Model();
  ASSERT_TRUE(WaitFor(m, 0));
  EXPECT_TRUE(SpinUntil([&] { return Shown("originRulesHeading"); }, 3s));
  EXPECT_FALSE(Shown("addedRulesHeader"));
  EXPECT_TRUE(Shown("originRulesEmpty"));
  EXPECT_TRUE(Shown("addRuleButton"));

  QObject* page = Named("addedRulesView");
  // An empty QVariant asks for a new rule, so the dialog starts from its defaults. The argument is
  // passed as QVariant because that is how an untyped QML parameter appears to C++.
  ASSERT_TRUE(QMetaObject::invokeMethod(page, "addOrUpdate", Q_ARG(QVariant, QVariant())));
  ASSERT_TRUE(SpinUntil([&] { return Named("ruleDialog") != nullptr; }, 3s));
  QObject* dialog = Named("ruleDialog");
  EXPECT_EQ(dialog->property("type").toString(), u"DOMAIN"_s);
  EXPECT_EQ(dialog->property("targetText").toString(), u"DIRECT"_s);
  EXPECT_FALSE(dialog->property("hasParams").toBool());
  // The content is still empty, so submit() sets the error and leaves the dialog open for another
  // try.
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "submit"));
  EXPECT_EQ(dialog->property("contentError").toString(), T().emptyTip(T().content()));
  EXPECT_TRUE(dialog->property("visible").toBool());

  // Switching the kind to GEOIP brings up the parameters that DOMAIN lacks, and the no-resolve
  // flag set below then reaches the stored text. The target was not touched and stays DIRECT.
  dialog->setProperty("type", u"GEOIP"_s);
  EXPECT_TRUE(dialog->property("hasParams").toBool());
  Named("ruleContentField")->setProperty("text", u"CN"_s);
  dialog->setProperty("noResolve", true);
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "submit"));
  ASSERT_TRUE(WaitFor(m, 1));
  EXPECT_EQ(Raw(m), QStringList{u"GEOIP,CN,DIRECT,no-resolve"_s});
  ASSERT_TRUE(SpinUntil([&] { return Shown("addedRulesHeader") && Shown("rule_0"); }, 3s));

  // Selecting through the model is enough to swap the page's buttons: delete and select-all appear
  // and the add button goes.
  m.toggle(m.rules().at(0).toMap().value(u"id"_s).toString());
  EXPECT_TRUE(SpinUntil([&] { return Shown("deleteRulesButton"); }, 3s));
  EXPECT_TRUE(Shown("selectAllRulesButton"));
  EXPECT_FALSE(Shown("addRuleButton"));
}

}  // namespace
}  // namespace talvane::views::testing
