// The masonry grid: every child spans whole columns and, optionally, a whole
// number of square cells in height, and goes to the lowest free place that
// holds it, leftmost first. `RenderGrid` and `GridItem` are its QML items; the
// placement itself is plain functions so that it can be checked without a
// window.
#pragma once

#include <QPointF>
#include <QQuickItem>
#include <QRectF>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace talvane::widgets {

// Two heights closer than this (just over one pixel) count as the same, so a
// column a fraction of a pixel lower does not pull a child out of its row.
inline constexpr double kGridTolerance = 1.0000000001;

// What the grid keeps for one child.
struct GridParentData {
  std::optional<int> crossAxisCellCount;  // absent counts as 1
  std::optional<int> mainAxisCellCount;   // absent: the child's own height
  QPointF offset;

  // "crossAxisCellCount=2; mainAxisCellCount=null;"
  QString ToString() const;
};

struct GridOrigin {
  int crossAxisIndex = 0;
  double mainAxisOffset = std::numeric_limits<double>::infinity();
};

// The lowest place where `span` adjacent columns fit, given each column's
// current bottom; of nearly equal heights the one met first wins.
GridOrigin GetGridOrigin(const std::vector<double>& columnOffsets, int span);

struct GridMetrics {
  double width = 0;
  int crossAxisCount = 1;
  double mainAxisSpacing = 0;
  double crossAxisSpacing = 0;
};

struct GridPlacement {
  std::vector<QRectF> rects;  // per child, in child order
  // The largest column bottom less the vertical spacing: negative for an
  // empty grid with spacing.
  double wantedHeight = 0;
};

// Lays the children out in order. `measure(i, width)` gives the natural
// height of child i at that width; it is asked only for children without a
// cell height.
GridPlacement PlaceGrid(const GridMetrics& metrics, const std::vector<GridParentData>& children,
                        const std::function<double(int, double)>& measure);

// One child of a Grid with its cell counts. Its content takes its width and,
// with a cell height, its height; without one the item is as high as its
// content.
class GridItem : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int crossAxisCellCount READ crossAxisCellCount WRITE setCrossAxisCellCount NOTIFY cellCountsChanged)
  // 0 (the default) means no cell height: the content's own height.
  Q_PROPERTY(int mainAxisCellCount READ mainAxisCellCount WRITE setMainAxisCellCount NOTIFY cellCountsChanged)

 public:
  explicit GridItem(QQuickItem* parent = nullptr);

  int crossAxisCellCount() const { return crossAxisCellCount_; }
  void setCrossAxisCellCount(int v);
  int mainAxisCellCount() const { return mainAxisCellCount_; }
  void setMainAxisCellCount(int v);
  GridParentData parentData() const;

 signals:
  void cellCountsChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void fitContent();
  void updateNaturalHeight();

  int crossAxisCellCount_ = 1;
  int mainAxisCellCount_ = 0;
};

// The multi-column layout behind Grid.qml (QtQuick has a Grid of its own, so
// the kit's takes its name in the QML module). Its width is given by its
// owner; it asks for the height its children need and clips them when it
// gets another one.
class RenderGrid : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double mainAxisSpacing READ mainAxisSpacing WRITE setMainAxisSpacing NOTIFY mainAxisSpacingChanged)
  Q_PROPERTY(double crossAxisSpacing READ crossAxisSpacing WRITE setCrossAxisSpacing NOTIFY crossAxisSpacingChanged)
  Q_PROPERTY(int crossAxisCount READ crossAxisCount WRITE setCrossAxisCount NOTIFY crossAxisCountChanged)
  Q_PROPERTY(bool hasOverflow READ hasOverflow NOTIFY hasOverflowChanged)
  // Layout passes run so far; tests see from it whether a change relaid out.
  Q_PROPERTY(int layoutCount READ layoutCount NOTIFY layoutCountChanged)

 public:
  explicit RenderGrid(QQuickItem* parent = nullptr);

  double mainAxisSpacing() const { return mainAxisSpacing_; }
  void setMainAxisSpacing(double v);
  double crossAxisSpacing() const { return crossAxisSpacing_; }
  void setCrossAxisSpacing(double v);
  int crossAxisCount() const { return crossAxisCount_; }
  void setCrossAxisCount(int v);
  bool hasOverflow() const { return hasOverflow_; }
  int layoutCount() const { return layoutCount_; }

  // Lays out now instead of before the next frame.
  Q_INVOKABLE void forceLayout();

 signals:
  void mainAxisSpacingChanged();
  void crossAxisSpacingChanged();
  void crossAxisCountChanged();
  void hasOverflowChanged();
  void layoutCountChanged();

 protected:
  void updatePolish() override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void componentComplete() override;

 private:
  std::vector<QQuickItem*> laidOutChildren() const;
  void updateOverflow();
  void watch(QQuickItem* child);

  double mainAxisSpacing_ = 0;
  double crossAxisSpacing_ = 0;
  int crossAxisCount_ = 1;
  double wantedHeight_ = 0;
  bool hasOverflow_ = false;
  bool layingOut_ = false;
  int layoutCount_ = 0;
};

}  // namespace talvane::widgets
