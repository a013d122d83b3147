// Hosts tables: a domain trie of entries that are either a list of addresses
// or an alias to another name.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/component/trie/domain_trie.hpp"

namespace ostrel::resolver {

// One entry; a plain value, copied out of the table on every lookup.
struct HostValue {
  bool IsDomain = false;
  std::vector<boost::asio::ip::address> IPs;  // stored unmapped
  std::string Domain;                         // alias target, no outer dots

  // A random address of an address entry; "value type is error" for an alias.
  errors::Result<boost::asio::ip::address> RandIP() const;

  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// A value from configuration texts: one text that is no address is an alias,
// otherwise every text must be an address.
errors::Result<HostValue> NewHostValue(const std::vector<std::string>& texts);
errors::Result<HostValue> NewHostValueByIPs(std::vector<boost::asio::ip::address> ips);
errors::Result<HostValue> NewHostValueByDomain(std::string_view domain);

class Hosts {
 public:
  Hosts() = default;
  explicit Hosts(trie::DomainTrie<HostValue> trie);

  // The entry for domain. Without wantAlias, aliases are followed to the
  // final address entry (found) or to the last alias whose target is not in
  // the table (not found); a chain that comes back to an entry it passed
  // already is not found. With wantAlias, an alias entry is returned at once
  // and an address entry is not found. A name the table does not hold may be
  // answered from the system hosts file when the front allows it.
  std::pair<HostValue, bool> Search(std::string_view domain, bool wantAlias) const;
  // Search(text, false) for the text of a literal address; the table is not
  // walked when none of its keys could match such a text.
  std::pair<HostValue, bool> SearchLiteral(std::string_view text) const;

  const trie::DomainTrie<HostValue>& Trie() const noexcept { return trie_; }

 private:
  std::pair<HostValue, bool> searchSystem(std::string_view domain) const;

  trie::DomainTrie<HostValue> trie_;
  bool mayHoldLiteral_ = false;  // some key could match the text of an address
};

}  // namespace ostrel::resolver
