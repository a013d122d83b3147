/*
 * Keeps the autostart state in one desktop entry file and reads it afresh on each query, so
 * changes made outside the client are seen. IsEnable looks for exactly the Exec line that
 * EntryText writes; both build it with ExecValue, and a change to one form must reach the other.
 */
#include "client/app/linux/autostart.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/common/preferences.hpp"

namespace talvane::app {

namespace {

// Exec values quote a path that holds characters the entry format reserves:
// inside the quotes ", `, $ and \ take a backslash, and the value's own
// escaping then doubles every backslash.
std::string ExecValue(const std::string& program) {
  if (program.find_first_of(" \t\"'\\$`") == std::string::npos) return program;
  std::string out = "\"";
  for (char c : program) {
    // A $ comes out as two backslashes and the $, a backslash as four backslashes in a row.
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') out += "\\\\\\";
    out += c;
  }
  return out + "\"";
}

}  // namespace

AutoLaunch::AutoLaunch(std::string program, std::string entryPath)
    : program_(std::move(program)), entryPath_(std::move(entryPath)) {}

std::string AutoLaunch::DefaultEntryPath() {
  std::string base;
  // A relative or empty value is ignored, since the XDG rules accept only absolute paths.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/autostart/talvane.desktop";
}

std::string AutoLaunch::EntryText(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Talvane\n"
         "Exec=" + ExecValue(program) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool AutoLaunch::IsEnable() const {
  std::ifstream in(entryPath_);
  if (!in) return false;
  bool execMatches = false;
  bool switchedOff = false;
  std::string line;
  while (std::getline(in, line)) {
    // getline strips only the newline, so a file with CRLF endings would match none of the lines
    // below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Exec=" + ExecValue(program_)) execMatches = true;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") switchedOff = true;
  }
  return execMatches && !switchedOff;
}

bool AutoLaunch::Enable() {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(entryPath_).parent_path(), ec);
  return WriteFileAtomically(entryPath_, EntryText(program_));
}

bool AutoLaunch::Disable() {
  std::error_code ec;
  // Removing a file that does not exist is no error, so disabling twice still returns true.
  std::filesystem::remove(entryPath_, ec);
  return !ec;
}

void AutoLaunch::UpdateStatus(bool value) {
  // With value false, an entry that is switched off or names another program stays on disk, as
  // IsEnable is already false for it.
  if (value == IsEnable()) return;
  if (value) {
    Enable();
  } else {
    Disable();
  }
}

}  // namespace talvane::app
