/*
 * Checks, pixel by pixel, that GreyscaleImage turns colours into a weighted grey lifted by 30 and
 * leaves alpha alone. A one-row premultiplied image carries one case per pixel, and its
 * straight-alpha copy supplies the input from which the expected grey is worked out.
 */
#include <gtest/gtest.h>

#include "client/widgets/greyscale.hpp"

namespace talvane::widgets {
namespace {

TEST(Greyscale, LuminanceWeightsPlusLiftAlphaKept) {
  struct Case {
    QRgb in;
    int grey;
  };
  const Case cases[] = {
      {qRgba(255, 0, 0, 255), 84},     // 54.2 + 30
      {qRgba(0, 255, 0, 255), 212},    // 182.4 + 30
      {qRgba(0, 0, 255, 255), 48},     // 18.4 + 30
      {qRgba(0, 0, 0, 255), 30},       // black is lifted
      {qRgba(255, 255, 255, 255), 255},  // capped
      {qRgba(200, 200, 200, 255), 230},
      {qRgba(255, 0, 0, 128), 84},     // on straight values, not premultiplied
      {qRgba(0, 0, 0, 0), 30},
  };
  QImage img(int(std::size(cases)), 1, QImage::Format_ARGB32_Premultiplied);
  for (int i = 0; i < int(std::size(cases)); ++i) img.setPixel(i, 0, qPremultiply(cases[i].in));
  const QImage straight = img.convertToFormat(QImage::Format_ARGB32);
  const QImage out = GreyscaleImage(img);
  for (int i = 0; i < int(std::size(cases)); ++i) {
    SCOPED_TRACE(i);
    const QRgb p = out.pixel(i, 0);
    EXPECT_EQ(qAlpha(p), qAlpha(cases[i].in));
    // At alpha 0 premultiplied storage has lost the colour, so there is nothing to compare.
    if (qAlpha(p) == 0) continue;
    // Premultiplied storage rounds the straight input a little at half alpha.
    const QRgb src = straight.pixel(i, 0);
    // 30.5 is the lift of 30 plus 0.5 to round: pure red gives int(54.2 + 30.5) = 84.
    const int expected = std::min(255, int(0.2126 * qRed(src) + 0.7152 * qGreen(src) + 0.0722 * qBlue(src) + 30.5));
    EXPECT_EQ(qRed(p), expected);
    EXPECT_EQ(qGreen(p), expected);
    EXPECT_EQ(qBlue(p), expected);
    if (qAlpha(p) == 255) {
      EXPECT_EQ(qRed(p), cases[i].grey);
    }
  }
}

}  // namespace
}  // namespace talvane::widgets
