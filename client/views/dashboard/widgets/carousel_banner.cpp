/*
 * Turns a tapped banner link into an open page: the text is trimmed, parsed strictly, checked for
 * its scheme and host, then handed to the opener. A refused address and an opener that returns
 * false end in the same snack.
 */
#include "client/views/dashboard/widgets/carousel_banner.hpp"

#include <QtGui/QDesktopServices>

#include "client/l10n/app_localizations.hpp"

namespace talvane::views {

bool IsBannerLink(const QUrl& url) {
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

CarouselBannerModel::CarouselBannerModel(QObject* parent) : QObject(parent) {
  // A replaceable member: whatever is put here still receives only addresses that passed
  // IsBannerLink.
  openUrl = [](const QUrl& u) { return QDesktopServices::openUrl(u); };
}

void CarouselBannerModel::openLink(const QString& link) {
  const QString trimmed = link.trimmed();
  if (trimmed.isEmpty()) return;
  // The operator's document names the links: other schemes could start
  // any program registered for them.
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!IsBannerLink(url) || !openUrl(url)) Q_EMIT snack(l10n::AppLocalizations().unableToOpenLink());
}

}  // namespace talvane::views
