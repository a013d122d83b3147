#include "core/host/config_reuse.hpp"

#include <array>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/yaml.hpp"

namespace talvane::core {

namespace structure = ostrel::structure;
namespace config = ostrel::config;
using ostrel::Error;

namespace {

// Blank, only a comment, or deeper than the top.
bool Inside(std::string_view l) {
  if (l.empty() || l[0] == ' ' || l[0] == '\r' || l[0] == '#') return true;
  // A list under a top-level key may stand at the top's indent.
  return l[0] == '-' && (l.size() == 1 || l[1] == ' ' || l[1] == '\r');
}

struct Span {
  std::string_view key;
  std::size_t line;  // the key's line
  std::string_view text;
};

std::size_t HashOf(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::hash<std::string_view>{}(text);
}
std::size_t SizeOf(std::string_view text) { return !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size(); }

// The top-level entries of text, or nothing when it is not a plain map.
std::optional<std::vector<Span>> Spans(std::string_view text) {
  std::vector<Span> out;
  std::unordered_set<std::string_view> keys;
  std::size_t begin = 0, line = 0;
  std::size_t entryBegin = 0;
  while (begin < text.size()) {
    std::size_t eol = text.find('\n', begin);
    const std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    const std::string_view l = text.substr(begin, (eol == std::string_view::npos ? text.size() : eol) - begin);
    if (Inside(l)) {
      // Anything but comments before the first key is not a map's entry.
      if (out.empty() && !structure::BlankOrComment(l)) return std::nullopt;
    } else {
      const std::string_view key = structure::PlainKeyAt(l);
      if (key.empty()) return std::nullopt;
      if (!keys.insert(key).second) return std::nullopt;  // the whole read names the duplicate
      if (!out.empty()) out.back().text = text.substr(entryBegin, begin - entryBegin);
      out.push_back({key, line, {}});
      entryBegin = begin;
    }
    begin = next;
    ++line;
  }
  if (out.empty()) return std::nullopt;
  out.back().text = text.substr(entryBegin);
  return out;
}

// Whether a line opens nothing that reaches past it and refers to nothing
// outside it: no anchor, alias, tag, directive or complex key where a value
// starts, and every quoted text and flow closed on the line.
bool LineStandsAlone(std::string_view l) {
  // Most lines (a rule, a name) hold none of the characters that start
  // anything: nothing to follow then.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\"'[]{}&*!%@`?#\t")) t[c] = true;
    return t;
  }();
  bool plain = true;
  for (unsigned char c : l) plain = plain && !kSpecial[c];
  if (plain) return true;
  int depth = 0;
  bool atStart = true;  // where a value, key or item may start
  for (std::size_t i = 0; i < l.size();) {
    const char c = l[i];
    if (c == ' ' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#' && (i == 0 || l[i - 1] == ' ')) break;
    const bool spaced = i + 1 == l.size() || l[i + 1] == ' ' || l[i + 1] == '\r';
    if (atStart) {
      if (c == '&' || c == '*' || c == '!' || c == '%' || c == '@' || c == '`' || c == '\t') return false;
      if (c == '?' && spaced) return false;
      if (c == '"') {
        std::size_t j = i + 1;
        while (j < l.size() && l[j] != '"') j += l[j] == '\\' ? 2 : 1;
        if (j >= l.size()) return false;
        i = j + 1;
        atStart = false;
        continue;
      }
      if (c == '\'') {
        std::size_t j = i + 1;
        for (;; j += 2) {
          j = l.find('\'', j);
          if (j == std::string_view::npos) return false;
          if (j + 1 >= l.size() || l[j + 1] != '\'') break;
        }
        i = j + 1;
        atStart = false;
        continue;
      }
      if (c == '-' && spaced && depth == 0) {
        ++i;
        continue;
      }
    }
    if ((c == '[' || c == '{') && (atStart || depth > 0)) {
      ++depth;
      atStart = true;
      ++i;
      continue;
    }
    if (depth > 0 && (c == ']' || c == '}')) {
      --depth;
      atStart = false;
      ++i;
      continue;
    }
    if (depth > 0 && c == ',') {
      atStart = true;
      ++i;
      continue;
    }
    if (c == ':' && (spaced || (depth > 0 && (l[i + 1] == ',' || l[i + 1] == ']' || l[i + 1] == '}')))) {
      atStart = true;
      ++i;
      continue;
    }
    atStart = false;
    ++i;
  }
  return depth == 0;
}

// An entry whose lines all stand alone reads the same in any document: it
// neither uses nor defines an anchor, and nothing of it reaches the next key.
bool StandsAlone(const Span& s) {
  std::string_view rest = s.text.substr(s.key.size() + 1);
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    if (!LineStandsAlone(rest.substr(0, eol))) return false;
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return true;
}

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
  if (back) {
    for (std::size_t i = 0; i < back->size(); ++i) (*back)[i].entry = std::move(root.AsMap()[i]);
  }
  if (e) return e;
  return config::CheckListenPorts(raw);
}

}  // namespace

std::optional<ReadEntries> ReadByEntries(std::string_view text) {
  auto spans = Spans(text);
  if (!spans) return std::nullopt;
  auto [root, e] = structure::ParseYAML(text);
  if (e || !root.IsMap() || root.AsMap().size() != spans->size()) return std::nullopt;
  ReadEntries out;
  out.reserve(spans->size());
  for (std::size_t i = 0; i < spans->size(); ++i) {
    const Span& s = (*spans)[i];
    structure::MapEntry& entry = root.AsMap()[i];
    if (!entry.key.HasSourceText() || entry.key.SourceText() != s.key) return std::nullopt;
    out.push_back(ReadEntry{std::string(s.key), SizeOf(s.text), HashOf(s.text), StandsAlone(s), std::move(entry)});
  }
  return out;
}

Error DecodeEntries(ReadEntries& entries, config::RawConfig& raw) {
  structure::Value::Map map;
  map.reserve(entries.size());
  for (ReadEntry& e : entries) map.push_back(std::move(e.entry));
  return DecodeMap(std::move(map), &entries, raw);
}

Error UnmarshalReusing(std::string_view text, ReadEntries& known, config::RawConfig& raw) {
  auto spans = Spans(text);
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
  known.clear();
  if (DecodeMap(std::move(map), nullptr, raw)) return config::UnmarshalRawConfig(text, raw);
  return {};
}

}  // namespace talvane::core
