/*
 * Sorts a configured support link by its prefix: Chatwoot and Salesmartly links are cut into their
 * parts, and other non-empty text is taken whole as a Crisp id. A link that cannot be used gives
 * an errorKey and leaves the service at kNone.
 */
#include "client/viewkit/chat_entry.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace talvane::views {

namespace {

// Only s is lowered, so prefix has to be given in lower case.
bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), s.begin(),
                    [](char p, char c) { return std::tolower(static_cast<unsigned char>(c)) == p; });
}

}  // namespace

ChatTarget ResolveCustomerServiceLink(const std::string& link) {
  ChatTarget t;
  if (link.empty()) {
    t.errorKey = "noFoundSubscription";
    return t;
  }
  if (StartsWithNoCase(link, "chatwoot://")) {
    std::string rest = link.substr(11);
    // A link that carries its own scheme keeps it in the base address.
    std::string scheme = "https://";
    for (const char* s : {"https://", "http://"}) {
      if (StartsWithNoCase(rest, s)) {
        scheme = rest.substr(0, std::string(s).size());
        rest = rest.substr(scheme.size());
        break;
      }
    }
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      t.errorKey = "chatwootConfigFormatError";
      return t;
    }
    t.service = ChatService::kChatwoot;
    t.baseUrl = scheme + rest.substr(0, slash);
    t.websiteToken = rest.substr(slash + 1);
    return t;
  }
  if (StartsWithNoCase(link, "salesmartly://")) {
    t.pageUrl = link.substr(14);
    if (t.pageUrl.empty()) {
      t.errorKey = "salesmartlyConfigFormatError";
      return t;
    }
    t.service = ChatService::kSalesmartly;
    return t;
  }
  t.service = ChatService::kCrisp;
  t.crispId = link;
  return t;
}

}  // namespace talvane::views
