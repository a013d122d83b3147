// The Salesmartly customer-service chat: the chat page's address in a web
// view with a mobile user agent, its storage kept between runs per user,
// and file inputs answered by the client's own file dialog. No user data
// reaches the chat.
#pragma once

#include <QtCore/QObject>

#include <optional>
#include <string>

#include "client/common/record.hpp"
#include "client/common/timing.hpp"
#include "client/pages/customer_service_page.hpp"
#include "client/pages/customer_service_webview.hpp"
#include "client/panel/subscribe.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// Builds the body of the function run in the chat page after a load. It puts the stored state
// back, starts keeping it and returns true; nullopt means nothing was kept yet.
std::string SalesmartlyLoadScript(const std::optional<Json>& stored);

// Create it, call Start() once, and call Close() before destroying it so that the chat state can
// be kept. The properties share one change signal, so QML reads them again together on each state
// change.
class SalesmartlyCustomerServicePage : public ChatPageBase {
  Q_OBJECT
  Q_PROPERTY(bool storeRead READ storeRead NOTIFY changed)
  Q_PROPERTY(QString loadingState READ loadingState NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
  Q_PROPERTY(QString retryText READ retryText NOTIFY changed)
  Q_PROPERTY(QObject* host READ host CONSTANT)

 public:
  SalesmartlyCustomerServicePage(ViewServices s, std::string address, std::optional<panel::UserInfo> user,
                                 QObject* parent = nullptr);
  ~SalesmartlyCustomerServicePage() override;

  bool storeRead() const { return storeRead_; }
  QString loadingState() const { return QString::fromLatin1(LoadingStateName(state_)); }
  QString errorText() const;
  // Turns false once the attempts are used up, even though the error still shows.
  bool canRetry() const { return state_ == ChatLoadingState::kError && attempts_ < kMaxChatAttempts; }
  QString retryText() const;
  QObject* host() { return &host_; }
  ChatWebHost& Host() { return host_; }
  ChatLoadingState State() const { return state_; }
  // The key of the stored chat record, built from address and e-mail.
  const std::string& StateKey() const { return key_; }

  void Start();
  Q_INVOKABLE void retry();
  void Close(std::function<void()> done);

 private:
  void InitWebView();
  void SetupWebView();
  void HandleLoadStop();
  void HandleError(const std::string& text);
  void SetState(ChatLoadingState s);
  bool Open() const { return !closed_; }

  ViewServices s_;
  std::string address_, key_;
  ChatLoadingState state_ = ChatLoadingState::kInitial;
  std::optional<std::string> error_;
  // Failures counted since the start or the last manual retry.
  int attempts_ = 0;
  bool storeRead_ = false;
  std::optional<Json> stored_;
  std::vector<TimerHost::Id> timers_;
  // Declared last and so destroyed first, while the members its callbacks use still exist.
  ChatWebHost host_;
};

}  // namespace talvane::views
