/*
 * Decodes configuration values into C++ scalars and records, and writes records out as JSON.
 * DecodeRecord flattens a record description into a list of fields, matches each to a map entry by
 * its tag and lets the field's ops decode it; EncodeRecord walks a description the other way. The
 * context sets the rules: YAML stops at the first field that fails, other sources collect the
 * errors and return them joined, and weak mode admits more conversions. A default Error means
 * success.
 */
#include "core/kernel/common/structure/structure.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <set>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"

namespace ostrel::structure {

// Makes two spellings of a key meet: skip_verify becomes skip-verify. DecodeRecord applies its
// rewriter to the field's key and to the entry's key.
const KeyRewriterFn DefaultKeyRewriter = [](std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
};

const DecoderOptions& YamlOptions() {
  static const DecoderOptions o{"yaml", false, {}};
  return o;
}

// Splits at spaces, then each item at its first colon: "yaml:port,omitempty json:port" gives yaml
// with "port,omitempty" and json with "port". Items without a colon are dropped, and out is added
// to, not cleared.
void ParseTags(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  while (!text.empty()) {
    std::size_t sp = text.find(' ');
    std::string_view item = text.substr(0, sp);
    text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
    if (item.empty()) continue;
    std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(item.substr(0, colon)), std::string(item.substr(colon + 1)));
  }
}

namespace detail {

std::string FieldPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string p = path;
  p.push_back('.');
  p.append(key);
  return p;
}

std::string IndexPath(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

std::string KeyPath(const std::string& path, std::string_view key) {
  std::string p = path;
  p.push_back('[');
  p.append(key);
  p.push_back(']');
  return p;
}

// Only a YAML value with a known line gets the prefix. The text goes in as an argument, so a
// percent sign in it is not read as a format.
Error ErrorAt(const Ctx& c, const Value& src, std::string text) {
  if (c.Yaml() && src.Line() > 0) return Error::New(Sprintf("yaml: line %d: %s", src.Line(), text));
  return Error::New(std::move(text));
}

Error Unconvertible(const Ctx& c, const std::string& path, std::string_view target, const Value& src) {
  return ErrorAt(c, src, Sprintf("'%s' expected type '%s', got unconvertible type '%s'", path, target,
                                 src.TypeName()));
}

Error ExpectedMap(const Ctx& c, const std::string& path, const Value& src) {
  return ErrorAt(c, src, Sprintf("'%s' expected a map, got '%s'", path, src.KindName()));
}

// No texts means success, so callers can end with this call whether or not anything failed.
Error JoinErrors(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  std::string all;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) all.push_back(',');
    all += texts[i];
  }
  return Error::New(std::move(all));
}

namespace {

Error OutOfRange(const Ctx& c, const std::string& path, const Value& src, std::string_view type) {
  return ErrorAt(c, src, Sprintf("'%s' value %s out of range for type '%s'", path, src.ScalarText(), type));
}

Error CannotParse(const Ctx& c, const std::string& path, const Value& src, std::string_view reason) {
  return ErrorAt(c, src, Sprintf("cannot parse '%s' as int: parsing %q: %s", path, src.AsString(), reason));
}

bool IsDigit(char ch, int base) {
  if (ch >= '0' && ch <= '9') return ch - '0' < base;
  char l = static_cast<char>(ch | 0x20);
  return base == 16 && l >= 'a' && l <= 'f';
}

// An integer literal with an optional sign (when allowed), an optional base
// prefix and "_" between digits. False for bad syntax; overflow set when the
// digits are fine but do not fit 64 bits.
bool ParseIntText(std::string_view s, bool allowSign, bool& neg, std::uint64_t& mag, bool& overflow) {
  neg = false;
  overflow = false;
  mag = 0;
  if (allowSign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  // The prefix picks the base: 0x1F is 31, 0b101 is 5, and 0o17 and 017 are both 15. A lone "0"
  // skips this and is read as decimal.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'o') base = 8, s.remove_prefix(2), prefixed = true;
    else if (p == 'b') base = 2, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
  }
  // "_" may stand after a prefix and between digits, never twice in a row
  // nor at the end.
  bool lastUnderscore = prefixed;  // as if the prefix were a digit
  bool lastDigit = prefixed;
  bool any = false;
  for (char ch : s) {
    if (ch == '_') {
      if (!lastDigit) return false;
      lastUnderscore = true;
      lastDigit = false;
      continue;
    }
    if (!IsDigit(ch, base)) return false;
    unsigned d = ch <= '9' ? static_cast<unsigned>(ch - '0') : static_cast<unsigned>((ch | 0x20) - 'a' + 10);
    if (!overflow) {
      // Tests before multiplying, since the product would wrap. In base 10 with mag
      // 1844674407370955161, a digit 5 passes and gives UINT64_MAX, while a 6 lowers the quotient
      // to 1844674407370955160 and sets overflow. The loop runs on, so a bad character further
      // along still counts as bad syntax.
      if (mag > (UINT64_MAX - d) / static_cast<unsigned>(base)) overflow = true;
      else mag = mag * static_cast<unsigned>(base) + d;
    }
    any = true;
    lastDigit = true;
    lastUnderscore = false;
  }
  if (lastUnderscore && !lastDigit) return false;
  // A bare prefix ("0x") has no digits; a lone leading zero is the number 0.
  if (!any) return prefixed && base == 8 && s.empty() ? (mag = 0, true) : false;
  return true;
}

bool FloatInRange(double v, bool is32) {
  if (!is32 || std::isnan(v) || std::isinf(v)) return true;
  return std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max());
}

std::string FloatE(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  for (auto& ch : s)
    if (ch == 'e') ch = 'E';
  return s;
}

}  // namespace

// Numbers count only in weak mode, where any non-zero one is true, even -1. Text and floats are
// refused in every mode.
Error DecodeBool(const Ctx& c, const std::string& path, const Value& src, bool& out) {
  switch (src.kind()) {
    case Value::Kind::Bool: out = src.AsBool(); return {};
    case Value::Kind::Int:
      if (c.Weak()) {
        out = src.AsInt() != 0;
        return {};
      }
      break;
    case Value::Kind::Uint:
      if (c.Weak()) {
        out = src.AsUint() != 0;
        return {};
      }
      break;
    default: break;
  }
  return Unconvertible(c, path, "bool", src);
}

namespace {

// Whether a float may be read as an integer: a whole one from YAML, any
// one in weak mode, none otherwise.
bool FloatAsInteger(const Ctx& c, double f) { return c.Yaml() ? f == std::trunc(f) : c.Weak(); }

}  // namespace

// The checks expect lo to be -(hi + 1), as with -128 and 127. A failure leaves out untouched.
Error DecodeSigned(const Ctx& c, const std::string& path, const Value& src, std::int64_t lo, std::int64_t hi,
                   std::string_view type, std::int64_t& out) {
  switch (src.kind()) {
    case Value::Kind::Int:
      if (src.AsInt() < lo || src.AsInt() > hi) return OutOfRange(c, path, src, type);
      out = src.AsInt();
      return {};
    case Value::Kind::Uint:
      if (!c.Weak() && !c.Yaml()) break;
      if (src.AsUint() > static_cast<std::uint64_t>(hi)) return OutOfRange(c, path, src, type);
      out = static_cast<std::int64_t>(src.AsUint());
      return {};
    case Value::Kind::Float: {
      double f = src.AsFloat();
      if (!FloatAsInteger(c, f)) break;
      double t = std::trunc(f);
      // As a double, INT64_MAX rounds up to 2^63, so the last test alone would let 2^63 through to
      // a cast that is undefined for it. -lo is exactly 2^63, and the >= test refuses it. NaN
      // fails every comparison and needs its own test.
      if (std::isnan(t) || t < static_cast<double>(lo) || t >= -static_cast<double>(lo) ||
          t > static_cast<double>(hi))
        return OutOfRange(c, path, src, type);
      out = static_cast<std::int64_t>(t);
      return {};
    }
    case Value::Kind::String: {
      if (!c.Weak()) break;
      bool neg, overflow;
      std::uint64_t mag;
      if (!ParseIntText(src.AsString(), true, neg, mag, overflow)) return CannotParse(c, path, src, "invalid syntax");
      // The negative side reaches one further: lo = -128 gives 127 + 1 = 128. Adding 1 before
      // negating keeps INT64_MIN from overflowing.
      std::uint64_t limit = neg ? static_cast<std::uint64_t>(-(lo + 1)) + 1 : static_cast<std::uint64_t>(hi);
      if (overflow || mag > limit) return CannotParse(c, path, src, "value out of range");
      out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
      return {};
    }
    default: break;
  }
  return Unconvertible(c, path, type, src);
}

Error DecodeUnsigned(const Ctx& c, const std::string& path, const Value& src, std::uint64_t hi,
                     std::string_view type, std::uint64_t& out) {
  switch (src.kind()) {
    case Value::Kind::Uint:
      if (src.AsUint() > hi) return OutOfRange(c, path, src, type);
      out = src.AsUint();
      return {};
    case Value::Kind::Int:
      if (!c.Weak() && !c.Yaml()) break;
      // The sign is tested first, because the cast would turn -1 into UINT64_MAX, which a 64-bit
      // hi would accept.
      if (src.AsInt() < 0 || static_cast<std::uint64_t>(src.AsInt()) > hi) return OutOfRange(c, path, src, type);
      out = static_cast<std::uint64_t>(src.AsInt());
      return {};
    case Value::Kind::Float: {
      double f = src.AsFloat();
      if (!FloatAsInteger(c, f)) break;
      double t = std::trunc(f);
      // The constant is 2^64. UINT64_MAX as a double rounds up to the same number, so the last
      // test alone would let 2^64 into the cast. In weak mode -0.5 has already been truncated to
      // zero and is accepted.
      if (std::isnan(t) || t < 0 || t >= 18446744073709551616.0 || t > static_cast<double>(hi))
        return OutOfRange(c, path, src, type);
      out = static_cast<std::uint64_t>(t);
      // hi as a double may have been rounded up, so the exact integers are compared once more.
      if (out > hi) return OutOfRange(c, path, src, type);
      return {};
    }
    case Value::Kind::String: {
      if (!c.Weak()) break;
      bool neg, overflow;
      std::uint64_t mag;
      if (!ParseIntText(src.AsString(), false, neg, mag, overflow)) return CannotParse(c, path, src, "invalid syntax");
      if (overflow || mag > hi) return CannotParse(c, path, src, "value out of range");
      out = mag;
      return {};
    }
    default: break;
  }
  return Unconvertible(c, path, type, src);
}

Error DecodeFloat(const Ctx& c, const std::string& path, const Value& src, bool is32, std::string_view type,
                  double& out) {
  double v = 0;
  switch (src.kind()) {
    case Value::Kind::Float: v = src.AsFloat(); break;
    case Value::Kind::Uint: v = static_cast<double>(src.AsUint()); break;
    case Value::Kind::Int:
      if (!c.Weak() && !c.Yaml()) return Unconvertible(c, path, type, src);
      v = static_cast<double>(src.AsInt());
      break;
    case Value::Kind::String: {
      if (!c.Weak()) return Unconvertible(c, path, type, src);
      std::string_view s = src.AsString();
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole text must be used up: "1.5x" stops at the x. This test comes before the range
      // test, so "1e999" is out of range but "1e999x" is bad syntax.
      if (s.empty() || r.ptr != s.data() + s.size()) return CannotParse(c, path, src, "invalid syntax");
      if (r.ec == std::errc::result_out_of_range) return CannotParse(c, path, src, "value out of range");
      if (!FloatInRange(v, is32)) return CannotParse(c, path, src, "value out of range");
      out = v;
      return {};
    }
    default: return Unconvertible(c, path, type, src);
  }
  if (!FloatInRange(v, is32)) return OutOfRange(c, path, src, type);
  out = v;
  return {};
}

Error DecodeString(const Ctx& c, const std::string& path, const Value& src, std::string& out) {
  switch (src.kind()) {
    case Value::Kind::String: out = src.AsString(); return {};
    case Value::Kind::Bool:
      if (c.Yaml()) {
        out = src.ScalarText();
        return {};
      }
      break;
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Float:
      if (!c.Weak() && !c.Yaml()) break;
      // A number written in the source keeps the text it was written as:
      // a password 0123 or a short id 1.10 must not turn into 83 or 1.1E+00.
      if (src.HasSourceText()) out = src.SourceText();
      else if (src.IsFloat()) out = FloatE(src.AsFloat());
      else out = src.ScalarText();
      return {};
    default: break;
  }
  return Unconvertible(c, path, "string", src);
}

Error DecodeBase64(const Ctx& c, const std::string& path, const Value& src, std::vector<std::uint8_t>& out) {
  std::string bytes;
  if (Error e = convert::Base64Decode(src.AsString(), true, bytes))
    return ErrorAt(c, src, Sprintf("try decode '%s' by base64 error: %w", path, e));
  out.assign(bytes.begin(), bytes.end());
  return {};
}

}  // namespace detail

namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Gives at least one item, even for an empty text, so callers read items[0] unchecked;
// ",omitempty" gives "" and "omitempty". The items are views and last only as long as the text
// behind s.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t c = s.find(',');
    out.push_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return out;
}

// A field with the record that holds it. After flattening, rec may be an embedded record and not
// the one passed to DecodeRecord, so the field's address must be taken from here.
struct PendingField {
  const FieldDesc* f;
  void* rec;
};

}  // namespace

// Works in passes: check the keys, collect the fields, match and decode them, hand the leftovers
// to the remain field, then report what was missing. Fields decoded before a failure keep their
// new values, so rec may be partly filled after an error.
Error DecodeRecord(const detail::Ctx& c, const std::string& path, const Value& src, const RecordDesc& d, void* rec) {
  if (!src.IsMap()) return detail::ExpectedMap(c, path, src);
  const auto& entries = src.AsMap();
  for (const auto& e : entries) {
    if (!e.key.IsScalar())
      return detail::ErrorAt(c, e.key,
                             Sprintf("'%s' needs a map with string keys, has '%s' keys", path, e.key.KindName()));
  }
  const std::string& family = c.opts.TagKey;
  std::vector<std::string> errs;
  // Marks the entries a field has taken, which leaves the others for the remain field. It does not
  // stop a second field with the same key from reading an entry again.
  std::vector<bool> used(entries.size(), false);

  // The field list: own fields first, then those of embedded records,
  // breadth first.
  std::vector<PendingField> fields;
  std::optional<PendingField> remain;
  std::deque<std::pair<const RecordDesc*, void*>> queue{{&d, rec}};
  while (!queue.empty()) {
    auto [desc, r] = queue.front();
    queue.pop_front();
    for (const auto& f : desc->fields) {
      bool squash = f.embedded && f.ops->Record() != nullptr;
      bool isRemain = false;
      if (const std::string* tag = f.Tag(family)) {
        auto items = SplitComma(*tag);
        for (std::size_t i = 1; i < items.size(); ++i) {
          if (items[i] == "squash" || (c.Yaml() && items[i] == "inline")) {
            squash = true;
            break;
          }
          if (items[i] == "remain") {
            isRemain = true;
            break;
          }
        }
      }
      if (squash) {
        if (const RecordDesc* inner = f.ops->Record()) {
          queue.emplace_back(inner, f.ops->Get(r));
        } else {
          errs.push_back(Sprintf("%s: unsupported type for squash: %s", f.name, f.ops->KindName()));
        }
      } else if (isRemain) {
        remain = PendingField{&f, r};
      } else {
        fields.push_back({&f, r});
      }
    }
  }

  std::set<std::string> unset;
  for (const auto& pf : fields) {
    const FieldDesc& f = *pf.f;
    std::string key;
    // YAML never demands a field; other sources do unless the tag has omitempty.
    bool optional = c.Yaml();
    if (const std::string* tag = f.Tag(family)) {
      auto items = SplitComma(*tag);
      // A field tagged "-" is not filled here, but an entry of that name stays unused and can
      // still reach the remain field.
      if (items[0] == "-") continue;
      key = std::string(items[0]);
      for (std::size_t i = 1; i < items.size(); ++i)
        if (items[i] == "omitempty") optional = true;
    }
    if (key.empty()) key = c.Yaml() ? Lower(f.name) : f.name;

    // entries.size() stands for not found. The exact spelling is tried over the whole map first,
    // so it beats a looser match that comes earlier.
    std::size_t found = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Value& k = entries[i].key;
      if ((k.IsString() || k.HasSourceText()) && k.SourceText() == key) {
        found = i;
        break;
      }
    }
    std::string lookup = key;
    // Second try, not for YAML: both keys are rewritten and compared without regard to ASCII case.
    // With DefaultKeyRewriter, the key skip-verify finds an entry Skip_Verify.
    if (found == entries.size() && !c.Yaml()) {
      if (c.opts.KeyRewriter) lookup = c.opts.KeyRewriter(key);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const Value& k = entries[i].key;
        if (!k.IsString()) continue;
        std::string kt = c.opts.KeyRewriter ? c.opts.KeyRewriter(k.AsString()) : k.AsString();
        if (EqualFoldAscii(kt, lookup)) {
          found = i;
          break;
        }
      }
    }
    if (found == entries.size()) {
      if (!optional) unset.insert(lookup);
      continue;
    }
    // Set before decoding, so an entry that fails is not also handed to the remain field.
    used[found] = true;
    std::string fp = detail::FieldPath(path, key);
    if (Error e = f.ops->Decode(c, fp, entries[found].value, f.ops->Get(pf.rec))) {
      if (c.Yaml()) return e;
      errs.push_back(e.Text());
    }
  }

  // The leftovers keep their order and the record's own path, since they stand at its level. With
  // none left, the field is not touched.
  if (remain) {
    Value::Map rest;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (!used[i]) rest.push_back(entries[i]);
    if (!rest.empty()) {
      if (Error e = remain->f->ops->Decode(c, path, Value::MakeMap(std::move(rest)), remain->f->ops->Get(remain->rec))) {
        if (c.Yaml()) return e;
        errs.push_back(e.Text());
      }
    }
  }

  if (!unset.empty()) {
    std::string names;
    for (const auto& n : unset) {
      if (!names.empty()) names += ", ";
      names += n;
    }
    errs.push_back(Sprintf("'%s' has unset fields: %s", path, names));
  }
  return detail::JoinErrors(errs);
}

void EncodeRecord(const RecordDesc& d, const void* rec, const detail::EncodeCtx& e, Json& out) {
  // An object passed in is kept and added to, which lets the recursive call below write an
  // embedded record's fields among those of its parent.
  if (!out.is_object()) out = Json::object();
  for (const auto& f : d.fields) {
    std::string key;
    bool omitempty = false;
    if (const std::string* tag = f.Tag(e.family)) {
      auto items = SplitComma(*tag);
      if (items[0] == "-") continue;
      key = std::string(items[0]);
      for (std::size_t i = 1; i < items.size(); ++i)
        if (items[i] == "omitempty") omitempty = true;
    }
    const void* field = f.ops->Get(rec);
    // An embedded record without a name of its own writes its fields here.
    if (f.embedded && key.empty()) {
      if (const RecordDesc* inner = f.ops->Record()) {
        EncodeRecord(*inner, field, e, out);
        continue;
      }
    }
    if (omitempty && f.ops->IsZero(field)) continue;
    if (key.empty()) key = f.name;
    Json j;
    f.ops->Encode(field, e, j);
    // When two fields share a key, the later one replaces the value.
    out[key] = std::move(j);
  }
}

Error Codec<boost::asio::ip::address>::Decode(const detail::Ctx& c, const std::string& p, const Value& s,
                                               boost::asio::ip::address& out) {
  std::string text;
  if (Error e = detail::DecodeScalarText(c, p, s, TypeName, text)) return e;
  boost::system::error_code ec;
  // This overload reports bad text through ec and does not throw, so out changes only after the
  // check.
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) {
    std::string reason = Sprintf("ParseAddr(%q): %s", text, ec.message());
    if (c.Yaml()) return detail::ErrorAt(c, s, reason);
    return Error::New(Sprintf("cannot parse '%s' as %s: %s", p, TypeName(), reason));
  }
  out = a;
  return {};
}

}  // namespace ostrel::structure
