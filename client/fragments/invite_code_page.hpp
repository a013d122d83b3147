// The invite page: the account card with the commission's withdrawal and
// transfer, the invite statistics, the user's invite codes (creation, copy,
// QR sharing) and the commission records.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantList>
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/panel/invite.hpp"
#include "client/panel/remote_config.hpp"
#include "client/panel/subscribe.hpp"
#include "client/viewkit/page_model.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

inline constexpr int kMaxInviteCodes = 10;

// The registration link that carries the code; falls back to the bare code.
std::string GenerateInviteLink(const panel::RemoteConfig* config, bool ppanel,
                               const std::optional<std::string>& apiBase, const std::string& code);
// What the copy action puts on the clipboard: the configured link or the
// bare code; none without a remote configuration.
std::optional<std::string> InviteCopyText(const panel::RemoteConfig* config, bool ppanel, const std::string& code);
// The QR square as shown and saved: the code of text (byte mode, level M,
// 200 wide with a margin of 10) on a 232-pixel framed square; an empty
// image when the text fits no QR version.
QImage InviteQrSquare(const std::string& text, const QColor& dark, const QColor& light);

// A typed transfer amount checked against the commission: the cents
// (rounded half away from zero on the decimal text) or the text key of why
// not ("pleaseInputAmount", "amountMoreThanBalance").
struct TransferAmount {
  std::optional<int64_t> cents;
  std::string errorKey;
};
TransferAmount CheckTransferAmount(const std::string& text, int64_t commissionCents);

// The base is named in full so that QML tooling finds its members.
class InviteModel : public talvane::views::PageModel {
  Q_OBJECT
  Q_PROPERTY(bool hasData READ hasData NOTIFY changed)
  Q_PROPERTY(bool hasUser READ hasUser NOTIFY changed)
  Q_PROPERTY(QString balance READ balance NOTIFY changed)
  Q_PROPERTY(QString commissionBalance READ commissionBalance NOTIFY changed)
  Q_PROPERTY(bool canMoveCommission READ canMoveCommission NOTIFY changed)
  // [count, rate, total, pending] as shown.
  Q_PROPERTY(QStringList stats READ stats NOTIFY changed)
  // [{id, code, createdAt}]
  Q_PROPERTY(QVariantList codes READ codes NOTIFY changed)
  Q_PROPERTY(bool canCreate READ canCreate NOTIFY changed)
  Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY changed)
  Q_PROPERTY(bool recordsLoading READ recordsLoading NOTIFY changed)
  Q_PROPERTY(QString recordsError READ recordsError NOTIFY changed)
  Q_PROPERTY(bool recordsHeld READ recordsHeld NOTIFY changed)
  // [{id, createdAt, orderAmount, getAmount}]
  Q_PROPERTY(QVariantList records READ records NOTIFY changed)
  Q_PROPERTY(bool withdrawBusy READ withdrawBusy NOTIFY changed)
  Q_PROPERTY(bool transferBusy READ transferBusy NOTIFY changed)
  // The withdrawal dialog.
  Q_PROPERTY(bool withdrawOpen READ withdrawOpen NOTIFY changed)
  Q_PROPERTY(QStringList withdrawMethods READ withdrawMethods NOTIFY changed)
  Q_PROPERTY(int methodIndex READ methodIndex WRITE selectMethod NOTIFY changed)
  Q_PROPERTY(QString account READ account WRITE setAccount NOTIFY changed)
  Q_PROPERTY(QString accountError READ accountError NOTIFY changed)
  Q_PROPERTY(bool withdrawSubmitting READ withdrawSubmitting NOTIFY changed)
  // The transfer dialog.
  Q_PROPERTY(bool transferOpen READ transferOpen NOTIFY changed)
  Q_PROPERTY(QString amount READ amount WRITE setAmount NOTIFY changed)
  Q_PROPERTY(bool transferSubmitting READ transferSubmitting NOTIFY changed)
  Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
  // The QR dialog: the code and its link.
  Q_PROPERTY(QString qrCode READ qrCode NOTIFY changed)
  Q_PROPERTY(QString qrLink READ qrLink NOTIFY changed)

 public:
  explicit InviteModel(ViewServices s, QObject* parent = nullptr);
  ~InviteModel() override;

  bool hasData() const { return invite_.has_value(); }
  bool hasUser() const { return user_.has_value(); }
  QString balance() const;
  QString commissionBalance() const;
  bool canMoveCommission() const { return user_ && user_->commissionBalance != 0; }
  QStringList stats() const;
  QVariantList codes() const;
  bool canCreate() const { return invite_ && invite_->codes.size() < kMaxInviteCodes; }
  int tab() const { return tab_; }
  void setTab(int tab);
  bool recordsLoading() const { return recordsLoading_; }
  QString recordsError() const { return recordsError_; }
  bool recordsHeld() const { return records_.has_value(); }
  QVariantList records() const;
  bool withdrawBusy() const { return withdraw_.busy; }
  bool transferBusy() const { return transfer_.busy; }
  bool withdrawOpen() const { return withdrawOpen_; }
  QStringList withdrawMethods() const { return methods_; }
  int methodIndex() const { return methodIndex_; }
  void selectMethod(int index);
  QString account() const { return account_; }
  void setAccount(const QString& text);
  QString accountError() const { return accountError_; }
  bool withdrawSubmitting() const { return withdrawSubmitting_; }
  bool transferOpen() const { return transferOpen_; }
  QString amount() const { return amount_; }
  void setAmount(const QString& text);
  bool transferSubmitting() const { return transferSubmitting_; }
  QString symbol() const;
  QString qrCode() const { return qrCode_; }
  QString qrLink() const { return qrLink_; }

  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  Q_INVOKABLE void load() { FetchData(); }
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void loadRecords() { FetchCommissionRecords(); }
  Q_INVOKABLE void createCode() { CreateCode(); }
  Q_INVOKABLE void copyCode(const QString& code);
  Q_INVOKABLE void showQr(const QString& code);
  Q_INVOKABLE void closeQr();
  // The QR square as a data address for an Image.
  Q_INVOKABLE QString qrImage(const QColor& dark, const QColor& light) const;
  Q_INVOKABLE void saveQr(const QColor& dark, const QColor& light) { SaveQr(dark, light); }
  Q_INVOKABLE void withdraw() { WithdrawClicked(); }
  Q_INVOKABLE void confirmWithdraw() { ConfirmWithdraw(); }
  Q_INVOKABLE void cancelWithdraw();
  Q_INVOKABLE void transfer() { TransferClicked(); }
  Q_INVOKABLE void confirmTransfer() { ConfirmTransfer(); }
  Q_INVOKABLE void cancelTransfer();

  QCoro::Task<void> FetchData();
  QCoro::Task<void> FetchCommissionRecords();
  QCoro::Task<void> CreateCode();
  QCoro::Task<void> WithdrawClicked();
  QCoro::Task<void> ConfirmWithdraw();
  QCoro::Task<void> TransferClicked();
  QCoro::Task<void> ConfirmTransfer();
  QCoro::Task<void> SaveQr(QColor dark, QColor light);
  // Shows held data at once (no panel calls).
  void ShowLoaded(panel::InviteCodeResponse invite, panel::UserInfo user);
  void ShowRecords(panel::CommissionRecordsResponse records);
  // Opens the withdrawal dialog with these methods (no panel calls).
  void ShowWithdraw(QStringList methods);

  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(const QString&)> copyText;

 Q_SIGNALS:
  // tone "" or "error"; short: the 1-second notice.
  void snack(const QString& text, const QString& tone, bool brief);

 private:
  struct Guard {
    std::optional<std::chrono::steady_clock::time_point> last;
    bool busy = false;
  };
  // Null when a press came too soon or the action already runs.
  bool LetThrough(Guard& guard);

  std::optional<panel::InviteCodeResponse> invite_;
  std::optional<panel::UserInfo> user_;
  std::optional<std::chrono::steady_clock::time_point> lastCreate_;
  int tab_ = 0;
  bool recordsLoading_ = false;
  QString recordsError_;
  std::optional<panel::CommissionRecordsResponse> records_;
  Guard withdraw_, transfer_;
  bool withdrawOpen_ = false, withdrawSubmitting_ = false;
  QStringList methods_;
  int methodIndex_ = 0;
  QString account_, accountError_;
  bool transferOpen_ = false, transferSubmitting_ = false;
  QString amount_;
  QString qrCode_, qrLink_;
  std::shared_ptr<bool> qrAlive_ = std::make_shared<bool>(false);
};

}  // namespace talvane::views
