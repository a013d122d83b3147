/*
 * Packs item sizes along a skyline, moves entries within an order and evaluates a damped spring in
 * closed form; the QML methods only convert lists around these. SkylineSlots asks GetNextOffset
 * for each place, then lowers the skyline there before the next item, so the order of sizes
 * decides the layout. The skyline must stay sorted by xEnd, with its last point at the grid's
 * width.
 */
#include "client/widgets/super_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/widgets/grid.hpp"

namespace talvane::widgets {

namespace {

bool Same(double a, double b) { return std::abs(a - b) < kGridTolerance; }

}  // namespace

QPointF GetNextOffset(const std::vector<SkylinePoint>& skyline, QSizeF size, double width) {
  const double w = size.width();
  QPointF best(0, std::numeric_limits<double>::infinity());
  for (const SkylinePoint& candidate : skyline) {
    const double h = candidate.y;
    // An equal height can't improve on the place found, as each scan runs from the left and stops
    // at the first fit.
    if (h > best.y() || Same(h, best.y())) continue;
    double x0 = 0, run = 0;
    for (size_t j = 0; j < skyline.size() && run < w; ++j) {
      if (x0 + w - width >= kGridTolerance) break;
      // This strip is filled below h and blocks the item, so the run starts again at its right
      // end.
      if (skyline[j].y - h >= kGridTolerance) {
        x0 = skyline[j].xEnd;
        run = 0;
        continue;
      }
      run = skyline[j].xEnd - x0;
      if (run > w || Same(run, w)) {
        best = QPointF(x0, h);
        break;
      }
    }
  }
  return best;
}

std::vector<QPointF> SkylineSlots(const std::vector<QSizeF>& sizesInOrder, QSizeF gridSize, double mainAxisSpacing,
                                  double crossAxisSpacing) {
  const double W = gridSize.width(), H = gridSize.height();
  std::vector<SkylinePoint> skyline{{W, 0}};
  std::vector<QPointF> places;
  places.reserve(sizesInOrder.size());
  for (const QSizeF& size : sizesInOrder) {
    const QPointF s = GetNextOffset(skyline, size, W);
    places.push_back(s);
    // The skyline includes the spacing after the item. In a tall grid 100 wide with spacings of
    // 10, a 40 by 30 item at (0, 0) leaves steps {50, 40} and {100, 0}; the next 40 wide item then
    // goes to (50, 0).
    const double right = std::min(s.x() + size.width() + crossAxisSpacing, W);
    const double bottom = std::min(s.y() + size.height() + mainAxisSpacing, H);
    auto firstFrom = [&](double x) {
      const auto it = std::find_if(skyline.begin(), skyline.end(), [x](const SkylinePoint& p) { return p.xEnd >= x; });
      // The last point ends at the grid's width, which every right edge is
      // clamped to; past it only through rounding.
      return it == skyline.end() ? skyline.size() - 1 : static_cast<size_t>(it - skyline.begin());
    };
    const size_t j = firstFrom(s.x());
    size_t m = firstFrom(right);
    // s.x() is 0 or the end of a step, so this cuts only at 0, leaving a first step of no width.
    if (j != m && skyline[j].xEnd != s.x()) skyline[j].xEnd = s.x();
    if (skyline[m].xEnd == right)
      skyline[m] = {right, bottom};
    else
      skyline.insert(skyline.begin() + m, {right, bottom});
    // Steps strictly between j and m now lie wholly under the item.
    const size_t from = std::min(j + 1, m);
    if (from < m) skyline.erase(skyline.begin() + from, skyline.begin() + m);
  }
  return places;
}

std::vector<int> MoveInOrder(const std::vector<int>& order, int from, int to) {
  const int n = static_cast<int>(order.size());
  // A position out of range leaves the order as it is. Otherwise 0, 1, 2, 3 with from 0 and to 2
  // gives 1, 2, 0, 3.
  if (from < 0 || from >= n || to < 0 || to >= n) return order;
  std::vector<int> out(order);
  for (int k = 0; k < n; ++k) {
    if (k == to)
      out[k] = order[from];
    else if (to < k && k <= from)
      out[k] = order[k - 1];
    else if (from <= k && k < to)
      out[k] = order[k + 1];
  }
  return out;
}

double DampedSpring::Value(double t) const {
  const double w0 = std::sqrt(stiffness / mass), g = damping / (2 * mass);
  // Underdamped, so it overshoots: the defaults give w0 = 10 and g = 5, with a peak near 1.16.
  if (g < w0) {
    const double wd = std::sqrt(w0 * w0 - g * g);
    return 1 - std::exp(-g * t) * (std::cos(wd * t) + g / wd * std::sin(wd * t));
  }
  // Needs its own formula, as wd and root would both be 0 and divide by zero.
  if (g == w0) return 1 - std::exp(-g * t) * (1 + g * t);
  const double root = std::sqrt(g * g - w0 * w0), r1 = -g + root, r2 = -g - root;
  const double a = r2 / (r1 - r2);
  return 1 + a * std::exp(r1 * t) - (1 + a) * std::exp(r2 * t);
}

// The time derivative of Value(), case by case; change the two together.
double DampedSpring::Velocity(double t) const {
  const double w0 = std::sqrt(stiffness / mass), g = damping / (2 * mass);
  if (g < w0) {
    const double wd = std::sqrt(w0 * w0 - g * g);
    return std::exp(-g * t) * std::sin(wd * t) * w0 * w0 / wd;
  }
  if (g == w0) return g * g * t * std::exp(-g * t);
  const double root = std::sqrt(g * g - w0 * w0), r1 = -g + root, r2 = -g - root;
  const double a = r2 / (r1 - r2);
  return a * r1 * std::exp(r1 * t) - (1 + a) * r2 * std::exp(r2 * t);
}

double DampedSpring::Duration(double distance, double speed) const {
  // Returns the first moment that passes both tests, which need not be the final rest:
  // flyInDuration() gets 0.363, at the top of the overshoot, where the speed passes through 0.
  for (int ms = 0; ms < 10000; ++ms) {
    const double t = ms / 1000.0;
    if (std::abs(Value(t) - 1) < distance && std::abs(Velocity(t)) < speed) return t;
  }
  return 10;
}

QVariantList SuperGridLayout::slotOffsets(const QVariantList& sizesInOrder, QSizeF gridSize, double mainAxisSpacing,
                                    double crossAxisSpacing) {
  std::vector<QSizeF> sizes;
  sizes.reserve(sizesInOrder.size());
  for (const QVariant& v : sizesInOrder) sizes.push_back(v.toSizeF());
  QVariantList out;
  for (const QPointF& p : SkylineSlots(sizes, gridSize, mainAxisSpacing, crossAxisSpacing)) out.append(p);
  return out;
}

QVariantList SuperGridLayout::moveInOrder(const QVariantList& order, int from, int to) {
  std::vector<int> v;
  v.reserve(order.size());
  for (const QVariant& x : order) v.push_back(x.toInt());
  QVariantList out;
  for (int x : MoveInOrder(v, from, to)) out.append(x);
  return out;
}

}  // namespace talvane::widgets
