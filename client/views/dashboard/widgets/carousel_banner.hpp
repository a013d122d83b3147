// The banner carousel's links: only web addresses leave the client, and
// what cannot be opened is said in a snack.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>

namespace talvane::views {

// True for an absolute http or https address with a host.
bool IsBannerLink(const QUrl& url);

class CarouselBannerModel : public QObject {
  Q_OBJECT

 public:
  explicit CarouselBannerModel(QObject* parent = nullptr);

  // A tap on a page with this link; an empty link does nothing.
  Q_INVOKABLE void openLink(const QString& link);
  // Hands an address to the desktop's browser; false when none took it.
  std::function<bool(const QUrl&)> openUrl;

 Q_SIGNALS:
  // The failure to show (on the error colour).
  void snack(const QString& text);
};

}  // namespace talvane::views
