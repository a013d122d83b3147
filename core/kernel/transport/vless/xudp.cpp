/*
 * Carries many sessions over one connection as frames, and single UDP flows as XUDP. EncodeFrame
 * and ReadFrame turn frames into bytes and back, and XudpConn uses them directly for the client
 * end of a flow. On the server, ServeMuxCool is the one reader of the connection: it sorts frames
 * by session ID and feeds each session through a pipe, whose other end the handlers receive as a
 * MuxStream or MuxSession. Replies from all sessions meet again in a shared MuxWriter, which sends
 * one frame at a time.
 */
#include "core/kernel/transport/vless/xudp.hpp"

#include <cstring>
#include <map>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"
#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::transport::vless {

namespace {

void Put16(std::vector<std::uint8_t>& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Names may have no direct SOCKS5 form, so they are tried again from their text. An empty result
// means the address cannot be expressed, and callers must handle it.
socks5::Addr SocksOf(const net::Addr& a) {
  socks5::Addr s = socks5::ParseAddrToSocksAddr(a);
  if (s.empty() && a.IsValid() && !a.IsIp()) s = socks5::ParseAddr(a.String());
  return s;
}

// The frames that the sessions of one served connection send, one at a
// time.
struct MuxWriter {
  net::ConnPtr conn;
  packet::AsyncMutex mu;
  Task<Error> Send(std::vector<std::uint8_t> frame) {
    // The lock is held across the suspended write, so frames of different sessions cannot mix on
    // the connection. The guard releases it on return, also after a failed write.
    co_await mu.Lock();
    packet::AsyncUnlock unlock(mu);
    IoResult w = co_await conn->Write(std::as_bytes(std::span(frame)));
    co_return w.err();
  }
};
using muxWriterPtr = std::shared_ptr<MuxWriter>;

// The largest data of one frame a served TCP session sends.
constexpr std::size_t kStreamFrameData = 8192;

// One TCP session of a served Mux.Cool connection: the frame reader feeds
// its data through a pipe; writes go out as the session's frames, and
// closing sends its End frame.
class MuxStream final : public net::ConnWrapper<MuxStream> {
 public:
  // The wrapped connection is the pipe's read end, so inherited reads take the data the frame
  // reader fed in, while writes bypass it and go to the shared writer.
  MuxStream(net::ConnPtr readEnd, muxWriterPtr w, std::uint16_t id) : ConnWrapper(std::move(readEnd)), w_(std::move(w)), id_(id) {}
  ~MuxStream() override { Close(); }
  Task<IoResult> Write(std::span<const std::byte> p) override {
    // Splits p into frames: 20000 bytes go out as 8192, 8192 and 3616. An empty p sends nothing.
    // On failure, at counts the bytes already sent in earlier frames. The network field stays 0,
    // so these frames carry no address.
    for (std::size_t at = 0; at < p.size(); at += kStreamFrameData) {
      FrameMeta m;
      m.session = id_;
      m.status = StatusKeep;
      m.option = OptionData;
      auto [f, err] = EncodeFrame(m, p.subspan(at, std::min(kStreamFrameData, p.size() - at)));
      if (err) co_return IoResult{at, err};
      if (Error e = co_await w_->Send(std::move(f))) co_return IoResult{at, e};
    }
    co_return IoResult{p.size(), {}};
  }
  void Close() override {
    // The exchange lets a single End frame out, even though the destructor calls Close again after
    // an explicit one.
    if (!ended_.exchange(true)) {
      FrameMeta m;
      m.session = id_;
      m.status = StatusEnd;
      auto [f, err] = EncodeFrame(m, {});
      // Close cannot wait, so the frame is sent by a spawned task. That task owns the frame and
      // shares the writer, so it may outlive this stream.
      if (!err) rt::Spawn(w_->conn->GetExecutor(), SendEnd(w_, std::move(f)), "mux.cool end");
    }
    conn_->Close();
  }
  net::Addr LocalAddr() const override { return w_->conn->LocalAddr(); }
  net::Addr RemoteAddr() const override { return w_->conn->RemoteAddr(); }

 private:
  static Task<void> SendEnd(muxWriterPtr w, std::vector<std::uint8_t> f) { co_await w->Send(std::move(f)); }
  muxWriterPtr w_;
  std::uint16_t id_;
  std::atomic<bool> ended_{false};
};

// One UDP session of a served Mux.Cool connection. The frame reader feeds
// datagrams (destination and payload) through a pipe; replies go out as
// the session's frames.
class MuxSession final : public net::PacketConn {
 public:
  MuxSession(muxWriterPtr w, std::uint16_t id, socks5::Addr target, net::ConnPtr readEnd)
      : w_(std::move(w)), id_(id), target_(std::move(target)), in_(std::move(readEnd), net::Addr()) {}

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    // What the feed carries is address plus payload, so the buffer must hold a full datagram, not
    // just p.size() bytes.
    std::vector<std::byte> b(MaxPacketSize);
    net::PacketReadResult r = co_await in_.ReadFrom(b);
    if (r.err) co_return r;
    std::size_t used = 0;
    // Undoes what ServeMuxCool put in front of the payload: used is the length of the port-first
    // address, and the rest is the payload.
    socks5::Addr a = ParsePortThenAddress(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), r.n), used);
    std::size_t n = r.n - used;
    if (n > p.size()) co_return net::PacketReadResult{0, {}, errors::ShortBuffer()};
    std::memcpy(p.data(), b.data() + used, n);
    co_return net::PacketReadResult{n, ToNetAddr(a), {}};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& from) override {
    FrameMeta m;
    m.session = id_;
    m.status = StatusKeep;
    m.option = OptionData;
    m.network = NetworkUDP;
    m.target = SocksOf(from);
    // The reply names its sender; if that has no SOCKS5 form, the session's own target stands in,
    // since EncodeFrame refuses an empty address once a network is set.
    if (m.target.empty()) m.target = target_;
    auto [f, err] = EncodeFrame(m, p);
    if (err) co_return IoResult{0, err};
    if (Error e = co_await w_->Send(std::move(f))) co_return IoResult{0, e};
    co_return IoResult{p.size(), {}};
  }
  void Close() override { in_.Close(); }
  net::Addr LocalAddr() const override { return w_->conn->LocalAddr(); }
  Error SetReadDeadline(TimePoint t) override { return in_.SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return w_->conn->SetWriteDeadline(t); }

 private:
  muxWriterPtr w_;
  std::uint16_t id_;
  socks5::Addr target_;
  vless::PacketConn in_;
};

}  // namespace

// Layout: metadata length, metadata, then data length and data if OptionData is set. An End frame
// for session 5 is 00 04 00 05 03 00. Without OptionData the data argument is left out of the
// frame.
errors::Result<std::vector<std::uint8_t>> EncodeFrame(const FrameMeta& m, std::span<const std::byte> data) {
  if (data.size() > MaxPacketSize) return {{}, Error::New("packet too large")};
  std::vector<std::uint8_t> meta;
  Put16(meta, m.session);
  meta.push_back(m.status);
  meta.push_back(m.option);
  // The global ID is written only behind an address, because the parser finds it as the bytes left
  // over after one. With IPv4 the metadata is 12 bytes, or 20 with the ID.
  if (m.network != 0) {
    std::vector<std::uint8_t> a = PortThenAddress(m.target);
    if (a.empty()) return {{}, Error::New("address is invalid")};
    meta.push_back(m.network);
    meta.insert(meta.end(), a.begin(), a.end());
    if (m.globalID) meta.insert(meta.end(), m.globalID->begin(), m.globalID->end());
  }
  std::vector<std::uint8_t> b;
  b.reserve(4 + meta.size() + data.size());
  Put16(b, meta.size());
  b.insert(b.end(), meta.begin(), meta.end());
  if (m.option & OptionData) {
    Put16(b, data.size());
    auto u = reinterpret_cast<const std::uint8_t*>(data.data());
    b.insert(b.end(), u, u + data.size());
  }
  return {std::move(b), {}};
}

errors::Result<FrameMeta> ParseFrameMeta(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return {{}, Error::New("mux: short frame metadata")};
  FrameMeta m;
  m.session = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  m.status = b[2];
  m.option = b[3];
  if (m.status < StatusNew || m.status > StatusKeepAlive) return {{}, Errorf("mux: unknown status %d", int(m.status))};
  // Four bytes are the whole metadata of a frame without an address; network stays 0 and target
  // empty, which callers take as "use the session's address".
  if (b.size() == 4) return {std::move(m), {}};
  bool addressed = m.status == StatusNew || m.status == StatusKeep;
  if (!addressed) return {std::move(m), {}};
  m.network = b[4];
  if (m.network != NetworkTCP && m.network != NetworkUDP) return {{}, Errorf("mux: unknown network %d", int(m.network))};
  std::size_t used = 0;
  m.target = ParsePortThenAddress(b.subspan(5), used);
  if (m.target.empty()) return {{}, Error::New("mux: bad frame address")};
  std::size_t rest = b.size() - 5 - used;
  // Eight or more bytes after the address are read as the global ID from the first eight; a
  // shorter remainder is ignored.
  if (rest >= 8) {
    GlobalID g;
    std::memcpy(g.data(), b.data() + 5 + used, 8);
    m.globalID = g;
  }
  return {std::move(m), {}};
}

Task<errors::Result<Frame>> ReadFrame(net::Conn& r) {
  using Out = errors::Result<Frame>;
  std::uint8_t h[2];
  if (Error e = co_await ReadFull(r, h)) co_return Out{{}, e};
  std::size_t n = (static_cast<std::size_t>(h[0]) << 8) | h[1];
  // Checked before the buffer is allocated, since the two length bytes could announce up to 65535.
  if (n > MaxFrameMeta) co_return Out{{}, Error::New("mux: frame metadata too large")};
  std::vector<std::uint8_t> meta(n);
  if (Error e = co_await ReadFull(r, meta)) co_return Out{{}, e};
  auto [m, err] = ParseFrameMeta(meta);
  if (err) co_return Out{{}, err};
  Frame f;
  f.meta = std::move(m);
  if (f.meta.option & OptionData) {
    // The header buffer is reused for the data length. After an error the stream may stand in the
    // middle of a frame, so reading must not go on from there.
    if (Error e = co_await ReadFull(r, h)) co_return Out{{}, e};
    f.data.resize((static_cast<std::size_t>(h[0]) << 8) | h[1]);
    if (Error e = co_await ReadFull(r, f.data)) co_return Out{{}, e};
  }
  co_return Out{std::move(f), {}};
}

// Loops past frames that carry no datagram, such as keep-alives, and takes an End frame as end of
// file. ReadFrame has consumed the whole frame by then, so after a short buffer the next call
// starts at the next frame.
Task<net::PacketReadResult> XudpConn::ReadFrom(std::span<std::byte> p) {
  for (;;) {
    auto [f, err] = co_await ReadFrame(*stream_);
    if (err) co_return net::PacketReadResult{0, {}, err};
    if (f.meta.status == StatusEnd) co_return net::PacketReadResult{0, {}, errors::EOF_()};
    if (f.meta.status != StatusKeep && f.meta.status != StatusNew) continue;
    if (!(f.meta.option & OptionData)) continue;
    if (f.data.size() > p.size()) co_return net::PacketReadResult{0, {}, errors::ShortBuffer()};
    if (!f.data.empty()) std::memcpy(p.data(), f.data.data(), f.data.size());
    // A frame without an address came from the flow's default destination.
    net::Addr from = f.meta.target.empty() ? dst_ : ToNetAddr(f.meta.target);
    co_return net::PacketReadResult{f.data.size(), from, {}};
  }
}

Task<IoResult> XudpConn::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  FrameMeta m;
  // The exchange makes one call the opener, even when several writes start together; the others
  // send Keep frames, which carry no global ID.
  m.status = opened_.exchange(true) ? StatusKeep : StatusNew;
  m.option = OptionData;
  m.network = NetworkUDP;
  m.target = SocksOf(to.IsValid() ? to : dst_);
  if (m.status == StatusNew) m.globalID = id_;
  auto [f, err] = EncodeFrame(m, p);
  if (err) co_return IoResult{0, err};
  IoResult w = co_await stream_->Write(std::as_bytes(std::span(f)));
  if (w.err()) co_return IoResult{0, w.err()};
  co_return IoResult{p.size(), {}};
}

// Runs until reading a frame fails and returns that error, end of file included. Sessions live in
// a local map that only this coroutine touches, so it needs no lock.
Task<Error> ServeMuxCool(net::ConnPtr conn, MuxUDPHandler udp, MuxTCPHandler tcp) {
  struct Session {
    socks5::Addr target;
    // The write end of the session's pipe; udp below decides whether data goes in framed as
    // datagrams or as raw bytes.
    net::ConnPtr feed;
    bool udp = false;
  };
  auto w = std::make_shared<MuxWriter>();
  w->conn = conn;
  std::map<std::uint16_t, Session> sessions;
  Error out;
  for (;;) {
    auto [f, err] = co_await ReadFrame(*conn);
    if (err) {
      out = err;
      break;
    }
    const FrameMeta& m = f.meta;
    if (m.status == StatusKeepAlive) continue;
    auto it = sessions.find(m.session);
    if (m.status == StatusEnd) {
      if (it != sessions.end()) {
        // Closing the feed tells the session's reader that no more data will come; the handler's
        // own object stays with the handler.
        it->second.feed->Close();
        sessions.erase(it);
      }
      continue;
    }
    if (m.status == StatusNew) {
      // A New frame is refused if its ID is in use, it names no address, or it asks for TCP
      // without a handler. The answer is an End frame, the frame's data is dropped, and a session
      // already holding the ID stays in the map.
      if (it != sessions.end() || m.network == 0 || (m.network == NetworkTCP && !tcp)) {
        FrameMeta end;
        end.session = m.session;
        end.status = StatusEnd;
        auto [b, e] = EncodeFrame(end, {});
        if (!e) co_await w->Send(std::move(b));
        continue;
      }
      auto [a, b] = deadline::Pipe();
      bool isUDP = m.network == NetworkUDP;
      it = sessions.emplace(m.session, Session{m.target, a, isUDP}).first;
      // The handler is called inline and the pipe gets its data only after it returns, so it must
      // start its work elsewhere and not wait for data here.
      if (isUDP) udp(std::make_shared<MuxSession>(w, m.session, m.target, b));
      else tcp(std::make_shared<MuxStream>(b, w, m.session), m.target);
    }
    // A New frame can bring data too, so it falls through to here with its fresh session. Data for
    // an unknown session is dropped.
    if (it == sessions.end() || !(m.option & OptionData)) continue;
    IoResult wr;
    if (it->second.udp) {
      // A datagram: its destination (the frame's, else the session's) and
      // payload, as one datagram of the session's feed.
      std::vector<std::uint8_t> d = PortThenAddress(m.target.empty() ? it->second.target : m.target);
      d.insert(d.end(), f.data.begin(), f.data.end());
      // Address and payload share one 2-byte length. An IPv4 prefix takes 7 bytes, so a payload
      // above 65528 bytes is dropped and the session lives on.
      if (d.size() > MaxPacketSize) continue;
      std::vector<std::byte> framed(2 + d.size());
      framed[0] = static_cast<std::byte>(d.size() >> 8);
      framed[1] = static_cast<std::byte>(d.size() & 0xff);
      std::memcpy(framed.data() + 2, d.data(), d.size());
      // Length and content go in as one write, in the framing that the session's PacketConn reads.
      // Awaiting it before the next frame keeps the datagrams in order.
      wr = co_await it->second.feed->Write(framed);
    } else {
      wr = co_await it->second.feed->Write(std::as_bytes(std::span(f.data)));
    }
    // A failed feed ends this session alone; later data for its ID is dropped until a New frame
    // opens it again.
    if (wr.err()) {
      it->second.feed->Close();
      sessions.erase(it);
    }
  }
  // The connection is finished, so the remaining feeds are closed to let the sessions' readers end
  // too.
  for (auto& [id, s] : sessions) s.feed->Close();
  co_return out;
}

}  // namespace ostrel::transport::vless
