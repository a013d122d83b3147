// An index over an ordered rule list, so a connection asks only the rules
// that can match it. DOMAIN and DOMAIN-SUFFIX rules are found by the host's
// name and its parent names, IP-CIDR and SRC-IP-CIDR rules by the address
// masked to each prefix length in the list; every other kind is always
// asked. The rules are still asked in list order, so the first match is the
// same as walking the whole list. Rules the walk skips count their miss
// through the list's WalkLedger (see wrapper.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/kernel/constant/rule.hpp"
#include "core/kernel/rules/wrapper/wrapper.hpp"

namespace ostrel::rules {

class RuleIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Attaches the list's wrappers to a new ledger.
  explicit RuleIndex(std::vector<constant::RulePtr> rules);

  const std::vector<constant::RulePtr>& Rules() const noexcept { return rules_; }

  // One walk over the list for one connection.
  class Walk {
   public:
    // mayResolve: an address rule that resolves the host would ask for the
    // address now (the host is set and has not been resolved yet).
    Walk(const RuleIndex& index, const constant::Metadata& metadata, bool mayResolve);
    // Ends at the rule last asked when End was not called.
    ~Walk();
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // The position of the next rule that may match, npos after the last.
    std::size_t Next();
    // Asks the rule at pos (the position Next gave) and counts it.
    constant::RuleMatch Match(std::size_t pos, constant::Metadata& metadata, const constant::RuleMatchHelper& helper);
    // The metadata changed (an address or a process was looked up): the
    // rules after the current one are looked up again.
    void Refresh(const constant::Metadata& metadata, bool mayResolve);
    // The walk's result is the rule at pos; npos when no rule gave it.
    void End(std::size_t pos);

   private:
    void Lookup(const constant::Metadata& metadata, bool mayResolve, std::size_t from);

    const RuleIndex& index_;
    std::vector<std::uint32_t> found_;  // indexed positions from the lookup, ascending
    std::size_t foundAt_ = 0;
    std::size_t alwaysAt_ = 0;  // into index_.always_
    std::size_t current_ = npos;
    // Most walks ask a handful of rules: no allocation for those.
    boost::container::small_vector<std::uint32_t, 8> asked_;
    wrapper::WalkClock clock_;
    bool started_ = false;
    bool ended_ = false;
  };

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  using NameMap = std::unordered_map<std::string, std::vector<std::uint32_t>, NameHash, std::equal_to<>>;
  struct IpKey {
    std::uint8_t family;
    std::uint8_t bits;
    std::uint64_t hi, lo;
    bool operator==(const IpKey&) const = default;
  };
  struct IpKeyHash {
    std::size_t operator()(const IpKey& k) const noexcept;
  };
  struct IpIndex {
    std::unordered_map<IpKey, std::vector<std::uint32_t>, IpKeyHash> byPrefix;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> lengths;  // (family, bits) present
    void Add(const IpKey& k, std::uint32_t pos);
    void Find(const constant::IPAddr& ip, std::size_t from, std::vector<std::uint32_t>& out) const;
  };
  static IpKey Masked(std::uint8_t family, int bits, std::uint64_t hi, std::uint64_t lo);

  std::vector<constant::RulePtr> rules_;
  std::vector<wrapper::RuleWrapper*> wrappers_;  // per position, null for a bare rule
  std::shared_ptr<wrapper::WalkLedger> ledger_;
  std::vector<std::uint32_t> always_;  // positions asked for every connection
  NameMap domain_;
  NameMap suffix_;
  IpIndex dst_, src_;
  std::vector<std::uint32_t> resolving_;  // destination address rules that resolve the host
};

}  // namespace ostrel::rules
