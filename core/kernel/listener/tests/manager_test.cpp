// The port manager, the named-listener factory and patching, and tunnels.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/kernel/common/structure/yaml.hpp"
#include "core/kernel/listener/listener.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

// A parse error is recorded as a non-fatal failure with the text attached, so the caller still
// gets a value and the test runs on.
structure::Value Yaml(const std::string& text) {
  auto [v, e] = structure::ParseYAML(text);
  EXPECT_FALSE(e) << text;
  return v;
}

TEST(Manager, Addresses) {
  // With the flag false the wildcard host narrows to loopback. With it true, "*" becomes an empty
  // host, giving ":7890", and a concrete address is kept as it stands.
  EXPECT_EQ(genAddr("0.0.0.0", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(genAddr("*", 7890, true), ":7890");
  EXPECT_EQ(genAddr("192.168.1.2", 7890, true), "192.168.1.2:7890");
  EXPECT_TRUE(portIsZero("127.0.0.1:0"));
  // Text without a readable port counts as zero, the same answer as an explicit port 0, while -1
  // is a port other than zero.
  EXPECT_TRUE(portIsZero("garbage"));
  EXPECT_FALSE(portIsZero("127.0.0.1:-1"));
}

// Takes one manager through opening, repeating, stopping and failing on the HTTP port, then
// through a changed setting on the SOCKS port. GetPorts is read after the steps because it tells
// what is running, which can differ from what was asked for.
TEST(Manager, ReCreateKeepsStopsAndReports) {
  PortManager manager;
  OpenAccess();
  manager.SetAllowLan(false);
  auto tunnel = std::make_shared<DirectTunnel>();
  int port = FreePort();
  (void)manager.ReCreateHTTP(port, tunnel);
  EXPECT_EQ(manager.GetPorts().Port, port);
  RawClient kept(static_cast<std::uint16_t>(port));
  (void)manager.ReCreateHTTP(port, tunnel);  // unchanged: the same listener keeps running
  EXPECT_EQ(manager.GetPorts().Port, port);
  (void)manager.ReCreateHTTP(0, tunnel);
  // Port 0 means off: the running listener is closed, so a new connection to the old port has to
  // fail as well as the reported number going to 0.
  EXPECT_EQ(manager.GetPorts().Port, 0);
  EXPECT_FALSE(RawClient(static_cast<std::uint16_t>(port)).Connected());
  (void)manager.ReCreateHTTP(70000, tunnel);  // not zero: tried and logged
  // Nothing was running before the attempt with 70000, so the report stays at 0 and does not
  // repeat the number that was asked for.
  EXPECT_EQ(manager.GetPorts().Port, 0);

  // A changed allow-lan restarts on the same port at once.
  int sp = FreePort();
  (void)manager.ReCreateSocks(sp, tunnel);
  EXPECT_EQ(manager.GetPorts().SocksPort, sp);
  // The setting takes effect on the port through the ReCreateSocks call that follows. The port
  // number is the same but the listen address is not, so this must not be treated as the unchanged
  // case.
  manager.SetAllowLan(true);
  (void)manager.ReCreateSocks(sp, tunnel);
  EXPECT_EQ(manager.GetPorts().SocksPort, sp);
  manager.SetAllowLan(false);
  manager.StopListener();
  Ports p = manager.GetPorts();
  // Port numbers are not negative, so a sum of zero means that all three are zero.
  EXPECT_EQ(p.SocksPort + p.Port + p.MixedPort, 0);
  // The comparison is on the exact text, so key order counts. The order here is not alphabetical,
  // which is how a plain nlohmann::json object would print its keys, so AsJSON has to keep the
  // order of insertion.
  EXPECT_EQ(p.AsJSON().dump(),
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,"ss-config":"","vmess-config":""})");
}

// A port that cannot open is answered with its key, its port and the
// system's error, and the listener running before it keeps serving.
TEST(Manager, ReCreateOnATakenPortKeepsTheRunningListener) {
  PortManager manager;
  OpenAccess();
  manager.SetAllowLan(false);
  auto tunnel = std::make_shared<DirectTunnel>();
  // One row for each kind of port. The key serves both as the trace label and as the start of the
  // expected error, and the two functions hide which ReCreate method and which Ports field belong
  // to it.
  struct Case {
    std::string key;
    std::function<Error(int)> recreate;
    std::function<int()> running;
  };
  const Case cases[] = {
      {"port", [&](int p) { return manager.ReCreateHTTP(p, tunnel); }, [&] { return manager.GetPorts().Port; }},
      {"socks-port", [&](int p) { return manager.ReCreateSocks(p, tunnel); }, [&] { return manager.GetPorts().SocksPort; }},
      {"mixed-port", [&](int p) { return manager.ReCreateMixed(p, tunnel); }, [&] { return manager.GetPorts().MixedPort; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const int working = FreePort(), taken = FreePort();
    // Holds the port for the rest of this round, so that the attempt to move there meets an
    // address in use.
    HeldPort other(taken);
    ASSERT_TRUE(other.held());
    EXPECT_FALSE(c.recreate(working));
    const std::string t = std::to_string(taken);
    EXPECT_EQ(c.recreate(taken).Text(), c.key + " " + t + ": listen tcp 127.0.0.1:" + t + ": bind: address already in use");
    EXPECT_EQ(c.running(), working);
    // The reported number alone would not show that the old socket still accepts, so a real
    // connection is made too.
    EXPECT_TRUE(RawClient(static_cast<std::uint16_t>(working)).Connected());
    EXPECT_FALSE(c.recreate(working)) << "the kept listener is the configured one again";
    // On its own port the running listener is what stands in the way: it
    // makes room for the new one.
    manager.SetAllowLan(true);
    EXPECT_FALSE(c.recreate(working));
    EXPECT_EQ(c.running(), working);
    manager.SetAllowLan(false);
    EXPECT_FALSE(c.recreate(0));
    EXPECT_EQ(c.running(), 0);
  }
}

// Two managers share nothing: settings, ports, named listeners and their
// closing are each one's own, and a manager going away closes only its own.
TEST(Manager, TwoManagersAreIndependent) {
  OpenAccess();
  auto tunnel = std::make_shared<DirectTunnel>();
  PortManager first;
  // Held by pointer so that it can be destroyed in the middle of the test while the first manager
  // lives on.
  auto second = std::make_unique<PortManager>();
  first.SetAllowLan(true);
  first.SetBindAddress("127.0.0.1");
  EXPECT_FALSE(second->AllowLan());
  EXPECT_EQ(second->BindAddress(), "*");

  const int firstPort = FreePort(), secondPort = FreePort();
  ASSERT_FALSE(first.ReCreateMixed(firstPort, tunnel));
  ASSERT_FALSE(second->ReCreateMixed(secondPort, tunnel));
  EXPECT_EQ(first.GetPorts().MixedPort, firstPort);
  EXPECT_EQ(second->GetPorts().MixedPort, secondPort);

  // The second manager gets a named listener besides its mixed port, so its destruction later has
  // two kinds of listener to close.
  const int namedPort = FreePort();
  auto [named, err] =
      ParseListener(Yaml("{name: h, type: http, listen: 127.0.0.1, port: " + std::to_string(namedPort) + "}"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(second->PatchInboundListeners({{"h", named}}, tunnel, true));
  EXPECT_TRUE(first.GetInboundListeners().empty());

  first.StopListener();
  EXPECT_EQ(first.GetPorts().MixedPort, 0);
  EXPECT_FALSE(RawClient(static_cast<std::uint16_t>(firstPort)).Connected());
  EXPECT_EQ(second->GetPorts().MixedPort, secondPort);
  EXPECT_TRUE(RawClient(static_cast<std::uint16_t>(secondPort)).Connected());

  // The first manager is opened again on its old port, so that there is a running listener which
  // the destruction of the second must leave alone.
  ASSERT_FALSE(first.ReCreateMixed(firstPort, tunnel));
  // No StopListener call comes first: destruction itself has to close both ports. The test still
  // holds the named listener, so that port must go dead through a close, not merely because the
  // object is released.
  second.reset();
  EXPECT_FALSE(RawClient(static_cast<std::uint16_t>(secondPort)).Connected());
  EXPECT_FALSE(RawClient(static_cast<std::uint16_t>(namedPort)).Connected());
  EXPECT_TRUE(RawClient(static_cast<std::uint16_t>(firstPort)).Connected());
}

TEST(Factory, TypeTable) {
  // The types that parse from the one common mapping used at the end of this test. The other types
  // in the full list are checked by the setting they lack.
  const std::vector<std::string> built = {"http",  "socks", "mixed",       "redir", "tproxy",
                                          "tunnel", "tun",   "shadowsocks", "anytls"};
  const std::vector<std::string> all = {"http",   "socks",  "mixed", "redir",       "tproxy", "tunnel",
                                        "tun",    "vmess",  "hysteria2", "vless",   "shadowsocks", "trojan",
                                        "trusttunnel", "anytls", "sudoku", "mieru", "snell", "hysteria2-realm",
                                        "tuic"};
  // Vectors compare element by element, so a new type must be added to the expected list at the
  // same position as in the table.
  EXPECT_EQ(ListenerTypes(), all);
  // Built, and each needs its users.
  EXPECT_EQ(ParseListener(Yaml("{name: a, type: hysteria2}")).err().Text(),
            "'' has unset fields: certificate, private-key");
  EXPECT_EQ(ParseListener(Yaml("{name: a, type: hysteria2-realm}")).err().Text(), "'' has unset fields: token");
  for (const char* t : {"trojan", "vmess", "vless"})
    EXPECT_EQ(ParseListener(Yaml("{name: a, type: " + std::string(t) + "}")).err().Text(), "'' has unset fields: users");
  EXPECT_EQ(ParseListener(Yaml("{name: a, type: sudoku}")).err().Text(), "'' has unset fields: key");
  EXPECT_EQ(ParseListener(Yaml("{name: a, type: mieru}")).err().Text(), "'' has unset fields: transport, users");
  EXPECT_EQ(ParseListener(Yaml("{name: a, type: snell}")).err().Text(), "'' has unset fields: psk");
  // With psk present the check for unset fields passes, so the version is what gets refused.
  EXPECT_EQ(ParseListener(Yaml("{name: a, type: snell, psk: k, version: 3}")).err().Text(),
            "snell inbound version 3 is not supported");
  // tuic and trusttunnel need their certificate and key keys.
  for (const char* t : {"tuic", "trusttunnel"})
    EXPECT_EQ(ParseListener(Yaml("{name: a, type: " + std::string(t) + "}")).err().Text(),
              "'' has unset fields: certificate, private-key");
  for (const auto& t : built) {
    // One mapping serves all these types: the tunnel needs network and target, and the others must
    // accept the extra keys without an error. Nothing listens here, so types such as tun and redir
    // need no system rights for this check.
    auto [l, err] = ParseListener(Yaml("{name: a, type: " + t + ", listen: 127.0.0.1, network: [tcp], target: '127.0.0.1:80'}"));
    EXPECT_FALSE(err) << t << ": " << err.Text();
  }
}

TEST(Factory, ParseListenerErrors) {
  EXPECT_EQ(ParseListener(Yaml("{name: a}")).err().Text(), "missing type");
  // Type names are case-sensitive: "HTTP" is unknown although "http" is built.
  EXPECT_EQ(ParseListener(Yaml("{name: a, type: HTTP}")).err().Text(), "unsupport proxy type: HTTP");
  EXPECT_TRUE(ParseListener(Yaml("{type: http}")).err());  // name is required
  // Fails for want of a target; the mapping in TypeTable has one and parses.
  EXPECT_TRUE(ParseListener(Yaml("{name: a, type: tunnel, network: [tcp]}")).err());
  // A port too wide for 16 bits is refused by name and value, not cut to 4464.
  EXPECT_EQ(ParseListener(Yaml("{name: a, type: socks, port: 70000}")).err().Text(),
            "listener a port 70000: invalid range: 70000");
  // The lower end is a valid port, but one bad end refuses the whole range, and the message quotes
  // the range in full.
  EXPECT_EQ(ParseListener(Yaml("{name: a, type: mixed, port: '7890-70000'}")).err().Text(),
            "listener a port 7890-70000: invalid range: 7890-70000");
  auto [l, err] = ParseListener(Yaml("{name: a, type: socks, port: 7890, listen: 127.0.0.1}"));
  ASSERT_FALSE(err) << err.Text();
  // RawAddress comes from the settings and is there before Listen. Address tells what is bound, so
  // it is empty before Listen, and Close on a listener that never started must leave it so.
  EXPECT_EQ(l->RawAddress(), "127.0.0.1:7890");
  EXPECT_EQ(l->Address(), "");
  l->Close();  // never listened
  EXPECT_EQ(l->Address(), "");
  auto [tls, terr] = ParseListener(Yaml("{name: t, type: http, certificate: c, private-key: k}"));
  ASSERT_FALSE(terr);
  // The certificate and key texts are accepted while parsing, and their failure comes out of
  // Listen. A caller cannot take a parsed listener as one that will start.
  EXPECT_TRUE(tls->Listen(std::make_shared<DirectTunnel>()));
}

TEST(Factory, VlessXhttpConfigReachesTheCarrier) {
  // The text ends inside the outer mapping. Each case appends its xhttp-config and the closing
  // braces.
  const std::string base = "{name: v, type: vless, listen: 127.0.0.1, port: 0, allow-insecure: true, "
                           "users: [{username: a, uuid: b831381d-6324-4d53-ad4f-8cda48b30811}], ";
  auto [bad, berr] = ParseListener(Yaml(base + "xhttp-config: {path: /x, mode: stream-two}}"));
  ASSERT_FALSE(berr) << berr.Text();
  // The bad mode passes ParseListener and is refused by Listen, which shows that the setting was
  // handed on to the carrier.
  EXPECT_EQ(bad->Listen(std::make_shared<DirectTunnel>()).Text(), "unsupported xhttp mode");
  auto [range, rerr] = ParseListener(Yaml(base + "xhttp-config: {path: /x, sc-max-each-post-bytes: '0'}}"));
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(range->Listen(std::make_shared<DirectTunnel>()).Text(),
            "invalid sc-max-each-post-bytes: must be greater than zero");
  auto [ok, oerr] = ParseListener(Yaml(base + "xhttp-config: {path: /x, mode: packet-up, x-padding-bytes: 10-20}}"));
  ASSERT_FALSE(oerr) << oerr.Text();
  // A valid mode and a padding range let the same base start, so the two errors above come from
  // their xhttp settings and not from the users or the missing certificate.
  EXPECT_FALSE(ok->Listen(std::make_shared<DirectTunnel>()));
  ok->Close();
}

TEST(Factory, TrojanShadowsocksOptionReachesTheServer) {
  const std::string base = "{name: t, type: trojan, listen: 127.0.0.1, port: 0, users: [{password: p}], ";
  auto [empty, eerr] = ParseListener(Yaml(base + "ss-option: {enabled: true}}"));
  ASSERT_FALSE(eerr) << eerr.Text();
  // The enabled layer without a password parses, and is refused when the listener starts.
  EXPECT_EQ(empty->Listen(std::make_shared<DirectTunnel>()).Text(), "empty password");
  // The layer stands in for TLS, which this listener has none of.
  auto [ok, oerr] = ParseListener(Yaml(base + "ss-option: {enabled: true, method: aes-256-gcm, password: s}}"));
  ASSERT_FALSE(oerr) << oerr.Text();
  EXPECT_FALSE(ok->Listen(std::make_shared<DirectTunnel>()));
  ok->Close();
  auto [plain, perr] = ParseListener(Yaml(base + "ss-option: {enabled: false, password: s}}"));
  ASSERT_FALSE(perr) << perr.Text();
  // The switch decides, not the password beside it: with enabled false the layer does not count,
  // and the listener is left with no certificate or other permitted substitute.
  EXPECT_EQ(plain->Listen(std::make_shared<DirectTunnel>()).Text(),
            "disallow using Trojan without both certificates/reality/ss/allow-insecure config");
}

// Patches one named listener with equal settings, changed settings, a port that is taken and an
// empty map, using pointer identity to tell a kept listener from a new one.
TEST(Factory, PatchKeepsEqualAndReplacesChanged) {
  PortManager manager;
  OpenAccess();
  auto tunnel = std::make_shared<DirectTunnel>();
  int port = FreePort();
  std::string base = "{name: h, type: http, listen: 127.0.0.1, port: " + std::to_string(port);
  // Builds a new object on each call. When the pointer in the manager stays the same after an
  // equal patch, it is the settings that were compared and not the objects.
  auto make = [&](const std::string& extra) { return ParseListener(Yaml(base + extra + "}")).value(); };
  (void)manager.PatchInboundListeners({{"h", make("")}}, tunnel, true);
  auto first = manager.GetInboundListeners().at("h");
  OriginServer origin;
  RawClient live(static_cast<std::uint16_t>(port));
  // A proxy request carries the absolute URL. Keep-alive leaves the connection open, so the same
  // request can be sent on it again after the next patch.
  std::string req = "GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(origin.Port()) + "\r\nProxy-Connection: keep-alive\r\n\r\n";
  live.Send(req);
  ASSERT_NE(live.RecvUntil("hello").find("hello"), std::string::npos);

  (void)manager.PatchInboundListeners({{"h", make("")}}, tunnel, true);
  EXPECT_EQ(manager.GetInboundListeners().at("h"), first);
  // The second request goes over the connection made before the patch, so the equal settings must
  // not have disturbed traffic already running.
  live.Send(req);
  EXPECT_NE(live.RecvUntil("hello").find("hello"), std::string::npos);

  (void)manager.PatchInboundListeners({{"h", make(", proxy: other")}}, tunnel, true);
  // The address is the same as before, so the old listener has to give up the port for its
  // replacement to run.
  EXPECT_NE(manager.GetInboundListeners().at("h"), first);

  // Moved to a port another program holds: reported, and the running one stays.
  auto second = manager.GetInboundListeners().at("h");
  const int taken = FreePort();
  HeldPort other(taken);
  ASSERT_TRUE(other.held());
  const std::string t = std::to_string(taken);
  auto moved = ParseListener(Yaml("{name: h, type: http, listen: 127.0.0.1, port: " + t + "}")).value();
  EXPECT_EQ(manager.PatchInboundListeners({{"h", moved}}, tunnel, true).Text(),
            "listener h: listen tcp 127.0.0.1:" + t + ": bind: address already in use");
  // A failed replacement leaves the map entry as it was; the new connection below then shows that
  // the old listener still accepts and serves.
  EXPECT_EQ(manager.GetInboundListeners().at("h"), second);
  RawClient again(static_cast<std::uint16_t>(port));
  again.Send(req);
  EXPECT_NE(again.RecvUntil("hello").find("hello"), std::string::npos);
  (void)manager.PatchInboundListeners({}, tunnel, false);
  // The last argument decides what happens to listeners missing from the new map: with false h
  // stays, with true it is removed.
  EXPECT_EQ(manager.GetInboundListeners().size(), 1u);
  (void)manager.PatchInboundListeners({}, tunnel, true);
  EXPECT_TRUE(manager.GetInboundListeners().empty());
}

TEST(Tunnels, PatchAndForward) {
  PortManager manager;
  OpenAccess();
  auto tunnel = std::make_shared<DirectTunnel>();
  OriginServer origin;
  int port = FreePort();
  // In order: the networks, the listen address, the target and the proxy to use. Two networks in
  // one entry make two listeners, hence the two addresses expected below.
  config::Tunnel t{{"tcp", "udp"}, "127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(origin.Port()),
                   "px"};
  manager.PatchTunnel({t}, tunnel);
  ASSERT_EQ(manager.TunnelAddresses().size(), 2u);
  {
    // The client sends a plain request with no proxy handshake, so the destination can come only
    // from the tunnel's target. The scope drops the connection before the tunnels are patched
    // again.
    RawClient c(static_cast<std::uint16_t>(port));
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.RecvUntil("hello").find("hello"), std::string::npos);
  }
  auto seen = tunnel->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, constant::Type::TUNNEL);
  EXPECT_EQ(seen[0].SpecialProxy, "px");
  EXPECT_EQ(seen[0].DstPort, origin.Port());

  // The list given to PatchTunnel is the complete wanted state: the same entry without udp leaves
  // the tcp listener alone in the list.
  config::Tunnel tcpOnly = t;
  tcpOnly.Network = {"tcp"};
  manager.PatchTunnel({tcpOnly}, tunnel);
  auto left = manager.TunnelAddresses();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, "tcp");
  config::Tunnel bad{{"tcp"}, "127.0.0.1:0", "no-port", ""};
  manager.PatchTunnel({bad}, tunnel);  // logged, nothing bound
  // Empty for two reasons: the earlier tcp tunnel is no longer in the list, and the new entry has
  // a target without a port.
  EXPECT_TRUE(manager.TunnelAddresses().empty());
}

// The unknown network sctp is passed over without an error. No port is configured, so the test
// checks the addresses up to the port only.
TEST(Tunnels, NamedTunnelAddresses) {
  auto [l, err] = ParseListener(Yaml("{name: t, type: tunnel, listen: 127.0.0.1, network: [tcp, udp, sctp], "
                                     "target: '127.0.0.1:9'}"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(l->Listen(std::make_shared<DirectTunnel>()));
  std::string a = l->Address();
  EXPECT_EQ(a.rfind("tcp://127.0.0.1:", 0), 0u) << a;
  EXPECT_NE(a.find(",udp://127.0.0.1:"), std::string::npos) << a;
  l->Close();
  EXPECT_EQ(l->Address(), "");
}

}  // namespace
}  // namespace ostrel::listener
