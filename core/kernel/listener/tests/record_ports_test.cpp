// The classic Shadowsocks, VMess and TUIC inbounds of the port manager:
// started from their settings, carrying our own outbounds, kept while the
// record stays the same, replaced on change and closed when empty or
// unreadable.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

// The two identities serve as secretA and secretB for the kinds that authenticate by UUID; they
// must differ, or the change of secret would not change the record.
constexpr const char* kUUID1 = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kUUID2 = "6f0c0d34-6c44-4a7e-9a89-1a2b3c4d5e6f";

// The kernel log's payloads, read in a thread of their own; a marker line
// tells when every earlier event has arrived.
class LogTail {
 public:
  // The subscription is taken in the constructor, so only lines logged after a LogTail exists are
  // counted; a test creates it before the first start it wants to see.
  LogTail() : sub_(log::Subscribe()), reader_([this] { Run(); }) {}
  ~LogTail() {
    // Unsubscribing comes first because it is what lets Receive come back empty and Run return;
    // joining before it would wait on a reader that is still blocked.
    log::UnSubscribe(sub_);
    reader_.join();
  }
  // How many lines logged so far hold text.
  int Count(const std::string& text) {
    // The number makes each marker unique, so a marker from an earlier call cannot satisfy this
    // wait.
    std::string marker = "record-ports-marker-" + std::to_string(++markers_);
    log::Infoln("%s", marker);
    std::unique_lock lk(mu_);
    // The lock is released while waiting, so the reader can go on appending. After ten seconds the
    // wait gives up and the count is made over whatever has arrived, which then shows up as a
    // wrong number instead of a hang.
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !lines_.empty() && lines_.back() == marker; });
    int n = 0;
    // Lines are never removed, so the result covers the whole life of the LogTail: two starts of a
    // one-line kind give 2, not 1. A line counts once however often it holds the text.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  void Run() {
    // An empty result ends the loop and with it the thread.
    while (auto e = sub_.Receive()) {
      std::lock_guard lk(mu_);
      lines_.push_back(e->Payload);
      cv_.notify_all();
    }
  }
  log::Subscription sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int markers_ = 0;
  // Declared last because members are built in declaration order: the thread runs at once and uses
  // the subscription, mutex, condition variable and lines, which must all exist by then.
  std::thread reader_;
};

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// An enabled record with a single user whose password matches the "pw" in the tuic client entry.
// No certificate is set, which is why that client skips verification.
config::TuicServer TuicRecord(int port, const std::string& uuid) {
  config::TuicServer r;
  r.Enable = true;
  r.Listen = Loopback(port);
  r.Users = {{uuid, "pw"}};
  return r;
}

// One classic kind: how to set it from (port, secret), the setting that
// does not read, the record it reports, the client of the same secret, and
// the lines one start logs.
struct Kind {
  // line is the start message up to the port, so appending a port gives the exact text to count;
  // inName is what the tunnel must see as the connection's InName.
  std::string name, line, inName;
  std::function<Error(int port, const std::string& secret)> apply;
  // Both must leave the kind closed: unreadable through a setting that is refused or disabled, off
  // through the empty one.
  std::function<void()> unreadable, off;
  // Gives the running record as text and "" when nothing runs, so the tests can compare all kinds
  // alike.
  std::function<std::string()> reported;
  std::function<std::string(int port, const std::string& secret)> client;
  std::string secretA, secretB;
  int linesPerStart = 1;  // one per socket it listens on
  std::string key;        // the setting's key, which names its failures
};

// The closures hold the tunnel by value but the manager by reference, so the manager has to
// outlive the returned list.
std::vector<Kind> Kinds(PortManager& manager, constant::TunnelPtr tunnel) {
  auto ssText = [](int port, const std::string& pw) { return "ss://aes-128-gcm:" + pw + "@" + Loopback(port); };
  auto vmessText = [](int port, const std::string& uuid) { return "vmess://alice:" + uuid + "@" + Loopback(port); };
  return {
      {"shadowsocks", "ShadowSocks proxy listening at: 127.0.0.1:", "DEFAULT-SHADOWSOCKS",
       [=, &manager](int port, const std::string& pw) { return manager.ReCreateShadowSocks(ssText(port, pw), tunnel); },
       [=, &manager] { (void)manager.ReCreateShadowSocks("ss://aes-128-gcm:a@127.0.0.1:1\n", tunnel); },
       [=, &manager] { (void)manager.ReCreateShadowSocks("", tunnel); }, [&manager] { return manager.GetPorts().ShadowSocksConfig; },
       [](int port, const std::string& pw) {
         return "{name: c, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                ", cipher: aes-128-gcm, password: " + pw + ", udp: true}";
       },
       "first-password", "second-password", 2, "ss-config"},
      {"vmess", "Vmess proxy listening at: 127.0.0.1:", "DEFAULT-VMESS",
       [=, &manager](int port, const std::string& uuid) { return manager.ReCreateVmess(vmessText(port, uuid), tunnel); },
       [=, &manager] { (void)manager.ReCreateVmess("vmess://alice:" + std::string(kUUID1) + "@127.0.0.1:1\x7f", tunnel); },
       [=, &manager] { (void)manager.ReCreateVmess("", tunnel); }, [&manager] { return manager.GetPorts().VmessConfig; },
       [](int port, const std::string& uuid) {
         return "{name: c, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + uuid +
                ", alterId: 0, cipher: auto}";
       },
       kUUID1, kUUID2, 1, "vmess-config"},
      {"tuic", "Tuic proxy listening at: 127.0.0.1:", "DEFAULT-TUIC",
       [=, &manager](int port, const std::string& uuid) { return manager.ReCreateTuic(TuicRecord(port, uuid), tunnel); },
       [=, &manager] {
         // This setting is a struct and not a text that could fail to parse, so the disabled
         // record takes that part: complete in everything but Enable.
         auto r = TuicRecord(FreePort(), kUUID1);
         r.Enable = false;
         (void)manager.ReCreateTuic(r, tunnel);
       },
       [=, &manager] { (void)manager.ReCreateTuic(ZeroTuicServer(), tunnel); },
       [&manager] {
         // The record is a struct even when nothing runs, so a disabled one is mapped to the empty
         // string that the other two kinds report by themselves.
         auto r = manager.GetTuicConf();
         return r.Enable ? structure::AsJSON(r).dump() : std::string();
       },
       [](int port, const std::string& uuid) {
         return "{name: c, type: tuic, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + uuid +
                ", password: pw, skip-cert-verify: true, request-timeout: 2000}";
       },
       kUUID1, kUUID2, 1, "tuic-server"},
  };
}

// Whether a page of the origin comes back through the outbound.
bool Carries(const std::string& yaml, const testing::HttpServer& origin) {
  // A client entry that does not parse fails the test here, even where the caller expects false;
  // otherwise a typo in the entry would pass for a refused connection.
  auto [p, err] = adapter::ParseProxy(testing::Yaml(yaml));
  EXPECT_FALSE(err) << err.Text();
  if (err) return false;
  auto got = RunTask(testing::DialAndFetch(p, Loopback(origin.Port())));
  // An answer without the origin's "hello" is a failure too, so a connection that opens and then
  // carries nothing is not counted as carried.
  return !got.err() && got.value().find("hello") != std::string::npos;
}

TEST(RecordPorts, StartKeepReplaceAndClose) {
  PortManager manager;
  OpenAccess();
  manager.SetAllowLan(false);
  auto tunnel = std::make_shared<DirectTunnel>();
  testing::HttpServer origin;
  LogTail logs;
  for (const Kind& k : Kinds(manager, tunnel)) {
    SCOPED_TRACE(k.name);
    int port = FreePort();
    std::string at = k.line + std::to_string(port);
    (void)k.apply(port, k.secretA);
    // Counts are cumulative per port text, so the checks below grow by one start each time: for
    // shadowsocks 2 here, still 2 after the repeat, then 4 and 6.
    ASSERT_EQ(logs.Count(at), k.linesPerStart);
    std::string first = k.reported();
    EXPECT_NE(first.find(Loopback(port)), std::string::npos) << first;
    // Taken before the fetch, so the growth proves that this fetch went through the tunnel; the
    // ASSERT also guarantees that Seen() has a last element to read.
    std::size_t seen = tunnel->Count();
    EXPECT_TRUE(Carries(k.client(port, k.secretA), origin));
    ASSERT_GT(tunnel->Count(), seen);
    EXPECT_EQ(tunnel->Seen().back().InName, k.inName);

    // The same setting again: the running inbound stays, nothing is logged.
    (void)k.apply(port, k.secretA);
    EXPECT_EQ(logs.Count(at), k.linesPerStart);
    EXPECT_EQ(k.reported(), first);
    EXPECT_TRUE(Carries(k.client(port, k.secretA), origin));

    // Another secret: replaced, and only the new secret is let in.
    (void)k.apply(port, k.secretB);
    EXPECT_EQ(logs.Count(at), 2 * k.linesPerStart);
    EXPECT_NE(k.reported(), first);
    EXPECT_TRUE(Carries(k.client(port, k.secretB), origin));
    // Read again after the successful fetch with the new secret. The old secret must fail without
    // adding to it, which shows the refusal happens before anything is handed to the tunnel.
    seen = tunnel->Count();
    EXPECT_FALSE(Carries(k.client(port, k.secretA), origin));
    EXPECT_EQ(tunnel->Count(), seen);

    // A setting that does not read is a disabled one: closed, nothing logged.
    int errors = logs.Count("server error");
    k.unreadable();
    EXPECT_EQ(k.reported(), "");
    // The client uses secretB because that inbound was the last one running; with secretA a
    // failure would prove nothing about closing.
    EXPECT_FALSE(Carries(k.client(port, k.secretB), origin));
    EXPECT_EQ(logs.Count("server error"), errors);

    // Started again, then an empty setting closes it.
    (void)k.apply(port, k.secretA);
    // A third start on the same port with the first secret shows that closing released the port
    // and that the earlier record does not suppress a new start.
    EXPECT_EQ(logs.Count(at), 3 * k.linesPerStart);
    k.off();
    EXPECT_EQ(k.reported(), "");
    EXPECT_FALSE(Carries(k.client(port, k.secretA), origin));
  }
}

// A record moved to a port that cannot open is answered with its key and
// the system's error; the inbound running before keeps serving.
TEST(RecordPorts, ATakenPortKeepsTheRunningInbound) {
  PortManager manager;
  OpenAccess();
  manager.SetAllowLan(false);
  auto tunnel = std::make_shared<DirectTunnel>();
  testing::HttpServer origin;
  for (const Kind& k : Kinds(manager, tunnel)) {
    SCOPED_TRACE(k.name);
    const int port = FreePort(), taken = FreePort();
    // Occupies the port for the rest of the iteration, so the later move to it has to fail at
    // bind.
    HeldPort other(taken);
    ASSERT_TRUE(other.held());
    // The returned error must be empty: the test needs a running inbound before it tries to move
    // it.
    ASSERT_FALSE(k.apply(port, k.secretA));
    const std::string running = k.reported();
    // Port and secret both differ from the running record, so this cannot be taken for an
    // unchanged setting and a real start is attempted.
    const std::string failure = k.apply(taken, k.secretB).Text();
    // rfind with position 0 only matches at the start, so the text has to begin with the key, for
    // example "ss-config: listen ".
    EXPECT_EQ(failure.rfind(k.key + ": listen ", 0), 0u) << failure;
    EXPECT_NE(failure.find("127.0.0.1:" + std::to_string(taken) + ": bind: address already in use"), std::string::npos)
        << failure;
    // The report follows what runs, not what was last asked for, so it still shows the first port
    // and secret.
    EXPECT_EQ(k.reported(), running);
    EXPECT_TRUE(Carries(k.client(port, k.secretA), origin));
    // All kinds share one manager, so each is closed before the next is started.
    k.off();
  }
}

TEST(RecordPorts, StopListenerClosesThemAndPortsReportNothing) {
  PortManager manager;
  OpenAccess();
  manager.SetAllowLan(false);
  auto tunnel = std::make_shared<DirectTunnel>();
  testing::HttpServer origin;
  // Kept in a variable because the list is walked twice, and ports[i] must belong to kinds[i] in
  // the second walk.
  auto kinds = Kinds(manager, tunnel);
  std::vector<int> ports;
  for (const Kind& k : kinds) {
    ports.push_back(FreePort());
    (void)k.apply(ports.back(), k.secretA);
    EXPECT_NE(k.reported(), "") << k.name;
  }
  // All kinds are running at this point, so this single call has to close every one of them.
  manager.StopListener();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i].reported(), "") << kinds[i].name;
    EXPECT_FALSE(Carries(kinds[i].client(ports[i], kinds[i].secretA), origin)) << kinds[i].name;
  }
  // The comparison is on the exact text, including key order. TUIC has no key in it, so its
  // closing is covered by reported() in the loop above.
  EXPECT_EQ(manager.GetPorts().AsJSON().dump(),
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,"ss-config":"","vmess-config":""})");
}

// The records the classic settings turn into, as the control interface
// reports them.
TEST(RecordPorts, RecordsFromTheirSettings) {
  PortManager manager;
  auto tunnel = std::make_shared<DirectTunnel>();
  int ssPort = FreePort(), vmessPort = FreePort();
  (void)manager.ReCreateShadowSocks("ss://chacha20-ietf-poly1305:pa ss@" + Loopback(ssPort) + "#name", tunnel);
  // The password keeps its space and the "#name" part does not appear anywhere in the record.
  // Groups the setting does not mention are written out in full with zero values, and the text is
  // compared exactly, so a new or reordered field needs a change here.
  EXPECT_EQ(manager.GetPorts().ShadowSocksConfig,
            R"({"Enable":true,"Listen":")" + Loopback(ssPort) +
                R"(","Password":"pa ss","Cipher":"chacha20-ietf-poly1305","Users":[],"Udp":true,)"
                R"("shadow-tls":{"Enable":false,"Version":0,"Password":"","Users":[],"Handshake":{"Dest":"","Proxy":""},)"
                R"("HandshakeForServerName":{},"StrictMode":false,"WildcardSNI":""},"kcp-tun":{"enable":false,"key":"","crypt":"","mode":"","conn":0,)"
                R"("autoexpire":0,"scavengettl":0,"mtu":0,"ratelimit":0,"sndwnd":0,"rcvwnd":0,"datashard":0,)"
                R"("parityshard":0,"dscp":0,"nocomp":false,"acknodelay":false,"nodelay":0,"interval":0,"resend":0,)"
                R"("nc":0,"sockbuf":0,"smuxver":0,"smuxbuf":0,"framesize":0,"streambuf":0,"keepalive":0},)"
                R"("simple-obfs":{"Enable":false,"Mode":""}})");
  (void)manager.ReCreateVmess("vmess://bob:" + std::string(kUUID2) + "@" + Loopback(vmessPort), tunnel);
  // Parsed instead of compared as text, so only the address and the users are pinned down.
  auto vm = nlohmann::json::parse(manager.GetPorts().VmessConfig);
  EXPECT_EQ(vm["Listen"], Loopback(vmessPort));
  // The parsed object dumps its keys in sorted order, so AlterID, UUID, Username says nothing
  // about the order in the original record.
  EXPECT_EQ(vm["Users"].dump(), R"([{"AlterID":1,"UUID":")" + std::string(kUUID2) + R"(","Username":"bob"}])");
  (void)manager.ReCreateShadowSocks("", tunnel);
  (void)manager.ReCreateVmess("", tunnel);
}

TEST(RecordPorts, TuicFailureAndTheLastRecord) {
  PortManager manager;
  auto tunnel = std::make_shared<DirectTunnel>();
  LogTail logs;
  auto bad = TuicRecord(FreePort(), kUUID1);
  // Neither file exists, so the start fails on the key pair although address and user are fine.
  bad.Certificate = "/nonexistent/tuic.crt";
  bad.PrivateKey = "/nonexistent/tuic.key";
  (void)manager.ReCreateTuic(bad, tunnel);
  EXPECT_EQ(logs.Count("Start Tuic server error: "), 1);
  EXPECT_FALSE(manager.GetTuicConf().Enable);  // nothing runs, whatever was asked
  // LastTuicConf keeps the record that was asked for even though it failed, while GetTuicConf
  // tells what runs.
  EXPECT_EQ(structure::AsJSON(manager.LastTuicConf()).dump(), structure::AsJSON(bad).dump());

  // A mux option that does not read is a start failure too.
  auto mux = TuicRecord(FreePort(), kUUID1);
  // padding gets a list here, where the good record further down gives it true.
  mux.MuxOption = testing::Yaml("{padding: [1]}");
  (void)manager.ReCreateTuic(mux, tunnel);
  EXPECT_EQ(logs.Count("Start Tuic server error: "), 2);
  EXPECT_FALSE(manager.GetTuicConf().Enable);

  // Starting after two failures shows that a failed record does not block the next one.
  auto good = TuicRecord(FreePort(), kUUID1);
  good.MuxOption = testing::Yaml("{padding: true}");
  (void)manager.ReCreateTuic(good, tunnel);
  EXPECT_TRUE(manager.GetTuicConf().Enable);
  EXPECT_EQ(manager.GetTuicConf().Listen, good.Listen);
  (void)manager.ReCreateTuic(ZeroTuicServer(), tunnel);
  EXPECT_FALSE(manager.GetTuicConf().Enable);
  // Closing is also a request, so the last record becomes the disabled one and both views agree
  // again.
  EXPECT_FALSE(manager.LastTuicConf().Enable);
}

}  // namespace
}  // namespace ostrel::listener
