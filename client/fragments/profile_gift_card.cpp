/*
 * Redeems the gift-card code typed on the account page: the remote configuration picks the panel
 * route, the trimmed code is sent, and the outcome comes back as a snack. begin() clears what was
 * typed and end() closes the page's life, which Redeem() asks about after its wait before it
 * touches a member again.
 */
#include "client/fragments/profile_gift_card.hpp"

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/invite.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::views {

GiftCardRoute GiftCardRouteFor(const panel::RemoteConfig* config) {
  if (!config || config->exchange == 0) return GiftCardRoute::kHidden;
  return config->exchange == 2 ? GiftCardRoute::kXboard : GiftCardRoute::kPlain;
}

GiftCardModel::GiftCardModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {}

bool GiftCardModel::available() const {
  auto config = s_.config ? s_.config->currentConfig() : nullptr;
  return GiftCardRouteFor(config.get()) != GiftCardRoute::kHidden;
}

void GiftCardModel::setExpanded(bool on) {
  if (on == expanded_) return;
  expanded_ = on;
  Q_EMIT changed();
}

void GiftCardModel::setCode(const QString& code) {
  if (code == code_) return;
  code_ = code;
  Q_EMIT changed();
}

void GiftCardModel::begin() {
  life_.Begin();
  code_.clear();
  expanded_ = loading_ = false;
  Q_EMIT changed();
}

void GiftCardModel::end() { life_.End(); }

QCoro::Task<void> GiftCardModel::Redeem() {
  auto alive = life_.alive();
  const std::string code = panel::Trim(code_.toStdString());
  if (code.empty()) {
    Q_EMIT snack(T().pleaseInputGiftCardCode(), false);
    co_return;
  }
  // A second press while the first request runs stops here; the flag is set before the first
  // suspension, so one code is not sent twice.
  if (loading_) co_return;
  loading_ = true;
  Q_EMIT changed();
  auto config = s_.config->currentConfig();
  const bool xboard = GiftCardRouteFor(config.get()) == GiftCardRoute::kXboard;
  panel::Result<bool> r;
  if (xboard) r = co_await panel::RedeemXboardGiftCard(*s_.api, code);
  else r = co_await panel::RedeemGiftCard(*s_.api, code);
  if (!*alive) co_return;
  if (!r.ok()) {
    // The panel client's text as it is; the code stays for a correction.
    Q_EMIT snack(QString::fromStdString(r.error()), true);
  } else if (r.value()) {
    Q_EMIT snack(T().redeemGiftCardSuccess(), false);
    code_.clear();
    if (onRedeemed) onRedeemed();
  }
  // onRedeemed runs the owner's code, which may have ended the page, so the life is asked once
  // more.
  if (!*alive) co_return;
  loading_ = false;
  Q_EMIT changed();
}

}  // namespace talvane::views
