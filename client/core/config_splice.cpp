#include "client/core/config_splice.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "client/common/yaml.hpp"

namespace talvane::core {

namespace {

bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// A plain key at the start of the line followed by ":" and a blank or the
// line's end; empty otherwise.
std::string_view PlainKeyAt(std::string_view l) {
  if (l.empty() || !KeyChar(l[0]) || l[0] == '-' || l[0] == '.') return {};
  size_t k = 0;
  while (k < l.size() && KeyChar(l[k])) ++k;
  if (k >= l.size() || l[k] != ':') return {};
  if (k + 1 < l.size() && l[k + 1] != ' ' && l[k + 1] != '\r') return {};
  return l.substr(0, k);
}

// Blank, only a comment, deeper than the top, or an item of a list that
// stands at the top's indent under its key.
bool Inside(std::string_view l) {
  if (l.empty() || l[0] == ' ' || l[0] == '\r' || l[0] == '#') return true;
  return l[0] == '-' && (l.size() == 1 || l[1] == ' ' || l[1] == '\r');
}

bool Blank(std::string_view l) {
  const size_t k = l.find_first_not_of(" \r");
  return k == std::string_view::npos || l[k] == '#';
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
  for (size_t i = 0; i < l.size();) {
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
        size_t j = i + 1;
        while (j < l.size() && l[j] != '"') j += l[j] == '\\' ? 2 : 1;
        if (j >= l.size()) return false;
        i = j + 1;
        atStart = false;
        continue;
      }
      if (c == '\'') {
        size_t j = i + 1;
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

bool StandsAlone(std::string_view entry, size_t keySize) {
  size_t begin = 0;
  bool first = true;
  while (begin < entry.size()) {
    size_t eol = entry.find('\n', begin);
    if (eol == std::string_view::npos) eol = entry.size();
    std::string_view l = entry.substr(begin, eol - begin);
    // The key line from its value on.
    if (first) l.remove_prefix(keySize + 1);
    first = false;
    if (!LineStandsAlone(l)) return false;
    begin = eol + 1;
  }
  return true;
}

}  // namespace

std::map<std::string, std::string_view, std::less<>> StandaloneEntries(std::string_view text) {
  struct Span {
    std::string_view key, text;
  };
  std::vector<Span> spans;
  size_t entryBegin = 0;
  for (size_t begin = 0; begin < text.size();) {
    const size_t eol = text.find('\n', begin);
    const size_t end = eol == std::string_view::npos ? text.size() : eol;
    const std::string_view l = text.substr(begin, end - begin);
    if (Inside(l)) {
      if (spans.empty() && !Blank(l)) return {};
    } else {
      const std::string_view key = PlainKeyAt(l);
      if (key.empty()) return {};
      if (std::any_of(spans.begin(), spans.end(), [&](const Span& s) { return s.key == key; })) return {};
      if (!spans.empty()) spans.back().text = text.substr(entryBegin, begin - entryBegin);
      spans.push_back({key, {}});
      entryBegin = begin;
    }
    begin = eol == std::string_view::npos ? text.size() : eol + 1;
  }
  if (spans.empty()) return {};
  spans.back().text = text.substr(entryBegin);
  std::map<std::string, std::string_view, std::less<>> out;
  for (const Span& s : spans)
    if (StandsAlone(s.text, s.key.size())) out.emplace(std::string(s.key), s.text);
  return out;
}

std::string EncodeSpliced(nlohmann::ordered_json config,
                          const std::map<std::string, std::string_view, std::less<>>& entries,
                          const std::vector<std::string>& keys) {
  if (!config.is_object()) return Yaml::Encode(config);
  std::string out;
  for (auto& [key, value] : config.items()) {
    const auto it = std::find(keys.begin(), keys.end(), key) != keys.end() ? entries.find(key) : entries.end();
    if (it != entries.end()) {
      out += it->second;
      if (out.back() != '\n') out += '\n';
      continue;
    }
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one[key] = std::move(value);
    out += Yaml::Encode(one);
  }
  // An entry the configuration has no key for still belongs in it.
  for (const std::string& key : keys) {
    const auto it = entries.find(key);
    if (it == entries.end() || config.contains(key)) continue;
    out += it->second;
    if (out.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace talvane::core
