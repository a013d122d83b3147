/*
 * Writes, parses and makes 16-byte UUIDs. Both text writers fill a 36-character stack buffer
 * through one helper, and the parser strips a wrapper first, then turns digit pairs into bytes in
 * text order. The makers fill the bytes from the system's generator, a per-thread generator or a
 * SHA-1 digest, then overwrite the version and variant bits. Generator state is kept per thread,
 * so making an id takes no lock here.
 */
#include "core/kernel/common/utils/uuid.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <cstring>

namespace ostrel::utils {
namespace {

// Gives -1 for a character that is no hex digit, so the parser can test a pair by sign.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

constexpr std::size_t kTextLen = 36;

// Group by group (8-4-4-4-12 digits), so no byte asks whether a dash comes
// first: every connection's id is written this way.
void WriteText(const UUID& u, char* p) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto bytes = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      *p++ = kDigits[u.bytes[i] >> 4];
      *p++ = kDigits[u.bytes[i] & 15];
    }
  };
  bytes(0, 4);
  *p++ = '-';
  bytes(4, 6);
  *p++ = '-';
  bytes(6, 8);
  *p++ = '-';
  bytes(8, 10);
  *p++ = '-';
  bytes(10, 16);
}

}  // namespace

std::string UUID::String() const {
  char text[kTextLen];
  WriteText(*this, text);
  return std::string(text, kTextLen);
}

void UUID::AppendTo(std::string& out) const {
  char text[kTextLen];
  WriteText(*this, text);
  out.append(text, kTextLen);
}

std::optional<UUID> ParseUUID(std::string_view s) {
  // The length alone picks the form: 41 or 45 characters need the urn prefix, matched in lower
  // case only, and 34 or 38 need braces. What is left is 32 or 36 long.
  switch (s.size()) {
    case 32 + 9:
    case 36 + 9:
      if (s.substr(0, 9) != "urn:uuid:") return std::nullopt;
      s.remove_prefix(9);
      break;
    case 32 + 2:
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return std::nullopt;
      s = s.substr(1, s.size() - 2);
      break;
    case 32:
    case 36:
      break;
    default:
      return std::nullopt;
  }
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  }
  UUID u;
  int n = 0;
  // The groups between dashes have even lengths, so a pair never straddles a dash, s[i + 1] stays
  // in range and exactly 16 bytes are written.
  for (std::size_t i = 0; i < s.size();) {
    if (s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      ++i;
      continue;
    }
    const int hi = Hex(s[i]), lo = Hex(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "af" gives 10 and 15, so the byte is 0xaf.
    u.bytes[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

// Straight from the system's generator, which also seeds OpenSSL's: the
// first RAND_bytes sets up OpenSSL's generator (its provider and cipher),
// which took a sixth of a plain start for the built-in proxies' ids.
UUID NewUUIDV4() {
  UUID u;
  if (::getrandom(u.bytes.data(), u.bytes.size(), 0) != static_cast<ssize_t>(u.bytes.size()))
    RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size()));
  // The high nibble of byte 6 becomes the version and the top two bits of byte 8 the variant: 0xff
  // turns into 0x4f and 0xbf.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

namespace {

// xoshiro256**: fast, and with 256 bits of state seeded from the OS two
// threads' streams do not meet in practice.
struct IdGenerator {
  std::uint64_t s[4];
  IdGenerator() {
    std::size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(s);
    while (got < sizeof s) {
      ssize_t n = ::getrandom(p + got, sizeof s - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof s) RAND_bytes(p, static_cast<int>(sizeof s));
    // An all-zero state would stay zero and yield the same number forever.
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
  }
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t Next() {
    const std::uint64_t r = Rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return r;
  }
};

}  // namespace

UUID NewIDV4() {
  // Seeded on the thread's first call; later calls make no system call.
  thread_local IdGenerator gen;
  UUID u;
  const std::uint64_t a = gen.Next(), b = gen.Next();
  std::memcpy(u.bytes.data(), &a, 8);
  std::memcpy(u.bytes.data() + 8, &b, 8);
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  UUID u;
  // SHA-1 gives 20 bytes, of which the first 16 are kept. Equal namespace and name give an equal
  // UUID.
  std::memcpy(u.bytes.data(), digest, 16);
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x50);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

UUID UUIDMap(std::string_view s) {
  if (auto u = ParseUUID(s)) return *u;
  return NewUUIDV5(UUID{}, s);
}

}  // namespace ostrel::utils
