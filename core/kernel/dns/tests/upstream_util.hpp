// Upstream descriptions, queries and matchers the DNS tests share.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/constant/rule.hpp"
#include "core/kernel/dns/client/client.hpp"
#include "core/kernel/dns/msg/msg.hpp"
#include "core/kernel/constant/tests/matched_domains.hpp"

namespace ostrel::dns::dnstest {

using Names = testing::MatchedDomains;

// The fake upstream that answers every query with the rcode it is named for.
inline NameServer RCode(const std::string& name) {
  NameServer ns;
  ns.Net = "rcode";
  ns.Addr = name;
  return ns;
}

inline NameServer Server(const std::string& net, const std::string& addr,
                         std::map<std::string, std::string> params = {}) {
  NameServer ns;
  ns.Net = net;
  ns.Addr = addr;
  ns.Params = std::move(params);
  return ns;
}

inline ClientPtr One(const NameServer& ns) {
  auto list = Transform({ns}, nullptr);
  return list.empty() ? nullptr : list.front();
}

// An A query with the given message id.
inline dnsmsg::Msg Query(const std::string& name, std::uint16_t id = 4660) {
  dnsmsg::Msg q;
  q.SetQuestion(name, dnsmsg::TypeA);
  q.id = id;
  return q;
}

}  // namespace ostrel::dns::dnstest
