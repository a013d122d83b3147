// The inputs of an apply, gathered from the providers: the setup state of a
// profile (with its rule lists and script read from the database) and the
// settings in force.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/core/setup_action.hpp"
#include "client/database/database.hpp"
#include "client/providers/group_providers.hpp"

namespace talvane::providers {

extern const state::ComputedFamily<std::optional<Profile>, std::optional<int64_t>> profileProvider;

// The setup state of the profile as the providers and the database hold it
// now; an unknown or absent profile gives the standard inputs without lists.
QCoro::Task<SetupState> LoadSetupState(state::Container& c, db::Database& db, std::optional<int64_t> profileId);

// The database the setup-state family reads; set at start-up, before the
// family is first read.
void SetSetupStateDatabase(db::Database* db);

// The setup state of a profile (family by optional profile id): loading
// while the database is read, and read again when the profile, the DNS part
// of the patch or the DNS override changes.
class SetupStateNotifier : public state::Notifier<state::AsyncValue<SetupState>> {
 public:
  explicit SetupStateNotifier(const std::optional<int64_t>& id) : id_(id) {}
  state::AsyncValue<SetupState> Build(state::Ref& r) override;

 private:
  static QCoro::Task<void> Load(SetupStateNotifier* self, std::weak_ptr<int> alive, uint64_t gen,
                                state::Container* c, db::Database* db);
  std::optional<int64_t> id_;
  uint64_t gen_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
extern const state::NotifierFamily<SetupStateNotifier, std::optional<int64_t>> setupStateProvider;
// The current profile's setup state; none while it is being computed.
extern const state::Computed<std::optional<SetupState>> currentSetupStateProvider;

// What an apply reads that the providers do not hold.
struct ApplyExtras {
  std::string defaultUA;
  std::optional<std::string> scriptText;
  std::optional<std::string> landingProxy;
};

core::ApplyInputs MakeApplyInputs(state::Container& c, SetupState s, ApplyExtras extras);

// The inputs for the current profile; none without one.
QCoro::Task<std::optional<core::ApplyInputs>> CurrentApplyInputs(state::Container& c, db::Database& db,
                                                                 ApplyExtras extras);

}  // namespace talvane::providers
