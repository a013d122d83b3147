// The steps ShadowTLS v3 and Restls share to hide a proxy stream behind a
// real TLS handshake: whole TLS records, the hello signed in its session
// id, the server's records masked and tagged with chained HMACs, and the
// handshake run through a TLS client the caller gives. Restls' record body
// is here too, since the ShadowTLS server serves Restls clients.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace ostrel::transport::tlsmask {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kMaxPayload = 16384;
// Records up to the TLS 1.2 ciphertext limit are taken.
inline constexpr std::size_t kMaxRecord = kMaxPayload + 2048;
inline constexpr std::size_t kTagV3 = 4;
inline constexpr std::size_t kSessionIdSize = 32;
// In a ClientHello handshake message: the session id length byte and the id.
inline constexpr std::size_t kSessionIdLenOffset = 38;
inline constexpr std::size_t kSessionIdOffset = 39;

inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;

// Running HMAC-SHA1; copies carry the state.
class Hmac {
 public:
  explicit Hmac(std::string_view key);
  Hmac(const Hmac& o);
  Hmac& operator=(const Hmac& o);
  ~Hmac();
  void Update(ByteView data);
  void Update(std::string_view data);
  // The digest of everything so far; the state goes on.
  std::array<std::uint8_t, 20> Sum() const;

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// Reads whole TLS records off a connection.
class RecordReader {
 public:
  explicit RecordReader(net::ConnPtr c) : c_(std::move(c)) {}
  // The next record, header included; valid until the next call.
  Task<errors::Result<std::span<std::uint8_t>>> Next();
  // Bytes to parse before the connection's own.
  void Prepend(std::span<const std::byte> data);
  ByteView Buffered() const { return ByteView(buf_).subspan(start_, end_ - start_); }
  const net::ConnPtr& Conn() const { return c_; }

 private:
  net::ConnPtr c_;
  Bytes buf_;
  std::size_t start_ = 0, end_ = 0;
};

// Writes all of b or fails.
Task<Error> WriteAll(net::Conn& c, ByteView b);

// A record header for a payload of n bytes.
std::array<std::uint8_t, kHeaderSize> RecordHeader(std::uint8_t type, std::size_t n);

// v3: fills the session id of a ClientHello handshake message (type byte
// first) with 28 random bytes and the 4-byte tag.
Error SignClientHello(std::span<std::uint8_t> hello, std::string_view password);
// v3: whether a ClientHello record (header included) carries the tag.
bool VerifyClientHello(ByteView record, std::string_view password);

struct ServerHelloInfo {
  std::array<std::uint8_t, 32> random{};
  bool tls13 = false;
  bool retryRequest = false;
};
// The random and the chosen version of a ServerHello record.
errors::Result<ServerHelloInfo> ParseServerHello(ByteView record);

// v3: the key the handshake records are masked with.
std::array<std::uint8_t, 32> MaskKey(std::string_view password, const std::array<std::uint8_t, 32>& serverRandom);
void Mask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 32>& key);
// v3: the three chains keyed by the password, after the server random
// (handshake records), then "C" (client data) or "S" (server data).
Hmac HandshakeChain(std::string_view password, const std::array<std::uint8_t, 32>& serverRandom);
Hmac DataChain(std::string_view password, const std::array<std::uint8_t, 32>& serverRandom, char dir);
// Moves the chain over data and tells whether the tag is its digest's start;
// a mismatch leaves the chain as it was.
bool CheckTag(Hmac& chain, ByteView tag, ByteView data);
// Moves the chain over data and gives its digest's start.
void NextTag(Hmac& chain, ByteView data, std::span<std::uint8_t> tag);

// v3 and Restls: the server's records that are masked and tagged: the
// encrypted ones, application data and, after its ChangeCipherSpec, a TLS
// 1.2 server's Finished.
inline bool Protected(std::uint8_t type, bool afterChangeCipherSpec) {
  return type == kApplicationData || (type == kHandshake && afterChangeCipherSpec);
}

// The next data record's body (after its tag) on a v3 or Restls stream:
// the one the read chain tags. The real server's records masked before the
// switch (the handshake chain's) are skipped; an alert ends the stream
// (EOF); anything else fails with failure.
Task<errors::Result<ByteView>> NextTaggedBody(RecordReader& reader, Hmac& handshake, Hmac& read, const Error& failure);

// Delivers payload bytes one record at a time.
class RecordReadBase {
 protected:
  std::size_t Deliver(std::span<std::byte> p);
  bool Empty() const { return pos_ == out_.size(); }
  void Set(ByteView b) {
    out_.assign(b.begin(), b.end());
    pos_ = 0;
  }
  Bytes out_;
  std::size_t pos_ = 0;
};

inline std::span<const std::uint8_t> AsU8(std::span<const std::byte> b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// Rewrites the session id of the ClientHello handshake message (type byte
// first) in place, before it is sent.
using SessionIDGenerator = std::function<Error(std::span<std::uint8_t> hello)>;
struct HandshakeResult {
  net::ConnPtr conn;  // the TLS connection; its leftovers are taken through net::RecordAccess
  Error err;
};
// Runs a TLS client handshake over the connection.
using TLSHandshakeFunc = std::function<Task<HandshakeResult>(ContextPtr, net::ConnPtr, SessionIDGenerator)>;

// What the data phase of v3 (and of Restls) goes on with after the
// authenticated handshake.
struct AuthenticatedHandshake {
  std::unique_ptr<RecordReader> reader;  // bytes past the handshake
  std::array<std::uint8_t, 32> serverRandom{};
  std::optional<Hmac> handshakeChain;  // where the masked records' tags stand
};
// The v3 handshake: the hello signed with key, the server's protected
// records checked and unmasked before the TLS client reads them; at least
// one must come. strict: only TLS 1.3.
// restls: the errors name Restls.
Task<errors::Result<AuthenticatedHandshake>> RunAuthenticatedHandshake(ContextPtr ctx, net::ConnPtr conn,
                                                                     std::string key, bool strict,
                                                                     TLSHandshakeFunc handshake, bool restls = false);

}  // namespace ostrel::transport::tlsmask

namespace ostrel::transport::restls {

using tlsmask::Bytes;
using tlsmask::ByteView;

// A data record's body after its tag: length(2) | answers(1) | data | padding.
inline constexpr std::size_t kBodyHeader = 3;
inline constexpr std::size_t kMaxData = tlsmask::kMaxPayload - tlsmask::kTagV3 - kBodyHeader;

Bytes EncodeBody(ByteView data, std::size_t padding, int answers);
struct Body {
  ByteView data;
  int answers = 0;
};
// "restls: bad record body" when the length passes the body.
errors::Result<Body> ParseBody(ByteView body);

}  // namespace ostrel::transport::restls
