// The main views' entry: Register makes the view models and gives them to
// QML as the singleton Views of module Talvane.Views.Models; the root page
// item is StartGate of module Talvane.Views (gate, then login or home).
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <string>

#include "client/viewkit/services.hpp"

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

class ViewsRoot : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* gate READ gate CONSTANT)
  Q_PROPERTY(QObject* login READ login CONSTANT)
  Q_PROPERTY(QObject* home READ home CONSTANT)
  Q_PROPERTY(QObject* dashboard READ dashboard CONSTANT)
  Q_PROPERTY(QObject* proxies READ proxies CONSTANT)
  Q_PROPERTY(QObject* logs READ logs CONSTANT)
  Q_PROPERTY(QObject* appearance READ appearance CONSTANT)
  Q_PROPERTY(QObject* plans READ plans CONSTANT)
  Q_PROPERTY(QObject* account READ account CONSTANT)
  Q_PROPERTY(QObject* more READ more CONSTANT)
  Q_PROPERTY(QObject* popups READ popups CONSTANT)
  Q_PROPERTY(QObject* planDetail READ planDetail CONSTANT)
  Q_PROPERTY(QObject* payment READ payment CONSTANT)
  Q_PROPERTY(QObject* checkout READ checkout CONSTANT)
  Q_PROPERTY(QObject* recharge READ recharge CONSTANT)
  Q_PROPERTY(QObject* notices READ notices CONSTANT)
  Q_PROPERTY(QObject* trafficDetail READ trafficDetail CONSTANT)
  Q_PROPERTY(QObject* registration READ registration CONSTANT)
  Q_PROPERTY(QObject* resetPassword READ resetPassword CONSTANT)
  Q_PROPERTY(QObject* changePassword READ changePassword CONSTANT)
  Q_PROPERTY(QObject* tools READ tools CONSTANT)
  Q_PROPERTY(QObject* tickets READ tickets CONSTANT)
  Q_PROPERTY(QObject* ticketDetail READ ticketDetail CONSTANT)
  Q_PROPERTY(QObject* knowledge READ knowledge CONSTANT)
  Q_PROPERTY(QObject* article READ article CONSTANT)
  Q_PROPERTY(QObject* orders READ orders CONSTANT)
  Q_PROPERTY(QObject* chat READ chat CONSTANT)
  Q_PROPERTY(QObject* settings READ settings CONSTANT)
  Q_PROPERTY(QObject* giftCard READ giftCard CONSTANT)
  Q_PROPERTY(QObject* invite READ invite CONSTANT)
  Q_PROPERTY(QObject* rules READ rules CONSTANT)
  Q_PROPERTY(QObject* scripts READ scripts CONSTANT)
  Q_PROPERTY(QObject* landingProxies READ landingProxies CONSTANT)
  Q_PROPERTY(QObject* subscriptionCard READ subscriptionCard CONSTANT)
  Q_PROPERTY(QObject* noticeBar READ noticeBar CONSTANT)
  Q_PROPERTY(QObject* carousel READ carousel CONSTANT)
  Q_PROPERTY(QObject* campusNetwork READ campusNetwork CONSTANT)
  Q_PROPERTY(bool localOnly READ localOnly CONSTANT)

 public:
  ViewsRoot(ViewServices s, bool localOnly, QObject* parent = nullptr);
  ~ViewsRoot() override;

  QObject* gate() const;
  QObject* login() const;
  QObject* home() const;
  QObject* dashboard() const;
  QObject* proxies() const;
  QObject* logs() const;
  QObject* appearance() const;
  QObject* plans() const;
  QObject* account() const;
  QObject* more() const;
  QObject* popups() const;
  QObject* planDetail() const;
  QObject* payment() const;
  QObject* checkout() const;
  QObject* recharge() const;
  QObject* notices() const;
  QObject* trafficDetail() const;
  QObject* registration() const;
  QObject* resetPassword() const;
  QObject* changePassword() const;
  QObject* tools() const;
  QObject* tickets() const;
  QObject* ticketDetail() const;
  QObject* knowledge() const;
  QObject* article() const;
  QObject* orders() const;
  QObject* chat() const;
  QObject* settings() const;
  QObject* giftCard() const;
  QObject* invite() const;
  QObject* rules() const;
  QObject* scripts() const;
  QObject* landingProxies() const;
  QObject* subscriptionCard() const;
  QObject* noticeBar() const;
  QObject* carousel() const;
  QObject* campusNetwork() const;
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
  PlanDetailModel& PlanDetail() { return *planDetail_; }
  PaymentModel& Payment() { return *payment_; }
  CheckoutModel& Checkout() { return *checkout_; }
  RechargeModel& Recharge() { return *recharge_; }
  NoticePageModel& Notices() { return *notices_; }
  TrafficDetailModel& TrafficDetail() { return *trafficDetail_; }
  RegisterModel& Registration() { return *registration_; }
  ResetPasswordModel& ResetPassword() { return *resetPassword_; }
  ChangePasswordModel& ChangePassword() { return *changePassword_; }
  ToolsModel& Tools() { return *tools_; }
  TicketListModel& Tickets() { return *tickets_; }
  TicketDetailModel& TicketDetail() { return *ticketDetail_; }
  KnowledgeCenterModel& Knowledge() { return *knowledge_; }
  KnowledgeArticleModel& Article() { return *article_; }
  OrdersModel& Orders() { return *orders_; }
  CustomerServiceChat& Chat() { return *chat_; }
  config::SettingsModel& Settings() { return *settings_; }
  GiftCardModel& GiftCard() { return *giftCard_; }
  InviteModel& Invite() { return *invite_; }
  config::RulesModel& Rules() { return *rules_; }
  config::ScriptsModel& Scripts() { return *scripts_; }
  config::LandingProxyModel& LandingProxies() { return *landingProxies_; }
  SubscriptionCardModel& SubscriptionCard() { return *subscriptionCard_; }
  NoticeBarModel& NoticeBar() { return *noticeBar_; }
  CarouselBannerModel& Carousel() { return *carousel_; }
  CampusNetworkModel& CampusNetwork() { return *campusNetwork_; }

  Q_INVOKABLE void copyToClipboard(const QString& text);
  // Opens a link of panel or operator text outside the client, only for
  // the schemes another program may be handed.
  Q_INVOKABLE bool openOutside(const QString& link);

 Q_SIGNALS:
  // The panel client asks for a page ("/login" after a refused session).
  void navigateRequested(const QString& route);

 private:
  void WireSupportPages(const ViewServices& s);
  panel::ApiService* api_;
  bool localOnly_;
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
  PlanDetailModel* planDetail_;
  CheckoutModel* checkout_;
  PaymentModel* payment_;
  RechargeModel* recharge_;
  NoticePageModel* notices_;
  TrafficDetailModel* trafficDetail_;
  RegisterModel* registration_;
  ResetPasswordModel* resetPassword_;
  ChangePasswordModel* changePassword_;
  ToolsModel* tools_;
  TicketListModel* tickets_;
  TicketDetailModel* ticketDetail_;
  KnowledgeCenterModel* knowledge_;
  KnowledgeArticleModel* article_;
  OrdersModel* orders_;
  CustomerServiceChat* chat_;
  config::SettingsModel* settings_;
  GiftCardModel* giftCard_;
  InviteModel* invite_;
  config::RulesModel* rules_;
  config::ScriptsModel* scripts_;
  config::LandingProxyModel* landingProxies_;
  SubscriptionCardModel* subscriptionCard_;
  NoticeBarModel* noticeBar_;
  CarouselBannerModel* carousel_;
  CampusNetworkModel* campusNetwork_;
};

// Makes the view models (owned by the engine) and registers them.
ViewsRoot* Register(QQmlEngine& engine, ViewServices services, bool localOnly = false);

}  // namespace talvane::views
