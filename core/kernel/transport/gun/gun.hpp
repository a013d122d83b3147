// One byte stream inside one gRPC call over HTTP/2 ("gun"): a POST to
// "/<service>/Tun" whose messages in each direction are protocol-buffer
// messages with the stream's next piece in field 1. A client keeps a pool of
// HTTP/2 connections (transports) and spreads its calls over them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/http/h2.hpp"

namespace ostrel::transport::gun {

inline constexpr std::string_view kDefaultServiceName = "GunService";
inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";
// The raw dial and TLS handshake of one transport connection.
inline constexpr Duration kDialTimeout = std::chrono::seconds(5);

// "/<name>/Tun", the name itself when it starts with "/", the default
// service for an empty name.
std::string ServicePath(std::string_view serviceName);

// One message holding data.
std::vector<std::uint8_t> EncodeMessage(std::span<const std::uint8_t> data);

// The stream data in one message body (after the 5-byte gRPC prefix):
// field 1's bytes, other fields skipped. Fails on a malformed message.
errors::Result<std::vector<std::uint8_t>> DecodeMessage(std::span<const std::uint8_t> body);

// Reads the data of the messages on body into p, straight from the body:
// remain is what the current message still holds. The prefix and tag are
// not checked; a message of length 0 has no tag; a malformed data length
// is "invalid length".
Task<IoResult> ReadData(net::Conn& body, std::uint64_t& remain, std::span<std::byte> p);

// The server's side of one call: the request stream.
class Conn final : public net::ConnWrapper<Conn> {
 public:
  explicit Conn(transport::http::h2::StreamPtr stream);

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  Task<Error> WriteBuffer(buf::Buffer b) override;
  void Close() override;

 private:
  transport::http::h2::StreamPtr stream_;
  std::uint64_t remain_ = 0;
};

struct Config {
  std::string ServiceName;
  std::string UserAgent;
  std::string Host;  // the :authority
  bool TLS = false;  // the :scheme
  // A health-check PING after this long without frames; 0: none.
  Duration PingInterval{};
};

// A connection to the server ready for HTTP/2 (TLS, when wanted, done and
// its protocol checked).
using DialFunc = std::function<Task<errors::Result<net::ConnPtr>>(ContextPtr)>;

// One HTTP/2 client: one connection at a time, dialled when a call needs
// it (concurrent first calls share the dial) and again once it has failed.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(DialFunc dial, Config cfg);
  ~Transport();

  // Opens one call. Never fails: a failed dial or request is the error of
  // the first read and of the writes after it.
  net::ConnPtr Dial();
  // Ends every call of this transport and its connection.
  void Close();
  // The calls opened by Dial and not yet closed.
  std::int64_t Count() const { return count_.load(std::memory_order_acquire); }

  // The call's stream on the current connection (for the call itself).
  Task<errors::Result<transport::http::h2::StreamPtr>> OpenCall();
  void Release() { count_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  struct Pending;
  Task<errors::Result<transport::http::h2::SessionPtr>> Session();

  DialFunc dial_;
  Config cfg_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<std::int64_t> count_{0};
  std::mutex mu_;
  bool closed_ = false;
  transport::http::h2::SessionPtr session_;
  std::shared_ptr<Pending> pending_;  // the dial under way
};
using TransportPtr = std::shared_ptr<Transport>;

// The transports of one proxy. A call goes to the transport with the fewest
// open calls; whether a further transport is made instead depends on the
// limits (see Pick).
class Client {
 public:
  using Maker = std::function<TransportPtr()>;
  Client(Maker maker, int maxConnections, int minStreams, int maxStreams);

  net::ConnPtr Dial();
  // Closes and forgets every transport; a later Dial starts anew.
  void Close();
  std::size_t Transports();

 private:
  TransportPtr Pick();

  Maker maker_;
  int maxConnections_, minStreams_, maxStreams_;
  std::mutex mu_;
  std::vector<TransportPtr> transports_;
};

// Serves HTTP/2 on conn: POSTs to path with a gRPC content type become
// streams for handler; every other request is answered 404.
using StreamHandler = std::function<Task<void>(net::ConnPtr)>;
// Whether a request stream's head opens a call on path.
bool IsCall(const transport::http::h2::HeaderList& req, const std::string& path);
Task<void> Serve(net::ConnPtr conn, std::string path, StreamHandler handler);

}  // namespace ostrel::transport::gun
