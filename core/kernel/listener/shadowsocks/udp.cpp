/*
 * Receives sealed datagrams on one socket, opens them, passes their payload to the bridge and
 * seals the answers that come back. A single coroutine does the reading, and each datagram travels
 * in a pool block of its own. With that datagram goes a factory for a reply writer, which shares
 * the socket, the method and any 2022 state with the listener. Whether the 2022 server object
 * exists decides, in both directions, which packet format is used.
 */
#include "core/kernel/listener/shadowsocks/udp.hpp"

#include <cstring>

#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/common/sockopt/sockopt.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace ostrel::listener::shadowsocks {

namespace ss = transport::shadowsocks;

namespace {

// The replies to one sender, sealed with the server's method (and the
// sender's 2022 session) and sent from the listener's socket.
class SsReplyWriter final : public inbound::PacketWriter {
 public:
  // A 2022 server needs a session with it, since WriteTo dereferences session_ whenever
  // server2022_ is set.
  SsReplyWriter(std::shared_ptr<net::UdpConn> pc, ss::MethodPtr m, net::Addr client,
                std::shared_ptr<ss::UDPServer2022> server2022 = nullptr, ss::UDPServer2022::SessionPtr session = nullptr)
      : pc_(std::move(pc)), m_(std::move(m)), client_(std::move(client)), server2022_(std::move(server2022)),
        session_(std::move(session)) {}

  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }

  // The reply's plaintext is built where the sealing puts it, in the one
  // pool block the datagram leaves from, and sealed there.
  Task<IoResult> WriteTo(std::span<const std::byte> b, const net::Addr& from) override {
    transport::socks5::Addr src = transport::socks5::ParseAddrToSocksAddr(from);
    if (src.empty()) co_return IoResult{0, Error::New("address is invalid")};
    // Leaves room in front for what sealing prepends. With a 32-byte salt, an IPv4 source (7
    // bytes) and 100 bytes of payload, the address goes to o + 32, the payload to o + 39, and
    // plainSpan covers 107 bytes.
    const std::size_t at = server2022_ ? server2022_->PlainOffset() : m_->SaltSize();
    const std::size_t over = server2022_ ? server2022_->Overhead() : ss::PacketOverhead(*m_);
    // Checked before a block is taken, so this return has nothing to give back and the copies
    // below stay inside the block.
    if (src.size() + b.size() + over > ss::kMaxPacket) co_return IoResult{0, ss::ErrShortBuffer()};
    pool::Block out = pool::Default().Get(static_cast<std::ptrdiff_t>(ss::kMaxPacket));
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    std::memcpy(o + at, src.data(), src.size());
    if (!b.empty()) std::memcpy(o + at + src.size(), b.data(), b.size());
    std::span<const std::uint8_t> plainSpan(o + at, src.size() + b.size());
    std::span<std::uint8_t> outSpan(o, ss::kMaxPacket);
    auto [n, err] = server2022_ ? server2022_->Seal(*session_, plainSpan, outSpan) : ss::Pack(*m_, plainSpan, outSpan);
    IoResult w{0, err};
    // After a failed seal nothing is sent, and w already carries that error.
    if (!err) w = co_await pc_->WriteTo(std::span(out.data(), n), client_);
    (void)pool::Default().Put(std::move(out));
    // Callers get the count of their own payload bytes, not the larger sealed size n.
    co_return IoResult{w.err() ? 0 : b.size(), w.err()};
  }

 private:
  // Shared, so a writer kept after the listener is gone still has a socket object to call.
  std::shared_ptr<net::UdpConn> pc_;
  ss::MethodPtr m_;
  net::Addr client_;
  std::shared_ptr<ss::UDPServer2022> server2022_;
  ss::UDPServer2022::SessionPtr session_;
};

}  // namespace

errors::Result<std::shared_ptr<UDPListener>> UDPListener::New(std::string_view address, ss::MethodPtr method,
                                                              inbound::ListenerHandlerPtr bridge) {
  auto [conn, err] = inbound::ListenPacketContext(Context::Background(), "udp", address);
  if (err) return {nullptr, err};
  // Not fatal: the listener starts without the option.
  if (Error e = sockopt::UDPReuseaddr(*conn)) log::Warnln("Failed to Reuse UDP Address: %s", e);
  std::shared_ptr<UDPListener> l(new UDPListener());
  l->conn_ = conn;
  l->method_ = std::move(method);
  l->bridge_ = std::move(bridge);
  // Stays null for other families. Reads l->method_ because the parameter has been moved from.
  if (l->method_->Kind() == ss::Family::SS2022) l->server2022_ = std::make_shared<ss::UDPServer2022>(l->method_);
  // Comes last, as the loop uses the fields set above.
  rt::Spawn(conn->GetExecutor(), ReadLoop(l), "shadowsocks udp");
  return {l, {}};
}

void UDPListener::Close() {
  // Set before the socket closes, so that the read this ends finds the flag and the loop stops
  // instead of reading again.
  closed_.store(true, std::memory_order_release);
  conn_->Close();
}

// Holds the listener by shared_ptr, which keeps it alive until the loop returns.
Task<void> UDPListener::ReadLoop(std::shared_ptr<UDPListener> self) {
  for (;;) {
    // A new block each round, since the previous one may now belong to the bridge.
    pool::Block block = pool::Default().Get(static_cast<std::ptrdiff_t>(ss::kMaxPacket));
    net::PacketReadResult r = co_await self->conn_->ReadFrom(std::span(block.data(), ss::kMaxPacket));
    if (r.err) {
      (void)pool::Default().Put(std::move(block));
      if (self->closed_.load(std::memory_order_acquire)) co_return;
      continue;
    }
    std::span<std::uint8_t> packet(reinterpret_cast<std::uint8_t*>(block.data()), r.n);
    std::span<std::uint8_t> plain;
    ss::UDPServer2022::SessionPtr session;
    Error err;
    if (self->server2022_) {
      auto opened = self->server2022_->Open(packet);
      err = opened.err();
      if (!err) plain = opened.value().plain, session = opened.value().session;
    } else {
      auto unpacked = ss::Unpack(*self->method_, packet);
      err = unpacked.err();
      if (!err) plain = unpacked.value();
    }
    transport::socks5::AddrView target = err ? transport::socks5::AddrView{} : transport::socks5::SplitAddr(plain);
    // Catches both a datagram that failed to open and one whose plaintext has no valid address.
    if (target.empty()) {
      (void)pool::Default().Put(std::move(block));
      continue;
    }
    auto payload = std::as_bytes(plain.subspan(target.size()));
    // Captures by reference, so it may be called only while this iteration's r and session exist.
    auto init = [&] {
      return std::make_shared<SsReplyWriter>(self->conn_, self->method_, r.addr, self->server2022_, session);
    };
    // The block moves along because payload points into it; from here the loop no longer returns
    // it to the pool.
    self->bridge_->NewPacket(r.addr, std::move(block), payload, {r.addr, target}, init);
  }
}

}  // namespace ostrel::listener::shadowsocks
