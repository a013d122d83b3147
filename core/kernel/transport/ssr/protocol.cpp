/*
 * Puts a framing protocol between plaintext and a lower connection, and holds the helpers the
 * authenticating protocols share. PickProtocol turns a name into a shared Protocol; StreamConn and
 * PacketConn ask it for a copy per connection and, if they get null, return the connection
 * unwrapped. A wrapper owns its copy: writes are encoded and sent at once, while stream reads
 * gather raw bytes in under_ until Decode can move whole packets into decoded_. Identities come
 * from AuthIdentity, whose counter sits behind a mutex because several connections may draw from
 * it.
 */
#include "core/kernel/transport/ssr/protocol.hpp"

#include <charconv>
#include <cstring>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/ssr/obfs.hpp"

namespace ostrel::transport::ssr {
namespace {

// Both copy functions give null, so StreamConn and PacketConn hand back the plain connection and
// no wrapper runs this class's Encode or Decode.
class OriginProtocol final : public Protocol {
 public:
  Error Decode(Bytes& out, Bytes& in) override {
    Append(out, in);
    in.clear();
    return {};
  }
  errors::Result<BSpan> DecodePacket(BSpan b) override { return {b, {}}; }
  Error Encode(Bytes& out, BSpan b) override {
    Append(out, b);
    return {};
  }
  Error EncodePacket(Bytes& out, BSpan b) override { return Encode(out, b); }
  std::unique_ptr<Protocol> ForStream(Bytes) override { return nullptr; }
  std::unique_ptr<Protocol> ForPacket() override { return nullptr; }
};

class ProtocolConn final : public net::ConnWrapper<ProtocolConn> {
 public:
  ProtocolConn(net::ConnPtr c, std::unique_ptr<Protocol> p) : ConnWrapper(std::move(c)), p_(std::move(p)) {}

  Task<IoResult> Write(std::span<const std::byte> p) override {
    Bytes out;
    if (Error e = p_->Encode(out, {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}))
      co_return IoResult{0, e};
    IoResult w = co_await conn_->Write(std::as_bytes(std::span(out)));
    if (w.err()) co_return IoResult{0, w.err()};
    // The count is in plaintext bytes, not in the framed length that went out, because the caller
    // advances through its own buffer by it.
    co_return IoResult{p.size(), {}};
  }

  // Loops until there is plaintext or an error. A packet that is still incomplete leaves decoded_
  // empty and causes another read, so zero bytes without an error come back only for an empty p.
  Task<IoResult> Read(std::span<std::byte> p) override {
    for (;;) {
      if (!decoded_.empty() || p.empty()) {
        // A packet larger than p is handed out over several calls: 25 decoded bytes read through a
        // 10-byte buffer come out as 10, 10 and 5.
        std::size_t n = std::min(p.size(), decoded_.size());
        std::memcpy(p.data(), decoded_.data(), n);
        decoded_.erase(decoded_.begin(), decoded_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return IoResult{n, {}};
      }
      if (failed_) co_return IoResult{0, failed_};
      // Straight into the undecoded bytes, without a second buffer.
      std::size_t have = under_.size();
      // Grows for the largest read, then shrinks to what arrived. With 100 bytes left over and
      // 1400 received, the size goes from 100 to 32868 and back to 1500. Without the shrink,
      // Decode would take the unused tail for input.
      under_.resize(have + kMaxObfsRead);
      IoResult r = co_await conn_->Read(std::as_writable_bytes(std::span(under_)).subspan(have));
      under_.resize(have + r.value());
      if (r.err()) co_return IoResult{0, r.err()};
      if (Error e = p_->Decode(decoded_, under_)) {
        // A forged or damaged packet ends the connection; what was checked
        // before it is still handed out.
        failed_ = e;
        under_.clear();
        conn_->Close();
      }
    }
  }

 private:
  std::unique_ptr<Protocol> p_;
  Bytes decoded_, under_;
  Error failed_;
};

class ProtocolPacketConn final : public net::PacketConnWrapper<ProtocolPacketConn> {
 public:
  ProtocolPacketConn(net::PacketConnPtr pc, std::unique_ptr<Protocol> p)
      : PacketConnWrapper(std::move(pc)), p_(std::move(p)) {}

  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    Bytes out;
    if (Error e = p_->EncodePacket(out, {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}))
      co_return IoResult{0, e};
    IoResult w = co_await conn_->WriteTo(std::as_bytes(std::span(out)), to);
    co_return IoResult{p.size(), w.err()};
  }

  // The encoded datagram is received in the caller's buffer, so p needs room for the framing as
  // well as the payload.
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    net::PacketReadResult r = co_await conn_->ReadFrom(p);
    if (r.err) co_return r;
    auto [plain, err] = p_->DecodePacket({reinterpret_cast<const std::uint8_t*>(p.data()), r.n});
    if (err) co_return net::PacketReadResult{r.n, r.addr, err};
    // The decoded view may lie inside p behind a header, so source and target can overlap; memcpy
    // would not allow that.
    std::memmove(p.data(), plain.data(), plain.size());
    co_return net::PacketReadResult{plain.size(), r.addr, {}};
  }

 private:
  std::unique_ptr<Protocol> p_;
};

}  // namespace

AuthData AuthIdentity::Next() {
  std::lock_guard lock(mu_);
  // Zero marks an identity that was not drawn yet. Past 0xFF000000 a new clientID and a new start
  // are drawn, long before the 32-bit counter could wrap: 0xFF000000 itself still gives
  // 0xFF000001, and the call after that renews.
  if (d_.connectionID == 0 || d_.connectionID > 0xFF000000u) {
    SecureRandom(d_.clientID);
    // A 24-bit random start plus the increment below puts the first ID between 1 and 0x1000000, so
    // it is never the zero that means unset.
    d_.connectionID = std::uint32_t(Rand64() >> 32) & 0xFFFFFF;
  }
  ++d_.connectionID;
  return d_;
}

void PutAuthData(Bytes& out, const AuthData& d) {
  PutLE32(out, UnixNow());
  Append(out, d.clientID);
  PutLE32(out, d.connectionID);
}

Error PutEncryptedData(Bytes& out, const AuthData& d, BSpan userKey, std::string_view salt, std::uint16_t a,
                       std::uint16_t b) {
  // PutAuthData gives 12 bytes and the two 16-bit values 4 more, exactly the one AES block that
  // Encrypt works on in place. Another field here would break that.
  Bytes block;
  PutAuthData(block, d);
  PutLE16(block, a);
  PutLE16(block, b);
  std::string text = convert::Base64Encode({reinterpret_cast<const char*>(userKey.data()), userKey.size()});
  text += salt;
  Bytes key = shadowsocks::Kdf(text, 16);
  // CBC of one block under a zero IV is the block cipher itself.
  shadowsocks::AESBlock aes(key);
  aes.Encrypt(block.data());
  Append(out, block);
  return {};
}

UserData MakeUserData(const ProtocolBase& base, std::string_view name, Bytes (*digest)(BSpan)) {
  UserData u;
  std::string_view param = base.Param;
  if (std::size_t colon = param.find(':'); colon != std::string_view::npos) {
    std::string_view id = param.substr(0, colon);
    std::string_view rest = param.substr(colon + 1);
    // Text after a second colon is ignored: "258:abc:x" gives the key text "abc" and the ID 258,
    // stored low byte first as 02 01 00 00.
    rest = rest.substr(0, rest.find(':'));
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    // The whole ID must be decimal digits that fit 32 bits. "12a" stops early and 4294967296 is
    // out of range, so both end in the warning and the fallback below.
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) {
      log::Warnln("Wrong protocol-param for %s, only digits are expected before ':'", std::string(name));
    } else {
      for (int i = 0; i < 4; ++i) u.userID[i] = std::uint8_t(v >> (8 * i));
      u.userKey = digest ? digest(AsBytes(rest)) : Bytes(rest.begin(), rest.end());
    }
  }
  // Reached without a colon, after a bad ID, or with an empty raw key such as "7:" and no digest.
  // The ID is then random even if one was parsed, so it never stays paired with the proxy's own
  // key.
  if (u.userKey.empty()) {
    u.userKey = base.Key;
    SecureRandom(u.userID);
  }
  return u;
}

Bytes PacketMacKey(BSpan userKey, std::uint32_t id) {
  Bytes k(userKey.begin(), userKey.end());
  PutLE32(k, id);
  return k;
}

Error FailDecode(Bytes& in, const char* msg) {
  in.clear();
  return Error::New(msg);
}

// Estimates the length of the SOCKS-style address at the head of the first write, then adds 0 to
// 31 random bytes. A host name of 11 characters gives 11 + 4 = 15, so 15 to 46 bytes are taken.
// The cap at b.size() is needed because EncodeChunks passes the result to first().
std::size_t GetDataLength(BSpan b) {
  std::size_t head = 30;
  if (b.size() >= 2) {
    switch (b[0] & 7) {
      case 1: head = 7; break;
      case 3: head = std::size_t(b[1]) + 4; break;
      case 4: head = 19; break;
      default: head = 30;
    }
  }
  return std::min(b.size(), head + std::size_t(Uniform(0, 31)));
}

net::ConnPtr StreamConn(Protocol& p, net::ConnPtr c, Bytes iv) {
  std::unique_ptr<Protocol> copy = p.ForStream(std::move(iv));
  if (!copy) return c;
  return std::make_shared<ProtocolConn>(std::move(c), std::move(copy));
}

net::PacketConnPtr PacketConn(Protocol& p, net::PacketConnPtr pc) {
  std::unique_ptr<Protocol> copy = p.ForPacket();
  if (!copy) return pc;
  return std::make_shared<ProtocolPacketConn>(std::move(pc), std::move(copy));
}

errors::Result<ProtocolPtr> PickProtocol(std::string_view name, ProtocolBase base) {
  struct ProtocolEntry {
    std::string_view name;
    int overhead;
  };
  static constexpr ProtocolEntry table[] = {{"origin", 0},          {"auth_sha1_v4", 7}, {"auth_aes128_md5", 9},
                                    {"auth_aes128_sha1", 9}, {"auth_chain_a", 4}, {"auth_chain_b", 4}};
  for (const ProtocolEntry& e : table) {
    if (e.name != name) continue;
    // Must come before base is moved into a constructor. A base overhead of 16 becomes 25 for
    // auth_aes128_md5.
    base.Overhead += e.overhead;
    if (name == "origin") return {std::make_shared<OriginProtocol>(), {}};
    if (name == "auth_sha1_v4") return {NewAuthSHA1V4(std::move(base)), {}};
    if (name == "auth_aes128_md5") return {NewAuthAES128(std::move(base), false), {}};
    if (name == "auth_aes128_sha1") return {NewAuthAES128(std::move(base), true), {}};
    // Just the two auth_chain names get this far. A name added to the table without its own branch
    // above would be built as auth_chain_a.
    return {NewAuthChain(std::move(base), name == "auth_chain_b"), {}};
  }
  return Error::New(Sprintf("protocol %s not supported", std::string(name)));
}

}  // namespace ostrel::transport::ssr
