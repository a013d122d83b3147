#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <cmath>

#include "client/widgets/donut_chart.hpp"

namespace talvane::widgets {
namespace {

const QColor kUp(0xFF2196F3u), kDown(0xFF4CAF50u), kThird(0xFFFF9800u);

TEST(DonutChart, DataKeepsValuePlusOne) {
  const DonutChartData zero(0, kUp), three(3, kUp);
  EXPECT_EQ(zero.value(), 1);
  EXPECT_EQ(three.value(), 4);
  EXPECT_EQ(three, DonutChartData(3, kUp));
  EXPECT_NE(three, DonutChartData(3, kDown));
  EXPECT_EQ(three.toString(), "DonutChartData{_value: 4}");
}

TEST(DonutChart, InterpolationIsGeometricBetweenOldAndNew) {
  const std::vector<DonutChartData> before{{9, kUp}, {99, kDown}};   // stored 10, 100
  const std::vector<DonutChartData> after{{999, kUp}, {0, kDown}};   // stored 1000, 1
  struct Case {
    double progress;
    double up, down;  // stored values of the result
  };
  const Case cases[] = {
      {0, 10 + 1, 100 + 1},
      {0.5, 100 + 1, 10 + 1},  // halfway on the log scale: sqrt(10 * 1000), sqrt(100 * 1)
      {1, 1000 + 1, 1 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    const auto out = InterpolateDonut(before, after, c.progress);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NEAR(out[0].value(), c.up, 1e-9);
    EXPECT_NEAR(out[1].value(), c.down, 1e-9);
    EXPECT_EQ(out[0].color(), kUp);
    EXPECT_EQ(out[1].color(), kDown);
  }
  // Values below 0.1 count as level 0, which maps back to 0.
  EXPECT_EQ(DonutExpTransform(0), 0);
  EXPECT_EQ(DonutExpTransform(-1), 0);
  EXPECT_NEAR(DonutExpTransform(3), 100, 1e-9);
}

TEST(DonutChart, AddedOrRemovedSlicesReplaceAtOnce) {
  const std::vector<DonutChartData> two{{3, kUp}, {1, kDown}};
  const std::vector<DonutChartData> three{{3, kUp}, {1, kDown}, {5, kThird}};
  for (double progress : {0.0, 0.4, 1.0}) {
    EXPECT_EQ(InterpolateDonut(two, three, progress), three);  // added
    EXPECT_EQ(InterpolateDonut(three, two, progress), two);    // removed
  }
  EXPECT_TRUE(InterpolateDonut({}, {}, 0.5).empty());
}

TEST(DonutChart, LayoutOfTwoSlicesAtRest) {
  // Given 3 and 1: stored 4 and 2, drawn with the weights 5 and 3.
  const std::vector<DonutChartData> data{{3, kUp}, {1, kDown}};
  const DonutGeometry g = DonutLayout(InterpolateDonut(data, data, 1), 100, 100, 10);
  EXPECT_DOUBLE_EQ(g.diameter, 90);
  EXPECT_NEAR(g.gapRadians, 0.2672, 1e-4);
  ASSERT_EQ(g.arcs.size(), 2u);
  EXPECT_NEAR(g.arcs[0].startDegrees, -82.34, 0.01);
  EXPECT_NEAR(g.arcs[0].sweepDegrees, 205.86, 0.01);
  EXPECT_NEAR(g.arcs[1].sweepDegrees, 123.52, 0.01);
  EXPECT_NEAR(g.arcs[1].startDegrees, g.arcs[0].startDegrees + 205.86 + 15.31, 0.02);
  EXPECT_EQ(g.arcs[1].color, kDown);

  // Zeros still give two equal slices.
  const std::vector<DonutChartData> zeros{{0, kUp}, {0, kDown}};
  const DonutGeometry z = DonutLayout(InterpolateDonut(zeros, zeros, 0), 100, 100, 10);
  ASSERT_EQ(z.arcs.size(), 2u);
  EXPECT_NEAR(z.arcs[0].sweepDegrees, z.arcs[1].sweepDegrees, 1e-9);

  EXPECT_TRUE(DonutLayout({}, 100, 100, 10).arcs.empty());
}

TEST(DonutChart, StrokeAndBoxShapeTheRing) {
  const std::vector<DonutChartData> data{{1, kUp}, {1, kDown}};
  const DonutGeometry wide = DonutLayout(data, 300, 100, 10);
  EXPECT_DOUBLE_EQ(wide.diameter, 90);  // the shorter side decides
  const DonutGeometry thick = DonutLayout(data, 100, 100, 20);
  EXPECT_DOUBLE_EQ(thick.diameter, 80);  // outer edge still touches the box
  EXPECT_GT(thick.gapRadians, wide.gapRadians);
}

// The item: the first list is shown as it is; a new one animates from the
// previous list over the duration, and a change mid-way restarts from the
// previous list.
TEST(DonutChart, ItemAnimatesFromThePreviousList) {
  DonutChart chart;
  // Long enough that a loaded machine still catches it mid-way.
  chart.setDuration(1000);
  const auto list = [](double up, double down) {
    return QVariantList{QVariantMap{{"value", up}, {"color", kUp}}, QVariantMap{{"value", down}, {"color", kDown}}};
  };
  chart.setChartData(list(9, 99));
  EXPECT_EQ(chart.progress(), 0);
  EXPECT_NEAR(chart.shownData()[0].toMap()["value"].toDouble(), 11, 1e-9);

  chart.setChartData(list(999, 0));
  QTRY_VERIFY_WITH_TIMEOUT(chart.progress() > 0, 2000);
  const double mid = chart.shownData()[0].toMap()["value"].toDouble();
  EXPECT_GT(mid, 11);
  EXPECT_LT(mid, 1001);
  chart.setChartData(list(9, 9));  // restarts from (999, 0)
  EXPECT_EQ(chart.progress(), 0);
  EXPECT_NEAR(chart.shownData()[0].toMap()["value"].toDouble(), 1001, 1e-9);
  QTRY_COMPARE_WITH_TIMEOUT(chart.progress(), 1.0, 5000);
  EXPECT_NEAR(chart.shownData()[0].toMap()["value"].toDouble(), 11, 1e-9);
  EXPECT_NEAR(chart.shownData()[1].toMap()["value"].toDouble(), 11, 1e-9);
}

TEST(DonutChart, PaintsTheSlicesInTheirColours) {
  DonutChart chart;
  chart.setSize(QSizeF(100, 100));
  chart.setChartData({QVariantMap{{"value", 3}, {"color", kUp}}, QVariantMap{{"value", 1}, {"color", kDown}}});
  QImage img(100, 100, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    chart.paint(&p);
  }
  // On the ring's centre line: right of centre lies in the first slice,
  // left of centre in the second; the middle stays empty.
  EXPECT_EQ(QColor(img.pixel(95, 50)), kUp);
  EXPECT_EQ(QColor(img.pixel(5, 60)), kDown);
  EXPECT_EQ(qAlpha(img.pixel(50, 50)), 0);
}

}  // namespace
}  // namespace talvane::widgets
