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
#include <QtQuickControls2/QQuickStyle>
#include <QtWidgets/QApplication>

#include <QtCore/QSocketNotifier>

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "client/app/application.hpp"
#include "client/app/single_instance.hpp"
#include "client/app/view_parts.hpp"
#include "client/common/app_path.hpp"
#include "client/l10n/localization.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/qt_file_dialogs.hpp"
#include "client/views/standalone.hpp"
#include "client/views/config/tools_model.hpp"
#include "client/views/views.hpp"

Q_IMPORT_QML_PLUGIN(Talvane_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_Widgets_NativePlugin)
Q_IMPORT_QML_PLUGIN(Talvane_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_MapPlugin)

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

// --core, else the build tree's core, else the one beside the client.
std::string CorePath(const QString& option) {
  if (!option.isEmpty()) return option.toStdString();
  const QString built = QCoreApplication::applicationDirPath() + QStringLiteral("/../core/TalvaneCore");
  return QFileInfo::exists(built) ? built.toStdString() : talvane::AppPath::CorePath();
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

}  // namespace

int main(int argc, char* argv[]) {
  // The security check's web view shares the scene's GL contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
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
  QCommandLineOption home(QStringLiteral("home"), QStringLiteral("The client's home folder."), QStringLiteral("dir"));
  QCommandLineOption corePath(QStringLiteral("core"), QStringLiteral("The TalvaneCore program."), QStringLiteral("path"));
  QCommandLineOption source(QStringLiteral("config-source"),
                            QStringLiteral("A remote configuration document (address) in place of the built-in ones."),
                            QStringLiteral("url"));
  QCommandLineOption profile(QStringLiteral("profile"),
                             QStringLiteral("Run a local profile file without signing in."), QStringLiteral("file"));
  parser.addOptions({screenshot, home, corePath, source, profile});
  // Unknown arguments are no error: a later start hands them over as given.
  parser.parse(QCoreApplication::arguments());
  if (parser.isSet(QStringLiteral("help"))) parser.showHelp(0);
  const bool shot = parser.isSet(screenshot);

  // The client's one home folder; AppPath reads it on first use.
  if (parser.isSet(home)) qputenv("TALVANE_HOME", QFile::encodeName(parser.value(home)));

  // A rendering run is no client run: it neither takes the single instance
  // nor starts the core.
  // The lock lives in the home folder, which a first run (or --home) makes.
  QDir().mkpath(QString::fromStdString(talvane::AppPath::Instance().HomeDirPath()));
  talvane::app::SingleInstanceLock lock(talvane::AppPath::Instance().LockFilePath());
  std::unique_ptr<talvane::app::InstanceActivation> activation;
  // The views' client outlives the shell, whose engine holds the view models.
  talvane::QtFileDialogs dialogs;
  std::unique_ptr<talvane::views::StandaloneApp> client;
  std::unique_ptr<talvane::app::Application> shell;
  try {
    activation = std::make_unique<talvane::app::InstanceActivation>();
    if (!shot) {
      // A later start hands its arguments to the running client and ends.
      if (!activation->Activate(QCoreApplication::arguments())) return 0;
      if (!lock.Acquire()) return 0;
    }
    if (std::getenv("TALVANE_FAIL_STARTUP")) throw std::runtime_error("start-up failure forced by TALVANE_FAIL_STARTUP");
    talvane::app::Application::Options options;
    options.forceShow = shot;
    // The views' client connects the core, once, on the shell's objects.
    options.connectCore = false;
    options.corePath = CorePath(parser.value(corePath));
    shell = std::make_unique<talvane::app::Application>(lock, *activation, options);

    talvane::views::StandaloneOptions vo;
    vo.homeDir = talvane::AppPath::Instance().HomeDirPath();
    vo.corePath = options.corePath;
    for (const auto& s : parser.values(source)) vo.configSources.push_back(s.toStdString());
    if (parser.isSet(profile)) vo.localProfile = parser.value(profile).toStdString();
    vo.dialogs = &dialogs;
    client = std::make_unique<talvane::views::StandaloneApp>(vo, talvane::app::ShellPartsOf(*shell));
    shell->UseViews(*client, client->Services());
    talvane::l10n::Localization::instance().startUp(
        shell->Container().Read(talvane::providers::appSettingProvider).locale);
    auto* views = talvane::views::Register(shell->Engine(), client->Services(), client->localOnly());
    shell->FillSettingsHooks(views->Tools().hooks);
    shell->SetRootPage(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Talvane/Views/StartGate.qml")));
    // A screenshot shows the first screen only; it needs no core.
    if (!shot) client->Start();
    if (!shell->Start()) return 1;
    if (!shot) RouteTerminationTo(*shell);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start-up failed: %s\n", e.what());
    return ShowStartupError(QString::fromUtf8(e.what()), StartupTrace(typeid(e)),
                            shot ? parser.value(screenshot) : QString());
  }

  if (shot) SaveFirstFrame(shell->MainWindow(), parser.value(screenshot));
  return QApplication::exec();
}
