// One ticket with its conversation: the 8 s silent poll while it is open,
// shown and the application is active; replying and closing.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QVariantList>

#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/pages/support_common.hpp"
#include "client/panel/tickets.hpp"
#include "client/viewkit/page_model.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// A message or ticket time: "Unknown time" for 0 or less.
QString TicketMessageTime(int64_t value);

// The base is named in full so that QML tooling finds its members.
class TicketDetailModel : public talvane::views::PageModel {
  Q_OBJECT
  Q_PROPERTY(bool hasTicket READ hasTicket NOTIFY changed)
  Q_PROPERTY(bool ticketOpen READ ticketOpen NOTIFY changed)
  Q_PROPERTY(QString subject READ subject NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(int level READ level NOTIFY changed)
  Q_PROPERTY(QString levelText READ levelText NOTIFY changed)
  Q_PROPERTY(QString time READ time NOTIFY changed)
  // [{text, time, mine}]
  Q_PROPERTY(QVariantList messages READ messages NOTIFY changed)
  Q_PROPERTY(QString replyText READ replyText WRITE setReplyText NOTIFY replyChanged)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)

 public:
  explicit TicketDetailModel(ViewServices s, QObject* parent = nullptr);
  ~TicketDetailModel() override;

  bool hasTicket() const { return ticket_.has_value(); }
  bool ticketOpen() const { return ticket_ && ticket_->status == 0; }
  QString subject() const;
  QString statusText() const;
  int level() const { return ticket_ ? static_cast<int>(ticket_->level) : 0; }
  QString levelText() const;
  QString time() const { return ticket_ ? TicketMessageTime(ticket_->createdAt) : QString(); }
  QVariantList messages() const;
  QString replyText() const { return reply_; }
  void setReplyText(const QString& text);
  bool sending() const { return sending_; }
  bool Polling() const { return poll_.Running(); }
  int64_t TicketId() const { return id_; }

  void Open(int64_t id);
  Q_INVOKABLE void close();
  Q_INVOKABLE void refresh() { Fetch(false); }
  Q_INVOKABLE void submitReply() { Reply(); }
  Q_INVOKABLE void closeTicket() { Close(); }
  Q_INVOKABLE void setAppActive(bool active);

  void ShowLoaded(panel::Ticket ticket);
  QCoro::Task<void> Fetch(bool initial);
  QCoro::Task<void> SilentPoll();
  QCoro::Task<void> Reply();
  QCoro::Task<void> Close();

  ActionGuard::Clock clock = SteadyNow;

 Q_SIGNALS:
  void replyChanged();
  void snack(const QString& text, const QString& tone);
  // New messages arrived: show the newest.
  void scrollToEnd();
  // The page went away (by the user or after closing the ticket).
  void closed();

 private:
  void Store(panel::Ticket ticket);
  ActionGuard guard_{[this] { return clock(); }};
  Poller poll_;
  int64_t id_ = 0;
  std::optional<panel::Ticket> ticket_;
  size_t lastCount_ = 0;
  bool sending_ = false, polling_ = false, appActive_ = true;
  QString reply_;
};

}  // namespace talvane::views
