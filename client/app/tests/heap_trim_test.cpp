// The quiet-time trim: pokes within the quiet spell make one trim, and the
// UI's release runs once before it.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <thread>

#include "client/app/heap_trim.hpp"

namespace talvane::app {
namespace {

// Runs the event loop until done() or the limit; what a busy machine delays
// only makes the wait longer.
template <class Done>
void SpinUntil(Done done, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limit.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(HeapTrim, PokesWithinTheQuietSpellMakeOneTrimAfterOneRelease) {
  struct Case {
    const char* name;
    bool withRelease;
    int pokes;
  } cases[] = {{"no release", false, 3}, {"with release", true, 3}, {"one poke", true, 1}};
  for (const auto& c : cases) {
    HeapTrim trim(std::chrono::milliseconds(200));
    int releases = 0;
    if (c.withRelease) trim.SetRelease([&] { ++releases; });
    // The loop does not run between pokes, so no trim can come in between;
    // each poke starts the spell again.
    QElapsedTimer sinceLast;
    for (int i = 0; i < c.pokes; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
      trim.Poke();
      sinceLast.start();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(trim.Trims(), 0) << c.name << ": not before the quiet spell";
    SpinUntil([&] { return trim.Trims() > 0; }, std::chrono::seconds(20));
    EXPECT_EQ(trim.Trims(), 1) << c.name;
    // A spell counted from the first poke would end 80 ms sooner; the timer
    // is a coarse one (5 %).
    EXPECT_GE(sinceLast.elapsed(), 160) << c.name << ": the spell runs from the last poke";
    // A second trim would follow the first within another spell.
    SpinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(trim.Trims(), 1) << c.name << ": the pokes make one trim";
    EXPECT_EQ(releases, c.withRelease ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace talvane::app
