// Runs the QML tests of the shared components, offscreen, in English and in
// the Material style.
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

#include "client/l10n/localization.hpp"

Q_IMPORT_QML_PLUGIN(Talvane_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_Widgets_NativePlugin)

class Setup : public QObject {
  Q_OBJECT

 public:
  Setup() { QQuickStyle::setStyle(QStringLiteral("Material")); }

 public slots:
  void qmlEngineAvailable(QQmlEngine*) {
    auto& l10n = talvane::l10n::Localization::instance();
    l10n.setSystemLocales({talvane::l10n::Locale::make("en", {}, "US")});
    l10n.startUp(std::nullopt);
  }
};

QUICK_TEST_MAIN_WITH_SETUP(widgets_qml, Setup)

#include "qml_main.moc"
