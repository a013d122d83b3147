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

// A "#" after a blank starts a comment. Right after a flow sign or a quote
// yaml-cpp may take it for one too, where YAML would not: such a line is not
// split on.
bool HashAfterBlank(char c) { return c == ' ' || c == '\t'; }
bool HashUnclear(char c) {
  return c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == '\'';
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
    if (c == '#' && (i == 0 || HashAfterBlank(l[i - 1]))) break;
    if (c == '#' && HashUnclear(l[i - 1])) return false;
    const bool spaced = i + 1 == l.size() || l[i + 1] == ' ' || l[i + 1] == '\t' || l[i + 1] == '\r';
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

// Whether a quoted text or a flow that the entry opens is still open where
// the entry ends: then the lines taken for the next keys are inside it (a
// YAML reader runs an unclosed quote on to the end of the text), and no
// split of the text can be trusted. The same token starts as above, now
// across lines.
bool OpensPastItsEnd(std::string_view entry, size_t keySize) {
  bool inDouble = false, inSingle = false, inComment = false, atStart = true;
  int depth = 0;
  for (size_t i = keySize + 1; i < entry.size(); ++i) {
    const char c = entry[i];
    const char next = i + 1 < entry.size() ? entry[i + 1] : '\n';
    if (inDouble) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inDouble = false;
        atStart = false;
      }
      continue;
    }
    if (inSingle) {
      if (c == '\'') {
        if (next == '\'') {
          ++i;
        } else {
          inSingle = false;
          atStart = false;
        }
      }
      continue;
    }
    if (c == '\n') {
      inComment = false;
      atStart = true;
      continue;
    }
    if (inComment || c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#' && (entry[i - 1] == '\n' || HashAfterBlank(entry[i - 1]))) {
      inComment = true;
      continue;
    }
    if (c == '#' && HashUnclear(entry[i - 1])) return true;
    const bool spaced = next == ' ' || next == '\t' || next == '\r' || next == '\n';
    if (atStart && (c == '&' || c == '!')) {
      // An anchor or a tag: the value starts after it. Where a quote or a
      // flow sign stands in it, readers differ on where it ends.
      const size_t end = entry.find_first_of(" \t\r\n", i);
      const std::string_view token = entry.substr(i, end - i);
      if (token.find_first_of("\"'[]{},") != std::string_view::npos) return true;
      i = end == std::string_view::npos ? entry.size() : end - 1;
      continue;
    }
    if (atStart && c == '"') {
      inDouble = true;
    } else if (atStart && c == '\'') {
      inSingle = true;
    } else if (atStart && (c == '-' || c == '?') && spaced && depth == 0) {
      // An item or a complex key: what follows starts a value.
    } else if ((c == '[' || c == '{') && (atStart || depth > 0)) {
      ++depth;
      atStart = true;
    } else if (depth > 0 && (c == ']' || c == '}')) {
      --depth;
      atStart = false;
    } else if (depth > 0 && c == ',') {
      atStart = true;
    } else if (c == ':' && (spaced || (depth > 0 && (next == ',' || next == ']' || next == '}')))) {
      atStart = true;
    } else {
      atStart = false;
    }
  }
  return inDouble || inSingle || depth > 0;
}

}  // namespace

std::map<std::string, std::string_view, std::less<>> StandaloneEntries(std::string_view text) {
  struct Span {
    std::string_view key, text;
  };
  // A carriage return alone breaks a line for a YAML reader, not here.
  for (size_t r = text.find('\r'); r != std::string_view::npos; r = text.find('\r', r + 1))
    if (r + 1 == text.size() || text[r + 1] != '\n') return {};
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
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    if (StandsAlone(s.text, s.key.size())) {
      out.emplace(std::string(s.key), s.text);
    } else if (i + 1 < spans.size() && OpensPastItsEnd(s.text, s.key.size())) {
      return {};
    }
  }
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
