// The built core on its pipe with a profile of the test's applied, as the
// client applies one, and the log lines the core sends back. Profiles name
// ports and paths by marks ("{WEB}", "{P0}"...) that Fill replaces.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "core/host/tests/pipe_client.hpp"

namespace host_test {

// Every "{KEY}" of text replaced by its value.
inline std::string Fill(std::string text, const std::map<std::string, std::string>& marks) {
  for (const auto& [key, value] : marks) {
    const std::string mark = "{" + key + "}";
    for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += value.size())
      text.replace(at, mark.size(), value);
  }
  return text;
}

class RunningCore {
 public:
  // Starts the core and gives it its home folder; false when it did not
  // come up (Stderr() tells why).
  // child_setup runs in the core's process before it starts (to enter a
  // network namespace, for instance).
  bool Start(std::function<void()> child_setup = nullptr) {
    if (!pipe_.StartCore(binary_, {}, {}, std::move(child_setup)) || !pipe_.Accept()) return false;
    return pipe_.Call("initVorta", Json{{"home-dir", Home()}, {"version", 10}}.dump()) == true &&
           pipe_.Call("startLog") == true;
  }
  // Writes config.yaml and applies it; "" once applied, else the reply.
  std::string Apply(const std::string& profile) {
    pipe_.dir().Write("config.yaml", profile);
    Json reply = pipe_.Call("setupConfig", Json{{"selected-map", Json::object()}}.dump());
    if (reply != "") return reply.is_string() ? reply.get<std::string>() : reply.dump();
    return pipe_.Call("startListener") == true ? "" : "startListener failed";
  }
  // A file of the home folder (a provider's, for instance), folders made.
  std::string WriteHomeFile(const std::string& relative, const std::string& content) {
    return pipe_.dir().Write(relative, content);
  }
  // True once a log line holding text came, within limit.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return pipe_
        .WaitEvent([&](const Json& e) { return IsLog(e) && e["data"].value("Payload", "").find(text) != std::string::npos; },
                   limit)
        .has_value();
  }
  // True once the provider of that name loaded, within limit: an apply does
  // not wait for its providers.
  bool WaitLoaded(const std::string& provider, std::chrono::milliseconds limit = 10s) {
    return pipe_
        .WaitEvent([&](const Json& e) { return e.is_object() && e["type"] == "loaded" && e["data"] == provider; },
                   limit)
        .has_value();
  }
  // Every log line so far, one a line.
  std::string Logs() {
    std::string all;
    for (const Json& e : pipe_.Events()) {
      if (IsLog(e)) all += e["data"].value("Payload", "") + "\n";
    }
    return all;
  }
  std::string Home() const { return pipe_.dir().path(); }
  std::string Stderr() { return pipe_.Stderr(); }
  PipeServer& Pipe() { return pipe_; }

  explicit RunningCore(std::string binary) : binary_(std::move(binary)) {}

 private:
  static bool IsLog(const Json& e) { return e.is_object() && e["type"] == "log" && e["data"].is_object(); }
  std::string binary_;
  PipeServer pipe_;
};

}  // namespace host_test
