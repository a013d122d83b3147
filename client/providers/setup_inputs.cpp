/*
 * Collects what an apply needs from two sources: the providers, read at once, and the database,
 * awaited. LoadSetupState does the gathering, and it serves both CurrentApplyInputs, which runs it
 * once on demand, and SetupStateNotifier, which runs it again whenever a watched input changes.
 * The notifier shows a loading state first and takes a result only if it is still alive and no
 * newer build has begun. SetSetupStateDatabase has to be called before that family is read, or its
 * state becomes an error.
 */
#include "client/providers/setup_inputs.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <qcoro/qcorofuture.h>

#include "client/database/daos.hpp"

namespace talvane::providers {

// A missing id returns before the profile list is watched, so that entry does not depend on the
// list.
const state::ComputedFamily<std::optional<Profile>, std::optional<int64_t>> profileProvider{
    "profileProvider", [](state::Ref& r, const std::optional<int64_t>& id) -> std::optional<Profile> {
      if (!id) return std::nullopt;
      for (const auto& p : r.Watch(profilesProvider))
        if (p.id == *id) return p;
      return std::nullopt;
    }};

// Uses Read, not Watch, so the result is a snapshot that does not follow later changes. The
// provider values are taken before the first co_await; the container and the database are held by
// reference and must outlive the task.
QCoro::Task<SetupState> LoadSetupState(state::Container& c, db::Database& db, std::optional<int64_t> profileId) {
  const std::optional<Profile> profile = c.Read(profileProvider(profileId));
  SetupState s;
  s.profileId = profileId;
  if (profile && profile->lastUpdateDate) s.profileLastUpdateDate = profile->lastUpdateDate->Millis();
  if (profile) s.overwriteType = profile->overwriteType;
  s.dns = c.Read(patchVortaConfigProvider).dns;
  s.overrideDns = c.Read(overrideDnsProvider);
  if (!profileId) co_return s;
  // Only the data of the profile's own overwrite type is queried; the lists of the other types
  // stay empty.
  switch (s.overwriteType) {
    case OverwriteType::kStandard:
      s.addedRules = co_await db.Get(db::RulesDao(db).QueryAddedRules(*profileId));
      break;
    case OverwriteType::kCustom:
      s.rules = co_await db.Get(db::RulesDao(db).QueryProfileCustomRules(*profileId));
      s.proxyGroups = co_await db.Get(db::ProxyGroupsDao(db).QueryGroups(*profileId));
      break;
    case OverwriteType::kScript:
      if (profile && profile->scriptId) s.script = co_await db.Get(db::ScriptsDao(db).Get(*profile->scriptId));
      break;
  }
  co_return s;
}

namespace {

// The pointer is borrowed, never deleted here, and null until it is set.
db::Database*& SetupDatabase() {
  static db::Database* db = nullptr;
  return db;
}

// The patch's DNS section alone, so other patch changes do not reload.
const state::Computed<Dns> patchDnsProvider{"patchDnsProvider",
                                            [](state::Ref& r) { return r.Watch(patchVortaConfigProvider).dns; }};

}  // namespace

void SetSetupStateDatabase(db::Database* db) { SetupDatabase() = db; }

// The three watches discard their values: they only make a change there run Build again, while
// Load reads the values itself. Each run takes a new number, so if a second build starts while
// load 1 awaits the database, gen_ is 2 and the result of load 1 is dropped.
state::AsyncValue<SetupState> SetupStateNotifier::Build(state::Ref& r) {
  r.Watch(profileProvider(id_));
  r.Watch(patchDnsProvider);
  r.Watch(overrideDnsProvider);
  const uint64_t gen = ++gen_;
  state::Container* c = &r.GetContainer();
  std::weak_ptr<int> alive = alive_;
  // Started after Build has returned, so a read that ends at once does not
  // land before the loading state.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, alive, gen, c] {
        // The order matters: gen_ belongs to the notifier, so it may be read only once alive shows
        // that the notifier still exists.
        if (alive.expired() || gen != gen_) return;
        [[maybe_unused]] auto t = Load(this, alive, gen, c, SetupDatabase());
      },
      Qt::QueuedConnection);
  return state::AsyncValue<SetupState>::Loading();
}

// Static, with its arguments taken by value, because the queued lambda that starts it is gone by
// the time the database answers.
QCoro::Task<void> SetupStateNotifier::Load(SetupStateNotifier* self, std::weak_ptr<int> alive, uint64_t gen,
                                           state::Container* c, db::Database* db) {
  const std::optional<int64_t> id = self->id_;
  if (!db) {
    self->Set(state::AsyncValue<SetupState>::Error("the setup state has no database"));
    co_return;
  }
  std::optional<SetupState> loaded;
  std::string error;
  try {
    loaded = co_await LoadSetupState(*c, *db, id);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Checked again because the notifier may have been destroyed or rebuilt during the await; self
  // must not be touched before this line.
  if (alive.expired() || gen != self->gen_) co_return;
  self->Set(loaded ? state::AsyncValue<SetupState>::Data(std::move(*loaded))
                   : state::AsyncValue<SetupState>::Error(error));
}

const state::NotifierFamily<SetupStateNotifier, std::optional<int64_t>> setupStateProvider{"setupStateProvider"};

const state::Computed<std::optional<SetupState>> currentSetupStateProvider{
    "currentSetupStateProvider", [](state::Ref& r) -> std::optional<SetupState> {
      const auto& v = r.Watch(setupStateProvider(r.Watch(currentProfileIdProvider)));
      return v.data;
    }};

// Reads the settings at the time of the call and suspends nowhere, so they all belong to one
// moment.
core::ApplyInputs MakeApplyInputs(state::Container& c, SetupState s, ApplyExtras extras) {
  core::ApplyInputs in;
  in.state = std::move(s);
  in.patch = c.Read(patchVortaConfigProvider);
  // The TUN device only when its rights were granted.
  in.patch.tun.enable = c.Read(realTunEnableProvider);
  const NetworkProps& net = c.Read(networkSettingProvider);
  in.routeMode = net.routeMode;
  in.appendSystemDns = net.appendSystemDns;
  in.defaultUA = std::move(extras.defaultUA);
  in.scriptText = std::move(extras.scriptText);
  in.landingProxy = std::move(extras.landingProxy);
  for (const auto& [group, proxy] : c.Read(selectedMapProvider)) in.selectedMap[group] = proxy;
  in.testUrl = c.Read(effectiveTestUrlProvider);
  return in;
}

// Without a current profile it returns before touching the database. The settings are read after
// the load, as they stand then.
QCoro::Task<std::optional<core::ApplyInputs>> CurrentApplyInputs(state::Container& c, db::Database& db,
                                                                 ApplyExtras extras) {
  const std::optional<int64_t> id = c.Read(currentProfileIdProvider);
  if (!id) co_return std::nullopt;
  SetupState s = co_await LoadSetupState(c, db, id);
  co_return MakeApplyInputs(c, std::move(s), std::move(extras));
}

}  // namespace talvane::providers
