// The main views' entry: Register makes the view models for an engine; QML
// reaches them through the singleton Views of module Talvane.Views.Models,
// declared here so that QML tooling knows its typed models. The root page
// item is StartGate of module Talvane.Views (gate, then login or home).
#pragma once

#include <QtCore/QHash>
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

// The root holds what the shell itself shows or reaches from several places,
// as typed properties, so that QML tooling sees those models; moc needs
// their full declarations. The pages and sheets pushed over the shell are
// slots reached by name (page()): each makes its page's model when the page
// opens and destroys it when it closes, and the page takes it typed from
// the slot; the root only wires the slots to each other.
class ViewsRoot : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Views)
  QML_SINGLETON
  Q_MOC_INCLUDE("client/fragments/profile_gift_card.hpp")
  Q_MOC_INCLUDE("client/pages/customer_service_chat.hpp")
  Q_MOC_INCLUDE("client/viewkit/session_model.hpp")
  Q_MOC_INCLUDE("client/views/account_model.hpp")
  Q_MOC_INCLUDE("client/views/appearance_model.hpp")
  Q_MOC_INCLUDE("client/views/checkout_model.hpp")
  Q_MOC_INCLUDE("client/views/config/settings_model.hpp")
  Q_MOC_INCLUDE("client/views/config/tools_model.hpp")
  Q_MOC_INCLUDE("client/views/dashboard/widgets/subscription_card.hpp")
  Q_MOC_INCLUDE("client/views/dashboard_model.hpp")
  Q_MOC_INCLUDE("client/views/home_model.hpp")
  Q_MOC_INCLUDE("client/views/logs_model.hpp")
  Q_MOC_INCLUDE("client/views/more_model.hpp")
  Q_MOC_INCLUDE("client/views/plans_model.hpp")
  Q_MOC_INCLUDE("client/views/popups_model.hpp")
  Q_MOC_INCLUDE("client/views/proxies_model.hpp")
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
  Q_PROPERTY(talvane::views::CheckoutModel* checkout READ checkout CONSTANT)
  Q_PROPERTY(talvane::views::ToolsModel* tools READ tools CONSTANT)
  Q_PROPERTY(talvane::views::CustomerServiceChat* chat READ chat CONSTANT)
  Q_PROPERTY(talvane::views::config::SettingsModel* settings READ settings CONSTANT)
  Q_PROPERTY(talvane::views::GiftCardModel* giftCard READ giftCard CONSTANT)
  Q_PROPERTY(talvane::views::SubscriptionCardModel* subscriptionCard READ subscriptionCard CONSTANT)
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
  CheckoutModel* checkout() const { return checkout_; }
  ToolsModel* tools() const { return tools_; }
  CustomerServiceChat* chat() const { return chat_; }
  config::SettingsModel* settings() const { return settings_; }
  GiftCardModel* giftCard() const { return giftCard_; }
  SubscriptionCardModel* subscriptionCard() const { return subscriptionCard_; }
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

  // The slot of a page the shell pushes or shows as a sheet, by its name
  // (see the registry in MakePages); null, with a warning, for a name none
  // has. Its model lives while the page is shown and is its page's alone.
  Q_INVOKABLE talvane::views::PageSlot* page(const QString& name) const;

  Q_INVOKABLE void copyToClipboard(const QString& text);
  // Opens a link of panel or operator text outside the client, only for
  // the schemes another program may be handed.
  Q_INVOKABLE bool openOutside(const QString& link);

 Q_SIGNALS:
  // The panel client asks for a page ("/login" after a refused session).
  void navigateRequested(const QString& route);

 private:
  void WireSupportPages(const ViewServices& s);
  void MakePages(const ViewServices& s);
  void MakeStorePages(const ViewServices& s);
  void Name(const char* name, PageSlot* page);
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
  QHash<QString, PageSlot*> pages_;
};

// Makes the view models (owned by the engine) and registers them.
ViewsRoot* Register(QQmlEngine& engine, ViewServices services, bool localOnly = false);

}  // namespace talvane::views
