#include "core/kernel/transport/gun/gun.hpp"

#include <cstring>

#include "core/kernel/common/utils/varint.hpp"
#include "core/kernel/transport/vless/vless.hpp"

namespace ostrel::gun {

namespace h2 = transport::http::h2;

namespace {

using utils::GetVarint;
using utils::PutVarint;

Error Malformed() { return Error::New("gun: malformed message"); }

bool IsGrpcType(const std::string& t) { return t == "application/grpc" || t.starts_with("application/grpc+"); }

// Serves one request stream of the server session.
Task<void> ServeStream(h2::StreamPtr s, std::string path, StreamHandler handler) {
  if (!IsCall(s->Request(), path)) {
    // The answer ends our half; the stream is not reset, so the client
    // reads the status.
    s->Respond({{":status", "404"}}, true);
    co_return;
  }
  if (Error e = s->Respond({{":status", "200"}, {"content-type", "application/grpc"}})) {
    s->Close();
    co_return;
  }
  co_await handler(std::make_shared<Conn>(s, nullptr, false));
}

}  // namespace

bool IsCall(const h2::HeaderList& req, const std::string& path) {
  return h2::Find(req, ":method") == "POST" && h2::Find(req, ":path") == path &&
         IsGrpcType(h2::Find(req, "content-type"));
}

std::string ServicePath(std::string_view serviceName) {
  std::string name = serviceName.empty() ? std::string(kDefaultServiceName) : std::string(serviceName);
  if (name.starts_with("/")) return name;
  return "/" + name + "/Tun";
}

std::vector<std::uint8_t> EncodeMessage(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> field;
  field.push_back(0x0a);
  PutVarint(field, data.size());
  std::size_t len = field.size() + data.size();
  std::vector<std::uint8_t> b;
  b.reserve(5 + len);
  b.push_back(0);
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(len >> shift));
  b.insert(b.end(), field.begin(), field.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

errors::Result<std::vector<std::uint8_t>> DecodeMessage(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  while (at < body.size()) {
    std::uint64_t key = 0, v = 0;
    if (!GetVarint(body, at, key)) return {{}, Malformed()};
    switch (key & 7) {
      case 0:
        if (!GetVarint(body, at, v)) return {{}, Malformed()};
        break;
      case 1:
      case 5: {
        std::size_t n = (key & 7) == 1 ? 8 : 4;
        if (body.size() - at < n) return {{}, Malformed()};
        at += n;
        break;
      }
      case 2:
        if (!GetVarint(body, at, v) || v > body.size() - at) return {{}, Malformed()};
        if ((key >> 3) == 1) out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                                        body.begin() + static_cast<std::ptrdiff_t>(at + v));
        at += static_cast<std::size_t>(v);
        break;
      default: return {{}, Malformed()};
    }
  }
  return {std::move(out), {}};
}

Conn::Conn(h2::StreamPtr stream, h2::SessionPtr session, bool client)
    : ConnWrapper(stream), stream_(std::move(stream)), session_(std::move(session)), client_(client) {}

Task<Error> Conn::NextMessage() {
  if (client_ && !checked_) {
    auto [head, err] = co_await stream_->Response();
    if (err) co_return err;
    std::string status = h2::Find(head, ":status");
    if (status != "200") co_return Error::New("gun: unexpected status " + status);
    if (!IsGrpcType(h2::Find(head, "content-type")))
      co_return Error::New("gun: unexpected content type " + h2::Find(head, "content-type"));
    checked_ = true;
  }
  std::uint8_t prefix[5];
  if (Error e = co_await vless::ReadFull(*stream_, prefix)) co_return e;
  if (prefix[0] != 0) co_return Error::New("gun: compressed messages are not supported");
  std::size_t len = (std::size_t{prefix[1]} << 24) | (std::size_t{prefix[2]} << 16) | (std::size_t{prefix[3]} << 8) | prefix[4];
  if (len > kMaxMessage) co_return Error::New("gun: message too large");
  std::vector<std::uint8_t> body(len);
  if (Error e = co_await vless::ReadFull(*stream_, body)) co_return e;
  auto [data, derr] = DecodeMessage(body);
  if (derr) co_return derr;
  pending_ = std::move(data);
  at_ = 0;
  co_return Error();
}

Task<IoResult> Conn::Read(std::span<std::byte> p) {
  while (at_ >= pending_.size())
    if (Error e = co_await NextMessage()) co_return IoResult{0, e};
  std::size_t n = std::min(p.size(), pending_.size() - at_);
  std::memcpy(p.data(), pending_.data() + at_, n);
  at_ += n;
  co_return IoResult{n, {}};
}

Task<IoResult> Conn::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return IoResult{0, {}};
  auto m = EncodeMessage(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
  IoResult w = co_await stream_->Write(std::as_bytes(std::span(m)));
  if (w.err()) co_return IoResult{0, w.err()};
  co_return IoResult{p.size(), {}};
}

Error Conn::Close() {
  Error e = stream_->Close();
  if (session_) session_->Close();
  return e;
}

namespace {

errors::Result<h2::StreamPtr> OpenCall(const h2::SessionPtr& s, const Config& cfg) {
  h2::HeaderList req = {
      {":method", "POST"},
      {":scheme", cfg.TLS ? "https" : "http"},
      {":authority", cfg.Host},
      {":path", ServicePath(cfg.ServiceName)},
      {"content-type", "application/grpc"},
      {"user-agent", cfg.UserAgent.empty() ? std::string(kDefaultUserAgent) : cfg.UserAgent},
      {"te", "trailers"},
  };
  return s->Open(std::move(req), false);
}

}  // namespace

errors::Result<net::ConnPtr> Dial(net::ConnPtr conn, const Config& cfg) {
  h2::SessionPtr s = h2::NewClient(std::move(conn));
  auto [stream, err] = OpenCall(s, cfg);
  if (err) {
    s->Close();
    return {nullptr, err};
  }
  return {std::make_shared<Conn>(stream, s, true), {}};
}

errors::Result<net::ConnPtr> Open(const h2::SessionPtr& session, const Config& cfg) {
  auto [stream, err] = OpenCall(session, cfg);
  if (err) return {nullptr, err};
  return {std::make_shared<Conn>(stream, nullptr, true), {}};
}

Task<void> Serve(net::ConnPtr conn, std::string path, StreamHandler handler) {
  h2::Handler h = [path, handler](h2::StreamPtr s) { return ServeStream(std::move(s), path, handler); };
  h2::SessionPtr session = h2::NewServer(std::move(conn), std::move(h));
  co_await session->Wait();
  session->Close();
}

}  // namespace ostrel::gun
