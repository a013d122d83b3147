// Talvane: the Qt Quick screens hosted in a QApplication (the tray needs widgets).
#include <QtCore/QCommandLineParser>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>
#include <QtWidgets/QApplication>

#include <cstdio>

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
  parser.addOption(screenshot);
  parser.process(app);

  QQmlApplicationEngine engine;
  QObject::connect(
      &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
      Qt::QueuedConnection);
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Talvane/qml/Main.qml")));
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
  return QApplication::exec();
}
