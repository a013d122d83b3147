// The panel's notices: the fetch in both dialects behind a 60-second cache
// with one fetch in flight, the second dialect's announcement rows in the
// first dialect's notice shape, and the state holder of the notices meant
// for this client (what the notice bar and the pop-up read).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/record.hpp"
#include "client/panel/api_service.hpp"
#include "client/panel/result.hpp"
#include "client/state/container.hpp"

namespace talvane::panel {

// Every notice the panel returned (the second dialect newest first). Unless
// forced, a list younger than 60 s is served again; a call made while a
// fetch runs, forced or not, shares that fetch.
QCoro::Task<Result<std::vector<Json>>> FetchNotices(ApiService& api, bool forceRefresh = false);

// Second-dialect announcement rows: unpublished rows dropped, the rest in
// the first dialect's shape, in order.
std::vector<Json> AnnouncementRowsFromEnvelope(const Json& body);
Json AnnouncementRowToLegacyNoticeJson(const Json& row);

// The holder's value: loading, the client's notices, or the failure's text.
struct ClientNoticesValue {
  bool loading = true;
  std::vector<Json> notices;
  std::optional<std::string> error;
  bool operator==(const ClientNoticesValue&) const = default;
};

class ClientNoticesState : public state::Notifier<ClientNoticesValue> {
 public:
  ClientNoticesValue Build(state::Ref&) override { return {}; }
  // Loads the list the first time (and after Invalidate); later calls keep
  // it. Served from the notice cache when it is fresh.
  QCoro::Task<> Ensure();
  // Fetches anew, past the cache; without a login the list is emptied.
  QCoro::Task<> Refresh();
  void Clear();
  // The next Ensure loads again (after a sign-in).
  void Invalidate();

 private:
  QCoro::Task<> Load(bool force);
  bool built_ = false;
  uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~ClientNoticesState() override { *alive_ = false; }
};
extern const state::NotifierProvider<ClientNoticesState> clientNoticesProvider;

}  // namespace talvane::panel
