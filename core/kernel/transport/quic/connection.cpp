#include "core/kernel/transport/quic/connection.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/quic/congestion/cubic.hpp"

namespace ostrel::quic {

using congestion::ByteCount;
using congestion::kMillisecond;

namespace {
constexpr std::uint64_t kNoError = 0x00, kInternalError = 0x01, kFlowControlError = 0x03, kStreamLimitError = 0x04,
                        kStreamStateError = 0x05, kFinalSizeError = 0x06, kFrameEncodingError = 0x07,
                        kTransportParameterError = 0x08, kConnectionIdLimitError = 0x09, kProtocolViolation = 0x0a, kCryptoBufferExceeded = 0x0d,
                        kKeyUpdateError = 0x0e, kAeadLimitReached = 0x0f, kApplicationError = 0x0c;
constexpr std::size_t kMinInitialSize = 1200;
constexpr std::uint64_t kAckDelayExponent = 3;
constexpr Time kMaxAckDelay = 25 * kMillisecond;
constexpr Time kInitialRtt = 333 * kMillisecond;
constexpr int kPacketThreshold = 3;
constexpr std::size_t kMaxAckRanges = 32;
constexpr std::size_t kMaxDatagramQueue = 1024;
// Connection IDs we keep issued at once, whatever more the peer would take.
constexpr std::uint64_t kMaxIssuedCids = 4;
// Packets marked ECT(0) on a new path before we wait to see the marks
// acknowledged.
constexpr std::uint64_t kEcnTestPackets = 10;
constexpr std::uint8_t kEct0 = 2, kEct1 = 1, kCe = 3;

bool EcnSwitchedOff() {
  const char* v = std::getenv("OSTREL_QUIC_DISABLE_ECN");
  if (!v) return false;
  std::string s(v);
  return s == "1" || s == "true" || s == "TRUE" || s == "True";
}

// Packets one key may seal, and forgeries it may see, before it is worn out
// (AES-GCM; ChaCha20-Poly1305 can seal more packets than a connection sends).
std::uint64_t ConfidentialityLimit(Suite s) { return s == Suite::Chacha20Poly1305 ? UINT64_MAX : 1ull << 23; }
std::uint64_t IntegrityLimit(Suite s) { return s == Suite::Chacha20Poly1305 ? 1ull << 36 : 1ull << 52; }

Level LevelOf(int space) { return space == 0 ? Level::Initial : space == 1 ? Level::Handshake : Level::Application; }

const Error kIdle = Error::New("timeout: no recent network activity");
const Error kReset = Error::New("received a stateless reset");
const Error k0Rtt = Error::New("0-RTT rejected");
const Error kNetworkClass = Error::New("quic network error");
const Error kCodeZero = Error::New("closed without error");
}  // namespace

Error CloseErrorText(const CloseInfo& c);

const Error& ErrIdleTimeout() { return kIdle; }
const Error& ErrStatelessReset() { return kReset; }
const Error& Err0RttRejected() { return k0Rtt; }

Error CloseError(const CloseInfo& c) {
  Error e = CloseErrorText(c);
  using K = CloseInfo::Kind;
  bool zero = c.code == 0 && (c.kind == K::PeerApp || c.kind == K::LocalApp || c.kind == K::PeerTransport ||
                              c.kind == K::LocalTransport);
  return zero ? Error::Wrap(e.Text(), Error::Wrap(kCodeZero.Text(), e.Is(kNetworkClass) ? kNetworkClass : kCodeZero))
              : e;
}

bool IsRetryableClose(const Error& e) {
  if (e.Is(kIdle) || e.Is(kReset) || e.Is(k0Rtt) || e.Is(kCodeZero)) return true;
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

bool IsNetworkError(const Error& e) { return e.Is(kNetworkClass) || e.Is(kIdle) || e.Is(kReset); }

// --- RangeSet ------------------------------------------------------------

void RangeSet::Add(std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return;
  auto it = m_.upper_bound(lo);
  if (it != m_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= lo) {
      lo = prev->first;
      hi = std::max(hi, prev->second);
      it = m_.erase(prev);
    }
  }
  while (it != m_.end() && it->first <= hi) {
    hi = std::max(hi, it->second);
    it = m_.erase(it);
  }
  m_.emplace(lo, hi);
}

bool RangeSet::Contains(std::uint64_t v) const {
  auto it = m_.upper_bound(v);
  if (it == m_.begin()) return false;
  return std::prev(it)->second > v;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> RangeSet::PopFront(std::uint64_t n) {
  if (m_.empty()) return std::nullopt;
  auto it = m_.begin();
  std::uint64_t lo = it->first, hi = std::min(it->second, lo + n);
  if (hi == it->second) {
    m_.erase(it);
  } else {
    std::uint64_t end = it->second;
    m_.erase(it);
    m_.emplace(hi, end);
  }
  return std::make_pair(lo, hi);
}

void RangeSet::Remove(std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return;
  auto it = m_.upper_bound(lo);
  if (it != m_.begin()) --it;
  while (it != m_.end() && it->first < hi) {
    auto [a, b] = *it;
    if (b <= lo) {
      ++it;
      continue;
    }
    it = m_.erase(it);
    if (a < lo) m_.emplace(a, lo);
    if (b > hi) {
      m_.emplace(hi, b);
      break;
    }
  }
}

void RangeSet::DropBelow(std::uint64_t v) { Remove(0, v); }

void RangeSet::LimitCount(std::size_t n) {
  while (m_.size() > n) m_.erase(m_.begin());
}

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
  p.maxAckDelayMs = kMaxAckDelay / kMillisecond;
  p.maxDatagramFrameSize = cfg.maxDatagramFrameSize;
  p.disableActiveMigration = cfg.disableActiveMigration;
  p.activeConnectionIdLimit = cfg.activeConnectionIdLimit;
  return p;
}

congestion::ControllerPtr DefaultController(std::size_t p) {
  return std::make_unique<congestion::CubicSender>(false, static_cast<ByteCount>(p), 32 * static_cast<ByteCount>(p),
                                                     20000 * static_cast<ByteCount>(p));
}
}  // namespace

Connection::~Connection() = default;

void Connection::Init(const Config& cfg, Time now) {
  cfg_ = cfg;
  if (EcnSwitchedOff()) DisableEcn();
  ResetMtuSteps();
  localParams_ = LocalParams(cfg);
  localParams_.initialScid = scid_;
  maxData_ = cfg.initialMaxData;
  localMaxBidi_ = cfg.maxStreamsBidi;
  localMaxUni_ = cfg.maxStreamsUni;
  maxDatagramSize_ = cfg.initialPacketSize;
  lastActivity_ = now;
  cc_ = DefaultController(cfg.initialPacketSize);
  cc_->SetRTTStatsProvider(&rtt_);
}

TlsSession::Hooks Connection::Hooks() {
  TlsSession::Hooks hooks;
  hooks.secret = [this](Level l, Suite s, const std::uint8_t* rd, const std::uint8_t* wr, std::size_t n) {
    InstallSecret(l, s, rd, wr, n);
  };
  hooks.handshakeData = [this](Level l, Bytes b) {
    int sp = l == Level::Initial ? 0 : l == Level::Handshake ? 1 : 2;
    auto& d = spaces_[sp].cryptoOut.data;
    d.insert(d.end(), b.begin(), b.end());
  };
  hooks.peerParams = [this](Bytes b) { return OnPeerParams(b); };
  return hooks;
}

errors::Result<std::unique_ptr<Connection>> Connection::Client(const Config& cfg, const TlsClientConfig& tls, Time now) {
  std::unique_ptr<Connection> c(new Connection);
  c->role_ = Role::Client;
  c->cfg_ = cfg;
  c->scid_ = ConnectionId::Random(8);
  c->dcid_ = ConnectionId::Random(8);
  c->odcid_ = c->dcid_;
  c->localCids_.push_back(c->scid_);
  auto keys = InitialKeys(c->dcid_.bytes(), true);
  c->spaces_[0].rx = std::move(keys.read);
  c->spaces_[0].tx = std::move(keys.write);
  c->Init(cfg, now);
  c->addressValidated_ = true;
  TlsSession::Hooks hooks = c->Hooks();
  Connection* self = c.get();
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
  if (auto e = c->tls_->Start()) return e;
  if (!cfg.enable0Rtt || !c->peerParams_) c->zeroRttTx_ = PacketKey();
  c->triedEarly_ = c->zeroRttTx_.valid();
  return {std::move(c), Error{}};
}

errors::Result<std::unique_ptr<Connection>> Connection::Server(const Config& cfg,
                                                               const std::shared_ptr<TlsServerContext>& tls,
                                                               const Header& first, Time now,
                                                               std::optional<ConnectionId> odcid,
                                                               std::optional<ConnectionId> retryScid,
                                                               std::optional<std::array<std::uint8_t, 16>> resetToken,
                                                               std::optional<ConnectionId> scid) {
  std::unique_ptr<Connection> c(new Connection);
  c->role_ = Role::Server;
  c->cfg_ = cfg;
  c->dcid_ = first.scid;
  c->odcid_ = odcid ? *odcid : first.dcid;
  c->scid_ = retryScid ? *retryScid : scid ? *scid : ConnectionId::Random(8);
  c->retryScid_ = retryScid;
  c->retried_ = retryScid.has_value();
  c->addressValidated_ = retryScid.has_value();
  c->localCids_.push_back(c->scid_);
  c->localCids_.push_back(first.dcid);
  auto keys = InitialKeys(first.dcid.bytes(), false);
  c->spaces_[0].rx = std::move(keys.read);
  c->spaces_[0].tx = std::move(keys.write);
  c->Init(cfg, now);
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

void Connection::InstallSecret(Level level, Suite suite, const std::uint8_t* rd, const std::uint8_t* wr, std::size_t n) {
  if (level == Level::Early) {
    if (role_ == Role::Client && wr) zeroRttTx_ = PacketKey(suite, Bytes(wr, n));
    if (role_ == Role::Server && rd) zeroRttRx_ = PacketKey(suite, Bytes(rd, n));
    return;
  }
  int sp = level == Level::Handshake ? 1 : 2;
  if (rd) {
    spaces_[sp].rx = PacketKey(suite, Bytes(rd, n));
    if (sp == 2) nextRx_ = spaces_[2].rx.Next();
  }
  if (wr) {
    spaces_[sp].tx = PacketKey(suite, Bytes(wr, n));
    if (sp == 2) nextTx_ = spaces_[2].tx.Next();
  }
}

bool Connection::OnPeerParams(Bytes b) {
  auto p = DecodeTransportParams(b);
  if (!p) return false;
  if (role_ == Role::Server) {
    if (p->originalDcid || p->retryScid || p->statelessResetToken) return false;
    if (!p->initialScid || !(*p->initialScid == dcid_)) return false;
  } else {
    if (!p->initialScid || !(*p->initialScid == dcid_)) return false;
    if (!p->originalDcid || !(*p->originalDcid == odcid_)) return false;
    if (retried_ != p->retryScid.has_value()) return false;
    if (retried_ && !(*p->retryScid == *retryScid_)) return false;
    if (p->statelessResetToken) {
      peerResetTokens_.push_back(*p->statelessResetToken);
      dcidToken_ = p->statelessResetToken;
    }
  }
  peerParams_ = *p;
  peerParamsRaw_.assign(b.begin(), b.end());
  peerMaxData_ = p->initialMaxData;
  peerMaxBidi_ = p->initialMaxStreamsBidi;
  peerMaxUni_ = p->initialMaxStreamsUni;
  if (p->maxUdpPayloadSize < maxDatagramSize_) maxDatagramSize_ = static_cast<std::size_t>(p->maxUdpPayloadSize);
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

void Connection::SetController(congestion::ControllerPtr cc) {
  if (!cc) return;
  ccIsDefault_ = false;
  cc_ = std::move(cc);
  cc_->SetRTTStatsProvider(&rtt_);
}

// --- receiving ---------------------------------------------------------------

void Connection::Receive(MutBytes datagram, Time now) { Receive(datagram, now, path_); }

void Connection::Receive(MutBytes datagram, Time now, std::uint64_t path, std::uint8_t ecn) {
  if (state_ == State::Closed) return;
  rxEcn_ = cfg_.ecn ? ecn & 3 : 0;
  rxPath_ = path;
  rxSize_ = datagram.size();
  if (probe_ && probe_->path == path) {
    probe_->rx += datagram.size();
    if (probe_->nextSend == probe_->deadline) probe_->nextSend = now;
  }
  stats_.bytesReceived += datagram.size();
  if (!addressValidated_) bytesReceivedUnvalidated_ += datagram.size();
  std::size_t off = 0;
  std::uint64_t before = stats_.packetsReceived;
  while (off < datagram.size() && state_ != State::Closed) {
    MutBytes rest = datagram.subspan(off);
    auto h = ParseHeader(rest, scid_.len);
    if (!h) break;
    if (h->type != PacketType::OneRtt && h->type != PacketType::VersionNegotiation &&
        h->type != PacketType::Retry && !(h->dcid == scid_) && !(role_ == Role::Server)) {
      off += h->packetLen;
      continue;
    }
    ReceivePacket(rest.first(h->packetLen), *h, now, datagram);
    off += h->packetLen;
  }
  if (stats_.packetsReceived == before && datagram.size() >= 21 && !peerResetTokens_.empty()) {
    const std::uint8_t* tail = datagram.data() + datagram.size() - 16;
    for (const auto& t : peerResetTokens_) {
      if (std::memcmp(t.data(), tail, 16) == 0) {
        // A reset that answers packets sent before the peer's close keeps
        // that close as the reason.
        if (closeInfo_.kind == CloseInfo::Kind::None) closeInfo_ = {CloseInfo::Kind::StatelessReset, 0, {}};
        state_ = State::Closed;
        return;
      }
    }
  }
}

void Connection::ReceivePacket(MutBytes pkt, const Header& h, Time now, Bytes) {
  if (state_ == State::Draining) return;
  if (h.type == PacketType::VersionNegotiation) {
    if (role_ != Role::Client || gotFirstPacket_ || !(h.dcid == scid_) || !(h.scid == dcid_)) return;
    Reader r(h.supportedVersions);
    while (r.left() >= 4)
      if (r.UInt(4) == kVersion1) return;  // a forged or confused negotiation: ignore
    closeInfo_ = {CloseInfo::Kind::VersionMismatch, 0, {}};
    state_ = State::Closed;
    return;
  }
  if (h.version != kVersion1 && h.type != PacketType::OneRtt) return;
  if (h.type == PacketType::Retry) {
    if (role_ != Role::Client || retried_ || gotFirstPacket_ || h.token.empty()) return;
    // One Retry at most, and only with a valid integrity tag (RFC 9000 17.2.5.2).
    if (!VerifyRetry(pkt, odcid_)) return;
    retried_ = true;
    retryScid_ = h.scid;
    dcid_ = h.scid;
    token_.assign(h.token.begin(), h.token.end());
    auto keys = InitialKeys(dcid_.bytes(), true);
    spaces_[0].rx = std::move(keys.read);
    spaces_[0].tx = std::move(keys.write);
    // Everything sent so far goes again under the new keys, without counting
    // as a loss.
    for (int sp : {0, 2}) {
      for (auto& [pn, p] : spaces_[sp].sent) {
        if (p.inFlight) bytesInFlight_ -= p.size;
        OnLost(sp, p);
      }
      spaces_[sp].sent.clear();
    }
    spaces_[0].cryptoOut.next = 0;
    spaces_[0].cryptoOut.retx.Clear();
    return;
  }
  int space = h.type == PacketType::Initial ? 0 : h.type == PacketType::Handshake ? 1 : 2;
  bool zeroRtt = h.type == PacketType::ZeroRtt;
  if (zeroRtt && role_ != Role::Server) return;
  Space& sp = spaces_[space];
  if (sp.discarded) return;
  const PacketKey* key = zeroRtt ? &zeroRttRx_ : &sp.rx;
  if (!key->valid()) {
    ++stats_.packetsDropped;
    return;
  }
  std::size_t pnLen = UnprotectHeader(*key, pkt, h.pnOffset);
  if (!pnLen) return;
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < pnLen; ++i) truncated = (truncated << 8) | pkt[h.pnOffset + i];
  std::uint64_t pn = DecodePacketNumber(sp.largestRecv < 0 ? 0 : static_cast<std::uint64_t>(sp.largestRecv),
                                        truncated, pnLen * 8);
  if (sp.largestRecv < 0) pn = DecodePacketNumber(static_cast<std::uint64_t>(-1), truncated, pnLen * 8);
  std::size_t hdrLen = h.pnOffset + pnLen;
  Bytes aad(pkt.data(), hdrLen);
  MutBytes body = pkt.subspan(hdrLen);
  if ((pkt[0] & (h.type == PacketType::OneRtt ? 0x18 : 0x0c)) != 0) {
    ++stats_.packetsDropped;  // reserved bits set after removing protection
    return;
  }
  bool rotate = false;
  if (h.type == PacketType::OneRtt) {
    bool phase = pkt[0] & 0x04;
    if (phase != rxPhase_) {
      if (prevRx_.valid() && pn < keyPhaseFirstPn_) {
        key = &prevRx_;
      } else {
        if (!nextRx_.valid()) return;
        key = &nextRx_;
        rotate = true;
      }
    }
  }
  if (!key->Open(pn, aad, body)) {
    ++stats_.packetsDropped;
    // The integrity limit (RFC 9001 6.6).
    if (h.type == PacketType::OneRtt && ++authFailures_ > IntegrityLimit(key->suite()))
      Fail(CloseInfo::Kind::LocalTransport, kAeadLimitReached, "AEAD limit reached", now);
    return;
  }
  if (sp.received.Contains(pn)) return;
  if (rotate) {
    if (!handshakeConfirmed_ && role_ == Role::Client) {
      Fail(CloseInfo::Kind::LocalTransport, kKeyUpdateError, "key update before confirmation", now);
      return;
    }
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
  ++stats_.packetsReceived;
  if (rxEcn_) ++ecnRecv_[space][rxEcn_ == kEct0 ? 0 : rxEcn_ == kEct1 ? 1 : 2];
  pktDcid_ = h.dcid;
  if (role_ == Role::Client && space == 0 && !gotFirstPacket_) dcid_ = h.scid;
  gotFirstPacket_ = true;
  // A Handshake packet validates the address and ends the Initial space, also
  // where a Retry validated the address before.
  if (role_ == Role::Server && space == 1) {
    addressValidated_ = true;
    DiscardSpace(0);
  }
  sp.received.Add(pn, pn + 1);
  sp.received.LimitCount(kMaxAckRanges);
  if (static_cast<std::int64_t>(pn) > sp.largestRecv) {
    sp.largestRecv = static_cast<std::int64_t>(pn);
    sp.largestRecvTime = now;
  }
  bool ackEliciting = false;
  bool newest = static_cast<std::int64_t>(pn) == sp.largestRecv;
  ProcessFrames(space, body.first(body.size() - kTagLen), now, ackEliciting, zeroRtt);
  if (state_ == State::Closed) return;
  // The peer moved: a packet with more than path frames, and the newest one,
  // from a path we do not send on. We follow once the path is validated
  // (RFC 9000 9.3).
  if (role_ == Role::Server && space == 2 && handshakeConfirmed_ && rxPath_ != path_ && newest &&
      nonProbing_ && (!probe_ || probe_->path != rxPath_))
    StartProbe(rxPath_, now, false);
  sp.ackPending = true;
  if (ackEliciting) {
    ++sp.ackElicitingUnacked;
    // Every second ack-eliciting packet, or max_ack_delay (RFC 9000
    // 13.2.1, 13.2.2); handshake packets and congestion the path reported
    // (CE, 13.2.1) go back at once.
    if (space < 2 || sp.ackElicitingUnacked >= 2 || rxEcn_ == kCe)
      sp.ackDeadline = now;
    else if (sp.ackDeadline == 0)
      sp.ackDeadline = now + kMaxAckDelay;
  }
  lastActivity_ = now;
  lastAckElicitingSentAfterRecv_ = 0;
}

void Connection::ProcessFrames(int space, Bytes payload, Time now, bool& ackEliciting, bool zeroRtt) {
  Reader r(payload);
  if (payload.empty()) {
    Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "empty packet", now);
    return;
  }
  int kind = space < 2 ? 0 : zeroRtt ? 1 : 2;
  nonProbing_ = false;
  Frame& f = rxFrame_;
  while (!r.empty()) {
    if (!ParseFrame(r, f)) {
      Fail(CloseInfo::Kind::LocalTransport, kFrameEncodingError, "malformed frame", now);
      return;
    }
    if (!AllowedIn(f.type, kind)) {
      Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "frame not allowed here", now);
      return;
    }
    if (AckEliciting(f.type)) ackEliciting = true;
    if (f.type != FrameType::PathChallenge && f.type != FrameType::PathResponse &&
        f.type != FrameType::NewConnectionId && f.type != FrameType::Padding)
      nonProbing_ = true;
    if (state_ == State::Closing && f.type != FrameType::ConnectionClose && f.type != FrameType::ConnectionCloseApp)
      continue;
    switch (f.type) {
      case FrameType::Padding:
      case FrameType::Ping:
        break;
      case FrameType::Ack:
      case FrameType::AckEcn:
        OnAck(space, f, now);
        break;
      case FrameType::Crypto:
        OnCrypto(space, f, now);
        break;
      case FrameType::Stream:
        OnStreamFrame(f);
        break;
      case FrameType::ResetStream: {
        Stream* s = GetOrOpenPeerStream(f.id, false);
        if (!s || !s->recv) break;
        auto& rs = *s->recv;
        if ((rs.finalSize && *rs.finalSize != f.offset) || f.offset < rs.highest) {
          Fail(CloseInfo::Kind::LocalTransport, kFinalSizeError, "reset below the data", now);
          return;
        }
        if (f.offset > rs.maxData) {
          Fail(CloseInfo::Kind::LocalTransport, kFlowControlError, "reset beyond the limit", now);
          return;
        }
        recvData_ += f.offset - rs.highest;
        consumedData_ += f.offset - rs.readOff;
        rs.highest = f.offset;
        rs.finalSize = f.offset;
        rs.reset = true;
        rs.resetCode = f.value;
        rs.buf = ByteQueue{};
        QueueMaxData();
        MaybeRelease(f.id);
        break;
      }
      case FrameType::StopSending: {
        Stream* s = GetOrOpenPeerStream(f.id, true);
        if (!s || !s->send) break;
        s->send->stopCode = f.value;
        if (!s->send->reset && !s->send->finAcked) {
          s->send->reset = true;
          s->send->resetPending = true;
          s->send->resetCode = f.value;
          s->send->retx.Clear();
          sendQueue_.insert(f.id);
        }
        break;
      }
      case FrameType::MaxData:
        peerMaxData_ = std::max(peerMaxData_, f.value);
        break;
      case FrameType::MaxStreamData: {
        Stream* s = GetOrOpenPeerStream(f.id, true);
        if (s && s->send) s->send->maxData = std::max(s->send->maxData, f.value);
        break;
      }
      case FrameType::MaxStreamsBidi:
        peerMaxBidi_ = std::max(peerMaxBidi_, f.value);
        break;
      case FrameType::MaxStreamsUni:
        peerMaxUni_ = std::max(peerMaxUni_, f.value);
        break;
      case FrameType::DataBlocked:
      case FrameType::StreamDataBlocked:
      case FrameType::StreamsBlockedBidi:
      case FrameType::StreamsBlockedUni:
        break;
      case FrameType::NewConnectionId:
        if (!OnNewConnectionId(f, now)) return;
        break;
      case FrameType::RetireConnectionId:
        if (!OnRetireConnectionId(f, now)) return;
        break;
      case FrameType::PathChallenge: {
        PathResponse r{rxPath_, {}};
        std::memcpy(r.data.data(), f.data.data(), 8);
        if (pathResponses_.size() < 4) pathResponses_.push_back(r);
        break;
      }
      case FrameType::PathResponse:
        if (probe_ && std::memcmp(probe_->challenge.data(), f.data.data(), 8) == 0) OnPathValidated(now);
        break;
      case FrameType::ConnectionClose:
      case FrameType::ConnectionCloseApp:
        closeInfo_ = {f.type == FrameType::ConnectionCloseApp ? CloseInfo::Kind::PeerApp : CloseInfo::Kind::PeerTransport,
                      f.id, std::string(f.data.begin(), f.data.end())};
        state_ = State::Draining;
        closeDeadline_ = now + 3 * Pto(false);
        return;
      case FrameType::HandshakeDone:
        if (role_ == Role::Server) {
          Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "HANDSHAKE_DONE from a client", now);
          return;
        }
        handshakeConfirmed_ = true;
        DiscardSpace(1);
        break;
      case FrameType::NewToken:
        if (role_ == Role::Server) {
          Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "NEW_TOKEN from a client", now);
          return;
        }
        newToken_.assign(f.data.begin(), f.data.end());
        break;
      case FrameType::Datagram:
        if (cfg_.maxDatagramFrameSize == 0 || f.data.size() > cfg_.maxDatagramFrameSize) {
          Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "unexpected DATAGRAM frame", now);
          return;
        }
        if (dgramIn_.size() >= kMaxDatagramQueue) dgramIn_.pop_front();
        dgramIn_.emplace_back(f.data.begin(), f.data.end());
        break;
      default:
        break;
    }
    if (state_ == State::Closed || state_ == State::Draining) return;
  }
}

void Connection::OnCrypto(int space, const Frame& f, Time now) {
  CryptoRecv& in = spaces_[space].cryptoIn;
  std::uint64_t end = f.offset + f.data.size();
  if (end <= in.readOff) return;
  if (end - in.readOff > cfg_.maxCryptoBuffer) {
    Fail(CloseInfo::Kind::LocalTransport, kCryptoBufferExceeded, "crypto buffer exceeded", now);
    return;
  }
  std::uint64_t start = std::max(f.offset, in.readOff);
  Bytes d = f.data.subspan(static_cast<std::size_t>(start - f.offset));
  auto it = in.frags.find(start);
  if (it == in.frags.end() || it->second.size() < d.size()) {
    if (it != in.frags.end()) in.buffered -= it->second.size();
    in.frags[start].assign(d.begin(), d.end());
    in.buffered += d.size();
  }
  if (in.buffered > cfg_.maxCryptoBuffer) {
    Fail(CloseInfo::Kind::LocalTransport, kCryptoBufferExceeded, "crypto buffer exceeded", now);
    return;
  }
  while (!in.frags.empty() && in.frags.begin()->first <= in.readOff) {
    auto node = in.frags.extract(in.frags.begin());
    in.buffered -= node.mapped().size();
    std::uint64_t fs = node.key(), fe = fs + node.mapped().size();
    if (fe <= in.readOff) continue;
    Bytes fresh(node.mapped().data() + (in.readOff - fs), static_cast<std::size_t>(fe - in.readOff));
    in.readOff = fe;
    if (Error e = tls_->Provide(LevelOf(space), fresh)) {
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
  IssueCids();
  if (role_ == Role::Server) {
    handshakeConfirmed_ = true;
    handshakeDoneSend_ = true;
    DiscardSpace(1);
    (void)tls_->SendTicket();  // without a ticket the next handshake is a full one
  }
  if (role_ == Role::Client && triedEarly_ && !tls_->EarlyDataAccepted()) {
    // Refused early data goes again in 1-RTT packets; it was never lost.
    for (auto& [pn, p] : spaces_[2].sent) {
      if (p.inFlight) bytesInFlight_ -= p.size;
      OnLost(2, p);
    }
    spaces_[2].sent.clear();
    earlyRejected_ = true;
  }
  zeroRttTx_ = PacketKey();
  zeroRttRx_ = PacketKey();
}

void Connection::DiscardSpace(int space) {
  Space& sp = spaces_[space];
  if (sp.discarded) return;
  for (auto& [pn, p] : sp.sent)
    if (p.inFlight) bytesInFlight_ -= p.size;
  sp.sent.clear();
  sp.discarded = true;
  sp.lossTime = 0;
  sp.ackPending = false;
  sp.ackElicitingUnacked = 0;
  sp.probes = 0;
  sp.tx = PacketKey();
  sp.rx = PacketKey();
  ptoCount_ = 0;
}

void Connection::Fail(CloseInfo::Kind kind, std::uint64_t code, std::string reason, Time now) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  closeInfo_ = {kind, code, reason};
  closeIsApp_ = false;
  closeCode_ = code;
  closeReason_ = std::move(reason);
  state_ = State::Closing;
  closeSend_ = true;
  closeDeadline_ = now + 3 * Pto(false);
}

void Connection::Close(bool app, std::uint64_t code, std::string reason, Time now) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  closeInfo_ = {app ? CloseInfo::Kind::LocalApp : CloseInfo::Kind::LocalTransport, code, reason};
  closeIsApp_ = app;
  closeCode_ = code;
  closeReason_ = std::move(reason);
  state_ = State::Closing;
  closeSend_ = true;
  closeDeadline_ = now + 3 * Pto(false);
}

// --- acknowledgements and loss ----------------------------------------------------

void Connection::OnAck(int space, const Frame& f, Time now) {
  Space& sp = spaces_[space];
  std::uint64_t largest = f.ranges[0].largest;
  if (largest >= sp.nextPn) {
    Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "acknowledged an unsent packet", now);
    return;
  }
  ByteCount prior = bytesInFlight_;
  std::vector<std::pair<std::uint64_t, SentPacket>> acked;
  for (auto r = f.ranges.rbegin(); r != f.ranges.rend(); ++r) {
    for (auto it = sp.sent.lower_bound(r->smallest); it != sp.sent.end() && it->first <= r->largest;) {
      acked.emplace_back(it->first, std::move(it->second));
      it = sp.sent.erase(it);
    }
  }
  if (acked.empty()) return;
  bool newLargest = static_cast<std::int64_t>(largest) > sp.largestAcked;
  sp.largestAcked = std::max(sp.largestAcked, static_cast<std::int64_t>(largest));
  bool anyEliciting = false;
  std::uint64_t newlyMarked = 0;
  for (auto& [pn, p] : acked) {
    anyEliciting |= p.ackEliciting;
    newlyMarked += p.ect0;
  }
  if (acked.back().first == largest && anyEliciting) {
    Duration ackDelay = 0;
    if (space == 2) {
      std::uint64_t exp = peerParams_ ? peerParams_->ackDelayExponent : 3;
      ackDelay = static_cast<Duration>((f.value << exp) * 1000);
      Duration maxDelay = static_cast<Duration>((peerParams_ ? peerParams_->maxAckDelayMs : 25) * kMillisecond);
      if (handshakeConfirmed_ && ackDelay > maxDelay) ackDelay = maxDelay;
    }
    rtt_.Update(now - acked.back().second.time, ackDelay);
    cc_->MaybeExitSlowStart();
  }
  if (!(role_ == Role::Client && !handshakeConfirmed_ && space == 0)) ptoCount_ = 0;
  // Counts in an ACK that is older than one already seen could be lower
  // for no fault of the path: only a newer largest one is checked.
  if (newLargest) OnAckEcn(space, f, newlyMarked, acked.back().second.ccPn, prior);
  std::vector<congestion::LostPacketInfo> lost;
  DetectLost(space, now, lost, prior);
  std::vector<congestion::AckedPacketInfo> infos;
  infos.reserve(acked.size());
  std::size_t probed = 0;
  for (auto& [pn, p] : acked) {
    if (p.inFlight) {
      bytesInFlight_ -= p.size;
      cc_->OnPacketAcked(p.ccPn, p.size, prior, now);
      infos.push_back({p.ccPn, p.size, 0});
    }
    if (p.mtuProbe) probed = std::max<std::size_t>(probed, p.mtuProbe);
    for (const auto& r : p.retx) OnAckedRetx(r);
  }
  if (!infos.empty() || !lost.empty()) cc_->OnCongestionEventEx(prior, now, infos, lost);
  if (probed) {
    mtuProbeInFlight_ = false;
    std::erase(mtuSteps_, probed);
    if (probed > maxDatagramSize_) {
      maxDatagramSize_ = probed;
      cc_->SetMaxDatagramSize(static_cast<ByteCount>(probed));
    }
  }
  if (keyUpdatePending_ && space == 2) keyUpdatePending_ = txPhase_ != rxPhase_;
}

void Connection::DetectLost(int space, Time now, std::vector<congestion::LostPacketInfo>& lost, ByteCount prior) {
  Space& sp = spaces_[space];
  sp.lossTime = 0;
  if (sp.largestAcked < 0) return;
  Duration rtt = std::max(rtt_.latest, rtt_.smoothed);
  if (rtt == 0) rtt = kInitialRtt;
  // Packet and time thresholds (RFC 9002 6.1.1, 6.1.2).
  Duration lossDelay = std::max<Duration>(rtt * 9 / 8, kMillisecond);
  for (auto it = sp.sent.begin(); it != sp.sent.end() && static_cast<std::int64_t>(it->first) < sp.largestAcked;) {
    SentPacket& p = it->second;
    bool isLost = p.time <= now - lossDelay ||
                  sp.largestAcked - static_cast<std::int64_t>(it->first) >= kPacketThreshold;
    if (!isLost) {
      Time t = p.time + lossDelay;
      if (sp.lossTime == 0 || t < sp.lossTime) sp.lossTime = t;
      ++it;
      continue;
    }
    if (p.inFlight) {
      bytesInFlight_ -= p.size;
      // A lost path-MTU probe says the path is narrower, not congested.
      if (!p.mtuProbe) cc_->OnCongestionEvent(p.ccPn, p.size, prior);
      lost.push_back({p.ccPn, p.size});
    }
    if (p.mtuProbe) {
      mtuProbeInFlight_ = false;
      std::erase(mtuSteps_, static_cast<std::size_t>(p.mtuProbe));
    }
    ++stats_.packetsLost;
    // Every packet marked on trial lost: the path may drop marked packets.
    if (p.ect0 && (ecnState_ == EcnState::Testing || ecnState_ == EcnState::Unknown) &&
        ++ecnTestLost_ >= kEcnTestPackets)
      ecnState_ = EcnState::Failed;
    OnLost(space, p);
    it = sp.sent.erase(it);
  }
}

void Connection::OnLost(int space, SentPacket& p) {
  for (const auto& r : p.retx) {
    switch (r.kind) {
      case Retx::Crypto:
        if (!spaces_[r.id].discarded) spaces_[r.id].cryptoOut.retx.Add(r.off, r.off + r.len);
        break;
      case Retx::Stream: {
        auto it = streams_.find(r.id);
        if (it == streams_.end() || !it->second.send) break;
        auto& s = *it->second.send;
        if (s.reset) break;
        std::uint64_t lo = std::max(r.off, s.base), hi = r.off + r.len;
        if (lo < hi) s.retx.Add(lo, hi);
        if (r.fin && !s.finAcked) s.finRetx = true;
        sendQueue_.insert(r.id);
        break;
      }
      case Retx::MaxData: maxDataPending_ = true; break;
      case Retx::MaxStreamData: {
        auto it = streams_.find(r.id);
        if (it != streams_.end() && it->second.recv && !it->second.recv->Done()) {
          it->second.recv->maxDataPending = true;
          maxStreamDataQueue_.insert(r.id);
        }
        break;
      }
      case Retx::MaxStreamsBidi: maxStreamsBidiPending_ = true; break;
      case Retx::MaxStreamsUni: maxStreamsUniPending_ = true; break;
      case Retx::HandshakeDone: handshakeDoneSend_ = true; break;
      case Retx::ResetStream: {
        auto it = streams_.find(r.id);
        if (it != streams_.end() && it->second.send) {
          it->second.send->resetPending = true;
          sendQueue_.insert(r.id);
        }
        break;
      }
      case Retx::StopSending: {
        auto it = streams_.find(r.id);
        if (it != streams_.end() && it->second.recv && !it->second.recv->Done()) {
          it->second.recv->stopPending = true;
          maxStreamDataQueue_.insert(r.id);
        }
        break;
      }
      case Retx::RetireCid: retireQueue_.push_back(r.id); break;
      case Retx::NewCid:
        for (const auto& c : issued_)
          if (c.seq == r.id) newCidQueue_.insert(r.id);
        break;
      default: break;
    }
  }
  (void)space;
}

void Connection::OnAckedRetx(const Retx& r) {
  if (r.kind == Retx::Stream) {
    auto it = streams_.find(r.id);
    if (it == streams_.end() || !it->second.send) return;
    auto& s = *it->second.send;
    // A second copy acknowledged after the front moved past it (a spurious
    // retransmission, or data sent again on a new path) adds nothing: a
    // range left below the front would keep it from moving again.
    std::uint64_t lo = std::max(r.off, s.base), hi = r.off + r.len;
    if (lo < hi) s.acked.Add(lo, hi);
    s.retx.Remove(r.off, hi);
    if (r.fin) {
      s.finAcked = true;
      s.finRetx = false;
    }
    auto& m = s.acked.ranges();
    if (!m.empty() && m.begin()->first <= s.base && m.begin()->second > s.base) {
      std::uint64_t nb = m.begin()->second;
      s.buf.Consume(static_cast<std::size_t>(nb - s.base));
      s.base = nb;
      s.acked.DropBelow(nb);
    }
    if (s.Done()) MaybeRelease(r.id);
  } else if (r.kind == Retx::ResetStream) {
    auto it = streams_.find(r.id);
    if (it != streams_.end() && it->second.send) {
      it->second.send->resetAcked = true;
      MaybeRelease(r.id);
    }
  }
}

// RFC 9002 6.2.1; max_ack_delay only where the peer may delay its ACKs.
congestion::Duration Connection::Pto(bool app) const {
  Duration srtt = rtt_.smoothed ? rtt_.smoothed : kInitialRtt;
  Duration var = rtt_.smoothed ? rtt_.meanDeviation : kInitialRtt / 2;
  Duration p = srtt + std::max<Duration>(4 * var, kMillisecond);
  if (app) p += static_cast<Duration>((peerParams_ ? peerParams_->maxAckDelayMs : 25) * kMillisecond);
  return p;
}

Time Connection::LossTimer(int& space) const {
  Time best = 0;
  for (int i = 0; i < 3; ++i) {
    Time t = spaces_[i].lossTime;
    if (t && (!best || t < best)) {
      best = t;
      space = i;
    }
  }
  return best;
}

Time Connection::PtoTime(int& space) const {
  Time best = 0;
  int shift = std::min(ptoCount_, 16);
  bool anyInFlight = false;
  for (int i = 0; i < 3; ++i) {
    const Space& sp = spaces_[i];
    if (sp.discarded) continue;
    bool eliciting = false;
    for (const auto& [pn, p] : sp.sent)
      if (p.ackEliciting) {
        eliciting = true;
        break;
      }
    if (!eliciting) continue;
    anyInFlight = true;
    // Application data gets its probe timer once the handshake is complete
    // here: waiting for confirmation could leave a lost tail unrepaired.
    if (i == 2 && !handshakeDone_) continue;
    Time t = sp.lastAckElicitingSent + (Pto(i == 2) << shift);
    if (!best || t < best) {
      best = t;
      space = i;
    }
  }
  if (!anyInFlight && role_ == Role::Client && !handshakeConfirmed_ && lastSend_) {
    // Nothing in flight before confirmation: probe so the server can go on
    // (the client's anti-deadlock timer, RFC 9002 6.2.2.1).
    space = spaces_[1].tx.valid() && !spaces_[1].discarded ? 1 : spaces_[0].discarded ? 1 : 0;
    if (spaces_[space].discarded) return 0;
    return lastSend_ + (Pto(false) << shift);
  }
  return best;
}

Time Connection::IdleDeadline() const {
  std::uint64_t idle = cfg_.maxIdleTimeoutMs;
  if (peerParams_ && peerParams_->maxIdleTimeoutMs && (!idle || peerParams_->maxIdleTimeoutMs < idle))
    idle = peerParams_->maxIdleTimeoutMs;
  if (!handshakeDone_ && cfg_.handshakeTimeoutMs && (!idle || cfg_.handshakeTimeoutMs < idle))
    idle = cfg_.handshakeTimeoutMs;
  if (!idle) return 0;
  // At least three PTOs, so that probes get their chance (RFC 9000 10.1).
  Duration d = std::max<Duration>(static_cast<Duration>(idle) * kMillisecond, 3 * Pto(false));
  return lastActivity_ + d;
}

Time Connection::NextTimer() const {
  if (state_ == State::Closed) return 0;
  if (state_ == State::Closing || state_ == State::Draining) return closeDeadline_;
  Time best = IdleDeadline();
  auto take = [&](Time t) {
    if (t && (!best || t < best)) best = t;
  };
  for (const auto& sp : spaces_)
    if (!sp.discarded && sp.ackElicitingUnacked > 0) take(sp.ackDeadline);
  int space = 0;
  Time loss = LossTimer(space);
  if (loss)
    take(loss);
  else
    take(PtoTime(space));
  if (cfg_.keepAliveMs && handshakeDone_) take(lastActivity_ + static_cast<Time>(cfg_.keepAliveMs) * kMillisecond);
  if (probe_) {
    take(probe_->nextSend);
    take(probe_->deadline);
  }
  // Pacing: data waits for the controller's send time.
  if (cc_->CanSend(bytesInFlight_) && HasToSend(2, true, 0) && !HasToSend(2, false, 0)) {
    Time t = cc_->TimeUntilSend(bytesInFlight_);
    if (t) take(t);
  }
  return best;
}

void Connection::RequeueForProbe(int space) {
  Space& sp = spaces_[space];
  int n = 0;
  for (auto& [pn, p] : sp.sent) {
    if (!p.ackEliciting) continue;
    OnLost(space, p);
    if (++n == 2) break;
  }
  sp.probes = 2;
}

void Connection::OnTimer(Time now) {
  if (state_ == State::Closed) return;
  if (state_ == State::Closing || state_ == State::Draining) {
    if (now >= closeDeadline_) state_ = State::Closed;
    return;
  }
  if (probe_ && now >= probe_->deadline) {
    // No answer: the path is not the peer's. Back to the one that worked.
    if (probe_->revertOnFailure) path_ = probe_->previous;
    probe_.reset();
  }
  Time idle = IdleDeadline();
  if (idle && now >= idle) {
    closeInfo_ = {CloseInfo::Kind::IdleTimeout, 0, {}};
    state_ = State::Closed;
    return;
  }
  int space = 0;
  Time loss = LossTimer(space);
  if (loss && now >= loss) {
    ByteCount prior = bytesInFlight_;
    std::vector<congestion::LostPacketInfo> lost;
    DetectLost(space, now, lost, prior);
    if (!lost.empty()) cc_->OnCongestionEventEx(prior, now, {}, lost);
  } else if (!loss) {
    Time pto = PtoTime(space);
    if (pto && now >= pto) {
      ++ptoCount_;
      RequeueForProbe(space);
      // A client that has handshake keys also probes the handshake.
      if (role_ == Role::Client && space == 0 && spaces_[1].tx.valid() && !spaces_[1].discarded) RequeueForProbe(1);
    }
  }
  if (cfg_.keepAliveMs && handshakeDone_ && now >= lastActivity_ + static_cast<Time>(cfg_.keepAliveMs) * kMillisecond)
    pingPending_ = true;
}

// --- sending -----------------------------------------------------------------

bool Connection::StreamHasSendable(std::uint64_t, const SendStream& s) const {
  if (s.resetPending) return true;
  if (s.reset) return false;
  if (!s.retx.empty() || s.finRetx) return true;
  if (s.finWritten && !s.finSent && s.next == s.written) return true;
  if (s.next < s.written && s.next < s.maxData && sentData_ < peerMaxData_) return true;
  return false;
}

bool Connection::HasToSend(int space, bool congestionOk, Time now) const {
  const Space& sp = spaces_[space];
  if (sp.discarded) return false;
  bool ackDue = sp.ackPending && sp.ackElicitingUnacked > 0 && now >= sp.ackDeadline;
  if (sp.probes > 0) return true;
  if (!congestionOk) return ackDue;
  if (ackDue) return true;
  if (!sp.cryptoOut.retx.empty() || sp.cryptoOut.next < sp.cryptoOut.data.size()) return true;
  if (space != 2) return false;
  if (handshakeDoneSend_ || maxDataPending_ || maxStreamsBidiPending_ || maxStreamsUniPending_ || pingPending_ ||
      !retireQueue_.empty() || !dgramOut_.empty() || !maxStreamDataQueue_.empty() ||
      !newCidQueue_.empty())
    return true;
  for (std::uint64_t id : sendQueue_) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.send && StreamHasSendable(id, *it->second.send)) return true;
  }
  return false;
}

bool Connection::WriteStreamFrames(Writer& w, SentPacket& rec) {
  bool any = false;
  if (sendQueue_.empty()) return false;
  auto start = sendQueue_.upper_bound(rrCursor_);
  std::vector<std::uint64_t> order(start, sendQueue_.end());
  order.insert(order.end(), sendQueue_.begin(), start);
  for (std::uint64_t id : order) {
    if (w.left() < 8) break;
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.send) {
      sendQueue_.erase(id);
      continue;
    }
    SendStream& s = *it->second.send;
    if (s.resetPending) {
      if (!WriteResetStream(w, id, s.resetCode, s.next)) break;
      s.resetPending = false;
      rec.retx.push_back({Retx::ResetStream, false, id, 0, 0});
      any = true;
    }
    if (s.reset) {
      sendQueue_.erase(id);
      continue;
    }
    s.retx.DropBelow(s.base);
    while (!s.retx.empty() && w.left() > 8) {
      auto [lo, hi] = *s.retx.ranges().begin();
      bool fin = s.finWritten && hi == s.written;
      Bytes d(s.buf.data() + (lo - s.base), static_cast<std::size_t>(hi - lo));
      std::int64_t n = WriteStream(w, id, lo, d, fin);
      if (n < 0) break;
      s.retx.Remove(lo, lo + static_cast<std::uint64_t>(n));
      bool sentFin = fin && static_cast<std::uint64_t>(n) == hi - lo;
      if (sentFin) s.finRetx = false;
      rec.retx.push_back({Retx::Stream, sentFin, id, lo, static_cast<std::uint64_t>(n)});
      any = true;
      rrCursor_ = id;
    }
    if (s.finRetx && s.retx.empty() && s.next == s.written && w.left() > 8) {
      if (WriteStream(w, id, s.written, {}, true) >= 0) {
        s.finRetx = false;
        rec.retx.push_back({Retx::Stream, true, id, s.written, 0});
        any = true;
      }
    }
    std::uint64_t allowed = std::min(s.maxData > s.next ? s.maxData - s.next : 0,
                                     peerMaxData_ > sentData_ ? peerMaxData_ - sentData_ : 0);
    std::uint64_t avail = std::min(allowed, s.written - s.next);
    if ((avail > 0 || (s.finWritten && !s.finSent && s.next == s.written)) && w.left() > 8) {
      bool fin = s.finWritten && s.next + avail == s.written;
      Bytes d(s.buf.data() + (s.next - s.base), static_cast<std::size_t>(avail));
      std::int64_t n = WriteStream(w, id, s.next, d, fin);
      if (n >= 0) {
        bool sentFin = fin && static_cast<std::uint64_t>(n) == avail;
        rec.retx.push_back({Retx::Stream, sentFin, id, s.next, static_cast<std::uint64_t>(n)});
        s.next += static_cast<std::uint64_t>(n);
        sentData_ += static_cast<std::uint64_t>(n);
        if (sentFin) s.finSent = true;
        any = true;
        rrCursor_ = id;
      }
    }
    if (!StreamHasSendable(id, s) && s.next == s.written && s.retx.empty()) sendQueue_.erase(id);
  }
  return any;
}

std::pair<std::size_t, std::size_t> Connection::WriteHeader(Writer& w, int space, bool zeroRtt, std::uint64_t pn,
                                                           std::size_t pnLen) {
  std::size_t lenPos = 0;
  if (space < 2 || zeroRtt) {
    std::uint8_t type = space == 0 ? 0 : space == 1 ? 2 : 1;
    w.U8(static_cast<std::uint8_t>(0xc0 | (type << 4) | (pnLen - 1)));
    w.UInt(kVersion1, 4);
    w.U8(dcid_.len);
    w.Put(dcid_.bytes());
    w.U8(scid_.len);
    w.Put(scid_.bytes());
    if (space == 0) {
      w.Varint(role_ == Role::Client ? token_.size() : 0);
      if (role_ == Role::Client) w.Put(token_);
    }
    lenPos = w.size();
    w.VarintN(0, 2);
  } else {
    w.U8(static_cast<std::uint8_t>(0x40 | (txPhase_ ? 0x04 : 0) | (pnLen - 1)));
    w.Put(dcid_.bytes());
  }
  std::size_t pnPos = w.size();
  w.UInt(pn, pnLen);
  return {lenPos, pnPos};
}

std::size_t Connection::Seal(const PacketKey& key, MutBytes out, std::uint64_t pn, std::size_t pnLen,
                             std::size_t hdrLen, std::size_t payloadLen, std::size_t lenPos, std::size_t pnPos) {
  std::size_t total = hdrLen + payloadLen + kTagLen;
  if (lenPos) {
    Writer lw(out.subspan(lenPos, 2));
    lw.VarintN(pnLen + payloadLen + kTagLen, 2);
  }
  if (!key.Seal(pn, Bytes(out.data(), hdrLen), out.subspan(hdrLen, payloadLen), out.data() + hdrLen + payloadLen))
    return 0;
  ProtectHeader(key, out.first(total), pnPos, pnLen);
  return total;
}

std::size_t Connection::BuildPacket(int space, MutBytes out, Time now, std::size_t minSize, bool onlyAck,
                                    bool& ackEliciting, bool zeroRtt) {
  Space& sp = spaces_[space];
  const PacketKey& key = zeroRtt ? zeroRttTx_ : sp.tx;
  if (!key.valid() || out.size() < 64) return 0;
  std::uint64_t pn = sp.nextPn;
  std::size_t pnLen = PacketNumberLen(pn, sp.largestAcked);
  Writer w(out);
  bool isLong = space < 2 || zeroRtt;
  auto [lenPos, pnPos] = WriteHeader(w, space, zeroRtt, pn, pnLen);
  if (!w.ok()) return 0;
  std::size_t hdrLen = w.size();
  std::size_t cap = out.size() - hdrLen - kTagLen;
  if (isLong) cap = std::min<std::size_t>(cap, 16383 - pnLen - kTagLen);
  Writer p(out.subspan(hdrLen, cap));
  SentPacket rec;
  bool eliciting = false;
  // ACK
  if (sp.ackPending && !sp.received.empty() && !zeroRtt) {
    auto& ranges = ackRanges_;
    ranges.clear();
    for (auto it = sp.received.ranges().rbegin(); it != sp.received.ranges().rend() && ranges.size() < kMaxAckRanges; ++it)
      ranges.push_back({it->first, it->second - 1});
    std::uint64_t delay = space == 2 ? static_cast<std::uint64_t>((now - sp.largestRecvTime) / 1000) >> kAckDelayExponent : 0;
    const std::uint64_t* ecn = nullptr;
    if (ecnRecv_[space][0] || ecnRecv_[space][1] || ecnRecv_[space][2]) ecn = ecnRecv_[space];
    if (WriteAck(p, ranges, delay, ecn)) {
      sp.ackPending = false;
      sp.ackElicitingUnacked = 0;
      sp.ackDeadline = 0;
      rec.largestAckInside = static_cast<std::int64_t>(ranges[0].largest);
    }
  }
  bool probing = sp.probes > 0;
  if (!onlyAck || probing) {
    if (space == 2 && !zeroRtt) {
      if (handshakeDoneSend_ && role_ == Role::Server && WriteSimple(p, FrameType::HandshakeDone)) {
        handshakeDoneSend_ = false;
        rec.retx.push_back({Retx::HandshakeDone});
        eliciting = true;
      }
      while (!retireQueue_.empty() && WriteOne(p, FrameType::RetireConnectionId, retireQueue_.back())) {
        rec.retx.push_back({Retx::RetireCid, false, retireQueue_.back()});
        retireQueue_.pop_back();
        eliciting = true;
      }
      for (auto it = newCidQueue_.begin(); it != newCidQueue_.end();) {
        auto c = std::find_if(issued_.begin(), issued_.end(), [&](const LocalCid& l) { return l.seq == *it; });
        if (c != issued_.end()) {
          if (!WriteNewConnectionId(p, c->seq, 0, c->cid.bytes(), c->token)) break;
          rec.retx.push_back({Retx::NewCid, false, c->seq});
          eliciting = true;
        }
        it = newCidQueue_.erase(it);
      }
    }
    if (space == 2) {
      if (maxDataPending_ && WriteOne(p, FrameType::MaxData, maxData_)) {
        maxDataPending_ = false;
        rec.retx.push_back({Retx::MaxData});
        eliciting = true;
      }
      if (maxStreamsBidiPending_ && WriteOne(p, FrameType::MaxStreamsBidi, localMaxBidi_)) {
        maxStreamsBidiPending_ = false;
        rec.retx.push_back({Retx::MaxStreamsBidi});
        eliciting = true;
      }
      if (maxStreamsUniPending_ && WriteOne(p, FrameType::MaxStreamsUni, localMaxUni_)) {
        maxStreamsUniPending_ = false;
        rec.retx.push_back({Retx::MaxStreamsUni});
        eliciting = true;
      }
      for (auto it = maxStreamDataQueue_.begin(); it != maxStreamDataQueue_.end();) {
        auto st = streams_.find(*it);
        if (st == streams_.end() || !st->second.recv) {
          it = maxStreamDataQueue_.erase(it);
          continue;
        }
        auto& rs = *st->second.recv;
        if (rs.stopPending) {
          if (!WriteTwo(p, FrameType::StopSending, *it, rs.stopCode)) break;
          rs.stopPending = false;
          rec.retx.push_back({Retx::StopSending, false, *it});
          eliciting = true;
        }
        if (rs.maxDataPending && !rs.Done()) {
          if (!WriteTwo(p, FrameType::MaxStreamData, *it, rs.maxData)) break;
          rec.retx.push_back({Retx::MaxStreamData, false, *it});
          eliciting = true;
        }
        rs.maxDataPending = false;
        it = maxStreamDataQueue_.erase(it);
      }
    }
    // Handshake data: retransmissions first.
    CryptoSend& co = sp.cryptoOut;
    if (!zeroRtt) {
      while (!co.retx.empty() && p.left() > 16) {
        auto [lo, hi] = *co.retx.ranges().begin();
        std::size_t room = p.left() - 1 - VarintLen(lo) - 2;
        std::uint64_t n = std::min<std::uint64_t>(hi - lo, room);
        if (!WriteCrypto(p, lo, Bytes(co.data.data() + lo, static_cast<std::size_t>(n)))) break;
        co.retx.Remove(lo, lo + n);
        rec.retx.push_back({Retx::Crypto, false, static_cast<std::uint64_t>(space), lo, n});
        eliciting = true;
      }
      while (co.next < co.data.size() && p.left() > 16) {
        std::uint64_t lo = co.next;
        std::size_t room = p.left() - 1 - VarintLen(lo) - 2;
        std::uint64_t n = std::min<std::uint64_t>(co.data.size() - lo, room);
        if (!WriteCrypto(p, lo, Bytes(co.data.data() + lo, static_cast<std::size_t>(n)))) break;
        co.next += n;
        rec.retx.push_back({Retx::Crypto, false, static_cast<std::uint64_t>(space), lo, n});
        eliciting = true;
      }
    }
    if (space == 2) {
      while (!dgramOut_.empty()) {
        auto& d = dgramOut_.front();
        if (!WriteDatagram(p, d)) {
          if (p.size() == 0) dgramOut_.pop_front();  // can never fit
          break;
        }
        dgramOut_.pop_front();
        eliciting = true;
      }
      if (WriteStreamFrames(p, rec)) eliciting = true;
      if (pingPending_ && !eliciting && WriteSimple(p, FrameType::Ping)) eliciting = true;
      if (eliciting) pingPending_ = false;
    }
    if (probing && !eliciting && WriteSimple(p, FrameType::Ping)) eliciting = true;
    // A packet on trial tells about the marks only once acknowledged: an
    // ACK alone (a receiver's usual packet) gets a PING.
    if (sendEcn_ == kEct0 && ecnState_ == EcnState::Testing && !eliciting && WriteSimple(p, FrameType::Ping))
      eliciting = true;
  }
  if (p.size() == 0) return 0;
  // The header-protection sample needs 4 bytes after the packet number start.
  std::size_t need = pnLen + p.size() < 4 ? 4 - pnLen - p.size() : 0;
  std::size_t total = hdrLen + p.size() + need + kTagLen;
  if (minSize > total) need += std::min(minSize - total, p.left() - need);
  p.Zeros(need);
  total = Seal(key, out, pn, pnLen, hdrLen, p.size(), isLong ? lenPos : 0, pnPos);
  if (space == 2 && !zeroRtt) ++phasePackets_;
  if (!total) return 0;
  ++sp.nextPn;
  ++stats_.packetsSent;
  if (sendEcn_ == kEct0) {
    rec.ect0 = true;
    ++ecnSent_[space];
    if (ecnState_ == EcnState::Testing && ++ecnTestSent_ >= kEcnTestPackets) ecnState_ = EcnState::Unknown;
  }
  rec.time = now;
  rec.size = static_cast<std::uint32_t>(total);
  rec.ackEliciting = eliciting;
  rec.inFlight = eliciting;
  rec.ccPn = ccPn_++;
  if (eliciting) {
    bytesInFlight_ += static_cast<ByteCount>(total);
    sp.lastAckElicitingSent = now;
    if (sp.probes > 0) --sp.probes;
    if (!lastAckElicitingSentAfterRecv_) {
      lastAckElicitingSentAfterRecv_ = now;
      lastActivity_ = std::max(lastActivity_, now);
    }
  }
  cc_->OnPacketSent(now, bytesInFlight_, rec.ccPn, static_cast<ByteCount>(total), eliciting);
  if (eliciting) sp.sent.emplace(pn, std::move(rec));
  ackEliciting |= eliciting;
  return total;
}

bool Connection::BuildClose(MutBytes out, std::size_t& total) {
  for (int space = 0; space < 3; ++space) {
    Space& sp = spaces_[space];
    if (sp.discarded || !sp.tx.valid()) continue;
    if (space < 2 && spaces_[2].tx.valid() && handshakeDone_) continue;
    MutBytes o = out.subspan(total);
    std::size_t pnLen = 4;
    std::uint64_t pn = sp.nextPn++;
    Writer w(o);
    auto [lenPos, pnPos] = WriteHeader(w, space, false, pn, pnLen);
    std::size_t hdrLen = w.size();
    if (!w.ok() || o.size() < hdrLen + kTagLen + 32) break;
    Writer p(o.subspan(hdrLen, std::min<std::size_t>(o.size() - hdrLen - kTagLen, 1000)));
    bool app = closeIsApp_ && space == 2;
    std::string reason = closeReason_.substr(0, 256);
    if (closeIsApp_ && space < 2)
      WriteClose(p, false, kApplicationError, 0, "");
    else
      WriteClose(p, app, closeCode_, 0, reason);
    std::size_t len = p.size();
    if (len < 4) {
      p.Zeros(4 - len);
      len = 4;
    }
    total += Seal(sp.tx, o, pn, pnLen, hdrLen, len, space < 2 ? lenPos : 0, pnPos);
  }
  return total > 0;
}

std::size_t Connection::Send(MutBytes out, Time now) {
  if (state_ == State::Closed || state_ == State::Draining) return 0;
  std::size_t limit = std::min(out.size(), std::max(maxDatagramSize_, kMinInitialSize));
  if (role_ == Role::Server && !addressValidated_) {
    // The anti-amplification limit (RFC 9000 8.1).
    std::uint64_t budget = 3 * bytesReceivedUnvalidated_;
    if (bytesSentUnvalidated_ >= budget) return 0;
    limit = std::min<std::uint64_t>(limit, budget - bytesSentUnvalidated_);
  }
  std::size_t total = 0;
  sendEcn_ = 0;
  if (state_ == State::Closing) {
    if (!closeSend_) return 0;
    closeSend_ = false;
    BuildClose(out.first(limit), total);
    stats_.bytesSent += total;
    return total;
  }
  MaybeUpdateKey(now);
  if (std::size_t n = BuildPathProbe(out, now)) {
    lastSend_ = now;
    stats_.bytesSent += n;
    return n;
  }
  sendPath_ = path_;
  sendEcn_ = EcnMarks() ? kEct0 : 0;
  bool ccOk = cc_->CanSend(bytesInFlight_) && cc_->HasPacingBudget(now);
  if (ccOk && addressValidated_) {
    if (std::size_t probe = MaybeProbeMtu(out, now)) {
      lastSend_ = now;
      stats_.bytesSent += probe;
      return probe;
    }
  }
  bool has[3];
  for (int i = 0; i < 3; ++i) has[i] = HasToSend(i, ccOk, now);
  bool zeroRtt = role_ == Role::Client && !spaces_[2].tx.valid() && zeroRttTx_.valid();
  if (!spaces_[2].tx.valid() && !zeroRtt) has[2] = false;
  if (zeroRtt) has[2] = has[2] && !sendQueue_.empty();
  bool ackEliciting = false;
  bool initialSent = false;
  for (int space = 0; space < 3; ++space) {
    if (!has[space]) continue;
    if (space < 2 && !spaces_[space].tx.valid()) continue;
    bool last = true;
    for (int j = space + 1; j < 3; ++j) last &= !has[j];
    std::size_t minSize = 0;
    bool needPad = initialSent || space == 0;
    if (needPad && last && (role_ == Role::Client || ackEliciting || space == 0))
      minSize = total < kMinInitialSize ? kMinInitialSize - total : 0;
    bool elic = false;
    std::size_t n = BuildPacket(space, out.subspan(total, limit - total), now, minSize, !ccOk, elic,
                                space == 2 && zeroRtt);
    ackEliciting |= elic;
    if (space == 0 && n) initialSent = true;
    total += n;
    if (role_ == Role::Client && space == 1 && n && !spaces_[0].discarded) DiscardSpace(0);
  }
  if (total == 0) return 0;
  lastSend_ = now;
  stats_.bytesSent += total;
  if (!addressValidated_) bytesSentUnvalidated_ += total;
  return total;
}

std::size_t Connection::MaybeProbeMtu(MutBytes out, Time now) {
  if (!handshakeConfirmed_ || mtuProbeInFlight_ || !spaces_[2].tx.valid()) return 0;
  std::size_t cap = std::min<std::size_t>(cfg_.maxPacketSize, peerParams_ ? peerParams_->maxUdpPayloadSize : 1200);
  std::erase_if(mtuSteps_, [&](std::size_t s) { return s <= maxDatagramSize_ || s > cap || s > out.size(); });
  if (mtuSteps_.empty()) return 0;
  std::size_t size = mtuSteps_.front();
  pingPending_ = true;
  bool elic = false;
  std::size_t n = BuildPacket(2, out.first(size), now, size, false, elic, false);
  auto it = spaces_[2].sent.find(spaces_[2].nextPn - 1);
  if (n && it != spaces_[2].sent.end()) {
    it->second.mtuProbe = static_cast<std::uint32_t>(size);
    mtuProbeInFlight_ = true;
  }
  return n;
}

// --- streams -----------------------------------------------------------------

void Connection::QueueMaxData() {
  if (maxData_ - consumedData_ < cfg_.initialMaxData / 2) {
    maxData_ = consumedData_ + cfg_.initialMaxData;
    maxDataPending_ = true;
  }
}

std::int64_t Connection::OpenStream(bool bidi) {
  std::uint64_t& next = bidi ? nextBidi_ : nextUni_;
  std::uint64_t limit = bidi ? peerMaxBidi_ : peerMaxUni_;
  if (next >= limit || state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return -1;
  std::uint64_t id = (next << 2) | (role_ == Role::Server ? 1 : 0) | (bidi ? 0 : 2);
  ++next;
  Stream s;
  s.send.emplace();
  if (peerParams_) s.send->maxData = bidi ? peerParams_->initialMaxStreamDataBidiRemote : peerParams_->initialMaxStreamDataUni;
  if (bidi) {
    s.recv.emplace();
    s.recv->maxData = s.recv->window = cfg_.initialMaxStreamData;
  }
  streams_.emplace(id, std::move(s));
  return static_cast<std::int64_t>(id);
}

Connection::Stream* Connection::GetOrOpenPeerStream(std::uint64_t id, bool forSend) {
  bool uni = id & 2;
  auto it = streams_.find(id);
  if (LocalStream(id)) {
    std::uint64_t opened = uni ? nextUni_ : nextBidi_;
    if ((id >> 2) >= opened) {
      Fail(CloseInfo::Kind::LocalTransport, kStreamStateError, "frame for a stream we did not open", lastActivity_);
      return nullptr;
    }
    if (it == streams_.end()) return nullptr;
    if (uni && !forSend) {
      Fail(CloseInfo::Kind::LocalTransport, kStreamStateError, "data on our send-only stream", lastActivity_);
      return nullptr;
    }
    return &it->second;
  }
  if (uni && forSend) {
    Fail(CloseInfo::Kind::LocalTransport, kStreamStateError, "flow control for a receive-only stream", lastActivity_);
    return nullptr;
  }
  if (it != streams_.end()) return &it->second;
  std::uint64_t index = id >> 2;
  std::uint64_t& opened = uni ? peerOpenedUni_ : peerOpenedBidi_;
  if (index < opened) return nullptr;  // already closed and forgotten
  std::uint64_t limit = uni ? localMaxUni_ : localMaxBidi_;
  if (index >= limit) {
    Fail(CloseInfo::Kind::LocalTransport, kStreamLimitError, "too many streams", lastActivity_);
    return nullptr;
  }
  for (std::uint64_t i = opened; i <= index; ++i) {
    std::uint64_t sid = (i << 2) | (role_ == Role::Server ? 0 : 1) | (uni ? 2 : 0);
    Stream s;
    s.recv.emplace();
    s.recv->maxData = s.recv->window = cfg_.initialMaxStreamData;
    if (!uni) {
      s.send.emplace();
      if (peerParams_) s.send->maxData = peerParams_->initialMaxStreamDataBidiLocal;
    }
    streams_.emplace(sid, std::move(s));
    (uni ? acceptUni_ : acceptBidi_).push_back(sid);
  }
  opened = index + 1;
  return &streams_.find(id)->second;
}

void Connection::OnStreamFrame(const Frame& f) {
  Stream* s = GetOrOpenPeerStream(f.id, false);
  if (!s || !s->recv) return;
  RecvStream& r = *s->recv;
  std::uint64_t end = f.offset + f.data.size();
  if ((r.finalSize && end > *r.finalSize) || (f.fin && r.finalSize && *r.finalSize != end) ||
      (f.fin && end < r.highest)) {
    Fail(CloseInfo::Kind::LocalTransport, kFinalSizeError, "final size changed", lastActivity_);
    return;
  }
  if (end > r.maxData) {
    Fail(CloseInfo::Kind::LocalTransport, kFlowControlError, "stream data beyond the limit", lastActivity_);
    return;
  }
  if (f.fin) r.finalSize = end;
  if (end > r.highest) {
    recvData_ += end - r.highest;
    r.highest = end;
    if (recvData_ > maxData_) {
      Fail(CloseInfo::Kind::LocalTransport, kFlowControlError, "connection data beyond the limit", lastActivity_);
      return;
    }
  }
  if (r.reset || end <= r.readOff) return;
  std::uint64_t start = std::max(f.offset, r.readOff);
  if (r.buf.size() < end - r.readOff) r.buf.Resize(static_cast<std::size_t>(end - r.readOff));
  std::memcpy(r.buf.data() + (start - r.readOff), f.data.data() + (start - f.offset),
              static_cast<std::size_t>(end - start));
  r.have.Add(start, end);
}

std::optional<std::uint64_t> Connection::AcceptStream(bool bidi) {
  auto& q = bidi ? acceptBidi_ : acceptUni_;
  if (q.empty()) return std::nullopt;
  std::uint64_t id = q.front();
  q.pop_front();
  return id;
}

std::size_t Connection::StreamWrite(std::uint64_t id, Bytes data, bool fin) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send) return 0;
  SendStream& s = *it->second.send;
  if (s.reset || s.finWritten) return 0;
  std::size_t buffered = s.buf.size();
  std::size_t room = buffered >= streamSendBuffer_ ? 0 : streamSendBuffer_ - buffered;
  std::size_t n = std::min(room, data.size());
  s.buf.Append(data.first(n));
  s.written += n;
  if (fin && n == data.size()) s.finWritten = true;
  if (n || s.finWritten) sendQueue_.insert(id);
  return n;
}

bool Connection::StreamWritable(std::uint64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send) return false;
  const SendStream& s = *it->second.send;
  return s.reset || s.buf.size() < streamSendBuffer_;
}

std::optional<std::uint64_t> Connection::StreamStopped(std::uint64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send) return std::nullopt;
  return it->second.send->stopCode;
}

bool Connection::StreamReadable(std::uint64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.recv) return true;  // reads report the state
  const RecvStream& r = *it->second.recv;
  if (r.reset || (r.finalSize && r.readOff == *r.finalSize)) return true;
  auto& m = r.have.ranges();
  return !m.empty() && m.begin()->first <= r.readOff && m.begin()->second > r.readOff;
}

Connection::ReadResult Connection::StreamRead(std::uint64_t id, MutBytes out) {
  ReadResult res;
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.recv) {
    res.unknown = true;
    return res;
  }
  RecvStream& r = *it->second.recv;
  if (r.reset) {
    res.reset = true;
    res.code = r.resetCode;
    return res;
  }
  auto& m = r.have.ranges();
  if (!m.empty() && m.begin()->first <= r.readOff && m.begin()->second > r.readOff) {
    std::uint64_t avail = m.begin()->second - r.readOff;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(avail, out.size()));
    std::memcpy(out.data(), r.buf.data(), n);
    r.buf.Consume(n);
    r.readOff += n;
    r.have.DropBelow(r.readOff);
    consumedData_ += n;
    res.n = n;
    if (r.maxData - r.readOff < r.window / 2 && !r.finalSize) {
      r.maxData = r.readOff + r.window;
      r.maxDataPending = true;
      maxStreamDataQueue_.insert(id);
    }
    QueueMaxData();
  }
  if (r.finalSize && r.readOff == *r.finalSize) {
    res.fin = true;
    r.finRead = true;
    MaybeRelease(id);
  }
  return res;
}

void Connection::StreamReset(std::uint64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.send) return;
  SendStream& s = *it->second.send;
  if (s.reset || s.finAcked) return;
  s.reset = true;
  s.resetPending = true;
  s.resetCode = code;
  s.retx.Clear();
  sendQueue_.insert(id);
}

void Connection::StreamStopSending(std::uint64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.recv) return;
  RecvStream& r = *it->second.recv;
  if (r.Done() || (r.finalSize && r.have.ranges().size() == 1 && r.have.ranges().begin()->second == *r.finalSize)) return;
  r.stopPending = true;
  r.stopCode = code;
  maxStreamDataQueue_.insert(id);
}

void Connection::StreamRelease(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second.released = true;
  MaybeRelease(id);
}

void Connection::MaybeRelease(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second.released) return;
  const Stream& s = it->second;
  if (s.send && !s.send->Done()) return;
  if (s.recv && !s.recv->Done()) return;
  if (!LocalStream(id)) {
    if (id & 2) {
      ++closedPeerUni_;
      localMaxUni_ = closedPeerUni_ + cfg_.maxStreamsUni;
      maxStreamsUniPending_ = true;
    } else {
      ++closedPeerBidi_;
      localMaxBidi_ = closedPeerBidi_ + cfg_.maxStreamsBidi;
      maxStreamsBidiPending_ = true;
    }
  }
  sendQueue_.erase(id);
  maxStreamDataQueue_.erase(id);
  streams_.erase(it);
}

// --- datagrams and key update --------------------------------------------------

std::size_t Connection::MaxDatagramPayload() const {
  if (!peerParams_ || peerParams_->maxDatagramFrameSize == 0) return 0;
  std::size_t overhead = 1 + dcid_.len + 4 + kTagLen + 1 + 2;
  std::size_t byPath = maxDatagramSize_ > overhead ? maxDatagramSize_ - overhead : 0;
  std::size_t byPeer = peerParams_->maxDatagramFrameSize > 3 ? static_cast<std::size_t>(peerParams_->maxDatagramFrameSize) - 3 : 0;
  return std::min(byPath, byPeer);
}

bool Connection::SendDatagram(Bytes data) {
  if (data.size() > MaxDatagramPayload()) return false;
  if (dgramOut_.size() >= kMaxDatagramQueue) dgramOut_.pop_front();
  dgramOut_.emplace_back(data.begin(), data.end());
  return true;
}

std::optional<std::vector<std::uint8_t>> Connection::RecvDatagram() {
  if (dgramIn_.empty()) return std::nullopt;
  auto d = std::move(dgramIn_.front());
  dgramIn_.pop_front();
  return d;
}

bool Connection::InitiateKeyUpdate() {
  if (!handshakeConfirmed_ || keyUpdatePending_ || !nextTx_.valid()) return false;
  spaces_[2].tx = std::move(nextTx_);
  nextTx_ = spaces_[2].tx.Next();
  txPhase_ = !txPhase_;
  keyUpdatePending_ = true;
  phasePackets_ = 0;
  return true;
}

void Connection::MaybeUpdateKey(Time now) {
  if (!spaces_[2].tx.valid()) return;
  std::uint64_t limit = cfg_.keyUpdatePackets ? cfg_.keyUpdatePackets : ConfidentialityLimit(spaces_[2].tx.suite());
  // Below the limit with room for the packets in flight of the last update.
  if (phasePackets_ + (limit > 1024 ? 1024 : 0) < limit || InitiateKeyUpdate()) return;
  // The last update is still unanswered; a worn-out key must not go on.
  if (phasePackets_ >= ConfidentialityLimit(spaces_[2].tx.suite()))
    Close(false, kAeadLimitReached, "AEAD limit reached", now);
}

void Connection::FlushTls(Time) {}

}  // namespace ostrel::quic

namespace ostrel::quic {

// --- connection IDs ----------------------------------------------------------

std::size_t Connection::SparePeerCids() const {
  return static_cast<std::size_t>(
      std::count_if(peerCids_.begin(), peerCids_.end(), [&](const PeerCid& c) { return c.seq != dcidSeq_; }));
}

void Connection::IssueCids() {
  if (!handshakeDone_ || !peerParams_ || scid_.len == 0) return;
  std::uint64_t want = std::min(peerParams_->activeConnectionIdLimit, kMaxIssuedCids);
  while (issued_.size() + (seq0Retired_ ? 0 : 1) < want) {
    LocalCid c{nextLocalSeq_++, ConnectionId::Random(scid_.len), {}};
    if (resetTokenFor_)
      c.token = resetTokenFor_(c.cid);
    else
      RAND_bytes(c.token.data(), static_cast<int>(c.token.size()));
    localCids_.push_back(c.cid);
    newCidQueue_.insert(c.seq);
    issued_.push_back(c);
  }
}

void Connection::UseDcid(const PeerCid& next) {
  PeerCid c = next;  // `next` may live in peerCids_
  if (c.seq == dcidSeq_) return;
  retireQueue_.push_back(dcidSeq_);
  if (dcidToken_) std::erase(peerResetTokens_, *dcidToken_);
  std::erase_if(peerCids_, [&](const PeerCid& p) { return p.seq == dcidSeq_; });
  dcid_ = c.cid;
  dcidSeq_ = c.seq;
  dcidToken_ = c.token;
  peerResetTokens_.push_back(c.token);
}

bool Connection::OnNewConnectionId(const Frame& f, Time now) {
  if (dcid_.len == 0) {
    Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "new connection ID for a zero-length one", now);
    return false;
  }
  ConnectionId cid(f.data);
  for (const auto& c : peerCids_) {
    if (c.seq != f.id) continue;
    if (!(c.cid == cid) || std::memcmp(c.token.data(), f.resetToken.data(), 16) != 0) {
      Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "connection ID sequence reused", now);
      return false;
    }
    return true;
  }
  if (f.id < peerRetirePriorTo_ || f.id < dcidSeq_ || (f.id == 0 && dcidSeq_ == 0)) {
    // Already out of use: retire it again rather than keep it.
    if (f.id != dcidSeq_) retireQueue_.push_back(f.id);
    return true;
  }
  PeerCid pc{f.id, cid, {}};
  std::memcpy(pc.token.data(), f.resetToken.data(), 16);
  peerCids_.push_back(pc);
  if (f.offset > peerRetirePriorTo_) {
    peerRetirePriorTo_ = f.offset;
    for (const auto& c : peerCids_)
      if (c.seq < f.offset && c.seq != dcidSeq_) retireQueue_.push_back(c.seq);
    std::erase_if(peerCids_, [&](const PeerCid& c) { return c.seq < f.offset && c.seq != dcidSeq_; });
    if (dcidSeq_ < f.offset) {
      // Move to the lowest connection ID the peer still wants.
      auto next = std::min_element(peerCids_.begin(), peerCids_.end(), [&](const PeerCid& a, const PeerCid& b) {
        return (a.seq == dcidSeq_ ? UINT64_MAX : a.seq) < (b.seq == dcidSeq_ ? UINT64_MAX : b.seq);
      });
      if (next != peerCids_.end() && next->seq != dcidSeq_) UseDcid(*next);
    }
  }
  if (peerCids_.size() + (dcidSeq_ == 0 ? 1 : 0) > cfg_.activeConnectionIdLimit) {
    Fail(CloseInfo::Kind::LocalTransport, kConnectionIdLimitError, "too many connection IDs", now);
    return false;
  }
  return true;
}

void Connection::ReceiveFramesForTest(Bytes payload, const ConnectionId& dcid, Time now) {
  pktDcid_ = dcid;
  bool ackEliciting = false;
  ProcessFrames(2, payload, now, ackEliciting, false);
}

bool Connection::OnRetireConnectionId(const Frame& f, Time now) {
  if (f.id >= nextLocalSeq_) {
    Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "retired a connection ID never issued", now);
    return false;
  }
  std::optional<ConnectionId> cid;
  if (f.id == 0) {
    if (!seq0Retired_) cid = scid_;
  } else {
    auto it = std::find_if(issued_.begin(), issued_.end(), [&](const LocalCid& c) { return c.seq == f.id; });
    if (it != issued_.end()) cid = it->cid;
  }
  if (!cid) return true;  // retired before
  if (*cid == pktDcid_) {
    Fail(CloseInfo::Kind::LocalTransport, kProtocolViolation, "retired the connection ID in use", now);
    return false;
  }
  if (f.id == 0)
    seq0Retired_ = true;
  else
    std::erase_if(issued_, [&](const LocalCid& c) { return c.seq == f.id; });
  newCidQueue_.erase(f.id);
  std::erase(localCids_, *cid);
  retiredLocal_.push_back(*cid);
  IssueCids();
  return true;
}

}  // namespace ostrel::quic

namespace ostrel::quic {

// --- paths -------------------------------------------------------------------

void Connection::StartProbe(std::uint64_t path, Time now, bool revert) {
  PathProbe p;
  p.path = path;
  RAND_bytes(p.challenge.data(), static_cast<int>(p.challenge.size()));
  p.nextSend = now;
  // Long enough for a few challenges to get lost.
  p.deadline = now + std::max<Duration>(3 * Pto(true), 6 * kInitialRtt);
  p.revertOnFailure = revert;
  p.previous = path_;
  if (path == rxPath_) p.rx = rxSize_;  // the datagram that showed the path
  probe_ = p;
}

std::size_t Connection::BuildPathProbe(MutBytes out, Time now) {
  if (!spaces_[2].tx.valid() || !handshakeDone_) return 0;
  bool challenge = probe_ && now >= probe_->nextSend;
  std::optional<std::uint64_t> path;
  if (challenge) path = probe_->path;
  if (!path) {
    // A response goes back on the path its challenge came by.
    for (const auto& r : pathResponses_) {
      path = r.path;
      break;
    }
  }
  if (!path) return 0;
  Space& sp = spaces_[2];
  std::size_t limit = std::min<std::size_t>(out.size(), std::max(maxDatagramSize_, kMinInitialSize));
  bool limited = role_ == Role::Server && probe_ && probe_->path == *path && *path != path_;
  if (limited) {
    // Three times what came from an address not yet validated.
    std::uint64_t budget = 3 * probe_->rx;
    if (probe_->tx + 64 >= budget) {
      probe_->nextSend = probe_->deadline;  // until more comes from there
      return 0;
    }
    limit = std::min<std::uint64_t>(limit, budget - probe_->tx);
  }
  std::uint64_t pn = sp.nextPn;
  std::size_t pnLen = PacketNumberLen(pn, sp.largestAcked);
  Writer w(out.first(limit));
  auto [lenPos, pnPos] = WriteHeader(w, 2, false, pn, pnLen);
  if (!w.ok() || w.size() + kTagLen + 30 > limit) return 0;
  std::size_t hdrLen = w.size();
  Writer p(out.subspan(hdrLen, limit - hdrLen - kTagLen));
  if (challenge && WritePath(p, FrameType::PathChallenge, probe_->challenge)) {
    probe_->nextSend = now + Pto(true);
  }
  for (auto it = pathResponses_.begin(); it != pathResponses_.end();) {
    if (it->path == *path && WritePath(p, FrameType::PathResponse, it->data))
      it = pathResponses_.erase(it);
    else
      ++it;
  }
  // Padded to the smallest size a path must carry, where the budget allows:
  // that also shows the path takes it.
  while (hdrLen + p.size() + kTagLen < std::min(limit, kMinInitialSize)) p.U8(0);
  std::size_t n = Seal(sp.tx, out, pn, pnLen, hdrLen, p.size(), 0, pnPos);
  if (!n) return 0;
  ++sp.nextPn;
  ++phasePackets_;
  ++stats_.packetsSent;
  if (limited) probe_->tx += n;
  sendPath_ = *path;
  return n;
}

void Connection::ResetPathState() {
  rtt_ = congestion::RttStats{};
  // What is still in flight on the old path goes again on the new one: the
  // old path may be gone (a NAT rebinding), and the new window starts empty.
  for (auto& [pn, p] : spaces_[2].sent) {
    if (!p.inFlight) continue;
    bytesInFlight_ -= p.size;
    p.inFlight = false;
    p.ackEliciting = false;
    OnLost(2, p);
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
  std::uint64_t path = probe_->path;
  probe_.reset();
  if (path == path_) return;
  path_ = path;
  ResetPathState();
  // Not the ID seen on the old path, so the two cannot be linked.
  UseSparePeerCid();
}

void Connection::ResetMtuSteps() {
  mtuSteps_.clear();
  for (std::size_t step : {cfg_.maxPacketSize, (cfg_.maxPacketSize + cfg_.initialPacketSize) / 2})
    if (step > cfg_.initialPacketSize) mtuSteps_.push_back(step);
  mtuProbeInFlight_ = false;
}

void Connection::UseSparePeerCid() {
  for (const auto& c : peerCids_) {
    if (c.seq != dcidSeq_) {
      UseDcid(c);
      return;
    }
  }
}

bool Connection::Migrate(std::uint64_t path, Time now, bool rebinding) {
  if (role_ != Role::Client || !handshakeConfirmed_ || state_ != State::Established || path == path_) return false;
  if (rebinding) {
    path_ = path;
    return true;
  }
  if (!peerParams_ || peerParams_->disableActiveMigration || SparePeerCids() == 0) return false;
  UseSparePeerCid();
  std::uint64_t previous = path_;
  path_ = path;
  ResetPathState();
  StartProbe(path, now, true);
  probe_->previous = previous;
  return true;
}

// --- ECN ---------------------------------------------------------------------

bool Connection::EcnMarks() const {
  // Only 1-RTT packets once the handshake is confirmed: a path that drops
  // marked packets must not cost the handshake.
  if (!cfg_.ecn || !handshakeConfirmed_) return false;
  return ecnState_ == EcnState::Capable || (ecnState_ == EcnState::Testing && ecnTestSent_ < kEcnTestPackets);
}

void Connection::ResetEcn() {
  if (!cfg_.ecn) return;
  ecnState_ = EcnState::Testing;
  ecnTestSent_ = ecnTestLost_ = 0;
}

void Connection::DisableEcn() {
  cfg_.ecn = false;
  ecnState_ = EcnState::Failed;
}

Connection::EcnCounts Connection::EcnReceived(int space) const {
  return {ecnRecv_[space][0], ecnRecv_[space][1], ecnRecv_[space][2]};
}

Connection::EcnCounts Connection::EcnReported(int space) const {
  return {ecnPeer_[space][0], ecnPeer_[space][1], ecnPeer_[space][2]};
}

void Connection::OnAckEcn(int space, const Frame& f, std::uint64_t newlyMarked, congestion::PacketNumber largestCcPn,
                          ByteCount prior) {
  if (!cfg_.ecn || ecnState_ == EcnState::Failed) return;
  std::uint64_t* seen = ecnPeer_[space];
  if (!f.hasEcn) {
    // Marked packets acknowledged without counts: the marks were cleared on
    // the way, or the peer does not count them.
    if (newlyMarked) ecnState_ = EcnState::Failed;
    return;
  }
  const std::uint64_t* got = f.ecn;
  // Counts only grow; we never send ECT(1); no more marks can arrive than we
  // sent; every newly acknowledged marked packet arrived as ECT(0) or CE.
  bool wrong = got[0] < seen[0] || got[1] < seen[1] || got[2] < seen[2] || got[1] > 0 ||
               got[0] + got[2] > ecnSent_[space] || (got[0] - seen[0]) + (got[2] - seen[2]) < newlyMarked;
  if (wrong) {
    ecnState_ = EcnState::Failed;
    return;
  }
  bool congested = got[2] > seen[2];
  std::copy(got, got + 3, seen);
  if (newlyMarked) ecnState_ = EcnState::Capable;
  // The controller reacts once per round trip: a cut covers everything sent
  // before it.
  if (congested) cc_->OnCongestionEvent(largestCcPn, 0, prior);
}

}  // namespace ostrel::quic
