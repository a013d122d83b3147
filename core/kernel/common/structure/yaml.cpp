#include "core/kernel/common/structure/yaml.hpp"

#include <locale.h>
#include <sched.h>
#include <stdlib.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <memory>
#include <streambuf>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::structure {

namespace {

constexpr int kMaxDepth = 512;
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool ParseUnsigned(std::string_view s, int base, std::uint64_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// An integer literal: optional sign, optional base prefix, digits with "_"
// allowed between them. Sets neg and the magnitude.
bool ParseIntLiteral(std::string_view in, bool& neg, std::uint64_t& mag) {
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != '_') s.push_back(c);
  std::string_view v = s;
  neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || !(v[0] >= '0' && v[0] <= '9')) return false;
  int base = 10;
  if (v.size() > 1 && v[0] == '0') {
    char p = v[1];
    if (p == 'x' || p == 'X') base = 16, v.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, v.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, v.remove_prefix(2);
    else base = 8, v.remove_prefix(1);
  }
  return ParseUnsigned(v, base, mag);
}

bool IsYamlFloat(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  auto digits = [&]() {
    std::size_t st = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i - st;
  };
  if (i < n && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < n && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

bool ResolveInt(std::string_view text, Value& out) {
  bool neg;
  std::uint64_t mag;
  if (!ParseIntLiteral(text, neg, mag)) return false;
  if (neg) {
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
    out = Value::Int(static_cast<std::int64_t>(0 - mag));
  } else if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = Value::Int(static_cast<std::int64_t>(mag));
  } else {
    out = Value::Uint(mag);
  }
  return true;
}

bool ResolveFloat(std::string_view text, Value& out) {
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" ||
      text == "+.INF") {
    out = Value::Float(std::numeric_limits<double>::infinity());
    return true;
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    out = Value::Float(-std::numeric_limits<double>::infinity());
    return true;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out = Value::Float(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  std::string s;
  for (char c : text)
    if (c != '_') s.push_back(c);
  if (!IsYamlFloat(s)) return false;
  std::string_view v = s;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), d);
  if (r.ptr != v.data() + v.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Past a double's range either way: infinite above it, zero below it,
    // which strtod tells apart (in the C locale, as from_chars reads).
    static const locale_t cLocale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    d = cLocale ? ::strtod_l(std::string(v).c_str(), nullptr, cLocale)
                : (v[0] == '-' ? -1 : 1) * std::numeric_limits<double>::infinity();
  }
  out = Value::Float(d);
  return true;
}

// The value of one scalar as its tag asks; `what` is set when the text does
// not fit the tag.
Value ScalarValue(const std::string& tag, const std::string& text, std::string& what) {
  Value v;
  if (tag == "?") {
    v = ResolvePlainScalar(text);
  } else if (tag == "!" || tag.empty()) {
    v = Value::String(text);
  } else if (tag.rfind(kTagPrefix, 0) == 0) {
    std::string_view t = std::string_view(tag).substr(kTagPrefix.size());
    if (t == "str" || t == "binary" || t == "timestamp") {
      v = Value::String(text);
    } else if (t == "int") {
      if (!ResolveInt(text, v)) what = "cannot decode !!int `" + text + "`";
    } else if (t == "float") {
      if (!ResolveFloat(text, v) && !ResolveInt(text, v)) what = "cannot decode !!float `" + text + "`";
      if (v.IsInt()) v = Value::Float(static_cast<double>(v.AsInt()));
    } else if (t == "bool") {
      v = ResolvePlainScalar(text);
      if (!v.IsBool()) what = "cannot decode !!bool `" + text + "`";
    } else if (t == "null") {
      v = Value();
    } else {
      v = ResolvePlainScalar(text);
    }
  } else {
    // A local tag of the writer's own: the value as if untagged.
    v = ResolvePlainScalar(text);
  }
  if (!v.IsNull()) v.SetSourceText(text);
  return v;
}

bool SameKey(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.IsNull()) return true;
  if ((a.HasSourceText() || a.IsString()) && (b.HasSourceText() || b.IsString()))
    return a.SourceText() == b.SourceText();
  return a.ScalarText() == b.ScalarText();
}

std::string KeyText(const Value& k) {
  std::string t(1, static_cast<char>('0' + static_cast<int>(k.kind())));
  t += k.IsNull() ? std::string() : k.ScalarText();
  return t;
}

// Builds the value tree straight from the reader's events, so that no node
// graph of the whole text is ever held beside it. Aliases are expanded into
// copies; every node, also each one an alias brings again, spends one unit of
// the budget. After an error the rest of the text is still read, so that a
// syntax error further on is the one reported, as a whole reading has it.
class TreeBuilder final : public YAML::EventHandler {
 public:
  // lineBase: lines of the whole text before the part being read; baseDepth:
  // the nesting of the part's top in the whole.
  TreeBuilder(std::size_t budget, int lineBase, int baseDepth)
      : budget_(budget), lineBase_(lineBase), baseDepth_(baseDepth) {
    stack_.reserve(64);
  }

  Error err;
  Value TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (err || !Enter(mark)) return;
    Value v;
    Mark(v, mark);
    Complete(std::move(v), 1, 0, anchor, false);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (err) return;
    auto it = anchors_.find(anchor);
    // An alias inside its own anchor's node nests without end.
    if (it == anchors_.end()) return Fail(LineOf(mark), DepthError());
    const Anchored& a = it->second;
    if (a.mergeKey && ExpectingKey()) {
      stack_.back().keyIsMerge = true;
      stack_.back().haveKey = true;
      return;
    }
    if (Depth() + a.height > kMaxDepth) return Fail(LineOf(mark), DepthError());
    if (budget_ < a.count) return Fail(LineOf(mark), "document contains excessive aliasing");
    budget_ -= a.count;
    Complete(Value(a.value), a.count, a.height, 0, false);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    if (err) return;
    if (ExpectingKey() && text == "<<" && (tag == "?" || tag == "tag:yaml.org,2002:merge")) {
      stack_.back().keyIsMerge = true;
      stack_.back().haveKey = true;
      if (anchor != 0) anchors_[anchor] = Anchored{Value::String("<<"), 1, 0, true};
      return;
    }
    if (!Enter(mark)) return;
    std::string what;
    Value v = ScalarValue(tag, text, what);
    if (!what.empty()) return Fail(LineOf(mark), what);
    Mark(v, mark);
    Complete(std::move(v), 1, 0, anchor, false);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, false);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, true);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Anchored {
    Value value;
    std::size_t count;  // nodes in it
    int height;         // levels below its top
    bool mergeKey;
  };
  struct Frame {
    Value node;
    bool map = false;
    YAML::anchor_t anchor = 0;
    std::size_t count = 1;
    int height = 0;
    // For a map: the key read and waiting for its value.
    bool haveKey = false;
    bool keyIsMerge = false;
    Value key;
    // Key texts once the map is too long for a plain search.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    std::vector<std::pair<std::size_t, Value>> merges;  // position, merged value
  };

  static std::string DepthError() { return "exceeded max depth of " + std::to_string(kMaxDepth); }
  int Depth() const { return baseDepth_ + static_cast<int>(stack_.size()); }
  bool ExpectingKey() const { return !stack_.empty() && stack_.back().map && !stack_.back().haveKey; }
  int LineOf(const YAML::Mark& m) const { return m.line >= 0 ? lineBase_ + m.line + 1 : 0; }
  void Mark(Value& v, const YAML::Mark& m) const {
    if (m.line >= 0) v.SetMark(lineBase_ + m.line + 1, m.column + 1);
  }

  void Fail(int line, const std::string& what) {
    if (err) return;
    err = line > 0 ? Error::New(Sprintf("yaml: line %d: %s", line, what)) : Error::New("yaml: " + what);
    stack_.clear();
    anchors_.clear();
  }

  // The checks every node passes where it starts.
  bool Enter(const YAML::Mark& mark) {
    if (Depth() > kMaxDepth) {
      Fail(LineOf(mark), DepthError());
      return false;
    }
    if (budget_ == 0) {
      Fail(LineOf(mark), "document contains excessive aliasing");
      return false;
    }
    --budget_;
    return true;
  }

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, bool map) {
    if (err || !Enter(mark)) return;
    Frame f;
    f.node = map ? Value::MakeMap() : Value::MakeSeq();
    Mark(f.node, mark);
    f.map = map;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  template <class V>
  static void Trim(V& items) {
    if (items.capacity() > items.size() + items.size() / 8 + 1) items.shrink_to_fit();
  }

  void Close() {
    if (err) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.map) {
      if (!f.merges.empty() && !Merge(f)) return;
      Trim(f.node.AsMap());
    } else {
      Trim(f.node.AsSeq());
    }
    Complete(std::move(f.node), f.count, f.height, f.anchor, false);
  }

  void Complete(Value v, std::size_t count, int height, YAML::anchor_t anchor, bool mergeKey) {
    if (anchor != 0) anchors_[anchor] = Anchored{v, count, height, mergeKey};
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    f.count += count;
    f.height = std::max(f.height, height + 1);
    if (!f.map) {
      f.node.AsSeq().push_back(std::move(v));
      return;
    }
    if (!f.haveKey) return AddKey(f, std::move(v));
    f.haveKey = false;
    if (f.keyIsMerge) {
      f.keyIsMerge = false;
      f.merges.emplace_back(f.node.AsMap().size(), std::move(v));
      return;
    }
    f.node.AsMap().push_back(MapEntry{std::move(f.key), std::move(v)});
  }

  void AddKey(Frame& f, Value key) {
    if (!key.IsScalar()) return Fail(key.Line(), "invalid map key: a mapping or sequence");
    const Value::Map& entries = f.node.AsMap();
    constexpr std::size_t kPlainSearch = 8;
    const MapEntry* first = nullptr;
    if (!f.index && entries.size() < kPlainSearch) {
      for (const MapEntry& e : entries)
        if (SameKey(e.key, key)) {
          first = &e;
          break;
        }
    } else {
      if (!f.index) {
        f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        for (std::size_t i = 0; i < entries.size(); ++i) f.index->emplace(KeyText(entries[i].key), i);
      }
      auto [it, fresh] = f.index->emplace(KeyText(key), entries.size());
      if (!fresh) first = &entries[it->second];
    }
    if (first != nullptr)
      return Fail(key.Line(),
                  Sprintf("mapping key %q already defined at line %d", key.ScalarText(), first->key.Line()));
    f.key = std::move(key);
    f.haveKey = true;
  }

  // Merged entries go where their "<<" stood; explicit keys win over merged
  // ones, and the first merged map that has a key wins over later ones.
  bool Merge(Frame& f) {
    Value::Map& entries = f.node.AsMap();
    std::unordered_map<std::string, std::size_t> seen;
    for (const MapEntry& e : entries) seen.emplace(KeyText(e.key), 0);
    Value::Map out;
    out.reserve(entries.size());
    std::size_t next = 0;
    auto take = [&](const Value& m) -> bool {
      if (!m.IsMap()) {
        Fail(f.node.Line(), "map merge requires map or sequence of maps as the value");
        return false;
      }
      for (const auto& e : m.AsMap())
        if (seen.emplace(KeyText(e.key), 0).second) out.push_back(e);
      return true;
    };
    for (auto& [pos, mv] : f.merges) {
      while (next < pos) out.push_back(std::move(entries[next++]));
      if (mv.IsSeq()) {
        for (const auto& m : mv.AsSeq())
          if (!take(m)) return false;
      } else if (!take(mv)) {
        return false;
      }
    }
    while (next < entries.size()) out.push_back(std::move(entries[next++]));
    entries = std::move(out);
    return true;
  }

  std::size_t budget_;
  int lineBase_;
  int baseDepth_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  Value root_;
};

// An input stream over text that is not copied.
class ViewBuf final : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// Reads the first document of text; parser exceptions pass through.
errors::Result<Value> Build(std::string_view text, std::size_t budget, int lineBase, int baseDepth) {
  ViewBuf buf(text);
  std::istream in(&buf);
  YAML::Parser parser(in);
  TreeBuilder b(budget, lineBase, baseDepth);
  parser.HandleNextDocument(b);
  if (b.err) return b.err;
  return {b.TakeRoot(), {}};
}

}  // namespace

Value ResolvePlainScalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return Value();
  if (text == "true" || text == "True" || text == "TRUE") return Value::Bool(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value::Bool(false);
  char c = text[0];
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
    Value v;
    if (ResolveInt(text, v)) return v;
    if (ResolveFloat(text, v)) return v;
  }
  return Value::String(std::string(text));
}

namespace {

// Where a syntax error is: yaml-cpp reports the place where it gave up,
// which for a flow collection or a quoted scalar left open is often many
// lines past the mistake. Scanning the text up to that place finds the
// opener that is still open.
struct SyntaxPlace {
  int line = 0;  // from 0
  int column = 0;
  std::string msg;
};

SyntaxPlace LocateSyntaxError(std::string_view text, const YAML::Mark& mark, const std::string& msg) {
  const SyntaxPlace reported{mark.line, mark.column, msg};
  std::size_t limit = mark.pos >= 0 ? static_cast<std::size_t>(mark.pos) : text.size();
  if (limit > text.size()) limit = text.size();
  struct Open {
    char c;
    int line, column;
  };
  std::vector<Open> flows;
  Open quote{0, 0, 0};  // c is 0 outside a quoted scalar
  int blockParent = -1;  // inside a block scalar: the indentation of its header's line
  int line = 0;
  for (std::size_t i = 0; i < limit; ++line) {
    std::size_t eol = text.find('\n', i);
    if (eol == std::string_view::npos) eol = text.size();
    const std::size_t end = std::min(eol, limit);
    std::size_t k = i;
    while (k < end && text[k] == ' ') ++k;
    const int indent = static_cast<int>(k - i);
    const bool blank = k >= eol || text[k] == '\r';
    if (blockParent >= 0 && quote.c == 0 && flows.empty()) {
      if (blank || indent > blockParent) {
        i = eol + 1;
        continue;
      }
      blockParent = -1;
    }
    char prev = quote.c != 0 ? 'x' : ' ';
    for (std::size_t j = quote.c != 0 ? i : k; j < end; ++j) {
      const char c = text[j];
      const int column = static_cast<int>(j - i);
      if (quote.c != 0) {
        if (quote.c == '"' && c == '\\') {
          ++j;
        } else if (c == quote.c) {
          if (c == '\'' && j + 1 < end && text[j + 1] == '\'') ++j;
          else quote.c = 0;
        }
        prev = c;
        continue;
      }
      const bool tokenStart = prev == ' ' || prev == '\t' || prev == ',' || prev == '[' || prev == '{' ||
                              (prev == ':' && !flows.empty());
      if (c == '#' && (prev == ' ' || prev == '\t')) break;
      if ((c == '"' || c == '\'') && tokenStart) {
        quote = Open{c, line, column};
      } else if ((c == '[' || c == '{') && (tokenStart || !flows.empty())) {
        flows.push_back({c, line, column});
      } else if ((c == ']' || c == '}') && !flows.empty()) {
        flows.pop_back();
      } else if ((c == '|' || c == '>') && tokenStart && flows.empty()) {
        // A block scalar when only its header and a comment follow.
        std::size_t h = j + 1;
        while (h < eol && std::string_view("+-0123456789").find(text[h]) != std::string_view::npos) ++h;
        while (h < eol && (text[h] == ' ' || text[h] == '\t' || text[h] == '\r')) ++h;
        if (h >= eol || text[h] == '#') {
          blockParent = indent;
          break;
        }
      }
      prev = c;
    }
    i = eol + 1;
  }
  if (quote.c != 0 && quote.line < mark.line) return {quote.line, quote.column, "end of quoted scalar not found"};
  if (!flows.empty() && flows.back().line < mark.line) {
    const Open& o = flows.back();
    return {o.line, o.column, o.c == '[' ? "end of sequence flow not found" : "end of map flow not found"};
  }
  return reported;
}

}  // namespace

namespace {
bool KeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}
}  // namespace

std::string_view PlainKeyAt(std::string_view l) {
  if (l.empty() || !KeyChar(l[0]) || l[0] == '-' || l[0] == '.') return {};
  std::size_t k = 0;
  while (k < l.size() && KeyChar(l[k])) ++k;
  if (k >= l.size() || l[k] != ':') return {};
  if (k + 1 < l.size() && l[k + 1] != ' ' && l[k + 1] != '\r') return {};
  return l.substr(0, k);
}

bool BlankOrComment(std::string_view l) {
  std::size_t k = l.find_first_not_of(" \r");
  return k == std::string_view::npos || l[k] == '#';
}

namespace {

// Each node of the text may be reached many times through aliases; the
// budget stops documents that expand without bound.
std::size_t Budget(std::size_t bytes) { return 1'000'000 + 4 * bytes; }

errors::Result<Value> ParseWhole(std::string_view text) {
  try {
    return Build(text, Budget(text.size()), 0, 0);
  } catch (const YAML::ParserException& e) {
    if (e.mark.line < 0) return Error::New("yaml: " + e.msg);
    SyntaxPlace at = LocateSyntaxError(text, e.mark, e.msg);
    return Error::New(Sprintf("yaml: line %d, column %d: %s", at.line + 1, at.column + 1, at.msg));
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

// --- a large document read in parts ------------------------------------------
//
// A configuration is a map of plain keys at the start of their lines, and its
// bulk sits in a few long lists under them. Such a text is cut at those keys
// and between the items of its long lists, and the pieces are read side by
// side. Whatever the cut cannot be sure of (anchors used across pieces, a
// piece that reads otherwise than its lines promise, any error) sends the
// whole text through the single reader, so results and errors are its own.

struct Line {
  std::size_t begin, end;  // end excludes the line break
};

std::vector<Line> Lines(std::string_view text) {
  std::vector<Line> lines;
  lines.reserve(text.size() / 24);
  for (std::size_t i = 0; i <= text.size();) {
    std::size_t eol = text.find('\n', i);
    if (eol == std::string_view::npos) eol = text.size();
    lines.push_back({i, eol});
    i = eol + 1;
  }
  return lines;
}

// "- " or a lone "-" after exactly `indent` spaces.
bool ItemAt(std::string_view l, std::size_t indent) {
  if (l.size() <= indent || l.find_first_not_of(' ') != indent || l[indent] != '-') return false;
  return l.size() == indent + 1 || l[indent + 1] == ' ' || l[indent + 1] == '\r';
}

struct Piece {
  std::size_t firstLine, endLine;  // lines [firstLine, endLine)
  // A run of whole top-level entries, or a run of one list's items.
  std::vector<std::string_view> keys;  // the entries' keys; empty for a run of items
  std::size_t entry = 0;               // for items: the entry they belong to
  std::size_t items = 0;
  std::size_t indent = 0;  // for items: where their "-" stands
};

struct TopEntry {
  std::string_view key;
  std::size_t line;  // the key's line
  std::size_t endLine;
};

// The top-level entries, or nothing when the text is not a plain map.
std::vector<TopEntry> TopEntries(std::string_view text, const std::vector<Line>& lines) {
  std::vector<TopEntry> entries;
  std::unordered_set<std::string_view> keys;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
    if (l.empty() || l[0] == ' ' || l[0] == '#' || l[0] == '\r') continue;
    if (ItemAt(l, 0)) {
      if (entries.empty()) return {};  // a list at the top
      continue;
    }
    std::string_view key = PlainKeyAt(l);
    if (key.empty()) return {};
    if (!keys.insert(key).second) return {};  // the single reader names the duplicate
    if (!entries.empty()) entries.back().endLine = i;
    entries.push_back({key, i, lines.size()});
  }
  return entries;
}

// Cuts the entries into pieces of about `target` bytes; a long list under a
// key alone on its line is cut between its items.
std::vector<Piece> Pieces(std::string_view text, const std::vector<Line>& lines, const std::vector<TopEntry>& entries,
                          std::size_t target) {
  auto bytes = [&](std::size_t from, std::size_t to) {
    return (to < lines.size() ? lines[to].begin : text.size()) - lines[from].begin;
  };
  auto line = [&](std::size_t i) { return text.substr(lines[i].begin, lines[i].end - lines[i].begin); };
  std::vector<Piece> out;
  auto addEntry = [&](std::size_t e) {
    const TopEntry& t = entries[e];
    if (!out.empty() && !out.back().keys.empty() && bytes(out.back().firstLine, out.back().endLine) < target) {
      out.back().endLine = t.endLine;
      out.back().keys.push_back(t.key);
    } else {
      out.push_back(Piece{t.line, t.endLine, {t.key}, 0, 0, 0});
    }
  };
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const TopEntry& t = entries[e];
    std::string_view head = line(t.line).substr(t.key.size() + 1);
    std::size_t first = t.line + 1;
    while (first < t.endLine && BlankOrComment(line(first))) ++first;
    const bool alone = head.find_first_not_of(" \r") == std::string_view::npos;
    if (bytes(t.line, t.endLine) < 2 * target || !alone || first >= t.endLine) {
      addEntry(e);
      continue;
    }
    const std::size_t indent = line(first).find_first_not_of(' ');
    if (!ItemAt(line(first), indent)) {
      addEntry(e);
      continue;
    }
    // Every line of the list is an item's first line, deeper than the items,
    // or empty; anything else and the list stays whole.
    std::vector<std::size_t> starts;
    bool plain = true;
    for (std::size_t i = first; i < t.endLine && plain; ++i) {
      std::string_view l = line(i);
      if (ItemAt(l, indent)) starts.push_back(i);
      else if (!BlankOrComment(l) && l.find_first_not_of(' ') <= indent) plain = false;
    }
    if (!plain) {
      addEntry(e);
      continue;
    }
    for (std::size_t k = 0; k < starts.size();) {
      std::size_t j = k + 1;
      while (j < starts.size() && bytes(starts[k], starts[j]) < target) ++j;
      const std::size_t end = j < starts.size() ? starts[j] : t.endLine;
      out.push_back(Piece{starts[k], end, {}, e, j - k, indent});
      k = j;
    }
  }
  return out;
}

// One piece read on its own: its map's entries or its list's items, or
// nothing when it does not read as its lines promise. A last entry or item
// of a known text follows the piece: the reader forgives a quoted text or a
// flow left open at the end, and such a piece would read as something else
// than its part of the whole. Left open, they swallow the last entry.
std::optional<Value> ReadPiece(std::string_view text, const std::vector<Line>& lines, const Piece& p,
                               std::size_t budget) {
  constexpr std::string_view kEnd = "ostrel-piece-end";
  const std::size_t from = lines[p.firstLine].begin;
  const std::size_t to = p.endLine < lines.size() ? lines[p.endLine].begin : text.size();
  std::string piece(text.substr(from, to - from));
  if (!piece.empty() && piece.back() != '\n') piece += '\n';
  if (p.keys.empty()) piece.append(p.indent, ' ').append("- ");
  piece.append(kEnd).append(p.keys.empty() ? "\n" : ": 0\n");
  try {
    // A list's items sit one level below the top map, as in the whole.
    auto [v, err] = Build(piece, budget, static_cast<int>(p.firstLine), p.keys.empty() ? 1 : 0);
    if (err) return std::nullopt;
    if (p.keys.empty()) {
      if (!v.IsSeq() || v.AsSeq().size() != p.items + 1) return std::nullopt;
      const Value& end = v.AsSeq().back();
      if (!end.IsString() || end.AsString() != kEnd) return std::nullopt;
      v.AsSeq().pop_back();
      return v;
    }
    if (!v.IsMap() || v.AsMap().size() != p.keys.size() + 1) return std::nullopt;
    for (std::size_t i = 0; i <= p.keys.size(); ++i) {
      const Value& key = v.AsMap()[i].key;
      if (!key.HasSourceText() || key.SourceText() != (i < p.keys.size() ? p.keys[i] : kEnd)) return std::nullopt;
    }
    v.AsMap().pop_back();
    return v;
  } catch (...) {
    // On a helper thread nothing may escape; the single reader meets the
    // same trouble where it can be reported.
    return std::nullopt;
  }
}

}  // namespace

namespace detail {

std::optional<Value> ParseYAMLInPieces(std::string_view text, unsigned threads, std::size_t pieceBytes) {
  const std::vector<Line> lines = Lines(text);
  const std::vector<TopEntry> entries = TopEntries(text, lines);
  if (entries.empty()) return std::nullopt;
  const std::vector<Piece> pieces = Pieces(text, lines, entries, pieceBytes);
  if (pieces.size() < 2) return std::nullopt;

  // The pieces share the whole text's budget by their sizes.
  std::vector<std::optional<Value>> read(pieces.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < pieces.size(); i = next.fetch_add(1)) {
      const Piece& p = pieces[i];
      const std::size_t to = p.endLine < lines.size() ? lines[p.endLine].begin : text.size();
      const std::size_t size = to - lines[p.firstLine].begin;
      const std::size_t share = static_cast<std::size_t>(
          static_cast<double>(Budget(text.size())) * static_cast<double>(size) / static_cast<double>(text.size()));
      read[i] = ReadPiece(text, lines, p, share);
    }
  };
  std::vector<std::thread> helpers;
  const unsigned n = std::min<std::size_t>(threads, pieces.size());
  for (unsigned t = 1; t < n; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the pieces still all get read
    }
  }
  work();
  for (std::thread& h : helpers) h.join();

  Value::Map out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!read[i]) return std::nullopt;
    Value& v = *read[i];
    if (!pieces[i].keys.empty()) {
      for (MapEntry& e : v.AsMap()) out.push_back(std::move(e));
      continue;
    }
    const TopEntry& t = entries[pieces[i].entry];
    if (i == 0 || pieces[i - 1].keys.size() != 0 || pieces[i - 1].entry != pieces[i].entry) {
      // The first run of a list: its key, read as the single reader reads a
      // plain scalar, and the list itself where its first item stands.
      Value key = ResolvePlainScalar(t.key);
      if (!key.IsNull()) key.SetSourceText(std::string(t.key));
      key.SetMark(static_cast<int>(t.line) + 1, 1);
      out.push_back(MapEntry{std::move(key), std::move(v)});
      continue;
    }
    Value::Seq& items = out.back().value.AsSeq();
    for (Value& item : v.AsSeq()) items.push_back(std::move(item));
  }
  Value root = Value::MakeMap(std::move(out));
  root.SetMark(static_cast<int>(entries.front().line) + 1, 1);
  return root;
}

}  // namespace detail

errors::Result<Value> ParseYAML(std::string_view text) {
  // Below this size the single reader is done before helpers would start.
  constexpr std::size_t kPieceBytes = 128 << 10;
  if (text.size() >= 4 * kPieceBytes) {
    // The cores the process may run on; one alone gains nothing from pieces.
    static const unsigned cores = [] {
      cpu_set_t set;
      CPU_ZERO(&set);
      if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
      return std::thread::hardware_concurrency();
    }();
    const unsigned threads = std::min(8u, cores);
    if (threads >= 2) {
      if (std::optional<Value> v = detail::ParseYAMLInPieces(text, threads, std::max(kPieceBytes, text.size() / threads)))
        return {std::move(*v), {}};
    }
  }
  return ParseWhole(text);
}

}  // namespace ostrel::structure
