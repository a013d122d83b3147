/*
 * Builds the object that an engine's QML reaches as its root and ties the models beneath it
 * together. Models made in the constructor live as long as the root, while pages sit in PageOf
 * slots whose factories run only when a page is needed. Models don't know each other: they call
 * function members or emit signals, and the lambdas set here pass these on to the right slot.
 * Register must run on an engine before its QML asks for the singleton, as create only hands back
 * the root that Register stored.
 */
#include "client/views/views.hpp"

#include <QtCore/QPointer>
#include <QtGui/QClipboard>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlEngine>

#include "client/fragments/invite_code_page.hpp"
#include "client/fragments/profile_gift_card.hpp"
#include "client/pages/change_password.hpp"
#include "client/pages/notice_page.hpp"
#include "client/pages/register_page.hpp"
#include "client/pages/reset_password_page.hpp"
#include "client/pages/traffic_detail_page.hpp"
#include "client/pages/customer_service_chat.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/panel_state.hpp"
#include "client/views/account_model.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/checkout_model.hpp"
#include "client/views/config/tools_model.hpp"
#include "client/views/config/settings_model.hpp"
#include "client/views/config/rules_model.hpp"
#include "client/views/config/scripts_model.hpp"
#include "client/views/config/landing_proxy_model.hpp"
#include "client/views/dashboard/widgets/subscription_card.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/home_model.hpp"
#include "client/views/logs_model.hpp"
#include "client/views/more_model.hpp"
#include "client/views/payment_model.hpp"
#include "client/views/plan_detail_model.hpp"
#include "client/views/plans_model.hpp"
#include "client/views/popups_model.hpp"
#include "client/views/proxies_model.hpp"
#include "client/views/recharge_model.hpp"
#include "client/viewkit/page_made.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/pages/knowledge_model.hpp"
#include "client/pages/ticket_detail_model.hpp"
#include "client/pages/ticket_list_model.hpp"
#include "client/fragments/orders_model.hpp"
#include "client/panel/tickets.hpp"

// Written by the QML type registration of Talvane.Views.Models.
void qml_register_types_Talvane_Views_Models();

namespace talvane::views {

namespace {

// Where an engine keeps the root Register made for it.
constexpr const char* kRootProperty = "talvaneViewsRoot";

}  // namespace

// Every model gets the root as its parent, so Qt deletes them with it. The lambdas below read
// members such as planDetail_ and payment_ through this when they run, not when they are made, so
// a page may refer to a slot that is assigned later. All slots must exist before the constructor
// returns.
ViewsRoot::ViewsRoot(ViewServices s, bool localOnly, QObject* parent)
    : QObject(parent),
      api_(s.api),
      localOnly_(localOnly),
      gate_(new GateModel(s, this)),
      login_(new LoginModel(s, this)),
      home_(new HomeModel(s, this)),
      dashboard_(new DashboardModel(s, this)),
      proxies_(new ProxiesModel(s, this)),
      logs_(new LogsModel(s, this)),
      appearance_(new AppearanceModel(s, this)),
      plans_(new PlansModel(s, this)),
      account_(new AccountModel(s, this)),
      more_(new MoreModel(s, this)),
      popups_(new PopupsModel(s, this)),
      checkout_(new CheckoutModel(s, this)),
      tools_(new ToolsModel(s, this)),
      chat_(new CustomerServiceChat(s, this)),
      settings_(new config::SettingsModel(s, this)),
      giftCard_(new GiftCardModel(s, this)),
      subscriptionCard_(new SubscriptionCardModel(s, this)) {
  MakePages(s);
  MakeStorePages(s);
  // One handler serves the plan list, the account page and the subscription card. Make gives the
  // page's model, and Show then fills it with the plan.
  auto showDetail = [this](const panel::PlanDetail& plan, bool reset) { planDetail_->Make().Show(plan, reset); };
  plans_->openPlanDetail = showDetail;
  account_->openPlanDetail = showDetail;
  subscriptionCard_->openPlanDetail = showDetail;
  connect(subscriptionCard_, &SubscriptionCardModel::toPlans, this, [this] { home_->toPage(QStringLiteral("plans")); });
  if (api_) {
    // Navigation asked for by the API leaves through the same signal as the models' own requests.
    // The lambda holds a bare this, which is why the destructor has to replace it.
    api_->navigate = [this](const std::string& route) { Q_EMIT navigateRequested(QString::fromStdString(route)); };
    // A cleared session offers the entry pop-ups afresh.
    api_->onSessionCleared.push_back([] {
      // Both flags live outside the root, so this handler captures nothing and may still run after
      // the root is gone.
      CheckinPromptHandled() = false;
      NoticePopupHandled() = false;
    });
  }
  connect(account_, &AccountModel::navigateRequested, this, &ViewsRoot::navigateRequested);
  // Redeeming a gift card counts as a payment: besides the account's own refresh, those who watch
  // the panel's refresh signal are told of a success. Without a container only the account is
  // refreshed.
  giftCard_->onRedeemed = [this, s] {
    account_->refresh();
    if (s.container) s.container->NotifierOf(panel::panelRefreshSignalProvider).NotifyPaymentSuccess();
  };
  account_->openPage = [this](const QString& key) {
    // An unknown key opens nothing and gives false, so the caller can tell that it was not handled
    // here. A new key needs its own branch.
    if (key == QLatin1String("trafficDetail")) trafficDetail_->Open();
    else if (key == QLatin1String("changePassword")) changePassword_->Open();
    else if (key == QLatin1String("inviteCodeManagement")) invite_->Open();
    else return false;
    return true;
  };
  WireSupportPages(s);
}

// Each page's model is made with its showing and wired to what it talks
// to; the connections go with it.
void ViewsRoot::MakePages(const ViewServices& s) {
  // Factories copy s, since they run long after the reference passed to this method has ended.
  notices_ = new PageOf<NoticePageModel>([s](QObject* p) { return new NoticePageModel(s, p); }, this);
  trafficDetail_ = new PageOf<TrafficDetailModel>([s](QObject* p) { return new TrafficDetailModel(s, p); }, this);
  changePassword_ = new PageOf<ChangePasswordModel>([this, s](QObject* p) {
    auto* m = new ChangePasswordModel(s, p);
    connect(m, &ChangePasswordModel::navigateRequested, this, &ViewsRoot::navigateRequested);
    return m;
  }, this);
  invite_ = new PageOf<InviteModel>([this, s](QObject* p) {
    auto* m = new InviteModel(s, p);
    m->copyText = [this](const QString& text) { copyToClipboard(text); };
    return m;
  }, this);
  tickets_ = new PageOf<TicketListModel>([this, s](QObject* p) {
    auto* m = new TicketListModel(s, p);
    // A new model starts from the last known state; later changes reach it through the handler in
    // WireSupportPages, which skips pages that have no model at that moment.
    m->setAppActive(appActive_);
    connect(m, &TicketListModel::openDetail, this, [this](qint64 id) { ticketDetail_->Make().Open(id); });
    return m;
  }, this);
  ticketDetail_ = new PageOf<TicketDetailModel>([this, s](QObject* p) {
    auto* m = new TicketDetailModel(s, p);
    m->setAppActive(appActive_);
    connect(m, &TicketDetailModel::closed, this, [this] {
      // Model is used here and not Make, so that closing a ticket never creates a list merely to
      // notify it.
      if (auto* list = tickets_->Model()) list->detailClosed();
    });
    return m;
  }, this);
  knowledge_ = new PageOf<KnowledgeCenterModel>([this, s](QObject* p) {
    auto* m = new KnowledgeCenterModel(s, p);
    m->showArticle = [this](int64_t id, const QString& title) { article_->Make().Open(id, title); };
    return m;
  }, this);
  article_ = new PageOf<KnowledgeArticleModel>([s](QObject* p) { return new KnowledgeArticleModel(s, p); }, this);
  orders_ = new PageOf<OrdersModel>([this, s](QObject* p) {
    auto* m = new OrdersModel(s, p);
    // payment_ is still unset at this point; MakeStorePages assigns it before any order can be
    // paid.
    m->openPayment = [this](const PaymentParams& params) { payment_->Make().Open(params); };
    m->copy = [this](const QString& text) { copyToClipboard(text); };
    return m;
  }, this);
  rules_ = new PageOf<config::RulesModel>([s](QObject* p) { return new config::RulesModel(s, p); }, this);
  scripts_ = new PageOf<config::ScriptsModel>([s](QObject* p) { return new config::ScriptsModel(s, p); }, this);
  landingProxies_ =
      new PageOf<config::LandingProxyModel>([s](QObject* p) { return new config::LandingProxyModel(s, p); }, this);
  registration_ = new PageOf<RegisterModel>([s](QObject* p) { return new RegisterModel(s, p); }, this);
  resetPassword_ = new PageOf<ResetPasswordModel>([s](QObject* p) { return new ResetPasswordModel(s, p); }, this);
  // These strings are the keys that page() looks up by exact match, so renaming one means changing
  // its callers too.
  Name("notices", notices_);
  Name("trafficDetail", trafficDetail_);
  Name("changePassword", changePassword_);
  Name("invite", invite_);
  Name("tickets", tickets_);
  Name("ticketDetail", ticketDetail_);
  Name("knowledge", knowledge_);
  Name("article", article_);
  Name("orders", orders_);
  Name("registration", registration_);
  Name("resetPassword", resetPassword_);
  Name("rules", rules_);
  Name("scripts", scripts_);
  Name("landingProxies", landingProxies_);
}

// The store's pages are chained: plan detail, payment over it, and the
// app-wide checkout dialog over both.
void ViewsRoot::MakeStorePages(const ViewServices& s) {
  planDetail_ = new PageOf<PlanDetailModel>([this, s](QObject* p) {
    auto* m = new PlanDetailModel(s, p);
    m->openPayment = [this](const PaymentParams& params) { payment_->Make().Open(params); };
    return m;
  }, this);
  payment_ = new PageOf<PaymentModel>([this, s](QObject* p) {
    // Payment and recharge share the one checkout_ model, which is why the dialog can stand over
    // either page.
    auto* m = new PaymentModel(s, checkout_, p);
    m->toPage = [this](const std::string& page) { home_->toPage(QString::fromStdString(page)); };
    // Leaves the whole chain at once, the upper page first.
    m->closeStore = [this] {
      payment_->Close();
      planDetail_->Close();
    };
    return m;
  }, this);
  recharge_ = new PageOf<RechargeModel>([this, s](QObject* p) { return new RechargeModel(s, checkout_, p); }, this);
  Name("planDetail", planDetail_);
  Name("payment", payment_);
  Name("recharge", recharge_);
}

void ViewsRoot::WireSupportPages(const ViewServices& s) {
  account_->openOrders = [this] { orders_->Open(); };
  account_->openKnowledge = [this] { knowledge_->Open(); };
  account_->openTickets = [this, c = s.container] {
    // Opening the list counts as seeing the news, so the global badge is cleared first.
    c->NotifierOf(panel::ticketUnreadStateProvider).ClearGlobal();
    tickets_->Open();
  };
  // A session that ends takes its pages (and their polls) and badges along.
  if (api_)
    api_->onSessionCleared.push_back([self = QPointer<ViewsRoot>(this), c = s.container] {
      // The destructor doesn't take this handler off the API's list, so it can run after the root
      // is deleted; the QPointer is null by then.
      if (!self) return;
      c->NotifierOf(panel::ticketUnreadStateProvider).Reset();
      // Details close ahead of the lists they were opened from: the ticket before the tickets, the
      // article before the knowledge centre.
      self->ticketDetail_->Close();
      self->tickets_->Close();
      self->article_->Close();
      self->knowledge_->Close();
      self->orders_->Close();
    });
  // Polls run only while the application is in front.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      // Inactive, hidden and suspended all count as not in front. The value is kept for models
      // made later, and passed on at once to those that exist.
      appActive_ = state == Qt::ApplicationActive;
      if (auto* m = tickets_->Model()) m->setAppActive(appActive_);
      if (auto* m = ticketDetail_->Model()) m->setAppActive(appActive_);
    });
  account_->openChat = [this](const std::string& link, std::optional<panel::UserInfo> user,
                              std::optional<panel::SubscribeInfo> sub) { return chat_->OpenLink(link, user, sub); };
  // Before login there is no user or subscription to hand over, so the chat opens with the link
  // alone.
  login_->openChat = [this](const std::string& link) { return chat_->OpenLink(link, std::nullopt, std::nullopt); };
}

ViewsRoot::~ViewsRoot() {
  // The API service can outlive the root. A function that does nothing, unlike an empty one, can
  // still be called without a check.
  if (api_) api_->navigate = [](const std::string&) {};
}

// Gives null, with a warning in the log, for a name that was never registered; callers must expect
// that.
PageSlot* ViewsRoot::page(const QString& name) const {
  if (PageSlot* slot = pages_.value(name)) return slot;
  qWarning("No page named %s", qPrintable(name));
  return nullptr;
}

// The map only refers to the slot, which the root owns as its parent. A name used twice keeps the
// later slot.
void ViewsRoot::Name(const char* name, PageSlot* page) { pages_.insert(QString::fromLatin1(name), page); }

void ViewsRoot::copyToClipboard(const QString& text) {
  if (auto* cb = QGuiApplication::clipboard()) cb->setText(text);
}

bool ViewsRoot::openOutside(const QString& link) {
  // Strict parsing turns a malformed link into an invalid URL, where the tolerant mode would mend
  // it, for example by making a stray "%" into "%25".
  const QUrl url(link, QUrl::StrictMode);
  // The check comes first, so a link it turns down never reaches the desktop. False means either
  // that or a failed launch.
  return CanOpenOutside(url) && QDesktopServices::openUrl(url);
}

// QML calls this to get its singleton. On an engine that Register hasn't seen, the property is
// unset, the cast yields null and so does this method.
ViewsRoot* ViewsRoot::create(QQmlEngine* qml, QJSEngine*) {
  auto* root = qobject_cast<ViewsRoot*>(qml->property(kRootProperty).value<QObject*>());
  // The engine owns it as its child, not as a singleton it made.
  if (root) QJSEngine::setObjectOwnership(root, QJSEngine::CppOwnership);
  return root;
}

// The engine becomes the root's parent and deletes it, so callers must not delete the result or
// keep it beyond the engine. A second call on the same engine makes another root, and create then
// returns the newer one.
ViewsRoot* Register(QQmlEngine& engine, ViewServices services, bool localOnly) {
  // The module has no plugin to keep its registration linked in.
  volatile auto registration = &qml_register_types_Talvane_Views_Models;
  Q_UNUSED(registration)
  PageMadeModel::Provide(engine, services);
  auto* root = new ViewsRoot(services, localOnly, &engine);
  // Stored as a plain QObject pointer because create reads that same type back before casting it.
  engine.setProperty(kRootProperty, QVariant::fromValue<QObject*>(root));
  return root;
}

}  // namespace talvane::views
