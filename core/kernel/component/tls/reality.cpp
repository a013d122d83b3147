/*
 * Runs the REALITY client handshake on the kernel's TLS 1.3 engine. Two hooks on the engine's
 * configuration do the work: editHello seals an authentication into the hello's session id and
 * stores the derived key in a shared Verifier, and verifyConnection later uses that key to tell a
 * REALITY server from an ordinary site. A handshake that completes without the server being
 * recognised is an error for the caller, and the connection passes to a background task that makes
 * a decoy visit.
 */
#include "core/kernel/component/tls/reality.hpp"

#include <random>

#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/tls13/reality.hpp"
#include "core/kernel/transport/tls13/verify.hpp"

namespace ostrel::tls {

std::array<std::uint8_t, 16> RealitySessionPlain(std::time_t now, const std::array<std::uint8_t, 8>& shortId) {
  std::array<std::uint8_t, 16> p{};
  p[0] = 1;
  p[1] = 8;
  p[2] = 2;
  auto t = static_cast<std::uint64_t>(now);
  // Big endian, five bytes: a time of 0x65000000 gives 00 65 00 00 00 in p[3] to p[7], and the
  // short id then fills p[8] to p[15].
  for (int i = 0; i < 5; ++i) p[3 + i] = static_cast<std::uint8_t>(t >> (8 * (4 - i)));
  std::copy(shortId.begin(), shortId.end(), p.begin() + 8);
  return p;
}

namespace {

// What the two hooks of one attempt share. Each attempt gets a fresh one, so a key derived for an
// earlier hello cannot meet the certificate of a later handshake.
struct Verifier {
  std::string serverName;
  transport::tls13::Bytes authKey;
  bool verified = false;
  UnixClock now;
};

// One HPACK literal without indexing, new name, no Huffman coding.
void Header(transport::tls13::Bytes& b, std::string_view name, std::string_view value) {
  b.push_back(0x00);
  // HPACK keeps the Huffman flag in the top bit and the length in the low seven, so a length below
  // 127 is one plain byte: ":method" gives 0x07.
  b.push_back(static_cast<std::uint8_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  // Values here are shorter than 127 bytes.
  b.push_back(static_cast<std::uint8_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

// The decoy visit after a failed authentication: one HTTP/2 GET as a
// browser would make, a pause of 5 to 14 seconds, then the connection ends.
Task<void> RealityClientFallback(std::shared_ptr<transport::tls13::Conn> conn, std::string serverName, std::string client) {
  std::random_device rd;
  std::mt19937 rng(rd());
  // 30 to 61 zeros make the value 38 to 69 bytes long, so the size of the request varies between
  // visits.
  std::string cookie = "padding=" + std::string(std::uniform_int_distribution<int>(30, 61)(rng), '0');
  transport::tls13::Bytes block;
  Header(block, ":method", "GET");
  Header(block, ":scheme", "https");
  Header(block, ":authority", serverName);
  Header(block, ":path", "/");
  Header(block, "user-agent", client);
  Header(block, "cookie", cookie);
  std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  transport::tls13::Bytes out(preface.begin(), preface.end());
  auto frame = [&](std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const transport::tls13::Bytes& payload) {
    // The nine-byte HTTP/2 frame header: a 24-bit length, type, flags and a 32-bit stream number,
    // all big endian. A payload of 300 bytes has the length 00 01 2C.
    std::size_t n = payload.size();
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n), type, flags, static_cast<std::uint8_t>(stream >> 24),
                           static_cast<std::uint8_t>(stream >> 16), static_cast<std::uint8_t>(stream >> 8),
                           static_cast<std::uint8_t>(stream)});
    out.insert(out.end(), payload.begin(), payload.end());
  };
  // HTTP/2 requires a SETTINGS frame right after the client preface, even an empty one, and it
  // belongs to stream 0.
  frame(0x4, 0, 0, {});             // SETTINGS
  // Streams opened by a client have odd numbers, so the first is 1; END_STREAM is set because the
  // GET has no body.
  frame(0x1, 0x4 | 0x1, 1, block);  // HEADERS, END_HEADERS | END_STREAM
  IoResult w = co_await conn->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(out.data()), out.size()));
  if (w.err()) {
    conn->Close();
    co_return;
  }
  co_await rt::Sleep(std::chrono::seconds(std::uniform_int_distribution<int>(5, 14)(rng)));
  conn->Close();
}

}  // namespace

// Makes up to four attempts, but goes round again only when editHello found no usable key; every
// other outcome returns from inside the loop.
Task<RealityResult> GetRealityConn(ContextPtr ctx, net::ConnPtr conn, std::string serverName,
                                   const RealityConfig& cfg, const ClientHelloID& id, UnixClock now,
                                   X509_STORE* roots) {
  if (!roots) roots = transport::tls13::SystemRoots();
  if (!now) now = [] { return std::time(nullptr); };
  auto base = HelloShapeOf(id);
  if (!base) base = std::make_shared<transport::tls13::HelloShape>(transport::tls13::DefaultHelloShape());
  if (!cfg.SupportX25519MLKEM768) base = RemovedX25519MLKEM768(*base);
  Error last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto verifier = std::make_shared<Verifier>();
    verifier->serverName = serverName;
    verifier->now = now;
    auto ucfg = std::make_shared<transport::tls13::ClientConfig>();
    ucfg->serverName = serverName;
    ucfg->shape = base;
    ucfg->now = now;
    ucfg->alsoAcceptSchemes = {transport::tls13::kEd25519};
    bool keyMissing = false;
    RealityConfig rc = cfg;
    // keyMissing is captured by reference and lives only for this pass of the loop. That holds
    // because the handshake which calls the hook is awaited in the same pass; the hook must not
    // run after it.
    ucfg->editHello = [verifier, rc, now, &keyMissing](transport::tls13::ClientHelloState& st) -> Error {
      // Cleared first because the sealing below takes the whole raw hello as input; it must not
      // depend on the session id that stood there before.
      std::memset(st.raw.data() + transport::tls13::kRealitySessionIdOffset, 0, 32);
      auto plain = RealitySessionPlain(now(), rc.ShortID);
      if (st.keys.empty()) {
        keyMissing = true;
        return Error::New("nil keyShareKeys");
      }
      // The plain X25519 share is preferred. The X25519 half of the hybrid share serves only when
      // the hello has no plain one, and with neither the attempt counts as missing its key.
      transport::tls13::Bytes priv;
      for (const auto& k : st.keys)
        if (k->Group() == transport::tls13::kGroupX25519) priv = k->X25519Private();
      if (priv.empty())
        for (const auto& k : st.keys)
          if (k->Group() == transport::tls13::kGroupX25519MLKEM768) priv = k->X25519Private();
      if (priv.empty()) {
        keyMissing = true;
        return Error::New("nil ecdheKey");
      }
      auto [shared, err] = transport::tls13::X25519(priv, rc.PublicKey);
      if (err) return err;
      if (shared.empty()) return Error::New("nil auth_key");
      verifier->authKey = transport::tls13::RealityAuthKey(shared, st.random);
      if (!transport::tls13::SealRealitySessionId(verifier->authKey, st.random, st.raw, plain))
        return Error::New("reality: failed to seal the session id");
      // The state's copy must match the bytes in the raw hello: a TLS 1.3 server echoes the
      // session id, and the client has to compare the echo with what it sent.
      st.sessionId.assign(st.raw.begin() + transport::tls13::kRealitySessionIdOffset,
                          st.raw.begin() + transport::tls13::kRealitySessionIdOffset + 32);
      return Error{};
    };
    // A bare pointer is enough for the hook, since conn is a parameter held in this coroutine's
    // frame while the handshake runs.
    net::Conn* raw = conn.get();
    // There are three outcomes. A leaf that proves knowledge of the key sets verified; an ordinary
    // chain that checks out lets the handshake finish with verified still false, which leads to
    // the decoy visit; a bad chain fails the handshake, and its error goes to the caller.
    ucfg->verifyConnection = [verifier, raw, roots](const transport::tls13::ConnectionState& st) -> Error {
      log::Debugln("REALITY localAddr: %v is using X25519MLKEM768 for TLS' communication: %v", raw->LocalAddr().String(),
                   st.group == transport::tls13::kGroupX25519MLKEM768);
      if (!st.peerCertificates.empty() && transport::tls13::IsRealityCertificate(verifier->authKey, st.peerCertificates.front())) {
        verifier->verified = true;
        return Error{};
      }
      return transport::tls13::VerifyChain(st.peerCertificates, verifier->serverName, false, std::nullopt, roots,
                                verifier->now());
    };
    auto c = transport::tls13::Conn::Client(conn, ucfg);
    Error err = co_await c->Handshake(ctx);
    if (err && keyMissing) {
      last = err;
      continue;
    }
    if (err) co_return RealityResult{nullptr, err};
    log::Debugln("REALITY Authentication: %v, AEAD: %v", verifier->verified, "AES-256-GCM");
    if (verifier->verified) co_return RealityResult{c, {}};
    // The spawned task holds its own reference to the connection, so the caller gets the error at
    // once instead of waiting out the pause.
    rt::Spawn(c->GetExecutor(), RealityClientFallback(c, serverName, id.Client), "reality client fallback");
    co_return RealityResult{nullptr, Error::New("REALITY authentication failed")};
  }
  co_return RealityResult{nullptr, last};
}

}  // namespace ostrel::tls
