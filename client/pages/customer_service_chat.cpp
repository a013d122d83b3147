/*
 * Turns a customer-service link into one running chat page and takes it down again. OpenLink()
 * resolves the link and either returns a message or passes the target to Open(), which drops the
 * previous page, then builds and starts the one for the service. close() hides the chat at once
 * but keeps its page until that page reports back or a time limit passes. Release() ends both
 * paths and advances a shared counter, by which late callbacks know they are out of date.
 */
#include "client/pages/customer_service_chat.hpp"

#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtGui/QDesktopServices>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/pages/chatwoot_customer_service_page.hpp"
#include "client/pages/customer_service_page.hpp"
#include "client/pages/customer_service_webview.hpp"
#include "client/pages/salesmartly_customer_service_page.hpp"
#include "client/viewkit/outside_links.hpp"

namespace talvane::views {

namespace {

// How long a closing page may take to keep its chat state.
constexpr int kCloseGraceMs = 1500;

}  // namespace

CustomerServiceChat::CustomerServiceChat(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  // CanOpenOutside() is asked first, so an address it refuses never reaches the desktop and the
  // result is false.
  openUrl = [](const QUrl& url) { return CanOpenOutside(url) && QDesktopServices::openUrl(url); };
}

CustomerServiceChat::~CustomerServiceChat() { Release(); }

void CustomerServiceChat::openDownloadPage() {
  if (openUrl) (void)openUrl(QUrl(QString::fromLatin1(kWebView2DownloadPage)));
}

QString CustomerServiceChat::sharedStoragePath() const {
  return QDir(QString::fromStdString(ChatHomeDir())).filePath(QStringLiteral("customer_service_webview"));
}

std::optional<QString> CustomerServiceChat::OpenLink(const std::string& link, std::optional<panel::UserInfo> user,
                                                     std::optional<panel::SubscribeInfo> sub) {
  const ChatTarget target = ResolveCustomerServiceLink(link);
  // On an error key Open() is not reached, so a chat already on show stays as it is. A key not
  // listed here gives the no-subscription text.
  if (target.errorKey) {
    const std::string& k = *target.errorKey;
    return k == "chatwootConfigFormatError"      ? T().chatwootConfigFormatError()
           : k == "salesmartlyConfigFormatError" ? T().salesmartlyConfigFormatError()
                                                 : T().noFoundSubscription();
  }
  Open(target, std::move(user), std::move(sub));
  return std::nullopt;
}

void CustomerServiceChat::Open(const ChatTarget& target, std::optional<panel::UserInfo> user,
                               std::optional<panel::SubscribeInfo> sub) {
  Release();
  switch (target.service) {
    case ChatService::kCrisp: {
      auto* p = new CustomerServicePage(s_, std::move(user), std::move(sub), this);
      kind_ = "crisp";
      page_ = p;
      p->Start();
      break;
    }
    case ChatService::kChatwoot: {
      auto* p = new ChatwootCustomerServicePage(s_, {target.baseUrl, target.websiteToken, std::move(user), std::move(sub)},
                                                this);
      kind_ = "chatwoot";
      page_ = p;
      p->Start();
      if (auto env = ChatwootWebViewEnv::GetEnvironment()) chatwootPath_ = *env;
      break;
    }
    case ChatService::kSalesmartly: {
      // The Salesmartly chat is given the user record alone.
      auto* p = new SalesmartlyCustomerServicePage(s_, target.pageUrl, std::move(user), this);
      kind_ = "salesmartly";
      page_ = p;
      p->Start();
      break;
    }
    case ChatService::kNone: return;
  }
  shown_ = true;
  Q_EMIT changed();
}

void CustomerServiceChat::close() {
  if (!shown_) return;
  shown_ = false;
  Q_EMIT changed();
  QPointer<QObject> page = page_;
  // The counter is shared, so the callback can read it even after this object is gone. If close()
  // notes 1 and a new Open() moves it to 2, the late callback sees 2 != 1 and leaves the new page
  // alone.
  auto generation = generation_;
  const int mine = *generation;
  auto finished = std::make_shared<bool>(false);
  auto release = [this, page, generation, mine, finished] {
    // Both the page and the timer call this; whichever comes second does nothing.
    if (*finished) return;
    *finished = true;
    if (*generation != mine || page != page_) return;
    Release();
    Q_EMIT changed();
  };
  // The page keeps its chat state first; its web view stays until then.
  if (auto* p = qobject_cast<CustomerServicePage*>(page_)) p->Close(release);
  else if (auto* p = qobject_cast<ChatwootCustomerServicePage*>(page_)) p->Close(release);
  else if (auto* p = qobject_cast<SalesmartlyCustomerServicePage*>(page_)) p->Close(release);
  QTimer::singleShot(kCloseGraceMs, this, release);
}

void CustomerServiceChat::Release() {
  ++*generation_;
  // Deletion waits for the event loop because this can run inside a callback from the page itself.
  if (page_) page_->deleteLater();
  page_ = nullptr;
  kind_.clear();
}

}  // namespace talvane::views
