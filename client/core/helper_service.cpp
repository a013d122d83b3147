/*
 * Runs the helper's blocking client on worker threads and hands the results back as coroutines.
 * Reload builds the client from the install token, and without one the calls answer false or do
 * nothing. One mutex, kept across reloads, puts the calls in line, even those of an old and a new
 * client.
 */
#include "client/core/helper_service.hpp"

#include <unistd.h>

#include <cstdlib>

#include "client/core/worker.hpp"

#include "helper/client.hpp"
#include "helper/token.hpp"

namespace talvane::core {

std::string HelperTokenPath() {
  const char* env = std::getenv("TALVANE_HELPER_TOKEN_FILE");
  // A variable that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(helper::kDefaultTokenFile);
}

HelperService::HelperService(std::string tokenPath, std::string expectedDigest, std::vector<uint16_t> ports,
                             std::chrono::milliseconds probeBound)
    : tokenPath_(std::move(tokenPath)),
      expectedDigest_(std::move(expectedDigest)),
      ports_(std::move(ports)),
      probeBound_(probeBound) {
  if (ports_.empty()) ports_.assign(helper::HelperPorts.begin(), helper::HelperPorts.end());
  Reload();
}

bool HelperService::Reload() {
  helper::TokenRead token = helper::ReadTokenFile(tokenPath_, ::geteuid());
  // A failed read keeps the client made from an earlier token, so true means that a client exists,
  // not that this read found a token.
  if (token.token.empty()) return client_ != nullptr;
  // Calls on workers keep the client they started with.
  client_ = std::make_shared<helper::HelperClient>(std::move(token.token), expectedDigest_, ports_);
  return true;
}

HelperService::~HelperService() = default;

namespace {

// Runs one blocking helper call on a worker; the calls of one client go one
// after the other.
template <class F>
auto OnWorker(std::shared_ptr<helper::HelperClient> c, std::shared_ptr<std::mutex> mu, F fn) {
  // The lambda holds its own shares of the client and the mutex, so a call still running on a
  // worker outlives a Reload or the end of this service.
  return RunOnWorker([c = std::move(c), mu = std::move(mu), fn = std::move(fn)] {
    std::lock_guard lk(*mu);
    return fn(*c);
  });
}

}  // namespace

QCoro::Task<bool> HelperService::IsRunning() {
  if (!client_) co_return false;
  auto f = OnWorker(client_, mu_, [bound = probeBound_](helper::HelperClient& c) {
    return c.Probe(bound).has_value();
  });
  co_return co_await f;
}

QCoro::Task<bool> HelperService::StartCore(std::string corePath, std::string pipe, std::string homeDir,
                                           std::string secret) {
  if (!client_) co_return false;
  // The strings move into the worker's lambda, so the blocking call never refers to this
  // coroutine's parameters.
  helper::StartParams p{std::move(corePath), std::move(pipe), std::move(homeDir), std::move(secret)};
  auto f = OnWorker(client_, mu_, [p = std::move(p)](helper::HelperClient& c) { return c.StartCore(p); });
  co_return co_await f;
}

QCoro::Task<bool> HelperService::StopCore() {
  if (!client_) co_return false;
  auto f = OnWorker(client_, mu_, [](helper::HelperClient& c) { return c.StopCore(); });
  co_return co_await f;
}

QCoro::Task<void> HelperService::Shutdown() {
  if (!client_) co_return;
  auto f = OnWorker(client_, mu_, [](helper::HelperClient& c) {
    c.Shutdown();
    return true;
  });
  co_await f;
}

std::optional<uint16_t> HelperService::Port() const {
  if (!client_) return std::nullopt;
  // Workers hold this lock for the whole of a helper call, so the caller waits here until a
  // running call ends.
  std::lock_guard lk(*mu_);
  return client_->port();
}

}  // namespace talvane::core
