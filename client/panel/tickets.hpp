// The support desk in both panel dialects: the ticket list, one ticket with
// its conversation, opening, answering and closing a ticket; the second
// dialect's rows in the first dialect's shape; and the badge counts the
// account page shows (unanswered replies, open tickets, unpaid orders).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/result.hpp"
#include "client/state/container.hpp"

namespace talvane::panel {

struct TicketMessage {
  int64_t id = 0, userId = 0, ticketId = 0;
  std::string message;
  int64_t createdAt = 0, updatedAt = 0;
  bool isMe = false;
  bool operator==(const TicketMessage&) const = default;
  // None on a value of the wrong kind.
  static std::optional<TicketMessage> FromJson(const Json& m);
};

// Status 0 open, 1 closed, 2 processed; level 0 low, 1 medium, 2 high;
// replyStatus 1: the support side spoke last.
struct Ticket {
  int64_t id = 0, userId = 0;
  std::string subject;
  int64_t level = 0, status = 0, replyStatus = 0;
  int64_t createdAt = 0, updatedAt = 0;
  std::optional<std::vector<TicketMessage>> messages;
  bool operator==(const Ticket&) const = default;
  static std::optional<Ticket> FromJson(const Json& m);
  // An open ticket the support side answered.
  bool Unread() const { return status == 0 && replyStatus == 1; }
  size_t MessageCount() const { return messages ? messages->size() : 0; }
  std::string StatusText() const;
  std::string LevelText() const;
};

// A second-dialect ticket row (with its "follow" list) in the first
// dialect's shape.
Json TicketRowToLegacyJson(const Json& row);

QCoro::Task<Result<std::vector<Ticket>>> FetchTickets(ApiService& api);
QCoro::Task<Result<Ticket>> FetchTicketDetail(ApiService& api, int64_t id);
// True when the panel accepted the request.
QCoro::Task<Result<bool>> CreateTicket(ApiService& api, std::string subject, int64_t level, std::string message);
QCoro::Task<Result<bool>> ReplyTicket(ApiService& api, int64_t id, std::string message);
QCoro::Task<Result<bool>> CloseTicket(ApiService& api, int64_t id);

// Counts are -1 until something reported them.
struct TicketBadges {
  bool hasUnreadReply = false;
  int64_t pendingTickets = -1, pendingOrders = -1;
  bool operator==(const TicketBadges&) const = default;
};
class TicketUnreadState : public state::Notifier<TicketBadges> {
 public:
  TicketBadges Build(state::Ref&) override { return {}; }
  // From a ticket list; the order count stays.
  void Update(const std::vector<Ticket>& tickets);
  // From the user statistics: unpaid orders, then open tickets.
  void UpdateFromStat(const std::vector<int64_t>& stat);
  void SetPendingOrders(int64_t count);
  void Reset() { Set({}); }
  void ClearGlobal();
};
extern const state::NotifierProvider<TicketUnreadState> ticketUnreadStateProvider;

}  // namespace talvane::panel
