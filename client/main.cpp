// Talvane: the Qt Quick screens hosted in a QApplication (the tray needs widgets).
#include <QtCore/QCommandLineParser>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>
#include <QtWidgets/QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "client/l10n/localization.hpp"
#include "client/qt_file_dialogs.hpp"
#include "client/views/standalone.hpp"
#include "client/views/views.hpp"

Q_IMPORT_QML_PLUGIN(Talvane_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_Widgets_NativePlugin)
Q_IMPORT_QML_PLUGIN(Talvane_ViewsPlugin)

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Talvane"));
  QApplication::setOrganizationName(QStringLiteral("Talvane"));

  // Material (M2 in Qt 6.4) is the client's look; the colour roles come later.
  QQuickStyle::setStyle(QStringLiteral("Material"));

  QCommandLineParser parser;
  parser.addHelpOption();
  QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                QStringLiteral("Render the main window once, save it as PNG and quit."),
                                QStringLiteral("file"));
  QCommandLineOption home(QStringLiteral("home"), QStringLiteral("The client's home folder."), QStringLiteral("dir"));
  QCommandLineOption corePath(QStringLiteral("core"), QStringLiteral("The TalvaneCore program."), QStringLiteral("path"));
  QCommandLineOption source(QStringLiteral("config-source"),
                            QStringLiteral("A remote configuration document (address) in place of the built-in ones."),
                            QStringLiteral("url"));
  QCommandLineOption profile(QStringLiteral("profile"),
                             QStringLiteral("Run a local profile file without signing in."), QStringLiteral("file"));
  parser.addOptions({screenshot, home, corePath, source, profile});
  parser.process(app);

  talvane::views::StandaloneOptions options;
  options.homeDir = parser.isSet(home)
                        ? parser.value(home).toStdString()
                        : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
  options.corePath = parser.isSet(corePath) ? parser.value(corePath).toStdString()
                                            : (QCoreApplication::applicationDirPath() + QStringLiteral("/../core/TalvaneCore")).toStdString();
  for (const auto& s : parser.values(source)) options.configSources.push_back(s.toStdString());
  if (parser.isSet(profile)) options.localProfile = parser.value(profile).toStdString();
  talvane::QtFileDialogs dialogs;
  options.dialogs = &dialogs;

  QQmlApplicationEngine engine;
  QObject::connect(
      &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
      Qt::QueuedConnection);
  std::unique_ptr<talvane::views::StandaloneApp> client;
  try {
    if (std::getenv("TALVANE_FAIL_STARTUP")) throw std::runtime_error("start-up failure forced by TALVANE_FAIL_STARTUP");
    client = std::make_unique<talvane::views::StandaloneApp>(options);
    talvane::l10n::Localization::instance().startUp(std::nullopt);
    talvane::views::Register(engine, client->Services(), client->localOnly());
    // A screenshot shows the first screen only; it needs no core.
    if (!parser.isSet(screenshot)) client->Start();
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Talvane/qml/Main.qml")));
  } catch (const std::exception& e) {
    engine.setInitialProperties({{QStringLiteral("error"), QString::fromUtf8(e.what())},
                                 {QStringLiteral("stackTrace"), QStringLiteral("main (client start-up)")}});
    engine.load(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Talvane/Views/InitErrorScreen.qml")));
  }
  if (engine.rootObjects().isEmpty()) return 1;

  if (parser.isSet(screenshot)) {
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (window == nullptr) return 1;
    const QString path = parser.value(screenshot);
    // The first swapped frame is the first one that holds the whole scene.
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &app,
        [window, path] {
          const bool ok = window->grabWindow().save(path, "PNG");
          if (!ok) std::fprintf(stderr, "screenshot: cannot write %s\n", qPrintable(path));
          QCoreApplication::exit(ok ? 0 : 1);
        },
        Qt::SingleShotConnection);
    window->requestUpdate();
  }
  const int rc = QApplication::exec();
  engine.clearComponentCache();
  return rc;
}
