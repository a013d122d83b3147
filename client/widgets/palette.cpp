/*
 * Turns pointer positions into a hue or a saturation and value, and paints the wheel. Mouse and
 * touch events both go through start, which decides what is held, then move and end. The thumbs
 * follow hsv_, while color_ is what the property gives out: changed() carries a pick from the
 * first to the second, setColor goes the other way. Hit testing and painting share one geometry,
 * worked out from the current size.
 */
#include "client/widgets/palette.hpp"

#include <QCursor>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTouchEvent>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvane::widgets {

namespace {

// centreLine() in the header adds half of this as a plain 10, so change both together.
constexpr double kTrack = 20;
constexpr double kGap = 8;
constexpr double kCorner = 4;
constexpr double kPi = std::numbers::pi;

QColor PureHue(double hue) { return QColor::fromHsvF(float(std::fmod(hue, 360.0) / 360.0), 1, 1); }

// The black outline is 2 wider than the white one over it, so a 1 pixel rim shows on either side.
void Thumb(QPainter* p, QPointF at, double radius) {
  p->setBrush(Qt::NoBrush);
  p->setPen(QPen(Qt::black, 5));
  p->drawEllipse(at, radius, radius);
  p->setPen(QPen(Qt::white, 3));
  p->drawEllipse(at, radius, radius);
}

}  // namespace

// The square's corners stop kGap short of the ring: 240 by 240 gives an inner radius of 100 and a
// half side of 92 / sqrt(2), about 65. Under 56 pixels the half side is negative, and paint()
// draws nothing.
PaletteGeometry PaletteGeometry::For(double w, double h) {
  const double m = std::min(w, h);
  const double r = m / 2 - kTrack;
  return {QPointF(w / 2, h / 2), r, (r - kGap) / std::numbers::sqrt2};
}

// atan2 gives -180 to 180; adding 360 first avoids a negative remainder, so straight up, (0, -1),
// is 270.
double VectorToHue(QPointF p) { return std::fmod(std::atan2(p.y(), p.x()) * 180 / kPi + 360, 360); }

QPointF HueToVector(QPointF centre, double radians, double radius) {
  return centre + QPointF(std::cos(radians), std::sin(radians)) * radius;
}

Hsv HsvOf(const QColor& c) {
  float h = 0, s = 0, v = 0;
  c.toHsv().getHsvF(&h, &s, &v);
  return {h < 0 ? 0.0 : double(h) * 360, double(s), double(v)};
}

Palette::Palette(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptTouchEvents(true);
  setCursor(QCursor(Qt::PointingHandCursor));
  setActiveFocusOnTab(true);
}

void Palette::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  // A colour written from outside moves the thumbs too; the hue of a grey
  // stays where it was, as grey has none.
  const Hsv next = HsvOf(c);
  // QColor's == also compares the colour model, so an RGB copy of a picked HSV colour gets past
  // the check above. Comparing RGB values keeps rounding from nudging the thumbs, and black from
  // resetting the saturation.
  const QColor shown = QColor::fromHsvF(float(hsv_.hue / 360), float(hsv_.saturation), float(hsv_.value));
  if (shown.rgb() != c.rgb()) {
    hsv_ = {next.saturation > 0 ? next.hue : hsv_.hue, next.saturation, next.value};
    emit thumbsChanged();
    update();
  }
  emit colorChanged();
}

void Palette::setActive(bool shade, bool track) {
  if (shade == shade_ && track == track_) return;
  shade_ = shade;
  track_ = track;
  emit activeChanged();
}

void Palette::setShade(QPointF p, const PaletteGeometry& g) {
  // p is relative to the centre: with half 50, (25, -50) gives saturation 0.75 and value 1. The
  // clamp holds a drag outside the square at its edge.
  hsv_.saturation = std::clamp(p.x() * 0.5 / g.half + 0.5, 0.0, 1.0);
  hsv_.value = std::clamp(0.5 - p.y() * 0.5 / g.half, 0.0, 1.0);
}

void Palette::start(QPointF local) {
  const PaletteGeometry g = PaletteGeometry::For(width(), height());
  const QPointF p = local - g.centre;
  const double r = std::hypot(p.x(), p.y());
  // Both can't be true, as the square's corners lie inside the ring. A press on neither clears
  // both flags, so the moves after it do nothing.
  setActive(std::abs(p.x()) < g.half && std::abs(p.y()) < g.half, g.trackRadius <= r && r <= g.trackRadius + kTrack);
  if (shade_)
    setShade(p, g);
  else if (track_)
    hsv_.hue = VectorToHue(p);
  else
    return;
  changed();
}

void Palette::move(QPointF local) {
  const PaletteGeometry g = PaletteGeometry::For(width(), height());
  const QPointF p = local - g.centre;
  if (shade_) {
    setActive(true, false);
    setShade(p, g);
  } else if (track_) {
    setActive(false, true);
    hsv_.hue = VectorToHue(p);
  } else {
    return;
  }
  changed();
}

void Palette::end() { setActive(false, false); }

void Palette::changed() {
  const QColor next = QColor::fromHsvF(float(hsv_.hue / 360), float(hsv_.saturation), float(hsv_.value), color_.alphaF());
  emit thumbsChanged();
  update();
  if (next != color_) {
    // Set before the signal, so a handler that writes the same colour back stops at setColor's
    // first check.
    color_ = next;
    emit colorChanged();
  }
}

void Palette::mousePressEvent(QMouseEvent* e) {
  forceActiveFocus(Qt::MouseFocusReason);
  start(e->position());
  e->accept();
}
void Palette::mouseMoveEvent(QMouseEvent* e) { move(e->position()); }
void Palette::mouseReleaseEvent(QMouseEvent*) { end(); }

void Palette::touchEvent(QTouchEvent* e) {
  if (e->points().isEmpty()) return;
  const QPointF at = e->points().first().position();
  switch (e->type()) {
    case QEvent::TouchBegin: start(at); break;
    case QEvent::TouchUpdate: move(at); break;
    default: end(); break;
  }
  e->accept();
}

void Palette::paint(QPainter* p) {
  const PaletteGeometry g = PaletteGeometry::For(width(), height());
  if (g.half <= 0) return;
  p->setRenderHint(QPainter::Antialiasing);
  // The square: white to the pure hue, then transparent to black.
  const QRectF square(g.centre.x() - g.half, g.centre.y() - g.half, 2 * g.half, 2 * g.half);
  QPainterPath shape;
  shape.addRoundedRect(square, kCorner, kCorner);
  QLinearGradient across(square.topLeft(), square.topRight());
  across.setColorAt(0, Qt::white);
  across.setColorAt(1, PureHue(hsv_.hue));
  p->fillPath(shape, across);
  // Black with an alpha of 1 - value scales the colour beneath by value, so the two layers
  // together give each point's HSV colour.
  QLinearGradient down(square.topLeft(), square.bottomLeft());
  down.setColorAt(0, Qt::transparent);
  down.setColorAt(1, Qt::black);
  p->fillPath(shape, down);
  Thumb(p, g.centre + QPointF((hsv_.saturation - 0.5) * 2 * g.half, (0.5 - hsv_.value) * 2 * g.half), 12);
  // The ring: one short arc per degree, each over part of the one before.
  const double line = g.centreLine();
  const QRectF circle(g.centre.x() - line, g.centre.y() - line, 2 * line, 2 * line);
  for (int i = 0; i < 360; ++i) {
    QPen pen(PureHue(i), kTrack);
    // The default square cap would lengthen each arc by 10 pixels at both ends, over its
    // neighbours' hues.
    pen.setCapStyle(Qt::FlatCap);
    p->setPen(pen);
    // From (i - 0.5) degrees back to (i - 2); Qt counts counter-clockwise.
    p->drawArc(circle, int(std::lround(-(i - 0.5) * 16)), int(std::lround(1.5 * 16)));
  }
  Thumb(p, HueToVector(g.centre, (hsv_.hue + 360) * kPi / 180, line), 14);
}

}  // namespace talvane::widgets
