// Opening the customer-service chat from the login page or the account
// page: the link names the service, and one chat page at a time is shown.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <optional>
#include <string>

#include "client/panel/subscribe.hpp"
#include "client/viewkit/chat_entry.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// The runtime's download page (a setting).
inline constexpr const char* kWebView2DownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/";

class CustomerServiceChat : public QObject {
  Q_OBJECT
  // "crisp", "chatwoot", "salesmartly", or "" while none is shown.
  Q_PROPERTY(QString kind READ kind NOTIFY changed)
  Q_PROPERTY(QObject* page READ page NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  // Where the web profiles keep their data.
  Q_PROPERTY(QString sharedStoragePath READ sharedStoragePath CONSTANT)
  Q_PROPERTY(QString chatwootStoragePath READ chatwootStoragePath NOTIFY changed)

 public:
  explicit CustomerServiceChat(ViewServices s, QObject* parent = nullptr);
  ~CustomerServiceChat() override;

  QString kind() const { return QString::fromStdString(kind_); }
  QObject* page() const { return page_; }
  bool shown() const { return shown_; }
  QString sharedStoragePath() const;
  QString chatwootStoragePath() const { return QString::fromStdString(chatwootPath_); }

  // Shows the chat that the link names, or gives the snack bar's text.
  std::optional<QString> OpenLink(const std::string& link, std::optional<panel::UserInfo> user,
                                  std::optional<panel::SubscribeInfo> sub);
  void Open(const ChatTarget& target, std::optional<panel::UserInfo> user, std::optional<panel::SubscribeInfo> sub);
  Q_INVOKABLE void close();
  // The web engine's download page, in the browser when it can be opened.
  Q_INVOKABLE void openDownloadPage();
  std::function<bool(const QUrl&)> openUrl;

 Q_SIGNALS:
  void changed();

 private:
  void Release();

  ViewServices s_;
  std::string kind_;
  std::string chatwootPath_;
  QPointer<QObject> page_;
  bool shown_ = false;
  std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

}  // namespace talvane::views
