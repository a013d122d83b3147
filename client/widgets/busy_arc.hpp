// The arc of a busy indicator in the Material manner (it grows, shrinks and
// turns), drawn in steps of a shared clock rather than on every frame: under
// a software rasterizer each frame redraws the whole window, and an
// indicator driven by the frame rate kept it redrawing as fast as it could.
// Every running arc steps on the same tick, so many arcs cost one frame per
// step; an arc that is hidden or stopped does not keep the clock going.
//
//   BusyArc { running: true; color: Material.accent }
#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace talvane::widgets {

// The arc at `ms` into its run, in degrees: the turn of the whole, and the
// arc's start and sweep, clockwise from 3 o'clock.
struct BusyArcPose {
  double turn;
  double start;
  double sweep;
};
BusyArcPose BusyArcAt(qint64 ms);

class BusyArc : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  // Whether the shared clock steps it (running, shown and in a window).
  Q_PROPERTY(bool stepping READ stepping NOTIFY steppingChanged)

 public:
  // The clock's step: under 50 ms, so the indicator still moves smoothly.
  static constexpr int kStepMs = 40;

  explicit BusyArc(QQuickItem* parent = nullptr);
  ~BusyArc() override;

  bool running() const { return running_; }
  void setRunning(bool running);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  bool stepping() const { return stepping_; }

  void paint(QPainter* painter) override;
  // Called by the clock on each of its steps.
  void step();

 Q_SIGNALS:
  void runningChanged();
  void colorChanged();
  void steppingChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void follow();

  bool running_ = false;
  bool stepping_ = false;
  QColor color_{Qt::black};
  // Since the arc started running.
  QElapsedTimer since_;
  qint64 shownMs_ = 0;
};

// Arcs the shared clock steps now, for checks.
int SteppingBusyArcs();

}  // namespace talvane::widgets
