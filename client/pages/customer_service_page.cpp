/*
 * Finds the Crisp website identifier, then runs the chat in a web view and recovers from failed
 * loads. InitCrisp() takes the identifier from the current configuration or fetches it, and
 * MakeWidget() builds a ChatWidget from it. The widget reads the kept chat state, registers its
 * bridge handlers when the web view is created, and injects the load script when a page finishes
 * loading. The page then reports back through those handlers, which move the widget to loaded and
 * store new state. Closing sets a flag first, so that callbacks still on their way change nothing.
 */
#include "client/pages/customer_service_page.hpp"

#include <QtCore/QDebug>
#include <QtCore/QUrl>

#include <cstdio>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/config_service.hpp"

namespace talvane::views {

namespace {

// These names must match those registered in SetupWebView() and called by the scripts. The same
// list removes the handlers on set-up and is handed over on closing.
constexpr const char* kHandlers[] = {"UploadInfo", "onLoad", "onAgentMessage", "persistChatState", "selectFile"};

std::string TwoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

CrispAddresses& CrispSettings() {
  // One instance is built on first use and returned by reference, so a change made through it
  // holds for later calls.
  static CrispAddresses settings;
  return settings;
}

const char* LoadingStateName(ChatLoadingState s) {
  switch (s) {
    case ChatLoadingState::kInitial: return "initial";
    case ChatLoadingState::kLoading: return "loading";
    case ChatLoadingState::kLoaded: return "loaded";
    case ChatLoadingState::kError: return "error";
  }
  // Reached only by a value outside the enum; it keeps the function from ending without a result.
  return "initial";
}

Json CrispChatData(const std::optional<panel::SubscribeInfo>& sub, const std::string& appVersion) {
  Json data = Json::object();
  data["platform"] = "Windows";
  data["app_version"] = appVersion;
  // Without a subscription the chat gets just the platform and version, with no empty plan fields.
  if (!sub) return data;
  const int64_t used = sub->u + sub->d;
  data["plan_name"] = sub->plan.name;
  data["plan_id"] = std::to_string(sub->plan.id);
  data["expired_at"] = FormatCustomerServiceExpiredAt(sub->expiredAt);
  data["transfer_enable"] = FormatCustomerServiceTraffic(sub->transferEnable);
  data["used_traffic"] = FormatCustomerServiceTraffic(used);
  data["remaining_traffic"] = FormatCustomerServiceTraffic(sub->transferEnable - used);
  // The zero check avoids dividing by a plan without an allowance, which gives "0.00%". Otherwise
  // 30 used of 40 gives "75.00%"; the figure is not capped, so 150 of 100 gives "150.00%".
  data["usage_percentage"] =
      TwoDecimals(sub->transferEnable == 0 ? 0.0
                                           : static_cast<double>(used) / static_cast<double>(sub->transferEnable) * 100) +
      "%";
  if (sub->resetDay) data["reset_day"] = std::to_string(*sub->resetDay);
  return data;
}

// Builds the text of a function body, which is why it can end in a return statement. That return
// runs before the chat is ready: it tells only whether the bridge object exists, while success is
// announced later through the "onLoad" handler. Values are put in through JsString() and JsValue()
// so that they arrive as script literals; pasting them in raw would let a quote in a name break
// the script.
std::string CrispLoadScript(const std::string& websiteId, const std::string& name, const std::string& email,
                            const Json& chatData, const std::optional<Json>& stateCache,
                            const std::string& clientScript) {
  std::string s = "window.CRISP_RUNTIME_CONFIG = { lock_maximized: true, cross_origin_cookies: true };\n";
  // The text further down calls the restore, persist and file-interceptor functions without
  // defining them, so these helper pieces have to stay in the script.
  s += StoragePersistenceScript("crisp", true);
  s += FileInterceptionScript(false);
  // Order matters here: the kept token and state are put back before the client script is added to
  // the page, so the client starts with them. User data and the message listener are queued once
  // it has loaded. The crispInitialized flag is set only at that point and makes a second run
  // resolve at once instead of adding another client. The file interceptor follows a second after
  // success.
  s += R"JS(function setupCrisp(data) {
  return new Promise(function (resolve) {
    var fail = function (e) { console.log("Crisp initialization error:", e); resolve(false); };
    try {
      if (window.crispInitialized) { resolve(true); return; }
      var cache = data.state_cache || {};
      if (typeof cache.crispTokenId === "string" && cache.crispTokenId !== "") window.CRISP_TOKEN_ID = cache.crispTokenId;
      restoreChatState(cache);
      window.$crisp = [];
      window.CRISP_WEBSITE_ID = data.webid;
      var script = document.createElement("script");
      script.src = )JS" +
       JsString(clientScript) + R"JS(;
      script.async = true;
      script.onerror = function () { fail("the Crisp client script did not load"); };
      script.onload = function () {
        try {
          if (data.email) window.$crisp.push(["set", "user:email", [data.email]]);
          if (data.name) window.$crisp.push(["set", "user:nickname", [data.name]]);
          var session = data.session_data;
          if (session && Object.keys(session).length > 0)
            window.$crisp.push(["set", "session:data", [Object.keys(session).map(function (k) { return [k, session[k]]; })]]);
          window.$crisp.push(["on", "message:received", function (message) {
            try {
              if (message && message.content !== undefined && window.talvaneHost)
                window.talvaneHost.callHandler("onAgentMessage", typeof message.content === "string" ? message.content : JSON.stringify(message.content));
            } catch (e) {}
            persistChatState();
          }]);
          startChatStatePersistence();
          window.crispInitialized = true;
          if (window.talvaneHost) window.talvaneHost.callHandler("onLoad");
          persistChatState();
          resolve(true);
        } catch (e) { fail(e); }
      };
      (document.head || document.documentElement).appendChild(script);
    } catch (e) { fail(e); }
  });
}
(function () {
  var data = {
    webid: )JS" +
       JsString(websiteId) + R"JS(,
    name: )JS" +
       JsString(name) + R"JS(,
    email: )JS" +
       JsString(email) + R"JS(,
    session_data: )JS" +
       JsValue(chatData) + R"JS(,
    state_cache: )JS" +
       JsValue(stateCache ? *stateCache : Json::object()) + R"JS(
  };
  setupCrisp(data).then(function (ok) {
    if (!ok) throw new Error("Crisp initialization failed");
    setTimeout(installFileInterceptor, 1000);
  }).catch(function (e) { console.log("Crisp setup error:", e); });
})();
return !!window.talvaneHost;
)JS";
  return s;
}

ChatWidget::ChatWidget(ViewServices s, Inputs inputs, QObject* parent)
    : QObject(parent), s_(s), in_(std::move(inputs)),
      host_("\xF0\x9F\x8C\x90 WebView Console [{level}]: ", CrispWebViewSettings(), UploadRequestPatchScript("_crispXhrPatched")) {
  // The key is built from website and email, so it has to be computed after in_ is filled. The
  // callbacks below capture this; host_ is the last member declared and so is destroyed first,
  // before the members they use.
  key_ = CrispChatStateKey(in_.websiteId, in_.email);
  host_.SetFirstUrl(in_.embedPage);
  host_.onCreated = [this] { SetupWebView(); };
  host_.onLoadFinished = [this](const std::string&) { HandleLoadStop(); };
  host_.onLoadError = [this](bool, const std::string& type, const std::string& description) {
    HandleError("加载错误 (" + type + "): " + description);
  };
}

ChatWidget::~ChatWidget() {
  // The timer's callback holds a bare pointer to this widget, so it must not outlive it.
  if (retryTimer_) s_.Timers().Cancel(*retryTimer_);
}

QString ChatErrorText(const std::optional<std::string>& error) {
  return error ? QString::fromStdString(*error) : T().loadingFailed();
}

// After the first failure attempts is 1, so the button names attempt 2.
QString ChatRetryText(int attempts) { return T().retryWithCount(attempts + 1); }

QString ChatWidget::errorText() const { return ChatErrorText(error_); }
QString ChatWidget::retryText() const { return ChatRetryText(attempts_); }

void ChatWidget::SetState(ChatLoadingState s) {
  state_ = s;
  // The web view is hidden only in the error state, leaving room for the error view.
  host_.SetWebViewShown(s != ChatLoadingState::kError);
  Q_EMIT changed();
}

void ChatWidget::Show() { Prepare(); }

void ChatWidget::Prepare() {
  // prepared_ makes repeated calls do nothing; HandleError() and retry() clear it to allow another
  // round.
  if (closed_ || prepared_) return;
  error_.reset();
  SetState(ChatLoadingState::kLoading);
  stored_ = ReadChatRecord(s_.secure, key_);
  prepared_ = true;
}

void ChatWidget::SetupWebView() {
  ChatBridge& b = host_.Bridge();
  // Old handlers are removed first because set-up runs each time a web view is created.
  for (const char* name : kHandlers) b.RemoveHandler(name);
  b.AddHandler("UploadInfo", [this](QVariantList) {
    Json info = Json::object();
    info["webid"] = in_.websiteId;
    info["name"] = in_.name;
    info["email"] = in_.email;
    info["session_data"] = in_.chatData;
    return ReadyValue(QString::fromStdString(info.dump()));
  });
  b.AddHandler("onLoad", [this](QVariantList) {
    // This is how a freshly injected chat becomes loaded; HandleLoadStop() covers one that was
    // already running.
    if (Open()) {
      SetState(ChatLoadingState::kLoaded);
      if (onLoad) onLoad();
    }
    return ReadyValue({});
  });
  b.AddHandler("onAgentMessage", [this](QVariantList args) {
    if (!args.isEmpty() && Open() && onAgentMessage) onAgentMessage(args.front().toString().toStdString());
    return ReadyValue({});
  });
  b.AddHandler("persistChatState", [this](QVariantList args) {
    if (!args.isEmpty() && Open()) StoreChatRecord(s_.secure, key_, args.front());
    return ReadyValue({});
  });
  // The handler captures the dialogs pointer alone and so does not depend on the widget.
  FileDialogs* dialogs = s_.dialogs;
  b.AddHandler("selectFile", [dialogs](QVariantList) { return SelectFileHandler(dialogs, "文件选择错误: "); });
}

void ChatWidget::HandleLoadStop() {
  if (!Open()) return;
  // The page is asked first whether the chat already runs, as a load can finish again on the same
  // page. Only a real boolean true counts; an error or other value leads to injection.
  host_.RunFunctionBody("return window.crispInitialized || false;", [this](ScriptResult r) {
    if (!Open()) return;
    if (!r.error && r.value.typeId() == QMetaType::Bool && r.value.toBool()) {
      SetState(ChatLoadingState::kLoaded);
      if (onLoad) onLoad();
      return;
    }
    const std::string script = CrispLoadScript(in_.websiteId, in_.name, in_.email, in_.chatData, stored_,
                                               CrispSettings().clientScript);
    host_.RunFunctionBody(script, [this](ScriptResult done) {
      // Only a failed script run is an error here. A good run leaves the state at loading until
      // the page calls "onLoad".
      if (done.error) {
        HandleError("加载失败: " + *done.error);
        return;
      }
      qDebug().noquote() << QStringLiteral("✅ JavaScript injection completed");
      qDebug().noquote() << (done.value.toBool() ? QStringLiteral("Script bridge present: yes") : QStringLiteral("Script bridge present: no"));
    });
  });
}

void ChatWidget::HandleError(const std::string& text) {
  if (closed_) return;
  // Dropping the earlier timer keeps at most one automatic retry pending.
  if (retryTimer_) {
    s_.Timers().Cancel(*retryTimer_);
    retryTimer_.reset();
  }
  error_ = text;
  prepared_ = false;
  if (attempts_ < kMaxChatAttempts) {
    ++attempts_;
    // The wait grows with the count: 2, 4, then 6 seconds. A fourth failure finds attempts_ at 3
    // and starts no timer.
    retryTimer_ = s_.Timers().Start(std::chrono::seconds(attempts_ * 2), [this] {
      retryTimer_.reset();
      Prepare();
    });
  }
  // The state is set last because it emits changed(), and listeners then read the new error text
  // and count.
  SetState(ChatLoadingState::kError);
}

void ChatWidget::retry() {
  if (attempts_ >= kMaxChatAttempts || closed_) return;
  // A retry by hand starts the count afresh. An automatic timer still running may fire later, but
  // Prepare() then finds prepared_ set and returns.
  attempts_ = 0;
  error_.reset();
  SetState(ChatLoadingState::kLoading);
  prepared_ = false;
  Prepare();
}

void ChatWidget::Close(std::function<void()> done) {
  // Set before the state is kept, so handlers that check Open() ignore calls arriving meanwhile.
  closed_ = true;
  if (retryTimer_) {
    s_.Timers().Cancel(*retryTimer_);
    retryTimer_.reset();
  }
  KeepChatStateAndRelease(host_, s_.secure, key_, "crisp", true, {std::begin(kHandlers), std::end(kHandlers)},
                          std::move(done));
}

CustomerServicePage::CustomerServicePage(ViewServices s, std::optional<panel::UserInfo> user,
                                         std::optional<panel::SubscribeInfo> sub, QObject* parent)
    : ChatPageBase(parent), s_(s), user_(std::move(user)), sub_(std::move(sub)) {}

// A suspended InitCrisp() holds its own reference to this flag and can read it after the page is
// gone.
CustomerServicePage::~CustomerServicePage() { *alive_ = false; }

void CustomerServicePage::Start() {
  CheckWebView2Availability();
  InitCrisp();
}

void CustomerServicePage::retry() { InitCrisp(); }

QCoro::Task<void> CustomerServicePage::InitCrisp() {
  if (closed_) co_return;
  // Copied before the wait, since after it the page, and so alive_ itself, may no longer exist.
  auto alive = alive_;
  std::string id;
  auto current = s_.config ? s_.config->currentConfig() : nullptr;
  // An identifier already in the current configuration spares the fetch.
  if (current && !current->crisp.empty()) {
    id = current->crisp;
  } else {
    std::string failure;
    if (!s_.config) {
      failure = T().noFoundSubscription().toStdString();
    } else {
      auto fetching = s_.config->FetchConfig(false);
      auto fetched = co_await std::move(fetching);
      // This check must come before any member is touched after the wait.
      if (!*alive) co_return;
      if (!fetched.ok()) failure = fetched.error();
      else if (fetched.value().crisp.empty()) failure = T().noFoundSubscription().toStdString();
      else id = fetched.value().crisp;
    }
    if (!failure.empty()) {
      if (closed_) co_return;
      error_ = T().loadingFailed().toStdString() + ": " + failure;
      Q_EMIT changed();
      co_return;
    }
  }
  // The page may have been closed during the fetch while still existing, so no widget is made
  // then.
  if (closed_) co_return;
  websiteId_ = id;
  error_.reset();
  MakeWidget();
  Q_EMIT changed();
}

void CustomerServicePage::MakeWidget() {
  // An existing widget is kept, so calling retry() again does not start a second chat. websiteId_
  // must be set before this point.
  if (widget_) return;
  ChatWidget::Inputs in;
  in.websiteId = *websiteId_;
  in.name = user_ ? user_->email : T().user().toStdString();
  // Without a user the email stays empty, and the load script then skips setting it.
  in.email = user_ ? user_->email : std::string();
  in.chatData = CrispChatData(sub_, s_.actions ? s_.actions->Version() : std::string());
  in.embedPage = CrispSettings().embedPage + QUrl::toPercentEncoding(QString::fromStdString(*websiteId_)).toStdString();
  widget_ = new ChatWidget(s_, std::move(in), this);
  widget_->Show();
}

void CustomerServicePage::Close(std::function<void()> done) {
  closed_ = true;
  if (widget_) {
    widget_->Close(std::move(done));
    return;
  }
  // With no widget there is no state to keep, so the caller is told at once.
  if (done) done();
}

}  // namespace talvane::views
