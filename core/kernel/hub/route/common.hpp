// What the route families share: the request context, the reply forms, the
// WebSocket handshake and frame writer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/transport/http/server.hpp"

namespace ostrel::hub::route {

using Json = nlohmann::ordered_json;
namespace h = transport::http;

struct Ctx {
  h::ServerRequest& req;
  h::ResponseWriter& w;
  std::map<std::string, std::string> params;  // escaped, as matched
  constant::ProxyPtr proxy;                   // attached by the lookups

  // The path parameter percent-decoded; the raw one when that fails.
  std::string Param(const std::string& name) const;
};

using RouteFn = Task<void> (*)(Ctx&);

namespace detail {
// On a thread of its own: the work may wait for the io threads itself
// (rt::RunAndWait), which a thread of the runtime's pools must not do.
template <class T>
Task<T> RunFunction(std::shared_ptr<std::function<T()>> fn) {
  T result{};
  std::thread worker([&result, fn] { result = (*fn)(); });
  worker.join();
  co_return result;
}
}  // namespace detail

// Blocking work for OnPool. Made as a named local before the co_await: g++
// 12 destroys a closure that is a temporary of a co_await expression twice.
template <class T, class F>
std::shared_ptr<std::function<T()>> Work(F f) {
  return std::make_shared<std::function<T()>>(std::move(f));
}

// Runs the work on the blocking pool and resumes the caller with its result.
template <class T>
Task<T> OnPool(std::shared_ptr<std::function<T()>> fn) {
  co_return co_await asio::co_spawn(rt::BlockingPool(), detail::RunFunction<T>(std::move(fn)), asio::use_awaitable);
}

// JSON text with <, > and & escaped, invalid UTF-8 replaced.
std::string EncodeJSON(const Json& j);
Task<void> ReplyJSON(Ctx& c, int status, const Json& j);
Task<void> ReplyError(Ctx& c, int status, std::string_view message);
Task<void> ReplyNoContent(Ctx& c);
Task<void> ReplyPlain(Ctx& c, int status, std::string_view text);

inline constexpr std::string_view kBodyInvalid = "Body invalid";
inline constexpr std::string_view kNotFound = "Resource not found";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kOriginNotAllowed = "Origin not allowed";
inline constexpr std::string_view kHostNotAllowed = "Host not allowed";

// The body as one JSON value (what follows it is ignored); false when it is
// none.
bool ReadJSONBody(const Ctx& c, Json& out);

bool IsWebSocket(const Ctx& c);
// The handshake; null after it has answered a failure itself.
Task<net::ConnPtr> wsUpgrade(Ctx& c);
// One unmasked final frame: header and payload in two writes.
Task<Error> wsWriteServerMessage(const net::ConnPtr& conn, std::uint8_t opcode, std::string_view payload);
// The frame header of a payload of this length.
std::string wsFrameHeader(std::uint8_t opcode, std::size_t length);

// The sender of one stream: WebSocket text frames or chunked JSON lines.
// On a WebSocket it also reads the client's frames, answering pings and a
// close; a chunked stream over HTTP/1 reads its connection for the end. So
// a client that leaves is noticed even while nothing is sent.
class StreamSink {
 public:
  struct Watch;

  // Upgrades or answers 200; false when the stream cannot start.
  Task<bool> Open(Ctx& c);
  Task<Error> Send(std::string_view line);
  // Waits d, or less when the client leaves; false once it has left.
  Task<bool> Wait(Duration d);
  // Runs f once when the client leaves (at once when it has already left).
  void OnGone(std::function<void()> f);
  void Close();

 private:
  Ctx* c_ = nullptr;
  std::shared_ptr<Watch> ws_;
};

// --- the handlers of the families ---------------------------------------
Task<void> hello(Ctx&);
Task<void> version(Ctx&);
Task<void> getLogs(Ctx&);
Task<void> traffic(Ctx&);
Task<void> memory(Ctx&);
Task<void> getConnections(Ctx&);
Task<void> closeAllConnections(Ctx&);
Task<void> closeConnection(Ctx&);

Task<void> getConfigs(Ctx&);
Task<void> updateConfigs(Ctx&);
Task<void> patchConfigs(Ctx&);
Task<void> updateGeoDatabases(Ctx&);

Task<void> getProxies(Ctx&);
Task<void> getProxy(Ctx&);
Task<void> getProxyDelay(Ctx&);
Task<void> updateProxy(Ctx&);
Task<void> unfixedProxy(Ctx&);
Task<void> getGroups(Ctx&);
Task<void> getGroup(Ctx&);
Task<void> getGroupDelay(Ctx&);

Task<void> getProviders(Ctx&);
Task<void> getProvider(Ctx&);
Task<void> updateProvider(Ctx&);
Task<void> healthCheckProvider(Ctx&);
Task<void> getProviderProxy(Ctx&);
Task<void> getProviderProxyDelay(Ctx&);
Task<void> getRuleProviders(Ctx&);
Task<void> updateRuleProvider(Ctx&);

Task<void> getRules(Ctx&);
Task<void> disableRules(Ctx&);
Task<void> queryDNS(Ctx&);
Task<void> dohHandler(Ctx&);
Task<void> flushFakeIPPool(Ctx&);
Task<void> flushDnsCache(Ctx&);
Task<void> getStorage(Ctx&);
Task<void> setStorage(Ctx&);
Task<void> deleteStorage(Ctx&);

Task<void> restart(Ctx&);
Task<void> upgradeCore(Ctx&);
Task<void> updateUI(Ctx&);
Task<void> serveUI(Ctx&);

Task<void> debugGC(Ctx&);
Task<void> debugPages(Ctx&);

}  // namespace ostrel::hub::route
