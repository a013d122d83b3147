// The window's close on a desktop without a tray (the test's X server runs
// none, as a plain X session or many tiling desktops): with "Minimize on
// exit" on, the window goes to the task bar instead of being hidden where
// nothing could bring it back, the proxy keeps running, and the user is
// told why once.
#include <QtGui/QWindow>
#include <QtWidgets/QSystemTrayIcon>

#include <gtest/gtest.h>

#include "client/e2e/world.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {
namespace {

using NoTray = ProgramTest;

TEST_F(NoTray, CloseMinimisesToTheTaskBarAndSaysSoOnce) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the test's desktop has a tray";
  ASSERT_TRUE(Container().Read(providers::appSettingProvider).minimizeOnExit);
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().initialised() &&
                                  !Container().Read(providers::groupsProvider).empty(); }, 30s))
      << Notice().toStdString();
  Click("quickConnect");
  ASSERT_TRUE(WaitFor([] { return Views().Dashboard().running(); }, 15s)) << Notice().toStdString();

  Click("closeButton");
  ASSERT_TRUE(WaitFor([] { return Notice().contains(QStringLiteral("no system tray")); }, 5s)) << Notice().toStdString();
  Screenshot("no-tray-01-closed");
  EXPECT_TRUE(Window()->isVisible()) << "hidden with nothing to bring it back";
  EXPECT_TRUE(Window()->windowStates() & Qt::WindowMinimized);
  EXPECT_TRUE(Views().Dashboard().running());

  // Back from the task bar, a second close says nothing more.
  Window()->showNormal();
  ASSERT_TRUE(WaitFor([] { return Notice().isEmpty(); }, 10s)) << Notice().toStdString();
  Click("closeButton");
  EXPECT_TRUE(WaitFor([] { return Window()->windowStates() & Qt::WindowMinimized; }, 5s));
  EXPECT_FALSE(WaitFor([] { return !Notice().isEmpty(); }, 1s)) << Notice().toStdString();
  EXPECT_TRUE(Window()->isVisible());
  Window()->showNormal();
  EXPECT_TRUE(Views().Dashboard().running());
}

}  // namespace
}  // namespace talvane::e2e
