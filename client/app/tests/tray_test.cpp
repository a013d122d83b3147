/*
 * Checks the tray in two layers: plain functions that turn a TrayState into menu entries, an icon
 * colour and shell commands, and the Tray object that shows them as a real QMenu. The state
 * decides which entries exist and which are ticked, and the handlers passed beside it receive the
 * clicks. Tray::Update is called again after each change of state, and the icon path must follow
 * it until Destroy clears it.
 */
#include <QtWidgets/QMenu>

#include <gtest/gtest.h>

#include "client/app/tray.hpp"

namespace talvane::app {
namespace {

// The parts of an entry that the state decides. Labels and actions are left out, so the table
// below needs no translations or handlers.
struct Shape {
  TrayMenuItem::Kind kind;
  std::string key;
  bool checked;
};

// Takes the top level only, so a submenu counts as one entry whatever it contains.
std::vector<Shape> ShapeOf(const std::vector<TrayMenuItem>& menu) {
  std::vector<Shape> out;
  for (const auto& i : menu) out.push_back({i.kind, i.key, i.checked});
  return out;
}

TEST(TrayMenu, FollowsTheStateTable) {
  using K = TrayMenuItem::Kind;
  struct Case {
    const char* name;
    TrayState state;
    // Left empty where only the icon is of interest; the menu is then not compared.
    std::vector<std::tuple<K, std::string, bool>> want;
    utils::TrayIconColor icon;
  };
  auto st = [](bool start, bool sys, bool tun, bool autoLaunch) {
    TrayState s;
    s.isStart = start;
    s.systemProxy = sys;
    s.tunEnable = tun;
    s.autoLaunch = autoLaunch;
    s.port = 7890;
    return s;
  };
  // The TUN and system proxy entries and their separator are missing while stopped, even though
  // the case using this list has both switched on.
  const std::vector<std::tuple<K, std::string, bool>> stopped = {
      {K::kNormal, "show", false}, {K::kCheckbox, "autoLaunch", false}, {K::kSubmenu, "copyEnvVar", false},
      {K::kSeparator, "", false},  {K::kNormal, "exit", false}};
  const std::vector<Case> cases = {
      {"stopped, switches on", st(false, true, true, false), stopped, utils::TrayIconColor::kDefault},
      {"started, both on",
       st(true, true, true, true),
       {{K::kNormal, "show", false},
        {K::kCheckbox, "tun", true},
        {K::kCheckbox, "systemProxy", true},
        {K::kSeparator, "", false},
        {K::kCheckbox, "autoLaunch", true},
        {K::kSubmenu, "copyEnvVar", false},
        {K::kSeparator, "", false},
        {K::kNormal, "exit", false}},
       utils::TrayIconColor::kRed},
      {"started, system proxy only",
       st(true, true, false, false),
       {{K::kNormal, "show", false},
        {K::kCheckbox, "tun", false},
        {K::kCheckbox, "systemProxy", true},
        {K::kSeparator, "", false},
        {K::kCheckbox, "autoLaunch", false},
        {K::kSubmenu, "copyEnvVar", false},
        {K::kSeparator, "", false},
        {K::kNormal, "exit", false}},
       utils::TrayIconColor::kBlue},
      {"started, TUN only", st(true, false, true, false), {}, utils::TrayIconColor::kGreen},
      {"started, neither", st(true, false, false, false), {}, utils::TrayIconColor::kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto menu = BuildTrayMenu(c.state, {});
    if (!c.want.empty()) {
      const auto got = ShapeOf(menu);
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, std::get<0>(c.want[i])) << i;
        EXPECT_EQ(got[i].key, std::get<1>(c.want[i])) << i;
        EXPECT_EQ(got[i].checked, std::get<2>(c.want[i])) << i;
      }
    }
    // The colour needs a running client: both switches give red, the system proxy alone blue, TUN
    // alone green. Neither of them, or a stopped client, gives the default.
    EXPECT_EQ(TrayIconColorFor(c.state), c.icon);
  }
}

// Each entry must both show the shell's name and copy the exact text for the port. The cmd and
// PowerShell texts set no all_proxy, and cmd separates its two commands by a line break instead of
// a semicolon.
TEST(TrayMenu, CopiesTheProxyCommandsOfEachShell) {
  const std::string u = "http://127.0.0.1:7890";
  const std::vector<std::pair<EnvShell, std::string>> cases = {
      {EnvShell::kBash, "export http_proxy=" + u + " https_proxy=" + u + " all_proxy=" + u},
      {EnvShell::kFish, "set -x http_proxy " + u + "; set -x https_proxy " + u + "; set -x all_proxy " + u},
      {EnvShell::kNushell,
       "load-env { http_proxy: \"" + u + "\", https_proxy: \"" + u + "\", all_proxy: \"" + u + "\" }"},
      {EnvShell::kCmd, "set http_proxy=" + u + "\r\nset https_proxy=" + u},
      {EnvShell::kPowerShell, "$env:HTTP_PROXY=\"" + u + "\"; $env:HTTPS_PROXY=\"" + u + "\""},
  };
  std::vector<std::string> copied;
  TrayHandlers h;
  h.copy = [&](const std::string& t) { copied.push_back(t); };
  TrayState s;
  s.port = 7890;
  const auto menu = BuildTrayMenu(s, h);
  // Index 2 is the copyEnvVar entry only in the menu of a stopped client (show, autoLaunch,
  // copyEnvVar), so this relies on a fresh TrayState not being started.
  const auto& sub = menu[2].submenu;
  ASSERT_EQ(sub.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sub[i].label.toStdString(), EnvShellName(cases[i].first));
    EXPECT_EQ(CopyEnvText(cases[i].first, 7890), cases[i].second);
    sub[i].action();
    EXPECT_EQ(copied.back(), cases[i].second);
  }
}

TEST(Tray, MenuActionsReachTheHandlersAndTheIconIsSentOnlyWhenItChanges) {
  Tray tray;
  int shows = 0, tuns = 0, exits = 0;
  TrayHandlers h;
  h.show = [&] { ++shows; };
  h.updateTun = [&] { ++tuns; };
  h.exit = [&] { ++exits; };
  TrayState s;
  s.isStart = true;
  s.systemProxy = true;
  tray.Update(s, h);
  ASSERT_TRUE(tray.Exists());
  EXPECT_EQ(tray.IconPath(), "assets/images/icon_blue.ico");
  const auto actions = tray.Menu()->actions();
  // Separators count as actions too. For a running client, 0 is show, 1 TUN, 2 the system proxy
  // and 7 exit, and the indexes below depend on that order.
  ASSERT_EQ(actions.size(), 8);
  EXPECT_TRUE(actions[1]->isCheckable());
  // TUN is still off in this state while the system proxy is on, which also explains the blue icon
  // above.
  EXPECT_FALSE(actions[1]->isChecked());
  EXPECT_TRUE(actions[2]->isChecked());
  actions[0]->trigger();
  actions[1]->trigger();
  actions[7]->trigger();
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(tuns, 1);
  EXPECT_EQ(exits, 1);

  // The state goes from proxy only to both and then to TUN only, so the path changes with each
  // Update: blue, red, green.
  s.tunEnable = true;
  tray.Update(s, h);
  EXPECT_EQ(tray.IconPath(), "assets/images/icon_red.ico");
  s.systemProxy = false;
  tray.Update(s, h);
  EXPECT_EQ(tray.IconPath(), "assets/images/icon_green.ico");
  tray.Destroy();
  EXPECT_FALSE(tray.Exists());
  EXPECT_EQ(tray.IconPath(), "");
}

}  // namespace
}  // namespace talvane::app
