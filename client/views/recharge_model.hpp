// The balance top-up page: the amount typed in (to cents, at least one
// unit), the payment methods that can fill the balance, the top-up order in
// the panel's dialect and its checkout.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QVariantList>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/panel/orders.hpp"
#include "client/viewkit/page_model.hpp"
#include "client/viewkit/services.hpp"
#include "client/views/checkout_model.hpp"

namespace talvane::views {

inline constexpr int64_t kMinRechargeCents = 100;

// Cents of a typed amount (rounded, halves away from zero); none for an
// empty, unreadable, zero or negative text.
std::optional<int64_t> ParseAmountCents(const std::string& text);
// The part of a typed text the field keeps: digits, one point, two decimals.
std::string AcceptAmountInput(const std::string& text);
// Columns of the method grid: one per method, at most 3.
int RechargeColumns(size_t methods);

// The base is named in full so that QML tooling finds its members.
class RechargeModel : public talvane::views::PageModel {
  Q_OBJECT
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(QString balance READ balance NOTIFY changed)
  Q_PROPERTY(QString amountText READ amountText WRITE setAmountText NOTIFY changed)
  Q_PROPERTY(QString hint READ hint NOTIFY changed)
  Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
  // [{id, name, icon, selected}]
  Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
  Q_PROPERTY(int columns READ columns NOTIFY changed)
  Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY changed)

 public:
  RechargeModel(ViewServices s, CheckoutModel* checkout, QObject* parent = nullptr);
  ~RechargeModel() override;

  bool submitting() const { return submitting_; }
  QString balance() const;
  QString amountText() const { return amount_; }
  void setAmountText(const QString& text);
  QString hint() const;
  QString symbol() const;
  QVariantList methods() const;
  int columns() const { return RechargeColumns(methods_.size()); }
  bool canSubmit() const;

  const std::vector<panel::PaymentMethod>& Methods() const { return methods_; }

  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  Q_INVOKABLE void load();
  Q_INVOKABLE void selectMethod(int index);
  Q_INVOKABLE void submit();

  // Shows loaded data at once (no panel calls).
  void ShowLoaded(int64_t balance, std::vector<panel::PaymentMethod> methods);
  QCoro::Task<void> Load();
  QCoro::Task<void> Submit();

 Q_SIGNALS:
  void snack(const QString& text, const QString& tone);
  // Closed after a paid top-up.
  void paid();

 private:
  CheckoutModel* checkout_;
  bool submitting_ = false;
  QString amount_;
  std::vector<panel::PaymentMethod> methods_;
  std::optional<panel::PaymentMethod> selected_;
  int64_t balance_ = 0;
};

}  // namespace talvane::views
