/*
 * Builds rule providers from configuration entries and keeps their active rule set current.
 * ParseRuleProvider decodes an entry and makes either an inline provider, filled in its
 * constructor, or one backed by a fetcher over a file or HTTP vehicle. On a load the fetcher hands
 * the content to a parser that fills a new strategy, and the update callback installs it and then
 * tells the tunnel. Matching and counting read whichever strategy is active at that moment.
 */
#include "core/kernel/rules/provider/provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/utils/callback.hpp"
#include "core/kernel/common/utils/timefmt.hpp"
#include "core/kernel/component/resource/vehicle.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/rules/provider/rule_set.hpp"

namespace ostrel::rules::provider {

// The prefix "provider" in the tags is the name the decoder in ParseRuleProvider is built with, so
// the two have to change together.
OSTREL_DESCRIBE(RuleProviderSchema, f) {
  f.Field("Type", &RuleProviderSchema::Type, "provider:type");
  f.Field("Behavior", &RuleProviderSchema::Behavior, "provider:behavior");
  f.Field("Path", &RuleProviderSchema::Path, "provider:path,omitempty");
  f.Field("URL", &RuleProviderSchema::URL, "provider:url,omitempty");
  f.Field("Proxy", &RuleProviderSchema::Proxy, "provider:proxy,omitempty");
  f.Field("Format", &RuleProviderSchema::Format, "provider:format,omitempty");
  f.Field("Interval", &RuleProviderSchema::Interval, "provider:interval,omitempty");
  f.Field("SizeLimit", &RuleProviderSchema::SizeLimit, "provider:size-limit,omitempty");
  f.Field("Payload", &RuleProviderSchema::Payload, "provider:payload,omitempty");
  f.Field("Header", &RuleProviderSchema::Header, "provider:header,omitempty");
  f.Field("PathInBundle", &RuleProviderSchema::PathInBundle, "provider:path-in-bundle,omitempty");
}

namespace {

// Applies to every HTTP provider; the schema has no field to change it.
constexpr auto kHTTPTimeout = std::chrono::seconds(20);

std::string TimeJSON(WallTime t) {
  // The zero time of a provider that never loaded reads as year 1.
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  return utils::FormatRFC3339Nano(t, true);
}

// A plain integer, so that InlineProvider can hold its update time in an atomic; UpdatedAt turns
// it back into a time.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(resource::WallClock::now().time_since_epoch())
      .count();
}

// The fetcher handle is taken by value, so the coroutine frame keeps the fetcher alive across the
// wait even if the provider is dropped meanwhile. Only the error is passed on, since a new
// strategy is installed through the onUpdate callback and not from this result.
Task<Error> FetchInitial(resource::FetcherPtr<RuleStrategyPtr> f) {
  resource::FetchResult<RuleStrategyPtr> r = co_await f->Initial();
  co_return r.Err;
}

Task<Error> FetchUpdate(resource::FetcherPtr<RuleStrategyPtr> f) {
  resource::FetchResult<RuleStrategyPtr> r = co_await f->Update();
  co_return r.Err;
}

// The bundle entry read whole, in the form the fetcher takes.
resource::BundleFile AdaptBundle(bundle::Opener opener) {
  // An empty opener has to stay an empty BundleFile: wrapped in the lambda it would look like one
  // that can be called.
  if (!opener) return {};
  return [opener = std::move(opener)]() -> resource::BundleOpen {
    auto [file, err] = opener();
    if (err) return {{}, std::nullopt, err};
    resource::BundleOpen out;
    std::uint8_t buf[32 * 1024];
    for (;;) {
      IoResult r = file->Read(buf);
      // The bytes are appended before the error is looked at, so data that arrives together with
      // the end of file is kept. If reads fill the buffer, an entry of 40000 bytes comes in as
      // 32768 and then 7232.
      out.Content.append(reinterpret_cast<const char*>(buf), r.value());
      if (r.err()) {
        if (!r.err().Is(errors::EOF_())) out.Err = r.err();
        break;
      }
    }
    // Finish is called after a failed read too, but its error is reported only when the read gave
    // none, so the first cause is the one seen.
    if (Error e = file->Finish(); e && !out.Err) out.Err = e;
    // After an error no partial content is left for a caller to parse.
    if (out.Err) out.Content.clear();
    return out;
  };
}

// path resolved under the home directory and checked against the safe
// directories.
Error SafePath(const std::string& path, std::string& out) {
  const constant::Path& paths = constant::KernelPaths();
  // out is written before the check, so after an error it holds the refused path; callers must
  // return without using it.
  out = paths.Resolve(path);
  if (!paths.IsSafePath(out)) return paths.NotSafe(out);
  return {};
}

}  // namespace

// --- BaseProvider ---------------------------------------------------------------

std::int64_t BaseProvider::Count() const {
  // The strategy is loaded once into a local handle. A load that installs a new one in between can
  // neither free this one nor put another between the test and the call.
  RuleStrategyPtr s = strategy();
  return s ? s->Count() : 0;
}

bool BaseProvider::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  RuleStrategyPtr s = strategy();
  // Without a strategy nothing matches.
  return s && s->Match(metadata, helper);
}

// The type is erased but ownership is still shared; whoever receives it must cast back to
// RuleStrategy, the type it was erased from.
std::shared_ptr<void> BaseProvider::Strategy() const { return std::static_pointer_cast<void>(strategy()); }

// --- RuleSetProvider -----------------------------------------------------------

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                                    Duration interval, VehiclePtr vehicle,
                                                    resource::BundleFile bundleOpener, common::ParseRuleFunc parse,
                                                    std::vector<std::string> payload) {
  // The constructor is private, so make_shared cannot reach it. The vehicle's type is read and the
  // name copied here because both arguments are moved into the fetcher further down.
  auto p = std::shared_ptr<RuleSetProvider>(new RuleSetProvider(name, behavior, format, vehicle->Type()));
  // Gives the provider a set to answer with before any load. If NewStrategy returns null for the
  // behaviour, the provider starts without one, and the parser below fails with "invalid
  // behavior".
  if (RuleStrategyPtr s = NewStrategy(behavior, parse)) {
    if (!payload.empty()) {
      LoadInline(*s, payload);
      p->setStrategy(s);
    } else {
      // No entries are inserted between the two calls, so the provider starts with an empty set.
      s->Reset();
      s->FinishInsert();
      p->setStrategy(s);
    }
  }
  // The lambda outlives this function inside the fetcher, so it captures by value. Each call fills
  // a strategy of its own, and an error returns before the active one is touched.
  auto parser = [behavior, format, parse](const std::string& content) -> resource::ParseResult<RuleStrategyPtr> {
    RuleStrategyPtr s = NewStrategy(behavior, parse);
    if (!s) return {nullptr, Error::New("invalid behavior")};
    if (Error e = ParseContent(content, format, *s)) return {nullptr, e};
    return {std::move(s), Error()};
  };
  // The provider owns the fetcher and the fetcher owns this callback. A strong pointer here would
  // close a cycle, and the destructor that closes the fetcher would never run.
  std::weak_ptr<RuleSetProvider> weak = p;
  auto onUpdate = [weak](const RuleStrategyPtr& s) {
    if (auto self = weak.lock()) self->onUpdate(s);
  };
  p->fetcher_ = resource::NewFetcher<RuleStrategyPtr>(std::move(name), interval, std::move(vehicle),
                                                      std::move(bundleOpener), std::move(parser),
                                                      std::move(onUpdate));
  return p;
}

// After an explicit Close this calls it a second time, so closing has to stand being repeated.
RuleSetProvider::~RuleSetProvider() { Close(); }

void RuleSetProvider::onUpdate(const RuleStrategyPtr& s) {
  // Installed before the tunnel is told, so that a listener which asks the provider for its count
  // or a match gets the new set.
  setStrategy(s);
  // Without a tunnel the new set is installed silently. shared_from_this needs a live shared
  // owner, which the locked pointer in the callback provides.
  if (constant::provider::TunnelPtr tunnel = GetTunnel())
    tunnel->RuleUpdateCallback().Emit(std::static_pointer_cast<constant::provider::RuleProvider>(shared_from_this()));
}

// The awaited and the blocking forms run the same coroutines and differ only in how the caller
// waits.
Task<Error> RuleSetProvider::InitialAsync() { return FetchInitial(fetcher_); }
Task<Error> RuleSetProvider::UpdateAsync() { return FetchUpdate(fetcher_); }
Error RuleSetProvider::Initial() { return rt::RunAndWait(FetchInitial(fetcher_)); }
Error RuleSetProvider::Update() { return rt::RunAndWait(FetchUpdate(fetcher_)); }

void RuleSetProvider::Close() {
  if (fetcher_) fetcher_->Close();
}

WallTime RuleSetProvider::UpdatedAt() const { return fetcher_ ? fetcher_->UpdatedAt() : WallTime{}; }

std::string RuleSetProvider::Path() const { return fetcher_ ? fetcher_->Path() : std::string(); }

// Returns the error alone; as with a fetched load, the new strategy arrives through onUpdate.
Error RuleSetProvider::SideUpdate(std::string content) {
  if (!fetcher_) return Error::New("provider is not loaded");
  return fetcher_->SideUpdate(std::move(content)).Err;
}

nlohmann::ordered_json RuleSetProvider::AsJSON() const {
  // An ordered object keeps its keys in the order they are assigned, so moving these lines changes
  // the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["behavior"] = behavior_.String();
  j["format"] = format_.String();
  j["name"] = Name();
  j["ruleCount"] = Count();
  j["type"] = Type().String();
  j["vehicleType"] = VehicleType().String();
  j["updatedAt"] = TimeJSON(UpdatedAt());
  return j;
}

// --- InlineProvider ------------------------------------------------------------

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               const common::ParseRuleFunc& parse)
    : BaseProvider(behavior), name_(std::move(name)), updateAt_(NowNanos()), payload_(std::move(payload)) {
  // Reads the member payload_, because the parameter has already been moved into it. If
  // NewStrategy returns null, the provider has no strategy: it counts 0 and matches nothing.
  if (RuleStrategyPtr s = NewStrategy(behavior, parse)) {
    LoadInline(*s, payload_);
    setStrategy(std::move(s));
  }
}

Error InlineProvider::Update() {
  updateAt_.store(NowNanos());
  return {};
}

Task<Error> InlineProvider::InitialAsync() { co_return Error(); }

Task<Error> InlineProvider::UpdateAsync() { co_return Update(); }

nlohmann::ordered_json InlineProvider::AsJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["behavior"] = behavior_.String();
  // An inline list has no format, but the key is still written, so it is present for both kinds of
  // provider.
  j["format"] = "";
  j["name"] = name_;
  j["ruleCount"] = Count();
  j["type"] = Type().String();
  j["vehicleType"] = VehicleType().String();
  j["updatedAt"] = TimeJSON(UpdatedAt());
  // The entries are listed only here; a RuleSetProvider gives just their count.
  if (!payload_.empty()) j["payload"] = payload_;
  return j;
}

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload,
                                                  const common::ParseRuleFunc& parse) {
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload), parse);
}

// --- the factory ---------------------------------------------------------------

errors::Result<constant::provider::RuleProviderPtr> ParseRuleProvider(const std::string& name,
                                                                        const structure::Value& mapping,
                                                                        const common::ParseRuleFunc& parse,
                                                                        const BundleFileMaker& bundleFile) {
  // Built on the first call and shared by all later ones.
  static const structure::Decoder decoder(structure::DecoderOptions{"provider", true, structure::DefaultKeyRewriter});
  RuleProviderSchema schema;
  if (Error e = decoder.Decode(mapping, schema)) return {nullptr, e};
  // Behaviour and format are checked before the type is looked at, so a bad format fails an inline
  // entry too, although that kind makes no use of it.
  auto [behavior, berr] = constant::provider::ParseBehavior(schema.Behavior);
  if (berr) return {nullptr, berr};
  auto [format, ferr] = constant::provider::ParseRuleFormat(schema.Format);
  if (ferr) return {nullptr, ferr};

  VehiclePtr vehicle;
  if (schema.Type == "file") {
    std::string path;
    if (Error e = SafePath(schema.Path, path)) return {nullptr, e};
    vehicle = resource::NewFileVehicle(std::move(path));
  } else if (schema.Type == "http") {
    // The default cache path comes from the URL, so two entries with the same URL and no path of
    // their own share one. A configured path replaces it.
    std::string path = constant::KernelPaths().GetPathByHash("rules", schema.URL);
    if (!schema.Path.empty()) {
      if (Error e = SafePath(schema.Path, path)) return {nullptr, e};
    }
    // Points into the local schema, so it is valid only until this function returns; null stands
    // for no headers.
    const http::Header* header = schema.Header.empty() ? nullptr : &schema.Header;
    vehicle = resource::NewHTTPVehicle(schema.URL, std::move(path), schema.Proxy, header, kHTTPTimeout,
                                       schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // Returns before the interval and the bundle are considered, so those settings have no effect
    // on an inline entry.
    return {NewInlineProvider(name, behavior, std::move(schema.Payload), parse), Error()};
  } else {
    return {nullptr, Errorf("unsupported vehicle type: %s", schema.Type)};
  }

  // Stays empty when no bundleFile was given, or when it gives no opener for the path.
  resource::BundleFile opener;
  if (bundleFile) opener = AdaptBundle(bundleFile(schema.PathInBundle));
  // The entry counts in seconds, so 3600 is one hour; when left out it stays 0.
  const Duration interval = std::chrono::duration_cast<Duration>(std::chrono::seconds(schema.Interval));
  return {NewRuleSetProvider(name, behavior, format, interval, std::move(vehicle), std::move(opener), parse,
                             std::move(schema.Payload)),
          Error()};
}

// AsJSON is not part of the shared base, so the concrete class is found by casting. A new kind of
// provider needs its own line here, or it comes out as JSON null.
nlohmann::ordered_json ProviderJSON(const constant::provider::RuleProvider& p) {
  if (auto* r = dynamic_cast<const RuleSetProvider*>(&p)) return r->AsJSON();
  if (auto* i = dynamic_cast<const InlineProvider*>(&p)) return i->AsJSON();
  return nullptr;
}

}  // namespace ostrel::rules::provider
