// The fling of a clamping scroll: Android's spline deceleration, which
// travels a finite distance in a finite time and slows down smoothly instead
// of at a constant rate. Velocities are in logical pixels per second.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace talvane::widgets {

struct ClampingFling {
  double velocity = 0;
  double friction = 0.015;

  // Seconds until the fling stops.
  double Duration() const;
  // Signed like the velocity.
  double Distance() const;
  // Travel and speed `t` seconds after the start; constant after the end.
  double Offset(double t) const;
  double Speed(double t) const;
};

// The same curve for QML: the scroll behaviours drive a Flickable by it.
class Fling : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE static double duration(double velocity) { return ClampingFling{velocity}.Duration(); }
  Q_INVOKABLE static double distance(double velocity) { return ClampingFling{velocity}.Distance(); }
  Q_INVOKABLE static double offset(double velocity, double t) { return ClampingFling{velocity}.Offset(t); }
};

}  // namespace talvane::widgets
