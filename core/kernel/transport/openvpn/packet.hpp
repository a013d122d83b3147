// OpenVPN packet opcodes, the control packet codec and tls-crypt.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/transport/openvpn/config.hpp"

namespace ostrel::transport::openvpn {

using ByteView = std::span<const std::uint8_t>;

// Big-endian 32-bit fields.
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void AppendU32(Bytes& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  PutU32(b.data() + b.size() - 4, v);
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

enum class Opcode : std::uint8_t {
  ControlHardResetClientV1 = 1,
  ControlHardResetServerV1 = 2,
  ControlSoftResetV1 = 3,
  ControlV1 = 4,
  AckV1 = 5,
  DataV1 = 6,
  ControlHardResetClientV2 = 7,
  ControlHardResetServerV2 = 8,
  DataV2 = 9,
  ControlHardResetClientV3 = 10,
  ControlWkcV1 = 11,
};

std::string String(Opcode op);
bool IsControl(Opcode op);
bool HasMessageID(Opcode op);
inline std::uint8_t opcodeKeyID(Opcode op, std::uint8_t keyID) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(op) << 3 | (keyID & 7));
}
inline Opcode parseOpcode(std::uint8_t b) { return static_cast<Opcode>(b >> 3); }
// Whether a packet's first byte carries a control opcode (any key id).
inline bool IsControlByte(std::uint8_t b) { return IsControl(parseOpcode(b)); }

// Prints an opcode by its protocol name.
struct OpcodeName {
  Opcode op;
  std::string String() const { return openvpn::String(op); }
};

using SessionID = std::array<std::uint8_t, 8>;
errors::Result<SessionID> NewSessionID();

struct ControlPacket {
  Opcode opcode = Opcode::ControlV1;
  std::uint8_t keyID = 0;
  SessionID localSession{};
  std::vector<std::uint32_t> ackIDs;
  SessionID ackRemoteSession{};
  std::uint32_t messageID = 0;
  Bytes payload;

  // The body: acks, message id and payload.
  errors::Result<Bytes> EncodePlain() const;
};

struct PlainBody {
  std::vector<std::uint32_t> ackIDs;
  SessionID ackRemoteSession{};
  std::uint32_t messageID = 0;
  Bytes payload;
};
errors::Result<PlainBody> DecodeControlPlain(Opcode op, ByteView body);

class TLSCrypt {
 public:
  static errors::Result<TLSCrypt> New(ByteView key, bool client);

  struct Unwrapped {
    std::array<std::uint8_t, 9> header{};
    std::uint32_t packetID = 0;
    std::uint32_t time = 0;
    Bytes body;
  };
  errors::Result<Bytes> Wrap(ByteView header, std::uint32_t packetID, std::uint32_t time, ByteView body) const;
  errors::Result<Unwrapped> Unwrap(ByteView packet) const;

 private:
  std::array<std::uint8_t, 32> encryptCipherKey_{}, encryptHMACKey_{}, decryptCipherKey_{}, decryptHMACKey_{};
};

// The whole packet: plain, or wrapped when crypt is set.
errors::Result<Bytes> Encode(const ControlPacket& p, const TLSCrypt* crypt, std::uint32_t packetID,
                             std::uint32_t time);

struct DecodedControl {
  ControlPacket packet;
  // Of a wrapped packet.
  std::optional<std::uint32_t> packetID;
  std::uint32_t time = 0;
};
errors::Result<DecodedControl> DecodeControlPacket(const TLSCrypt* crypt, ByteView data);

Bytes aes256ctr(ByteView key, ByteView iv, ByteView data);

// The highest packet id accepted and the 63 below it. Not locked.
class ReplayWindow {
 public:
  // Whether id is new (not seen, not too old).
  bool Check(std::uint32_t id) const;
  // Marks id seen, moving the window when it is the highest.
  void Accept(std::uint32_t id);
  bool CheckAndAccept(std::uint32_t id) {
    if (!Check(id)) return false;
    Accept(id);
    return true;
  }

 private:
  std::uint32_t highest_ = 0;
  std::uint64_t window_ = 0;
  bool seen_ = false;
};

}  // namespace ostrel::transport::openvpn
