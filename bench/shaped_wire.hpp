// A shaped link in user space, for kernels without the netem queueing
// discipline: two TUN devices and a thread that moves IP packets between
// them, per direction delaying, dropping at random and limiting the rate as
// the netem words the benches pass ask. It works at the IP layer, so UDP and
// kernel TCP both cross it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace shapedwire {

// The words understood: delay <time>, loss <percent>%, rate <n>(bit|kbit|
// mbit|gbit), limit <packets>. Anything else (jitter, corruption,
// duplication, reordering, slots ...) is refused so a bench never runs on a
// link other than the one it names.
struct LinkShape {
  std::int64_t delayNs = 0;
  double loss = 0;          // 0..1, each packet on its own
  std::uint64_t rateBps = 0;  // bits per second; 0: unlimited
  std::size_t limit = 1000;   // packets held at once, as netem's default

  static std::optional<LinkShape> Parse(const std::string& words, std::string* why) {
    LinkShape s;
    std::istringstream in(words);
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    auto fail = [&](const std::string& m) {
      if (why) *why = m;
      return std::nullopt;
    };
    auto number = [](const std::string& v, std::size_t* used) -> std::optional<double> {
      char* end = nullptr;
      double x = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || x < 0) return std::nullopt;
      *used = static_cast<std::size_t>(end - v.c_str());
      return x;
    };
    for (std::size_t i = 0; i < t.size(); i += 2) {
      const std::string& w = t[i];
      if (i + 1 >= t.size()) return fail("'" + w + "' needs a value");
      const std::string& v = t[i + 1];
      std::size_t used = 0;
      auto x = number(v, &used);
      if (!x) return fail("'" + w + " " + v + "': not a number");
      std::string unit = v.substr(used);
      if (w == "delay") {
        double mult = unit == "s" ? 1e9 : unit == "ms" ? 1e6 : unit == "us" ? 1e3 : -1;
        if (mult < 0) return fail("delay unit '" + unit + "' (s, ms or us)");
        s.delayNs = static_cast<std::int64_t>(*x * mult);
        // netem's second delay value is jitter, which this wire does not do.
        if (i + 2 < t.size() && std::isdigit(static_cast<unsigned char>(t[i + 2][0])) != 0)
          return fail("delay jitter ('" + t[i + 2] + "') is not supported");
      } else if (w == "loss") {
        if (unit != "%" || *x > 100) return fail("loss '" + v + "' (a percentage such as 2%)");
        s.loss = *x / 100;
      } else if (w == "rate") {
        double mult = unit == "bit" ? 1 : unit == "kbit" ? 1e3 : unit == "mbit" ? 1e6 : unit == "gbit" ? 1e9 : -1;
        if (mult < 0) return fail("rate unit '" + unit + "' (bit, kbit, mbit or gbit)");
        s.rateBps = static_cast<std::uint64_t>(*x * mult);
      } else if (w == "limit") {
        if (!unit.empty() || *x < 1) return fail("limit '" + v + "' (a number of packets)");
        s.limit = static_cast<std::size_t>(*x);
      } else {
        return fail("'" + w + "' is not supported by the user-space wire");
      }
    }
    return s;
  }
};

// One direction of the link on a clock the caller gives (nanoseconds), so
// tests can drive it with a virtual one. A packet offered is lost at random
// first, then tail-dropped when `limit` packets are already held; else it
// waits for the rate (a token bucket one packet deep: no burst, as netem's
// rate) and then for the delay. Packets leave in order of release time.
class Shaper {
 public:
  enum class Verdict { Queued, Lost, TailDrop };

  Shaper(const LinkShape& shape, std::uint64_t seed) : shape_(shape), rng_(seed ? seed : 1) {}

  Verdict Offer(std::int64_t now, std::vector<std::uint8_t> packet) {
    if (shape_.loss > 0 && Uniform() < shape_.loss) return Verdict::Lost;
    if (queue_.size() >= shape_.limit) return Verdict::TailDrop;
    std::int64_t ready = now;
    if (shape_.rateBps > 0) {
      // The bucket refills at the rate; a packet takes its size in tokens.
      std::int64_t start = std::max(now, linkFree_);
      linkFree_ = start + static_cast<std::int64_t>(static_cast<double>(packet.size()) * 8e9 /
                                                    static_cast<double>(shape_.rateBps));
      ready = linkFree_;
    }
    queue_.push(Held{ready + shape_.delayNs, seq_++, std::move(packet)});
    return Verdict::Queued;
  }

  // The time the next packet is due, if any is held.
  std::optional<std::int64_t> NextRelease() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.top().release;
  }

  // The next packet due by `now`, if any.
  std::optional<std::vector<std::uint8_t>> PopDue(std::int64_t now) {
    if (queue_.empty() || queue_.top().release > now) return std::nullopt;
    auto p = std::move(const_cast<Held&>(queue_.top()).packet);
    queue_.pop();
    return p;
  }

  std::size_t Size() const { return queue_.size(); }

 private:
  struct Held {
    std::int64_t release;
    std::uint64_t seq;
    std::vector<std::uint8_t> packet;
    bool operator>(const Held& o) const { return release != o.release ? release > o.release : seq > o.seq; }
  };

  double Uniform() {
    // xorshift64*: the same drops for the same seed on every build.
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return static_cast<double>((rng_ * 0x2545F4914F6CDD1DULL) >> 11) * 0x1.0p-53;
  }

  LinkShape shape_;
  std::uint64_t rng_;
  std::int64_t linkFree_ = 0;
  std::uint64_t seq_ = 0;
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> queue_;
};

inline std::int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Counts of one direction, for the bench's report.
struct Counts {
  std::atomic<std::uint64_t> in{0}, lost{0}, tailDrops{0}, out{0}, writeFailed{0};
};

// Forwards between two TUN descriptors on its own thread until destroyed:
// what is read on `a` is shaped and written to `b`, and the other way.
class Wire {
 public:
  Wire(int a, int b, const LinkShape& shape, std::uint64_t seed)
      : fds_{a, b}, dirs_{Shaper(shape, seed), Shaper(shape, seed + 1)} {
    if (pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  ~Wire() {
    if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {fds_[0], fds_[1], stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  const Counts& Direction(int from) const { return counts_[from]; }
  // The CPU time the forwarding thread has used so far.
  double CpuSeconds() const { return static_cast<double>(cpuNs_.load()) / 1e9; }

 private:
  void Run() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      timespec cpu{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      cpuNs_ = static_cast<std::int64_t>(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec;
      std::int64_t now = MonoNs();
      std::int64_t wait = -1;
      for (int d = 0; d < 2; ++d) {
        while (auto p = dirs_[d].PopDue(now)) {
          // A full device queue on the far side loses the packet, as a
          // real link would.
          if (write(fds_[1 - d], p->data(), p->size()) > 0)
            counts_[d].out++;
          else
            counts_[d].writeFailed++;
        }
        if (auto next = dirs_[d].NextRelease()) wait = wait < 0 ? *next - now : std::min(wait, *next - now);
      }
      pollfd pf[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {stop_[0], POLLIN, 0}};
      timespec ts{wait / 1'000'000'000, wait % 1'000'000'000};
      int n = ppoll(pf, 3, wait < 0 ? nullptr : &ts, nullptr);
      if (n < 0 && errno != EINTR) return;
      if (pf[2].revents != 0) return;
      for (int d = 0; d < 2; ++d) {
        if ((pf[d].revents & POLLIN) == 0) continue;
        // Read a batch, each packet stamped when it came.
        for (int i = 0; i < 64; ++i) {
          ssize_t got = read(fds_[d], buf.data(), buf.size());
          if (got <= 0) break;
          counts_[d].in++;
          auto v = dirs_[d].Offer(MonoNs(), std::vector<std::uint8_t>(buf.begin(), buf.begin() + got));
          if (v == Shaper::Verdict::Lost) counts_[d].lost++;
          if (v == Shaper::Verdict::TailDrop) counts_[d].tailDrops++;
        }
      }
    }
  }

  int fds_[2];
  int stop_[2] = {-1, -1};
  Shaper dirs_[2];
  Counts counts_[2];
  std::atomic<std::int64_t> cpuNs_{0};
  std::thread thread_;
};

}  // namespace shapedwire
