// The facade through which the rest of the client calls the core: each
// call sends the request record of its method in the pipe's table and reads
// the reply record. Every call yields a fixed fallback (false, done, an
// empty record, delay -1) when no usable reply comes; the failure is logged
// where it happened.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/completer.hpp"
#include "client/core/core_event.hpp"
#include "client/core/core_service.hpp"
#include "client/models/view_state.hpp"
#include "pipe/actions.hpp"

namespace talvane::core {

// The empty text on the pipe when done, else the core's error text.
using pipe::Outcome;
using SetupParams = pipe::SetupRequest;

struct TrafficValue {
  int64_t up = 0;
  int64_t down = 0;
  bool operator==(const TrafficValue&) const = default;
};

// A turn at giving the core a configuration, held until it goes.
class SetupTurn {
 public:
  struct State {
    bool held = false;
    Completer<Unit> free;
  };
  SetupTurn() = default;
  explicit SetupTurn(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SetupTurn(SetupTurn&& other) noexcept : state_(std::move(other.state_)) { other.state_.reset(); }
  SetupTurn& operator=(SetupTurn&& other) noexcept {
    if (this != &other) {
      Release();
      state_ = std::move(other.state_);
      other.state_.reset();
    }
    return *this;
  }
  SetupTurn(const SetupTurn&) = delete;
  SetupTurn& operator=(const SetupTurn&) = delete;
  ~SetupTurn() { Release(); }

 private:
  void Release();
  std::shared_ptr<State> state_;
};

class CoreController {
 public:
  // The core's own bound for one delay test, and how long the client waits
  // for its answer: a slower node counts as failed here, and the core's
  // delay event still brings its real value later.
  static constexpr int kDelayTestTimeoutMs = 12000;
  static constexpr milliseconds kDelayReplyWait{6000};
  // Failed delays: no answer in time, and the core's answer that its test
  // failed (it answers before its own bound only when the node refused or
  // broke off).
  static constexpr int64_t kDelayTimedOut = -1;
  static constexpr int64_t kDelayFailed = -2;

  explicit CoreController(CoreService& service) : service_(service) {}
  CoreService& Service() { return service_; }
  bool IsCompleted() const { return service_.IsConnected(); }

  // Where the bundled GEO files are; set, init first copies those the home
  // lacks.
  void SetAssetsDir(std::string dir) { assetsDir_ = std::move(dir); }
  // The GEO files the core loads, in the order they are put in place.
  static const std::vector<std::string>& GeoFileNames();
  // Copies each bundled GEO file that the home lacks; the error text, or
  // empty.
  static std::string InitGeo(const std::string& homeDir, const std::string& assetsDir);
  // False without asking the core when the GEO files cannot be put in place.
  QCoro::Task<bool> Init(const std::string& homeDir, int64_t version);
  // How many times a core took initVorta: a new core (or one set up anew)
  // counts once more.
  uint64_t Inits() const { return inits_; }
  // Why the last Init failed before the core was asked (the GEO copy),
  // else empty.
  const std::string& InitError() const { return initError_; }
  QCoro::Task<bool> IsInit();
  // Done when valid, else the core's error text.
  QCoro::Task<Outcome> ValidateConfig(const std::string& path);
  // The same, with none when the core gave no answer: a check that did not
  // happen must not pass.
  QCoro::Task<std::optional<Outcome>> CheckConfig(const std::string& path);
  // Sent as the pipe's update record: a key it does not know is left out,
  // a value it cannot read is refused with the core's text, unsent.
  QCoro::Task<Outcome> UpdateConfig(const Json& params);
  // The profile as the core reads it, "rule" moved to "rules"; none when
  // the core gave no usable answer. The lists named in omit (of proxies,
  // proxy-groups and rules) come back empty.
  QCoro::Task<std::optional<Json>> GetConfig(const std::string& profilePath, std::vector<std::string> omit = {});
  // The core reads config.yaml when it takes a setup, and takes two at
  // once in either order: whoever writes the file and sends its setup
  // holds a turn across both, so the core runs the last one sent.
  QCoro::Task<SetupTurn> TakeSetupTurn();
  QCoro::Task<Outcome> SetupConfig(const SetupParams& params);
  // How many setups were sent; with Inits() it names the configuration the
  // core runs, whoever sent it.
  uint64_t Setups() const { return setups_; }
  // Calls made while a listing for the same state of the core is on its way
  // share its answer; a call after anything that may change the listing
  // (a setup, a node choice, a delay result, a settings update) asks anew.
  QCoro::Task<ProxiesData> GetProxies();
  // The same listing, shared with every caller that waited for it (the
  // listing of a large profile is large); null when none came.
  QCoro::Task<std::shared_ptr<const ProxiesData>> GetSharedProxies();
  // The size of the listing that was too long for the pipe, while the
  // configuration it was asked for is in force (0 otherwise). Until another
  // one is set up, or the core starts anew, the listing is not asked again
  // and comes back empty: the core would build the same one.
  uint64_t ListingTooLarge() const;
  QCoro::Task<Outcome> ChangeProxy(const std::string& group, const std::string& proxy);
  QCoro::Task<TrafficValue> GetTraffic(bool onlyProxy);
  QCoro::Task<TrafficValue> GetTotalTraffic(bool onlyProxy);
  QCoro::Task<Delay> GetDelay(const std::string& testUrl, const std::string& proxyName);
  QCoro::Task<Json> GetExternalProviders();
  // One provider's record; none when the core knows no such name.
  QCoro::Task<std::optional<Json>> GetExternalProvider(const std::string& name);
  QCoro::Task<Outcome> UpdateGeoData(const std::string& geoType, const std::string& geoName);
  // The same, with none when the core gave no answer.
  QCoro::Task<std::optional<Outcome>> CheckedUpdateGeoData(const std::string& geoType, const std::string& geoName);
  // Done once every listener is open, else the core's error text (naming
  // the port and the system's error).
  QCoro::Task<Outcome> StartListener();
  QCoro::Task<bool> StopListener();
  QCoro::Task<Outcome> DeleteFile(const std::string& path);
  // The core answers and then ends.
  QCoro::Task<void> Crash();
  // Not awaited: the reply is ignored.
  void ResetTraffic();
  void CloseConnections();
  void ResetConnections();
  void StartLog();
  void StopLog();

 private:
  // One request of method M: its reply in M's form, or none when no usable
  // reply came.
  template <class M>
  QCoro::Task<std::optional<typename M::Reply>> Ask(typename M::Request request,
                                                    std::optional<milliseconds> timeout = {});
  template <class M>
  QCoro::Task<Outcome> OutcomeCall(typename M::Request request);
  template <class M>
  QCoro::Task<TrafficValue> TrafficCall(bool onlyProxy);
  template <class M>
  void Fire();

  CoreService& service_;
  std::string assetsDir_;
  uint64_t inits_ = 0;
  uint64_t setups_ = 0;
  // Counts the other calls that may change what getProxies lists.
  uint64_t changes_ = 0;
  // The listing on its way, and the state it was asked in.
  struct Listing {
    std::tuple<uint64_t, uint64_t, uint64_t> state;
    Completer<std::shared_ptr<const ProxiesData>> done;
  };
  std::shared_ptr<Listing> listing_;
  // The listing too long for the pipe: its size and the configuration
  // (inits_, setups_) it was asked for.
  uint64_t tooLargeBytes_ = 0;
  std::pair<uint64_t, uint64_t> tooLargeAt_;
  QCoro::Task<std::shared_ptr<const ProxiesData>> FetchProxies();
  std::shared_ptr<SetupTurn::State> turn_ = std::make_shared<SetupTurn::State>();
  std::string initError_;
  // Coroutines that outlive the controller see it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talvane::core
