/*
 * Relays datagrams between clients and one server from a single poll loop, drawing from a seeded
 * generator to pick the faults. A client's first datagram creates its path; from then on its
 * traffic leaves through that path's socket, and the server's replies leave through the front
 * socket. The mutex covers the faults, counts and recorded datagrams that other threads reach
 * through the public methods. Paths and the delay queue need no lock, as the loop alone uses them
 * until the destructor has joined it.
 */
#include "testsupport/faulty_udp_relay.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testsupport/loopback_addr.hpp"

namespace testsupport {

namespace {

// Limits each recording; later datagrams are still relayed, only not kept.
constexpr std::size_t kKept = 4096;
// A held datagram goes out after about this long even if no other follows, so the last one of an
// exchange is late, not lost.
constexpr auto kHoldAtMost = std::chrono::milliseconds(20);

int BoundSocket(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a = detail::LoopbackV4(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  return fd;
}

std::string Key(const sockaddr_in& a) {
  return std::to_string(ntohl(a.sin_addr.s_addr)) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

FaultyUdpRelay::FaultyUdpRelay(std::uint16_t serverPort, Faults faults, unsigned seed)
    : server_(detail::LoopbackV4(serverPort)), faults_(faults), rng_(seed) {
  // Port 0 lets the kernel choose a free port, which getsockname then reads back for Port().
  front_ = BoundSocket(0);
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

FaultyUdpRelay::~FaultyUdpRelay() {
  // An idle loop notices this within one poll timeout. The sockets are closed only after the join,
  // since the loop uses them until then.
  stop_ = true;
  thread_.join();
  for (auto& [k, p] : paths_) ::close(p.fd);
  ::close(front_);
}

void FaultyUdpRelay::SetFaults(Faults f) {
  std::lock_guard g(mu_);
  faults_ = f;
}

FaultyUdpRelay::Counts FaultyUdpRelay::Seen() const {
  std::lock_guard g(mu_);
  return counts_;
}

std::vector<std::string> FaultyUdpRelay::FromClients() const {
  std::lock_guard g(mu_);
  return fromClients_;
}

std::vector<std::string> FaultyUdpRelay::FromServer() const {
  std::lock_guard g(mu_);
  return fromServer_;
}

void FaultyUdpRelay::pass(int fd, const sockaddr_in& to, const std::string& d, std::string& held,
                          std::chrono::steady_clock::time_point& heldAt) {
  auto send = [&](const std::string& b) {
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  std::uniform_real_distribution<double> u(0, 1);
  std::lock_guard g(mu_);
  double r = u(rng_);
  if (r < faults_.drop) {
    ++counts_.dropped;
    return;
  }
  // One draw decides both faults: with drop 0.1 and reorder 0.2, below 0.1 is lost, from 0.1 up to
  // 0.3 is held. There is one slot per direction, so while it is taken such a draw sends the
  // datagram at once.
  if (r < faults_.drop + faults_.reorder && held.empty()) {
    ++counts_.reordered;
    held = d;
    heldAt = std::chrono::steady_clock::now();
    return;
  }
  send(d);
  ++counts_.forwarded;
  if (u(rng_) < faults_.duplicate) {
    send(d);
    ++counts_.duplicated;
  }
  // Sending the held datagram after the newer one makes the swap: A held, then B arriving, goes
  // out as B, A. A is counted as reordered, not as forwarded.
  if (!held.empty()) {
    send(held);
    held.clear();
  }
}

void FaultyUdpRelay::run() {
  std::vector<char> buf(65536);
  while (!stop_) {
    // Rebuilt every round because paths may have been added. The front socket is entry 0, so
    // fds[i] belongs to order[i - 1]; the pointers stay valid because a std::map does not move its
    // elements on insertion.
    std::vector<pollfd> fds{{front_, POLLIN, 0}};
    std::vector<Path*> order;
    for (auto& [k, p] : paths_) {
      fds.push_back({p.fd, POLLIN, 0});
      order.push_back(&p);
    }
    // The short timeout lets stop_, held and delayed datagrams be looked at even without traffic.
    int n = ::poll(fds.data(), fds.size(), 5);
    auto now = std::chrono::steady_clock::now();
    // Held datagrams go once nothing has overtaken them for a while.
    for (auto* p : order) {
      if (!p->held.empty() && now - p->heldAt > kHoldAtMost) {
        ::sendto(p->fd, p->held.data(), p->held.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
        p->held.clear();
      }
      if (!p->heldBack.empty() && now - p->heldBackAt > kHoldAtMost) {
        ::sendto(front_, p->heldBack.data(), p->heldBack.size(), 0, reinterpret_cast<const sockaddr*>(&p->client),
                 sizeof p->client);
        p->heldBack.clear();
      }
    }
    while (!delayed_.empty() && delayed_.front().at <= now) {
      const Delayed& d = delayed_.front();
      ::sendto(front_, d.data.data(), d.data.size(), 0, reinterpret_cast<const sockaddr*>(&d.client), sizeof d.client);
      delayed_.pop_front();
    }
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t got = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (got >= 0) {
        std::string d(buf.data(), static_cast<std::size_t>(got));
        {
          std::lock_guard g(mu_);
          if (fromClients_.size() < kKept) fromClients_.push_back(d);
        }
        auto [it, fresh] = paths_.try_emplace(Key(from));
        if (fresh) {
          it->second.fd = BoundSocket(0);
          it->second.client = from;
        }
        pass(it->second.fd, server_, d, it->second.held, it->second.heldAt);
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Path* p = order[i - 1];
      ssize_t got = ::recv(p->fd, buf.data(), buf.size(), 0);
      if (got < 0) continue;
      std::string d(buf.data(), static_cast<std::size_t>(got));
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard g(mu_);
        if (fromServer_.size() < kKept) fromServer_.push_back(d);
        delay = faults_.delayFromServer;
        // Counted when queued, not when sent.
        if (delay.count() > 0) ++counts_.forwarded;
      }
      if (delay.count() > 0) delayed_.push_back({now + delay, p->client, std::move(d)});
      else pass(front_, p->client, d, p->heldBack, p->heldBackAt);
    }
  }
}

}  // namespace testsupport
