// The tray's icon, tooltip and context menu as a function of the tray state,
// and the proxy commands the menu copies for each shell.
#pragma once

#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/common/utils.hpp"
#include "client/models/view_state.hpp"

namespace talvane::app {

inline constexpr const char* kTrayTooltip = "Talvane加速器";

enum class EnvShell { kBash, kFish, kNushell, kCmd, kPowerShell };
std::string EnvShellName(EnvShell s);
// The commands that point a shell's proxy variables at the mixed port.
std::string CopyEnvText(EnvShell s, int64_t port);

// Red with both the system proxy and TUN on, blue with the system proxy
// only, green with TUN only; the default icon while stopped or with neither.
utils::TrayIconColor TrayIconColorFor(const TrayState& s);

struct TrayMenuItem {
  enum class Kind { kNormal, kCheckbox, kSeparator, kSubmenu };
  Kind kind = Kind::kNormal;
  std::string key;  // the text key of the label ("" for separators)
  QString label;
  bool checked = false;
  bool disabled = false;
  std::vector<TrayMenuItem> submenu;
  std::function<void()> action;
};

struct TrayHandlers {
  std::function<void()> show;
  std::function<void()> updateTun;
  std::function<void()> updateSystemProxy;
  std::function<void()> updateAutoLaunch;
  std::function<void(const std::string&)> copy;  // puts the text on the clipboard
  std::function<void()> exit;
};

// The menu for the state, labels from the current language.
std::vector<TrayMenuItem> BuildTrayMenu(const TrayState& s, const TrayHandlers& h);

}  // namespace talvane::app
