#include "client/core/reply_split.hpp"

#include <cstddef>
#include <utility>

namespace talvane::core {

namespace {

// Walks JSON text token by token, without reading values into anything.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  size_t At() const { return at_; }

  void Space() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
  }

  bool Eat(char c) {
    Space();
    if (at_ >= t_.size() || t_[at_] != c) return false;
    ++at_;
    return true;
  }

  // A string at the position: its text between the quotes, as written.
  std::optional<std::string_view> String() {
    if (at_ >= t_.size() || t_[at_] != '"') return std::nullopt;
    const size_t start = ++at_;
    while (at_ < t_.size()) {
      const char c = t_[at_];
      if (c == '\\') {
        at_ += 2;
        continue;
      }
      if (c == '"') return t_.substr(start, at_++ - start);
      ++at_;
    }
    return std::nullopt;
  }

  // Steps over one value; false when the text ends inside it.
  bool Value() {
    Space();
    if (at_ >= t_.size()) return false;
    const char first = t_[at_];
    if (first == '"') return String().has_value();
    if (first == '{' || first == '[') return Nested();
    // A number, true, false or null runs to the next delimiter.
    const size_t start = at_;
    while (at_ < t_.size() && !Delimiter(t_[at_])) ++at_;
    return at_ > start;
  }

 private:
  static bool Delimiter(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  bool Nested() {
    size_t depth = 0;
    while (at_ < t_.size()) {
      const char c = t_[at_];
      if (c == '"') {
        if (!String()) return false;
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  std::string_view t_;
  size_t at_ = 0;
};

}  // namespace

std::optional<SplitReply> SplitMember(std::string_view text, std::string_view key) {
  Scanner s(text);
  if (!s.Eat('{')) return std::nullopt;
  std::optional<std::pair<size_t, size_t>> found;
  if (s.Eat('}')) return std::nullopt;
  do {
    s.Space();
    const std::optional<std::string_view> name = s.String();
    if (!name || !s.Eat(':')) return std::nullopt;
    s.Space();
    const size_t start = s.At();
    if (!s.Value()) return std::nullopt;
    if (*name != key) continue;
    // A repeated member is left to the JSON reader, which takes the last.
    if (found) return std::nullopt;
    found = std::make_pair(start, s.At());
  } while (s.Eat(','));
  if (!found || !s.Eat('}')) return std::nullopt;
  s.Space();
  if (s.At() != text.size()) return std::nullopt;
  SplitReply out;
  out.envelope.reserve(text.size() - (found->second - found->first) + 4);
  out.envelope.append(text.substr(0, found->first)).append("null").append(text.substr(found->second));
  out.value = text.substr(found->first, found->second - found->first);
  return out;
}

}  // namespace talvane::core
