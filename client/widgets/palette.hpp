// The colour wheel in the HSV model: a ring of all hues around a square of
// saturation (left to right) and value (top to bottom) for the current hue.
// A press on the square or the ring picks at once; the drag that follows
// keeps editing what the press began on, wherever the pointer goes.
#pragma once

#include <QColor>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace talvane::widgets {

struct PaletteGeometry {
  QPointF centre;
  double trackRadius;  // the ring's inner radius; it is 20 wide
  double half;         // half side of the square
  static PaletteGeometry For(double w, double h);
  double centreLine() const { return trackRadius + 10; }
};

// Degrees, 0 at 3 o'clock, growing clockwise (y grows downwards).
double VectorToHue(QPointF p);
QPointF HueToVector(QPointF centre, double radians, double radius);

// HSV of a colour; a grey has hue 0 and saturation 0.
struct Hsv {
  double hue = 0, saturation = 0, value = 0;
};
Hsv HsvOf(const QColor& c);

class Palette : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // The picked colour: its start value sets the thumbs; every pick writes
  // it, with the alpha it had.
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(double hue READ hue NOTIFY thumbsChanged)
  Q_PROPERTY(double saturation READ saturation NOTIFY thumbsChanged)
  Q_PROPERTY(double value READ value NOTIFY thumbsChanged)
  Q_PROPERTY(bool shadeActive READ shadeActive NOTIFY activeChanged)
  Q_PROPERTY(bool trackActive READ trackActive NOTIFY activeChanged)

 public:
  explicit Palette(QQuickItem* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& c);
  double hue() const { return hsv_.hue; }
  double saturation() const { return hsv_.saturation; }
  double value() const { return hsv_.value; }
  bool shadeActive() const { return shade_; }
  bool trackActive() const { return track_; }

  // Pointer steps in the item's own coordinates (also for checks).
  Q_INVOKABLE void start(QPointF local);
  Q_INVOKABLE void move(QPointF local);
  Q_INVOKABLE void end();

  void paint(QPainter* painter) override;

 signals:
  void colorChanged();
  void thumbsChanged();
  void activeChanged();

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void touchEvent(QTouchEvent* e) override;

 private:
  void setShade(QPointF p, const PaletteGeometry& g);
  void changed();
  void setActive(bool shade, bool track);

  QColor color_{0xFF1976D2u};
  Hsv hsv_ = HsvOf(color_);
  bool shade_ = false;
  bool track_ = false;
};

}  // namespace talvane::widgets
