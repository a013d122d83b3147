// auth_sha1_v4, auth_aes128_md5 and auth_aes128_sha1.
#include <cmath>

#include "core/kernel/transport/ssr/protocol.hpp"

namespace ostrel::transport::ssr {
namespace {

// Limit handed to EncodeChunks. A full 8100-byte chunk gets at most 31 filler bytes, so its data
// packet is at most 8100 + 31 + 9 = 8140 bytes, within the 8191 that both Decode methods accept.
constexpr std::size_t kChunk = 8100;

// Filler: a length byte (or FF and a 2-byte length), then random bytes.
void PackRandData(Bytes& out, std::size_t r, bool bigEndian) {
  // The stored length counts its own header, as DataOffset expects: r = 50 is written as 51, r =
  // 200 as FF then 203. The short form stops at 128, so it can't be taken for FF.
  if (r > 127) {
    out.push_back(0xFF);
    if (bigEndian) PutBE16(out, std::uint32_t(r + 3));
    else PutLE16(out, std::uint32_t(r + 3));
  } else {
    out.push_back(std::uint8_t(r + 1));
  }
  AppendRandom(out, r);
}

// Where a data packet's payload starts, or 0 when it lies outside [.., l - 4).
std::size_t DataOffset(const Bytes& in, std::size_t l, bool bigEndian) {
  // Both callers have checked that l >= 7 and that l bytes are present, so in[6] is readable and l
  // - 4 can't wrap. A valid offset is at least 4, which frees 0 to mean failure.
  std::size_t off = in[4] == 0xFF ? (bigEndian ? BE16(&in[5]) : LE16(&in[5])) + 4 : std::size_t(in[4]) + 4;
  return off > l - 4 ? 0 : off;
}

void Drop(Bytes& in, std::size_t n) { in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n)); }

// The object made by NewAuthSHA1V4 holds id_ and hands out stream objects through ForStream. Those
// carry a null id_, so ForStream must not be called on them. auth_, iv_ and sent_ belong to one
// connection.
class AuthSHA1V4 final : public Protocol {
 public:
  AuthSHA1V4(ProtocolBase base, std::shared_ptr<AuthIdentity> id) : base_(std::move(base)), id_(std::move(id)) {}

  Error Decode(Bytes& out, Bytes& in) override {
    while (in.size() >= 5) {
      if ((CRC32(BSpan(in).first(2)) & 0xFFFF) != LE16(&in[2]))
        return FailDecode(in, "auth_sha1_v4 decode data wrong crc32");
      std::size_t l = BE16(&in[0]);
      if (l < 7 || l > 8191) return FailDecode(in, "auth_sha1_v4 decode data wrong length");
      // Success without consuming anything leaves the partial packet in place, so the next call
      // can resume once more bytes are appended.
      if (in.size() < l) return {};
      if (Adler32(BSpan(in).first(l - 4)) != LE32(&in[l - 4])) return FailDecode(in, "auth_sha1_v4 decode data wrong adler32");
      std::size_t off = DataOffset(in, l, true);
      if (!off) return FailDecode(in, "auth_sha1_v4 decode data wrong length");
      out.insert(out.end(), in.begin() + std::ptrdiff_t(off), in.begin() + std::ptrdiff_t(l - 4));
      Drop(in, l);
    }
    return {};
  }
  errors::Result<BSpan> DecodePacket(BSpan b) override { return {b, {}}; }

  Error Encode(Bytes& out, BSpan b) override {
    return EncodeChunks(
        out, b, sent_, kChunk,
        [&](BSpan d) {
          PackAuthData(out, d);
          return Error{};
        },
        [&](BSpan d) { PackData(out, d); });
  }
  Error EncodePacket(Bytes& out, BSpan b) override {
    Append(out, b);
    return {};
  }

  std::unique_ptr<Protocol> ForStream(Bytes iv) override {
    auto p = std::make_unique<AuthSHA1V4>(base_, nullptr);
    p->auth_ = id_->Next();
    p->iv_ = std::move(iv);
    return p;
  }
  std::unique_ptr<Protocol> ForPacket() override { return nullptr; }

  static std::size_t RandLength(std::size_t n) {
    if (n > 1200) return 0;
    return std::size_t(n > 400 ? Uniform(0, 255) : Uniform(0, 511));
  }

  void PackData(Bytes& out, BSpan d) {
    std::size_t start = out.size();
    std::size_t r = RandLength(d.size());
    // 9 is 2 length, 2 CRC, 1 filler header and 4 Adler32 bytes; from r = 128 the filler header
    // takes 3, hence 11. A 100-byte payload with r = 50 gives l = 159.
    std::size_t l = d.size() + r + (r < 128 ? 9 : 11);
    PutBE16(out, std::uint32_t(l));
    PutLE16(out, CRC32(BSpan(out).subspan(start, 2)) & 0xFFFF);
    PackRandData(out, r, true);
    Append(out, d);
    PutLE32(out, Adler32(BSpan(out).subspan(start, l - 4)));
  }

 private:
  void PackAuthData(Bytes& out, BSpan d) {
    std::size_t start = out.size();
    std::size_t r = RandLength(d.size() + 12);
    // 29 is 2 length, 4 CRC, 1 filler header, 12 auth data and 10 HMAC bytes. The HMAC below spans
    // l - 10 bytes, so this sum must match what is really appended.
    std::size_t l = d.size() + r + (r < 128 ? 29 : 31);
    Bytes crcIn;
    PutBE16(crcIn, std::uint32_t(l));
    Append(crcIn, AsBytes("auth_sha1_v4"));
    Append(crcIn, base_.Key);
    PutBE16(out, std::uint32_t(l));
    PutLE32(out, CRC32(crcIn));
    PackRandData(out, r, true);
    PutAuthData(out, auth_);
    Append(out, d);
    Bytes key = iv_;
    Append(key, base_.Key);
    Bytes h = HmacSHA1(key, BSpan(out).subspan(start, l - 10));
    out.insert(out.end(), h.begin(), h.begin() + 10);
  }

  ProtocolBase base_;
  std::shared_ptr<AuthIdentity> id_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false;
};

// Each stream packet is authenticated under a key derived from userKey and a counter, packID_ when
// sending and recvID_ when receiving, so both ends must count packets alike. Stream and packet
// objects share user_ but have a null id_, so only the object from NewAuthAES128 can serve
// ForStream.
class AuthAES128 final : public Protocol {
 public:
  AuthAES128(ProtocolBase base, bool sha1, std::shared_ptr<AuthIdentity> id, std::shared_ptr<const UserData> user)
      : base_(std::move(base)), sha1_(sha1), id_(std::move(id)), user_(std::move(user)) {}

  Bytes Hmac(BSpan key, BSpan data) const { return sha1_ ? HmacSHA1(key, data) : HmacMD5(key, data); }
  const char* Salt() const { return sha1_ ? "auth_aes128_sha1" : "auth_aes128_md5"; }

  Error Decode(Bytes& out, Bytes& in) override {
    while (in.size() >= 5) {
      Bytes key = PacketMacKey(user_->userKey, recvID_);
      Bytes h = Hmac(key, BSpan(in).first(2));
      if (h[0] != in[2] || h[1] != in[3]) return FailDecode(in, "auth_aes128 decode data wrong mac");
      std::size_t l = LE16(&in[0]);
      if (l < 7 || l > 8191) return FailDecode(in, "auth_aes128 decode data wrong length");
      if (in.size() < l) return {};
      h = Hmac(key, BSpan(in).first(l - 4));
      if (!std::equal(h.begin(), h.begin() + 4, in.begin() + std::ptrdiff_t(l - 4)))
        return FailDecode(in, "auth_aes128 decode data wrong checksum");
      // The counter moves only after a whole packet has passed its checksum. A call that ran out
      // of input repeats the header check with the same key.
      ++recvID_;
      std::size_t off = DataOffset(in, l, false);
      if (!off) return FailDecode(in, "auth_aes128 decode data wrong length");
      out.insert(out.end(), in.begin() + std::ptrdiff_t(off), in.begin() + std::ptrdiff_t(l - 4));
      Drop(in, l);
    }
    return {};
  }

  // Checks with base_.Key, while EncodePacket signs with userKey and adds userID, so this is not
  // its inverse. The result is a view into b without the 4 checksum bytes.
  errors::Result<BSpan> DecodePacket(BSpan b) override {
    if (b.size() < 4) return Error::New("auth_aes128 decode data wrong length");
    Bytes h = Hmac(base_.Key, b.first(b.size() - 4));
    if (!std::equal(h.begin(), h.begin() + 4, b.end() - 4)) return Error::New("auth_aes128 decode data wrong checksum");
    return {b.first(b.size() - 4), {}};
  }

  Error Encode(Bytes& out, BSpan b) override {
    // PackData needs the size of the whole write, not of the chunk, because RandLength drops the
    // filler when the write is large.
    std::size_t full = b.size();
    return EncodeChunks(
        out, b, sent_, kChunk, [&](BSpan d) { return PackAuthData(out, d); },
        [&](BSpan d) { PackData(out, d, full); });
  }

  Error EncodePacket(Bytes& out, BSpan b) override {
    std::size_t start = out.size();
    Append(out, b);
    Append(out, user_->userID);
    Bytes h = Hmac(user_->userKey, BSpan(out).subspan(start));
    out.insert(out.end(), h.begin(), h.begin() + 4);
    return {};
  }

  std::unique_ptr<Protocol> ForStream(Bytes iv) override {
    auto p = std::make_unique<AuthAES128>(base_, sha1_, nullptr, user_);
    p->auth_ = id_->Next();
    p->iv_ = std::move(iv);
    return p;
  }
  std::unique_ptr<Protocol> ForPacket() override {
    return std::make_unique<AuthAES128>(base_, sha1_, nullptr, user_);
  }

  static std::size_t Trapezoid(int max, double d) {
    double u = UniformReal();
    // Inverts the cumulative function (1 - d)x + dx² of a linear density, so a uniform u becomes a
    // skewed one. With d = -0.3 small values are likelier: u = 0.5 turns into about 0.427. Near d
    // = 0 the division would fail, and u is already right.
    if (std::fabs(d) > 0.000001) u = (std::sqrt((1 - d) * (1 - d) + 4 * d * u) - (1 - d)) / (2 * d);
    return std::size_t(double(max) * u);
  }

  // The filler limit shrinks as n nears 1451, then starts again for larger chunks. n = 1000 gives
  // 0 to 450; n = 2000 gives rev = -549 and a limit of 911; from n = 2911 on it is 0 to 31.
  std::size_t RandLength(std::size_t n, std::size_t full) const {
    if (full >= std::size_t(32768 - base_.Overhead)) return 0;
    int rev = 1451 - int(n);
    if (rev == 0) return 0;
    if (rev < 0) return rev > -1460 ? Trapezoid(rev + 1460, -0.3) : std::size_t(Uniform(0, 31));
    if (n > 900) return std::size_t(Uniform(0, rev - 1));
    return Trapezoid(rev, -0.3);
  }

  void PackData(Bytes& out, BSpan d, std::size_t full) {
    std::size_t start = out.size();
    std::size_t r = RandLength(d.size(), full);
    Bytes key = PacketMacKey(user_->userKey, packID_++);
    std::size_t l = d.size() + r + (r < 128 ? 9 : 11);
    PutLE16(out, std::uint32_t(l));
    Bytes h = Hmac(key, BSpan(out).subspan(start, 2));
    out.insert(out.end(), h.begin(), h.begin() + 2);
    PackRandData(out, r, false);
    Append(out, d);
    h = Hmac(key, BSpan(out).subspan(start, l - 4));
    out.insert(out.end(), h.begin(), h.begin() + 4);
  }

 private:
  Error PackAuthData(Bytes& out, BSpan d) {
    if (d.empty()) return {};
    std::size_t start = out.size();
    std::size_t r = std::size_t(d.size() > 400 ? Uniform(0, 511) : Uniform(0, 1023));
    Bytes authKey = iv_;
    Append(authKey, base_.Key);
    out.push_back(std::uint8_t(Uniform(0, 255)));
    Bytes h = Hmac(authKey, BSpan(out).subspan(start, 1));
    out.insert(out.end(), h.begin(), h.begin() + 6);
    Append(out, user_->userID);
    // The total of 35 fixed bytes is 1 random, 6 HMAC, 20 for userID with the encrypted block, 4
    // HMAC and the final 4 HMAC. r is passed too, as the filler has no length header here.
    if (Error e = PutEncryptedData(out, auth_, user_->userKey, Salt(), std::uint16_t(d.size() + r + 35),
                                   std::uint16_t(r))) {
      // Removes the bytes already appended, so a failure leaves out as it was on entry.
      out.resize(start);
      return e;
    }
    h = Hmac(authKey, BSpan(out).subspan(start + 7));
    out.insert(out.end(), h.begin(), h.begin() + 4);
    AppendRandom(out, r);
    Append(out, d);
    h = Hmac(user_->userKey, BSpan(out).subspan(start));
    out.insert(out.end(), h.begin(), h.begin() + 4);
    return {};
  }

  ProtocolBase base_;
  bool sha1_;
  std::shared_ptr<AuthIdentity> id_;
  std::shared_ptr<const UserData> user_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false;
  std::uint32_t packID_ = 1, recvID_ = 1;
};

}  // namespace

ProtocolPtr NewAuthSHA1V4(ProtocolBase base) {
  return std::make_shared<AuthSHA1V4>(std::move(base), std::make_shared<AuthIdentity>());
}

ProtocolPtr NewAuthAES128(ProtocolBase base, bool sha1) {
  // Must come before the return statement, which moves base away.
  auto user = std::make_shared<const UserData>(
      MakeUserData(base, sha1 ? "auth_aes128_sha1" : "auth_aes128_md5", sha1 ? &SHA1Sum : &MD5Sum));
  return std::make_shared<AuthAES128>(std::move(base), sha1, std::make_shared<AuthIdentity>(), std::move(user));
}

}  // namespace ostrel::transport::ssr
