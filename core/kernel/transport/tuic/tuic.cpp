/*
 * Carries TUIC traffic over a QUIC connection: relayed TCP on a stream of its own, UDP packets as
 * datagrams or on one unidirectional stream each. PacketConn::WriteTo checks the size and state,
 * builds a Packet command and hands it to Send, which picks the carrier by relay mode; ReadFrom
 * takes whole commands from the shared inbox. Both connection classes close through a once flag,
 * so an explicit Close followed by the destructor does the work a single time.
 */
#include "core/kernel/transport/tuic/tuic.hpp"

#include <random>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::transport::tuic {

// Built on the first call, so it is ready even for code that runs during static initialization.
const Error& ErrTooManyOpenStreams() {
  static const Error e = Error::New("tuic: too many open streams");
  return e;
}
const Error& ErrClientClosed() {
  static const Error e = Error::New("tuic: client closed");
  return e;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// --- StreamConn -------------------------------------------------------------

StreamConn::StreamConn(std::shared_ptr<quic::QuicStream> s, std::function<void()> onClose)
    : ConnWrapper(std::move(s)), onClose_(std::move(onClose)) {}

StreamConn::~StreamConn() { Close(); }

// Callers on other threads wait until the first Close is through. The close action must not call
// Close on the same object, since call_once cannot be nested on one flag.
void StreamConn::Close() {
  std::call_once(once_, [this] {
    // A write blocked on flow control returns before the stream goes.
    (void)conn_->SetWriteDeadline(Clock::now());
    conn_->Close();
    if (onClose_) onClose_();
  });
}

// --- unidirectional streams ---------------------------------------------------

Task<Error> SendUni(const quic::QuicConnPtr& conn, const Command& c) {
  std::vector<std::uint8_t> b;
  // Encoding comes first so that an oversized packet fails without using up a stream.
  if (Error e = Encode(c, b)) co_return e;
  auto [s, err] = co_await conn->OpenUniStream();
  if (err) co_return err;
  auto [n, werr] = co_await s->Write(std::as_bytes(std::span(b)));
  (void)s->CloseWrite();
  co_return werr;
}

Task<errors::Result<std::vector<std::uint8_t>>> ReadUni(std::shared_ptr<quic::QuicStream> s, std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto [n, err] = co_await s->Read(buf);
    auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    // A read may bring bytes together with its error, so they are kept before the error is looked
    // at.
    out.insert(out.end(), p, p + n);
    if (out.size() > limit) {
      s->CancelRead(0);
      co_return Error::New("tuic: command longer than a packet can be");
    }
    if (err) {
      // The end of the stream is what completes a command; other errors discard what was read.
      if (err.Is(errors::EOF_())) co_return errors::Result<std::vector<std::uint8_t>>(std::move(out), Error{});
      co_return err;
    }
  }
}

// --- PacketConn -------------------------------------------------------------

PacketConn::PacketConn(Options o) : o_(std::move(o)) {}

PacketConn::~PacketConn() { Close(); }

Task<net::PacketReadResult> PacketConn::ReadFrom(std::span<std::byte> p) {
  if (closed_ || !o_.inbox) co_return net::PacketReadResult{0, {}, errors::NetClosed()};
  std::optional<Command> c = co_await o_.inbox->queue.AsyncReceive();
  if (!c) co_return net::PacketReadResult{0, {}, errors::NetClosed()};
  // A datagram longer than the buffer is cut, and its tail is lost with the command.
  std::size_t n = std::min(p.size(), c->data.size());
  std::memcpy(p.data(), c->data.data(), n);
  net::Addr from = c->addr.UdpAddr();
  // A three-letter name has four address bytes, which UdpAddr takes for IPv4, so a domain has to
  // replace that result.
  if (c->addr.type == kAddrDomain && !c->addr.addr.empty())
    from = net::Addr::Fqdn("udp", std::string(c->addr.addr.begin() + 1, c->addr.addr.end()), c->addr.port);
  co_return net::PacketReadResult{n, from, {}};
}

Task<IoResult> PacketConn::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  if (p.size() > 0xffff) co_return IoResult{0, quic::DatagramTooLarge(0xffff)};
  // Version 4 has no fragments, so a native payload must fit one datagram. Version 5 goes on and
  // is split in SendNative.
  if (o_.ver == kVer4 && o_.mode == UdpRelayMode::Native && p.size() > o_.maxPayload)
    co_return IoResult{0, quic::DatagramTooLarge(o_.maxPayload)};
  if (closed_) co_return IoResult{0, errors::NetClosed()};
  if (o_.inbox && o_.inbox->writeClosed) {
    Close();
    co_return IoResult{0, errors::NetClosed()};
  }
  auto [addr, aerr] = AddressFromNetAddr(to);
  if (aerr) co_return IoResult{0, aerr};
  Command c;
  c.ver = o_.ver;
  c.type = kPacket;
  c.assocId = o_.assocId;
  c.addr = std::move(addr);
  auto* b = reinterpret_cast<const std::uint8_t*>(p.data());
  c.data.assign(b, b + p.size());
  Error e = co_await Send(std::move(c));
  // Runs on success too, with an empty error; the early returns above do not reach it.
  if (o_.onError) o_.onError(o_.conn, e);
  co_return IoResult{e ? 0 : p.size(), e};
}

Task<Error> PacketConn::Send(Command c) {
  if (o_.mode == UdpRelayMode::Quic) co_return co_await SendUni(o_.conn, c);
  co_return co_await SendNative(std::move(c));
}

Task<Error> PacketConn::SendNative(Command c) {
  if (o_.ver == kVer4) co_return co_await o_.conn->SendDatagram(Encode(c));
  thread_local std::minstd_rand rng{std::random_device{}()};
  c.pktId = static_cast<std::uint16_t>(rng());
  std::size_t size = o_.maxPayload;
  // Once with our own fragment size; when the path carries less than that,
  // once more with what it does carry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [frags, ferr] = Fragment(c, size);
    if (ferr) co_return ferr;
    Error e;
    for (const auto& f : frags) {
      e = co_await o_.conn->SendDatagram(Encode(f));
      // The receiver cannot rebuild the packet without this fragment, so the rest would be wasted.
      if (e) break;
    }
    if (!e || attempt == 1) co_return e;
    auto limit = quic::DatagramTooLargeLimit(e);
    if (!limit) co_return e;
    // Without this check the subtraction below would give zero or wrap around to a huge size.
    if (*limit <= kPacketOverheadV5)
      co_return Errorf("tuic: datagrams of %d bytes cannot hold a packet header", *limit);
    size = *limit - kPacketOverheadV5;
  }
  co_return Error{};
}

void PacketConn::Close() {
  std::call_once(once_, [this] {
    // Set before the queue closes, so a reader woken by the closing finds the connection closed
    // when it calls again.
    closed_ = true;
    if (o_.inbox) o_.inbox->queue.Close();
    if (o_.client) {
      Command d;
      d.ver = o_.ver;
      d.type = kDissociate;
      d.assocId = o_.assocId;
      auto conn = o_.conn;
      auto onError = o_.onError;
      // The connection, command and callback are parameters, not captures: the coroutine frame
      // owns parameters, while captures would die with the lambda object. The task may also
      // outlive this PacketConn, whose destructor calls Close.
      rt::Spawn(conn->strand(), [](quic::QuicConnPtr c, Command cmd, decltype(onError) report) -> Task<void> {
        Error e = co_await SendUni(c, cmd);
        if (report) report(c, e);
      }(conn, std::move(d), std::move(onError)), "tuic dissociate");
    }
    if (o_.onClose) o_.onClose();
  });
}

}  // namespace ostrel::transport::tuic
