/*
 * Turns an encryption setting into a client instance and uses it to open encrypted connections.
 * Each Handshake first builds a chain that ends in a secret shared with the holder of the last
 * configured key. It then either makes a full exchange, ML-KEM-768 together with X25519, or, with
 * an unexpired ticket from an earlier one, prepares its opening bytes without waiting for the
 * server. Init must succeed before Handshake is called. The ticket, its key and its expiry are
 * shared by all handshakes of an instance and are accessed under one lock.
 */
#include "core/kernel/transport/vless/encryption/client.hpp"

#include <cstring>
#include <mutex>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/tls13/crypto.hpp"
#include "core/kernel/transport/tls13/mlkem.hpp"
#include "core/kernel/transport/vless/vless.hpp"

namespace ostrel::transport::vless::encryption {

namespace mlkem = tls13::mlkem768;

int XorModeOf(std::string_view mode) {
  if (mode == "native") return int(kXorNative);
  if (mode == "xorpub") return int(kXorPub);
  if (mode == "random") return int(kXorRandom);
  return -1;
}

// Must agree byte for byte with what BuildChain writes: one element per key and a 32-byte hash
// before each key but the first. An X25519 key followed by an ML-KEM key takes 32 + 32 + 1088 =
// 1152.
std::size_t RelaysLengthOf(const std::vector<Bytes>& publicKeys) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < publicKeys.size(); ++i) {
    n += publicKeys[i].size() == 32 ? 32 : mlkem::kCiphertextSize;
    if (i > 0) n += 32;
  }
  return n;
}

errors::Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view text) {
  // No encryption is a valid setting: the result is a null instance without an error, which
  // callers must tell apart from a failure.
  if (text.empty() || text == "none") return {nullptr, {}};
  Error invalid = Errorf("invaild vless encryption value: %s", std::string(text));
  std::vector<std::string_view> items = SplitText(text, '.');
  // Scheme, mode and round-trip setting take three items, so at least one more is needed for the
  // keys.
  if (items.size() <= 3 || items[0] != kScheme) return {nullptr, invalid};
  int mode = XorModeOf(items[1]);
  if (mode < 0 || (items[2] != "0rtt" && items[2] != "1rtt")) return {nullptr, invalid};
  std::optional<KeyItems> rest = ParseKeyItems(std::span(items).subspan(3), 32, mlkem::kEncapsulationKeySize);
  if (!rest) return {nullptr, invalid};
  auto c = std::make_shared<ClientInstance>();
  // The third argument acts as a switch: with 1 tickets are stored and reused, with 0 each
  // handshake is a full one.
  if (Error e = c->Init(rest->keys, std::uint32_t(mode), items[2] == "0rtt" ? 1 : 0, rest->padding))
    return {nullptr, Errorf("failed to use encryption: %w", e)};
  return {c, {}};
}

// Every check comes before the first member is set, so a failed call leaves the instance as it was
// and may be repeated. After a success, further calls are refused.
Error ClientInstance::Init(const std::vector<Bytes>& keys, std::uint32_t xorMode, std::uint32_t seconds,
                           std::string_view padding) {
  if (initialized_) return Error::New("already initialized");
  if (keys.empty()) return Error::New("empty nfsPKeysBytes");
  for (const Bytes& k : keys) {
    if (k.size() != 32) {
      // The encapsulation key's own checks (size and modulus).
      Bytes m(32, 0);
      if (k.size() != mlkem::kEncapsulationKeySize) return Error::New("mlkem768: invalid encapsulation key");
      // The outcome of this trial run is thrown away; only its error matters, so that a bad key is
      // refused at setup and not in the middle of a handshake.
      if (Error e = mlkem::EncapsDeterministic(k, m).err) return e;
    }
  }
  std::vector<PaddingItem> lens, gaps;
  if (Error e = ParsePadding(padding, lens, gaps)) return e;
  nfsPKeysBytes_ = keys;
  for (const Bytes& k : keys) hash32s_.push_back(Hash32(k));
  relaysLength_ = RelaysLengthOf(keys);
  xorMode_ = xorMode;
  seconds_ = seconds;
  paddingLens_ = std::move(lens);
  paddingGaps_ = std::move(gaps);
  initialized_ = true;
  return {};
}

ClientInstance::ZeroRtt ClientInstance::TicketSnapshot() const {
  ZeroRtt z;
  if (seconds_ != 1) return z;
  // Key and ticket are copied under one lock, so the caller gets a matching pair even if another
  // handshake stores a new ticket right after.
  std::shared_lock lk(mu_);
  if (Clock::now() < expire_) {
    z.use = true;
    z.pfsKey = pfsKey_;
    z.ticket = ticket_;
  }
  return z;
}

bool ClientInstance::TicketUsable() const { return TicketSnapshot().use; }

void ClientInstance::StoreTicket(std::chrono::seconds lifetime, const Bytes& pfsKey, ByteView ticket) {
  std::unique_lock lk(mu_);
  expire_ = Clock::now() + lifetime;
  pfsKey_ = pfsKey;
  ticket_.assign(ticket.begin(), ticket.end());
}

// A united key starts with the key of its ticket, so comparing that prefix shows whether the
// caller's connection used the ticket now stored. A late report about an older ticket leaves a
// newer one alone. The check for an empty stored key matters because an empty prefix would match
// anything.
void ClientInstance::ExpireIfCurrent(ByteView unitedKey) {
  std::unique_lock lk(mu_);
  if (!pfsKey_.empty() && unitedKey.size() >= pfsKey_.size() &&
      tls13::SecretEqual(unitedKey.first(pfsKey_.size()), pfsKey_))
    expire_ = Clock::now();
}

// Fills msg from byte 16 on and returns the secret of the last key. The first 16 bytes must
// already hold the random iv, and msg must have room for relaysLength_ bytes after it.
errors::Result<Bytes> ClientInstance::BuildChain(std::span<std::uint8_t> msg) const {
  ByteView iv = msg.first(16);
  std::size_t at = 16;
  Bytes k;
  std::unique_ptr<CTR> prev;
  for (std::size_t j = 0; j < nfsPKeysBytes_.size(); ++j) {
    const Bytes& pub = nfsPKeysBytes_[j];
    std::size_t elen;
    if (pub.size() == 32) {
      Bytes priv(32);
      // A fresh private key is drawn for each X25519 element, and only its public half goes into
      // the message.
      tls13::RandomBytes(priv);
      Bytes eph = tls13::X25519PublicFromPrivate(priv);
      auto r = tls13::X25519(priv, pub);
      if (r.err()) return {{}, r.err()};
      k = std::move(r.value());
      std::memcpy(msg.data() + at, eph.data(), 32);
      elen = 32;
    } else {
      mlkem::Encapsulation e = mlkem::Encapsulate(pub);
      if (e.err) return {{}, e.err};
      k = std::move(e.sharedSecret);
      std::memcpy(msg.data() + at, e.ciphertext.data(), e.ciphertext.size());
      elen = e.ciphertext.size();
    }
    std::span<std::uint8_t> E = msg.subspan(at, elen);
    // The keystream depends only on the receiver's public key and the iv, which the receiver has,
    // so it can undo the mask before using the element.
    if (xorMode_ != kXorNative) NewCTR(pub, iv)->XOR(E);
    // The previous key's stream masked the hash first and now masks the start of this element, in
    // every mode. The receiving end has to undo the two in the same order.
    if (prev) prev->XOR(E.first(32));
    at += elen;
    // The hash names the key that comes next, so the last element has none after it.
    if (j + 1 < nfsPKeysBytes_.size()) {
      prev = NewCTR(k, iv);
      std::span<std::uint8_t> H = msg.subspan(at, 32);
      std::memcpy(H.data(), hash32s_[j + 1].data(), 32);
      prev->XOR(H);
      at += 32;
    }
  }
  return {k, {}};
}

Task<CommonConnResult> ClientInstance::Handshake(net::ConnPtr conn) {
  auto self = shared_from_this();
  if (!initialized_) co_return CommonConnResult{nullptr, Error::New("uninitialized")};
  auto c = std::make_shared<CommonConn>(conn, useAES_);
  PaddingDraw d = CreatPadding(paddingLens_, paddingGaps_);
  const std::size_t R = relaysLength_;
  // The 1250 bytes are a sealed 2-byte length (18) and the sealed public keys: 1184 + 32, plus a
  // 16-byte tag, makes 1232.
  const std::size_t fixed = 16 + R + 1250;
  Bytes msg(fixed + d.total);
  // The iv has to be in place before BuildChain, which reads it from the message.
  tls13::RandomBytes(std::span(msg).first(16));
  auto chain = BuildChain(msg);
  if (chain.err()) co_return CommonConnResult{nullptr, chain.err()};
  const Bytes& relayKey = chain.value();
  Bytes iv(msg.begin(), msg.begin() + 16);
  std::unique_ptr<AEAD> hs = NewAEAD(iv, relayKey, c->UseAES);

  ZeroRtt z = TicketSnapshot();
  // This path does no reading or writing on conn. The opening bytes are left in PreWrite, and
  // PeerAead is not set because nothing from the server has been read.
  if (z.use) {
    c->Client = self;
    c->UnitedKey = z.pfsKey;
    c->UnitedKey.insert(c->UnitedKey.end(), relayKey.begin(), relayKey.end());
    // 0x0020 is 32: the 16-byte ticket and its tag.
    const std::array<std::uint8_t, 2> len = {0x00, 0x20};
    hs->Seal(msg.data() + 16 + R, len, {});
    hs->Seal(msg.data() + 16 + R + 18, z.ticket, {});
    c->PreWrite.assign(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(16 + R + 50));
    // The sealed ticket in the message is an input here, so the Seal above must come first.
    c->Aead = NewAEAD(ByteView(msg.data() + 16 + R + 18, 32), c->UnitedKey, c->UseAES);
    if (xorMode_ == kXorRandom)
      c->SetStream(std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, iv), nullptr, c->PreWrite.size(), 16));
    co_return CommonConnResult{c, {}};
  }

  // 0x04D0 is 1232, the sealed size of the two public keys.
  const std::array<std::uint8_t, 2> len = {0x04, 0xD0};
  hs->Seal(msg.data() + 16 + R, len, {});
  mlkem::KeyPair kem = mlkem::GenerateKey();
  Bytes xPriv(32);
  tls13::RandomBytes(xPriv);
  Bytes xPub = tls13::X25519PublicFromPrivate(xPriv);
  Bytes pfsPub = kem.encapsulationKey;
  pfsPub.insert(pfsPub.end(), xPub.begin(), xPub.end());
  hs->Seal(msg.data() + 16 + R + 18, pfsPub, {});
  SealPadding(*hs, std::span(msg).subspan(fixed));
  if (Error e = co_await PacedWrite(*conn, msg, fixed, d)) co_return CommonConnResult{nullptr, e};

  // An ML-KEM ciphertext of 1088 bytes, an X25519 key of 32 and a tag of 16. It is opened in
  // place, so the resize below merely cuts off the tag.
  Bytes srv(1136);
  if (Error e = co_await vless::ReadFull(*conn, srv)) co_return CommonConnResult{nullptr, e};
  if (Error e = hs->Open(srv.data(), srv, {}, &kMaxNonce)) co_return CommonConnResult{nullptr, e};
  srv.resize(1120);
  Bytes pfsKey = mlkem::Decapsulate(kem.decapsulationKey, ByteView(srv).first(mlkem::kCiphertextSize));
  auto x = tls13::X25519(xPriv, ByteView(srv).subspan(mlkem::kCiphertextSize, 32));
  if (x.err()) co_return CommonConnResult{nullptr, x.err()};
  pfsKey.insert(pfsKey.end(), x.value().begin(), x.value().end());
  // The exchanged key goes first and the chain's secret after it; ExpireIfCurrent relies on this
  // order.
  c->UnitedKey = pfsKey;
  c->UnitedKey.insert(c->UnitedKey.end(), relayKey.begin(), relayKey.end());
  // The two directions use different inputs, the client's public keys for sending and the server's
  // reply for receiving, so they do not share a key.
  c->Aead = NewAEAD(pfsPub, c->UnitedKey, c->UseAES);
  c->PeerAead = NewAEAD(srv, c->UnitedKey, c->UseAES);

  std::array<std::uint8_t, 32> ticket{};
  if (Error e = co_await vless::ReadFull(*conn, ticket)) co_return CommonConnResult{nullptr, e};
  if (Error e = c->PeerAead->Open(ticket.data(), ticket, {})) co_return CommonConnResult{nullptr, e};
  // The first two bytes of the ticket double as its lifetime in seconds: 0x02, 0x58 is 600. They
  // stay part of the 16 bytes stored and sent back later. A lifetime of 0 means the ticket is not
  // kept.
  std::uint32_t lifetime = std::uint32_t(ticket[0]) << 8 | ticket[1];
  if (seconds_ == 1 && lifetime > 0) StoreTicket(std::chrono::seconds(lifetime), pfsKey, ByteView(ticket.data(), 16));

  std::array<std::uint8_t, 18> plen{};
  if (Error e = co_await vless::ReadFull(*conn, plen)) co_return CommonConnResult{nullptr, e};
  if (Error e = c->PeerAead->Open(plen.data(), plen, {})) co_return CommonConnResult{nullptr, e};
  std::size_t P = std::size_t(plen[0]) << 8 | plen[1];
  // Only the length of the server's padding is read here; the padding itself is still on the
  // stream when the handshake returns.
  c->PeerPadding = P;
  // The masking layer is put on last because all the handshake reads and writes above went over
  // the bare connection.
  if (xorMode_ == kXorRandom)
    c->SetStream(std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, iv), NewCTR(c->UnitedKey, ByteView(ticket.data(), 16)),
                                           0, P));
  co_return CommonConnResult{c, {}};
}

}  // namespace ostrel::transport::vless::encryption
