/*
 * Decides by scheme whether an address may leave the client; an invalid or relative address gives
 * false.
 */
#include "client/viewkit/outside_links.hpp"

#include <set>
#include <string>

namespace talvane::views {

bool CanOpenOutside(const QUrl& url) {
  if (!url.isValid()) return false;
  static const std::set<std::string> kSchemes{"http", "https", "mailto", "tel", "tg", "weixin", "alipays", "itms-apps"};
  return kSchemes.count(url.scheme().toLower().toStdString()) > 0;
}

}  // namespace talvane::views
