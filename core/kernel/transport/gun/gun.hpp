// One byte stream inside one gRPC call over HTTP/2 ("gun"): a POST to
// "/<service>/Tun" whose messages in each direction are protocol-buffer
// messages with the stream's next piece in field 1. The client checks the
// answer's status and content type before it reads a byte of body.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/http/h2.hpp"

namespace ostrel::gun {

inline constexpr std::string_view kDefaultServiceName = "GunService";
inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";
// The largest message read; a larger one ends the stream.
inline constexpr std::size_t kMaxMessage = 4 << 20;

// "/<name>/Tun", the name itself when it starts with "/", the default
// service for an empty name.
std::string ServicePath(std::string_view serviceName);

// One message holding data.
std::vector<std::uint8_t> EncodeMessage(std::span<const std::uint8_t> data);

// The stream data in one message body (after the 5-byte gRPC prefix):
// field 1's bytes, other fields skipped. Fails on a malformed message.
errors::Result<std::vector<std::uint8_t>> DecodeMessage(std::span<const std::uint8_t> body);

// The tunnelled stream over one HTTP/2 stream. On the client the response
// head is awaited at the first read: a status other than 200 or a content
// type other than application/grpc fails the read.
class Conn final : public net::ConnWrapper<Conn> {
 public:
  Conn(transport::http::h2::StreamPtr stream, transport::http::h2::SessionPtr session, bool client);

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  Error Close() override;

 private:
  Task<Error> NextMessage();

  transport::http::h2::StreamPtr stream_;
  transport::http::h2::SessionPtr session_;  // the client's own session, closed with the stream
  bool client_;
  bool checked_ = false;
  std::vector<std::uint8_t> pending_;
  std::size_t at_ = 0;
};

struct Config {
  std::string ServiceName;
  std::string UserAgent;
  std::string Host;  // the :authority
  bool TLS = false;  // the :scheme
};

// Opens one call on a new HTTP/2 client session over conn (TLS already
// done by the caller when wanted); the call owns the session.
errors::Result<net::ConnPtr> Dial(net::ConnPtr conn, const Config& cfg);
// Opens one call on a shared session, which outlives the call.
errors::Result<net::ConnPtr> Open(const transport::http::h2::SessionPtr& session, const Config& cfg);

// Serves HTTP/2 on conn: POSTs to path with a gRPC content type become
// streams for handler; every other request is answered 404.
using StreamHandler = std::function<Task<void>(net::ConnPtr)>;
// Whether a request stream's head opens a call on path.
bool IsCall(const transport::http::h2::HeaderList& req, const std::string& path);
Task<void> Serve(net::ConnPtr conn, std::string path, StreamHandler handler);

}  // namespace ostrel::gun
