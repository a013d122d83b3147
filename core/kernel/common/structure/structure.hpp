// The option decoder and the record schemas behind it.
//
// A record is described once, in one source file:
//
//   OSTREL_DESCRIBE(RawCors, f) {
//     f.Field("AllowOrigins", &RawCors::AllowOrigins, "yaml:allow-origins json:allow-origins");
//     f.Field("AllowPrivateNetwork", &RawCors::AllowPrivateNetwork,
//             "yaml:allow-private-network json:allow-private-network");
//   }
//
// Where families share a key, the description writes it once through
// KeyTags (tags.hpp), which spells out this text.
//
// The tag text holds "family:tag" items separated by blanks; a tag is the key
// name followed by options (",omitempty", ",squash", ",remain", or "-" to skip
// the field), as in the record families proxy, group, provider, inbound, obfs,
// and the yaml and json forms. The description drives:
//   - Decoder::Decode: fills a record from a generic map (option records);
//   - SetFromYAML / DecodeYAML: reads a YAML document over a pre-filled
//     record (present keys replace fields, absent keys keep them);
//   - AsJSON: the record's JSON form.
//
// A number that does not fit its field is an error naming the field's path;
// it is never cut to the field's width.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/common/structure/value.hpp"
#include "core/kernel/common/structure/yaml.hpp"

namespace ostrel::structure {

using Json = nlohmann::ordered_json;

// Rewrites a key before the case-insensitive comparison.
using KeyRewriterFn = std::function<std::string(std::string_view)>;
// Turns every "_" into "-".
extern const KeyRewriterFn DefaultKeyRewriter;

struct DecoderOptions {
  std::string TagKey;
  bool WeakTyping = false;
  KeyRewriterFn KeyRewriter;
};

namespace detail {

enum class Mode : std::uint8_t { Options, Yaml };

struct Ctx {
  const DecoderOptions& opts;
  Mode mode = Mode::Options;
  bool Weak() const noexcept { return mode == Mode::Options && opts.WeakTyping; }
  bool Yaml() const noexcept { return mode == Mode::Yaml; }
};

struct EncodeCtx {
  std::string_view family = "json";
};

std::string FieldPath(const std::string& path, std::string_view key);
std::string IndexPath(const std::string& path, std::size_t i);
std::string KeyPath(const std::string& path, std::string_view key);

// An error about src: in YAML reading it carries src's line.
Error ErrorAt(const Ctx& c, const Value& src, std::string text);
Error Unconvertible(const Ctx& c, const std::string& path, std::string_view target, const Value& src);
Error ExpectedMap(const Ctx& c, const std::string& path, const Value& src);
// Joins collected texts with "," into one error; nil when there are none.
Error JoinErrors(const std::vector<std::string>& texts);

Error DecodeBool(const Ctx& c, const std::string& path, const Value& src, bool& out);
Error DecodeSigned(const Ctx& c, const std::string& path, const Value& src, std::int64_t lo, std::int64_t hi,
                   std::string_view type, std::int64_t& out);
Error DecodeUnsigned(const Ctx& c, const std::string& path, const Value& src, std::uint64_t hi,
                     std::string_view type, std::uint64_t& out);
Error DecodeFloat(const Ctx& c, const std::string& path, const Value& src, bool is32, std::string_view type,
                  double& out);
Error DecodeString(const Ctx& c, const std::string& path, const Value& src, std::string& out);
Error DecodeBase64(const Ctx& c, const std::string& path, const Value& src, std::vector<std::uint8_t>& out);
// The text a value parses from: YAML's scalar as written, JSON's string.
// typeName() names the target in a refusal; it is called only then.
template <class TypeNameFn>
Error DecodeScalarText(const Ctx& c, const std::string& path, const Value& src, TypeNameFn typeName,
                       std::string& out) {
  if (!c.Yaml()) return DecodeString(c, path, src, out);
  if (!src.IsScalar()) return Unconvertible(c, path, typeName(), src);
  out = src.ScalarText();
  return {};
}

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

// Per-type encoding and decoding. Specialise for a type with a form of its
// own; records, text types (SetFromText/AsTextForm), numbers, texts, lists,
// maps, optionals and Value are covered here.
template <class T, class Enable = void>
struct Codec {
  static_assert(detail::kAlwaysFalse<T>, "type not supported by the option decoder");
};

template <class T>
Error DecodeInto(const detail::Ctx& c, const std::string& path, const Value& src, T& out);

// --- record descriptions ------------------------------------------------

class FieldOps {
 public:
  virtual ~FieldOps() = default;
  virtual void* Get(void* rec) const = 0;
  virtual const void* Get(const void* rec) const = 0;
  virtual Error Decode(const detail::Ctx& c, const std::string& path, const Value& src, void* field) const = 0;
  virtual void Encode(const void* field, const detail::EncodeCtx& e, Json& out) const = 0;
  virtual bool IsZero(const void* field) const = 0;
  // The field's record description when the field is a record.
  virtual const RecordDesc* Record() const = 0;
  virtual std::string KindName() const = 0;
};

struct FieldDesc {
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;  // family, tag text
  bool embedded = false;
  std::shared_ptr<const FieldOps> ops;
  // The tag text for a family; nullptr when the field has none.
  const std::string* Tag(std::string_view family) const noexcept {
    for (const auto& [f, t] : tags)
      if (f == family) return &t;
    return nullptr;
  }
};

class RecordDesc {
 public:
  std::string typeName;
  std::vector<FieldDesc> fields;
};

Error DecodeRecord(const detail::Ctx& c, const std::string& path, const Value& src, const RecordDesc& d, void* rec);
void EncodeRecord(const RecordDesc& d, const void* rec, const detail::EncodeCtx& e, Json& out);

template <class T>
concept Record = requires(const T* p) {
  { DescribeRecord(p) } -> std::same_as<const RecordDesc&>;
};

template <class R, class M>
class MemberOps final : public FieldOps {
 public:
  explicit MemberOps(M R::*mp) : mp_(mp) {}
  void* Get(void* rec) const override { return &(static_cast<R*>(rec)->*mp_); }
  const void* Get(const void* rec) const override { return &(static_cast<const R*>(rec)->*mp_); }
  Error Decode(const detail::Ctx& c, const std::string& path, const Value& src, void* field) const override {
    return DecodeInto(c, path, src, *static_cast<M*>(field));
  }
  void Encode(const void* field, const detail::EncodeCtx& e, Json& out) const override {
    Codec<M>::Encode(*static_cast<const M*>(field), e, out);
  }
  bool IsZero(const void* field) const override { return Codec<M>::IsZero(*static_cast<const M*>(field)); }
  const RecordDesc* Record() const override {
    if constexpr (structure::Record<M>) return &DescribeRecord(static_cast<const M*>(nullptr));
    else return nullptr;
  }
  std::string KindName() const override { return std::string(Codec<M>::kKind); }

 private:
  M R::*mp_;
};

// An embedded base record: the outer record's fields include the base's.
template <class R, class B>
class BaseOps final : public FieldOps {
 public:
  void* Get(void* rec) const override { return static_cast<B*>(static_cast<R*>(rec)); }
  const void* Get(const void* rec) const override { return static_cast<const B*>(static_cast<const R*>(rec)); }
  Error Decode(const detail::Ctx& c, const std::string& path, const Value& src, void* field) const override {
    return DecodeInto(c, path, src, *static_cast<B*>(field));
  }
  void Encode(const void* field, const detail::EncodeCtx& e, Json& out) const override {
    Codec<B>::Encode(*static_cast<const B*>(field), e, out);
  }
  bool IsZero(const void*) const override { return false; }
  const RecordDesc* Record() const override { return &DescribeRecord(static_cast<const B*>(nullptr)); }
  std::string KindName() const override { return "struct"; }
};

// A field of a base record B seen from a derived record R: B's own field
// description, reached through R.
template <class R, class B>
class InheritedOps final : public FieldOps {
 public:
  explicit InheritedOps(std::shared_ptr<const FieldOps> base) : base_(std::move(base)) {}
  void* Get(void* rec) const override { return base_->Get(static_cast<B*>(static_cast<R*>(rec))); }
  const void* Get(const void* rec) const override {
    return base_->Get(static_cast<const B*>(static_cast<const R*>(rec)));
  }
  Error Decode(const detail::Ctx& c, const std::string& path, const Value& src, void* field) const override {
    return base_->Decode(c, path, src, field);
  }
  void Encode(const void* field, const detail::EncodeCtx& e, Json& out) const override {
    base_->Encode(field, e, out);
  }
  bool IsZero(const void* field) const override { return base_->IsZero(field); }
  const RecordDesc* Record() const override { return base_->Record(); }
  std::string KindName() const override { return base_->KindName(); }

 private:
  std::shared_ptr<const FieldOps> base_;
};

void ParseTags(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);
// The place in d of the field of rec that lies at `at`; a member d does not
// describe is a fault of the description.
inline std::size_t FieldIndex(const RecordDesc& d, const void* rec, const void* at) {
  for (std::size_t i = 0; i < d.fields.size(); ++i)
    if (!d.fields[i].embedded && d.fields[i].ops->Get(rec) == at) return i;
  throw std::logic_error("a field not in the description of " + d.typeName);
}

template <class R>
class Builder {
 public:
  explicit Builder(RecordDesc& d) : d_(d) {}

  template <class M>
  Builder& Field(std::string name, M R::*mp, std::string_view tags) {
    FieldDesc f;
    f.name = std::move(name);
    ParseTags(tags, f.tags);
    f.ops = std::make_shared<MemberOps<R, M>>(mp);
    d_.fields.push_back(std::move(f));
    return *this;
  }

  // A record member placed without a name of its own: its fields are the
  // outer record's (with ",squash" in a family's tag for the decoder).
  template <class M>
    requires structure::Record<M>
  Builder& Embed(std::string name, M R::*mp, std::string_view tags) {
    Field(std::move(name), mp, tags);
    d_.fields.back().embedded = true;
    return *this;
  }

  // The fields of a base record B from `first` through `last`, in the order
  // of B's description and with its names and tags: a record that embeds B
  // places B's fields among its own without writing their keys again.
  template <class B, class M1, class M2>
    requires(structure::Record<B> && std::is_base_of_v<B, R>)
  Builder& Inherit(M1 B::*first, M2 B::*last) {
    static const B probe{};
    const RecordDesc& base = DescribeRecord(&probe);
    const std::size_t to = FieldIndex(base, &probe, &(probe.*last));
    for (std::size_t i = FieldIndex(base, &probe, &(probe.*first)); i <= to; ++i) {
      FieldDesc mine = base.fields[i];
      mine.ops = std::make_shared<InheritedOps<R, B>>(base.fields[i].ops);
      d_.fields.push_back(std::move(mine));
    }
    return *this;
  }
  template <class B, class M>
    requires(structure::Record<B> && std::is_base_of_v<B, R>)
  Builder& Inherit(M B::*member) {
    return Inherit(member, member);
  }

  // A base record of R, embedded the same way.
  template <class B>
    requires(structure::Record<B> && std::is_base_of_v<B, R>)
  Builder& Base(std::string name, std::string_view tags) {
    FieldDesc f;
    f.name = std::move(name);
    ParseTags(tags, f.tags);
    f.embedded = true;
    f.ops = std::make_shared<BaseOps<R, B>>();
    d_.fields.push_back(std::move(f));
    return *this;
  }

 private:
  RecordDesc& d_;
};

template <class R>
RecordDesc BuildRecord(std::string name, void (*describe)(Builder<R>&)) {
  RecordDesc d;
  d.typeName = std::move(name);
  Builder<R> b(d);
  describe(b);
  return d;
}

// Defines the description of record T (declared with OSTREL_RECORD). Use it
// in T's namespace with T's unqualified name.
#define OSTREL_DESCRIBE(T, b)                                                          \
  static void OstrelDescribe_##T(::ostrel::structure::Builder<T>& b);                 \
  const ::ostrel::structure::RecordDesc& DescribeRecord(const T*) {                   \
    static const ::ostrel::structure::RecordDesc d =                                  \
        ::ostrel::structure::BuildRecord<T>(#T, &OstrelDescribe_##T);                 \
    return d;                                                                          \
  }                                                                                    \
  static void OstrelDescribe_##T(::ostrel::structure::Builder<T>& b)

// --- codecs -------------------------------------------------------------

// A type that reads itself from text and writes itself as text.
template <class T>
concept TextType = requires(T& t, const T& ct, std::string_view s) {
  { t.SetFromText(s) } -> std::same_as<Error>;
  { ct.AsTextForm() } -> std::convertible_to<std::string>;
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
constexpr std::string_view IntegerName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

template <>
struct Codec<bool> {
  static constexpr std::string_view kKind = "bool";
  static constexpr bool kNullable = false;
  static std::string TypeName() { return "bool"; }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, bool& out) {
    return detail::DecodeBool(c, p, s, out);
  }
  static void Encode(bool v, const detail::EncodeCtx&, Json& out) { out = v; }
  static bool IsZero(bool v) { return !v; }
  static std::string KeyText(bool v) { return v ? "true" : "false"; }
};

template <Integer T>
struct Codec<T> {
  static constexpr std::string_view kKind = IntegerName<T>();
  static constexpr bool kNullable = false;
  static std::string TypeName() { return std::string(IntegerName<T>()); }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      Error e = detail::DecodeSigned(c, p, s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                     IntegerName<T>(), v);
      if (!e) out = static_cast<T>(v);
      return e;
    } else {
      std::uint64_t v = 0;
      Error e = detail::DecodeUnsigned(c, p, s, std::numeric_limits<T>::max(), IntegerName<T>(), v);
      if (!e) out = static_cast<T>(v);
      return e;
    }
  }
  static void Encode(T v, const detail::EncodeCtx&, Json& out) { out = v; }
  static bool IsZero(T v) { return v == 0; }
  static std::string KeyText(T v) { return std::to_string(v); }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Codec<T> {
  static constexpr std::string_view kKind = sizeof(T) == 4 ? "float32" : "float64";
  static constexpr bool kNullable = false;
  static std::string TypeName() { return std::string(kKind); }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, T& out) {
    double v = 0;
    Error e = detail::DecodeFloat(c, p, s, sizeof(T) == 4, kKind, v);
    if (!e) out = static_cast<T>(v);
    return e;
  }
  static void Encode(T v, const detail::EncodeCtx&, Json& out) {
    if (v != v || v - v != 0) out = nullptr;  // NaN or infinite
    else out = static_cast<double>(v);
  }
  static bool IsZero(T v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view kKind = "string";
  static constexpr bool kNullable = false;
  static std::string TypeName() { return "string"; }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, std::string& out) {
    return detail::DecodeString(c, p, s, out);
  }
  static void Encode(const std::string& v, const detail::EncodeCtx&, Json& out) { out = v; }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static std::string KeyText(const std::string& v) { return v; }
};

template <>
struct Codec<Value> {
  static constexpr std::string_view kKind = "interface";
  static constexpr bool kNullable = true;
  static std::string TypeName() { return "interface {}"; }
  static Error Decode(const detail::Ctx&, const std::string&, const Value& s, Value& out) {
    out = s;
    return {};
  }
  static void Encode(const Value& v, const detail::EncodeCtx&, Json& out) { out = ToJSON(v); }
  static bool IsZero(const Value& v) { return v.IsNull(); }
};

template <TextType T>
struct Codec<T> {
  static constexpr std::string_view kKind = "text";
  static constexpr bool kNullable = false;
  static std::string TypeName() {
    if constexpr (requires { T::kTypeName; }) return std::string(T::kTypeName);
    else return "text";
  }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, T& out) {
    std::string text;
    if (Error e = detail::DecodeScalarText(c, p, s, TypeName, text)) return e;
    T v = out;
    Error e = v.SetFromText(text);
    if (e) {
      // The YAML reader reports a type's own refusal as it is.
      if (c.Yaml()) return e;
      return Error::New("cannot parse '" + p + "' as " + TypeName() + ": " + e.Text());
    }
    out = std::move(v);
    return {};
  }
  static void Encode(const T& v, const detail::EncodeCtx&, Json& out) { out = std::string(v.AsTextForm()); }
  static bool IsZero(const T& v) {
    if constexpr (requires { v.IsZero(); }) return v.IsZero();
    else if constexpr (std::equality_comparable<T>) return v == T{};
    else return false;
  }
  static std::string KeyText(const T& v) { return std::string(v.AsTextForm()); }
};

template <>
struct Codec<boost::asio::ip::address> {
  static constexpr std::string_view kKind = "text";
  static constexpr bool kNullable = false;
  static std::string TypeName() { return "netip.Addr"; }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, boost::asio::ip::address& out);
  static void Encode(const boost::asio::ip::address& v, const detail::EncodeCtx&, Json& out) {
    out = v.to_string();
  }
  static bool IsZero(const boost::asio::ip::address&) { return false; }
};

template <Record T>
  requires(!TextType<T>)
struct Codec<T> {
  static constexpr std::string_view kKind = "struct";
  static constexpr bool kNullable = false;
  static std::string TypeName() { return DescribeRecord(static_cast<const T*>(nullptr)).typeName; }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, T& out) {
    return DecodeRecord(c, p, s, DescribeRecord(static_cast<const T*>(nullptr)), &out);
  }
  static void Encode(const T& v, const detail::EncodeCtx& e, Json& out) {
    EncodeRecord(DescribeRecord(static_cast<const T*>(nullptr)), &v, e, out);
  }
  static bool IsZero(const T&) { return false; }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kKind = "ptr";
  static constexpr bool kNullable = true;
  static std::string TypeName() { return "*" + Codec<T>::TypeName(); }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, std::optional<T>& out) {
    bool created = !out.has_value();
    if (created) out.emplace();
    Error e = DecodeInto(c, p, s, *out);
    return e;
  }
  static void Encode(const std::optional<T>& v, const detail::EncodeCtx& e, Json& out) {
    if (!v) out = nullptr;
    else Codec<T>::Encode(*v, e, out);
  }
  static bool IsZero(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view kKind = "slice";
  static constexpr bool kNullable = true;
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, std::vector<T>& out) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      if (s.IsString()) return detail::DecodeBase64(c, p, s, out);
    }
    if (!s.IsSeq()) {
      if (c.Yaml()) return detail::Unconvertible(c, p, TypeName(), s);
      return Error::New("'" + p + "' is not a slice");
    }
    const auto& items = s.AsSeq();
    std::vector<T> fresh;
    fresh.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      fresh.emplace_back();
      std::string ep = detail::IndexPath(p, i);
      if (items[i].IsNull()) {
        if (c.Weak() || c.Yaml() || Codec<T>::kKind == "slice" || Codec<T>::kKind == "map") continue;
        return Error::New("'" + ep + "' can not be null");
      }
      if (Error e = DecodeInto(c, ep, items[i], fresh.back())) return e;
    }
    out = std::move(fresh);
    return {};
  }
  static void Encode(const std::vector<T>& v, const detail::EncodeCtx& e, Json& out) {
    out = Json::array();
    for (const auto& x : v) {
      Json j;
      Codec<T>::Encode(x, e, j);
      out.push_back(std::move(j));
    }
  }
  static bool IsZero(const std::vector<T>& v) { return v.empty(); }
};

template <class K, class V>
struct Codec<std::map<K, V>> {
  static constexpr std::string_view kKind = "map";
  static constexpr bool kNullable = true;
  static std::string TypeName() { return "map[" + Codec<K>::TypeName() + "]" + Codec<V>::TypeName(); }
  static Error Decode(const detail::Ctx& c, const std::string& p, const Value& s, std::map<K, V>& out) {
    if (!s.IsMap()) return detail::ExpectedMap(c, p, s);
    std::vector<std::string> errs;
    for (const auto& entry : s.AsMap()) {
      std::string ep = detail::KeyPath(p, entry.key.ScalarText());
      K key{};
      if (Error e = DecodeInto(c, ep, entry.key, key)) {
        if (c.Yaml()) return e;
        errs.push_back(e.Text());
        continue;
      }
      if (entry.value.IsNull()) {
        if (c.Yaml()) {
          out.insert_or_assign(std::move(key), V{});
          continue;
        }
        errs.push_back("filed " + ep + " invalid");
        continue;
      }
      V val{};
      if (Error e = DecodeInto(c, ep, entry.value, val)) {
        if (c.Yaml()) return e;
        errs.push_back(e.Text());
        continue;
      }
      out.insert_or_assign(std::move(key), std::move(val));
    }
    return detail::JoinErrors(errs);
  }
  static void Encode(const std::map<K, V>& m, const detail::EncodeCtx& e, Json& out) {
    out = Json::object();
    for (const auto& [k, v] : m) {
      Json j;
      Codec<V>::Encode(v, e, j);
      out[Codec<K>::KeyText(k)] = std::move(j);
    }
  }
  static bool IsZero(const std::map<K, V>& m) { return m.empty(); }
};

// decode(path, source, target): a null source leaves the target as it is
// (the YAML reader clears lists, maps, optionals and values instead).
template <class T>
Error DecodeInto(const detail::Ctx& c, const std::string& path, const Value& src, T& out) {
  if (src.IsNull()) {
    if (c.Yaml() && Codec<T>::kNullable) out = T{};
    return {};
  }
  return Codec<T>::Decode(c, path, src, out);
}

// --- entry points -------------------------------------------------------

class Decoder {
 public:
  explicit Decoder(DecoderOptions opts) : opts_(std::move(opts)) {}
  const DecoderOptions& Options() const noexcept { return opts_; }

  // Fills out from src (for a record, a map of one configuration entry).
  // Fields that decoded stay filled even when the result is an error.
  template <class T>
  Error Decode(const Value& src, T& out) const {
    detail::Ctx c{opts_, detail::Mode::Options};
    return DecodeInto(c, std::string(), src, out);
  }

 private:
  DecoderOptions opts_;
};

inline Decoder NewDecoder(DecoderOptions opts) { return Decoder(std::move(opts)); }

const DecoderOptions& YamlOptions();

// Reads a YAML value over out: present keys replace fields, absent keys keep
// what out held, unknown keys are ignored. Keys match exactly by the "yaml"
// tags. The first error ends the read.
template <class T>
Error DecodeYAML(const Value& src, T& out) {
  detail::Ctx c{YamlOptions(), detail::Mode::Yaml};
  return DecodeInto(c, std::string(), src, out);
}

template <class T>
Error SetFromYAML(std::string_view text, T& out) {
  auto [v, e] = ParseYAML(text);
  if (e) return e;
  return DecodeYAML(v, out);
}

// The JSON form of v by the tags of `family` ("json" unless given).
template <class T>
Json AsJSON(const T& v, std::string_view family = "json") {
  Json out;
  Codec<T>::Encode(v, detail::EncodeCtx{family}, out);
  return out;
}

}  // namespace ostrel::structure
