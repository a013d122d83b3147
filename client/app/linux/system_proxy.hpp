// The desktop's system proxy switch: GNOME's settings through gsettings
// (org.gnome.system.proxy), KDE's through kreadconfig5/kwriteconfig5
// (kioslaverc). A
// start remembers the settings it replaces, in memory and in a backup file,
// and a stop puts them back; a backup left by a run that ended abruptly is
// restored by the next stop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace talvane::app {

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Points the desktop at 127.0.0.1:port with bypass as exceptions; false
  // at once for a port below 1.
  virtual QCoro::Task<std::optional<bool>> StartProxy(int64_t port, std::vector<std::string> bypass) = 0;
  // Puts the settings back as they were before the first start.
  virtual QCoro::Task<std::optional<bool>> StopProxy() = 0;
};

// A text as a GVariant string literal.
std::string GVariantString(const std::string& s);
// A list of texts as a GVariant string array ("@as []" when empty).
std::string GVariantStringArray(const std::vector<std::string>& items);
// The texts of a GVariant string array as gsettings prints it; none for
// anything else.
std::vector<std::string> ParseGVariantStringArray(const std::string& text);
// The user's own entries first, then ours that are not among them.
std::vector<std::string> MergedBypass(std::vector<std::string> own, const std::vector<std::string>& ours);

// The bypass list in GNOME's ignore-hosts form: GNOME knows "host" and
// "*.domain", so "*domain" (a name ending in domain) becomes both "domain"
// and "*.domain"; duplicates go.
std::vector<std::string> GnomeIgnoreHosts(const std::vector<std::string>& bypass);

class GnomeSystemProxy : public SystemProxy {
 public:
  // backupPath: where the replaced settings are kept while ours are on.
  explicit GnomeSystemProxy(std::string backupPath);

  QCoro::Task<std::optional<bool>> StartProxy(int64_t port, std::vector<std::string> bypass) override;
  QCoro::Task<std::optional<bool>> StopProxy() override;

  // (schema, key) pairs this switch writes.
  static const std::vector<std::pair<std::string, std::string>>& Keys();

 private:
  QCoro::Task<bool> Snapshot();
  QCoro::Task<bool> SetAll(std::map<std::pair<std::string, std::string>, std::string> values);
  void SaveBackup() const;

  std::string backupPath_;
  std::map<std::pair<std::string, std::string>, std::string> saved_;
};

class KdeSystemProxy : public SystemProxy {
 public:
  // backupPath: as for GNOME; none keeps the replaced values in memory only.
  explicit KdeSystemProxy(std::string backupPath = {});

  QCoro::Task<std::optional<bool>> StartProxy(int64_t port, std::vector<std::string> bypass) override;
  QCoro::Task<std::optional<bool>> StopProxy() override;

  // The kioslaverc keys of "Proxy Settings" this switch writes.
  static const std::vector<std::string>& Keys();

 private:
  QCoro::Task<std::optional<std::string>> Read(std::string key);
  QCoro::Task<bool> Snapshot();
  QCoro::Task<bool> WriteAll(std::map<std::string, std::string> values);
  void SaveBackup() const;

  std::string backupPath_;
  std::map<std::string, std::string> saved_;
};

// The switch for the running desktop (XDG_CURRENT_DESKTOP), or none when
// its program is missing.
std::unique_ptr<SystemProxy> MakeDesktopSystemProxy(const std::string& backupPath);

}  // namespace talvane::app
