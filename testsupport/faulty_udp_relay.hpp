// A UDP relay on 127.0.0.1 in front of one server that drops, duplicates
// and reorders datagrams in both directions, on a thread of its own. Each
// client address gets a socket of its own towards the server, so the server
// sees one peer per client. It keeps the datagrams it saw, for tests that
// look at the wire or send a recorded one again.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace testsupport {

class FaultyUdpRelay {
 public:
  struct Faults {
    double drop = 0;       // share of datagrams lost
    double duplicate = 0;  // share sent twice
    double reorder = 0;    // share held back until the next one has gone
    // Every datagram from the server waits this long (the other faults then
    // leave that direction alone), so a client's handshake lasts longer.
    std::chrono::milliseconds delayFromServer{0};
  };
  struct Counts {
    int forwarded = 0, dropped = 0, duplicated = 0, reordered = 0;
  };

  FaultyUdpRelay(std::uint16_t serverPort, Faults faults, unsigned seed = 1);
  ~FaultyUdpRelay();
  FaultyUdpRelay(const FaultyUdpRelay&) = delete;
  FaultyUdpRelay& operator=(const FaultyUdpRelay&) = delete;

  std::uint16_t Port() const { return port_; }
  void SetFaults(Faults f);
  Counts Seen() const;
  // The first datagrams from clients and from the server, as they came.
  std::vector<std::string> FromClients() const;
  std::vector<std::string> FromServer() const;

 private:
  struct Path {
    int fd = -1;  // towards the server
    sockaddr_in client{};
    std::string held;  // of the client-to-server direction
    std::string heldBack;
    std::chrono::steady_clock::time_point heldAt{}, heldBackAt{};
  };
  void run();
  void pass(int fd, const sockaddr_in& to, const std::string& d, std::string& held,
            std::chrono::steady_clock::time_point& heldAt);

  int front_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in server_{};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Faults faults_;
  Counts counts_;
  std::mt19937 rng_;
  std::vector<std::string> fromClients_, fromServer_;
  std::map<std::string, Path> paths_;  // owned by the thread
  struct Delayed {
    std::chrono::steady_clock::time_point at;
    sockaddr_in client;
    std::string data;
  };
  std::deque<Delayed> delayed_;  // owned by the thread
  std::thread thread_;
};

}  // namespace testsupport
