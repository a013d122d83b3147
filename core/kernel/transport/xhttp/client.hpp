// The XHTTP client: one bidirectional byte stream per tunnel out of HTTP
// requests, in one of three modes: stream-one (one request carries both
// directions), stream-up (a streaming upload beside a streaming download)
// and packet-up (numbered short posts beside a streaming download).
#pragma once

#include <memory>
#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/http/notifier.hpp"
#include "core/kernel/transport/xhttp/config.hpp"
#include "core/kernel/transport/xhttp/conn.hpp"
#include "core/kernel/transport/xhttp/reuse.hpp"
#include "core/kernel/transport/xhttp/transport.hpp"

namespace ostrel::transport::xhttp {

// Headers of every request: the configured ones completed as a browser's.
transport::http::Fields GetRequestHeader(const Config& c);
// Payload in headers (UplinkDataKey-i) or cookies (UplinkDataKey_i).
errors::Result<transport::http::Fields> GetRequestHeaderWithPayload(const Config& c, std::string_view payload,
                                                                    const Range& chunk);
std::vector<std::pair<std::string, std::string>> GetRequestCookiesWithPayload(const Config& c, std::string_view payload,
                                                                              const Range& chunk);
// A request to the configuration's URL (scheme https, Host, base path).
Request NewRequestTo(const Config& c, std::string method);
Error FillStreamRequest(const Config& c, Request& req, std::string_view session);
Error FillPacketRequest(const Config& c, Request& req, std::string_view session, std::string_view seq,
                        std::string payload);

// Unpadded URL-safe Base64.
std::string RawURLEncode(std::string_view in);
errors::Result<std::string> RawURLDecode(std::string_view in);

// The upload side of packet-up: bytes gather into a batch that is posted
// after the batch interval; posts are strictly sequential.
class PacketUpWriter final : public HalfConn {
 public:
  PacketUpWriter(const ContextPtr& parent, Config cfg, std::int64_t maxPost, Range interval, std::string session,
                 RoundTripperPtr transport);
  Task<IoResult> Write(std::span<const std::byte> p) override;
  // Posts what is left (for at most 1 s) in a task of its own, then aborts
  // any post and closes the upload transport.
  void Close() override;
  // Posts the batch now.
  Task<void> flush(std::uint64_t timerGen = 0);

 private:
  static Task<void> timerTask(std::shared_ptr<PacketUpWriter> self, std::uint64_t gen, Duration d);
  static Task<void> closeTask(std::shared_ptr<PacketUpWriter> self);
  Task<Error> post(std::string batch, std::uint64_t seq);
  std::shared_ptr<PacketUpWriter> self();

  ContextPtr ctx_;
  CancelFunc cancel_;
  Config cfg_;
  std::int64_t maxPost_;
  Range interval_;
  std::string session_;
  RoundTripperPtr transport_;
  std::mutex mu_;
  std::string buf_;
  bool timerRunning_ = false;
  std::uint64_t timerGen_ = 0;
  bool flushing_ = false;
  bool closed_ = false;
  std::uint64_t seq_ = 0;
  Error flushErr_;
  std::shared_ptr<transport::http::detail::Notifier> cond_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static errors::Result<std::shared_ptr<Client>> NewClient(Config cfg, TransportMaker makeTransport,
                                                           TransportMaker makeDownloadTransport, bool reality);
  ~Client();
  // The context bounds the dial only.
  Task<errors::Result<net::ConnPtr>> Dial(ContextPtr ctx);
  void Close();
  const std::string& Mode() const { return mode_; }
  const std::shared_ptr<ReuseManager>& UploadManager() const { return uploadManager_; }

 private:
  Client() = default;

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::string mode_;
  Config cfg_;
  Range scMaxEachPostBytes_, scMinPostsIntervalMs_;
  Config::SessionIDGenerator generateSessionID_;
  TransportMaker makeTransport_, makeDownloadTransport_;
  std::shared_ptr<ReuseManager> uploadManager_, downloadManager_;
};

}  // namespace ostrel::transport::xhttp
