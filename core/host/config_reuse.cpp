/*
 * Cuts a YAML text into its top-level entries, keeps each with its size and hash, and builds a
 * configuration from kept entries plus a parse of the ones that differ. ReadByEntries makes the
 * list, DecodeEntries decodes it and fills it again, and UnmarshalReusing moves matching entries
 * out of it into the map of a later text. Both decoders end in DecodeMap. There is no locking
 * here, so a caller must have its list to itself for the length of a call.
 */
#include "core/host/config_reuse.hpp"

#include <functional>
#include <unordered_map>
#include <utility>

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/yaml.hpp"
#include "pipe/yaml_lines.hpp"

namespace talvane::core {

namespace structure = ostrel::structure;
namespace config = ostrel::config;
using ostrel::Error;

namespace {

namespace lines = pipe::yaml_lines;
using Span = lines::TopEntry;

// Drops one final line break so that "a: 1" at the end of a text matches "a: 1\n" in the middle of
// another. SizeOf must leave out the same byte, since the two results are compared as a pair.
std::size_t HashOf(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::hash<std::string_view>{}(text);
}
std::size_t SizeOf(std::string_view text) { return !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size(); }

std::size_t LineCount(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The entries of text marked in `take` read as one document, each at its own
// line, the others left blank; a key of a known text closes the document,
// since the reader forgives a quote or flow left open at the end that would
// have swallowed what follows. Nothing when the read does not give exactly
// those keys.
std::optional<structure::Value::Map> ReadSome(const std::vector<Span>& spans, const std::vector<bool>& take) {
  constexpr std::string_view kEnd = "ostrel-entry-end";
  std::string doc;
  std::vector<std::string_view> keys;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (!take[i]) {
      // A skipped entry of three lines adds three line breaks, so the entries after it keep their
      // line numbers.
      doc.append(LineCount(spans[i].text), '\n');
      continue;
    }
    keys.push_back(spans[i].key);
    doc.append(spans[i].text);
    if (doc.back() != '\n') doc += '\n';
  }
  doc.append(kEnd).append(": 0\n");
  auto [v, e] = structure::ParseYAML(doc);
  if (e || !v.IsMap() || v.AsMap().size() != keys.size() + 1) return std::nullopt;
  auto& map = v.AsMap();
  // Runs one step past keys, where the closing key must stand; with two keys taken, index 2 is
  // compared with kEnd.
  for (std::size_t i = 0; i <= keys.size(); ++i) {
    const structure::Value& key = map[i].key;
    if (!key.HasSourceText() || key.SourceText() != (i < keys.size() ? keys[i] : kEnd)) return std::nullopt;
  }
  map.pop_back();
  return std::move(map);
}

Error DecodeMap(structure::Value::Map map, ReadEntries* back, config::RawConfig& raw) {
  raw = config::DefaultRawConfig();
  structure::Value root = structure::Value::MakeMap(std::move(map));
  if (!root.AsMap().empty()) root.SetMark(root.AsMap().front().key.Line(), 1);
  Error e = structure::DecodeYAML(root, raw);
  // Comes before the error check, so the caller gets its entries back from a failed decode too.
  // Entries pair by index, so back must match the map in length and order.
  if (back) {
    for (std::size_t i = 0; i < back->size(); ++i) (*back)[i].entry = std::move(root.AsMap()[i]);
  }
  if (e) return e;
  return config::CheckListenPorts(raw);
}

}  // namespace

std::optional<ReadEntries> ReadByEntries(std::string_view text) {
  auto spans = lines::TopLevelEntries(text);
  if (!spans) return std::nullopt;
  auto [root, e] = structure::ParseYAML(text);
  if (e || !root.IsMap() || root.AsMap().size() != spans->size()) return std::nullopt;
  ReadEntries out;
  out.reserve(spans->size());
  for (std::size_t i = 0; i < spans->size(); ++i) {
    const Span& s = (*spans)[i];
    structure::MapEntry& entry = root.AsMap()[i];
    if (!entry.key.HasSourceText() || entry.key.SourceText() != s.key) return std::nullopt;
    // The key is copied because s.key is a view, and the entries may be kept after text is wiped.
    out.push_back(ReadEntry{std::string(s.key), SizeOf(s.text), HashOf(s.text), lines::StandsAlone(s), std::move(entry)});
  }
  return out;
}

Error DecodeEntries(ReadEntries& entries, config::RawConfig& raw) {
  structure::Value::Map map;
  map.reserve(entries.size());
  for (ReadEntry& e : entries) map.push_back(std::move(e.entry));
  return DecodeMap(std::move(map), &entries, raw);
}

// The early returns leave known untouched; once entries have been moved out, it ends empty even if
// the decode fails.
Error UnmarshalReusing(std::string_view text, ReadEntries& known, config::RawConfig& raw) {
  auto spans = lines::TopLevelEntries(text);
  if (!spans) return config::UnmarshalRawConfig(text, raw);
  std::unordered_map<std::string_view, ReadEntry*> byKey;
  for (ReadEntry& k : known)
    if (k.standsAlone) byKey.emplace(k.key, &k);
  // Each entry of text: the known one it repeats, or read here.
  std::vector<ReadEntry*> same(spans->size(), nullptr);
  std::vector<bool> fresh(spans->size(), true);
  bool any = false;
  for (std::size_t i = 0; i < spans->size(); ++i) {
    const Span& s = (*spans)[i];
    const auto it = byKey.find(s.key);
    // Size is compared first, so an entry of another length is not hashed.
    if (it == byKey.end() || it->second->size != SizeOf(s.text) || it->second->hash != HashOf(s.text)) continue;
    same[i] = it->second;
    fresh[i] = false;
    any = true;
  }
  if (!any) return config::UnmarshalRawConfig(text, raw);
  auto read = ReadSome(*spans, fresh);
  if (!read) return config::UnmarshalRawConfig(text, raw);
  structure::Value::Map map;
  map.reserve(spans->size());
  // f counts only the entries read here: with the middle one of three known, i runs 0, 1, 2 while
  // f takes 0 and 1.
  for (std::size_t i = 0, f = 0; i < spans->size(); ++i) {
    if (!same[i]) {
      map.push_back(std::move((*read)[f++]));
      continue;
    }
    structure::MapEntry e = std::move(same[i]->entry);
    // The key where this text has it.
    e.key.SetMark(static_cast<int>((*spans)[i].line) + 1, 1);
    map.push_back(std::move(e));
  }
  // The pointers in same and byKey dangle from here on.
  known.clear();
  if (DecodeMap(std::move(map), nullptr, raw)) return config::UnmarshalRawConfig(text, raw);
  return {};
}

}  // namespace talvane::core
