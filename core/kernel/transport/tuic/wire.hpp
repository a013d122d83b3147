// The commands of TUIC versions 4 and 5 and their addresses. One record
// holds any command of either version; the parser works on bytes (a whole
// datagram, or what a stream reader has buffered) and tells how many more
// bytes it needs when they are short.
#pragma once

#include <array>
#include <mutex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::transport::tuic {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kVer4 = 4, kVer5 = 5;

enum CommandType : std::uint8_t {
  kAuthenticate = 0x00,
  kConnect = 0x01,
  kPacket = 0x02,
  kDissociate = 0x03,
  kHeartbeat = 0x04,
  kResponse = 0xff,  // version 4 only
};
// "Authenticate" ... or "UnknowCommand: 0x9".
std::string CommandTypeString(std::uint8_t t);

enum AddressType : std::uint8_t { kAddrDomain = 0, kAddrIPv4 = 1, kAddrIPv6 = 2, kAddrNone = 255 };

struct Address {
  std::uint8_t type = kAddrNone;
  std::vector<std::uint8_t> addr;  // a domain keeps its length byte in front
  std::uint16_t port = 0;
  // Encoded size in version ver (version 5's type 255 has no port).
  std::size_t Size(std::uint8_t ver) const;
  // "host:port", "[v6]:port" or "invalid AddrPort".
  std::string String() const;
  // The destination in SOCKS form: type byte (3, 1, 4; 0 for any other),
  // the address bytes as stored, the port.
  std::vector<std::uint8_t> Socks() const;
  // The IP address and port (unspecified for the domain form).
  net::Addr UdpAddr() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// From connection metadata: the host when there is one, else the IP.
// Version 4 and 5 agree here; a host longer than 255 bytes fails.
errors::Result<Address> AddressFromMetadata(const constant::Metadata& m);
// From an IP and port; an IPv4-mapped IPv6 address becomes IPv4.
Address AddressFromIp(const boost::asio::ip::address& ip, std::uint16_t port);
// From a network address: its IP, or its text as IP:port, or host:port.
errors::Result<Address> AddressFromNetAddr(const net::Addr& a);

struct Command {
  std::uint8_t ver = kVer5;
  std::uint8_t type = kAuthenticate;
  std::array<std::uint8_t, 16> uuid{};  // v5 Authenticate
  std::array<std::uint8_t, 32> token{};  // Authenticate
  Address addr;                          // Connect, Packet
  std::uint32_t assocId = 0;             // Packet, Dissociate (16 bits in v5)
  std::uint16_t pktId = 0;               // v5 Packet
  std::uint8_t fragTotal = 1, fragId = 0;  // v5 Packet
  std::vector<std::uint8_t> data;        // Packet
  std::uint8_t reply = 0;                // v4 Response: 0xff is failure
};

// Appends the encoding of c to out (the Packet's size field is the data's
// length); fails for data over 65535 bytes.
Error Encode(const Command& c, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> Encode(const Command& c);

struct ParseResult {
  Command cmd;
  std::size_t used = 0;  // bytes of the command
  std::size_t need = 0;  // when short: the bytes needed to go on
  Error err;             // malformed (short input is not an error here)
};
// Parses one command of the version its first byte names (4 or 5; any other
// is an error). Readers never refuse an unknown address type.
ParseResult Parse(Bytes b);
// A whole command from b, which must hold all of it.
errors::Result<Command> ParseWhole(Bytes b);
// "error command type: %s" unless c has type t.
Error ExpectType(const Command& c, std::uint8_t t);

// Encoded size of a Packet with an IPv6 address and no data.
inline constexpr std::size_t kPacketOverheadV4 = 27;
inline constexpr std::size_t kPacketOverheadV5 = 29;
// The largest fragment payload of version 5.
inline constexpr std::size_t kMaxFragmentPayloadV5 = 1197 - kPacketOverheadV5;

// The version 4 token of a token text.
std::array<std::uint8_t, 32> GenTKN(std::string_view token);

// Version 5 fragments of one datagram p (its data split into pieces of at
// most size bytes, the address in the first only). A size of 0, or a
// datagram that would need more than 255 fragments, is an error.
errors::Result<std::vector<Command>> Fragment(const Command& p, std::size_t size);

// Joins the fragments of one association's datagrams. Bags are kept per
// packet id for at most 10 s and at most kMaxBags at once; the oldest goes
// first.
class Defragger {
 public:
  static constexpr std::size_t kMaxBags = 64;
  static constexpr std::int64_t kExpireMs = 10'000;
  // The whole datagram once its last fragment has come; nullopt meanwhile,
  // and for fragments that are dropped (bad id, duplicate).
  std::optional<Command> Feed(Command p, std::int64_t nowMs);
  std::size_t Bags() const {
    std::lock_guard lk(mu_);
    return bags_.size();
  }

 private:
  struct Bag {
    std::vector<std::optional<Command>> frags;
    std::size_t count = 0;
    std::int64_t touched = 0;
  };
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint16_t, Bag>> bags_;
};

}  // namespace ostrel::transport::tuic
