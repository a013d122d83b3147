/*
 * Points the GNOME or KDE proxy settings at a local port and puts the user's own settings back
 * afterwards. Both classes follow one scheme: StartProxy takes a Snapshot into saved_ and the
 * backup file before it writes anything, and StopProxy writes saved_ back and drops it once every
 * write succeeded. A non-empty saved_ therefore means the user's settings are still owed to them,
 * also across a restart, since the constructors reload it from the file. The settings are read and
 * written through command line tools, and MakeDesktopSystemProxy picks the class by desktop and by
 * the tools found.
 */
#include "client/app/linux/system_proxy.hpp"

#include <QtCore/QString>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/app/linux/program.hpp"
#include "client/common/preferences.hpp"
#include "client/common/record.hpp"

namespace talvane::app {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
const std::string kLocalHost = "127.0.0.1";
// GNOME entries are named by schema and key, so this prefix keeps the two sets of names apart: a
// backup written by one class yields nothing when the other loads the same path.
const std::string kKdeBackupPrefix = "kioslaverc ";

QStringList Args(std::initializer_list<std::string> items) {
  QStringList out;
  for (const auto& i : items) out.push_back(QString::fromStdString(i));
  return out;
}

// The replaced settings by name; all of names or nothing.
std::map<std::string, std::string> LoadBackup(const std::string& path, const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  // Exceptions are switched off here; malformed text gives a value that is not an object, which
  // counts as no backup.
  Json j = Json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& n : names) {
    auto it = j.find(n);
    if (it != j.end() && it->is_string()) out[n] = it->get<std::string>();
  }
  // Restoring from a partial backup would leave the remaining keys at the values this program
  // wrote, so an incomplete one is dropped whole.
  if (out.size() != names.size()) out.clear();
  return out;
}

// Nothing saved: the file goes.
void StoreBackup(const std::string& path, const std::map<std::string, std::string>& saved) {
  // With an empty path the settings are remembered in memory alone.
  if (path.empty()) return;
  if (saved.empty()) {
    std::remove(path.c_str());
    return;
  }
  Json j = Json::object();
  for (const auto& [k, v] : saved) j[k] = v;
  WriteFileAtomically(path, j.dump());
}

std::string BackupName(const std::pair<std::string, std::string>& key) { return key.first + " " + key.second; }

}  // namespace

// Quotes a text the way gsettings expects it, escaping quotes and backslashes: it's becomes
// 'it\'s'.
std::string GVariantString(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string GVariantStringArray(const std::vector<std::string>& items) {
  // A bare [] carries no element type to infer, so the empty list needs its type written out.
  if (items.empty()) return "@as []";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + GVariantString(items[i]);
  return out + "]";
}

// Reads the list as gsettings prints it, with items in single or double quotes: ['localhost',
// "it's"] gives localhost and it's. Searching for the bracket first skips a type prefix such as
// @as. Items are returned only once the closing bracket is seen; a text that breaks off gives an
// empty list.
std::vector<std::string> ParseGVariantStringArray(const std::string& text) {
  std::vector<std::string> out;
  size_t i = text.find('[');
  if (i == std::string::npos) return out;
  for (++i; i < text.size();) {
    const char c = text[i];
    if (c == ']') return out;
    if (c != '\'' && c != '"') {
      ++i;  // a comma or a space between items
      continue;
    }
    std::string item;
    for (++i; i < text.size() && text[i] != c; ++i) {
      // A backslash makes the next character literal, so an escaped quote does not end the item.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      item += text[i];
    }
    if (i >= text.size()) return {};  // an unended text: not a list
    out.push_back(std::move(item));
    ++i;
  }
  return {};
}

// The user's entries keep their order and come first: a, b merged with b, c gives a, b, c. Empty
// entries of ours are skipped.
std::vector<std::string> MergedBypass(std::vector<std::string> own, const std::vector<std::string>& ours) {
  for (const auto& h : ours)
    if (!h.empty() && std::find(own.begin(), own.end(), h) == own.end()) own.push_back(h);
  return own;
}

std::vector<std::string> GnomeIgnoreHosts(const std::vector<std::string>& bypass) {
  std::vector<std::string> out;
  auto add = [&out](std::string h) {
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
  };
  for (const auto& b : bypass) {
    // A star followed directly by a name becomes two entries: *example.com turns into example.com
    // and *.example.com. Patterns such as *.local or a lone * pass through unchanged.
    if (b.size() > 1 && b[0] == '*' && b[1] != '.') {
      add(b.substr(1));
      add("*." + b.substr(1));
    } else {
      add(b);
    }
  }
  return out;
}

// The full set of settings that are saved and restored together. The list is static because the
// coroutines iterate over it across suspensions. Adding a key makes older backup files incomplete,
// so LoadBackup would then reject them.
const std::vector<std::pair<std::string, std::string>>& GnomeSystemProxy::Keys() {
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {kProxySchema, "mode"},
      {kProxySchema, "ignore-hosts"},
      {"org.gnome.system.proxy.http", "host"},
      {"org.gnome.system.proxy.http", "port"},
      {"org.gnome.system.proxy.https", "host"},
      {"org.gnome.system.proxy.https", "port"},
      {"org.gnome.system.proxy.socks", "host"},
      {"org.gnome.system.proxy.socks", "port"},
  };
  return keys;
}

GnomeSystemProxy::GnomeSystemProxy(std::string backupPath) : backupPath_(std::move(backupPath)) {
  std::vector<std::string> names;
  for (const auto& k : Keys()) names.push_back(BackupName(k));
  const auto loaded = LoadBackup(backupPath_, names);
  for (const auto& k : Keys()) {
    if (auto it = loaded.find(BackupName(k)); it != loaded.end()) saved_[k] = it->second;
  }
}

void GnomeSystemProxy::SaveBackup() const {
  std::map<std::string, std::string> named;
  for (const auto& [k, v] : saved_) named[BackupName(k)] = v;
  StoreBackup(backupPath_, named);
}

// Values are gathered in a local map and replace saved_ only when all of them could be read, so a
// failure halfway leaves neither a partial state nor a partial backup file.
QCoro::Task<bool> GnomeSystemProxy::Snapshot() {
  std::map<std::pair<std::string, std::string>, std::string> now;
  for (const auto& [schema, key] : Keys()) {
    QStringList args = Args({"get", schema, key});
    ProgramResult r = co_await RunProgram("gsettings", std::move(args));
    if (!r.Ok()) co_return false;
    // The text is kept in its GVariant form, quotes included, because SetAll hands it back to
    // gsettings unchanged; the trim takes off the final newline.
    now[{schema, key}] = QString::fromUtf8(r.out).trimmed().toStdString();
  }
  saved_ = std::move(now);
  SaveBackup();
  co_return true;
}

QCoro::Task<bool> GnomeSystemProxy::SetAll(std::map<std::pair<std::string, std::string>, std::string> values) {
  // The mode goes last, so the desktop never sees "manual" with old hosts.
  bool ok = true;
  for (const auto& [schema, key] : Keys()) {
    if (key == "mode") continue;
    auto it = values.find({schema, key});
    if (it == values.end()) continue;
    QStringList args = Args({"set", schema, key, it->second});
    ProgramResult r = co_await RunProgram("gsettings", std::move(args));
    // A failed key does not stop the others; the remaining settings are still written and the
    // failure shows in the result.
    ok = ok && r.Ok();
  }
  if (auto it = values.find({kProxySchema, "mode"}); it != values.end()) {
    QStringList args = Args({"set", kProxySchema, "mode", it->second});
    ProgramResult r = co_await RunProgram("gsettings", std::move(args));
    ok = ok && r.Ok();
  }
  co_return ok;
}

QCoro::Task<std::optional<bool>> GnomeSystemProxy::StartProxy(int64_t port, std::vector<std::string> bypass) {
  if (port <= 0) co_return false;
  // Settings already saved must not be taken again: on a second start without a stop in between,
  // the snapshot would record our own proxy as the user's.
  if (saved_.empty()) {
    bool snapped = co_await Snapshot();
    if (!snapped) co_return false;
  }
  // The port goes in bare because its key holds a number, while host and mode are strings and need
  // GVariant quotes.
  const std::string p = std::to_string(port);
  const std::string host = GVariantString(kLocalHost);
  std::map<std::pair<std::string, std::string>, std::string> values = {
      {{kProxySchema, "mode"}, GVariantString("manual")},
      // The user's own exceptions stay exceptions while ours are on.
      {{kProxySchema, "ignore-hosts"},
       GVariantStringArray(MergedBypass(ParseGVariantStringArray(saved_[{kProxySchema, "ignore-hosts"}]),
                                        GnomeIgnoreHosts(bypass)))},
      {{"org.gnome.system.proxy.http", "host"}, host},
      {{"org.gnome.system.proxy.http", "port"}, p},
      {{"org.gnome.system.proxy.https", "host"}, host},
      {{"org.gnome.system.proxy.https", "port"}, p},
      {{"org.gnome.system.proxy.socks", "host"}, host},
      {{"org.gnome.system.proxy.socks", "port"}, p},
  };
  // If a write fails, saved_ stays in place, so StopProxy can still restore what was changed.
  bool ok = co_await SetAll(std::move(values));
  co_return ok;
}

QCoro::Task<std::optional<bool>> GnomeSystemProxy::StopProxy() {
  if (saved_.empty()) {
    // Nothing of ours to undo, unless a run that left no backup still
    // points the desktop at this machine: then the proxy goes off. The
    // user's own settings are never touched.
    QStringList modeArgs = Args({"get", kProxySchema, "mode"});
    ProgramResult mode = co_await RunProgram("gsettings", std::move(modeArgs));
    QStringList hostArgs = Args({"get", "org.gnome.system.proxy.http", "host"});
    ProgramResult host = co_await RunProgram("gsettings", std::move(hostArgs));
    if (!mode.Ok() || !host.Ok()) co_return false;
    if (mode.out.trimmed().toStdString() != GVariantString("manual") ||
        host.out.trimmed().toStdString() != GVariantString(kLocalHost))
      co_return true;
    QStringList args = Args({"set", kProxySchema, "mode", GVariantString("none")});
    ProgramResult r = co_await RunProgram("gsettings", std::move(args));
    co_return r.Ok();
  }
  // Works on a copy so that saved_ survives a failed restore and the next StopProxy can try again.
  auto saved = saved_;
  bool ok = co_await SetAll(std::move(saved));
  if (ok) {
    saved_.clear();
    // With saved_ now empty this removes the backup file, so the next run does not restore old
    // values.
    SaveBackup();
  }
  co_return ok;
}

namespace {

QCoro::Task<bool> KdeWrite(std::string key, std::string value) {
  QStringList args = Args({"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value});
  ProgramResult r = co_await RunProgram("kwriteconfig5", std::move(args));
  co_return r.Ok();
}

// Running KDE programs read kioslaverc again when told so.
void KdeReparse() {
  QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/KIO/Scheduler"), QStringLiteral("org.kde.KIO.Scheduler"),
                                              QStringLiteral("reparseSlaveConfiguration"));
  m << QString();
  QDBusConnection::sessionBus().send(m);
}

}  // namespace

// The keys this switch writes, the proxy type last, so the desktop never
// sees manual mode with old addresses.
const std::vector<std::string>& KdeSystemProxy::Keys() {
  static const std::vector<std::string> keys = {"httpProxy", "httpsProxy", "socksProxy", "NoProxyFor", "ProxyType"};
  return keys;
}

KdeSystemProxy::KdeSystemProxy(std::string backupPath) : backupPath_(std::move(backupPath)) {
  std::vector<std::string> names;
  for (const auto& k : Keys()) names.push_back(kKdeBackupPrefix + k);
  // LoadBackup returns the prefixed names; the prefix is cut off so that saved_ is keyed like
  // Keys().
  for (const auto& [name, value] : LoadBackup(backupPath_, names)) saved_[name.substr(kKdeBackupPrefix.size())] = value;
}

void KdeSystemProxy::SaveBackup() const {
  std::map<std::string, std::string> named;
  for (const auto& [k, v] : saved_) named[kKdeBackupPrefix + k] = v;
  StoreBackup(backupPath_, named);
}

// Tells a failed read (nullopt) from a key that reads as empty (an empty string). Snapshot gives
// up on the first and stores the second.
QCoro::Task<std::optional<std::string>> KdeSystemProxy::Read(std::string key) {
  QStringList args = Args({"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key});
  ProgramResult r = co_await RunProgram("kreadconfig5", std::move(args));
  if (!r.Ok()) co_return std::nullopt;
  QByteArray out = r.out;
  // Cuts just the tool's own line end rather than trimming, so spaces belonging to the value are
  // kept.
  if (out.endsWith('\n')) out.chop(1);
  co_return QString::fromUtf8(out).toStdString();
}

QCoro::Task<bool> KdeSystemProxy::Snapshot() {
  std::map<std::string, std::string> now;
  for (const auto& key : Keys()) {
    std::optional<std::string> v = co_await Read(key);
    if (!v) co_return false;
    now[key] = *v;
  }
  saved_ = std::move(now);
  SaveBackup();
  co_return true;
}

// Writes the given keys in the order of Keys() and skips those absent from values, which is how
// StopProxy can change ProxyType alone.
QCoro::Task<bool> KdeSystemProxy::WriteAll(std::map<std::string, std::string> values) {
  bool ok = true;
  for (const auto& key : Keys()) {
    auto it = values.find(key);
    if (it == values.end()) continue;
    bool written = co_await KdeWrite(key, it->second);
    ok = ok && written;
  }
  // Sent once after the last write, so programs read the finished set; it is sent after a failed
  // write too, since other keys may have changed.
  KdeReparse();
  co_return ok;
}

QCoro::Task<std::optional<bool>> KdeSystemProxy::StartProxy(int64_t port, std::vector<std::string> bypass) {
  if (port <= 0) co_return false;
  // Without kreadconfig5 nothing can be kept: the stop then only switches off.
  if (saved_.empty() && !FindProgram("kreadconfig5").empty()) {
    bool snapped = co_await Snapshot();
    if (!snapped) co_return false;
  }
  const std::string p = std::to_string(port);
  // The user's own exceptions stay exceptions while ours are on.
  std::vector<std::string> own;
  // The count test matters: saved_[...] on a missing key would insert an empty entry, and
  // StopProxy would then take saved_ for a real snapshot and restore from it.
  std::stringstream saved(saved_.count("NoProxyFor") ? saved_["NoProxyFor"] : std::string());
  // Splits the saved list at commas and strips spaces around the items: "localhost, .lan" gives
  // localhost and .lan.
  for (std::string item; std::getline(saved, item, ',');) {
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) own.push_back(item);
  }
  std::string noProxy;
  for (const auto& b : MergedBypass(std::move(own), bypass)) noProxy += (noProxy.empty() ? "" : ",") + b;
  std::map<std::string, std::string> values = {
      {"httpProxy", "http://" + kLocalHost + " " + p},
      {"httpsProxy", "http://" + kLocalHost + " " + p},
      {"socksProxy", "socks://" + kLocalHost + " " + p},
      {"NoProxyFor", noProxy},
      {"ProxyType", "1"},  // manual
  };
  bool ok = co_await WriteAll(std::move(values));
  co_return ok;
}

QCoro::Task<std::optional<bool>> KdeSystemProxy::StopProxy() {
  if (saved_.empty()) {
    // Nothing of ours to undo: only a setting that points at this machine
    // goes off; the user's own proxy stays. Unreadable: off, as before.
    if (!FindProgram("kreadconfig5").empty()) {
      std::optional<std::string> type = co_await Read("ProxyType");
      std::optional<std::string> http = co_await Read("httpProxy");
      if (!type || !http) co_return false;
      if (*type != "1" || http->rfind("http://" + kLocalHost + " ", 0) != 0) co_return true;
    }
    // Addresses and exceptions stay as they are, because without a snapshot there are no earlier
    // values to put back.
    std::map<std::string, std::string> off = {{"ProxyType", "0"}};
    bool ok = co_await WriteAll(std::move(off));
    co_return ok;
  }
  auto saved = saved_;
  bool ok = co_await WriteAll(std::move(saved));
  // Dropped after a complete restore only; otherwise both the map and the file remain for another
  // attempt.
  if (ok) {
    saved_.clear();
    SaveBackup();
  }
  co_return ok;
}

// KDE is chosen when the desktop variable contains that name and its write tool exists. Everything
// else, including a KDE session without the tool, falls to gsettings if that is installed. The
// caller must expect a null result when neither applies.
std::unique_ptr<SystemProxy> MakeDesktopSystemProxy(const std::string& backupPath) {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string desktop = d ? d : "";
  if (desktop.find("KDE") != std::string::npos && !FindProgram("kwriteconfig5").empty())
    return std::make_unique<KdeSystemProxy>(backupPath);
  if (!FindProgram("gsettings").empty()) return std::make_unique<GnomeSystemProxy>(backupPath);
  return nullptr;
}

}  // namespace talvane::app
