// The whole client as main() builds it (the shell with the views on its
// objects) against the real core: a local profile, quick connect, and what
// the shell's tray, system proxy and the views' log view see of it.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

#include <fstream>

#include "client/app/application.hpp"
#include "client/app/client_root.hpp"
#include "client/app/global_state.hpp"
#include "client/app/managers.hpp"
#include "client/app/shell_providers.hpp"
#include "client/app/single_instance.hpp"
#include "client/app/tests/support.hpp"
#include "client/core/core_controller.hpp"
#include "client/core/core_service.hpp"
#include "client/l10n/lookup.hpp"
#include "client/models/common_print.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/logs_model.hpp"
#include "client/views/qml_plugins.hpp"
#include "client/views/tests/local_patch.hpp"
#include "client/views/views.hpp"
#include "testsupport/ports.hpp"

namespace talvane::app {
namespace {

using namespace test;
using namespace std::chrono_literals;

bool HasLine(state::Container& c, const std::string& part) {
  for (const auto& l : c.Read(providers::logsProvider).List())
    if (l.payload.find(part) != std::string::npos) return true;
  return false;
}

TEST(OneAssembly, QuickConnectReachesTheTrayTheSystemProxyAndTheLogView) {
  // The only test here that builds the application: the client's home is
  // read once per process.
  static testsupport::TempDir home("talvane-assembly");
  // The shell loads a catalogue; the other tests here run without one.
  struct ForgetTexts {
    ~ForgetTexts() { l10n::detail::ResetForTesting(); }
  } forgetTexts;
  testsupport::TempDir runtime("talvane-assembly-xdg");
  ScopedEnv homeEnv("TALVANE_HOME", home.Path());
  ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.Path());
  ScopedEnv config("XDG_CONFIG_HOME", home.Join("config"));
  ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  QProcess::execute(QStringLiteral("gsettings"), {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"),
                                                  QStringLiteral("mode"), QStringLiteral("'none'")});

  const int mixedPort = testsupport::FreePort();
  const std::string profile = home.Join("local.yaml");
  WriteLocalProfile(profile, testsupport::FreePort());

  SingleInstanceLock lock(home.Join("Talvane.lock"));
  ASSERT_TRUE(lock.Acquire());
  InstanceActivation activation;
  ClientOptions vo;
  vo.homeDir = home.Path();
  vo.corePath = TALVANE_CORE_BINARY;
  vo.localProfile = profile;
  // Stand-in GEO files: this profile and settings name no GEO data.
  const std::string programDir = home.Join("program");
  vo.desktop = ClientOptions::Desktop{programDir + "/assets/data"};
  for (const auto& name : core::CoreController::GeoFileNames()) {
    QDir().mkpath(QString::fromStdString(programDir + "/assets/data"));
    std::ofstream(programDir + "/assets/data/" + name) << "stand-in";
  }
  // As in main(): the root outlives the shell, whose engine holds the view
  // models.
  auto client = std::make_unique<ClientRoot>(vo);
  Application::Options so;
  so.forceShow = true;
  auto shellOwner = std::make_unique<Application>(*client, lock, activation, so);
  Application& shell = *shellOwner;
  auto& c = shell.Container();
  views::testing::UseLocalPatch(c, mixedPort);
  auto network = c.Read(providers::networkSettingProvider);
  network.systemProxy = true;
  c.NotifierOf(providers::networkSettingProvider).Set(network);
  // The log view on: the core's lines reach the log only while it is.
  auto app = c.Read(providers::appSettingProvider);
  app.openLogs = true;
  c.NotifierOf(providers::appSettingProvider).Set(app);

  shell.UseViews(*client, client->Services());
  auto* root = views::Register(shell.Engine(), client->Services(), client->localOnly());
  shell.SetRootPage(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Talvane/Views/StartGate.qml")));
  auto started = client->Start();
  ASSERT_TRUE(shell.Start());

  // One core, initialised once; the profile's group reaches the dashboard.
  ASSERT_TRUE(WaitUntil([&] { return c.Read(initProvider); }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return root->Dashboard().selectorLabel() == QStringLiteral("JP 1"); }, 20s))
      << root->Dashboard().selectorLabel().toStdString();
  const auto markers = root->Dashboard().mapMarkers();
  ASSERT_EQ(markers.size(), 1);
  EXPECT_TRUE(markers.front().toMap().value(QStringLiteral("selected")).toBool());

  // Lines of the client (through the one log sink) and of the core reach
  // the container the log view reads.
  CommonPrint::Instance().Log("assembly test line", LogLevel::kInfo);
  EXPECT_TRUE(HasLine(c, "assembly test line"));

  // The views' theme picker reaches the theme the shell's root is drawn in.
  auto* theme = qvariant_cast<QObject*>(shell.Engine().rootContext()->contextProperty(QStringLiteral("themeManager")));
  ASSERT_NE(theme, nullptr);
  root->Appearance().setThemeMode(QStringLiteral("dark"));
  EXPECT_TRUE(theme->property("dark").toBool());
  root->Appearance().setThemeMode(QStringLiteral("light"));
  EXPECT_FALSE(theme->property("dark").toBool());

  // Two notices of the client with one text are two messages, in order.
  const size_t before = shell.Status().Shown().size() + shell.Status().Waiting();
  shell.Global().ShowNotifier("assembly notice");
  shell.Global().ShowNotifier("assembly notice");
  EXPECT_EQ(shell.Status().Shown().size() + shell.Status().Waiting(), before + 2);

  root->Dashboard().quickConnect(false);
  ASSERT_TRUE(WaitUntil([&] { return root->Dashboard().running(); }, 10s));
  EXPECT_TRUE(shell.Global().IsStart());
  EXPECT_TRUE(c.Read(trayStateProvider).isStart);
  ASSERT_TRUE(WaitUntil([&] { return GsettingsGet("org.gnome.system.proxy", "mode") == "'manual'"; }, 10s))
      << GsettingsGet("org.gnome.system.proxy", "mode");
  EXPECT_EQ(GsettingsGet("org.gnome.system.proxy.http", "port"), std::to_string(mixedPort));
  ASSERT_TRUE(WaitUntil([&] { return HasLine(c, "Mixed(http+socks) proxy listening at"); }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return root->Logs().count() > 0; }, 5s));

  // Disconnect: the shell sees it stop and the desktop's setting comes back.
  root->Dashboard().quickConnect(true);
  ASSERT_TRUE(WaitUntil([&] { return !root->Dashboard().running(); }, 10s));
  EXPECT_FALSE(shell.Global().IsStart());
  EXPECT_FALSE(c.Read(trayStateProvider).isStart);
  ASSERT_TRUE(WaitUntil([&] { return GsettingsGet("org.gnome.system.proxy", "mode") == "'none'"; }, 10s));
  // The restore has ended once its backup is gone; the shell may go then.
  ASSERT_TRUE(WaitUntil([&] { return !QFile::exists(QString::fromStdString(home.Join("system_proxy_backup.json"))); }, 10s));
  QCoreApplication::processEvents();

  Await(shell.Service().Destroy());
  shellOwner.reset();
}

}  // namespace
}  // namespace talvane::app
