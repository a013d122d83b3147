/*
 * Notices from either dialect end up as first-dialect rows, cached in the ApiService and shown
 * through ClientNoticesState. Ensure and Refresh lead to Load, which calls FetchNotices; that
 * answers from the cache, joins a running fetch or starts a new one. Two counters keep late
 * results out: the flight id guards the cache, and generation_ guards the shown value. Both are
 * compared after the await, since a sign-out or a newer load can come in between.
 */
#include "client/panel/notices.hpp"

#include <algorithm>
#include <memory>

#include <qcoro/qcorofuture.h>

#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/panel/commerce.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/ppanel.hpp"

namespace talvane::panel {

namespace {

using List = std::vector<Json>;
// The comparison is strict: a list 59 seconds old is reused, one of exactly 60 seconds is fetched
// again.
constexpr std::chrono::seconds kNoticesCacheAge{60};

Result<List> FailList(std::string text) { return Result<List>(Failure::Text(Trim(text))); }

bool Expired(int status) { return status == 401 || status == 403; }

// On status 200 a body that does not parse counts as no notices. For other statuses the panel's
// own message comes first, then the expired-login text, then the bare HTTP status.
QCoro::Task<Result<List>> PpanelFetchNotices(ApiService& api) {
  const std::string abnormal = S(T().getNoticeFailedServerError());
  PanelCall call{"GET", "public/announcement/list", {}, "application/json", {{"page", "1"}, {"size", "50"}}, true};
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return FailList(HandleError(r.failure(), S(T().getNoticeFailed())));
  const int status = r.value().status;
  const auto json = BodyJson(r.value());
  if (status == 200) {
    List rows = json ? AnnouncementRowsFromEnvelope(*json) : List{};
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
      return Ni(At(a, "created_at")).value_or(0) > Ni(At(b, "created_at")).value_or(0);
    });
    co_return Result<List>(std::move(rows));
  }
  if (json)
    if (auto m = FailureMessage(*json)) co_return FailList(*m);
  if (Expired(status)) co_return FailList(S(T().loginStatusExpired()));
  co_return FailList(abnormal + ": HTTP " + std::to_string(status));
}

QCoro::Task<Result<List>> V2FetchNotices(ApiService& api) {
  const std::string abnormal = S(T().getNoticeFailedServerError());
  PanelCall call{"GET", "/user/notice/fetch", {}, "application/json", {}, false};
  // The branches below for 404, 401 and 403 need those statuses as answers, not as failures of
  // Send.
  call.answerBelowStatus = 500;
  Result<HttpResponse> r = co_await api.Send(call);
  if (!r.ok()) co_return FailList(HandleError(r.failure(), S(T().getNoticeFailed())));
  const int status = r.value().status;
  // A panel without this path is treated as having no notices.
  if (status == 404) co_return Result<List>(List{});
  const auto json = BodyJson(r.value());
  if (json && json->is_object() && Has(*json, "message") && !Has(*json, "data"))
    co_return FailList(TextForm((*json)["message"]));
  if (status != 200 || !json || !json->is_object() || !Has(*json, "data")) {
    if (Expired(status)) co_return FailList(S(T().loginStatusExpired()));
    co_return FailList(abnormal);
  }
  // One entry that is not an object fails the whole list here, whereas the second dialect's reader
  // skips such rows.
  const Json& data = (*json)["data"];
  if (!data.is_array() || !std::all_of(data.begin(), data.end(), [](const Json& n) { return n.is_object(); }))
    co_return FailList(S(T().getNoticeFailed()));
  co_return Result<List>(List(data.begin(), data.end()));
}

// The token check stands before the choice of dialect, so neither request is sent while signed
// out.
QCoro::Task<Result<List>> PerformFetchNotices(ApiService& api) {
  if (!api.token()) co_return FailList(S(T().notLoggedInCannotGetNotice()));
  if (api.IsPpanel()) co_return co_await PpanelFetchNotices(api);
  co_return co_await V2FetchNotices(api);
}

}  // namespace

// forceRefresh passes over the stored list only. A forced call still joins a fetch that is already
// running, so there are never two requests for one cache slot at a time.
QCoro::Task<Result<List>> FetchNotices(ApiService& api, bool forceRefresh) {
  ApiService::NoticesCache& cache = api.noticesCache();
  if (!forceRefresh && cache.list && cache.at && api.clock() - *cache.at < kNoticesCacheAge)
    co_return Result<List>(List(*cache.list));
  if (cache.inFlight) {
    // Copied, because the slot may be reset or refilled while this call waits.
    const Flight<Result<List>> other = *cache.inFlight;
    co_return co_await other.future;
  }
  // The new id marks this fetch as the slot's owner, and the shared future lets later callers wait
  // for the same result.
  cache.inFlight = Flight<Result<List>>{++cache.flights, Share(PerformFetchNotices(api))};
  const Flight<Result<List>> mine = *cache.inFlight;
  Result<List> r = co_await mine.future;
  // A fetch that the cache was emptied under (a sign-out, a new base
  // address) neither fills it nor clears a newer fetch.
  ApiService::NoticesCache& after = api.noticesCache();
  if (after.inFlight && after.inFlight->id == mine.id) {
    after.inFlight.reset();
    // A failed fetch frees the slot but leaves the earlier list and its time alone, so that list
    // can still be served until it is too old.
    if (r.ok()) {
      after.list = r.value();
      after.at = api.clock();
    }
  }
  co_return r;
}

std::vector<Json> AnnouncementRowsFromEnvelope(const Json& body) {
  List out;
  const auto rows = ListFromEnvelope(body);
  if (!rows) return out;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    if (row.contains("show") && !Truthy(row["show"])) continue;
    out.push_back(AnnouncementRowToLegacyNoticeJson(row));
  }
  return out;
}

// Builds the tag list from an array or a single string, trimmed and without repeats, then adds the
// marks for popup and pinned. Tags "a" and " a " on a pinned row give "a", "Pellick", "pinned";
// with popup alone they give "a", "Pellick".
Json AnnouncementRowToLegacyNoticeJson(const Json& row) {
  std::vector<std::string> tags;
  auto add = [&tags](const std::string& t) {
    if (!t.empty() && std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
  };
  const Json& rawTags = At(row, "tags");
  if (rawTags.is_array()) {
    for (const auto& t : rawTags)
      if (!t.is_null()) add(Trim(TextForm(t)));
  } else if (rawTags.is_string()) {
    add(Trim(rawTags.get<std::string>()));
  }
  const bool pinned = Truthy(At(row, "pinned"));
  if (Truthy(At(row, "popup")) || pinned) add("Pellick");
  if (pinned) tags.push_back("pinned");

  auto text = [&row](const char* key) { return Has(row, key) ? TextForm(row[key]) : std::string(); };
  Json n = Json::object();
  n["id"] = Ni(At(row, "id")).value_or(0);
  n["title"] = text("title");
  n["content"] = text("content");
  n["show"] = Truthy(At(row, "show"));
  // Stays null when absent, unlike title and content, which become empty strings.
  n["img_url"] = Has(row, "img_url") ? Json(TextForm(row["img_url"])) : Json();
  n["created_at"] = Ni(At(row, "created_at")).value_or(0);
  n["updated_at"] = Ni(At(row, "updated_at")).value_or(0);
  n["pinned"] = At(row, "pinned");
  n["popup"] = At(row, "popup");
  n["tags"] = tags;
  return n;
}

// ---------------------------------------------------------------- holder

const state::NotifierProvider<ClientNoticesState> clientNoticesProvider{"clientNoticesProvider",
                                                                         state::Lifetime::kKeepAlive};

// built_ is set before the await, so a second call during the load returns at once instead of
// loading again.
QCoro::Task<> ClientNoticesState::Ensure() {
  if (built_) co_return;
  built_ = true;
  co_await Load(false);
}

// Marks the holder as built, so that a later Ensure does not load once more.
QCoro::Task<> ClientNoticesState::Refresh() {
  built_ = true;
  co_await Load(true);
}

// Raising generation_ makes a running Load drop its result. built_ stays true, so the empty list
// stands until Refresh or Invalidate.
void ClientNoticesState::Clear() {
  ++generation_;
  built_ = true;
  Set({false, {}, std::nullopt});
}

// Unlike Clear, this lets the next Ensure load again.
void ClientNoticesState::Invalidate() {
  ++generation_;
  built_ = false;
  Set({});
}

QCoro::Task<> ClientNoticesState::Load(bool force) {
  ApiService* api = Services().api;
  if (!api || !api->token()) {
    Clear();
    co_return;
  }
  const uint64_t mine = ++generation_;
  if (force) {
    // The shown list stays while it reloads.
    ClientNoticesValue v = Value();
    v.loading = true;
    v.error.reset();
    Set(std::move(v));
  }
  // The holder may be gone after the await, so this copy of the flag is tested before any member
  // is touched.
  auto alive = alive_;
  auto fetching = FetchNotices(*api, force);
  Result<List> r = co_await std::move(fetching);
  // Cleared, invalidated or loaded again meanwhile: a newer value holds.
  if (!*alive || mine != generation_) co_return;
  // A failure replaces the shown list with an empty one. A session error is kept quiet in an
  // unforced load, but a forced one shows it.
  if (r.ok()) Set({false, ClientNotices(r.value()), std::nullopt});
  else if (!force && IsSessionInvalidApiError(r.error())) Set({false, {}, std::nullopt});
  else Set({false, {}, r.error()});
}

}  // namespace talvane::panel
