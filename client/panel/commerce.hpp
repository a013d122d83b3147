// Panel calls of the store, account and dashboard pages: the plan list, a
// plan's detail, the coupon check and the order price preview, the daily
// check-in, the notices for this client and the popup's read mark, and the
// More page's link document (an address or a DNS name whose TXT records
// hold it).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/preferences.hpp"
#include "client/common/record.hpp"
#include "client/models/panel_url.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/catalog.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/notices.hpp"
#include "client/panel/result.hpp"

namespace talvane::panel {

QCoro::Task<Result<std::vector<Plan>>> FetchPlans(ApiService& api);
QCoro::Task<Result<PlanDetail>> FetchPlanDetail(ApiService& api, int64_t id);
// The coupon's data when the code applies to the plan.
QCoro::Task<Result<Json>> CheckCoupon(ApiService& api, std::string code, int64_t planId);
// The second dialect's price of an order before it is placed.
QCoro::Task<Result<PpanelOrderPre>> PreviewPpanelOrder(ApiService& api, std::optional<std::string> coupon,
                                                       int64_t quantity, int64_t planId);
// The panel's texts the client recognises, in the language in force.
PanelTexts CurrentPanelTexts();
bool IsSubscriptionPlanNotExistError(const std::string& text);
// The panel refused an order because another one is unpaid or opening.
bool MessageIndicatesPendingOrder(const std::string& message);

// The answer's message, or "Check-in successful".
QCoro::Task<Result<std::string>> CheckIn(ApiService& api);

// Shown notices tagged for this client, newest first.
std::vector<Json> ClientNotices(const std::vector<Json>& notices);
std::string NoticePopupLastReadPrefsKey(const std::string& email);
// The local date as YYYY-MM-DD.
std::string TodayText();
bool HasReadNoticePopupToday(Preferences& prefs, const std::string& email);
void MarkNoticePopupReadToday(Preferences& prefs, const std::string& email);
std::string CheckinPrefsKey(const std::string& email);

struct MoreLink {
  std::string text, icon, link;
  bool needConnected = false;
};
struct MoreLinkGroup {
  std::string name;
  std::vector<MoreLink> list;
};
struct MoreLinkConfig {
  std::vector<MoreLinkGroup> groups;
  // None when a required text or list is missing anywhere.
  static std::optional<MoreLinkConfig> FromJson(const Json& m);
};

// None on any failure (logged); never throws.
QCoro::Task<std::optional<MoreLinkConfig>> FetchMoreLinkConfig(HttpClient& http, DiscoverySettings settings,
                                                               std::string source);

}  // namespace talvane::panel
