// The shell's tests run inside a QApplication: the tray and its menus need
// widgets, the window a platform (offscreen).
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include "testsupport/tempdir.hpp"

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // What the run leaves in temporary folders goes with the run's own.
  testsupport::RunTempDir runDir("talvane-app-tests");
  int result;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}
