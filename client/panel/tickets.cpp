/*
 * Fetches, creates, answers and closes support tickets over two panel dialects, and keeps the
 * badge counts for tickets and orders. Each public call first requires a token, then hands its
 * localized texts to a helper that picks the dialect's request, sends it and reads the answer;
 * Mapped finishes the result. Rows of the second dialect are rewritten into the first one's shape,
 * so a single strict parser serves both. The badge methods change a copy of the current state and
 * set it back, which leaves the other badges as they were.
 */
#include "client/panel/tickets.hpp"

#include <algorithm>
#include <cctype>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/ppanel.hpp"
#include "client/panel/strict_fields.hpp"

namespace talvane::panel {

namespace {

// The body names its failure and carries no data.
std::optional<std::string> BodyFailure(const std::optional<Json>& body) {
  // A failure message counts only when the body has no data field. With {"message": "x"} the
  // caller reports x; with data beside it the caller goes on to read the rows.
  if (!body) return std::nullopt;
  auto m = FailureMessage(*body);
  if (!m) return std::nullopt;
  if (!body->is_object() || !Has(*body, "data")) return m;
  return std::nullopt;
}

// Brings the row's status into the range StatusText knows: 0, 1 and 2 stay, 3 becomes 2, 4 and
// above become 1 (closed). A negative, missing or unreadable status becomes 0 (pending).
int64_t MapPpanelStatus(const Json& row) {
  const int64_t s = Ni(At(row, "status")).value_or(0);
  if (s < 0) return 0;
  if (s <= 2) return s;
  if (s == 3) return 2;
  return 1;
}

// The sender's name is compared trimmed and in lower case, so " User " matches. When it does not
// match, type 0 or 1 still marks the entry as the user's. The unsigned char parameter matters:
// tolower is undefined for negative values.
bool FollowIsFromUser(const Json& follow) {
  std::string from = Has(follow, "from") ? Trim(TextForm(follow["from"])) : std::string();
  std::transform(from.begin(), from.end(), from.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (from == "user" || from == "customer" || from == "client") return true;
  const auto type = Ni(At(follow, "type"));
  return type && (*type == 0 || *type == 1);
}

// Gives 1 when the last entry of a pending ticket's follow list is not from the user, else 0. It
// relies on the list running from oldest to newest: user then staff gives 1, staff then user gives
// 0. Tickets with any other mapped status give 0.
int64_t InferReplyStatus(const Json& row) {
  if (MapPpanelStatus(row) != 0) return 0;
  const Json& follow = At(row, "follow");
  if (!follow.is_array()) return 0;
  const Json* last = nullptr;
  for (const auto& f : follow)
    if (f.is_object()) last = &f;
  if (!last) return 0;
  return FollowIsFromUser(*last) ? 0 : 1;
}

// The user id is the ticket owner's even for an answer from staff; is_me is what tells the sides
// apart. The ticket id passed in serves only when the entry has none of its own.
Json FollowRowToLegacyMessage(const Json& f, int64_t ticketId, int64_t userId) {
  Json m = Json::object();
  m["id"] = Ni(At(f, "id")).value_or(0);
  m["user_id"] = userId;
  m["ticket_id"] = Ni(At(f, "ticket_id")).value_or(ticketId);
  m["message"] = Has(f, "content") ? TextForm(f["content"]) : std::string();
  m["created_at"] = Ni(At(f, "created_at")).value_or(0);
  // An entry that was never updated takes its creation time.
  m["updated_at"] = Ni(Has(f, "updated_at") ? f["updated_at"] : At(f, "created_at")).value_or(0);
  m["is_me"] = FollowIsFromUser(f);
  return m;
}

// The texts of one operation: refused without a token, an answer without usable data, and the
// general failure. The helpers take them by value, so they live in the coroutine's frame across
// the wait.
struct Texts3 {
  std::string notLoggedIn, abnormal, fallback;
};

QCoro::Task<Result<std::vector<Ticket>>> ListOnce(ApiService& api, Texts3 t) {
  const bool ppanel = api.IsPpanel();
  // The second dialect is asked for page 1 with 100 rows and no further page is requested, so a
  // longer list is cut there.
  PanelCall call =
      ppanel ? PanelCall{"GET", "public/ticket/list", {}, "application/json", {{"page", "1"}, {"size", "100"}}, true}
             : PanelCall{"GET", "/user/ticket/fetch", {}, "application/json", {}, false};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return Result<std::vector<Ticket>>(Failure(r.failure()));
  const auto body = BodyJson(r.value());
  // Looked at before the status, so that an error answer carrying a message shows the server's own
  // words instead of the general text.
  if (auto m = BodyFailure(body)) co_return TextFailure<std::vector<Ticket>>(*m);
  std::optional<Json> rows;
  if (r.value().status == 200 && body) {
    if (ppanel)
      rows = ListFromEnvelope(*body);
    else if (body->is_object() && At(*body, "data").is_array())
      rows = (*body)["data"];
  }
  if (!rows) co_return TextFailure<std::vector<Ticket>>(t.abnormal);
  std::vector<Ticket> out;
  for (const auto& row : *rows) {
    // An entry that is not an object is skipped, but an object that does not parse fails the whole
    // list.
    if (!row.is_object()) continue;
    auto ticket = Ticket::FromJson(ppanel ? TicketRowToLegacyJson(row) : row);
    if (!ticket) co_return TextFailure<std::vector<Ticket>>(t.fallback);
    out.push_back(std::move(*ticket));
  }
  co_return Result<std::vector<Ticket>>(std::move(out));
}

// Works like ListOnce for a single ticket, except that data must be an object here. An answer
// without one gives the abnormal text, and a row the parser rejects gives the fallback.
QCoro::Task<Result<Ticket>> DetailOnce(ApiService& api, int64_t id, Texts3 t) {
  const bool ppanel = api.IsPpanel();
  PanelCall call =
      ppanel ? PanelCall{"GET", "public/ticket/detail", {}, "application/json", {{"id", std::to_string(id)}}, true}
             : PanelCall{"GET", "/user/ticket/fetch?id=" + std::to_string(id), {}, "application/json", {}, false};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return Result<Ticket>(Failure(r.failure()));
  const auto body = BodyJson(r.value());
  if (auto m = BodyFailure(body)) co_return TextFailure<Ticket>(*m);
  std::optional<Json> row;
  if (r.value().status == 200 && body) {
    if (ppanel) {
      if (auto m = MapFromEnvelope(*body)) row = TicketRowToLegacyJson(*m);
    } else if (body->is_object() && At(*body, "data").is_object()) {
      row = (*body)["data"];
    }
  }
  if (!row) co_return TextFailure<Ticket>(t.abnormal);
  auto ticket = Ticket::FromJson(*row);
  if (!ticket) co_return TextFailure<Ticket>(t.fallback);
  co_return Result<Ticket>(std::move(*ticket));
}

// create, reply and close: form posts in the first dialect, JSON in the
// second (where status 200 is acceptance).
QCoro::Task<Result<bool>> WriteOnce(ApiService& api, PanelCall v2, PanelCall pp, bool checkStatus, Texts3 t) {
  const bool ppanel = api.IsPpanel();
  // Callers build both requests in advance; only the one for the current dialect is sent.
  PanelCall call = ppanel ? std::move(pp) : std::move(v2);
  // Error statuses must reach the code below, because the body may hold the message to show.
  // Repeating a create or reply could add a second ticket or message, hence not idempotent.
  call.acceptAnyStatus = true;
  call.idempotent = false;
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return Result<bool>(Failure(r.failure()));
  const auto body = BodyJson(r.value());
  const int status = r.value().status;
  if (ppanel) {
    if (status == 200) co_return Result<bool>(true);
    if (body && body->is_object())
      if (auto m = FailureMessage(*body)) co_return TextFailure<bool>(*m);
    co_return TextFailure<bool>(t.abnormal);
  }
  // Without data, a message is a failure at any status. With data, it is one only if checkStatus
  // is set and the status is not 200; otherwise such an answer with status 500 ends in the
  // abnormal text below.
  if (body && body->is_object() && Has(*body, "message") && (!Has(*body, "data") || (checkStatus && status != 200)))
    co_return TextFailure<bool>(TextForm((*body)["message"]));
  if (status == 200 && body && body->is_object() && Has(*body, "data")) {
    const Json& data = (*body)["data"];
    // A false or 0 in data is a successful call whose value is false, not a failure, so callers
    // must look at the value too. Data of another type, such as text, counts as true.
    if (data.is_boolean()) co_return Result<bool>(data.get<bool>());
    if (data.is_number()) co_return Result<bool>(data.get<double>() != 0);
    co_return Result<bool>(true);
  }
  co_return TextFailure<bool>(t.abnormal);
}

PanelCall FormCall(std::string path, const std::vector<std::pair<std::string, std::string>>& fields) {
  return PanelCall{"POST", std::move(path), FormBody(fields), "application/x-www-form-urlencoded", {}, true};
}

PanelCall JsonCall(std::string method, std::string path, const Json& body) {
  return PanelCall{std::move(method), std::move(path), body.dump(), "application/json", {}, true};
}

}  // namespace

// One field that fails its check rejects the whole message. For is_me, absent or null means false,
// while a number such as 1 is rejected rather than converted.
std::optional<TicketMessage> TicketMessage::FromJson(const Json& m) {
  TicketMessage t;
  if (!NumberField(m, "id", t.id) || !NumberField(m, "user_id", t.userId) || !NumberField(m, "ticket_id", t.ticketId) ||
      !TextOnlyField(m, "message", t.message) || !NumberField(m, "created_at", t.createdAt) ||
      !NumberField(m, "updated_at", t.updatedAt))
    return std::nullopt;
  const Json& me = At(m, "is_me");
  if (!me.is_null() && !me.is_boolean()) return std::nullopt;
  t.isMe = me.is_boolean() && me.get<bool>();
  return t;
}

std::optional<Ticket> Ticket::FromJson(const Json& m) {
  if (!m.is_object()) return std::nullopt;
  Ticket t;
  if (!NumberField(m, "id", t.id) || !NumberField(m, "user_id", t.userId) || !TextOnlyField(m, "subject", t.subject) ||
      !NumberField(m, "level", t.level) || !NumberField(m, "status", t.status) ||
      !NumberField(m, "reply_status", t.replyStatus) || !NumberField(m, "created_at", t.createdAt) ||
      !NumberField(m, "updated_at", t.updatedAt))
    return std::nullopt;
  // The key "message" holds the list of messages here, although inside each message the same key
  // holds its text. Absent or null leaves the ticket's messages untouched, and an empty array sets
  // an empty list. One bad entry rejects the ticket.
  const Json& list = At(m, "message");
  if (!list.is_null()) {
    if (!list.is_array()) return std::nullopt;
    std::vector<TicketMessage> messages;
    for (const auto& e : list) {
      if (!e.is_object()) return std::nullopt;
      auto msg = TicketMessage::FromJson(e);
      if (!msg) return std::nullopt;
      messages.push_back(std::move(*msg));
    }
    t.messages = std::move(messages);
  }
  return t;
}

std::string Ticket::StatusText() const {
  switch (status) {
    case 0:
      return S(T().ticketStatusPending());
    case 1:
      return S(T().ticketStatusClosed());
    case 2:
      return S(T().ticketStatusProcessed());
    default:
      return S(T().unknown());
  }
}

std::string Ticket::LevelText() const {
  switch (level) {
    case 0:
      return S(T().low());
    case 1:
      return S(T().medium());
    case 2:
      return S(T().high());
    default:
      return S(T().unknown());
  }
}

// Numbers that are missing or unreadable become 0 and a missing subject becomes empty, so an
// incomplete row still yields each field that Ticket::FromJson reads.
Json TicketRowToLegacyJson(const Json& row) {
  const int64_t id = Ni(At(row, "id")).value_or(0);
  const int64_t userId = Ni(At(row, "user_id")).value_or(0);
  Json messages = Json::array();
  // The second dialect keeps the opening text on the ticket itself, so it becomes the first
  // message, with id 0 and marked as the user's. Blank text adds nothing; other text is kept
  // untrimmed.
  if (Has(row, "description")) {
    const std::string description = TextForm(row["description"]);
    if (!Trim(description).empty()) {
      const int64_t at = Ni(At(row, "created_at")).value_or(0);
      Json first = Json::object();
      first["id"] = 0;
      first["user_id"] = userId;
      first["ticket_id"] = id;
      first["message"] = description;
      first["created_at"] = at;
      first["updated_at"] = at;
      first["is_me"] = true;
      messages.push_back(std::move(first));
    }
  }
  if (At(row, "follow").is_array())
    for (const auto& f : row["follow"])
      if (f.is_object()) messages.push_back(FollowRowToLegacyMessage(f, id, userId));
  Json out = Json::object();
  out["id"] = id;
  out["user_id"] = userId;
  out["subject"] = Has(row, "title")     ? TextForm(row["title"])
                   : Has(row, "subject") ? TextForm(row["subject"])
                                         : std::string();
  out["level"] = Ni(At(row, "level")).value_or(0);
  out["status"] = MapPpanelStatus(row);
  // Worked out from the original row, since the follow list is not carried over under its own
  // name.
  out["reply_status"] = InferReplyStatus(row);
  out["created_at"] = Ni(At(row, "created_at")).value_or(0);
  out["updated_at"] = Ni(At(row, "updated_at")).value_or(0);
  out["message"] = std::move(messages);
  return out;
}

// The texts are fetched before the request, so the wait does not change their language. Without a
// token no request is sent.
QCoro::Task<Result<std::vector<Ticket>>> FetchTickets(ApiService& api) {
  const Texts3 t{S(T().notLoggedInCannotGetTicketList()), S(T().getTicketListFailedServerError()),
                 S(T().getTicketListFailed())};
  if (!api.token()) co_return TextFailure<std::vector<Ticket>>(HandleError(Failure::Text(t.notLoggedIn), t.fallback));
  auto r = co_await ListOnce(api, t);
  co_return Mapped(std::move(r), t.fallback);
}

QCoro::Task<Result<Ticket>> FetchTicketDetail(ApiService& api, int64_t id) {
  const Texts3 t{S(T().notLoggedInCannotGetTicketDetail()), S(T().getTicketDetailFailedServerError()),
                 S(T().getTicketDetailFailed())};
  if (!api.token()) co_return TextFailure<Ticket>(HandleError(Failure::Text(t.notLoggedIn), t.fallback));
  auto r = co_await DetailOnce(api, id, t);
  co_return Mapped(std::move(r), t.fallback);
}

// Both dialects' requests are prepared here and WriteOnce chooses. The level travels only in the
// form; the JSON body carries title and description.
QCoro::Task<Result<bool>> CreateTicket(ApiService& api, std::string subject, int64_t level, std::string message) {
  const Texts3 t{S(T().notLoggedInCannotCreateTicket()), S(T().createTicketFailedServerError()),
                 S(T().createTicketFailed())};
  if (!api.token()) co_return TextFailure<bool>(HandleError(Failure::Text(t.notLoggedIn), t.fallback));
  Json pp = Json::object();
  pp["title"] = subject;
  pp["description"] = message;
  PanelCall v2 =
      FormCall("/user/ticket/save", {{"subject", subject}, {"level", std::to_string(level)}, {"message", message}});
  PanelCall ppCall = JsonCall("POST", "public/ticket/", pp);
  auto r = co_await WriteOnce(api, std::move(v2), std::move(ppCall), true, t);
  co_return Mapped(std::move(r), t.fallback);
}

QCoro::Task<Result<bool>> ReplyTicket(ApiService& api, int64_t id, std::string message) {
  const Texts3 t{S(T().notLoggedInCannotReplyTicket()), S(T().replyTicketFailedServerError()),
                 S(T().replyTicketFailed())};
  if (!api.token()) co_return TextFailure<bool>(HandleError(Failure::Text(t.notLoggedIn), t.fallback));
  Json pp = Json::object();
  pp["ticket_id"] = id;
  // These two values are what FollowIsFromUser recognizes, so the reply reads back as the user's
  // own message.
  pp["from"] = "user";
  pp["type"] = 0;
  pp["content"] = message;
  PanelCall v2 = FormCall("/user/ticket/reply", {{"id", std::to_string(id)}, {"message", message}});
  PanelCall ppCall = JsonCall("POST", "public/ticket/follow", pp);
  auto r = co_await WriteOnce(api, std::move(v2), std::move(ppCall), true, t);
  co_return Mapped(std::move(r), t.fallback);
}

QCoro::Task<Result<bool>> CloseTicket(ApiService& api, int64_t id) {
  const Texts3 t{S(T().notLoggedInCannotCloseTicket()), S(T().closeTicketFailedServerError()),
                 S(T().closeTicketFailed())};
  if (!api.token()) co_return TextFailure<bool>(HandleError(Failure::Text(t.notLoggedIn), t.fallback));
  Json pp = Json::object();
  pp["id"] = id;
  // Status 1 is the value that StatusText shows as closed.
  pp["status"] = 1;
  PanelCall v2 = FormCall("/user/ticket/close", {{"id", std::to_string(id)}});
  PanelCall ppCall = JsonCall("PUT", "public/ticket/", pp);
  // Passing false means that a message accompanied by data is not shown as the failure text,
  // whatever the status.
  auto r = co_await WriteOnce(api, std::move(v2), std::move(ppCall), false, t);
  co_return Mapped(std::move(r), t.fallback);
}

const state::NotifierProvider<TicketUnreadState> ticketUnreadStateProvider{"ticketUnreadStateProvider",
                                                                           state::Lifetime::kKeepAlive};

// Recounts from the given list alone, so an empty list clears the unread mark and sets the pending
// tickets to 0. The pending orders keep their value.
void TicketUnreadState::Update(const std::vector<Ticket>& tickets) {
  TicketBadges b = Value();
  b.hasUnreadReply = std::any_of(tickets.begin(), tickets.end(), [](const Ticket& t) { return t.Unread(); });
  b.pendingTickets = std::count_if(tickets.begin(), tickets.end(), [](const Ticket& t) { return t.status == 0; });
  Set(b);
}

// Position 0 holds pending orders and position 1 pending tickets. A short list changes only what
// it has: {3} sets the orders to 3 and leaves the tickets alone. The unread mark is untouched.
void TicketUnreadState::UpdateFromStat(const std::vector<int64_t>& stat) {
  TicketBadges b = Value();
  if (!stat.empty()) b.pendingOrders = stat[0];
  if (stat.size() >= 2) b.pendingTickets = stat[1];
  Set(b);
}

void TicketUnreadState::SetPendingOrders(int64_t count) {
  TicketBadges b = Value();
  b.pendingOrders = count;
  Set(b);
}

// Clears the mark only, not the tickets behind it: the next Update sets it again if a ticket in
// its list still counts as unread.
void TicketUnreadState::ClearGlobal() {
  TicketBadges b = Value();
  b.hasUnreadReply = false;
  Set(b);
}

}  // namespace talvane::panel
