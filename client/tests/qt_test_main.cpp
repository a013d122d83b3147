// The client's test programs run GoogleTest inside a Qt application, so that
// futures, queued calls and timers work as they do in the client.
#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
