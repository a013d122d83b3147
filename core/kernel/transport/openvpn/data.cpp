/*
 * Turns tunnel payloads into OpenVPN data packets and back under one set of keys. New settles on
 * AEAD or CBC and keys both directions, and Encrypt and Decrypt branch on that choice. Encrypt
 * takes the next packet id first, since the id feeds the nonce or goes into the plaintext. Decrypt
 * checks authenticity before it hands the id to the replay window, so a forged packet cannot mark
 * an id as seen. Separate mutexes guard the packet id state, each MAC and the pool of random IV
 * bytes.
 */
#include "core/kernel/transport/openvpn/data.hpp"

#include <cstring>

#include <openssl/rand.h>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::transport::openvpn {

namespace {

std::string_view OpenSSLName(std::string_view cipher) {
  if (cipher == "CHACHA20-POLY1305") return "ChaCha20-Poly1305";
  if (cipher == "AES-CBC") return "AES-128-CBC";
  return cipher;
}

// The first four bytes of the implicit IV stay zero in New, so the XOR places the packet id there,
// and the other eight come from the key material. Two packets under one key must therefore never
// share an id, or they would share a nonce.
void Nonce(const std::array<std::uint8_t, 12>& implicit, const std::uint8_t* id, std::uint8_t out[12]) {
  std::memcpy(out, implicit.data(), 12);
  for (int i = 0; i < 4; ++i) out[i] ^= id[i];
}

constexpr std::size_t kTag = 16;

}  // namespace

errors::Result<std::size_t> dataPacketHeaderSize(ByteView packet) {
  if (packet.empty()) return Error::New("empty openvpn data packet");
  const Opcode op = parseOpcode(packet[0]);
  if (op == Opcode::DataV1) return {std::size_t{1}, {}};
  if (op == Opcode::DataV2) {
    // One opcode byte and three bytes of peer id.
    if (packet.size() < 4) return Error::New("openvpn P_DATA_V2 packet missing peer id");
    return {std::size_t{4}, {}};
  }
  return Errorf("not an openvpn data packet: %s", OpcodeName{op});
}

// The last byte gives the padding length n, and the last n bytes must all hold n. A 48-byte buffer
// ending in eight bytes of value 8 gives outLen 40. On an error outLen is left untouched.
Error pkcs7Unpad(ByteView data, std::size_t blockSize, std::size_t& outLen) {
  if (data.empty() || data.size() % blockSize != 0) return Error::New("invalid openvpn CBC padding length");
  const std::size_t n = data.back();
  if (n == 0 || n > blockSize || n > data.size()) return Error::New("invalid openvpn CBC padding");
  std::uint8_t bad = 0;
  // Differences are gathered rather than returned at once, so the time taken does not show which
  // padding byte was wrong.
  for (std::size_t i = data.size() - n; i < data.size(); ++i) bad |= static_cast<std::uint8_t>(data[i] ^ n);
  if (bad) return Error::New("invalid openvpn CBC padding");
  outLen = data.size() - n;
  return {};
}

errors::Result<std::unique_ptr<DataChannel>> DataChannel::New(const KeyMaterial* keys, std::string_view cipher,
                                                              std::string_view auth, std::uint32_t peerID,
                                                              std::uint32_t maxPackets, std::uint8_t keyID) {
  if (!keys) return Error::New("nil openvpn key material");
  std::unique_ptr<DataChannel> d(new DataChannel());
  d->aead_ = isDataChannelAEAD(cipher);
  d->chacha_ = cipher == "CHACHA20-POLY1305";
  d->maxPackets_ = maxPackets;
  const bool cbc = cipher == "AES-CBC" || cipher == "AES-128-CBC" || cipher == "AES-192-CBC" || cipher == "AES-256-CBC";
  if (!d->aead_ && !cbc) return Errorf("unsupported openvpn cipher %q", cipher);
  auto make = [&](const Bytes& key, bool enc) -> errors::Result<std::unique_ptr<detail::Cipher>> {
    if (cipher == "CHACHA20-POLY1305" && key.size() != 32) return Error::New("chacha20poly1305: bad key length");
    std::string name(OpenSSLName(cipher));
    // AES names are rebuilt from the key length, so the key decides the variant: 32 bytes in CBC
    // mode give AES-256-CBC, even if the cipher was given as AES-128-CBC.
    if (cbc || cipher.starts_with("AES-") ) name = "AES-" + std::to_string(key.size() * 8) + (cbc ? "-CBC" : "-GCM");
    auto c = detail::Cipher::New(name, key, enc);
    if (!c) return Errorf("crypto/aes: invalid key size %d", key.size());
    return {std::move(c), {}};
  };
  auto s = make(keys->sendCipherKey, true);
  if (!s.ok()) return Errorf("create send cipher: %w", s.err());
  auto r = make(keys->recvCipherKey, false);
  if (!r.ok()) return Errorf("create recv cipher: %w", r.err());
  d->send_ = std::move(s).value();
  d->recv_ = std::move(r).value();
  if (d->aead_) {
    // AEAD modes need no HMAC key, so its first eight bytes serve as the fixed part of the nonce.
    // Bytes 0 to 3 keep their zeros for the packet id.
    std::memcpy(d->sendImplicitIV_.data() + 4, keys->sendHMACKey.data(), 8);
    std::memcpy(d->recvImplicitIV_.data() + 4, keys->recvHMACKey.data(), 8);
  } else {
    d->authSize_ = authDigestSize(auth);
    if (d->authSize_ == 0) return Errorf("unsupported openvpn auth %q", auth);
    // The key material holds 64 bytes for each HMAC key, of which only as many as the digest is
    // long are used.
    d->sendMac_ = std::make_unique<detail::Mac>(auth, ByteView(keys->sendHMACKey.data(), d->authSize_));
    d->recvMac_ = std::make_unique<detail::Mac>(auth, ByteView(keys->recvHMACKey.data(), d->authSize_));
  }
  d->peerID_ = peerID;
  d->keyID_ = keyID & 7;
  // Peer id 0xFFFFFF stands for no peer id and selects the one-byte P_DATA_V1 header. Any other id
  // is sent in three bytes, high byte first: 258 becomes 00 01 02.
  if (peerID == 0xFFFFFF) {
    d->header_ = {opcodeKeyID(Opcode::DataV1, keyID)};
  } else {
    d->header_ = {opcodeKeyID(Opcode::DataV2, keyID), static_cast<std::uint8_t>(peerID >> 16),
                  static_cast<std::uint8_t>(peerID >> 8), static_cast<std::uint8_t>(peerID)};
  }
  return {std::move(d), {}};
}

bool DataChannel::Exhausted() const {
  std::lock_guard lk(mu_);
  return sendPacketID_ >= maxPackets_;
}

std::uint32_t DataChannel::SentPackets() const {
  std::lock_guard lk(mu_);
  return sendPacketID_;
}

errors::Result<std::uint32_t> DataChannel::nextPacketID() {
  std::lock_guard lk(mu_);
  if (sendPacketID_ >= maxPackets_)
    return Error::New("openvpn data channel key exhausted: packet id would wrap");
  // Incremented before it is returned, so ids run from 1 up to and including maxPackets_. An id is
  // not given back when sealing fails later; the receiver just sees a gap.
  return {++sendPacketID_, {}};
}

Error DataChannel::acceptPacketID(std::uint32_t id) {
  std::lock_guard lk(mu_);
  if (!recvWindow_.CheckAndAccept(id)) return Errorf("openvpn replayed data packet id %d", id);
  return {};
}

Error DataChannel::fillCBCIV(std::uint8_t* out) {
  std::lock_guard lk(randMu_);
  // One refill of 32768 bytes serves 2048 IVs, which saves a call to the random generator per
  // packet.
  if (randBuf_.empty() || randOffset_ + 16 > randBuf_.size()) {
    randBuf_.resize(32768);
    if (RAND_bytes(randBuf_.data(), static_cast<int>(randBuf_.size())) != 1) {
      // Emptying the pool makes the next call try a refill instead of handing out bytes that were
      // never filled.
      randBuf_.clear();
      return Error::New("crypto/rand: read failed");
    }
    randOffset_ = 0;
  }
  std::memcpy(out, randBuf_.data() + randOffset_, 16);
  randOffset_ += 16;
  return {};
}

// OpenVPN authenticates the opcode and peer id only in P_DATA_V2; a P_DATA_V1
// packet's additional data is its packet id alone.
std::size_t DataChannel::AdditionalData(ByteView header, const std::uint8_t* id, std::uint8_t ad[8]) const {
  std::size_t n = 0;
  if (header.size() == 4) {
    std::memcpy(ad, header.data(), 4);
    n = 4;
  }
  std::memcpy(ad + n, id, 4);
  return n + 4;
}

errors::Result<Bytes> DataChannel::Encrypt(ByteView payload) {
  auto id = nextPacketID();
  if (!id.ok()) return id.err();
  const std::size_t h = header_.size();
  if (aead_) {
    // Layout: header, packet id, tag, ciphertext. A 100-byte payload behind a four-byte header
    // takes 4 + 4 + 16 + 100 = 124 bytes.
    Bytes out(h + 4 + kTag + payload.size());
    std::memcpy(out.data(), header_.data(), h);
    PutU32(out.data() + h, id.value());
    std::uint8_t nonce[12];
    Nonce(sendImplicitIV_, out.data() + h, nonce);
    std::uint8_t ad[8];
    const std::size_t adLen = AdditionalData(header_, out.data() + h, ad);
    if (!send_->Seal(ByteView(nonce, 12), ByteView(ad, adLen), payload, out.data() + h + 4 + kTag, out.data() + h + 4))
      return Error::New("openvpn data channel seal failed");
    return {std::move(out), {}};
  }
  // The padding is 1 to 16 bytes and never zero, since pkcs7Unpad needs a last byte to read. A
  // 100-byte payload plus the 4-byte id gets 8, making 112; a 28-byte payload already fills two
  // blocks and gets 16 more.
  const std::size_t pad = 16 - (payload.size() + 4) % 16;
  const std::size_t plain = 4 + payload.size() + pad;
  // Layout: header, HMAC, IV, ciphertext. The packet id is the start of the encrypted part here,
  // not a clear field as in the AEAD layout.
  Bytes out(h + authSize_ + 16 + plain);
  std::memcpy(out.data(), header_.data(), h);
  std::uint8_t* iv = out.data() + h + authSize_;
  if (Error e = fillCBCIV(iv)) return e;
  std::uint8_t* body = iv + 16;
  PutU32(body, id.value());
  if (!payload.empty()) std::memcpy(body + 4, payload.data(), payload.size());
  std::memset(body + 4 + payload.size(), static_cast<int>(pad), pad);
  if (!send_->Cbc(ByteView(iv, 16), std::span(body, plain))) return Error::New("openvpn data channel seal failed");
  std::lock_guard lk(sendMacMu_);
  sendMac_->Begin();
  // The HMAC is taken over the IV and the finished ciphertext, so it has to come after Cbc. The
  // header is left out, and Decrypt skips it in the same way.
  sendMac_->Update(ByteView(iv, 16 + plain));
  sendMac_->Finish(out.data() + h);
  return {std::move(out), {}};
}

errors::Result<Bytes> DataChannel::Decrypt(ByteView packet) {
  auto hs = dataPacketHeaderSize(packet);
  if (!hs.ok()) return hs.err();
  const std::size_t h = hs.value();
  if (aead_) {
    // The extra 1 demands at least one byte of ciphertext, so a packet with an empty payload is
    // refused.
    if (packet.size() < h + 4 + kTag + 1) return Error::New("openvpn data packet too short");
    const std::uint8_t* id = packet.data() + h;
    std::uint8_t nonce[12];
    Nonce(recvImplicitIV_, id, nonce);
    std::uint8_t ad[8];
    const std::size_t adLen = AdditionalData(packet.first(h), id, ad);
    ByteView ct = packet.subspan(h + 4 + kTag);
    Bytes out(ct.size());
    if (!recv_->Open(ByteView(nonce, 12), ByteView(ad, adLen), ct, out.data(), packet.data() + h + 4))
      return Error::New(chacha_ ? "chacha20poly1305: message authentication failed" : "cipher: message authentication failed");
    // The tag covers the id as additional data, so it is accepted only once Open has succeeded.
    if (Error e = acceptPacketID(GetU32(id))) return e;
    return {std::move(out), {}};
  }
  // 32 is the IV and one cipher block, the least that can hold an id and padding.
  if (packet.size() < h + authSize_ + 32) return Error::New("openvpn CBC data packet too short");
  std::uint8_t mac[64];
  {
    std::lock_guard lk(recvMacMu_);
    recvMac_->Begin();
    recvMac_->Update(packet.subspan(h + authSize_));
    recvMac_->Finish(mac);
  }
  // The loop compares the whole digest without stopping early, so timing does not reveal how many
  // leading bytes matched.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < authSize_; ++i) diff |= static_cast<std::uint8_t>(mac[i] ^ packet[h + i]);
  if (diff) return Error::New("openvpn CBC data packet HMAC authentication failed");
  ByteView iv = packet.subspan(h + authSize_, 16);
  ByteView ct = packet.subspan(h + authSize_ + 16);
  if (ct.empty() || ct.size() % 16 != 0) return Error::New("invalid openvpn CBC ciphertext length");
  // Cbc works in place and the packet is a read-only view, so the ciphertext is copied first.
  Bytes plain(ct.begin(), ct.end());
  if (!recv_->Cbc(iv, plain)) return Error::New("invalid openvpn CBC ciphertext length");
  std::size_t n = 0;
  if (Error e = pkcs7Unpad(plain, 16, n)) return e;
  // Padding may be valid and still leave fewer than four bytes, too few for GetU32 to read an id.
  if (n < 4) return Error::New("openvpn CBC plaintext missing packet id");
  if (Error e = acceptPacketID(GetU32(plain.data()))) return e;
  plain.resize(n);
  plain.erase(plain.begin(), plain.begin() + 4);
  return {std::move(plain), {}};
}

}  // namespace ostrel::transport::openvpn
