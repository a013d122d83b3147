// The fetcher of provider content: loads it at start (local copy, then a
// packaged copy, then a download), recognises unchanged content by its MD5,
// hands new content to the provider's parser and callback, keeps the local
// copy of downloaded content, refreshes remote content on a timer (sooner
// after failures) and reloads a local file when it changes on disk.
//
// All loads of one fetcher are serialised, and the callback runs inside the
// load, so a provider sees its new values one at a time, in load order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/constant/provider/provider.hpp"

namespace ostrel::resource {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;  // the zero value: none

// A packaged copy of the content: its bytes and, when known, its
// modification time; Err when it cannot be opened or read.
struct BundleOpen {
  std::string Content;
  std::optional<WallTime> ModTime;
  Error Err;
};
using BundleFile = std::function<BundleOpen()>;

template <class V>
using ParseResult = errors::Result<V>;

// Same: the content did not change (Value is then empty).
template <class V>
struct FetchResult {
  V Value{};
  bool Same = false;
  Error Err;
};

namespace detail {

struct AnyLoad {
  std::shared_ptr<void> Value;
  bool Same = false;
  Error Err;
};

// The type-free part of a fetcher; the pull loop and the file watch hold it.
class FetcherCore : public std::enable_shared_from_this<FetcherCore> {
 public:
  using AnyParser = std::function<errors::Result<std::shared_ptr<void>>(const std::string&)>;
  using AnyOnUpdate = std::function<void(const std::shared_ptr<void>&)>;

  FetcherCore(std::string name, Duration interval, constant::provider::VehiclePtr vehicle, BundleFile bundleFile,
              AnyParser parser, AnyOnUpdate onUpdate);
  ~FetcherCore();

  Task<AnyLoad> Initial();
  Task<AnyLoad> Update();
  // Waits for the load: from a thread outside the runtime.
  AnyLoad SideUpdate(std::string content);
  void Close();

  // Takes the digest and update time of the content old holds, so a first
  // load of the same content finds nothing new.
  void AdoptLoaded(const FetcherCore& old);

  const std::string& Name() const { return name_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  std::string Path() const { return vehicle_->Path(); }
  WallTime UpdatedAt() const;

 private:
  struct State;
  struct Watcher;
  friend Task<void> pullLoop(std::shared_ptr<FetcherCore> self, bool forceUpdate);
  friend Task<void> watchLoop(std::shared_ptr<FetcherCore> self, std::shared_ptr<Watcher> w);
  friend Task<void> quietThenUpdate(std::shared_ptr<FetcherCore> self, std::shared_ptr<Watcher> w);

  // One load, serialised with every other: parses content (null: none was
  // read) on the blocking pool unless its digest is the current one.
  Task<AnyLoad> loadBuf(std::shared_ptr<const std::string> content, std::string hash, bool updateFile);
  Task<AnyLoad> sideUpdate(std::string content);
  Error startPullLoop(bool forceUpdate);
  Task<void> updateWithLog();
  Duration retryDelay(Duration delay) const;

  std::string name_;
  Duration interval_;
  constant::provider::VehiclePtr vehicle_;
  BundleFile bundleFile_;
  AnyParser parser_;
  AnyOnUpdate onUpdate_;
  std::unique_ptr<State> st_;
};

}  // namespace detail

template <class V>
class Fetcher {
 public:
  using Parser = std::function<ParseResult<V>(const std::string& content)>;
  using OnUpdate = std::function<void(const V&)>;

  Fetcher(std::string name, Duration interval, constant::provider::VehiclePtr vehicle, BundleFile bundleFile,
          Parser parser, OnUpdate onUpdate)
      : core_(std::make_shared<detail::FetcherCore>(std::move(name), interval, std::move(vehicle),
                                                    std::move(bundleFile), wrapParser(std::move(parser)),
                                                    wrapOnUpdate(std::move(onUpdate)))) {}
  // Closes: a fetcher nobody holds stops its loop and its file watch.
  ~Fetcher() { core_->Close(); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // First load; then starts the pull loop (remote content, positive
  // interval) or the file watch (file vehicles).
  Task<FetchResult<V>> Initial() {
    detail::AnyLoad r = co_await core_->Initial();
    co_return unwrap(std::move(r));
  }
  // One refresh from the vehicle.
  Task<FetchResult<V>> Update() {
    detail::AnyLoad r = co_await core_->Update();
    co_return unwrap(std::move(r));
  }
  // Loads content obtained by other means exactly like downloaded content;
  // waits for it, so not from a runtime thread.
  FetchResult<V> SideUpdate(std::string content) { return unwrap(core_->SideUpdate(std::move(content))); }
  // Ends the pull loop at its next wake-up, aborts a running read, stops the
  // file watch. Always succeeds.
  void Close() { core_->Close(); }
  void AdoptLoaded(const Fetcher& old) { core_->AdoptLoaded(*old.core_); }

  std::string Name() const { return core_->Name(); }
  constant::provider::VehicleType VehicleType() const { return core_->VehicleType(); }
  // Where the content is cached.
  std::string Path() const { return core_->Path(); }
  WallTime UpdatedAt() const { return core_->UpdatedAt(); }

 private:
  static detail::FetcherCore::AnyParser wrapParser(Parser p) {
    return [p = std::move(p)](const std::string& content) -> errors::Result<std::shared_ptr<void>> {
      ParseResult<V> r = p(content);
      if (r.err()) return {nullptr, r.err()};
      return {std::make_shared<V>(std::move(r.value())), Error{}};
    };
  }
  static detail::FetcherCore::AnyOnUpdate wrapOnUpdate(OnUpdate f) {
    if (!f) return {};
    return [f = std::move(f)](const std::shared_ptr<void>& v) { f(*std::static_pointer_cast<V>(v)); };
  }
  static FetchResult<V> unwrap(detail::AnyLoad r) {
    FetchResult<V> out;
    out.Same = r.Same;
    out.Err = r.Err;
    if (r.Value) out.Value = std::move(*std::static_pointer_cast<V>(r.Value));
    return out;
  }

  std::shared_ptr<detail::FetcherCore> core_;
};

template <class V>
using FetcherPtr = std::shared_ptr<Fetcher<V>>;

// Nothing runs until Initial. bundleFile and onUpdate may be empty.
template <class V>
FetcherPtr<V> NewFetcher(std::string name, Duration interval, constant::provider::VehiclePtr vehicle,
                         BundleFile bundleFile, typename Fetcher<V>::Parser parser,
                         typename Fetcher<V>::OnUpdate onUpdate) {
  return std::make_shared<Fetcher<V>>(std::move(name), interval, std::move(vehicle), std::move(bundleFile),
                                      std::move(parser), std::move(onUpdate));
}

}  // namespace ostrel::resource
