// The account page's gift-card card: whether the remote configuration offers
// it, which panel route redeems a code, and the redemption itself.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>

#include <qcoro/qcorotask.h>

#include "client/panel/remote_config.hpp"
#include "client/viewkit/page_life.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

enum class GiftCardRoute { kHidden, kPlain, kXboard };
// "exchange" 0 (or no configuration) hides the card, 2 redeems through the
// Xboard route, anything else through the plain one.
GiftCardRoute GiftCardRouteFor(const panel::RemoteConfig* config);

class GiftCardModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool available READ available NOTIFY changed)
  Q_PROPERTY(bool expanded READ expanded WRITE setExpanded NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)

 public:
  explicit GiftCardModel(ViewServices s, QObject* parent = nullptr);

  bool available() const;
  bool expanded() const { return expanded_; }
  void setExpanded(bool on);
  bool loading() const { return loading_; }
  QString code() const { return code_; }
  void setCode(const QString& code);

  // The card is built and taken down with the account page.
  Q_INVOKABLE void begin();
  Q_INVOKABLE void end();
  Q_INVOKABLE void redeem() { Redeem(); }
  QCoro::Task<void> Redeem();

  // Run after each accepted code.
  std::function<void()> onRedeemed;

 Q_SIGNALS:
  void changed();
  void snack(const QString& text, bool error);

 private:
  ViewServices s_;
  PageLife life_;
  bool expanded_ = false, loading_ = false;
  QString code_;
};

}  // namespace talvane::views
