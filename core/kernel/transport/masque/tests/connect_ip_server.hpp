// An in-tree CONNECT-IP server for tests: HTTP/3 (datagrams) on a QUIC port
// and HTTP/2 (capsules) on a plain TCP port. Each tunnel is told its address
// and routes, and each packet from the client takes one hop: its TTL is
// stepped down (a packet at its last hop is dropped and counted) before a
// user-space stack of the server's own answers it, echoing TCP and UDP for
// any destination.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/http/h3.hpp"
#include "core/kernel/transport/masque/connect_ip.hpp"
#include "core/kernel/transport/netstack/stack.hpp"

namespace ostrel::transport::masque::testing {

namespace ip = boost::asio::ip;

// The shared pointer carries EVP_PKEY_free as its deleter, so the key is freed with its last
// holder.
inline PKeyPtr NewEcKey() { return PKeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// Standard Base64 of the key's SEC 1 private form or PKIX public form.
inline std::string PrivateB64(EVP_PKEY* k) {
  // A null der makes i2d_PrivateKey allocate the buffer itself and return its length. The bytes
  // are copied into s before OPENSSL_free releases them.
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(k, &der);
  std::string s(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return convert::Base64Encode(s, true);
}
inline std::string PublicB64(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  // i2d_PUBKEY writes the key together with its algorithm identifier, the PKIX form that
  // ParsePublicKey takes. The buffer is owned here, as in PrivateB64.
  int n = i2d_PUBKEY(k, &der);
  std::string s(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return convert::Base64Encode(s, true);
}

// The accept loops and the stream coroutines hold the server weakly and lock it for short spells,
// so they don't keep it alive. Dropping the last strong reference runs Close on both listeners,
// and an accept loop returns once Accept fails or the lock comes back empty.
class ConnectIpServer : public std::enable_shared_from_this<ConnectIpServer> {
 public:
  struct Options {
    // Sent to the client with prefix length 32, so it has to be an IPv4 address to name a single
    // host.
    std::string assign = "10.9.0.2";
    // Given to well-formed requests; a malformed one gets 400 whatever this says. With any value
    // but 200 no tunnel is set up.
    int status = 200;
    bool datagrams = true;  // announce HTTP/3 datagrams
    bool sink = false;      // TCP reads are counted and discarded, not echoed
  };
  // Bytes a sink server has read.
  std::atomic<std::uint64_t> received{0};
  // Both listeners bind port 0 on loopback, so the system picks free ports and servers can run
  // side by side; QuicPort and TcpPort tell which ones were chosen.
  static std::shared_ptr<ConnectIpServer> Start(Options o) {
    std::shared_ptr<ConnectIpServer> s(new ConnectIpServer());
    s->o_ = std::move(o);
    s->key_ = NewEcKey();
    // The certificate is made from key_, so a client that pins Key() finds that same key in what
    // the QUIC listener presents.
    auto cert = GenerateCert(s->key_.get());
    s->cert_ = cert.value();
    quic::KeyPairDER pair{{cert.value().certDer}, cert.value().keyDer};
    quic::ListenerOptions lo;
    // Set whether or not Options::datagrams is on; that option governs just the HTTP/3 setting
    // announced in AcceptQuic.
    lo.cfg.maxDatagramFrameSize = 65535;
    lo.tls.alpn = {"h3"};
    // The lambda owns a copy of the pair, because the listener may ask for it after Start has
    // returned.
    lo.tls.certificate = [pair] { return pair; };
    auto [u, uerr] = net::ListenUdp(rt::NewStrand(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    net::GrowSocketBuffers(u.get());
    auto [ql, qerr] = quic::QuicListener::Listen(u, lo);
    s->quic_ = ql;
    auto [tl, terr] = net::ListenTcp(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    s->tcp_ = tl;
    rt::Spawn(rt::NewStrand(), AcceptQuic(s, ql), "connect-ip quic");
    rt::Spawn(rt::NewStrand(), AcceptTcp(s, tl), "connect-ip tcp");
    return s;
  }
  ~ConnectIpServer() { Close(); }
  // Runs again from the destructor after an explicit call. It closes the listeners and does not
  // itself touch connections already accepted.
  void Close() {
    if (quic_) quic_->Close();
    if (tcp_) tcp_->Close();
  }
  std::uint16_t QuicPort() const { return quic_->LocalAddr().Port(); }
  std::uint16_t TcpPort() const { return tcp_->LocalAddr().Port(); }
  EVP_PKEY* Key() const { return key_.get(); }
  // The server's certificate (PEM and DER), for a TLS front on the TCP port.
  const ClientCert& Cert() const { return cert_; }
  // Each TCP connection passes through wrap (TLS) before HTTP/2.
  using Wrap = std::function<Task<errors::Result<net::ConnPtr>>(net::ConnPtr)>;
  // AcceptTcp copies the wrap after each accept, so a new one applies to connections accepted
  // later, not to those already being served.
  void SetTcpWrap(Wrap w) {
    std::lock_guard lk(mu_);
    wrap_ = std::move(w);
  }
  // TTLs (hop limits) of the packets that arrived, and those dropped at
  // their last hop.
  std::vector<int> Ttls() const {
    std::lock_guard lk(mu_);
    return ttls_;
  }
  int Drops() const { return drops_.load(); }
  std::vector<h2::HeaderList> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  ConnectIpServer() = default;

  // Echoes TCP and UDP, whatever the destination.
  struct Echo final : netstack::Handler {
    // Weak, so the handler does not keep its own stack alive.
    std::weak_ptr<netstack::Stack> stack;
    std::atomic<std::uint64_t>* sink = nullptr;
    void NewTcp(std::shared_ptr<netstack::TcpConn> c) override {
      // The lambda captures nothing and takes its state as parameters: those are copied into the
      // coroutine frame, while captures would die with the temporary lambda at the first
      // suspension.
      rt::Spawn(rt::NewStrand(), [](std::shared_ptr<netstack::TcpConn> c, std::atomic<std::uint64_t>* sink) -> Task<void> {
        std::vector<std::byte> b(65536);
        for (;;) {
          IoResult r = co_await c->Read(b);
          if (sink) {
            *sink += r.value();
            if (r.err()) break;
            continue;
          }
          // Bytes are handled before the error is looked at, so data delivered together with the
          // end of the stream is still echoed.
          if (r.value() > 0) {
            IoResult w = co_await c->Write(std::span(b.data(), r.value()));
            if (w.err()) break;
          }
          if (r.err()) break;
        }
        (void)c->CloseWrite();
        c->Close();
      }(c, sink), "echo tcp");
    }
    void NewUdp(netstack::UdpDatagram d) override {
      if (auto s = stack.lock()) (void)s->WriteUdp(d.dst, d.src, std::move(d.payload));
    }
  };

  // One hop for a packet from the client, then into the stack.
  void FromClient(const std::shared_ptr<netstack::Stack>& st, std::vector<std::uint8_t> p) {
    if (p.empty()) return;
    // The IP version is the high four bits of the first byte: 0x45 gives 4, 0x60 gives 6.
    const bool v6 = (p[0] >> 4) == 6;
    // The hop limit is byte 7 in IPv6 and the TTL is byte 8 in IPv4. A packet too short to hold it
    // counts as 0 and is dropped below.
    const int ttl = v6 ? (p.size() > 7 ? p[7] : 0) : (p.size() > 8 ? p[8] : 0);
    {
      std::lock_guard lk(mu_);
      // Recorded before ComposeDatagram runs, so Ttls() shows the value as it arrived, for dropped
      // packets too.
      ttls_.push_back(ttl);
    }
    // A TTL of 0 or 1 ends here without ComposeDatagram being called. A packet that
    // ComposeDatagram refuses is counted in drops_ as well.
    if (ttl <= 1 || ComposeDatagram(p)) {
      ++drops_;
      return;
    }
    buf::Buffer b = buf::NewSize(p.size());
    std::memcpy(b.FreeBytes().data(), p.data(), p.size());
    // Extend marks the copied bytes as filled; without it the stack would be handed a buffer with
    // no content.
    b.Extend(p.size());
    st->Input(std::move(b));
  }

  static std::vector<std::uint8_t> Bytes(const buf::Buffer& b) {
    auto s = b.Bytes();
    return {reinterpret_cast<const std::uint8_t*>(s.data()), reinterpret_cast<const std::uint8_t*>(s.data()) + s.size()};
  }

  std::shared_ptr<netstack::Stack> NewStack(netstack::Output out) {
    auto echo = std::make_shared<Echo>();
    if (o_.sink) echo->sink = &received;
    netstack::Options so;
    so.mtu = 1280;
    auto st = netstack::Stack::New(so, echo, std::move(out));
    // The stack needs its handler at creation, so the link back can be set only afterwards.
    echo->stack = st;
    return st;
  }

  // Answers the request; false when it is refused.
  bool Answer(const h2::StreamPtr& st, bool h3) {
    const auto& req = st->Request();
    {
      std::lock_guard lk(mu_);
      // Kept before the check, so refused requests show up in Requests() too.
      requests_.push_back(req);
    }
    // HTTP/3 names the protocol in the :protocol pseudo-header of extended CONNECT, while HTTP/2
    // here uses a plain CONNECT with a cf-connect-proto header.
    const bool ok = h2::Find(req, ":method") == "CONNECT" &&
                    (h3 ? h2::Find(req, ":protocol") == "cf-connect-ip" : h2::Find(req, "cf-connect-proto") == "cf-connect-ip");
    int status = ok ? o_.status : 400;
    (void)st->Respond({{":status", std::to_string(status)}}, status != 200);
    return status == 200;
  }

  Task<void> Capsules(h2::StreamPtr st) {
    AssignedAddress a{0, ip::make_address(o_.assign), 32};
    std::vector<std::uint8_t> out = EncodeCapsule(kCapsuleAddressAssign, EncodeAddresses({a}));
    std::vector<std::uint8_t> routes = EncodeCapsule(
        kCapsuleRouteAdvertisement, EncodeRoutes({IpRoute{ip::make_address("192.0.2.0"), ip::make_address("192.0.2.255"), 0}}));
    // Both capsules go out in one write, the address ahead of the routes. The range is merely
    // advertised: FromClient does not check destinations against it.
    out.insert(out.end(), routes.begin(), routes.end());
    (void)co_await st->Write(std::as_bytes(std::span(out)));
  }

  static Task<void> ServeH3Stream(std::weak_ptr<ConnectIpServer> weak, quic::QuicConnPtr conn, h2::StreamPtr st) {
    auto self = weak.lock();
    if (!self || !self->Answer(st, true)) co_return;
    co_await self->Capsules(st);
    const std::uint64_t id = static_cast<std::uint64_t>(st->Id());
    // The stack's output callback keeps the connection weakly, so a stack that lingers does not
    // hold it open.
    std::weak_ptr<quic::QuicConn> wc = conn;
    // Packets leave in order, many per trip to the connection.
    auto out = std::make_shared<PacketQueue>(4096);
    auto stack = self->NewStack([wc, id, out](buf::Buffer b) {
      auto c = wc.lock();
      // Push returns true just when no writer is running, so packets queued during a send are
      // picked up by the current writer and order holds.
      if (!c || !out->Push(EncodeH3Datagram(id, Bytes(b)))) return;
      rt::Spawn(rt::NewStrand(), [](quic::QuicConnPtr c, std::shared_ptr<PacketQueue> out) -> Task<void> {
        for (Packets ps = out->Take(); !ps.empty(); ps = out->Take())
          if ((co_await c->SendDatagrams(std::move(ps))).err()) {
            // Stop clears the queue and the running mark, so a later Push can start a writer
            // again.
            out->Stop();
            co_return;
          }
      }(c, out), "connect-ip out");
    });
    // The setup reference is let go before the receive loop, which would otherwise keep the server
    // alive as long as the connection lasts.
    self.reset();
    for (;;) {
      auto got = co_await conn->ReceiveDatagrams();
      if (got.err()) break;
      auto s = weak.lock();
      if (!s) break;
      for (const auto& d : got.value()) {
        auto h = DecodeH3Datagram(d);
        // A datagram carries its stream id divided by 4, since client-opened bidirectional streams
        // have ids 0, 4, 8 and so on. For stream 8 the match is 2; datagrams of other streams are
        // skipped.
        if (h.err() || h.value().quarterStreamId != id / 4) continue;
        s->FromClient(stack, {h.value().payload.begin(), h.value().payload.end()});
      }
    }
    stack->Close();
  }

  static Task<void> ServeH2Stream(std::weak_ptr<ConnectIpServer> weak, h2::StreamPtr st) {
    auto self = weak.lock();
    if (!self || !self->Answer(st, false)) co_return;
    co_await self->Capsules(st);
    // Wraps the stream for sending, while the loop below reads capsules from st directly. This
    // coroutine owns it and the stack's callback holds it weakly.
    auto ipc = std::make_shared<StreamIpConn>(st);
    std::weak_ptr<StreamIpConn> wi = ipc;
    // Packets leave in order, as they came from the stack.
    auto out = std::make_shared<PacketQueue>(4096);
    auto stack = self->NewStack([wi, out](buf::Buffer b) {
      auto i = wi.lock();
      if (!i || !out->Push(Bytes(b))) return;
      rt::Spawn(rt::NewStrand(), [](std::shared_ptr<StreamIpConn> i, std::shared_ptr<PacketQueue> out) -> Task<void> {
        for (Packets ps = out->Take(); !ps.empty(); ps = out->Take())
          for (const auto& p : ps)
            if (co_await i->SendDatagram(p)) {
              out->Stop();
              co_return;
            }
      }(i, out), "connect-ip out");
    });
    self.reset();
    for (;;) {
      // Raw capsules: the server sees the packets as they came.
      auto c = co_await ReadCapsule(*st);
      if (c.err()) break;
      // Other capsule types from the client are read and ignored, and the tunnel goes on.
      if (c.value().type != kCapsuleDatagram) continue;
      auto s = weak.lock();
      if (!s) break;
      s->FromClient(stack, std::move(c.value().payload));
    }
    stack->Close();
    ipc->Close();
  }

  static Task<void> AcceptQuic(std::weak_ptr<ConnectIpServer> weak, std::shared_ptr<quic::QuicListener> ql) {
    for (;;) {
      auto [conn, err] = co_await ql->Accept();
      if (err) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      transport::http3::StreamOptions o;
      // Clients may send :protocol only after this setting is announced, and Answer requires that
      // header on HTTP/3.
      o.enableConnectProtocol = true;
      if (self->o_.datagrams) o.extraSettings = {{transport::http3::kSettingH3Datagram, 1}};
      quic::QuicConnPtr c = conn;
      h2::Handler h = [weak, c](h2::StreamPtr st) { return ServeH3Stream(weak, c, std::move(st)); };
      // Each connection is served in its own coroutine on the connection's strand, so the loop can
      // go back to accepting.
      rt::Spawn(conn->strand(), [](quic::QuicConnPtr c, h2::Handler h, transport::http3::StreamOptions o) -> Task<void> {
        (void)co_await transport::http3::ServeStreams(c, std::move(h), std::move(o));
      }(conn, std::move(h), std::move(o)), "connect-ip h3");
    }
  }

  static Task<void> AcceptTcp(std::weak_ptr<ConnectIpServer> weak, net::ListenerPtr l) {
    for (;;) {
      auto [conn, err] = co_await l->Accept();
      if (err) co_return;
      Wrap wrap;
      if (auto self = weak.lock()) {
        // The wrap is copied under the lock and called after it is released, since the mutex must
        // not be held across a co_await.
        std::lock_guard lk(self->mu_);
        wrap = self->wrap_;
      }
      h2::Handler h = [weak](h2::StreamPtr st) { return ServeH2Stream(weak, std::move(st)); };
      rt::Spawn(rt::NewStrand(), [](net::ConnPtr c, Wrap wrap, h2::Handler h) -> Task<void> {
        if (wrap) {
          auto w = co_await wrap(c);
          if (w.err()) {
            c->Close();
            co_return;
          }
          c = w.value();
        }
        // The session stays in this coroutine's frame until Wait returns.
        auto s = h2::NewServer(c, std::move(h), {});
        (void)co_await s->Wait();
      }(conn, std::move(wrap), std::move(h)), "connect-ip h2");
    }
  }

  Options o_;
  PKeyPtr key_;
  ClientCert cert_;
  Wrap wrap_;
  std::shared_ptr<quic::QuicListener> quic_;
  net::ListenerPtr tcp_;
  // Guards wrap_, ttls_ and requests_, which are touched from several strands; mutable so that the
  // const getters can lock it.
  mutable std::mutex mu_;
  std::vector<int> ttls_;
  std::vector<h2::HeaderList> requests_;
  std::atomic<int> drops_{0};
};

}  // namespace ostrel::transport::masque::testing
