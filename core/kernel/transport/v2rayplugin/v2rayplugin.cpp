/*
 * Sets up a WebSocket over a given connection and, if asked, runs one multiplexed session inside
 * it. The session's opening frame is prepared on construction but held back until the first Write,
 * which sends it together with the first data frame. Read strips the frame heads and remembers how
 * much of the current payload is left, so one frame may be spread over several calls. Close sends
 * an end frame in the background before the connection goes. The session id is shared: Read
 * replaces it with the id of each frame received, and later writes and the end frame use that
 * value.
 */
#include "core/kernel/transport/v2rayplugin/v2rayplugin.hpp"

#include <cstring>
#include <vector>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/http/h1.hpp"

namespace ostrel::transport::v2rayplugin {

const Error& ErrInvalidMetaLen() {
  static const Error e = Error::New("invalid metalen");
  return e;
}

namespace {

constexpr std::uint8_t kStatusNew = 0x01, kStatusKeep = 0x02, kStatusEnd = 0x03, kStatusKeepAlive = 0x04;
constexpr std::uint8_t kOptionData = 0x01;
constexpr std::size_t kMaxMetaLen = 512;
constexpr std::size_t kMaxFrameData = 0xFFFF;

class MuxConn final : public net::ConnWrapper<MuxConn> {
 public:
  MuxConn(net::ConnPtr c, std::uint16_t id, bool udp, std::uint16_t port, const boost::asio::ip::address& ip)
      : ConnWrapper(std::move(c)), id_(id) {
    out_ = {0, 0, std::uint8_t(id >> 8), std::uint8_t(id), kStatusNew, 0, std::uint8_t(udp ? 0x02 : 0x01),
            std::uint8_t(port >> 8), std::uint8_t(port)};
    if (ip.is_v4()) {
      out_.push_back(0x01);
      auto b = ip.to_v4().to_bytes();
      out_.insert(out_.end(), b.begin(), b.end());
    } else {
      out_.push_back(0x03);
      auto b = ip.to_v6().to_bytes();
      out_.insert(out_.end(), b.begin(), b.end());
    }
    // The length excludes its own two bytes, so it can be filled in only once the address is in
    // place. An IPv4 frame has 14 bytes and gives 12; an IPv6 frame has 26 and gives 24.
    out_[1] = std::uint8_t(out_.size() - 2);
  }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    // Longer writes go out as several frames.
    std::size_t done = 0;
    // The body runs at least once, so an empty write still sends a zero-length data frame, and
    // with it a pending opening frame. A write of 70000 bytes becomes frames of 65535 and 4465.
    do {
      std::size_t k = std::min(kMaxFrameData, p.size() - done);
      const std::uint8_t head[] = {0, 4, std::uint8_t(id_ >> 8), std::uint8_t(id_), kStatusKeep, kOptionData,
                                   std::uint8_t(k >> 8), std::uint8_t(k)};
      out_.insert(out_.end(), head, head + sizeof head);
      auto* d = reinterpret_cast<const std::uint8_t*>(p.data()) + done;
      out_.insert(out_.end(), d, d + k);
      // On the first pass out_ still begins with the opening frame. It is emptied whatever the
      // outcome, and on failure the caller is told only of the bytes in frames written before this
      // one.
      IoResult w = co_await conn_->Write(std::as_bytes(std::span(out_)));
      out_.clear();
      if (w.err()) co_return IoResult{done, w.err()};
      done += k;
    } while (done < p.size());
    co_return IoResult{p.size(), {}};
  }

  Task<IoResult> Read(std::span<std::byte> p) override {
    // A nonzero value means an earlier call stopped inside a payload; the next bytes are data, not
    // a frame head.
    if (remaining_ == 0) {
      for (;;) {
        std::uint8_t h[4];
        if (Error e = co_await ReadFull(h, 2)) co_return IoResult{0, e};
        std::size_t metaLen = std::size_t(h[0]) << 8 | h[1];
        // This bound also keeps the skip buffer below large enough, since at most 508 bytes are
        // skipped.
        if (metaLen > kMaxMetaLen) co_return IoResult{0, ErrInvalidMetaLen()};
        if (Error e = co_await ReadFull(h, 2)) co_return IoResult{0, e};
        id_ = std::uint16_t(h[0] << 8 | h[1]);
        if (Error e = co_await ReadFull(h, 2)) co_return IoResult{0, e};
        // The metadata past these four bytes (a server's new-session
        // address) is not ours to read.
        if (metaLen > 4) {
          std::uint8_t skip[kMaxMetaLen];
          if (Error e = co_await ReadFull(skip, metaLen - 4)) co_return IoResult{0, e};
        }
        // The server ends the session when its side of the stream is done;
        // a reader waiting for the end must see it.
        if (h[0] == kStatusEnd && h[1] != kOptionData) co_return IoResult{0, errors::EOF_()};
        // Without the data option no length field follows, so the loop goes straight on to the
        // next frame.
        if (h[0] == kStatusKeepAlive || h[1] != kOptionData) continue;
        if (Error e = co_await ReadFull(h, 2)) co_return IoResult{0, e};
        remaining_ = std::size_t(h[0]) << 8 | h[1];
        // An empty data frame has nothing to give the caller, so it is passed over instead of
        // returning a zero-byte read.
        if (remaining_ > 0) break;
      }
    }
    // Never reads past the current payload, or the next frame's head would reach the caller as
    // data. With 300 bytes left and a 200-byte buffer, this call gives up to 200 and leaves the
    // rest for later.
    std::size_t n = std::min(p.size(), remaining_);
    IoResult r = co_await conn_->Read(p.first(n));
    remaining_ -= r.value();
    co_return r;
  }

  void Close() override {
    // The exchange lets just one caller start the closing task; a second Close does not wait for
    // it and closes the connection at once.
    if (closing_.exchange(true)) {
      conn_->Close();
      return;
    }
    // The task holds a shared pointer so the object outlives its caller's reference. This needs
    // the object to be owned by a shared_ptr, as NewMux makes it.
    auto self = std::static_pointer_cast<MuxConn>(shared_from_this());
    rt::Spawn(conn_->GetExecutor(), CloseTask(self), "v2ray-plugin mux close");
  }

 private:
  // The end frame gets a second at most, then the connection goes.
  static Task<void> CloseTask(std::shared_ptr<MuxConn> self) {
    (void)self->conn_->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
    const std::uint8_t end[] = {0, 4, std::uint8_t(self->id_ >> 8), std::uint8_t(self->id_), kStatusEnd, 0};
    // The result is dropped because the connection is closed next either way.
    co_await self->conn_->Write(std::as_bytes(std::span(end)));
    self->conn_->Close();
  }
  Task<Error> ReadFull(std::uint8_t* b, std::size_t n) { return net::ReadExact(*conn_, std::span<std::uint8_t>(b, n)); }

  std::uint16_t id_;
  std::vector<std::uint8_t> out_;
  std::size_t remaining_ = 0;
  std::atomic<bool> closing_{false};
};

}  // namespace

net::ConnPtr NewMux(net::ConnPtr c, std::uint16_t id, const std::string& network, std::uint16_t port,
                    const boost::asio::ip::address& ip) {
  return std::make_shared<MuxConn>(std::move(c), id, network == "udp", port, ip);
}

Task<http::ConnResult> NewV2rayObfs(ContextPtr ctx, net::ConnPtr conn, Option option) {
  http::WebsocketConfig w;
  w.Host = option.Host;
  w.Port = option.Port;
  w.Path = option.Path;
  for (const auto& [k, v] : option.Headers) w.Headers.Add(transport::http::CanonicalKey(k), v);
  w.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  w.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  if (option.TLS) {
    w.TLS = true;
    w.TLSHandshake = option.TLSHandshake;
  }
  http::ConnResult r = co_await http::StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(w));
  if (r.err || !option.Mux) co_return r;
  co_return http::ConnResult{NewMux(r.conn, 0, "", 0, boost::asio::ip::make_address_v4("127.0.0.1")), {}};
}

}  // namespace ostrel::transport::v2rayplugin
