// The shell's root as drawn: a message dialog asked for from C++ and the
// pre-release banner. TALVANE_SCREENSHOT_DIR keeps the frames as PNG.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlExpression>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include "client/app/dialogs.hpp"
#include "client/app/managers.hpp"
#include "client/app/shell_bridge.hpp"
#include "client/app/shell_providers.hpp"
#include "client/app/system_action.hpp"
#include "client/app/tests/support.hpp"
#include "client/app/theme_manager.hpp"
#include "client/providers/settings_providers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::app {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The order of the members matters. The theme and the bridge take the container, so it comes
// first; the engine comes after the objects its QML context points to and is therefore destroyed
// before them.
struct Root {
  state::Container c{providers::BuildConfigOverrides(Config{})};
  StatusManager status;
  ThemeManager theme{c};
  ShellBridge bridge{c};
  DialogHost dialogs;
  AppEnv env;
  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;

  // The context properties and the initial properties have to be set before load(), which creates
  // the root object and evaluates its bindings. False means that the QML failed to load, that the
  // root is no window or that the window was not exposed in time.
  bool Load(const QUrl& page = QUrl()) {
    auto* ctx = engine.rootContext();
    ctx->setContextProperty(QStringLiteral("statusManager"), &status);
    ctx->setContextProperty(QStringLiteral("themeManager"), &theme);
    ctx->setContextProperty(QStringLiteral("shell"), &bridge);
    ctx->setContextProperty(QStringLiteral("dialogs"), &dialogs);
    ctx->setContextProperty(QStringLiteral("appEnv"), &env);
    engine.setInitialProperties({{QStringLiteral("pageSource"), page}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Talvane/qml/Main.qml")));
    // load() returns nothing, so a QML error shows only as an empty list of root objects.
    if (engine.rootObjects().isEmpty()) return false;
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (window == nullptr) return false;
    window->show();
    return WaitUntil([&] { return window->isExposed(); });
  }
  // Lets animations end, then grabs the frame (kept when asked to).
  QImage Frame(const char* name) {
    // The condition stays false on purpose, which makes this a plain wait of 400 ms.
    WaitUntil([] { return false; }, 400ms);
    QImage img = window->grabWindow();
    const QString dir = qEnvironmentVariable("TALVANE_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      QDir().mkpath(dir);
      img.save(dir + QStringLiteral("/") + QString::fromLatin1(name) + QStringLiteral(".png"), "PNG");
    }
    return img;
  }
  // Searches the whole object tree under the window by objectName and gives null when there is no
  // match. A dialog's parts may not exist yet right after the request, which is why the tests wait
  // on this before they read a property.
  QObject* Find(const char* name) { return window->findChild<QObject*>(QString::fromLatin1(name)); }
};

TEST(ShellRoot, AMessageDialogShowsTheTextAndConfirmAnswersTrue) {
  Root r;
  ASSERT_TRUE(r.Load());
  auto answer = r.dialogs.ShowMessage("", "The core could not be started: the pipe is in use.");
  ASSERT_TRUE(WaitUntil([&] { return r.Find("messageBody") != nullptr; }, 5s));
  EXPECT_EQ(r.Find("messageBody")->property("text").toString().toStdString(),
            "The core could not be started: the pipe is in use.");
  // The dialog was asked for with an empty title, and the default one stands in.
  EXPECT_EQ(r.Find("messageDialog")->property("title").toString().toStdString(), "Tip");
  r.Frame("message_dialog");
  QObject* confirm = r.Find("messageConfirm");
  ASSERT_NE(confirm, nullptr);
  // Raises the button's signal directly, so neither the pointer nor the button's place on screen
  // plays a part.
  QMetaObject::invokeMethod(confirm, "clicked");
  EXPECT_TRUE(Await(std::move(answer)));
  EXPECT_EQ(r.dialogs.pending(), 0);

  // Cancel answers false.
  auto second = r.dialogs.ShowMessage("Title", "second");
  ASSERT_TRUE(WaitUntil([&] { return r.Find("messageCancel") != nullptr; }, 5s));
  QMetaObject::invokeMethod(r.Find("messageCancel"), "clicked");
  EXPECT_FALSE(Await(std::move(second)));
}

TEST(ShellRoot, AForcedUpdateOffersOnlyTheDownloadAndAnotherCanBeCancelled) {
  Root r;
  ASSERT_TRUE(r.Load());
  auto forced = r.dialogs.ShowUpdate("2.0.0", "Linux", "Faster start-up.\nA new map.", true);
  ASSERT_TRUE(WaitUntil([&] { return r.Find("updateNotes") != nullptr; }, 5s));
  EXPECT_EQ(r.Find("updateNotes")->property("text").toString().toStdString(), "Faster start-up.\nA new map.");
  EXPECT_FALSE(r.Find("updateCancel")->property("visible").toBool());
  // 0 is Popup.NoAutoClose: neither Escape nor a press outside closes a forced update.
  EXPECT_EQ(r.Find("updateDialog")->property("closePolicy").toInt(), 0);
  r.Frame("update_forced");
  QMetaObject::invokeMethod(r.Find("updateGo"), "clicked");
  EXPECT_TRUE(Await(std::move(forced)));

  auto optional = r.dialogs.ShowUpdate("2.0.1", "Linux", "Fixes.", false);
  // The first dialog's hidden cancel button may still be found at this point, so its existence
  // alone proves nothing. The request has to be pending and, in the next wait, the button visible.
  ASSERT_TRUE(WaitUntil([&] { return r.Find("updateCancel") != nullptr && r.dialogs.pending() == 1; }, 5s));
  ASSERT_TRUE(WaitUntil([&] { return r.Find("updateCancel")->property("visible").toBool(); }, 5s));
  r.Frame("update_optional");
  QMetaObject::invokeMethod(r.Find("updateCancel"), "clicked");
  EXPECT_FALSE(Await(std::move(optional)));
}

TEST(ShellRoot, ThePreReleaseBannerShowsOnlyWhileTheFlagIsSet) {
  Root r;
  ASSERT_TRUE(r.Load());
  QObject* banner = r.Find("preBanner");
  ASSERT_NE(banner, nullptr);
  EXPECT_FALSE(banner->property("visible").toBool());
  r.env.SetPreRelease(true);
  // Read with no wait in between: the binding follows the flag's change signal at once.
  EXPECT_TRUE(banner->property("visible").toBool());
  const QImage img = r.Frame("pre_banner");
  // The banner's ribbon is drawn in the top right corner.
  const QColor corner = img.pixelColor(img.width() - 20, 20);
  const QColor plain = img.pixelColor(img.width() / 2, img.height() / 2);
  // Says only that something is drawn 20 pixels in from the corner that differs from the window's
  // middle, not which colour it has.
  EXPECT_NE(corner, plain);
}

TEST(ShellRoot, SearchModeBlocksTheWindowsCloseUntilItEnds) {
  testsupport::TempDir dir("talvane-root-page");
  const std::string file = dir.Join("SearchPage.qml");
  {
    // The inner scope closes the file, and so flushes it, before the engine loads it as a page.
    QFile f(QString::fromStdString(file));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("import QtQuick\nimport Talvane.Widgets\n"
            "CommonScaffold { objectName: \"searchPage\"; title: \"Rules\"\n"
            "  searchState: ({ onSearch: function (t) {}, autoAddSearch: true, query: null }) }\n");
  }
  Root r;
  int hides = 0, exits = 0;
  SystemAction::Deps d;
  // The configuration is saved when the window hides and also when the program exits, so a count
  // in hides means a hide only together with exits still at 0.
  d.saveConfig = [&] { ++hides; };
  d.forceExit = [&] { ++exits; };
  SystemAction system(r.c, std::move(d));
  WindowManager manager(r.c, system, nullptr);
  ASSERT_TRUE(r.Load(QUrl::fromLocalFile(QString::fromStdString(file))));
  // Possible only after Load, which creates the window.
  manager.Attach(r.window);
  QObject* page = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (page = r.Find("searchPage")) != nullptr; }, 5s));

  // In search mode the close button neither hides nor quits.
  ASSERT_TRUE(QMetaObject::invokeMethod(page, "enterSearch"));
  // The block travels from QML to the container; a click before it arrived would be handled as an
  // ordinary close.
  ASSERT_TRUE(WaitUntil([&] { return r.c.Read(backBlockProvider); }, 5s));
  QMetaObject::invokeMethod(r.Find("closeButton"), "clicked");
  // That nothing happens cannot be waited for, so the click gets a fixed 200 ms to show an effect.
  WaitUntil([] { return false; }, 200ms);
  EXPECT_EQ(hides, 0);
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(r.window->isVisible());

  // Once search mode ends the close button hides the window again.
  ASSERT_TRUE(QMetaObject::invokeMethod(page, "handleExitSearching"));
  ASSERT_TRUE(WaitUntil([&] { return !r.c.Read(backBlockProvider); }, 5s));
  QMetaObject::invokeMethod(r.Find("closeButton"), "clicked");
  ASSERT_TRUE(WaitUntil([&] { return hides == 1; }, 5s));
  EXPECT_EQ(exits, 0);

  // A back request that nothing on screen takes is the same action.
  r.window->show();
  QQmlExpression back(qmlContext(page), page, QStringLiteral("ShellState.backOrExit()"));
  back.evaluate();
  // evaluate() does not throw. Without this check a misspelt name in the expression would show up
  // only as a timeout below.
  ASSERT_FALSE(back.hasError()) << back.error().toString().toStdString();
  ASSERT_TRUE(WaitUntil([&] { return hides == 2; }, 5s));
}

}  // namespace
}  // namespace talvane::app
