// The slot maths of the editable grid: while an item is dragged the others
// only slide, so their new places come from the measured item sizes, packed
// along a skyline the way the grid itself would place them.
#pragma once

#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace talvane::widgets {

// One step of the skyline: the strip from the previous point's end (0 for
// the first) to `xEnd` is filled down to `y`.
struct SkylinePoint {
  double xEnd = 0;
  double y = 0;
};

// The lowest place where an item of `size` fits under the skyline, leftmost
// first; (0, infinity) for an item wider than `width`.
QPointF GetNextOffset(const std::vector<SkylinePoint>& skyline, QSizeF size, double width);

// The top-left slot of each item in the given order, packed into a grid of
// `gridSize` with the two spacings.
std::vector<QPointF> SkylineSlots(const std::vector<QSizeF>& sizesInOrder, QSizeF gridSize, double mainAxisSpacing,
                                  double crossAxisSpacing);

// `order` with the entry at position `from` moved to position `to`, the
// entries between shifted by one towards `from`.
std::vector<int> MoveInOrder(const std::vector<int>& order, int from, int to);

// A damped spring that carries a value from 0 to 1, starting at rest.
struct DampedSpring {
  double mass = 1;
  double stiffness = 100;
  double damping = 10;

  double Value(double t) const;
  double Velocity(double t) const;
  // Seconds until it is within `distance` of 1 and slower than `speed` per
  // second (checked every millisecond, at most 10 s).
  double Duration(double distance, double speed) const;
};

// The same for QML. Sizes and slots are lists of size and point values.
class SuperGridLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE static QVariantList slotOffsets(const QVariantList& sizesInOrder, QSizeF gridSize, double mainAxisSpacing,
                                        double crossAxisSpacing);
  Q_INVOKABLE static QVariantList moveInOrder(const QVariantList& order, int from, int to);
  // The fly-in of a dropped item: mass 1, stiffness 100, damping 10, done
  // within 0.5 of the end at under 0.01 per second.
  Q_INVOKABLE static double flyInValue(double t) { return DampedSpring{}.Value(t); }
  Q_INVOKABLE static double flyInDuration() { return DampedSpring{}.Duration(0.5, 0.01); }
};

}  // namespace talvane::widgets
