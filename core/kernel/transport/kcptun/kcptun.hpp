// kcptun: proxy streams multiplexed by smux over a few KCP sessions, each
// optionally Snappy-compressed. The client spreads streams over `conn`
// sessions and renews them after `autoexpire`; the server accepts sessions
// on a UDP socket and hands every stream to a handler.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/transport/kcp/session.hpp"
#include "core/kernel/transport/mux/mux.hpp"

namespace ostrel::transport::kcptun {

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;

  // Zero and empty fields take their defaults, then the mode's preset.
  void FillDefaults();
  // The packet cipher for Crypt (rewritten to "aes" when unknown); null for "null".
  kcp::PacketCryptPtr NewBlock();
};
OSTREL_RECORD(Config);

// The multiplexer settings of a session, checked as smux checks them.
errors::Result<mux::Options> MuxOptions(const Config& c, bool client);

struct PacketDial {
  net::PacketConnPtr conn;
  net::Addr remote;
  Error err;
};
// Makes a fresh UDP socket and names the server; called only when a
// session slot must be filled.
using DialFunc = std::function<Task<PacketDial>(ContextPtr)>;

class Client {
 public:
  explicit Client(Config config);
  ~Client();
  Task<errors::Result<net::ConnPtr>> OpenStream(ContextPtr ctx, DialFunc dial);
  // Ends the scavenger; open sessions stay.
  void Close();
  const Config& Settings() const { return config_; }
  // How many sessions have been made, for tests.
  std::size_t SessionsMade() const { return made_; }

 private:
  struct TimedSession {
    mux::SessionPtr session;
    TimePoint expiry{};
    std::string local;  // the UDP socket's address, for the logs
  };
  struct Scavenger;
  Task<errors::Result<TimedSession>> createConn(ContextPtr ctx, const DialFunc& dial);

  Config config_;
  kcp::PacketCryptPtr block_;
  queue::AsyncMutex connMu_;
  std::vector<TimedSession> muxes_;
  std::uint16_t rr_ = 0;
  std::shared_ptr<Scavenger> scavenger_;
  std::size_t made_ = 0;
};
using ClientPtr = std::shared_ptr<Client>;

ClientPtr NewClient(Config config);

class Server {
 public:
  explicit Server(Config config);
  // Serves kcptun on pc until its listener fails. handler gets every stream
  // and must not block: it starts the stream's own task.
  Task<Error> Serve(net::PacketConnPtr pc, std::function<void(net::ConnPtr)> handler);
  // Ends Serve.
  void Close();

 private:
  static Task<void> serveSession(mux::SessionPtr s, std::function<void(net::ConnPtr)> handler);
  Config config_;
  kcp::PacketCryptPtr block_;
  std::mutex mu_;
  kcp::ListenerPtr listener_;
  bool closed_ = false;
};

// Applies the session settings both sides share to a new KCP session.
void Tune(kcp::Session& s, const Config& c);

}  // namespace ostrel::transport::kcptun
