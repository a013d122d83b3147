// Helpers shared by the share-link readers (converter.cpp, v.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/kernel/common/convert/converter.hpp"
#include "core/kernel/common/convert/url.hpp"
#include "core/kernel/common/structure/value.hpp"

namespace ostrel::convert::detail {

using structure::Value;

inline Value S(std::string s) { return Value::String(std::move(s)); }
inline Value B(bool b) { return Value::Bool(b); }
inline Value I(std::int64_t i) { return Value::Int(i); }
Value List(const std::vector<std::string>& items);
inline Value Map() { return Value::MakeMap(); }

// The query of one link: q(k), list(k) and bool(k).
class Params {
 public:
  explicit Params(QueryValues v) : v_(std::move(v)) {}
  std::string q(std::string_view k) const { return v_.Get(k); }
  std::vector<std::string> all(std::string_view k) const { return v_.All(k); }
  // q(k) cut at every ","; callers set the key only when q(k) is not empty.
  std::vector<std::string> list(std::string_view k) const;
  bool boolean(std::string_view k) const;
  // Sets key to list(k) when q(k) is not empty.
  void SetList(Value& entry, std::string key, std::string_view k) const;

 private:
  QueryValues v_;
};

std::string Lower(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
bool EndsWith(std::string_view s, std::string_view suffix);
// A decimal integer the way strconv.Atoi-style parsers read it (optional
// sign); err holds the parser's message.
bool Atoi(std::string_view s, std::int64_t& out, std::string& err);

// JSON to value tree; every number becomes a 64-bit floating-point value.
Value FromJSONFloat(const nlohmann::json& j);

// The line with everything after "://" masked by asterisks.
std::string MaskLine(std::string_view scheme, std::string_view rest);

Error handleVShareLink(NameRegistry& registry, const URL& link, std::string_view scheme, Value& entry);
void parseXHTTPExtra(const nlohmann::json& extra, Value& options);

// The VLESS and VMess lines; append to out or skip.
void ConvertVless(NameRegistry& names, std::string_view line, std::vector<Value>& out);
void ConvertVmess(NameRegistry& names, std::string_view line, std::string_view rest, std::vector<Value>& out);

}  // namespace ostrel::convert::detail
