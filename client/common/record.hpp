// The one record mechanism of the client. A record is a plain struct whose
// default member values are its defaults and whose static Fields() lists its
// members; from that list come the JSON writer and reader, value equality, the
// hash and the text form "Name(field: value, ...)".
//
//   struct TextScale {
//     bool enable = false;
//     double scale = 1.0;
//     static constexpr std::string_view kName = "TextScale";
//     static constexpr auto Fields() {
//       return std::make_tuple(Field("enable", &TextScale::enable), Field("scale", &TextScale::scale));
//     }
//     TALVANE_RECORD(TextScale)
//   };
//
// Equality follows one rule everywhere: lists element by element in order,
// maps and sets as sets, reals equal when they compare equal or share their
// bits (NaN equals NaN), instants by moment and UTC flag, optionals when both
// are absent or both present and equal.
#pragma once

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/common/values.hpp"

namespace talvane {

using Json = nlohmann::ordered_json;

// A JSON value that a record reader refuses.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- enumerations ---------------------------------------------------------

template <class E>
struct EnumEntry {
  // One row of an enumeration's table. The lookups below scan the rows in order, so if two rows
  // share a name or a text, the first one wins.
  E value;
  std::string_view name;  // member name: stored in the database, printed
  std::string_view text;  // wire text in JSON
};

// Specialised per enumeration: kName and kEntries (and optionally kFallback,
// the member an unknown JSON text reads as instead of failing).
template <class E>
struct EnumInfo;

// EnumInfo has no general definition, so this holds only for types that specialise it with
// kEntries. That is what steers a member type to the enumeration codec.
template <class E>
concept Enumeration = requires { EnumInfo<E>::kEntries; };

template <class E>
concept LenientEnumeration = Enumeration<E> && requires { EnumInfo<E>::kFallback; };

// Gives an empty view for a value that has no row in kEntries, so a new member needs its row
// before it can be stored or printed.
template <Enumeration E>
std::string_view EnumName(E v) {
  for (const auto& e : EnumInfo<E>::kEntries)
    if (e.value == v) return e.name;
  return {};
}
template <Enumeration E>
std::string_view EnumText(E v) {
  for (const auto& e : EnumInfo<E>::kEntries)
    if (e.value == v) return e.text;
  return {};
}
template <Enumeration E>
std::optional<E> EnumFromName(std::string_view name) {
  for (const auto& e : EnumInfo<E>::kEntries)
    if (e.name == name) return e.value;
  return std::nullopt;
}
// Matching is exact, including letter case. The caller decides what an unknown text means: the
// codec below falls back or throws.
template <Enumeration E>
std::optional<E> EnumFromText(std::string_view text) {
  for (const auto& e : EnumInfo<E>::kEntries)
    if (e.text == text) return e.value;
  return std::nullopt;
}

// ---- fields ---------------------------------------------------------------

enum FieldFlag : unsigned {
  // The flags are bits and can be joined with |. ReadField tests kSection, then kSafe, then
  // kSafeItems, and only the first one set acts. kRequired is tested before them, so kRequired |
  // kSafe still fails on an absent key but takes the default for a malformed value.
  kRequired = 1,     // absent or null fails the read
  kSection = 2,      // must be an object; a failure inside gives the default
  kSafe = 4,         // any failure gives the default
  kSafeItems = 8,    // must be a list; a bad item gives the default list
};

// Describes one member of record R: name appears in the text form and in error messages, key is
// the JSON key. Both are views, so they must point at text that outlives the descriptor, as string
// literals do.
template <class R, class T>
struct FieldDesc {
  std::string_view name;
  std::string_view key;
  T R::*member;
  unsigned flags;
};

// The short form, for a member whose JSON key is the same as its printed name.
template <class R, class T>
constexpr FieldDesc<R, T> Field(std::string_view name, T R::*member, unsigned flags = 0) {
  return {name, name, member, flags};
}
template <class R, class T>
constexpr FieldDesc<R, T> Field(std::string_view name, std::string_view key, T R::*member, unsigned flags = 0) {
  return {name, key, member, flags};
}

// Any type with Fields() and kName counts as a record, which also makes it usable as a member of
// another record through the codec at the end.
template <class R>
concept Record = requires { R::Fields(); R::kName; };

// Declared without a body on purpose: a member whose type has no specialisation stops the build
// instead of being read or written in some default way.
template <class T>
struct Codec;

// ---- hashing helpers --------------------------------------------------------

inline size_t HashMix(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

// ---- codecs of the value kinds ------------------------------------------------

template <>
struct Codec<bool> {
  static Json Write(bool v) { return v; }
  // Strict: 0, 1 and "true" are refused, since no other JSON kind is converted to a boolean.
  static bool Read(const Json& j) {
    if (!j.is_boolean()) throw ReadError("expected a boolean, got " + j.dump());
    return j.get<bool>();
  }
  static bool Equal(bool a, bool b) { return a == b; }
  static size_t Hash(bool v) { return v ? 1231 : 1237; }
  static void Print(std::string& out, bool v) { out += v ? "true" : "false"; }
};

// Integers accept any JSON number; a fraction is dropped toward zero. JSON
// integers are taken exactly, so 64-bit ids above 2^53 survive.
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static Json Write(I v) { return v; }
  static I Read(const Json& j) {
    int64_t v = 0;
    // Tested before is_number_integer(), which is true for unsigned values as well. In the other
    // order a number above the int64_t maximum would be converted to a negative one instead of
    // being refused.
    if (j.is_number_unsigned()) {
      const uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw ReadError("integer out of range");
      v = static_cast<int64_t>(u);
    } else if (j.is_number_integer()) {
      v = j.get<int64_t>();
    } else if (j.is_number_float()) {
      // Truncation comes before the range check, so 2.9 gives 2 and -2.9 gives -2.
      const double d = std::trunc(j.get<double>());
      // The bounds are -2^63, which fits, and 2^63, which does not, hence < on one side and >= on
      // the other. The check must precede the cast, because converting a real outside the range of
      // int64_t is undefined behaviour.
      if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
        throw ReadError("integer out of range");
      v = static_cast<int64_t>(d);
    } else {
      throw ReadError("expected a number, got " + j.dump());
    }
    // The value now fits 64 bits but perhaps not I: 3000000000 read into an int32_t member is
    // refused here rather than wrapped.
    if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<I>::max()))
      throw ReadError("integer out of range");
    return static_cast<I>(v);
  }
  static bool Equal(I a, I b) { return a == b; }
  static size_t Hash(I v) { return std::hash<I>{}(v); }
  static void Print(std::string& out, I v) { out += std::to_string(v); }
};

template <>
struct Codec<double> {
  static Json Write(double v) { return v; }
  // Integers are accepted too, so 1 and 1.0 read alike. Above 2^53 an integer is rounded to the
  // nearest double.
  static double Read(const Json& j) {
    if (!j.is_number()) throw ReadError("expected a number, got " + j.dump());
    return j.get<double>();
  }
  // With == alone a record holding NaN would differ from its own copy, so equal bits count as
  // well. Two NaNs with different bits still differ.
  static bool Equal(double a, double b) {
    return a == b || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
  }
  // Must follow Equal: values that are equal through == or through their bits need the same hash.
  static size_t Hash(double v) {
    if (v == 0) v = 0;  // +0 and -0 compare equal
    return std::hash<uint64_t>{}(std::bit_cast<uint64_t>(v));
  }
  static void Print(std::string& out, double v);
};

template <>
struct Codec<std::string> {
  static Json Write(const std::string& v) { return v; }
  static std::string Read(const Json& j) {
    if (!j.is_string()) throw ReadError("expected a text, got " + j.dump());
    return j.get<std::string>();
  }
  static bool Equal(const std::string& a, const std::string& b) { return a == b; }
  static size_t Hash(const std::string& v) { return std::hash<std::string>{}(v); }
  // Text is printed bare, without quotes or escapes, so the text form is meant for reading and
  // cannot be parsed back reliably.
  static void Print(std::string& out, const std::string& v) { out += v; }
};

template <>
struct Codec<Instant> {
  static Json Write(const Instant& v) { return v.ToIso(); }
  static Instant Read(const Json& j) {
    if (!j.is_string()) throw ReadError("expected a date text, got " + j.dump());
    // A text that ParseIso does not accept becomes a ReadError, so the kSafe fallback applies to
    // bad dates as it does to a wrong JSON kind.
    auto t = Instant::ParseIso(j.get<std::string>());
    if (!t) throw ReadError("invalid date text " + j.dump());
    return *t;
  }
  static bool Equal(const Instant& a, const Instant& b) { return a == b; }
  // The flag is mixed in with the moment, because equality tells a UTC instant from a non-UTC one
  // at the same moment.
  static size_t Hash(const Instant& v) { return HashMix(std::hash<int64_t>{}(v.micros), v.utc); }
  static void Print(std::string& out, const Instant& v) { out += v.ToIso(); }
};

// Durations travel as whole microseconds.
template <>
struct Codec<std::chrono::microseconds> {
  using D = std::chrono::microseconds;
  static Json Write(D v) { return static_cast<int64_t>(v.count()); }
  // Goes through the integer codec and so shares its rules: 1500.7 reads as 1500 microseconds, and
  // a number beyond 64 bits is refused.
  static D Read(const Json& j) { return D(Codec<int64_t>::Read(j)); }
  static bool Equal(D a, D b) { return a == b; }
  static size_t Hash(D v) { return std::hash<int64_t>{}(v.count()); }
  static void Print(std::string& out, D v) { out += std::to_string(v.count()) + "us"; }
};

template <Enumeration E>
struct Codec<E> {
  // JSON carries the wire text, not the member name, so changing a text in kEntries changes what
  // is written and what can be read.
  static Json Write(E v) { return std::string(EnumText(v)); }
  static E Read(const Json& j) {
    if (!j.is_string()) throw ReadError("expected a text, got " + j.dump());
    if (auto v = EnumFromText<E>(j.get<std::string>())) return *v;
    // The fallback covers unknown texts only; a number or an object has already been refused
    // above, even for a lenient enumeration.
    if constexpr (LenientEnumeration<E>) return EnumInfo<E>::kFallback;
    // Reached only without a fallback. The message lists every wire text, as in "`x` is not one of
    // the supported values: a, b".
    std::string supported;
    for (const auto& e : EnumInfo<E>::kEntries) {
      if (!supported.empty()) supported += ", ";
      supported += e.text;
    }
    throw ReadError("`" + j.get<std::string>() + "` is not one of the supported values: " + supported);
  }
  static bool Equal(E a, E b) { return a == b; }
  static size_t Hash(E v) { return std::hash<int>{}(static_cast<int>(v)); }
  static void Print(std::string& out, E v) {
    out += EnumInfo<E>::kName;
    out += '.';
    out += EnumName(v);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  // An absent value is written as an explicit null, so the key still appears in the object.
  static Json Write(const std::optional<T>& v) { return v ? Codec<T>::Write(*v) : Json(nullptr); }
  static std::optional<T> Read(const Json& j) {
    // Null gets here from list items, map values and pairs. For a record field ReadField handles
    // null first and keeps the reading default, so a null there does not clear an optional whose
    // default holds a value.
    if (j.is_null()) return std::nullopt;
    return Codec<T>::Read(j);
  }
  static bool Equal(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Presence is already known to match, so !a means that both are absent and there is nothing to
    // compare.
    return !a || Codec<T>::Equal(*a, *b);
  }
  static size_t Hash(const std::optional<T>& v) { return v ? HashMix(17, Codec<T>::Hash(*v)) : 0; }
  static void Print(std::string& out, const std::optional<T>& v) {
    if (v)
      Codec<T>::Print(out, *v);
    else
      out += "null";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Json Write(const std::vector<T>& v) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(Codec<T>::Write(e));
    return a;
  }
  static std::vector<T> Read(const Json& j) {
    if (!j.is_array()) throw ReadError("expected a list, got " + j.dump());
    std::vector<T> out;
    out.reserve(j.size());
    // The first bad item throws and the whole list is refused; no partial list is returned. A
    // field marked kSafeItems turns that into its default list.
    for (const auto& e : j) out.push_back(Codec<T>::Read(e));
    return out;
  }
  static bool Equal(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!Codec<T>::Equal(a[i], b[i])) return false;
    return true;
  }
  static size_t Hash(const std::vector<T>& v) {
    // The running hash is the seed for the next item, so order counts, as it does in Equal.
    size_t h = 31;
    for (const auto& e : v) h = HashMix(h, Codec<T>::Hash(e));
    return h;
  }
  static void Print(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::Print(out, v[i]);
    }
    out += ']';
  }
};

template <class T>
struct Codec<SharedList<T>> {
  using L = Codec<std::vector<T>>;
  static Json Write(const SharedList<T>& v) { return L::Write(v.View()); }
  static SharedList<T> Read(const Json& j) { return SharedList<T>(L::Read(j)); }
  static bool Equal(const SharedList<T>& a, const SharedList<T>& b) {
    // When SharesWith says yes the answer is given at once; otherwise the items are compared one
    // by one.
    return a.SharesWith(b) || L::Equal(a.View(), b.View());
  }
  static size_t Hash(const SharedList<T>& v) { return L::Hash(v.View()); }
  static void Print(std::string& out, const SharedList<T>& v) { L::Print(out, v.View()); }
};

template <class V>
struct Codec<OrderedMap<std::string, V>> {
  using M = OrderedMap<std::string, V>;
  static Json Write(const M& m) {
    Json o = Json::object();
    // Entries go out in the map's iteration order, and Json is the ordered kind, so that order
    // survives in the text.
    for (const auto& [k, v] : m) o[k] = Codec<V>::Write(v);
    return o;
  }
  static M Read(const Json& j) {
    if (!j.is_object()) throw ReadError("expected an object, got " + j.dump());
    M m;
    // Each value goes straight to its codec, null included. A null is therefore refused when V is
    // a string, unlike a null record field, and one bad value refuses the whole map.
    for (auto it = j.begin(); it != j.end(); ++it) m.Set(it.key(), Codec<V>::Read(it.value()));
    return m;
  }
  static bool Equal(const M& a, const M& b) {
    // With equal sizes and unique keys, finding every entry of a in b is enough; the reverse walk
    // is not needed.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      const V* o = b.Find(k);
      if (o == nullptr || !Codec<V>::Equal(v, *o)) return false;
    }
    return true;
  }
  static size_t Hash(const M& m) {
    size_t h = 0;  // order-free, as the equality is
    // Key and value are mixed together first, so swapping the values of two keys changes the sum,
    // while the plain addition lets entries come in any order.
    for (const auto& [k, v] : m) h += HashMix(std::hash<std::string>{}(k), Codec<V>::Hash(v));
    return h;
  }
  static void Print(std::string& out, const M& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      out += k;
      out += ": ";
      Codec<V>::Print(out, v);
    }
    out += '}';
  }
};

template <class T>
struct Codec<OrderedSet<T>> {
  using S = OrderedSet<T>;
  static Json Write(const S& s) {
    Json a = Json::array();
    for (const auto& e : s) a.push_back(Codec<T>::Write(e));
    return a;
  }
  static S Read(const Json& j) {
    if (!j.is_array()) throw ReadError("expected a list, got " + j.dump());
    S s;
    for (const auto& e : j) s.Insert(Codec<T>::Read(e));
    return s;
  }
  static bool Equal(const S& a, const S& b) {
    if (a.size() != b.size()) return false;
    // Membership is decided by the set's own Contains, not by the item codec's Equal, so for an
    // item type the two should agree.
    for (const auto& e : a)
      if (!b.Contains(e)) return false;
    return true;
  }
  static size_t Hash(const S& s) {
    // Added up without mixing, so sets with the same items in another order hash alike. An empty
    // set gives 0.
    size_t h = 0;
    for (const auto& e : s) h += Codec<T>::Hash(e);
    return h;
  }
  static void Print(std::string& out, const S& s) {
    out += '{';
    bool first = true;
    for (const auto& e : s) {
      if (!first) out += ", ";
      first = false;
      Codec<T>::Print(out, e);
    }
    out += '}';
  }
};

// Any JSON value (a configuration map as the core gives it): objects compare
// as sets of entries, lists in order, numbers by value, NaN equal to NaN.
bool JsonDeepEqual(const Json& a, const Json& b);
// Agrees with JsonDeepEqual, so key order in an object does not change the hash but item order in
// a list does.
size_t JsonDeepHash(const Json& v);

// Lets a record hold raw JSON as a member. Reading accepts any kind of value, so type checks are
// left to the code that uses it.
template <>
struct Codec<Json> {
  static Json Write(const Json& v) { return v; }
  static Json Read(const Json& j) { return j; }
  static bool Equal(const Json& a, const Json& b) { return JsonDeepEqual(a, b); }
  static size_t Hash(const Json& v) { return JsonDeepHash(v); }
  static void Print(std::string& out, const Json& v) { out += v.dump(); }
};

// A callback member: equal only to itself (the same function object).
template <class Sig>
struct Callback {
  // Copies of a callback share this pointer, which keeps a copied record equal to its source. Two
  // callbacks built separately from the same lambda hold different objects and are unequal.
  std::shared_ptr<std::function<Sig>> fn;
  Callback() = default;
  template <class F>
  explicit Callback(F f) : fn(std::make_shared<std::function<Sig>>(std::move(f))) {}
  // False both when there is no function object and when the one held is empty.
  explicit operator bool() const { return fn && *fn; }
  template <class... A>
  auto operator()(A&&... a) const {
    // Needs a callback that tests true: fn is dereferenced without a check, and calling an empty
    // std::function throws.
    return (*fn)(std::forward<A>(a)...);
  }
};

template <class Sig>
struct Codec<Callback<Sig>> {
  // Written as null, which a field without kRequired reads back as its default. Any other value
  // under that key reaches Read and throws.
  static Json Write(const Callback<Sig>&) { return nullptr; }
  static Callback<Sig> Read(const Json&) { throw ReadError("a callback has no JSON form"); }
  // Compares addresses, so two callbacks without a function are equal.
  static bool Equal(const Callback<Sig>& a, const Callback<Sig>& b) { return a.fn == b.fn; }
  static size_t Hash(const Callback<Sig>& v) { return std::hash<const void*>{}(v.fn.get()); }
  static void Print(std::string& out, const Callback<Sig>& v) { out += v.fn ? "Closure" : "null"; }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  // Json::array is named because a bare brace list whose items are all two-item arrays starting
  // with a text would become an object: (("a", 1), ("b", 2)) must stay a list of lists.
  static Json Write(const std::pair<A, B>& v) { return Json::array({Codec<A>::Write(v.first), Codec<B>::Write(v.second)}); }
  static std::pair<A, B> Read(const Json& j) {
    // The length must be exactly two, so extra items are refused rather than ignored.
    if (!j.is_array() || j.size() != 2) throw ReadError("expected a pair, got " + j.dump());
    return {Codec<A>::Read(j[0]), Codec<B>::Read(j[1])};
  }
  static bool Equal(const std::pair<A, B>& a, const std::pair<A, B>& b) {
    return Codec<A>::Equal(a.first, b.first) && Codec<B>::Equal(a.second, b.second);
  }
  static size_t Hash(const std::pair<A, B>& v) { return HashMix(Codec<A>::Hash(v.first), Codec<B>::Hash(v.second)); }
  static void Print(std::string& out, const std::pair<A, B>& v) {
    out += '(';
    Codec<A>::Print(out, v.first);
    out += ", ";
    Codec<B>::Print(out, v.second);
    out += ')';
  }
};

// ---- records --------------------------------------------------------------

namespace detail {

// A record may define ReadDefaults() when the values for keys missing from JSON should differ from
// those of a freshly built struct; otherwise the member defaults serve for both.
template <class R>
R ReadDefaults() {
  if constexpr (requires { R::ReadDefaults(); })
    return R::ReadDefaults();
  else
    return R{};
}

// Reads one member from obj into r, which already holds the reading defaults. It either sets the
// member, leaves it, or throws ReadError; the field's flags decide which failures are absorbed.
template <class R, class T>
void ReadField(R& r, const Json& obj, const FieldDesc<R, T>& f) {
  auto it = obj.find(f.key);
  if (it == obj.end() || it->is_null()) {
    // Thrown outside the try below, so the message carries the key alone. When the record is
    // nested, the enclosing field adds its own prefix.
    if (f.flags & kRequired) throw ReadError(std::string("missing key ") + std::string(f.key));
    return;  // the reading default stays
  }
  try {
    if (f.flags & kSection) {
      // Only failures inside the object are absorbed. A value of the wrong kind, such as a list,
      // is thrown to the outer catch and fails the record.
      if (!it->is_object()) throw ReadError(std::string(f.key) + " must be an object");
      try {
        r.*f.member = Codec<T>::Read(*it);
      } catch (const ReadError&) {
        r.*f.member = R{}.*f.member;
      }
    } else if (f.flags & kSafe) {
      try {
        r.*f.member = Codec<T>::Read(*it);
      } catch (const ReadError&) {
        // The fallback comes from R{}, not from ReadDefaults(), so a malformed value and a missing
        // key can give different results in a record that defines both.
        r.*f.member = R{}.*f.member;
      }
    } else if (f.flags & kSafeItems) {
      if (!it->is_array()) throw ReadError(std::string(f.key) + " must be a list");
      try {
        r.*f.member = Codec<T>::Read(*it);
      } catch (const ReadError&) {
        r.*f.member = R{}.*f.member;
      }
    } else {
      r.*f.member = Codec<T>::Read(*it);
    }
  } catch (const ReadError& e) {
    // Each level adds its own name, so a nested failure reads as a path. For TextScale, {"scale":
    // "big"} gives: TextScale.scale: expected a number, got "big".
    throw ReadError(std::string(R::kName) + "." + std::string(f.name) + ": " + e.what());
  }
}

}  // namespace detail

// Writes every listed member, defaults included, in the order of Fields(). A member left out of
// Fields() is absent here and from equality, hash and text as well.
template <Record R>
Json ToJson(const R& r) {
  Json o = Json::object();
  // The comma fold runs left to right, which fixes the key order. decay_t strips the const and the
  // reference from the member expression, so that Codec is chosen by the plain value type.
  std::apply([&](const auto&... f) { ((o[std::string(f.key)] = Codec<std::decay_t<decltype(r.*f.member)>>::Write(r.*f.member)), ...); },
             R::Fields());
  return o;
}

// Starts from the reading defaults, then lets each field overwrite its member. Keys that no field
// names are ignored, so a newer document with extra keys still reads.
template <Record R>
R FromJson(const Json& j) {
  if (!j.is_object()) throw ReadError(std::string(R::kName) + ": expected an object, got " + j.dump());
  R r = detail::ReadDefaults<R>();
  std::apply([&](const auto&... f) { (detail::ReadField(r, j, f), ...); }, R::Fields());
  // An optional hook that runs after all fields are set and also gets the source object, so it can
  // work out members from others or from keys outside Fields().
  if constexpr (requires { R::AfterRead(r, j); }) R::AfterRead(r, j);
  return r;
}

// The && fold stops at the first member that differs, so cheap members listed early in Fields()
// save work.
template <Record R>
bool RecordEqual(const R& a, const R& b) {
  return std::apply(
      [&](const auto&... f) { return (Codec<std::decay_t<decltype(a.*f.member)>>::Equal(a.*f.member, b.*f.member) && ...); },
      R::Fields());
}

// The type name is the starting seed, so records of different types with the same member values
// normally hash apart. Members are mixed in the order of Fields(), so reordering them changes the
// hash.
template <Record R>
size_t RecordHash(const R& r) {
  size_t h = std::hash<std::string_view>{}(R::kName);
  std::apply([&](const auto&... f) { ((h = HashMix(h, Codec<std::decay_t<decltype(r.*f.member)>>::Hash(r.*f.member))), ...); },
             R::Fields());
  return h;
}

// Uses each field's name rather than its JSON key. A default TextScale gives TextScale(enable:
// false, scale: 1.0).
template <Record R>
std::string ToString(const R& r) {
  std::string out(R::kName);
  out += '(';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // The separator depends on state kept across fields, hence a lambda called on the
              // spot for each one inside the fold.
              if (!first) out += ", ";
              first = false;
              out += f.name;
              out += ": ";
              Codec<std::decay_t<decltype(r.*f.member)>>::Print(out, r.*f.member);
            }(),
            ...);
      },
      R::Fields());
  out += ')';
  return out;
}

// A copy with one member replaced; records change only this way.
template <Record R, class T, class V>
R With(R r, T R::*member, V&& value) {
  // r is a by-value parameter, so the caller's record stays as it was. V is deduced apart from T,
  // so With(s, &TextScale::scale, 2) converts the integer to 2.0.
  r.*member = std::forward<V>(value);
  return r;
}

// Closes the circle: a record nested in a record, list, map or optional is handled by the same
// functions as the outer one, to any depth.
template <Record R>
struct Codec<R> {
  static Json Write(const R& r) { return ToJson(r); }
  static R Read(const Json& j) { return FromJson<R>(j); }
  static bool Equal(const R& a, const R& b) { return RecordEqual(a, b); }
  static size_t Hash(const R& r) { return RecordHash(r); }
  static void Print(std::string& out, const R& r) { out += ToString(r); }
};

}  // namespace talvane

// Equality, hash and text form for a record type, inside its struct.
#define TALVANE_RECORD(Type)                                                              \
  friend bool operator==(const Type& a, const Type& b) { return ::talvane::RecordEqual(a, b); } \
  size_t Hash() const { return ::talvane::RecordHash(*this); }                           \
  std::string ToString() const { return ::talvane::ToString(*this); }
