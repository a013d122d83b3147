#include "client/app/program_root.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtQuickControls2/QQuickStyle>
#include <QtWidgets/QApplication>

#include <cstdlib>
#include <stdexcept>

#include "client/app/application.hpp"
#include "client/app/client_root.hpp"
#include "client/app/scene_graph.hpp"
#include "client/app/single_instance.hpp"
#include "client/common/app_path.hpp"
#include "client/l10n/localization.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/config/tools_model.hpp"
#include "client/views/views.hpp"

namespace talvane::app {

namespace {

const QString kScreenshot = QStringLiteral("screenshot");
const QString kHome = QStringLiteral("home");
const QString kCore = QStringLiteral("core");
const QString kSource = QStringLiteral("config-source");
const QString kProfile = QStringLiteral("profile");

// --core, else the build tree's core, else the one beside the client.
std::string CorePath(const QString& option, const std::string& programDir) {
  if (!option.isEmpty()) return option.toStdString();
  const QString built = QString::fromStdString(programDir) + QStringLiteral("/../core/TalvaneCore");
  return QFileInfo::exists(built) ? built.toStdString() : programDir + "/TalvaneCore";
}

}  // namespace

void PrepareApplication() {
  // The security check's web view shares the scene's GL contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void ConfigureApplication() {
  QApplication::setApplicationName(QStringLiteral("Talvane"));
  QApplication::setOrganizationName(QStringLiteral("Talvane"));
  // Hidden to the tray, the client keeps running.
  QApplication::setQuitOnLastWindowClosed(false);
  // Material (M2 in Qt 6.4) is the client's look; the colour roles come later.
  QQuickStyle::setStyle(QStringLiteral("Material"));
  ChooseSceneGraph();
}

void AddProgramOptions(QCommandLineParser& parser) {
  parser.addHelpOption();
  parser.addOptions({
      {kScreenshot, QStringLiteral("Render the main window once, save it as PNG and quit."), QStringLiteral("file")},
      {kHome, QStringLiteral("The client's home folder."), QStringLiteral("dir")},
      {kCore, QStringLiteral("The TalvaneCore program."), QStringLiteral("path")},
      {kSource, QStringLiteral("A remote configuration document (address) in place of the built-in ones."),
       QStringLiteral("url")},
      {kProfile, QStringLiteral("Run a local profile file without signing in."), QStringLiteral("file")},
  });
}

CommandLine ParseCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  AddProgramOptions(parser);
  parser.parse(arguments);
  CommandLine line;
  line.screenshot = parser.value(kScreenshot);
  line.home = parser.value(kHome);
  line.core = parser.value(kCore);
  line.configSources = parser.values(kSource);
  line.profile = parser.value(kProfile);
  return line;
}

ProgramRoot::ProgramRoot(CommandLine line, std::string programDir, FileDialogs& dialogs)
    : line_(std::move(line)), programDir_(std::move(programDir)), dialogs_(dialogs) {}

ProgramRoot::~ProgramRoot() = default;

ProgramRoot::Outcome ProgramRoot::Start(const QStringList& arguments) {
  const bool shot = !line_.screenshot.isEmpty();
  // The client's one home folder; AppPath reads it on first use.
  if (!line_.home.isEmpty()) qputenv("TALVANE_HOME", QFile::encodeName(line_.home));
  // The lock lives in the home folder, which a first run (or --home) makes.
  QDir().mkpath(QString::fromStdString(AppPath::Instance().HomeDirPath()));
  lock_ = std::make_unique<SingleInstanceLock>(AppPath::Instance().LockFilePath());
  activation_ = std::make_unique<InstanceActivation>();
  if (!shot) {
    // A later start hands its arguments to the running client and ends.
    if (!activation_->Activate(arguments)) return Outcome::kHandedOver;
    if (!lock_->Acquire()) return Outcome::kHandedOver;
  }
  ClientOptions vo;
  vo.homeDir = AppPath::Instance().HomeDirPath();
  vo.corePath = CorePath(line_.core, programDir_);
  for (const auto& s : line_.configSources) vo.configSources.push_back(s.toStdString());
  if (!line_.profile.isEmpty()) vo.localProfile = line_.profile.toStdString();
  vo.dialogs = &dialogs_;
  vo.keyringService = "Talvane";
  vo.desktop = ClientOptions::Desktop{programDir_ + "/assets/data"};
  client_ = std::make_unique<ClientRoot>(vo);
  Application::Options options;
  options.forceShow = shot;
  // A rendering run touches no settings of the desktop.
  if (!shot) options.guardProgram = programDir_ + "/Talvane";
  shell_ = std::make_unique<Application>(*client_, *lock_, *activation_, options);
  shell_->UseViews(*client_, client_->Services());
  l10n::Localization::instance().startUp(shell_->Container().Read(providers::appSettingProvider).locale);
  views_ = views::Register(shell_->Engine(), client_->Services(), client_->localOnly());
  shell_->FillSettingsHooks(views_->Tools().hooks);
  shell_->SetRootPage(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Talvane/Views/StartGate.qml")));
  // A screenshot shows the first screen only; it needs no core.
  if (!shot) client_->Start();
  if (!shell_->Start()) return Outcome::kFailed;
  return Outcome::kRunning;
}

}  // namespace talvane::app
