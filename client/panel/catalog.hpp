// What the panel sells as the store pages read it: a plan's detail with its
// billing options, a confirmed coupon, the second dialect's order price
// preview, the period keys of both dialects, and the conversion of the
// second dialect's subscription catalogue into first-dialect plan maps.
// Everything here is pure and never fails unless it says so.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/common/record.hpp"

namespace talvane::panel {

struct Plan {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> transferEnable;
  std::optional<std::string> content;
  // Cents; none when that choice is not sold. Month, quarter, half year,
  // year, two years, three years, one time, traffic reset.
  std::optional<int64_t> monthPrice, quarterPrice, halfYearPrice, yearPrice, twoYearPrice, threeYearPrice,
      onetimePrice, resetPrice;
  static Plan FromJson(const Json& m);
  bool HasPeriodicPrice() const;
  // Sells a one-time choice or a reset and no period.
  bool HasOnetimeOnly() const;
};


struct PlanBillingOption {
  int64_t quantity = 1;
  std::string unitTime = "Month";
  int64_t price = 0;  // the whole quantity, tier discount applied
  std::optional<int64_t> listPrice;
  int64_t months = 1;
  std::string type;  // "ppanel_q_" and the quantity
  std::optional<double> tierDiscountOffPercent;
  static PlanBillingOption FromJson(const Json& m);
};

struct PlanDetail : Plan {
  int64_t groupId = 0;
  std::optional<int64_t> deviceLimit;
  int64_t renew = 0;
  std::optional<int64_t> unitPrice;
  std::optional<std::string> unitTime;
  // None when the plan has no option priced above 0.
  std::optional<std::vector<PlanBillingOption>> billingOptions;
  // Never fails: a map that does not read gives the default detail.
  static PlanDetail FromJson(const Json& m);
};

struct Coupon {
  std::string code, name;
  int64_t type = 0;  // 1: cents off, 2: percent off
  int64_t value = 0;
  // None when "limit_plan_ids" is present and not a list.
  static std::optional<Coupon> FromJson(const Json& m);
  int64_t DiscountedPrice(int64_t price) const;
  // "-¥5.00" or "8.5折"; empty for other kinds.
  std::string DiscountDescription() const;
};

struct PpanelOrderPre {
  int64_t price = 0, amount = 0, discount = 0, couponDiscount = 0, feeAmount = 0;
  static std::optional<PpanelOrderPre> FromEnvelope(const Json& body);
  static PpanelOrderPre FromData(const Json& data);
};

std::string PpanelQuantityToPeriodType(int64_t quantity);
std::optional<int64_t> PpanelPeriodTypeToQuantity(const std::string& type);
std::optional<int64_t> PeriodTypeToQuantity(const std::string& key);
std::optional<int64_t> ResolvePurchaseQuantity(const std::string& key, std::optional<int64_t> quantity);
// The period key of a second-dialect order type (1 new, 2 renewal, 3 reset,
// 4 top-up).
std::string OrderTypeToPeriod(int64_t type, std::optional<int64_t> quantity);
std::string UnitTimeDisplayKey(const std::string& unit);
// Percent off, two decimals; none unless the price is below the list price.
std::optional<double> TierDiscountOffPercentFromPrices(int64_t listPrice, int64_t price);
std::optional<double> TierDiscountOffPercentFromPayPercent(std::optional<double> payPercent);
int MonthsPerBillingUnit(const std::optional<std::string>& unit);

// The visible catalogue rows as plan maps, sorted by "sort".
Json SubscribeCatalogToLegacyPlans(const Json& rows);
Json SubscribeRowToLegacyPlanJson(const Json& row);
Json SubscribeBillingOptionsFromRow(const Json& row);
std::optional<Json> FindSubscribeRowById(const Json& rows, int64_t id);

// The second dialect's language tag: the loaded texts' locale with "-", or
// "zh-CN" before any load.
std::string ResolvePpanelLanguage();

}  // namespace talvane::panel
