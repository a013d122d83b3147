/*
 * Builds a proxy provider from its configuration entry and supplies the function that turns
 * provider content into proxies. ParseProxyProvider decodes the entry into a proxyProviderSchema,
 * compiles its override patterns, creates the health check and the parser, then chooses the
 * provider by type. NewProxiesParser checks filters and key once and keeps them in a ParserState
 * shared by the returned function; parseContent runs for each piece of content and only reads that
 * state. Overrides must be compiled before the parser receives them, because Apply passes over a
 * rule that has no compiled pattern.
 */
#include "core/kernel/adapter/provider/parser.hpp"

#include <set>

#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/common/convert/age.hpp"
#include "core/kernel/common/convert/converter.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/yaml.hpp"
#include "core/kernel/constant/enum.hpp"
#include "core/kernel/constant/path.hpp"

namespace ostrel::provider {

// The compiled member is not described here, so decoding leaves it null until
// overrideSchema::Compile fills it from Pattern.
OSTREL_DESCRIBE(overrideProxyNameSchema, f) {
  f.Field("Pattern", &overrideProxyNameSchema::Pattern, "provider:pattern");
  f.Field("Target", &overrideProxyNameSchema::Target, "provider:target");
}

// These members are optionals, so an absent key can be told from an explicit false or empty value.
OSTREL_DESCRIBE(overrideSchema, f) {
  f.Field("TFO", &overrideSchema::TFO, "provider:tfo,omitempty");
  f.Field("MPTcp", &overrideSchema::MPTcp, "provider:mptcp,omitempty");
  f.Field("UDP", &overrideSchema::UDP, "provider:udp,omitempty");
  f.Field("UDPOverTCP", &overrideSchema::UDPOverTCP, "provider:udp-over-tcp,omitempty");
  f.Field("Up", &overrideSchema::Up, "provider:up,omitempty");
  f.Field("Down", &overrideSchema::Down, "provider:down,omitempty");
  f.Field("DialerProxy", &overrideSchema::DialerProxy, "provider:dialer-proxy,omitempty");
  f.Field("SkipCertVerify", &overrideSchema::SkipCertVerify, "provider:skip-cert-verify,omitempty");
  f.Field("Interface", &overrideSchema::Interface, "provider:interface-name,omitempty");
  f.Field("RoutingMark", &overrideSchema::RoutingMark, "provider:routing-mark,omitempty");
  f.Field("IPVersion", &overrideSchema::IPVersion, "provider:ip-version,omitempty");
  f.Field("AdditionalPrefix", &overrideSchema::AdditionalPrefix, "provider:additional-prefix,omitempty");
  f.Field("AdditionalSuffix", &overrideSchema::AdditionalSuffix, "provider:additional-suffix,omitempty");
  f.Field("ProxyName", &overrideSchema::ProxyName, "provider:proxy-name,omitempty");
}

// An interval of 0 counts as not given; ParseProxyProvider replaces it when the check is enabled.
OSTREL_DESCRIBE(healthCheckSchema, f) {
  f.Field("Enable", &healthCheckSchema::Enable, "provider:enable");
  f.Field("URL", &healthCheckSchema::URL, "provider:url,omitempty");
  f.Field("Interval", &healthCheckSchema::Interval, "provider:interval,omitempty");
  f.Field("TestTimeout", &healthCheckSchema::TestTimeout, "provider:timeout,omitempty");
  f.Field("Lazy", &healthCheckSchema::Lazy, "provider:lazy,omitempty");
  f.Field("ExpectedStatus", &healthCheckSchema::ExpectedStatus, "provider:expected-status,omitempty");
}

// Which keys matter depends on type: url, proxy, header and size-limit are used for http, path and
// interval for file and http, while payload, filters and override reach all three types.
OSTREL_DESCRIBE(proxyProviderSchema, f) {
  f.Field("Type", &proxyProviderSchema::Type, "provider:type");
  f.Field("Path", &proxyProviderSchema::Path, "provider:path,omitempty");
  f.Field("URL", &proxyProviderSchema::URL, "provider:url,omitempty");
  f.Field("Proxy", &proxyProviderSchema::Proxy, "provider:proxy,omitempty");
  f.Field("Interval", &proxyProviderSchema::Interval, "provider:interval,omitempty");
  f.Field("Filter", &proxyProviderSchema::Filter, "provider:filter,omitempty");
  f.Field("ExcludeFilter", &proxyProviderSchema::ExcludeFilter, "provider:exclude-filter,omitempty");
  f.Field("ExcludeType", &proxyProviderSchema::ExcludeType, "provider:exclude-type,omitempty");
  f.Field("DialerProxy", &proxyProviderSchema::DialerProxy, "provider:dialer-proxy,omitempty");
  f.Field("SizeLimit", &proxyProviderSchema::SizeLimit, "provider:size-limit,omitempty");
  f.Field("Payload", &proxyProviderSchema::Payload, "provider:payload,omitempty");
  f.Field("AgeSecretKey", &proxyProviderSchema::AgeSecretKey, "provider:age-secret-key,omitempty");
  f.Field("HealthCheck", &proxyProviderSchema::HealthCheck, "provider:health-check,omitempty");
  f.Field("Override", &proxyProviderSchema::Override, "provider:override,omitempty");
  f.Field("Header", &proxyProviderSchema::Header, "provider:header,omitempty");
}

// The function-local static is built on the first call and shared afterwards, so the error wrapped
// by ParseProxyProvider refers to one instance.
const Error& ErrUnsupportVehicleType() {
  static const Error e = Error::New("unsupport vehicle type");
  return e;
}

// Stops at the first bad pattern, leaving the later rules uncompiled, so the schema must not be
// used after an error.
Error overrideSchema::Compile() {
  if (!ProxyName) return {};
  for (auto& rule : *ProxyName) {
    auto [re, err] = outboundgroup::NameRegexp::Compile(rule.Pattern);
    if (err) return err;
    rule.compiled = std::move(re);
  }
  return {};
}

// Edits the entry in place. A failed name replacement returns after the plain fields are already
// written, so the caller has to discard the entry; parseContent passes a copy for that reason.
Error overrideSchema::Apply(structure::Value& entry) const {
  using structure::Value;
  // The test asks whether the option was given, not what it holds: an override of false still
  // replaces a true in the entry.
  if (TFO) entry.Set("tfo", Value::Bool(*TFO));
  if (MPTcp) entry.Set("mptcp", Value::Bool(*MPTcp));
  if (UDP) entry.Set("udp", Value::Bool(*UDP));
  if (UDPOverTCP) entry.Set("udp-over-tcp", Value::Bool(*UDPOverTCP));
  if (Up) entry.Set("up", Value::String(*Up));
  if (Down) entry.Set("down", Value::String(*Down));
  if (DialerProxy) entry.Set("dialer-proxy", Value::String(*DialerProxy));
  if (SkipCertVerify) entry.Set("skip-cert-verify", Value::Bool(*SkipCertVerify));
  if (Interface) entry.Set("interface-name", Value::String(*Interface));
  if (RoutingMark) entry.Set("routing-mark", Value::Int(*RoutingMark));
  if (IPVersion) entry.Set("ip-version", Value::String(*IPVersion));

  const Value* nameValue = entry.Find("name");
  // Without a string name there is nothing to rename, and the fields written above stay.
  if (!nameValue || !nameValue->IsString()) return {};
  std::string name = nameValue->AsString();
  if (ProxyName) {
    // Rules run in list order, each on the result of the one before. With rules A to B and B to C,
    // the name "A1" becomes "B1" and then "C1".
    for (const auto& rule : *ProxyName) {
      if (!rule.compiled) continue;
      auto [replaced, err] = rule.compiled->ReplaceAllString(name, rule.Target);
      if (err) return Errorf("proxy name replace error: %w", err);
      name = std::move(replaced);
    }
  }
  // Prefix and suffix come after the replacements, so the patterns never see them: "C1" with
  // prefix "x-" and suffix "-y" ends as "x-C1-y".
  if (AdditionalPrefix) name = *AdditionalPrefix + name;
  if (AdditionalSuffix) name += *AdditionalSuffix;
  entry.Set("name", Value::String(std::move(name)));
  return {};
}

namespace {

// Settings of one parser, filled by NewProxiesParser and not changed once the parser is handed
// out.
struct ParserState {
  std::string providerName;
  constant::TunnelPtr tunnel;
  std::vector<std::string> excludeTypes;
  bool hasExcludeType = false;
  std::vector<outboundgroup::RegexpPtr> excludeFilterRegs;
  std::vector<outboundgroup::RegexpPtr> filterRegs;
  // Set when the filter text is empty; parseContent then skips the match but still loops over
  // filterRegs.
  bool filterEmpty = true;
  std::string dialerProxy;
  std::optional<overrideSchema> override_;
  std::vector<std::string> ageKeys;
};

// Decrypts, reads the entry list, then filters, overrides and builds the proxies. The result is
// all or nothing: one selected entry that fails makes the whole content fail.
errors::Result<ProxyList> parseContent(const ParserState& st, const std::string& raw) {
  auto [plain, derr] = age::DecryptBytes(raw, st.ageKeys);
  if (derr) return {{}, Errorf("decrypt config error: %w", derr)};

  auto [doc, yamlErr] = structure::ParseYAML(plain);
  std::vector<structure::Value> entries;
  bool haveList = false;
  // A scalar or a list at the top level is turned into an error on purpose, since plain text such
  // as share links can be valid YAML; the error leads to the converter below.
  if (!yamlErr && !doc.IsMap() && !doc.IsNull())
    yamlErr = Errorf("yaml: cannot unmarshal %s into the proxy schema", doc.KindName());
  if (!yamlErr) {
    if (const auto* list = doc.IsMap() ? doc.Find("proxies") : nullptr) {
      if (list->IsSeq()) {
        entries = list->AsSeq();
        haveList = true;
      } else if (!list->IsNull()) {
        // A null list is not an error here; it leaves haveList false and ends in the missing-field
        // message.
        yamlErr = Errorf("yaml: cannot unmarshal %s into the proxies list", list->KindName());
      }
    }
  }
  // Share links are tried only after a YAML error. A proper map without proxies does not come here
  // and fails below. If both readings fail, both errors are reported.
  if (yamlErr) {
    auto [converted, cerr] = convert::ConvertsV2Ray(plain);
    if (cerr) return {{}, Errorf("%w, %w", yamlErr, cerr)};
    entries = std::move(converted);
    haveList = true;
  }
  if (!haveList) return {{}, Error::New("file must have a `proxies` field")};

  ProxyList out;
  std::set<std::string> taken;
  // The patterns form the outer loop, so the output follows filter order first and content order
  // second. Entries US1, HK1, US2 with the patterns HK and US come out as HK1, US1, US2.
  for (const auto& re : st.filterRegs) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const structure::Value& entry = entries[i];
      if (!entry.IsMap()) continue;
      if (st.hasExcludeType) {
        const auto* t = entry.Find("type");
        // With a type exclusion set, an entry whose type is missing or not a string is dropped as
        // well, since it cannot be compared.
        if (!t || !t->IsString()) continue;
        const std::string type = constant::ToLower(t->AsString());
        bool excluded = false;
        for (const auto& ex : st.excludeTypes)
          if (constant::ToLower(ex) == type) excluded = true;
        if (excluded) continue;
      }
      const auto* n = entry.Find("name");
      if (!n || !n->IsString()) continue;
      const std::string& name = n->AsString();
      if (outboundgroup::MatchAny(st.excludeFilterRegs, name)) continue;
      if (!st.filterEmpty && !re->MatchString(name)) continue;
      // Keeps an entry that matches several patterns from being added twice. It also drops later
      // entries that repeat a name, and it compares names as they were before any override.
      if (taken.contains(name)) continue;

      // Work on a copy: later patterns visit the same entries again and must see the original
      // fields.
      structure::Value copy = entry;
      // Written before the override, so a dialer-proxy given in the override wins over this one.
      if (!st.dialerProxy.empty()) copy.Set("dialer-proxy", structure::Value::String(st.dialerProxy));
      if (st.override_) {
        // The number in the message is the entry's zero-based position in the content, not in the
        // filtered output.
        if (Error e = st.override_->Apply(copy)) return {{}, Errorf("proxy %d override error: %w", i, e)};
      }
      auto [proxy, perr] = adapter::ParseProxy(
          copy, {adapter::WithTunnelForAPI(st.tunnel), adapter::WithProviderName(st.providerName)});
      if (perr) return {{}, Errorf("proxy %d error: %w", i, perr)};
      taken.insert(name);
      out.push_back(std::move(proxy));
    }
  }
  // An empty result is an error, with a message that depends on whether a filter could have caused
  // it.
  if (out.empty()) {
    if (!st.filterEmpty) return {{}, Error::New("doesn't match any proxy, please check your filter")};
    return {{}, Error::New("file doesn't have any proxy")};
  }
  return {std::move(out), {}};
}

}  // namespace

// Compiles the patterns and checks the key up front, so a bad setting is reported when the
// provider is built and not when content arrives.
errors::Result<ProxiesParser> NewProxiesParser(std::string providerName, constant::TunnelPtr tunnel,
                                                 const std::string& filter, const std::string& excludeFilter,
                                                 const std::string& excludeType, std::string dialerProxy,
                                                 std::optional<overrideSchema> override_,
                                                 const std::string& ageSecretKey) {
  auto st = std::make_shared<ParserState>();
  st->providerName = std::move(providerName);
  st->tunnel = std::move(tunnel);
  if (!excludeType.empty()) {
    st->excludeTypes = outboundgroup::Split(excludeType, '|');
    st->hasExcludeType = true;
  }
  auto [excludeRegs, eerr] = outboundgroup::CompilePatterns(excludeFilter, '`');
  if (eerr) return {nullptr, Errorf("invalid excludeFilter regex: %w", eerr)};
  st->excludeFilterRegs = std::move(excludeRegs);
  st->filterEmpty = filter.empty();
  for (const auto& piece : outboundgroup::Split(filter, '`')) {
    auto [re, err] = outboundgroup::NameRegexp::Compile(piece);
    if (err) return {nullptr, Errorf("invalid filter regex: %w", err)};
    st->filterRegs.push_back(std::move(re));
  }
  if (!ageSecretKey.empty()) {
    // Parsed only to check the key; the text itself is stored, because age::DecryptBytes is given
    // the keys as strings.
    auto [ids, err] = age::parseIdentities(ageSecretKey);
    if (err) return {nullptr, Errorf("invalid age-secret-key: %w", err)};
    st->ageKeys.push_back(ageSecretKey);
  }
  st->dialerProxy = std::move(dialerProxy);
  st->override_ = std::move(override_);
  // The lambda holds the state by shared pointer, so copies of the parser share one ParserState
  // and keep it alive.
  ProxiesParser parser = [st](const std::string& content) { return parseContent(*st, content); };
  return {std::move(parser), {}};
}

// Returns the first error met, with a null provider. The provider is built but not started: the
// loop and the first fetch wait for InitialAsync.
errors::Result<ProxyProviderBasePtr> ParseProxyProvider(const std::string& name, const structure::Value& entry,
                                                          constant::TunnelPtr tunnel) {
  static const structure::Decoder decoder(structure::DecoderOptions{"provider", true, nullptr});
  proxyProviderSchema schema;
  if (Error e = decoder.Decode(entry, schema)) return {nullptr, e};
  if (schema.Override) {
    if (Error e = schema.Override->Compile()) return {nullptr, e};
  }

  auto [ranges, rerr] = utils::NewUnsignedRanges<std::uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (rerr) return {nullptr, rerr};

  std::int64_t hcInterval = 0;
  // A disabled check gets interval 0; an enabled one without an interval gets 300 seconds, and an
  // explicit 60 stays 60.
  if (schema.HealthCheck.Enable) hcInterval = schema.HealthCheck.Interval == 0 ? 300 : schema.HealthCheck.Interval;
  // Starts without proxies; the provider constructors below and later updates supply them through
  // setProxies.
  auto hc = NewHealthCheck({}, schema.HealthCheck.URL, static_cast<std::uint32_t>(schema.HealthCheck.TestTimeout),
                           static_cast<std::uint32_t>(hcInterval), schema.HealthCheck.Lazy, ranges);

  auto [parser, perr] = NewProxiesParser(name, tunnel, schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                         schema.DialerProxy, schema.Override, schema.AgeSecretKey);
  if (perr) return {nullptr, perr};

  const auto interval = static_cast<std::uint32_t>(schema.Interval);
  auto& paths = constant::KernelPaths();
  if (schema.Type == "file" || schema.Type == "http") {
    constant::provider::VehiclePtr vehicle;
    if (schema.Type == "file") {
      std::string path = paths.Resolve(schema.Path);
      if (!paths.IsSafePath(path)) return {nullptr, paths.NotSafe(path)};
      vehicle = resource::NewFileVehicle(path);
    } else {
      // The path derived from the URL is the default for http; a configured path replaces it and
      // has to pass the path check first.
      std::string path = paths.GetPathByHash("proxies", schema.URL);
      if (!schema.Path.empty()) {
        path = paths.Resolve(schema.Path);
        if (!paths.IsSafePath(path)) return {nullptr, paths.NotSafe(path)};
      }
      const http::Header* header = schema.Header.empty() ? nullptr : &schema.Header;
      vehicle = resource::NewHTTPVehicle(schema.URL, path, schema.Proxy, header, std::chrono::seconds(20),
                                         schema.SizeLimit);
    }
    auto [pd, err] = NewProxySetProvider(name, interval, schema.Payload, parser, vehicle, hc);
    if (err) return {nullptr, err};
    // TakeOver compares the sources of two providers to decide whether loaded content can be
    // carried over.
    pd->SetSource(entry);
    return {pd, {}};
  }
  // Inline providers have no vehicle: the payload is their sole source of proxies, and the
  // interval is not used.
  if (schema.Type == "inline") {
    auto [pd, err] = NewInlineProvider(name, schema.Payload, parser, hc);
    if (err) return {nullptr, err};
    return {pd, {}};
  }
  // Reached only after health check and parser were built, so a bad filter is reported before an
  // unknown type.
  return {nullptr, Errorf("%w: %s", ErrUnsupportVehicleType(), schema.Type)};
}

}  // namespace ostrel::provider
