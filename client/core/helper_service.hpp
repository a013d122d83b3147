// The client's side of TalvaneHelperService: the helper's own client (which
// checks the helper's digest and its proof of the install token before it
// sends anything secret) run on a worker, so the UI loop never waits on a
// socket.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/core/core_service.hpp"

namespace talvane::helper {
class HelperClient;
}

namespace talvane::core {

// Where the client finds the install token: TALVANE_HELPER_TOKEN_FILE, else
// the helper's default path.
std::string HelperTokenPath();

class HelperService : public HelperApi {
 public:
  // Without a readable token the helper counts as absent. Each port has
  // probeBound to answer a probe (tests on a loaded machine give more).
  HelperService(std::string tokenPath, std::string expectedDigest, std::vector<uint16_t> ports = {},
                std::chrono::milliseconds probeBound = std::chrono::milliseconds(500));
  ~HelperService() override;

  bool HasToken() const { return client_ != nullptr; }
  // Reads the install token again (the helper was installed meanwhile);
  // true when there is one.
  bool Reload();
  QCoro::Task<bool> IsRunning() override;
  QCoro::Task<bool> StartCore(std::string corePath, std::string pipe, std::string homeDir,
                              std::string secret) override;
  QCoro::Task<bool> StopCore() override;
  QCoro::Task<void> Shutdown();
  std::optional<uint16_t> Port() const;

 private:
  std::string tokenPath_, expectedDigest_;
  std::vector<uint16_t> ports_;
  std::chrono::milliseconds probeBound_;
  std::shared_ptr<helper::HelperClient> client_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

}  // namespace talvane::core
