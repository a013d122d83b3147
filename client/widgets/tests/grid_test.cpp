/*
 * Checks the layout arithmetic of the grid, the pop-up menu and the reorderable grid on plain
 * numbers, without showing an item. GetGridOrigin picks a place from one offset per column, and
 * the PlaceGrid tests follow whole lists of cells through such choices. SkylineSlots has to reach
 * the same places from item sizes alone, so one test feeds it the sizes that PlaceGrid produced.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "client/widgets/grid.hpp"
#include "client/widgets/popup.hpp"
#include "client/widgets/super_grid.hpp"

namespace talvane::widgets {
namespace {

GridParentData Cells(std::optional<int> cross, std::optional<int> main) { return {cross, main, {}}; }

TEST(GridOrigin, LowestFreePlaceLeftmostFirst) {
  struct Case {
    const char* name;
    std::vector<double> offsets;
    int span;
    int index;
    double top;
  };
  // An item spanning several columns rests on the tallest of them. In {0, 50, 0, 60} with span 2
  // the pairs rest at 50, 50 and 60, and the leftmost 50 wins. In the last row the pair at the
  // right would rest at 10, but that is just half a pixel below 10.5, so the left pair keeps the
  // place.
  const Case cases[] = {
      {"empty columns", {0, 0, 0, 0}, 1, 0, 0},
      {"lowest column", {100, 100, 0, 100}, 1, 2, 0},
      {"a fraction lower does not count", {10.5, 10}, 1, 0, 10.5},
      {"over a pixel lower counts", {10.5, 9.4}, 1, 1, 9.4},
      {"no straddling of a taller column", {0, 50, 0, 0}, 2, 2, 0},
      {"rises to the taller column when no pair is free", {0, 50, 0, 60}, 2, 0, 50},
      {"whole width", {0, 30, 10, 20}, 4, 0, 30},
      {"usable within the tolerance", {0, 10.5, 10, 10}, 2, 0, 10.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GridOrigin o = GetGridOrigin(c.offsets, c.span);
    EXPECT_EQ(o.crossAxisIndex, c.index);
    EXPECT_DOUBLE_EQ(o.mainAxisOffset, c.top);
  }
}

TEST(GridPlacement, MixedSpansPackLikeAWall) {
  // 4 columns, width 392, spacing 8: stride 100.
  const GridMetrics m{392, 4, 8, 8};
  const auto p = PlaceGrid(m, {Cells(2, 1), Cells(1, 2), Cells(1, 1), Cells(2, 1)}, [](int, double) {
    ADD_FAILURE() << "fixed cells are not measured";
    return 0.0;
  });
  // A span of n columns is n * 100 - 8 wide, so two columns give 192. After three items the
  // columns are next free at 100, 100, 200 and 100; the last item needs two neighbours and so goes
  // back to the left edge at 100.
  ASSERT_EQ(p.rects.size(), 4u);
  EXPECT_EQ(p.rects[0], QRectF(0, 0, 192, 92));
  EXPECT_EQ(p.rects[1], QRectF(200, 0, 92, 192));
  EXPECT_EQ(p.rects[2], QRectF(300, 0, 92, 92));
  EXPECT_EQ(p.rects[3], QRectF(0, 100, 192, 92));
  EXPECT_DOUBLE_EQ(p.wantedHeight, 192);
}

TEST(GridPlacement, SpansAndNaturalHeights) {
  const GridMetrics m{392, 4, 8, 8};
  std::vector<double> measuredWidths;
  // Natural heights depend on the width they are laid out at.
  const auto p = PlaceGrid(m, {Cells(9, std::nullopt), Cells(std::nullopt, std::nullopt), Cells(2, 1)},
                           [&](int i, double w) {
                             // Recording the widths shows which cells are measured and how often:
                             // the two without a main-axis count, once each, at their final width.
                             measuredWidths.push_back(w);
                             return i == 0 ? 40.0 : 55.0;
                           });
  // Too many columns: the whole width. No counts: one column, own height.
  EXPECT_EQ(p.rects[0], QRectF(0, 0, 392, 40));
  EXPECT_EQ(p.rects[1], QRectF(0, 48, 92, 55));
  // Column 0 is taken down to 103 by the measured cell, while columns 1 to 3 are free from 48, so
  // the pair starting at column 1 is the lowest. It ends at 48 + 92 = 140, the wanted height.
  EXPECT_EQ(p.rects[2], QRectF(100, 48, 192, 92));
  EXPECT_EQ(measuredWidths, (std::vector<double>{392, 92}));
  EXPECT_DOUBLE_EQ(p.wantedHeight, 140);
}

TEST(GridPlacement, EmptyGridWantsMinusTheSpacing) {
  // The height is the lowest free offset less one spacing, here 0 - 8. The third metric is the one
  // taken off: with 0 there, the next case gives 0 although the fourth is still 8.
  EXPECT_DOUBLE_EQ(PlaceGrid({300, 3, 8, 8}, {}, {}).wantedHeight, -8);
  EXPECT_DOUBLE_EQ(PlaceGrid({300, 3, 0, 8}, {}, {}).wantedHeight, 0);
}

TEST(GridParentData, TextForm) {
  EXPECT_EQ(Cells(2, 1).ToString(), "crossAxisCellCount=2; mainAxisCellCount=1;");
  EXPECT_EQ(Cells(std::nullopt, std::nullopt).ToString(), "crossAxisCellCount=null; mainAxisCellCount=null;");
}

TEST(PopupPlacement, StaysInsideTheWindowWithoutFlipping) {
  struct Case {
    const char* name;
    QPointF anchor;
    QSizeF menu, window;
    QPointF at;
  };
  // Away from the edges the menu lands 182 left of the anchor and 8 above it: 900 - 182 = 718. At
  // the right and bottom a margin of 16 is kept, as in 1000 - 230 - 16 = 754, while at the left
  // and top it may touch 0. When both limits clash, 0 wins.
  const Case cases[] = {
      {"to the left of the anchor", {900, 10}, {230, 220}, {1000, 700}, {718, 2}},
      {"pushed in at the left edge", {100, 10}, {230, 220}, {1000, 700}, {0, 2}},
      {"pushed up from the bottom", {500, 650}, {230, 220}, {1000, 700}, {318, 464}},
      {"pushed in from the right edge", {990, 10}, {230, 220}, {1000, 700}, {754, 2}},
      {"not above the top", {500, 0}, {230, 220}, {1000, 700}, {318, 0}},
      {"too wide and too high start at 0", {500, 300}, {990, 690}, {1000, 700}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PopupPlacement::place(PopupPlacement::anchorPoint(c.anchor), c.menu, c.window), c.at);
  }
}

TEST(SuperGridSlots, MatchTheGridsOwnPlacesForEveryOrder) {
  // Measured sizes of fixed-cell items in a 4-column grid of stride 100:
  // the slide targets are where the grid itself would put that order.
  const GridMetrics m{392, 4, 8, 8};
  const std::vector<std::vector<GridParentData>> layouts = {
      {Cells(1, 1), Cells(1, 1), Cells(1, 1), Cells(1, 1)},
      {Cells(1, 1), Cells(1, 1), Cells(2, 1)},
      {Cells(2, 1), Cells(1, 2), Cells(1, 1), Cells(2, 1)},
      {Cells(1, 2), Cells(3, 1), Cells(4, 1), Cells(1, 1), Cells(2, 2), Cells(1, 1)},
      {Cells(4, 1), Cells(1, 3), Cells(2, 1), Cells(1, 1), Cells(1, 1), Cells(2, 1)},
  };
  for (size_t l = 0; l < layouts.size(); ++l) {
    SCOPED_TRACE(l);
    // The empty measuring callback is fine because every cell in these layouts has a fixed
    // main-axis count.
    const auto p = PlaceGrid(m, layouts[l], {});
    std::vector<QSizeF> sizes;
    for (const auto& r : p.rects) sizes.push_back(r.size());
    const auto places = SkylineSlots(sizes, {392, p.wantedHeight}, 8, 8);
    ASSERT_EQ(places.size(), p.rects.size());
    for (size_t i = 0; i < places.size(); ++i) EXPECT_EQ(places[i], p.rects[i].topLeft()) << "item " << i;
  }
}

TEST(SuperGridSlots, AWideItemMovedBehindTwoNarrowOnes) {
  // A (two columns), B, C in one row; dragged over C the order is B, C, A.
  const auto places = SkylineSlots({{92, 92}, {92, 92}, {192, 92}}, {392, 92}, 8, 8);
  // The wide item ends at 200 + 192 = 392, exactly the grid's width, so it still fits in the first
  // row.
  EXPECT_EQ(places, (std::vector<QPointF>{{0, 0}, {100, 0}, {200, 0}}));
  // Wider than the grid: no place.
  EXPECT_TRUE(std::isinf(GetNextOffset({{392, 0}}, {400, 10}, 392).y()));
}

TEST(SuperGridOrder, MovesTheDraggedEntry) {
  const std::vector<int> start{0, 1, 2, 3};
  // The target index counts in the list after the entry has been taken out: without 0 the list is
  // 1, 2, 3, and index 2 lies between 2 and 3.
  const auto over3 = MoveInOrder(start, 0, 2);
  EXPECT_EQ(over3, (std::vector<int>{1, 2, 0, 3}));
  // Back over the second item, which now stands first.
  EXPECT_EQ(MoveInOrder(over3, 2, 0), start);
  EXPECT_EQ(MoveInOrder(start, 3, 1), (std::vector<int>{0, 3, 1, 2}));
  EXPECT_EQ(MoveInOrder(start, 2, 2), start);
  // A source index past the end leaves the order unchanged.
  EXPECT_EQ(MoveInOrder(start, 5, 0), start);
}

TEST(SuperGridFlyIn, SpringSettlesAtItsFirstOvershoot) {
  const DampedSpring spring;
  EXPECT_DOUBLE_EQ(spring.Value(0), 0);
  EXPECT_DOUBLE_EQ(spring.Velocity(0), 0);
  // Underdamped (ratio 0.5): the first peak is at pi / (10 * sqrt(0.75)),
  // e^(-5 t) past the end; there it is near enough and still enough.
  const double peak = M_PI / (10 * std::sqrt(0.75));
  EXPECT_NEAR(spring.Value(peak), 1 + std::exp(-5 * peak), 1e-12);
  EXPECT_NEAR(spring.Velocity(peak), 0, 1e-12);
  const double done = SuperGridLayout::flyInDuration();
  // The peak is at about 0.363, where the value is about 1.163 and the velocity is zero.
  EXPECT_NEAR(done, peak, 0.002);
  // Velocity is the derivative of the value, for every damping regime.
  for (const DampedSpring s : {DampedSpring{}, DampedSpring{1, 100, 20}, DampedSpring{1, 100, 30}}) {
    for (double t : {0.05, 0.2, 0.6}) {
      const double numeric = (s.Value(t + 1e-6) - s.Value(t - 1e-6)) / 2e-6;
      EXPECT_NEAR(s.Velocity(t), numeric, 1e-4) << s.damping << " at " << t;
    }
    // Damping 30 is the slowest of the three to settle, with a decay rate of 15 - sqrt(125), about
    // 3.8, so by t = 10 hardly anything is left.
    EXPECT_NEAR(s.Value(10), 1, 1e-6);
  }
}

}  // namespace
}  // namespace talvane::widgets
