// The models that Views hands to QML, made known to QML's tooling as
// anonymous types (they live in the page libraries too, hence foreign), so
// that qmllint checks what the pages use of them. The models a page is
// handed by its slot are named, for the page's typed property.
#pragma once

#include <QtCore/QObject>
#include <QtQml/qqml.h>

#include "client/fragments/invite_code_page.hpp"
#include "client/fragments/orders_model.hpp"
#include "client/fragments/profile_gift_card.hpp"
#include "client/pages/account_forms.hpp"
#include "client/pages/change_password.hpp"
#include "client/pages/customer_service_chat.hpp"
#include "client/pages/knowledge_model.hpp"
#include "client/pages/notice_page.hpp"
#include "client/pages/register_page.hpp"
#include "client/pages/reset_password_page.hpp"
#include "client/pages/ticket_detail_model.hpp"
#include "client/pages/ticket_list_model.hpp"
#include "client/pages/traffic_detail_page.hpp"
#include "client/viewkit/page_slot.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/viewkit/turnstile.hpp"
#include "client/views/account_model.hpp"
#include "client/views/appearance_model.hpp"
#include "client/views/checkout_model.hpp"
#include "client/views/config/landing_proxy_model.hpp"
#include "client/views/config/rules_model.hpp"
#include "client/views/config/scripts_model.hpp"
#include "client/views/config/settings_model.hpp"
#include "client/views/config/tools_model.hpp"
#include "client/views/dashboard/widgets/campus_network.hpp"
#include "client/views/dashboard/widgets/carousel_banner.hpp"
#include "client/views/dashboard/widgets/notice_bar.hpp"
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

namespace talvane::views::qml_types {

// The form pages' base, whose members the pages use.
struct EmailCodeFormType {
  // The struct holds no data. Q_GADGET gives it the meta-object that carries the QML macros, which
  // QML_FOREIGN then points at the real class, so that class needs no QML macros of its own. One
  // struct can stand for one foreign class, hence the long row of them.
  Q_GADGET
  QML_FOREIGN(talvane::views::EmailCodeForm)
  QML_ANONYMOUS
};
struct SecurityCheckType {
  // An anonymous type cannot be written in QML, neither to create an object nor to type a
  // property. QML meets its objects only where C++ hands them over, and the tooling still knows
  // their members.
  Q_GADGET
  QML_FOREIGN(talvane::views::SecurityCheck)
  QML_ANONYMOUS
};
// Named, for the slots the shell keeps in its own typed properties.
struct PageSlotType {
  // The name lets QML declare a property of type PageSlot, while an attempt to create one there
  // fails with the quoted reason.
  Q_GADGET
  QML_FOREIGN(talvane::views::PageSlot)
  QML_NAMED_ELEMENT(PageSlot)
  QML_UNCREATABLE("made by the views' root")
};
// The loading pages' base, whose shown, loading and error the pages show.
struct PageModelType {
  // Registered apart from the models built on it, because the tooling looks up inherited members
  // through the base's own entry.
  Q_GADGET
  QML_FOREIGN(talvane::views::PageModel)
  QML_ANONYMOUS
};
// The settings pages' base, whose signals the settings host takes.
struct SettingsPageModelType {
  // Signal handlers are checked against this entry too, so a signal renamed in the base shows up
  // in qmllint.
  Q_GADGET
  QML_FOREIGN(talvane::views::SettingsPageModel)
  QML_ANONYMOUS
};

struct GateModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::GateModel)
  QML_ANONYMOUS
};
struct LoginModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::LoginModel)
  QML_ANONYMOUS
};
// Of HomeModel, QML sees the properties, the signals and the invokable start, stop, toPage and
// dismissOverlay. Its coroutine methods are not invokable and stay on the C++ side.
struct HomeModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::HomeModel)
  QML_ANONYMOUS
};
struct DashboardModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::DashboardModel)
  QML_ANONYMOUS
};
struct ProxiesModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::ProxiesModel)
  QML_ANONYMOUS
};
// The entry covers the properties and exportLogs. The row roles level, payload and dateTime are
// not part of it: they come from roleNames() at run time, so a change there must be carried into
// the delegates by hand.
struct LogsModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::LogsModel)
  QML_ANONYMOUS
};
struct AppearanceModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::AppearanceModel)
  QML_ANONYMOUS
};
struct PlansModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::PlansModel)
  QML_ANONYMOUS
};
struct AccountModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::AccountModel)
  QML_ANONYMOUS
};
// The replaceable canOpen and openUrl are plain C++ members, not properties, so they do not appear
// in QML.
struct MoreModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::MoreModel)
  QML_ANONYMOUS
};
struct PopupsModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::PopupsModel)
  QML_ANONYMOUS
};
// The QML name is the one in QML_NAMED_ELEMENT, not the struct's: pages write PlanDetailModel,
// without the Type ending. Changing that string breaks each page that types a property with it,
// while the struct can be renamed freely.
struct PlanDetailModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::PlanDetailModel)
  QML_NAMED_ELEMENT(PlanDetailModel)
  QML_UNCREATABLE("made by its page slot")
};
struct PaymentModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::PaymentModel)
  QML_NAMED_ELEMENT(PaymentModel)
  QML_UNCREATABLE("made by its page slot")
};
// Anonymous, unlike its neighbours, so a page cannot declare a property of this type unless the
// entry is given a name as theirs are.
struct CheckoutModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::CheckoutModel)
  QML_ANONYMOUS
};
struct RechargeModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::RechargeModel)
  QML_NAMED_ELEMENT(RechargeModel)
  QML_UNCREATABLE("made by its page slot")
};
// Uncreatable bars only creation from QML; properties, signals and invokables of an object that
// the slot passes in work as usual.
struct NoticePageModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::NoticePageModel)
  QML_NAMED_ELEMENT(NoticePageModel)
  QML_UNCREATABLE("made by its page slot")
};
struct TrafficDetailModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::TrafficDetailModel)
  QML_NAMED_ELEMENT(TrafficDetailModel)
  QML_UNCREATABLE("made by its page slot")
};
struct RegisterModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::RegisterModel)
  QML_NAMED_ELEMENT(RegisterModel)
  QML_UNCREATABLE("made by its page slot")
};
struct ResetPasswordModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::ResetPasswordModel)
  QML_NAMED_ELEMENT(ResetPasswordModel)
  QML_UNCREATABLE("made by its page slot")
};
struct ChangePasswordModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::ChangePasswordModel)
  QML_NAMED_ELEMENT(ChangePasswordModel)
  QML_UNCREATABLE("made by its page slot")
};
// Has no QML name, so the tooling knows it only as the type of a value coming from C++.
struct ToolsModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::ToolsModel)
  QML_ANONYMOUS
};
struct TicketListModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::TicketListModel)
  QML_NAMED_ELEMENT(TicketListModel)
  QML_UNCREATABLE("made by its page slot")
};
struct TicketDetailModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::TicketDetailModel)
  QML_NAMED_ELEMENT(TicketDetailModel)
  QML_UNCREATABLE("made by its page slot")
};
struct KnowledgeCenterModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::KnowledgeCenterModel)
  QML_NAMED_ELEMENT(KnowledgeCenterModel)
  QML_UNCREATABLE("made by its page slot")
};
// The article has its own entry beside the knowledge center's, since a registration does not
// extend to other classes in the same header.
struct KnowledgeArticleModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::KnowledgeArticleModel)
  QML_NAMED_ELEMENT(KnowledgeArticleModel)
  QML_UNCREATABLE("made by its page slot")
};
struct OrdersModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::OrdersModel)
  QML_NAMED_ELEMENT(OrdersModel)
  QML_UNCREATABLE("made by its page slot")
};
struct CustomerServiceChatType {
  Q_GADGET
  QML_FOREIGN(talvane::views::CustomerServiceChat)
  QML_ANONYMOUS
};
// The class sits in the nested config namespace. QML_FOREIGN keeps its argument as text, so the
// name is spelled out in full and must follow the class if it moves.
struct SettingsModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::config::SettingsModel)
  QML_ANONYMOUS
};
struct GiftCardModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::GiftCardModel)
  QML_ANONYMOUS
};
struct InviteModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::InviteModel)
  QML_NAMED_ELEMENT(InviteModel)
  QML_UNCREATABLE("made by its page slot")
};
// The namespace does not enter the QML name: config::RulesModel is plain RulesModel there, so a
// class of that name elsewhere in the module would need another element name.
struct RulesModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::config::RulesModel)
  QML_NAMED_ELEMENT(RulesModel)
  QML_UNCREATABLE("made by its page slot")
};
struct ScriptsModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::config::ScriptsModel)
  QML_NAMED_ELEMENT(ScriptsModel)
  QML_UNCREATABLE("made by its page slot")
};
struct LandingProxyModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::config::LandingProxyModel)
  QML_NAMED_ELEMENT(LandingProxyModel)
  QML_UNCREATABLE("made by its page slot")
};
// Anonymous, while the three card models after it are named so that QML can make them.
struct SubscriptionCardModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::SubscriptionCardModel)
  QML_ANONYMOUS
};
// Made by its card.
struct NoticeBarModelType {
  // Without QML_UNCREATABLE, QML may create the object itself, which needs a class that can be
  // default-constructed.
  Q_GADGET
  QML_FOREIGN(talvane::views::NoticeBarModel)
  QML_NAMED_ELEMENT(NoticeBarModel)
};
// Made by its card.
struct CarouselBannerModelType {
  Q_GADGET
  QML_FOREIGN(talvane::views::CarouselBannerModel)
  QML_NAMED_ELEMENT(CarouselBannerModel)
};
// Made by its card.
struct CampusNetworkModelType {
  // Marking this uncreatable, like the slot models above, would stop its card from making it.
  Q_GADGET
  QML_FOREIGN(talvane::views::CampusNetworkModel)
  QML_NAMED_ELEMENT(CampusNetworkModel)
};

}  // namespace talvane::views::qml_types
