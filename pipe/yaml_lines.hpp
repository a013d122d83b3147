// A profile's top-level entries read line by line, the same way at both
// ends of the pipe: the client copies entries that stand alone into the
// configuration it sends, and the core takes the entries it already read
// from the text it is sent. Both must agree on where an entry ends and on
// which entries read the same wherever they stand, or one end would see
// another profile than the other. Standard library only.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace talvane::pipe::yaml_lines {

inline bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// A plain key at the start of the line followed by ":" and a blank or the
// line's end; empty otherwise.
inline std::string_view PlainKeyAt(std::string_view l) {
  if (l.empty() || !KeyChar(l[0]) || l[0] == '-' || l[0] == '.') return {};
  std::size_t k = 0;
  while (k < l.size() && KeyChar(l[k])) ++k;
  if (k >= l.size() || l[k] != ':') return {};
  if (k + 1 < l.size() && l[k + 1] != ' ' && l[k + 1] != '\r') return {};
  return l.substr(0, k);
}

// A line that is blank or only a comment.
inline bool BlankOrComment(std::string_view l) {
  const std::size_t k = l.find_first_not_of(" \r");
  return k == std::string_view::npos || l[k] == '#';
}

// Blank, only a comment, deeper than the top, or an item of a list that
// stands at the top's indent under its key.
inline bool Inside(std::string_view l) {
  if (l.empty() || l[0] == ' ' || l[0] == '\r' || l[0] == '#') return true;
  return l[0] == '-' && (l.size() == 1 || l[1] == ' ' || l[1] == '\r');
}

// A "#" after a blank starts a comment. Right after a flow sign or a quote
// yaml-cpp may take it for one too, where YAML would not: such a line is not
// trusted.
inline bool HashAfterBlank(char c) { return c == ' ' || c == '\t'; }
inline bool HashUnclear(char c) {
  return c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == '\'';
}

// Whether a line opens nothing that reaches past it and refers to nothing
// outside it: no anchor, alias, tag, directive or complex key where a value
// starts, and every quoted text and flow closed on the line.
inline bool LineStandsAlone(std::string_view l) {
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
    if (c == '#' && (i == 0 || HashAfterBlank(l[i - 1]))) break;
    if (c == '#' && HashUnclear(l[i - 1])) return false;
    const bool spaced = i + 1 == l.size() || l[i + 1] == ' ' || l[i + 1] == '\t' || l[i + 1] == '\r';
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

// One top-level entry: its key, the key's line (from 0) and its bytes from
// the key line to the next key's.
struct TopEntry {
  std::string_view key;
  std::size_t line = 0;
  std::string_view text;
};

// The top-level entries of text, or nothing when it is not a block map of
// distinct plain keys at the start of their lines (only comments before the
// first), or a carriage return alone breaks a line (a YAML reader breaks it
// there, this reading would not).
inline std::optional<std::vector<TopEntry>> TopLevelEntries(std::string_view text) {
  for (std::size_t r = text.find('\r'); r != std::string_view::npos; r = text.find('\r', r + 1))
    if (r + 1 == text.size() || text[r + 1] != '\n') return std::nullopt;
  std::vector<TopEntry> out;
  std::unordered_set<std::string_view> keys;
  std::size_t entryBegin = 0, line = 0;
  for (std::size_t begin = 0; begin < text.size(); ++line) {
    const std::size_t eol = text.find('\n', begin);
    const std::size_t end = eol == std::string_view::npos ? text.size() : eol;
    const std::string_view l = text.substr(begin, end - begin);
    if (Inside(l)) {
      if (out.empty() && !BlankOrComment(l)) return std::nullopt;
    } else {
      const std::string_view key = PlainKeyAt(l);
      if (key.empty()) return std::nullopt;
      if (!keys.insert(key).second) return std::nullopt;  // the whole read names the duplicate
      if (!out.empty()) out.back().text = text.substr(entryBegin, begin - entryBegin);
      out.push_back({key, line, {}});
      entryBegin = begin;
    }
    begin = eol == std::string_view::npos ? text.size() : eol + 1;
  }
  if (out.empty()) return std::nullopt;
  out.back().text = text.substr(entryBegin);
  return out;
}

// An entry whose lines all stand alone reads the same in any document: it
// neither uses nor defines an anchor, and nothing of it reaches the next key.
inline bool StandsAlone(const TopEntry& e) {
  std::string_view rest = e.text.substr(e.key.size() + 1);
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    if (!LineStandsAlone(rest.substr(0, eol))) return false;
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return true;
}

// Whether a quoted text or a flow that the entry opens is still open where
// the entry ends: then the lines taken for the next keys are inside it (a
// YAML reader runs an unclosed quote on to the end of the text), and no
// split of the text can be trusted. The same tokens start as in
// LineStandsAlone, now across lines.
inline bool OpensPastItsEnd(const TopEntry& e) {
  const std::string_view entry = e.text;
  bool inDouble = false, inSingle = false, inComment = false, atStart = true;
  int depth = 0;
  for (std::size_t i = e.key.size() + 1; i < entry.size(); ++i) {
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
      const std::size_t end = entry.find_first_of(" \t\r\n", i);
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

// The entries of text that stand alone, in their order; none at all where
// an entry that does not leaves something open into the entries after it,
// since then no split of the text can be trusted.
inline std::vector<TopEntry> StandaloneEntries(std::string_view text) {
  auto entries = TopLevelEntries(text);
  if (!entries) return {};
  std::vector<TopEntry> out;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const TopEntry& e = (*entries)[i];
    if (StandsAlone(e)) {
      out.push_back(e);
    } else if (i + 1 < entries->size() && OpensPastItsEnd(e)) {
      return {};
    }
  }
  return out;
}

}  // namespace talvane::pipe::yaml_lines
