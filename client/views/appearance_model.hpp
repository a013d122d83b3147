// The login page's language and theme pickers: they change the same
// settings as the settings pages (language, theme mode, pure black, primary
// colour, scheme variant), one field per change.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>

#include "client/viewkit/services.hpp"

namespace talvane::views {

class AppearanceModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString locale READ locale NOTIFY changed)
  Q_PROPERTY(QStringList locales READ locales CONSTANT)
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY changed)
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(bool pureBlack READ pureBlack NOTIFY changed)
  Q_PROPERTY(QVariant primaryColor READ primaryColor NOTIFY changed)
  Q_PROPERTY(QVariantList primaryColors READ primaryColors NOTIFY changed)
  Q_PROPERTY(QString schemeVariant READ schemeVariant NOTIFY changed)
  Q_PROPERTY(QStringList schemeVariants READ schemeVariants CONSTANT)

 public:
  explicit AppearanceModel(ViewServices s, QObject* parent = nullptr);

  // "" when the system language is followed.
  QString locale() const;
  QStringList locales() const;
  QString themeMode() const;
  // The effective brightness (system mode reads the platform's scheme).
  bool dark() const;
  bool pureBlack() const;
  // "#AARRGGBB", or undefined for the default colour.
  QVariant primaryColor() const;
  QVariantList primaryColors() const;
  QString schemeVariant() const;
  QStringList schemeVariants() const;

  // "system" clears the language setting.
  Q_INVOKABLE void setLocale(const QString& code);
  Q_INVOKABLE void setThemeMode(const QString& mode);
  Q_INVOKABLE void setPureBlack(bool on);
  Q_INVOKABLE void togglePureBlack() { setPureBlack(!pureBlack()); }
  // An empty text sets the default colour.
  Q_INVOKABLE void setPrimaryColor(const QString& argb);
  Q_INVOKABLE void setSchemeVariant(const QString& variant);

 Q_SIGNALS:
  void changed();

 private:
  ViewServices s_;
  std::vector<state::Subscription> subs_;
};

}  // namespace talvane::views
