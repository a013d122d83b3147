/*
 * Sets up CONNECT-IP tunnels and moves IP packets through them, over HTTP/2 as capsules on the
 * request stream or over HTTP/3 as QUIC datagrams. The connect functions send the CONNECT request,
 * wait for status 200 and return a connection object. Outgoing packets first lose one hop;
 * incoming ones are checked to look like IP, and a packet that fails either step is dropped
 * without ending the tunnel. Address and route capsules met on the way are kept under a lock for
 * other callers. The last part parses keys, makes a client certificate and checks the server's key
 * against a pinned one.
 */
#include "core/kernel/transport/masque/connect_ip.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/transport/netstack/ip.hpp"

namespace ostrel::transport::masque {

// --- capsules seen -----------------------------------------------------------

void IpConn::Note(const Capsule& c) {
  // Decoding happens outside the lock. A malformed capsule is ignored, which leaves the last good
  // list in place.
  if (c.type == kCapsuleAddressAssign) {
    auto a = DecodeAddresses(c.payload);
    if (a.err()) return;
    std::lock_guard lk(noteMu_);
    // The new list replaces the old one; nothing is merged.
    assigned_ = std::move(a.value());
  } else if (c.type == kCapsuleRouteAdvertisement) {
    auto r = DecodeRoutes(c.payload);
    if (r.err()) return;
    std::lock_guard lk(noteMu_);
    routes_ = std::move(r.value());
  }
}

std::vector<AssignedAddress> IpConn::Assigned() const {
  std::lock_guard lk(noteMu_);
  // Returned as a copy, so the caller can use it while later capsules replace the original.
  return assigned_;
}

std::vector<IpRoute> IpConn::Routes() const {
  std::lock_guard lk(noteMu_);
  return routes_;
}

// True tells the caller to start the sender. False means either that the queue was full and the
// packet was dropped, or that it was queued and a sender is already running.
bool PacketQueue::Push(std::vector<std::uint8_t> p) {
  std::lock_guard lk(mu_);
  if (q_.size() >= cap_) return false;
  q_.push_back(std::move(p));
  if (running_) return false;
  running_ = true;
  return true;
}

// The sender calls this until it gets an empty batch, and must then end. Clearing running_ under
// the same lock that found the queue empty means that a packet pushed right afterwards starts a
// new sender instead of being stranded.
Packets PacketQueue::Take() {
  std::lock_guard lk(mu_);
  Packets out;
  out.swap(q_);
  if (out.empty()) running_ = false;
  return out;
}

// Drops what is queued and forgets the running sender, so the next accepted Push returns true
// again.
void PacketQueue::Stop() {
  std::lock_guard lk(mu_);
  q_.clear();
  running_ = false;
}

// The plain form for connections without a batched send: one packet after another, with the first
// error ending the batch. An empty result means that the packet needs no reply.
Task<PacketsResult> IpConn::WritePackets(Packets ps) {
  Packets replies;
  for (auto& p : ps) {
    PacketResult r = co_await WritePacket(std::move(p));
    if (r.err()) co_return r.err();
    if (!r.value().empty()) replies.push_back(std::move(r.value()));
  }
  co_return PacketsResult{std::move(replies), {}};
}

// Without a batched receive, a batch is a single packet.
Task<PacketsResult> IpConn::ReadPackets() {
  PacketResult r = co_await ReadPacket();
  if (r.err()) co_return r.err();
  Packets one;
  one.push_back(std::move(r.value()));
  co_return PacketsResult{std::move(one), {}};
}

namespace {

// Steps the packet's hop limit for the tunnel; false (logged) when it
// cannot go: the packet is dropped without an error.
bool Proxiable(std::vector<std::uint8_t>& p) {
  // Works on the packet in place, so it must run only once for each packet, or the packet would
  // lose two hops.
  if (Error e = ComposeDatagram(p)) {
    log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", p.size(), e.Text());
    return false;
  }
  return true;
}

}  // namespace

// --- HTTP/2 capsules -----------------------------------------------------------

Error StreamIpConn::closedOr(const Error& e) const { return closed_.load() ? errors::NetClosed() : e; }

// Capsules that carry no packet are handled on the way, so the address and route lists advance
// only while somebody is reading.
Task<PacketResult> StreamIpConn::ReadPacket() {
  for (;;) {
    if (closed_.load()) co_return errors::NetClosed();
    errors::Result<Capsule> c = co_await ReadCapsule(*stream_);
    if (c.err()) {
      // Worked out before Close, which sets closed_; the other way round, every read error would
      // be reported as a plain close.
      Error e = closedOr(c.err());
      Close();
      co_return e;
    }
    if (c.value().type != kCapsuleDatagram) {
      Note(c.value());
      continue;
    }
    // A bad packet costs only itself: its capsule was read in full, so the stream stands at the
    // next one.
    if (Error e = CheckIncoming(c.value().payload)) {
      log::Debugln("dropping proxied packet: %s", e.Text());
      continue;
    }
    co_return PacketResult{std::move(c.value().payload), {}};
  }
}

Task<Error> StreamIpConn::SendDatagram(std::span<const std::uint8_t> payload) {
  // The payload is the bare packet, with no context ID in front, unlike the HTTP/3 datagram form.
  return WriteCapsules(EncodeCapsule(kCapsuleDatagram, payload));
}

// Lets one writer at a time onto the stream, since the bytes of two capsules must not mix. cap is
// taken by value so that it lives across the waits.
Task<Error> StreamIpConn::WriteCapsules(std::vector<std::uint8_t> cap) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Testing and claiming happen under one lock, which is released before the wait. A woken
      // writer tests again, as another may have claimed the turn first.
      if (!writing_) {
        writing_ = true;
        break;
      }
    }
    co_await writable_->Wait();
  }
  IoResult w = co_await stream_->Write(std::as_bytes(std::span(cap)));
  {
    std::lock_guard lk(mu_);
    // Cleared whether or not the write worked, and before the notification, so that a woken writer
    // finds the turn free.
    writing_ = false;
  }
  writable_->Notify();
  if (w.err()) co_return Errorf("connect-ip: failed to send datagram capsule: %w", w.err());
  co_return Error{};
}

Task<PacketResult> StreamIpConn::WritePacket(std::vector<std::uint8_t> p) {
  if (closed_.load()) co_return errors::NetClosed();
  // A packet that cannot make another hop is dropped; the empty result tells the caller that there
  // is neither an error nor a reply.
  if (!Proxiable(p)) co_return PacketResult{};
  if (Error e = co_await SendDatagram(p)) co_return closedOr(e);
  co_return PacketResult{};
}

Task<PacketsResult> StreamIpConn::WritePackets(Packets ps) {
  if (closed_.load()) co_return errors::NetClosed();
  // All packets go out in one write, each still in its own capsule, so the writing turn is taken
  // once for the batch.
  std::vector<std::uint8_t> caps;
  for (auto& p : ps) {
    if (!Proxiable(p)) continue;
    std::vector<std::uint8_t> c = EncodeCapsule(kCapsuleDatagram, p);
    caps.insert(caps.end(), c.begin(), c.end());
  }
  // Every packet was dropped, or none was given: the stream is left alone.
  if (caps.empty()) co_return PacketsResult{};
  if (Error e = co_await WriteCapsules(std::move(caps))) co_return closedOr(e);
  co_return PacketsResult{};
}

void StreamIpConn::Close() {
  // Set first, so that reads and writes which fail because of the close report it as such.
  closed_ = true;
  (void)stream_->CloseWrite();
  stream_->Close();
}

// --- HTTP/3 datagrams ----------------------------------------------------------

void DatagramIpConn::Start() {
  // Needs the object to be owned by a shared_ptr already, so this cannot be done in the
  // constructor. The task gets a weak pointer and so does not keep the tunnel alive.
  rt::Spawn(rt::NewStrand(), ReadCapsules(weak_from_this(), stream_), "connect-ip capsules");
}

Task<void> DatagramIpConn::ReadCapsules(std::weak_ptr<DatagramIpConn> weak, h2::StreamPtr st) {
  for (;;) {
    errors::Result<Capsule> c = co_await ReadCapsule(*st);
    // Locked only after a capsule arrives and let go on each turn, so the wait for the next one
    // holds just the stream.
    auto self = weak.lock();
    if (!self) co_return;
    if (c.err()) {
      // The request ended: so does the tunnel.
      self->Close();
      co_return;
    }
    // Packets on this kind of tunnel arrive as QUIC datagrams, so a datagram capsule on the stream
    // is passed over.
    if (c.value().type != kCapsuleDatagram) self->Note(c.value());
  }
}

namespace {

// The packet of an HTTP/3 datagram for the request stream; nothing when
// the datagram is for another stream or context, or not IP (logged).
std::optional<std::vector<std::uint8_t>> FromDatagram(std::span<const std::uint8_t> d, std::uint64_t quarter) {
  auto h = DecodeH3Datagram(d);
  // These are skipped without a log line; only a payload that fails the IP check is logged.
  if (h.err() || h.value().quarterStreamId != quarter || h.value().contextId != 0) return std::nullopt;
  if (Error e = CheckIncoming(h.value().payload)) {
    log::Debugln("dropping proxied packet: %s", e.Text());
    return std::nullopt;
  }
  // Copied, because the payload is a view into the datagram.
  return std::vector<std::uint8_t>(h.value().payload.begin(), h.value().payload.end());
}

}  // namespace

Task<PacketResult> DatagramIpConn::ReadPacket() {
  // Datagrams name their stream by a quarter of its ID, so stream 4 is looked for as 1.
  const std::uint64_t quarter = static_cast<std::uint64_t>(stream_->Id()) / 4;
  for (;;) {
    if (closed_.load()) co_return errors::NetClosed();
    auto d = co_await conn_->ReceiveDatagram();
    if (d.err()) co_return closed_.load() ? errors::NetClosed() : d.err();
    if (auto p = FromDatagram(d.value(), quarter)) co_return PacketResult{std::move(*p), {}};
  }
}

namespace {

// The ICMP answer to a packet whose datagram (datagramSize bytes, the
// packet behind its prefix) exceeded the largest the connection sends.
std::vector<std::uint8_t> TooBig(std::span<const std::uint8_t> p, std::size_t datagramSize, std::size_t limit) {
  // What the stream and context IDs took. A 1202-byte datagram around a 1200-byte packet has a
  // prefix of 2, so a limit of 1100 leaves 1098 for the packet.
  const std::size_t prefix = datagramSize - p.size();
  // The comparison keeps the unsigned subtraction from wrapping when the limit is smaller than the
  // prefix.
  std::vector<std::uint8_t> reply = netstack::PacketTooBig(p, limit > prefix ? limit - prefix : 0);
  if (reply.empty()) log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", p.size(), "too large");
  return reply;
}

}  // namespace

Task<PacketResult> DatagramIpConn::WritePacket(std::vector<std::uint8_t> p) {
  if (closed_.load()) co_return errors::NetClosed();
  if (!Proxiable(p)) co_return PacketResult{};
  std::vector<std::uint8_t> d = EncodeH3Datagram(static_cast<std::uint64_t>(stream_->Id()), p);
  // Noted now, because the datagram is moved away by the send.
  const std::size_t size = d.size();
  Error e = co_await conn_->SendDatagram(std::move(d));
  // Not a failure of the tunnel, so it is tested before other errors: the caller gets an ICMP
  // packet to hand back to the sender.
  if (auto limit = quic::DatagramTooLargeLimit(e)) co_return PacketResult{TooBig(p, size, *limit), {}};
  if (e) co_return closed_.load() ? errors::NetClosed() : e;
  co_return PacketResult{};
}

Task<PacketsResult> DatagramIpConn::ReadPackets() {
  const std::uint64_t quarter = static_cast<std::uint64_t>(stream_->Id()) / 4;
  for (;;) {
    if (closed_.load()) co_return errors::NetClosed();
    auto got = co_await conn_->ReceiveDatagrams();
    if (got.err()) co_return closed_.load() ? errors::NetClosed() : got.err();
    Packets out;
    for (const auto& d : got.value())
      if (auto p = FromDatagram(d, quarter)) out.push_back(std::move(*p));
    // A batch in which nothing was for this tunnel leads to another wait, so a result without an
    // error holds at least one packet.
    if (!out.empty()) co_return PacketsResult{std::move(out), {}};
  }
}

Task<PacketsResult> DatagramIpConn::WritePackets(Packets ps) {
  if (closed_.load()) co_return errors::NetClosed();
  const std::uint64_t id = static_cast<std::uint64_t>(stream_->Id());
  Packets batch;
  std::vector<std::size_t> from;  // the packet each datagram carries
  batch.reserve(ps.size());
  from.reserve(ps.size());
  for (std::size_t i = 0; i < ps.size(); ++i) {
    // A dropped packet leaves a gap between the two lists: if the middle one of three is dropped,
    // from holds 0 and 2.
    if (!Proxiable(ps[i])) continue;
    batch.push_back(EncodeH3Datagram(id, ps[i]));
    from.push_back(i);
  }
  Packets replies;
  // In parts the connection sends in one go, so that a burst does not
  // overflow its queue before it had a chance to send.
  constexpr std::size_t kPart = 256;
  // A batch of 600 goes out as 256, 256 and 88.
  for (std::size_t i = 0; i < batch.size(); i += kPart) {
    const std::size_t end = std::min(batch.size(), i + kPart);
    std::vector<std::size_t> sizes;
    // The sizes are kept because the datagrams themselves are moved into the part below.
    for (std::size_t k = i; k < end; ++k) sizes.push_back(batch[k].size());
    Packets part(std::make_move_iterator(batch.begin() + i), std::make_move_iterator(batch.begin() + end));
    auto r = co_await conn_->SendDatagrams(std::move(part));
    if (r.err()) co_return closed_.load() ? errors::NetClosed() : r.err();
    // The value returned is the size limit. Datagrams above it are answered one by one with the
    // original packet, found through from.
    for (std::size_t k = i; k < end; ++k)
      if (sizes[k - i] > r.value())
        if (auto reply = TooBig(ps[from[k]], sizes[k - i], r.value()); !reply.empty()) replies.push_back(std::move(reply));
  }
  co_return PacketsResult{std::move(replies), {}};
}

void DatagramIpConn::Close() {
  // Only the first call does the work. A second is to be expected, since the capsule task also
  // closes the tunnel once its stream fails.
  if (closed_.exchange(true)) return;
  stream_->Close();
  if (session_) session_->Close();
}

// --- requests ------------------------------------------------------------------

errors::Result<TunnelUri> ParseUri(std::string_view uri) {
  // Braces mark a URI template, whose variables would limit the tunnel to certain targets; only a
  // plain URI is taken.
  if (uri.find('{') != std::string_view::npos || uri.find('}') != std::string_view::npos)
    return Error::New("connect-ip: IP flow forwarding not supported");
  std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return Errorf("connect-ip: failed to parse URI: %w", Error::New("missing scheme in " + std::string(uri)));
  TunnelUri u;
  u.scheme = std::string(uri.substr(0, sep));
  std::string_view rest = uri.substr(sep + 3);
  std::size_t slash = rest.find('/');
  // Without a slash this takes all of the rest, and the path below becomes "/".
  std::string_view host = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (host.empty()) return Errorf("connect-ip: failed to parse URI: %w", Error::New("missing host"));
  // No port: 443 (an IPv6 literal keeps its brackets).
  bool hasPort = host.back() != ']' && host.rfind(':') != std::string_view::npos &&
                 (host.front() != '[' || host.rfind("]:") != std::string_view::npos);
  // "example.com" becomes "example.com:443" and "[2001:db8::1]" becomes "[2001:db8::1]:443", while
  // "example.com:8443" stays as it is.
  u.authority = hasPort ? std::string(host) : std::string(host) + ":443";
  return {std::move(u), {}};
}

Error LoginError(const Error& e) {
  // Matched on the text, so the refusal is recognised however deeply it is wrapped. The clearer
  // message replaces the whole chain.
  if (e.Text().find("access denied") != std::string::npos)
    return Error::New(
        "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service");
  return e;
}

namespace {

h2::HeaderList NoUserAgent(h2::HeaderList h) {
  // An empty value means no User-Agent at all.
  std::erase_if(h, [](const h2::HeaderField& f) { return f.name == "user-agent"; });
  return h;
}

Task<errors::Result<int>> Status(h2::StreamPtr st, ContextPtr ctx) {
  // The caller's context bounds only the wait for the answer.
  std::weak_ptr<h2::Stream> weak = st;
  // Closing the stream is what ends the wait below early. The weak pointer keeps the callback from
  // holding the stream.
  auto id = ctx->AfterFunc([weak] {
    if (auto s = weak.lock()) s->Close();
  });
  errors::Result<h2::HeaderList> resp = co_await st->Response();
  // Taken back as soon as the answer is in, so that cancelling the context later does not close a
  // working tunnel.
  ctx->Stop(id);
  // If the context ended, its error is the cause and the failed response only the result, so it is
  // the one reported.
  if (resp.err()) co_return Errorf("connect-ip: failed to read response: %w", ctx->Err() ? ctx->Err() : resp.err());
  // A status that is not a number becomes 0, which both callers refuse.
  co_return errors::Result<int>{std::atoi(h2::Find(resp.value(), ":status").c_str()), {}};
}

// Called for anything but 200. A 403 gives the full sentence, while another success code such as
// 204 is reported as the bare number.
Error StatusError(int status) {
  if (status < 200 || status > 299) return Errorf("failed to dial connect-ip: %v", Sprintf("connect-ip: server responded with %d", status));
  return Errorf("failed to dial connect-ip: %v", Sprintf("%d", status));
}

}  // namespace

Task<errors::Result<IpConnPtr>> ConnectTunnelH2(ContextPtr ctx, h2::SessionPtr session, std::string uri) {
  auto u = ParseUri(uri);
  if (u.err()) co_return Errorf("failed to dial connect-ip over HTTP/2: %w", u.err());
  // A CONNECT without scheme, path or :protocol: the tunnel protocol is named in an ordinary
  // header, and of the URI only the authority is sent.
  h2::HeaderList head = NoUserAgent({
      {":method", "CONNECT"},
      {":authority", u.value().authority},
      {"cf-connect-proto", "cf-connect-ip"},
      {"pq-enabled", "false"},
  });
  auto st = session->Open(std::move(head), false);
  if (st.err()) {
    session->Close();
    co_return Errorf("failed to dial connect-ip over HTTP/2: %w", Errorf("connect-ip: failed to send request: %w", st.err()));
  }
  auto status = co_await Status(st.value(), ctx);
  if (status.err()) {
    st.value()->Close();
    session->Close();
    co_return LoginError(Errorf("failed to dial connect-ip over HTTP/2: %w", status.err()));
  }
  if (status.value() != 200) {
    st.value()->Close();
    session->Close();
    co_return StatusError(status.value());
  }
  // The 200 ends the setup: from here the stream carries nothing but capsules.
  co_return errors::Result<IpConnPtr>{std::make_shared<StreamIpConn>(st.value()), {}};
}

// The order matters: the server's settings must have arrived before datagram support can be
// judged, the request must be accepted before routes are sent, and the capsule reader starts last.
Task<errors::Result<Tunnel3>> ConnectTunnel(ContextPtr ctx, quic::QuicConnPtr conn, std::string uri) {
  auto u = ParseUri(uri);
  if (u.err()) co_return Errorf("failed to dial connect-ip: %v", u.err());
  transport::http3::StreamOptions o;
  // The standard setting and its draft number, as the service expects.
  o.extraSettings = {{transport::http3::kSettingH3Datagram, 1}, {0x276, 1}};
  auto s = co_await transport::http3::NewStreamClient(conn, std::move(o));
  if (s.err()) co_return LoginError(Errorf("failed to dial connect-ip: %v", s.err()));
  h2::SessionPtr session = s.value();
  // Whichever comes first: the server's settings, the connection's end or
  // the caller's.
  auto wait = ctx->AfterFunc([session] { session->Close(); });
  Error ready = co_await session->Ready();
  ctx->Stop(wait);
  // The context is tested as well, because it may have closed the session just as Ready succeeded.
  if (ready || ctx->Err()) {
    session->Close();
    // The most telling cause first: the caller's own, then the connection's, then what the wait
    // returned.
    Error why = ctx->Err() ? ctx->Err() : conn->CloseReason() ? conn->CloseReason() : ready;
    co_return LoginError(Errorf("failed to dial connect-ip: %v", why));
  }
  auto dg = transport::http3::PeerSetting(*session, transport::http3::kSettingH3Datagram);
  auto draft = transport::http3::PeerSetting(*session, 0x276);
  // Either number will do, but its value must be 1; a setting that is absent or has another value
  // does not count.
  if (!(dg && *dg == 1) && !(draft && *draft == 1)) {
    session->Close();
    co_return Errorf("failed to dial connect-ip: %v", Error::New("connect-ip: server didn't enable datagrams"));
  }
  h2::HeaderList head = NoUserAgent({
      {":method", "CONNECT"},
      {":protocol", "cf-connect-ip"},
      {":scheme", u.value().scheme},
      {":authority", u.value().authority},
      {":path", u.value().path},
      {"capsule-protocol", "?1"},
  });
  auto st = session->Open(std::move(head), false);
  if (st.err()) {
    session->Close();
    co_return Errorf("failed to dial connect-ip: %v", Errorf("connect-ip: failed to open request stream: %w", st.err()));
  }
  auto status = co_await Status(st.value(), ctx);
  if (status.err()) {
    session->Close();
    co_return Errorf("failed to dial connect-ip: %v", status.err());
  }
  if (status.value() != 200) {
    st.value()->Close();
    session->Close();
    co_return StatusError(status.value());
  }
  auto ipc = std::make_shared<DatagramIpConn>(conn, st.value(), session);
  // One capsule with two routes, which together offer all of IPv4 and IPv6.
  std::vector<std::uint8_t> routes = EncodeCapsule(kCapsuleRouteAdvertisement, EncodeRoutes(FullRoutes()));
  IoResult w = co_await st.value()->Write(std::as_bytes(std::span(routes)));
  if (w.err()) {
    ipc->Close();
    co_return w.err();
  }
  // Started only once the routes are out, so the failure path above has no reader task to end.
  ipc->Start();
  co_return errors::Result<Tunnel3>{Tunnel3{session, ipc}, {}};
}

// --- keys and certificates -----------------------------------------------------

errors::Result<PKeyPtr> ParsePrivateKey(std::string_view b64) {
  std::string der;
  if (Error e = convert::Base64Decode(b64, true, der)) return Errorf("failed to decode private key: %v", e);
  // A separate pointer, because d2i_PrivateKey moves it past the bytes it has read.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // The SEC 1 form is the type-specific DER of an EC key.
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  if (!k) return Errorf("failed to parse private key: %v", Error::New("x509: failed to parse EC private key"));
  return {PKeyPtr(k, EVP_PKEY_free), {}};
}

errors::Result<PKeyPtr> ParsePublicKey(std::string_view b64) {
  std::string der;
  if (Error e = convert::Base64Decode(b64, true, der)) return Errorf("failed to decode public key: %v", e);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!k) return Errorf("failed to parse public key: %v", Error::New("x509: failed to parse public key"));
  // Owned before the type check, so a key of the wrong type is freed on that return.
  PKeyPtr key(k, EVP_PKEY_free);
  if (EVP_PKEY_base_id(k) != EVP_PKEY_EC) return Error::New("failed to assert public key as ECDSA");
  return {key, {}};
}

namespace {

// The memory belongs to the BIO, so the text is copied out before the BIO is freed.
std::string Bio(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// Makes a self-signed certificate for the caller's key and returns both in DER and PEM form. The
// key is only borrowed and stays with the caller.
errors::Result<ClientCert> GenerateCert(EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Errorf("failed to generate cert: %v", Error::New("out of memory"));
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  // Valid for one day, 86400 seconds from now, so a process that runs longer needs a new one.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_set_pubkey(x.get(), key);
  // The signature covers every field set above, so any new field has to be set before this.
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return Errorf("failed to generate cert: %v", Error::New("signing failed"));
  ClientCert c;
  unsigned char* der = nullptr;
  // With a null pointer, OpenSSL allocates the buffer and the caller frees it.
  int n = i2d_X509(x.get(), &der);
  c.certDer.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  // Reset so that the next encoding allocates again; otherwise it would write into the buffer just
  // freed.
  der = nullptr;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key),
                                                                              PKCS8_PRIV_KEY_INFO_free);
  n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  c.keyDer.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  std::unique_ptr<BIO, decltype(&BIO_free)> b1(BIO_new(BIO_s_mem()), BIO_free), b2(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b1.get(), x.get());
  // No cipher is given, so the PEM text holds the private key unencrypted.
  PEM_write_bio_PrivateKey(b2.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  c.certPem = Bio(b1.get());
  c.keyPem = Bio(b2.get());
  return {std::move(c), {}};
}

// Each certificate in the chain is compared, not just the first: if the leaf has the pinned key
// and the one after it does not, the result is an error.
Error CheckPinnedKey(const std::vector<std::string>& derChain, EVP_PKEY* pinned) {
  if (derChain.empty()) return Error::New("x509: certificate signed by unknown authority");
  std::vector<Error> errs;
  for (const auto& d : derChain) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(d.data());
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(d.size())), X509_free);
    if (!x) {
      errs.push_back(Error::New("x509: malformed certificate"));
      // A certificate that cannot be used is recorded and the loop goes on, so the final text
      // names every problem in the chain.
      continue;
    }
    // Borrowed from the certificate, so it must not be freed here.
    EVP_PKEY* k = X509_get0_pubkey(x.get());
    if (!k || EVP_PKEY_base_id(k) != EVP_PKEY_EC) {
      errs.push_back(Error::New("x509: cannot verify signature: algorithm unimplemented"));
      continue;
    }
    // Only 1 means equal; zero and the negative results for keys that cannot be compared all count
    // as a mismatch.
    if (EVP_PKEY_eq(k, pinned) != 1)
      errs.push_back(Error::New(
          "x509: certificate is not valid: remote endpoint has a different public key than what we trust"));
  }
  if (errs.empty()) return {};
  std::string text;
  // One line for each problem, in chain order.
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.Text();
  return Error::New(text);
}

}  // namespace ostrel::transport::masque
