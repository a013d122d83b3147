// The client's test programs run GoogleTest inside a Qt application, so that
// futures, queued calls and timers work as they do in the client.
#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include "testsupport/tempdir.hpp"

#ifdef TALVANE_GUI_TESTS
#include <QtGui/QGuiApplication>
using TestApplication = QGuiApplication;
#else
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
#ifdef TALVANE_GUI_TESTS
  // Text layout needs a platform, never a screen.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
  // Before Qt reads TMPDIR: whatever the run leaves in temporary folders,
  // the client's own private folder with it, goes with the run's folder.
  testsupport::RunTempDir runDir("talvane-client-tests");
  int result;
  {
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}
