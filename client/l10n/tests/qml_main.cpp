// Runs the QML tests of the Texts singleton, offscreen, with English as the
// system language.
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

#include "client/l10n/localization.hpp"

Q_IMPORT_QML_PLUGIN(Talvane_L10nPlugin)

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine*) {
    auto& l10n = talvane::l10n::Localization::instance();
    l10n.setSystemLocales({talvane::l10n::Locale::make("en", {}, "US")});
    l10n.startUp(std::nullopt);
  }
};

QUICK_TEST_MAIN_WITH_SETUP(l10n_qml, Setup)

#include "qml_main.moc"
