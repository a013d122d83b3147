/*
 * Lower-cases a domain name or pattern and cuts it into labels, refusing malformed input. The
 * detail version works on the caller's buffers; the public one copies the views into strings,
 * since its own buffer ends with the call.
 */
#include "core/kernel/component/trie/domain.hpp"

#include "core/kernel/component/trie/unicode.hpp"

namespace ostrel::trie {

const Error& ErrInvalidDomain() {
  static const Error e = Error::New("invalid domain");
  return e;
}

namespace detail {

bool ValidAndSplitDomain(std::string_view domain, std::string& lowered,
                         std::vector<std::string_view>& labels) {
  labels.clear();
  if (domain.empty() || domain.back() == kDomainStep) return false;
  std::size_t len = 0;
  if (IsSpace(DecodeRune(domain, len)) || IsSpace(DecodeLastRune(domain, len))) return false;

  // Lower-casing can change the byte length, so the buffer gets the upper bound first and is then
  // cut to the size written. Both resizes come before the views, which a later one could
  // invalidate.
  lowered.resize(LowerBound(domain.size()));
  lowered.resize(ToLowerInto(domain, lowered.data()));

  std::string_view rest = lowered;
  for (;;) {
    std::size_t dot = rest.find(kDomainStep);
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Only the first label may be empty (a leading "."), and only when more follow.
  if (labels.size() == 1) return !labels[0].empty();
  for (std::size_t i = 1; i < labels.size(); ++i)
    if (labels[i].empty()) return false;
  return true;
}

}  // namespace detail

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  std::string lowered;
  std::vector<std::string_view> views;
  if (!detail::ValidAndSplitDomain(domain, lowered, views)) return std::nullopt;
  return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace ostrel::trie
