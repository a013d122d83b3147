// Where a pop-up menu goes: its top-right corner at the anchor point, pushed
// back inside the window (16 pixels from the right and bottom edges, none from
// the left and top) but never flipped to the other side of its anchor.
#pragma once

#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

namespace talvane::widgets {

// `offset` is where the pop-up's top-right corner should go, `size` its own
// size and `area` the space it is shown in.
QPointF PlacePopup(QPointF offset, QSizeF size, QSizeF area);

class PopupPlacement : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // From an anchor's top-left corner (plus the opener's offset) to the point
  // the pop-up's top-right corner aims at: over the anchor, to its left.
  Q_INVOKABLE static QPointF anchorPoint(QPointF anchorTopLeft) { return anchorTopLeft + QPointF(48, -8); }
  Q_INVOKABLE static QPointF place(QPointF offset, QSizeF size, QSizeF area) { return PlacePopup(offset, size, area); }
};

}  // namespace talvane::widgets
