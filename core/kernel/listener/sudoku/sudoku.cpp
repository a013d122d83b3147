/*
 * Serves Sudoku connections. New turns the config into the protocol settings, builds the HTTP mask
 * layer and opens the listen addresses last. HandleConn then takes a connection through the mask
 * layer, the handshake and the session header, and ends in one of three ways: a single TCP target,
 * a UDP session in HandleUoTSession or a multiplexed one in HandleMuxSession. Where a fallback is
 * set, rejected and suspicious connections are relayed to it instead. Connections share handler_,
 * tunnel_ and protocol settings made once in New.
 */
#include "core/kernel/listener/sudoku/sudoku.hpp"

#include <tuple>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/inbound/stream_server.hpp"
#include "core/kernel/listener/inner/inner.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"
#include "core/kernel/transport/sudoku/early.hpp"
#include "core/kernel/transport/sudoku/handshake.hpp"
#include "core/kernel/transport/sudoku/mux.hpp"
#include "core/kernel/transport/sudoku/uot.hpp"
#include "core/kernel/common/utils/uuid.hpp"

namespace ostrel::listener::sudoku {

OSTREL_DESCRIBE(ServerSettings, f) {
  f.Base<transport::sudoku::Settings>("Settings", "inbound:,squash");
  f.Field("HandshakeTimeoutSecond", &ServerSettings::HandshakeTimeoutSecond,
          structure::KeyTags("handshake-timeout", structure::kInboundOptional));
  f.Field("DisableHTTPMask", &ServerSettings::DisableHTTPMask,
          structure::KeyTags("disable-http-mask", structure::kInboundOptional));
  f.Field("Fallback", &ServerSettings::Fallback, structure::KeyTags("fallback", structure::kInboundOptional));
  f.Field("MuxOption", &ServerSettings::MuxOption,
          structure::KeyTags("mux-option", structure::kInboundOptionalAlwaysInJson));
}

OSTREL_DESCRIBE(SudokuServer, f) {
  f.Field("Enable", &SudokuServer::Enable, "json:enable");
  f.Field("Listen", &SudokuServer::Listen, "json:listen");
  f.Base<ServerSettings>("ServerSettings", "");
}

std::string SudokuServer::String() const { return structure::AsJSON(*this).dump(); }

namespace {

// Limits just the replay of recorded bytes to the fallback, not the relay after it.
constexpr auto kFallbackWriteTimeout = std::chrono::seconds(3);

// One datagram of a UDP session, answered on the session's stream.
class SudokuPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  SudokuPacket(std::shared_ptr<transport::sudoku::UoTPacketConn> pc, net::Addr rAddr, std::vector<std::byte> payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(std::move(payload)) {}
  std::span<const std::byte> Data() const override { return payload_; }
  // Swapping with an empty vector frees the memory at once, where clear would keep the capacity.
  void Drop() override { std::vector<std::byte>().swap(payload_); }
  // This is the source made up for the session in HandleUoTSession, while InAddr gives the local
  // end of the stream that carried the datagram.
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return pc_->Stream()->LocalAddr(); }
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr addr) override {
    co_return co_await pc_->WriteTo(b, addr);
  }

 private:
  std::shared_ptr<transport::sudoku::UoTPacketConn> pc_;
  net::Addr rAddr_;
  std::vector<std::byte> payload_;
};

using transport::sudoku::Trim;

}  // namespace

errors::Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, inbound::Additions additions,
                                                          SudokuServer config) {
  std::shared_ptr<Listener> l(new Listener());
  l->config_ = config;
  l->tunnel_ = tunnel;
  // The handler gets additions before the move into additions_; the other way round it would get
  // an emptied list. The listener keeps its own copy for the UDP path, which builds its metadata
  // itself.
  auto [h, herr] =
      inbound::NewProtocolHandler(tunnel, constant::Type::SUDOKU, additions, "DEFAULT-SUDOKU", config.MuxOption);
  l->additions_ = std::move(additions);
  if (herr) return herr;
  l->handler_ = std::move(h);

  auto [table_type, terr] = transport::sudoku::NormalizeTableType(config.TableType);
  if (terr) return terr;
  auto& p = l->protocol_;
  std::tie(p.PaddingMin, p.PaddingMax) = config.Padding();
  auto [tables, berr] = transport::sudoku::NewServerTablesWithCustomPatterns(
      transport::sudoku::ServerAEADSeed(config.Key), table_type, config.CustomTable, config.CustomTables);
  if (berr) return berr;
  p.Key = config.Key;
  p.AEADMethod = config.AEADMethod.empty() ? "chacha20-poly1305" : config.AEADMethod;
  // Exactly one table goes into Table; any other number goes into Tables, so just one of the two
  // fields is filled.
  if (tables.size() == 1) p.Table = tables[0];
  else p.Tables = std::move(tables);
  p.EnablePureDownlink = config.EnablePureDownlink.value_or(true);
  // The default applies when the option is absent. A timeout given as 0 is kept as 0, not turned
  // into 5.
  p.HandshakeTimeoutSeconds = config.HandshakeTimeoutSecond.value_or(5);
  p.DisableHTTPMask = config.DisableHTTPMask;
  p.HTTPMaskMode = config.HTTPMaskMode;
  p.HTTPMaskPathRoot = Trim(config.PathRoot);
  // Checked here, not per connection: a blank key must never start a server.
  if (auto e = p.Validate()) return e;
  // Trimmed first, so a fallback of blanks counts as none. The mask server below takes its silent
  // mode from the result.
  l->fallback_ = Trim(config.Fallback);
  // Rejected tunnel requests go silently to the fallback when there is one.
  l->tunnels_ = std::make_shared<transport::sudoku::HTTPMaskTunnelServer>(p, !l->fallback_.empty());

  // Comes after the handler, protocol settings and mask server, because connections may arrive as
  // soon as the addresses are open.
  l->server_ = std::make_shared<inbound::StreamServer>(inbound::Security{}, "", "", inbound::ServingHandler(l));
  if (auto e = l->server_->OpenAll(config.Listen)) return e;
  return errors::Result<std::shared_ptr<Listener>>(l, Error{});
}

Listener::~Listener() { Close(); }

std::vector<net::Addr> Listener::AddrList() const { return server_ ? server_->AddrList() : std::vector<net::Addr>{}; }

void Listener::Close() {
  // The destructor calls this too, and New can fail before the server exists.
  if (!server_) return;
  server_->Close();
}

// Joins the client to the fallback address through the tunnel. recorded holds what a failed
// handshake already took from the client; it is sent first so the fallback sees those bytes before
// the rest. The write deadline is lifted again before the relay, which may last much longer.
Task<void> Listener::RelayToFallback(net::ConnPtr raw, std::vector<std::uint8_t> recorded) {
  auto [fb, err] = inner::HandleTcp(tunnel_, fallback_, "");
  if (err) {
    raw->Close();
    co_return;
  }
  if (!recorded.empty()) {
    (void)fb->SetWriteDeadline(Clock::now() + kFallbackWriteTimeout);
    auto w = co_await fb->Write(std::as_bytes(std::span(recorded)));
    (void)fb->SetWriteDeadline({});
    if (w.err()) {
      raw->Close();
      fb->Close();
      co_return;
    }
  }
  co_await net::Relay(raw, fb);
}

// Reads datagrams from conn and answers through pc, which wraps the same stream. The packets share
// pc, so a late reply still finds the object after this loop has ended.
Task<void> Listener::HandleUoTSession(net::ConnPtr conn) {
  auto self = shared_from_this();
  auto pc = std::make_shared<transport::sudoku::UoTPacketConn>(conn);
  net::Addr peer = conn->RemoteAddr();
  // One source text per session, so the engine keeps one UDP entry for it.
  net::Addr rAddr = net::Addr::Custom(constant::Type(constant::Type::SUDOKU).String(), utils::NewUUIDV4().String(), peer);
  for (;;) {
    auto [d, err] = co_await transport::sudoku::ReadDatagram(*conn);
    // A failed read ends the session, while a target that does not parse costs just its own
    // datagram.
    if (err) break;
    transport::socks5::Addr target = transport::socks5::ParseAddr(d.address);
    if (target.empty()) continue;
    auto p = std::make_shared<SudokuPacket>(pc, rAddr, std::move(d.payload));
    auto [packet, metadata] = inbound::NewPacket(target, p, constant::Type::SUDOKU, additions_);
    // Targets are checked for each datagram, as one session may reach many. The check uses the
    // client's real address, not the made-up source in rAddr.
    if (!handler_->TargetAllowed(peer, *metadata)) continue;
    tunnel_->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  conn->Close();
}

// Static with self as a parameter: the coroutine keeps that copy, so the listener stays alive for
// a stream spawned on its own. A bad target closes this stream and leaves the session running.
Task<void> Listener::ServeMuxStream(std::shared_ptr<Listener> self, net::ConnPtr stream, std::string target) {
  transport::socks5::Addr addr = transport::socks5::ParseAddr(target);
  if (addr.empty()) {
    stream->Close();
    co_return;
  }
  co_await self->handler_->HandleSocket(addr, stream, inbound::Additions());
}

Task<void> Listener::HandleMuxSession(net::ConnPtr conn) {
  auto self = shared_from_this();
  auto [mux, err] = transport::sudoku::MultiplexServer::Accept(conn);
  if (err) {
    conn->Close();
    co_return;
  }
  // The first failed accept ends the whole session.
  for (;;) {
    auto a = co_await mux->AcceptTCP();
    if (a.err) break;
    // Each stream runs as its own task, so a long transfer does not hold up the next accept.
    rt::Spawn(a.conn->GetExecutor(), ServeMuxStream(self, a.conn, a.target), "sudoku mux stream");
  }
  mux->Close();
}

Task<void> Listener::HandleConn(net::ConnPtr conn) {
  auto self = shared_from_this();
  auto remote = conn->RemoteAddr().String();
  log::Debugln("[Sudoku] accepted %s", remote);
  auto wrapped = co_await tunnels_->WrapConn(conn);
  // The mask layer has dealt with this connection itself, so there is nothing to hand on; an error
  // matters just for the log.
  if (wrapped.handled) {
    if (wrapped.err) log::Debugln("[Sudoku] tunnel request from %s: %s", remote, wrapped.err.Text());
    conn->Close();
    co_return;
  }
  conn = wrapped.conn;
  // The cast gives null for other connection types, which go on to the handshake. A rejected
  // request is relayed before the handshake reads from it, so there are no recorded bytes to pass.
  if (auto* replay = dynamic_cast<transport::sudoku::httpmask::ReplayConn*>(conn.get());
      replay && replay->IsHTTPMaskRejected() && !fallback_.empty()) {
    co_await RelayToFallback(conn, std::vector<std::uint8_t>());
    co_return;
  }
  // Uses the settings returned with the wrapped connection rather than protocol_ directly.
  auto hs = co_await transport::sudoku::ServerHandshake(conn, wrapped.cfg);
  if (hs.err) {
    // A suspicious failure is logged as a warning and, with a fallback set, relayed along with the
    // bytes already read. Other failures are logged at debug level and closed, even when there is
    // a fallback.
    if (hs.suspicious) {
      log::Warnln("[Sudoku] suspicious handshake from %s: %s", remote, hs.err.Text());
      if (!fallback_.empty()) {
        co_await RelayToFallback(conn, std::move(hs.recorded));
        co_return;
      }
    } else {
      log::Debugln("[Sudoku] handshake failed from %s: %s", remote, hs.err.Text());
    }
    conn->Close();
    co_return;
  }
  auto [session, serr] = co_await transport::sudoku::ReadServerSession(hs.conn, hs.meta);
  if (serr) {
    log::Warnln("[Sudoku] read session failed from %s: %s", remote, serr.Text());
    hs.conn->Close();
    co_return;
  }
  // UDP and multiplexed sessions carry a target per datagram or per stream, so session.Target is
  // parsed just for the remaining kind.
  if (session.Type == transport::sudoku::SessionType::kUoT) {
    co_await HandleUoTSession(session.Conn);
    co_return;
  }
  if (session.Type == transport::sudoku::SessionType::kMux) {
    co_await HandleMuxSession(session.Conn);
    co_return;
  }
  transport::socks5::Addr target = transport::socks5::ParseAddr(session.Target);
  if (target.empty()) {
    log::Warnln("[Sudoku] invalid target from %s: %s", remote, Quote(session.Target));
    hs.conn->Close();
    co_return;
  }
  // No additions are passed here, since the handler was given the listener's own in New.
  co_await handler_->HandleSocket(target, session.Conn, {});
}

}  // namespace ostrel::listener::sudoku
