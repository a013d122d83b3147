/*
 * Keeps settings as one JSON object in memory and saves the whole object through a background
 * thread. Setters change values_, then Persist queues a serialized snapshot with a promise;
 * WriterLoop writes the newest snapshot and answers all the promises it took. mu_ guards the
 * queue, the stop flag and the last error but not values_, so getters and setters must not run
 * concurrently. If Open fails, reads find nothing and writes resolve to false.
 */
#include "client/common/preferences.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QtCore/QPromise>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace talvane {

namespace {

std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  // "a" gives "." and "/a" gives "/", so the result can always be opened as a folder.
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string Base(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files of writers that died before their rename.
void RemoveStaleTemporaries(const std::string& path) {
  // Must match the name pattern in WriteFileAtomicallyOrError, or leftovers would pile up.
  const std::string prefix = Base(path) + ".tmp-";
  DIR* d = opendir(Dir(path).c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).rfind(prefix, 0) == 0) unlink((Dir(path) + "/" + e->d_name).c_str());
  closedir(d);
}

// A stored text as a JSON object, when it is one.
std::optional<Json> ObjectOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    Json j = Json::parse(*text);
    if (j.is_object()) return j;
  } catch (const Json::exception&) {
  }
  return std::nullopt;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& content) {
  return WriteFileAtomicallyOrError(path, content) == 0;
}

int WriteFileAtomicallyOrError(const std::string& path, const std::string& content) {
  // The temporary file sits beside the target because a rename cannot cross file systems. mkstemp
  // fills in the X's in place, so tmp then holds the real name.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return errno;
  fchmod(fd, 0600);
  size_t done = 0;
  int error = 0;
  while (done < content.size() && error == 0) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : ENOSPC;
    else done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a power loss could leave the new name with
  // incomplete content. Until the rename succeeds, the old file is untouched.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(tmp.c_str());
    return error;
  }
  // The rename itself must survive a power loss too.
  const int dfd = open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY);
  // The new content is already in place here, so a failure to open or sync the folder does not
  // change the result.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// One requested save: the serialized store at that moment, and the promise behind the future its
// caller holds.
struct Preferences::Pending {
  std::string content;
  QPromise<bool> promise;
};

Preferences::Preferences(std::string path) : path_(std::move(path)) {
  available_ = Open();
  // Started only after Open has loaded the values. An unavailable store has no thread, which is
  // why the destructor checks joinable.
  if (available_) writer_ = std::thread([this] { WriterLoop(); });
}

Preferences::~Preferences() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so the writer cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Preferences::WriterLoop() {
  for (;;) {
    std::deque<std::shared_ptr<Pending>> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the loop: saves still queued are attempted first, so the
      // destructor waits for them and their futures finish.
      if (queue_.empty()) return;
      // Taking the whole queue frees the lock during the slow disk write, so setters can go on
      // queueing.
      batch.swap(queue_);
    }
    // Each snapshot holds every value before it, so the newest one answers
    // for all writes that piled up meanwhile.
    const int error = WriteFileAtomicallyOrError(path_, batch.back()->content);
    {
      std::lock_guard lock(mu_);
      // Stored before the promises finish, so whoever reacts to a false result can already read
      // the reason. A successful write clears it.
      lastWriteError_ = error == 0 ? std::string() : std::strerror(error);
    }
    const bool ok = error == 0;
    for (auto& p : batch) {
      p->promise.addResult(ok);
      p->promise.finish();
    }
  }
}

bool Preferences::Open() {
  RemoveStaleTemporaries(path_);
  struct stat st {};
  // Something other than a regular file, such as a folder, makes the store unavailable.
  if (stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // Missing: an empty store. Present but unreadable: unavailable.
    return stat(path_.c_str(), &st) != 0 && errno == ENOENT;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  // A file with only white space counts as an empty store, not a damaged one.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  try {
    Json j = Json::parse(text);
    if (j.is_object()) {
      values_ = std::move(j);
      return true;
    }
  } catch (const Json::exception&) {
  }
  // Damaged: keep it for the user to look at, start empty.
  const std::string aside = path_ + ".damaged-" + std::to_string(std::time(nullptr));
  // If the damaged file cannot be moved aside, the store stays unavailable, as the next save would
  // overwrite it.
  if (rename(path_.c_str(), aside.c_str()) != 0) return false;
  damagedCopy_ = aside;
  return true;
}

namespace {
QFuture<bool> Ready(bool v) {
  QPromise<bool> p;
  p.start();
  p.addResult(v);
  p.finish();
  return p.future();
}
}  // namespace

QFuture<bool> Preferences::Persist() {
  if (!available_) return Ready(false);
  auto pending = std::make_shared<Pending>();
  // Serialized on the calling thread, so the writer never touches values_.
  pending->content = values_.dump();
  pending->promise.start();
  QFuture<bool> f = pending->promise.future();
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(pending));
  }
  cv_.notify_one();
  return f;
}

// The pointer leads into values_ and must not be kept across a change. Stored names carry kPrefix,
// which the setters add in the same way.
const Json* Preferences::Find(const std::string& key) const {
  if (!available_) return nullptr;
  auto it = values_.find(kPrefix + key);
  return it == values_.end() ? nullptr : &*it;
}

std::optional<std::string> Preferences::GetString(const std::string& key) const {
  const Json* v = Find(key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<bool> Preferences::GetBool(const std::string& key) const {
  const Json* v = Find(key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<int64_t> Preferences::GetInt(const std::string& key) const {
  const Json* v = Find(key);
  // Types are not converted: a stored boolean or text reads as absent here.
  if (v && v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

QFuture<bool> Preferences::SetString(const std::string& key, const std::string& value) {
  if (!available_) return Ready(false);
  values_[kPrefix + key] = value;
  return Persist();
}

QFuture<bool> Preferences::SetBool(const std::string& key, bool value) {
  if (!available_) return Ready(false);
  values_[kPrefix + key] = value;
  return Persist();
}

QFuture<bool> Preferences::SetInt(const std::string& key, int64_t value) {
  if (!available_) return Ready(false);
  values_[kPrefix + key] = value;
  return Persist();
}

QFuture<bool> Preferences::Remove(const std::string& key) {
  if (!available_) return Ready(false);
  // Erasing an absent key is no error, and a save is queued all the same.
  values_.erase(kPrefix + key);
  return Persist();
}

QFuture<bool> Preferences::Clear() {
  if (!available_) return Ready(false);
  // Drops the entire object, including entries whose names lack kPrefix.
  values_ = Json::object();
  return Persist();
}

// The configuration is stored as text inside the JSON file, so it is parsed a second time here.
// Absent, malformed or non-object text gives nothing.
std::optional<Json> Preferences::GetConfigMap() const { return ObjectOf(GetString("config")); }

std::string Preferences::LastWriteError() {
  std::lock_guard lock(mu_);
  return lastWriteError_;
}

QFuture<bool> Preferences::SaveConfigText(const std::string& json) { return SetString("config", json); }

int64_t Preferences::GetVersion() const { return GetInt("version").value_or(0); }

QFuture<bool> Preferences::SetVersion() { return SetInt("version", 1); }

std::optional<Json> Preferences::GetVortaConfigMap() const { return ObjectOf(GetString("vorta_config")); }

// The future is dropped, but the queued save still runs.
void Preferences::ClearVortaConfig() { Remove("vorta_config"); }

}  // namespace talvane
