// Talvane: the Qt Quick screens hosted in a QApplication (the tray needs widgets).
#include <QtCore/QCommandLineParser>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>
#include <QtWidgets/QApplication>

#include <QtCore/QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "client/app/application.hpp"
#include "client/app/single_instance.hpp"
#include "client/common/app_path.hpp"

Q_IMPORT_QML_PLUGIN(Talvane_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_Widgets_NativePlugin)

namespace {

// SIGTERM and SIGINT reach the loop through a socket pair; the handler only
// writes one byte.
int g_signalFds[2] = {-1, -1};

void OnSignal(int) {
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signalFds[0], &b, 1);
}

void RouteTerminationTo(talvane::app::Application& shell) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, &shell);
  QObject::connect(notifier, &QSocketNotifier::activated, &shell, [&shell] {
    char b;
    [[maybe_unused]] ssize_t n = ::read(g_signalFds[1], &b, 1);
    shell.OnTerminateRequest();
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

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
    activation = std::make_unique<talvane::app::InstanceActivation>();
    if (!shot) {
      // A later start hands its arguments to the running client and ends.
      if (!activation->Activate(QCoreApplication::arguments())) return 0;
      if (!lock.Acquire()) return 0;
    }
    talvane::app::Application::Options options;
    options.forceShow = shot;
    options.connectCore = !shot;
    shell = std::make_unique<talvane::app::Application>(lock, *activation, options);
    // The screens plug in here, before the root is made:
    //   views::Register(shell->Engine(), *shell);
    //   shell->SetRootPage(QUrl(...));
    if (!shell->Start()) return 1;
    if (!shot) RouteTerminationTo(*shell);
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
