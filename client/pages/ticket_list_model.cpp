/*
 * Drives a list of support tickets: it loads them from the panel, keeps a set of unread ids and
 * turns both into rows for the view. open() resets the state and runs Fetch(true), whose success
 * starts the timer that calls SilentPoll(). Both loads store their result through Apply(), which
 * also passes the list to the shared unread provider. Create() and Close() send one panel call
 * and, if it was taken, wait for Fetch(false) before they report through snack. Each coroutine
 * takes the page's alive flag before its await and stops afterwards if the flag has gone false.
 */
#include "client/pages/ticket_list_model.hpp"

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::views {

namespace {
constexpr Millis kPollEvery{15000};
}  // namespace

// Whitespace alone counts as empty: "  " gets the complaint, " a " passes.
QString TicketTitleError(const QString& text) {
  return text.trimmed().isEmpty() ? T().pleaseInputTicketTitle() : QString();
}
QString TicketContentError(const QString& text) {
  return text.trimmed().isEmpty() ? T().pleaseInputTicketContent() : QString();
}

TicketListModel::TicketListModel(ViewServices s, QObject* parent)
    : QObject(parent), s_(s), poll_(s.Timers(), kPollEvery, [this] { SilentPoll(); }) {}

TicketListModel::~TicketListModel() = default;

void TicketListModel::open() {
  page_.Begin();
  poll_.Stop();
  tickets_.clear();
  unread_.clear();
  error_.clear();
  initialLoading_ = true;
  // A coroutine that stops at its alive check leaves its flags set, so they are cleared here. A
  // fetching_ left over from an earlier showing would make Fetch(true) return at once.
  refreshing_ = creating_ = closing_ = fetching_ = polling_ = false;
  Q_EMIT shownChanged();
  Q_EMIT changed();
  Fetch(true);
}

// Unlike Apply(), this neither updates the unread provider nor keeps earlier marks, and it leaves
// the poll timer alone.
void TicketListModel::ShowLoaded(std::vector<panel::Ticket> tickets) {
  page_.Begin();
  tickets_ = std::move(tickets);
  unread_.clear();
  for (const auto& t : tickets_)
    if (t.Unread()) unread_.insert(t.id);
  initialLoading_ = refreshing_ = creating_ = closing_ = fetching_ = polling_ = false;
  error_.clear();
  Q_EMIT shownChanged();
  Q_EMIT changed();
}

void TicketListModel::close() {
  poll_.Stop();
  if (!page_.End()) return;
  Q_EMIT shownChanged();
}

QVariantList TicketListModel::tickets() const {
  QVariantList out;
  for (const auto& t : tickets_) {
    QString last;
    // A ticket without a message list and one with an empty list both give an empty text.
    if (t.messages && !t.messages->empty()) last = Q(t.messages->back().message);
    out.push_back(QVariantMap{{QStringLiteral("id"), QVariant::fromValue<qint64>(t.id)},
                              {QStringLiteral("subject"), Q(t.subject)},
                              {QStringLiteral("level"), QVariant::fromValue<qint64>(t.level)},
                              {QStringLiteral("levelText"), Q(t.LevelText())},
                              {QStringLiteral("statusText"), Q(t.StatusText())},
                              {QStringLiteral("open"), t.status == 0},
                              {QStringLiteral("time"), Q(PanelTimeText(t.createdAt))},
                              {QStringLiteral("lastMessage"), last},
                              {QStringLiteral("unread"), unread_.count(t.id) > 0}});
  }
  return out;
}

// With forget, the marks are rebuilt from the list alone. With marks {4} and a list where only 7
// is unread, the result is {7} with forget and {4, 7} without.
void TicketListModel::Apply(std::vector<panel::Ticket> list, bool forget) {
  tickets_ = std::move(list);
  if (forget) unread_.clear();
  // Marks only ever grow here; opening or closing a ticket takes its mark.
  for (const auto& t : tickets_)
    if (t.Unread()) unread_.insert(t.id);
  s_.container->NotifierOf(panel::ticketUnreadStateProvider).Update(tickets_);
}

QCoro::Task<void> TicketListModel::Fetch(bool initial) {
  // A second load gives up instead of queueing, also for Create() and Close(), which then go on at
  // once.
  if (refreshing_ || fetching_) co_return;
  auto alive = page_.alive();
  if (!*alive) co_return;
  fetching_ = true;
  (initial ? initialLoading_ : refreshing_) = true;
  error_.clear();
  Q_EMIT changed();
  auto r = co_await panel::FetchTickets(*s_.api);
  if (!*alive) co_return;
  fetching_ = false;
  initialLoading_ = refreshing_ = false;
  // On failure the tickets already held stay in place next to the error text.
  if (!r.ok()) {
    error_ = Q(r.error());
    Q_EMIT changed();
    co_return;
  }
  Apply(std::move(r.value()), initial);
  Q_EMIT changed();
  // If the application is inactive at this point, setAppActive(true) starts the timer later.
  if (initial && appActive_) poll_.Start();
}

QCoro::Task<void> TicketListModel::SilentPoll() {
  if (polling_ || fetching_ || !page_.shown()) co_return;
  auto alive = page_.alive();
  polling_ = true;
  auto r = co_await panel::FetchTickets(*s_.api);
  if (!*alive) co_return;
  polling_ = false;
  // A failed poll shows nothing.
  if (!r.ok()) co_return;
  Apply(std::move(r.value()), false);
  Q_EMIT changed();
}

void TicketListModel::setAppActive(bool active) {
  appActive_ = active;
  if (!active) {
    poll_.Stop();
    return;
  }
  // The timer resumes only for a shown page with no error and at least one ticket.
  if (page_.shown() && error_.isEmpty() && !tickets_.empty()) poll_.Start();
}

void TicketListModel::createTicket() {
  if (creating_ || !guard_.Allow()) return;
  // Stays set while the form is open, until cancelCreate() or the end of Create(); submitCreate()
  // is refused without it.
  creating_ = true;
  Q_EMIT changed();
  Q_EMIT askCreate();
}

void TicketListModel::cancelCreate() {
  if (!creating_) return;
  creating_ = false;
  Q_EMIT changed();
}

void TicketListModel::submitCreate(const QString& subject, int level, const QString& message) {
  if (!creating_ || !TicketTitleError(subject).isEmpty() || !TicketContentError(message).isEmpty()) return;
  Create(subject.trimmed().toStdString(), level, message.trimmed().toStdString());
}

QCoro::Task<void> TicketListModel::Create(std::string subject, int64_t level, std::string message) {
  auto alive = page_.alive();
  creating_ = true;
  Q_EMIT changed();
  auto r = co_await panel::CreateTicket(*s_.api, subject, level, message);
  if (!*alive) co_return;
  if (r.ok() && r.value()) {
    co_await Fetch(false);
    if (!*alive) co_return;
    Q_EMIT snack(T().ticketCreatedSuccessfully(), QStringLiteral("success"));
  } else if (r.ok()) {
    // The panel did not take it: say so rather than drop the form silently.
    Q_EMIT snack(T().createTicketFailed(), QStringLiteral("error"));
  } else {
    Q_EMIT snack(Q(r.error()), QStringLiteral("error"));
  }
  creating_ = false;
  Q_EMIT changed();
}

void TicketListModel::closeTicket(qint64 id) {
  if (!guard_.Allow() || closing_) return;
  Q_EMIT askClose(id);
}

void TicketListModel::answerClose(qint64 id, bool yes) {
  if (yes && !closing_) Close(id);
}

QCoro::Task<void> TicketListModel::Close(int64_t id) {
  auto alive = page_.alive();
  closing_ = true;
  Q_EMIT changed();
  auto r = co_await panel::CloseTicket(*s_.api, id);
  if (!*alive) co_return;
  if (r.ok() && r.value()) {
    // Must go before the reload: Apply() without forget never removes a mark.
    unread_.erase(id);
    co_await Fetch(false);
    if (!*alive) co_return;
    Q_EMIT snack(T().ticketClosed(), QStringLiteral("success"));
  } else if (r.ok()) {
    Q_EMIT snack(T().closeTicketFailed(), QStringLiteral("error"));
  } else {
    Q_EMIT snack(Q(r.error()), QStringLiteral("error"));
  }
  closing_ = false;
  Q_EMIT changed();
}

void TicketListModel::openTicket(qint64 id) {
  // erase() returns how many ids it removed, so a ticket without a mark causes no redraw.
  if (unread_.erase(id)) Q_EMIT changed();
  Q_EMIT openDetail(id);
}

}  // namespace talvane::views
