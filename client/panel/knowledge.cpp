/*
 * Both dialects meet in one shape here: a JSON object that maps a category to its rows. A
 * first-dialect answer passes ReadV2 and goes straight to ListFromData or
 * KnowledgeDetail::FromJson, while a second-dialect answer is first rebuilt by the ToLegacy
 * functions and then read by the same code. The two Fetch coroutines choose the path with IsPpanel
 * and turn failures into localized text through HandleError. No state is kept between calls.
 */
#include "client/panel/knowledge.hpp"

#include <algorithm>
#include <map>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

namespace {

// This is also a grouping key: rows without a usable tag share the list under this name.
const char* const kDefaultCategory = "默认";

// A tag that is not in the table comes back unchanged, so the tables list only the codes that
// differ.
std::string Canonical(const std::string& tag, const std::map<std::string, std::string>& replaced) {
  auto it = replaced.find(tag);
  return it == replaced.end() ? tag : it->second;
}

// Only the first tag decides the category. For an object tag the first key found of name, title
// and label ends the search, even if its text trims to nothing; the default category is then used
// and the later keys are not tried.
std::string DocumentCategory(const Json& row) {
  const Json& tags = At(row, "tags");
  if (!tags.is_array() || tags.empty()) return kDefaultCategory;
  const Json& first = tags[0];
  std::string name;
  if (!first.is_object()) {
    name = first.is_null() ? std::string() : Trim(TextForm(first));
  } else {
    for (const char* k : {"name", "title", "label"}) {
      if (Has(first, k)) {
        name = Trim(TextForm(first[k]));
        break;
      }
    }
  }
  return name.empty() ? kDefaultCategory : name;
}

// Keeps a missing number as null instead of 0, so a reader can tell "no time given" from a real
// value.
Json OrNull(std::optional<int64_t> v) { return v ? Json(*v) : Json(); }

Json DocumentRowToLegacyKnowledgeItem(const Json& row) {
  Json m = Json::object();
  m["id"] = Ni(At(row, "id")).value_or(0);
  m["category"] = DocumentCategory(row);
  m["title"] = Has(row, "title") ? TextForm(row["title"]) : std::string();
  m["updated_at"] = OrNull(Ni(At(row, "updated_at")));
  return m;
}

// Categories keep the order in which the object iterates. A category whose value is not an array
// stays in the list with no articles, and entries that are not objects are dropped.
KnowledgeList ListFromData(const Json& data) {
  KnowledgeList out;
  if (!data.is_object()) return out;
  for (const auto& [category, items] : data.items()) {
    std::vector<KnowledgeItem> list;
    if (items.is_array())
      for (const auto& i : items)
        if (i.is_object()) list.push_back(KnowledgeItem::FromJson(i));
    out.emplace_back(category, std::move(list));
  }
  return out;
}

// Exactly one of the two is set. Callers test error first and then dereference data without a
// further check, so every return in ReadV2 must keep to this.
struct Step {
  std::optional<Json> data;
  std::optional<std::string> error;
};

// The steps both first-dialect answers share: status, body, message, data.
Step ReadV2(const Result<HttpResponse>& r, const std::string& failed, const std::string& emptyResponse,
            const std::string& emptyData) {
  if (!r.ok()) return {std::nullopt, HandleError(r.failure(), failed)};
  if (r.value().status != 200) return {std::nullopt, failed + ": HTTP " + std::to_string(r.value().status)};
  const auto body = BodyJson(r.value());
  if (!body || body->is_null()) return {std::nullopt, emptyResponse};
  // A message counts as a refusal only when no data comes with it: {"message":"x"} fails with "x",
  // while {"message":"ok","data":{}} goes on with the data.
  if (body->is_object() && Has(*body, "message") && !Has(*body, "data"))
    return {std::nullopt, TextForm((*body)["message"])};
  if (!body->is_object() || !Has(*body, "data")) return {std::nullopt, emptyData};
  return {(*body)["data"], std::nullopt};
}

}  // namespace

KnowledgeItem KnowledgeItem::FromJson(const Json& m) {
  KnowledgeItem k;
  k.id = Ni(At(m, "id")).value_or(0);
  if (Has(m, "category")) k.category = TextForm(m["category"]);
  if (Has(m, "title")) k.title = TextForm(m["title"]);
  k.updatedAt = Ni(At(m, "updated_at"));
  return k;
}

// Text keys that are missing leave their fields empty, and the optional numbers stay unset; only
// id falls back to 0.
KnowledgeDetail KnowledgeDetail::FromJson(const Json& m) {
  KnowledgeDetail d;
  d.id = Ni(At(m, "id")).value_or(0);
  // Pairs each text key with the address of its field, so one loop fills all four.
  for (auto [key, field] : {std::pair{"language", &d.language}, std::pair{"category", &d.category},
                            std::pair{"title", &d.title}, std::pair{"body", &d.body}})
    if (Has(m, key)) *field = TextForm(m[key]);
  d.sort = Ni(At(m, "sort"));
  d.show = Ni(At(m, "show"));
  d.createdAt = Ni(At(m, "created_at"));
  d.updatedAt = Ni(At(m, "updated_at"));
  return d;
}

// Splits the locale at underscores and keeps the country for Chinese only: "en_US" gives "en",
// "iw_IL" gives "he", and "zh_Hant_TW" gives "zh-TW". A Chinese locale with another last part, or
// with none, gives "zh-CN", as does a locale of more than three parts. A hyphen does not split, so
// "zh-TW" passes through whole.
std::string KnowledgeLanguage(const std::optional<std::string>& locale) {
  if (!locale || locale->empty()) return "zh-CN";
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = locale->find('_', start);
    parts.push_back(locale->substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (parts.size() > 3) return "zh-CN";
  // Withdrawn language codes and the codes that replaced them; a locale setting may still carry
  // the old form.
  static const std::map<std::string, std::string> languages{
      {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
  static const std::map<std::string, std::string> countries{{"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"},
                                                            {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};
  const std::string language = Canonical(parts[0], languages);
  if (language != "zh") return language;
  // The country is the last part, not the second, so that a script between the two, as in
  // "zh_Hant_TW", is passed over.
  const std::string country = parts.size() >= 2 ? Canonical(parts.back(), countries) : std::string();
  return country == "TW" ? "zh-TW" : "zh-CN";
}

// Groups the rows by category, with categories in the order of their first visible row where Json
// keeps insertion order. A body that is no object or holds no list gives an empty object, which
// the caller reads as an empty list.
Json DocumentsEnvelopeToLegacyKnowledgeData(const Json& body) {
  Json out = Json::object();
  if (!body.is_object()) return out;
  const auto rows = ListFromEnvelope(body);
  if (!rows) return out;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    // Only a show key that is present and false hides a row; a row without the key is listed.
    if (row.contains("show") && !Truthy(row["show"])) continue;
    Json item = DocumentRowToLegacyKnowledgeItem(row);
    const std::string category = item["category"].is_null() ? kDefaultCategory : TextForm(item["category"]);
    if (!out.contains(category)) out[category] = Json::array();
    out[category].push_back(std::move(item));
  }
  // Newest first within each category. A missing time counts as 0 and sinks to the end, so 50,
  // none, 90 becomes 90, 50, none; the stable sort leaves equal times in the panel's order.
  for (auto& [category, items] : out.items())
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
      return Ni(At(a, "updated_at")).value_or(0) > Ni(At(b, "updated_at")).value_or(0);
    });
  return out;
}

// The language is the caller's tag and is not read from the row.
Json DocumentToLegacyKnowledgeDetail(const Json& row, const std::string& language) {
  Json m = Json::object();
  m["id"] = Ni(At(row, "id")).value_or(0);
  m["language"] = language;
  m["category"] = DocumentCategory(row);
  m["title"] = Has(row, "title") ? TextForm(row["title"]) : std::string();
  // The text is taken from content when that key is there, and from body otherwise.
  m["body"] = Has(row, "content") ? TextForm(row["content"]) : Has(row, "body") ? TextForm(row["body"]) : std::string();
  m["show"] = Has(row, "show") && Truthy(row["show"]) ? 1 : 0;
  for (const char* k : {"sort", "created_at", "updated_at"}) m[k] = OrNull(Ni(At(row, k)));
  return m;
}

// The language reaches the panel only in the first dialect; the second dialect's request does not
// carry it.
QCoro::Task<Result<KnowledgeList>> FetchKnowledgeList(ApiService& api, std::string language) {
  const std::string failed = S(T().getKnowledgeListFailed());
  if (api.IsPpanel()) {
    PanelCall call{"GET", "public/document/list", {}, "application/json", {}, true};
    Result<HttpResponse> r = co_await api.Send(call);
    if (!r.ok()) co_return TextFailure<KnowledgeList>(HandleError(r.failure(), failed));
    if (r.value().status != 200)
      co_return TextFailure<KnowledgeList>(failed + ": HTTP " + std::to_string(r.value().status));
    const auto body = BodyJson(r.value());
    if (!body || body->is_null())
      co_return TextFailure<KnowledgeList>(
          HandleError(Failure::Text(S(T().getKnowledgeListFailedEmptyResponse())), failed));
    // A message beside a usable map is no failure; the call fails only if MapFromEnvelope finds
    // nothing in the body.
    if (body->is_object())
      if (auto m = FailureMessage(*body); m && !MapFromEnvelope(*body))
        co_return TextFailure<KnowledgeList>(HandleError(Failure::Text(*m), failed));
    co_return Result<KnowledgeList>(ListFromData(DocumentsEnvelopeToLegacyKnowledgeData(*body)));
  }
  if (!api.token())
    co_return TextFailure<KnowledgeList>(
        HandleError(Failure::Text(S(T().notLoggedInCannotGetKnowledgeList())), failed));
  PanelCall call{"GET", "/user/knowledge/fetch", {}, "application/json", {{"language", language}}, true};
  Result<HttpResponse> r = co_await api.Send(call);
  Step step =
      ReadV2(r, failed, S(T().getKnowledgeListFailedEmptyResponse()), S(T().getKnowledgeListFailedEmptyData()));
  if (step.error) co_return TextFailure<KnowledgeList>(HandleError(Failure::Text(*step.error), failed));
  // An array has no category keys to read, so it is answered as an empty list and not as a format
  // error.
  if (step.data->is_array()) co_return Result<KnowledgeList>(KnowledgeList{});
  if (!step.data->is_object())
    co_return TextFailure<KnowledgeList>(
        HandleError(Failure::Text(S(T().getKnowledgeListFailedFormatError())), failed));
  co_return Result<KnowledgeList>(ListFromData(*step.data));
}

QCoro::Task<Result<std::optional<KnowledgeDetail>>> FetchKnowledgeDetail(ApiService& api, int64_t id,
                                                                         std::string language) {
  using R = Result<std::optional<KnowledgeDetail>>;
  const std::string failed = S(T().getKnowledgeDetailFailed());
  // Gives each plain-text failure below the same treatment by HandleError, with the detail call's
  // own heading as context.
  auto fail = [&](const std::string& text) { return R(Failure::Text(HandleError(Failure::Text(text), failed))); };
  const std::string empty = S(T().getKnowledgeDetailFailedEmptyData());
  if (api.IsPpanel()) {
    // An id below 1 fails here in the second dialect, before a request is made.
    if (id < 1) co_return fail(empty);
    PanelCall call{"GET", "public/document/detail", {}, "application/json", {{"id", std::to_string(id)}}, true};
    Result<HttpResponse> r = co_await api.Send(call);
    if (!r.ok()) co_return R(Failure::Text(HandleError(r.failure(), failed)));
    if (r.value().status != 200) co_return fail(failed + ": HTTP " + std::to_string(r.value().status));
    const auto body = BodyJson(r.value());
    if (!body || body->is_null()) co_return fail(S(T().getKnowledgeDetailFailedEmptyResponse()));
    if (!body->is_object()) co_return fail(S(T().getKnowledgeDetailFailedFormatError()));
    const auto message = FailureMessage(*body);
    const auto row = MapFromEnvelope(*body);
    // A missing row and a hidden one fail alike, with the panel's message if it sent one and the
    // empty-data text otherwise.
    if (!row || (row->contains("show") && !Truthy((*row)["show"]))) co_return fail(message.value_or(empty));
    co_return R(
        std::optional<KnowledgeDetail>(KnowledgeDetail::FromJson(DocumentToLegacyKnowledgeDetail(*row, language))));
  }
  if (!api.token()) co_return fail(S(T().notLoggedInCannotGetKnowledgeDetail()));
  // The path is the same as for the list; the added id is what asks for a single article, so data
  // must then be one object and not a category map.
  PanelCall call{
      "GET", "/user/knowledge/fetch", {}, "application/json", {{"id", std::to_string(id)}, {"language", language}},
      true};
  Result<HttpResponse> r = co_await api.Send(call);
  Step step = ReadV2(r, failed, S(T().getKnowledgeDetailFailedEmptyResponse()), empty);
  if (step.error) co_return fail(*step.error);
  if (!step.data->is_object()) co_return fail(S(T().getKnowledgeDetailFailedFormatError()));
  co_return R(std::optional<KnowledgeDetail>(KnowledgeDetail::FromJson(*step.data)));
}

}  // namespace talvane::panel
