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

// QML face: the runs as {text, emoji} maps, and the runs as rich text with the
// emoji in the family "Twemoji".
class EmojiRuns : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE QVariantList split(const QString& text) const;
  Q_INVOKABLE QString richText(const QString& text) const;
};

}  // namespace talvane::widgets
