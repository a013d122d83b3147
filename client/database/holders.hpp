// Write-through holders of the lists that live in the database: profiles,
// global rules and scripts. A change is made to the in-memory list at once
// (listeners hear of it), then written without waiting; the returned future
// carries the write's outcome to whoever wants it. The live query then
// delivers the stored list, which replaces the in-memory one once it was
// read after the holder's latest write.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/database/daos.hpp"

namespace talvane::db {

// Loading, data (a list) or error; an error may keep the last list.
template <class T>
struct AsyncList {
  enum class Kind { kLoading, kData, kError };
  Kind kind = Kind::kLoading;
  std::optional<std::vector<T>> list;
  std::string error;
};

// Listeners of a holder; each hears of every new state that differs.
class Listeners {
 public:
  int Add(std::function<void()> fn) {
    fns_.emplace_back(next_, std::move(fn));
    return next_++;
  }
  void RemoveListener(int id) { std::erase_if(fns_, [id](const auto& p) { return p.first == id; }); }

 protected:
  void Notify() {
    auto copy = fns_;
    for (auto& [id, fn] : copy) fn();
  }

 private:
  std::vector<std::pair<int, std::function<void()>>> fns_;
  int next_ = 1;
};

// The number of a holder's latest write: a stored list read before it is
// older than the list held, and is not taken (deliveries after two quick
// writes would otherwise bring the first one's list back).
class LatestWrite {
 public:
  explicit LatestWrite(Database& db) : db_(db) {}
  template <class F>
  F Note(F written) {
    last_ = db_.Issued();
    return written;
  }
  bool Outdated(uint64_t after) const { return after < last_; }

 private:
  Database& db_;
  uint64_t last_ = 0;
};

class Profiles : public Listeners {
 public:
  explicit Profiles(Database& db);
  const std::vector<Profile>& value() const { return list_; }
  // Replaces the profile of the same id in place (else appends) under a
  // unique label; writes the stored profile.
  QFuture<int64_t> Put(const Profile& profile);
  // Removes the profile; the delete is issued even for an unknown id.
  QFuture<int64_t> Del(int64_t id);
  // The list as given; the table rewritten with positions 0, 1, 2, ...
  QFuture<void> SetAndReorder(const std::vector<Profile>& profiles);

 private:
  void Set(std::vector<Profile> list);
  ProfilesDao dao_;
  LatestWrite latest_;
  std::vector<Profile> list_;
  QObject owner_;
  LiveHandle live_;
};

class GlobalRules : public Listeners {
 public:
  explicit GlobalRules(Database& db);
  const AsyncList<Rule>& state() const { return state_; }
  // The list of the data state, or empty.
  std::vector<Rule> value() const { return state_.list.value_or(std::vector<Rule>{}); }
  void SetValue(std::vector<Rule> list);
  // A new rule (id -1) gets a fresh id and goes first; an edited one keeps
  // its place and key.
  QFuture<int64_t> Put(const Rule& rule);
  // Moves the rule at from to position to (in the list without it) and
  // stores a key between its new neighbours. Fails (OrderKeyError) when the
  // neighbours' keys do not allow one; the list has moved already.
  QFuture<int64_t> Order(size_t from, size_t to);
  QFuture<void> DelAll(const std::set<int64_t>& ruleIds);

 private:
  void SetState(AsyncList<Rule> s);
  RulesDao dao_;
  LatestWrite latest_;
  AsyncList<Rule> state_;
  QObject owner_;
  LiveHandle live_;
};

class Scripts : public Listeners {
 public:
  explicit Scripts(Database& db);
  const AsyncList<Script>& state() const { return state_; }
  std::vector<Script> value() const { return state_.list.value_or(std::vector<Script>{}); }
  void SetValue(std::vector<Script> list);
  QFuture<int64_t> Put(const Script& script);
  // Nothing at all (no write) when no script has that id.
  std::optional<QFuture<int64_t>> Del(int64_t id);
  // Exactly this label, letter case included.
  bool IsExists(const std::string& label) const;

 private:
  void SetState(AsyncList<Script> s);
  ScriptsDao dao_;
  LatestWrite latest_;
  AsyncList<Script> state_;
  QObject owner_;
  LiveHandle live_;
};

}  // namespace talvane::db
