// Fuzz entry point of the rule-set contents, which rule providers download:
// the first byte picks the behaviour (domain, ipcidr, classical) and the
// format (YAML, text, qtb, or the inside of a qtb file: a count byte and the
// stored set, which the entry compresses into a qtb file, so that the set's
// reader is reached past the compression); the rest is the content. Nothing may crash or
// ask for more memory than the content can fill; a parse fills its store,
// whose count is never negative, and the store answers matches. Contents
// that name GEO or ASN rules are left out: those rules load database files,
// which may be downloaded.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/rules/parser.hpp"
#include "core/kernel/rules/provider/strategy.hpp"

namespace ruleset_fuzz {

using namespace ostrel;
using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "rule-set fuzz: %s\n", what);
    std::abort();
  }
}

bool NamesDatabases(std::string_view s) {
  std::string upper(s);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("GEO") != std::string::npos || upper.find("ASN") != std::string::npos;
}

void Probe(const rules::provider::RuleStrategy& store) {
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [] {};
  helper.FindProcess = [] {};
  helper.CheckPassRule = [](std::string_view) { return false; };
  struct Target {
    const char* host;
    const char* ip;
    std::uint16_t port;
  };
  for (const Target& t : {Target{"example.com", "", 443}, Target{"www.example.com", "93.184.216.34", 80},
                          Target{"", "10.1.2.3", 53}, Target{"", "2001:db8::1", 8080}, Target{"a.b.c.d", "::ffff:1.2.3.4", 0}}) {
    constant::Metadata m;
    m.NetWork = constant::NetWork::TCP;
    m.Host = t.host;
    if (*t.ip) m.DstIP = boost::asio::ip::make_address(t.ip);
    m.DstPort = t.port;
    (void)store.Match(m, helper);
  }
}

}  // namespace ruleset_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Behavior = ostrel::constant::provider::RuleBehavior;
  using Format = ostrel::constant::provider::RuleFormat;
  namespace provider = ostrel::rules::provider;
  if (size < 1) return 0;
  const Behavior behavior = static_cast<Behavior::E>(data[0] % 3);
  const int pick = data[0] / 3 % 4;
  const Format format =
      pick == 3 ? Format::QtbRule
                : static_cast<Format::E>(pick);
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string built;
  if (pick == 3) {
    if (content.empty()) return 0;
    const auto count = static_cast<std::int64_t>(static_cast<std::uint8_t>(content[0]));
    built = provider::WriteQtb(behavior, count, content.substr(1), {}, 1);
    content = built;
  }
  if (behavior == Behavior::Classical && ruleset_fuzz::NamesDatabases(content)) return 0;
  provider::RuleStrategyPtr store = provider::NewStrategy(behavior, ostrel::rules::ParseRule);
  ruleset_fuzz::Check(store != nullptr, "no store for a known behaviour");
  (void)provider::ParseContent(content, format, *store);
  ruleset_fuzz::Check(store->Count() >= 0, "a negative count");
  ruleset_fuzz::Probe(*store);
  return 0;
}
