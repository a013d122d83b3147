/*
 * Places children in columns, each at the lowest spot wide enough for it. PlaceGrid does the
 * arithmetic over a list of column bottoms and asks GetGridOrigin for a child's place. RenderGrid
 * collects its children, feeds their cell counts and measured heights to PlaceGrid and applies the
 * result in its polish step; changes to children, spacing, width or visibility request that step.
 * The `layingOut_` flag keeps the height changes made during a pass from requesting another.
 */
#include "client/widgets/grid.hpp"

#include <algorithm>
#include <cmath>

namespace talvane::widgets {

namespace {

bool SameHeight(double a, double b) { return std::abs(a - b) < kGridTolerance; }

QString CountText(const std::optional<int>& v) { return v ? QString::number(*v) : QStringLiteral("null"); }

}  // namespace

QString GridParentData::ToString() const {
  return QStringLiteral("crossAxisCellCount=%1; mainAxisCellCount=%2;")
      .arg(CountText(crossAxisCellCount), CountText(mainAxisCellCount));
}

// Takes the column bottoms as candidate heights and looks from the left for `span` neighbours that
// end at or above one. With bottoms 100, 0, 50 and span 2, height 100 fits at column 0, height 0
// fits nowhere and 50 fits at column 1, so the result is column 1 at 50. With more span than
// columns the infinite default comes back.
GridOrigin GetGridOrigin(const std::vector<double>& columnOffsets, int span) {
  GridOrigin best;
  const int n = static_cast<int>(columnOffsets.size());
  for (int i = 0; i < n; ++i) {
    const double h = columnOffsets[i];
    if (h > best.mainAxisOffset || SameHeight(h, best.mainAxisOffset)) continue;
    int start = 0, length = 0;
    // Ends early once the columns left are too few to complete the run.
    for (int j = 0; j < n && n - j >= span - length; ++j) {
      const double c = columnOffsets[j];
      if (c < h || SameHeight(c, h)) {
        if (++length == span) {
          best = {start, h};
          break;
        }
      } else {
        start = j + 1;
        length = 0;
      }
    }
  }
  return best;
}

GridPlacement PlaceGrid(const GridMetrics& m, const std::vector<GridParentData>& children,
                        const std::function<double(int, double)>& measure) {
  const int count = std::max(1, m.crossAxisCount);
  // Column width plus one gap. At width 320, three columns and gaps of 10 it is 110, so a child
  // spanning two is 210 wide and the third column starts at 220.
  const double stride = (m.width + m.crossAxisSpacing) / count;
  std::vector<double> columns(count, 0.0);
  GridPlacement out;
  out.rects.reserve(children.size());
  for (int i = 0; i < static_cast<int>(children.size()); ++i) {
    const auto& c = children[i];
    // Clamped between 1 and the column count, so that GetGridOrigin has a place for the child.
    const int span = std::clamp(c.crossAxisCellCount.value_or(1), 1, count);
    const double width = span * stride - m.crossAxisSpacing;
    const double height = c.mainAxisCellCount ? *c.mainAxisCellCount * stride - m.mainAxisSpacing : measure(i, width);
    const GridOrigin origin = GetGridOrigin(columns, span);
    out.rects.emplace_back(origin.crossAxisIndex * stride, origin.mainAxisOffset, width, height);
    // The spanned columns rise to the same bottom; space left above the child in a shorter column
    // is not filled later.
    for (int k = origin.crossAxisIndex; k < origin.crossAxisIndex + span; ++k)
      columns[k] = origin.mainAxisOffset + height + m.mainAxisSpacing;
  }
  out.wantedHeight = *std::max_element(columns.begin(), columns.end()) - m.mainAxisSpacing;
  return out;
}

// GridItem

GridItem::GridItem(QQuickItem* parent) : QQuickItem(parent) {}

void GridItem::setCrossAxisCellCount(int v) {
  if (v == crossAxisCellCount_) return;
  crossAxisCellCount_ = v;
  emit cellCountsChanged();
}

void GridItem::setMainAxisCellCount(int v) {
  v = std::max(0, v);
  if (v == mainAxisCellCount_) return;
  mainAxisCellCount_ = v;
  fitContent();
  updateNaturalHeight();
  emit cellCountsChanged();
}

GridParentData GridItem::parentData() const {
  GridParentData d;
  d.crossAxisCellCount = crossAxisCellCount_;
  // Zero becomes an absent count, which makes PlaceGrid measure the item instead.
  if (mainAxisCellCount_ > 0) d.mainAxisCellCount = mainAxisCellCount_;
  return d;
}

void GridItem::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemChildAddedChange) {
    connect(value.item, &QQuickItem::heightChanged, this, &GridItem::updateNaturalHeight);
    connect(value.item, &QQuickItem::implicitHeightChanged, this, &GridItem::updateNaturalHeight);
    fitContent();
    updateNaturalHeight();
  } else if (change == ItemChildRemovedChange) {
    // A child moved to another parent must no longer change this item's height.
    disconnect(value.item, nullptr, this, nullptr);
    updateNaturalHeight();
  }
  QQuickItem::itemChange(change, value);
}

void GridItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) fitContent();
}

void GridItem::fitContent() {
  for (QQuickItem* child : childItems()) {
    child->setWidth(width());
    if (mainAxisCellCount_ > 0) child->setHeight(height());
  }
}

// Without a cell height the item is as high as its tallest content.
void GridItem::updateNaturalHeight() {
  if (mainAxisCellCount_ > 0) return;
  double h = 0;
  for (QQuickItem* child : childItems()) h = std::max(h, child->y() + child->height());
  setImplicitHeight(h);
}

// RenderGrid

RenderGrid::RenderGrid(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, false); }

void RenderGrid::setMainAxisSpacing(double v) {
  if (v == mainAxisSpacing_) return;
  mainAxisSpacing_ = v;
  emit mainAxisSpacingChanged();
  // Polish requests are merged, so several changes in one turn cost one layout before the next
  // frame.
  polish();
}

void RenderGrid::setCrossAxisSpacing(double v) {
  if (v == crossAxisSpacing_) return;
  crossAxisSpacing_ = v;
  emit crossAxisSpacingChanged();
  polish();
}

void RenderGrid::setCrossAxisCount(int v) {
  v = std::max(1, v);
  if (v == crossAxisCount_) return;
  crossAxisCount_ = v;
  emit crossAxisCountChanged();
  polish();
}

void RenderGrid::forceLayout() {
  // Children added in this turn of the event loop are in the list already.
  updatePolish();
}

// Repeaters are children too but take no place; hidden children neither.
// While the grid itself is hidden every child counts, so its height is
// right when it is shown.
std::vector<QQuickItem*> RenderGrid::laidOutChildren() const {
  std::vector<QQuickItem*> out;
  for (QQuickItem* child : childItems()) {
    if (child->inherits("QQuickRepeater")) continue;
    if (isVisible() && !child->isVisible()) continue;
    out.push_back(child);
  }
  return out;
}

void RenderGrid::updatePolish() {
  // Setting child sizes below emits signals that can lead back here; a nested call returns at
  // once.
  if (layingOut_) return;
  layingOut_ = true;
  const auto children = laidOutChildren();
  std::vector<GridParentData> data;
  data.reserve(children.size());
  for (QQuickItem* child : children) {
    auto* item = qobject_cast<GridItem*>(child);
    data.push_back(item ? item->parentData() : GridParentData{});
  }
  const GridMetrics metrics{width(), crossAxisCount_, mainAxisSpacing_, crossAxisSpacing_};
  const GridPlacement placement = PlaceGrid(metrics, data, [&](int i, double w) {
    QQuickItem* child = children[i];
    // The width goes first, since the height of wrapped text depends on it. A grid narrower than
    // its gaps would give a negative one.
    child->setWidth(std::max(0.0, w));
    // Drops a height set while the item had a cell height, so that its implicit height counts
    // again.
    if (qobject_cast<GridItem*>(child)) child->resetHeight();
    return child->height();
  });
  for (size_t i = 0; i < children.size(); ++i) {
    const QRectF& r = placement.rects[i];
    QQuickItem* child = children[i];
    child->setPosition(r.topLeft());
    if (data[i].mainAxisCellCount) child->setSize({std::max(0.0, r.width()), std::max(0.0, r.height())});
  }
  wantedHeight_ = placement.wantedHeight;
  // A grid without a set height resizes right here, inside the pass; geometryChange then leaves
  // the overflow to the next line.
  setImplicitHeight(std::max(0.0, wantedHeight_));
  updateOverflow();
  ++layoutCount_;
  layingOut_ = false;
  // Sent after the flag is cleared, so that a handler may call forceLayout.
  emit layoutCountChanged();
}

void RenderGrid::updateOverflow() {
  const bool overflow = std::abs(height() - wantedHeight_) > 1e-9;
  setClip(overflow);
  if (overflow == hasOverflow_) return;
  hasOverflow_ = overflow;
  emit hasOverflowChanged();
}

void RenderGrid::watch(QQuickItem* child) {
  // A fixed-height child's own size never moves the others.
  auto natural = [this, child] {
    if (layingOut_) return;
    auto* item = qobject_cast<GridItem*>(child);
    if (item && item->mainAxisCellCount() > 0) return;
    polish();
  };
  connect(child, &QQuickItem::heightChanged, this, natural);
  connect(child, &QQuickItem::visibleChanged, this, [this] { polish(); });
  if (auto* item = qobject_cast<GridItem*>(child)) connect(item, &GridItem::cellCountsChanged, this, [this] { polish(); });
}

void RenderGrid::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemChildAddedChange) {
    watch(value.item);
    polish();
  } else if (change == ItemChildRemovedChange) {
    disconnect(value.item, nullptr, this, nullptr);
    polish();
  } else if (change == ItemVisibleHasChanged) {
    // laidOutChildren counts hidden children while the grid is hidden, so showing it can change
    // the set.
    polish();
  }
  QQuickItem::itemChange(change, value);
}

void RenderGrid::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // The width sets the stride and with it the places; a new height alone changes just the
  // overflow.
  if (newGeometry.width() != oldGeometry.width()) polish();
  if (newGeometry.height() != oldGeometry.height() && !layingOut_) updateOverflow();
}

void RenderGrid::componentComplete() {
  QQuickItem::componentComplete();
  polish();
}

}  // namespace talvane::widgets
