// A ring of coloured slices, one per data item, that animates from the
// previous values to new ones. Values are interpolated on a logarithmic
// scale, so a slice that grows a thousandfold does not jump.
#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <QVariantAnimation>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace talvane::widgets {

// One slice: its value is kept as the given value plus 1, so that a slice
// of 0 still shows.
class DonutChartData {
 public:
  DonutChartData(double value, QColor color) : value_(value + 1), color_(color) {}
  double value() const { return value_; }
  QColor color() const { return color_; }
  bool operator==(const DonutChartData& o) const { return value_ == o.value_ && color_ == o.color_; }
  bool operator!=(const DonutChartData& o) const { return !(*this == o); }
  QString toString() const;

 private:
  double value_;
  QColor color_;
};

// 0 for x <= 0, else 10^(x - 1).
double DonutExpTransform(double x);
// The items drawn at `progress` (0 to 1) of the change from `oldData` to
// `data`; lists of different lengths give `data` as it is.
std::vector<DonutChartData> InterpolateDonut(const std::vector<DonutChartData>& oldData,
                                             const std::vector<DonutChartData>& data, double progress);

struct DonutArc {
  double startDegrees;  // clockwise from 3 o'clock
  double sweepDegrees;  // clockwise
  QColor color;
};
struct DonutGeometry {
  double diameter;  // of the circle the arcs run along
  double gapRadians;
  std::vector<DonutArc> arcs;
};
// The arcs in a w x h box with the given stroke width.
DonutGeometry DonutLayout(const std::vector<DonutChartData>& items, double w, double h, double stroke);

class DonutChart : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // The chart's data: [{value, color}], in drawing order (`data` is taken
  // by every item's children).
  Q_PROPERTY(QVariantList chartData READ chartData WRITE setChartData NOTIFY chartDataChanged)
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)
  Q_PROPERTY(double strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY strokeWidthChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)

 public:
  explicit DonutChart(QQuickItem* parent = nullptr);

  QVariantList chartData() const { return dataList_; }
  void setChartData(const QVariantList& data);
  int duration() const { return duration_; }
  void setDuration(int ms);
  double strokeWidth() const { return stroke_; }
  void setStrokeWidth(double w);
  double progress() const { return progress_; }
  // The slices as drawn now: [{value, color}], for checks.
  Q_INVOKABLE QVariantList shownData() const;

  void paint(QPainter* painter) override;

 signals:
  void chartDataChanged();
  void durationChanged();
  void strokeWidthChanged();
  void progressChanged();

 private:
  QVariantList dataList_;
  std::vector<DonutChartData> data_;
  std::vector<DonutChartData> oldData_;
  int duration_ = 300;
  double stroke_ = 10;
  double progress_ = 0;
  bool first_ = true;
  QVariantAnimation animation_;
};

}  // namespace talvane::widgets
