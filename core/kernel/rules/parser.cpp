/*
 * Turns the type, payload, target and parameters of one rule line into a rule object, by comparing
 * the type with each known kind in turn. The source and no-resolve flags are worked out once at
 * the top and handed to the address kinds. Factories that can fail return their own concrete
 * pointer type, and Widen turns that into the common one. The logic kinds receive ParseRule itself
 * as their parser, so conditions nested in brackets go through the same chain. No state is kept
 * between calls.
 */
#include "core/kernel/rules/parser.hpp"

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/rules/common/domain.hpp"
#include "core/kernel/rules/common/geo.hpp"
#include "core/kernel/rules/common/inbound.hpp"
#include "core/kernel/rules/common/ipcidr.hpp"
#include "core/kernel/rules/common/port.hpp"
#include "core/kernel/rules/common/process.hpp"
#include "core/kernel/rules/logic/logic.hpp"
#include "core/kernel/rules/provider/rule_set.hpp"

namespace ostrel::rules {

namespace {

// A Result of a pointer to a concrete rule does not convert to a Result of RulePtr, although the
// pointers inside do, so the pair is rebuilt here.
template <class T>
errors::Result<constant::RulePtr> Widen(errors::Result<std::shared_ptr<T>> r) {
  // On failure the pointer is null, so callers have to look at the error before they use the
  // value.
  if (r.err()) return {nullptr, std::move(r.err())};
  return {std::move(r.value()), Error()};
}

}  // namespace

// Types are compared exactly, so "domain" in lower case matches no branch and ends at the last
// line.
errors::Result<constant::RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                                              const std::vector<std::string>& params, const SubRuleMapPtr& subRules) {
  // This runs before the type is looked up: an unknown type FOO with an empty payload reports
  // "missing subsequent parameters: FOO", not an unsupported type.
  if (type != "MATCH" && payload.empty()) return {nullptr, Errorf("missing subsequent parameters: %s", type)};

  // An owned copy of the target. Every branch that moves it returns at once, so it is moved at
  // most once.
  std::string adapter(target);
  // The plain address kinds read "src" and "no-resolve"; a source rule
  // never resolves.
  const bool isSource = common::HasParam(params, "src");
  // With "src" alone among the parameters both flags are true; with "no-resolve" alone only this
  // one is.
  const bool noResolve = isSource || common::HasParam(params, "no-resolve");
  using constant::RuleType;

  // The kinds built with make_shared have no way to return an error; DOMAIN-REGEX goes through a
  // factory because it can fail.
  if (type == "DOMAIN") return {std::make_shared<common::Domain>(payload, std::move(adapter)), Error()};
  if (type == "DOMAIN-SUFFIX") return {std::make_shared<common::DomainSuffix>(payload, std::move(adapter)), Error()};
  if (type == "DOMAIN-KEYWORD") return {std::make_shared<common::DomainKeyword>(payload, std::move(adapter)), Error()};
  if (type == "DOMAIN-REGEX") return Widen(common::NewDomainRegex(payload, std::move(adapter)));
  if (type == "DOMAIN-WILDCARD")
    return {std::make_shared<common::DomainWildcard>(payload, std::move(adapter)), Error()};
  // Both names build the same rule, and the address family of the payload is not compared with the
  // name here.
  if (type == "IP-CIDR" || type == "IP-CIDR6")
    return Widen(common::NewIPCIDR(payload, std::move(adapter),
                                   {common::WithIPCIDRSourceIP(isSource), common::WithIPCIDRNoResolve(noResolve)}));
  // The SRC- address kinds fix both flags to true, so "src" and "no-resolve" in the parameters
  // make no difference to them.
  if (type == "SRC-IP-CIDR")
    return Widen(common::NewIPCIDR(payload, std::move(adapter),
                                   {common::WithIPCIDRSourceIP(true), common::WithIPCIDRNoResolve(true)}));
  if (type == "IP-SUFFIX") return Widen(common::NewIPSuffix(payload, std::move(adapter), isSource, noResolve));
  if (type == "SRC-IP-SUFFIX") return Widen(common::NewIPSuffix(payload, std::move(adapter), true, true));
  // The three port kinds share one factory, and the RuleType passed in is all that tells them
  // apart; the process kinds below work the same way.
  if (type == "SRC-PORT") return Widen(common::NewPort(payload, std::move(adapter), RuleType::SrcPort));
  if (type == "DST-PORT") return Widen(common::NewPort(payload, std::move(adapter), RuleType::DstPort));
  if (type == "IN-PORT") return Widen(common::NewPort(payload, std::move(adapter), RuleType::InPort));
  if (type == "DSCP") return Widen(common::NewDSCP(payload, std::move(adapter)));
  if (type == "IN-USER") return Widen(common::NewInUser(payload, std::move(adapter)));
  if (type == "IN-NAME") return Widen(common::NewInName(payload, std::move(adapter)));
  if (type == "IN-TYPE") return Widen(common::NewInType(payload, std::move(adapter)));
  if (type == "NETWORK") return Widen(common::NewNetworkType(payload, std::move(adapter)));
  if (type == "PROCESS-NAME") return Widen(common::NewProcess(payload, std::move(adapter), RuleType::ProcessName));
  if (type == "PROCESS-PATH") return Widen(common::NewProcess(payload, std::move(adapter), RuleType::ProcessPath));
  if (type == "PROCESS-NAME-REGEX")
    return Widen(common::NewProcess(payload, std::move(adapter), RuleType::ProcessNameRegex));
  if (type == "PROCESS-PATH-REGEX")
    return Widen(common::NewProcess(payload, std::move(adapter), RuleType::ProcessPathRegex));
  if (type == "PROCESS-NAME-WILDCARD")
    return Widen(common::NewProcess(payload, std::move(adapter), RuleType::ProcessNameWildcard));
  if (type == "PROCESS-PATH-WILDCARD")
    return Widen(common::NewProcess(payload, std::move(adapter), RuleType::ProcessPathWildcard));
  if (type == "GEOSITE") return Widen(common::NewGEOSITE(payload, std::move(adapter)));
  if (type == "GEOIP") return Widen(common::NewGEOIP(payload, std::move(adapter), isSource, noResolve));
  if (type == "SRC-GEOIP") return Widen(common::NewGEOIP(payload, std::move(adapter), true, true));
  if (type == "IP-ASN") return Widen(common::NewIPASN(payload, std::move(adapter), isSource, noResolve));
  if (type == "SRC-IP-ASN") return Widen(common::NewIPASN(payload, std::move(adapter), true, true));
  // NewRuleSet gives a bare pointer without an error, so it needs no Widen.
  if (type == "RULE-SET") return {provider::NewRuleSet(payload, std::move(adapter), isSource, noResolve), Error()};
  // Named on its own so that the message differs from that of an unknown type.
  if (type == "UID") return {nullptr, Error::New("uid rule not support this platform")};
  // The target of a SUB-RULE line is not an outbound but the name of the list to walk, and it is
  // handed over as such.
  if (type == "SUB-RULE") return Widen(logic::NewSubRule(payload, std::move(adapter), subRules, ParseRule));
  if (type == "AND") return Widen(logic::NewAND(payload, std::move(adapter), ParseRule));
  if (type == "OR") return Widen(logic::NewOR(payload, std::move(adapter), ParseRule));
  if (type == "NOT") return Widen(logic::NewNOT(payload, std::move(adapter), ParseRule));
  // A payload given with MATCH is ignored.
  if (type == "MATCH") return {std::make_shared<common::MatchRule>(std::move(adapter)), Error()};
  return {nullptr, Errorf("unsupported rule type: %s", type)};
}

}  // namespace ostrel::rules
