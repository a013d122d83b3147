/*
 * Keeps in-memory lists ahead of the database: a change edits a copy, installs it, notifies
 * listeners if it differs, and then issues the write and notes its number. Live results go through
 * the same setter, so a write that comes back unchanged stays silent. The lists have no lock, so
 * calls belong on the thread that made the database, where results are delivered.
 */
#include "client/database/holders.hpp"

#include <algorithm>

#include "client/common/ids.hpp"

namespace talvane::db {

namespace {

// Two absent lists are equal, but an absent and an empty one differ, which tells "not loaded" from
// "loaded with no rows".
template <class T>
bool SameLists(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || Codec<std::vector<T>>::Equal(*a, *b);
}

}  // namespace

// ---- profiles ----------------------------------------------------------------

Profiles::Profiles(Database& db) : dao_(db), latest_(db) {
  // With writes numbered 5 and 6, a result read after 5 is dropped and one read after 6 is taken.
  live_ = db.WatchAfter<std::vector<Profile>>(dao_.All(), &owner_, [this](const std::vector<Profile>& v, uint64_t after) {
    if (!latest_.Outdated(after)) Set(v);
  });
}

void Profiles::Set(std::vector<Profile> list) {
  if (Codec<std::vector<Profile>>::Equal(list, list_)) return;
  list_ = std::move(list);
  Notify();
}

QFuture<int64_t> Profiles::Put(const Profile& profile) {
  auto [list, stored] = CopyAndAddProfile(list_, profile);
  Set(std::move(list));
  // The argument issues the write before Note's body runs, so Issued() already counts it. The
  // adjusted profile is written, not the given one, to keep table and list alike.
  return latest_.Note(dao_.Put(stored));
}

QFuture<int64_t> Profiles::Del(int64_t id) {
  std::vector<Profile> list = list_;
  std::erase_if(list, [id](const Profile& p) { return p.id == id; });
  Set(std::move(list));
  return latest_.Note(dao_.Remove(id));
}

QFuture<void> Profiles::SetAndReorder(const std::vector<Profile>& profiles) {
  Set(profiles);
  return latest_.Note(dao_.SetAll(profiles));
}

// ---- global rules --------------------------------------------------------------

GlobalRules::GlobalRules(Database& db) : dao_(db), latest_(db) {
  // An error is taken without the number check and keeps the last list.
  live_ = db.WatchAfter<std::vector<Rule>>(
      dao_.QueryRules(std::nullopt, std::nullopt), &owner_,
      [this](const std::vector<Rule>& v, uint64_t after) {
        if (!latest_.Outdated(after)) SetState({AsyncList<Rule>::Kind::kData, v, {}});
      },
      [this](const std::string& e) { SetState({AsyncList<Rule>::Kind::kError, state_.list, e}); });
}

void GlobalRules::SetState(AsyncList<Rule> s) {
  // Compared before the old state is replaced; a new error text alone is stored without notifying.
  const bool differ = !SameLists(s.list, state_.list) || s.kind != state_.kind;
  state_ = std::move(s);
  if (differ) Notify();
}

// Any earlier error is cleared; leaving the error or loading state notifies even with an equal
// list.
void GlobalRules::SetValue(std::vector<Rule> list) { SetState({AsyncList<Rule>::Kind::kData, std::move(list), {}}); }

QFuture<int64_t> GlobalRules::Put(const Rule& given) {
  std::vector<Rule> list = value();
  Rule rule = given;
  if (rule.id == -1) rule.id = snowflake().Id();
  std::optional<std::string> firstKey;
  if (!list.empty()) firstKey = list.front().order;
  rule = AutoOrder(rule, firstKey);
  SetValue(CopyAndPut(list, rule));
  return latest_.Note(dao_.PutGlobal(rule));
}

QFuture<int64_t> GlobalRules::Order(size_t from, size_t to) {
  std::vector<Rule> list = value();
  // Checked before any change, so a bad position leaves list and table alone.
  if (from >= list.size()) throw std::out_of_range("no rule at that position");
  Rule moved = list[from];
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
  // Clamped after the erase: moving 0 to 5 in a, b, c leaves b, c, makes to 2 and gives b, c, a.
  // The new key then has c's key before it and no bound after.
  to = std::min(to, list.size());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(to), moved);
  SetValue(list);
  const std::optional<std::string> before = to > 0 ? list[to - 1].order : std::nullopt;
  const std::optional<std::string> after = to + 1 < list.size() ? list[to + 1].order : std::nullopt;
  const std::string key = indexing::GenerateKeyBetween(before, after);
  return latest_.Note(dao_.OrderGlobalRule(key, moved.id));
}

QFuture<void> GlobalRules::DelAll(const std::set<int64_t>& ruleIds) {
  std::vector<Rule> list = value();
  std::erase_if(list, [&](const Rule& r) { return ruleIds.count(r.id) > 0; });
  SetValue(std::move(list));
  return latest_.Note(dao_.DelAll(ruleIds));
}

// ---- scripts ---------------------------------------------------------------------

Scripts::Scripts(Database& db) : dao_(db), latest_(db) {
  live_ = db.WatchAfter<std::vector<Script>>(
      dao_.All(), &owner_,
      [this](const std::vector<Script>& v, uint64_t after) {
        if (!latest_.Outdated(after)) SetState({AsyncList<Script>::Kind::kData, v, {}});
      },
      [this](const std::string& e) { SetState({AsyncList<Script>::Kind::kError, state_.list, e}); });
}

void Scripts::SetState(AsyncList<Script> s) {
  const bool differ = !SameLists(s.list, state_.list) || s.kind != state_.kind;
  state_ = std::move(s);
  if (differ) Notify();
}

void Scripts::SetValue(std::vector<Script> list) { SetState({AsyncList<Script>::Kind::kData, std::move(list), {}}); }

// An edited script keeps its place and a new one goes last, until the stored list arrives in the
// query's order.
QFuture<int64_t> Scripts::Put(const Script& script) {
  std::vector<Script> list = value();
  auto it = std::find_if(list.begin(), list.end(), [&](const Script& s) { return s.id == script.id; });
  if (it != list.end())
    *it = script;
  else
    list.push_back(script);
  SetValue(std::move(list));
  return latest_.Note(dao_.Put(script));
}

std::optional<QFuture<int64_t>> Scripts::Del(int64_t id) {
  std::vector<Script> list = value();
  auto it = std::find_if(list.begin(), list.end(), [&](const Script& s) { return s.id == id; });
  // Returns before any state change, so listeners hear nothing either.
  if (it == list.end()) return std::nullopt;
  list.erase(it);
  SetValue(std::move(list));
  return latest_.Note(dao_.Remove(id));
}

bool Scripts::IsExists(const std::string& label) const {
  // Nothing matches while no list has loaded.
  const auto list = value();
  return std::any_of(list.begin(), list.end(), [&](const Script& s) { return s.label == label; });
}

}  // namespace talvane::db
