/*
 * Draws values as a ring of rounded arcs and blends between the last two lists. A new list becomes
 * the current one and the list it replaces becomes the old one; the animation then moves the
 * progress from 0 to 1 and asks for a repaint at each change. Painting interpolates the two lists,
 * lays the result out as arcs and strokes them, keeping no geometry between frames.
 */
#include "client/widgets/donut_chart.hpp"

#include <QPainter>
#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvane::widgets {

QString DonutChartData::toString() const { return QStringLiteral("DonutChartData{_value: %1}").arg(value_); }

double DonutExpTransform(double x) { return x <= 0 ? 0 : std::pow(10.0, x - 1); }

std::vector<DonutChartData> InterpolateDonut(const std::vector<DonutChartData>& oldData,
                                             const std::vector<DonutChartData>& data, double progress) {
  if (oldData.size() != data.size()) return data;
  // Undoes DonutExpTransform for values above 0.1: 1 has level 1 and 1000 has level 4, so halfway
  // is level 2.5, about 31.6 and not 500.5. Smaller values take level 0, which keeps zero and
  // negatives away from the logarithm.
  const auto level = [](double v) { return v >= 0.1 ? std::log10(v) + 1 : 0.0; };
  std::vector<DonutChartData> out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    const double a = level(oldData[i].value()), b = level(data[i].value());
    out.emplace_back(DonutExpTransform(a + (b - a) * progress), data[i].color());
  }
  return out;
}

DonutGeometry DonutLayout(const std::vector<DonutChartData>& items, double w, double h, double stroke) {
  const double m = std::min(w, h) / 2;
  // Half the stroke falls outside the circle, so the diameter is the shorter side less one stroke:
  // a 100 x 80 box with stroke 10 gives 70.
  DonutGeometry g{(m - stroke / 2) * 2, 0, {}};
  if (g.diameter <= 0) return g;
  // 1.2 times the angle a chord as long as the stroke spans: the round ends
  // leave a visible gap between neighbours.
  g.gapRadians = std::asin(std::min(1.0, stroke / g.diameter)) * 2 * 1.2;
  double total = 0;
  for (const auto& item : items) total += item.value();
  if (total <= 0) return g;
  constexpr double kPi = std::numbers::pi;
  // One gap is set aside per item and the sweeps share the rest: four items with gaps of 0.3 leave
  // about 5.08 of 6.28 radians.
  const double available = 2 * kPi - double(items.size()) * g.gapRadians;
  // Half a gap past 12 o'clock, which centres the gap between the last and first slices at the
  // top.
  double start = -kPi / 2 + g.gapRadians / 2;
  for (const auto& item : items) {
    const double sweep = item.value() / total * available;
    // When the gaps alone use up the circle, `available` is not positive and slices with positive
    // values are dropped here.
    if (sweep <= 0) continue;
    g.arcs.push_back({start * 180 / kPi, sweep * 180 / kPi, item.color()});
    start += sweep + g.gapRadians;
  }
  return g;
}

namespace {

std::vector<DonutChartData> FromList(const QVariantList& list) {
  std::vector<DonutChartData> out;
  for (const QVariant& v : list) {
    // An entry without these keys reads as value 0 and an invalid colour.
    const QVariantMap m = v.toMap();
    out.emplace_back(m.value(QStringLiteral("value")).toDouble(), m.value(QStringLiteral("color")).value<QColor>());
  }
  return out;
}

}  // namespace

DonutChart::DonutChart(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  animation_.setDuration(duration_);
  animation_.setEasingCurve(QEasingCurve::Linear);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    progress_ = v.toDouble();
    emit progressChanged();
    update();
  });
}

void DonutChart::setChartData(const QVariantList& list) {
  std::vector<DonutChartData> next = FromList(list);
  dataList_ = list;
  if (first_) {
    first_ = false;
    // With both lists equal, interpolation gives the same slices at any progress, so the first
    // data appears without animation.
    data_ = oldData_ = std::move(next);
    update();
    emit chartDataChanged();
    return;
  }
  if (next == data_) return;
  // A change while running starts again from the previous list, not from
  // what is on screen.
  oldData_ = std::move(data_);
  data_ = std::move(next);
  // start() does nothing on a running animation, so it has to be stopped first to begin again from
  // 0.
  animation_.stop();
  progress_ = 0;
  emit progressChanged();
  animation_.start();
  update();
  emit chartDataChanged();
}

void DonutChart::setDuration(int ms) {
  if (ms == duration_) return;
  duration_ = ms;
  // Qt refuses a negative duration, so the animation gets 0 while the property keeps the number it
  // was given.
  animation_.setDuration(std::max(0, ms));
  emit durationChanged();
}

void DonutChart::setStrokeWidth(double w) {
  if (w == stroke_) return;
  stroke_ = w;
  update();
  emit strokeWidthChanged();
}

QVariantList DonutChart::shownData() const {
  QVariantList out;
  for (const auto& d : InterpolateDonut(oldData_, data_, progress_))
    out.append(QVariantMap{{QStringLiteral("value"), d.value()}, {QStringLiteral("color"), d.color()}});
  return out;
}

void DonutChart::paint(QPainter* painter) {
  const double w = width(), h = height();
  const DonutGeometry g = DonutLayout(InterpolateDonut(oldData_, data_, progress_), w, h, stroke_);
  if (g.arcs.empty()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  const QRectF circle(w / 2 - g.diameter / 2, h / 2 - g.diameter / 2, g.diameter, g.diameter);
  // The layout's angles are clockwise, so both change sign: a start of -80 degrees becomes 1280
  // and a sweep of 90 becomes -1440.
  for (const DonutArc& arc : g.arcs) {
    QPen pen(arc.color, stroke_);
    pen.setCapStyle(Qt::RoundCap);
    painter->setPen(pen);
    // Qt counts angles counter-clockwise in sixteenths of a degree.
    painter->drawArc(circle, int(std::lround(-arc.startDegrees * 16)), int(std::lround(-arc.sweepDegrees * 16)));
  }
}

}  // namespace talvane::widgets
