/*
 * Turns configuration texts into host entries and answers lookups from a domain trie, following
 * aliases to an address entry or a dead end. NewHostValue parses the texts and passes them to the
 * address or the alias variant; addresses from the system hosts file take the same way. Search
 * turns to that file only for a name without a trie entry. The Hosts constructor scans the keys
 * once, which lets SearchLiteral skip the trie.
 */
#include "core/kernel/component/resolver/host.hpp"

#include <algorithm>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/resolver/hosts/hosts.hpp"
#include "core/kernel/component/resolver/random.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/constant/settings.hpp"

namespace ostrel::resolver {

namespace {
IPAddr UnmapIp(const IPAddr& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}
}  // namespace

errors::Result<IPAddr> HostValue::RandIP() const {
  // The empty test also keeps RandIndex from being called with a size of zero.
  if (IsDomain || IPs.empty()) return {IPAddr(), Error::New("value type is error")};
  return {IPs[detail::RandIndex(IPs.size())], {}};
}

errors::Result<HostValue> NewHostValueByIPs(std::vector<IPAddr> ips) {
  if (ips.empty()) return {HostValue(), Error::New("ip list is empty")};
  HostValue v;
  v.IPs = std::move(ips);
  for (auto& ip : v.IPs) ip = UnmapIp(ip);
  return {std::move(v), {}};
}

errors::Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  // Outer dots are gone by now, so an inner dot is required: ".lan." is refused.
  if (domain.find('.') == std::string_view::npos) return {HostValue(), Error::New("invalid domain")};
  HostValue v;
  v.IsDomain = true;
  v.Domain = std::string(domain);
  return {std::move(v), {}};
}

errors::Result<HostValue> NewHostValue(const std::vector<std::string>& texts) {
  if (texts.empty()) return {HostValue(), Error::New("value is empty")};
  std::vector<IPAddr> ips;
  ips.reserve(texts.size());
  for (const auto& text : texts) {
    boost::system::error_code ec;
    IPAddr ip = boost::asio::ip::make_address(text, ec);
    if (ec) {
      // Only a lone text may be an alias; in a longer list, one text that is no address fails the
      // whole value.
      if (texts.size() == 1) return NewHostValueByDomain(text);
      return {HostValue(), Errorf("ParseAddr(%q): %s", text, ec.message())};
    }
    ips.push_back(ip);
  }
  return NewHostValueByIPs(std::move(ips));
}

namespace {
// Whether a key's last label could be that of an address's text: the search
// starts from the last label, which for IPv4 is all digits and for IPv6 holds
// a colon (or is the digits of an embedded IPv4 address); a wildcard matches any.
bool KeyMayMatchLiteral(std::string_view key) {
  std::size_t dot = key.rfind('.');
  std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
  if (last.empty() || last.find(':') != std::string_view::npos) return true;
  if (last == "*" || last == "+") return true;
  // A key ending in "10" may match a literal, one ending in "lan" cannot.
  return std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

Hosts::Hosts(trie::DomainTrie<HostValue> trie) : trie_(std::move(trie)) {
  trie_.Foreach([this](std::string_view key, const HostValue&) {
    // Each call overwrites the flag, so the walk has to stop at the first match or a later key
    // would reset it.
    mayHoldLiteral_ = KeyMayMatchLiteral(key);
    return !mayHoldLiteral_;
  });
}

std::pair<HostValue, bool> Hosts::SearchLiteral(std::string_view text) const {
  if (mayHoldLiteral_) return Search(text, false);
  return searchSystem(text);
}

std::pair<HostValue, bool> Hosts::Search(std::string_view domain, bool wantAlias) const {
  if (const auto* node = trie_.Search(domain)) {
    HostValue v = node->Data();
    // Wildcard keys and self-aliases can form loops the loader cannot see;
    // a chain that revisits an entry ends as not found.
    std::vector<const void*> seen{node};
    for (;;) {
      if (wantAlias && v.IsDomain) return {std::move(v), true};
      const auto* next = v.IsDomain ? trie_.Search(v.Domain) : nullptr;
      if (!next) {
        // With wantAlias, v can only be an address entry here, so the result is not found. Without
        // it, an address is found, while an alias with no entry for its target is returned marked
        // not found.
        bool found = v.IsDomain == wantAlias;
        return {std::move(v), found};
      }
      if (std::find(seen.begin(), seen.end(), next) != seen.end()) return {HostValue(), false};
      seen.push_back(next);
      v = next->Data();
    }
  }
  // The system file supplies addresses and no aliases, so an alias query ends here.
  if (wantAlias) return {HostValue(), false};
  return searchSystem(domain);
}

std::pair<HostValue, bool> Hosts::searchSystem(std::string_view domain) const {
  if (!SystemHostsEnvOff() && constant::ReadSettings().UseSystemHosts) {
    auto [addrs, canonical] = hosts::LookupStaticHost(domain);
    (void)canonical;
    if (!addrs.empty()) {
      auto [v, err] = NewHostValue(addrs);
      if (!err) return {std::move(v), true};
    }
  }
  return {HostValue(), false};
}

}  // namespace ostrel::resolver
