/*
 * Turns JSON text into key and value pairs, and JSON values back into text. ReadJsonObject drives
 * nlohmann's event parser with an ObjectReader, which builds each value of the outer object and
 * passes it to the caller's callback; an error from the parser or the callback ends the read and
 * is returned. WriteJson walks a value recursively and appends to the caller's string, leaving
 * strings to WriteString and reals to WriteFloat.
 */
#include "core/kernel/common/orderedmap/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/utils/utf8.hpp"

namespace ostrel::orderedmap::detail {
namespace {

using Json = nlohmann::ordered_json;

// Reads the top-level object pair by pair: each value is built in full, then
// handed over before the next key is read, so pairs read before a failure
// stay set.
class ObjectReader final : public nlohmann::json_sax<Json> {
 public:
  explicit ObjectReader(const std::function<Error(std::string, Json)>& onPair) : onPair_(onPair) {}

  Error err;

  bool null() override { return Value(Json(nullptr)); }
  bool boolean(bool v) override { return Value(Json(v)); }
  // Every number is a 64-bit real.
  bool number_integer(number_integer_t v) override { return Value(Json(static_cast<double>(v))); }
  bool number_unsigned(number_unsigned_t v) override { return Value(Json(static_cast<double>(v))); }
  bool number_float(number_float_t v, const string_t&) override { return Value(Json(v)); }
  bool string(string_t& v) override { return Value(Json(std::move(v))); }
  bool binary(binary_t&) override { return Fail(Error::New("unexpected binary value")); }

  bool start_object(std::size_t) override {
    // The outer brace sets started_ and pushes nothing, so from here on an empty stack_ means the
    // reader is at the top level.
    if (!started_) {
      started_ = true;
      return true;
    }
    return Open(Json::object());
  }
  bool key(string_t& k) override {
    if (stack_.empty()) topKey_ = std::move(k);
    else keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override {
    if (stack_.empty()) {
      done_ = true;
      return true;
    }
    return Close();
  }
  bool start_array(std::size_t) override {
    if (!started_) return Fail(Error::New("expect JSON object open with '{'"));
    return Open(Json::array());
  }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Truncated text is recognised by the parser's message and wraps UnexpectedEOF, which sets it
    // apart from malformed text.
    std::string text = ex.what();
    if (text.find("unexpected end of input") != std::string::npos)
      return Fail(Error::Wrap(std::move(text), errors::UnexpectedEOF()));
    return Fail(Error::New(std::move(text)));
  }

  bool Done() const { return done_; }

 private:
  // Keeps the first error; the false it returns makes the parser stop.
  bool Fail(Error e) {
    if (!err) err = std::move(e);
    return false;
  }

  // A finished value: into the open container, or out as a pair.
  bool Value(Json v) {
    if (!started_) return Fail(Error::New("expect JSON object open with '{'"));
    if (stack_.empty()) {
      if (Error e = onPair_(std::move(topKey_), std::move(v))) return Fail(std::move(e));
      return true;
    }
    Place(std::move(v));
    return true;
  }

  // Puts v into the innermost open container and returns its address there, which Open pushes on
  // stack_. The address holds while the child is open, because a parent gets no new element until
  // the child closes.
  Json* Place(Json v) {
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A key repeated in a nested object finds its existing slot: {"a":1,"a":2} keeps one a, with
    // the value 2.
    Json& slot = top[keys_.back()];
    slot = std::move(v);
    return &slot;
  }

  bool Open(Json container) {
    if (stack_.empty()) {
      pending_ = std::move(container);
      stack_.push_back(&pending_);
    } else {
      stack_.push_back(Place(std::move(container)));
    }
    // keys_ grows and shrinks with stack_; an array gets an unused entry, so that keys_.back()
    // belongs to the innermost container.
    keys_.emplace_back();
    return true;
  }

  // For {"a":{"b":[1]}}, closing the array leaves one entry in stack_ and does nothing more, as
  // the array already sits under b; closing the inner object empties stack_ and sends a with
  // {"b":[1.0]} to onPair_.
  bool Close() {
    stack_.pop_back();
    keys_.pop_back();
    if (!stack_.empty()) return true;
    if (Error e = onPair_(std::move(topKey_), std::move(pending_))) return Fail(std::move(e));
    pending_ = Json();
    return true;
  }

  const std::function<Error(std::string, Json)>& onPair_;
  bool started_ = false;
  bool done_ = false;
  std::string topKey_;
  Json pending_;
  std::vector<Json*> stack_;
  std::vector<std::string> keys_;
};

void AppendHex4(std::string& out, unsigned v) {
  static const char* digits = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xf];
}

void WriteString(std::string_view s, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': AppendHex4(out, c); break;
        default:
          if (c < 0x20) AppendHex4(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    // A length of 0 marks a bad sequence; moving on by one byte lets the scan pick up again at the
    // next valid character.
    std::size_t n = utils::Utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";  // invalid UTF-8 becomes the replacement character
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) AppendHex4(out, cp);
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

Error WriteFloat(double d, std::string& out) {
  if (std::isnan(d)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(d)) return Error::New(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  double a = std::fabs(d);
  // Zero is kept out of the small range, so it gets no exponent. 1e20 is written out in full, 1e21
  // as 1e+21.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // With no precision given, to_chars picks the fewest digits that read back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // 1e-07 is written 1e-7.
    std::size_t n = s.size();
    // to_chars writes at least two exponent digits: 1e-07 loses the 0 at n - 2, while 1e-10 has a
    // 1 there and stays. Positive exponents start at 21 and need no trimming.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return Error();
}

}  // namespace

Error ReadJsonObject(std::string_view data, const std::function<Error(std::string, Json)>& onPair) {
  ObjectReader r(onPair);
  // The result of sax_parse can be ignored: a callback that returns false has gone through Fail,
  // which leaves the reason in err.
  Json::sax_parse(data.begin(), data.end(), &r, nlohmann::json::input_format_t::json, false);
  if (r.err) return r.err;
  if (!r.Done()) return Error::New("expect JSON object close with '}'");
  return Error();
}

Error WriteJson(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return Error();
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return Error();
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return Error();
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return Error();
    case Json::value_t::number_float: return WriteFloat(v.get<double>(), out);
    case Json::value_t::string: WriteString(v.get_ref<const std::string&>(), out); return Error();
    case Json::value_t::binary: return Error::New("json: unsupported type: binary");
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (Error err = WriteJson(e, out)) return err;
      }
      out += ']';
      return Error();
    }
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      // Sorts pointers by key bytes, so "Z" comes before "a" and v is untouched. An OrderedMap's
      // own keys keep their order, because AsJSON writes those pairs itself.
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, e] : items) {
        if (!first) out += ',';
        first = false;
        WriteString(*k, out);
        out += ':';
        if (Error err = WriteJson(*e, out)) return err;
      }
      out += '}';
      return Error();
    }
  }
  return Error();
}

}  // namespace ostrel::orderedmap::detail
