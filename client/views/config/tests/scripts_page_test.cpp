// Override scripts and the code editor: saving (with the name question and
// name conflicts), applying to the subscription profile and the re-apply
// when it is current, deleting, the find helpers and the pages offscreen.
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QSignalSpy>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/providers/runtime_providers.hpp"

#include "client/common/app_path.hpp"
#include "client/database/database.hpp"
#include "client/database/holders.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/script_ext.hpp"
#include "client/views/config/scripts_model.hpp"
#include "client/views/config/tests/page_window.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/views.hpp"

using namespace Qt::Literals::StringLiterals;

namespace talvane::views::testing {
namespace {

using config::ScriptsModel;

// Checks override scripts from the find helpers up to mouse clicks in an offscreen window.
// ScriptsWorld joins a database, a container, fake actions and hand-driven timers into one set of
// services; a test saves through ScriptsModel, waits for the list, and then reads rows, messages
// or the subscription profile. ScriptsScreen puts the loaded QML on top of the same world. Two
// kinds of time are in play: Spin and SpinUntil let the event loop run, while timers.Advance moves
// the quiet period that comes before a rebuild.
TEST(EditorFind, MatchesCounterAndWrapping) {
  const QString text = u"const Main = main(config); // MAIN"_s;
  struct Case {
    QString needle;
    bool caseSensitive, regex;
    size_t count;
  } cases[] = {
      {u"main"_s, false, false, 3}, {u"main"_s, true, false, 1},   {u"M[a-z]+"_s, true, true, 1},
      {u"m\\w+"_s, false, true, 3}, {u""_s, false, false, 0},      {u"("_s, false, true, 0},  // a bad expression
      {u"("_s, false, false, 1},    {u"nothing"_s, false, false, 0},
  };
  // The text holds Main, main and MAIN: three hits without case, one with it. "M[a-z]+" with case
  // finds Main but not MAIN, whose second letter is a capital. "(" is an ordinary character in a
  // plain search and yields no hits as a broken expression.
  for (const auto& k : cases)
    EXPECT_EQ(config::FindMatches(text, k.needle, k.caseSensitive, k.regex).size(), k.count) << k.needle.toStdString();
  EXPECT_EQ(config::FindMatches(u"aaa"_s, u"a"_s, true, false).size(), 3u);
  // The index counts from zero and the display from one, so index 2 of 12 reads 3/12. No matches
  // is the pair -1 and 0.
  EXPECT_EQ(config::MatchCounter(-1, 0), T().none());
  EXPECT_EQ(config::MatchCounter(2, 12), u"3/12"_s);
  // Stepping wraps at both ends: forward from 11 of 12 gives 0, back from 0 gives 11. With no
  // matches the index stays -1, which also keeps the wrap from dividing by a count of zero.
  EXPECT_EQ(config::StepMatch(11, 12, true), 0);
  EXPECT_EQ(config::StepMatch(0, 12, false), 11);
  EXPECT_EQ(config::StepMatch(-1, 0, true), -1);
}

struct ScriptsWorld : ::testing::Test {
  ScriptsWorld() {
    services = LocalServices(c, actions, &timers);
    services.db = &db;
  }
  // Waits for loaded data as well as the count, since a list not read yet may also be empty. A
  // rename or an applied script leaves the count alone and has to be awaited through the row
  // itself.
  bool WaitFor(ScriptsModel& m, int n) {
    return SpinUntil([&] { return m.Store()->state().kind == db::AsyncList<Script>::Kind::kData && m.scripts().size() == n; },
                     5s);
  }
  QVariantMap At(ScriptsModel& m, int i) { return m.scripts().at(i).toMap(); }
  // Reads the container afresh on each call, so a result kept from before a change is stale. If
  // there is no subscription profile yet, a default Profile comes back and its fields can still be
  // read.
  Profile Sub() {
    for (const auto& p : c.Read(providers::profilesProvider))
      if (p.id == kSubscriptionProfileId) return p;
    return {};
  }

  // The database file lies inside home, so home is made first and destroyed last. actions is built
  // on c and needs it declared earlier.
  testsupport::TempDir home{"views-scripts"};
  db::Database db{home.Join("database.sqlite")};
  state::Container c;
  FakeActions actions{c};
  FakeTimers timers;
  ViewServices services;
};

// save() takes title, text and id and answers with a word: "saved", "exists", or "needName" when
// the title is empty. In the last case finishSave() completes the job with the name, or drops it
// when the name is empty.
TEST_F(ScriptsWorld, SavingAsksForANameAndRefusesTakenNames) {
  ScriptsModel m(services);
  m.open();
  ASSERT_TRUE(WaitFor(m, 0));
  // An empty id means a new script: the template as text and no title.
  const QVariantMap fresh = m.editorFor(QString());
  EXPECT_EQ(fresh.value(u"text"_s).toString(), u"const main = (config) => {\n  return config;\n}"_s);
  EXPECT_EQ(fresh.value(u"title"_s).toString(), QString());

  QSignalSpy saved(&m, &ScriptsModel::saved);
  // No title: the name is asked for; cancelling stores nothing.
  EXPECT_EQ(m.save(QString(), u"const main = c => c;"_s, QString()), u"needName"_s);
  EXPECT_EQ(m.nameError(QString()), T().emptyTip(T().name()));
  EXPECT_EQ(m.finishSave(QString()), u"cancelled"_s);
  EXPECT_EQ(saved.count(), 0);
  // A write that should not happen cannot be waited for, so the loop runs for a short while before
  // the list is checked.
  Spin(50ms);
  EXPECT_EQ(m.scripts().size(), 0);

  EXPECT_EQ(m.save(QString(), u"const main = c => c;"_s, QString()), u"needName"_s);
  // The text came with save() and the name comes now; the stored script must carry both.
  EXPECT_EQ(m.finishSave(u"first"_s), u"saved"_s);
  ASSERT_TRUE(WaitFor(m, 1));
  EXPECT_EQ(saved.count(), 1);
  const QString firstId = At(m, 0).value(u"id"_s).toString();
  EXPECT_EQ(m.editorFor(firstId).value(u"text"_s).toString(), u"const main = c => c;"_s);
  EXPECT_EQ(m.editorFor(firstId).value(u"title"_s).toString(), u"first"_s);

  // A second script under the same name is refused with the message.
  QSignalSpy messages(&m, &ScriptsModel::message);
  // The empty id makes this a new script, so the name "first" belongs to another one. With that
  // script's own id the same title is accepted further down.
  EXPECT_EQ(m.save(u"first"_s, u"x"_s, QString()), u"exists"_s);
  ASSERT_EQ(messages.count(), 1);
  EXPECT_EQ(messages.at(0).at(0).toString(), T().existsTip(T().name()));
  // The name dialog applies the same rule through nameError(), so a taken name gets the same text
  // there as in the message.
  EXPECT_EQ(m.nameError(u"first"_s), T().existsTip(T().name()));
  Spin(50ms);
  EXPECT_EQ(m.scripts().size(), 1);

  // Keeping its own name is allowed; the text is written.
  EXPECT_EQ(m.save(u"first"_s, u"const main = c => ({...c});"_s, firstId), u"saved"_s);
  EXPECT_EQ(m.editorFor(firstId).value(u"text"_s).toString(), u"const main = c => ({...c});"_s);
  EXPECT_EQ(m.save(u"renamed"_s, u"y"_s, firstId), u"saved"_s);
  // The rename keeps the count at one, so the label is what tells that the list has been read
  // again.
  ASSERT_TRUE(SpinUntil([&] { return At(m, 0).value(u"label"_s).toString() == u"renamed"_s; }, 5s));
  EXPECT_EQ(m.scripts().size(), 1);

  // A missing file opens with the template.
  Script s;
  // The id alone is enough for ScriptPath, so the file does not follow the label and a rename
  // leaves it where it is.
  s.id = firstId.toLongLong();
  std::filesystem::remove(ScriptPath(s));
  EXPECT_EQ(m.editorFor(firstId).value(u"text"_s).toString(), QString::fromUtf8(config::kNewScriptTemplate));
}

TEST_F(ScriptsWorld, ApplyingAndRemovingFollowTheSubscriptionProfile) {
  ScriptsModel m(services);
  m.open();
  m.save(u"a"_s, u"const main = c => c;"_s, QString());
  m.save(u"b"_s, u"const main = c => c;"_s, QString());
  ASSERT_TRUE(WaitFor(m, 2));
  // The ids are taken by their place in the list, which is how the checks on "applied" address
  // them later.
  const QString a = At(m, 0).value(u"id"_s).toString(), b = At(m, 1).value(u"id"_s).toString();

  // Not current: the profile is written (the default record), no apply.
  QSignalSpy messages(&m, &ScriptsModel::message);
  m.apply(a);
  // apply() finishes later than the call; its message marks the point from which the profile can
  // be read.
  ASSERT_TRUE(SpinUntil([&] { return messages.count() == 1; }, 3s));
  EXPECT_EQ(messages.at(0).at(0).toString(), T().scriptAppliedToSubscription());
  EXPECT_EQ(Sub().overwriteType, OverwriteType::kScript);
  EXPECT_EQ(Sub().scriptId, a.toLongLong());
  // No subscription profile existed before this apply, so the value comes from the default record:
  // 86400 seconds, one day.
  EXPECT_EQ(Sub().autoUpdateDuration, std::chrono::seconds(86400));
  // A changed profile reloads the list: read it once it is back.
  ASSERT_TRUE(SpinUntil([&] { return m.scripts().size() == 2 && At(m, 0).value(u"applied"_s).toBool(); }, 5s));
  EXPECT_FALSE(At(m, 1).value(u"applied"_s).toBool());

  // Current: the configuration is built again after the quiet period.
  actions.SetCurrentProfileId(kSubscriptionProfileId);
  // Lets the quiet period run out for whatever the switch of profile set going, so that the count
  // taken next starts from rest.
  timers.Advance(2s);
  const int before = actions.applies;
  m.apply(b);
  ASSERT_TRUE(SpinUntil([&] { return messages.count() == 2; }, 3s));
  // The message comes before the rebuild: nothing has been applied until the timers move on.
  EXPECT_EQ(actions.applies, before);
  timers.Advance(1s);
  // The timer has fired by now; the short spin lets work that it queued on the event loop run.
  Spin(20ms);
  EXPECT_EQ(actions.applies, before + 1);
  ASSERT_TRUE(SpinUntil([&] { return m.scripts().size() == 2 && At(m, 1).value(u"applied"_s).toBool(); }, 5s));
  EXPECT_FALSE(At(m, 0).value(u"applied"_s).toBool());
  EXPECT_TRUE(At(m, 1).value(u"applied"_s).toBool());

  m.removeApplication();
  ASSERT_TRUE(SpinUntil([&] { return messages.count() == 3; }, 3s));
  EXPECT_EQ(messages.at(2).at(0).toString(), T().scriptRemovedFromSubscription());
  // Removal puts the profile back to the standard type and clears the script id. The profile is
  // still current, so this too costs one rebuild, the second since the count was taken.
  EXPECT_EQ(Sub().overwriteType, OverwriteType::kStandard);
  EXPECT_FALSE(Sub().scriptId.has_value());
  timers.Advance(1s);
  Spin(20ms);
  EXPECT_EQ(actions.applies, before + 2);

  // Removing again when nothing is applied does nothing visible.
  m.removeApplication();
  // A wrong fourth message would need the event loop to arrive, hence the spin before counting.
  Spin(50ms);
  EXPECT_EQ(messages.count(), 3);
}

// The model goes with its page: a script applied just before the page
// went is still built into the current configuration after the quiet period.
TEST_F(ScriptsWorld, ARebuildAskedForJustBeforeThePageWentStillRuns) {
  actions.SetCurrentProfileId(kSubscriptionProfileId);
  timers.Advance(2s);
  // Held by pointer so that the model can be destroyed in the middle of the test while the timers
  // and actions live on.
  auto m = std::make_unique<ScriptsModel>(services);
  m->open();
  m->save(u"a"_s, u"const main = c => c;"_s, QString());
  ASSERT_TRUE(WaitFor(*m, 1));
  QSignalSpy messages(m.get(), &ScriptsModel::message);
  const int before = actions.applies;
  m->apply(At(*m, 0).value(u"id"_s).toString());
  ASSERT_TRUE(SpinUntil([&] { return messages.count() == 1; }, 3s));
  // The rebuild must still be pending here; had it already run, destroying the model would prove
  // nothing.
  EXPECT_EQ(actions.applies, before);
  // Ends the model inside the quiet period. The pending rebuild must not be owned by the model or
  // use it afterwards.
  m.reset();
  timers.Advance(1s);
  EXPECT_TRUE(SpinUntil([&] { return actions.applies == before + 1; }, 3s)) << "the rebuild went with the page";
}

TEST_F(ScriptsWorld, SelectionAndDeleteLeaveTheProfileAlone) {
  ScriptsModel m(services);
  m.open();
  m.save(u"a"_s, u"x"_s, QString());
  ASSERT_TRUE(WaitFor(m, 1));
  const QString a = At(m, 0).value(u"id"_s).toString();
  m.apply(a);
  ASSERT_TRUE(SpinUntil([&] { return Sub().scriptId.has_value(); }, 3s));

  m.select(a);
  m.select(a);  // tapping the selected one keeps it
  EXPECT_EQ(m.selectedId(), a);
  // The selection is the view's selected item in the shared state.
  EXPECT_EQ(services.container->Read(providers::selectedItemProvider("scripts")), Json(a.toLongLong()));
  EXPECT_FALSE(m.back());
  EXPECT_EQ(m.selectedId(), QString());
  EXPECT_TRUE(m.back());

  Script s;
  s.id = a.toLongLong();
  // Confirms the file is there first, so that its absence after the delete means something.
  ASSERT_TRUE(std::filesystem::exists(ScriptPath(s)));
  m.select(a);
  m.deleteScript(a);
  // Deleting the selected script clears the selection at once, before the list comes back.
  EXPECT_EQ(m.selectedId(), QString());
  ASSERT_TRUE(WaitFor(m, 0));
  EXPECT_FALSE(std::filesystem::exists(ScriptPath(s)));
  // The profile goes on naming the deleted script. Code that reads scriptId therefore has to
  // expect an id with no script behind it.
  EXPECT_EQ(Sub().scriptId, a.toLongLong());
}

// ---- the pages ---------------------------------------------------------------

struct ScriptsScreen : ScriptsWorld, PageWindow {
  using PageWindow::Load;
};

TEST_F(ScriptsScreen, EmptyPageThenTheEditorSavesANewScript) {
  Load(services, "ScriptsView { anchors.fill: parent }");
  auto& m = *root->Scripts().Model();
  ASSERT_TRUE(WaitFor(m, 0));
  Spin(30ms);
  EXPECT_TRUE(Shown("scriptsEmpty"));
  EXPECT_TRUE(Shown("addScriptButton"));
  EXPECT_FALSE(Shown("editScriptButton"));

  QObject* page = Named("scriptsView");
  // The empty string asks the page for a new script.
  ASSERT_TRUE(QMetaObject::invokeMethod(page, "toEditor", Q_ARG(QVariant, QString())));
  ASSERT_TRUE(SpinUntil([&] { return Named("editorPage") != nullptr; }, 3s));
  QObject* editor = Named("editorPage");
  // Saving is off as long as the text is still the one the editor started with.
  EXPECT_FALSE(Named("editorSaveButton")->property("enabled").toBool());
  EXPECT_EQ(editor->property("text").toString(), QString::fromUtf8(config::kNewScriptTemplate));
  // Closing at once asks nothing.
  QVariant answer;
  // editorPop() answers whether the editor may close, given the title and text. Untyped QML
  // functions take and return QVariant, so the arguments and the answer are wrapped as such.
  ASSERT_TRUE(QMetaObject::invokeMethod(page, "editorPop", Q_RETURN_ARG(QVariant, answer),
                                        Q_ARG(QVariant, QString()), Q_ARG(QVariant, editor->property("text"))));
  EXPECT_TRUE(answer.toBool());

  // The text is set on the inner area, as typing would do, so that the editor's own change
  // tracking has to notice it.
  Named("editorArea")->setProperty("text", u"const main = c => c;"_s);
  EXPECT_TRUE(Named("editorSaveButton")->property("enabled").toBool());
  // With a title in place, save() has no name to ask for and the editor closes by itself once the
  // script is stored.
  Named("editorTitleField")->setProperty("text", u"mine"_s);
  ASSERT_TRUE(QMetaObject::invokeMethod(editor, "save"));
  ASSERT_TRUE(WaitFor(m, 1));
  ASSERT_TRUE(SpinUntil([&] { return Named("editorPage") == nullptr; }, 3s));
  EXPECT_TRUE(SpinUntil([&] { return Shown("script_0") && Shown("applyButton"); }, 3s));
}

TEST_F(ScriptsScreen, EditorFindUndoAndTheImportTakenBackByUndo) {
  // The doubled backslash leaves an escape for QML to read, so the text has two lines and "main"
  // occurs in it three times.
  Load(services, "EditorPage { anchors.fill: parent; model: Views.page(\"scripts\").make(); initialTitle: \"t\"; initialText: \"main main\\nother main\" }");
  QObject* editor = Named("editorPage");
  ASSERT_NE(editor, nullptr);
  EXPECT_FALSE(editor->property("changed").toBool());
  ASSERT_TRUE(QMetaObject::invokeMethod(editor, "openFind"));
  Named("findField")->setProperty("text", u"main"_s);
  EXPECT_EQ(Named("findCounter")->property("text").toString(), u"1/3"_s);
  // Stepping back from the first match wraps to the last, so 1/3 becomes 3/3.
  ASSERT_TRUE(QMetaObject::invokeMethod(editor, "step", Q_ARG(QVariant, false)));
  EXPECT_EQ(Named("findCounter")->property("text").toString(), u"3/3"_s);
  Named("findField")->setProperty("text", u"absent"_s);
  EXPECT_EQ(Named("findCounter")->property("text").toString(), T().none());
  EXPECT_FALSE(Named("findNext")->property("enabled").toBool());
  ASSERT_TRUE(QMetaObject::invokeMethod(editor, "closeFind"));
  EXPECT_FALSE(Shown("findBar"));

  QObject* area = Named("editorArea");
  // Replacing the whole text is one step on the undo stack, so a single undo brings back the two
  // original lines.
  ASSERT_TRUE(QMetaObject::invokeMethod(editor, "replaceAll", Q_ARG(QVariant, u"imported"_s)));
  EXPECT_EQ(area->property("text").toString(), u"imported"_s);
  EXPECT_TRUE(editor->property("changed").toBool());
  ASSERT_TRUE(QMetaObject::invokeMethod(area, "undo"));
  EXPECT_EQ(area->property("text").toString(), u"main main\nother main"_s);
  EXPECT_EQ(root->Scripts().Model()->urlError(u"HTTP://x"_s), T().urlTip(T().value()));
  EXPECT_EQ(root->Scripts().Model()->urlError(u"https://x"_s), QString());
}

// The three-dot menu: Undo and Redo follow the editor at each opening, the
// imports sit in a sub-menu, and choosing one closes the menu first.
TEST_F(ScriptsScreen, EditorMenuEntriesAndTheImportSubMenu) {
  Load(services, "EditorPage { anchors.fill: parent; model: Views.page(\"scripts\").make(); initialTitle: \"t\"; initialText: \"first\" }");
  ASSERT_NE(Named("editorPage"), nullptr);
  // Mouse clicks need a window that is exposed, so this wait has to come before the first one.
  ASSERT_TRUE(SpinUntil([&] { return window->isExposed(); }, 3s));
  auto openMenu = [&] {
    Click(window, Named("editorMenuButton"));
    return SpinUntil([&] { return Named("editorMenuCard") != nullptr; }, 3s);
  };
  auto closed = [&] { return !Named("editorMenu")->property("isOpen").toBool(); };
  ASSERT_TRUE(openMenu());
  QObject* card = Named("editorMenuCard");
  // The search is limited to one item because the menu and its sub-menu use the same names: both
  // have a popupItem0.
  auto within = [](QObject* o, const QString& name) {
    return qobject_cast<QQuickItem*>(FindNamed(qobject_cast<QQuickItem*>(o), name));
  };
  // Looks in whatever card points to at the time of the call, so card has to be fetched again
  // after each opening.
  auto entry = [&](const char* name) { return within(card, QLatin1String(name)); };
  ASSERT_NE(entry("popupItem3"), nullptr);
  EXPECT_EQ(entry("popupItem0")->property("text").toString(), T().search());
  EXPECT_TRUE(entry("popupItem0")->isEnabled());
  // Nothing has been edited yet, so both Undo and Redo are off.
  EXPECT_FALSE(entry("popupItem1")->isEnabled());
  EXPECT_FALSE(entry("popupItem2")->isEnabled());
  EXPECT_EQ(entry("popupItem3")->property("text").toString(), T().externalFetch());
  ASSERT_TRUE(QMetaObject::invokeMethod(Named("editorMenu"), "close"));
  ASSERT_TRUE(SpinUntil(closed, 3s));

  QObject* area = Named("editorArea");
  ASSERT_TRUE(QMetaObject::invokeMethod(Named("editorPage"), "replaceAll", Q_ARG(QVariant, u"second"_s)));
  ASSERT_TRUE(openMenu());
  card = Named("editorMenuCard");
  // replaceAll() left a step to undo, and the reopened menu shows it.
  ASSERT_TRUE(entry("popupItem1")->isEnabled());
  // Gives the menu time to settle, so that the click lands where the entry comes to rest.
  Spin(300ms);
  Click(window, entry("popupItem1"));
  EXPECT_TRUE(SpinUntil(closed, 3s));
  EXPECT_EQ(area->property("text").toString(), u"first"_s);

  ASSERT_TRUE(openMenu());
  card = Named("editorMenuCard");
  Spin(300ms);
  Click(window, entry("popupItem3"));
  QQuickItem* sub = nullptr;
  // The sub-menu and its first entry may appear at different moments. sub is set inside the
  // condition and tested before it is searched.
  ASSERT_TRUE(SpinUntil([&] { return (sub = within(card, u"popupSubMenu"_s)) && within(sub, u"popupItem0"_s); }, 3s));
  Spin(400ms);
  QQuickItem* url = within(sub, u"popupItem0"_s);
  EXPECT_EQ(url->property("text").toString(), T().importUrl());
  Click(window, url);
  EXPECT_TRUE(SpinUntil(closed, 3s));
  // Then the address is asked for.
  EXPECT_TRUE(SpinUntil([&] { return Named("dialogBox") != nullptr; }, 3s));
}

}  // namespace
}  // namespace talvane::views::testing
