/*
 * Turns decoded GEO records into matchers that answer whether a domain or an address belongs to a
 * list. Domains can go two ways: into a trie-based set plus a list of separate pattern matchers,
 * or all into one matcher group that is built at the end. Address ranges go into a CIDR set that
 * is merged before use. The builders do all the checking and return an error with no matcher if
 * any record is refused. Negation is a thin wrapper around a finished matcher.
 */
#include "core/kernel/component/geodata/router/router.hpp"

#include <array>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/cidr/ipcidr_set.hpp"
#include "core/kernel/component/geodata/strmatcher/strmatcher.hpp"
#include "core/kernel/component/trie/domain_trie.hpp"

namespace ostrel::router {

namespace {

class SuccinctDomainMatcher : public DomainMatcher {
 public:
  SuccinctDomainMatcher(std::shared_ptr<trie::DomainSet> set, std::vector<strmatcher::MatcherPtr> others, int count)
      : set_(std::move(set)), otherMatchers_(std::move(others)), count_(count) {}
  // Asks the set once before trying the patterns one after another, so the cost of a miss grows
  // with the number of substring and regex records.
  bool ApplyDomain(std::string_view domain) const override {
    if (set_ && set_->Has(domain)) return true;
    for (const auto& m : otherMatchers_)
      if (m->Match(domain)) return true;
    return false;
  }
  int Count() const override { return count_; }

 private:
  std::shared_ptr<trie::DomainSet> set_;
  std::vector<strmatcher::MatcherPtr> otherMatchers_;
  int count_;
};

class V2rayDomainMatcher : public DomainMatcher {
 public:
  V2rayDomainMatcher(std::unique_ptr<strmatcher::MphMatcherGroup> g, int count)
      : matchers_(std::move(g)), count_(count) {}
  // Lower-cases a copy, A to Z only, before asking the group; the caller's view is left alone. A
  // non-empty result means at least one pattern matched.
  bool ApplyDomain(std::string_view domain) const override {
    std::string lowered(domain);
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return !matchers_->Match(lowered).empty();
  }
  int Count() const override { return count_; }

 private:
  std::unique_ptr<strmatcher::MphMatcherGroup> matchers_;
  int count_;
};

// Holds a share of the inner matcher and calls it without a null check, so it must be given a real
// one. Count stays that of the inner list.
class NotDomainMatcher : public DomainMatcher {
 public:
  explicit NotDomainMatcher(DomainMatcherPtr m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view domain) const override { return !m_->ApplyDomain(domain); }
  int Count() const override { return m_->Count(); }

 private:
  DomainMatcherPtr m_;
};

// Expects a set that has already been merged; NewGeoIPMatcher sees to that.
class GeoIPMatcherImpl : public IPMatcher {
 public:
  GeoIPMatcherImpl(cidr::IpCidrSet set, int count) : cidrSet_(std::move(set)), count_(count) {}
  bool Match(const boost::asio::ip::address& ip) const override { return cidrSet_.IsContain(ip); }
  int Count() const override { return count_; }

 private:
  cidr::IpCidrSet cidrSet_;
  int count_;
};

class NotIPMatcher : public IPMatcher {
 public:
  explicit NotIPMatcher(IPMatcherPtr m) : m_(std::move(m)) {}
  bool Match(const boost::asio::ip::address& ip) const override { return !m_->Match(ip); }
  int Count() const override { return m_->Count(); }

 private:
  IPMatcherPtr m_;
};

}  // namespace

// Sorts the records by kind: whole domains and suffixes go into the trie, substrings and regexes
// into the list. One bad pattern or name fails the whole list.
errors::Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<geodata::Domain>& domains) {
  trie::DomainTrie<trie::Empty> t;
  std::vector<strmatcher::MatcherPtr> others;
  for (const auto& d : domains) {
    switch (d.Type) {
      case geodata::Domain::Plain:
      case geodata::Domain::Regex: {
        const strmatcher::Type type = d.Type == geodata::Domain::Plain ? strmatcher::Type::Substr : strmatcher::Type::Regex;
        auto [m, err] = type.New(d.Value);
        if (err) return {nullptr, err};
        others.push_back(std::move(m));
        break;
      }
      case geodata::Domain::Domain_:
        // The "+." prefix keeps the two trie kinds apart: a Domain_ record "example.org" goes in
        // as "+.example.org", a Full one as plain "example.org".
        if (Error err = t.Insert("+." + d.Value, trie::Empty{})) return {nullptr, err};
        break;
      case geodata::Domain::Full:
        if (Error err = t.Insert(d.Value, trie::Empty{})) return {nullptr, err};
        break;
      default: break;
    }
  }
  // The trie is turned into its set only now, after the last insert. The count is the number of
  // records given, not of patterns stored.
  return {std::make_shared<SuccinctDomainMatcher>(t.NewDomainSet(), std::move(others), static_cast<int>(domains.size())),
          Error()};
}

// Unlike the trie variant, this one refuses a list with an unknown domain type. Each remaining
// kind maps to one matcher type, so type is set whenever AddPattern is reached.
errors::Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<geodata::Domain>& domains) {
  auto g = std::make_unique<strmatcher::MphMatcherGroup>();
  for (const auto& d : domains) {
    strmatcher::Type type;
    switch (d.Type) {
      case geodata::Domain::Plain: type = strmatcher::Type::Substr; break;
      case geodata::Domain::Regex: type = strmatcher::Type::Regex; break;
      case geodata::Domain::Domain_: type = strmatcher::Type::Domain; break;
      case geodata::Domain::Full: type = strmatcher::Type::Full; break;
      default: return {nullptr, Errorf("unsupported domain type %v", static_cast<int>(d.Type))};
    }
    if (auto [id, err] = g->AddPattern(d.Value, type); err) return {nullptr, err};
  }
  // Build comes after the last pattern and before the group is moved into the matcher, which only
  // queries it.
  g->Build();
  return {std::make_shared<V2rayDomainMatcher>(std::move(g), static_cast<int>(domains.size())), Error()};
}

errors::Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<geodata::CIDR>& cidrs) {
  cidr::IpCidrSet set;
  for (const auto& c : cidrs) {
    boost::asio::ip::address addr;
    if (c.Ip.size() == 4) {
      std::array<unsigned char, 4> b;
      // Copying into unsigned char keeps high octets intact: 192 may be stored as -64 in a char
      // and becomes 192 again.
      std::copy(c.Ip.begin(), c.Ip.end(), b.begin());
      addr = boost::asio::ip::address_v4(b);
    } else if (c.Ip.size() == 16) {
      std::array<unsigned char, 16> b;
      std::copy(c.Ip.begin(), c.Ip.end(), b.begin());
      addr = boost::asio::ip::address_v6(b);
    } else {
      return {nullptr, Errorf("error when loading GeoIP: invalid IP: %s", c.Ip)};
    }
    // A prefix longer than the address makes an invalid prefix that the set
    // refuses.
    const int bits = c.Prefix > 255 ? 255 : static_cast<int>(c.Prefix);
    // The clamp keeps a huge Prefix from turning negative in the cast to int: 4294967295 becomes
    // 255, not -1.
    if (Error err = set.AddIpCidr(constant::Prefix(addr, bits))) return {nullptr, Errorf("error when loading GeoIP: %w", err)};
  }
  // Runs once, after all ranges are in and before the set moves into the matcher. An empty list
  // also passes through here and gives a matcher with count 0.
  if (Error err = set.Merge()) return {nullptr, err};
  return {std::make_shared<GeoIPMatcherImpl>(std::move(set), static_cast<int>(cidrs.size())), Error()};
}

// Wraps without copying the list, so a plain matcher and its negation can share the same data.
DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr matcher) {
  return std::make_shared<NotDomainMatcher>(std::move(matcher));
}

IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr matcher) { return std::make_shared<NotIPMatcher>(std::move(matcher)); }

}  // namespace ostrel::router
