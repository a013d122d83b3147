/*
 * Runs a web chat inside the client and moves it between loading, loaded and error. Start() reads
 * the stored chat record first, then the host's callbacks drive the state: a finished load injects
 * the script, and the script's own onLoad call marks the chat loaded. Failed loads are retried on
 * timers with growing delays. Close() sets closed_, which the callbacks test through Open(), so
 * late answers change nothing.
 */
#include "client/pages/salesmartly_customer_service_page.hpp"

#include <QtCore/QDebug>


namespace talvane::views {

namespace {

constexpr const char* kSalesmartlyHandlers[] = {"onLoad", "selectFile", "persistChatState"};

}  // namespace

std::string SalesmartlyLoadScript(const std::optional<Json>& stored) {
  // With no stored record the script restores from an empty object. The flag it sets is the one
  // HandleLoadStop() asks for, so a page that already has it is not patched twice.
  return "var storedChatState = " + JsValue(stored ? *stored : Json::object()) + ";\n" +
         StoragePersistenceScript("sales", false) + FileInterceptionScript(true) +
         R"JS(restoreChatState(storedChatState);
startChatStatePersistence();
setTimeout(installFileInterceptor, 1500);
window._salesmartlyFileInterceptorInstalled = true;
if (window.talvaneHost) window.talvaneHost.callHandler("onLoad");
persistChatState();
return true;
)JS";
}

SalesmartlyCustomerServicePage::SalesmartlyCustomerServicePage(ViewServices s, std::string address,
                                                               std::optional<panel::UserInfo> user, QObject* parent)
    : ChatPageBase(parent), s_(s), address_(std::move(address)),
      host_("Salesmartly Console: ", CustomerServiceWebViewSettings(),
            UploadRequestPatchScript("_salesmartlyXhrPatched")) {
  // The key joins address and e-mail, so two accounts on one device keep separate chat records.
  key_ = BuildCustomerServiceCacheKey(address_, user ? std::optional<std::string>(user->email) : std::nullopt);
  host_.SetFirstUrl(address_);
  host_.onCreated = [this] { SetupWebView(); };
  host_.onLoadStarted = [this](const std::string&) {
    // A load that starts while the error shows does not hide it; the retry paths set the loading
    // state themselves before reloading.
    if (Open() && state_ != ChatLoadingState::kError) SetState(ChatLoadingState::kLoading);
  };
  host_.onLoadFinished = [this](const std::string&) { HandleLoadStop(); };
  host_.onLoadError = [this](bool, const std::string& type, const std::string& description) {
    HandleError("加载错误 (" + type + "): " + description);
  };
}

SalesmartlyCustomerServicePage::~SalesmartlyCustomerServicePage() {
  // The pending retries capture this, so they must not fire after the object is gone.
  for (auto id : timers_) s_.Timers().Cancel(id);
}

QString SalesmartlyCustomerServicePage::errorText() const { return ChatErrorText(error_); }
QString SalesmartlyCustomerServicePage::retryText() const { return ChatRetryText(attempts_); }

void SalesmartlyCustomerServicePage::SetState(ChatLoadingState s) {
  state_ = s;
  host_.SetWebViewShown(s != ChatLoadingState::kError);
  Q_EMIT changed();
}

void SalesmartlyCustomerServicePage::Start() {
  CheckWebView2Availability();
  InitWebView();
}

void SalesmartlyCustomerServicePage::InitWebView() {
  if (closed_) return;
  // Read before storeRead_ turns true, since the change signal sent by SetState() tells the page
  // both at once.
  stored_ = ReadChatRecord(s_.secure, key_);
  storeRead_ = true;
  error_.reset();
  SetState(ChatLoadingState::kLoading);
}

void SalesmartlyCustomerServicePage::SetupWebView() {
  ChatBridge& b = host_.Bridge();
  // Old handlers go first, so a web view created again does not meet them twice.
  for (const char* name : kSalesmartlyHandlers) b.RemoveHandler(name);
  b.AddHandler("onLoad", [this](QVariantList) {
    if (Open()) SetState(ChatLoadingState::kLoaded);
    return ReadyValue({});
  });
  // Copied out so that the file handler does not hold this.
  FileDialogs* dialogs = s_.dialogs;
  b.AddHandler("selectFile", [dialogs](QVariantList) { return SelectFileHandler(dialogs, "Salesmartly 文件选择错误: "); });
  b.AddHandler("persistChatState", [this](QVariantList args) {
    if (!args.isEmpty() && Open()) StoreChatRecord(s_.secure, key_, args.front());
    return ReadyValue({});
  });
}

void SalesmartlyCustomerServicePage::HandleLoadStop() {
  if (!Open()) return;
  host_.RunFunctionBody("return window._salesmartlyFileInterceptorInstalled || false;", [this](ScriptResult r) {
    if (!Open()) return;
    if (!r.error && r.value.typeId() == QMetaType::Bool && r.value.toBool()) {
      SetState(ChatLoadingState::kLoaded);
      return;
    }
    host_.RunFunctionBody(SalesmartlyLoadScript(stored_), [this](ScriptResult done) {
      // Success needs no step here: the script has already called onLoad.
      if (!done.error) return;
      qDebug().noquote() << QString::fromStdString("Salesmartly JS 注入失败: " + *done.error);
      // The chat still works, without kept storage and the file hand-over.
      if (Open()) SetState(ChatLoadingState::kLoaded);
    });
  });
}

void SalesmartlyCustomerServicePage::HandleError(const std::string& text) {
  if (!Open()) return;
  error_ = text;
  if (attempts_ < kMaxChatAttempts) {
    ++attempts_;
    // The delay grows with the count: 2 seconds after the first failure, 4 after the second.
    timers_.push_back(s_.Timers().Start(std::chrono::seconds(attempts_ * 2), [this] {
      if (!Open()) return;
      error_.reset();
      SetState(ChatLoadingState::kLoading);
      host_.Reload();
    }));
  }
  SetState(ChatLoadingState::kError);
}

void SalesmartlyCustomerServicePage::retry() {
  if (attempts_ >= kMaxChatAttempts || closed_) return;
  // A manual retry gives the automatic ones a full new round, starting again at 2 seconds.
  attempts_ = 0;
  error_.reset();
  SetState(ChatLoadingState::kLoading);
  host_.Reload();
}

void SalesmartlyCustomerServicePage::Close(std::function<void()> done) {
  // Set first, so callbacks arriving during the release are ignored.
  closed_ = true;
  KeepChatStateAndRelease(host_, s_.secure, key_, "sales", false, {std::begin(kSalesmartlyHandlers), std::end(kSalesmartlyHandlers)},
                          std::move(done));
}

}  // namespace talvane::views
