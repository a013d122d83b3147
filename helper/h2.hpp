// The helper's HTTP/2 connections (prior knowledge, no TLS): a client that
// opens with the HTTP/2 preface gets the same routes as over HTTP/1.1, and a
// GOAWAY when the server drains.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace talvane::helper {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One request as either protocol delivered it.
struct WireRequest {
  std::string method;
  std::string target;
  std::optional<std::string> content_type;
  std::optional<std::string> token;
  std::optional<std::string> challenge;
  std::string body;
  std::optional<std::string> body_error;
};

struct WireReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using WireAnswer = std::function<WireReply(const WireRequest&)>;

struct H2Link {
  // Filled by the session; the server calls it on the connection's strand
  // when it drains.
  std::function<void()>* drain = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  // From a request's header to its reply; a stream that takes longer is reset.
  std::chrono::milliseconds request_limit{30000};
  std::uint64_t max_body = 0;
};

// Serves one HTTP/2 connection until both ends are done with it. `received`
// is what was read before the protocol was known; it begins with the preface.
boost::asio::awaitable<void> ServeH2(boost::asio::ip::tcp::socket& sock, std::string received, WireAnswer answer,
                                     H2Link link);

}  // namespace talvane::helper
