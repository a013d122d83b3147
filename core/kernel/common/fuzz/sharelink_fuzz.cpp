// Fuzz entry point of the subscription converter: a subscription's text comes
// from its server. Whatever it holds, the conversion ends with entries or the
// format error, every entry is a map with a name and a type, and the text in
// Base64 converts to the same names and types as the text itself.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/convert/converter.hpp"

namespace sharelink_fuzz {

using ostrel::structure::Value;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "sharelink fuzz: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Names and types in order: the parts of an entry that no random value fills.
std::vector<std::string> Shape(const std::vector<Value>& entries) {
  std::vector<std::string> out;
  for (const Value& e : entries) {
    Check(e.IsMap(), "an entry is not a map");
    const Value* name = e.Find("name");
    const Value* type = e.Find("type");
    Check(name != nullptr && name->IsString(), "an entry has no name");
    Check(type != nullptr && type->IsString() && !type->AsString().empty(), "an entry has no type");
    out.push_back(type->AsString() + "\n" + name->AsString());
  }
  return out;
}

}  // namespace sharelink_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [entries, err] = ostrel::convert::ConvertsV2Ray(text);
  if (err) {
    sharelink_fuzz::Check(entries.empty(), "a failed conversion returned entries");
    sharelink_fuzz::Check(err.Text() == "convert v2ray subscribe error: format invalid", "an unexpected conversion error");
  } else {
    sharelink_fuzz::Check(!entries.empty(), "a conversion without entries did not fail");
  }
  const std::vector<std::string> shape = sharelink_fuzz::Shape(entries);
  // A text with a colon is in neither Base64 alphabet, so it is converted as
  // it stands.
  if (text.find(':') == std::string_view::npos) return 0;
  auto [again, againErr] = ostrel::convert::ConvertsV2Ray(sharelink_fuzz::Base64(text));
  sharelink_fuzz::Check(againErr.IsNil() == err.IsNil(), "the Base64 form converted otherwise");
  sharelink_fuzz::Check(sharelink_fuzz::Shape(again) == shape, "the Base64 form gave other names or types");
  return 0;
}
