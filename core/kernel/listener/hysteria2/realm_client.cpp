/*
 * Keeps a server reachable through a rendezvous service for as long as it runs. Run registers,
 * starts heartbeats and reads the event stream until it ends, then withdraws the session and
 * begins again. Discovery sends STUN requests on raw_, but the answers arrive through whoever
 * reads the wrapper from Socket(), so nothing is learnt unless that socket is being read. mu_
 * guards the open STUN transactions, the addresses and the session. Whoever takes session_ out
 * under that lock, Run or Close, is the one that withdraws it.
 */
#include "core/kernel/listener/hysteria2/realm_client.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::hysteria2 {

namespace {

using json = nlohmann::json;
namespace ip = boost::asio::ip;

// The longest a registration may take, Close or not.
constexpr auto kRegisterTimeout = std::chrono::seconds(10);
// An event stream's longest pending line.
constexpr std::size_t kReplyLimit = 1 << 16;

// An event-stream field's value: after the name and its colon, one blank
// at most is skipped.
std::string FieldValue(const std::string& line, std::size_t from) {
  // For "data: x" with from 5 the blank is skipped and "x" returned; a second blank would be kept.
  // The clamp keeps substr from throwing when from lies past the end.
  if (from < line.size() && line[from] == ' ') ++from;
  return line.substr(std::min(from, line.size()));
}

// The server layer's view of the socket: STUN answers go to the realm client.
class StunFilterConn final : public net::PacketConnWrapper<StunFilterConn> {
 public:
  StunFilterConn(net::PacketConnPtr pc, std::weak_ptr<RealmClient> realm)
      : PacketConnWrapper(std::move(pc)), realm_(std::move(realm)) {}
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override {
    // A STUN answer does not end the read: the loop waits again with the same buffer, so the
    // caller sees only other packets or an error.
    for (;;) {
      net::PacketReadResult r = co_await conn_->ReadFrom(p);
      if (r.err) co_return r;
      std::span<const std::uint8_t> got(reinterpret_cast<const std::uint8_t*>(p.data()), r.n);
      if (!IsStunResponse(got)) co_return r;
      if (auto realm = realm_.lock()) realm->OnStun(got);
    }
  }

 private:
  // Weak, so the server layer's socket does not keep the client alive. Once the client is gone
  // STUN answers are still dropped.
  std::weak_ptr<RealmClient> realm_;
};

// The parameters are taken by value so that the coroutine owns them while it is suspended.
Task<constant::DialResult> DialRealm(ContextPtr ctx, std::string address, std::string proxy) {
  co_return co_await ostrel::http::DialConn(std::move(ctx), std::move(address), std::move(proxy));
}


// The values are matched by position, so their order must follow that of HttpSettings.
realm::HttpSettings SettingsOf(const Hysteria2RealmOption& o) {
  return {o.SNI, o.SkipCertVerify, o.Fingerprint, o.Certificate, o.PrivateKey, o.ALPN};
}

}  // namespace

// service_ is built from opt_, so opt_ must stay declared before it. The dial function carries its
// own copy of the proxy name. ctx_ is what Close cancels to cut short the event stream and running
// calls.
RealmClient::RealmClient(Hysteria2RealmOption opt, net::PacketConnPtr raw, RealmTiming timing)
    : opt_(std::move(opt)),
      service_(opt_.ServerURL, SettingsOf(opt_),
               [proxy = opt_.Proxy](ContextPtr ctx, std::string address) { return DialRealm(ctx, address, proxy); }),
      raw_(std::move(raw)),
      timing_(timing) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

RealmClient::~RealmClient() = default;

// The client must already be owned by a shared_ptr here; otherwise the weak pointer is empty and
// no STUN answer reaches OnStun.
net::PacketConnPtr RealmClient::Socket() { return std::make_shared<StunFilterConn>(raw_, weak_from_this()); }

// The task holds a reference to the client, which therefore lives on until Close ends the loop.
void RealmClient::Start() { rt::Spawn(rt::NewStrand(), Run(shared_from_this()), "hysteria2 realm"); }

void RealmClient::Close() {
  // closed_ is set before mu_ is taken. Register tests it under mu_, so it has either stored its
  // session for the code below to find, or it sees the flag and withdraws the session itself.
  if (closed_.exchange(true)) return;
  cancel_();
  std::string session;
  {
    std::lock_guard lk(mu_);
    session = std::move(session_);
  }
  // Withdraw runs as a task of its own, with its own context, because ctx_ is already cancelled.
  if (!session.empty()) rt::Spawn(rt::NewStrand(), Withdraw(shared_from_this(), std::move(session)), "realm withdraw");
}

std::vector<std::string> RealmClient::Addresses() const {
  std::lock_guard lk(mu_);
  return addresses_;
}

std::string RealmClient::AddressesJSON() const { return json{{"addresses", Addresses()}}.dump(); }

void RealmClient::OnStun(std::span<const std::uint8_t> packet) {
  auto m = StunMapped(packet);
  if (!m) return;
  std::lock_guard lk(mu_);
  // Only transactions that Discover has open are filled in; a late or unknown answer changes
  // nothing.
  if (auto it = stun_.find(m->first); it != stun_.end()) it->second = m->second;
}

Task<void> RealmClient::Discover() {
  std::vector<StunTxID> sent;
  for (const auto& server : opt_.STUNServers) {
    auto [to, err] = co_await realm::StunServerAddr(ctx_, server, raw_->LocalAddr(), resolver::ConfiguredResolver.Load());
    if (err) {
      log::Warnln("[Hysteria2 realm] resolve STUN server %s: %s", server, err.Text());
      continue;
    }
    StunTxID tx;
    RAND_bytes(tx.data(), static_cast<int>(tx.size()));
    {
      std::lock_guard lk(mu_);
      // Entered before the request is sent, so that even the quickest answer finds its
      // transaction.
      stun_[tx] = std::nullopt;
    }
    auto req = StunRequest(tx);
    co_await raw_->WriteTo(std::as_bytes(std::span(req)), to);
    sent.push_back(tx);
  }
  std::vector<std::string> found;
  // Polls every 20 ms and stops early once each request is answered. With the default stunWait of
  // 2 s that is at most 100 rounds.
  for (auto waited = Duration::zero(); !sent.empty() && waited < timing_.stunWait && !closed_;) {
    co_await rt::Sleep(std::chrono::milliseconds(20));
    waited += std::chrono::milliseconds(20);
    std::lock_guard lk(mu_);
    if (std::all_of(sent.begin(), sent.end(), [&](const StunTxID& t) { return stun_[t].has_value(); })) break;
  }
  {
    std::lock_guard lk(mu_);
    for (const auto& t : sent) {
      // Several servers may report the same address, which is kept once. Erasing the transaction
      // makes OnStun ignore later answers to it.
      if (auto& a = stun_[t]; a && std::find(found.begin(), found.end(), a->String()) == found.end())
        found.push_back(a->String());
      stun_.erase(t);
    }
  }
  // The rendezvous server refuses a list of more than eight addresses.
  if (found.size() > 8) found.resize(8);
  net::Addr local = raw_->LocalAddr();
  std::lock_guard lk(mu_);
  // A round without answers keeps what was learnt; before any, a socket
  // bound to one address names itself.
  if (found.empty() && addresses_.empty() && local.IsIp() && !local.IpAddr().is_unspecified())
    found.push_back(local.String());
  if (!found.empty()) addresses_ = std::move(found);
}

Task<bool> RealmClient::Register() {
  co_await Discover();
  if (Addresses().empty()) {
    log::Warnln("[Hysteria2 realm] %s: no public address known", opt_.RealmID);
    co_return false;
  }
  std::string path = "/v1/" + opt_.RealmID, body = AddressesJSON();
  // Not cut short by Close: a registration the service has made must come
  // back with its session, so that it can be withdrawn (below).
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kRegisterTimeout);
  Reply r = co_await Call(ctx, "POST", path, opt_.Token, body);
  cancel();
  // Without exceptions a bad body parses to a discarded value, which the is_object test below
  // turns down.
  json j = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_object() || !j.contains("session_id") || !j["session_id"].is_string()) {
    log::Warnln("[Hysteria2 realm] register %s: %d %s", opt_.RealmID, r.status, r.body);
    co_return false;
  }
  std::string session = j["session_id"].get<std::string>();
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      session_ = std::move(session);
      co_return true;
    }
  }
  // Closed while registering: nobody else will withdraw it.
  rt::Spawn(rt::NewStrand(), Withdraw(shared_from_this(), std::move(session)), "realm withdraw");
  co_return false;
}

Task<void> RealmClient::Run(std::shared_ptr<RealmClient> self) {
  while (!self->closed_) {
    if (!co_await self->Register()) {
      co_await rt::Sleep(self->timing_.retry);
      continue;
    }
    std::string session;
    {
      std::lock_guard lk(self->mu_);
      // A copy, compared with session_ later to tell whether this registration is still the
      // current one.
      session = self->session_;
    }
    log::Infoln("[Hysteria2 realm] registered %s at %s", self->opt_.RealmID, self->AddressesJSON());
    rt::Spawn(rt::NewStrand(), Heartbeats(self, session), "realm heartbeats");
    co_await self->Events(session);
    {
      std::lock_guard lk(self->mu_);
      if (self->session_ != session) break;  // Close took it
      // Clearing it also ends this session's heartbeat task, which compares session_ when it next
      // wakes.
      self->session_.clear();
    }
    // Without its event stream the session cannot punch: it is withdrawn
    // and a new one registered.
    co_await Withdraw(self, session);
    if (!self->closed_) co_await rt::Sleep(self->timing_.retry);
  }
}

// Serves one session and ends when that session is replaced or closed. It sleeps first, since
// registering has just sent the addresses.
Task<void> RealmClient::Heartbeats(std::shared_ptr<RealmClient> self, std::string session) {
  for (;;) {
    co_await rt::Sleep(self->timing_.heartbeat);
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_ || self->session_ != session) co_return;
    }
    co_await self->Discover();
    std::string path = "/v1/" + self->opt_.RealmID + "/heartbeat", body = self->AddressesJSON();
    Reply r = co_await self->Call(self->ctx_, "POST", path, session, body);
    // The session is no longer accepted. Only this task stops; registering anew is left to Run,
    // once the event stream ends.
    if (r.status == 401) co_return;
    if (r.status == 200) ++self->heartbeats_;
    else log::Warnln("[Hysteria2 realm] heartbeat %s: %d %s", self->opt_.RealmID, r.status, r.body);
  }
}

// Each failure simply returns, and Run treats it like the end of a stream.
Task<void> RealmClient::Events(std::string session) {
  std::string path = "/v1/" + opt_.RealmID + "/events";
  auto [resp, err] = co_await service_.Send(ctx_, "GET", path, session, "");
  if (err) co_return;
  if (resp.status != 200) {
    resp.body->Close();
    co_return;
  }
  std::string pending, kind, data;
  std::array<std::byte, 4096> buf;
  for (;;) {
    IoResult r = co_await resp.body->Read(buf);
    // The bytes are taken before the error is looked at, so events that arrive with the last read
    // still count.
    pending.append(reinterpret_cast<const char*>(buf.data()), r.value());
    // One event: "event:" and "data:" lines, ended by an empty line.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("event:", 0) == 0) kind = FieldValue(line, 6);
      else if (line.rfind("data:", 0) == 0) data = FieldValue(line, 5);
      else if (line.empty()) {
        // Other kinds, such as heartbeat_ack, are ignored. The punch gets its own task so that it
        // does not hold up the stream.
        if (kind == "punch") rt::Spawn(rt::NewStrand(), Punch(shared_from_this(), session, std::move(data)), "realm punch");
        kind.clear();
        data.clear();
      }
    }
    // Whole lines are already removed, so pending holds just one unfinished line here.
    if (r.err() || pending.size() > kReplyLimit) break;
  }
  resp.body->Close();
}

// Handles one punch event. Malformed data is dropped without an answer, and peers past the eighth
// are skipped.
Task<void> RealmClient::Punch(std::shared_ptr<RealmClient> self, std::string session, std::string data) {
  json j = json::parse(data, nullptr, false);
  if (!j.is_object() || !j.contains("nonce") || !j["nonce"].is_string() || !j.contains("obfs") ||
      !j["obfs"].is_string() || !j.contains("addresses") || !j["addresses"].is_array())
    co_return;
  std::string nonce = j["nonce"].get<std::string>(), obfs = j["obfs"].get<std::string>();
  std::vector<net::Addr> peers;
  for (const auto& a : j["addresses"]) {
    if (!a.is_string() || peers.size() >= 8) continue;
    if (auto p = realm::ParsePeerAddress(a.get<std::string>())) peers.push_back(*p);
  }
  std::vector<std::uint8_t> packet = PunchPacket(nonce, obfs);
  if (packet.empty()) co_return;
  // Our answer first, so the client learns where to punch while we do.
  std::string path = "/v1/" + self->opt_.RealmID + "/connects/" + nonce, body = self->AddressesJSON();
  Reply r = co_await self->Call(self->ctx_, "POST", path, session, body);
  if (r.status != 204) log::Debugln("[Hysteria2 realm] punch answer %s: %d %s", self->opt_.RealmID, r.status, r.body);
  // A few datagrams open our side of the NAT towards each of its addresses.
  for (int round = 0; round < 3 && !self->closed_; ++round) {
    for (const auto& p : peers) co_await self->raw_->WriteTo(std::as_bytes(std::span(packet)), p);
    co_await rt::Sleep(std::chrono::milliseconds(50));
  }
}

// Uses a context of its own, as ctx_ may be cancelled by now. The reply is not looked at: a
// session that stays behind runs out at the service.
Task<void> RealmClient::Withdraw(std::shared_ptr<RealmClient> self, std::string session) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
  std::string path = "/v1/" + self->opt_.RealmID;
  co_await self->Call(ctx, "DELETE", path, session, "");
  cancel();
}

}  // namespace ostrel::listener::hysteria2
