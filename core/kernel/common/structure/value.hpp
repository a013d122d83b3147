// The generic value tree that configuration text is read into: null, boolean,
// integers, reals, texts, lists and insertion-ordered maps. Scalars read from
// YAML keep the text they were written as, and every node its position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::structure {

struct MapEntry;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Seq, Map };
  using Seq = std::vector<Value>;
  using Map = std::vector<MapEntry>;

  Value() noexcept : text_() {}
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();
  static Value Bool(bool b);
  static Value Int(std::int64_t i);
  static Value Uint(std::uint64_t u);
  static Value Float(double f);
  static Value String(std::string s);
  static Value MakeSeq(Seq items = {});
  // No default argument: MapEntry is not complete here.
  static Value MakeMap();
  static Value MakeMap(Map entries);

  Kind kind() const noexcept { return kind_; }
  bool IsNull() const noexcept { return kind_ == Kind::Null; }
  bool IsBool() const noexcept { return kind_ == Kind::Bool; }
  bool IsInt() const noexcept { return kind_ == Kind::Int; }
  bool IsUint() const noexcept { return kind_ == Kind::Uint; }
  bool IsFloat() const noexcept { return kind_ == Kind::Float; }
  bool IsString() const noexcept { return kind_ == Kind::String; }
  bool IsSeq() const noexcept { return kind_ == Kind::Seq; }
  bool IsMap() const noexcept { return kind_ == Kind::Map; }
  bool IsScalar() const noexcept { return kind_ != Kind::Seq && kind_ != Kind::Map; }

  bool AsBool() const noexcept { return b_; }
  std::int64_t AsInt() const noexcept { return i_; }
  std::uint64_t AsUint() const noexcept { return u_; }
  double AsFloat() const noexcept { return f_; }
  // The text of a string.
  const std::string& AsString() const noexcept { return HasText() ? text_ : EmptyText(); }

  // The text a scalar was written as in its source, when it came from one:
  // "0x1bb" for an integer written that way. Empty otherwise.
  const std::string& SourceText() const noexcept { return HasText() ? text_ : EmptyText(); }
  bool HasSourceText() const noexcept { return hasSource_; }
  // Containers keep no source text.
  void SetSourceText(std::string t) {
    if (!HasText()) return;
    text_ = std::move(t);
    hasSource_ = true;
  }
  // The scalar as text: the source text when there is one, else its natural
  // form ("true", "443", "1.5"); empty for null and containers.
  std::string ScalarText() const;

  // Of any other kind: an empty list or map, which writing to leaves this
  // value as it is.
  const Seq& AsSeq() const noexcept { return kind_ == Kind::Seq ? seq_ : EmptySeq(); }
  Seq& AsSeq() noexcept { return kind_ == Kind::Seq ? seq_ : ScratchSeq(); }
  const Map& AsMap() const noexcept { return kind_ == Kind::Map ? map_ : EmptyMap(); }
  Map& AsMap() noexcept { return kind_ == Kind::Map ? map_ : ScratchMap(); }

  // The value of a map entry whose key is a scalar with this text; null when
  // this is not a map or has no such key.
  const Value* Find(std::string_view key) const noexcept;
  Value* Find(std::string_view key) noexcept;
  // Replaces the value under key, or appends a new entry.
  void Set(std::string key, Value v);
  std::size_t Size() const noexcept;

  // Source position (1-based), 0 when unknown. Columns past 65535 read as
  // 65535: the tree holds one per node and stays small.
  int Line() const noexcept { return line_; }
  int Column() const noexcept { return column_; }
  void SetMark(int line, int column) noexcept {
    line_ = line;
    column_ = static_cast<std::uint16_t>(column < 0 ? 0 : column > 65535 ? 65535 : column);
  }

  // The name of the kind as the decoder's messages print it.
  std::string_view KindName() const noexcept;
  // The type name of this value as the decoder's messages print it.
  std::string_view TypeName() const noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  bool HasText() const noexcept { return kind_ != Kind::Seq && kind_ != Kind::Map; }
  static const std::string& EmptyText() noexcept;
  static const Seq& EmptySeq() noexcept;
  static const Map& EmptyMap() noexcept;
  static Seq& ScratchSeq() noexcept;
  static Map& ScratchMap() noexcept;
  // Makes this null, its body an empty text.
  void Reset() noexcept;
  void TakeBody(Value&& o) noexcept;
  void CopyBody(const Value& o);

  // A tree of a large document holds millions of these: the text and the
  // containers share one place, by the kind.
  Kind kind_ = Kind::Null;
  bool hasSource_ = false;
  std::uint16_t column_ = 0;
  int line_ = 0;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double f_ = 0;
  };
  union {
    std::string text_;  // scalars
    Seq seq_;
    Map map_;
  };
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// Conversions to and from JSON. Objects keep their key order; numbers become
// integers or reals as nlohmann stores them.
Value FromJSON(const nlohmann::ordered_json& j);
nlohmann::ordered_json ToJSON(const Value& v);

}  // namespace ostrel::structure
