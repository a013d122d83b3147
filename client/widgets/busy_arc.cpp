/*
 * Turns the time since an arc began running into a pose and redraws it on one shared tick. Changes
 * of running, visibility or window go through follow(), which joins or leaves the clock. Each tick
 * calls step(), which stores the elapsed time and asks for a repaint, and paint() works from that
 * stored time, so repaints between ticks show the same pose. The clock holds arcs by raw pointer,
 * so an arc must leave it before it is destroyed.
 */
#include "client/widgets/busy_arc.hpp"

#include <QCoreApplication>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <vector>

namespace talvane::widgets {

namespace {

// One grow or one shrink of the arc, and the whole's two turns.
constexpr int kSpanMs = 700;
// Six spans, 4200 ms, hold three grow and shrink pairs, so the turn wraps from 720 to 0 just as a
// grow begins.
constexpr int kTurnMs = kSpanMs * 6;
constexpr double kTurnDegrees = 720;
constexpr double kMinSweep = 10;
constexpr double kMaxSweep = 300;

// The tick every stepping arc follows; it runs only while one does.
class Clock : public QObject {
 public:
  static Clock* Get() {
    // The application owns the clock and the pointer clears itself with it, so an arc that
    // outlives the application gets null, not a dangling clock.
    static QPointer<Clock> clock;
    if (!clock && QCoreApplication::instance()) clock = new Clock(QCoreApplication::instance());
    return clock;
  }

  void add(BusyArc* arc) {
    arcs_.push_back(arc);
    if (!timer_.isActive()) timer_.start();
  }
  void remove(BusyArc* arc) {
    arcs_.erase(std::remove(arcs_.begin(), arcs_.end(), arc), arcs_.end());
    if (arcs_.empty()) timer_.stop();
  }
  int count() const { return int(arcs_.size()); }

 private:
  explicit Clock(QObject* parent) : QObject(parent) {
    timer_.setInterval(BusyArc::kStepMs);
    // A coarse timer may run late by a twentieth; the steps stay even.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
      // Steps over a copy, so that an add or remove during the loop cannot invalidate its
      // iterators.
      const std::vector<BusyArc*> arcs = arcs_;
      for (BusyArc* arc : arcs) arc->step();
    });
  }

  QTimer timer_;
  std::vector<BusyArc*> arcs_;
};

}  // namespace

BusyArcPose BusyArcAt(qint64 ms) {
  ms = std::max<qint64>(ms, 0);
  const qint64 span = ms / kSpanMs;
  const double t = double(ms % kSpanMs) / kSpanMs;
  // Each grow and shrink leaves the arc's start further on by this much.
  const double base = std::fmod(double(span / 2) * (kMaxSweep - kMinSweep), 360.0);
  const double turn = double(ms % kTurnMs) / kTurnMs * kTurnDegrees;
  if (span % 2 == 0) {
    const double eased = t * (2 - t);
    return {turn, base, kMinSweep + eased * (kMaxSweep - kMinSweep)};
  }
  // Shrinking moves the start while the end stays at base + 300. At 1050 ms, t is 0.5, so start is
  // 72.5, sweep 227.5 and turn 180.
  const double eased = t * t;
  const double start = base + eased * (kMaxSweep - kMinSweep);
  return {turn, start, base + kMaxSweep - start};
}

BusyArc::BusyArc(QQuickItem* parent) : QQuickPaintedItem(parent) {}

BusyArc::~BusyArc() {
  if (stepping_)
    if (Clock* clock = Clock::Get()) clock->remove(this);
}

void BusyArc::setRunning(bool running) {
  if (running_ == running) return;
  running_ = running;
  if (running_) {
    // Must come before follow(), which reads the elapsed time.
    since_.start();
    shownMs_ = 0;
  }
  update();
  follow();
  Q_EMIT runningChanged();
}

void BusyArc::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
  Q_EMIT colorChanged();
}

void BusyArc::step() {
  shownMs_ = since_.elapsed();
  update();
}

void BusyArc::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickPaintedItem::itemChange(change, value);
  if (change == ItemVisibleHasChanged || change == ItemSceneChange) follow();
}

void BusyArc::follow() {
  const bool stepping = running_ && isVisible() && window() != nullptr;
  // stepping_ mirrors membership in the clock's list, so this return also keeps an arc from being
  // added twice.
  if (stepping == stepping_) return;
  Clock* clock = Clock::Get();
  if (!clock) return;
  stepping_ = stepping;
  if (stepping_) {
    // Shown again after a while: the arc picks up where the time is.
    shownMs_ = since_.elapsed();
    update();
    clock->add(this);
  } else {
    clock->remove(this);
  }
  Q_EMIT steppingChanged();
}

void BusyArc::paint(QPainter* painter) {
  const double size = std::min(width(), height());
  if (!running_ || size <= 0) return;
  const BusyArcPose pose = BusyArcAt(shownMs_);
  QPen pen(color_);
  pen.setWidthF(std::ceil(size / 12));
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(pen);
  painter->translate(width() / 2, height() / 2);
  painter->rotate(pose.turn);
  const double inset = pen.widthF() / 2;
  // Drawn half a pen width inside, so the stroke is not cut off: size 40 gives a pen of 4 and a
  // box of 36.
  const QRectF bounds(-size / 2 + inset, -size / 2 + inset, size - pen.widthF(), size - pen.widthF());
  // drawArc counts sixteenths of a degree, positive counter-clockwise, hence the factor and the
  // minus signs.
  painter->drawArc(bounds, int(std::lround(-pose.start * 16)), int(std::lround(-pose.sweep * 16)));
}

int SteppingBusyArcs() {
  Clock* clock = Clock::Get();
  return clock ? clock->count() : 0;
}

}  // namespace talvane::widgets
