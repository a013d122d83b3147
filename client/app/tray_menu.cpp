/*
 * Computes what the tray shows, without touching the tray itself. BuildTrayMenu turns the state
 * and the handlers into a tree of plain items, with Item and Separator as builders and Label for
 * the translated text. TrayIconColorFor picks the icon colour from the same state. Nothing is kept
 * between calls, so a changed state shows only after the menu is built again.
 */
#include "client/app/tray_menu.hpp"

#include "client/l10n/lookup.hpp"

namespace talvane::app {

namespace {

QString Label(const char* key, const char* english) {
  // The English text is handed to the lookup together with the key.
  return l10n::lookupText(QString::fromUtf8(english), key, {});
}

TrayMenuItem Item(TrayMenuItem::Kind kind, const char* key, const char* english, std::function<void()> action,
                  bool checked = false) {
  TrayMenuItem i;
  i.kind = kind;
  i.key = key;
  i.label = Label(key, english);
  i.checked = checked;
  i.action = std::move(action);
  return i;
}

TrayMenuItem Separator() {
  TrayMenuItem i;
  i.kind = TrayMenuItem::Kind::kSeparator;
  i.disabled = true;
  return i;
}

}  // namespace

std::string EnvShellName(EnvShell s) {
  switch (s) {
    case EnvShell::kBash: return "Bash";
    case EnvShell::kFish: return "Fish";
    case EnvShell::kNushell: return "Nushell";
    case EnvShell::kCmd: return "CMD";
    case EnvShell::kPowerShell: return "PowerShell";
  }
  return "";
}

std::string CopyEnvText(EnvShell s, int64_t port) {
  const std::string u = "http://127.0.0.1:" + std::to_string(port);
  const std::string q = "\"" + u + "\"";
  switch (s) {
    case EnvShell::kBash: return "export http_proxy=" + u + " https_proxy=" + u + " all_proxy=" + u;
    case EnvShell::kFish: return "set -x http_proxy " + u + "; set -x https_proxy " + u + "; set -x all_proxy " + u;
    case EnvShell::kNushell:
      return "load-env { http_proxy: " + q + ", https_proxy: " + q + ", all_proxy: " + q + " }";
    // CMD would keep quotes as part of the value, so none are written. The line break makes two
    // separate commands when pasted.
    case EnvShell::kCmd: return "set http_proxy=" + u + "\r\nset https_proxy=" + u;
    case EnvShell::kPowerShell: return "$env:HTTP_PROXY=" + q + "; $env:HTTPS_PROXY=" + q;
  }
  // Reached only with a value outside the enum.
  return "";
}

utils::TrayIconColor TrayIconColorFor(const TrayState& s) {
  if (!s.isStart) return utils::TrayIconColor::kDefault;
  // Both switches are tested together first, since either single test below would also match this
  // case.
  if (s.systemProxy && s.tunEnable) return utils::TrayIconColor::kRed;
  if (s.systemProxy) return utils::TrayIconColor::kBlue;
  if (s.tunEnable) return utils::TrayIconColor::kGreen;
  return utils::TrayIconColor::kDefault;
}

std::vector<TrayMenuItem> BuildTrayMenu(const TrayState& s, const TrayHandlers& h) {
  using K = TrayMenuItem::Kind;
  std::vector<TrayMenuItem> menu;
  menu.push_back(Item(K::kNormal, "show", "Show", h.show));
  // TUN and system proxy can be switched from the menu only while started; when stopped, auto
  // launch follows directly after show.
  if (s.isStart) {
    menu.push_back(Item(K::kCheckbox, "tun", "TUN", h.updateTun, s.tunEnable));
    menu.push_back(Item(K::kCheckbox, "systemProxy", "System proxy", h.updateSystemProxy, s.systemProxy));
    menu.push_back(Separator());
  }
  menu.push_back(Item(K::kCheckbox, "autoLaunch", "Auto launch", h.updateAutoLaunch, s.autoLaunch));
  TrayMenuItem copy = Item(K::kSubmenu, "copyEnvVar", "Copying environment variables", nullptr);
  for (EnvShell shell : {EnvShell::kBash, EnvShell::kFish, EnvShell::kNushell, EnvShell::kCmd, EnvShell::kPowerShell}) {
    TrayMenuItem i;
    i.label = QString::fromStdString(EnvShellName(shell));
    // The text is fixed here with the port of this state, so a click copies that port until the
    // menu is rebuilt.
    const std::string text = CopyEnvText(shell, s.port);
    // The handler is copied because h is only a reference and the click comes after this function
    // has returned.
    auto copyFn = h.copy;
    i.action = [copyFn, text] {
      if (copyFn) copyFn(text);
    };
    copy.submenu.push_back(std::move(i));
  }
  menu.push_back(std::move(copy));
  menu.push_back(Separator());
  menu.push_back(Item(K::kNormal, "exit", "Exit", h.exit));
  return menu;
}

}  // namespace talvane::app
