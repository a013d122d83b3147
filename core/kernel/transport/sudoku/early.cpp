/*
 * Carries the key exchange as two byte strings, so that an HTTP tunnel can send them along with
 * its own setup. The client writes its hello into a MemoryConn and hands out the captured bytes;
 * the server decodes them, captures its reply the same way and already holds the session bases.
 * The client gets the same bases once it has processed that reply, and only then can it wrap a
 * connection. Both hellos travel under bases derived from the seed alone, the wrapped connection
 * under session bases. The rest of the code plugs these steps into the tunnel dialer and server as
 * callbacks that share the state.
 */
#include "core/kernel/transport/sudoku/early.hpp"

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/transport/sudoku/codec.hpp"
#include "core/kernel/transport/sudoku/record.hpp"
#include "core/kernel/transport/tls13/crypto.hpp"

namespace ostrel::transport::sudoku {

// Lives from the request to the wrapping of the connection. priv and nonce must stay as they were
// sent, because the reply is checked and the session derived with them; session means nothing
// until ready is true.
struct EarlyClientState {
  ProtocolConfig cfg;
  std::string seed;
  TablePtr table;
  std::array<std::uint8_t, 16> nonce{};
  Bytes priv;
  DirectionalBases session;
  bool ready = false;
  Bytes request;
};

// Holds what is needed to wrap the connection later. The server's private key is not kept, since
// the session bases are already derived. uplink and downlink can be different tables.
struct EarlyServerState {
  ProtocolConfig cfg;
  TablePtr uplink, downlink;
  DirectionalBases session;
  Bytes response;
  std::string userHash;
};

namespace {

using detail::UnixNow;

// Points at the opposite-direction table while sharing ownership of t, so holding the result keeps
// t alive.
TablePtr Down(const TablePtr& t) { return TablePtr(t, &t->OppositeDirection()); }

// The server's codec stack over c: uplink decoded with one table, the
// downlink written with another.
net::ConnPtr ServerObfs(net::ConnPtr c, const ProtocolConfig& cfg, const TablePtr& up, const TablePtr& down) {
  auto reader = std::make_shared<Conn>(c, up, cfg.PaddingMin, cfg.PaddingMax, false);
  return std::make_shared<DirectionalConn>(c, reader, NewServerDownlinkWriter(c, Down(down), cfg));
}

// Tries the request against one table and, if it decodes, builds the full server state and reply.
// The parameters are references, so the caller has to await the task while they are alive, as
// ProcessEarlyClientPayload does.
Task<errors::Result<std::shared_ptr<EarlyServerState>>> ForTable(const ProtocolConfig& cfg, const std::string& seed,
                                                                 const ReplayAllowFunc& allow,
                                                                 const std::vector<TablePtr>& tables,
                                                                 const TablePtr& table, const Bytes& request) {
  // A request encoded with another table is expected to fail here, which sends the caller on to
  // its next candidate.
  auto [hello, herr] = co_await DecodeClientHelloBytes(request, cfg, seed, table);
  if (herr) co_return herr;
  // The reply has to use the seed-only bases, because the client cannot derive the session before
  // it has read ServerPub from it.
  auto psk = DerivePSKDirectionalBases(seed);
  std::string user = HexString(hello.UserHash);
  // Runs after decoding, since the user hash and nonce it needs come out of the hello. An empty
  // allow skips the check.
  if (allow && !allow(user, hello.Nonce, std::chrono::system_clock::now())) co_return Error::New("replay detected");
  // The table that decoded the request stays the uplink; the hello may lead to another one for the
  // downlink.
  auto [resolved, terr] = ResolveClientHelloTable(table, tables, hello);
  if (terr) co_return Errorf("resolve table hint failed: %w", terr);
  Bytes priv(32);
  tls13::RandomBytes(priv);
  auto [shared, xerr] = tls13::X25519(priv, hello.ClientPub);
  if (xerr) co_return Errorf("ecdh failed: %w", xerr);
  auto s = std::make_shared<EarlyServerState>();
  s->cfg = cfg;
  s->uplink = table;
  s->downlink = resolved;
  // Mixes seed, shared secret and client nonce, the same three inputs ProcessEarlyResponse uses,
  // so both ends reach equal bases.
  s->session = DeriveSessionDirectionalBases(seed, shared, hello.Nonce);
  s->userHash = user;
  KIPServerHello sh;
  sh.Nonce = hello.Nonce;
  auto pub = tls13::X25519PublicFromPrivate(priv);
  std::copy(pub.begin(), pub.end(), sh.ServerPub.begin());
  // Keeps only feature bits that both sides have: 0b110 and 0b011 would leave 0b010.
  sh.SelectedFeats = hello.Features & kKipFeatures;
  auto out = std::make_shared<MemoryConn>();
  // The server passes s2c first and c2s second, the client the other way round. Swapping them on
  // one side alone would leave each end unable to read the other.
  auto [wc, werr] = RecordConn::New(ServerObfs(out, cfg, table, resolved), cfg.AEADMethod, psk.s2c, psk.c2s);
  if (werr) co_return Errorf("server early crypto setup failed: %w", werr);
  if (Error e = co_await WriteKIPMessage(*wc, kKipServerHello, sh.EncodePayload()))
    co_return Errorf("write early server hello failed: %w", e);
  // Copied only after the write has finished, when out holds the encoded reply.
  s->response = out->out;
  co_return errors::Result<std::shared_ptr<EarlyServerState>>(s, Error{});
}

}  // namespace

// Makes a fresh key pair and nonce for each call and leaves the encoded hello in request. Nothing
// is sent here: the record and codec layers write into memory.
Task<errors::Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(ProtocolConfig cfg, std::string seed,
                                                                             ClientTablePick pick) {
  if (!pick.table) co_return Error::New("nil table");
  auto s = std::make_shared<EarlyClientState>();
  s->priv.resize(32);
  tls13::RandomBytes(s->priv);
  tls13::RandomBytes(s->nonce);
  KIPClientHello hello;
  hello.Timestamp = UnixNow();
  hello.UserHash = KipUserHashFromKey(cfg.Key);
  hello.Nonce = s->nonce;
  auto pub = tls13::X25519PublicFromPrivate(s->priv);
  std::copy(pub.begin(), pub.end(), hello.ClientPub.begin());
  hello.Features = kKipFeatures;
  hello.TableHint = pick.hint;
  hello.HasTableHint = pick.send_hint;
  auto mem = std::make_shared<MemoryConn>();
  auto psk = DerivePSKDirectionalBases(seed);
  auto [rc, rerr] = RecordConn::New(BuildClientObfsConn(mem, cfg, pick.table), cfg.AEADMethod, psk.c2s, psk.s2c);
  if (rerr) co_return Errorf("client early crypto setup failed: %w", rerr);
  if (Error e = co_await WriteKIPMessage(*rc, kKipClientHello, hello.EncodePayload()))
    co_return Errorf("write early client hello failed: %w", e);
  s->request = mem->out;
  // cfg and seed are moved only now, because the codec stack and the key derivation above still
  // read them.
  s->cfg = std::move(cfg);
  s->seed = std::move(seed);
  s->table = pick.table;
  co_return errors::Result<std::shared_ptr<EarlyClientState>>(s, Error{});
}

const Bytes& EarlyRequestPayload(const EarlyClientState& s) { return s.request; }

// Decodes the reply with a new stack over the given bytes, using the same table and seed-only
// bases as the request. Each failure returns before session is touched.
Task<Error> ProcessEarlyResponse(std::shared_ptr<EarlyClientState> s, Bytes response) {
  if (!s) co_return Error::New("nil client state");
  auto mem = std::make_shared<MemoryConn>(std::move(response));
  auto psk = DerivePSKDirectionalBases(s->seed);
  auto [rc, rerr] = RecordConn::New(BuildClientObfsConn(mem, s->cfg, s->table), s->cfg.AEADMethod, psk.c2s, psk.s2c);
  if (rerr) co_return Errorf("client early crypto setup failed: %w", rerr);
  auto [msg, merr] = co_await ReadKIPMessage(*rc);
  if (merr) co_return Errorf("read early server hello failed: %w", merr);
  if (msg.Type != kKipServerHello)
    co_return Errorf("unexpected early handshake message: %d", static_cast<int>(msg.Type));
  auto [sh, serr] = DecodeKIPServerHelloPayload(msg.Payload);
  if (serr) co_return Errorf("decode early server hello failed: %w", serr);
  // The server echoes the nonce, so a reply made for another request is refused before its key is
  // used.
  if (sh.Nonce != s->nonce) co_return Error::New("early handshake nonce mismatch");
  auto [shared, xerr] = tls13::X25519(s->priv, sh.ServerPub);
  if (xerr) co_return Errorf("ecdh failed: %w", xerr);
  s->session = DeriveSessionDirectionalBases(s->seed, shared, s->nonce);
  // Set last, so WrapEarlyClientConn cannot run on bases that were not derived.
  s->ready = true;
  co_return Error{};
}

bool EarlyReady(const std::shared_ptr<EarlyClientState>& s) { return s && s->ready; }

// Builds a new stack over c, now with the session bases. It may be called only after
// ProcessEarlyResponse has succeeded, and otherwise returns an error.
errors::Result<net::ConnPtr> WrapEarlyClientConn(const std::shared_ptr<EarlyClientState>& s, net::ConnPtr c) {
  if (!s) return Error::New("nil client state");
  if (!s->ready) return Error::New("early handshake not completed");
  auto [rc, err] = RecordConn::New(BuildClientObfsConn(c, s->cfg, s->table), s->cfg.AEADMethod, s->session.c2s,
                                   s->session.s2c);
  if (err) return Errorf("setup client session crypto failed: %w", err);
  return errors::Result<net::ConnPtr>(rc, Error{});
}

// Tries the tables in order and takes the first that succeeds. The whole list goes along each
// time, because the downlink table is looked up in it.
Task<errors::Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(ProtocolConfig cfg, std::string seed,
                                                                                  ReplayAllowFunc allow,
                                                                                  std::vector<TablePtr> tables,
                                                                                  Bytes request) {
  if (request.empty()) co_return Error::New("empty early payload");
  // Null entries go first, since the steps below need a real table; a list of nulls alone then
  // counts as empty.
  std::erase(tables, nullptr);
  if (tables.empty()) co_return Error::New("no tables configured");
  Error first;
  for (const auto& t : tables) {
    auto [s, err] = co_await ForTable(cfg, seed, allow, tables, t, request);
    if (!err) co_return errors::Result<std::shared_ptr<EarlyServerState>>(s, Error{});
    // If no table works, the caller sees the error of the first one tried; a later success drops
    // it.
    if (!first) first = err;
  }
  co_return first;
}

const Bytes& EarlyResponsePayload(const EarlyServerState& s) { return s.response; }
const std::string& EarlyUserHash(const EarlyServerState& s) { return s.userHash; }

// The mirror of WrapEarlyClientConn: s2c comes first, and the tables are the pair chosen while the
// request was decoded.
errors::Result<net::ConnPtr> WrapEarlyServerConn(const std::shared_ptr<EarlyServerState>& s, net::ConnPtr c) {
  if (!s) return Error::New("nil server state");
  auto [rc, err] = RecordConn::New(ServerObfs(c, s->cfg, s->uplink, s->downlink), s->cfg.AEADMethod, s->session.s2c,
                                   s->session.c2s);
  if (err) return Errorf("setup server session crypto failed: %w", err);
  return errors::Result<net::ConnPtr>(rc, Error{});
}

namespace {

// Takes both arguments by value, so the coroutine owns the state even if the callback that started
// it is destroyed.
Task<Error> HandleEarly(std::shared_ptr<EarlyClientState> s, Bytes b) {
  co_return co_await ProcessEarlyResponse(std::move(s), std::move(b));
}

// Joins the server side to the tunnel: candidates, seed and replay check come from cfg, and the
// prepared result carries the reply, the user hash and the later wrapping step.
Task<errors::Result<httpmask::PreparedServerEarlyHandshake>> PrepareEarly(ProtocolConfig cfg, Bytes request) {
  auto tables = cfg.Candidates();
  ReplayAllowFunc allow = [](const std::string& u, const std::array<std::uint8_t, 16>& n,
                             std::chrono::system_clock::time_point t) {
    return HandshakeReplayProtector().Allow(u, n, t);
  };
  auto seed = ServerAEADSeed(cfg.Key);
  auto [s, err] = co_await ProcessEarlyClientPayload(cfg, seed, allow, std::move(tables), std::move(request));
  if (err) co_return err;
  httpmask::PreparedServerEarlyHandshake p;
  p.ResponsePayload = s->response;
  p.UserHash = s->userHash;
  // The captured pointer keeps the state alive until the tunnel has dropped the callback.
  p.WrapConn = [s = s](net::ConnPtr c) { return WrapEarlyServerConn(s, std::move(c)); };
  co_return errors::Result<httpmask::PreparedServerEarlyHandshake>(std::move(p), Error{});
}

}  // namespace

// The three callbacks share one state: HandleResponse fills it, Ready reports it and WrapConn uses
// it. cfg is a reference and must outlive the awaited task.
Task<errors::Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>> NewClientHTTPMaskEarlyHandshake(
    const ProtocolConfig& cfg) {
  auto [pick, perr] = PickClientTable(cfg);
  if (perr) co_return perr;
  auto [s, err] = co_await NewEarlyClientState(cfg, ClientAEADSeed(cfg.Key), pick);
  if (err) co_return err;
  auto h = std::make_shared<httpmask::ClientEarlyHandshake>();
  h->RequestPayload = s->request;
  h->HandleResponse = [s = s](Bytes b) { return HandleEarly(s, std::move(b)); };
  h->Ready = [s = s] { return EarlyReady(s); };
  h->WrapConn = [s = s](net::ConnPtr c) { return WrapEarlyClientConn(s, std::move(c)); };
  co_return errors::Result<std::shared_ptr<httpmask::ClientEarlyHandshake>>(h, Error{});
}

// Ignores case and outer blanks, so " WS " counts. "legacy" and a blank mode do not use a tunnel.
bool IsHTTPTunnelMode(std::string_view mode) {
  auto m = Lower(Trim(mode));
  return m == "ws" || m == "stream" || m == "poll" || m == "auto";
}

Task<errors::Result<httpmask::TunnelDialOptions>> TunnelDialOptionsFor(const ProtocolConfig& cfg,
                                                                       httpmask::DialContextFunc dial,
                                                                       httpmask::UpgradeFunc upgrade,
                                                                       xhttp::WrapTLSFunc wrapTLS) {
  if (cfg.DisableHTTPMask) co_return Error::New("http mask is disabled");
  if (!IsHTTPTunnelMode(cfg.HTTPMaskMode))
    co_return Errorf("http-mask-mode=%q does not use http tunnel", cfg.HTTPMaskMode);
  httpmask::TunnelDialOptions o;
  // The early handshake is prepared only when there is an upgrade step. The test has to come
  // before upgrade is moved into the options.
  if (upgrade) {
    auto [eh, err] = co_await NewClientHTTPMaskEarlyHandshake(cfg);
    if (err) co_return err;
    o.EarlyHandshake = eh;
  }
  o.Mode = cfg.HTTPMaskMode;
  o.TLSEnabled = cfg.HTTPMaskTLSEnabled;
  o.HostOverride = cfg.HTTPMaskHost;
  o.PathRoot = cfg.HTTPMaskPathRoot;
  o.Multiplex = cfg.HTTPMaskMultiplex;
  o.AuthKey = ClientAEADSeed(cfg.Key);
  o.Upgrade = std::move(upgrade);
  o.DialContext = std::move(dial);
  o.WrapTLS = std::move(wrapTLS);
  co_return errors::Result<httpmask::TunnelDialOptions>(std::move(o), Error{});
}

// Takes cfg by value, which keeps it alive in this frame while TunnelDialOptionsFor works on a
// reference to it.
Task<errors::Result<net::ConnPtr>> DialHTTPMaskTunnel(ContextPtr ctx, std::string server, ProtocolConfig cfg,
                                                      httpmask::DialContextFunc dial, httpmask::UpgradeFunc upgrade,
                                                      xhttp::WrapTLSFunc wrapTLS) {
  auto [o, err] = co_await TunnelDialOptionsFor(cfg, std::move(dial), std::move(upgrade), std::move(wrapTLS));
  if (err) co_return err;
  co_return co_await httpmask::DialTunnel(ctx, std::move(server), std::move(o));
}

HTTPMaskTunnelServer::HTTPMaskTunnelServer(const ProtocolConfig& cfg, bool passThroughOnReject,
                                           std::size_t maxSessions)
    : cfg_(cfg) {
  // Leaves ts_ null when no tunnel is configured, which WrapConn takes as the sign to hand
  // connections through.
  if (cfg.DisableHTTPMask || !IsHTTPTunnelMode(cfg.HTTPMaskMode)) return;
  httpmask::TunnelServerOptions o;
  o.Mode = cfg.HTTPMaskMode;
  o.PathRoot = cfg.HTTPMaskPathRoot;
  o.AuthKey = ServerAEADSeed(cfg.Key);
  o.PassThroughOnReject = passThroughOnReject;
  o.MaxSessions = maxSessions;
  httpmask::TunnelServerEarlyHandshake eh;
  // Copies cfg, because the callback runs long after the constructor's reference may have ended.
  eh.Prepare = [cfg](Bytes b) { return PrepareEarly(cfg, std::move(b)); };
  o.EarlyHandshake = std::move(eh);
  ts_ = httpmask::TunnelServer::New(std::move(o));
}

// If handled is false, the caller goes on with w.conn and w.cfg. If it is true, there is nothing
// left to do with the connection, and err tells whether that was a failure.
Task<HTTPMaskTunnelServer::Wrapped> HTTPMaskTunnelServer::WrapConn(net::ConnPtr c) const {
  Wrapped w;
  if (!c) {
    w.handled = true;
    w.err = Error::New("nil conn");
    co_return w;
  }
  w.cfg = cfg_;
  if (!ts_) {
    w.conn = c;
    co_return w;
  }
  auto r = co_await ts_->HandleConn(c);
  if (r.err) {
    w.handled = true;
    w.err = r.err;
    co_return w;
  }
  switch (r.outcome) {
    // Falls back to the connection passed in when the tunnel server returns none of its own.
    case httpmask::HandleOutcome::PassThrough: w.conn = r.conn ? r.conn : c; break;
    case httpmask::HandleOutcome::StartTunnel:
      w.conn = r.conn;
      // The tunnel has already dealt with the HTTP layer, so the following handshake must not
      // expect a mask again.
      w.cfg.DisableHTTPMask = true;
      // Raises short timeouts to 15 seconds: 0 and 5 become 15, while 30 stays.
      w.cfg.HandshakeTimeoutSeconds = std::max(w.cfg.HandshakeTimeoutSeconds, 15);
      break;
    default: w.handled = true; break;
  }
  co_return w;
}

}  // namespace ostrel::transport::sudoku
