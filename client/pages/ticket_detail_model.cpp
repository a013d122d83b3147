/*
 * Drives the page of a single ticket: it loads the ticket, polls it every eight seconds while it
 * is open, sends replies and closes it. Open resets the state and starts Fetch, which starts the
 * poll once a ticket that is still open has arrived; from then on SilentPoll refreshes it. New
 * data passes through Store, which keeps the message count that decides whether a poll scrolls the
 * view. Each coroutine takes page_.alive() before it waits and checks it afterwards, so an answer
 * for a page that has gone changes nothing.
 */
#include "client/pages/ticket_detail_model.hpp"

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/viewkit/session_model.hpp"

namespace talvane::views {

namespace {
constexpr Millis kDetailPollEvery{8000};
}  // namespace

// Tells a missing time (zero or less) apart from one that is set but cannot be turned into text.
QString TicketMessageTime(int64_t value) {
  if (value <= 0) return T().unknownTime();
  const std::string text = PanelTimeText(value);
  return text.empty() ? T().timeError() : Q(text);
}

TicketDetailModel::TicketDetailModel(ViewServices s, QObject* parent)
    : PageModel(s, parent), poll_(s.Timers(), kDetailPollEvery, [this] { SilentPoll(); }) {}

TicketDetailModel::~TicketDetailModel() = default;

// Everything from the previous ticket is cleared before the signals go out, so the view never
// shows old messages under the new id. The poll stays stopped until Fetch succeeds.
void TicketDetailModel::Open(int64_t id) {
  page_.Begin();
  poll_.Stop();
  id_ = id;
  ticket_.reset();
  lastCount_ = 0;
  loading_ = true;
  sending_ = polling_ = false;
  error_.clear();
  reply_.clear();
  Q_EMIT shownChanged();
  Q_EMIT changed();
  Q_EMIT replyChanged();
  Fetch(true);
}

// Shows a ticket the caller already has. Nothing is fetched and no poll is started here.
void TicketDetailModel::ShowLoaded(panel::Ticket ticket) {
  page_.Begin();
  poll_.Stop();
  id_ = ticket.id;
  Store(std::move(ticket));
  loading_ = sending_ = polling_ = false;
  error_.clear();
  Q_EMIT shownChanged();
  Q_EMIT changed();
}

void TicketDetailModel::close() {
  poll_.Stop();
  // End() is false when the page was not shown, so a second close() emits nothing.
  if (!page_.End()) return;
  Q_EMIT shownChanged();
  Q_EMIT closed();
}

QString TicketDetailModel::subject() const { return ticket_ ? Q(ticket_->subject) : QString(); }
QString TicketDetailModel::statusText() const { return ticket_ ? Q(ticket_->StatusText()) : QString(); }
QString TicketDetailModel::levelText() const { return ticket_ ? Q(ticket_->LevelText()) : QString(); }

QVariantList TicketDetailModel::messages() const {
  QVariantList out;
  if (!ticket_ || !ticket_->messages) return out;
  for (const auto& m : *ticket_->messages)
    out.push_back(QVariantMap{{QStringLiteral("text"), Q(m.message)},
                              {QStringLiteral("time"), TicketMessageTime(m.createdAt)},
                              {QStringLiteral("mine"), m.isMe}});
  return out;
}

void TicketDetailModel::setReplyText(const QString& text) {
  if (text == reply_) return;
  reply_ = text;
  Q_EMIT replyChanged();
}

void TicketDetailModel::Store(panel::Ticket ticket) {
  // The count must be read before the move, which may leave the argument without its messages.
  lastCount_ = ticket.MessageCount();
  ticket_ = std::move(ticket);
}

QCoro::Task<void> TicketDetailModel::Fetch(bool initial) {
  auto alive = page_.alive();
  if (!*alive) co_return;
  if (initial) loading_ = true;
  error_.clear();
  Q_EMIT changed();
  auto r = co_await panel::FetchTicketDetail(*s_.api, id_);
  if (!*alive) co_return;
  loading_ = false;
  if (!r.ok()) {
    error_ = Q(StripException(r.error()));
    Q_EMIT changed();
    co_return;
  }
  Store(std::move(r.value()));
  Q_EMIT changed();
  if (initial) {
    // A closed ticket gets no poll, and neither does one loaded while the application is inactive;
    // setAppActive starts the latter on return.
    if (ticketOpen() && appActive_) poll_.Start();
    Q_EMIT scrollToEnd();
  }
}

QCoro::Task<void> TicketDetailModel::SilentPoll() {
  // An answer slower than the eight-second period would otherwise let requests pile up.
  if (polling_ || !page_.shown()) co_return;
  auto alive = page_.alive();
  polling_ = true;
  auto r = co_await panel::FetchTicketDetail(*s_.api, id_);
  if (!*alive) co_return;
  polling_ = false;
  // A failed poll is silent: the ticket on show stays, and the next tick tries again.
  if (!r.ok()) co_return;
  // Must be worked out before Store overwrites lastCount_. With 2 messages stored and 3 received
  // the view scrolls; with 3 and 3 it does not.
  const bool grew = r.value().MessageCount() > lastCount_;
  Store(std::move(r.value()));
  if (!ticketOpen()) poll_.Stop();
  Q_EMIT changed();
  if (grew) Q_EMIT scrollToEnd();
}

void TicketDetailModel::setAppActive(bool active) {
  // Kept even when no page is shown, because a later Fetch reads it.
  appActive_ = active;
  if (!active)
    poll_.Stop();
  else if (page_.shown() && ticketOpen())
    poll_.Start();
}

QCoro::Task<void> TicketDetailModel::Reply() {
  // sending_ is tested first, so a second tap during a send does not use up the guard's window.
  if (sending_ || !guard_.Allow()) co_return;
  const std::string text = reply_.trimmed().toStdString();
  if (text.empty()) co_return;
  auto alive = page_.alive();
  sending_ = true;
  Q_EMIT changed();
  auto r = co_await panel::ReplyTicket(*s_.api, id_, text);
  if (!*alive) co_return;
  std::optional<std::string> failure;
  // There are two ways to fail: the call returns an error, or it succeeds with false, which
  // carries no text and gets a fixed one.
  if (!r.ok())
    failure = r.error();
  else if (!r.value())
    failure = T().replyTicketFailed().toStdString();
  if (!failure) {
    // Only a reply the panel took leaves the field.
    reply_.clear();
    Q_EMIT replyChanged();
    auto d = co_await panel::FetchTicketDetail(*s_.api, id_);
    if (!*alive) co_return;
    if (d.ok()) {
      Store(std::move(d.value()));
      Q_EMIT scrollToEnd();
    } else {
      failure = d.error();
    }
  }
  if (failure)
    Q_EMIT snack(T().replyFailed() + QStringLiteral(": ") + Q(StripException(*failure)), QStringLiteral("error"));
  sending_ = false;
  Q_EMIT changed();
}

QCoro::Task<void> TicketDetailModel::Close() {
  if (!guard_.Allow()) co_return;
  auto alive = page_.alive();
  auto r = co_await panel::CloseTicket(*s_.api, id_);
  if (!*alive) co_return;
  if (r.ok() && r.value()) {
    // The poll ends and the message goes out before close(), which ends the page and emits closed
    // to its listeners.
    poll_.Stop();
    Q_EMIT snack(T().ticketClosed(), QStringLiteral("success"));
    close();
    co_return;
  }
  // A refused close is a failure too: the ticket stays open.
  const std::string why = r.ok() ? T().closeTicketFailed().toStdString() : r.error();
  Q_EMIT snack(T().failedToCloseTicket() + QStringLiteral(": ") + Q(StripException(why)), QStringLiteral("error"));
}

}  // namespace talvane::views
