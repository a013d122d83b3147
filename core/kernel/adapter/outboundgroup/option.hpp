// The options every proxy group entry shares (record family `group`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/common/structure/record.hpp"

namespace ostrel::outboundgroup {

// Decoded from a group entry, then rewritten in place by ParseProxyGroup, so the group
// constructors see an empty URL, EmptyFallback or ExpectedStatus already replaced by a default.
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  // For the group's own proxies 0 turns into 300, except in a select group; providers named in Use
  // get the number as it stands.
  std::int64_t Interval = 0;
  std::int64_t TestTimeout = 0;
  std::int64_t MaxFailedTimes = 0;
  std::string EmptyFallback;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
};
OSTREL_RECORD(GroupCommonOption);

// The group-base part of the options.
GroupBaseOption BaseOptionOf(const GroupCommonOption& o, AdapterType type, ProxyPtr emptyFallback,
                             std::vector<ProxyProviderPtr> providers);

}  // namespace ostrel::outboundgroup
