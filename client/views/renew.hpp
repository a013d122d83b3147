// The node sheet's "Renew subscription": the subscription profile imported
// or updated from the panel's current subscription address, with fallbacks
// to the panel-host form of the address and to the stored address.
#pragma once

#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/viewkit/services.hpp"

namespace talvane::views {

// The message bar's kinds.
enum class MessageKind { kInfo = 0, kSuccess = 1, kError = 2, kProgress = 3 };
using ShowMessage = std::function<void(const std::string& text, MessageKind kind)>;

QCoro::Task<void> RenewSubscription(ViewServices s, ShowMessage show);

}  // namespace talvane::views
