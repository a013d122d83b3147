// Talvane: the Qt Quick screens hosted in a QApplication (the tray needs widgets).
#include <QtCore/QCommandLineParser>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QApplication>

#include <QtCore/QSocketNotifier>

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "client/app/application.hpp"
#include "client/app/linux/system_proxy_guard.hpp"
#include "client/app/program_root.hpp"
#include "client/qt_file_dialogs.hpp"
#include "client/views/qml_plugins.hpp"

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

void SaveFirstFrame(QQuickWindow* window, const QString& path) {
  // The first swapped frame is the first one that holds the whole scene.
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [window, path] {
        const bool ok = window->grabWindow().save(path, "PNG");
        if (!ok) std::fprintf(stderr, "screenshot: cannot write %s\n", qPrintable(path));
        QCoreApplication::exit(ok ? 0 : 1);
      },
      Qt::SingleShotConnection);
  window->requestUpdate();
}

// Shown instead of the client when start-up fails before the root view.
// What is known of where a start-up failure came from: the exception's
// type and the frames of the start-up that caught it (C++ keeps no trace
// of the throw itself).
QString StartupTrace(const std::type_info& type) {
  QString out;
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  out += QStringLiteral("exception type: ") + QString::fromUtf8(status == 0 && name ? name : type.name()) +
         QStringLiteral("\n");
  std::free(name);
  void* frames[48];
  const int n = ::backtrace(frames, 48);
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) out += QStringLiteral("#%1 %2\n").arg(i).arg(QString::fromLocal8Bit(symbols[i]));
    std::free(symbols);
  }
  return out;
}

int ShowStartupError(const QString& error, const QString& stackTrace, const QString& screenshot) {
  auto* engine = new QQmlApplicationEngine;
  engine->setInitialProperties({{QStringLiteral("error"), error}, {QStringLiteral("stackTrace"), stackTrace}});
  engine->load(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Talvane/Views/InitErrorScreen.qml")));
  if (engine->rootObjects().isEmpty()) return 1;
  if (!screenshot.isEmpty()) {
    auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    if (window == nullptr) return 1;
    SaveFirstFrame(window, screenshot);
  }
  return QApplication::exec();
}

// Asked for the help text. Read before any application object exists, so
// only the help options themselves count (Qt's own options are not parsed
// yet).
bool AsksForHelp(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i)
    for (const char* h : {"-h", "--help", "-?", "--help-all"})
      if (std::strcmp(argv[i], h) == 0) return true;
  return false;
}

// --help needs neither a display nor a platform plugin.
int ShowHelp(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Talvane"));
  QCommandLineParser parser;
  talvane::app::AddProgramOptions(parser);
  // --help-all also lists Qt's own options, which only process() prints;
  // it would refuse -?, which Qt takes for help on Windows only.
  if (QCoreApplication::arguments().contains(QStringLiteral("--help-all"))) parser.process(QCoreApplication::arguments());
  parser.parse(QCoreApplication::arguments());
  parser.showHelp(0);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 3 && std::strcmp(argv[1], talvane::app::kSystemProxyGuardOption) == 0)
    return talvane::app::RunSystemProxyGuard(argc, argv, argv[2]);
  if (AsksForHelp(argc, argv)) return ShowHelp(argc, argv);
  talvane::app::PrepareApplication();
  QApplication app(argc, argv);
  talvane::app::ConfigureApplication();
  const talvane::app::CommandLine line = talvane::app::ParseCommandLine(QCoreApplication::arguments());

  const bool shot = !line.screenshot.isEmpty();
  talvane::QtFileDialogs dialogs;
  talvane::app::ProgramRoot program(line, QCoreApplication::applicationDirPath().toStdString(), dialogs);
  try {
    switch (program.Start(QCoreApplication::arguments())) {
      case talvane::app::ProgramRoot::Outcome::kHandedOver: return 0;
      case talvane::app::ProgramRoot::Outcome::kFailed: return 1;
      case talvane::app::ProgramRoot::Outcome::kRunning: break;
    }
    if (!shot) RouteTerminationTo(program.Shell());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start-up failed: %s\n", e.what());
    return ShowStartupError(QString::fromUtf8(e.what()), StartupTrace(typeid(e)), line.screenshot);
  }

  if (shot) SaveFirstFrame(program.Shell().MainWindow(), line.screenshot);
  return QApplication::exec();
}
