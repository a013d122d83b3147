/*
 * Carries a client's TLS handshake to a real TLS server record by record, then moves the client's
 * stream to the data server. Server::Serve leads to one routine per version, with Restls on the v3
 * one. For v2 and v3 two tasks share a ServerSession: HandshakeToClient brings the TLS server's
 * records to the client, while ClientRecords forwards the client's and looks for the first record
 * that proves the password. On finding it, ClientRecords sets the switched flag under the write
 * lock, dials the data server and starts DataToClient for the way back. v1 has no such proof and
 * switches once both sides have sent their Finished.
 */
#include "core/kernel/transport/shadowtls/server.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/net/relay.hpp"

namespace ostrel::transport::shadowtls {

namespace {

std::vector<std::byte> Copy(ByteView b) {
  auto s = std::as_bytes(b);
  return {s.begin(), s.end()};
}

// State of one client connection, held by shared_ptr in each task that works on it, so it lives
// until the last of them ends. The handshake server is hs, the data server data; data stays null
// until the switch.
struct ServerSession {
  int version = 3;
  bool restls = false;
  std::string password;
  net::ConnPtr client, hs, data;
  std::unique_ptr<RecordReader> cr, hr;
  packet::AsyncMutex wmu;  // writes to the client while the handshake runs
  bool switched = false;   // under wmu
  std::atomic<int> ended{0};
  // v1: the handshake server has sent its Finished.
  net::detail::AsyncEvent serverDone;
  // Written before serverDone is set, so ServeV1 reads its final value after the wait.
  bool serverOk = false;
  // v2: the digests of the handshake server's records so far, one per record.
  std::mutex mu;
  Hmac v2hash{""};
  std::vector<std::array<std::uint8_t, kTagV2>> v2digests;
  // Computed by IsFirstData from the digest that matched, and sent by DataToClient in front of its
  // first data.
  std::array<std::uint8_t, kTagV2> v2mark{};
  // v3
  std::array<std::uint8_t, 32> random{}, key{};
  // Empty until ServeV3 has seen the ServerHello. They must be filled before HandshakeToClient and
  // ClientRecords start, which dereference them without a check.
  std::optional<Hmac> hsChain, readChain, writeChain;

  void CloseAll() {
    client->Close();
    if (hs) hs->Close();
    if (data) data->Close();
  }
  // One direction of the data phase has ended; the second closes all.
  void EndDirection(net::Conn& to) {
    // fetch_add returns the old count: the first direction to end gets 0 + 1 = 1 and only
    // half-closes its target, the second gets 1 + 1 = 2 and closes everything. The count is atomic
    // because the two directions end in different tasks.
    if (ended.fetch_add(1) + 1 == 2)
      CloseAll();
    else
      net::HalfClose(to);
  }
};

// The stream of both parties as they stand, with what the readers hold.
Task<void> RelayRaw(std::shared_ptr<ServerSession> s) {
  // A reader may hold bytes past the last record it returned. They are put in front of the stream
  // here, or the relay would lose them. hr is null when the hello proved no user, as nothing was
  // read from the handshake server yet.
  net::ConnPtr left = net::NewCachedConn(s->client, Copy(s->cr->Buffered()));
  net::ConnPtr right = net::NewCachedConn(s->hs, Copy(s->hr ? s->hr->Buffered() : ByteView{}));
  co_await net::Relay(left, right);
}

// The handshake server's records to the client until the switch.
Task<void> HandshakeToClient(std::shared_ptr<ServerSession> s) {
  bool afterCcs = false;
  for (;;) {
    auto r = co_await s->hr->Next();
    if (r.err()) break;
    auto rec = r.value();
    Bytes out(rec.begin(), rec.end());
    if (s->version == 2) {
      // The digest is stored before the record is sent. The client can answer with it as soon as
      // it has the record, and IsFirstData must find it by then.
      std::lock_guard lk(s->mu);
      s->v2hash.Update(ByteView(out));
      auto sum = s->v2hash.Sum();
      std::array<std::uint8_t, kTagV2> d{};
      std::memcpy(d.data(), sum.data(), d.size());
      s->v2digests.push_back(d);
    } else if (s->version == 3 && !Protected(rec[0], afterCcs)) {
      afterCcs = afterCcs || rec[0] == kChangeCipherSpec;
    } else if (s->version == 3) {
      // The record grows by a tag between header and body: for n = 100 the new header announces
      // kTagV3 + 100. The body is copied from rec, not moved within out, so source and target do
      // not overlap. Masking comes before tagging because the tag covers the masked bytes.
      std::size_t n = rec.size() - kHeaderSize;
      out.resize(kHeaderSize + kTagV3 + n);
      auto h = RecordHeader(rec[0], kTagV3 + n);
      std::memcpy(out.data(), h.data(), h.size());
      std::memcpy(out.data() + kHeaderSize + kTagV3, rec.data() + kHeaderSize, n);
      std::span<std::uint8_t> body = std::span(out).subspan(kHeaderSize + kTagV3);
      Mask(body, s->key);
      NextTag(*s->hsChain, body, std::span(out).subspan(kHeaderSize, kTagV3));
    }
    // The lock is held over both the check and the write. A record already under way is finished
    // before ClientRecords can set switched, and none follows it, so handshake records do not mix
    // with data records.
    co_await s->wmu.Lock();
    packet::AsyncUnlock unlock(s->wmu);
    if (s->switched) co_return;
    if (Error e = co_await WriteAll(*s->client, out)) break;
  }
  // The guard in the loop belongs to the loop's body, so a break has released the lock and this
  // does not wait for itself. After a switch the loop usually ends here because ClientRecords
  // closed hs; the client must then stay open.
  co_await s->wmu.Lock();
  packet::AsyncUnlock unlock(s->wmu);
  // The TLS server ended the stream before any switch: so does the client's.
  if (!s->switched) s->client->Close();
}

// A v3 or Restls record of body to the client, tagged in the order sent.
Task<Error> WriteTagged(std::shared_ptr<ServerSession> s, ByteView body) {
  Bytes rec(kHeaderSize + kTagV3 + body.size());
  auto h = RecordHeader(kApplicationData, kTagV3 + body.size());
  std::memcpy(rec.data(), h.data(), h.size());
  if (!body.empty()) std::memcpy(rec.data() + kHeaderSize + kTagV3, body.data(), body.size());
  co_await s->wmu.Lock();
  packet::AsyncUnlock unlock(s->wmu);
  // The tag is taken under the same lock as the write because each one moves the chain on. With
  // Restls, DataToClient and the padding answers from ClientRecords both come here, and a tag
  // computed outside the lock could be sent out of turn.
  NextTag(*s->writeChain, body, std::span(rec).subspan(kHeaderSize, kTagV3));
  co_return co_await WriteAll(*s->client, rec);
}

// The data server's bytes to the client in the version's records.
Task<void> DataToClient(std::shared_ptr<ServerSession> s) {
  Bytes buf(kHeaderSize + kTagV2 + kMaxPayload);
  bool first = true;
  for (;;) {
    // The tag or mark counts towards the record's length, so it is taken off the read size: kTagV3
    // + (kMaxPayload - kTagV3) is again kMaxPayload. v2 keeps the smaller size for its later
    // records too, though they carry no mark.
    std::size_t room = s->restls ? restls::kMaxData : s->version == 3 ? kMaxPayload - kTagV3 : kMaxPayload - kTagV2;
    std::size_t at = kHeaderSize + kTagV2;  // v2: room for the header and the first record's mark
    IoResult r = co_await s->data->Read(std::as_writable_bytes(std::span(buf).subspan(at, room)));
    // A read can bring bytes together with an error, so the data is sent before the error is
    // looked at.
    if (r.value() > 0) {
      ByteView data = ByteView(buf).subspan(at, r.value());
      Error e;
      if (s->restls) {
        e = co_await WriteTagged(s, restls::EncodeBody(data, 0, 0));
      } else if (s->version == 3) {
        e = co_await WriteTagged(s, data);
      } else {
        // The data stays where it was read and the header moves. For 100 bytes, the first record
        // has its header at 0, the mark at kHeaderSize and a length of kTagV2 + 100; later ones
        // have the header at kTagV2, right before the data, and a length of 100. No lock is
        // needed: in v2 nothing else writes to the client after the switch.
        std::size_t start = first ? kHeaderSize : kHeaderSize + kTagV2;
        std::size_t prefix = first ? kTagV2 : 0;
        auto h = RecordHeader(kApplicationData, prefix + data.size());
        std::memcpy(buf.data() + start - kHeaderSize, h.data(), h.size());
        if (first) std::memcpy(buf.data() + kHeaderSize, s->v2mark.data(), kTagV2);
        e = co_await WriteAll(*s->client,
                              ByteView(buf).subspan(start - kHeaderSize, kHeaderSize + prefix + data.size()));
      }
      first = false;
      if (e) {
        s->CloseAll();
        co_return;
      }
    }
    if (r.err()) break;
  }
  s->EndDirection(*s->client);
}

// Restls: the data of a client record's body, and the padding records it
// asks for.
Task<errors::Result<ByteView>> RestlsBody(std::shared_ptr<ServerSession> s, ByteView body) {
  using R = errors::Result<ByteView>;
  auto [b, err] = restls::ParseBody(body);
  if (err) co_return R(err);
  // Each answer is a record without data whose padding is an even length from 100 to 610: a random
  // byte of 7 gives 100 + 14 = 114.
  for (int i = 0; i < b.answers; ++i) {
    std::uint8_t r = 0;
    RAND_bytes(&r, 1);
    if (Error e = co_await WriteTagged(s, restls::EncodeBody({}, 100 + 2 * std::size_t{r}, 0))) co_return R(e);
  }
  co_return R(b.data, {});
}

// Whether rec is the client's first data record; payload gets its data.
bool IsFirstData(ServerSession& s, ByteView rec, ByteView& payload) {
  // False sends the record on to the handshake server as ordinary TLS, so a wrong type, a short
  // body or a failed match is no error here.
  if (rec[0] != kApplicationData) return false;
  ByteView p = rec.subspan(kHeaderSize);
  if (s.version == 2) {
    if (p.size() < kTagV2) return false;
    std::lock_guard lk(s.mu);
    // The client may have signed before the newest records reached it, so each digest so far is
    // tried. If five records were sent and the client had seen three, the third digest matches.
    // The lock is needed because HandshakeToClient may be appending.
    for (const auto& d : s.v2digests) {
      if (std::memcmp(d.data(), p.data(), kTagV2) != 0) continue;
      s.v2mark = ServerMarkV2(s.password, p.first(kTagV2));
      payload = p.subspan(kTagV2);
      return true;
    }
    return false;
  }
  if (p.size() < kTagV3 || !CheckTag(*s.readChain, p.first(kTagV3), p.subspan(kTagV3))) return false;
  payload = p.subspan(kTagV3);
  return true;
}

// The client's records: to the handshake server until the first data
// record, then their data to the data server.
Task<void> ClientRecords(std::shared_ptr<ServerSession> s, Server* srv, const DataDialer& dialData) {
  bool switched = false;
  for (;;) {
    auto r = co_await s->cr->Next();
    if (r.err()) {
      // Before the switch any end of the client ends the session. After it a plain EOF only ends
      // this direction, and the data server may still finish its reply.
      if (!switched || !r.err().Is(errors::EOF_()))
        s->CloseAll();
      else
        s->EndDirection(*s->data);
      co_return;
    }
    ByteView rec = r.value();
    ByteView payload;
    if (!switched) {
      if (!IsFirstData(*s, rec, payload)) {
        if (Error e = co_await WriteAll(*s->hs, rec)) {
          s->CloseAll();
          co_return;
        }
        continue;
      }
      if (s->restls) {
        auto [d, berr] = co_await RestlsBody(s, payload);
        if (berr) {
          s->CloseAll();
          co_return;
        }
        payload = d;
      }
      Bytes first(payload.begin(), payload.end());
      // The order matters. Taking the lock waits out a handshake record being written; the flag
      // must be set before hs is closed, since HandshakeToClient wakes on that close and would
      // otherwise close the client.
      co_await s->wmu.Lock();
      s->switched = true;
      s->wmu.Unlock();
      s->hs->Close();
      auto d = co_await dialData(s->client);
      if (d.err()) {
        s->CloseAll();
        co_return;
      }
      // DataToClient reads s->data, so it is set before the task is spawned. The task starts
      // before the first payload is written, so replies can flow meanwhile. A failed dial leaves
      // the session in neither counter.
      s->data = d.value();
      srv->switched.fetch_add(1);
      switched = true;
      rt::Spawn(s->client->GetExecutor(), DataToClient(s), "shadow-tls data to client");
      if (Error e = co_await WriteAll(*s->data, first)) {
        s->CloseAll();
        co_return;
      }
      continue;
    }
    // An alert after the switch counts as the end of the client's sending, as EOF does; the other
    // direction goes on.
    if (rec[0] == kAlert) {
      s->EndDirection(*s->data);
      co_return;
    }
    // v2 checks only the record type from here on. v3 also needs a valid tag, and Restls, which
    // runs as version 3, parses the body only after its tag has passed.
    ByteView p = rec.subspan(kHeaderSize);
    bool ok = rec[0] == kApplicationData;
    if (ok && s->version == 3) {
      ok = p.size() >= kTagV3 && CheckTag(*s->readChain, p.first(kTagV3), p.subspan(kTagV3));
      if (ok) p = p.subspan(kTagV3);
    }
    if (ok && s->restls) {
      auto [d, berr] = co_await RestlsBody(s, p);
      ok = !berr;
      p = d;
    }
    // A record that fails its check ends the connection; nothing of it goes on.
    if (!ok) {
      s->CloseAll();
      co_return;
    }
    if (Error e = co_await WriteAll(*s->data, p)) {
      s->CloseAll();
      co_return;
    }
  }
}

// v1: the TLS 1.2 handshake ends for one side with the record after its
// ChangeCipherSpec (the Finished).
Task<void> V1ServerSide(std::shared_ptr<ServerSession> s) {
  // finished tells whether the previous record was the ChangeCipherSpec: that record sets ccs, and
  // the next one is sent on and ends the loop.
  bool ccs = false;
  for (;;) {
    auto r = co_await s->hr->Next();
    if (r.err()) break;
    ByteView rec = r.value();
    bool finished = ccs;
    ccs = rec[0] == kChangeCipherSpec;
    if (finished) s->serverOk = true;
    if (Error e = co_await WriteAll(*s->client, rec)) break;
    if (finished) break;
  }
  // Closing all wakes ServeV1 if it is still reading from the client. The event is set on success
  // and failure alike, or its wait would not end.
  if (!s->serverOk) s->CloseAll();
  s->serverDone.Set();
}

}  // namespace

Server::Server(ServerConfig cfg) : cfg_(std::move(cfg)) {
  // The v3 user loop thus has one nameless entry to try. NewServer refuses v3 without users, so
  // this matters for a Server constructed directly.
  if (cfg_.Users.empty()) cfg_.Users.push_back({"", cfg_.Password});
}

errors::Result<std::shared_ptr<Server>> NewServer(ServerConfig cfg) {
  if (!cfg.Restls && (cfg.Version < 1 || cfg.Version > 3))
    return {nullptr, Error::New("unknown protocol version: " + std::to_string(cfg.Version))};
  if (!cfg.Restls && cfg.Version == 3 && cfg.Users.empty()) return {nullptr, Error::New("missing users")};
  return {std::make_shared<Server>(std::move(cfg)), {}};
}

// Not a coroutine: the server is held from the call on, not from the
// moment the task first runs.
Task<void> Server::Serve(net::ConnPtr client) { return ServeOn(shared_from_this(), std::move(client)); }

// self is a by-value parameter and so lives in the coroutine's frame. The Serve routines use this
// and pass references into cfg_, which hold only because this frame awaits them to the end.
Task<void> Server::ServeOn(std::shared_ptr<Server> self, net::ConnPtr client) {
  if (self->cfg_.Restls)
    co_await self->ServeV3(std::move(client));
  else if (self->cfg_.Version == 1)
    co_await self->ServeV1(std::move(client));
  else if (self->cfg_.Version == 2)
    co_await self->ServeV2(std::move(client));
  else
    co_await self->ServeV3(std::move(client));
}

namespace {

// The client's first record, within timeout.
Task<errors::Result<std::span<std::uint8_t>>> ReadHello(RecordReader& r, Duration timeout) {
  const net::ConnPtr& c = r.Conn();
  // The deadline covers the first record alone and is reset afterwards. The result is a view,
  // which callers copy before they read again.
  if (timeout.count() > 0) (void)c->SetReadDeadline(Clock::now() + timeout);
  auto first = co_await r.Next();
  if (timeout.count() > 0) (void)c->SetReadDeadline(TimePoint{});
  co_return first;
}

// A session with the handshake server for the client's hello dialed and
// the hello sent on; null (client closed) when it cannot be.
Task<std::shared_ptr<ServerSession>> Open(net::ConnPtr client, const ServerConfig& cfg, int version,
                                    std::string password) {
  auto s = std::make_shared<ServerSession>();
  s->version = version;
  s->password = password;
  s->v2hash = Hmac(password);
  s->client = client;
  s->cr = std::make_unique<RecordReader>(client);
  auto first = co_await ReadHello(*s->cr, cfg.HelloTimeout);
  if (first.err()) {
    client->Close();
    co_return nullptr;
  }
  Bytes hello(first.value().begin(), first.value().end());
  // The v1 and v2 hellos prove nothing, so the dialer is told false.
  auto h = co_await cfg.DialHandshake(hello, false);
  if (h.err()) {
    client->Close();
    co_return nullptr;
  }
  s->hs = h.value();
  if (Error e = co_await WriteAll(*s->hs, hello)) {
    s->CloseAll();
    co_return nullptr;
  }
  s->hr = std::make_unique<RecordReader>(s->hs);
  co_return s;
}

}  // namespace

Task<void> Server::ServeV1(net::ConnPtr client) {
  auto s = co_await Open(client, cfg_, 1, "");
  if (!s) co_return;
  rt::Spawn(client->GetExecutor(), V1ServerSide(s), "shadow-tls v1 handshake");
  bool ccs = false;
  for (;;) {
    auto r = co_await s->cr->Next();
    if (r.err()) {
      s->CloseAll();
      co_return;
    }
    ByteView rec = r.value();
    bool finished = ccs;
    ccs = rec[0] == kChangeCipherSpec;
    if (Error e = co_await WriteAll(*s->hs, rec)) {
      s->CloseAll();
      co_return;
    }
    if (finished) break;
  }
  // Either side's Finished may come first in TLS 1.2, the server's in a resumed handshake, so both
  // must have passed. On failure V1ServerSide has already closed everything.
  co_await s->serverDone.Wait();
  if (!s->serverOk) co_return;
  s->hs->Close();
  auto d = co_await cfg_.DialData(client);
  if (d.err()) {
    client->Close();
    co_return;
  }
  switched.fetch_add(1);
  co_await net::Relay(net::NewCachedConn(client, Copy(s->cr->Buffered())), d.value());
}

Task<void> Server::ServeV2(net::ConnPtr client) {
  auto s = co_await Open(client, cfg_, 2, cfg_.Password);
  if (!s) co_return;
  rt::Spawn(client->GetExecutor(), HandshakeToClient(s), "shadow-tls handshake to client");
  co_await ClientRecords(s, this, cfg_.DialData);
  // Read without the lock: ClientRecords is the only writer of the flag and has returned.
  if (s->switched) co_return;
  relayed.fetch_add(1);
}

Task<void> Server::ServeV3(net::ConnPtr client) {
  auto s = std::make_shared<ServerSession>();
  s->version = 3;
  s->restls = cfg_.Restls;
  s->client = client;
  s->cr = std::make_unique<RecordReader>(client);
  auto first = co_await ReadHello(*s->cr, cfg_.HelloTimeout);
  if (first.err()) {
    client->Close();
    co_return;
  }
  // The user whose password signed the hello, if any.
  bool ok = false;
  // The hello is checked before dialing, unlike in Open, because the dialer is given the result.
  // The password kept here, with its prefix for Restls, is also the one the mask key and the
  // chains are derived from.
  if (cfg_.Restls) {
    s->password = "restls:" + cfg_.Password;
    ok = VerifyClientHello(first.value(), s->password);
  } else {
    for (const User& u : cfg_.Users) {
      if (!VerifyClientHello(first.value(), u.Password)) continue;
      s->password = u.Password;
      ok = true;
      break;
    }
  }
  Bytes hello(first.value().begin(), first.value().end());
  auto h = co_await cfg_.DialHandshake(hello, ok);
  if (h.err()) {
    client->Close();
    co_return;
  }
  s->hs = h.value();
  if (Error e = co_await WriteAll(*s->hs, hello)) {
    s->CloseAll();
    co_return;
  }
  if (!ok) {
    relayed.fetch_add(1);
    co_await RelayRaw(s);
    co_return;
  }
  s->hr = std::make_unique<RecordReader>(s->hs);
  // Up to the ServerHello the records pass as they are; a retry request
  // waits for the client's second hello.
  std::optional<ServerHelloInfo> info;
  while (!info) {
    auto r = co_await s->hr->Next();
    if (r.err()) {
      s->CloseAll();
      co_return;
    }
    Bytes rec(r.value().begin(), r.value().end());
    if (Error e = co_await WriteAll(*client, rec)) {
      s->CloseAll();
      co_return;
    }
    if (rec[0] != kHandshake) continue;
    auto parsed = ParseServerHello(rec);
    if (parsed.err()) break;
    if (!parsed.value().retryRequest) {
      info = parsed.value();
      break;
    }
    // After a retry request the client may send other records, such as a ChangeCipherSpec, before
    // its second hello; all are passed on until a handshake record has gone. The outer loop then
    // waits for the real ServerHello, whose random the keys need.
    for (;;) {
      auto c = co_await s->cr->Next();
      if (c.err()) {
        s->CloseAll();
        co_return;
      }
      Bytes crec(c.value().begin(), c.value().end());
      if (Error e = co_await WriteAll(*s->hs, crec)) {
        s->CloseAll();
        co_return;
      }
      if (crec[0] == kHandshake) break;
    }
  }
  // Reached without info when a handshake record did not parse as a ServerHello. The records so
  // far went through unchanged, so both sides can carry on as plain TLS.
  if (!info || (cfg_.Strict && !info->tls13)) {
    relayed.fetch_add(1);
    co_await RelayRaw(s);
    co_return;
  }
  s->random = info->random;
  s->key = MaskKey(s->password, s->random);
  s->hsChain = HandshakeChain(s->password, s->random);
  // The two data chains differ in their label, 'C' for what the client sends and 'S' for what it
  // receives.
  s->readChain = DataChain(s->password, s->random, 'C');
  s->writeChain = DataChain(s->password, s->random, 'S');
  rt::Spawn(client->GetExecutor(), HandshakeToClient(s), "shadow-tls handshake to client");
  co_await ClientRecords(s, this, cfg_.DialData);
  if (!s->switched) relayed.fetch_add(1);
}

Task<void> ServeListener(net::ListenerPtr ln, std::shared_ptr<Server> srv) {
  for (;;) {
    auto a = co_await ln->Accept();
    // Any Accept error ends the loop; connections already spawned run on.
    if (a.err()) co_return;
    rt::Spawn(a.value()->GetExecutor(), srv->Serve(a.value()), "shadow-tls server conn");
  }
}

namespace {
// ep is taken by value, so the task has its own copy and does not need the DialerTo to outlive it.
Task<net::DialResult> DialEndpoint(asio::ip::tcp::endpoint ep) { co_return co_await net::DialTcp(ep); }
}  // namespace

Task<net::DialResult> DialerTo::operator()(ByteView, bool) const { return DialEndpoint(ep_); }
Task<net::DialResult> DialerTo::operator()(const net::ConnPtr&) const { return DialEndpoint(ep_); }

}  // namespace ostrel::transport::shadowtls
