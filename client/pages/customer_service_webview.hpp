// What the three customer-service chat pages (Crisp, Chatwoot, Salesmartly)
// share: the keys of their kept chat state, the plan data written for the
// chat, the web view settings, the scripts they put into the chat page, the
// file hand-over, the web engine check, and the host end of the web view.
//
// The web view itself is QML (ChatWebView.qml). A ChatWebHost is its model:
// the view reports loads, errors, console lines and permission requests to
// it and carries out the scripts and reloads it asks for; the page's script
// reaches the handlers through the one bridge object, which offers nothing
// but callHandler.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/subscribe.hpp"

namespace talvane {
class FileDialogs;
}
namespace talvane::panel {
class SecurePreferences;
}

namespace talvane::views {

// URL-safe Base64 with "=" padding over the UTF-8 bytes.
std::string B64Url(const std::string& text);

// The secure-preference keys of the kept chat state.
std::string CrispChatStateKey(const std::string& websiteId, const std::string& email);
std::string ChatwootConversationKey(const std::string& baseUrl, const std::string& websiteToken,
                                    const std::string& user);
// Salesmartly: "anonymous" without a user record; an empty e-mail stays empty.
std::string BuildCustomerServiceCacheKey(const std::string& address, const std::optional<std::string>& email);

// bytes / 2^30 with two decimals and " GB".
std::string FormatCustomerServiceTraffic(int64_t bytes);
// Local year-month-day of an expiry in seconds or milliseconds; `noExpired`
// without one.
std::string FormatCustomerServiceExpiredAt(const std::optional<int64_t>& expiry);
// By the extension after the last ".", any case; else application/octet-stream.
std::string CustomerServiceMimeType(const std::string& fileName);

// The web view settings that the QML view applies. Unlisted ones keep the
// engine's defaults.
struct ChatWebViewSettings {
  std::string userAgent;  // empty: the engine's own
  bool zoom = true;
  bool operator==(const ChatWebViewSettings&) const = default;
  QVariantMap ToVariant() const;
};
inline constexpr const char* kMobileUserAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 14_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/14.0 Mobile/15E148 Safari/604.1";
// Chatwoot and Salesmartly.
ChatWebViewSettings CustomerServiceWebViewSettings();
ChatWebViewSettings CrispWebViewSettings();

// A JavaScript string literal of text (JSON form, non-ASCII escaped, so no
// value can end the literal or the script line).
std::string JsString(const std::string& text);
// A JSON value written into a script.
std::string JsValue(const Json& value);

// The first injected script of the Crisp and Salesmartly pages, guarded by
// the page global `flag`.
std::string UploadRequestPatchScript(const std::string& flag);
// Defines collectChatState(), restoreChatState(state), persistChatState()
// and startChatStatePersistence() for the storage entries whose key holds
// `marker` (any case); withToken adds crispTokenId.
std::string StoragePersistenceScript(const std::string& marker, bool withToken);
// Defines installFileInterceptor(); checkParents also looks at the click
// target's parents.
std::string FileInterceptionScript(bool checkParents);
// A function body that gives the current chat state record, or null.
std::string CollectChatStateBody(const std::string& marker, bool withToken);

// The kept chat state record: an object stored as JSON text. Anything that
// cannot be read or is no object counts as none; failed writes are dropped.
std::optional<Json> ReadChatRecord(panel::SecurePreferences* secure, const std::string& key);
void StoreChatRecord(panel::SecurePreferences* secure, const std::string& key, const QVariant& record);

// "selectFile" of the host: the picked file as the hand-over record. Files
// above this size are refused with an error, so that a huge file cannot
// exhaust the memory of the client and the page.
inline constexpr int64_t kMaxHandOverBytes = 50ll * 1024 * 1024;
inline constexpr const char* kChatFileExtensions[] = {"jpg", "jpeg", "png", "gif", "webp", "bmp", "pdf"};
QCoro::Task<QVariantMap> SelectChatFile(FileDialogs* dialogs, std::string logPrefix);
// The same as a handler's result.
QCoro::Task<QVariant> SelectFileHandler(FileDialogs* dialogs, std::string logPrefix);
// The record for a file read from disk (exposed for tests).
QVariantMap HandOverRecord(const std::string& path);

// Whether the web engine is there; the result is kept for the process.
class WebView2Checker {
 public:
  static bool IsWebView2Available();
  static void ClearCache();
  // The version of the installed engine, or none (tests replace it).
  static std::function<std::optional<std::string>()>& VersionProbe();
};

// The folder the chat pages keep their web data in: the client's home
// folder unless set (tests point it at a temporary folder).
std::string& ChatHomeDir();

// The data folder of the Chatwoot page's own web profile: made once per
// process; none when it cannot be made (the default profile is used then),
// and the next request tries again.
class ChatwootWebViewEnv {
 public:
  static std::optional<std::string> GetEnvironment();
  static void ResetForTests();
};

// The only object the chat page reaches: the page calls a named handler with
// its arguments and gets the result as handlerResult with the same id.
class ChatBridge : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<QCoro::Task<QVariant>(QVariantList)>;
  explicit ChatBridge(QObject* parent = nullptr) : QObject(parent) {}
  ~ChatBridge() override { *alive_ = false; }
  Q_INVOKABLE void callHandler(int id, const QString& name, const QVariantList& args);

  void AddHandler(const std::string& name, Handler handler) { handlers_[name] = std::move(handler); }
  void RemoveHandler(const std::string& name) { handlers_.erase(name); }
  bool HasHandler(const std::string& name) const { return handlers_.count(name) > 0; }

 Q_SIGNALS:
  void handlerResult(int id, const QVariant& value);

 private:
  QCoro::Task<void> Run(int id, Handler handler, QVariantList args);
  std::map<std::string, Handler> handlers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A handler's result that is there at once.
QCoro::Task<QVariant> ReadyValue(QVariant value);

struct ScriptResult {
  QVariant value;
  std::optional<std::string> error;
};

// The model of one chat web view.
class ChatWebHost : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString firstUrl READ firstUrl NOTIFY viewChanged)
  Q_PROPERTY(bool webViewShown READ webViewShown NOTIFY viewChanged)
  Q_PROPERTY(QVariantMap settings READ settings CONSTANT)
  Q_PROPERTY(QString injectedScript READ injectedScript CONSTANT)
  // Installs window.talvaneHost.callHandler(name, ...args) -> Promise over
  // the channel (after qwebchannel.js).
  Q_PROPERTY(QString bridgeScript READ bridgeScript CONSTANT)
  // "chatwoot": the Chatwoot page's own profile; else the shared one.
  Q_PROPERTY(QString profileKind READ profileKind CONSTANT)
  Q_PROPERTY(QObject* bridge READ bridge CONSTANT)

 public:
  ChatWebHost(std::string consolePrefix, ChatWebViewSettings settings, std::string injected, QObject* parent = nullptr);

  QString firstUrl() const { return QString::fromStdString(firstUrl_); }
  bool webViewShown() const { return webViewShown_; }
  QVariantMap settings() const { return settings_.ToVariant(); }
  QString injectedScript() const { return QString::fromStdString(injected_); }
  QString bridgeScript() const;
  QString profileKind() const { return QString::fromStdString(profileKind_); }
  QObject* bridge() { return &bridge_; }
  ChatBridge& Bridge() { return bridge_; }
  bool HasController() const { return controller_; }

  void SetFirstUrl(const std::string& url);
  void SetWebViewShown(bool on);
  void SetProfileKind(std::string kind) { profileKind_ = std::move(kind); }

  // Runs a function body in the page; done gets its value or the error.
  // Nothing is called back when the view goes away first.
  void RunFunctionBody(const std::string& body, std::function<void(ScriptResult)> done);
  void Reload();

  // The view's callbacks, set by the page.
  std::function<void()> onCreated;
  std::function<void(std::string)> onLoadStarted, onLoadFinished, onHistoryUpdated;
  std::function<void(bool mainFrame, std::string type, std::string description)> onLoadError;

  // Called by the view.
  Q_INVOKABLE void viewCreated();
  Q_INVOKABLE void viewDisposed();
  Q_INVOKABLE void loadStarted(const QString& url);
  Q_INVOKABLE void loadFinished(const QString& url);
  Q_INVOKABLE void loadFailed(const QString& url, int domain, int code, const QString& description);
  Q_INVOKABLE void historyUpdated(const QString& url);
  Q_INVOKABLE void consoleMessage(int level, const QString& text);
  // Requests from the origin of the first address are granted, except
  // camera, microphone, screen capture and location, which no chat gets
  // without the user.
  Q_INVOKABLE bool permissionAllowed(const QUrl& origin, int feature) const;
  Q_INVOKABLE void scriptFinished(int id, const QVariant& result);
  // The prefix of every console line ("Chatwoot: ").
  std::string ConsoleLine(int level, const std::string& text) const;

 Q_SIGNALS:
  void viewChanged();
  void runScript(int id, const QString& code);
  void reloadRequested();

 private:
  std::string consolePrefix_;
  ChatWebViewSettings settings_;
  std::string injected_;
  std::string profileKind_ = "shared";
  std::string firstUrl_;
  bool webViewShown_ = true;
  bool controller_ = false;
  int nextScript_ = 0;
  std::map<int, std::function<void(ScriptResult)>> scripts_;
  ChatBridge bridge_;
};

// Closing a page that keeps its chat state: collects the state from the page
// (the marker's storage entries) and stores it under key, then removes the
// handlers and calls done; without a web view at once.
void KeepChatStateAndRelease(ChatWebHost& host, panel::SecurePreferences* secure, const std::string& key,
                             const std::string& marker, bool withToken, std::vector<std::string> handlers,
                             std::function<void()> done);

// What every chat page shows before anything else: whether the web engine
// is there.
class ChatPageBase : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool runtimeAvailable READ runtimeAvailable NOTIFY changed)

 public:
  using QObject::QObject;
  bool runtimeAvailable() const { return runtimeAvailable_; }
  // The unavailable view's retry: the kept result is cleared first.
  Q_INVOKABLE void recheck();

 Q_SIGNALS:
  void changed();

 protected:
  void CheckWebView2Availability();
  bool closed_ = false;

 private:
  bool runtimeAvailable_ = true;
};

// The name of a web engine error domain.
std::string WebErrorTypeName(int domain);
// The wrapper that runs a function body and gives {ok, value} or {ok, error}.
std::string WrapFunctionBody(const std::string& body);

}  // namespace talvane::views
