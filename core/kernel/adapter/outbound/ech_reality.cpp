/*
 * Turns the `ech-opts` and `reality-opts` of an outbound into ready settings and hands them to the
 * TLS carrier. ParseBrowserTLS runs both Parse methods when an outbound is built, so a malformed
 * key or list fails there and not in a later handshake. The result holds shared, read-only configs
 * in which a null pointer means the feature is off. Apply later copies them into the carrier's own
 * types for a connection. The ECH list itself is fetched through a stored function, which returns
 * fixed bytes or asks DNS when it is called.
 */
#include "core/kernel/adapter/outbound/ech_reality.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/component/ech/ech.hpp"
#include "core/kernel/component/resolver/resolver.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(ECHOptions, f) {
  f.Field("Enable", &ECHOptions::Enable, structure::KeyTags("enable", "proxy,omitempty obfs,omitempty"));
  f.Field("Config", &ECHOptions::Config, structure::KeyTags("config", "proxy,omitempty obfs,omitempty"));
  f.Field("QueryServerName", &ECHOptions::QueryServerName,
          structure::KeyTags("query-server-name", "proxy,omitempty obfs,omitempty"));
}

OSTREL_DESCRIBE(TLSClientOption, f) {
  f.Field("ALPN", &TLSClientOption::ALPN, "proxy:alpn,omitempty");
  f.Field("SNI", &TLSClientOption::SNI, "proxy:sni,omitempty");
  f.Field("ECHOpts", &TLSClientOption::ECHOpts, "proxy:ech-opts,omitempty");
  f.Field("ClientFingerprint", &TLSClientOption::ClientFingerprint, "proxy:client-fingerprint,omitempty");
  f.Field("SkipCertVerify", &TLSClientOption::SkipCertVerify, "proxy:skip-cert-verify,omitempty");
  f.Field("Fingerprint", &TLSClientOption::Fingerprint, "proxy:fingerprint,omitempty");
  f.Field("Certificate", &TLSClientOption::Certificate, "proxy:certificate,omitempty");
  f.Field("PrivateKey", &TLSClientOption::PrivateKey, "proxy:private-key,omitempty");
}

OSTREL_DESCRIBE(RealityOptions, f) {
  f.Field("PublicKey", &RealityOptions::PublicKey, "proxy:public-key");
  f.Field("ShortID", &RealityOptions::ShortID, "proxy:short-id,omitempty");
  f.Field("SupportX25519MLKEM768", &RealityOptions::SupportX25519MLKEM768,
          "proxy:support-x25519mlkem768,omitempty");
}

namespace {

// Takes the list by value so that the coroutine frame owns the bytes until the task finishes.
Task<ECHListResult> FixedList(std::vector<std::uint8_t> list) { co_return ECHListResult{std::move(list), {}}; }

// Loads the proxy host resolver at the time of the call, so a resolver replaced after the outbound
// was built is used by the next lookup.
Task<ECHListResult> LookupList(ContextPtr ctx, std::string name) {
  resolver::EchResult r = co_await resolver::ResolveECHWithResolver(std::move(ctx), std::move(name),
                                                                     resolver::ProxyHostResolver.Load());
  co_return ECHListResult{std::move(r.value()), r.err()};
}

// Value of one hex digit in either case, or -1 for another character: 'c' and 'C' both give 12.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bridges the two ECH types: awaits the outbound's list function and copies its vector into the
// carrier's Bytes, passing the error along. cfg is taken by value, which keeps the config alive
// across the await.
Task<errors::Result<transport::tls13::Bytes>> CarrierList(ECHConfigPtr cfg, ContextPtr ctx, std::string serverName) {
  ECHListResult r = co_await cfg->GetEncryptedClientHelloConfigList(std::move(ctx), std::move(serverName));
  co_return errors::Result<transport::tls13::Bytes>{transport::tls13::Bytes(r.value().begin(), r.value().end()), r.err()};
}

}  // namespace

// Overwrites the fingerprint in c every time, but leaves c.ECH and c.Reality as they were when the
// matching option is off.
void BrowserTLS::Apply(transport::vmess::TLSConfig& c) const {
  c.ClientFingerprint = ClientFingerprint;
  if (ECH) {
    auto e = std::make_shared<ech::Config>();
    // A plain lambda that calls a coroutine, not a coroutine itself: the captured pointer is
    // copied into CarrierList's frame, so the task does not depend on the closure staying alive.
    e->GetEncryptedClientHelloConfigList = [cfg = ECH](ContextPtr ctx, std::string name) {
      return CarrierList(cfg, std::move(ctx), std::move(name));
    };
    c.ECH = std::move(e);
  }
  if (Reality) {
    auto r = std::make_shared<tls::RealityConfig>();
    r->PublicKey = Reality->PublicKey;
    r->ShortID = Reality->ShortID;
    r->SupportX25519MLKEM768 = Reality->SupportX25519MLKEM768;
    c.Reality = std::move(r);
  }
}

errors::Result<BrowserTLS> ParseBrowserTLS(std::string clientFingerprint, const ECHOptions& ech,
                                             const RealityOptions& reality) {
  BrowserTLS b;
  b.ClientFingerprint = std::move(clientFingerprint);
  // Both options are parsed before b receives either, so an error comes back with an empty
  // BrowserTLS rather than a half-filled one.
  auto [e, eerr] = ech.Parse();
  if (eerr) return {{}, eerr};
  auto [r, rerr] = reality.Parse();
  if (rerr) return {{}, rerr};
  b.ECH = std::move(e);
  b.Reality = std::move(r);
  return {std::move(b), {}};
}

// A non-empty Config wins and QueryServerName is then ignored. Decoding happens here once, and the
// closure keeps the decoded bytes for later calls.
errors::Result<ECHConfigPtr> ECHOptions::Parse() const {
  if (!Enable) return {nullptr, {}};
  auto cfg = std::make_shared<ECHConfig>();
  if (!Config.empty()) {
    std::string raw;
    if (Error e = convert::Base64Decode(Config, true, raw))
      return {nullptr, Errorf("base64 decode ech config string failed: %v", e)};
    std::vector<std::uint8_t> list(raw.begin(), raw.end());
    cfg->GetEncryptedClientHelloConfigList = [list](ContextPtr, std::string) { return FixedList(list); };
  } else {
    std::string query = QueryServerName;
    cfg->GetEncryptedClientHelloConfigList = [query](ContextPtr ctx, std::string serverName) {
      // The query name replaces the handshake's server name only when it is set; otherwise the
      // name given by the TLS step is looked up.
      return LookupList(std::move(ctx), query.empty() ? std::move(serverName) : query);
    };
  }
  return {cfg, {}};
}

// Checks the key's alphabet, its length and that OpenSSL accepts it, then the short ID. The ID is
// not looked at when the key is empty.
errors::Result<RealityConfigPtr> RealityOptions::Parse() const {
  if (PublicKey.empty()) return {nullptr, {}};
  auto cfg = std::make_shared<RealityConfig>();
  cfg->SupportX25519MLKEM768 = SupportX25519MLKEM768;

  std::string std64 = PublicKey, raw;
  // Must run before the replacement below, after which a '+' that was typed and one that came from
  // '-' look the same.
  bool urlSafe = std64.find_first_of("+/") == std::string::npos;
  for (auto& c : std64) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // 32 bytes make 43 unpadded Base64 characters. The length test also guarantees that the copy
  // into the 32-byte array fits.
  if (!urlSafe || convert::Base64Decode(std64, false, raw) || raw.size() != 32)
    return {nullptr, Error::New("invalid REALITY public key")};
  // The key object is built only to let OpenSSL judge the bytes; it is freed right after and the
  // raw bytes are what is kept.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (!key) {
    // Read the code before clearing the queue, which would drop it. Clearing keeps this failure
    // from showing up in a later OpenSSL call on the same thread. The reason text can be null,
    // hence the fallback.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* why = ERR_reason_error_string(code);
    return {nullptr, Errorf("fail to create REALITY public key: %w", Error::New(why ? why : "X25519 refused"))};
  }
  EVP_PKEY_free(key);
  std::copy(raw.begin(), raw.end(), cfg->PublicKey.begin());

  // Together the two length checks admit at most 16 digits, which fill the 8 bytes: 17 passes the
  // first but is odd.
  if (ShortID.size() > 17) return {nullptr, Error::New("invalid REALITY short id")};
  if (ShortID.size() % 2 != 0) return {nullptr, Error::New("invalid REALITY short ID")};
  for (std::size_t i = 0; i < ShortID.size(); i += 2) {
    int hi = HexVal(ShortID[i]), lo = HexVal(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return {nullptr, Error::New("invalid REALITY short ID")};
    // Digits fill the array from the front and the rest stays zero: "0a1b" gives 0x0a, 0x1b and
    // six zero bytes.
    cfg->ShortID[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return {cfg, {}};
}

}  // namespace ostrel::outbound
