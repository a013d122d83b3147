/*
 * Turns a snapshot of another item grey and paints it stretched over this one. `refresh` asks for
 * a grab, which arrives later through the event loop; its handler stores the grey image and
 * schedules `paint`. Until the first picture is in, nothing is drawn and `ready` stays false.
 */
#include "client/widgets/greyscale.hpp"

#include <QPainter>
#include <algorithm>

namespace talvane::widgets {

QImage GreyscaleImage(const QImage& image) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      const QRgb p = line[x];
      const double grey = 0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p) + 30.0;
      // Adding 0.5 rounds to the nearest: pure red gives 84.2 and so 84, while white reaches 285
      // and is capped.
      const int g = std::min(255, int(grey + 0.5));
      line[x] = qRgba(g, g, g, qAlpha(p));
    }
  }
  return out;
}

GreyscaleView::GreyscaleView(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void GreyscaleView::setSource(QQuickItem* source) {
  if (source_ == source) return;
  source_ = source;
  emit sourceChanged();
}

void GreyscaleView::refresh() {
  if (!source_ || !source_->window() || source_->width() <= 0 || source_->height() <= 0) return;
  grab_ = source_->grabToImage();
  if (!grab_) return;
  const auto grab = grab_;
  connect(grab.data(), &QQuickItemGrabResult::ready, this, [this, grab] {
    if (grab != grab_) return;  // a newer picture is on its way
    // Read before `image_` changes, so that `readyChanged` marks the first picture and not later
    // ones.
    const bool was = ready();
    image_ = GreyscaleImage(grab->image());
    grab_.reset();
    update();
    if (!was) emit readyChanged();
  });
}

QColor GreyscaleView::pixel(int x, int y) const {
  if (!image_.valid(x, y)) return {};
  return QColor::fromRgba(image_.pixel(x, y));
}

void GreyscaleView::paint(QPainter* painter) {
  if (!image_.isNull()) painter->drawImage(QRectF(0, 0, width(), height()), image_);
}

}  // namespace talvane::widgets
