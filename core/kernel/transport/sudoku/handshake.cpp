/*
 * Runs the KIP hello exchange on both ends of a connection and moves its record layer from keys
 * derived from the pre-shared key to keys for that session. The client stacks records on the table
 * codec on the raw connection, sends its hello and waits for the answer. The server first takes
 * off an HTTP head, finds the table by trial decoding of buffered bytes, then replays those bytes
 * through the same kind of stack. Both ends must rekey right after the server hello, which still
 * travels under the first keys. Replay state is shared by the whole process, and ReadServerSession
 * is meant for the connection that a finished server handshake returns.
 */
#include "core/kernel/transport/sudoku/handshake.hpp"

#include <openssl/sha.h>

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/sudoku/constants.hpp"
#include "core/kernel/transport/sudoku/httpmask/mask.hpp"

namespace ostrel::transport::sudoku {
namespace {

using tls13::ByteView;

using detail::GetBE;
using detail::PutBE;

Bytes Sha256(ByteView b) { return tls13::Digest(tls13::HashKind::kSha256, b); }

using detail::UnixNow;

// The one-off request head goes in front when masking is on without a tunnel.
bool LegacyMask(const ProtocolConfig& cfg) {
  // An empty mode counts as legacy, so the head is sent unless masking is disabled or another mode
  // is named.
  if (cfg.DisableHTTPMask) return false;
  auto m = Lower(Trim(cfg.HTTPMaskMode));
  return m.empty() || m == "legacy";
}

// Running out of bytes only means the hello is not complete yet, so the table stays in the race;
// other errors rule it out.
bool IsEndOfProbe(const Error& e) { return e.Is(errors::EOF_()) || e.Is(errors::UnexpectedEOF()); }

// The uplink reader of a server: decodes with the probed table and records.
std::shared_ptr<Conn> ServerUplink(net::ConnPtr src, const ProtocolConfig& cfg, const TablePtr& t, bool record) {
  return std::make_shared<Conn>(std::move(src), t, cfg.PaddingMin, cfg.PaddingMax, record);
}

// Result of the table search. The probe holds bytes already taken from the connection, on success
// and on failure, so the caller has to replay or record them or the stream loses its start.
struct Probed {
  TablePtr table;
  Bytes probe;
  Error err;
};

// Reads in small steps and retries the whole probe with every table still possible, until one
// decodes a full hello, one alone is left, or none fits.
Task<Probed> SelectTableByProbe(net::Conn& raw, const ProtocolConfig& cfg, std::vector<TablePtr> candidates) {
  Probed out;
  if (candidates.empty()) co_return Probed{nullptr, {}, Error::New("no table candidates")};
  // Each round decodes the probe once per candidate, so this limit bounds the work a single peer
  // can cause.
  if (candidates.size() > kMaxTableCandidates)
    co_return Probed{nullptr, {}, Errorf("too many table candidates: %d", static_cast<int>(candidates.size()))};
  std::erase(candidates, nullptr);
  if (candidates.empty()) co_return Probed{nullptr, {}, Error::New("no table candidates")};
  // With one table there is nothing to choose, so no byte is read and a peer with the wrong key is
  // found out later, when the hello is read.
  if (candidates.size() == 1) co_return Probed{candidates[0], {}, {}};
  for (;;) {
    std::vector<TablePtr> kept;
    for (const auto& t : candidates) {
      // The probe is passed by value, which leaves the collected bytes whole for the next
      // candidate and the next round.
      Error e = co_await ProbeHandshakeBytes(out.probe, cfg, t);
      if (!e) {
        out.table = t;
        co_return out;
      }
      if (IsEndOfProbe(e)) kept.push_back(t);
    }
    if (kept.empty()) {
      out.err = Error::New("handshake table selection failed");
      co_return out;
    }
    // The size is tested before the read, so the probe can pass the limit by up to one read of
    // kProbeReadSize bytes.
    if (out.probe.size() > kMaxProbeBytes) {
      out.err = Errorf("handshake probe exceeded %d bytes", static_cast<int>(kMaxProbeBytes + 1));
      co_return out;
    }
    std::uint8_t buf[kProbeReadSize];
    auto r = co_await raw.Read(std::as_writable_bytes(std::span(buf)));
    // Appending comes before the error test so that bytes delivered together with an error still
    // reach the recorded stream.
    out.probe.insert(out.probe.end(), buf, buf + r.value());
    if (r.err()) {
      out.err = Errorf("handshake probe read failed: %w", r.err());
      co_return out;
    }
    candidates = std::move(kept);
    // The last table left is taken without a full decode; the caller's own read of the hello
    // confirms or refuses it.
    if (candidates.size() == 1) {
      out.table = candidates[0];
      co_return out;
    }
  }
}

}  // namespace

// One shared value that the framing and payload errors wrap, so callers can test for the whole
// class with Is.
const Error& KipProtocolError() {
  static const Error e = Error::New("kip protocol error");
  return e;
}

// Frames a message as "kip", a type byte, a two-byte big-endian length and the payload. A 72-byte
// hello gets the length bytes 0x00 0x48 and takes 78 bytes in all. Header and payload are separate
// writes, so an error can leave a frame half sent.
Task<Error> WriteKIPMessage(net::Conn& w, std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (payload.size() > 65535)
    co_return Errorf("%w: payload too large: %d", KipProtocolError(), static_cast<int>(payload.size()));
  std::uint8_t hdr[6] = {'k', 'i', 'p', type, static_cast<std::uint8_t>(payload.size() >> 8),
                         static_cast<std::uint8_t>(payload.size())};
  if (auto r = co_await w.Write(std::as_bytes(std::span(hdr))); r.err()) co_return r.err();
  if (!payload.empty())
    if (auto r = co_await w.Write(std::as_bytes(payload)); r.err()) co_return r.err();
  co_return Error{};
}

Task<errors::Result<KIPMessage>> ReadKIPMessage(net::Conn& r) {
  std::uint8_t hdr[6];
  if (auto e = co_await ReadFull(r, hdr)) co_return e;
  if (hdr[0] != 'k' || hdr[1] != 'i' || hdr[2] != 'p') co_return Errorf("%w: bad magic", KipProtocolError());
  KIPMessage m;
  m.Type = hdr[3];
  m.Payload.resize(GetBE(hdr + 4, 2));
  // Once a header has promised a payload, a plain end of stream is a cut-off message and is
  // reported as unexpected. The table probe treats both kinds of end as a need for more bytes.
  if (!m.Payload.empty())
    if (auto e = co_await ReadFull(r, m.Payload)) co_return e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e;
  co_return errors::Result<KIPMessage>(std::move(m), Error{});
}

// Fixed offsets: time at 0, user hash at 8, nonce at 16, public key at 32, features at 64, which
// makes 68 bytes, and an optional table hint at 68, which makes 72. The decoder must change
// together with this.
Bytes KIPClientHello::EncodePayload() const {
  Bytes b(HasTableHint ? 72 : 68);
  PutBE(b.data(), static_cast<std::uint64_t>(Timestamp), 8);
  std::memcpy(b.data() + 8, UserHash.data(), 8);
  std::memcpy(b.data() + 16, Nonce.data(), 16);
  std::memcpy(b.data() + 32, ClientPub.data(), 32);
  PutBE(b.data() + 64, Features, 4);
  if (HasTableHint) PutBE(b.data() + 68, TableHint, 4);
  return b;
}

// Longer payloads are accepted and the bytes past 72 ignored. A length of 69 to 71 counts as a
// hello without a hint.
errors::Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const std::uint8_t> b) {
  if (b.size() < 68) return Errorf("%w: client hello too short", KipProtocolError());
  KIPClientHello h;
  h.Timestamp = static_cast<std::int64_t>(GetBE(b.data(), 8));
  std::memcpy(h.UserHash.data(), b.data() + 8, 8);
  std::memcpy(h.Nonce.data(), b.data() + 16, 16);
  std::memcpy(h.ClientPub.data(), b.data() + 32, 32);
  h.Features = static_cast<std::uint32_t>(GetBE(b.data() + 64, 4));
  if (b.size() >= 72) {
    h.TableHint = static_cast<std::uint32_t>(GetBE(b.data() + 68, 4));
    h.HasTableHint = true;
  }
  return errors::Result<KIPClientHello>(h, Error{});
}

Bytes KIPServerHello::EncodePayload() const {
  Bytes b(52);
  std::memcpy(b.data(), Nonce.data(), 16);
  std::memcpy(b.data() + 16, ServerPub.data(), 32);
  PutBE(b.data() + 48, SelectedFeats, 4);
  return b;
}

// Unlike the client hello, this has no optional tail: 16 bytes of nonce, 32 of public key and 4 of
// features must give exactly 52.
errors::Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const std::uint8_t> b) {
  if (b.size() != 52) return Errorf("%w: server hello bad len: %d", KipProtocolError(), static_cast<int>(b.size()));
  KIPServerHello h;
  std::memcpy(h.Nonce.data(), b.data(), 16);
  std::memcpy(h.ServerPub.data(), b.data() + 16, 32);
  h.SelectedFeats = static_cast<std::uint32_t>(GetBE(b.data() + 48, 4));
  return errors::Result<KIPServerHello>(h, Error{});
}

// Names a user by the first 8 bytes of a SHA-256. Surrounding white space is cut first, and a key
// that reads as hex is hashed as its decoded bytes, not as text. A blank key skips hashing and
// yields zeros.
std::array<std::uint8_t, 8> KipUserHashFromKey(std::string_view key) {
  std::array<std::uint8_t, 8> out{};
  auto b = key.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return out;
  auto t = key.substr(b, key.find_last_not_of(" \t\r\n\v\f") - b + 1);
  Bytes raw;
  bool hex = DecodeHex(t, raw);
  auto d = hex && !raw.empty() ? Sha256(raw) : Sha256(tls13::View(t));
  std::copy(d.begin(), d.begin() + 8, out.begin());
  return out;
}

// Both ends can compute these before any message, as they depend on the seed alone. The hash of
// the seed goes straight into the expand step, and the two labels keep the directions on different
// keys.
DirectionalBases DerivePSKDirectionalBases(std::string_view seed) {
  auto prk = Sha256(tls13::View(seed));
  return {tls13::HkdfExpand(tls13::HashKind::kSha256, prk, tls13::View(kPskC2SLabel), 32),
          tls13::HkdfExpand(tls13::HashKind::kSha256, prk, tls13::View(kPskS2CLabel), 32)};
}

// The seed's hash is the salt and the key exchange result followed by the nonce is the input, so
// the keys depend on both the pre-shared key and this one exchange. Both ends must join the two
// parts in the same order.
DirectionalBases DeriveSessionDirectionalBases(std::string_view seed, std::span<const std::uint8_t> shared,
                                               std::span<const std::uint8_t> nonce) {
  auto salt = Sha256(tls13::View(seed));
  Bytes ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  auto prk = tls13::HkdfExtract(tls13::HashKind::kSha256, salt, ikm);
  return {tls13::HkdfExpand(tls13::HashKind::kSha256, prk, tls13::View(kSessionC2SLabel), 32),
          tls13::HkdfExpand(tls13::HashKind::kSha256, prk, tls13::View(kSessionS2CLabel), 32)};
}

Task<IoResult> MemoryConn::Read(std::span<std::byte> p) {
  // Running dry is an end of stream and not a wait, which is how a trial decode learns that the
  // hello needs more bytes.
  if (off_ >= in_.size()) co_return IoResult{0, errors::EOF_()};
  std::size_t n = std::min(p.size(), in_.size() - off_);
  std::memcpy(p.data(), in_.data() + off_, n);
  off_ += n;
  co_return IoResult{n, {}};
}

Task<IoResult> MemoryConn::Write(std::span<const std::byte> p) {
  const auto* d = reinterpret_cast<const std::uint8_t*>(p.data());
  out.insert(out.end(), d, d + p.size());
  co_return IoResult{p.size(), {}};
}

// Serves the stored bytes before touching the inner connection. One call never mixes the two, so
// it can return fewer bytes than asked for but does not block while stored bytes remain.
Task<IoResult> PreBufferedConn::Read(std::span<std::byte> p) {
  if (off_ < buf_.size()) {
    std::size_t n = std::min(p.size(), buf_.size() - off_);
    std::memcpy(p.data(), buf_.data() + off_, n);
    off_ += n;
    co_return IoResult{n, {}};
  }
  co_return co_await Inner()->Read(p);
}

// Writes go out with the chosen table and reads use its opposite direction. A packed downlink
// needs its own reader, and so does a pure one whose opposite is a different table; when the
// opposite is the table itself, the writer serves both directions.
net::ConnPtr BuildClientObfsConn(net::ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& table) {
  auto writer = std::make_shared<Conn>(raw, table, cfg.PaddingMin, cfg.PaddingMax, false);
  const Table& down = table->OppositeDirection();
  // The downlink table lives as long as the uplink one (same block).
  TablePtr down_ptr(table, &down);
  net::ConnPtr reader;
  if (!cfg.EnablePureDownlink)
    reader = std::make_shared<PackedConn>(raw, down_ptr, 0, 0);
  else if (&down != table.get())
    reader = std::make_shared<Conn>(raw, down_ptr, 0, 0, false);
  if (!reader) return writer;
  return std::make_shared<DirectionalConn>(raw, reader, writer);
}

// Mirrors the reader choice in BuildClientObfsConn, so client and server must agree on
// EnablePureDownlink.
net::ConnPtr NewServerDownlinkWriter(net::ConnPtr raw, const TablePtr& downlink, const ProtocolConfig& cfg) {
  // Packed writes always end on a group boundary, so closing needs no flush.
  if (cfg.EnablePureDownlink) return std::make_shared<Conn>(raw, downlink, cfg.PaddingMin, cfg.PaddingMax, false);
  return std::make_shared<PackedConn>(raw, downlink, cfg.PaddingMin, cfg.PaddingMax);
}

// Picks at random among several tables and asks for the hint to be sent, as the server must then
// tell them apart. With three tables a random byte of 200 picks index 200 % 3 = 2. A single table
// needs no hint.
errors::Result<ClientTablePick> PickClientTable(const ProtocolConfig& cfg) {
  auto c = cfg.Candidates();
  if (c.empty() || !c[0]) return Error::New("no table configured");
  if (c.size() == 1) return errors::Result<ClientTablePick>(ClientTablePick{c[0], c[0]->Hint(), false}, Error{});
  std::uint8_t r;
  tls13::RandomBytes(std::span(&r, 1));
  const auto& t = c[r % c.size()];
  return errors::Result<ClientTablePick>(ClientTablePick{t, t->Hint(), true}, Error{});
}

// Settles which table the answer uses when the hint names a different one from the table that
// decoded the uplink. The first candidate with the hinted value decides, and it is accepted only
// if it is the probed table or both are ASCII tables.
errors::Result<TablePtr> ResolveClientHelloTable(const TablePtr& selected, const std::vector<TablePtr>& candidates,
                                                 const KIPClientHello& hello) {
  if (!selected) return Error::New("nil selected table");
  if (!hello.HasTableHint || hello.TableHint == selected->Hint())
    return errors::Result<TablePtr>(selected, Error{});
  if (candidates.empty()) return Error::New("no table candidates");
  for (const auto& c : candidates) {
    if (!c || c->Hint() != hello.TableHint) continue;
    if (c == selected || (c->IsASCII && selected->IsASCII)) return errors::Result<TablePtr>(c, Error{});
    return Errorf("table hint %d mismatches probed uplink table", hello.TableHint);
  }
  return Errorf("unknown table hint: %d", hello.TableHint);
}

// Tries to read a client hello from memory with one table, taking the server's key order: send on
// s2c, receive on c2s. It does not record the nonce, so the same bytes can be tried again and
// again without counting as a replay.
Task<errors::Result<KIPClientHello>> DecodeClientHelloBytes(Bytes bytes, const ProtocolConfig& cfg, std::string seed,
                                                           TablePtr table) {
  auto uplink = ServerUplink(std::make_shared<MemoryConn>(std::move(bytes)), cfg, table, false);
  auto psk = DerivePSKDirectionalBases(seed);
  auto [rc, err] = RecordConn::New(uplink, cfg.AEADMethod, psk.s2c, psk.c2s);
  if (err) co_return err;
  auto [msg, merr] = co_await ReadKIPMessage(*rc);
  if (merr) co_return merr;
  if (msg.Type != kKipClientHello) co_return Errorf("unexpected handshake message: %d", static_cast<int>(msg.Type));
  auto [hello, herr] = DecodeKIPClientHelloPayload(msg.Payload);
  if (herr) co_return herr;
  if (std::llabs(UnixNow() - hello.Timestamp) > kMaxClockSkewSeconds) co_return Error::New("time skew/replay");
  co_return errors::Result<KIPClientHello>(hello, Error{});
}

Task<Error> ProbeHandshakeBytes(Bytes bytes, const ProtocolConfig& cfg, TablePtr table) {
  auto r = co_await DecodeClientHelloBytes(std::move(bytes), cfg, ServerAEADSeed(cfg.Key), std::move(table));
  co_return r.err();
}

// The caller must hold the set's lock. A nonce expiring exactly now is dropped, which agrees with
// the strict comparison in Allow.
void ReplayProtector::Prune(NonceSet& s, Clock::time_point now) {
  std::erase_if(s.m, [&](const auto& kv) { return kv.second <= now; });
  s.last_prune = now;
}

// Returns true once per user and nonce within the lifetime and records the nonce as it does so.
// The outer lock covers the user map and each set has its own, so users do not wait for each other
// while nonces are checked. Where both are held, the outer one is taken first.
bool ReplayProtector::Allow(const std::string& user, const std::array<std::uint8_t, 16>& nonce,
                            Clock::time_point now) {
  const std::string key = user.empty() ? "_" : user;
  std::shared_ptr<NonceSet> set;
  {
    std::lock_guard lock(mu_);
    auto it = users_.find(key);
    if (it == users_.end()) {
      if (users_.size() >= kMaxUsers) {
        // Forget users whose nonces have all expired before refusing anyone.
        std::erase_if(users_, [&](auto& kv) {
          std::lock_guard l(kv.second->mu);
          Prune(*kv.second, now);
          return kv.second->m.empty();
        });
        if (users_.size() >= kMaxUsers) return false;
      }
      it = users_.emplace(key, std::make_shared<NonceSet>()).first;
    }
    // The shared pointer keeps the set alive after the outer lock is released, even if another
    // thread drops the user from the map.
    set = it->second;
  }
  std::lock_guard lock(set->mu);
  // Pruning walks the whole set, so it is done only after half a lifetime has passed or when the
  // set is full.
  if (now - set->last_prune > kLifetime / 2 || set->m.size() >= kMaxNonces) Prune(*set, now);
  auto found = set->m.find(nonce);
  if (found != set->m.end() && now < found->second) return false;
  // Live nonces are never evicted: when the set is full, new ones wait.
  if (found == set->m.end() && set->m.size() >= kMaxNonces) return false;
  // This also renews an entry that has expired but was not pruned yet.
  set->m[nonce] = now + kLifetime;
  return true;
}

// One instance serves every server configuration in the process, so a hello seen by one listener
// is refused by another.
ReplayProtector& HandshakeReplayProtector() {
  static ReplayProtector p;
  return p;
}

Task<errors::Result<net::ConnPtr>> ClientHandshake(net::ConnPtr raw, const ProtocolConfig& cfg) {
  if (auto e = cfg.Validate()) co_return Errorf("invalid config: %w", e);
  auto [pick, perr] = PickClientTable(cfg);
  if (perr) co_return perr;
  // The head goes to the raw connection, ahead of the table codec, because the server strips it
  // before decoding anything.
  if (LegacyMask(cfg)) {
    if (auto e = co_await httpmask::WriteRandomRequestHeaderWithPathRoot(*raw, cfg.ServerAddress, cfg.HTTPMaskPathRoot))
      co_return Errorf("write http mask failed: %w", e);
  }
  auto seed = ClientAEADSeed(cfg.Key);
  auto obfs = BuildClientObfsConn(raw, cfg, pick.table);
  auto psk = DerivePSKDirectionalBases(seed);
  auto [rc, rerr] = RecordConn::New(obfs, cfg.AEADMethod, psk.c2s, psk.s2c);
  if (rerr) co_return Errorf("setup crypto failed: %w", rerr);

  // From here on the record connection exists, so failures close it before returning the error.
  auto fail = [&, &rc = rc](Error e) {
    rc->Close();
    return errors::Result<net::ConnPtr>(std::move(e));
  };
  Bytes priv(32);
  tls13::RandomBytes(priv);
  KIPClientHello hello;
  hello.Timestamp = UnixNow();
  hello.UserHash = KipUserHashFromKey(cfg.Key);
  tls13::RandomBytes(hello.Nonce);
  auto pub = tls13::X25519PublicFromPrivate(priv);
  std::copy(pub.begin(), pub.end(), hello.ClientPub.begin());
  hello.Features = kKipFeatures;
  hello.TableHint = pick.hint;
  hello.HasTableHint = pick.send_hint;
  if (auto e = co_await WriteKIPMessage(*rc, kKipClientHello, hello.EncodePayload()))
    co_return fail(Errorf("write client hello failed: %w", e));
  auto [msg, merr] = co_await ReadKIPMessage(*rc);
  if (merr) co_return fail(Errorf("read server hello failed: %w", merr));
  if (msg.Type != kKipServerHello)
    co_return fail(Errorf("unexpected handshake message: %d", static_cast<int>(msg.Type)));
  auto [sh, serr] = DecodeKIPServerHelloPayload(msg.Payload);
  if (serr) co_return fail(Errorf("decode server hello failed: %w", serr));
  // The server must echo the nonce, which ties its answer to this hello and not to an earlier one.
  if (sh.Nonce != hello.Nonce) co_return fail(Error::New("handshake nonce mismatch"));
  auto [shared, xerr] = tls13::X25519(priv, sh.ServerPub);
  if (xerr) co_return fail(Errorf("ecdh failed: %w", xerr));
  auto sess = DeriveSessionDirectionalBases(seed, shared, hello.Nonce);
  // The server hello had to be read under the first keys, so the switch can only come now. The
  // server reverses the two arguments.
  if (auto e = co_await rc->Rekey(sess.c2s, sess.s2c)) co_return fail(Errorf("rekey failed: %w", e));
  co_return errors::Result<net::ConnPtr>(rc, Error{});
}

// Ends in one of three ways: a ready connection with the user's hash, a plain error for local
// trouble such as a bad configuration, or an error marked suspicious. The last carries the bytes
// read so far, so that a fallback can replay them to another handler.
Task<ServerHandshakeResult> ServerHandshake(net::ConnPtr raw, const ProtocolConfig& cfg) {
  ServerHandshakeResult out;
  if (!raw) {
    out.err = Error::New("nil conn");
    co_return out;
  }
  if (auto e = cfg.Validate()) {
    out.err = Errorf("invalid config: %w", e);
    co_return out;
  }
  // A tunnel end that finished the early handshake is handshaken already.
  if (auto user = httpmask::EarlyHandshakeUserHash(raw)) {
    out.conn = raw;
    out.meta.UserHash = *user;
    co_return out;
  }
  out.raw = raw;
  // Zero or a negative setting means 5 seconds. The deadline is one fixed moment for the whole
  // handshake, so slow single bytes do not extend it.
  int timeout = cfg.HandshakeTimeoutSeconds > 0 ? cfg.HandshakeTimeoutSeconds : 5;
  (void)raw->SetReadDeadline(Clock::now() + std::chrono::seconds(timeout));
  // The destructor runs on every return below, so neither the session nor a fallback inherits the
  // handshake's read deadline.
  struct ClearDeadline {
    net::ConnPtr c;
    ~ClearDeadline() { (void)c->SetReadDeadline(TimePoint{}); }
  } clear{raw};

  // The legacy head is read off and dropped; its bytes lead what a
  // fallback gets.
  net::ConnPtr src = raw;
  Bytes head;
  // Any mode reads a legacy head: the tunnel server hands on every HTTP
  // request that is not a tunnel's.
  if (!cfg.DisableHTTPMask) {
    Bytes first(4);
    std::size_t got = 0;
    // A read may return fewer than four bytes, hence the loop. An error ends it without failing
    // the handshake, and whatever arrived is still examined.
    while (got < 4) {
      auto [n, err] = co_await raw->Read(std::as_writable_bytes(std::span(first).subspan(got)));
      got += n;
      if (err) break;
    }
    first.resize(got);
    if (httpmask::LooksLikeHTTPRequestStart(first)) {
      auto consumed = co_await httpmask::ConsumeHeader(*raw, std::move(first));
      head = std::move(consumed.consumed);
      if (consumed.err) {
        out.err = Errorf("invalid http header: %w", consumed.err);
        out.suspicious = true;
        out.recorded = std::move(head);
        co_return out;
      }
    } else {
      // These bytes belong to the hello, so they are put back in front of the stream for the table
      // search.
      src = std::make_shared<PreBufferedConn>(raw, std::move(first));
    }
  }
  auto withHead = [&head](Bytes b) {
    b.insert(b.begin(), head.begin(), head.end());
    return b;
  };
  auto candidates = cfg.Candidates();
  auto probed = co_await SelectTableByProbe(*src, cfg, candidates);
  if (probed.err) {
    out.err = probed.err;
    out.suspicious = true;
    out.recorded = withHead(std::move(probed.probe));
    co_return out;
  }
  // The search consumed the probe, so it is queued again for the real decode.
  auto pre = std::make_shared<PreBufferedConn>(src, std::move(probed.probe));
  // Recording is on because a refusal further down has to give back what this reader has already
  // consumed.
  auto uplink = ServerUplink(pre, cfg, probed.table, true);
  const Table& down = probed.table->OppositeDirection();
  auto dconn = std::make_shared<DirectionalConn>(raw, uplink,
                                                 NewServerDownlinkWriter(raw, TablePtr(probed.table, &down), cfg));
  auto seed = ServerAEADSeed(cfg.Key);
  auto psk = DerivePSKDirectionalBases(seed);
  auto [rc, rerr] = RecordConn::New(dconn, cfg.AEADMethod, psk.s2c, psk.c2s);
  if (rerr) {
    out.err = Errorf("setup crypto failed: %w", rerr);
    co_return out;
  }
  // Rebuilds the stream in wire order: HTTP head, bytes the uplink reader took, then probe bytes
  // it had not reached. With a head of 100 bytes and a probe of 300 of which 200 were taken, that
  // is 100 + 200 + 100 = 400.
  auto suspicious = [&](Error e) {
    out.err = std::move(e);
    out.suspicious = true;
    out.recorded = withHead(uplink->GetBufferedAndRecorded());
    auto rest = pre->Remaining();
    out.recorded.insert(out.recorded.end(), rest.begin(), rest.end());
    return out;
  };
  auto [msg, merr] = co_await ReadKIPMessage(*rc);
  if (merr) co_return suspicious(Errorf("handshake read failed: %w", merr));
  if (msg.Type != kKipClientHello)
    co_return suspicious(Errorf("unexpected handshake message: %d", static_cast<int>(msg.Type)));
  auto [hello, herr] = DecodeKIPClientHelloPayload(msg.Payload);
  if (herr) co_return suspicious(Errorf("decode client hello failed: %w", herr));
  if (std::llabs(UnixNow() - hello.Timestamp) > kMaxClockSkewSeconds)
    co_return suspicious(Error::New("time skew/replay"));
  auto user = HexString(hello.UserHash);
  // Checked only after the hello has decoded and its time is in range, so undecodable input cannot
  // fill the nonce sets. The nonce stays used even if a later step fails.
  if (!HandshakeReplayProtector().Allow(user, hello.Nonce, std::chrono::system_clock::now()))
    co_return suspicious(Error::New("replay"));
  auto [resolved, terr] = ResolveClientHelloTable(probed.table, candidates, hello);
  if (terr) co_return suspicious(Errorf("resolve table hint failed: %w", terr));
  // Only the downlink writer changes, and it must do so before the server hello is written. The
  // uplink goes on with the table that decoded it.
  if (resolved != probed.table) {
    const Table& rdown = resolved->OppositeDirection();
    dconn->SetWriter(NewServerDownlinkWriter(raw, TablePtr(resolved, &rdown), cfg));
  }
  Bytes priv(32);
  tls13::RandomBytes(priv);
  auto [shared, xerr] = tls13::X25519(priv, hello.ClientPub);
  if (xerr) co_return suspicious(Errorf("ecdh failed: %w", xerr));
  auto sess = DeriveSessionDirectionalBases(seed, shared, hello.Nonce);
  KIPServerHello sh;
  sh.Nonce = hello.Nonce;
  auto pub = tls13::X25519PublicFromPrivate(priv);
  std::copy(pub.begin(), pub.end(), sh.ServerPub.begin());
  // A feature is on only if both sides have its bit set.
  sh.SelectedFeats = hello.Features & kKipFeatures;
  if (auto e = co_await WriteKIPMessage(*rc, kKipServerHello, sh.EncodePayload()))
    co_return suspicious(Errorf("write server hello failed: %w", e));
  // Must follow the server hello, which the client can read only under the first keys.
  if (auto e = co_await rc->Rekey(sess.s2c, sess.c2s)) co_return suspicious(Errorf("rekey failed: %w", e));
  // No refusal can follow, and recording on would keep storing session data.
  uplink->StopRecording();
  out.conn = rc;
  out.meta.UserHash = user;
  co_return out;
}

// Reads the client's first request, skipping any number of keep-alives. Only a TCP open carries a
// target address; for the other two kinds it stays empty. The session keeps the same connection,
// positioned right after the request.
Task<errors::Result<ServerSession>> ReadServerSession(net::ConnPtr conn, const HandshakeMeta& meta) {
  if (!conn) co_return Error::New("nil conn");
  for (;;) {
    auto [msg, err] = co_await ReadKIPMessage(*conn);
    if (err) co_return err;
    if (msg.Type == kKipKeepAlive) continue;
    ServerSession s{conn, SessionType::kTCP, {}, meta.UserHash};
    switch (msg.Type) {
      case kKipOpenTCP: {
        auto [target, aerr] = DecodeAddressBytes(msg.Payload);
        if (aerr) co_return Errorf("decode target address failed: %w", aerr);
        s.Target = std::move(target);
        break;
      }
      case kKipStartMux: s.Type = SessionType::kMux; break;
      case kKipStartUoT: s.Type = SessionType::kUoT; break;
      default: co_return Errorf("unknown kip message: %d", static_cast<int>(msg.Type));
    }
    co_return errors::Result<ServerSession>(std::move(s), Error{});
  }
}

}  // namespace ostrel::transport::sudoku
