// The generated colour scheme as a QML object: set the seed, the brightness,
// the variant and pure black; read the roles from `colors`.
#pragma once

#include <QColor>
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace talvane::widgets {

class SeedScheme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor seed READ seed WRITE setSeed NOTIFY inputsChanged)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY inputsChanged)
  Q_PROPERTY(QString variant READ variant WRITE setVariant NOTIFY inputsChanged)
  Q_PROPERTY(bool pureBlack READ pureBlack WRITE setPureBlack NOTIFY inputsChanged)
  Q_PROPERTY(QVariantMap colors READ colors NOTIFY colorsChanged)

 public:
  explicit SeedScheme(QObject* parent = nullptr);

  QColor seed() const { return seed_; }
  void setSeed(const QColor& seed);
  bool dark() const { return dark_; }
  void setDark(bool dark);
  QString variant() const { return variant_; }
  void setVariant(const QString& variant);
  bool pureBlack() const { return pureBlack_; }
  void setPureBlack(bool on);
  QVariantMap colors() const;

  // Six lowercase hexadecimal digits of red, green and blue.
  Q_INVOKABLE static QString colorToHex(const QColor& color);

 signals:
  void inputsChanged();
  void colorsChanged();

 private:
  // Inputs often change several at a time; the roles are made when read.
  void regenerate();

  QColor seed_{0xFF1976D2u};
  bool dark_ = false;
  QString variant_ = QStringLiteral("content");
  bool pureBlack_ = false;
  mutable QVariantMap colors_;
  mutable bool stale_ = true;
};

}  // namespace talvane::widgets
