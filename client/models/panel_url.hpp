// Shared constants and the small decisions about panel addresses, test URLs
// and panel error texts.
#pragma once

#include <optional>
#include <string>

namespace talvane {

// The built-in delay-test address: plain HTTP, answers 204 with no body.
inline constexpr const char* kDefaultTestUrl = "http://www.gstatic.com/generate_204";
inline constexpr double kHeaderHeight = 40;

// The panel interface's base address, set by the panel client; absent until
// it ran, and it may be empty.
std::optional<std::string> PanelBaseUrl();
void SetPanelBaseUrl(std::optional<std::string> url);

// The core's pipe name of this run: fixed random suffix 0 to 9999.
const std::string& WindowsPipeName();

// The remote test URL when it is a URL, else the user's, else the default.
std::string ResolveTestUrl(const std::optional<std::string>& remote, const std::optional<std::string>& user = {});
// The subscription address moved onto the panel host in use.
std::string ReplaceSubscribeUrlDomain(const std::string& url);
// A full address for a panel picture path, or nothing.
std::optional<std::string> ResolvePanelStaticAssetUrl(const std::optional<std::string>& path);

// The current language's texts of the keys the checks below look for.
struct PanelTexts {
  std::string subscriptionPlanNotExist = "Subscription plan does not exist";
  std::string orderUnpaid = "Unpaid";
  std::string openingService = "Opening service";
};
bool IsSubscriptionPlanNotExistError(const std::string& error, const PanelTexts& texts = {});
bool MessageIndicatesPendingOrder(const std::string& message, const PanelTexts& texts = {});

// n dashboard grid cells stacked, at text scale t.
double GetWidgetHeight(double n, double textScale);

}  // namespace talvane
