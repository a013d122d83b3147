/*
 * Carries flows to the server by one of three routes: a direct connection with its own handshake,
 * an HTTP tunnel, or a multiplexed session shared by TCP flows. NewSudoku settles the base config
 * once, and BuildConfig copies it for each flow and adds the target. On the first two routes
 * WriteSession then tells the server what the connection carries, while a multiplexed flow names
 * its target when its stream is opened. The shared session and tunnel client are read and replaced
 * under muxMu_, which is released before any co_await.
 */
#include "core/kernel/adapter/outbound/sudoku.hpp"

#include <tuple>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/transport/sudoku/early.hpp"
#include "core/kernel/transport/sudoku/handshake.hpp"
#include "core/kernel/transport/sudoku/mux.hpp"
#include "core/kernel/transport/sudoku/uot.hpp"

namespace ostrel::outbound {
namespace {

using transport::sudoku::Lower;
using transport::sudoku::Trim;
namespace httpmask = transport::sudoku::httpmask;

// The session message after the handshake: one TCP target, or UDP.
Task<Error> WriteSession(net::ConnPtr conn, const transport::sudoku::ProtocolConfig& cfg, bool udp) {
  // UDP sends a start message with an empty body, so the target in cfg does not go out here.
  if (udp) {
    if (auto werr = co_await transport::sudoku::WriteKIPMessage(*conn, transport::sudoku::kKipStartUoT, {}))
      co_return Errorf("start uot failed: %w", werr);
    co_return Error{};
  }
  auto [target, aerr] = transport::sudoku::EncodeAddress(cfg.TargetAddress);
  if (aerr) co_return Errorf("encode target address failed: %w", aerr);
  if (auto werr = co_await transport::sudoku::WriteKIPMessage(*conn, transport::sudoku::kKipOpenTCP, target))
    co_return Errorf("send target address failed: %w", werr);
  co_return Error{};
}

Task<errors::Result<net::ConnPtr>> InBandHandshake(net::ConnPtr c, transport::sudoku::ProtocolConfig cfg) {
  // cfg is a private copy. The connection is already inside the HTTP tunnel, so the handshake must
  // not put a second mask on it.
  cfg.DisableHTTPMask = true;
  co_return co_await transport::sudoku::ClientHandshake(std::move(c), cfg);
}

}  // namespace

OSTREL_DESCRIBE(SudokuOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Base<transport::sudoku::Settings>("Settings", "proxy:,squash");
  f.Field("Name", &SudokuOption::Name, "proxy:name");
  f.Field("Server", &SudokuOption::Server, "proxy:server");
  f.Field("Port", &SudokuOption::Port, "proxy:port");
  f.Field("HTTPMask", &SudokuOption::HTTPMask, "proxy:http-mask,omitempty");
  f.Field("HTTPMaskTLS", &SudokuOption::HTTPMaskTLS, "proxy:http-mask-tls,omitempty");
  f.Field("HTTPMaskHost", &SudokuOption::HTTPMaskHost, "proxy:http-mask-host,omitempty");
  f.Field("HTTPMaskMultiplex", &SudokuOption::HTTPMaskMultiplex, "proxy:http-mask-multiplex,omitempty");
}

Sudoku::Sudoku(BaseOption base, SudokuOption option, transport::sudoku::ProtocolConfig conf)
    : StreamOutbound(std::move(base), option), option_(std::move(option)), baseConf_(std::move(conf)) {}

errors::Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& o) {
  if (o.Server.empty()) return Error::New("server is required");
  // Both ends of the range are valid: 1 and 65535 pass, 0 and 65536 are refused.
  if (o.Port < 1 || o.Port > 65535) return Errorf("invalid port: %d", o.Port);
  if (o.Key.empty()) return Error::New("key is required");
  auto [table_type, terr] = transport::sudoku::NormalizeTableType(o.TableType.empty() ? "prefer_entropy" : o.TableType);
  if (terr) return terr;

  transport::sudoku::ProtocolConfig c;
  c.ServerAddress = JoinServerPort(o.Server, o.Port);
  c.Key = o.Key;
  c.AEADMethod = o.AEADMethod.empty() ? "chacha20-poly1305" : o.AEADMethod;
  std::tie(c.PaddingMin, c.PaddingMax) = o.Padding();
  c.EnablePureDownlink = o.EnablePureDownlink.value_or(true);
  c.HandshakeTimeoutSeconds = 5;
  // Unset and true both leave the mask on; an explicit false turns it off.
  c.DisableHTTPMask = o.HTTPMask ? !*o.HTTPMask : false;
  c.HTTPMaskMode = o.HTTPMaskMode.empty() ? "legacy" : o.HTTPMaskMode;
  c.HTTPMaskTLSEnabled = o.HTTPMaskTLS;
  c.HTTPMaskHost = o.HTTPMaskHost;
  c.HTTPMaskPathRoot = Trim(o.PathRoot);
  c.HTTPMaskMultiplex = o.HTTPMaskMultiplex.empty() ? "off" : o.HTTPMaskMultiplex;
  // The block wins over the older spellings. Its disable, TLS, host and multiplex values replace
  // them even when empty or false, while mode and path root do so only when filled in. With
  // http-mask-multiplex "on" and a block whose multiplex is blank, c first gets "on" and ends with
  // "off".
  if (o.HTTPMaskOpts) {
    const auto& m = *o.HTTPMaskOpts;
    c.DisableHTTPMask = m.Disable;
    c.HTTPMaskTLSEnabled = m.TLS;
    c.HTTPMaskHost = m.Host;
    if (!m.Mode.empty()) c.HTTPMaskMode = m.Mode;
    if (!Trim(m.PathRoot).empty()) c.HTTPMaskPathRoot = Trim(m.PathRoot);
    c.HTTPMaskMultiplex = Trim(m.Multiplex).empty() ? "off" : Trim(m.Multiplex);
  }
  auto [tables, berr] =
      transport::sudoku::NewTablesWithCustomPatterns(transport::sudoku::ClientAEADSeed(o.Key), table_type, o.CustomTable, o.CustomTables);
  if (berr) return Errorf("build table(s) failed: %w", berr);
  // A single table goes into Table and any other number into Tables; the field not used keeps its
  // default.
  if (tables.size() == 1) c.Table = tables[0];
  else c.Tables = std::move(tables);

  BaseOption b = o.Base(o.Name, c.ServerAddress, AdapterType::Sudoku);
  // Set after Base has filled the record, so UDP is offered whatever the option says.
  b.UDP = true;
  return errors::Result<std::shared_ptr<Sudoku>>(std::make_shared<Sudoku>(std::move(b), o, std::move(c)), Error{});
}

// Gives one flow its own config, leaving baseConf_ unchanged for the others. A zero port is
// refused before the copy, and ValidateClient runs per flow because the target is known only now.
errors::Result<transport::sudoku::ProtocolConfig> Sudoku::BuildConfig(const constant::Metadata& metadata) const {
  if (metadata.DstPort == 0 || !metadata.Valid()) return Error::New("invalid metadata for sudoku outbound");
  transport::sudoku::ProtocolConfig c = baseConf_;
  c.TargetAddress = metadata.RemoteAddress();
  if (auto e = c.ValidateClient()) return e;
  return errors::Result<transport::sudoku::ProtocolConfig>(std::move(c), Error{});
}

// Does not close c on failure: StreamOutbound::DialContext and ListenPacketContext, which dialed
// it, do.
Task<Sudoku::StreamResult> Sudoku::Open(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata,
                                        bool udp) {
  auto [cfg, err] = BuildConfig(metadata);
  if (err) co_return StreamResult{nullptr, err};
  // One guard covers both the handshake and the session message, so the context applies to the two
  // together.
  auto done = ContextGuard(ctx, c);
  auto [conn, herr] = co_await transport::sudoku::ClientHandshake(c, cfg);
  Error e = herr;
  if (!e) e = co_await WriteSession(conn, cfg, udp);
  // done gets the address of e and may change it, so the outcome is tested after this call and not
  // before.
  done(&e);
  if (e) co_return StreamResult{nullptr, e};
  co_return StreamResult{conn, {}};
}

Task<constant::DialResult> Sudoku::DialServerConn(ContextPtr ctx, std::string address, std::shared_ptr<HeldEntries> held) {
  constant::DialResult d;
  // An address other than the server's own is dialed through the same dialer, and its error is
  // worded alike. With the server at example.com:8443, a request for example.com:443 takes the
  // second branch.
  if (address.empty() || address == Addr()) {
    d = co_await DialServer(std::move(ctx));
  } else {
    d = co_await Dialer()->DialContext(ctx, "tcp", address);
    if (d.err()) d = constant::DialResult{nullptr, Errorf("%s connect error: %w", address, d.err())};
  }
  if (d.err()) co_return d;
  // Without held the entry lives as long as the connection is open. With held it can outlast the
  // connection, which a tunnel spread over several connections needs.
  if (!held) co_return constant::DialResult{TrackServerConn(d.value()), {}};
  co_return constant::DialResult{held->Hold(d.value(), RouteTrail()), {}};
}

// Reads the base config alone, so the flows of one outbound all get the same answer. Disabling the
// mask rules out the tunnel whatever the mode.
bool Sudoku::Tunneled() const {
  return !baseConf_.DisableHTTPMask && transport::sudoku::IsHTTPTunnelMode(baseConf_.HTTPMaskMode);
}

namespace {

// A coroutine with its arguments by value: self keeps the outbound alive for the whole dial, and
// nothing refers back to the lambda that called it. A null self means the weak pointer had
// expired.
Task<errors::Result<net::ConnPtr>> DialFor(std::shared_ptr<Sudoku> self, ContextPtr ctx, std::string address,
                                           std::shared_ptr<HeldEntries> held) {
  if (!self) co_return Error::New("outbound closed");
  auto d = co_await self->DialServerConn(ctx, std::move(address), std::move(held));
  if (d.err()) co_return d.err();
  co_return errors::Result<net::ConnPtr>(d.value(), Error{});
}

}  // namespace

namespace {

Task<errors::Result<net::ConnPtr>> MaskTLS(ContextPtr ctx, net::ConnPtr c, tls::ConfigPtr cfg) {
  auto r = co_await tls::Client(std::move(ctx), c, std::move(cfg));
  if (r.err()) co_return r.err();
  co_return errors::Result<net::ConnPtr>(r.value(), Error{});
}

// The TLS client of "https" and "wss" tunnels, for the presented host.
errors::Result<transport::xhttp::WrapTLSFunc> MaskTLSFor(const transport::sudoku::ProtocolConfig& cfg) {
  // Success with an empty function means that no TLS is wanted, so callers must look at the error
  // and not at the function.
  if (!cfg.HTTPMaskTLSEnabled) return errors::Result<transport::xhttp::WrapTLSFunc>(transport::xhttp::WrapTLSFunc(), Error{});
  auto [t, err] = httpmask::NormalizeHTTPDialTarget(cfg.ServerAddress, true, cfg.HTTPMaskHost);
  if (err) return err;
  auto [tc, terr] = tls::NewClientConfig(t.serverName, false, "", "", "");
  if (terr) return terr;
  // A copy, so that offering h2 does not alter tc, which serves the requests that did not ask for
  // it.
  auto h2 = std::make_shared<tls::Config>(*tc);
  h2->NextProtos = {"h2", "http/1.1"};
  tls::ConfigPtr offerH2 = h2;
  transport::xhttp::WrapTLSFunc wrap = [tc = tc, offerH2](ContextPtr ctx, net::ConnPtr c, bool wantH2) {
    return MaskTLS(std::move(ctx), std::move(c), wantH2 ? offerH2 : tc);
  };
  return errors::Result<transport::xhttp::WrapTLSFunc>(std::move(wrap), Error{});
}

}  // namespace

Task<Sudoku::StreamResult> Sudoku::DialTunnelConn(ContextPtr ctx, const transport::sudoku::ProtocolConfig& cfg) {
  auto [wrapTLS, werr] = MaskTLSFor(cfg);
  if (werr) co_return StreamResult{nullptr, werr};
  // Weak because the outbound keeps tunnelClient_, which is built from these callbacks; a strong
  // pointer could close a ring and keep both alive for good.
  std::weak_ptr<Sudoku> weak = std::static_pointer_cast<Sudoku>(shared_from_this());
  // The tunnel's first exchange names it at the server, and its connection
  // may close while the tunnel lives on: the tunnel holds the route-loop
  // entries of the connections dialed for it. A client kept for later
  // tunnels ("auto") has its connections tracked while they are open.
  auto held = std::make_shared<HeldEntries>();
  httpmask::DialContextFunc dial = [weak, held](ContextPtr c, std::string address) {
    return DialFor(weak.lock(), std::move(c), std::move(address), held);
  };
  httpmask::DialContextFunc dialKept = [weak](ContextPtr c, std::string address) {
    return DialFor(weak.lock(), std::move(c), std::move(address), nullptr);
  };
  // Captures its own copy of cfg, since the tunnel may call it after the caller's reference has
  // gone.
  httpmask::UpgradeFunc upgrade = [cfg](net::ConnPtr c) { return InBandHandshake(std::move(c), cfg); };
  // "auto" keeps one HTTP client per server for stream and poll, so
  // requests can share kept-alive connections through a front server.
  if (Lower(Trim(cfg.HTTPMaskMultiplex)) != "auto" || Lower(Trim(cfg.HTTPMaskMode)) == "ws") {
    // The one-off tunnel dials with the callback that fills held, and Keep then ties those entries
    // to the returned stream. Mode "ws" comes here even with "auto", and since case and outer
    // spaces are ignored, " Auto " counts as "auto".
    StreamResult t = co_await transport::sudoku::DialHTTPMaskTunnel(ctx, cfg.ServerAddress, cfg, dial, upgrade, wrapTLS);
    if (t.err()) co_return t;
    co_return StreamResult{held->Keep(t.value()), {}};
  }
  auto [o, oerr] = co_await transport::sudoku::TunnelDialOptionsFor(cfg, dialKept, upgrade, wrapTLS);
  if (oerr) co_return StreamResult{nullptr, oerr};
  std::shared_ptr<httpmask::TunnelClient> client;
  {
    std::lock_guard lk(muxMu_);
    // Copied out under the lock, so this dial keeps its client even if another flow resets the
    // member meanwhile.
    client = tunnelClient_;
  }
  if (!client) {
    auto [made, merr] = httpmask::TunnelClient::New(cfg.ServerAddress, o);
    if (merr) {
      // When no client can be made, the flow falls back to a one-off tunnel instead of failing,
      // again with the held callback.
      StreamResult t = co_await transport::sudoku::DialHTTPMaskTunnel(ctx, cfg.ServerAddress, cfg, dial, upgrade, wrapTLS);
      if (t.err()) co_return t;
      co_return StreamResult{held->Keep(t.value()), {}};
    }
    client = made;
    std::lock_guard lk(muxMu_);
    tunnelClient_ = client;
  }
  auto [conn, err] = co_await client->DialTunnel(ctx, o);
  if (err) {
    // A failed dial drops the client; the next one makes a new one.
    client->CloseIdleConnections();
    std::lock_guard lk(muxMu_);
    // Compared first because another flow may have stored a newer client, which must stay.
    if (tunnelClient_ == client) tunnelClient_.reset();
    co_return StreamResult{nullptr, err};
  }
  co_return StreamResult{conn, {}};
}

// Unlike Open, this closes the connection itself when the session message fails, as the caller has
// not yet seen it.
Task<Sudoku::StreamResult> Sudoku::OpenTunnel(ContextPtr ctx, const constant::Metadata& metadata, bool udp) {
  auto [cfg, err] = BuildConfig(metadata);
  if (err) co_return StreamResult{nullptr, err};
  auto [conn, terr] = co_await DialTunnelConn(ctx, cfg);
  if (terr) co_return StreamResult{nullptr, terr};
  if (Error e = co_await WriteSession(conn, cfg, udp)) {
    conn->Close();
    co_return StreamResult{nullptr, e};
  }
  co_return StreamResult{conn, {}};
}

// Stops after the handshake and sends no session message, since the multiplex client takes the
// connection over from there. A directly dialed stream is closed here if its handshake fails.
Task<Sudoku::StreamResult> Sudoku::Carrier(ContextPtr ctx, const transport::sudoku::ProtocolConfig& cfg) {
  if (Tunneled()) co_return co_await DialTunnelConn(ctx, cfg);
  constant::DialResult d = co_await DialServerConn(ctx, "", nullptr);
  if (d.err()) co_return StreamResult{nullptr, d.err()};
  auto done = ContextGuard(ctx, d.value());
  auto [conn, err] = co_await transport::sudoku::ClientHandshake(d.value(), cfg);
  Error e = err;
  done(&e);
  if (e) {
    d.value()->Close();
    co_return StreamResult{nullptr, e};
  }
  co_return StreamResult{conn, {}};
}

Task<Sudoku::StreamResult> Sudoku::DialMux(ContextPtr ctx, const constant::Metadata& metadata) {
  auto [cfg, err] = BuildConfig(metadata);
  if (err) co_return StreamResult{nullptr, err};
  // A failed open drops the session and tries once more on a new one.
  Error last;
  // Only a failed stream open leads to a second round. Say the kept session is stale: round 0
  // fails to open on it, closes it and clears mux_; round 1 finds none and starts another. A
  // failed carrier or session start returns at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto current = [this]() -> std::shared_ptr<transport::sudoku::MultiplexClient> {
      std::lock_guard lk(muxMu_);
      // A closed session counts as none, so it gets replaced without costing an attempt.
      return mux_ && !mux_->IsClosed() ? mux_ : nullptr;
    };
    std::shared_ptr<transport::sudoku::MultiplexClient> client = current();
    if (!client) {
      // Flows that arrive together queue here and the first one starts the session. This has to be
      // an async mutex because it is held across the carrier's handshake, and it is released
      // before the stream is opened.
      auto starting = co_await muxStart_.Scoped();
      client = current();  // another dial may have started one meanwhile
      if (!client) {
        auto [carrier, cerr] = co_await Carrier(ctx, cfg);
        if (cerr) co_return StreamResult{nullptr, cerr};
        auto [started, serr] = co_await transport::sudoku::MultiplexClient::Start(carrier);
        if (serr) {
          // Start leaves the carrier open when it fails, and no one else holds it yet.
          carrier->Close();
          co_return StreamResult{nullptr, serr};
        }
        client = started;
        std::lock_guard lk(muxMu_);
        mux_ = client;
      }
    }
    auto [stream, derr] = co_await client->Dial(ctx, cfg.TargetAddress);
    if (!derr) co_return StreamResult{stream, {}};
    last = derr;
    client->Close();
    std::lock_guard lk(muxMu_);
    // Another flow may already have put a new session here; only the one that failed is dropped.
    if (mux_ == client) mux_.reset();
  }
  co_return StreamResult{nullptr, last};
}

Task<constant::DialResult> Sudoku::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = shared_from_this();
  // Multiplexing is decided before tunneling, and the session may itself run over a tunnel through
  // Carrier. "auto" is not "on": it shares HTTP connections inside DialTunnelConn, not a session.
  const bool mux = Lower(Trim(baseConf_.HTTPMaskMultiplex)) == "on";
  if (!mux && !Tunneled()) co_return co_await StreamOutbound::DialContext(ctx, metadata);
  // These routes bypass StreamOutbound::DialContext and its route check, so the check is made
  // here.
  if (Error e = CheckRouteLoop(*metadata)) co_return constant::DialResult{nullptr, e};
  if (mux) {
    StreamResult s = co_await DialMux(ctx, *metadata);
    if (s.err()) co_return constant::DialResult{nullptr, s.err()};
    co_return constant::DialResult{NewConn(std::move(s.value()), *this), {}};
  }
  StreamResult s = co_await OpenTunnel(ctx, *metadata, false);
  if (s.err()) co_return constant::DialResult{nullptr, s.err()};
  co_return constant::DialResult{NewConn(std::move(s.value()), *this), {}};
}

Task<Sudoku::StreamResult> Sudoku::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                     const constant::Metadata& metadata) {
  co_return co_await Open(ctx, c, metadata, false);
}

// UDP does not use the shared session: each call opens a connection or tunnel of its own, even
// with multiplexing "on". The destination is resolved first because BuildConfig puts it in the
// config.
Task<constant::ListenPacketResult> Sudoku::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<Sudoku>(shared_from_this());
  if (Error e = co_await ResolveUDP(ctx, metadata))
    co_return constant::ListenPacketResult{nullptr, e};
  StreamResult s;
  if (Tunneled()) {
    s = co_await OpenTunnel(ctx, *metadata, true);
    if (s.err()) co_return constant::ListenPacketResult{nullptr, s.err()};
  } else {
    constant::DialResult d = co_await DialServer(ctx);
    if (d.err()) co_return constant::ListenPacketResult{nullptr, d.err()};
    s = co_await Open(ctx, d.value(), *metadata, true);
    if (s.err()) {
      // Open leaves the stream to its caller on failure; the OpenTunnel branch above has nothing
      // to close.
      d.value()->Close();
      co_return constant::ListenPacketResult{nullptr, s.err()};
    }
  }
  // Presents the single stream as a packet connection, its session having been opened for UDP.
  auto pc = std::make_shared<transport::sudoku::UoTPacketConn>(s.value());
  co_return constant::ListenPacketResult{NewPacketConn(pc, self), {}};
}

}  // namespace ostrel::outbound
