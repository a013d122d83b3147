#include "client/widgets/popup.hpp"

#include <algorithm>

namespace talvane::widgets {

namespace {

constexpr double kEndMargin = 16;

// A pop-up too big for the space starts at 0 instead.
double Clamp(double v, double extent, double area) {
  const double hi = area - kEndMargin - extent;
  return hi < 0 ? 0 : std::clamp(v, 0.0, hi);
}

}  // namespace

QPointF PlacePopup(QPointF offset, QSizeF size, QSizeF area) {
  return {Clamp(offset.x() - size.width(), size.width(), area.width()),
          Clamp(offset.y(), size.height(), area.height())};
}

}  // namespace talvane::widgets
