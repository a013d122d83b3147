/*
 * Locates the kernel's files on disk and decides which paths may be written or removed. Settings
 * come from the environment once, live in a lock-guarded object, and are read through accessors
 * that return copies. A path is first made absolute against the home directory; the safety check
 * then follows links, while writing and removing split it by text into a safe directory and the
 * components below, and walk those by directory descriptors. Database lookups list the home
 * directory and store the spelling they find in process-wide name variables. The rest reports the
 * kernel release and the build's processor level.
 */
#include "core/kernel/constant/path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <openssl/evp.h>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::constant {

namespace fs = std::filesystem;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only; other bytes must match exactly, so the result does not depend on the
// locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string Md5Hex(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so the byte 0x0a becomes "0a" and an MD5 digest gives 32 characters.
    s.push_back(kHex[md[i] >> 4]);
    s.push_back(kHex[md[i] & 15]);
  }
  return s;
}

// A name variable: replaced as a whole, read under the same lock.
class NameVar {
 public:
  explicit NameVar(std::string v) : v_(std::move(v)) {}
  // Returns a copy, because a reference would be read after the lock is gone.
  std::string Get() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void Set(std::string v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// The function-local static is built on first use, so it is ready even for a caller that runs
// during static initialisation, and two threads cannot build it twice.
NameVar& GeoIPVar() {
  static NameVar v("GeoIP.dat");
  return v;
}
NameVar& GeoSiteVar() {
  static NameVar v("GeoSite.dat");
  return v;
}
NameVar& ASNVar() {
  static NameVar v("ASN.mmdb");
  return v;
}
NameVar& BundleVar() {
  static NameVar v("BundleQTB.7z");
  return v;
}

// The first regular entry of dir (in byte order of names) whose name equals
// one of names without regard to case; empty when none. listed is false when
// the directory could not be listed.
std::string FindInDir(const std::string& dir, std::initializer_list<std::string_view> names, bool& listed) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  listed = !ec;
  if (ec) return {};
  std::vector<std::string> entries;
  for (const auto& e : it) {
    std::error_code sec;
    // The test follows links, so a link to a directory is skipped too. An entry whose type cannot
    // be read counts as no directory and stays in the list.
    if (e.is_directory(sec)) continue;
    entries.push_back(e.path().filename().string());
  }
  // Directory order is arbitrary; sorting makes the choice repeatable. The outer loop runs over
  // the entries, so byte order outranks the order of names: with "GeoIP.db" and "country.mmdb"
  // present, MMDB() gets "GeoIP.db", since 'G' sorts before 'c'.
  std::sort(entries.begin(), entries.end());
  for (const auto& n : entries)
    for (auto want : names)
      if (EqualFold(n, want)) return n;
  return {};
}

// The path with every symbolic link followed, dangling ones included (a
// link to a file that does not exist yet still decides where a write would
// land). Empty when the links loop.
fs::path RealPath(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec) abs = fs::path(p);
  // Components still to be walked. A link's target is put back at the front, so links inside a
  // target are followed in their turn.
  std::deque<fs::path> todo;
  const fs::path absRel = abs.relative_path();
  for (const auto& c : absRel) todo.push_back(c);
  fs::path out = abs.root_path().empty() ? fs::path("/") : abs.root_path();
  int links = 0;
  while (!todo.empty()) {
    fs::path c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // out has its links resolved already, so the parent here is the real one, as the system
      // would see it. At the root, ".." stays at the root.
      if (out != out.root_path()) out = out.parent_path();
      continue;
    }
    fs::path next = out / c;
    auto st = fs::symlink_status(next, ec);
    // A missing component, or one that cannot be examined, is taken as written, which lets a path
    // to a file not yet created resolve.
    if (ec || !fs::is_symlink(st)) {
      out = std::move(next);
      continue;
    }
    // Bounds the walk when links point at each other: the 41st link gives up with an empty path,
    // which Within() treats as outside.
    if (++links > 40) return {};
    fs::path target = fs::read_symlink(next, ec);
    if (ec) return {};
    // A relative target starts from the link's own directory, which out still names because it was
    // not advanced. With out "/h/u" and a link to "../x", the walk goes to "/h" and then "/h/x".
    if (target.is_absolute()) out = target.root_path();
    const fs::path rel = target.relative_path();
    std::vector<fs::path> parts(rel.begin(), rel.end());
    // Pushed in reverse so that the target's first component ends up at the front.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
  }
  return out;
}

// True when target lies in base (base itself included).
bool Within(const fs::path& base, const fs::path& target) {
  if (base.empty() || target.empty()) return false;
  // Compares whole components, not characters: "/a/bc" relative to "/a/b" is "../bc", whose first
  // component shows it lies outside.
  fs::path rel = target.lexically_relative(base);
  if (rel.empty()) return false;
  if (rel == ".") return true;
  if (rel.is_absolute()) return false;
  return *rel.begin() != "..";
}

}  // namespace

// Works on the text alone and never looks at the disk, so a ".." after a link removes the link's
// name. An empty path, or one that cancels out such as "a/..", becomes ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view part = p.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the previous name if there is one. Otherwise a relative path keeps it
      // ("../a/.." gives "..") and a rooted one drops it ("/a/../../b" gives "/b").
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// Empty parts are skipped before joining, so an empty first part does not turn a relative path
// into a rooted one. With nothing left the result is empty, not the "." of CleanPath.
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string all;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!all.empty()) all.push_back('/');
    all.append(p);
  }
  return all.empty() ? std::string() : CleanPath(all);
}

bool ParseBoolText(std::string_view s, bool& ok) {
  ok = true;
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  // The return value alone cannot tell "false" from an unknown text such as "yes"; ok can.
  ok = false;
  return false;
}

std::vector<std::string> SplitPathList(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    std::size_t c = list.find(':');
    // On the last item c is npos and substr takes the whole rest. " /a: :/b " gives "/a" and "/b".
    std::string_view item = Trim(list.substr(0, c));
    if (!item.empty()) out.emplace_back(item);
    if (c == std::string_view::npos) break;
    list.remove_prefix(c + 1);
  }
  return out;
}

std::string ErrNotSafePath::Text() const {
  std::string list = "[";
  for (std::size_t i = 0; i < SafePaths.size(); ++i) {
    if (i) list.push_back(' ');
    list += SafePaths[i];
  }
  list.push_back(']');
  return Sprintf("path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %s", Path, list);
}

Path::Path(std::string homeDir, std::string configFile, bool allowUnsafePath, std::vector<std::string> safePaths)
    : homeDir_(std::move(homeDir)),
      configFile_(std::move(configFile)),
      allowUnsafePath_(allowUnsafePath),
      safePaths_(std::move(safePaths)) {}

// Written by hand because a mutex cannot be copied; the new object gets its own. The fields are
// assigned in the body so that the source's lock is held first. A new field must be added here and
// in the assignment.
Path::Path(const Path& o) {
  std::shared_lock lk(o.mu_);
  homeDir_ = o.homeDir_;
  configFile_ = o.configFile_;
  allowUnsafePath_ = o.allowUnsafePath_;
  safePaths_ = o.safePaths_;
}

Path& Path::operator=(const Path& o) {
  if (this == &o) return *this;
  // The source is copied under its own lock, which is released before this object's lock is taken.
  // Holding both could deadlock when two threads assign a to b and b to a.
  Path copy(o);
  std::unique_lock lk(mu_);
  homeDir_ = std::move(copy.homeDir_);
  configFile_ = std::move(copy.configFile_);
  allowUnsafePath_ = copy.allowUnsafePath_;
  safePaths_ = std::move(copy.safePaths_);
  return *this;
}

Path Path::FromEnvironment() {
  std::string base;
  if (const char* h = std::getenv("HOME"); h && *h) {
    base = h;
  } else {
    std::error_code ec;
    base = fs::current_path(ec).string();
  }
  bool ok;
  const char* skip = std::getenv("SKIP_SAFE_PATH_CHECK");
  // An unset variable or an unknown text counts as false, so the path check stays on unless it is
  // plainly switched off.
  bool allowUnsafe = skip && ParseBoolText(skip, ok);

  std::string home = JoinPath({base, ".config", "ostrel"});
  struct stat st {};
  // XDG_CONFIG_HOME is consulted only when the directory under .config does not exist; an existing
  // one wins.
  if (::stat(home.c_str(), &st) != 0) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) home = JoinPath({xdg, "ostrel"});
  }
  const char* safe = std::getenv("SAFE_PATHS");
  return Path(home, "config.yaml", allowUnsafe, SplitPathList(safe ? safe : ""));
}

std::string Path::HomeDir() const {
  std::shared_lock lk(mu_);
  return homeDir_;
}

void Path::SetHomeDir(std::string dir) {
  // Lookups, Resolve() and SafePaths() read the home directory anew on each call, so the change
  // applies from their next call on.
  std::unique_lock lk(mu_);
  homeDir_ = std::move(dir);
}

std::string Path::Config() const {
  std::shared_lock lk(mu_);
  return configFile_;
}

bool Path::AllowUnsafePath() const {
  std::shared_lock lk(mu_);
  return allowUnsafePath_;
}

std::vector<std::string> Path::SafePaths() const {
  std::shared_lock lk(mu_);
  // Taken under one lock, so the home directory and the list belong together. The home directory
  // comes first, and SplitBeneath() stops at the first match.
  std::vector<std::string> out;
  out.reserve(safePaths_.size() + 1);
  out.push_back(homeDir_);
  out.insert(out.end(), safePaths_.begin(), safePaths_.end());
  return out;
}

// HomeDir() takes the lock itself, so this must not be called with mu_ held. The result may leave
// the home directory: with home "/h", "../x" becomes "/x", and only IsSafePath() judges that.
std::string Path::Resolve(std::string_view p) const {
  if (!p.empty() && p.front() == '/') return std::string(p);
  return JoinPath({HomeDir(), p});
}

bool Path::IsSafePath(std::string_view p) const {
  if (AllowUnsafePath()) return true;
  // Symbolic links are followed before deciding, so a link inside the home
  // directory that points elsewhere does not count as inside.
  fs::path target = RealPath(Resolve(p));
  for (const auto& dir : SafePaths()) {
    // An empty entry names no directory, yet RealPath() would turn it into a real one.
    if (dir.empty()) continue;
    // The safe directory is resolved as well; otherwise a home directory reached through a link
    // would not contain its own files.
    if (Within(RealPath(dir), target)) return true;
  }
  return false;
}

namespace {

// The error number is passed in rather than read here, because building the strings could change
// errno.
Error SysErr(std::string_view op, std::string_view what, int err) {
  return Errorf("%s %s: %s", std::string(op), std::string(what), std::string(std::strerror(err)));
}

// Sole owner of a file descriptor, with -1 for none. Declaring the moves rules out copies, so no
// descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The directory that holds target, opened by walking from root one
// component at a time without following links; base is target's last
// component.
Error OpenParent(const std::string& root, const std::vector<std::string>& comps, bool create, Fd& dir) {
  // The root itself may be a link and is followed; only the components below it are held to
  // O_NOFOLLOW. O_PATH is enough, since the descriptor serves only as a starting point for the *at
  // calls.
  Fd cur(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return SysErr("open", root, errno);
  std::string walked = root;
  // Stops before the last component, which the caller handles itself. For {"a", "b", "f"} this
  // opens "a" and then "b".
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    walked += "/" + comps[i];
    int fd = ::openat(cur.get(), comps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because another thread or process may have made the directory in
      // between. The reopening below uses the same flags, so a link that appeared there is still
      // refused.
      if (::mkdirat(cur.get(), comps[i].c_str(), 0755) != 0 && errno != EEXIST) return SysErr("mkdir", walked, errno);
      fd = ::openat(cur.get(), comps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // A link where a directory should be ends here: ELOOP or ENOTDIR.
      return SysErr("open", walked, errno == ELOOP ? ENOTDIR : errno);
    }
    // The move closes the level above, so only one directory stays open during the walk.
    cur = Fd(fd);
  }
  dir = std::move(cur);
  return {};
}

// Removes name relative to the open descriptor parent; shown only serves error messages. An entry
// that is already gone counts as success at the stat and at both removals.
Error RemoveTree(int parent, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error{} : SysErr("stat", shown, errno);
  }
  // The stat did not follow links, so a link to a directory is unlinked here and its target stays
  // untouched.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return SysErr("remove", shown, errno);
    return {};
  }
  // Reading entries needs O_RDONLY, as O_PATH would not do. O_NOFOLLOW catches a directory
  // replaced by a link since the stat.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysErr("open", shown, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return SysErr("open", shown, errno);
  }
  // Names are gathered before anything is deleted, since changing a directory while reading it may
  // or may not affect what readdir returns.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  Error err;
  for (const auto& n : names) {
    // d stays open during the recursion because its descriptor is the parent for the children, so
    // each level of depth costs one descriptor. The first error ends the removal and leaves the
    // rest in place.
    if ((err = RemoveTree(dirfd(d), n, shown + "/" + n))) break;
  }
  ::closedir(d);
  if (err) return err;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return SysErr("remove", shown, errno);
  return {};
}

// Empty pieces are dropped, so "a//b/" gives "a" and "b".
std::vector<std::string> Components(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// The safe directory that holds p by its text, and p's components below it.
// Without one, p's own directory and its name (the link check is then the
// caller's, as for any path the configuration may name when unsafe paths are
// allowed).
static bool SplitBeneath(const Path& paths, std::string_view p, std::string& root,
                         std::vector<std::string>& comps) {
  // Cleaning first removes every ".." that could climb out, so the comparison below and the later
  // walk see plain names.
  std::string abs = CleanPath(paths.Resolve(p));
  for (const auto& dir : paths.SafePaths()) {
    if (dir.empty()) continue;
    std::string r = CleanPath(dir);
    // The closing slash keeps "/a/bc" from matching "/a/b"; "/" already has its own.
    std::string prefix = r == "/" ? r : r + "/";
    // The strict length test leaves out the safe directory itself, which is why RemoveBeneath()
    // cannot remove it.
    if (abs.size() > prefix.size() && abs.compare(0, prefix.size(), prefix) == 0) {
      root = r;
      comps = Components(std::string_view(abs).substr(prefix.size()));
      return !comps.empty();
    }
  }
  fs::path a(abs);
  root = a.parent_path().string();
  if (root.empty()) root = "/";
  comps = {a.filename().string()};
  return false;
}

Error Path::WriteFileBeneath(std::string_view p, std::string_view content) const {
  std::string root;
  std::vector<std::string> comps;
  bool inside = SplitBeneath(*this, p, root, comps);
  // The name is empty when p cleans to "/", which has no last component.
  if (comps.empty() || comps.back().empty()) return Errorf("invalid file path %s", std::string(p));
  Fd dir;
  if (inside) {
    if (Error e = OpenParent(root, comps, true, dir)) return e;
  } else {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
      fs::path cur;
      // Makes the missing directories from the top down. Existing ones, the leading "/" included,
      // answer EEXIST and are passed over.
      for (const auto& part : fs::path(root)) {
        cur /= part;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return SysErr("mkdir", cur.string(), errno);
      }
    }
    dir = Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return SysErr("open", root, errno);
  }
  const std::string& base = comps.back();
  std::string shown(p);
  // Shared by all Path objects. With the process id it keeps concurrent writers, in this process
  // or another, from choosing the same temporary name.
  static std::atomic<unsigned> serial{0};
  std::string tmp = "." + base + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  // O_EXCL refuses a name that already exists, even a link, so the content goes into a new file.
  // The umask narrows the mode.
  Fd out(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return SysErr("open", shown, errno);
  size_t off = 0;
  Error err;
  while (off < content.size()) {
    ssize_t n = ::write(out.get(), content.data() + off, content.size() - off);
    // A write may be interrupted or take only part of the data; the loop goes on from off until
    // all is written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SysErr("write", shown, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  // Closed before the rename because some write errors only show up on close, and these must stop
  // the replacement. release() keeps the destructor from closing the number again.
  if (!err && ::close(out.release()) != 0) err = SysErr("close", shown, errno);
  // Both names are in one directory, so the rename swaps the file in one step: a reader sees the
  // old content or the new, never a part.
  if (!err && ::renameat(dir.get(), tmp.c_str(), dir.get(), base.c_str()) != 0) err = SysErr("rename", shown, errno);
  // On failure only the temporary file goes; the previous file keeps its content.
  if (err) ::unlinkat(dir.get(), tmp.c_str(), 0);
  return err;
}

Error Path::RemoveBeneath(std::string_view p) const {
  std::string root;
  std::vector<std::string> comps;
  // Unlike writing, removal has no fallback for paths outside: these are refused even when unsafe
  // paths are allowed.
  if (!SplitBeneath(*this, p, root, comps)) return NotSafe(p);
  Fd dir;
  if (Error e = OpenParent(root, comps, false, dir)) {
    // A missing directory on the way: nothing there to remove.
    struct stat st {};
    // The cause can only be told from the error's text. The stat separates a missing directory
    // below the root, which is fine, from a missing root, which is reported.
    if (::stat(root.c_str(), &st) == 0 && e.Text().ends_with(std::strerror(ENOENT))) return {};
    return e;
  }
  return RemoveTree(dir.get(), comps.back(), std::string(p));
}

ErrNotSafePath Path::NotSafe(std::string_view p) const { return ErrNotSafePath{std::string(p), SafePaths()}; }

std::string Path::GetPathByHash(std::string_view prefix, std::string_view key) const {
  // Hashing lets a key of any length or with slashes serve as a single file name.
  return JoinPath({HomeDir(), prefix, Md5Hex(key)});
}

std::string Path::Cache() const { return JoinPath({HomeDir(), "cache.db"}); }

std::string Path::MMDB() const {
  std::string home = HomeDir();
  bool listed;
  std::string n = FindInDir(home, {"Country.mmdb", "geoip.db", "geoip.ostreldb"}, listed);
  // Empty means the home directory could not be listed. A listed directory without a match still
  // yields a path, where the file may be created.
  if (!listed) return {};
  if (n.empty()) return JoinPath({home, "geoip.ostreldb"});
  // Not remembered as the GeoIP file name: the GeoIP.dat loaders read that
  // name, and the country database is no GeoIP.dat.
  return JoinPath({home, n});
}

std::string Path::ASN() const {
  std::string home = HomeDir();
  bool listed;
  std::string n = FindInDir(home, {"ASN.mmdb"}, listed);
  if (!listed) return {};
  // Falls back to the current name variable, so a name given through SetASNFileName() is used
  // until the lookup finds a file.
  if (n.empty()) return JoinPath({home, ASNVar().Get()});
  // Keeps the spelling on disk, so after finding "asn.MMDB" ASNFileName() returns exactly that.
  ASNVar().Set(n);
  return JoinPath({home, n});
}

std::string Path::BundleQTB() const {
  std::string home = HomeDir();
  bool listed;
  std::string n = FindInDir(home, {"BundleQTB.7z"}, listed);
  if (!listed) return {};
  if (n.empty()) return JoinPath({home, BundleVar().Get()});
  BundleVar().Set(n);
  return JoinPath({home, n});
}

std::string Path::GeoIP() const {
  std::string home = HomeDir();
  bool listed;
  std::string n = FindInDir(home, {"GeoIP.dat"}, listed);
  if (!listed) return {};
  // The fallback is the fixed default here; the name variable is neither read nor changed.
  if (n.empty()) return JoinPath({home, "GeoIP.dat"});
  GeoIPVar().Set(n);
  return JoinPath({home, n});
}

std::string Path::GeoSite() const {
  std::string home = HomeDir();
  bool listed;
  std::string n = FindInDir(home, {"GeoSite.dat"}, listed);
  if (!listed) return {};
  if (n.empty()) return JoinPath({home, "GeoSite.dat"});
  GeoSiteVar().Set(n);
  return JoinPath({home, n});
}

Path& KernelPaths() {
  // The environment is read once, on the first call; later changes to the variables have no
  // effect. Callers share this one object, and its own lock guards their access.
  static Path p = Path::FromEnvironment();
  return p;
}

std::string GeoIPFileName() { return GeoIPVar().Get(); }
std::string GeoSiteFileName() { return GeoSiteVar().Get(); }
std::string ASNFileName() { return ASNVar().Get(); }
std::string BundleFileName() { return BundleVar().Get(); }
// The name holds until the next lookup that finds a file, which overwrites it.
void SetGeoIPFileName(std::string name) { GeoIPVar().Set(std::move(name)); }
void SetGeoSiteFileName(std::string name) { GeoSiteVar().Set(std::move(name)); }
void SetASNFileName(std::string name) { ASNVar().Set(std::move(name)); }
void SetBundleFileName(std::string name) { BundleVar().Set(std::move(name)); }

namespace {

struct OsVersion {
  std::uint32_t major = 0, minor = 0, build = 0;
};

// The running kernel's own release ("6.1.0-18-amd64"), not a value adjusted
// for compatibility.
const OsVersion& Version() {
  static const OsVersion v = [] {
    OsVersion o;
    struct utsname u {};
    // If the call fails, all three numbers stay 0.
    if (::uname(&u) != 0) return o;
    std::uint32_t* slots[] = {&o.major, &o.minor, &o.build};
    const char* s = u.release;
    for (auto* slot : slots) {
      std::uint32_t n = 0;
      bool any = false;
      while (*s >= '0' && *s <= '9') {
        n = n * 10 + static_cast<std::uint32_t>(*s++ - '0');
        any = true;
      }
      // Parsing ends at the first piece without digits or not followed by a dot, and the remaining
      // numbers stay 0. "6.1.0-18-amd64" gives 6, 1, 0; "5.15-rc1" gives 5, 15, 0.
      if (!any) break;
      *slot = n;
      if (*s != '.') break;
      ++s;
    }
    return o;
  }();
  return v;
}

}  // namespace

std::uint32_t OSMajorVersion() { return Version().major; }
std::uint32_t OSMinorVersion() { return Version().minor; }
std::uint32_t OSBuildNumber() { return Version().build; }

// Chosen when compiling, not by asking the processor. On other targets the string is empty, and
// the reference stays valid because the string is static.
const std::string& BuildArmLevel() {
#if defined(__ARM_ARCH) && !defined(__aarch64__)
  static const std::string s = std::to_string(__ARM_ARCH);
#else
  static const std::string s;
#endif
  return s;
}

const std::string& BuildMipsFloat() {
#if defined(__mips__) && defined(__mips_hard_float)
  static const std::string s = "hardfloat";
#elif defined(__mips__)
  static const std::string s = "softfloat";
#else
  static const std::string s;
#endif
  return s;
}

// Tested from the highest level down, because a build with AVX-512 also defines the macros of the
// lower levels and would otherwise match too early. It tells what the compiler was allowed to use,
// not what the running processor offers.
const std::string& BuildAmd64Level() {
#if defined(__x86_64__) && defined(__AVX512F__) && defined(__AVX512BW__)
  static const std::string s = "v4";
#elif defined(__x86_64__) && defined(__AVX2__) && defined(__BMI2__)
  static const std::string s = "v3";
#elif defined(__x86_64__) && defined(__SSE4_2__) && defined(__POPCNT__)
  static const std::string s = "v2";
#elif defined(__x86_64__)
  static const std::string s = "v1";
#else
  static const std::string s;
#endif
  return s;
}

}  // namespace ostrel::constant
