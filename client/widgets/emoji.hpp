// Splits a text into runs of emoji (single emoji and emoji sequences: keycaps,
// modifiers, flags, joined sequences) and runs of other text.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace talvane::widgets {

struct TextRun {
  QString text;
  bool emoji = false;
  bool operator==(const TextRun&) const = default;
};

std::vector<TextRun> SplitEmojiRuns(const QString& text);

// The family emoji runs are drawn in. Where no font of that name is
// installed, it stands for the system's colour emoji font (Noto Color
// Emoji on Debian), so emoji never fall back to a font without them.
inline constexpr char kEmojiFamily[] = "Twemoji";
void InstallEmojiFamily();

// QML face: the runs as {text, emoji} maps, and the runs as rich text with the
// emoji in the family "Twemoji".
class EmojiRuns : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // Makes the emoji family resolvable (see InstallEmojiFamily).
  explicit EmojiRuns(QObject* parent = nullptr);
  Q_INVOKABLE QVariantList split(const QString& text) const;
  Q_INVOKABLE QString richText(const QString& text) const;
};

}  // namespace talvane::widgets
