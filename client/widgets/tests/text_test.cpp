/*
 * Covers the two text transformations of the widgets: splitting a string into plain and emoji
 * runs, with the rich text made from them, and putting theme colours into an SVG. Each test is a
 * pure comparison of input and output strings, with no item or window involved.
 */
#include <gtest/gtest.h>

#include "client/widgets/emoji.hpp"
#include "client/widgets/themed_svg.hpp"

namespace talvane::widgets {
namespace {

TEST(EmojiRuns, SplitsTextAroundEmojiAndSequences) {
  struct Case {
    QString text;
    std::vector<TextRun> runs;
  };
  // Each of these is several code points that must stay one run: a flag is two regional letters,
  // the family three people joined by U+200D, the thumb has a skin tone after it, and the keycap
  // is a digit with two marks.
  const QString flag = QString::fromUtf8("\U0001F1EF\U0001F1F5");
  const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
  const QString thumbs = QString::fromUtf8("\U0001F44D\U0001F3FD");
  const QString keycap = QString::fromUtf8("1\uFE0F\u20E3");
  const QString heart = QString::fromUtf8("\u2764\uFE0F");
  const Case cases[] = {
      {QString::fromUtf8("ab\U0001F600cd"), {{"ab", false}, {QString::fromUtf8("\U0001F600"), true}, {"cd", false}}},
      {QString::fromUtf8("\U0001F600x"), {{QString::fromUtf8("\U0001F600"), true}, {"x", false}}},
      {QString::fromUtf8("\U0001F600\U0001F601"),
       {{QString::fromUtf8("\U0001F600"), true}, {QString::fromUtf8("\U0001F601"), true}}},
      {"", {}},
      {"plain 123 #", {{"plain 123 #", false}}},
      {flag + " JP", {{flag, true}, {" JP", false}}},
      {family, {{family, true}}},
      {"a" + thumbs, {{"a", false}, {thumbs, true}}},
      {keycap + "x", {{keycap, true}, {"x", false}}},
      {heart, {{heart, true}}},
      // Text-style symbols without a selector stay text.
      {QString::fromUtf8("\u00A9 2026"), {{QString::fromUtf8("\u00A9 2026"), false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitEmojiRuns(c.text), c.runs) << c.text.toStdString();
}

TEST(EmojiRuns, RichTextEscapesAndMarksEmoji) {
  EmojiRuns runs;
  // The angle brackets must be escaped in the plain run only; the span around the emoji has to
  // remain markup.
  EXPECT_EQ(runs.richText(QString::fromUtf8("<a>\U0001F600")),
            QString::fromUtf8("&lt;a&gt;<span style=\"font-family:'Twemoji'\">\U0001F600</span>"));
}

TEST(ThemedSvg, ReplacesTheFourPlaceholderColoursExactly) {
  const QString svg = "<svg fill=\"#6750A4\" a=\"#6750A4\" b=\"#6750a4\" c=\"#E8DEF8\" d=\"#FDF7FF\" e=\"#C4C7C5\"/>";
  // The surface colour's alpha of 40 is dropped: the output holds just "#010203". The lower-case
  // "#6750a4" is no placeholder and stays.
  const QString out = RecolorSvg(svg, {QColor(0x11, 0x22, 0x33), QColor(0xAB, 0xCD, 0xEF), QColor(1, 2, 3, 40),
                                       QColor(0xFF, 0xFF, 0xFF)});
  EXPECT_EQ(out, "<svg fill=\"#abcdef\" a=\"#abcdef\" b=\"#6750a4\" c=\"#112233\" d=\"#010203\" e=\"#ffffff\"/>");
}

}  // namespace
}  // namespace talvane::widgets
