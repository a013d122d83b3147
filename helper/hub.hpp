// The helper's loopback HTTP interface: the routes, their matching and
// replies, and the server that finds its port and serves them until the
// service is told to stop.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "helper/core.hpp"
#include "helper/token.hpp"

namespace talvane::helper {

// Tried in this order by the helper and by the client.
inline constexpr std::array<uint16_t, 5> HelperPorts{49890, 50090, 50190, 50290, 50390};

// The reply to a request from any user but the one the helper serves.
inline constexpr const char* kForbiddenText =
    "Forbidden: the helper serves only its own user; this request came from another user";
// The replies to a request of the helper's user that lacks the install's
// token, or carries another one.
inline constexpr const char* kNoTokenText =
    "Forbidden: this request carries no helper token (X-Talvane-Token); only the helper's own client can drive it";
inline constexpr const char* kWrongTokenText =
    "Forbidden: the helper token of this request is not this install's";

// Who sent a request, as far as the helper can tell.
enum class Caller { Allowed, OtherUser, NoToken, WrongToken };
// The reply body for a refused caller.
const char* RefusalText(Caller caller);

// ShutdownSignal: fires once, when sent or when its sender is dropped unsent.
// A signal sent before anybody waits stays stored.
class ShutdownSignal {
 public:
  struct State;

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept;
    ~Sender();
    void Send();

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // Runs fn once the signal fires and returns false; when it already fired,
    // returns true and drops fn.
    bool OnFire(std::function<void()> fn);
    bool Fired() const;

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> Make();
};

struct RouteRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // e.g. "/ping?x=1"
  std::optional<std::string> content_type;
  std::string body;
  std::optional<std::string> body_error;  // receiving the body failed
  Caller caller = Caller::OtherUser;
};

struct RouteReply {
  int status = 200;
  std::string body;
  std::optional<std::string> content_type;  // none only on 404
};

// What the routes do; the service binds them to its CoreSupervisor.
struct RouteHandlers {
  std::function<std::string()> ping;
  std::function<std::string(const StartParams&)> start;
  std::function<std::string()> stop;
  std::function<std::string()> logs;
  std::function<void()> shutdown;
};

// Matches a request against /ping, /start, /stop, /logs and /shutdown and
// answers it. Every route but /ping refuses a caller that is not allowed,
// saying why.
RouteReply handle_routes(const RouteRequest& req, const RouteHandlers& handlers);

struct ServerOptions {
  std::vector<uint16_t> ports{HelperPorts.begin(), HelperPorts.end()};
  uid_t allowed_uid = 0;
  // The per-install token; a request without it is not the allowed user's
  // whatever socket it comes through. Empty: nobody is allowed.
  std::string token;
  // From its header to its reply; a slower request loses its connection.
  std::chrono::milliseconds request_time_limit{30000};
};

// Whether a request may drive the core: its peer socket belongs to the
// allowed user and it carries the install's token. An empty header counts as
// none; a helper without a token allows nobody.
Caller CheckCaller(std::optional<uid_t> peer_uid, uid_t allowed_uid,
                   const std::optional<std::string>& token_header, const std::string& token);

// Serves the routes on the first bindable port of 127.0.0.1 until the signal
// fires, then drains the connections. When the first port is held by a
// listener of another user, it refuses to serve anywhere else, since the
// client would find that listener first. Must run on a strand. Completes with
// the empty text after a graceful shutdown, else with an error text that
// begins "Service run error: ".
boost::asio::awaitable<std::string> run_server(ShutdownSignal::Receiver shutdown,
                                               ServerOptions options, RouteHandlers handlers);

// One line on standard error, written whole; dropped when nobody reads it.
void Diag(const std::string& line);

}  // namespace talvane::helper
