/*
 * Turns the core's group entries into records, picks the name a group shows as selected and ranks
 * delays. Group::Read rewrites the type text in a copy, so the caller's JSON stays unchanged, and
 * leaves the other fields to FromJson. GetGroup returns a pointer into the caller's vector, valid
 * until that vector is changed.
 */
#include "client/models/runtime.hpp"

#include <QtCore/QDateTime>

namespace talvane {

std::string Log::NowText() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

Group Group::Read(const Json& entry) {
  if (!entry.is_object()) throw ReadError("Group: expected an object, got " + entry.dump());
  Json e = entry;
  auto it = e.find("type");
  if (it != e.end() && it->is_string()) {
    auto t = ParseGroupType(it->get<std::string>());
    if (!t) throw ReadError("Group: unknown group type " + it->dump());
    *it = std::string(EnumText(*t));
  }
  return FromJson<Group>(e);
}

std::string Group::CurrentSelectedName(const std::string& chosen) const {
  const std::string current = now.value_or("");
  // These two types pick their member themselves, so now wins: chosen "A" and now "B" give "B",
  // while a selector gives "A".
  if (type == GroupType::kURLTest || type == GroupType::kFallback) return current.empty() ? chosen : current;
  return chosen.empty() ? current : chosen;
}

const Group* GetGroup(const std::vector<Group>& groups, std::string_view name) {
  for (const Group& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

int DelayState::Compare(const DelayState& a, const DelayState& b) {
  // Ranks 20, 300, 0, -1 in that order.
  auto cls = [](int64_t d) { return d > 0 ? 0 : (d == 0 ? 1 : 2); };
  if (cls(a.delay) != cls(b.delay)) return cls(a.delay) < cls(b.delay) ? -1 : 1;
  return a.delay < b.delay ? -1 : (a.delay > b.delay ? 1 : 0);
}

AppState AppState::AtStartUp(Brightness brightness, int64_t osVersion) {
  AppState s;
  s.brightness = brightness;
  s.version = osVersion;
  return s;
}

}  // namespace talvane
