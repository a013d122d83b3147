#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/kernel/adapter/outbound/ssr.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/transport/shadowsocks/conn.hpp"

namespace ostrel::outbound {
namespace {

using transport::ssr::Append;
using transport::ssr::BSpan;
using transport::ssr::Bytes;
using testing::ReadFrom;
using testing::RunTask;

// --- the server half, blocking, on its own thread ------------------------

struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back below.
    // Listening starts here in the constructor, so a client may connect before the server thread
    // reaches accept.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    // On Linux a receive timeout on a listening socket also bounds accept, so a client that never
    // connects makes Serve report a failure after ten seconds instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { ::close(fd); }
};

// The raw socket with bytes read ahead.
struct Wire {
  // Borrowed: Serve opens and closes the descriptor.
  int fd;
  Bytes buf;
  // Reads until at least n bytes are buffered. End of stream, an error and a timeout all give
  // false, and whatever had arrived stays in buf.
  bool Fill(std::size_t n) {
    while (buf.size() < n) {
      std::uint8_t b[65536];
      ssize_t k = ::recv(fd, b, sizeof b, 0);
      if (k <= 0) return false;
      buf.insert(buf.end(), b, b + k);
    }
    return true;
  }
  // One arrival (what is buffered, else one recv).
  Bytes Chunk() {
    if (buf.empty() && !Fill(1)) return {};
    return std::exchange(buf, {});
  }
  // Removes exactly n bytes from the front and leaves the rest for the next call. An empty result
  // means the stream ended before n bytes came, and nothing is consumed then.
  Bytes Take(std::size_t n) {
    if (!Fill(n)) return {};
    Bytes out(buf.begin(), buf.begin() + std::ptrdiff_t(n));
    buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(n));
    return out;
  }
  void Send(BSpan b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
};

// The caller must make sure that b holds at least from + n bytes.
Bytes Sub(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(from + n));
}

// The server's side of each obfuscation: Recv gives the next cipher bytes,
// Send wraps a reply.
class ObfsServer {
 public:
  ObfsServer(Wire& w, std::string kind, Bytes key) : w_(w), kind_(std::move(kind)), key_(std::move(key)) {}

  Bytes Recv() {
    if (kind_ == "plain" || !first_) return kind_.starts_with("tls") ? Records() : w_.Chunk();
    first_ = false;
    if (kind_.starts_with("http")) {
      Bytes all;
      for (;;) {
        Append(all, w_.Chunk());
        std::string s(all.begin(), all.end());
        auto end = s.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        EXPECT_TRUE(s.starts_with(kind_ == "http_post" ? "POST /" : "GET /")) << s;
        Bytes out;
        // The start of the cipher stream is percent-encoded in the request path. For "GET /%41%42"
        // the loop begins at the first '%', turns "41" into 0x41, moves on three characters, and
        // stops at the first character that is not '%'. Bytes after the blank line are the
        // unencoded remainder and must be appended after these.
        for (std::size_t i = s.find('/') + 1; s[i] == '%'; i += 3) out.push_back(std::uint8_t(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        out.insert(out.end(), all.begin() + std::ptrdiff_t(end + 4), all.end());
        return out;
      }
    }
    if (kind_ == "random_head") {
      Bytes block = w_.Chunk();
      EXPECT_GE(block.size(), 8u);
      // The last four bytes of the block hold the complement of the CRC32 of everything before
      // them, in little-endian order.
      std::uint32_t crc = ~transport::ssr::CRC32(BSpan(block).first(block.size() - 4));
      EXPECT_EQ(crc, transport::ssr::LE32(&block[block.size() - 4]));
      // The block carries no payload. An answer with arbitrary content goes out first, and the
      // next arrival is then taken as the start of the cipher stream.
      w_.Send(transport::ssr::AsBytes("any answer"));
      return w_.Chunk();
    }
    // tls1.2_ticket_auth: the ClientHello, checked, then our flight.
    Bytes hdr = w_.Take(5);
    Bytes hello = w_.Take(transport::ssr::BE16(&hdr[3]));
    // In a ClientHello the session id starts at 39: 4 bytes of handshake header, 2 of version, 32
    // of random and 1 length byte. It keys all later MACs of this handshake, so it has to be read
    // before any check.
    clientID_ = Sub(hello, 39, 32);
    Bytes rec = hdr;
    Append(rec, hello);
    // With the 5-byte record header in front, the 32-byte random starts at 11. Its first 22 bytes
    // are covered by a 10-byte MAC that fills the rest, at 33 to 42.
    EXPECT_EQ(Sub(rec, 33, 10), transport::ssr::TLSTicketHmac(key_, clientID_, BSpan(rec).subspan(11, 22)));
    Bytes flight(90);
    transport::ssr::SecureRandom(flight);
    // The order matters: the MAC at 33 has to be in place before the one at 80 is computed, since
    // that one covers the first 80 bytes. The flight is sent before the client's next bytes are
    // read, so a client that waits for it is not left stuck.
    Bytes h = transport::ssr::TLSTicketHmac(key_, clientID_, BSpan(flight).subspan(11, 22));
    std::copy(h.begin(), h.end(), flight.begin() + 33);
    h = transport::ssr::TLSTicketHmac(key_, clientID_, BSpan(flight).first(80));
    std::copy(h.begin(), h.end(), flight.begin() + 80);
    w_.Send(flight);
    // A 6-byte ChangeCipherSpec record, then 37 bytes whose last 10 are a MAC over the preceding
    // 33. Application records follow directly.
    Bytes ccs = w_.Take(43);
    EXPECT_EQ(Sub(ccs, 0, 6), (Bytes{0x14, 3, 3, 0, 1, 1}));
    EXPECT_EQ(Sub(ccs, 33, 10), transport::ssr::TLSTicketHmac(key_, clientID_, BSpan(ccs).first(33)));
    return Records();
  }

  void Send(BSpan b) {
    Bytes out;
    // The response head is sent once, ahead of the first reply; later replies go out bare.
    if (kind_.starts_with("http") && !sentHead_) Append(out, transport::ssr::AsBytes("HTTP/1.1 200 OK\r\nServer: t\r\n\r\n"));
    sentHead_ = true;
    if (kind_.starts_with("tls")) {
      out.insert(out.end(), {0x17, 3, 3});
      transport::ssr::PutBE16(out, std::uint32_t(b.size()));
    }
    Append(out, b);
    w_.Send(out);
  }

 private:
  // Unwraps one application data record, whose 16-bit big-endian length sits in bytes 3 and 4 of
  // the header.
  Bytes Records() {
    Bytes h = w_.Take(5);
    if (h.empty()) return {};
    EXPECT_EQ(Sub(h, 0, 3), (Bytes{0x17, 3, 3}));
    return w_.Take(transport::ssr::BE16(&h[3]));
  }

  Wire& w_;
  std::string kind_;
  Bytes key_, clientID_;
  bool first_ = true, sentHead_ = false;
};


// The server's view of the client's chain state.
struct ChainSide {
  // The MAC of the previous packet in this direction. Bytes 14 and 15 mask the next packet's
  // length, and the whole value seeds the generator that sizes its filler, so a lost or reordered
  // packet breaks all that follow.
  Bytes hash = Bytes(16);
  transport::ssr::XorShift128Plus rng;
  // Appended to the user key as four little-endian bytes to form each packet's MAC key, then
  // incremented.
  std::uint32_t id = 1;
};

// The server's side of each protocol over the deciphered stream.
class ProtocolServer {
 public:
  ProtocolServer(std::string name, Bytes key, std::string param, Bytes userKey)
      : name_(std::move(name)), key_(std::move(key)), userKey_(std::move(userKey)) {
    // The non-chain protocols reuse the client's own codec: one stream decodes what the client
    // sends after its header, and another encodes the replies. The chain protocols are
    // reimplemented here instead, so their framing is checked independently.
    mirror_ = transport::ssr::PickProtocol(name_, {key_, overhead_, param}).value();
    decoder_ = mirror_->ForStream({});
    encoder_ = mirror_->ForStream({});
    if (encoder_) {
      // A stream's first Encode emits the client's auth header. Encoding one throwaway byte gets
      // it out of the way, so Reply produces ordinary packets only.
      Bytes skip;
      (void)encoder_->Encode(skip, Bytes{1});  // spends the header
    }
    // Only auth_chain_b chooses filler from size lists, which depend on the main key and not on
    // the user key.
    if (name_ == "auth_chain_b") SizeTables();
  }
  int overhead_ = 0;

  // Takes cipher-plaintext bytes; returns the client's payload decoded so far.
  Bytes Feed(BSpan b, BSpan iv) {
    Append(in_, b);
    if (name_ == "origin") return std::exchange(in_, {});
    if (!authed_) {
      if (!ParseAuth(iv)) return {};
      authed_ = true;
    }
    Bytes out;
    if (name_.starts_with("auth_chain")) ChainDecode(out);
    else EXPECT_FALSE(decoder_->Decode(out, in_));
    return out;
  }

  Bytes Reply(BSpan d) {
    Bytes out;
    if (name_ == "origin") return Bytes(d.begin(), d.end());
    if (!name_.starts_with("auth_chain")) {
      (void)encoder_->Encode(out, d);
      return out;
    }
    // The first chain packet from the server starts with two extra bytes, which the client has to
    // drop before it hands out the payload. They count towards the length, so "world hello" gives
    // 13 and not 11.
    Bytes data = send_.id == 1 ? Bytes{0xAA, 0xBB} : Bytes{};
    Append(data, d);
    Bytes enc(data.size());
    enc_->XOR(enc.data(), data.data(), data.size());
    Bytes key = userKey_;
    transport::ssr::PutLE32(key, send_.id++);
    // The length is masked with the previous MAC, so it has to be written before send_.hash is
    // replaced below.
    transport::ssr::PutLE16(out, std::uint32_t(data.size() ^ transport::ssr::LE16(&send_.hash[14])));
    std::size_t r = RandLen(data.size(), send_);
    // The cipher text sits at a pseudo-random offset inside the filler: p filler bytes before it
    // and r - p after. This draw has to follow those in RandLen, because the client makes them in
    // the same order.
    std::size_t p = data.empty() || !r ? 0 : std::size_t(send_.rng.Next() % 8589934609ull % r);
    transport::ssr::AppendRandom(out, p);
    Append(out, enc);
    transport::ssr::AppendRandom(out, r - p);
    // The new MAC covers length, filler and cipher text. Only its first two bytes are sent, while
    // all of it becomes the state for the next packet.
    send_.hash = transport::ssr::HmacMD5(key, out);
    out.insert(out.end(), send_.hash.begin(), send_.hash.begin() + 2);
    return out;
  }

  const Bytes& Pending() const { return in_; }

 private:
  // Checks and removes the client's auth header. Returns false, with in_ untouched, while the
  // header is incomplete. The header MACs are keyed by the client's IV followed by the main key;
  // with the "none" cipher the IV is empty, so the main key alone remains.
  bool ParseAuth(BSpan iv) {
    Bytes authKey(iv.begin(), iv.end());
    Append(authKey, key_);
    if (name_ == "auth_sha1_v4") {
      if (in_.size() < 2) return false;
      std::size_t l = transport::ssr::BE16(&in_[0]);
      if (in_.size() < l) return false;
      EXPECT_EQ(Sub(in_, l - 10, 10), Sub(transport::ssr::HmacSHA1(authKey, BSpan(in_).first(l - 10)), 0, 10));
      // The filler size at byte 6 counts from that byte on; 0xFF there means that the real size is
      // in the next two bytes. With a value of 5 the payload starts at 6 + 5 + 12 = 23 and runs up
      // to the 10-byte MAC at the end.
      std::size_t off = 6 + (in_[6] == 0xFF ? transport::ssr::BE16(&in_[7]) : in_[6]) + 12;
      Bytes d = Sub(in_, off, l - 10 - off);
      in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(l));
      return PassFirst(d.size(), d);
    }
    if (name_.starts_with("auth_aes128")) {
      if (in_.size() < 31) return false;
      auto hmac = [&](BSpan k, BSpan m) { return name_ == "auth_aes128_sha1" ? transport::ssr::HmacSHA1(k, m) : transport::ssr::HmacMD5(k, m); };
      EXPECT_EQ(Sub(in_, 1, 6), Sub(hmac(authKey, BSpan(in_).first(1)), 0, 6));
      Bytes block = Sub(in_, 11, 16);
      std::string salt = name_;
      Bytes aesKey = transport::shadowsocks::Kdf(convert::Base64Encode(std::string(userKey_.begin(), userKey_.end())) + salt, 16);
      transport::shadowsocks::AESBlock(aesKey).Decrypt(block.data());
      // The decrypted block gives the total packet length l and the filler length r. With l = 100
      // and r = 20 the payload starts at 31 + 20 = 51 and has 100 - 35 - 20 = 45 bytes, leaving
      // the last four for a MAC keyed by the user key alone.
      std::size_t l = transport::ssr::LE16(&block[12]), r = transport::ssr::LE16(&block[14]);
      if (in_.size() < l) return false;
      EXPECT_EQ(Sub(in_, 27, 4), Sub(hmac(authKey, BSpan(in_).subspan(7, 20)), 0, 4));
      EXPECT_EQ(Sub(in_, l - 4, 4), Sub(hmac(userKey_, BSpan(in_).first(l - 4)), 0, 4));
      Bytes d = Sub(in_, 31 + r, l - 35 - r);
      in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(l));
      return PassFirst(d.size(), d);
    }
    // auth_chain
    if (in_.size() < 36) return false;
    // The two MACs in the 36-byte header start the two hash chains: the first seeds the client's
    // direction, the second the server's.
    recv_.hash = transport::ssr::HmacMD5(authKey, BSpan(in_).first(4));
    EXPECT_EQ(Sub(in_, 4, 8), Sub(recv_.hash, 0, 8));
    send_.hash = transport::ssr::HmacMD5(userKey_, BSpan(in_).subspan(12, 20));
    EXPECT_EQ(Sub(in_, 32, 4), Sub(send_.hash, 0, 4));
    Bytes rc4Key = transport::shadowsocks::Kdf(B64(userKey_) + B64(recv_.hash), 16);
    // Both directions use the same RC4 key but need separate instances, since each keeps its own
    // position in the key stream.
    dec_ = transport::ssr::NewRC4(rc4Key);
    enc_ = transport::ssr::NewRC4(rc4Key);
    in_.erase(in_.begin(), in_.begin() + 36);
    return true;
  }

  // The first packet's payload goes out first, ahead of what follows.
  bool PassFirst(std::size_t, Bytes d = {}) {
    first_ = std::move(d);
    return true;
  }

  static std::string B64(BSpan b) { return convert::Base64Encode(std::string(b.begin(), b.end())); }

  // Rebuilds auth_chain_b's two lists of packet sizes, with 4 to 11 and 8 to 23 entries. The draws
  // have to come in the client's order. The chained remainders favour small sizes: 2100 becomes
  // 60, and so does 1500. RandLen's binary search needs the lists sorted.
  void SizeTables() {
    transport::ssr::XorShift128Plus g;
    g.InitFromBin(key_);
    for (auto* v : {&sizes_, &sizes2_}) {
      std::uint64_t count = g.Next() % (v == &sizes_ ? 8 : 16) + (v == &sizes_ ? 4 : 8);
      for (std::uint64_t i = 0; i < count; ++i) v->push_back(g.Next() % 2340 % 2040 % 1440);
      std::sort(v->begin(), v->end());
    }
  }

  // Gives the filler length for an n-byte payload, advancing s.rng exactly as the client does.
  // Larger payloads get less filler. The limits differ: at n = 1440 auth_chain_a still draws,
  // while auth_chain_b already returns zero.
  std::size_t RandLen(std::size_t n, ChainSide& s) {
    auto tail = [&] {
      if (n > 1300) return std::size_t(s.rng.Next() % 31);
      if (n > 900) return std::size_t(s.rng.Next() % 127);
      if (n > 400) return std::size_t(s.rng.Next() % 521);
      return std::size_t(s.rng.Next() % 1021);
    };
    if (name_ == "auth_chain_a") {
      if (n > 1440) return 0;
      s.rng.InitFromBinAndLength(s.hash, n);
      return tail();
    }
    if (n >= 1440) return 0;
    s.rng.InitFromBinAndLength(s.hash, n);
    std::size_t ov = std::size_t(overhead_) + 4;
    for (auto* v : {&sizes_, &sizes2_}) {
      // Pads the packet up to a listed size. With sizes {100, 300, 700, 1200} and n + ov = 250,
      // pos is 1; a draw of 1 selects 700 and gives 450 filler bytes, while a draw of 3 runs off
      // the list and moves on to the second one.
      std::size_t pos = std::size_t(std::lower_bound(v->begin(), v->end(), n + ov) - v->begin());
      std::size_t fin = pos + s.rng.Next() % v->size();
      if (fin < v->size()) return (*v)[fin] - n - ov;
      // Past the end of the second list, every draw but the largest possible one means no filler;
      // that last one falls through to the general ranges.
      if (v == &sizes2_ && fin < pos + v->size() - 1) return 0;
    }
    return tail();
  }

  void ChainDecode(Bytes& out) {
    while (in_.size() >= 4) {
      std::size_t n = (transport::ssr::LE16(&in_[0]) ^ transport::ssr::LE16(&recv_.hash[14])) & 0xFFFF;
      // Works on a copy, so recv_ stays as it was if the packet turns out to be incomplete and the
      // lengths must be derived again.
      ChainSide probe = recv_;
      std::size_t r = RandLen(n, probe);
      if (in_.size() < n + r + 4) return;
      recv_.rng = probe.rng;
      Bytes key = userKey_;
      transport::ssr::PutLE32(key, recv_.id++);
      Bytes h = transport::ssr::HmacMD5(key, BSpan(in_).first(n + r + 2));
      EXPECT_EQ(Sub(in_, n + r + 2, 2), Sub(h, 0, 2));
      recv_.hash = h;
      // With n = 5, r = 10 and a draw of 3, the cipher text is at 5 to 9, the check bytes are at
      // 17 and 18, and 19 bytes are consumed. The draw continues from the generator state that
      // RandLen left, copied from probe above.
      std::size_t at = 2 + (n && r ? std::size_t(recv_.rng.Next() % 8589934609ull % r) : 0);
      Bytes plain(n);
      dec_->XOR(plain.data(), in_.data() + at, n);
      Append(out, plain);
      in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(n + r + 4));
    }
  }

 public:
  // Serve has to call this after each Feed and put the result ahead of Feed's, or the first
  // payload would be lost or out of order. It empties the store, so nothing is delivered twice.
  Bytes TakeFirst() { return std::exchange(first_, {}); }

 private:
  std::string name_;
  Bytes key_, userKey_, in_, first_;
  bool authed_ = false;
  transport::ssr::ProtocolPtr mirror_;
  std::unique_ptr<transport::ssr::Protocol> decoder_, encoder_;
  ChainSide recv_, send_;
  // Null until ParseAuth has accepted a chain header, so a chain reply cannot come earlier.
  transport::shadowsocks::KeyStreamPtr enc_, dec_;
  std::vector<std::size_t> sizes_, sizes2_;
};

// param is empty or has the form "id:key".
struct Case {
  std::string cipher, obfs, protocol, param;
};

// Serves one connection: checks the client's request and payload, answers.
void Serve(Listener& ln, const Case& c, const std::string& password, std::string want, std::string reply,
           std::string* failure) {
  int fd = ::accept(ln.fd, nullptr, nullptr);
  if (fd < 0) return void(*failure = "no connection");
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Wire w{fd, {}};
  std::string name = c.cipher == "none" ? "dummy" : c.cipher;
  auto m = transport::shadowsocks::PickCipher(name, {}, password).value();
  Bytes key = name == "dummy" ? transport::shadowsocks::Kdf(password, 16) : m->Key();
  ObfsServer obfs(w, c.obfs, key);
  auto picked = transport::ssr::PickObfs(c.obfs, {}).value();
  Bytes userKey = key;
  if (auto colon = c.param.find(':'); colon != std::string::npos) {
    BSpan k = transport::ssr::AsBytes(std::string_view(c.param).substr(colon + 1));
    // The text after the colon becomes the user key: its MD5 or SHA-1 digest for the matching
    // auth_aes128 variant, the raw bytes otherwise. So "123:secret" gives the SHA-1 of "secret",
    // and "7:k" gives the single byte 'k'. Without a colon the main key serves as user key.
    userKey = c.protocol == "auth_aes128_md5" ? transport::ssr::MD5Sum(k) : c.protocol == "auth_aes128_sha1" ? transport::ssr::SHA1Sum(k) : Bytes(k.begin(), k.end());
  }
  ProtocolServer proto(c.protocol, key, c.param, userKey);
  proto.overhead_ = picked.overhead;
  // The cipher: the client's IV first.
  Bytes cipherIn, iv;
  transport::shadowsocks::KeyStreamPtr dec;
  std::string got;
  while (got.size() < want.size()) {
    Bytes chunk = obfs.Recv();
    if (chunk.empty()) break;
    if (m->Kind() == transport::shadowsocks::Family::Stream) {
      Append(cipherIn, chunk);
      if (!dec) {
        // The IV may arrive in pieces, so cipher bytes pile up until it is complete. What follows
        // it is decrypted in the same pass.
        if (cipherIn.size() < m->SaltSize()) continue;
        iv = Sub(cipherIn, 0, m->SaltSize());
        dec = m->SessionStream(iv, true);
        cipherIn.erase(cipherIn.begin(), cipherIn.begin() + std::ptrdiff_t(iv.size()));
      }
      chunk = std::exchange(cipherIn, {});
      dec->XOR(chunk.data(), chunk.data(), chunk.size());
    }
    Bytes plain = proto.Feed(chunk, iv);
    Bytes first = proto.TakeFirst();
    got.append(first.begin(), first.end());
    got.append(plain.begin(), plain.end());
  }
  if (got != want) *failure = "server got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size());
  Bytes out = proto.Reply(transport::ssr::AsBytes(reply));
  if (m->Kind() == transport::shadowsocks::Family::Stream) {
    Bytes siv(m->SaltSize());
    transport::ssr::SecureRandom(siv);
    auto enc = m->SessionStream(siv, false);
    enc->XOR(out.data(), out.data(), out.size());
    // The IV goes in front only after encryption, because the client needs it in the clear to
    // start its own key stream.
    out.insert(out.begin(), siv.begin(), siv.end());
  }
  obfs.Send(out);
  ::shutdown(fd, SHUT_WR);
  // After the half-close, the socket is drained until the client closes. Closing with unread bytes
  // would make TCP send a reset, which could destroy a reply still on its way.
  Bytes rest;
  while (!(rest = w.Chunk()).empty()) {}
  ::close(fd);
}

std::shared_ptr<ShadowSocksR> MakeSsr(const Case& c, int port, const std::string& password = "pw") {
  ShadowSocksROption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = password;
  o.Cipher = c.cipher;
  o.Obfs = c.obfs;
  o.Protocol = c.protocol;
  o.ProtocolParam = c.param;
  auto [p, err] = NewShadowSocksR(o);
  EXPECT_FALSE(err) << err.Text();
  return p;
}

// The payload is taken by value so that the coroutine frame owns the bytes the span points to
// while the write is suspended.
Task<testing::FetchResult> Exchange(std::shared_ptr<ShadowSocksR> p, std::string payload, std::size_t want) {
  constant::DialResult d = co_await p->DialContext(Context::Background(), testing::Dest("example.com:80"));
  if (d.err()) co_return testing::FetchResult{{}, d.err()};
  IoResult w = co_await d.value()->Write(std::as_bytes(std::span(payload)));
  if (w.err()) co_return testing::FetchResult{{}, w.err()};
  testing::ReadOut r = co_await testing::ReadN(d.value(), want);
  // Lets Serve's drain loop see the end of the stream, so that the server thread can be joined.
  d.value()->Close();
  co_return testing::FetchResult{r.data, r.err};
}

TEST(SSROutbound, EveryObfsAndProtocol) {
  const std::vector<std::string> obfses = {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth",
                                           "tls1.2_ticket_fastauth"};
  const std::vector<Case> protocols = {{"aes-128-cfb", "", "origin", ""},
                                       {"chacha20-ietf", "", "auth_sha1_v4", ""},
                                       {"rc4-md5", "", "auth_aes128_md5", ""},
                                       {"aes-256-ctr", "", "auth_aes128_sha1", "123:secret"},
                                       {"none", "", "auth_chain_a", ""},
                                       {"aes-128-ctr", "", "auth_chain_b", "7:k"},
                                       {"none", "", "auth_aes128_md5", "9:x"}};
  std::string big(20000, 'x');
  // The pattern repeats every 23 bytes, so dropped, repeated or swapped pieces are likely to show
  // up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  for (const std::string& obfs : obfses) {
    for (Case c : protocols) {
      c.obfs = obfs;
      SCOPED_TRACE(c.cipher + " " + obfs + " " + c.protocol);
      for (const std::string& payload : {std::string("hello"), big}) {
        Listener ln;
        // The server first sees the target address: type 3, length 11, the name, then port 0x0050,
        // which is 80. The explicit size of 15 keeps the zero byte from ending the string, and the
        // split literal stops \x0b from absorbing the 'e' as another hex digit.
        std::string want = std::string("\x03\x0b" "example.com\x00\x50", 15) + payload;
        std::string reply = "world " + payload.substr(0, 1000), failure;
        std::thread t(Serve, std::ref(ln), c, "pw", want, reply, &failure);
        auto r = RunTask(Exchange(MakeSsr(c, ln.port), payload, reply.size()));
        t.join();
        EXPECT_EQ(failure, "");
        EXPECT_FALSE(r.err()) << r.err().Text();
        EXPECT_EQ(r.value(), reply);
      }
    }
  }
}

TEST(SSROutbound, OptionErrors) {
  struct Case {
    std::string cipher, obfs, protocol, err;
  };
  // An empty err means that construction has to succeed. Cipher names match in any case, and
  // "DUMMY" is refused even though the servers here use that cipher for "none". No connection is
  // made, so port 1 is only there to appear in the messages.
  const Case cases[] = {
      {"none", "plain", "origin", ""},
      {"AES-256-CFB", "plain", "origin", ""},
      {"DUMMY", "plain", "origin", "DUMMY is not none or a supported stream cipher in ssr"},
      {"aes-128-gcm", "plain", "origin", "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {"rot13", "plain", "origin", "ssr 127.0.0.1:1 cipher: rot13 initialize error: cipher not supported"},
      {"none", "tls", "origin", "ssr 127.0.0.1:1 initialize obfs error: Obfs tls not supported"},
      {"none", "plain", "auth_md5", "ssr 127.0.0.1:1 initialize protocol error: protocol auth_md5 not supported"},
  };
  for (const Case& c : cases) {
    ShadowSocksROption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = 1;
    o.Password = "pw";
    o.Cipher = c.cipher;
    o.Obfs = c.obfs;
    o.Protocol = c.protocol;
    auto [p, err] = NewShadowSocksR(o);
    EXPECT_EQ(err.Text(), c.err) << c.cipher;
    if (!err) {
      EXPECT_EQ(p->Type(), constant::AdapterType::ShadowsocksR);
    }
  }
}

// --- UDP -----------------------------------------------------------------

struct UdpServer {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  UdpServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpServer() { ::close(fd); }
};

// Answers one datagram: checks its plaintext, replies from `from` (a SOCKS
// address) with the payload reversed.
void ServeUdp(UdpServer& s, const Case& c, Bytes want, Bytes from, std::string* failure) {
  std::uint8_t b[65536];
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  ssize_t n = ::recvfrom(s.fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&peer), &pl);
  if (n <= 0) return void(*failure = "no datagram");
  std::string name = c.cipher == "none" ? "dummy" : c.cipher;
  auto m = transport::shadowsocks::PickCipher(name, {}, "pw").value();
  Bytes key = name == "dummy" ? transport::shadowsocks::Kdf("pw", 16) : m->Key();
  auto opened = transport::shadowsocks::Unpack(*m, std::span(b, std::size_t(n)));
  if (opened.err()) return void(*failure = opened.err().Text());
  Bytes pkt(opened.value().begin(), opened.value().end());
  Bytes plain, reply;
  Bytes payload(want.end() - 5, want.end());
  std::reverse(payload.begin(), payload.end());
  Bytes answer = from;
  Append(answer, payload);
  if (c.protocol == "auth_aes128_md5") {
    plain = Sub(pkt, 0, pkt.size() - 8);  // userID and MAC follow
    EXPECT_EQ(Sub(pkt, pkt.size() - 4, 4), Sub(transport::ssr::HmacMD5(key, BSpan(pkt).first(pkt.size() - 4)), 0, 4));
    // The reply carries only the four-byte MAC; unlike the client's packet, it has no user id.
    reply = answer;
    Append(reply, Sub(transport::ssr::HmacMD5(key, answer), 0, 4));
  } else if (c.protocol == "auth_chain_a") {
    // Three bytes near the end of the packet determine everything else: their MAC seeds the filler
    // length, 0 to 126, and completes the RC4 key. So the tail has to be read before the cipher
    // text can be located.
    Bytes mac = transport::ssr::HmacMD5(key, BSpan(pkt).subspan(pkt.size() - 8, 3));
    transport::ssr::XorShift128Plus g;
    g.InitFromBin(mac);
    std::size_t r = g.Next() % 127;
    std::string b64 = convert::Base64Encode(std::string(key.begin(), key.end())) +
                      convert::Base64Encode(std::string(mac.begin(), mac.end()));
    plain = Sub(pkt, 0, pkt.size() - r - 8);
    transport::ssr::NewRC4(transport::shadowsocks::Kdf(b64, 16))->XOR(plain.data(), plain.data(), plain.size());
    // Our answer: cipher text, filler, 7 bytes whose MAC keys it, check byte.
    Bytes seven(7);
    transport::ssr::SecureRandom(seven);
    Bytes m2 = transport::ssr::HmacMD5(key, seven);
    g.InitFromBin(m2);
    std::size_t r2 = g.Next() % 127;
    b64 = convert::Base64Encode(std::string(key.begin(), key.end())) +
          convert::Base64Encode(std::string(m2.begin(), m2.end()));
    reply = answer;
    transport::ssr::NewRC4(transport::shadowsocks::Kdf(b64, 16))->XOR(reply.data(), reply.data(), reply.size());
    transport::ssr::AppendRandom(reply, r2);
    Append(reply, seven);
    // The check byte is the first byte of a MAC over everything before it, so it has to be added
    // last. A 12-byte answer with 20 filler bytes makes a datagram of 12 + 20 + 7 + 1 = 40 bytes.
    reply.push_back(transport::ssr::HmacMD5(key, reply)[0]);
  } else {
    // With origin and auth_sha1_v4, datagrams carry no protocol wrapping, only the cipher.
    plain = pkt;
    reply = answer;
  }
  if (plain != want) *failure = "server got another datagram";
  Bytes out(reply.size() + transport::shadowsocks::PacketOverhead(*m));
  std::size_t k = transport::shadowsocks::Pack(*m, reply, out).value();
  ::sendto(s.fd, out.data(), k, 0, reinterpret_cast<sockaddr*>(&peer), pl);
}

TEST(SSROutbound, Datagrams) {
  const Case cases[] = {{"aes-128-cfb", "plain", "origin", ""},
                        {"chacha20-ietf", "plain", "auth_sha1_v4", ""},
                        {"rc4-md5", "tls1.2_ticket_auth", "auth_aes128_md5", ""},
                        {"none", "plain", "auth_chain_a", ""}};
  const Bytes ipFrom{1, 1, 2, 3, 4, 0, 53}, domainFrom{3, 1, 'a', 0, 53};
  for (const Case& c : cases) {
    for (const Bytes& from : {ipFrom, domainFrom}) {
      SCOPED_TRACE(c.cipher + " " + c.protocol);
      UdpServer s;
      std::string failure;
      Bytes want{1, 1, 2, 3, 4, 0, 53, 'q', 'u', 'e', 'r', 'y'};
      std::thread t(ServeUdp, std::ref(s), c, want, from, &failure);
      auto m = testing::Dest("1.2.3.4:53", true);
      ShadowSocksROption o;
      o.Name = "s", o.Server = "127.0.0.1", o.Port = s.port, o.Password = "pw", o.UDP = true;
      o.Cipher = c.cipher, o.Obfs = c.obfs, o.Protocol = c.protocol;
      auto p = NewShadowSocksR(o).value();
      auto l = RunTask(p->ListenPacketContext(Context::Background(), m));
      ASSERT_FALSE(l.err()) << l.err().Text();
      IoResult w = RunTask(l.value()->WriteTo(std::as_bytes(std::span("query", 5)), *m->UDPAddr()));
      EXPECT_FALSE(w.err());
      std::byte b[2048];
      net::PacketReadResult r = RunTask(ReadFrom(l.value(), b));
      t.join();
      EXPECT_EQ(failure, "");
      if (from == domainFrom) {
        // A reply must name its source by IP address; one with a domain is reported as an error
        // instead of being delivered.
        EXPECT_EQ(r.err.Text(), "parse addr error");
      } else {
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), "yreuq");
        EXPECT_EQ(r.addr.Port(), 53);
      }
      l.value()->Close();
    }
  }
}

}  // namespace
}  // namespace ostrel::outbound
