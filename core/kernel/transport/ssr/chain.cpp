// auth_chain_a and auth_chain_b, and their XorShift128+ generator.
#include <algorithm>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/transport/ssr/protocol.hpp"

namespace ostrel::transport::ssr {

// Filler lengths and positions come from these outputs, so both peers must make the same draws in
// the same order. The additions and shifts wrap at 64 bits.
std::uint64_t XorShift128Plus::Next() {
  std::uint64_t x = s[0], y = s[1];
  s[0] = y;
  x ^= x << 23;
  x ^= y ^ (x >> 17) ^ (y >> 26);
  s[1] = x;
  return x + y;
}

void XorShift128Plus::InitFromBin(BSpan seed) {
  std::uint8_t b[16] = {};
  std::copy_n(seed.begin(), std::min<std::size_t>(16, seed.size()), b);
  s[0] = std::uint64_t(LE32(b)) | std::uint64_t(LE32(b + 4)) << 32;
  s[1] = std::uint64_t(LE32(b + 8)) | std::uint64_t(LE32(b + 12)) << 32;
}

void XorShift128Plus::InitFromBinAndLength(BSpan seed, std::size_t n) {
  std::uint8_t b[16] = {};
  std::copy_n(seed.begin(), std::min<std::size_t>(16, seed.size()), b);
  // The length replaces the first two seed bytes, low byte first: n = 1000 gives E8 03. The filler
  // then depends only on the last hash and the length, which the receiver can reproduce.
  b[0] = std::uint8_t(n), b[1] = std::uint8_t(n >> 8);
  InitFromBin(b);
  for (int i = 0; i < 4; ++i) Next();
}

namespace {

constexpr std::size_t kChainChunk = 2800;

std::string B64(BSpan b) { return convert::Base64Encode({reinterpret_cast<const char*>(b.data()), b.size()}); }

shadowsocks::KeyStreamPtr RC4For(BSpan userKey, BSpan hash) {
  return NewRC4(shadowsocks::Kdf(B64(userKey) + B64(hash), 16));
}

// r must not be 0, which both callers test. The draw has to follow RandLength, because that call
// seeds rng for the current packet.
std::size_t RandPos(XorShift128Plus& rng, std::size_t r) { return std::size_t(rng.Next() % 8589934609ull % r); }

std::size_t Tail(std::size_t n, XorShift128Plus& rng) {
  if (n > 1300) return rng.Next() % 31;
  if (n > 900) return rng.Next() % 127;
  if (n > 400) return rng.Next() % 521;
  return rng.Next() % 1021;
}

// Every stream packet depends on the hash of the one before it, separately in each direction: the
// hash masks the length and seeds the filler. Encode must run before Decode, since PackAuthData
// creates decrypter_ and sets the first lastServerHash_. For variant b, ForStream must also fill
// the size tables, or RandLength would divide by zero.
class AuthChain final : public Protocol {
 public:
  AuthChain(ProtocolBase base, bool b, std::shared_ptr<AuthIdentity> id, std::shared_ptr<const UserData> user)
      : base_(std::move(base)), b_(b), id_(std::move(id)), user_(std::move(user)) {}

  const char* Salt() const { return b_ ? "auth_chain_b" : "auth_chain_a"; }

  std::size_t RandLength(std::size_t n, BSpan lastHash, XorShift128Plus& rng) const {
    if (!b_) {
      if (n > 1440) return 0;
      rng.InitFromBinAndLength(lastHash, n);
      return Tail(n, rng);
    }
    if (n >= 1440) return 0;
    rng.InitFromBinAndLength(lastHash, n);
    std::size_t need = n + std::size_t(base_.Overhead);
    auto pos = std::size_t(std::lower_bound(sizes_.begin(), sizes_.end(), need) - sizes_.begin());
    // With sizes_ {200, 500, 900, 1300} and need = 609, pos is 2. A draw of 1 picks 1300 and gives
    // 691 filler bytes; a draw of 3 lands at 5, past the end, and sizes2_ is tried. The chosen
    // size is never below need, so the subtraction can't wrap.
    std::size_t fin = pos + rng.Next() % sizes_.size();
    if (fin < sizes_.size()) return sizes_[fin] - n - std::size_t(base_.Overhead);
    auto pos2 = std::size_t(std::lower_bound(sizes2_.begin(), sizes2_.end(), need) - sizes2_.begin());
    std::size_t fin2 = pos2 + rng.Next() % sizes2_.size();
    if (fin2 < sizes2_.size()) return sizes2_[fin2] - n - std::size_t(base_.Overhead);
    // A miss in sizes2_ means no filler, unless the draw was the largest possible, sizes2_.size()
    // - 1; only then does Tail decide.
    if (fin2 < pos2 + sizes2_.size() - 1) return 0;
    return Tail(n, rng);
  }

  // Derives both tables from the key alone, so peers with the same key get the same ones. They
  // share one generator, so the order of the two fill calls matters. sizes_ gets 4 to 11 entries
  // and sizes2_ 8 to 23.
  void InitDataSize() {
    XorShift128Plus rng;
    rng.InitFromBin(base_.Key);
    auto fill = [&rng](std::vector<std::size_t>& v, std::uint64_t mod, std::uint64_t add) {
      v.clear();
      std::uint64_t count = rng.Next() % mod + add;
      // The stacked remainders favour small sizes: 60, 1500 and 2100 all end as 60. Sorting
      // afterwards is required by lower_bound.
      for (std::uint64_t i = 0; i < count; ++i) v.push_back(rng.Next() % 2340 % 2040 % 1440);
      std::sort(v.begin(), v.end());
    };
    fill(sizes_, 8, 4);
    fill(sizes2_, 16, 8);
    randomServer_ = rng;
  }

  Error Decode(Bytes& out, Bytes& in) override {
    while (in.size() >= 5) {
      Bytes key = PacketMacKey(user_->userKey, recvID_);
      std::size_t dataLen = (LE16(&in[0]) ^ LE16(&lastServerHash_[14])) & 0xFFFF;
      // Nothing that must survive has advanced yet: if the packet is incomplete, the next call
      // finds the same r, because RandLength seeds the generator from the unchanged
      // lastServerHash_.
      std::size_t r = RandLength(dataLen, lastServerHash_, randomServer_);
      std::size_t l = dataLen + r;
      if (l >= 4096) return FailDecode(in, "auth_chain decode data wrong length");
      if (in.size() < l + 4) return {};
      Bytes h = HmacMD5(key, BSpan(in).first(l + 2));
      if (h[0] != in[l + 2] || h[1] != in[l + 3]) return FailDecode(in, "auth_chain decode data wrong checksum");
      lastServerHash_ = h;
      std::size_t at = 2;
      if (dataLen > 0 && r > 0) at += RandPos(randomServer_, r);
      Bytes plain(dataLen);
      decrypter_->XOR(plain.data(), in.data() + at, dataLen);
      // The first packet carries two leading plaintext bytes that are not passed on to the caller.
      if (recvID_ == 1) {
        if (dataLen < 2) return FailDecode(in, "auth_chain decode data wrong length");
        out.insert(out.end(), plain.begin() + 2, plain.end());
      } else {
        Append(out, plain);
      }
      ++recvID_;
      in.erase(in.begin(), in.begin() + std::ptrdiff_t(l + 4));
    }
    return {};
  }

  Error Encode(Bytes& out, BSpan b) override {
    return EncodeChunks(
        out, b, sent_, kChainChunk, [&](BSpan d) { return PackAuthData(out, d); }, [&](BSpan d) { PackData(out, d); });
  }

  Error EncodePacket(Bytes& out, BSpan b) override {
    std::size_t start = out.size();
    std::uint8_t rnd[3];
    SecureRandom(rnd);
    Bytes m = HmacMD5(base_.Key, rnd);
    XorShift128Plus rng;
    rng.InitFromBin(m);
    // The filler length is not sent. The receiver recomputes m from the random bytes in the
    // trailer and makes the same first draw.
    std::size_t r = rng.Next() % 127;
    std::size_t at = out.size();
    out.resize(at + b.size());
    RC4For(user_->userKey, m)->XOR(out.data() + at, b.data(), b.size());
    AppendRandom(out, r);
    Append(out, rnd);
    for (int i = 0; i < 4; ++i) out.push_back(user_->userID[i] ^ m[i]);
    out.push_back(HmacMD5(user_->userKey, BSpan(out).subspan(start))[0]);
    return {};
  }

  errors::Result<BSpan> DecodePacket(BSpan b) override {
    if (b.size() < 9) return Error::New("auth_chain decode data wrong length");
    if (HmacMD5(user_->userKey, b.first(b.size() - 1))[0] != b.back())
      return Error::New("auth_chain decode data wrong checksum");
    // The trailer read here is 7 bytes plus a 1-byte checksum, all 7 feeding the HMAC, whereas
    // EncodePacket hashes only its 3 random bytes. The two methods therefore handle different
    // formats.
    Bytes m = HmacMD5(base_.Key, b.subspan(b.size() - 8, 7));
    XorShift128Plus rng;
    rng.InitFromBin(m);
    std::size_t r = rng.Next() % 127;
    // Guards the subtraction below from wrapping; r + 8 equal to the size is allowed and yields an
    // empty payload.
    if (r + 8 > b.size()) return Error::New("auth_chain decode data wrong length");
    std::size_t n = b.size() - r - 8;
    // The plaintext replaces the ciphertext in the caller's buffer.
    auto* p = const_cast<std::uint8_t*>(b.data());
    RC4For(user_->userKey, m)->XOR(p, p, n);
    return {b.first(n), {}};
  }

  std::unique_ptr<Protocol> ForStream(Bytes iv) override {
    auto p = std::make_unique<AuthChain>(base_, b_, nullptr, user_);
    p->auth_ = id_->Next();
    p->iv_ = std::move(iv);
    if (b_) p->InitDataSize();
    return p;
  }
  std::unique_ptr<Protocol> ForPacket() override { return std::make_unique<AuthChain>(base_, b_, nullptr, user_); }

 private:
  Error PackAuthData(Bytes& out, BSpan d) {
    std::size_t start = out.size();
    Bytes authKey = iv_;
    Append(authKey, base_.Key);
    std::uint8_t rnd[4];
    SecureRandom(rnd);
    Append(out, rnd);
    lastClientHash_ = HmacMD5(authKey, rnd);
    encrypter_ = RC4For(user_->userKey, lastClientHash_);
    // Both key streams start from the same key but advance separately, one per direction. They
    // keep their position between packets, so payloads must pass through in stream order.
    decrypter_ = RC4For(user_->userKey, lastClientHash_);
    out.insert(out.end(), lastClientHash_.begin(), lastClientHash_.begin() + 8);
    for (int i = 0; i < 4; ++i) out.push_back(user_->userID[i] ^ lastClientHash_[8 + i]);
    if (Error e = PutEncryptedData(out, auth_, user_->userKey, Salt(), std::uint16_t(base_.Overhead), 0)) {
      out.resize(start);
      return e;
    }
    lastServerHash_ = HmacMD5(user_->userKey, BSpan(out).subspan(start + 12));
    out.insert(out.end(), lastServerHash_.begin(), lastServerHash_.begin() + 4);
    PackData(out, d);
    return {};
  }

  void PackData(Bytes& out, BSpan d) {
    Bytes enc(d.size());
    encrypter_->XOR(enc.data(), d.data(), d.size());
    Bytes key = PacketMacKey(user_->userKey, packID_++);
    std::size_t start = out.size();
    // The mask and the filler both use the hash of the previous packet, so lastClientHash_ may be
    // replaced only after the packet body is complete.
    PutLE16(out, std::uint32_t(d.size() ^ LE16(&lastClientHash_[14])));
    std::size_t r = RandLength(d.size(), lastClientHash_, randomClient_);
    if (d.empty()) {
      AppendRandom(out, r);
    } else if (r > 0) {
      // The payload sits inside the filler: with r = 50 and p = 20, 20 random bytes precede it and
      // 30 follow. Decode makes the same draw to find it.
      std::size_t p = RandPos(randomClient_, r);
      AppendRandom(out, p);
      Append(out, enc);
      AppendRandom(out, r - p);
    } else {
      Append(out, enc);
    }
    lastClientHash_ = HmacMD5(key, BSpan(out).subspan(start));
    out.insert(out.end(), lastClientHash_.begin(), lastClientHash_.begin() + 2);
  }

  ProtocolBase base_;
  bool b_;
  std::shared_ptr<AuthIdentity> id_;
  std::shared_ptr<const UserData> user_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false;
  Bytes lastClientHash_ = Bytes(16), lastServerHash_ = Bytes(16);
  shadowsocks::KeyStreamPtr encrypter_, decrypter_;
  XorShift128Plus randomClient_, randomServer_;
  std::vector<std::size_t> sizes_, sizes2_;
  std::uint32_t packID_ = 1, recvID_ = 1;
};

}  // namespace

ProtocolPtr NewAuthChain(ProtocolBase base, bool b) {
  auto user = std::make_shared<const UserData>(MakeUserData(base, b ? "auth_chain_b" : "auth_chain_a", nullptr));
  return std::make_shared<AuthChain>(std::move(base), b, std::make_shared<AuthIdentity>(), std::move(user));
}

}  // namespace ostrel::transport::ssr
