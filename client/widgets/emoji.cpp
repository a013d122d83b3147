/*
 * Cuts text into plain runs and single emoji, and hands the result to QML as a list or as rich
 * text. SplitEmojiRuns decodes the text to code points and asks Scanner at each position how long
 * the emoji there is, 0 meaning plain text. Creating an EmojiRuns also sets up substitutes for the
 * emoji font family, so that the family named in the rich text can resolve to an installed font.
 */
#include "client/widgets/emoji.hpp"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QVariantMap>

namespace talvane::widgets {
namespace {

constexpr char32_t kZwj = 0x200D;
constexpr char32_t kVs16 = 0xFE0F;
constexpr char32_t kKeycap = 0x20E3;

bool IsRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
bool IsModifier(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
bool IsTag(char32_t c) { return c >= 0xE0020 && c <= 0xE007F; }
bool IsKeycapBase(char32_t c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }

// Pictographs shown as emoji without a variation selector.
bool IsPresentationPictograph(char32_t c) {
  // Regional indicators and skin tone modifiers lie inside this block but count only as parts of a
  // sequence; alone they stay plain text.
  if (c >= 0x1F000 && c <= 0x1FAFF) return !IsRegionalIndicator(c) && !IsModifier(c);
  static constexpr char32_t kBmp[] = {0x231A, 0x231B, 0x23E9, 0x23EA, 0x23EB, 0x23EC, 0x23F0, 0x23F3, 0x25FD,
                                      0x25FE, 0x2614, 0x2615, 0x267F, 0x2693, 0x26A1, 0x26AA, 0x26AB, 0x26BD,
                                      0x26BE, 0x26C4, 0x26C5, 0x26CE, 0x26D4, 0x26EA, 0x26F2, 0x26F3, 0x26F5,
                                      0x26FA, 0x26FD, 0x2705, 0x270A, 0x270B, 0x2728, 0x274C, 0x274E, 0x2753,
                                      0x2754, 0x2755, 0x2757, 0x2795, 0x2796, 0x2797, 0x27B0, 0x27BF, 0x2B1B,
                                      0x2B1C, 0x2B50, 0x2B55};
  // The twelve zodiac signs.
  if (c >= 0x2648 && c <= 0x2653) return true;
  for (char32_t b : kBmp)
    if (b == c) return true;
  return false;
}

// Pictographs that are emoji only when a variation selector asks for it.
bool IsTextPictograph(char32_t c) {
  return c == 0x00A9 || c == 0x00AE || c == 0x203C || c == 0x2049 || c == 0x2122 || c == 0x2139 ||
         (c >= 0x2194 && c <= 0x21AA) || c == 0x24C2 || (c >= 0x2300 && c <= 0x23FF) ||
         (c >= 0x25AA && c <= 0x25FE) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2934 && c <= 0x2935) ||
         (c >= 0x2B05 && c <= 0x2B55) || c == 0x3030 || c == 0x303D || c == 0x3297 || c == 0x3299;
}

class Scanner {
 public:
  explicit Scanner(const std::u32string& s) : s_(s) {}

  // Length of the emoji starting at `i`, 0 when none starts there.
  size_t Match(size_t i) const {
    // Flags are pairs taken from the left: four indicators in a row make two flags, and an odd one
    // at the end is plain.
    if (IsRegionalIndicator(At(i)) && IsRegionalIndicator(At(i + 1))) return 2;
    // A digit, # or * is an emoji only when U+20E3 closes it, with or without the selector
    // between. "1", U+FE0F, U+20E3 matches 3 code points; the "1" of "12" matches none.
    if (IsKeycapBase(At(i))) {
      size_t j = i + 1;
      if (At(j) == kVs16) ++j;
      return At(j) == kKeycap ? j + 1 - i : 0;
    }
    size_t j = Element(i);
    if (j == i) return 0;
    // Joined elements form one emoji: man, joiner, woman, joiner, girl is a single match of 5.
    while (At(j) == kZwj) {
      const size_t next = Element(j + 1);
      // Element gives back its own argument when nothing starts there, so a joiner with no emoji
      // after it is left out of the match.
      if (next == j + 1) break;
      j = next;
    }
    return j - i;
  }

 private:
  // Past the end this gives 0, which none of the tests accept, so looking ahead needs no bounds
  // checks.
  char32_t At(size_t i) const { return i < s_.size() ? s_[i] : 0; }

  // One pictograph with its selector, modifier or tag sequence; returns the
  // end, or `i` when no emoji element starts there.
  size_t Element(size_t i) const {
    const char32_t c = At(i);
    size_t j = i + 1;
    // For a presentation pictograph the selector is optional; for a text one it decides: U+2764
    // alone is plain, and with U+FE0F after it an emoji of length 2.
    if (IsPresentationPictograph(c)) {
      if (At(j) == kVs16) ++j;
    } else if (IsTextPictograph(c) && At(j) == kVs16) {
      ++j;
    } else {
      return i;
    }
    if (IsModifier(At(j))) ++j;
    while (IsTag(At(j))) ++j;
    return j;
  }

  // A reference, not a copy: the string must outlive the scanner.
  const std::u32string& s_;
};

}  // namespace

std::vector<TextRun> SplitEmojiRuns(const QString& text) {
  // In UTF-32 each code point has one index; in UTF-16 those above U+FFFF would take two units and
  // miss the range tests.
  const std::u32string s = text.toStdU32String();
  Scanner scan(s);
  std::vector<TextRun> runs;
  // Text before this index is already in `runs`; what lies between it and `i` is plain text still
  // to be added.
  size_t plainStart = 0;
  const auto piece = [&](size_t from, size_t to) { return QString::fromStdU32String(s.substr(from, to - from)); };
  for (size_t i = 0; i < s.size();) {
    const size_t len = scan.Match(i);
    if (len == 0) {
      ++i;
      continue;
    }
    if (i > plainStart) runs.push_back({piece(plainStart, i), false});
    runs.push_back({piece(i, i + len), true});
    i += len;
    plainStart = i;
  }
  if (plainStart < s.size()) runs.push_back({piece(plainStart, s.size()), false});
  return runs;
}

void InstallEmojiFamily() {
  // Fonts exist only for a GUI application; without one there is nothing
  // to draw.
  static bool done = false;
  if (done || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  // Set only once an application exists, so a call made too early does not use up the single
  // installation.
  done = true;
  const QString family = QString::fromLatin1(kEmojiFamily);
  if (QFontDatabase::hasFamily(family)) return;
  // Each installed family is added, in this order, so earlier names come first among the
  // substitutes.
  for (const char* fallback : {"Noto Color Emoji", "Twitter Color Emoji", "Apple Color Emoji", "Segoe UI Emoji"})
    if (QFontDatabase::hasFamily(QString::fromLatin1(fallback))) QFont::insertSubstitution(family, QString::fromLatin1(fallback));
}

EmojiRuns::EmojiRuns(QObject* parent) : QObject(parent) { InstallEmojiFamily(); }

QVariantList EmojiRuns::split(const QString& text) const {
  QVariantList out;
  for (const auto& run : SplitEmojiRuns(text))
    out.push_back(QVariantMap{{QStringLiteral("text"), run.text}, {QStringLiteral("emoji"), run.emoji}});
  return out;
}

QString EmojiRuns::richText(const QString& text) const {
  QString html;
  for (const auto& run : SplitEmojiRuns(text)) {
    // Escaping makes characters such as < and & show as text instead of being read as markup.
    const QString escaped = run.text.toHtmlEscaped();
    html += run.emoji ? QStringLiteral("<span style=\"font-family:'%1'\">%2</span>")
                            .arg(QLatin1String(kEmojiFamily), escaped)
                      : escaped;
  }
  return html;
}

}  // namespace talvane::widgets
