/*
 * Keeps a tree node whose text, list and map share one storage place, and converts such trees to
 * and from JSON. The kind tells which member is alive: the list for Seq, the map for Map, the text
 * for every other kind. Construction starts from a live text; a container is placed only after
 * that text is destroyed, and Reset brings a text back before the body changes again. Code that
 * touches the body must keep the kind and the live member in step, since destruction goes by the
 * kind.
 */
#include "core/kernel/common/structure/value.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace ostrel::structure {

const std::string& Value::EmptyText() noexcept {
  static const std::string empty;
  return empty;
}
const Value::Seq& Value::EmptySeq() noexcept {
  static const Seq empty;
  return empty;
}
const Value::Map& Value::EmptyMap() noexcept {
  static const Map empty;
  return empty;
}
// One list per thread, emptied on each call: what a caller wrote through an earlier reference is
// gone once the same thread asks again.
Value::Seq& Value::ScratchSeq() noexcept {
  thread_local Seq scratch;
  scratch.clear();
  return scratch;
}
Value::Map& Value::ScratchMap() noexcept {
  thread_local Map scratch;
  scratch.clear();
  return scratch;
}

// Only a container is destroyed here; a scalar's text stays alive with its content, which TakeBody
// then overwrites or destroys.
void Value::Reset() noexcept {
  if (kind_ == Kind::Seq) {
    seq_.~Seq();
    new (&text_) std::string();
  } else if (kind_ == Kind::Map) {
    map_.~Map();
    new (&text_) std::string();
  }
  kind_ = Kind::Null;
}

// With the body an empty text: takes o's kind, number and body.
void Value::TakeBody(Value&& o) noexcept {
  kind_ = o.kind_;
  hasSource_ = o.hasSource_;
  column_ = o.column_;
  line_ = o.line_;
  // Copying the 64-bit member carries whichever number the union holds, a bool or a double
  // included.
  u_ = o.u_;
  if (kind_ == Kind::Seq) {
    text_.~basic_string();
    // o keeps its kind and a moved-from list, so its own destructor still destroys the right
    // member.
    new (&seq_) Seq(std::move(o.seq_));
  } else if (kind_ == Kind::Map) {
    text_.~basic_string();
    new (&map_) Map(std::move(o.map_));
  } else {
    text_ = std::move(o.text_);
  }
}

void Value::CopyBody(const Value& o) {
  if (o.kind_ == Kind::Seq) {
    // The copy may throw, so it is made while text_ is still alive. What follows, ending the text
    // and moving the list in, cannot throw, so the kind never names a dead member.
    Seq items(o.seq_);
    text_.~basic_string();
    new (&seq_) Seq(std::move(items));
  } else if (o.kind_ == Kind::Map) {
    Map entries(o.map_);
    text_.~basic_string();
    new (&map_) Map(std::move(entries));
  } else {
    text_ = o.text_;
  }
  kind_ = o.kind_;
  hasSource_ = o.hasSource_;
  column_ = o.column_;
  line_ = o.line_;
  u_ = o.u_;
}

Value::Value(const Value& o) : text_() { CopyBody(o); }
Value::Value(Value&& o) noexcept : text_() { TakeBody(std::move(o)); }

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // A throwing copy leaves this value untouched, and o may be part of this value's own body, as
    // it is copied before anything is destroyed.
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // o may live inside this value's own body.
    Value held(std::move(o));
    // This may destroy o along with the old body, so from here on only held is read.
    Reset();
    TakeBody(std::move(held));
  }
  return *this;
}

Value::~Value() {
  // Whatever the kind was, text_ is the live member after this, so one destructor call is enough.
  Reset();
  text_.~basic_string();
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::Int(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}

Value Value::Uint(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Uint;
  v.u_ = u;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.f_ = f;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::MakeSeq(Seq items) {
  Value v;
  v.text_.~basic_string();
  new (&v.seq_) Seq(std::move(items));
  v.kind_ = Kind::Seq;
  return v;
}

Value Value::MakeMap() { return MakeMap(Map{}); }

Value Value::MakeMap(Map entries) {
  Value v;
  v.text_.~basic_string();
  new (&v.map_) Map(std::move(entries));
  v.kind_ = Kind::Map;
  return v;
}

namespace {
// Without a precision, to_chars writes the shortest text that reads back as the same double, which
// fits well within the buffer: 1.5 gives "1.5", and 443.0 gives "443" with no point.
std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string Value::ScalarText() const {
  if (hasSource_ || kind_ == Kind::String) return text_;
  switch (kind_) {
    case Kind::Bool: return b_ ? "true" : "false";
    case Kind::Int: return std::to_string(i_);
    case Kind::Uint: return std::to_string(u_);
    case Kind::Float: return FloatText(f_);
    default: return {};
  }
}

const Value* Value::Find(std::string_view key) const noexcept {
  if (kind_ != Kind::Map) return nullptr;
  for (const auto& e : map_) {
    // This test also ensures that text_ is the live member. An integer key made without source
    // text has an empty text_ and would otherwise match an empty key; one read as 0x1bb is found
    // under "0x1bb", not "443".
    if (e.key.IsString() || e.key.hasSource_) {
      if (e.key.text_ == key) return &e.value;
    }
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

void Value::Set(std::string key, Value v) {
  // A value of another kind is dropped for an empty map, and its source position goes with it.
  if (kind_ != Kind::Map) *this = MakeMap();
  // An existing entry keeps its key and its place in the order; only the value changes.
  if (Value* old = Find(key)) {
    *old = std::move(v);
    return;
  }
  map_.push_back(MapEntry{String(std::move(key)), std::move(v)});
}

// Counts bytes for a string; other scalars give 0 even when they carry source text.
std::size_t Value::Size() const noexcept {
  switch (kind_) {
    case Kind::Seq: return seq_.size();
    case Kind::Map: return map_.size();
    case Kind::String: return text_.size();
    default: return 0;
  }
}

std::string_view Value::KindName() const noexcept {
  switch (kind_) {
    case Kind::Null: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint64";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::Seq: return "slice";
    case Kind::Map: return "map";
  }
  return "invalid";
}

std::string_view Value::TypeName() const noexcept {
  switch (kind_) {
    case Kind::Null: return "<nil>";
    case Kind::Seq: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    default: return KindName();
  }
}

// Source text and positions are ignored, so 0x1bb equals 443. Maps compare entry by entry, so the
// same entries in another order are unequal, and an integer never equals a real.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) {
    // Integers of either signedness compare by value.
    if (a.kind_ == Value::Kind::Int && b.kind_ == Value::Kind::Uint)
      return a.i_ >= 0 && static_cast<std::uint64_t>(a.i_) == b.u_;
    if (a.kind_ == Value::Kind::Uint && b.kind_ == Value::Kind::Int) return b == a;
    return false;
  }
  switch (a.kind_) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.b_ == b.b_;
    case Value::Kind::Int: return a.i_ == b.i_;
    case Value::Kind::Uint: return a.u_ == b.u_;
    case Value::Kind::Float: return a.f_ == b.f_;
    case Value::Kind::String: return a.text_ == b.text_;
    case Value::Kind::Seq: return a.seq_ == b.seq_;
    case Value::Kind::Map: return a.map_ == b.map_;
  }
  return false;
}

Value FromJSON(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: return Value();
    case T::boolean: return Value::Bool(j.get<bool>());
    case T::number_integer: return Value::Int(j.get<std::int64_t>());
    case T::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // Uint is kept for numbers past the signed range, as in the YAML reader: 443 becomes Int,
      // 9223372036854775808 stays Uint.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value::Int(static_cast<std::int64_t>(u));
      return Value::Uint(u);
    }
    case T::number_float: return Value::Float(j.get<double>());
    case T::string: return Value::String(j.get<std::string>());
    case T::array: {
      Value::Seq s;
      s.reserve(j.size());
      for (const auto& e : j) s.push_back(FromJSON(e));
      return Value::MakeSeq(std::move(s));
    }
    case T::object: {
      Value::Map m;
      m.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) m.push_back({Value::String(it.key()), FromJSON(it.value())});
      return Value::MakeMap(std::move(m));
    }
    case T::binary: return Value();
  }
  return Value();
}

nlohmann::ordered_json ToJSON(const Value& v) {
  using J = nlohmann::ordered_json;
  switch (v.kind()) {
    case Value::Kind::Null: return J(nullptr);
    case Value::Kind::Bool: return J(v.AsBool());
    case Value::Kind::Int: return J(v.AsInt());
    case Value::Kind::Uint: return J(v.AsUint());
    case Value::Kind::Float: {
      double f = v.AsFloat();
      // JSON has no form for NaN or the infinities, so they become null.
      if (std::isnan(f) || std::isinf(f)) return J(nullptr);
      return J(f);
    }
    case Value::Kind::String: return J(v.AsString());
    case Value::Kind::Seq: {
      J a = J::array();
      for (const auto& e : v.AsSeq()) a.push_back(ToJSON(e));
      return a;
    }
    case Value::Kind::Map: {
      J o = J::object();
      // Keys become text here, so an integer key 1 and a string key "1" fall together: the first
      // one's place, the last one's value.
      for (const auto& e : v.AsMap()) o[e.key.ScalarText()] = ToJSON(e.value);
      return o;
    }
  }
  return J(nullptr);
}

}  // namespace ostrel::structure
