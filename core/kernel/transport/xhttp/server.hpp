// The XHTTP server side: one HTTP handler that turns the requests of XHTTP
// clients back into one stream connection per tunnel. Sessions join a
// download with its uploads; their number is bounded and one whose download
// never comes is dropped after a while.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/kernel/transport/http/notifier.hpp"
#include "core/kernel/transport/http/server.hpp"
#include "core/kernel/transport/xhttp/config.hpp"
#include "core/kernel/transport/xhttp/conn.hpp"

namespace ostrel::transport::xhttp {

using ConnHandler = std::function<Task<void>(net::ConnPtr)>;

struct Packet {
  std::uint64_t Seq = 0;
  std::string Payload;
  net::ConnPtr Reader;
};

// The upload of one session: numbered packets delivered in order, or one
// streamed reader.
class UploadQueue final : public HalfConn {
 public:
  explicit UploadQueue(std::int64_t maxPackets) : maxPackets_(maxPackets) {}
  Task<Error> Push(Packet p);
  Task<IoResult> Read(std::span<std::byte> p) override;
  void Close() override;

 private:
  std::mutex mu_;
  std::shared_ptr<transport::http::detail::Notifier> pushed_ = std::make_shared<transport::http::detail::Notifier>();
  std::shared_ptr<transport::http::detail::Notifier> popped_ = std::make_shared<transport::http::detail::Notifier>();
  std::map<std::uint64_t, std::string> packets_;
  std::uint64_t nextSeq_ = 0;
  std::string buf_;
  std::size_t bufAt_ = 0;
  bool closed_ = false;
  std::int64_t maxPackets_;
  net::ConnPtr reader_;
};

struct HttpSession {
  std::shared_ptr<UploadQueue> uploadQueue;
  net::detail::AsyncEvent connected;
};

bool equalHost(std::string_view a, std::string_view b);

// CORS and credentials headers of a request inside the base path.
void WriteResponseHeader(const Config& c, transport::http::Fields& out, std::string_view method,
                         const transport::http::Fields& request);

class ServerHandler : public std::enable_shared_from_this<ServerHandler> {
 public:
  static errors::Result<std::shared_ptr<ServerHandler>> NewServerHandler(Config c, ConnHandler h,
                                                                         transport::http::Handler fallback);
  static Task<void> ServeHTTP(std::shared_ptr<ServerHandler> self, transport::http::ServerRequest& req,
                              transport::http::ResponseWriter& w);
  // The handler for an HTTP server.
  transport::http::Handler AsHandler();
  // Requests inside the base path get their bodies as streams.
  bool StreamBody(const transport::http::RequestHead& h) const;
  // The largest post a server must accept in one piece.
  std::int64_t MaxPost() const { return scMaxEachPostBytes_.Max; }
  std::size_t Sessions();
  // Ends every session.
  void Close();

  // How long a session waits for its download, and how many may exist.
  Duration sessionTimeout = std::chrono::seconds(30);
  std::size_t maxSessions = 4096;

 private:
  std::shared_ptr<HttpSession> upsertSession(const std::string& id, bool& full);
  void deleteSession(const std::string& id);
  static Task<void> reaper(std::weak_ptr<ServerHandler> self, std::string id, std::shared_ptr<HttpSession> s);

  Config config_;
  ConnHandler connHandler_;
  transport::http::Handler httpHandler_;
  Range xPaddingBytes_, scMaxEachPostBytes_, scStreamUpServerSecs_, scMaxBufferedPosts_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<HttpSession>> sessions_;
};

}  // namespace ostrel::transport::xhttp
