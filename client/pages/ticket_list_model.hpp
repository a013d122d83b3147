// The ticket list: the user's tickets with their unread marks, the silent
// poll every 15 s while shown and the application is active, creating a
// ticket through a form and closing one after a confirmation.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QVariantList>

#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/pages/support_common.hpp"
#include "client/panel/tickets.hpp"
#include "client/viewkit/page_life.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// The form's complaint about a field (empty: fine).
QString TicketTitleError(const QString& text);
QString TicketContentError(const QString& text);

class TicketListModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(bool initialLoading READ initialLoading NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool creating READ creating NOTIFY changed)
  Q_PROPERTY(bool closing READ closing NOTIFY changed)
  // [{id, subject, level, levelText, statusText, open, time, lastMessage, unread}]
  Q_PROPERTY(QVariantList tickets READ tickets NOTIFY changed)

 public:
  explicit TicketListModel(ViewServices s, QObject* parent = nullptr);
  ~TicketListModel() override;

  bool shown() const { return page_.shown(); }
  bool initialLoading() const { return initialLoading_; }
  bool refreshing() const { return refreshing_; }
  QString errorText() const { return error_; }
  bool creating() const { return creating_; }
  bool closing() const { return closing_; }
  QVariantList tickets() const;
  const std::vector<panel::Ticket>& Tickets() const { return tickets_; }
  const std::set<int64_t>& UnreadIds() const { return unread_; }
  bool Polling() const { return poll_.Running(); }

  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  // The refresh button, pull-to-refresh and Retry.
  Q_INVOKABLE void refresh() { Fetch(false); }
  // The create button: asks for the form unless an action is too soon.
  Q_INVOKABLE void createTicket();
  // The form's answer.
  Q_INVOKABLE void submitCreate(const QString& subject, int level, const QString& message);
  Q_INVOKABLE void cancelCreate();
  Q_INVOKABLE QString titleError(const QString& text) const { return TicketTitleError(text); }
  Q_INVOKABLE QString contentError(const QString& text) const { return TicketContentError(text); }
  // A close button: asks for a confirmation unless refused.
  Q_INVOKABLE void closeTicket(qint64 id);
  Q_INVOKABLE void answerClose(qint64 id, bool yes);
  // A tap on a card.
  Q_INVOKABLE void openTicket(qint64 id);
  // The ticket opened from here was closed.
  Q_INVOKABLE void detailClosed() { Fetch(false); }
  // The application became active (or inactive, hidden).
  Q_INVOKABLE void setAppActive(bool active);

  // Shows loaded data at once (no panel calls).
  void ShowLoaded(std::vector<panel::Ticket> tickets);
  QCoro::Task<void> Fetch(bool initial);
  QCoro::Task<void> SilentPoll();
  QCoro::Task<void> Create(std::string subject, int64_t level, std::string message);
  QCoro::Task<void> Close(int64_t id);

  // Milliseconds of the clock the action guard reads (tests set it).
  ActionGuard::Clock clock = SteadyNow;

 Q_SIGNALS:
  void changed();
  void shownChanged();
  void snack(const QString& text, const QString& tone);
  void askCreate();
  void askClose(qint64 id);
  void openDetail(qint64 id);

 private:
  void Apply(std::vector<panel::Ticket> list, bool forget);
  ViewServices s_;
  PageLife page_;
  ActionGuard guard_{[this] { return clock(); }};
  Poller poll_;
  std::vector<panel::Ticket> tickets_;
  std::set<int64_t> unread_;
  bool initialLoading_ = true, refreshing_ = false, creating_ = false, closing_ = false;
  bool fetching_ = false, polling_ = false, appActive_ = true;
  QString error_;
};

}  // namespace talvane::views
