// The client's side of the helper: finds the helper on its ports, makes it
// prove that it holds the install token before anything secret is sent, and
// drives /start, /stop and /shutdown with the token in a header.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/core.hpp"
#include "helper/hub.hpp"
#include "helper/token.hpp"

namespace talvane::helper {

struct HelperReply {
  bool ok = false;  // a whole response arrived in time
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The JSON text of a /start body with all four keys.
std::string EncodeStartParams(const StartParams& p);

class HelperClient {
 public:
  HelperClient(std::string token, std::string expected_digest,
               std::vector<uint16_t> ports = {HelperPorts.begin(), HelperPorts.end()});

  // The first port whose /ping answers the expected digest and signs a fresh
  // challenge with the token for that very port; remembered.
  std::optional<uint16_t> Probe(std::chrono::milliseconds bound_each = std::chrono::milliseconds(2000));
  std::optional<uint16_t> port() const { return port_; }

  // True only when the helper accepted the start (status 200, empty body).
  bool StartCore(const StartParams& p);
  bool StopCore();
  void Shutdown();

 private:
  // On one connection: the challenge, its check, then (when the helper
  // proved itself) the request with the token. Nothing is sent past a
  // failed check.
  std::optional<HelperReply> Verified(uint16_t port, const std::string& method, const std::string& target,
                                      const std::string& body, std::chrono::milliseconds bound);
  std::optional<HelperReply> Call(const std::string& method, const std::string& target, const std::string& body,
                                  std::chrono::milliseconds bound);

  std::string token_;
  std::string digest_;
  std::vector<uint16_t> ports_;
  std::optional<uint16_t> port_;
};

}  // namespace talvane::helper
