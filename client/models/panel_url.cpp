/*
 * Keeps the panel's base address for the process and decides from it, or from given texts, which
 * address or answer applies. The panel client stores the base through SetPanelBaseUrl; until then
 * subscription addresses come back unchanged and relative picture paths give nothing. Unusable
 * input leads to a fallback value, not to an exception.
 */
#include "client/models/panel_url.hpp"

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

#include <random>

#include "client/common/utils.hpp"
#include "client/models/common_print.hpp"

namespace talvane {
namespace {

// A static inside the function is built at first use, so the slot works even when called during
// the start-up of other globals.
std::optional<std::string>& BaseSlot() {
  static std::optional<std::string> base;
  return base;
}

bool Contains(const std::string& hay, const std::string& needle) {
  // An empty needle is found in every string, so without this test a blank translation would match
  // every message.
  return !needle.empty() && hay.find(needle) != std::string::npos;
}

}  // namespace

std::optional<std::string> PanelBaseUrl() { return BaseSlot(); }
void SetPanelBaseUrl(std::optional<std::string> url) { BaseSlot() = std::move(url); }

const std::string& WindowsPipeName() {
  // The initializer runs once, so every caller in this process gets the same name.
  static const std::string name = [] {
    std::mt19937 rng{std::random_device{}()};
    return std::string(R"(\\.\pipe\TalvaneCore_)") + std::to_string(std::uniform_int_distribution<int>(0, 9999)(rng));
  }();
  return name;
}

std::string ResolveTestUrl(const std::optional<std::string>& remote, const std::optional<std::string>& user) {
  const std::string r = utils::Trimmed(remote.value_or(""));
  if (!r.empty()) {
    // A remote value that is not a URL is logged and passed over, so the user's own address still
    // gets its turn.
    if (utils::IsUrl(r)) return r;
    CommonPrint::Instance().Log("invalid OSS TestUrl, ignored: " + r);
  }
  const std::string u = utils::Trimmed(user.value_or(""));
  if (u.empty()) return kDefaultTestUrl;
  if (utils::IsUrl(u)) return u;
  CommonPrint::Instance().Log("invalid user testUrl, using build default: " + u);
  return kDefaultTestUrl;
}

// Scheme, host and port come from the base, while path, query and fragment come from the old
// address. A path in the base is ignored, and without a port in the base the old port is dropped
// too.
std::string ReplaceSubscribeUrlDomain(const std::string& url) {
  const auto base = PanelBaseUrl();
  if (url.empty() || !base || base->empty()) return url;
  QUrl old(QString::fromStdString(url), QUrl::StrictMode);
  QUrl b(QString::fromStdString(*base), QUrl::StrictMode);
  if (!old.isValid() || !b.isValid()) {
    CommonPrint::Instance().Log("URL解析失败: " + (old.isValid() ? b : old).errorString().toStdString());
    return url;
  }
  if (b.host().isEmpty()) return url;
  QUrl moved;
  moved.setScheme(b.scheme().isEmpty() ? old.scheme() : b.scheme());
  moved.setHost(b.host());
  if (b.port() != -1) moved.setPort(b.port());
  // The path is handed over still encoded, and tolerant mode keeps its percent escapes; decoded
  // mode would encode the percent signs a second time.
  moved.setPath(old.path(QUrl::FullyEncoded), QUrl::TolerantMode);
  if (old.hasQuery()) {
    // One value per key, the last one given.
    QUrlQuery in(old), out;
    for (const auto& [k, v] : in.queryItems(QUrl::FullyEncoded)) {
      // Removing before adding also moves the key to the place of its last value: a=1&b=2&a=3
      // becomes b=2&a=3.
      out.removeAllQueryItems(k);
      out.addQueryItem(k, v);
    }
    if (!out.isEmpty()) moved.setQuery(out.query(QUrl::FullyEncoded), QUrl::TolerantMode);
  }
  if (!old.fragment().isEmpty()) moved.setFragment(old.fragment(QUrl::FullyEncoded), QUrl::TolerantMode);
  std::string result = moved.toString(QUrl::FullyEncoded).toStdString();
  if (result != url)
    CommonPrint::Instance().Log("URL已替换: " + old.host().toStdString() + " -> " + b.host().toStdString());
  return result;
}

std::optional<std::string> ResolvePanelStaticAssetUrl(const std::optional<std::string>& path) {
  const std::string p = utils::Trimmed(path.value_or(""));
  if (p.empty()) return std::nullopt;
  const std::string lower = QString::fromStdString(p).toLower().toStdString();
  // The prefix is tested on a lower-case copy, but the text is returned in its own case, as paths
  // and data can depend on it.
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("data:")) return p;
  const auto base = PanelBaseUrl();
  if (!base || base->empty()) return std::nullopt;
  QUrl b(QString::fromStdString(*base), QUrl::StrictMode);
  if (!b.isValid() || b.host().isEmpty()) return std::nullopt;
  std::string out = b.scheme().toStdString() + "://" + b.host().toStdString();
  if (b.port() != -1) out += ":" + std::to_string(b.port());
  return out + (p.starts_with('/') ? "" : "/") + p;
}

bool IsSubscriptionPlanNotExistError(const std::string& error, const PanelTexts& t) {
  // The fixed Chinese text is tried besides the translated one, so a panel answering in Chinese is
  // understood under any client language.
  return Contains(error, "订阅计划不存在") || Contains(error, t.subscriptionPlanNotExist);
}

bool MessageIndicatesPendingOrder(const std::string& message, const PanelTexts& t) {
  return Contains(message, "未付款") || Contains(message, "开通中") || Contains(message, t.orderUnpaid) ||
         Contains(message, t.openingService);
}

double GetWidgetHeight(double n, double t) {
  const double a = utils::Ap(80, t), g = utils::MAp(14, t);
  // Each cell brings a gap and the last gap is taken off: with a at 80 and g at 14, two cells give
  // 2 * 94 - 14 = 174. Zero cells would give -14, hence the floor at 0.
  const double h = n * (a + g) - g;
  return h < 0 ? 0 : h;
}

}  // namespace talvane
