// Start with the desktop session: an XDG autostart entry for the running
// program. An entry the user switched off in the desktop's start-up list
// (Hidden=true, X-GNOME-Autostart-enabled=false) or one for a program at
// another place counts as not enabled, and enabling writes it afresh.
#pragma once

#include <string>

namespace talvane::app {

class AutoLaunch {
 public:
  // program: the full path started at log-in (no arguments).
  explicit AutoLaunch(std::string program, std::string entryPath = DefaultEntryPath());

  bool IsEnable() const;
  bool Enable();
  bool Disable();
  // Enables or disables only when value differs from IsEnable().
  void UpdateStatus(bool value);

  const std::string& EntryPath() const { return entryPath_; }
  // $XDG_CONFIG_HOME/autostart/talvane.desktop ($HOME/.config without it).
  static std::string DefaultEntryPath();
  // The entry's text for program.
  static std::string EntryText(const std::string& program);

 private:
  std::string program_;
  std::string entryPath_;
};

}  // namespace talvane::app
