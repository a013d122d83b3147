// The Crisp customer-service chat: CustomerServicePage finds the website
// identifier and the user's data, ChatWidget runs the chat in the web view
// with its scripts, handlers, retries and kept chat state.
#pragma once

#include <QtCore/QObject>

#include <optional>
#include <string>

#include "client/common/record.hpp"
#include "client/common/timing.hpp"
#include "client/pages/customer_service_webview.hpp"
#include "client/panel/subscribe.hpp"
#include "client/viewkit/services.hpp"

namespace talvane::views {

// Settings: the page the chat is opened on and the Crisp client script.
struct CrispAddresses {
  std::string embedPage = "https://go.crisp.chat/chat/embed/?website_id=";  // followed by the identifier
  std::string clientScript = "https://client.crisp.chat/l.js";
};
CrispAddresses& CrispSettings();

// The plan data handed to the chat, in its order.
Json CrispChatData(const std::optional<panel::SubscribeInfo>& sub, const std::string& appVersion);
// The load-time script: set-up of the Crisp client with the user's data and
// the kept state, storage persistence and the file hand-over.
std::string CrispLoadScript(const std::string& websiteId, const std::string& name, const std::string& email,
                            const Json& chatData, const std::optional<Json>& stateCache,
                            const std::string& clientScript);

enum class ChatLoadingState { kInitial, kLoading, kLoaded, kError };
const char* LoadingStateName(ChatLoadingState s);
inline constexpr int kMaxChatAttempts = 3;
// The error view of a chat that counts its retries: the error text, else
// `loadingFailed`; the button's "Retry (n/3)" for the next attempt.
QString ChatErrorText(const std::optional<std::string>& error);
QString ChatRetryText(int attempts);

class ChatWidget : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString loadingState READ loadingState NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
  Q_PROPERTY(QString retryText READ retryText NOTIFY changed)
  Q_PROPERTY(QObject* host READ host CONSTANT)

 public:
  struct Inputs {
    std::string websiteId, name, email;
    Json chatData;
    std::string embedPage;
  };
  ChatWidget(ViewServices s, Inputs inputs, QObject* parent = nullptr);
  ~ChatWidget() override;

  QString loadingState() const { return QString::fromLatin1(LoadingStateName(state_)); }
  QString errorText() const;
  bool canRetry() const { return state_ == ChatLoadingState::kError && attempts_ < kMaxChatAttempts; }
  QString retryText() const;
  QObject* host() { return &host_; }
  ChatWebHost& Host() { return host_; }
  ChatLoadingState State() const { return state_; }
  int Attempts() const { return attempts_; }
  const std::string& StateKey() const { return key_; }

  // Called once when the widget is first shown.
  void Show();
  Q_INVOKABLE void retry();
  // Keeps the chat state, then lets go of the web view; done runs after.
  void Close(std::function<void()> done);

  // The on-load and on-agent-message inputs.
  std::function<void()> onLoad;
  std::function<void(std::string)> onAgentMessage;

 Q_SIGNALS:
  void changed();

 private:
  void Prepare();
  void SetupWebView();
  void HandleLoadStop();
  void HandleError(const std::string& text);
  void SetState(ChatLoadingState s);
  void StoreState(const QVariant& record);
  bool Open() const { return !closed_; }

  ViewServices s_;
  Inputs in_;
  std::string key_;
  ChatLoadingState state_ = ChatLoadingState::kInitial;
  std::optional<std::string> error_;
  int attempts_ = 0;
  bool prepared_ = false;
  bool closed_ = false;
  std::optional<TimerHost::Id> retryTimer_;
  std::optional<Json> stored_;
  ChatWebHost host_;
};

class CustomerServicePage : public ChatPageBase {
  Q_OBJECT
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QObject* widget READ widget NOTIFY changed)

 public:
  CustomerServicePage(ViewServices s, std::optional<panel::UserInfo> user, std::optional<panel::SubscribeInfo> sub,
                      QObject* parent = nullptr);
  ~CustomerServicePage() override;

  QString errorText() const { return error_ ? QString::fromStdString(*error_) : QString(); }
  QObject* widget() { return widget_; }
  ChatWidget* Widget() { return widget_; }
  const std::optional<std::string>& WebsiteId() const { return websiteId_; }

  void Start();
  Q_INVOKABLE void retry();
  void Close(std::function<void()> done);

 private:
  QCoro::Task<void> InitCrisp();
  void MakeWidget();

  ViewServices s_;
  std::optional<panel::UserInfo> user_;
  std::optional<panel::SubscribeInfo> sub_;
  std::optional<std::string> websiteId_;
  std::optional<std::string> error_;
  ChatWidget* widget_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talvane::views
