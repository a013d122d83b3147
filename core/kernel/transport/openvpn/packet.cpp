/*
 * Builds and parses control packets, either in plain form or under tls-crypt. Encode places the
 * opcode byte and local session id, nine bytes in all, before the body from EncodePlain, then
 * appends that body or hands both parts to Wrap. DecodeControlPacket runs the same path backwards
 * through Unwrap and DecodeControlPlain. A decoded packet id is only reported: refusing repeats is
 * left to the caller, which can keep a ReplayWindow for it.
 */
#include "core/kernel/transport/openvpn/packet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/openvpn/crypto.hpp"

namespace ostrel::transport::openvpn {

std::string String(Opcode op) {
  switch (op) {
    case Opcode::ControlHardResetClientV1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case Opcode::ControlHardResetServerV1: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case Opcode::ControlSoftResetV1: return "P_CONTROL_SOFT_RESET_V1";
    case Opcode::ControlV1: return "P_CONTROL_V1";
    case Opcode::AckV1: return "P_ACK_V1";
    case Opcode::DataV1: return "P_DATA_V1";
    case Opcode::ControlHardResetClientV2: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case Opcode::ControlHardResetServerV2: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case Opcode::DataV2: return "P_DATA_V2";
    case Opcode::ControlHardResetClientV3: return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case Opcode::ControlWkcV1: return "P_CONTROL_WKC_V1";
  }
  return "P_UNKNOWN";
}

// parseOpcode yields any value from 0 to 31, so the range test also turns away numbers outside the
// enum: a first byte of 0xF8 gives 31.
bool IsControl(Opcode op) {
  const auto v = static_cast<std::uint8_t>(op);
  return v >= 1 && v <= 11 && op != Opcode::DataV1 && op != Opcode::DataV2;
}

// Encoder and decoder both ask this, which keeps the two layouts in step: an ack ends after its
// ack list, without message id or payload.
bool HasMessageID(Opcode op) { return IsControl(op) && op != Opcode::AckV1; }

errors::Result<SessionID> NewSessionID() {
  SessionID id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) return Error::New("crypto/rand: read failed");
  return {id, {}};
}

errors::Result<Bytes> ControlPacket::EncodePlain() const {
  if (!IsControl(opcode)) return Errorf("opcode %s is not a control opcode", OpcodeName{opcode});
  // The count travels in a single byte, so a longer list would be cut to its low eight bits.
  if (ackIDs.size() > 255) return Errorf("too many ack ids: %d", ackIDs.size());
  Bytes b;
  b.reserve(1 + 4 * ackIDs.size() + 8 + 4 + payload.size());
  b.push_back(static_cast<std::uint8_t>(ackIDs.size()));
  for (auto id : ackIDs) AppendU32(b, id);
  // The remote session is present only when ids precede it, and the decoder relies on the same
  // condition. With two acks and a 5-byte payload the body is 1 + 8 + 8 + 4 + 5 = 26 bytes.
  if (!ackIDs.empty()) b.insert(b.end(), ackRemoteSession.begin(), ackRemoteSession.end());
  if (HasMessageID(opcode)) {
    AppendU32(b, messageID);
    b.insert(b.end(), payload.begin(), payload.end());
  }
  return {std::move(b), {}};
}

errors::Result<PlainBody> DecodeControlPlain(Opcode op, ByteView body) {
  if (body.empty()) return Error::New("control payload too short");
  PlainBody r;
  const std::size_t n = body[0];
  std::size_t off = 1;
  // Must precede the loop, which reads without further checks. Two ids need at least 9 bytes.
  if (body.size() < 1 + 4 * n) return Error::New("control ack array truncated");
  for (std::size_t i = 0; i < n; ++i, off += 4) r.ackIDs.push_back(GetU32(body.data() + off));
  if (n > 0) {
    // off never exceeds the size here, thanks to the check above, so the unsigned subtraction
    // cannot wrap.
    if (body.size() - off < 8) return Error::New("control ack remote session truncated");
    std::copy_n(body.data() + off, 8, r.ackRemoteSession.begin());
    off += 8;
  }
  if (HasMessageID(op)) {
    if (body.size() - off < 4) return Error::New("control message id truncated");
    r.messageID = GetU32(body.data() + off);
    off += 4;
    r.payload.assign(body.begin() + static_cast<std::ptrdiff_t>(off), body.end());
  } else if (off != body.size()) {
    return Error::New("ack packet has trailing payload");
  }
  return {std::move(r), {}};
}

errors::Result<TLSCrypt> TLSCrypt::New(ByteView key, bool client) {
  if (key.size() != 256) return Errorf("invalid tls-crypt static key length %d, expected %d", key.size(), 256);
  TLSCrypt t;
  auto take = [&](std::array<std::uint8_t, 32>& to, std::size_t off) { std::copy_n(key.data() + off, 32, to.begin()); };
  // The key is two 128-byte halves, one for each direction, and the roles mirror each other: what
  // a client encrypts with bytes 128 to 159 a server decrypts with the same bytes. The HMAC key
  // starts 64 bytes into its half.
  const std::size_t enc = client ? 128 : 0, dec = client ? 0 : 128;
  take(t.encryptCipherKey_, enc);
  take(t.encryptHMACKey_, enc + 64);
  take(t.decryptCipherKey_, dec);
  take(t.decryptHMACKey_, dec + 64);
  return {t, {}};
}

// Counter mode XORs a keystream over the data, so this one function both encrypts and decrypts,
// and the output is as long as the input. The key must hold 32 bytes and the iv 16.
Bytes aes256ctr(ByteView key, ByteView iv, ByteView data) {
  Bytes out(data.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  if (!data.empty()) EVP_EncryptUpdate(c, out.data(), &len, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

errors::Result<Bytes> TLSCrypt::Wrap(ByteView header, std::uint32_t packetID, std::uint32_t time,
                                     ByteView body) const {
  if (header.size() != 9) return Errorf("invalid tls-crypt header length %d, expected %d", header.size(), 9);
  Bytes out(header.begin(), header.end());
  AppendU32(out, packetID);
  AppendU32(out, time);
  // Taken while out holds just the 17 clear bytes, and over the plaintext body. It has to come
  // before encryption, because its first 16 bytes are the IV.
  const auto tag = detail::HmacSha256(encryptHMACKey_, out, body);
  out.insert(out.end(), tag.begin(), tag.end());
  const Bytes enc = aes256ctr(encryptCipherKey_, ByteView(tag.data(), 16), body);
  out.insert(out.end(), enc.begin(), enc.end());
  return {std::move(out), {}};
}

errors::Result<TLSCrypt::Unwrapped> TLSCrypt::Unwrap(ByteView packet) const {
  // 9 bytes of header, 4 of packet id, 4 of time and 32 of tag make 49; a packet of exactly that
  // size has an empty body.
  if (packet.size() < 49) return Error::New("tls-crypt packet too short");
  Unwrapped u;
  // The tag covers the plaintext, so decryption comes first; the result is returned only if the
  // tag matches.
  u.body = aes256ctr(decryptCipherKey_, packet.subspan(17, 16), packet.subspan(49));
  const auto want = detail::HmacSha256(decryptHMACKey_, packet.first(17), u.body);
  // Differences are gathered over the full tag instead of stopping at the first, so the loop's
  // length does not tell where a mismatch lies.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>(want[i] ^ packet[17 + i]);
  if (diff != 0) return Error::New("tls-crypt authentication failed");
  std::copy_n(packet.data(), 9, u.header.begin());
  u.packetID = GetU32(packet.data() + 9);
  u.time = GetU32(packet.data() + 13);
  return {std::move(u), {}};
}

errors::Result<Bytes> Encode(const ControlPacket& p, const TLSCrypt* crypt, std::uint32_t packetID,
                             std::uint32_t time) {
  auto body = p.EncodePlain();
  if (!body.ok()) return body.err();
  Bytes header;
  header.reserve(9 + body.value().size());
  header.push_back(opcodeKeyID(p.opcode, p.keyID));
  header.insert(header.end(), p.localSession.begin(), p.localSession.end());
  if (crypt) return crypt->Wrap(header, packetID, time, body.value());
  header.insert(header.end(), body.value().begin(), body.value().end());
  return {std::move(header), {}};
}

errors::Result<DecodedControl> DecodeControlPacket(const TLSCrypt* crypt, ByteView data) {
  DecodedControl d;
  Bytes wrappedBody;
  ByteView head, body;
  if (crypt) {
    auto u = crypt->Unwrap(data);
    if (!u.ok()) return u.err();
    d.packetID = u.value().packetID;
    d.time = u.value().time;
    // body is only a view, so the decrypted bytes are kept in a variable that lives until the
    // function returns.
    wrappedBody = std::move(u.value().body);
    head = ByteView(data.data(), 9);
    body = wrappedBody;
  } else {
    // Nine header bytes and at least the ack count.
    if (data.size() < 10) return Error::New("control packet too short");
    head = data.first(9);
    body = data.subspan(9);
  }
  const Opcode op = parseOpcode(head[0]);
  if (!IsControl(op)) return Errorf("opcode %s is not a control opcode", OpcodeName{op});
  auto plain = DecodeControlPlain(op, body);
  if (!plain.ok()) return plain.err();
  auto& p = d.packet;
  p.opcode = op;
  p.keyID = head[0] & 7;
  std::copy_n(head.data() + 1, 8, p.localSession.begin());
  p.ackIDs = std::move(plain.value().ackIDs);
  p.ackRemoteSession = plain.value().ackRemoteSession;
  p.messageID = plain.value().messageID;
  p.payload = std::move(plain.value().payload);
  return {std::move(d), {}};
}

// Bit d of window_ stands for the id highest_ - d. After 10 and 12 the window is binary 101: 11
// has d = 1 and is new, 10 has d = 2 and is refused. Testing d < 64 first also keeps the shift
// defined.
bool ReplayWindow::Check(std::uint32_t id) const {
  if (!seen_ || id > highest_) return true;
  const std::uint32_t d = highest_ - id;
  return d < 64 && (window_ >> d & 1) == 0;
}

// Call only after Check has returned true for id: for an older id the last branch shifts by the
// distance without testing that it is below 64.
void ReplayWindow::Accept(std::uint32_t id) {
  if (!seen_) {
    seen_ = true;
    highest_ = id;
    window_ = 1;
  } else if (id > highest_) {
    const std::uint32_t d = id - highest_;
    // Going from 10 to 12 shifts by two and sets bit 0. A jump of 64 or more pushes out all
    // earlier ids, so the window restarts at 1.
    window_ = d < 64 ? (window_ << d | 1) : 1;
    highest_ = id;
  } else {
    window_ |= std::uint64_t{1} << (highest_ - id);
  }
}

}  // namespace ostrel::transport::openvpn
