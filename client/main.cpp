// Talvane: the Qt Quick screens hosted in a QApplication (the tray needs widgets).
#include <QtCore/QCommandLineParser>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>
#include <QtWidgets/QApplication>

#include <cstdio>
#include <memory>

#include "client/app/application.hpp"
#include "client/app/single_instance.hpp"
#include "client/common/app_path.hpp"

Q_IMPORT_QML_PLUGIN(Talvane_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_Widgets_NativePlugin)

namespace {

// Shown instead of the client when start-up fails before the root view.
int ShowStartupError(const QString& error) {
  auto* engine = new QQmlApplicationEngine;
  engine->setInitialProperties({{QStringLiteral("error"), error}});
  engine->loadData(QByteArrayLiteral("import QtQuick\nimport QtQuick.Controls\n"
                                     "ApplicationWindow { property string error; visible: true; width: 600; "
                                     "height: 400; title: \"Talvane\"\n"
                                     "  Label { anchors.fill: parent; anchors.margins: 24; wrapMode: Text.Wrap; "
                                     "text: error } }"));
  return QApplication::exec();
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Talvane"));
  QApplication::setOrganizationName(QStringLiteral("Talvane"));
  // Hidden to the tray, the client keeps running.
  QApplication::setQuitOnLastWindowClosed(false);

  // Material (M2 in Qt 6.4) is the client's look; the colour roles come later.
  QQuickStyle::setStyle(QStringLiteral("Material"));

  QCommandLineParser parser;
  parser.addHelpOption();
  QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                QStringLiteral("Render the main window once, save it as PNG and quit."),
                                QStringLiteral("file"));
  parser.addOption(screenshot);
  // Unknown arguments are no error: a later start hands them over as given.
  parser.parse(QCoreApplication::arguments());
  if (parser.isSet(QStringLiteral("help"))) parser.showHelp(0);
  const bool shot = parser.isSet(screenshot);

  // A rendering run is no client run: it neither takes the single instance
  // nor starts the core.
  talvane::app::SingleInstanceLock lock(talvane::AppPath::Instance().LockFilePath());
  std::unique_ptr<talvane::app::InstanceActivation> activation;
  std::unique_ptr<talvane::app::Application> shell;
  try {
    activation = std::make_unique<talvane::app::InstanceActivation>(talvane::app::InstanceSocketDir());
    if (!shot) {
      // A later start hands its arguments to the running client and ends.
      if (!activation->Activate(QCoreApplication::arguments())) return 0;
      if (!lock.Acquire()) return 0;
    }
    talvane::app::Application::Options options;
    options.forceShow = shot;
    options.connectCore = !shot;
    shell = std::make_unique<talvane::app::Application>(lock, *activation, options);
    if (!shell->Start()) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start-up failed: %s\n", e.what());
    return ShowStartupError(QString::fromUtf8(e.what()));
  }

  if (shot) {
    QQuickWindow* window = shell->MainWindow();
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
  return QApplication::exec();
}
