// The operator's remote configuration document (where the panel is, its
// dialect, fallback proxies, links and switches) and the codec that reads a
// fetched payload in any published form: JSON, Base64 of JSON, or Base64 of
// AES-128-CBC over the padded Base64 text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/common/record.hpp"

namespace talvane::panel {

struct Carousel {
  std::string images;   // "Carouselimages"
  std::string address;  // "Carouseladdress"
};

struct RemoteConfig {
  std::string hostSource, customer, crisp, inviteLink, updateUrl;
  int64_t exchange = 0, trafficDetails = 0, onlineTicket = 0, knowledgeCenter = 1, store = 1;
  std::vector<std::string> hosts;
  std::vector<Json> proxies;
  std::vector<Carousel> carousel;
  std::vector<std::string> campusHosts;
  std::string more;
  std::optional<Json> appUpdate;
  int64_t renewalTrafficNotice = 0, checkIn = 0;
  std::string type = "v2board";
  std::string subscribeUa, testUrl;

  // Nothing, with the reason in error, when a required key is missing, null
  // or of another type.
  static std::optional<RemoteConfig> FromJson(const Json& map, std::string* error = nullptr);
  Json ToJson() const;         // 19 keys
  Json ToOssCacheJson() const; // plus "SubscribeUa" and "TestUrl" when set
};

enum class PanelKind { kV2board, kPpanel };
PanelKind PanelKindFromOssType(const std::optional<std::string>& type);
bool DeclaresPpanel(const RemoteConfig* config);
// The main navigation's entries the document switches: More when it has a
// "More" text or a carousel image, Store unless "Store" is 0.
bool OffersMore(const RemoteConfig& config);
bool OffersStore(const RemoteConfig& config);

// The build-time AES settings of the document codec (16 ASCII bytes each).
struct OssAesSettings {
  std::string key = "3806f21b57d64e90";
  std::string iv = "7c41e930258b46d1";
};
const OssAesSettings& OssAes();

// The text to read as JSON; never fails.
std::string DecodeOssRemotePayload(const std::string& text);
// A JSON object from any fetched text, or nothing.
std::optional<Json> ParseOssRemoteJson(const std::string& text);
// The operator side of the AES form (used by tests and tools).
std::string EncodeOssAesPayload(const std::string& json);

}  // namespace talvane::panel
