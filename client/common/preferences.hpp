// The client's key-value preferences: one JSON object in a file of the home
// folder, held in memory and rewritten whole on every change. Reads answer
// from memory; a write changes memory at once and the rewrite runs on the
// store's own thread, so the UI never waits for the disk. A rewrite goes to a
// temporary file that is synced and then renamed over the old one, so a crash
// leaves either the old or the new file, never a part of one.
#pragma once

#include <QtCore/QFuture>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/common/record.hpp"

namespace talvane {

class Preferences {
 public:
  // Opens the store at path. A file that cannot be decoded is moved aside
  // (path + ".damaged-<seconds>") and the store starts empty; when even that
  // fails the store is unavailable: reads give nothing, writes false.
  explicit Preferences(std::string path);
  ~Preferences();  // finishes the writes already made
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  bool IsInit() const { return available_; }
  const std::string& path() const { return path_; }
  // Where a damaged file was kept, if one was found at opening.
  const std::optional<std::string>& damagedCopy() const { return damagedCopy_; }

  std::optional<std::string> GetString(const std::string& key) const;
  QFuture<bool> SetString(const std::string& key, const std::string& value);
  std::optional<bool> GetBool(const std::string& key) const;
  QFuture<bool> SetBool(const std::string& key, bool value);
  std::optional<int64_t> GetInt(const std::string& key) const;
  QFuture<bool> SetInt(const std::string& key, int64_t value);
  QFuture<bool> Remove(const std::string& key);
  // Removes every key; nothing when unavailable.
  QFuture<bool> Clear();

  // The settings document under "config" and the layout version under
  // "version" (0 when missing); the old patch under "vorta_config".
  std::optional<Json> GetConfigMap() const;
  QFuture<bool> SaveConfigText(const std::string& json);
  int64_t GetVersion() const;
  QFuture<bool> SetVersion();
  std::optional<Json> GetVortaConfigMap() const;
  void ClearVortaConfig();

  // Why the latest rewrite failed (the system's text), empty after one that
  // succeeded.
  std::string LastWriteError();

  static constexpr const char* kPrefix = "talvane.";

 private:
  bool Open();
  // Queues a rewrite with the values as they are now; false at once when
  // the store is unavailable.
  QFuture<bool> Persist();
  void WriterLoop();
  const Json* Find(const std::string& key) const;

  std::string path_;
  Json values_ = Json::object();
  bool available_ = false;
  std::optional<std::string> damagedCopy_;

  struct Pending;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Pending>> queue_;
  bool stopping_ = false;
  std::string lastWriteError_;
  std::thread writer_;
};

// Writes content to path through a synced temporary file and a rename.
bool WriteFileAtomically(const std::string& path, const std::string& content);
// The same, giving 0 or the errno of the step that failed.
int WriteFileAtomicallyOrError(const std::string& path, const std::string& content);

}  // namespace talvane
