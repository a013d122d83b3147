// The VLESS encryption "mlkem768x25519plus": what both handshakes share and
// what runs after them. Records are TLS-application-data lookalikes of at
// most 8192 plaintext bytes under BLAKE3-derived AES-256-GCM or
// ChaCha20-Poly1305 keys with counter nonces; a cipher whose counter reaches
// all ones is replaced by one keyed from its last record. XorConn masks the
// record headers in the "random" mode; padding texts size and pace the
// handshake messages.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/record_access.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ostrel::transport::tls13 {
class Aead;
}

namespace ostrel::transport::vless::encryption {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view kScheme = "mlkem768x25519plus";
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kMaxPlain = 8192;
inline constexpr std::size_t kRecordBufSize = kHeaderSize + kMaxPlain + kTagSize;  // 8213
inline constexpr std::size_t kMinL = 17;
inline constexpr std::size_t kMaxL = 17000;

// True when the processor has AES and carry-less multiplication instructions.
bool LocalAESPreference();

// The authentication failure of a record or handshake seal.
const Error& ErrAuth();
// DecodeHeader's error, recognisable with Is.
const Error& ErrInvalidHeader();
// "new handshake needed": the server refused the ticket.
const Error& ErrNewHandshake();

using Nonce = std::array<std::uint8_t, kNonceSize>;
inline constexpr Nonce kMaxNonce = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// An AEAD with 12-byte nonces and 16-byte tags and its own nonce counter.
class AEAD {
 public:
  AEAD(ByteView key32, bool useAES);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // Seals text into dst (text.size() + 16 bytes; dst may be text itself).
  // Without a nonce the counter is advanced first and used.
  void Seal(std::uint8_t* dst, ByteView text, ByteView ad, const Nonce* nonce = nullptr);
  // Opens ciphertext (with its tag) into dst (ciphertext.size() - 16 bytes).
  Error Open(std::uint8_t* dst, ByteView ciphertext, ByteView ad, const Nonce* nonce = nullptr);
  bool CounterIsMax() const { return counter_ == kMaxNonce; }
  const Nonce& Counter() const { return counter_; }
  void SetCounter(const Nonce& n) { counter_ = n; }
  bool UsesAES() const { return aes_; }

 private:
  Nonce Next();
  tls13::Aead& Sealer();
  tls13::Aead& Opener();

  std::array<std::uint8_t, 32> key_{};
  bool aes_;
  Nonce counter_{};
  std::unique_ptr<tls13::Aead> seal_, open_;
};

// The record cipher keyed with BLAKE3 derive-key (context, key).
std::unique_ptr<AEAD> NewAEAD(ByteView context, ByteView key, bool useAES);

// AES-256-CTR keyed with BLAKE3 derive-key ("VLESS", secret), from iv.
class CTR {
 public:
  CTR(ByteView secret, ByteView iv16);
  ~CTR();
  CTR(const CTR&) = delete;
  CTR& operator=(const CTR&) = delete;
  // XORs the next keystream bytes into b.
  void XOR(std::span<std::uint8_t> b);

 private:
  EVP_CIPHER_CTX* ctx_;
};
std::unique_ptr<CTR> NewCTR(ByteView secret, ByteView iv16);

// The ciphertext length L of a record header, or "invalid header: [..]".
// With the error the value is 0 unless only the length was out of range.
struct HeaderResult {
  std::size_t L = 0;
  Error err;
};
HeaderResult DecodeHeader(ByteView h5);
// True for a header DecodeHeader accepts.
bool ValidHeader(ByteView h5);
void EncodeHeader(std::uint8_t* h, std::size_t L);

// The 32-byte BLAKE3 hash of a key's bytes.
Bytes Hash32(ByteView b);
// Unpadded URL-safe Base64; nullopt when the text is not that.
std::optional<Bytes> DecodeKey(std::string_view text);
std::vector<std::string_view> SplitText(std::string_view s, char sep);
// The items of a configuration text after its first three: the keys (items
// of 20 or more characters, unpadded URL-safe Base64 of size a or b) and the
// padding text (the other items, joined with "."); nullopt for a bad key.
struct KeyItems {
  std::vector<Bytes> keys;
  std::string padding;
};
std::optional<KeyItems> ParseKeyItems(std::span<const std::string_view> items, std::size_t a, std::size_t b);
// A decimal integer, failing as strconv's Atoi texts do.
errors::Result<std::int64_t> Atoi(std::string_view s);

// --- padding ------------------------------------------------------------------

struct PaddingItem {
  std::int64_t P = 0, A = 0, B = 0;
};
Error ParsePadding(std::string_view text, std::vector<PaddingItem>& lens, std::vector<PaddingItem>& gaps);
struct PaddingDraw {
  std::size_t total = 0;
  std::vector<std::size_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};
PaddingDraw CreatPadding(const std::vector<PaddingItem>& lens, const std::vector<PaddingItem>& gaps);
// From the smaller bound up to, not including, the larger one; a when equal.
std::int64_t randBetween(std::int64_t a, std::int64_t b);
// Seals a padding block of v (at least 35) bytes into out.
void SealPadding(AEAD& aead, std::span<std::uint8_t> out);
// Sends msg: the fixed part with the first piece, then the other pieces,
// sleeping each gap after its piece.
Task<Error> PacedWrite(net::Conn& conn, ByteView msg, std::size_t fixed, const PaddingDraw& d);

// --- connections ------------------------------------------------------------------

class ClientInstance;

// Masks record headers with a keystream per direction; bodies pass as they are.
class XorConn final : public net::ConnWrapper<XorConn> {
 public:
  XorConn(net::ConnPtr raw, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCtr, std::size_t outSkip,
          std::size_t inSkip);
  ~XorConn() override;

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void SetPeerCTR(std::unique_ptr<CTR> c) { peerCtr_ = std::move(c); }

 private:
  struct Walk {
    std::size_t skip = 0;
    std::array<std::uint8_t, kHeaderSize> header{};
    std::size_t have = 0;
  };
  static void Mask(Walk& w, CTR& ctr, std::span<std::uint8_t> b, bool unmaskFirst);

  std::unique_ptr<CTR> ctr_, peerCtr_;
  Walk out_, in_;
  std::vector<std::uint8_t> wbuf_;
};

// The record connection both handshakes return; owns the stream beneath.
class CommonConn final : public net::ConnWrapper<CommonConn>, public net::RecordAccess {
 public:
  CommonConn(net::ConnPtr stream, bool useAES);

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;

  // The record layer as the Vision flow sees it.
  net::ConnPtr RawConn() const override { return conn_; }
  bool HandshakeComplete() const override { return true; }
  std::uint16_t Version() const override { return 0x0304; }
  std::vector<std::byte> TakeDecrypted() override;
  std::vector<std::byte> TakeUndecrypted() override { return {}; }

  // Set by the handshakes before the connection is handed out.
  void SetStream(net::ConnPtr s) { conn_ = std::move(s); }
  const net::ConnPtr& Stream() const { return conn_; }
  bool UseAES = true;
  std::shared_ptr<ClientInstance> Client;
  Bytes UnitedKey;
  Bytes PreWrite;
  std::unique_ptr<AEAD> Aead;
  std::unique_ptr<AEAD> PeerAead;
  std::optional<std::size_t> PeerPadding;

 private:
  Task<Error> ReadExact(std::span<std::uint8_t> b);

  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> input_;
  std::size_t inputAt_ = 0;
};

}  // namespace ostrel::transport::vless::encryption
