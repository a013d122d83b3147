// The quiet-time trim: pokes within the quiet spell make one trim, and the
// UI's release runs once before it.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include "client/app/heap_trim.hpp"

namespace talvane::app {
namespace {

void Spin(std::chrono::milliseconds d) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < d.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(HeapTrim, PokesWithinTheQuietSpellMakeOneTrimAfterOneRelease) {
  struct Case {
    const char* name;
    bool withRelease;
    int pokes;
  } cases[] = {{"no release", false, 3}, {"with release", true, 3}, {"one poke", true, 1}};
  for (const auto& c : cases) {
    HeapTrim trim(std::chrono::milliseconds(50));
    int releases = 0;
    if (c.withRelease) trim.SetRelease([&] { ++releases; });
    for (int i = 0; i < c.pokes; ++i) {
      trim.Poke();
      Spin(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(trim.Trims(), 0) << c.name << ": not before the quiet spell";
    Spin(std::chrono::milliseconds(300));
    EXPECT_EQ(trim.Trims(), 1) << c.name;
    EXPECT_EQ(releases, c.withRelease ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace talvane::app
