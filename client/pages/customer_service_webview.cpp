/*
 * Builds the keys, scripts and file records that customer-service chat pages use, and runs the C++
 * side of their web view. Page scripts call named handlers through ChatBridge, and each answer
 * goes back as a signal carrying the caller's id. In the other direction ChatWebHost wraps a
 * function body, emits it for the view to run and matches the result to a stored callback by id.
 * Chat state collected from browser storage is kept as JSON text in secure preferences under a key
 * derived from the site and user. The engine check and the Chatwoot data folder are cached for the
 * process, so a changed condition shows only after the matching reset.
 */
#include "client/pages/customer_service_webview.hpp"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QLibraryInfo>
#include <QtCore/QUrl>

#include <cctype>
#include <cstdio>
#include <exception>

#include "client/common/app_path.hpp"
#include "client/common/picker.hpp"
#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/secure_preferences.hpp"

namespace talvane::views {

// The result holds only letters, digits, "-", "_" and "=", so URLs and e-mail addresses can go
// into a preference key without their own punctuation.
std::string B64Url(const std::string& text) {
  return QByteArray::fromStdString(text).toBase64(QByteArray::Base64UrlEncoding).toStdString();
}

// The "|" keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give the
// same key. Changing the format of any of these keys makes the records already stored under the
// old form unreachable.
std::string CrispChatStateKey(const std::string& websiteId, const std::string& email) {
  return "crisp_chat_state_" + B64Url(websiteId + "|" + email);
}

std::string ChatwootConversationKey(const std::string& baseUrl, const std::string& websiteToken,
                                    const std::string& user) {
  return "chatwoot_conversation_" + B64Url(baseUrl + "|" + websiteToken + "|" + user);
}

// A missing e-mail and an empty one give different keys: the encoded text ends in "|anonymous" for
// the first and in a bare "|" for the second.
std::string BuildCustomerServiceCacheKey(const std::string& address, const std::optional<std::string>& email) {
  return "customer_service_cache_" + B64Url("salesmartly|" + address + "|" + email.value_or("anonymous"));
}

// The divisor is 2^30, so 1610612736 bytes come out as "1.50 GB".
std::string FormatCustomerServiceTraffic(int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

std::string FormatCustomerServiceExpiredAt(const std::optional<int64_t>& expiry) {
  if (!expiry) return T().noExpired().toStdString();
  // fromMSecsSinceEpoch gives local time, so the same expiry can show a different day in another
  // time zone.
  const QDate d = QDateTime::fromMSecsSinceEpoch(utils::UnixEpochToMillis(*expiry)).date();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d", d.year(), d.month(), d.day());
  return buf;
}

// "Photo.JPG" gives "jpg" and so image/jpeg. A name without a dot leaves the extension empty and
// falls through to the general type, as does an unlisted extension.
std::string CustomerServiceMimeType(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : utils::AsciiLower(fileName.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "pdf") return "application/pdf";
  return "application/octet-stream";
}

QVariantMap ChatWebViewSettings::ToVariant() const {
  return {{QStringLiteral("userAgent"), QString::fromStdString(userAgent)}, {QStringLiteral("zoom"), zoom}};
}

// Sets a fixed mobile user agent and turns zoom off, while the Crisp settings leave the agent
// empty and zoom on.
ChatWebViewSettings CustomerServiceWebViewSettings() { return {kMobileUserAgent, false}; }
ChatWebViewSettings CrispWebViewSettings() { return {"", true}; }

// The result already carries its quotes, so callers paste it bare into a script: a"b becomes
// "a\"b".
std::string JsString(const std::string& text) { return JsValue(Json(text)); }

std::string JsValue(const Json& value) {
  // ASCII only: U+2028 and U+2029 and every other non-ASCII character come
  // out escaped; invalid UTF-8 is replaced rather than thrown on.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Form uploads by XMLHttpRequest get an X-Requested-With header, and form uploads by fetch send
// cookies unless the caller chose a credentials mode. The header is added inside send because
// setRequestHeader works only after open. The Proxy binds methods to the real request, since
// native methods refuse to run on a proxy. The fetch options are copied, so the page's own object
// stays as it was.
std::string UploadRequestPatchScript(const std::string& flag) {
  // The flag is set on window before anything is patched; a second injection into the same page
  // returns early instead of wrapping the wrappers again.
  const std::string f = JsString(flag);
  return R"JS((function () {
  if (window[)JS" + f + R"JS(]) return;
  window[)JS" + f + R"JS(] = true;
  var isForm = function (body) { return typeof FormData !== "undefined" && body instanceof FormData; };
  var Native = window.XMLHttpRequest;
  if (Native) {
    var Wrapped = function () {
      var real = new Native();
      var send = real.send;
      real.send = function (body) {
        if (isForm(body)) { try { real.setRequestHeader("X-Requested-With", "XMLHttpRequest"); } catch (e) {} }
        return send.apply(real, arguments);
      };
      return new Proxy(real, {
        get: function (t, p) { var v = t[p]; return typeof v === "function" ? v.bind(t) : v; },
        set: function (t, p, v) { t[p] = v; return true; }
      });
    };
    Wrapped.prototype = Native.prototype;
    ["UNSENT", "OPENED", "HEADERS_RECEIVED", "LOADING", "DONE"].forEach(function (k) { Wrapped[k] = Native[k]; });
    window.XMLHttpRequest = Wrapped;
  }
  var nativeFetch = window.fetch;
  if (nativeFetch) {
    window.fetch = function (input, init) {
      if (init && isForm(init.body) && !("credentials" in init)) init = Object.assign({}, init, { credentials: "include" });
      return nativeFetch.call(this, input, init);
    };
  }
})();
)JS";
}

// Only defines functions: nothing is saved or restored until a script calls them. Once started,
// saving runs every 10 seconds, when the page becomes hidden and before it unloads. Each storage
// has its own try block, so an error in localStorage doesn't stop sessionStorage from being
// handled. Restoring filters by marker again and writes only string values; entries absent from
// the saved record are left alone.
std::string StoragePersistenceScript(const std::string& marker, bool withToken) {
  // The script lowercases each storage key before searching it, so the marker must be lowercase
  // too or it would never match. With "Crisp" the search text is "crisp", which finds the key
  // "CRISP-session".
  const std::string m = JsString(utils::AsciiLower(marker));
  // The comparison uses the marker as passed in: only the exact text "crisp" logs a failed
  // restore, and for other markers the catch block stays empty.
  const std::string restoreLog =
      marker == "crisp" ? R"JS(console.log("Restore crisp cache failed:", e);)JS" : std::string();
  return R"JS(function collectChatState() {
  var record = { localStorage: {}, sessionStorage: {} };
  ["localStorage", "sessionStorage"].forEach(function (name) {
    try {
      var store = window[name];
      for (var i = 0; i < store.length; i++) {
        var key = store.key(i);
        if (key === null || String(key).toLowerCase().indexOf()JS" +
         m + R"JS() < 0) continue;
        var value = store.getItem(key);
        record[name][key] = value === null || value === undefined ? "" : String(value);
      }
    } catch (e) {}
  });
)JS" + (withToken ? R"JS(  record.crispTokenId = typeof window.CRISP_TOKEN_ID === "string" ? window.CRISP_TOKEN_ID : null;
)JS"
                    : "") +
         R"JS(  record.updatedAt = Date.now();
  return record;
}
function restoreChatState(state) {
  ["localStorage", "sessionStorage"].forEach(function (name) {
    try {
      var saved = state && state[name];
      if (!saved || typeof saved !== "object") return;
      Object.keys(saved).forEach(function (key) {
        if (key.toLowerCase().indexOf()JS" +
         m + R"JS() >= 0 && typeof saved[key] === "string") window[name].setItem(key, saved[key]);
      });
    } catch (e) { )JS" +
         restoreLog + R"JS( }
  });
}
function persistChatState() {
  try {
    if (window.talvaneHost) window.talvaneHost.callHandler("persistChatState", collectChatState());
  } catch (e) {}
}
function startChatStatePersistence() {
  setInterval(persistChatState, 10000);
  document.addEventListener("visibilitychange", function () { if (document.visibilityState === "hidden") persistChatState(); });
  window.addEventListener("beforeunload", persistChatState);
}
)JS";
}

// Ends in a return statement, so it is valid only inside a function, which WrapFunctionBody
// supplies. A failure gives null, which StoreChatRecord ignores, so the record stored earlier
// survives.
std::string CollectChatStateBody(const std::string& marker, bool withToken) {
  return StoragePersistenceScript(marker, withToken) + "try { return collectChatState(); } catch (e) { return null; }\n";
}

// Keeps the browser's own file chooser from opening and asks the host's "selectFile" handler
// instead. Three routes are covered: a script calling click() on a file input, a user click on
// one, and a click on a label whose "for" names one. The listeners run in the capture phase, ahead
// of handlers on the elements themselves. The running flag stays set until 500 ms after the
// hand-over settles, so one gesture that triggers several routes opens a single dialog.
std::string FileInterceptionScript(bool checkParents) {
  // The Base64 text from HandOverRecord is decoded into bytes and put into a File; a DataTransfer
  // supplies the FileList that input.files needs. If that assignment throws, the property is
  // redefined on the element. The change and input events are sent by hand because setting files
  // from a script raises none, and the page would not notice the file.
  return std::string(R"JS(function installFileInterceptor() {
  var running = false;
  var checkParents = )JS") +
         (checkParents ? "true" : "false") + R"JS(;
  function isFileInput(el) { return !!el && el.tagName === "INPUT" && String(el.type).toLowerCase() === "file"; }
  function fileInputOf(target) {
    if (!checkParents) return isFileInput(target) ? target : null;
    for (var n = target; n && n !== document; n = n.parentNode) if (isFileInput(n)) return n;
    return null;
  }
  function handOver(input) {
    if (running) return;
    running = true;
    Promise.resolve()
      .then(function () { return window.talvaneHost ? window.talvaneHost.callHandler("selectFile") : null; })
      .then(function (r) {
        if (!r || !r.success || !r.fileData) return;
        var bin = atob(r.fileData);
        var bytes = new Uint8Array(bin.length);
        for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        var file = new File([bytes], r.fileName, { type: r.mimeType, lastModified: Date.now() });
        var list = new DataTransfer();
        list.items.add(file);
        try { input.files = list.files; } catch (e) {
          Object.defineProperty(input, "files", { value: list.files, writable: false, configurable: true });
        }
        input.dispatchEvent(new Event("change", { bubbles: true }));
        input.dispatchEvent(new Event("input", { bubbles: true }));
      })
      .catch(function (e) { console.error("File hand-over failed:", e); })
      .then(function () { setTimeout(function () { running = false; }, 500); });
  }
  var nativeClick = HTMLInputElement.prototype.click;
  HTMLInputElement.prototype.click = function () {
    if (isFileInput(this)) { handOver(this); return; }
    return nativeClick.apply(this, arguments);
  };
  function intercept(ev, input) {
    ev.preventDefault();
    ev.stopPropagation();
    ev.stopImmediatePropagation();
    handOver(input);
  }
  document.addEventListener("click", function (ev) {
    var input = fileInputOf(ev.target);
    if (input) intercept(ev, input);
  }, true);
  document.addEventListener("click", function (ev) {
    var label = ev.target && ev.target.closest ? ev.target.closest("label") : null;
    if (!label || !label.htmlFor) return;
    var input = document.getElementById(label.htmlFor);
    if (isFileInput(input)) intercept(ev, input);
  }, true);
  var style = document.createElement("style");
  style.textContent = 'input[type="file"] { pointer-events: none !important; }';
  (document.head || document.documentElement).appendChild(style);
}
)JS";
}

std::optional<Json> ReadChatRecord(panel::SecurePreferences* secure, const std::string& key) {
  if (!secure) return std::nullopt;
  try {
    const auto text = secure->GetString(key);
    if (!text || text->empty()) return std::nullopt;
    // With exceptions switched off, broken JSON gives a discarded value, which is no object and so
    // ends as no record in the next check.
    Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (...) {
    return std::nullopt;
  }
}

void StoreChatRecord(panel::SecurePreferences* secure, const std::string& key, const QVariant& record) {
  // The value comes from the page, so anything but a map is dropped, including the null of a
  // failed collection; the record already stored is then kept.
  if (!secure || record.typeId() != QMetaType::QVariantMap) return;
  const QByteArray text = QJsonDocument::fromVariant(record).toJson(QJsonDocument::Compact);
  (void)secure->SetString(key, text.toStdString());
}

// Failures are thrown, and SelectChatFile turns them into an error record for the page. The
// content travels as Base64 because the bridge carries text, at four characters for every three
// bytes.
QVariantMap HandOverRecord(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
  // Checked before reading, so an oversized file is never loaded. The limit is 52428800 bytes: a
  // file of exactly that size passes and one byte more is refused.
  if (file.size() > kMaxHandOverBytes)
    throw std::runtime_error("File too large (" + std::to_string(file.size()) + " bytes, at most " +
                             std::to_string(kMaxHandOverBytes) + ")");
  const QByteArray bytes = file.readAll();
  // readAll returns whatever it got when a read fails, so without this check a cut-off file would
  // be handed over as complete.
  if (file.error() != QFileDevice::NoError) throw std::runtime_error(file.errorString().toStdString());
  // Only the last part of the path goes to the page; the user's folder names stay in the client.
  const QString name = QFileInfo(file.fileName()).fileName();
  return {{QStringLiteral("success"), true},
          {QStringLiteral("fileName"), name},
          {QStringLiteral("fileData"), QString::fromLatin1(bytes.toBase64())},
          {QStringLiteral("mimeType"), QString::fromStdString(CustomerServiceMimeType(name.toStdString()))},
          {QStringLiteral("fileSize"), static_cast<qint64>(bytes.size())}};
}

// A cancelled dialog gives success false without an error text, while a failure adds one and is
// logged. The page's script treats both alike and leaves the input unchanged. The prefix is taken
// by value because the coroutine can outlast the caller's string while the dialog is open.
QCoro::Task<QVariantMap> SelectChatFile(FileDialogs* dialogs, std::string logPrefix) {
  try {
    if (!dialogs) throw std::runtime_error("no file dialog");
    std::vector<std::string> extensions(std::begin(kChatFileExtensions), std::end(kChatFileExtensions));
    auto picking = dialogs->OpenFileOf(AppPath::DownloadDirPath(), extensions);
    const auto path = co_await std::move(picking);
    if (!path) co_return QVariantMap{{QStringLiteral("success"), false}};
    co_return HandOverRecord(*path);
  } catch (const std::exception& e) {
    qDebug().noquote() << QString::fromStdString(logPrefix) + QString::fromUtf8(e.what());
    co_return QVariantMap{{QStringLiteral("success"), false}, {QStringLiteral("error"), QString::fromUtf8(e.what())}};
  }
}

QCoro::Task<QVariant> SelectFileHandler(FileDialogs* dialogs, std::string logPrefix) {
  auto selecting = SelectChatFile(dialogs, std::move(logPrefix));
  co_return QVariant(co_await std::move(selecting));
}

namespace {

// Empty means not probed yet, which differs from a stored false.
std::optional<bool>& AvailableCache() {
  static std::optional<bool> cache;
  return cache;
}

std::optional<std::string> InstalledEngineVersion() {
  // The engine is its helper program and the QML module that drives it.
  QString program = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
  // The environment variable wins over the Qt installation's own path when it is set and not
  // empty.
  if (program.isEmpty())
    program = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
  const QFileInfo exe(program);
  const QFileInfo module(QLibraryInfo::path(QLibraryInfo::QmlImportsPath) + QStringLiteral("/QtWebEngine/qmldir"));
  // Both parts must be present. The version returned is that of the Qt headers the client was
  // built with; the availability check uses only whether there is a value.
  if (!exe.isExecutable() || !module.exists()) return std::nullopt;
  return std::string(QT_VERSION_STR);
}

}  // namespace

// Hands out a reference, so assigning to it replaces the probe. A result that is already cached
// stays in force until ClearCache.
std::function<std::optional<std::string>()>& WebView2Checker::VersionProbe() {
  static std::function<std::optional<std::string>()> probe = InstalledEngineVersion;
  return probe;
}

// A probe that throws counts as no engine. A negative result is cached as well, so an engine
// installed later is noticed only after ClearCache, which recheck calls.
bool WebView2Checker::IsWebView2Available() {
  auto& cache = AvailableCache();
  if (cache) return *cache;
  bool available = false;
  try {
    available = VersionProbe()().has_value();
  } catch (...) {
    available = false;
  }
  cache = available;
  return available;
}

void WebView2Checker::ClearCache() { AvailableCache().reset(); }

namespace {
std::optional<std::string>& ChatwootEnvCache() {
  static std::optional<std::string> env;
  return env;
}
}  // namespace

// The default is looked up on the first call that finds the text empty. Assigning to the reference
// changes the folder, but an environment already cached by GetEnvironment keeps the old one.
std::string& ChatHomeDir() {
  static std::string dir;
  if (dir.empty()) dir = AppPath::Instance().HomeDirPath();
  return dir;
}

std::optional<std::string> ChatwootWebViewEnv::GetEnvironment() {
  auto& env = ChatwootEnvCache();
  if (env) return env;
  const QString folder = QDir(QString::fromStdString(ChatHomeDir()))
                             .filePath(QStringLiteral("chatwoot_webview2"));
  // mkpath also succeeds when the folder exists. On failure nothing is cached, which is what lets
  // the next call try again.
  if (!QDir().mkpath(folder)) return std::nullopt;
  env = folder.toStdString();
  return env;
}

void ChatwootWebViewEnv::ResetForTests() { ChatwootEnvCache().reset(); }

QCoro::Task<QVariant> ReadyValue(QVariant value) { co_return value; }

void ChatBridge::callHandler(int id, const QString& name, const QVariantList& args) {
  auto it = handlers_.find(name.toStdString());
  if (it == handlers_.end()) {
    // An unknown name is still answered, since the promise in the page would otherwise stay
    // pending forever.
    Q_EMIT handlerResult(id, QVariant());
    return;
  }
  // The returned task is dropped on purpose: a QCoro task starts at once and runs to its end
  // without its owner.
  Run(id, it->second, args);
}

// The handler and its arguments are taken by value, so RemoveHandler can erase the map entry while
// a call is waiting. A handler that throws a standard exception leaves the result empty, and the
// page's promise resolves with that instead of being rejected.
QCoro::Task<void> ChatBridge::Run(int id, Handler handler, QVariantList args) {
  // This copy of the shared flag outlives the bridge, whose destructor sets it to false. After the
  // co_await no member may be touched before the flag is checked, because the page can close while
  // a file dialog is open.
  auto alive = alive_;
  QVariant result;
  try {
    auto running = handler(std::move(args));
    result = co_await std::move(running);
  } catch (const std::exception& e) {
    qDebug().noquote() << "chat handler failed:" << e.what();
  }
  if (*alive) Q_EMIT handlerResult(id, result);
}

ChatWebHost::ChatWebHost(std::string consolePrefix, ChatWebViewSettings settings, std::string injected,
                         QObject* parent)
    : QObject(parent), consolePrefix_(std::move(consolePrefix)), settings_(std::move(settings)),
      injected_(std::move(injected)) {}

// Calls made before the channel is ready are queued and sent once it connects. For example, the
// first call gets id 1, its resolve function waits in pending[1], and handlerResult(1, value)
// removes the entry and resolves the promise. The script needs qwebchannel.js to be loaded first
// and does nothing if the bridge is already installed. The C++ object must be registered on the
// channel as "host".
QString ChatWebHost::bridgeScript() const {
  return QStringLiteral(R"JS((function () {
  if (window.talvaneHost || typeof QWebChannel === "undefined" || !window.qt || !qt.webChannelTransport) return;
  var pending = {}, queue = [], next = 0, channel = null;
  function send(id, name, args) { channel.callHandler(id, name, args); }
  window.talvaneHost = {
    callHandler: function (name) {
      var args = Array.prototype.slice.call(arguments, 1);
      return new Promise(function (resolve) {
        var id = ++next;
        pending[id] = resolve;
        if (channel) send(id, name, args); else queue.push([id, name, args]);
      });
    }
  };
  new QWebChannel(qt.webChannelTransport, function (c) {
    channel = c.objects.host;
    channel.handlerResult.connect(function (id, value) {
      var done = pending[id];
      if (!done) return;
      delete pending[id];
      done(value);
    });
    queue.forEach(function (q) { send(q[0], q[1], q[2]); });
    queue = [];
  });
})();
)JS");
}

// This address also sets the origin that permissionAllowed compares against.
void ChatWebHost::SetFirstUrl(const std::string& url) {
  if (url == firstUrl_) return;
  firstUrl_ = url;
  Q_EMIT viewChanged();
}

void ChatWebHost::SetWebViewShown(bool on) {
  if (on == webViewShown_) return;
  webViewShown_ = on;
  Q_EMIT viewChanged();
}

// The line break after the body keeps a closing line comment in it from swallowing the wrapper's
// brackets. An undefined result becomes null, and an exception becomes text, so the view passes
// back a plain object in either case.
std::string WrapFunctionBody(const std::string& body) {
  return "(function () { try { var value = (function () {\n" + body +
         "\n})(); return { ok: true, value: value === undefined ? null : value }; } catch (e) {"
         " return { ok: false, error: String(e && e.message ? e.message : e) }; } })();";
}

void ChatWebHost::RunFunctionBody(const std::string& body, std::function<void(ScriptResult)> done) {
  // Without a view the error is reported at once, before this call returns, so callers must be
  // ready for done to run inside it.
  if (!controller_) {
    if (done) done({QVariant(), std::string("no web view")});
    return;
  }
  const int id = ++nextScript_;
  // Stored before the signal is emitted, because a directly connected view may answer while the
  // emit is still running.
  scripts_[id] = std::move(done);
  Q_EMIT runScript(id, QString::fromStdString(WrapFunctionBody(body)));
}

void ChatWebHost::Reload() {
  if (controller_) Q_EMIT reloadRequested();
}

void ChatWebHost::viewCreated() {
  // Set before the callback, so that onCreated can already run scripts.
  controller_ = true;
  if (onCreated) onCreated();
}

void ChatWebHost::viewDisposed() {
  controller_ = false;
  // Waiting callbacks are dropped without being called; a late scriptFinished then finds no entry
  // for its id and is ignored.
  scripts_.clear();
}

void ChatWebHost::loadStarted(const QString& url) {
  if (onLoadStarted) onLoadStarted(url.toStdString());
}

void ChatWebHost::loadFinished(const QString& url) {
  if (onLoadFinished) onLoadFinished(url.toStdString());
}

void ChatWebHost::loadFailed(const QString& url, int domain, int code, const QString& description) {
  (void)url;
  (void)code;
  // The engine reports failed loads of the page itself only.
  if (onLoadError) onLoadError(true, WebErrorTypeName(domain), description.toStdString());
}

void ChatWebHost::historyUpdated(const QString& url) {
  if (onHistoryUpdated) onHistoryUpdated(url.toStdString());
}

// Replaces the first "{level}" in the prefix; the 7 is the length of that placeholder. The prefix
// "Chat [{level}]: " with level 1 gives "Chat [warning]: ", and a level outside 0 to 2 is written
// as its number.
std::string ChatWebHost::ConsoleLine(int level, const std::string& text) const {
  static const char* const kLevels[] = {"info", "warning", "error"};
  const std::string name = level >= 0 && level < 3 ? kLevels[level] : std::to_string(level);
  std::string line = consolePrefix_;
  const size_t at = line.find("{level}");
  if (at != std::string::npos) line.replace(at, 7, name);
  return line + text;
}

void ChatWebHost::consoleMessage(int level, const QString& text) {
  qDebug().noquote() << QString::fromStdString(ConsoleLine(level, text.toStdString()));
}

// Only notifications can be granted, and only to the scheme, host and port of the first address.
// Before SetFirstUrl has given an address with a host, every request is refused.
bool ChatWebHost::permissionAllowed(const QUrl& origin, int feature) const {
  constexpr int kNotifications = 6;
  if (feature != kNotifications) return false;
  const QUrl first(QString::fromStdString(firstUrl_));
  auto port = [](const QUrl& u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
  return !first.host().isEmpty() && origin.scheme() == first.scheme() &&
         origin.host().compare(first.host(), Qt::CaseInsensitive) == 0 && port(origin) == port(first);
}

void ChatWebHost::scriptFinished(int id, const QVariant& result) {
  auto it = scripts_.find(id);
  if (it == scripts_.end()) return;
  // Moved out and erased before the call, so the callback may start another script or dispose of
  // the view without disturbing this entry.
  auto done = std::move(it->second);
  scripts_.erase(it);
  if (!done) return;
  // A result that is no map gives an empty one here and is reported as "script gave no result".
  const QVariantMap m = result.toMap();
  if (m.value(QStringLiteral("ok")).toBool())
    done({m.value(QStringLiteral("value")), std::nullopt});
  else
    done({QVariant(), m.contains(QStringLiteral("error")) ? m.value(QStringLiteral("error")).toString().toStdString()
                                                          : std::string("script gave no result")});
}

// The view must stay in place until done runs, because viewDisposed would drop the pending
// callback and with it the release. The preferences object must also live that long, as the
// callback holds a bare pointer to it.
void KeepChatStateAndRelease(ChatWebHost& host, panel::SecurePreferences* secure, const std::string& key,
                             const std::string& marker, bool withToken, std::vector<std::string> handlers,
                             std::function<void()> done) {
  ChatWebHost* h = &host;
  // Shared by both paths, with the handlers removed before done is called, so the owner can let go
  // of the host there.
  auto finish = [h, handlers = std::move(handlers), done = std::move(done)] {
    for (const auto& name : handlers) h->Bridge().RemoveHandler(name);
    if (done) done();
  };
  if (!host.HasController()) {
    finish();
    return;
  }
  host.RunFunctionBody(CollectChatStateBody(marker, withToken), [secure, key, finish](ScriptResult r) {
    // A failed script leaves the stored record as it was, and the release goes ahead regardless.
    if (!r.error) StoreChatRecord(secure, key, r.value);
    finish();
  });
}

void ChatPageBase::CheckWebView2Availability() {
  const bool available = WebView2Checker::IsWebView2Available();
  // A page marked as closed gets no new state and sends no signal. Otherwise changed is emitted
  // even if the value is the same.
  if (closed_) return;
  runtimeAvailable_ = available;
  Q_EMIT changed();
}

// The order matters: without clearing first, the check would return the cached answer.
void ChatPageBase::recheck() {
  WebView2Checker::ClearCache();
  CheckWebView2Availability();
}

// The position in the table is the domain number, so 2 gives ConnectionErrorDomain; entries must
// not be reordered. Numbers outside 0 to 7 give the unknown name.
std::string WebErrorTypeName(int domain) {
  static const char* const kNames[] = {"NoErrorDomain",   "InternalErrorDomain", "ConnectionErrorDomain",
                                       "CertificateErrorDomain", "HttpErrorDomain",   "FtpErrorDomain",
                                       "DnsErrorDomain",  "HttpStatusCodeDomain"};
  return domain >= 0 && domain < 8 ? kNames[domain] : "UnknownErrorDomain";
}

}  // namespace talvane::views
