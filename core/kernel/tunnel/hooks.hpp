// What the tunnel asks of areas that are configured beside it: the resolver
// front (address-to-name mappings, fake IPs, the hosts table, resolution),
// the owning-process lookup and the sniffer. Every hook may be left empty,
// which reads as "nothing configured there".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/constant/sniffer/dispatcher.hpp"

namespace ostrel::tunnel {

using constant::IPAddr;

// One entry of the hosts table: addresses, or an alias naming another host.
struct HostValue {
  bool IsDomain = false;
  std::string Domain;
  std::vector<IPAddr> IPs;
  // One of the addresses at random; none when there are none.
  std::optional<IPAddr> RandIP() const;
};

struct HostSearch {
  HostValue Value;
  bool Found = false;
};

using ResolveResult = errors::Result<IPAddr>;

struct ProcessResult {
  std::uint32_t Uid = 0;
  std::string Path;
  Error Err;
};

using constant::SnifferDispatcher;
using SnifferPtr = std::shared_ptr<SnifferDispatcher>;

struct Hooks {
  // The installed enhancer keeps address-to-name mappings.
  std::function<bool()> MappingEnabled;
  // The name a mapped or fake address stands for.
  std::function<std::optional<std::string>(const IPAddr&)> FindHostByIP;
  std::function<bool(const IPAddr&)> IsFakeIP;
  // The hosts table's search: without wantAlias aliases are followed to an
  // address entry; with it an alias entry is given at once.
  std::function<HostSearch(std::string_view host, bool wantAlias)> SearchHosts;
  // Resolves a name with the configured resolver.
  std::function<Task<ResolveResult>(ContextPtr ctx, std::string host)> ResolveIP;
  Duration DnsQueryTimeout = std::chrono::seconds(5);

  // The owner of a local socket (blocking; the tunnel runs it on the
  // blocking pool) and the package name of a process.
  std::function<ProcessResult(constant::NetWork network, const IPAddr& srcIP, std::uint16_t srcPort)>
      FindProcessName;
  std::function<std::optional<std::string>(const constant::Metadata& metadata)> FindPackageName;

  // Dial errors that a retry cannot cure (compared by identity).
  std::vector<Error> StopRetryErrors;
};
using HooksPtr = std::shared_ptr<const Hooks>;

}  // namespace ostrel::tunnel
