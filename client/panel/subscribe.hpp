// The signed-in user's subscription and account records, read from
// V2Board-shaped JSON, and the conversion of the second dialect's rows into
// that shape (including how the subscription address is built).
#pragma once

#include <optional>
#include <string>

#include "client/common/record.hpp"

namespace talvane::panel {

struct SubscriptionPlan {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> monthPrice;
  bool operator==(const SubscriptionPlan&) const = default;
  static SubscriptionPlan FromJson(const Json& m);
  static SubscriptionPlan Empty();
  Json ToJson() const;
};

struct SubscribeInfo {
  std::optional<int64_t> expiredAt;
  int64_t u = 0, d = 0, transferEnable = 0;
  SubscriptionPlan plan;
  std::optional<std::string> subscribeUrl;
  std::optional<int64_t> resetDay, deviceLimit, aliveIp;
  bool allowNewPeriod = false;
  bool operator==(const SubscribeInfo&) const = default;

  // Nothing when "subscribe_url" is neither text nor null.
  static std::optional<SubscribeInfo> FromJson(const Json& m);
  static SubscribeInfo Empty();
  Json ToJson() const;  // the cache form, all ten keys
  bool IsExpired() const;
  bool IsTrafficExhausted() const;
  bool IsLowOrExhaustedTraffic() const;
  double UsagePercentage() const;
  int64_t RemainingTraffic() const { return transferEnable - u - d; }
};

struct UserInfo {
  std::string email;
  int64_t balance = 0, commissionBalance = 0;
  bool operator==(const UserInfo&) const = default;
  static UserInfo FromJson(const Json& m);
  Json ToJson() const;
};

std::optional<int64_t> JsonInt(const Json& v);
std::string ResolveUserEmailFromPanelJson(const Json& m);
// The body's "data" as a subscription record (empty when "data" is no map).
std::optional<SubscribeInfo> SubscribeResponseFromJson(const Json& body);
UserInfo UserInfoResponseFromJson(const Json& body);

namespace adapters {
// The id of the row the last conversion chose (never stored).
std::optional<int64_t>& LastUserSubscribeId();
std::optional<SubscribeInfo> UserSubscribeListToSubscribeResponse(const Json& envelope, const std::string& apiBase,
                                                                  const Json* siteConfig);
Json SubscribeEnvelopeFromRow(const Json& row, const std::string& apiBase, const Json* siteConfig);
std::optional<std::string> ResolveSubscribeUrl(const std::string& apiRoot, const Json& row, const Json* siteConfig);
std::string DefaultSubscribeClientPath(const std::string& apiBase);
UserInfo UserToUserInfo(const Json& envelope);
// {"currency_symbol", "withdraw_methods"} from a site configuration.
Json WithdrawCompatFromSiteConfig(const Json& site);
}  // namespace adapters

// Unix time in seconds or milliseconds as milliseconds.
int64_t UnixEpochToMillis(int64_t v);

}  // namespace talvane::panel
