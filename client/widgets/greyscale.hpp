// The disabled look: a picture of an item with every pixel turned grey by
// the luminance weights plus a lift of 30 (of 255), alpha unchanged. Drawn
// from a grab of the item, as the Qt here has no shader compiler.
#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickPaintedItem>
#include <QSharedPointer>
#include <QtQml/qqmlregistration.h>

namespace talvane::widgets {

// Each of red, green and blue becomes 0.2126 R + 0.7152 G + 0.0722 B + 30,
// capped at 255, on straight (not premultiplied) values.
QImage GreyscaleImage(const QImage& image);

class GreyscaleView : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)

 public:
  explicit GreyscaleView(QQuickItem* parent = nullptr);

  QQuickItem* source() const { return source_; }
  void setSource(QQuickItem* source);
  bool ready() const { return !image_.isNull(); }
  // Takes a fresh picture of the source; `ready` turns on once it is drawn.
  Q_INVOKABLE void refresh();
  // The grey colour of one pixel of the picture, for checks.
  Q_INVOKABLE QColor pixel(int x, int y) const;

  void paint(QPainter* painter) override;

 signals:
  void sourceChanged();
  void readyChanged();

 private:
  QPointer<QQuickItem> source_;
  QSharedPointer<QQuickItemGrabResult> grab_;
  QImage image_;
};

}  // namespace talvane::widgets
