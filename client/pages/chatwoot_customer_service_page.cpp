/*
 * Shows the Chatwoot support widget in a web view and keeps its conversation going between visits.
 * The view first restores a saved conversation token and loads the web view environment, then
 * builds the widget address from both. After each page load it injects a bridge script that waits
 * for the widget's "loaded" message, hands the token to the client and passes on the user's
 * details. Tokens also arrive through history changes and a harvest script, and all of them end in
 * PersistConversationToken(). The page class owns the view, covers it until it has loaded, and
 * replaces it on a retry.
 */
#include "client/pages/chatwoot_customer_service_page.hpp"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include <cstdio>

#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/localization.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/secure_preferences.hpp"

namespace talvane::views {

namespace {

std::string Money(const std::string& symbol, int64_t cents) {
  char buf[64];
  // Amounts come in hundredths and always show two decimals: 1234 becomes "12.34" after the
  // symbol.
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(cents) / 100.0);
  return symbol + buf;
}

// Letters, digits and "-._~" stay; a space is "+"; the rest is %XX.
std::string FormEncode(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // Must be unsigned: a negative char would break std::isalnum and index outside kHex. Text is
  // encoded byte by byte, so "é" in UTF-8 (C3 A9) becomes "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The prefix marks a message as one for the widget. It is 16 characters long, and payloadText in
// the bridge script cuts off exactly 16, so both must change together.
std::string ChatMessage(const Json& object) { return "chatwoot-widget:" + object.dump(); }

}  // namespace

// Maps the client's language to one the widget is given, by exact match first and then by the part
// before the first "_". "zh-TW" becomes "zh_TW" and matches at once; "zh_Hant_TW" falls back to
// "zh" and so to "zh_CN"; "fr" matches nothing and ends as "en".
std::string ChatwootLocale(const std::optional<std::string>& clientLanguage) {
  static const std::pair<const char*, const char*> kTable[] = {{"zh_CN", "zh_CN"}, {"zh_TW", "zh_TW"},
                                                               {"zh", "zh_CN"},    {"en", "en"},
                                                               {"ja", "ja"},       {"ko", "ko"},
                                                               {"ru", "ru"},       {"vi", "vi"}};
  std::string lang = clientLanguage.value_or("en");
  for (char& c : lang)
    if (c == '-') c = '_';
  auto find = [&](const std::string& l) -> const char* {
    for (const auto& [from, to] : kTable)
      if (l == from) return to;
    return nullptr;
  };
  if (const char* hit = find(lang)) return hit;
  if (const char* hit = find(lang.substr(0, lang.find('_')))) return hit;
  return "en";
}

std::string ChatwootWidgetUrl(const std::string& baseUrl, const std::string& websiteToken, const std::string& locale,
                              const std::optional<std::string>& conversation) {
  std::vector<std::pair<std::string, std::string>> params = {{"website_token", websiteToken}, {"locale", locale}};
  // Without a token the parameter is left out altogether, and the widget is opened with no earlier
  // conversation.
  if (conversation && !conversation->empty()) params.emplace_back("cw_conversation", *conversation);
  // The path is simply appended, so a base address ending in "/" would give a double slash.
  std::string url = baseUrl + "/widget?";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) url += '&';
    url += FormEncode(params[i].first);
    if (!params[i].second.empty()) url += "=" + FormEncode(params[i].second);
  }
  return url;
}

std::string ChatwootExpiredAt(const std::optional<int64_t>& expiry, int64_t nowMs) {
  if (!expiry) return T().noExpired().toStdString();
  // The comparison is strict and in milliseconds: at the very moment of expiry the plan still
  // counts as running.
  if (nowMs > utils::UnixEpochToMillis(*expiry)) return T().expired().toStdString() + "!";
  return FormatCustomerServiceExpiredAt(expiry);
}

Json ChatwootCustomAttributes(const std::optional<panel::UserInfo>& user,
                              const std::optional<panel::SubscribeInfo>& sub, const std::string& currencySymbol,
                              int64_t nowMs) {
  // Stays an empty object when neither user nor subscription is known; ChatwootUserScript() then
  // leaves out the attributes message.
  Json a = Json::object();
  if (user) {
    a["platform"] = "Windows";
    // Only positive balances are sent, so support sees no entry for a zero amount.
    if (user->balance > 0) a["balance"] = Money(currencySymbol, user->balance);
    if (user->commissionBalance > 0) a["commission_balance"] = Money(currencySymbol, user->commissionBalance);
  }
  if (sub) {
    a["plan_name"] = sub->plan.name;
    a["expired_at"] = ChatwootExpiredAt(sub->expiredAt, nowMs);
    a["transfer_enable"] = FormatCustomerServiceTraffic(sub->transferEnable);
    a["used_traffic"] = FormatCustomerServiceTraffic(sub->u + sub->d);
  }
  return a;
}

std::string ChatwootUserScript(const std::optional<panel::UserInfo>& user, const std::string& locale,
                               const Json& attributes) {
  std::vector<std::string> lines;
  auto post = [&](const Json& message) {
    // The message is JSON behind a prefix, so it travels as a string. JsString() turns that text
    // into a script literal, which keeps quotes in a name or plan from ending the string early.
    lines.push_back("window.postMessage(" + JsString(ChatMessage(message)) + ", window.location.origin);");
  };
  if (user && !user->email.empty()) {
    Json m = Json::object();
    m["event"] = "set-user";
    m["identifier"] = user->email;
    Json u = Json::object();
    // The part before the "@" serves as the name. Without an "@", find() returns npos and substr()
    // takes the whole text.
    u["name"] = user->email.substr(0, user->email.find('@'));
    u["email"] = user->email;
    m["user"] = u;
    post(m);
  }
  Json lang = Json::object();
  lang["event"] = "set-locale";
  lang["locale"] = locale;
  post(lang);
  if (!attributes.empty()) {
    Json m = Json::object();
    m["event"] = "set-custom-attributes";
    m["customAttributes"] = attributes;
    post(m);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string ChatwootBridgeScript(const std::string& userScript) {
  // The flag on window makes a second injection into the same document return at once, so there is
  // one listener and the user script runs once. That script waits for the "loaded" event and
  // another 200 ms, as the widget has to be up before it can take the messages.
  return R"JS(if (window._chatwootBridgeInstalled) return null;
window._chatwootBridgeInstalled = true;
var userScriptRan = false;
var userScript = )JS" +
         JsString(userScript) + R"JS(;
function handlePayload(payload) {
  try {
    var message = typeof payload === "string" ? JSON.parse(payload) : payload;
    if (!message || message.event !== "loaded" || userScriptRan) return;
    var token = message.config && message.config.authToken;
    if (token && window.talvaneHost) window.talvaneHost.callHandler("persistConversationToken", token);
    userScriptRan = true;
    setTimeout(function () {
      try { (new Function(userScript))(); } catch (e) { console.log("[Chatwoot] user script error:", e); }
    }, 200);
  } catch (e) {}
}
function payloadText(data) {
  var text = typeof data === "string" ? data : JSON.stringify(data);
  return text.indexOf("chatwoot-widget:") === 0 ? text.slice(16) : text;
}
window.ReactNativeWebView = { postMessage: function (data) { handlePayload(payloadText(data)); } };
window.addEventListener("message", function (event) {
  // Only the widget's own window speaks for it; other frames cannot plant a token.
  if (event.origin !== window.location.origin) return;
  if (event.data === undefined || event.data === null) return;
  var rest = payloadText(event.data);
  if (rest.indexOf('"event"') >= 0) handlePayload(rest);
});
return null;
)JS";
}

// Looks for a token in the page address, then the cookies, then two known storage keys, and last
// in any storage key containing "conversation". The first text of 8 to 512 characters after
// trimming wins. It is both passed to the host handler and returned; receiving it twice only
// stores the same value again.
std::string ChatwootHarvestScript() {
  return R"JS(function candidate(v) {
  if (typeof v !== "string") return null;
  var t = v.trim();
  return t.length >= 8 && t.length <= 512 ? t : null;
}
var found = null;
try { found = candidate(new URL(window.location.href).searchParams.get("cw_conversation")); } catch (e) {}
if (!found) {
  try {
    var cookies = document.cookie ? document.cookie.split(";") : [];
    for (var i = 0; i < cookies.length && !found; i++) {
      var c = cookies[i].trim();
      var at = c.indexOf("=");
      if (at > 0 && c.slice(0, at) === "cw_conversation") found = candidate(decodeURIComponent(c.slice(at + 1)));
    }
  } catch (e) {}
}
if (!found) {
  try {
    found = candidate(window.localStorage.getItem("cw_conversation")) ||
            candidate(window.localStorage.getItem("chatwoot_conversation"));
    for (var j = 0; j < window.localStorage.length && !found; j++) {
      var key = window.localStorage.key(j);
      if (key && key.indexOf("conversation") >= 0) found = candidate(window.localStorage.getItem(key));
    }
  } catch (e) {}
}
if (found && window.talvaneHost) window.talvaneHost.callHandler("persistConversationToken", found);
return found;
)JS";
}

namespace {

// A stand-by object whose postMessage does nothing, so a page that calls it early does not fail.
// The bridge script later assigns its own object over it.
constexpr const char* kRnShim =
    "if (!window.ReactNativeWebView) window.ReactNativeWebView = { postMessage: function () {} };\n";

std::string UserPart(const std::optional<panel::UserInfo>& user) {
  // Users without an e-mail address share the "anonymous" part, so their conversation is stored
  // under one common key.
  return user && !user->email.empty() ? user->email : "anonymous";
}

std::optional<std::string> ClientLanguage() {
  const auto locale = l10n::Localization::instance().effectiveLocale();
  if (!locale) return std::nullopt;
  return locale->fullName();
}

}  // namespace

ChatwootWebView::ChatwootWebView(ViewServices s, Inputs inputs, QObject* parent)
    : QObject(parent), s_(s), in_(std::move(inputs)),
      host_("Chatwoot: ", CustomerServiceWebViewSettings(), kRnShim) {
  // Worked out once from the inputs, so the view reads and writes under the same key for its whole
  // life. Another user or widget needs a new view.
  key_ = ChatwootConversationKey(in_.baseUrl, in_.websiteToken, UserPart(in_.user));
  locale_ = ChatwootLocale(ClientLanguage());
  host_.onCreated = [this] {
    // The callback may run again for a new web view, so the old handler is removed before the new
    // one is added.
    host_.Bridge().RemoveHandler("persistConversationToken");
    host_.Bridge().AddHandler("persistConversationToken", [this](QVariantList args) {
      // A null argument becomes an empty string, which PersistConversationToken() ignores.
      if (!args.isEmpty() && Open())
        PersistConversationToken(args.front().isNull() ? std::string() : args.front().toString().toStdString());
      return ReadyValue({});
    });
  };
  host_.onLoadFinished = [this](const std::string&) { HandleLoadFinished(); };
  host_.onHistoryUpdated = [this](const std::string& url) {
    const QString token = QUrlQuery(QUrl(QString::fromStdString(url))).queryItemValue(
        QStringLiteral("cw_conversation"), QUrl::FullyDecoded);
    // The widget may put its conversation into the address, and an address without one must not
    // wipe the token already held.
    if (!token.isEmpty()) PersistConversationToken(token.toStdString());
  };
  host_.onLoadError = [this](bool mainFrame, const std::string&, const std::string& description) {
    HandleLoadError(mainFrame, description);
  };
}

ChatwootWebView::~ChatwootWebView() {
  // The timers' callbacks hold this object's pointer, so none may fire after it is gone.
  for (auto id : timers_) s_.Timers().Cancel(id);
}

void ChatwootWebView::Start() {
  // Both steps set a flag of their own and end in MaybeReady(), which does nothing until ready()
  // holds. The first address is therefore set when the token is known and the profile has been
  // chosen.
  RestoreConversationToken();
  LoadWebViewEnvironment();
}

void ChatwootWebView::RestoreConversationToken() {
  std::optional<std::string> token;
  try {
    if (s_.secure) {
      token = s_.secure->GetString(key_);
      // A signed-in user with no token yet takes over the anonymous one, so a conversation begun
      // before signing in goes on. The next save puts the token under the user's own key.
      if ((!token || token->empty()) && in_.user && !in_.user->email.empty())
        token = s_.secure->GetString(ChatwootConversationKey(in_.baseUrl, in_.websiteToken, "anonymous"));
    }
  } catch (...) {
    // An unreadable store costs the old conversation only; the widget still opens, without a
    // token.
    token.reset();
  }
  if (!Open()) return;
  if (token && !token->empty()) token_ = token;
  tokenRestored_ = true;
  MaybeReady();
}

void ChatwootWebView::LoadWebViewEnvironment() {
  auto env = ChatwootWebViewEnv::GetEnvironment();
  if (!Open()) return;
  env_ = env;
  // The profile kind is set before MaybeReady() can hand over the first address, and it depends on
  // whether the separate environment could be had.
  host_.SetProfileKind(env_ ? "chatwoot" : "shared");
  envLoaded_ = true;
  MaybeReady();
}

void ChatwootWebView::MaybeReady() {
  if (!ready()) return;
  host_.SetFirstUrl(ChatwootWidgetUrl(in_.baseUrl, in_.websiteToken, locale_, token_));
  Q_EMIT changed();
}

void ChatwootWebView::PersistConversationToken(const std::string& token) {
  if (token.empty()) return;
  // Kept in memory first, so the token serves this view even when there is no store or the write
  // fails.
  token_ = token;
  if (s_.secure) (void)s_.secure->SetString(key_, token);
}

void ChatwootWebView::Harvest() {
  if (!Open()) return;
  host_.RunFunctionBody(ChatwootHarvestScript(), [this](ScriptResult r) {
    // The script returns null when it finds nothing, so anything but a string is dropped, and so
    // is the literal text "null".
    if (r.error || r.value.typeId() != QMetaType::QString) return;
    const std::string t = r.value.toString().toStdString();
    if (!t.empty() && t != "null") PersistConversationToken(t);
  });
}

void ChatwootWebView::HandleLoadFinished() {
  if (!Open()) return;
  // Built anew on each load, so the expiry text is judged by the current time.
  const std::string user = ChatwootUserScript(
      in_.user, locale_,
      ChatwootCustomAttributes(in_.user, in_.sub, panel::CurrentCurrencySymbol(), QDateTime::currentMSecsSinceEpoch()));
  host_.RunFunctionBody(ChatwootBridgeScript(user), [this](ScriptResult r) {
    if (r.error) qDebug().noquote() << QString::fromStdString("Chatwoot 桥注入失败: " + *r.error);
    else Harvest();
    // Called even when the injection failed: the widget is usable without the bridge, and the page
    // must lift its cover.
    if (Open() && onLoaded) onLoaded();
  });
  // A second look after 1.2 seconds, because the widget may write its cookie or storage only some
  // time after the load has finished.
  timers_.push_back(s_.Timers().Start(Millis(1200), [this] { Harvest(); }));
}

void ChatwootWebView::HandleLoadError(bool mainFrame, const std::string& description) {
  // A failed frame or resource inside the page is ignored; only the main document counts as a
  // failed load.
  if (!Open() || !mainFrame) return;
  if (reloads_ < kMaxChatwootReloads) {
    ++reloads_;
    // The wait grows with each attempt: 2 seconds before the first reload, 4 before the second.
    // onError is called only after the allowed reloads are used up.
    timers_.push_back(s_.Timers().Start(std::chrono::seconds(reloads_ * 2), [this] {
      if (Open() && host_.HasController()) host_.Reload();
    }));
    return;
  }
  if (onError) onError(T().loadingFailed().toStdString() + ": " + description);
}

ChatwootCustomerServicePage::ChatwootCustomerServicePage(ViewServices s, ChatwootWebView::Inputs inputs,
                                                         QObject* parent)
    : ChatPageBase(parent), s_(s), in_(std::move(inputs)) {}

ChatwootCustomerServicePage::~ChatwootCustomerServicePage() = default;

void ChatwootCustomerServicePage::Start() {
  CheckWebView2Availability();
  MakeView();
}

void ChatwootCustomerServicePage::MakeView() {
  if (view_) {
    view_->Close();
    // Deleted later and not at once, so that a call still running inside the old view can return
    // first.
    view_->deleteLater();
  }
  view_ = new ChatwootWebView(s_, in_, this);
  // The callbacks are set before Start(), so no result can come in before the page is ready to
  // receive it.
  view_->onLoaded = [this] {
    if (closed_) return;
    cover_ = false;
    Q_EMIT changed();
  };
  view_->onError = [this](const std::string& text) {
    if (closed_) return;
    cover_ = false;
    error_ = text;
    Q_EMIT changed();
  };
  view_->Start();
  Q_EMIT changed();
}

void ChatwootCustomerServicePage::retry() {
  // Works only while an error is shown. The new view starts with its reload count at zero and
  // restores the saved token again.
  if (closed_ || !error_) return;
  error_.reset();
  cover_ = true;
  MakeView();
}

void ChatwootCustomerServicePage::Close(std::function<void()> done) {
  // Set before the view is closed, so a callback that still arrives during the closing changes
  // nothing and emits no signal.
  closed_ = true;
  if (view_) view_->Close();
  if (done) done();
}

}  // namespace talvane::views
