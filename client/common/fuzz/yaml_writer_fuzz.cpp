// Fuzz entry point of the client's YAML writer, which writes the core's
// configuration (proxy names, passwords and rules come from the
// subscription): any JSON document, written and read back by yaml-cpp as
// the core reads it (quoted scalars are texts, plain ones resolve to YAML
// core types), is the same document.
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/common/tests/yaml_as_core_reads.hpp"
#include "client/common/yaml.hpp"

namespace yaml_writer_fuzz {

using Json = nlohmann::ordered_json;

// Numbers compare by value: an unsigned or a float the writer gives as an
// integer reads back as one.
bool Same(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!Same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !Same(i.value(), j.value())) return false;
    return true;
  }
  return a == b;
}

}  // namespace yaml_writer_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using yaml_writer_fuzz::Json;
  Json doc = Json::parse(data, data + size, nullptr, false);
  // Only maps and lists are written as configurations; NaN has no JSON form.
  if (doc.is_discarded() || !(doc.is_object() || doc.is_array()) || doc.empty()) return 0;
  const std::string yaml = talvane::Yaml::Encode(doc);
  Json back;
  try {
    back = talvane::testing::YamlAsCoreReads(YAML::Load(yaml));
  } catch (const YAML::Exception& e) {
    std::fprintf(stderr, "yaml writer fuzz: the written YAML does not read: %s\n%s\n", e.what(), yaml.c_str());
    std::abort();
  }
  if (!yaml_writer_fuzz::Same(doc, back)) {
    std::fprintf(stderr, "yaml writer fuzz: the document read back differs\n%s\n%s\n", doc.dump().c_str(), yaml.c_str());
    std::abort();
  }
  return 0;
}
