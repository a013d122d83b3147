// The main views' entry: Register makes the view models for an engine; QML
// reaches them through the singleton Views of module Talvane.Views.Models,
// declared here so that QML tooling knows its typed models. The root page
// item is StartGate of module Talvane.Views (gate, then login or home).
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <string>

#include "client/viewkit/page_slot.hpp"
#include "client/viewkit/services.hpp"

class QJSEngine;
class QQmlEngine;

namespace talvane::views {

class GateModel;
class LoginModel;
class HomeModel;
class DashboardModel;
class ProxiesModel;
class LogsModel;
class AppearanceModel;
class PlansModel;
class AccountModel;
class MoreModel;
class PopupsModel;
class PlanDetailModel;
class PaymentModel;
class CheckoutModel;
class RechargeModel;
class NoticePageModel;
class TrafficDetailModel;
class RegisterModel;
class ResetPasswordModel;
class ChangePasswordModel;
class ToolsModel;
class TicketListModel;
class TicketDetailModel;
class KnowledgeCenterModel;
class KnowledgeArticleModel;
class OrdersModel;
class CustomerServiceChat;
class GiftCardModel;
class InviteModel;
namespace config {
class SettingsModel;
class RulesModel;
class ScriptsModel;
class LandingProxyModel;
}
class SubscriptionCardModel;
class NoticeBarModel;
class CarouselBannerModel;
class CampusNetworkModel;

// The models' properties are typed, so that QML tooling sees each page's
// model; moc needs their full declarations. The models of the pages and
// sheets pushed over the shell live in their PageSlot (xPage) while the page
// is shown; the others live as long as the shell.
class ViewsRoot : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Views)
  QML_SINGLETON
  Q_MOC_INCLUDE("client/fragments/invite_code_page.hpp")
  Q_MOC_INCLUDE("client/fragments/orders_model.hpp")
  Q_MOC_INCLUDE("client/fragments/profile_gift_card.hpp")
  Q_MOC_INCLUDE("client/pages/change_password.hpp")
  Q_MOC_INCLUDE("client/pages/customer_service_chat.hpp")
  Q_MOC_INCLUDE("client/pages/knowledge_model.hpp")
  Q_MOC_INCLUDE("client/pages/notice_page.hpp")
  Q_MOC_INCLUDE("client/pages/register_page.hpp")
  Q_MOC_INCLUDE("client/pages/reset_password_page.hpp")
  Q_MOC_INCLUDE("client/pages/ticket_detail_model.hpp")
  Q_MOC_INCLUDE("client/pages/ticket_list_model.hpp")
  Q_MOC_INCLUDE("client/pages/traffic_detail_page.hpp")
  Q_MOC_INCLUDE("client/viewkit/session_model.hpp")
  Q_MOC_INCLUDE("client/views/account_model.hpp")
  Q_MOC_INCLUDE("client/views/appearance_model.hpp")
  Q_MOC_INCLUDE("client/views/checkout_model.hpp")
  Q_MOC_INCLUDE("client/views/config/landing_proxy_model.hpp")
  Q_MOC_INCLUDE("client/views/config/rules_model.hpp")
  Q_MOC_INCLUDE("client/views/config/scripts_model.hpp")
  Q_MOC_INCLUDE("client/views/config/settings_model.hpp")
  Q_MOC_INCLUDE("client/views/config/tools_model.hpp")
  Q_MOC_INCLUDE("client/views/dashboard/widgets/campus_network.hpp")
  Q_MOC_INCLUDE("client/views/dashboard/widgets/carousel_banner.hpp")
  Q_MOC_INCLUDE("client/views/dashboard/widgets/notice_bar.hpp")
  Q_MOC_INCLUDE("client/views/dashboard/widgets/subscription_card.hpp")
  Q_MOC_INCLUDE("client/views/dashboard_model.hpp")
  Q_MOC_INCLUDE("client/views/home_model.hpp")
  Q_MOC_INCLUDE("client/views/logs_model.hpp")
  Q_MOC_INCLUDE("client/views/more_model.hpp")
  Q_MOC_INCLUDE("client/views/payment_model.hpp")
  Q_MOC_INCLUDE("client/views/plan_detail_model.hpp")
  Q_MOC_INCLUDE("client/views/plans_model.hpp")
  Q_MOC_INCLUDE("client/views/popups_model.hpp")
  Q_MOC_INCLUDE("client/views/proxies_model.hpp")
  Q_MOC_INCLUDE("client/views/recharge_model.hpp")
  Q_PROPERTY(talvane::views::GateModel* gate READ gate CONSTANT)
  Q_PROPERTY(talvane::views::LoginModel* login READ login CONSTANT)
  Q_PROPERTY(talvane::views::HomeModel* home READ home CONSTANT)
  Q_PROPERTY(talvane::views::DashboardModel* dashboard READ dashboard CONSTANT)
  Q_PROPERTY(talvane::views::ProxiesModel* proxies READ proxies CONSTANT)
  Q_PROPERTY(talvane::views::LogsModel* logs READ logs CONSTANT)
  Q_PROPERTY(talvane::views::AppearanceModel* appearance READ appearance CONSTANT)
  Q_PROPERTY(talvane::views::PlansModel* plans READ plans CONSTANT)
  Q_PROPERTY(talvane::views::AccountModel* account READ account CONSTANT)
  Q_PROPERTY(talvane::views::MoreModel* more READ more CONSTANT)
  Q_PROPERTY(talvane::views::PopupsModel* popups READ popups CONSTANT)
  Q_PROPERTY(talvane::views::PlanDetailModel* planDetail READ planDetail NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* planDetailPage READ planDetailPage CONSTANT)
  Q_PROPERTY(talvane::views::PaymentModel* payment READ payment NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* paymentPage READ paymentPage CONSTANT)
  Q_PROPERTY(talvane::views::CheckoutModel* checkout READ checkout CONSTANT)
  Q_PROPERTY(talvane::views::RechargeModel* recharge READ recharge NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* rechargePage READ rechargePage CONSTANT)
  Q_PROPERTY(talvane::views::NoticePageModel* notices READ notices NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* noticesPage READ noticesPage CONSTANT)
  Q_PROPERTY(talvane::views::TrafficDetailModel* trafficDetail READ trafficDetail NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* trafficDetailPage READ trafficDetailPage CONSTANT)
  Q_PROPERTY(talvane::views::RegisterModel* registration READ registration NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* registrationPage READ registrationPage CONSTANT)
  Q_PROPERTY(talvane::views::ResetPasswordModel* resetPassword READ resetPassword NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* resetPasswordPage READ resetPasswordPage CONSTANT)
  Q_PROPERTY(talvane::views::ChangePasswordModel* changePassword READ changePassword NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* changePasswordPage READ changePasswordPage CONSTANT)
  Q_PROPERTY(talvane::views::ToolsModel* tools READ tools CONSTANT)
  Q_PROPERTY(talvane::views::TicketListModel* tickets READ tickets NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* ticketsPage READ ticketsPage CONSTANT)
  Q_PROPERTY(talvane::views::TicketDetailModel* ticketDetail READ ticketDetail NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* ticketDetailPage READ ticketDetailPage CONSTANT)
  Q_PROPERTY(talvane::views::KnowledgeCenterModel* knowledge READ knowledge NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* knowledgePage READ knowledgePage CONSTANT)
  Q_PROPERTY(talvane::views::KnowledgeArticleModel* article READ article NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* articlePage READ articlePage CONSTANT)
  Q_PROPERTY(talvane::views::OrdersModel* orders READ orders NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* ordersPage READ ordersPage CONSTANT)
  Q_PROPERTY(talvane::views::CustomerServiceChat* chat READ chat CONSTANT)
  Q_PROPERTY(talvane::views::config::SettingsModel* settings READ settings CONSTANT)
  Q_PROPERTY(talvane::views::GiftCardModel* giftCard READ giftCard CONSTANT)
  Q_PROPERTY(talvane::views::InviteModel* invite READ invite NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* invitePage READ invitePage CONSTANT)
  Q_PROPERTY(talvane::views::config::RulesModel* rules READ rules NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* rulesPage READ rulesPage CONSTANT)
  Q_PROPERTY(talvane::views::config::ScriptsModel* scripts READ scripts NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* scriptsPage READ scriptsPage CONSTANT)
  Q_PROPERTY(talvane::views::config::LandingProxyModel* landingProxies READ landingProxies NOTIFY pagesChanged)
  Q_PROPERTY(talvane::views::PageSlot* landingProxiesPage READ landingProxiesPage CONSTANT)
  Q_PROPERTY(talvane::views::SubscriptionCardModel* subscriptionCard READ subscriptionCard CONSTANT)
  Q_PROPERTY(talvane::views::NoticeBarModel* noticeBar READ noticeBar CONSTANT)
  Q_PROPERTY(talvane::views::CarouselBannerModel* carousel READ carousel CONSTANT)
  Q_PROPERTY(talvane::views::CampusNetworkModel* campusNetwork READ campusNetwork CONSTANT)
  Q_PROPERTY(bool localOnly READ localOnly CONSTANT)

 public:
  ViewsRoot(ViewServices s, bool localOnly, QObject* parent = nullptr);
  ~ViewsRoot() override;
  // The singleton of an engine: the root Register made for it.
  static ViewsRoot* create(QQmlEngine* qml, QJSEngine* js);

  GateModel* gate() const { return gate_; }
  LoginModel* login() const { return login_; }
  HomeModel* home() const { return home_; }
  DashboardModel* dashboard() const { return dashboard_; }
  ProxiesModel* proxies() const { return proxies_; }
  LogsModel* logs() const { return logs_; }
  AppearanceModel* appearance() const { return appearance_; }
  PlansModel* plans() const { return plans_; }
  AccountModel* account() const { return account_; }
  MoreModel* more() const { return more_; }
  PopupsModel* popups() const { return popups_; }
  PlanDetailModel* planDetail() const;
  PageSlot* planDetailPage() const;
  PaymentModel* payment() const;
  PageSlot* paymentPage() const;
  CheckoutModel* checkout() const { return checkout_; }
  RechargeModel* recharge() const;
  PageSlot* rechargePage() const;
  // The model of the page while it is shown (or closing), else null.
  NoticePageModel* notices() const;
  PageSlot* noticesPage() const;
  TrafficDetailModel* trafficDetail() const;
  PageSlot* trafficDetailPage() const;
  RegisterModel* registration() const;
  PageSlot* registrationPage() const;
  ResetPasswordModel* resetPassword() const;
  PageSlot* resetPasswordPage() const;
  ChangePasswordModel* changePassword() const;
  PageSlot* changePasswordPage() const;
  ToolsModel* tools() const { return tools_; }
  TicketListModel* tickets() const;
  PageSlot* ticketsPage() const;
  TicketDetailModel* ticketDetail() const;
  PageSlot* ticketDetailPage() const;
  KnowledgeCenterModel* knowledge() const;
  PageSlot* knowledgePage() const;
  KnowledgeArticleModel* article() const;
  PageSlot* articlePage() const;
  OrdersModel* orders() const;
  PageSlot* ordersPage() const;
  CustomerServiceChat* chat() const { return chat_; }
  config::SettingsModel* settings() const { return settings_; }
  GiftCardModel* giftCard() const { return giftCard_; }
  InviteModel* invite() const;
  PageSlot* invitePage() const;
  config::RulesModel* rules() const;
  PageSlot* rulesPage() const;
  config::ScriptsModel* scripts() const;
  PageSlot* scriptsPage() const;
  config::LandingProxyModel* landingProxies() const;
  PageSlot* landingProxiesPage() const;
  SubscriptionCardModel* subscriptionCard() const { return subscriptionCard_; }
  NoticeBarModel* noticeBar() const { return noticeBar_; }
  CarouselBannerModel* carousel() const { return carousel_; }
  CampusNetworkModel* campusNetwork() const { return campusNetwork_; }
  bool localOnly() const { return localOnly_; }

  GateModel& Gate() { return *gate_; }
  LoginModel& Login() { return *login_; }
  HomeModel& Home() { return *home_; }
  DashboardModel& Dashboard() { return *dashboard_; }
  ProxiesModel& Proxies() { return *proxies_; }
  LogsModel& Logs() { return *logs_; }
  AppearanceModel& Appearance() { return *appearance_; }
  PlansModel& Plans() { return *plans_; }
  AccountModel& Account() { return *account_; }
  MoreModel& More() { return *more_; }
  PopupsModel& Popups() { return *popups_; }
  PageOf<PlanDetailModel>& PlanDetail() { return *planDetail_; }
  PageOf<PaymentModel>& Payment() { return *payment_; }
  CheckoutModel& Checkout() { return *checkout_; }
  PageOf<RechargeModel>& Recharge() { return *recharge_; }
  PageOf<NoticePageModel>& Notices() { return *notices_; }
  PageOf<TrafficDetailModel>& TrafficDetail() { return *trafficDetail_; }
  PageOf<RegisterModel>& Registration() { return *registration_; }
  PageOf<ResetPasswordModel>& ResetPassword() { return *resetPassword_; }
  PageOf<ChangePasswordModel>& ChangePassword() { return *changePassword_; }
  ToolsModel& Tools() { return *tools_; }
  PageOf<TicketListModel>& Tickets() { return *tickets_; }
  PageOf<TicketDetailModel>& TicketDetail() { return *ticketDetail_; }
  PageOf<KnowledgeCenterModel>& Knowledge() { return *knowledge_; }
  PageOf<KnowledgeArticleModel>& Article() { return *article_; }
  PageOf<OrdersModel>& Orders() { return *orders_; }
  CustomerServiceChat& Chat() { return *chat_; }
  config::SettingsModel& Settings() { return *settings_; }
  GiftCardModel& GiftCard() { return *giftCard_; }
  PageOf<InviteModel>& Invite() { return *invite_; }
  PageOf<config::RulesModel>& Rules() { return *rules_; }
  PageOf<config::ScriptsModel>& Scripts() { return *scripts_; }
  PageOf<config::LandingProxyModel>& LandingProxies() { return *landingProxies_; }
  SubscriptionCardModel& SubscriptionCard() { return *subscriptionCard_; }
  NoticeBarModel& NoticeBar() { return *noticeBar_; }
  CarouselBannerModel& Carousel() { return *carousel_; }
  CampusNetworkModel& CampusNetwork() { return *campusNetwork_; }

  // The model of a form page pushed over the login page, made for it; the
  // page closes its slot when it goes.
  Q_INVOKABLE talvane::views::RegisterModel* openRegistration();
  Q_INVOKABLE talvane::views::ResetPasswordModel* openResetPassword();
  // Likewise the settings pages of the added rules, the scripts and the
  // landing proxies, and the pages they push.
  Q_INVOKABLE talvane::views::config::RulesModel* openRules();
  Q_INVOKABLE talvane::views::config::ScriptsModel* openScripts();
  Q_INVOKABLE talvane::views::config::LandingProxyModel* openLandingProxies();

  Q_INVOKABLE void copyToClipboard(const QString& text);
  // Opens a link of panel or operator text outside the client, only for
  // the schemes another program may be handed.
  Q_INVOKABLE bool openOutside(const QString& link);

 Q_SIGNALS:
  // The panel client asks for a page ("/login" after a refused session).
  void navigateRequested(const QString& route);
  // A page's model was made or destroyed.
  void pagesChanged();

 private:
  void WireSupportPages(const ViewServices& s);
  void MakePages(const ViewServices& s);
  void MakeStorePages(const ViewServices& s);
  panel::ApiService* api_;
  bool localOnly_;
  // Whether the application is in front (polls run only then).
  bool appActive_ = true;
  GateModel* gate_;
  LoginModel* login_;
  HomeModel* home_;
  DashboardModel* dashboard_;
  ProxiesModel* proxies_;
  LogsModel* logs_;
  AppearanceModel* appearance_;
  PlansModel* plans_;
  AccountModel* account_;
  MoreModel* more_;
  PopupsModel* popups_;
  PageOf<PlanDetailModel>* planDetail_;
  CheckoutModel* checkout_;
  PageOf<PaymentModel>* payment_;
  PageOf<RechargeModel>* recharge_;
  PageOf<NoticePageModel>* notices_;
  PageOf<TrafficDetailModel>* trafficDetail_;
  PageOf<RegisterModel>* registration_;
  PageOf<ResetPasswordModel>* resetPassword_;
  PageOf<ChangePasswordModel>* changePassword_;
  ToolsModel* tools_;
  PageOf<TicketListModel>* tickets_;
  PageOf<TicketDetailModel>* ticketDetail_;
  PageOf<KnowledgeCenterModel>* knowledge_;
  PageOf<KnowledgeArticleModel>* article_;
  PageOf<OrdersModel>* orders_;
  CustomerServiceChat* chat_;
  config::SettingsModel* settings_;
  GiftCardModel* giftCard_;
  PageOf<InviteModel>* invite_;
  PageOf<config::RulesModel>* rules_;
  PageOf<config::ScriptsModel>* scripts_;
  PageOf<config::LandingProxyModel>* landingProxies_;
  SubscriptionCardModel* subscriptionCard_;
  NoticeBarModel* noticeBar_;
  CarouselBannerModel* carousel_;
  CampusNetworkModel* campusNetwork_;
};

// Makes the view models (owned by the engine) and registers them.
ViewsRoot* Register(QQmlEngine& engine, ViewServices services, bool localOnly = false);

}  // namespace talvane::views
