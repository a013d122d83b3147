// The client's YAML writer against yaml-cpp's emitter on the same
// multi-megabyte configuration, in the same run.
#include <benchmark/benchmark.h>

#include <yaml-cpp/yaml.h>

#include "client/common/yaml.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Built on the first call and kept for the life of the program, so both benchmarks encode the same
// object. Each fetches it ahead of its timed loop, which keeps the building out of the figures.
const Json& BigConfig() {
  static const Json cfg = [] {
    Json c{{"mixed-port", 7890}, {"mode", "rule"}, {"ipv6", true}};
    Json proxies = Json::array(), names = Json::array(), rules = Json::array();
    for (int i = 0; i < 20000; ++i) {
      // The double quotes inside the name have to be escaped by Emit, which writes strings
      // double-quoted.
      std::string name = "香港 HK \"node\" " + std::to_string(i);
      names.push_back(name);
      proxies.push_back(Json{{"name", name},
                             {"type", "vmess"},
                             {"server", "node" + std::to_string(i) + ".example.com"},
                             {"port", 443},
                             {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                             {"alterId", 0},
                             {"tls", true},
                             {"ws-opts", Json{{"path", "/ws"}, {"headers", Json{{"Host", "cdn.example.com"}}}}}});
      rules.push_back("DOMAIN-SUFFIX,site" + std::to_string(i) + ".example,Proxy");
    }
    c["proxies"] = proxies;
    c["proxy-groups"] = Json::array({Json{{"name", "Proxy"}, {"type", "select"}, {"proxies", names}}});
    c["rules"] = rules;
    return c;
  }();
  return cfg;
}

// Walks the value depth first, and each container closes what it opened. The integer test must
// come before is_number, which is true for integers too: port 443 would otherwise go out through
// the double branch.
void Emit(YAML::Emitter& e, const Json& v) {
  if (v.is_object()) {
    e << YAML::BeginMap;
    for (const auto& [k, item] : v.items()) {
      e << YAML::Key << k << YAML::Value;
      Emit(e, item);
    }
    e << YAML::EndMap;
  } else if (v.is_array()) {
    e << YAML::BeginSeq;
    for (const auto& item : v) Emit(e, item);
    e << YAML::EndSeq;
  } else if (v.is_string()) {
    // Quoting keeps a string such as "true" or "443" from being read back as a boolean or a
    // number.
    e << YAML::DoubleQuoted << v.get<std::string>();
  } else if (v.is_boolean()) {
    e << v.get<bool>();
  } else if (v.is_number_integer()) {
    e << v.get<int64_t>();
  } else if (v.is_number()) {
    e << v.get<double>();
  } else {
    e << YAML::Null;
  }
}

void BM_ClientYaml(benchmark::State& state) {
  const Json& cfg = BigConfig();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = talvane::Yaml::Encode(cfg);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Every iteration encodes the same object, so the last size times the iteration count is the
  // total.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ClientYaml)->Unit(benchmark::kMillisecond);

void BM_YamlCppEmitter(benchmark::State& state) {
  const Json& cfg = BigConfig();
  size_t bytes = 0;
  for (auto _ : state) {
    // An emitter accumulates its output, so each iteration needs a new one; a reused one would
    // grow with every pass.
    YAML::Emitter e;
    e.SetIndent(2);
    Emit(e, cfg);
    bytes = e.size();
    benchmark::DoNotOptimize(e.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_YamlCppEmitter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
