// Two stacks joined back to back by a link that can drop and capture
// packets, for tests that drive the stack with real peers of its own kind.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/kernel/transport/netstack/stack.hpp"

namespace netstack_test {

using namespace ostrel;
using namespace transport::netstack;

inline IpAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  std::uint8_t x[4] = {a, b, c, d};
  return IpAddr::V4(x);
}
inline IpAddr V6(std::uint16_t last) {
  std::uint8_t x[16] = {0x20, 0x01, 0x0d, 0xb8};
  x[14] = last >> 8, x[15] = last & 0xff;
  return IpAddr::V6(x);
}

// Hands every new connection and datagram to the test.
class Recorder final : public Handler {
 public:
  void NewTcp(std::shared_ptr<TcpConn> conn) override {
    std::lock_guard lk(mu);
    conns.push_back(conn);
    if (onTcp) onTcp(std::move(conn));
  }
  void NewUdp(UdpDatagram d) override {
    std::lock_guard lk(mu);
    if (onUdp) onUdp(std::move(d));
  }
  bool EchoRequest(const IpAddr&, const IpAddr&, std::span<const std::uint8_t>) override { return answerEcho; }

  std::mutex mu;
  std::vector<std::shared_ptr<TcpConn>> conns;
  std::function<void(std::shared_ptr<TcpConn>)> onTcp;
  std::function<void(UdpDatagram)> onUdp;
  bool answerEcho = true;
};

// Carries packets between a and b on a strand, so no Input runs inside
// another stack's output. drop(i, ab, packet) decides on the i-th packet
// a->b (ab) or b->a. Stacks may outlive the link (connections hold them):
// their late output finds it gone and is dropped.
struct LinkCore {
  std::atomic<std::uint64_t> nab{0}, nba{0};
  std::function<bool(std::uint64_t, bool ab, const buf::Buffer&)> drop;
  // May change a packet that is not dropped before it is delivered.
  std::function<void(std::uint64_t, bool ab, buf::Buffer&)> rewrite;
  // Sees each packet a's offload output writes, with its mss.
  std::function<void(const buf::Buffer&, std::uint16_t mss)> offloaded;
  std::mutex capMu;
  std::vector<std::vector<std::uint8_t>> captured;  // the first packets sent, both ways
  bool dead = false;
  std::weak_ptr<Stack> a, b;
  Strand strand = rt::NewStrand();

  // unchecked: a packet of an offload output, whose sums the receiver
  // takes as they are.
  void Carry(buf::Buffer p, bool ab, bool unchecked = false, std::uint16_t mss = 0) {
    std::uint64_t i = (ab ? nab : nba).fetch_add(1);
    {
      std::lock_guard lk(capMu);
      if (dead) return;
      if (unchecked && offloaded) offloaded(p, mss);
      if (captured.size() < 64) {
        auto* d = reinterpret_cast<const std::uint8_t*>(p.Bytes().data());
        captured.emplace_back(d, d + p.Len());
      }
      if (drop && drop(i, ab, p)) return;
      if (rewrite) rewrite(i, ab, p);
    }
    auto to = (ab ? b : a).lock();
    if (!to) return;
    auto box = std::make_shared<buf::Buffer>(std::move(p));
    asio::post(strand, [to, box, unchecked] { to->Input(std::move(*box), unchecked); });
  }
};

struct Link {
  std::shared_ptr<LinkCore> core = std::make_shared<LinkCore>();
  std::shared_ptr<Recorder> ha = std::make_shared<Recorder>(), hb = std::make_shared<Recorder>();
  std::shared_ptr<Stack> a, b;
  std::atomic<std::uint64_t>& nab = core->nab;
  std::atomic<std::uint64_t>& nba = core->nba;
  std::function<bool(std::uint64_t, bool ab, const buf::Buffer&)>& drop = core->drop;
  std::mutex& capMu = core->capMu;
  std::vector<std::vector<std::uint8_t>>& captured = core->captured;

  // A client-only `a` (no handler) serves only what it opened itself; an
  // offloading `a` writes to an offload output; a gathering one hands its
  // data segments over in parts, joined here.
  explicit Link(Options oa = {}, Options ob = {}, bool aServes = true, bool aOffloads = false, bool aGathers = false) {
    if (aOffloads) {
      a = Stack::NewOffload(oa, aServes ? ha : nullptr,
                            [c = core](buf::Buffer p, std::uint16_t mss) { c->Carry(std::move(p), true, true, mss); });
      if (aGathers)
        a->SetPartsOutput([c = core](std::span<const std::span<const std::byte>> parts, std::uint16_t mss) {
          std::size_t n = 0;
          for (const auto& x : parts) n += x.size();
          buf::Buffer p = buf::NewSize(n);
          for (const auto& x : parts) (void)p.Write(x);
          c->Carry(std::move(p), true, true, mss);
        });
    } else {
      a = Stack::New(oa, aServes ? ha : nullptr, [c = core](buf::Buffer p) { c->Carry(std::move(p), true); });
    }
    b = Stack::New(ob, hb, [c = core](buf::Buffer p) { c->Carry(std::move(p), false); });
    core->a = a, core->b = b;
  }
  ~Link() {
    {
      std::lock_guard lk(core->capMu);
      core->dead = true;
      core->drop = nullptr;
      core->rewrite = nullptr;
    }
    a->Close();
    b->Close();
    std::lock_guard lk(ha->mu), lk2(hb->mu);
    ha->onTcp = hb->onTcp = nullptr;
    ha->onUdp = hb->onUdp = nullptr;
    // A stack holds its handler and a connection its stack: the recorded
    // connections would keep both stacks for good.
    ha->conns.clear();
    hb->conns.clear();
  }
};

}  // namespace netstack_test
