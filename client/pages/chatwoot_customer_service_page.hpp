// The Chatwoot customer-service chat: the installation's widget page in a
// web view with its own data folder, told the user, language and plan data
// through the widget's message protocol, with the conversation token kept
// between runs.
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

inline constexpr int kMaxChatwootReloads = 3;

// The chat language for a client language ("en" when none or unknown).
std::string ChatwootLocale(const std::optional<std::string>& clientLanguage);
// base + "/widget" with website_token, locale and, when there is one,
// cw_conversation.
std::string ChatwootWidgetUrl(const std::string& baseUrl, const std::string& websiteToken, const std::string& locale,
                              const std::optional<std::string>& conversation);
// "Expired!" after the expiry, else the date; `noExpired` without one.
std::string ChatwootExpiredAt(const std::optional<int64_t>& expiry, int64_t nowMs);
Json ChatwootCustomAttributes(const std::optional<panel::UserInfo>& user,
                              const std::optional<panel::SubscribeInfo>& sub, const std::string& currencySymbol,
                              int64_t nowMs);
// The lines that tell the widget the user, the language and the attributes.
std::string ChatwootUserScript(const std::optional<panel::UserInfo>& user, const std::string& locale,
                               const Json& attributes);
std::string ChatwootBridgeScript(const std::string& userScript);
// Looks for the conversation token in the address, the cookie and storage.
std::string ChatwootHarvestScript();

class ChatwootWebView : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(QObject* host READ host CONSTANT)

 public:
  struct Inputs {
    std::string baseUrl, websiteToken;
    std::optional<panel::UserInfo> user;
    std::optional<panel::SubscribeInfo> sub;
  };
  ChatwootWebView(ViewServices s, Inputs inputs, QObject* parent = nullptr);
  ~ChatwootWebView() override;

  bool ready() const { return tokenRestored_ && envLoaded_; }
  QObject* host() { return &host_; }
  ChatWebHost& Host() { return host_; }
  const std::optional<std::string>& Token() const { return token_; }
  const std::string& TokenKey() const { return key_; }
  int ReloadCount() const { return reloads_; }
  const std::optional<std::string>& Environment() const { return env_; }

  void Start();
  void Close() { closed_ = true; }

  std::function<void()> onLoaded;
  std::function<void(std::string)> onError;

 Q_SIGNALS:
  void changed();

 private:
  void RestoreConversationToken();
  void LoadWebViewEnvironment();
  void MaybeReady();
  void PersistConversationToken(const std::string& token);
  void HandleLoadFinished();
  void HandleLoadError(bool mainFrame, const std::string& description);
  void Harvest();
  bool Open() const { return !closed_; }

  ViewServices s_;
  Inputs in_;
  std::string key_, locale_;
  bool closed_ = false, tokenRestored_ = false, envLoaded_ = false;
  std::optional<std::string> token_, env_;
  int reloads_ = 0;
  std::vector<TimerHost::Id> timers_;
  ChatWebHost host_;
};

class ChatwootCustomerServicePage : public ChatPageBase {
  Q_OBJECT
  Q_PROPERTY(bool cover READ cover NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QObject* webView READ webView NOTIFY changed)

 public:
  ChatwootCustomerServicePage(ViewServices s, ChatwootWebView::Inputs inputs, QObject* parent = nullptr);
  ~ChatwootCustomerServicePage() override;

  bool cover() const { return cover_; }
  QString errorText() const { return error_ ? QString::fromStdString(*error_) : QString(); }
  QObject* webView() { return view_; }
  ChatwootWebView* View() { return view_; }

  void Start();
  Q_INVOKABLE void retry();
  void Close(std::function<void()> done);

 private:
  void MakeView();

  ViewServices s_;
  ChatwootWebView::Inputs in_;
  bool cover_ = true;
  std::optional<std::string> error_;
  ChatwootWebView* view_ = nullptr;
};

}  // namespace talvane::views
