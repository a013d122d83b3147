/*
 * Tests the WireGuard outbound from its options down to the bytes on the wire. Build and
 * ParseProxy turn YAML into an outbound; the first tests compare its errors and the text from
 * GenIpcConf, later ones dial through it. The far end is OwnServer, our own device echoing UDP,
 * Capture, a socket that never answers, or WgGoPeer, wireguard-go in a network namespace with web
 * and echo threads. Tests on WgGoPeer skip themselves where it cannot run. The hosts table, the
 * protocol timing and the own-resolver builder are process-wide, and some tests replace them for a
 * while.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/kernel/adapter/outbound/wireguard.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/echoing_resolver.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/component/resolver/host.hpp"
#include "core/kernel/component/resolver/own_dns.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/transport/wireguard/bind.hpp"
#include "core/kernel/transport/wireguard/device.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/wireguard_go.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::outbound {
namespace {

using testing::RunTask;
using namespace std::chrono_literals;

// The YAML options carry keys in base64, while the device's configuration text takes the same
// bytes in hex, so the tests need both forms.
std::string B64(const transport::wireguard::Key& k) {
  return convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// A key as the configuration text writes it.
std::string hex(const transport::wireguard::Key& k) {
  std::string s;
  // High half first: the byte 0x4f becomes "4f".
  for (auto b : k) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
  return s;
}

// A fresh pair for each object. priv has to stay declared before pub, because members are
// initialised in that order and pub is computed from priv.
struct Keys {
  transport::wireguard::Key priv = transport::wireguard::GeneratePrivate();
  transport::wireguard::Key pub = transport::wireguard::PublicOf(priv);
};

// --- construction and the configuration text ------------------------------

const structure::Decoder& ProxyDecoder() {
  static const structure::Decoder d(structure::DecoderOptions{"proxy", true, structure::DefaultKeyRewriter});
  return d;
}

// Goes past the kernel's parser and returns the concrete type, so that tests can reach GenIpcConf
// and Device. An error may come from decoding the YAML or from NewWireGuard; the caller sees no
// difference.
errors::Result<std::shared_ptr<WireGuard>> Build(const std::string& yaml) {
  WireGuardOption o;
  if (Error e = ProxyDecoder().Decode(testing::Yaml(yaml), o)) return e;
  return NewWireGuard(o);
}

TEST(WireGuardOutbound, ConstructionChecksItsOptions) {
  // The two keys come from two different pairs. That does no harm here, because no handshake is
  // attempted and the keys have to decode, not match.
  const std::string key = "private-key: " + B64(Keys().priv) + "\n";
  const std::string pub = B64(Keys().pub);
  // An empty error means that the construction has to succeed. Peers are counted from 0 in the
  // messages, so a bad reserved value in the second peer is reported for "peer 1".
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {key + "public-key: " + pub + "\n", "missing local address"},
      {key + "public-key: " + pub + "\nip: 10.0.0\n", "ip address parse error: "},
      {key + "public-key: " + pub + "\nipv6: fd00::zz\n", "ipv6 address parse error: "},
      {key + "public-key: " + pub + "\nip: 10.0.0.2\nreserved: [1, 2]\n", "invalid reserved value, required 3 bytes, got 2"},
      {key + "ip: 10.0.0.2\npeers:\n  - public-key: " + pub + "\n", "missing allowed_ips for peer 0"},
      {key + "ip: 10.0.0.2\npeers:\n  - public-key: " + pub + "\n    allowed-ips: ['0.0.0.0/0']\n  - public-key: " + pub +
           "\n    allowed-ips: ['::/0']\n    reserved: [1]\n",
       "invalid reserved value for peer 1, required 3 bytes, got 1"},
      {key + "ip: 10.0.0.2\npeers:\n  - public-key: '@@'\n", "decode public key for peer 0: "},
      {"private-key: '@@'\nip: 10.0.0.2\n", "decode private key: "},
      // Own name servers need the DNS layer, which these tests do not have.
      {key + "public-key: " + pub + "\nip: 10.0.0.2\nremote-dns-resolve: true\ndns: ['192.0.2.53']\n",
       "own dns resolver builder is not installed"},
      {key + "public-key: " + pub + "\nip: 10.0.0.2\nremote-dns-resolve: true\n", ""},
      // With peers the top-level public key is not even decoded.
      {key + "public-key: '@@'\nip: 10.0.0.2\npeers:\n  - public-key: " + pub + "\n    allowed-ips: ['10.0.0.0/8']\n", ""},
  };
  for (const auto& c : cases) {
    auto r = Build("name: wg\n" + c.yaml);
    if (c.error.empty()) {
      EXPECT_FALSE(r.err()) << c.yaml << r.err().Text();
    } else {
      ASSERT_TRUE(r.err()) << c.yaml;
      // Compares the start of the message, as several rows end where the text of a lower-level
      // parser begins.
      EXPECT_EQ(r.err().Text().substr(0, c.error.size()), c.error) << r.err().Text();
    }
  }
}

TEST(WireGuardOutbound, PrefixesKeepWhatIsWritten) {
  struct Case {
    std::string ip, ipv6;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.2", "", {"10.0.0.2/32"}},
      {"", "fd00::2", {"fd00::2/128"}},
      {"10.0.0.2/24", "fd00::2/64", {"10.0.0.2/24", "fd00::2/64"}},
  };
  for (const auto& c : cases) {
    WireGuardOption o;
    o.Ip = c.ip, o.Ipv6 = c.ipv6;
    auto r = o.Prefixes();
    ASSERT_FALSE(r.err());
    std::vector<std::string> got;
    for (const auto& p : r.value()) got.push_back(p.String());
    EXPECT_EQ(got, c.want);
  }
}

TEST(WireGuardOutbound, ConfigurationTextInFullAndUpdateMode) {
  Keys self, peer;
  struct Case {
    std::string extra;
    std::string want;  // after the private key line
  };
  const std::string pk = "public_key=" + hex(peer.pub) + "\n";
  const std::vector<Case> cases = {
      {"server: 203.0.113.7\nport: 51820\nip: 10.0.0.2\nipv6: fd00::2\npersistent-keepalive: 25\n",
       pk + "endpoint=203.0.113.7:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n"},
      {"server: 203.0.113.7\nport: 51820\nip: 10.0.0.2\n", pk + "endpoint=203.0.113.7:51820\nallowed_ip=0.0.0.0/0\n"},
      {"server: 2001:db8::7\nport: 51820\nipv6: fd00::2\n", pk + "endpoint=[2001:db8::7]:51820\nallowed_ip=::/0\n"},
      {"ip: 10.0.0.2\namnezia-wg-option:\n  jc: 4\n  jmin: 40\n  jmax: 70\n  s1: 0\n  h1: '5'\npeers:\n  - server: 198.51.100.1\n"
       "    port: 1\n    public-key: " + B64(peer.pub) + "\n    allowed-ips: ['10.1.0.0/16', '10.2.0.0/16']\n",
       "jc=4\njmin=40\njmax=70\nh1=5\n" + pk + "endpoint=198.51.100.1:1\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\n"},
      // Every key, in the fixed order, the texts verbatim.
      {"server: 198.51.100.1\nport: 1\nip: 10.0.0.2\namnezia-wg-option:\n  itime: 120\n  j3: '<r 3>'\n  j2: '<r 2>'\n"
       "  j1: '<r 1>'\n  i5: '<t>'\n  i4: '<r 4>'\n  i3: '<b 0x03>'\n  i2: '<b 0x02>'\n  i1: '<b 0x01> <c>'\n"
       "  h4: '400-499'\n  h3: '300'\n  h2: '200-299'\n  h1: '100-199'\n  s4: 4\n  s3: 3\n  s2: 2\n  s1: 1\n"
       "  jmax: 30\n  jmin: 20\n  jc: 2\n",
       "jc=2\njmin=20\njmax=30\ns1=1\ns2=2\ns3=3\ns4=4\nh1=100-199\nh2=200-299\nh3=300\nh4=400-499\n"
       "i1=<b 0x01> <c>\ni2=<b 0x02>\ni3=<b 0x03>\ni4=<r 4>\ni5=<t>\nj1=<r 1>\nj2=<r 2>\nj3=<r 3>\nitime=120\n" + pk +
       "endpoint=198.51.100.1:1\nallowed_ip=0.0.0.0/0\n"},
  };
  for (const auto& c : cases) {
    // The top-level public key goes into each row, also into the one with a peers list. That list
    // names the same key, and the wanted text still has a single peer.
    auto wg = Build("name: wg\nprivate-key: " + B64(self.priv) + "\npublic-key: " + B64(peer.pub) + "\n" + c.extra);
    ASSERT_FALSE(wg.err()) << wg.err().Text();
    auto full = RunTask(wg.value()->GenIpcConf(Context::Background(), false));
    ASSERT_FALSE(full.err());
    EXPECT_EQ(full.value(), "private_key=" + hex(self.priv) + "\n" + c.want);
    // Nothing moved: the update is empty, or names no peer.
    auto update = RunTask(wg.value()->GenIpcConf(Context::Background(), true));
    ASSERT_FALSE(update.err());
    EXPECT_EQ(update.value(), "");
  }
}

// --- against a server made of our own device ------------------------------

Task<errors::Result<net::PacketConnPtr>> GiveSocket(net::PacketConnPtr s) {
  // The bind expects a task that opens a socket. This one returns a socket that is already open,
  // so the server keeps the port it has read from it.
  co_return errors::Result<net::PacketConnPtr>(std::move(s), {});
}

// Our device as a server on the loopback, at 10.77.1.1, answering every UDP
// datagram through the tunnel with the same bytes.
class OwnServer {
 public:
  OwnServer(const transport::wireguard::Key& client, const std::string& awgLines) {
    auto sock = net::ListenUdp(rt::NewStrand(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_FALSE(sock.err());
    if (sock.err()) return;
    port_ = sock.value()->LocalAddr().Port();
    net::PacketConnPtr s = sock.value();
    auto bind = std::make_shared<transport::wireguard::PacketBind>(
        [s](std::optional<net::Addr>) { return GiveSocket(s); }, [](const Error&) {}, false,
        transport::wireguard::Reserved{}, false);
    // The device's receive callback needs the device, which does not exist until its constructor
    // is done. The slot is filled right after that; before then lock() gives null and Echo drops
    // the packet. It holds a weak pointer because a shared one inside the device's own callback
    // would keep the device alive for good.
    auto slot = std::make_shared<std::weak_ptr<transport::wireguard::Device>>();
    dev_ = std::make_shared<transport::wireguard::Device>(
        bind, [slot](buf::Buffer p) { Echo(slot->lock(), std::move(p)); }, [](bool, const std::string&) {}, true);
    *slot = dev_;
    EXPECT_FALSE(dev_->IpcSet(awgLines + "private_key=" + hex(keys_.priv) + "\npublic_key=" + hex(client) +
                              "\nallowed_ip=10.77.0.0/24\n"));
    EXPECT_FALSE(dev_->Up());
  }
  ~OwnServer() {
    // There is no device if the socket could not be opened.
    if (dev_) dev_->Close();
  }
  std::uint16_t Port() const { return port_; }
  std::string PublicKey() const { return B64(keys_.pub); }
  // Reads the single peer set up in the constructor, so it may be called only when the
  // construction went through.
  std::uint64_t Handshakes() const { return dev_->Peers()[0].handshakes; }

 private:
  // Source and destination swapped, addresses and ports: the checksums hold.
  static void Echo(const std::shared_ptr<transport::wireguard::Device>& dev, buf::Buffer p) {
    auto* b = reinterpret_cast<std::uint8_t*>(p.Bytes().data());
    // 28 is the shortest possible UDP packet: 20 bytes of IPv4 header and 8 of UDP header. The
    // high half of byte 0 is the IP version and byte 9 the protocol, 17 for UDP. Other packets are
    // dropped without a word.
    if (!dev || p.Len() < 28 || b[0] >> 4 != 4 || b[9] != 17) return;
    // The low half of byte 0 counts 32-bit words: 5 means 20 bytes, 6 means 24 with options. With
    // options the first length check is too weak, so the room for the UDP header is checked again.
    const std::size_t ihl = (b[0] & 15u) * 4;
    if (p.Len() < ihl + 8) return;
    // The source address is in bytes 12 to 15 and the destination in 16 to 19; the ports are the
    // first two pairs of bytes after the IP header. The checksum adds up 16-bit words, and a sum
    // does not depend on their order.
    for (int i = 0; i < 4; ++i) std::swap(b[12 + i], b[16 + i]);
    for (int i = 0; i < 2; ++i) std::swap(b[ihl + i], b[ihl + 2 + i]);
    dev->Send(std::move(p));
  }

  Keys keys_;
  std::uint16_t port_ = 0;
  std::shared_ptr<transport::wireguard::Device> dev_;
};

// Declared here because the next test needs it before its definition. The default wait may be
// given only once, so the definition leaves it out.
Task<errors::Result<std::string>> UdpEchoThrough(constant::ProxyAdapterPtr a, std::string ip, std::string msg,
                                                 Duration wait = 5s);

TEST(WireGuardOutboundOwnServer, AmneziaHandshakeAndDataWithTheSameSettingsOnly) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> client, server;  // amnezia-wg-option keys, in the device's order
    bool works;
    // Tells how far a mismatch lets the two sides get. A different s1 already spoils the first
    // message, so the count stays 0. h4 marks data messages alone, so with a different h4 the
    // handshake completes, the count is 1, and the echo still fails.
    std::uint64_t handshakes;  // the server's, at the end
  };
  const std::vector<std::pair<std::string, std::string>> current = {
      {"jc", "3"},          {"jmin", "10"},       {"jmax", "50"},       {"s1", "15"},
      {"s2", "18"},         {"s3", "20"},         {"s4", "23"},         {"h1", "1000-1999"},
      {"h2", "2000-2999"},  {"h3", "3000-3999"},  {"h4", "4000-4999"},  {"i1", "<b 0xc0ffee><t><rc 5><rd 3>"},
      {"i2", "<r 20><dz 4>"}};
  // j1 and itime are what make the device use the older dialect. Here the h values are single
  // numbers, not ranges.
  const std::vector<std::pair<std::string, std::string>> older = {
      {"jc", "2"},  {"jmin", "10"}, {"jmax", "20"}, {"s1", "8"},           {"s2", "9"},         {"s3", "10"},
      {"s4", "11"}, {"h1", "123456789"}, {"h2", "5"}, {"h3", "6"},         {"h4", "7"},         {"i1", "<b 0x01><c><t>"},
      {"j1", "<r 8>"}, {"itime", "120"}};
  // Works on its own copy of the list and changes the value of one key. A key that is not in the
  // list would leave the copy as it was, and the case would then test equal settings.
  auto with = [](std::vector<std::pair<std::string, std::string>> v, const std::string& k, const std::string& value) {
    for (auto& [key, val] : v)
      if (key == k) val = value;
    return v;
  };
  const std::vector<Case> cases = {
      {"current dialect", current, current, true, 1},
      {"older dialect", older, older, true, 1},
      {"other s1", current, with(current, "s1", "16"), false, 0},
      {"other h4", current, with(current, "h4", "5000-5999"), false, 1},  // the handshake holds, the data is lost
      {"no AmneziaWG on the server", current, {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keys self;
    std::string lines;
    for (const auto& [k, v] : c.server) lines += k + "=" + v + "\n";
    OwnServer server(self.pub, lines);
    std::string yaml = "name: awg\ntype: wireguard\nprivate-key: " + B64(self.priv) +
                       "\nserver: 127.0.0.1\nport: " + std::to_string(server.Port()) + "\npublic-key: " +
                       server.PublicKey() + "\nip: 10.77.0.2\nudp: true\namnezia-wg-option:\n";
    for (const auto& [k, v] : c.client) yaml += "  " + k + ": '" + v + "'\n";
    auto [proxy, err] = adapter::ParseProxy(testing::Yaml(yaml));
    ASSERT_FALSE(err) << err.Text();
    // A lost datagram brings no error, so a failing case lasts as long as its wait; one second
    // keeps those cases short.
    auto echo = RunTask(UdpEchoThrough(proxy, "10.77.1.1", "through " + c.name, c.works ? 5s : 1s));
    if (c.works) {
      ASSERT_FALSE(echo.err()) << echo.err().Text();
      EXPECT_EQ(echo.value(), "through " + c.name);
      // A second, larger datagram goes over the session that is already up, so the server's count
      // still has to be exactly 1 below.
      auto again = RunTask(UdpEchoThrough(proxy, "10.77.1.1", std::string(1200, 'x')));
      ASSERT_FALSE(again.err()) << again.err().Text();
      EXPECT_EQ(again.value(), std::string(1200, 'x'));
    } else {
      EXPECT_TRUE(echo.err());
    }
    EXPECT_EQ(server.Handshakes(), c.handshakes);
    EXPECT_FALSE(proxy->Close());
  }
}

// --- against wireguard-go --------------------------------------------------

// Points name at ip in the kernel's hosts table while it lives.
class HostsEntry {
 public:
  // Keeps the pointer to the whole table and puts it back in the destructor, also when an ASSERT
  // leaves the test early.
  HostsEntry() : saved_(resolver::KernelHosts.Load()) {}
  ~HostsEntry() { resolver::KernelHosts.Store(saved_); }
  // Stores a new table with this one name instead of adding to the current one, so a second call
  // replaces the first. Readers that still hold the previous table are not disturbed. An ASSERT in
  // here ends Set alone; the calling test goes on.
  void Set(const char* name, const char* ip) {
    trie::DomainTrie<resolver::HostValue> hosts;
    auto [v, err] = resolver::NewHostValue({ip});
    ASSERT_FALSE(err);
    ASSERT_FALSE(hosts.Insert(name, v));
    resolver::KernelHosts.Store(std::make_shared<const resolver::Hosts>(std::move(hosts)));
  }

 private:
  std::shared_ptr<const resolver::Hosts> saved_;
};

TEST(WireGuardOutbound, UpdateModeNamesOnlyAPeerWhoseAddressMoved) {
  HostsEntry hosts;
  hosts.Set("wg.test", "127.0.0.1");
  // Peer a has a literal address, which cannot move. Peer b is reached by name, so a change in the
  // hosts table moves it.
  Keys self, a, b;
  auto wg = Build("name: wg\nprivate-key: " + B64(self.priv) + "\nip: 10.0.0.2\nrefresh-server-ip-interval: 300\npeers:\n"
                  "  - server: 192.0.2.1\n    port: 1\n    public-key: " + B64(a.pub) +
                  "\n    allowed-ips: ['10.1.0.0/16']\n  - server: wg.test\n    port: 51820\n    public-key: " + B64(b.pub) +
                  "\n    allowed-ips: ['10.2.0.0/16']\n    reserved: [1, 2, 3]\n");
  ASSERT_FALSE(wg.err()) << wg.err().Text();
  auto full = RunTask(wg.value()->GenIpcConf(Context::Background(), false));
  ASSERT_FALSE(full.err()) << full.err().Text();
  EXPECT_NE(full.value().find("public_key=" + hex(b.pub) + "\nendpoint=127.0.0.1:51820\nallowed_ip=10.2.0.0/16\n"),
            std::string::npos)
      << full.value();
  hosts.Set("wg.test", "127.0.0.2");
  auto update = RunTask(wg.value()->GenIpcConf(Context::Background(), true));
  ASSERT_FALSE(update.err());
  // The update names b alone and gives its new endpoint without repeating the allowed_ip lines.
  // update_only=true tells the device to change a peer it has and not to create one.
  EXPECT_EQ(update.value(), "public_key=" + hex(b.pub) + "\nupdate_only=true\nendpoint=127.0.0.2:51820\n");
  // The device takes the update for the peer it knows.
  ASSERT_FALSE(wg.value()->Device()->IpcSet(full.value()));
  // The full text has to be set before this one, because an update_only entry has no effect on a
  // peer the device does not have.
  ASSERT_FALSE(wg.value()->Device()->IpcSet(update.value()));
  auto peers = wg.value()->Device()->Peers();
  ASSERT_EQ(peers.size(), 2u);
  // Index 1 is b, the second peer in the configuration.
  EXPECT_EQ(peers[1].endpoint.String(), "127.0.0.2:51820");
}

// A key of 31 bytes is valid base64, so Build accepts it. The device needs 32 bytes and refuses
// the text when the first dial sets it up.
TEST(WireGuardOutbound, AConfigurationTheDeviceRefusesFailsEveryDial) {
  Keys self, peer;
  struct Case {
    std::string extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"public-key: " + convert::Base64Encode(std::string(31, 'k')) + "\n",
       "setup wireguard: ipc: invalid public key: public_key="},
  };
  for (const auto& c : cases) {
    auto wg = Build("name: wg\nprivate-key: " + B64(self.priv) + "\nserver: 192.0.2.1\nport: 1\nip: 10.0.0.2\n" + c.extra);
    ASSERT_FALSE(wg.err()) << wg.err().Text();
    // The second dial has to report the same failure; it may neither hang nor go on with a
    // half-configured device.
    for (int i = 0; i < 2; ++i) {
      auto d = RunTask(wg.value()->DialContext(Context::Background(), testing::Dest("10.9.0.1:80")));
      ASSERT_TRUE(d.err());
      EXPECT_EQ(d.err().Text().substr(0, c.error.size()), c.error);
    }
  }
}

// Each malformed AmneziaWG key, from the proxy's YAML through the kernel's
// parser: the first dial, and every later one, fails with the device's
// message and the line.
TEST(WireGuardOutbound, EveryMalformedAmneziaKeyFailsTheDialWithItsMessage) {
  Keys self, peer;
  struct Case {
    // Further keys are joined with a line break and two spaces, which keeps them nested under
    // amnezia-wg-option.
    std::string keys;  // under amnezia-wg-option
    std::string error;  // after "setup wireguard: ipc: "
  };
  // Sizes count the padding plus the message: a data message has at least 32 bytes, so s4 65503
  // reaches 65535, and an initiation has 148, so s1 65400 goes past it. With s1 0 and s2 56 both
  // handshake messages have 148 bytes, as 92 + 56 = 148, and could not be told apart. Header
  // ranges include both ends, so 10-20 and 20-30 share 20. 4294967296 is one more than 32 bits
  // hold.
  const std::vector<Case> cases = {
      {"jc: -1", "jc must be a positive value: jc=-1"},
      {"jmin: -2", "jmin must be a positive value: jmin=-2"},
      {"jmax: -3", "jmax must be a positive value: jmax=-3"},
      {"jc: 3\n  jmin: 50\n  jmax: 10", "maxSize: 10; should be greater than minSize: 50"},
      {"jmin: 50\n  itime: 5", "maxSize: 0; should be greater than minSize: 50"},
      {"jc: 1\n  jmin: 1\n  jmax: 70000", "jmax should be below 65535"},
      {"s1: -1", "s1 must not be negative: s1=-1"},
      {"s2: -1", "s2 must not be negative: s2=-1"},
      {"s3: -1", "s3 must not be negative: s3=-1"},
      {"s4: 65503", "s4 makes its messages reach 65535 bytes"},
      {"s1: 65400", "s1 makes its messages reach 65535 bytes"},
      {"h1: 'x'", "invalid header value: h1=x"},
      {"h2: '5-'", "invalid header value: h2=5-"},
      {"h3: '-5'", "invalid header value: h3=-5"},
      {"h4: '1-2-3'", "invalid header value: h4=1-2-3"},
      {"h1: '4294967296'", "invalid header value: h1=4294967296"},
      {"h4: '10-5'", "wrong range specified: h4=10-5"},
      {"h1: '1-100'", "headers must not overlap"},  // the default h2 is 2
      {"h1: '10-20'\n  h2: '20-30'", "headers must not overlap"},
      {"i1: '<x>'", "failed to parse I1: unknown tag <x>: i1=<x>"},
      {"i2: '<c>'", "failed to parse I2: unknown tag <c>: i2=<c>"},
      {"i3: '<b 0x1>'", "failed to parse I3: failed to build <b>: odd amount of symbols: i3=<b 0x1>"},
      {"i4: '<b 0xzz>'", "failed to parse I4: failed to build <b>: invalid hex: i4=<b 0xzz>"},
      {"i5: '<r -1><>'", "failed to parse I5: failed to build <r>: negative length; empty tag: i5=<r -1><>"},
      {"i1: '<b 0x01'", "failed to parse I1: missing enclosing >: i1=<b 0x01"},
      {"i1: '<rd 66000>'", "failed to parse I1: failed to build <rd>: packet too large: i1=<rd 66000>"},
      // With j1-j3 or itime the device speaks the older dialect.
      {"itime: -1", "itime must not be negative: itime=-1"},
      {"jc: -1\n  itime: 5", "jc must not be negative: jc=-1"},
      {"j1: 'abc'", "failed to parse J1: empty input: j1=abc"},
      {"j2: '<r5>'", "failed to parse J2: invalid tag: j2=<r5>"},
      {"j3: '<<r 5>'", "failed to parse J3: empty tag in input: j3=<<r 5>"},
      {"j1: '<r 5>>'", "failed to parse J1: ill formated input: j1=<r 5>>"},
      {"i1: '<t><t>'\n  itime: 5", "failed to parse I1: <t> is not unique: i1=<t><t>"},
      {"i1: '<c 1>'\n  itime: 5", "failed to parse I1: <c> takes no argument: i1=<c 1>"},
      {"i1: '<b 01>'\n  itime: 5", "failed to parse I1: not correct hex: i1=<b 01>"},
      {"i1: '<r 1001>'\n  itime: 5", "failed to parse I1: <r> takes a number from 0 to 1000: i1=<r 1001>"},
      {"i1: '<wt 5001>'\n  itime: 5", "failed to parse I1: <wt> takes a number from 0 to 5000: i1=<wt 5001>"},
      {"i1: '<rc 3>'\n  itime: 5", "failed to parse I1: invalid tag: i1=<rc 3>"},
      {"i2: '<r 1>'\n  itime: 5", "junk packet index should be consecutive"},
      {"j1: '<r 1>'\n  j3: '<r 1>'", "junk packet index should be consecutive"},
      {"s1: 0\n  s2: 56\n  itime: 5", "new sizes should differ"},
      {"h1: '5'\n  h2: '5'\n  itime: 5", "magic headers should differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto [proxy, err] = adapter::ParseProxy(testing::Yaml("name: awg\ntype: wireguard\nprivate-key: " + B64(self.priv) +
                                                          "\npublic-key: " + B64(peer.pub) +
                                                          "\nserver: 192.0.2.1\nport: 1\nip: 10.0.0.2\n"
                                                          "amnezia-wg-option:\n  " + c.keys + "\n"));
    // Parsing has to succeed even with a malformed key: the device checks these values, and it is
    // not configured until the first dial.
    ASSERT_FALSE(err) << err.Text();
    for (int i = 0; i < 2; ++i) {
      auto d = RunTask(proxy->DialContext(Context::Background(), testing::Dest("10.9.0.1:80")));
      ASSERT_TRUE(d.err());
      EXPECT_EQ(d.err().Text(), "setup wireguard: ipc: " + c.error);
    }
    EXPECT_FALSE(proxy->Close());
  }
}

TEST(WireGuardOutbound, NamesTheWorkersItHasNoUseFor) {
  Keys self, peer;
  // Subscribed before the parsing, as the line is logged while the outbound is built. The lines
  // are then drained without waiting and searched, so other log lines do no harm.
  log::Subscription sub = log::Subscribe();
  auto [proxy, err] = adapter::ParseProxy(testing::Yaml("name: wgw\ntype: wireguard\nprivate-key: " + B64(self.priv) +
                                                        "\npublic-key: " + B64(peer.pub) +
                                                        "\nserver: 192.0.2.1\nport: 1\nip: 10.0.0.2\nworkers: 4\n"));
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> lines;
  while (auto e = sub.TryReceive()) lines.push_back(e->Payload);
  log::UnSubscribe(sub);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[WG](wgw) workers 4 has no effect: the device runs one receive, one send and one timer task"),
            lines.end());
  EXPECT_FALSE(proxy->Close());
}

// A UDP socket on the loopback that only records what reaches it.
class Capture {
 public:
  Capture() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    port_ = testsupport::BindLoopback(fd_);
    // Two seconds without a datagram make recv fail, which ends Until with what it has so far.
    // Without the limit, a missing initiation would hang the test.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Capture() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }
  // The datagrams that came, until one of `size` bytes (or a time-out).
  std::vector<std::vector<std::uint8_t>> Until(std::size_t size) {
    // On success the datagram of the wanted size is the last element. If the wait runs out, the
    // list holds just the others and may be empty.
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::uint8_t> b(2048);
    for (;;) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n <= 0) return got;
      got.emplace_back(b.begin(), b.begin() + n);
      if (static_cast<std::size_t>(n) == size) return got;
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(WireGuardOutbound, ReservedBytesOnTheWireAndTheAmneziaSwitch) {
  struct Case {
    std::string extra;
    std::size_t before;  // datagrams ahead of the initiation
    // In plain WireGuard the first byte is the message type, 1, and the next three are the
    // reserved bytes. With AmneziaWG the type value fills all four in little-endian order:
    // 287454020 is 0x11223344 and goes out as 44 33 22 11.
    std::vector<int> head;  // the initiation's first four bytes
  };
  const std::vector<Case> cases = {
      {"reserved: [1, 2, 3]\n", 0, {1, 1, 2, 3}},
      {"", 0, {1, 0, 0, 0}},
      // AmneziaWG: three junk packets, then the initiation with its own type
      // value, whatever `reserved` says.
      {"reserved: [1, 2, 3]\namnezia-wg-option:\n  jc: 3\n  jmin: 10\n  jmax: 30\n  h1: '287454020'\n", 3,
       {0x44, 0x33, 0x22, 0x11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Capture cap;
    Keys self, peer;
    auto wg = Build("name: wg\nprivate-key: " + B64(self.priv) + "\nserver: 127.0.0.1\nport: " +
                    std::to_string(cap.Port()) + "\npublic-key: " + B64(peer.pub) + "\nip: 10.0.0.2\n" + c.extra);
    ASSERT_FALSE(wg.err()) << wg.err().Text();
    // Capture never answers, so the dial can end only with this time limit. The datagrams wait in
    // the socket's buffer and are read afterwards. 500 ms is well below WireGuard's five-second
    // retry, so a single initiation is expected.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 500ms);
    auto d = RunTask(wg.value()->DialContext(ctx, testing::Dest("10.9.0.1:80")));
    cancel();
    EXPECT_TRUE(d.err());
    // The junk packets have 10 to 30 bytes here, so none can be mistaken for the initiation that
    // ends the wait.
    auto got = cap.Until(transport::wireguard::kInitiationSize);
    ASSERT_EQ(got.size(), c.before + 1);
    for (std::size_t i = 0; i < c.before; ++i) {
      EXPECT_GE(got[i].size(), 10u);
      EXPECT_LE(got[i].size(), 30u);
    }
    const auto& init = got.back();
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ((std::vector<int>{init[0], init[1], init[2], init[3]}), c.head);
    EXPECT_FALSE(wg.value()->Close());
  }
}

// A wireguard-go peer with the tunnel addresses 10.77.<n>.1 and fd77:<n>::1,
// routes back to our 10.77.0.0/24 and fd77::/64, a small web server on port
// 8080 and a UDP echo on port 7007 (both families) in its namespace.
class WgGoPeer {
 public:
  // The addresses have to be declared before wg_, as its initialiser reads them. A failed step
  // returns with ok_ still false, so a test has to check Ok() before it uses the peer.
  WgGoPeer(int n, const transport::wireguard::Key& client)
      : n_(n),
        tunnelIp_("10.77." + std::to_string(n) + ".1"),
        tunnelIp6_("fd77:" + std::to_string(n) + "::1"),
        wg_({tunnelIp_ + "/24", tunnelIp6_ + "/64"}, {{B64(client), "10.77.0.0/24,fd77::/64", ""}},
            {"10.77.0.0/24", "fd77::/64"}) {
    if (!wg_.Ok()) return;
    // A socket stays in the network namespace it was created in. Opening the sockets inside Run is
    // therefore enough, and the serving threads need not enter the namespace.
    wg_.Ns().Run([this] {
      for (const std::string* ip : {&tunnelIp_, &tunnelIp6_}) {
        fds_.push_back(Listen(*ip, SOCK_STREAM, 8080));
        fds_.push_back(Listen(*ip, SOCK_DGRAM, 7007));
      }
    });
    // Checked before the first thread starts. The sockets that did open are closed by the
    // destructor.
    for (int fd : fds_)
      if (fd < 0) return;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      int fd = fds_[i];
      // Two sockets are added per address, web first: 0 and 2 are web, 1 and 3 are echo, so an
      // even index means web.
      threads_.emplace_back([this, fd, i] { i % 2 == 0 ? ServeWeb(fd) : ServeEcho(fd); });
    }
    ok_ = true;
  }
  // The order matters. stop_ is set first, because a woken recvfrom may return zero bytes instead
  // of an error, and then the flag ends the loop. shutdown wakes threads blocked in accept or
  // recvfrom. The descriptors are closed after the join, since a number freed earlier could be
  // given to another file while a thread still uses it.
  ~WgGoPeer() {
    stop_ = true;
    for (int fd : fds_)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

  bool Ok() const { return ok_; }
  std::string Why() const { return wg_.Ok() ? "cannot listen in the namespace" : wg_.Why(); }
  std::string PublicKey() const { return wg_.PublicKey(); }
  std::uint16_t Port() const { return wg_.Port(); }
  const std::string& TunnelIp() const { return tunnelIp_; }
  const std::string& TunnelIp6() const { return tunnelIp6_; }
  // Carries the peer's number, so a test with two peers can tell which one answered.
  std::string Page() const { return "page of peer " + std::to_string(n_); }
  long LatestHandshake() const { return wg_.LatestHandshake(); }
  testsupport::WireGuardGo& Wg() { return wg_; }

  // Read by the web threads for each request, so a test has to set it before its first fetch.
  std::size_t bodyPad_ = 0;  // bytes added to the page

 private:
  static int Listen(const std::string& ip, int type, int port) {
    // A colon occurs in IPv6 addresses alone, so it decides the family of the socket and the form
    // of the address below.
    const bool v6 = ip.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // TCP sockets also have to listen, while for UDP the bind is enough. On failure the caller
    // gets -1, with nothing left to close.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Serves one connection at a time and sends the same page whatever path is asked for. A failed
  // accept, as after the shutdown in the destructor, ends the thread.
  void ServeWeb(int web) {
    while (!stop_) {
      int c = ::accept(web, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char b[2048];
      // The request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers, or until the client stops sending.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::read(c, b, sizeof b);
        if (r <= 0) break;
        req.append(b, static_cast<std::size_t>(r));
      }
      std::string body = Page() + "\n" + std::string(bodyPad_, 'x');
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      // A write may take just a part of a large page, so the loop goes on from the offset reached.
      // It gives up if the client has gone.
      for (std::size_t off = 0; off < resp.size();) {
        ssize_t w = ::write(c, resp.data() + off, resp.size() - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      ::close(c);
    }
  }
  void ServeEcho(int echo) {
    char b[2048];
    while (!stop_) {
      sockaddr_storage from{};
      // Set again for each datagram, because recvfrom overwrites it with the length of the
      // sender's address, and sendto then uses that value.
      socklen_t len = sizeof from;
      ssize_t r = ::recvfrom(echo, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (r < 0) return;
      ::sendto(echo, b, static_cast<std::size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int n_;
  std::string tunnelIp_, tunnelIp6_;
  testsupport::WireGuardGo wg_;
  std::vector<int> fds_;  // web and echo, per family
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test itself.
#define SKIP_WITHOUT_PEERS()                                  \
  do {                                                        \
    std::string why = testsupport::WireGuardGoUnavailable(); \
    if (!why.empty()) GTEST_SKIP() << "no wireguard-go peer: " << why; \
  } while (0)

// extra is appended at the top level and has to consist of whole lines with their line breaks.
std::string SinglePeerYaml(const Keys& self, const WgGoPeer& p, const std::string& extra = "") {
  return "name: wg\ntype: wireguard\nprivate-key: " + B64(self.priv) + "\nserver: 127.0.0.1\nport: " +
         std::to_string(p.Port()) + "\npublic-key: " + p.PublicKey() + "\nip: 10.77.0.2\nudp: true\n" + extra;
}

// Sends one datagram to port 7007 and returns the first one that comes back, or the error of the
// step that failed. An IPv6 address has to come in brackets, because the port is appended as text:
// "[fd77:1::1]:7007". ip and msg are taken by value, so the coroutine owns them while it is
// suspended. The read deadline is needed because a datagram lost in the tunnel would otherwise be
// waited for without end.
Task<errors::Result<std::string>> UdpEchoThrough(constant::ProxyAdapterPtr a, std::string ip, std::string msg,
                                                 Duration wait) {
  using R = errors::Result<std::string>;
  auto m = testing::Dest(ip + ":7007", true);
  auto pc = co_await a->ListenPacketContext(Context::Background(), m);
  if (pc.err()) co_return R(pc.err());
  auto w = co_await pc.value()->WriteTo(std::as_bytes(std::span(msg)), net::Addr::Udp(*m->DstIP, 7007));
  if (w.err()) co_return R(w.err());
  (void)pc.value()->SetReadDeadline(Clock::now() + wait);
  std::byte b[2048];
  auto r = co_await pc.value()->ReadFrom(b);
  pc.value()->Close();
  if (r.err) co_return R(r.err);
  co_return R(std::string(reinterpret_cast<const char*>(b), r.n), {});
}

TEST(WireGuardOutboundPeer, FetchesAPageThroughOnePeer) {
  SKIP_WITHOUT_PEERS();
  Keys self;
  WgGoPeer peer(1, self.pub);
  ASSERT_TRUE(peer.Ok()) << peer.Why();
  peer.bodyPad_ = 200000;  // many segments each way
  // The added ipv6 line gives our end a tunnel address of that family, which the IPv6 fetch and
  // echo below need.
  auto [proxy, err] = adapter::ParseProxy(testing::Yaml(SinglePeerYaml(self, peer, "ipv6: fd77::2\n")));
  ASSERT_FALSE(err) << err.Text();
  auto page = RunTask(testing::DialAndFetch(proxy, peer.TunnelIp() + ":8080"));
  ASSERT_FALSE(page.err()) << page.err().Text();
  EXPECT_NE(page.value().find("200 OK"), std::string::npos);
  EXPECT_NE(page.value().find(peer.Page()), std::string::npos);
  EXPECT_GE(page.value().size(), 200000u);
  // Asks wireguard-go for its own record, which shows that the page came through the tunnel and
  // not by another way.
  EXPECT_GT(peer.LatestHandshake(), 0);
  // UDP through the same tunnel.
  auto echo = RunTask(UdpEchoThrough(proxy, peer.TunnelIp(), "ping over wireguard"));
  ASSERT_FALSE(echo.err()) << echo.err().Text();
  EXPECT_EQ(echo.value(), "ping over wireguard");
  // And both over IPv6 inside the tunnel.
  auto page6 = RunTask(testing::DialAndFetch(proxy, "[" + peer.TunnelIp6() + "]:8080"));
  ASSERT_FALSE(page6.err()) << page6.err().Text();
  EXPECT_NE(page6.value().find(peer.Page()), std::string::npos);
  auto echo6 = RunTask(UdpEchoThrough(proxy, "[" + peer.TunnelIp6() + "]", "ping over v6"));
  ASSERT_FALSE(echo6.err()) << echo6.err().Text();
  EXPECT_EQ(echo6.value(), "ping over v6");
  EXPECT_FALSE(proxy->Close());
}

// This process's UDP sockets on a local port: their receive buffer and the
// datagrams the system dropped on them for want of room.
struct UdpSocketState {
  int rcvbuf = 0;
  long drops = 0;
};

// Joins two views of the system. The udp tables give drop counts by inode, but for the whole
// network namespace, so other processes may appear in them. The links under /proc/self/fd show
// which of those inodes this process has open, and give the descriptor needed to ask for the
// buffer size.
std::vector<UdpSocketState> SocketsOnPort(std::uint16_t port) {
  char want[8];
  // The tables print ports as four hex digits after the address: 51820 is looked for as ":CA6C".
  // The colon keeps the match from starting inside a longer number.
  std::snprintf(want, sizeof want, ":%04X", port);
  std::map<std::string, long> dropsByInode;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      // The two queue sizes share one column, joined by a colon, and so do the timer fields. Each
      // pair is therefore read as one word, which makes drops the thirteenth.
      std::string sl, local, rem, st, queues, timer, retr, uid, timeout, inode, ref, pointer;
      long drops = 0;
      in >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode >> ref >> pointer >> drops;
      if (local.ends_with(want)) dropsByInode[inode] = drops;
    }
  }
  std::vector<UdpSocketState> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // Links that cannot be read are skipped; a descriptor may be closed while the directory is
    // being listed.
    if (ec || !target.starts_with("socket:[")) continue;
    // A link reads "socket:[12345]". Its first 8 characters and the closing bracket are cut off,
    // which leaves 14 - 9 = 5 characters, "12345".
    auto it = dropsByInode.find(target.substr(8, target.size() - 9));
    if (it == dropsByInode.end()) continue;
    UdpSocketState s;
    s.drops = it->second;
    socklen_t len = sizeof s.rcvbuf;
    ::getsockopt(std::stoi(e.path().filename().string()), SOL_SOCKET, SO_RCVBUF, &s.rcvbuf, &len);
    out.push_back(s);
  }
  return out;
}

// A download at full speed: the peer's bursts all fit the socket's buffer.
TEST(WireGuardOutboundPeer, TakesAFullSpeedDownloadWithoutReceiveDrops) {
  SKIP_WITHOUT_PEERS();
  Keys self;
  WgGoPeer peer(1, self.pub);
  ASSERT_TRUE(peer.Ok()) << peer.Why();
  // 32 MiB, four times the buffer size checked below, so the buffer cannot simply swallow the
  // whole download.
  peer.bodyPad_ = 32 << 20;
  auto [proxy, err] = adapter::ParseProxy(testing::Yaml(SinglePeerYaml(self, peer)));
  ASSERT_FALSE(err) << err.Text();
  auto page = RunTask(testing::DialAndFetch(proxy, peer.TunnelIp() + ":8080"));
  ASSERT_FALSE(page.err()) << page.err().Text();
  EXPECT_GE(page.value().size(), peer.bodyPad_);
  // The peer knows our socket by the address it sends to.
  std::string ours = peer.Wg().Endpoint();
  ASSERT_NE(ours.rfind(':'), std::string::npos) << ours;
  // The port stands after the last colon, which also holds for an IPv6 endpoint. This has to run
  // before the proxy is closed, while the socket is still open.
  auto sockets = SocketsOnPort(static_cast<std::uint16_t>(std::stoi(ours.substr(ours.rfind(':') + 1))));
  ASSERT_EQ(sockets.size(), 1u);
  // Linux reports twice the size that was asked for, to count its own bookkeeping, and this 8 MiB
  // is the reported figure.
  EXPECT_GE(sockets[0].rcvbuf, 8 << 20);
  EXPECT_EQ(sockets[0].drops, 0);
  EXPECT_FALSE(proxy->Close());
}

TEST(WireGuardOutboundPeer, ReachesItsPeerOverIpv6) {
  SKIP_WITHOUT_PEERS();
  Keys self;
  WgGoPeer peer(1, self.pub);
  ASSERT_TRUE(peer.Ok()) << peer.Why();
  std::string yaml = SinglePeerYaml(self, peer);
  yaml.replace(yaml.find("server: 127.0.0.1"), 17, "server: '::1'");
  auto [proxy, err] = adapter::ParseProxy(testing::Yaml(yaml));
  ASSERT_FALSE(err) << err.Text();
  auto page = RunTask(testing::DialAndFetch(proxy, peer.TunnelIp() + ":8080"));
  ASSERT_FALSE(page.err()) << page.err().Text();
  EXPECT_NE(page.value().find(peer.Page()), std::string::npos);
  EXPECT_FALSE(proxy->Close());
}

TEST(WireGuardOutboundPeer, RoutesByAllowedIpsAcrossTwoPeers) {
  SKIP_WITHOUT_PEERS();
  Keys self;
  WgGoPeer one(1, self.pub), two(2, self.pub);
  ASSERT_TRUE(one.Ok()) << one.Why();
  ASSERT_TRUE(two.Ok()) << two.Why();
  std::string yaml = "name: wg2\ntype: wireguard\nprivate-key: " + B64(self.priv) + "\nip: 10.77.0.2\npeers:\n";
  for (const WgGoPeer* p : {&one, &two})
    yaml += "  - server: 127.0.0.1\n    port: " + std::to_string(p->Port()) + "\n    public-key: " + p->PublicKey() +
            "\n    allowed-ips: ['" + p->TunnelIp().substr(0, p->TunnelIp().size() - 1) + "0/24']\n";
  auto [proxy, err] = adapter::ParseProxy(testing::Yaml(yaml));
  ASSERT_FALSE(err) << err.Text();
  // Going back to the first peer after the second shows that the new session has not displaced the
  // old one.
  for (const WgGoPeer* p : {&one, &two, &one}) {
    auto page = RunTask(testing::DialAndFetch(proxy, p->TunnelIp() + ":8080"));
    ASSERT_FALSE(page.err()) << page.err().Text();
    EXPECT_NE(page.value().find(p->Page()), std::string::npos) << page.value();
  }
  EXPECT_FALSE(proxy->Close());
}

using testing::EchoingResolver;

TEST(WireGuardOutboundPeer, ResolvesNamesThroughItsOwnServers) {
  SKIP_WITHOUT_PEERS();
  Keys self;
  WgGoPeer peer(1, self.pub);
  ASSERT_TRUE(peer.Ok()) << peer.Why();
  std::shared_ptr<EchoingResolver> made;
  std::vector<std::string> servers;
  std::string viaName;
  // The builder runs while Build constructs the outbound, and it notes the servers and the
  // outbound it is given. It refers to local variables of this test.
  resolver::SetOwnResolverBuilder([&](const std::vector<std::string>& s, const constant::ProxyAdapterPtr& via) {
    servers = s, viaName = via->Name();
    made = std::make_shared<EchoingResolver>(via, peer.TunnelIp());
    return errors::Result<resolver::ResolverPtr>(made, {});
  });
  auto wg = Build(SinglePeerYaml(self, peer, "remote-dns-resolve: true\ndns: ['" + peer.TunnelIp() + "']\n"));
  // Removed before the first check that could return, because the builder must not stay installed
  // once the variables it refers to are gone.
  resolver::SetOwnResolverBuilder(nullptr);
  ASSERT_FALSE(wg.err()) << wg.err().Text();
  EXPECT_EQ(servers, std::vector<std::string>{peer.TunnelIp()});
  EXPECT_EQ(viaName, "wg");
  std::shared_ptr<WireGuard> out = wg.value();
  auto page = RunTask(testing::DialAndFetch(out, "web.test:8080"));
  ASSERT_FALSE(page.err()) << page.err().Text();
  EXPECT_NE(page.value().find(peer.Page()), std::string::npos);
  // The name web.test could have been answered elsewhere; the counter proves that the outbound
  // asked its own resolver.
  EXPECT_GE(made->asked.load(), 1);
  // UDP destinations by name are resolved the same way.
  auto m = testing::Dest("web.test:7007", true);
  // The address found is written into the metadata itself, which is where the next line reads it.
  ASSERT_FALSE(RunTask(out->ResolveUDP(Context::Background(), m)));
  EXPECT_EQ(m->DstIP->to_string(), peer.TunnelIp());
  EXPECT_FALSE(out->Close());
  made.reset();
}

TEST(WireGuardOutboundPeer, RekeysAfterTheTimer) {
  SKIP_WITHOUT_PEERS();
  // A copy, as auto drops the reference; the next two lines change the shared timing itself.
  auto saved = transport::wireguard::TimingForTests();
  transport::wireguard::TimingForTests().rekeyAfterTime = 1500ms;
  transport::wireguard::TimingForTests().rekeyTimeout = 1s;
  Keys self;
  WgGoPeer peer(1, self.pub);
  ASSERT_TRUE(peer.Ok()) << peer.Why();
  auto wg = Build(SinglePeerYaml(self, peer));
  // Put back at once, so the test relies on the device having taken the short times while it was
  // built.
  transport::wireguard::TimingForTests() = saved;
  ASSERT_FALSE(wg.err()) << wg.err().Text();
  std::shared_ptr<WireGuard> out = wg.value();
  auto page = RunTask(testing::DialAndFetch(out, peer.TunnelIp() + ":8080"));
  ASSERT_FALSE(page.err()) << page.err().Text();
  EXPECT_EQ(out->Device()->Peers()[0].handshakes, 1u);
  // Past the rekey time the next packet starts a new handshake; the
  // traffic goes on over the new session, and on the old one until then.
  bool fetched = true;
  testsupport::WaitUntil(
      [&] {
        auto again = RunTask(testing::DialAndFetch(out, peer.TunnelIp() + ":8080"));
        EXPECT_FALSE(again.err()) << again.err().Text();
        fetched = fetched && !again.err();
        // Also ends the wait when a fetch fails, so a broken session is reported at once and not
        // after 20 seconds. fetched tells the two endings apart. The fetch in each round also
        // supplies the packet that sets off the new handshake.
        return !fetched || out->Device()->Peers()[0].handshakes >= 2;
      },
      20s, 50ms);
  ASSERT_TRUE(fetched);
  EXPECT_GE(out->Device()->Peers()[0].handshakes, 2u);
  auto last = RunTask(testing::DialAndFetch(out, peer.TunnelIp() + ":8080"));
  ASSERT_FALSE(last.err()) << last.err().Text();
  EXPECT_NE(last.value().find(peer.Page()), std::string::npos);
  EXPECT_FALSE(out->Close());
}

TEST(WireGuardOutboundPeer, AnswersAHandshakeThePeerStarts) {
  SKIP_WITHOUT_PEERS();
  Keys self;
  WgGoPeer peer(1, self.pub);
  ASSERT_TRUE(peer.Ok()) << peer.Why();
  auto wg = Build(SinglePeerYaml(self, peer));
  ASSERT_FALSE(wg.err()) << wg.err().Text();
  std::shared_ptr<WireGuard> out = wg.value();
  ASSERT_FALSE(RunTask(testing::DialAndFetch(out, peer.TunnelIp() + ":8080")).err());
  // wireguard-go forgets the session but keeps our endpoint; its pings to
  // our tunnel address make it start the handshake, which we answer, and
  // our stack answers the pings.
  const std::string ours = peer.Wg().Endpoint();
  ASSERT_FALSE(ours.empty());
  // The endpoint was read before this line because it is lost together with the peer. Adding the
  // peer again with that endpoint lets wireguard-go send first, without waiting to hear from us.
  ASSERT_TRUE(peer.Wg().RemovePeer(B64(self.pub)));
  ASSERT_TRUE(peer.Wg().AddPeer({B64(self.pub), "10.77.0.0/24,fd77::/64", ours}));
  int st = -1;
  std::string ping = peer.Wg().Ns().Exec("ping -c 2 -W 5 10.77.0.2", &st);
  EXPECT_EQ(st, 0) << ping;
  // Exactly two: one from our first dial and one started by the peer's ping. The ping runs inside
  // the namespace, and its exit status is 0 once a reply has come.
  EXPECT_EQ(out->Device()->Peers()[0].handshakes, 2u);
  auto again = RunTask(testing::DialAndFetch(out, peer.TunnelIp() + ":8080"));
  ASSERT_FALSE(again.err()) << again.err().Text();
  EXPECT_NE(again.value().find(peer.Page()), std::string::npos);
  EXPECT_FALSE(out->Close());
}

TEST(WireGuardOutboundPeer, AWrongKeyNeverCompletes) {
  SKIP_WITHOUT_PEERS();
  Keys self, stranger;
  // Our initiation is made with a key this server does not know, and WireGuard ignores such a
  // message without an answer. The dial therefore gets no refusal and ends with the deadline of
  // three seconds.
  WgGoPeer peer(1, stranger.pub);  // wireguard-go knows another client
  ASSERT_TRUE(peer.Ok()) << peer.Why();
  auto wg = Build(SinglePeerYaml(self, peer));
  ASSERT_FALSE(wg.err());
  std::shared_ptr<WireGuard> out = wg.value();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
  auto d = RunTask(out->DialContext(ctx, testing::Dest(peer.TunnelIp() + ":8080")));
  cancel();
  ASSERT_TRUE(d.err());
  EXPECT_EQ(d.err(), errors::ContextDeadline()) << d.err().Text();
  // Neither side may have counted a handshake: our device is asked here and wireguard-go in the
  // next line.
  EXPECT_EQ(out->Device()->Peers()[0].handshakes, 0u);
  EXPECT_EQ(peer.LatestHandshake(), 0);
  EXPECT_FALSE(out->Close());
}

}  // namespace
}  // namespace ostrel::outbound
