// The customer-service link of the remote configuration: which chat service
// it names (Chatwoot, Salesmartly, else Crisp) and with which identifiers.
#pragma once

#include <optional>
#include <string>

namespace talvane::views {

enum class ChatService { kNone, kCrisp, kChatwoot, kSalesmartly };

struct ChatTarget {
  ChatService service = ChatService::kNone;
  std::string crispId;                  // Crisp: the whole link
  std::string baseUrl, websiteToken;    // Chatwoot
  std::string pageUrl;                  // Salesmartly
  // The text key of the snack bar when the link cannot be used.
  std::optional<std::string> errorKey;
  bool operator==(const ChatTarget&) const = default;
};
ChatTarget ResolveCustomerServiceLink(const std::string& link);

}  // namespace talvane::views
