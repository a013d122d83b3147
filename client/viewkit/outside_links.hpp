// Links the client hands to another program (the More page, the support
// pages, payment addresses).
#pragma once

#include <QtCore/QUrl>

namespace talvane::views {

// Addresses the desktop can hand to another program (no "can open" query
// exists here, so by scheme).
bool CanOpenOutside(const QUrl& url);

}  // namespace talvane::views
