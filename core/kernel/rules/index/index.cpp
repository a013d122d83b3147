/*
 * Sorts an ordered rule list into lookup tables once, then walks it for a connection asking only
 * candidate positions. The constructor files each rule's position under its name, its masked
 * address prefix or the always-asked list. A Walk looks the metadata up, and Next merges those
 * hits with the always-asked positions in list order. The caller asks a position with Match, calls
 * Refresh when the metadata has changed, and closes with End, which settles the counting. A walk
 * does not change the tables.
 */
#include "core/kernel/rules/index/index.hpp"

#include <algorithm>
#include <typeinfo>

#include "core/kernel/component/cidr/ipcidr_set.hpp"
#include "core/kernel/rules/common/domain.hpp"
#include "core/kernel/rules/common/ipcidr.hpp"

namespace ostrel::rules {

namespace {

// The positions of v from `from` on, appended.
void AppendFrom(const std::vector<std::uint32_t>& v, std::size_t from, std::vector<std::uint32_t>& out) {
  // The binary search works because the constructor appends positions in list order, so each
  // vector is ascending.
  for (auto it = std::lower_bound(v.begin(), v.end(), from); it != v.end(); ++it) out.push_back(*it);
}

template <class Map>
void FindName(const Map& m, std::string_view name, std::size_t from, std::vector<std::uint32_t>& out) {
  if (auto it = m.find(name); it != m.end()) AppendFrom(it->second, from, out);
}

}  // namespace

std::size_t RuleIndex::NameHash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s);
}

std::size_t RuleIndex::IpKeyHash::operator()(const IpKey& k) const noexcept {
  std::uint64_t h = k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo;
  h ^= (static_cast<std::uint64_t>(k.family) << 8 | k.bits) * 0xff51afd7ed558ccdULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

RuleIndex::IpKey RuleIndex::Masked(std::uint8_t family, int bits, std::uint64_t hi, std::uint64_t lo) {
  // Mask of the top n bits of a 64-bit word. The ends are split off because shifting by 64 is
  // undefined.
  auto top = [](int n) -> std::uint64_t { return n <= 0 ? 0 : n >= 64 ? ~0ULL : ~0ULL << (64 - n); };
  IpKey k{family, static_cast<std::uint8_t>(bits), 0, 0};
  if (family == 4) {
    k.lo = lo & (top(bits) >> 32);
  } else {
    k.hi = hi & top(bits);
    // For /80 hi stays whole and lo keeps its top 16 bits; for /48 the count here is negative and
    // lo becomes 0.
    k.lo = lo & top(bits - 64);
  }
  return k;
}

void RuleIndex::IpIndex::Add(const IpKey& k, std::uint32_t pos) {
  byPrefix[k].push_back(pos);
  auto len = std::make_pair(k.family, k.bits);
  // Each length is kept once, so Find probes the map once per distinct prefix length and not once
  // per rule.
  if (std::find(lengths.begin(), lengths.end(), len) == lengths.end()) lengths.push_back(len);
}

void RuleIndex::IpIndex::Find(const constant::IPAddr& ip, std::size_t from, std::vector<std::uint32_t>& out) const {
  if (byPrefix.empty()) return;
  // The same form the rule compares (the zone dropped, mapped addresses kept).
  const cidr::IpAddr a = cidr::IpAddr::From(ip);
  if (!a.IsValid()) return;
  const std::uint8_t family = a.Is4() ? 4 : 6;
  for (const auto& [f, bits] : lengths) {
    if (f != family) continue;
    if (auto it = byPrefix.find(Masked(f, bits, a.High(), a.Low())); it != byPrefix.end())
      AppendFrom(it->second, from, out);
  }
}

RuleIndex::RuleIndex(std::vector<constant::RulePtr> rules) : rules_(std::move(rules)) {
  const std::size_t n = rules_.size();
  wrappers_.resize(n, nullptr);
  bool counted = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto pos = static_cast<std::uint32_t>(i);
    constant::Rule* rule = rules_[i].get();
    if (!rule) {
      continue;  // never asked
    }
    if (auto* w = dynamic_cast<wrapper::RuleWrapper*>(rule)) {
      wrappers_[i] = w;
      counted = true;
      // The kind is judged on the inner rule, while rules_ keeps the wrapper, so Match still goes
      // through it.
      rule = w->Unwrap().get();
    }
    // Only these exact kinds: a kind derived from them may test more.
    const std::type_info& kind = rule ? typeid(*rule) : typeid(void);
    if (kind == typeid(common::Domain)) {
      domain_[rule->Payload()].push_back(pos);
    } else if (kind == typeid(common::DomainSuffix)) {
      suffix_[rule->Payload()].push_back(pos);
    } else if (kind == typeid(common::IPCIDR)) {
      auto* c = static_cast<common::IPCIDR*>(rule);
      const constant::Prefix& p = c->IpNet();
      const cidr::IpAddr first = cidr::IpAddr::First(p);
      if (!p.IsValid() || !first.IsValid() || p.Bits() < 0 || p.Bits() > first.BitLen()) {
        // A prefix that cannot be turned into a key is asked every time instead of being lost.
        always_.push_back(pos);
        continue;
      }
      const bool source = c->RuleType() == constant::RuleType::SrcIPCIDR;
      IpKey k = Masked(first.Is4() ? 4 : 6, p.Bits(), first.High(), first.Low());
      (source ? src_ : dst_).Add(k, pos);
      if (c->ShouldResolveIP()) resolving_.push_back(pos);
    } else {
      always_.push_back(pos);
    }
  }
  if (counted) {
    ledger_ = std::make_shared<wrapper::WalkLedger>(n);
    for (std::size_t i = 0; i < n; ++i)
      if (wrappers_[i]) wrappers_[i]->Attach(ledger_, i);
  }
}

// --- Walk ---------------------------------------------------------------------

RuleIndex::Walk::Walk(const RuleIndex& index, const constant::Metadata& metadata, bool mayResolve)
    : index_(index) {
  Lookup(metadata, mayResolve, 0);
}

RuleIndex::Walk::~Walk() {
  if (!ended_ && started_) End(current_);
}

void RuleIndex::Walk::Lookup(const constant::Metadata& metadata, bool mayResolve, std::size_t from) {
  // alwaysAt_ is left alone: always_ does not depend on the metadata, and the walk only moves
  // forward.
  found_.clear();
  foundAt_ = 0;
  if (!index_.domain_.empty() || !index_.suffix_.empty()) {
    std::string buf;
    const std::string_view host = common::FoldHost(metadata.RuleHost(), buf);
    FindName(index_.domain_, host, from, found_);
    if (!index_.suffix_.empty()) {
      // A suffix matches the whole name or what follows one of its dots.
      FindName(index_.suffix_, host, from, found_);
      for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1))
        FindName(index_.suffix_, host.substr(dot + 1), from, found_);
    }
  }
  if (metadata.DstIP) {
    index_.dst_.Find(*metadata.DstIP, from, found_);
  } else if (mayResolve) {
    // The first rule that resolves must be asked: it looks the address up,
    // and the rules after it see the address.
    auto it = std::lower_bound(index_.resolving_.begin(), index_.resolving_.end(), from);
    if (it != index_.resolving_.end()) found_.push_back(*it);
  }
  if (metadata.SrcIP) index_.src_.Find(*metadata.SrcIP, from, found_);
  // Hits arrive grouped by table and prefix length, but Next needs them ascending.
  std::sort(found_.begin(), found_.end());
  found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
}

std::size_t RuleIndex::Walk::Next() {
  // Gives 0 before the first call, then the position after the current one; once the list is done
  // it stays npos.
  const std::size_t after = started_ ? (current_ == npos ? npos : current_ + 1) : 0;
  started_ = true;
  if (after == npos) return npos;
  const auto& always = index_.always_;
  while (foundAt_ < found_.size() && found_[foundAt_] < after) ++foundAt_;
  while (alwaysAt_ < always.size() && always[alwaysAt_] < after) ++alwaysAt_;
  const std::size_t a = foundAt_ < found_.size() ? found_[foundAt_] : npos;
  const std::size_t b = alwaysAt_ < always.size() ? always[alwaysAt_] : npos;
  // npos is the largest value, so an exhausted side loses. With found_ {2, 5} and always_ {3} the
  // walk gives 2, 3, 5, then npos.
  current_ = std::min(a, b);
  return current_;
}

constant::RuleMatch RuleIndex::Walk::Match(std::size_t pos, constant::Metadata& metadata,
                                           const constant::RuleMatchHelper& helper) {
  if (asked_.empty() || asked_.back() != pos) asked_.push_back(static_cast<std::uint32_t>(pos));
  if (wrapper::RuleWrapper* w = index_.wrappers_[pos]) return w->MatchAt(metadata, helper, clock_);
  return index_.rules_[pos]->Match(metadata, helper);
}

void RuleIndex::Walk::Refresh(const constant::Metadata& metadata, bool mayResolve) {
  // Starting past the current rule keeps rules the walk has already passed from coming back.
  Lookup(metadata, mayResolve, started_ && current_ != npos ? current_ + 1 : 0);
}

void RuleIndex::Walk::End(std::size_t pos) {
  // The first call decides the result; a later one must not count the walk twice.
  if (ended_) return;
  ended_ = true;
  if (!index_.ledger_) return;
  const std::size_t end = pos == npos ? index_.rules_.size() : pos;
  // With asked_ {2, 5, 9} and an end of 9, the wrappers at 2 and 5 are told and 9 is not; with
  // npos all three are.
  for (std::uint32_t p : asked_)
    if (p < end && index_.wrappers_[p]) index_.wrappers_[p]->PassedAfterMatch();
  index_.ledger_->Ended(end, clock_.Now());
}

}  // namespace ostrel::rules
