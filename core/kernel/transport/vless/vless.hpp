// VLESS wire forms: the request header that rides on the first write, the
// two-byte response that precedes the server's first bytes, the datagram
// framing of one stream (2-byte big-endian length, payload), and the
// destination form that VLESS, VMess and Mux.Cool share (port, type 1 IPv4 /
// 2 name / 3 IPv6, address).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/addr/port_first.hpp"
#include "core/kernel/transport/addr/socks.hpp"

namespace ostrel::transport::vless {

inline constexpr std::uint8_t CommandTCP = 1;
inline constexpr std::uint8_t CommandUDP = 2;
inline constexpr std::uint8_t CommandMux = 3;

using portfirst::AtypDomain;
using portfirst::AtypIPv4;
using portfirst::AtypIPv6;

inline constexpr std::string_view FlowVision = "xtls-rprx-vision";
// The destination that announces packet-address framing.
inline constexpr std::string_view PacketAddrDomain = "sp.packet-addr.v2fly.arpa";
inline constexpr std::uint16_t PacketAddrPort = 443;
// That destination (name and port) in SOCKS5 form.
const socks5::Addr& PacketAddrTarget();

// The largest datagram of the 2-byte length framing.
inline constexpr std::size_t MaxPacketSize = 65535;

using UUID = std::array<std::uint8_t, 16>;

// Reads exactly p.size() bytes.
inline Task<Error> ReadFull(net::Conn& r, std::span<std::uint8_t> p) { return net::ReadExact(r, p); }

// --- destinations (port first, types 1/2/3) --------------------------------

using portfirst::ParsePortThenAddress;
using portfirst::PortThenAddress;
using portfirst::ReadPortThenAddress;
// A SOCKS5 address as a datagram address: an IP address, or a name and port.
net::Addr ToNetAddr(socks5::AddrView a);

// --- request addons ------------------------------------------------------------

struct Addons {
  std::string Flow;
  std::string Seed;
};
// Protocol-buffer encoding; empty fields are left out.
std::vector<std::uint8_t> EncodeAddons(const Addons& a);
errors::Result<Addons> DecodeAddons(std::span<const std::uint8_t> b);

// --- client ------------------------------------------------------------------------

struct DstAddr {
  bool UDP = false;
  std::uint8_t AddrType = 0;
  std::vector<std::uint8_t> Addr;  // 4 or 16 bytes, or a length byte and the name
  std::uint16_t Port = 0;
  bool Mux = false;
};
// A destination in the VLESS form of a SOCKS5 address; nullopt for a name
// longer than 255 bytes, an empty one, or an address of the wrong size.
std::optional<DstAddr> DstFromSocks(socks5::AddrView a, bool udp);

struct Client {
  UUID ID{};
  std::optional<Addons> RequestAddons;
};

// The request header followed by payload.
std::vector<std::uint8_t> EncodeRequest(const UUID& id, const Addons* addons, const DstAddr& dst,
                                        std::span<const std::byte> payload);

// The client stream: the request goes out with the first write, the response
// is consumed before the first read. Until then it asks for its handshake, so
// the tunnel writes what the client sent within its short wait, or nothing,
// and a server that speaks first hears the request all the same.
class Conn final : public net::ConnWrapper<Conn>, public net::EarlyHandshake {
 public:
  Conn(net::ConnPtr inner, const Client& client, DstAddr dst);

  bool NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  bool ReaderReplaceable() const override { return received_.load(std::memory_order_acquire); }
  bool WriterReplaceable() const override { return sent_.load(std::memory_order_acquire); }

 private:
  DstAddr dst_;
  UUID id_;
  std::optional<Addons> addons_;
  std::atomic<bool> received_{false};
  std::atomic<bool> sent_{false};
};

// Reads the two-byte response (version 0, addons length) and skips the
// addons: "unexpected response version" for another version.
Task<Error> ReadResponse(net::Conn& r);

// Datagrams over one stream in the 2-byte length framing, all to and from one
// peer address. A datagram over MaxPacketSize is refused, never cut.
class PacketConn final : public net::FramedPacketConn<> {
 public:
  PacketConn(net::ConnPtr stream, net::Addr rAddr) : FramedPacketConn(std::move(stream)), rAddr_(std::move(rAddr)) {}

  // A datagram longer than p is read and dropped, then "short buffer".
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;

  const net::ConnPtr& Stream() const noexcept { return stream_; }

 private:
  net::Addr rAddr_;
  std::mutex writeMu_;
};

// Packet-address framing inside the datagrams of a packet connection: each
// datagram starts with its own destination (port, family 1 IPv4 / 2 IPv6 /
// 3 name, address).
class PacketAddrConn final : public net::PacketConn {
 public:
  explicit PacketAddrConn(net::PacketConnPtr pc) : pc_(std::move(pc)) {}

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  void Close() override { pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  NetObject* Upstream() const override { return pc_.get(); }

 private:
  net::PacketConnPtr pc_;
};

// --- server ------------------------------------------------------------------------

struct Request {
  UUID user{};
  Addons addons;
  std::uint8_t command = 0;
  socks5::Addr target;  // empty for CommandMux
};
// The largest request header: everything before authentication is bounded.
inline constexpr std::size_t MaxRequestSize = 1 + 16 + 1 + 255 + 1 + 2 + 1 + 256;
// Reads one request header: "unknown version: %d", read and addons errors.
Task<errors::Result<Request>> ReadRequest(net::Conn& r);
// The same over bytes already held; used is the header's length. An
// incomplete header reads "unexpected EOF".
errors::Result<Request> ParseRequest(std::span<const std::uint8_t> b, std::size_t& used);

// The server's stream: the response header (0, 0) goes in front of the
// first bytes written.
class ServerConn final : public net::ConnWrapper<ServerConn> {
 public:
  using ConnWrapper::ConnWrapper;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> written_{false};
};

}  // namespace ostrel::transport::vless
