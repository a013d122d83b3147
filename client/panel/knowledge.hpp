// The panel's usage documents in both dialects: the list by category in the
// client's language, and one article; the second dialect's document rows in
// the first dialect's shape.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/result.hpp"

namespace talvane::panel {

struct KnowledgeItem {
  int64_t id = 0;
  std::string category, title;
  std::optional<int64_t> updatedAt;
  bool operator==(const KnowledgeItem&) const = default;
  static KnowledgeItem FromJson(const Json& m);
};

struct KnowledgeDetail {
  int64_t id = 0;
  std::string language, category, title, body;
  std::optional<int64_t> sort, show, createdAt, updatedAt;
  bool operator==(const KnowledgeDetail&) const = default;
  static KnowledgeDetail FromJson(const Json& m);
};

// Categories in the panel's order, each with its articles in order.
using KnowledgeList = std::vector<std::pair<std::string, std::vector<KnowledgeItem>>>;

// The panel's language tag for a locale setting ("zh_TW" -> "zh-TW", none
// -> "zh-CN", "en" -> "en").
std::string KnowledgeLanguage(const std::optional<std::string>& locale);

// The second dialect's document list as category -> item rows.
Json DocumentsEnvelopeToLegacyKnowledgeData(const Json& body);
Json DocumentToLegacyKnowledgeDetail(const Json& row, const std::string& language);

QCoro::Task<Result<KnowledgeList>> FetchKnowledgeList(ApiService& api, std::string language);
// None when the panel's answer holds no article.
QCoro::Task<Result<std::optional<KnowledgeDetail>>> FetchKnowledgeDetail(ApiService& api, int64_t id,
                                                                         std::string language);

}  // namespace talvane::panel
