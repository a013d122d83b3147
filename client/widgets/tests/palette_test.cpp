/*
 * Tests the colour picker from its arithmetic up to the painted item: first the geometry, the hue
 * angles and the HSV conversion, then a Palette driven by start, move and end, and finally its
 * pixels. The fixture's 250 by 250 box has its centre at (125, 125), a ring from radius 105 to 125
 * and a square reaching 68.59 to each side. Presses are given as offsets from the centre, with y
 * growing downwards.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>

#include "client/widgets/palette.hpp"

namespace talvane::widgets {
namespace {

TEST(Palette, GeometryOfA250Box) {
  const PaletteGeometry g = PaletteGeometry::For(250, 250);
  EXPECT_EQ(g.centre, QPointF(125, 125));
  EXPECT_DOUBLE_EQ(g.trackRadius, 105);
  // The square's corners lie 68.59 times the root of 2, about 97, from the centre, which leaves a
  // gap before the ring at 105.
  EXPECT_NEAR(g.half, 68.59, 0.01);
  EXPECT_DOUBLE_EQ(g.centreLine(), 115);
  // A wide box is sized by its height.
  EXPECT_DOUBLE_EQ(PaletteGeometry::For(400, 250).trackRadius, 105);
}

TEST(Palette, HueAnglesRoundTrip) {
  struct Case {
    QPointF vector;
    double hue;
  };
  // With y pointing down, hues run clockwise on the screen: right is 0, down is 90, left is 180
  // and up is 270.
  const Case cases[] = {{{1, 0}, 0}, {{0, 1}, 90}, {{-1, 0}, 180}, {{0, -1}, 270}, {{1, 1}, 45}, {{1, -1}, 315}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hue);
    EXPECT_NEAR(VectorToHue(c.vector), c.hue, 1e-9);
    // HueToVector takes radians and returns a point around the given centre, so the centre is
    // taken off again before the angle, in degrees, is compared.
    const QPointF back = HueToVector({10, 10}, c.hue * M_PI / 180, 5) - QPointF(10, 10);
    EXPECT_NEAR(VectorToHue(back), c.hue, 1e-9);
    EXPECT_NEAR(std::hypot(back.x(), back.y()), 5, 1e-9);
  }
}

TEST(Palette, HsvRoundTripsThroughArgb) {
  struct Case {
    QRgb argb;
    Hsv hsv;
  };
  // For 0xFF1976D2 the largest channel is 210 and the smallest 25: value is 210/255 = 0.824,
  // saturation 185/210 = 0.881, and hue 240 - 60 * 93/185 = 209.84. The alpha of 0x80FFFFFF has no
  // part in this.
  const Case cases[] = {
      {0xFFFF0000, {0, 1, 1}},       {0xFF00FF00, {120, 1, 1}},  {0xFF0000FF, {240, 1, 1}},
      {0xFF808080, {0, 0, 128 / 255.0}},  // a grey has hue 0 and saturation 0
      {0xFF000000, {0, 0, 0}},       {0x80FFFFFF, {0, 0, 1}},    {0xFF1976D2, {209.84, 0.881, 0.824}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argb);
    const Hsv h = HsvOf(QColor::fromRgba(c.argb));
    EXPECT_NEAR(h.hue, c.hsv.hue, 0.5);
    EXPECT_NEAR(h.saturation, c.hsv.saturation, 0.005);
    EXPECT_NEAR(h.value, c.hsv.value, 0.005);
    const QColor back = QColor::fromHsvF(float(h.hue / 360), float(h.saturation), float(h.value),
                                         QColor::fromRgba(c.argb).alphaF());
    EXPECT_EQ(back.rgba(), c.argb);
  }
}

class PalettePick : public testing::Test {
 protected:
  PalettePick() {
    palette_.setSize({250, 250});
    // A half-transparent start colour, so a pick that lost the alpha would show.
    palette_.setColor(QColor::fromRgba(0x80FF0000));
  }
  QPointF At(double dx, double dy) const { return QPointF(125 + dx, 125 + dy); }
  Palette palette_;
};

TEST_F(PalettePick, PressOnTheRingPicksTheHueWithTheStartingAlpha) {
  struct Case {
    QPointF at;
    double hue;
  };
  const Case cases[] = {
      {At(0, -110), 270}, {At(110, 0), 0}, {At(-110, 0), 180},
      {At(0, 105), 90},   // the inner edge counts
      {At(-125, 0), 180},  // so does the outer one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hue);
    palette_.start(c.at);
    EXPECT_TRUE(palette_.trackActive());
    EXPECT_FALSE(palette_.shadeActive());
    palette_.end();
    EXPECT_NEAR(palette_.hue(), c.hue, 1e-9);
    EXPECT_EQ(palette_.color().alpha(), 0x80);
    EXPECT_NEAR(HsvOf(palette_.color()).hue, c.hue, 0.5);
  }
}

TEST_F(PalettePick, PressesBetweenOrOutsideChangeNothing) {
  const QColor before = palette_.color();
  // In order: 95 is past the square but short of the ring, 126 is past the ring, (120, 120) lies
  // about 170 out in the box's corner, and 68.6 just misses the square's 68.59.
  for (const QPointF at : {At(0, -95), At(0, -126), At(120, 120), At(68.6, 0)}) {
    palette_.start(at);
    EXPECT_FALSE(palette_.trackActive());
    EXPECT_FALSE(palette_.shadeActive());
    palette_.move(At(0, 0));  // the drag that follows does nothing either
    palette_.end();
    EXPECT_EQ(palette_.color(), before);
  }
  // Just inside the square's edge counts.
  palette_.start(At(68.5, 0));
  EXPECT_TRUE(palette_.shadeActive());
}

TEST_F(PalettePick, DragsKeepEditingWhatThePressBeganOn) {
  const double q = PaletteGeometry::For(250, 250).half;
  palette_.start(At(0, 0));  // the middle: saturation and value 0.5
  EXPECT_NEAR(palette_.saturation(), 0.5, 1e-9);
  EXPECT_NEAR(palette_.value(), 0.5, 1e-9);
  // Half-way to the right and up: saturation is (q/2 + q) / 2q = 0.75, and value, which grows
  // upwards, is the same.
  palette_.move(At(q / 2, -q / 2));
  EXPECT_NEAR(palette_.saturation(), 0.75, 1e-9);
  EXPECT_NEAR(palette_.value(), 0.75, 1e-9);
  palette_.move(At(-110, 0));  // over the ring: still the square, pinned at the edge
  EXPECT_TRUE(palette_.shadeActive());
  EXPECT_DOUBLE_EQ(palette_.saturation(), 0);
  EXPECT_NEAR(palette_.hue(), 0, 1e-9);
  // Far outside to the lower right both axes are clamped, giving full saturation and value 0.
  palette_.move(At(300, 300));
  EXPECT_DOUBLE_EQ(palette_.saturation(), 1);
  EXPECT_DOUBLE_EQ(palette_.value(), 0);
  palette_.end();
  EXPECT_FALSE(palette_.shadeActive());

  palette_.start(At(110, 0));
  palette_.move(At(0, 10));  // into the square: still the hue, at any distance
  EXPECT_TRUE(palette_.trackActive());
  EXPECT_NEAR(palette_.hue(), 90, 1e-9);
  // Left over from the drag on the square: editing the hue does not touch the saturation.
  EXPECT_DOUBLE_EQ(palette_.saturation(), 1);
  palette_.end();
}

TEST_F(PalettePick, AGreyStartsAtHueZeroAndOutsideColoursMoveTheThumbs) {
  palette_.setColor(QColor(0x80, 0x80, 0x80));
  EXPECT_EQ(palette_.hue(), 0);
  EXPECT_EQ(palette_.saturation(), 0);
  palette_.setColor(QColor(0x00, 0xFF, 0x00));
  EXPECT_NEAR(palette_.hue(), 120, 0.5);
  EXPECT_NEAR(palette_.saturation(), 1, 1e-6);
  palette_.setColor(Qt::black);  // no hue of its own: the ring stays put
  EXPECT_NEAR(palette_.hue(), 120, 0.5);
  EXPECT_EQ(palette_.value(), 0);
}

TEST_F(PalettePick, PaintsTheRingTheSquareAndTheThumbs) {
  palette_.setColor(QColor(0x00, 0x00, 0xFF));
  QImage img(250, 250, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    // The painter lives in a scope of its own so that it has finished before the pixels are read.
    QPainter p(&img);
    palette_.paint(&p);
  }
  // The ring at 3 o'clock is red, at 9 o'clock cyan; between the ring and
  // the square nothing is drawn.
  const QColor east(img.pixel(240, 125)), west(img.pixel(10, 125));
  EXPECT_GT(east.red(), 230);
  EXPECT_LT(east.green(), 40);
  EXPECT_LT(west.red(), 40);
  EXPECT_GT(west.blue(), 200);
  // This pixel is 102 above the centre, inside the gap.
  EXPECT_EQ(qAlpha(img.pixel(125, 23)), 0);
  // The square's top-left is white, its bottom black.
  const QColor topLeft(img.pixel(60, 60)), bottom(img.pixel(125, 192));
  EXPECT_GT(topLeft.lightness(), 230);
  EXPECT_LT(bottom.lightness(), 20);
}

}  // namespace
}  // namespace talvane::widgets
