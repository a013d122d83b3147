// The change-password page: the current password, the new one twice; a
// change signs the user out of the client and returns to the start gate.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include "client/viewkit/page_life.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// Deletes the subscription profile when there is one; a failure is only
// logged.
QCoro::Task<void> DropSubscriptionProfile(ViewServices s);

class ChangePasswordModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString currentPassword READ currentPassword WRITE setCurrentPassword NOTIFY changed)
  Q_PROPERTY(QString newPassword READ newPassword WRITE setNewPassword NOTIFY changed)
  Q_PROPERTY(QString confirmation READ confirmation WRITE setConfirmation NOTIFY changed)
  Q_PROPERTY(QString currentError READ currentError NOTIFY changed)
  Q_PROPERTY(QString newError READ newError NOTIFY changed)
  Q_PROPERTY(QString confirmationError READ confirmationError NOTIFY changed)

 public:
  explicit ChangePasswordModel(ViewServices s, QObject* parent = nullptr) : QObject(parent), s_(s) {}

  bool shown() const { return page_.shown(); }
  bool busy() const { return busy_; }
  QString currentPassword() const { return current_; }
  void setCurrentPassword(const QString& v) { Set(current_, v); }
  QString newPassword() const { return new_; }
  void setNewPassword(const QString& v) { Set(new_, v); }
  QString confirmation() const { return confirm_; }
  void setConfirmation(const QString& v) { Set(confirm_, v); }
  QString currentError() const { return currentError_; }
  QString newError() const { return newError_; }
  QString confirmationError() const { return confirmError_; }

  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  Q_INVOKABLE void submit();
  QCoro::Task<void> HandleSubmit();

 Q_SIGNALS:
  void changed();
  void shownChanged();
  void snack(const QString& text);
  // The route every open page is replaced by ("/": the start gate).
  void navigateRequested(const QString& route);

 private:
  void Set(QString& field, const QString& v);
  bool Validate();
  ViewServices s_;
  PageLife page_;
  bool busy_ = false;
  QString current_, new_, confirm_, currentError_, newError_, confirmError_;
};

}  // namespace talvane::views
