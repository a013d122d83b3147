/*
 * Runs the setup, receiving, closing and path changes of a QUIC connection. Client and Server
 * choose the connection IDs, derive the Initial keys, run Init and create the TLS session, whose
 * hooks then install keys and queue handshake bytes. Receive splits a datagram into packets,
 * ReceivePacket opens and records them, and ProcessFrames hands their frames to OnFrame. The
 * handlers share the packet number spaces, the ID sets, the RTT statistics and state_. Protocol
 * errors go through Fail to StartClosing, which keeps the first reason when several follow.
 */
#include "core/kernel/transport/quic/connection.hpp"

#include <openssl/rand.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/quic/congestion/cubic.hpp"

namespace ostrel::transport::quic {

using congestion::ByteCount;
using congestion::kMillisecond;

namespace {
// Connection IDs we keep issued at once, whatever more the peer would take.
constexpr std::uint64_t kMaxIssuedCids = 4;

// Accepts just these four spellings; an unset variable or another value such as "yes" leaves ECN
// to the configuration. Init reads it, so a change affects connections created afterwards.
bool EcnSwitchedOff() {
  const char* v = std::getenv("OSTREL_QUIC_DISABLE_ECN");
  if (!v) return false;
  std::string s(v);
  return s == "1" || s == "true" || s == "TRUE" || s == "True";
}

// Forgeries one key may see before it is worn out (RFC 9001 6.6).
std::uint64_t IntegrityLimit(Suite s) { return s == Suite::Chacha20Poly1305 ? 1ull << 36 : 1ull << 52; }

const Error kIdle = Error::New("timeout: no recent network activity");
const Error kReset = Error::New("received a stateless reset");
const Error kNetworkClass = Error::New("quic network error");
const Error kCodeZero = Error::New("closed without error");
}  // namespace

Error CloseErrorText(const CloseInfo& c);

const Error& ErrIdleTimeout() { return kIdle; }
const Error& ErrStatelessReset() { return kReset; }

// Adds a "closed without error" layer to closes with code 0. A peer's transport close with code 0
// becomes its own text, then that layer, then kNetworkClass, so IsNetworkError and
// IsRetryableClose both recognize it. A Handshake close is left as it is, even with code 0.
Error CloseError(const CloseInfo& c) {
  Error e = CloseErrorText(c);
  using K = CloseInfo::Kind;
  bool zero = c.code == 0 && (c.kind == K::PeerApp || c.kind == K::LocalApp || c.kind == K::PeerTransport ||
                              c.kind == K::LocalTransport);
  return zero ? Error::Wrap(e.Text(), Error::Wrap(kCodeZero.Text(), e.Is(kNetworkClass) ? kNetworkClass : kCodeZero))
              : e;
}

bool IsRetryableClose(const Error& e) {
  if (e.Is(kIdle) || e.Is(kReset) || e.Is(kCodeZero)) return true;
  // Compares texts along the chain because a transport close with code 0 ends in kNetworkClass,
  // not in kCodeZero itself.
  for (Error x = e; x; x = x.Unwrap())
    if (x.Text() == kCodeZero.Text()) return true;
  return false;
}

Error CloseErrorText(const CloseInfo& c) {
  using K = CloseInfo::Kind;
  switch (c.kind) {
    case K::None: return {};
    case K::IdleTimeout: return kIdle;
    case K::StatelessReset: return kReset;
    case K::PeerApp:
      return Error::New(Sprintf("Application error 0x%x (remote): %s", c.code, c.reason));
    case K::LocalApp:
      return Error::New(Sprintf("Application error 0x%x (local): %s", c.code, c.reason));
    case K::PeerTransport:
      return Error::Wrap(Sprintf("transport error 0x%x (remote): %s", c.code, c.reason), kNetworkClass);
    case K::LocalTransport:
    case K::Handshake:
      return Error::Wrap(Sprintf("transport error 0x%x (local): %s", c.code, c.reason), kNetworkClass);
    case K::VersionMismatch:
      return Error::Wrap(std::string("no compatible QUIC version found"), kNetworkClass);
  }
  return {};
}

// Application closes are not network errors, whichever side sent them. Transport, handshake and
// version failures are, through kNetworkClass.
bool IsNetworkError(const Error& e) { return e.Is(kNetworkClass) || e.Is(kIdle) || e.Is(kReset); }

// --- construction ------------------------------------------------------------

namespace {
TransportParams LocalParams(const Config& cfg) {
  TransportParams p;
  p.maxIdleTimeoutMs = cfg.maxIdleTimeoutMs;
  p.maxUdpPayloadSize = cfg.maxPacketSize;
  p.initialMaxData = cfg.initialMaxData;
  p.initialMaxStreamDataBidiLocal = cfg.initialMaxStreamData;
  p.initialMaxStreamDataBidiRemote = cfg.initialMaxStreamData;
  p.initialMaxStreamDataUni = cfg.initialMaxStreamData;
  p.initialMaxStreamsBidi = cfg.maxStreamsBidi;
  p.initialMaxStreamsUni = cfg.maxStreamsUni;
  p.ackDelayExponent = kAckDelayExponent;
  // The parameter is in milliseconds, while kMaxAckDelay is in the congestion code's time unit.
  p.maxAckDelayMs = kMaxAckDelay / kMillisecond;
  p.maxDatagramFrameSize = cfg.maxDatagramFrameSize;
  p.disableActiveMigration = cfg.disableActiveMigration;
  p.activeConnectionIdLimit = cfg.activeConnectionIdLimit;
  return p;
}

// Makes initial ≤ max. With initial 1000 and max 0, max becomes 1000; with initial 1000 and max
// 600, initial drops to 600.
void FitWindow(std::uint64_t& initial, std::uint64_t& max) {
  if (max == 0) max = initial;
  else initial = std::min(initial, max);
}

congestion::ControllerPtr DefaultController(std::size_t p) {
  return std::make_unique<congestion::CubicSender>(false, static_cast<ByteCount>(p), 32 * static_cast<ByteCount>(p),
                                                     20000 * static_cast<ByteCount>(p));
}
}  // namespace

Connection::~Connection() = default;

// Needs localIds_ set up first, because the local parameters copy its first ID. It rebuilds
// localParams_ from scratch, so parameters that only a server sends must be added after it and
// before encoding.
void Connection::Init(const Config& cfg, Time now) {
  cfg_ = cfg;
  // The windows are fitted before LocalParams reads them, so the limits told to the peer are the
  // ones used here.
  FitWindow(cfg_.initialMaxData, cfg_.maxConnectionReceiveWindow);
  FitWindow(cfg_.initialMaxStreamData, cfg_.maxStreamReceiveWindow);
  ecn_.SetEnabled(cfg.ecn);
  // Has to follow the copy of cfg, since DisableEcn writes cfg_.ecn and the copy would undo it.
  if (EcnSwitchedOff()) DisableEcn();
  ResetMtuSteps();
  localParams_ = LocalParams(cfg_);
  localParams_.initialScid = localIds_.first();
  maxData_ = connWindow_ = cfg_.initialMaxData;
  connEpochStart_ = now;
  localMaxBidi_ = cfg.maxStreamsBidi;
  localMaxUni_ = cfg.maxStreamsUni;
  maxDatagramSize_ = cfg.initialPacketSize;
  lastActivity_ = now;
  cc_ = DefaultController(cfg.initialPacketSize);
  // The controller keeps a pointer into this connection, so later resets assign to rtt_ in place.
  cc_->SetRTTStatsProvider(&rtt_);
}

// The callbacks capture this. That works because the connection lives on the heap behind a
// unique_ptr: handing over the pointer does not move the object.
TlsSession::Hooks Connection::Hooks() {
  TlsSession::Hooks hooks;
  hooks.secret = [this](Level l, Suite s, const std::uint8_t* rd, const std::uint8_t* wr, std::size_t n) {
    InstallSecret(l, s, rd, wr, n);
  };
  // Only appends to the crypto stream of the level's space; nothing is sent from inside the TLS
  // callback.
  hooks.handshakeData = [this](Level l, Bytes b) {
    auto& d = spaces_[SpaceOf(l)].cryptoOut.data;
    d.insert(d.end(), b.begin(), b.end());
  };
  hooks.peerParams = [this](Bytes b) { return OnPeerParams(b); };
  return hooks;
}

errors::Result<std::unique_ptr<Connection>> Connection::Client(const Config& cfg, const TlsClientConfig& tls, Time now) {
  std::unique_ptr<Connection> c(new Connection);
  c->role_ = Role::Client;
  c->cfg_ = cfg;
  c->localIds_.Init(ConnectionId::Random(8));
  // The first destination ID is random, and both sides derive the Initial keys from it. It is kept
  // as odcid_ to check a Retry's tag and the server's transport parameters later.
  c->peerIds_.Set(ConnectionId::Random(8));
  c->odcid_ = c->peerIds_.current();
  auto keys = InitialKeys(c->odcid_.bytes(), true);
  c->spaces_[PnSpace::Initial].rx = std::move(keys.read);
  c->spaces_[PnSpace::Initial].tx = std::move(keys.write);
  c->Init(cfg, now);
  c->addressValidated_ = true;
  TlsSession::Hooks hooks = c->Hooks();
  Connection* self = c.get();
  // Read when a ticket is stored, by which time OnPeerParams has saved the server's raw
  // parameters. A resumed connection decodes them again through TicketExtra.
  hooks.ticketExtra = [self] { return self->peerParamsRaw_; };
  auto [session, err] = TlsSession::Client(tls, EncodeTransportParams(c->localParams_), std::move(hooks));
  if (err) return err;
  c->tls_ = std::move(session);
  // Resuming: the server's remembered limits bound what 0-RTT may send.
  if (c->tls_->Resuming() && cfg.enable0Rtt) {
    if (auto p = DecodeTransportParams(c->tls_->TicketExtra())) {
      c->peerParams_ = *p;
      c->peerMaxData_ = p->initialMaxData;
      c->peerMaxBidi_ = p->initialMaxStreamsBidi;
      c->peerMaxUni_ = p->initialMaxStreamsUni;
    }
  }
  // Start may deliver the early secret through InstallSecret, so the remembered limits are loaded
  // before it and the 0-RTT key is judged after it.
  if (auto e = c->tls_->Start()) return e;
  // Without remembered parameters there are no limits to obey, so the early key is dropped and
  // nothing goes out as 0-RTT.
  if (!cfg.enable0Rtt || !c->peerParams_) c->zeroRttTx_ = PacketKey();
  // Remembered separately because OnHandshakeComplete must know of the attempt, and the key itself
  // is cleared there.
  c->triedEarly_ = c->zeroRttTx_.valid();
  return {std::move(c), Error{}};
}

errors::Result<std::unique_ptr<Connection>> Connection::Server(const Config& cfg,
                                                               const std::shared_ptr<TlsServerContext>& tls,
                                                               const Header& first, Time now,
                                                               std::optional<ConnectionId> odcid,
                                                               std::optional<ConnectionId> retryScid,
                                                               std::optional<ResetToken> resetToken,
                                                               std::optional<ConnectionId> scid) {
  std::unique_ptr<Connection> c(new Connection);
  c->role_ = Role::Server;
  c->cfg_ = cfg;
  c->peerIds_.Set(first.scid);
  // After a Retry, first.dcid is the ID the Retry gave, so the caller passes the client's original
  // one. The Initial keys below still come from first.dcid, the ID the client is using now.
  c->odcid_ = odcid ? *odcid : first.dcid;
  c->localIds_.Init(retryScid ? *retryScid : scid ? *scid : ConnectionId::Random(8));
  // The client goes on addressing packets to the ID it chose until it learns ours, so that ID must
  // lead here too.
  c->localIds_.AddRoute(first.dcid);
  c->retryScid_ = retryScid;
  c->retried_ = retryScid.has_value();
  // A client that came back after a Retry has shown that it receives at its address. Otherwise
  // validation waits for a Handshake packet.
  c->addressValidated_ = retryScid.has_value();
  auto keys = InitialKeys(first.dcid.bytes(), false);
  c->spaces_[PnSpace::Initial].rx = std::move(keys.read);
  c->spaces_[PnSpace::Initial].tx = std::move(keys.write);
  c->Init(cfg, now);
  // Set after Init, which rebuilds localParams_, and before the parameters are encoded for TLS.
  c->localParams_.originalDcid = c->odcid_;
  c->localParams_.retryScid = retryScid;
  c->localParams_.statelessResetToken = resetToken;
  c->ownResetToken_ = resetToken;
  c->gotFirstPacket_ = true;
  TlsSession::Hooks hooks = c->Hooks();
  auto [session, err] = TlsSession::Server(tls, EncodeTransportParams(c->localParams_), std::move(hooks));
  if (err) return err;
  c->tls_ = std::move(session);
  return {std::move(c), Error{}};
}

// Either secret may be null, which leaves that direction's key unchanged. Early keys work one way:
// the client writes with them and the server reads.
void Connection::InstallSecret(Level level, Suite suite, const std::uint8_t* rd, const std::uint8_t* wr, std::size_t n) {
  if (level == Level::Early) {
    if (role_ == Role::Client && wr) zeroRttTx_ = PacketKey(suite, Bytes(wr, n));
    if (role_ == Role::Server && rd) zeroRttRx_ = PacketKey(suite, Bytes(rd, n));
    return;
  }
  PnSpace sp = SpaceOf(level);
  bool app = sp == PnSpace::Application;
  if (rd) {
    spaces_[sp].rx = PacketKey(suite, Bytes(rd, n));
    // The next generation is derived ahead of time, so OpenPacket can try it as soon as a packet
    // arrives with a flipped key phase.
    if (app) nextRx_ = spaces_[sp].rx.Next();
  }
  if (wr) {
    spaces_[sp].tx = PacketKey(suite, Bytes(wr, n));
    if (app) nextTx_ = spaces_[sp].tx.Next();
  }
}

// The peer's transport parameters must name the connection IDs each side
// used (RFC 9000 7.3).
bool Connection::OnPeerParams(Bytes b) {
  auto p = DecodeTransportParams(b);
  if (!p) return false;
  const ConnectionId& dcid = peerIds_.current();
  if (role_ == Role::Server) {
    // These parameters belong to a server; a client that sends one is refused.
    if (p->originalDcid || p->retryScid || p->statelessResetToken) return false;
    if (!p->initialScid || !(*p->initialScid == dcid)) return false;
  } else {
    if (!p->initialScid || !(*p->initialScid == dcid)) return false;
    if (!p->originalDcid || !(*p->originalDcid == odcid_)) return false;
    // Both sides must agree on whether a Retry took place. One that we followed but the server
    // does not name, or the reverse, fails the handshake.
    if (retried_ != p->retryScid.has_value()) return false;
    if (retried_ && !(*p->retryScid == *retryScid_)) return false;
    if (p->statelessResetToken) peerIds_.SetFirstToken(*p->statelessResetToken);
  }
  peerParams_ = *p;
  peerParamsRaw_.assign(b.begin(), b.end());
  peerMaxData_ = p->initialMaxData;
  peerMaxBidi_ = p->initialMaxStreamsBidi;
  peerMaxUni_ = p->initialMaxStreamsUni;
  if (p->maxUdpPayloadSize < maxDatagramSize_) maxDatagramSize_ = static_cast<std::size_t>(p->maxUdpPayloadSize);
  // Streams opened for 0-RTT still carry the limits remembered from the ticket. Bit 2 of the ID
  // marks a unidirectional stream: stream 2 takes the uni limit, while stream 0 takes the bidi
  // "remote" limit, since from the peer's side we opened it.
  for (auto& [id, s] : streams_) {
    if (!s.send || !LocalStream(id)) continue;
    s.send->maxData = (id & 2) ? p->initialMaxStreamDataUni : p->initialMaxStreamDataBidiRemote;
  }
  return true;
}

std::string Connection::Alpn() const { return tls_ ? tls_->Alpn() : std::string(); }
std::string Connection::ServerName() const { return tls_ ? tls_->ServerName() : std::string(); }
bool Connection::EarlyDataAccepted() const { return tls_ && tls_->EarlyDataAccepted(); }
errors::Result<std::vector<std::uint8_t>> Connection::ExportKeyingMaterial(Bytes label, Bytes context,
                                                                          std::size_t n) const {
  if (!tls_) return Error::New("quic: no TLS session");
  return tls_->ExportKeyingMaterial(label, context, n);
}

// A null controller changes nothing, so the result of an unknown name can be passed in directly.
// Clearing ccIsDefault_ makes ResetPathState keep this controller instead of building a new
// default one.
void Connection::SetController(congestion::ControllerPtr cc) {
  if (!cc) return;
  ccIsDefault_ = false;
  cc_ = std::move(cc);
  cc_->SetRTTStatsProvider(&rtt_);
}

// --- receiving ---------------------------------------------------------------

void Connection::Receive(MutBytes datagram, Time now) { Receive(datagram, now, paths_.current()); }

void Connection::Receive(MutBytes datagram, Time now, std::uint64_t path, std::uint8_t ecn) {
  if (state_ == State::Closed) return;
  // ECN is the low two bits; with ECN off, packets count as unmarked.
  rxEcn_ = cfg_.ecn ? ecn & 3 : 0;
  paths_.OnDatagram(path, datagram.size(), now);
  stats_.bytesReceived += datagram.size();
  // Counted apart because RFC 9000 8.1 ties what a server may send to an unvalidated address to
  // what it received from there.
  if (!addressValidated_) bytesReceivedUnvalidated_ += datagram.size();
  const ConnectionId& scid = localIds_.first();
  std::size_t off = 0;
  std::uint64_t before = stats_.packetsReceived;
  while (off < datagram.size() && state_ != State::Closed) {
    MutBytes rest = datagram.subspan(off);
    // A short header does not carry its ID's length, so the parser is given ours.
    auto h = ParseHeader(rest, scid.len);
    if (!h) break;
    // A client skips a coalesced packet addressed to another ID but goes on with the rest of the
    // datagram. A server is exempt because clients begin with an ID of their own choosing. With an
    // 800-byte Initial and a 400-byte Handshake packet, off goes 0, 800, 1200.
    if (h->type != PacketType::OneRtt && h->type != PacketType::VersionNegotiation &&
        h->type != PacketType::Retry && !(h->dcid == scid) && !(role_ == Role::Server)) {
      off += h->packetLen;
      continue;
    }
    ReceivePacket(rest.first(h->packetLen), *h, now);
    off += h->packetLen;
  }
  // A stateless reset looks like a short-header packet that cannot be opened, so the token is
  // compared when no packet of this datagram was counted. Duplicates are not counted and get here
  // too.
  if (stats_.packetsReceived == before) OnStatelessReset(datagram);
}

// A datagram with nothing we could open that ends in a reset token of the
// peer (RFC 9000 10.3.1).
bool Connection::OnStatelessReset(Bytes datagram) {
  // The token is the last 16 bytes and at least 5 bytes precede it, so in the shortest case, 21
  // bytes, it starts at offset 5.
  if (datagram.size() < 21 || !peerIds_.IsStatelessReset(datagram.data() + datagram.size() - 16)) return false;
  // A reset that answers packets sent before the peer's close keeps that
  // close as the reason.
  if (closeInfo_.kind == CloseInfo::Kind::None) closeInfo_ = {CloseInfo::Kind::StatelessReset, 0, {}};
  state_ = State::Closed;
  return true;
}

// Honoured only by a client that has opened no packet yet, and only when both IDs are echoed,
// which ties the answer to our own first packet.
void Connection::OnVersionNegotiation(const Header& h) {
  if (role_ != Role::Client || gotFirstPacket_ || !(h.dcid == localIds_.first()) || !(h.scid == peerIds_.current()))
    return;
  Reader r(h.supportedVersions);
  while (r.left() >= 4)
    if (r.UInt(4) == kVersion1) return;  // a forged or confused negotiation: ignore
  closeInfo_ = {CloseInfo::Kind::VersionMismatch, 0, {}};
  state_ = State::Closed;
}

// Queues the contents again through OnLost and then forgets the packets. OnLost must come first,
// since Clear drops the records it reads. The congestion controller is not told, so its window
// stays.
void Connection::ResendAll(PnSpace space) {
  for (auto& [pn, p] : spaces_[space].sent.packets()) OnLost(p);
  bytesInFlight_ -= spaces_[space].sent.Clear();
}

void Connection::OnRetry(MutBytes pkt, const Header& h) {
  if (role_ != Role::Client || retried_ || gotFirstPacket_ || h.token.empty()) return;
  // One Retry at most, and only with a valid integrity tag (RFC 9000 17.2.5.2).
  if (!VerifyRetry(pkt, odcid_)) return;
  // From here the server is known by the Retry's source ID, the token goes into later Initials,
  // and the Initial keys are derived anew from that ID. odcid_ keeps the first ID for the
  // parameter check.
  retried_ = true;
  retryScid_ = h.scid;
  peerIds_.Set(h.scid);
  token_.assign(h.token.begin(), h.token.end());
  auto keys = InitialKeys(h.scid.bytes(), true);
  spaces_[PnSpace::Initial].rx = std::move(keys.read);
  spaces_[PnSpace::Initial].tx = std::move(keys.write);
  // Everything sent so far goes again under the new keys, without counting
  // as a loss.
  ResendAll(PnSpace::Initial);
  ResendAll(PnSpace::Application);
  // The crypto stream starts over from offset 0, which covers all handshake bytes. The ranges
  // queued for resending are dropped, or the same bytes would go out twice.
  spaces_[PnSpace::Initial].cryptoOut.next = 0;
  spaces_[PnSpace::Initial].cryptoOut.retx.Clear();
}

// Removes header protection, rebuilds the full packet number, picks the key and decrypts in place.
// No keys change here: rotate tells the caller that the packet opened under the next phase, and
// body still includes the authentication tag.
std::optional<std::uint64_t> Connection::OpenPacket(MutBytes pkt, const Header& h, PnSpace space, bool zeroRtt,
                                                    Time now, bool& rotate, MutBytes& body) {
  Space& sp = spaces_[space];
  const PacketKey* key = zeroRtt ? &zeroRttRx_ : &sp.rx;
  if (!key->valid()) {
    ++stats_.packetsDropped;
    return std::nullopt;
  }
  std::size_t pnLen = UnprotectHeader(*key, pkt, h.pnOffset);
  if (!pnLen) return std::nullopt;
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < pnLen; ++i) truncated = (truncated << 8) | pkt[h.pnOffset + i];
  std::int64_t largest = sp.acks.largest();
  // With nothing received yet, largest is negative and becomes the maximum 64-bit value, so the
  // next expected number wraps to 0. With largest 1000 and a single byte 0xea, the nearest match
  // to 1001 is 1002 (0x3ea).
  std::uint64_t pn = DecodePacketNumber(largest < 0 ? static_cast<std::uint64_t>(-1) : static_cast<std::uint64_t>(largest),
                                        truncated, pnLen * 8);
  std::size_t hdrLen = h.pnOffset + pnLen;
  Bytes aad(pkt.data(), hdrLen);
  body = pkt.subspan(hdrLen);
  bool oneRtt = h.type == PacketType::OneRtt;
  if ((pkt[0] & (oneRtt ? 0x18 : 0x0c)) != 0) {
    ++stats_.packetsDropped;  // reserved bits set after removing protection
    return std::nullopt;
  }
  rotate = false;
  // A flipped key phase bit: an old packet of the previous phase, or the
  // peer's key update (RFC 9001 6.3).
  if (oneRtt && static_cast<bool>(pkt[0] & 0x04) != rxPhase_) {
    // The packet number decides between the two readings. If the current phase began at 500, a
    // flipped bit on packet 498 means a late packet for the previous key, while on 503 it means a
    // new update.
    if (prevRx_.valid() && pn < keyPhaseFirstPn_) {
      key = &prevRx_;
    } else {
      if (!nextRx_.valid()) return std::nullopt;
      key = &nextRx_;
      // Only a note for now: the keys must not move until the packet has opened, or a corrupt
      // packet with a flipped bit would put us out of step with the peer.
      rotate = true;
    }
  }
  if (!key->Open(pn, aad, body)) {
    ++stats_.packetsDropped;
    // The integrity limit (RFC 9001 6.6).
    if (oneRtt && ++authFailures_ > IntegrityLimit(key->suite()))
      Fail(CloseInfo::Kind::LocalTransport, kAeadLimitReached, "AEAD limit reached", now);
    return std::nullopt;
  }
  return pn;
}

// Shifts the receive keys by one generation: current to previous, next to current, and a new next
// derived from it. If we started the update, txPhase_ has already flipped and matches here, so the
// sending keys are left alone.
void Connection::RotateRxKeys(std::uint64_t pn) {
  Space& sp = spaces_[PnSpace::Application];
  prevRx_ = std::move(sp.rx);
  sp.rx = std::move(nextRx_);
  nextRx_ = sp.rx.Next();
  rxPhase_ = !rxPhase_;
  keyPhaseFirstPn_ = pn;
  if (txPhase_ != rxPhase_) {
    // The peer started it: answer in the new phase.
    sp.tx = std::move(nextTx_);
    nextTx_ = sp.tx.Next();
    txPhase_ = rxPhase_;
    phasePackets_ = 0;
  }
  keyUpdatePending_ = false;
  ++keyUpdates_;
}

void Connection::ReceivePacket(MutBytes pkt, const Header& h, Time now) {
  if (state_ == State::Draining) return;
  if (h.type == PacketType::VersionNegotiation) return OnVersionNegotiation(h);
  if (h.version != kVersion1 && h.type != PacketType::OneRtt) return;
  if (h.type == PacketType::Retry) return OnRetry(pkt, h);
  PnSpace space = h.type == PacketType::Initial     ? PnSpace::Initial
                  : h.type == PacketType::Handshake ? PnSpace::Handshake
                                                    : PnSpace::Application;
  bool zeroRtt = h.type == PacketType::ZeroRtt;
  if (zeroRtt && role_ != Role::Server) return;
  Space& sp = spaces_[space];
  // Late packets for a space whose keys are gone are ignored before any decryption.
  if (sp.discarded) return;
  bool rotate = false;
  MutBytes body;
  auto opened = OpenPacket(pkt, h, space, zeroRtt, now, rotate, body);
  if (!opened) return;
  std::uint64_t pn = *opened;
  // Checked after opening, because the number cannot be relied on until the packet is
  // authenticated.
  if (sp.acks.Seen(pn)) return;  // a duplicate (RFC 9000 12.3)
  if (rotate) {
    // A client can finish its handshake before HANDSHAKE_DONE confirms it; a key update in between
    // closes the connection.
    if (!handshakeConfirmed_ && role_ == Role::Client) {
      Fail(CloseInfo::Kind::LocalTransport, kKeyUpdateError, "key update before confirmation", now);
      return;
    }
    RotateRxKeys(pn);
  }
  ++stats_.packetsReceived;
  sp.acks.CountEcn(rxEcn_);
  // Kept for RETIRE_CONNECTION_ID, whose handler is given the ID that the carrying packet was sent
  // to.
  pktDcid_ = h.dcid;
  // The client changes to the ID the server chose, once, on its first Initial. OnPeerParams later
  // compares the server's initialScid with this ID, so the change must come before the frames are
  // processed.
  if (role_ == Role::Client && space == PnSpace::Initial && !gotFirstPacket_) peerIds_.Set(h.scid);
  gotFirstPacket_ = true;
  // A Handshake packet validates the address and ends the Initial space, also
  // where a Retry validated the address before (RFC 9001 4.9.1).
  if (role_ == Role::Server && space == PnSpace::Handshake) {
    addressValidated_ = true;
    DiscardSpace(PnSpace::Initial);
  }
  bool newest = sp.acks.OnReceived(pn, now);
  bool ackEliciting = false;
  // The authentication tag still sits at the end of the opened body and is cut off here.
  ProcessFrames(space, body.first(body.size() - kTagLen), now, ackEliciting, zeroRtt);
  if (state_ == State::Closed) return;
  // The peer moved: a packet with more than path frames, and the newest one,
  // from a path we do not send on. We follow once the path is validated
  // (RFC 9000 9.3).
  std::uint64_t rxPath = paths_.rxPath();
  if (role_ == Role::Server && space == PnSpace::Application && handshakeConfirmed_ && rxPath != paths_.current() &&
      newest && nonProbing_ && (!paths_.probe() || paths_.probe()->path != rxPath))
    StartProbe(rxPath, now, false);
  // Handshake packets and congestion the path reported (CE) are
  // acknowledged at once (RFC 9000 13.2.1).
  sp.acks.OnProcessed(ackEliciting, space != PnSpace::Application || rxEcn_ == kCe, now);
  lastActivity_ = now;
  lastAckElicitingSentAfterRecv_ = 0;
}

// Parses and dispatches frames one by one, so those before a bad frame have already taken effect.
// ackEliciting is set before a frame is handled and holds even if the handler then fails.
void Connection::ProcessFrames(PnSpace space, Bytes payload, Time now, bool& ackEliciting, bool zeroRtt) {
  Reader r(payload);
  if (payload.empty()) {
    Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "empty packet", now);
    return;
  }
  // The packet class for AllowedIn: 0 for Initial and Handshake, 1 for 0-RTT, 2 for 1-RTT.
  int kind = space != PnSpace::Application ? 0 : zeroRtt ? 1 : 2;
  nonProbing_ = false;
  // One frame object is reused for the whole loop, so a handler must copy what it wants to keep
  // past its return.
  Frame& f = rxFrame_;
  while (!r.empty()) {
    if (!ParseFrame(r, f)) {
      Fail(CloseInfo::Kind::LocalTransport, kFrameEncodingError, "malformed frame", now);
      return;
    }
    // Frames by packet type (RFC 9000 12.4, 12.5).
    if (!AllowedIn(f.type, kind)) {
      Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "frame not allowed here", now);
      return;
    }
    if (AckEliciting(f.type)) ackEliciting = true;
    // Probing frames (RFC 9000 9.1).
    if (f.type != FrameType::PathChallenge && f.type != FrameType::PathResponse &&
        f.type != FrameType::NewConnectionId && f.type != FrameType::Padding)
      nonProbing_ = true;
    // While closing, frames are still parsed and checked, but only the peer's close is acted on.
    // This also skips the rest of a packet in which a handler such as OnCrypto has just failed.
    if (state_ == State::Closing && f.type != FrameType::ConnectionClose && f.type != FrameType::ConnectionCloseApp)
      continue;
    if (!OnFrame(space, f, now)) return;
    if (state_ == State::Closed || state_ == State::Draining) return;
  }
}

// Returns false to stop the rest of the packet. OnCrypto reports nothing back; its failure shows
// through state_ instead.
bool Connection::OnFrame(PnSpace space, const Frame& f, Time now) {
  switch (f.type) {
    case FrameType::Ack:
    case FrameType::AckEcn: OnAck(space, f, now); break;
    case FrameType::Crypto: OnCrypto(space, f, now); break;
    case FrameType::Stream: OnStreamFrame(f); break;
    case FrameType::ResetStream: return OnResetStream(f, now);
    case FrameType::StopSending: OnStopSending(f); break;
    // Limits only grow. Packets can arrive out of order, so a late 800 after 1000 must leave 1000
    // in place.
    case FrameType::MaxData: peerMaxData_ = std::max(peerMaxData_, f.value); break;
    case FrameType::MaxStreamData: {
      Stream* s = GetOrOpenPeerStream(f.id, true);
      if (s && s->send) s->send->maxData = std::max(s->send->maxData, f.value);
      break;
    }
    case FrameType::MaxStreamsBidi: peerMaxBidi_ = std::max(peerMaxBidi_, f.value); break;
    case FrameType::MaxStreamsUni: peerMaxUni_ = std::max(peerMaxUni_, f.value); break;
    case FrameType::NewConnectionId: return OnNewConnectionId(f, now);
    case FrameType::RetireConnectionId: return OnRetireConnectionId(f, now);
    case FrameType::PathChallenge: paths_.OnChallenge(f.data); break;
    case FrameType::PathResponse:
      if (paths_.OnResponse(f.data)) OnPathValidated(now);
      break;
    case FrameType::ConnectionClose:
    case FrameType::ConnectionCloseApp: OnPeerClose(f, now); return false;
    case FrameType::HandshakeDone:
      if (role_ == Role::Server) {
        Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "HANDSHAKE_DONE from a client", now);
        return false;
      }
      handshakeConfirmed_ = true;
      DiscardSpace(PnSpace::Handshake);
      break;
    case FrameType::NewToken:
      if (role_ == Role::Server) {
        Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "NEW_TOKEN from a client", now);
        return false;
      }
      newToken_.assign(f.data.begin(), f.data.end());
      break;
    case FrameType::Datagram:
      // A configured size of 0 means that DATAGRAM support was not offered, so such a frame breaks
      // the protocol.
      if (cfg_.maxDatagramFrameSize == 0 || f.data.size() > cfg_.maxDatagramFrameSize) {
        Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "unexpected DATAGRAM frame", now);
        return false;
      }
      // A full queue gives up its oldest datagram for the new one; delivery of datagrams is not
      // guaranteed anyway.
      if (dgramIn_.size() >= kMaxDatagramQueue) dgramIn_.pop_front();
      dgramIn_.emplace_back(f.data.begin(), f.data.end());
      break;
    default: break;  // PADDING, PING, the *_BLOCKED frames
  }
  return true;
}

// The peer closed: we only wait, three PTOs, for stray packets (RFC 9000 10.2.2).
void Connection::OnPeerClose(const Frame& f, Time now) {
  closeInfo_ = {f.type == FrameType::ConnectionCloseApp ? CloseInfo::Kind::PeerApp : CloseInfo::Kind::PeerTransport,
                f.id, std::string(f.data.begin(), f.data.end())};
  state_ = State::Draining;
  closeDeadline_ = now + 3 * Pto(false);
}

// Puts handshake bytes in order and feeds TLS without gaps. Fragments are keyed by start offset,
// and readOff is the end of what TLS has been given.
void Connection::OnCrypto(PnSpace space, const Frame& f, Time now) {
  CryptoRecv& in = spaces_[space].cryptoIn;
  std::uint64_t end = f.offset + f.data.size();
  if (end <= in.readOff) return;
  // Measures the span from readOff to the frame's end, so a tiny frame far ahead is refused before
  // it is stored.
  if (end - in.readOff > cfg_.maxCryptoBuffer) {
    Fail(CloseInfo::Kind::LocalTransport, kCryptoBufferExceeded, "crypto buffer exceeded", now);
    return;
  }
  // Cuts off what was already delivered: with readOff 100 and a frame covering 80 to 130, bytes
  // 100 to 130 remain.
  std::uint64_t start = std::max(f.offset, in.readOff);
  Bytes d = f.data.subspan(static_cast<std::size_t>(start - f.offset));
  auto it = in.frags.find(start);
  // Of two fragments with the same start, the longer is kept, and the replaced one's size is taken
  // out of buffered first.
  if (it == in.frags.end() || it->second.size() < d.size()) {
    if (it != in.frags.end()) in.buffered -= it->second.size();
    in.frags[start].assign(d.begin(), d.end());
    in.buffered += d.size();
  }
  // Fragments with different starts may overlap and are counted in full, so the stored total needs
  // its own check beside the span above.
  if (in.buffered > cfg_.maxCryptoBuffer) {
    Fail(CloseInfo::Kind::LocalTransport, kCryptoBufferExceeded, "crypto buffer exceeded", now);
    return;
  }
  // Delivers while the first fragment touches readOff. At readOff 130, a fragment of 120 to 150
  // yields 130 to 150; one that ends at or before 130 is discarded.
  while (!in.frags.empty() && in.frags.begin()->first <= in.readOff) {
    auto node = in.frags.extract(in.frags.begin());
    in.buffered -= node.mapped().size();
    std::uint64_t fs = node.key(), fe = fs + node.mapped().size();
    if (fe <= in.readOff) continue;
    Bytes fresh(node.mapped().data() + (in.readOff - fs), static_cast<std::size_t>(fe - in.readOff));
    in.readOff = fe;
    if (Error e = tls_->Provide(LevelOf(space), fresh)) {
      // TLS alerts map to QUIC codes from 0x100 (RFC 9001 4.8): alert 40 gives 0x128. If TLS names
      // none, 80, internal_error, is used.
      std::uint8_t alert = tls_->lastAlert() ? tls_->lastAlert() : 80;
      Fail(CloseInfo::Kind::Handshake, 0x100 + alert, e.Text(), now);
      return;
    }
  }
  if (!handshakeDone_ && tls_->Done()) OnHandshakeComplete(now);
}

void Connection::OnHandshakeComplete(Time) {
  handshakeDone_ = true;
  state_ = State::Established;
  // Must follow handshakeDone_, which IssueCids checks before giving out IDs.
  IssueCids();
  if (role_ == Role::Server) {
    // The server confirms on completion (RFC 9001 4.1.2).
    handshakeConfirmed_ = true;
    handshakeDoneSend_ = true;
    DiscardSpace(PnSpace::Handshake);
    (void)tls_->SendTicket();  // without a ticket the next handshake is a full one
  }
  if (role_ == Role::Client && triedEarly_ && !tls_->EarlyDataAccepted()) {
    // Refused early data goes again in 1-RTT packets; it was never lost.
    ResendAll(PnSpace::Application);
    earlyRejected_ = true;
  }
  // Early keys end with the handshake; a 0-RTT packet that arrives later finds no valid key and is
  // dropped.
  zeroRttTx_ = PacketKey();
  zeroRttRx_ = PacketKey();
}

// RFC 9001 4.9: the keys go, and with them what was in flight.
void Connection::DiscardSpace(PnSpace space) {
  Space& sp = spaces_[space];
  // A server calls this for every Handshake packet it accepts; the guard keeps the repeats from
  // resetting ptoCount_.
  if (sp.discarded) return;
  bytesInFlight_ -= sp.sent.Discard();
  sp.acks.Discard();
  sp.discarded = true;
  sp.tx = PacketKey();
  sp.rx = PacketKey();
  ptoCount_ = 0;
}

// The first close wins; later calls return at once. Code and reason are copied before info is
// moved, and they stay ours even if OnPeerClose later replaces closeInfo_.
void Connection::StartClosing(CloseInfo info, bool app, Time now) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  closeIsApp_ = app;
  closeCode_ = info.code;
  closeReason_ = info.reason;
  closeInfo_ = std::move(info);
  state_ = State::Closing;
  closeSend_ = true;
  closeDeadline_ = now + 3 * Pto(false);
}

// Always a transport-level close, also for TLS failures, whose Handshake kind affects only how the
// error is reported.
void Connection::Fail(CloseInfo::Kind kind, std::uint64_t code, std::string reason, Time now) {
  StartClosing({kind, code, std::move(reason)}, false, now);
}

void Connection::Close(bool app, std::uint64_t code, std::string reason, Time now) {
  StartClosing({app ? CloseInfo::Kind::LocalApp : CloseInfo::Kind::LocalTransport, code, std::move(reason)}, app, now);
}

// --- connection IDs ----------------------------------------------------------

void Connection::IssueCids() {
  // With a zero-length ID, packets carry nothing to tell IDs apart, so there is nothing to issue.
  if (!handshakeDone_ || !peerParams_ || localIds_.first().len == 0) return;
  // The smaller of the two limits holds: a peer limit of 2 gives 2, a limit of 8 gives 4.
  localIds_.Issue(std::min(peerParams_->activeConnectionIdLimit, kMaxIssuedCids), resetTokenFor_);
}

bool Connection::OnNewConnectionId(const Frame& f, Time now) {
  if (auto e = peerIds_.OnNew(f.id, f.offset, ConnectionId(f.data), f.resetToken, cfg_.activeConnectionIdLimit)) {
    Fail(*e, now);
    return false;
  }
  return true;
}

bool Connection::OnRetireConnectionId(const Frame& f, Time now) {
  bool retired = false;
  if (auto e = localIds_.OnRetire(f.id, pktDcid_, retired)) {
    Fail(*e, now);
    return false;
  }
  // Replacements are issued only when an ID really went away, not for a repeated frame.
  if (retired) IssueCids();
  return true;
}

// Skips decryption and treats the payload as 1-RTT. It sets pktDcid_ itself because ReceivePacket,
// which normally does so, is bypassed.
void Connection::ReceiveFramesForTest(Bytes payload, const ConnectionId& dcid, Time now) {
  pktDcid_ = dcid;
  bool ackEliciting = false;
  ProcessFrames(PnSpace::Application, payload, now, ackEliciting, false);
}

// --- paths -------------------------------------------------------------------

void Connection::StartProbe(std::uint64_t path, Time now, bool revert) {
  // Long enough for a few challenges to get lost.
  paths_.StartProbe(path, now, std::max<Duration>(3 * Pto(true), 6 * kInitialRtt), revert);
}

// Starts path measurements afresh: RTT, congestion window, packet size and ECN. rtt_ is assigned
// in place, so the controller's pointer to it stays valid.
void Connection::ResetPathState() {
  rtt_ = congestion::RttStats{};
  // What is still in flight on the old path goes again on the new one: the
  // old path may be gone (a NAT rebinding), and the new window starts empty.
  for (auto& [pn, p] : spaces_[PnSpace::Application].sent.packets()) {
    // Unlike ResendAll, this keeps the packet records. Their size leaves bytesInFlight_ once, and
    // retx is emptied after OnLost so the same content is not queued again from this record.
    if (!p.inFlight) continue;
    bytesInFlight_ -= p.size;
    p.inFlight = false;
    p.ackEliciting = false;
    OnLost(p);
    p.retx.clear();
    p.mtuProbe = 0;
    p.ect0 = false;  // the old path's marks say nothing of the new one
  }
  maxDatagramSize_ = cfg_.initialPacketSize;
  ResetMtuSteps();
  ResetEcn();
  if (ccIsDefault_) {
    cc_ = DefaultController(cfg_.initialPacketSize);
    cc_->SetRTTStatsProvider(&rtt_);
  } else {
    // A controller chosen by name stays; it starts again from its smallest window.
    cc_->SetMaxDatagramSize(static_cast<ByteCount>(maxDatagramSize_));
    cc_->OnRetransmissionTimeout(true);
  }
}

void Connection::OnPathValidated(Time) {
  // A false answer means there is no path to change to, so the state stays as it is.
  if (!paths_.Validated()) return;
  ResetPathState();
  // Not the ID seen on the old path, so the two cannot be linked (RFC 9000 9.5).
  peerIds_.UseSpare();
}

// Lists the larger sizes to try, biggest first: a maximum of 1452 and an initial 1200 give 1452
// and 1326. Equal sizes give none, and the size filter also drops a midpoint that rounds down to
// the initial size.
void Connection::ResetMtuSteps() {
  mtuSteps_.clear();
  for (std::size_t step : {cfg_.maxPacketSize, (cfg_.maxPacketSize + cfg_.initialPacketSize) / 2})
    if (step > cfg_.initialPacketSize) mtuSteps_.push_back(step);
  mtuProbeInFlight_ = false;
}

// Moves a client to another path. A rebinding changes just the path number and keeps the ID, RTT
// and window; a real migration needs the peer's permission and a spare ID, and answers false
// without them.
bool Connection::Migrate(std::uint64_t path, Time now, bool rebinding) {
  if (role_ != Role::Client || !handshakeConfirmed_ || state_ != State::Established || path == paths_.current())
    return false;
  if (rebinding) {
    paths_.Set(path);
    return true;
  }
  // RFC 9000 9.2, 9.5: a fresh ID of the peer for the new path.
  if (!peerParams_ || peerParams_->disableActiveMigration || peerIds_.Spare() == 0) return false;
  peerIds_.UseSpare();
  ResetPathState();
  // Has to run before paths_.Set, while the current path is still the old one to return to. It
  // also runs after the reset, so its timeout uses the fresh RTT state.
  StartProbe(path, now, true);  // a failure goes back to the path in use now
  paths_.Set(path);
  return true;
}

// --- ECN ---------------------------------------------------------------------

void Connection::DisableEcn() {
  // Cleared as well so that Receive stops recording the marks of incoming packets.
  cfg_.ecn = false;
  ecn_.Disable();
}

Connection::EcnCounts Connection::EcnReceived(PnSpace space) const {
  const std::uint64_t* c = spaces_[space].acks.ecnCounts();
  return {c[0], c[1], c[2]};
}

// Reports a congestion event with 0 lost bytes, because marked packets did arrive and nothing has
// to be sent again.
void Connection::OnAckEcn(PnSpace space, const Frame& f, std::uint64_t newlyMarked,
                          congestion::PacketNumber largestCcPn, ByteCount prior) {
  // The controller reacts once per round trip: a cut covers everything sent
  // before it.
  if (ecn_.OnAck(space, f, newlyMarked)) cc_->OnCongestionEvent(largestCcPn, 0, prior);
}

}  // namespace ostrel::transport::quic
