// Stand-ins for the tunnel's neighbours in tests: rules, outbounds that dial
// real loopback sockets, outbound connections with chains, and a log
// recorder.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/inert_conn.hpp"
#include "core/kernel/constant/adapters.hpp"
#include "core/kernel/constant/rule.hpp"
#include "core/kernel/constant/tests/untested_proxy.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/log/tests/recorder.hpp"
#include "core/kernel/tunnel/statistic/manager.hpp"

namespace ostrel::tunnel::testing {

using constant::AdapterType;
using constant::Metadata;
using constant::MetadataPtr;

// Throws on text that is not an address, so a typo in a test shows up at once.
inline constant::IPAddr Ip(const char* s) { return boost::asio::ip::make_address(s); }

// --- rules -------------------------------------------------------------------

using MatchFn = std::function<bool(Metadata&, const constant::RuleMatchHelper&)>;

// A rule whose verdict comes from a function given by the test. Type, payload and target are only
// reported back, so they must be chosen to agree with what the function checks.
class FakeRule final : public constant::Rule {
 public:
  FakeRule(constant::RuleType type, std::string payload, std::string target, MatchFn fn)
      : type_(type), payload_(std::move(payload)), target_(std::move(target)), fn_(std::move(fn)) {}
  std::string Adapter() const override { return target_; }
  constant::RuleMatch Match(Metadata& m, const constant::RuleMatchHelper& h) override {
    // Counted before the function runs, so a rule that was tried and missed counts as well.
    ++calls;
    if (fn_(m, h)) return {true, target_};
    return {false, ""};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }

  // Atomic because matching may run on a runtime thread while the test thread reads the count.
  std::atomic<int> calls{0};

 private:
  constant::RuleType type_;
  std::string payload_, target_;
  MatchFn fn_;
};

// Matches whole labels only. With suffix "blocked.test" (12 characters), "ads.blocked.test" (16)
// compares equal from index 4 and has a dot at index 3, so it matches; "notblocked.test" has a 't'
// before the suffix and does not. The size test comes first so that neither index can wrap below
// zero. Letter case counts.
inline bool HasSuffix(const std::string& host, const std::string& suffix) {
  return host == suffix ||
         (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          host[host.size() - suffix.size() - 1] == '.');
}

inline constant::RulePtr DomainSuffix(std::string suffix, std::string target) {
  // The suffix is copied, not moved, because both the payload and the lambda's capture need it.
  return std::make_shared<FakeRule>(constant::RuleType::DomainSuffix, suffix, std::move(target),
                                    [suffix](Metadata& m, const constant::RuleMatchHelper&) {
                                      return HasSuffix(m.RuleHost(), suffix);
                                    });
}

// AND,((NETWORK,TCP),(DST-PORT,port))
inline constant::RulePtr TcpAndPort(std::uint16_t port, std::string target) {
  // The payload leaves out the outer parentheses: the log line puts them around it, giving for
  // port 80 "AND((NETWORK,TCP),(DST-PORT,80))".
  return std::make_shared<FakeRule>(constant::RuleType::AND, "(NETWORK,TCP),(DST-PORT," + std::to_string(port) + ")",
                                    std::move(target), [port](Metadata& m, const constant::RuleMatchHelper&) {
                                      return m.NetWork == constant::NetWork::TCP && m.DstPort == port;
                                    });
}

// Looks at the port alone, so unlike TcpAndPort it matches UDP as well.
inline constant::RulePtr DstPort(std::uint16_t port, std::string target) {
  return std::make_shared<FakeRule>(constant::RuleType::DstPort, std::to_string(port), std::move(target),
                                    [port](Metadata& m, const constant::RuleMatchHelper&) { return m.DstPort == port; });
}

// IP-CIDR over one exact address; asks for resolution like the real rule.
inline std::shared_ptr<FakeRule> IpIs(std::string ip, std::string target) {
  auto want = boost::asio::ip::make_address(ip);
  // Returned as FakeRule rather than RulePtr, so that a test can read calls and tell whether the
  // rule was tried.
  return std::make_shared<FakeRule>(constant::RuleType::IPCIDR, ip + "/32", std::move(target),
                                    [want](Metadata& m, const constant::RuleMatchHelper& h) {
                                      // Resolution is asked for only when there is no address yet
                                      // and the helper offers it. The address is tested again
                                      // afterwards because the lookup may leave it unset, in which
                                      // case the rule misses.
                                      if (!m.DstIP && h.ResolveIP) h.ResolveIP();
                                      return m.DstIP && *m.DstIP == want;
                                    });
}

inline std::shared_ptr<FakeRule> ProcessIs(std::string name, std::string target) {
  return std::make_shared<FakeRule>(constant::RuleType::ProcessName, name, std::move(target),
                                    [name](Metadata& m, const constant::RuleMatchHelper& h) {
                                      // The lookup runs before the comparison because it is what
                                      // fills in Process; without a helper the rule judges by
                                      // whatever name the metadata already has.
                                      if (h.FindProcess) h.FindProcess();
                                      return m.Process == name;
                                    });
}

// Matches whatever it is given, so rules placed after it are not reached. Its payload is empty,
// and the log then shows the bare type name.
inline constant::RulePtr Match(std::string target) {
  return std::make_shared<FakeRule>(constant::RuleType::MATCH, "", std::move(target),
                                    [](Metadata&, const constant::RuleMatchHelper&) { return true; });
}

// --- outbound connections ------------------------------------------------------

// An outbound connection: a plain connection below with the outbound's chain.
class ChainConn : public net::Conn, public constant::Connection {
 public:
  // The wrapped connection must not be null: every forwarding method below dereferences it without
  // a check. The remote text is free-form and is only reported by RemoteDestination.
  ChainConn(net::ConnPtr c, std::vector<std::string> chain, std::string remote = "")
      : c_(std::move(c)), remote_(std::move(remote)) {
    chain_.Names = std::move(chain);
  }
  // Returns the inner task itself instead of awaiting it, so the caller's span has to stay valid
  // until that task has finished, just as with the wrapped connection.
  Task<IoResult> Read(std::span<std::byte> p) override { return c_->Read(p); }
  Task<IoResult> Write(std::span<const std::byte> p) override { return c_->Write(p); }
  Task<Error> ReadBuffer(buf::Buffer& b) override { return c_->ReadBuffer(b); }
  Task<Error> WriteBuffer(buf::Buffer b) override { return c_->WriteBuffer(std::move(b)); }
  void Close() override { c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return c_->GetExecutor(); }
  // Lets code that walks down the layers find the wrapped connection and what it can do.
  net::NetObject* Upstream() const override { return c_.get(); }
  // This layer neither changes nor counts bytes, so a relay may skip it and work on the connection
  // below directly.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  // Names go on the end: an outbound "p" dialed through "group" ends up with the chain {"p",
  // "group"}, the dialing member first.
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return remote_; }

 protected:
  net::ConnPtr c_;
  constant::Chain chain_;
  std::string remote_;
};

// An outbound whose handshake goes out with its first write.
class HandshakeConn final : public ChainConn, public net::EarlyHandshake {
 public:
  using ChainConn::ChainConn;
  // Records the first write for the test and can make it fail; later writes pass straight through.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    if (!written_) {
      // Set before the possible failure, so the failing write also uses up the handshake:
      // NeedHandshake() then turns false and a second write would go to the connection below.
      written_ = true;
      firstWrite = std::string(reinterpret_cast<const char*>(p.data()), p.size());
      // Stored after the string is complete. A test thread that sees true may therefore read
      // firstWrite, which has no lock of its own.
      firstWriteSeen.store(true);
      // Nothing is passed down and zero bytes are reported, so the peer sees none of the failed
      // data.
      if (failFirstWrite) co_return IoResult{0, Error::New("handshake failed")};
    }
    co_return co_await c_->Write(p);
  }
  bool NeedHandshake() const override { return !written_; }
  // Until the first write has passed through here, a relay must not skip this layer, or the
  // handshake would be neither recorded nor made to fail.
  bool WriterReplaceable() const override { return written_; }

  // A plain bool, so set it before the connection is written to.
  bool failFirstWrite = false;
  std::atomic<bool> firstWriteSeen{false};
  std::string firstWrite;  // read once firstWriteSeen is set

 private:
  bool written_ = false;
};

// Refuses with end of stream at once; writes vanish.
class RejectConn final : public ostrel::testing::InertConn, public constant::Connection {
 public:
  // The chain starts with the outbound's own name, as with the other connections here, so that a
  // refused connection can still be listed and logged under it.
  explicit RejectConn(std::string name) { chain_.Names = {std::move(name)}; }
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, errors::EOF_()}; }
  // Reports the full length as written. The sender thus sees success and learns of the refusal
  // from the end of stream on its read side.
  Task<IoResult> Write(std::span<const std::byte> p) override { co_return IoResult{p.size(), {}}; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  constant::Chain chain_;
};

// An outbound packet connection over a real UDP socket.
class ChainPacketConn final : public net::PacketConn, public constant::PacketConnection {
 public:
  // Shares ownership of the socket, so the socket lives at least as long as this wrapper. The
  // chain starts with the one outbound name.
  ChainPacketConn(std::shared_ptr<net::UdpConn> c, std::string name) : c_(std::move(c)) { chain_.Names = {name}; }
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override { return c_->ReadFrom(p); }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    // Counts calls, not deliveries: it goes up before the send, so a failed send is included.
    ++writes;
    return c_->WriteTo(p, to);
  }
  void Close() override { c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  net::NetObject* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  Task<Error> ResolveUDP(ContextPtr, MetadataPtr m) override {
    if (m->Host == "echo.test") {
      m->DstIP = boost::asio::ip::make_address("127.0.0.1");
      co_return Error();
    }
    co_return Error::New("no such host");
  }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return {}; }
  // A fixed text that tests can look for in the metadata's RemoteDst after a tracker has wrapped
  // this connection.
  std::string RemoteDestination() const override { return "udp-remote"; }

  std::atomic<int> writes{0};

 private:
  std::shared_ptr<net::UdpConn> c_;
  constant::Chain chain_;
};

// --- outbounds ---------------------------------------------------------------------

class FakeProxy : public ostrel::testing::UntestedProxy {
 public:
  // Base of the outbounds below. By itself it cannot dial; with next set it acts as a group that
  // dials through that member.
  FakeProxy(std::string name, constant::AdapterType type) : name_(std::move(name)), type_(type) {}

  std::string Addr() const override { return ""; }
  Error Close() override { return {}; }
  // A group dials through its current member and adds its own name.
  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr m) override {
    if (!next) co_return constant::DialResult{nullptr, Error::New("not dialable")};
    constant::DialResult r = co_await next->DialContext(ctx, m);
    // The member's connection already carries the member's name, so the group's name lands after
    // it. Nested groups repeat this at each level, from the innermost outward.
    if (auto* c = net::FindCapability<constant::Connection>(r.value().get())) c->AppendToChains(*this);
    co_return r;
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  // Refuses even when next is set: only the dial for streams is passed on to a group's member.
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr, MetadataPtr) override {
    co_return constant::ListenPacketResult{nullptr, Error::New("no udp")};
  }
  errors::Result<std::string> AsJSON() const override { return {}; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  // Null for a plain outbound and the current member for a group, which lets a caller step down
  // until it gets null.
  constant::ProxyPtr Unwrap(const Metadata&, bool) override { return next; }

  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }

  // Only what SupportUDP() reports; it does not by itself make ListenPacketContext succeed.
  bool udp = true;
  constant::ProxyPtr next;  // a group's current member

 protected:
  std::string name_;
  constant::AdapterType type_;
};

// Takes the metadata pointer and the chain by value, because the coroutine still uses them after
// it has been suspended in the dial.
inline Task<constant::DialResult> DialLoopback(MetadataPtr m, std::vector<std::string> chain, bool handshake) {
  // Host is ignored here. Metadata that carries only a name fails before a socket is opened, so a
  // successful dial shows that the tunnel had filled in an address.
  if (!m->DstIP) co_return constant::DialResult{nullptr, Error::New("couldn't find ip")};
  auto r = co_await net::DialTcp(boost::asio::ip::tcp::endpoint(*m->DstIP, m->DstPort));
  if (r.err()) co_return constant::DialResult{nullptr, r.err()};
  if (handshake) co_return constant::DialResult{std::make_shared<HandshakeConn>(r.value(), chain, "remote"), {}};
  co_return constant::DialResult{std::make_shared<ChainConn>(r.value(), chain, "remote"), {}};
}

// Dials the destination address on loopback (a name stays unresolved and
// fails), optionally as an outbound with an early handshake.
class LoopbackProxy final : public FakeProxy {
 public:
  // With the default type it passes for a direct outbound; give another type to have the same
  // loopback dial reported as that of a proxy.
  LoopbackProxy(std::string name, constant::AdapterType type = constant::AdapterType::Direct)
      : FakeProxy(std::move(name), type) {}

  Task<constant::DialResult> DialContext(ContextPtr, MetadataPtr m) override {
    // Counted on entry, so attempts that later fail, or are still waiting in dialDelay, are
    // included.
    ++dials;
    // A copy, so later changes to the connection's metadata do not alter what the test sees. The
    // field is unguarded and overwritten by the next dial: read it once the dial is over.
    dialed = *m;
    // Records which executor the dial coroutine runs on, so that a test can compare it with the
    // connection's own.
    dialExecutor = co_await asio::this_coro::executor;
    if (dialDelay.count() > 0) {
      // The timer suspends this coroutine only, leaving the thread free for others, so a slow dial
      // can overlap with other work.
      Timer slow(dialExecutor, dialDelay);
      co_await slow.async_wait(boost::asio::use_awaitable);
    }
    std::vector<std::string> chain{name_};
    constant::DialResult r = co_await DialLoopback(m, chain, handshake);
    // The cast gives null for a failed dial or a plain ChainConn, and the previous value then
    // stays.
    if (auto* h = dynamic_cast<HandshakeConn*>(r.value().get())) lastHandshake.store(h);
    co_return r;
  }
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr, MetadataPtr m) override {
    ++listens;
    dialed = *m;
    Executor ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, so tests can run side by side.
    auto [u, err] = net::ListenUdp(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    if (err) co_return constant::ListenPacketResult{nullptr, err};
    auto pc = std::make_shared<ChainPacketConn>(u, name_);
    // Held by shared pointer: the packet connection object stays readable, its writes count for
    // instance, after the tunnel has let go of it.
    lastPacketConn = pc;
    co_return constant::ListenPacketResult{pc, {}};
  }

  bool handshake = false;
  std::chrono::milliseconds dialDelay{0};
  std::atomic<int> dials{0};
  std::atomic<int> listens{0};
  Metadata dialed;
  Executor dialExecutor;
  // A bare pointer that keeps nothing alive; use it only while the connection is known to be open
  // and owned elsewhere.
  std::atomic<HandshakeConn*> lastHandshake{nullptr};
  std::shared_ptr<ChainPacketConn> lastPacketConn;
};

class RejectProxy final : public FakeProxy {
 public:
  RejectProxy() : FakeProxy("REJECT", constant::AdapterType::Reject) {}
  // The dial itself succeeds. The refusal shows only when the returned connection is read and
  // gives end of stream at once.
  Task<constant::DialResult> DialContext(ContextPtr, MetadataPtr) override {
    ++dials;
    co_return constant::DialResult{std::make_shared<RejectConn>("REJECT"), {}};
  }
  std::atomic<int> dials{0};
};

// Fails every dial with the given error.
class FailingProxy final : public FakeProxy {
 public:
  FailingProxy(std::string name, Error err) : FakeProxy(std::move(name), constant::AdapterType::Socks5), err_(err) {}
  Task<constant::DialResult> DialContext(ContextPtr, MetadataPtr) override {
    ++dials;
    co_return constant::DialResult{nullptr, err_};
  }
  Task<constant::ListenPacketResult> ListenPacketContext(ContextPtr, MetadataPtr) override {
    // Shares the counter with stream dials, so one failed dial and one failed listen together read
    // as 2.
    ++dials;
    co_return constant::ListenPacketResult{nullptr, err_};
  }
  std::atomic<int> dials{0};

 private:
  Error err_;
};

// --- loopback peers ------------------------------------------------------------------

inline Task<void> EchoConn(net::ConnPtr c) {
  std::byte b[4096];
  for (;;) {
    IoResult r = co_await c->Read(b);
    // The bytes are sent back before the error is looked at, because one read can return both.
    // Five bytes arriving with the end of stream are echoed and only then does the loop end.
    if (r.value()) co_await c->Write(std::span(b, r.value()));
    if (r.err()) break;
  }
  c->Close();
}

inline Task<void> EchoAccept(net::ListenerPtr ln) {
  for (;;) {
    net::AcceptResult a = co_await ln->Accept();
    // Closing the listener makes the pending accept fail, which is how this loop ends.
    if (a.err()) co_return;
    // Each connection gets a coroutine of its own, so a slow client does not hold back the next
    // accept.
    rt::Spawn(a.value()->GetExecutor(), EchoConn(a.value()), "test echo");
  }
}

// A TCP echo server on 127.0.0.1.
class EchoServer {
 public:
  EchoServer() {
    auto [ln, err] = net::ListenTcp(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(err) << err.Text();
    ln_ = ln;
    rt::Spawn(rt::NewStrand(), EchoAccept(ln_), "test echo accept");
  }
  // Stops new connections only. Echoes already running hold their own connection and go on until
  // their peer ends them.
  ~EchoServer() { ln_->Close(); }
  std::uint16_t Port() const { return ln_->LocalAddr().Port(); }

 private:
  net::ListenerPtr ln_;
};

inline Task<void> EchoDatagrams(std::shared_ptr<net::UdpConn> c) {
  std::byte b[2048];
  for (;;) {
    net::PacketReadResult r = co_await c->ReadFrom(b);
    if (r.err) co_return;
    // The reply is a local, so it lives in the coroutine's frame until the send below has
    // finished. A datagram "ping" comes back as the 9 bytes "echo:ping".
    std::string reply = "echo:" + std::string(reinterpret_cast<const char*>(b), r.n);
    co_await c->WriteTo(std::span(reinterpret_cast<const std::byte*>(reply.data()), reply.size()), r.addr);
  }
}

// A UDP server on 127.0.0.1 that answers "echo:" and the datagram.
class UdpEchoServer {
 public:
  UdpEchoServer() {
    auto [c, err] = net::ListenUdp(rt::NewStrand(),
                                   boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_FALSE(err) << err.Text();
    c_ = c;
    // Runs on the socket's own strand. The coroutine has its own share of the socket, so the
    // object is still valid when the destructor's Close ends the pending read.
    rt::Spawn(c_->GetExecutor(), EchoDatagrams(c_), "test udp echo");
  }
  ~UdpEchoServer() { c_->Close(); }
  std::uint16_t Port() const { return c_->LocalAddr().Port(); }

 private:
  std::shared_ptr<net::UdpConn> c_;
};

// Waits until no tracked connection is left: trackers call into their
// manager when they close, so a test's manager must outlive them.
inline bool WaitIdle(const statistic::Manager& m, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  auto end = Clock::now() + wait;
  while (!m.Snapshot().Connections.empty()) {
    // The deadline is looked at only after a snapshot that was not empty, so even a zero wait gets
    // one real check.
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// --- log recorder --------------------------------------------------------------------

using LogRecorder = log::testing::Recorder;

}  // namespace ostrel::tunnel::testing
