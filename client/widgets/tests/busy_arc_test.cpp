#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <cmath>
#include <memory>

#include "client/widgets/busy_arc.hpp"

namespace talvane::widgets {
namespace {

// Degrees between two angles, either way round.
double Apart(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360 - d);
}

// A step drawn every few milliseconds never jumps: where a grow turns into a
// shrink, where a shrink hands over to the next grow and where the turn
// wraps, the arc's ends and the whole move no more than they do elsewhere.
TEST(BusyArc, TheArcMovesWithoutAJump) {
  for (qint64 at : {qint64(1), qint64(700), qint64(1400), qint64(2100), qint64(4200), qint64(4900), qint64(8400)}) {
    SCOPED_TRACE(at);
    const BusyArcPose before = BusyArcAt(at - 1), after = BusyArcAt(at);
    EXPECT_LT(Apart(before.start, after.start), 2);
    EXPECT_LT(Apart(before.start + before.sweep, after.start + after.sweep), 2);
    EXPECT_LT(Apart(before.turn, after.turn), 1);
  }
  for (qint64 ms = 0; ms < 3 * 4200; ms += 7) {
    const BusyArcPose pose = BusyArcAt(ms);
    ASSERT_GE(pose.sweep, 10 - 1e-9) << ms;
    ASSERT_LE(pose.sweep, 300 + 1e-9) << ms;
  }
}

// The clock steps only arcs that run and show in a window: one left hidden
// or stopped would keep the window drawing frames for nothing.
TEST(BusyArc, OnlyARunningShownArcInAWindowIsStepped) {
  QQuickWindow window;
  QQuickItem holder(window.contentItem());
  auto arc = std::make_unique<BusyArc>(&holder);
  const int before = SteppingBusyArcs();
  EXPECT_FALSE(arc->stepping());

  arc->setRunning(true);
  EXPECT_TRUE(arc->stepping());
  EXPECT_EQ(SteppingBusyArcs(), before + 1);

  holder.setVisible(false);
  EXPECT_FALSE(arc->stepping());
  holder.setVisible(true);
  EXPECT_TRUE(arc->stepping());

  arc->setParentItem(nullptr);
  EXPECT_FALSE(arc->stepping());
  arc->setParentItem(&holder);
  EXPECT_TRUE(arc->stepping());

  arc->setRunning(false);
  EXPECT_FALSE(arc->stepping());
  EXPECT_EQ(SteppingBusyArcs(), before);

  arc->setRunning(true);
  arc.reset();
  EXPECT_EQ(SteppingBusyArcs(), before);
}

}  // namespace
}  // namespace talvane::widgets
