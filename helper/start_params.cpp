/*
 * Decodes a JSON body into StartParams, or into an error text with line and column, and separately
 * decides whether a media type value names JSON. Reader is a recursive-descent parser over one
 * string view: Run checks the encoding, picks the object or array form by the first character, and
 * accepts the result only if nothing but whitespace follows. The reading methods share the cursor
 * pos_ and the first recorded error, so a false return travels up unchanged. Values that match no
 * field still go through the full grammar. The media type check uses none of this state and walks
 * its own index.
 */
#include "helper/start_params.hpp"

#include <cstdint>

namespace talvane::helper {
namespace {

// Bounds the recursion in Describe, so the nesting of the input can't use up the stack.
constexpr int kMaxDepth = 128;

// Good for one Run, which resets neither pos_ nor error_. It holds only a view, so the text must
// outlive it. A reading method that succeeds leaves pos_ just past what it consumed; one that
// returns false has already called Fail.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  DecodedStartParams Run() {
    DecodedStartParams out;
    // Checking the whole text first lets ReadString copy bytes of 0x80 and up as they stand, with
    // no checks of its own.
    if (size_t bad = Utf8ErrorOffset(s_); bad != std::string_view::npos) {
      out.error = At("invalid UTF-8", bad);
      return out;
    }
    SkipWs();
    StartParams p;
    bool ok = false;
    if (pos_ >= s_.size()) {
      Fail("EOF while parsing a value", pos_);
    } else if (s_[pos_] == '{') {
      ok = ReadObject(p);
    } else if (s_[pos_] == '[') {
      ok = ReadArray(p);
    } else {
      size_t start = pos_;
      std::string kind;
      // A scalar is parsed to the end before its type is reported, so malformed input gets its
      // syntax error instead of the type error.
      if (Describe(kind, 0)) Fail("invalid type: " + kind + ", expected struct StartParams", start);
    }
    if (ok) {
      // The value must be the entire body: `{...} x` is refused even though the object itself was
      // read.
      SkipWs();
      if (pos_ < s_.size()) {
        Fail("trailing characters", pos_);
        ok = false;
      }
    }
    if (ok) {
      // The fields are collected in a local and moved out only here, so a failure halfway through
      // exposes no partly filled params.
      out.params = std::move(p);
    } else {
      out.error = error_;
    }
    return out;
  }

 private:
  std::string At(std::string_view what, size_t at) const {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    size_t col = at < s_.size() ? at - line_start + 1 : s_.size() - line_start;
    return std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(col);
  }

  void Fail(std::string_view what, size_t at) {
    // The first error wins. The innermost method knows the exact cause and position, and a later
    // call can't overwrite it.
    if (error_.empty()) error_ = At(what, at);
  }

  void SkipWs() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Expects a code point that isn't a surrogate; ReadString combines or refuses those beforehand.
  // Example: 0x20AC takes the three-byte branch and becomes E2 82 AC.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool Hex4(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) {
        Fail("EOF while parsing a string", pos_);
        return false;
      }
      char c = s_[pos_];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        Fail("invalid escape", pos_);
        return false;
      }
      v = (v << 4) | d;
      ++pos_;
    }
    return true;
  }

  // pos_ is at the opening quote.
  bool ReadString(std::string& out) {
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size()) {
        Fail("EOF while parsing a string", pos_);
        return false;
      }
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        Fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
        return false;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      // Remembers the backslash, so that errors found after the cursor has moved on still point at
      // the start of the escape.
      size_t esc = pos_;
      ++pos_;
      if (pos_ >= s_.size()) {
        Fail("EOF while parsing a string", pos_);
        return false;
      }
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, and that half is consumed
          // below, so one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            Fail("lone trailing surrogate in hex escape", esc);
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              Fail("lone leading surrogate in hex escape", esc);
              return false;
            }
            pos_ += 2;
            if (!Hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              Fail("lone leading surrogate in hex escape", esc);
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          Fail("invalid escape", esc);
          return false;
      }
    }
  }

  bool ReadLiteral(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word such as "tru" simply compares
    // unequal. What follows the word is left to the caller: in "nullx" it finds the x where a
    // comma or bracket belongs.
    if (s_.substr(pos_, word.size()) != word) {
      Fail("expected value", pos_);
      return false;
    }
    pos_ += word.size();
    return true;
  }

  // Needs pos_ on a '-' or a digit, which Describe has checked. The number is kept as spelled and
  // not converted, so its size can't overflow anything.
  bool ReadNumber(std::string& text) {
    size_t start = pos_;
    auto digits = [&] {
      size_t b = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > b;
    };
    if (s_[pos_] == '-') ++pos_;
    // A leading zero stands alone, as JSON requires. In "012" only "0" is consumed, and inside an
    // object or array the caller then fails on the "1".
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      Fail("invalid number", pos_);
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) {
        Fail("invalid number", pos_);
        return false;
      }
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) {
        Fail("invalid number", pos_);
        return false;
      }
    }
    text.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Reads any value and names its kind for type errors ("string \"x\"",
  // "integer `1`", "map" ...).
  bool Describe(std::string& kind, int depth) {
    // A field's value starts at depth 1, so 128 nested arrays pass only if the innermost is empty;
    // an element in it would be at depth 129.
    if (depth > kMaxDepth) {
      Fail("recursion limit exceeded", pos_);
      return false;
    }
    SkipWs();
    if (pos_ >= s_.size()) {
      Fail("EOF while parsing a value", pos_);
      return false;
    }
    char c = s_[pos_];
    if (c == '"') {
      std::string v;
      if (!ReadString(v)) return false;
      kind = "string \"" + v + "\"";
      return true;
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++pos_;
      SkipWs();
      if (pos_ < s_.size() && s_[pos_] == close) {
        ++pos_;
      } else {
        for (;;) {
          // Takes the key and then the kind of the nested value, both discarded: a container is
          // reported just as "map" or "sequence".
          std::string ignored;
          if (c == '{') {
            SkipWs();
            if (pos_ >= s_.size() || s_[pos_] != '"') {
              Fail(pos_ >= s_.size() ? "EOF while parsing an object" : "key must be a string", pos_);
              return false;
            }
            if (!ReadString(ignored)) return false;
            SkipWs();
            if (pos_ >= s_.size() || s_[pos_] != ':') {
              Fail("expected `:`", pos_);
              return false;
            }
            ++pos_;
          }
          // After a comma the loop demands another member, so `[1,]` fails here on the bracket and
          // `{"a":1,}` fails at the key check above.
          if (!Describe(ignored, depth + 1)) return false;
          SkipWs();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (pos_ < s_.size() && s_[pos_] == close) {
            ++pos_;
            break;
          }
          Fail(pos_ >= s_.size() ? (c == '{' ? "EOF while parsing an object" : "EOF while parsing a list")
                                 : (c == '{' ? "expected `,` or `}`" : "expected `,` or `]`"),
               pos_);
          return false;
        }
      }
      kind = c == '{' ? "map" : "sequence";
      return true;
    }
    if (c == 't' || c == 'f') {
      bool t = c == 't';
      if (!ReadLiteral(t ? "true" : "false")) return false;
      kind = t ? "boolean `true`" : "boolean `false`";
      return true;
    }
    if (c == 'n') {
      if (!ReadLiteral("null")) return false;
      kind = "null";
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::string num;
      if (!ReadNumber(num)) return false;
      // Judged by spelling alone: `1e2` and `1.0` count as floating point, though their values are
      // whole.
      bool integer = num.find_first_of(".eE") == std::string::npos;
      kind = (integer ? "integer `" : "floating point `") + num + "`";
      return true;
    }
    Fail("expected value", pos_);
    return false;
  }

  bool ReadText(std::string& out) {
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == '"') return ReadString(out);
    size_t start = pos_;
    std::string kind;
    // Reads the wrong-typed value through, both to name it in the message and to let a syntax
    // error inside it take precedence.
    if (!Describe(kind, 1)) return false;
    Fail("invalid type: " + kind + ", expected a string", start);
    return false;
  }

  // null leaves out empty, the same as an absent field, while "" yields a present but empty
  // string.
  bool ReadOptionalText(std::optional<std::string>& out) {
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == 'n') {
      if (!ReadLiteral("null")) return false;
      out.reset();
      return true;
    }
    std::string v;
    if (!ReadText(v)) return false;
    out = std::move(v);
    return true;
  }

  bool ReadObject(StartParams& p) {
    ++pos_;
    bool seen[4] = {false, false, false, false};
    // The order is tied to the switch below and to the required-field loop, which takes the first
    // two entries as mandatory.
    static constexpr std::string_view kKeys[4] = {"path", "arg", "home_dir", "ipc_auth"};
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      Fail("missing field `path`", pos_);
      return false;
    }
    for (;;) {
      SkipWs();
      if (pos_ >= s_.size()) {
        Fail("EOF while parsing an object", pos_);
        return false;
      }
      if (s_[pos_] != '"') {
        Fail("key must be a string", pos_);
        return false;
      }
      std::string key;
      if (!ReadString(key)) return false;
      // ReadString stopped just past the closing quote, so this is the quote itself, where a
      // duplicate is reported.
      size_t key_end = pos_ - 1;
      SkipWs();
      if (pos_ >= s_.size() || s_[pos_] != ':') {
        Fail(pos_ >= s_.size() ? "EOF while parsing an object" : "expected `:`", pos_);
        return false;
      }
      ++pos_;
      int idx = -1;
      for (int i = 0; i < 4; ++i) {
        if (key == kKeys[i]) idx = i;
      }
      // Must come before the value is read: ReadString appends, so a second "path" would be joined
      // to the first. Repeated unknown keys are let through.
      if (idx >= 0 && seen[idx]) {
        Fail("duplicate field `" + key + "`", key_end);
        return false;
      }
      bool ok;
      switch (idx) {
        case 0: ok = ReadText(p.path); break;
        case 1: ok = ReadText(p.arg); break;
        case 2: ok = ReadOptionalText(p.home_dir); break;
        case 3: ok = ReadOptionalText(p.ipc_auth); break;
        default: {
          std::string ignored;
          ok = Describe(ignored, 1);
        }
      }
      if (!ok) return false;
      if (idx >= 0) seen[idx] = true;
      SkipWs();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      // The brace isn't consumed yet, so that a missing field is reported at its position.
      if (pos_ < s_.size() && s_[pos_] == '}') break;
      Fail(pos_ >= s_.size() ? "EOF while parsing an object" : "expected `,` or `}`", pos_);
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (!seen[i]) {
        Fail("missing field `" + std::string(kKeys[i]) + "`", pos_);
        return false;
      }
    }
    ++pos_;
    return true;
  }

  // The positional form: path, arg, home_dir, ipc_auth. The third place must be filled, if only
  // with null; the fourth may be left out. count is both the index of the next value and the
  // number read so far.
  bool ReadArray(StartParams& p) {
    ++pos_;
    int count = 0;
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      Fail("invalid length 0, expected 3 or 4 values", pos_);
      return false;
    }
    for (;;) {
      bool ok;
      switch (count) {
        case 0: ok = ReadText(p.path); break;
        case 1: ok = ReadText(p.arg); break;
        case 2: ok = ReadOptionalText(p.home_dir); break;
        case 3: ok = ReadOptionalText(p.ipc_auth); break;
        default:
          Fail("trailing values, expected 3 or 4 values", pos_);
          return false;
      }
      if (!ok) return false;
      ++count;
      SkipWs();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        // Moves to the next value now, so the error for a fifth one points at it and not at the
        // space before it.
        SkipWs();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') break;
      Fail(pos_ >= s_.size() ? "EOF while parsing a list" : "expected `,` or `]`", pos_);
      return false;
    }
    if (count < 3) {
      Fail("invalid length " + std::to_string(count) + ", expected 3 or 4 values", pos_);
      return false;
    }
    ++pos_;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

// The token characters of HTTP. '/', ';', '=' and '"' are not among them, which is what makes
// token() stop at the delimiters; '+' is, so a subtype arrives with its suffix.
bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Folds ASCII letters only, independent of the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The text fields are copied out of body, so the params don't depend on it after the call.
DecodedStartParams DecodeStartParams(std::string_view body) { return Reader(body).Run(); }

bool IsJsonContentType(std::string_view v) {
  for (char c : v) {
    // Bytes of 0x80 and up fail whether char is signed (negative) or unsigned (above 0x7E).
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  size_t i = 0;
  auto ows = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  auto token = [&] {
    size_t b = i;
    while (i < v.size() && IsTokenChar(v[i])) ++i;
    return v.substr(b, i - b);
  };
  ows();
  std::string_view type = token();
  if (type.empty() || i >= v.size() || v[i] != '/') return false;
  ++i;
  std::string_view subtype = token();
  if (subtype.empty()) return false;
  if (!EqualsNoCase(type, "application")) return false;
  // Only the part before the first '+' is compared: "json+x" passes, "vnd.api+json" does not.
  // Without a '+', find gives npos and the whole subtype is kept.
  std::string_view base = subtype.substr(0, subtype.find('+'));
  if (!EqualsNoCase(base, "json")) return false;
  // Parameters: *( OWS ";" OWS name "=" ( token / quoted-string ) ) OWS
  for (;;) {
    ows();
    if (i >= v.size()) return true;
    if (v[i] != ';') return false;
    ++i;
    ows();
    // A semicolon with nothing after it is accepted, as in "application/json;", but two in a row
    // fail on the empty name below.
    if (i >= v.size()) return true;
    if (token().empty() || i >= v.size() || v[i] != '=') return false;
    ++i;
    if (i < v.size() && v[i] == '"') {
      ++i;
      for (;;) {
        if (i >= v.size()) return false;
        if (v[i] == '"') break;
        // A backslash takes the next byte with it, so an escaped quote doesn't end the string; a
        // value that ends before the closing quote is refused.
        if (v[i] == '\\') {
          ++i;
          if (i >= v.size()) return false;
        }
        ++i;
      }
      ++i;
    } else if (token().empty()) {
      return false;
    }
  }
}

}  // namespace talvane::helper
