// Small stand-ins for the constructors the configuration parser calls: each
// makes an object that only remembers what it was made from, so tests (and
// the parse benchmark) can see what the parser asked for.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/config/services.hpp"
#include "core/kernel/constant/tests/untested_proxy.hpp"

namespace ostrel::config::fakes {

using constant::AdapterType;
using constant::RuleType;
using structure::Value;

// Gives an empty string when the key is absent and also when its value is a list or a mapping, so
// the slots below report "missing name" or "missing type" for all of these alike. ScalarText is
// reached only after IsScalar has said yes.
inline std::string Text(const Value& mapping, std::string_view key) {
  const Value* v = mapping.Find(key);
  return v && v->IsScalar() ? v->ScalarText() : std::string();
}

// A missing key and a value that is no list both give an empty vector: "proxies: P1" names no
// member, while "proxies: [P1]" names one. The items themselves are not checked for being scalars,
// so tests should list plain names.
inline std::vector<std::string> Texts(const Value& mapping, std::string_view key) {
  std::vector<std::string> out;
  if (const Value* v = mapping.Find(key); v && v->IsSeq())
    for (const auto& item : v->AsSeq()) out.push_back(item.ScalarText());
  return out;
}

// An outbound that keeps its name, type, dialer name and member names and can never carry traffic:
// both ways of opening a connection end in an error. The same class plays single proxies,
// built-ins and groups; type_ tells them apart.
class Adapter : public constant::ProxyAdapter {
 public:
  Adapter(std::string name, AdapterType type, std::string dialer = {}, std::vector<std::string> members = {})
      : name_(std::move(name)), type_(type), dialer_(std::move(dialer)), members_(std::move(members)) {}

  std::string Addr() const override { return {}; }
  Error Close() override { return {}; }
  // The failure travels inside the result, as nothing is thrown. The error has to be set before
  // co_return hands the result over, or the caller would see a dial without an error and without a
  // connection.
  Task<constant::DialResult> DialContext(ContextPtr, constant::MetadataPtr) override {
    constant::DialResult r;
    r.err() = Error::New("fake outbound");
    co_return r;
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr, constant::MetadataPtr) override {
    constant::ListenPacketResult r;
    r.err() = Error::New("fake outbound");
    co_return r;
  }
  errors::Result<std::string> AsJSON() const override { return {"{}", {}}; }
  std::string Name() const override { return name_; }
  // DialerProxy is filled from the text given at construction; the other fields keep their
  // defaults. This is the way to read back the "dialer-proxy" key that ParseProxy and
  // ParseProxyGroup pass in.
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo info;
    info.DialerProxy = dialer_;
    return info;
  }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  // Null even for an adapter that plays a group: members are kept as names, so there is no chosen
  // proxy to hand out.
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  // Names as written in the group's "proxies" list. Stays empty for single proxies and for what
  // NewSelector makes, which gets its content through providers instead.
  const std::vector<std::string>& Members() const { return members_; }
  // The providers a selector was made over.
  std::vector<constant::provider::ProxyProviderPtr> providers;
  // Null unless the NewSelector slot made this adapter.
  constant::ProxyPtr fallback;

 private:
  std::string name_;
  AdapterType type_;
  std::string dialer_;
  std::vector<std::string> members_;
};

// Joins a fake outbound to the full proxy interface: the calls an adapter can answer go to
// adapter_, and what is not overridden here is left to UntestedProxy. The adapter must not be
// null, since each forwarding call uses it unchecked.
class Proxy : public ostrel::testing::UntestedProxy {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

  std::string Addr() const override { return adapter_->Addr(); }
  Error Close() override { return adapter_->Close(); }
  Task<constant::DialResult> DialContext(ContextPtr ctx, constant::MetadataPtr m) override {
    return adapter_->DialContext(std::move(ctx), std::move(m));
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  errors::Result<std::string> AsJSON() const override { return adapter_->AsJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }
  // Hands out the shared adapter itself, so a test can cast it down to the fake Adapter and read
  // Members, providers and fallback.
  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }

 private:
  constant::ProxyAdapterPtr adapter_;
};

// Makes the adapter and its wrapper in one step for the built-ins and for ParseProxy. Groups don't
// come through here, because their slots give out a bare adapter.
inline constant::ProxyPtr NewProxy(std::string name, AdapterType type, std::string dialer = {}) {
  return std::make_shared<Proxy>(std::make_shared<Adapter>(std::move(name), type, std::move(dialer)));
}

// A provider whose proxies are fixed when it is made: updating and health checks do nothing and
// report success. The interface has the same name as this class, so the base must be spelled with
// its namespace.
class ProxyProvider : public constant::provider::ProxyProvider {
 public:
  ProxyProvider(std::string name, constant::provider::VehicleType vt, std::vector<constant::ProxyPtr> proxies = {})
      : name_(std::move(name)), vt_(vt), proxies_(std::move(proxies)) {}
  Error Initial() override { return {}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Error Update() override { return {}; }
  constant::provider::VehicleType VehicleType() const override { return vt_; }
  std::int64_t Count() const override { return static_cast<std::int64_t>(proxies_.size()); }
  void HealthCheck() override {}
  std::string HealthCheckURL() const override { return {}; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<std::uint16_t>, std::string, std::uint32_t) override {}
  void Touch() override {}
  // The list cannot change after construction, so a constant version is consistent with it.
  std::uint32_t Version() const override { return 0; }

 private:
  std::string name_;
  constant::provider::VehicleType vt_;
  std::vector<constant::ProxyPtr> proxies_;
};

// A rule provider that holds no rules and matches nothing. Its behavior is the part that matters,
// since parseIPCIDR and parseDomain accept or refuse a rule set by it.
class RuleProvider : public constant::provider::RuleProvider {
 public:
  RuleProvider(std::string name, constant::provider::RuleBehavior b) : name_(std::move(name)), behavior_(b) {}
  Error Initial() override { return {}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  Error Update() override { return {}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::File; }
  constant::provider::RuleBehavior Behavior() const override { return behavior_; }
  std::int64_t Count() const override { return 0; }
  bool Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return false; }
  std::shared_ptr<void> Strategy() const override { return nullptr; }

 private:
  std::string name_;
  constant::provider::RuleBehavior behavior_;
};

// Keeps the parts a rule line was split into, for tests to compare. Match gives a default result
// whatever the metadata, so rules made here cannot be used to test routing.
class Rule : public constant::Rule {
 public:
  Rule(constant::RuleType type, std::string payload, std::string target, std::vector<std::string> providers = {},
       SubRuleMapPtr subRules = nullptr)
      : type_(type),
        payload_(std::move(payload)),
        target_(std::move(target)),
        providers_(std::move(providers)),
        subRules_(subRules) {}
  std::string Adapter() const override { return target_; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return {}; }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return providers_; }
  constant::RuleType RuleType() const override { return type_; }
  // A SUB-RULE rule looks its list up when it matches; it must not keep the
  // map alive.
  std::weak_ptr<const SubRuleMap> SubRules() const { return subRules_; }

 private:
  constant::RuleType type_;
  std::string payload_;
  std::string target_;
  std::vector<std::string> providers_;
  // Must be locked before use. The lock gives null when the owner of the map has let go of it, and
  // also for a rule that was made without a map.
  std::weak_ptr<const SubRuleMap> subRules_;
};

// Puts the wrapper interface around a rule and forwards what describes the rule. The statistics
// are constants, and SetDisabled drops its argument: after SetDisabled(true), IsDisabled still
// says false. The inner rule must not be null.
class RuleWrapper : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr inner) : inner_(std::move(inner)) {}
  std::string Adapter() const override { return inner_->Adapter(); }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override {
    return inner_->Match(m, h);
  }
  std::string Payload() const override { return inner_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return inner_->ProviderNames(); }
  constant::RuleType RuleType() const override { return inner_->RuleType(); }
  std::chrono::system_clock::time_point HitAt() const override { return {}; }
  std::uint64_t HitCount() const override { return 0; }
  bool IsDisabled() const override { return false; }
  std::chrono::system_clock::time_point MissAt() const override { return {}; }
  std::uint64_t MissCount() const override { return 0; }
  void SetDisabled(bool) override {}
  // Gives back the very pointer that was wrapped, so a test can reach the fake Rule and its
  // SubRules.
  constant::RulePtr Unwrap() const override { return inner_; }

 private:
  constant::RulePtr inner_;
};

// Listen reports success without opening a socket, so tests can make listeners freely without
// ports colliding. Config is null and must not be dereferenced.
class Listener : public constant::InboundListener {
 public:
  explicit Listener(std::string name) : name_(std::move(name)) {}
  std::string Address() const override { return {}; }
  void Close() override {}
  constant::InboundConfigPtr Config() const override { return nullptr; }
  Error Listen(constant::TunnelPtr) override { return {}; }
  std::string Name() const override { return name_; }
  std::string RawAddress() const override { return {}; }

 private:
  std::string name_;
};

// A matcher that only says what it stands for ("geoip:cn", "rule-set:ads").
class Matcher : public constant::IpMatcher, public constant::DomainMatcher {
 public:
  // Parameter and member share a name: in label(std::move(label)) the outer one is the member and
  // the inner one the parameter.
  explicit Matcher(std::string label) : label(std::move(label)) {}
  // Neither kind of match succeeds here. Tests read the label of a fake and keep real matching
  // checks for the sets the parser builds itself.
  bool MatchIp(const constant::IPAddr&) const override { return false; }
  bool MatchDomain(std::string_view) const override { return false; }
  std::string label;
};

// Tells fakes from real matchers: a set built by the parser fails the cast and shows as "<other>".
// A null pointer does too, as dynamic_cast of null is null, so "<other>" alone does not prove that
// a matcher exists.
inline std::string Label(const std::shared_ptr<constant::IpMatcher>& m) {
  auto* f = dynamic_cast<const Matcher*>(m.get());
  return f ? f->label : std::string("<other>");
}
// Chosen by the static pointer type. Matcher derives from both interfaces, so passing a
// std::shared_ptr<Matcher> directly would be ambiguous between the two overloads.
inline std::string Label(const std::shared_ptr<constant::DomainMatcher>& m) {
  auto* f = dynamic_cast<const Matcher*>(m.get());
  return f ? f->label : std::string("<other>");
}

// Remembers the range and the persist flag. The size is not kept; the NewFakeIPPool slot checks it
// before a pool is made.
class Pool : public FakeIPPool {
 public:
  Pool(constant::Prefix p, bool persist) : prefix(p), persist(persist) {}
  constant::Prefix IPNet() const override { return prefix; }
  constant::Prefix prefix;
  bool persist;
};

// The caller must look at ok before using the result, since an unknown name still returns a
// default RuleType. Names are compared exactly, so "MATCH" is known and "match" is not. IP-CIDR
// and IP-CIDR6 share one type, so the type no longer shows which was written.
inline RuleType RuleTypeOf(const std::string& type, bool& ok) {
  static const std::map<std::string, RuleType::E> kTypes = {
      {"DOMAIN", RuleType::Domain},           {"DOMAIN-SUFFIX", RuleType::DomainSuffix},
      {"DOMAIN-KEYWORD", RuleType::DomainKeyword}, {"DOMAIN-REGEX", RuleType::DomainRegex},
      {"DOMAIN-WILDCARD", RuleType::DomainWildcard}, {"GEOSITE", RuleType::GEOSITE},
      {"GEOIP", RuleType::GEOIP},             {"IP-CIDR", RuleType::IPCIDR},
      {"IP-CIDR6", RuleType::IPCIDR},         {"SRC-IP-CIDR", RuleType::SrcIPCIDR},
      {"DST-PORT", RuleType::DstPort},        {"NETWORK", RuleType::Network},
      {"PROCESS-NAME", RuleType::ProcessName}, {"RULE-SET", RuleType::RuleSet},
      {"SUB-RULE", RuleType::SubRules},       {"MATCH", RuleType::MATCH},
      {"AND", RuleType::AND},                 {"OR", RuleType::OR},
      {"NOT", RuleType::NOT},
  };
  auto it = kTypes.find(type);
  ok = it != kTypes.end();
  return ok ? RuleType(it->second) : RuleType();
}

// What the fake constructors were asked for.
struct Record {
  std::vector<std::string> groupsBuilt;  // in build order
  // Gets one "set" per call of SetRuleSetTunnel, so its length is the number of calls.
  std::vector<std::string> ruleSetTunnelSet;
  // Raised by each NewHealthCheck call; that slot has no way to fail, so calls and checks made are
  // the same number.
  int healthChecks = 0;
};

// Every slot filled with a fake. Groups check that their members exist;
// the slots refuse what the real constructors refuse in the tests' inputs.
inline Services NewServices(std::shared_ptr<Record> rec = std::make_shared<Record>()) {
  // The slots that record hold their own shared pointer to rec, so the record lives as long as any
  // copy of them. A test that wants to read it must pass one in; the default argument makes a
  // fresh record that the caller cannot reach.
  Services s;
  s.NewDirect = [] { return NewProxy("DIRECT", AdapterType::Direct); };
  s.NewReject = [] { return NewProxy("REJECT", AdapterType::Reject); };
  s.NewRejectDrop = [] { return NewProxy("REJECT-DROP", AdapterType::RejectDrop); };
  s.NewCompatible = [] { return NewProxy("COMPATIBLE", AdapterType::Compatible); };
  s.NewPass = [] { return NewProxy("PASS", AdapterType::Pass); };
  s.NewPassRule = [] { return NewProxy("PASS-RULE", AdapterType::PassRule); };
  // ParseProxyGroup and NewSelector give out adapters; this slot is what turns such an adapter
  // into a proxy.
  s.NewProxy = [](constant::ProxyAdapterPtr a) -> constant::ProxyPtr { return std::make_shared<Proxy>(std::move(a)); };
  // On an error out is left as it was. The type is hardly looked at: "ss" becomes Shadowsocks and
  // any other accepted word becomes Vmess, so "type: trojan" gives Vmess as well.
  s.ParseProxy = [](const Value& m, constant::ProxyPtr& out) -> Error {
    std::string name = Text(m, "name");
    std::string type = Text(m, "type");
    // The name is checked first, so an entry with neither key reports "missing name".
    if (name.empty()) return Error::New("missing name");
    if (type.empty()) return Error::New("missing type");
    if (type == "bogus") return Errorf("unsupport proxy type: %s", type);
    out = NewProxy(name, type == "ss" ? AdapterType::Shadowsocks : AdapterType::Vmess, Text(m, "dialer-proxy"));
    return {};
  };
  s.ParseProxyGroup = [rec](const Value& m, const ProxyMap& proxies, ProxyProviderMap& providers,
                            const std::vector<std::string>&, const std::vector<std::string>&,
                            constant::ProxyAdapterPtr& out) -> Error {
    std::string name = Text(m, "name");
    auto members = Texts(m, "proxies");
    // A member must already be in the map. A group that lists another group therefore passes only
    // if that one was added earlier, which makes a wrong build order show up as a "not found"
    // error.
    for (const auto& p : members)
      if (!proxies.contains(p)) return Errorf("'%s' not found", p);
    // The providers map comes by mutable reference, but this fake only looks names up and adds no
    // provider for the group.
    for (const auto& u : Texts(m, "use"))
      if (!providers.contains(u)) return Errorf("'%s' not found", u);
    // Noted after both checks, so a refused group does not appear in the build order.
    rec->groupsBuilt.push_back(name);
    // Every group becomes a Selector, whatever its "type" key says.
    out = std::make_shared<Adapter>(name, AdapterType::Selector, Text(m, "dialer-proxy"), members);
    return {};
  };
  s.NewSelector = [](const GroupCommonOption& o, constant::ProxyPtr fallback,
                     std::vector<constant::provider::ProxyProviderPtr> providers, constant::ProxyAdapterPtr& out) {
    // Kept as the concrete type until the fields are filled, because fallback and providers belong
    // to the fake and cannot be reached through ProxyAdapterPtr.
    auto a = std::make_shared<Adapter>(o.Name, AdapterType::Selector);
    a->fallback = std::move(fallback);
    a->providers = std::move(providers);
    out = std::move(a);
    // This lambda has no declared return type, so it must return a named Error; a bare {} gives
    // the compiler nothing to deduce from.
    return Error();
  };
  s.ParseProxyProvider = [](const std::string& name, const Value& m, constant::provider::ProxyProviderPtr& out) {
    // Just this one word is refused. A missing type passes, and the provider reports HTTP even for
    // "type: file".
    if (Text(m, "type") == "bogus") return Error::New("unsupported vehicle type: bogus");
    out = std::make_shared<ProxyProvider>(name, constant::provider::VehicleType::HTTP);
    return Error();
  };
  s.NewHealthCheck = [rec](std::vector<constant::ProxyPtr>, std::string, std::uint32_t, std::uint32_t, bool,
                           std::string, HealthCheckPtr& out) {
    ++rec->healthChecks;
    // An int serves as a non-null handle. The fake NewCompatibleProvider ignores the handle it
    // gets, so the content does not matter there.
    out = std::make_shared<int>(0);
    return Error();
  };
  s.NewCompatibleProvider = [](const std::string& name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr,
                               constant::provider::ProxyProviderPtr& out) {
    // Same text as the kernel's own slot gives, which group_slots_test.cpp checks.
    if (proxies.empty()) return Error::New("provider need one proxy at least");
    out = std::make_shared<ProxyProvider>(name, constant::provider::VehicleType::Compatible, std::move(proxies));
    return Error();
  };
  // Checks the type and the presence of a payload, not its form: IP-CIDR with payload "abc" is
  // accepted. The extra parameters of the rule line are ignored.
  s.ParseRule = [](const std::string& type, const std::string& payload, const std::string& target,
                   const std::vector<std::string>&, const SubRuleMapPtr& subRules, constant::RulePtr& out) {
    bool ok = false;
    RuleType t = RuleTypeOf(type, ok);
    if (!ok) return Errorf("unsupported rule type: %s", type);
    // MATCH is the one type that may come without a payload: DOMAIN with "" gives "missing
    // subsequent parameters: DOMAIN". An unknown type has been reported by then, whatever its
    // payload.
    if (payload.empty() && t != RuleType::MATCH) return Errorf("missing subsequent parameters: %s", type);
    std::vector<std::string> providers;
    // For RULE-SET the payload is the provider's name, and the rule reports it through
    // ProviderNames. Other types report no provider.
    if (t == RuleType::RuleSet) providers.push_back(payload);
    // The map goes to SUB-RULE rules alone, so SubRules() locks to null on the other types even
    // when the parser passed a map.
    out = std::make_shared<Rule>(t, payload, target, std::move(providers),
                                 t == RuleType::SubRules ? subRules : nullptr);
    return Error();
  };
  s.NewRuleWrapper = [](constant::RulePtr r) -> constant::RulePtr { return std::make_shared<RuleWrapper>(std::move(r)); };
  s.SetRuleSetTunnel = [rec] { rec->ruleSetTunnelSet.push_back("set"); };
  s.ParseRuleProvider = [](const std::string& name, const Value& m, constant::provider::RuleProviderPtr& out) {
    // The behavior text goes through the kernel's own ParseBehavior, and its error is passed on
    // unchanged, leaving out untouched.
    auto [b, e] = constant::provider::ParseBehavior(Text(m, "behavior"));
    if (e) return e;
    out = std::make_shared<RuleProvider>(name, b);
    return Error();
  };
  s.ParseListener = [](const Value& m, constant::InboundListenerPtr& out) -> Error {
    // Only the type is required; a listener without a name is made with an empty one.
    if (Text(m, "type").empty()) return Error::New("missing type");
    out = std::make_shared<Listener>(Text(m, "name"));
    return {};
  };
  s.NewGEOIP = [](const std::string& code, const std::string&, bool, bool, constant::IpMatcherPtr& out) -> Error {
    // Compared before the code is lowered, so "broken" fails while "BROKEN" would pass and get the
    // label "geoip:broken".
    if (code == "broken") return Error::New("can't download MMDB");
    // Lowered so that "CN" and "cn" give the same label, "geoip:cn". NewGEOSITE below keeps the
    // letters as they came.
    out = std::make_shared<Matcher>("geoip:" + constant::ToLower(code));
    return {};
  };
  s.NewGEOSITE = [](const std::string& site, const std::string&, constant::DomainMatcherPtr& out) -> Error {
    if (site == "broken") return Error::New("can't download GeoSite.dat");
    out = std::make_shared<Matcher>("geosite:" + site);
    return {};
  };
  s.NewDNSFallbackFilter = [](constant::IpMatcherPtr m) -> constant::IpMatcherPtr {
    // The label nests, so a test can see what was wrapped: "geoip:cn" becomes
    // "fallback(geoip:cn)", and a matcher that is no fake gives "fallback(<other>)".
    return std::make_shared<Matcher>("fallback(" + Label(m) + ")");
  };
  // Accepts any name. That the set exists and has a fitting behavior must be settled before this
  // slot is called; the "not found rule-set" errors come from the parser functions, not from here.
  s.NewIPRuleSet = [](const std::string& name, const std::string&, bool, bool) -> constant::IpMatcherPtr {
    return std::make_shared<Matcher>("rule-set:" + name);
  };
  s.NewDomainRuleSet = [](const std::string& name, const std::string&) -> constant::DomainMatcherPtr {
    return std::make_shared<Matcher>("rule-set:" + name);
  };
  s.NewFakeIPPool = [](const constant::Prefix& p, int size, bool persist) -> errors::Result<FakeIPPoolPtr> {
    // Pool does not keep the size, so a wrong one has to surface here as an error.
    if (size != 1000) return Error::New("unexpected pool size");
    return {std::make_shared<Pool>(p, persist), {}};
  };
  // A machine with one global IPv6 address, so the IPv6 parts stay.
  s.InterfaceAddrs = []() -> errors::Result<std::vector<constant::Prefix>> {
    constant::Prefix a, b, c;
    a = constant::ParsePrefix("127.0.0.1/8").value();
    b = constant::ParsePrefix("192.168.7.2/24").value();
    c = constant::ParsePrefix("2001:db8::2/64").value();
    return {{a, b, c}, {}};
  };
  return s;
}

// The kernel's real outbound, group and rule constructors over the fakes;
// fakes stay only in the slots that need more than the configuration
// (providers that fetch, listeners, GEO data).
inline Services WiredOverFakes() {
  // Starts from the complete fake set, so a slot that is not taken over below stays a fake. The
  // record behind it comes from the default argument, so groupsBuilt and healthChecks cannot be
  // read for this set.
  Services s = NewServices();
  Services w = WiredServices(nullptr);
  // Copies a slot only when the wired side has filled it. Without the test an empty slot would
  // overwrite a working fake, and the parser's call would then fail far from the cause.
  auto take = [](auto& into, auto& from) {
    if (from) into = from;
  };
  take(s.ParseProxy, w.ParseProxy);
  take(s.NewDirect, w.NewDirect);
  take(s.NewReject, w.NewReject);
  take(s.NewRejectDrop, w.NewRejectDrop);
  take(s.NewCompatible, w.NewCompatible);
  take(s.NewPass, w.NewPass);
  take(s.NewPassRule, w.NewPassRule);
  take(s.NewProxy, w.NewProxy);
  // NewServices does not set this slot, so there is no fake underneath: if the wired side leaves
  // it empty, it stays empty.
  take(s.ParseRulePayload, w.ParseRulePayload);
  take(s.ParseRule, w.ParseRule);
  take(s.NewRuleWrapper, w.NewRuleWrapper);
  take(s.ParseProxyGroup, w.ParseProxyGroup);
  take(s.NewSelector, w.NewSelector);
  // Taken together with NewCompatibleProvider below, because the handle made by the first is
  // passed to the second and the fake handle is just an int.
  take(s.NewHealthCheck, w.NewHealthCheck);
  take(s.NewCompatibleProvider, w.NewCompatibleProvider);
  return s;
}

}  // namespace ostrel::config::fakes
