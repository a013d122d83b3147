// The Sudoku listener: our outbound through it to a local origin with each
// layout and several tables; a stranger's bytes reach the fallback unchanged.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "core/kernel/adapter/outbound/sudoku.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/listener/inbound/sudoku.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/sudoku/sudoku.hpp"
#include "core/kernel/listener/tests/udp_echo.hpp"

namespace ostrel::listener {
namespace {

using namespace testutil;

// Sends traffic from the real Sudoku outbound through a listener on loopback to local servers,
// with key, layout, tables and downlink mode given alike to both ends. A recording tunnel shows
// what the listener let through. Another test connects with a plain socket instead and checks that
// the fallback gets those bytes unchanged. The last test covers settings refused by the listener,
// the named inbound, the proxy parser and the outbound. Start must run before Client, which needs
// the port.
struct Variant {
  std::string table_type;
  std::vector<std::string> tables;
  bool pure;
};

class SudokuPort : public ::testing::Test {
 protected:
  void SetUp() override { tunnel_ = std::make_shared<DirectTunnel>(); }
  void TearDown() override {
    if (l_) l_->Close();
  }
  // Gives 0 when the listener does not start, which callers must check before they dial. The old
  // listener in l_ is dropped without a Close, so tests that loop over variants close it first.
  std::uint16_t Start(sudoku::SudokuServer c) {
    auto [l, err] = sudoku::Listener::New(tunnel_, {}, std::move(c));
    EXPECT_FALSE(err) << err.Text();
    if (!l) return 0;
    l_ = l;
    return l->AddrList().at(0).Port();
  }
  static sudoku::SudokuServer Cfg(const std::string& key, const Variant& v) {
    sudoku::SudokuServer c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.Key = key;
    c.TableType = v.table_type;
    c.CustomTables = v.tables;
    c.EnablePureDownlink = v.pure;
    return c;
  }
  // Key, table type, tables and downlink mode mirror Cfg: a field added to Variant has to be set
  // in both.
  static std::shared_ptr<outbound::Sudoku> Client(std::uint16_t port, const std::string& key, const Variant& v) {
    outbound::SudokuOption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Key = key;
    o.TableType = v.table_type;
    o.CustomTables = v.tables;
    o.EnablePureDownlink = v.pure;
    auto [s, err] = outbound::NewSudoku(o);
    EXPECT_FALSE(err) << err.Text();
    return s;
  }
  std::shared_ptr<DirectTunnel> tunnel_;
  std::shared_ptr<sudoku::Listener> l_;
};

TEST_F(SudokuPort, OurOutboundThroughEachLayout) {
  testing::HttpServer origin;
  const Variant variants[] = {
      {"prefer_ascii", {}, true},
      {"prefer_entropy", {}, false},
      {"prefer_entropy", {"xpxvvpvv", "vvpxxpvv"}, true},
      {"up_ascii_down_entropy", {"xxppvvvv"}, false},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.table_type + " " + std::to_string(v.tables.size()));
    if (l_) l_->Close();
    std::uint16_t port = Start(Cfg("listener key", v));
    ASSERT_NE(port, 0);
    auto t = Client(port, "listener key", v);
    // Several dials for each variant, so a listener must keep working after its first connection,
    // also with two tables.
    for (int i = 0; i < 4; ++i) {
      auto f = RunTask(testing::DialAndFetch(t, "127.0.0.1:" + std::to_string(origin.Port())));
      ASSERT_FALSE(f.err()) << f.err().Text();
      EXPECT_NE(f.value().find("hello"), std::string::npos) << f.value();
    }
  }
  // The tunnel is kept across the variants, so entry 0 comes from the first one.
  auto seen = tunnel_->Seen().at(0);
  EXPECT_EQ(seen.Type, constant::Type::SUDOKU);
  EXPECT_EQ(seen.InName, "DEFAULT-SUDOKU");
}

// Reads exactly n bytes from fd, or what came before EOF or an error.
std::string ReadFd(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Asks for no more than is still missing, so bytes beyond n stay in the socket.
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

TEST_F(SudokuPort, StrangersAreRelayedByteExactToTheFallback) {
  std::string blob = "GET / HTTP/1.1\r\nHost: probe\r\n\r\n";
  // The product alone would repeat every 256 bytes; mixing in i >> 5 shifts the pattern, so a lost
  // or doubled block of that size shows in the comparison. With the 31 bytes of the HTTP head the
  // blob has 9031 bytes, more than one read of ReadFd can take.
  for (int i = 0; i < 9000; ++i) blob.push_back(static_cast<char>((i * 131) ^ (i >> 5)));
  std::mutex mu;
  std::string received;
  testing::TcpServer fallback([&](int fd) {
    std::string got = ReadFd(fd, blob.size());
    {
      // The bytes are stored before the reply is written. Once the client has read the reply,
      // received is complete and can be compared without waiting.
      std::lock_guard lk(mu);
      received = got;
    }
    const std::string reply = "fallback says hi";
    (void)!::write(fd, reply.data(), reply.size());
  });
  for (const auto& v : {Variant{"prefer_entropy", {}, true}, Variant{"prefer_entropy", {"xpxvvpvv", "vvpxxpvv"}, false}}) {
    if (l_) l_->Close();
    auto cfg = Cfg("right key", v);
    // The spaces around the address are deliberate: the listener has to trim them.
    cfg.Fallback = " 127.0.0.1:" + std::to_string(fallback.Port()) + " ";
    std::uint16_t port = Start(cfg);
    ASSERT_NE(port, 0);
    {
      // Cleared so that the bytes of the first round cannot pass for those of the second.
      std::lock_guard lk(mu);
      received.clear();
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ten seconds without data end the read, so a fallback that never answers fails the test
    // instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::write(fd, blob.data(), blob.size()), static_cast<ssize_t>(blob.size()));
    // 16 is the length of the reply; a change to the text needs a change here.
    EXPECT_EQ(ReadFd(fd, 16), "fallback says hi");
    ::close(fd);
    std::lock_guard lk(mu);
    // Compared as a bool, so a failure prints the two sizes and not thousands of binary bytes.
    EXPECT_TRUE(received == blob) << received.size() << " of " << blob.size();
  }

  EXPECT_EQ(tunnel_->Count(), 2u);  // the two fallback streams only
}

TEST_F(SudokuPort, UdpOverTheStreamCarriesDnsQueries) {
  UdpEcho echo;
  auto v = Variant{"prefer_entropy", {"xpxvvpvv"}, false};
  std::uint16_t port = Start(Cfg("udp key", v));
  ASSERT_NE(port, 0);
  auto t = Client(port, "udp key", v);
  auto m = testing::Dest("127.0.0.1:" + std::to_string(echo.Port()), true);
  auto l = RunTask(t->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(l.err()) << l.err().Text();
  ExpectDnsEchoes(l.value(), *m->UDPAddr());
  l.value()->Close();
  auto all = tunnel_->Seen();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].NetWork, constant::NetWork::UDP);
  EXPECT_EQ(all[0].Type, constant::Type::SUDOKU);
  // Both tunnel entries carry the same source address, so they came over one client connection.
  EXPECT_EQ(all[0].RawSrcAddr.String(), all[1].RawSrcAddr.String());
}

TEST_F(SudokuPort, WrongKeyNeverReachesTheTunnel) {
  testing::HttpServer origin;
  auto v = Variant{"prefer_entropy", {}, true};
  auto cfg = Cfg("right key", v);
  // A short limit, so that a handshake that cannot be completed is given up after a second.
  cfg.HandshakeTimeoutSecond = 1;
  std::uint16_t port = Start(cfg);
  ASSERT_NE(port, 0);
  auto f = RunTask(testing::DialAndFetch(Client(port, "wrong key", v), "127.0.0.1:" + std::to_string(origin.Port())));
  EXPECT_TRUE(f.err());
  EXPECT_EQ(tunnel_->Count(), 0u);
  EXPECT_EQ(origin.Requests(), 0);
}

TEST_F(SudokuPort, SettingsThatRefuseToStart) {
  struct Case {
    std::function<void(sudoku::SudokuServer&)> change;
    std::string error;
  } cases[] = {
      {[](sudoku::SudokuServer& c) { c.Key = "   "; }, "key cannot be empty"},
      {[](sudoku::SudokuServer& c) { c.TableType = "odd"; },
       "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"},
      {[](sudoku::SudokuServer& c) { c.CustomTables = {"xxxxxxxx"}; }, "custom table must contain exactly 2 x, 2 p, 4 v"},
  };
  for (const auto& c : cases) {
    // Each row starts from a new config and changes one setting, so its error can be traced to
    // that change.
    auto cfg = Cfg("k", Variant{"", {}, true});
    c.change(cfg);
    auto [l, err] = sudoku::Listener::New(tunnel_, {}, cfg);
    EXPECT_EQ(err.Text(), c.error);
  }
  auto [named, err] = inbound::NewSudoku(std::make_shared<inbound::SudokuOption>());
  EXPECT_EQ(err.Text(), "sudoku inbound requires key");

  auto [p, perr] = adapter::ParseProxy(testing::Yaml("name: s\ntype: sudoku\nserver: example.com\nport: 443\n"
                                                     "key: k\npadding-min: 40\ncustom-tables: [xpxvvpvv, vvpxxpvv]\n"));
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(p->Type(), constant::AdapterType::Sudoku);
  EXPECT_EQ(p->Addr(), "example.com:443");
  auto [bad, berr] = adapter::ParseProxy(testing::Yaml("name: s\ntype: sudoku\nserver: example.com\nport: 443\n"));
  // Through the parser a missing key is caught while the fields are decoded, before the outbound
  // is built.
  EXPECT_EQ(berr.Text(), "'' has unset fields: key");
  outbound::SudokuOption o;
  o.Server = "example.com";
  o.Port = 443;
  // Built directly, the option skips that decoding, so the constructor's own check has to answer.
  EXPECT_EQ(outbound::NewSudoku(o).err().Text(), "key is required");
  o.Key = "k";
  // With the key in place, the port is the next setting to be refused.
  o.Port = 0;
  EXPECT_EQ(outbound::NewSudoku(o).err().Text(), "invalid port: 0");
  o.Port = 1;
  o.PaddingMin = 40;
  auto [s, serr] = outbound::NewSudoku(o);
  ASSERT_FALSE(serr);
  EXPECT_EQ(s->BaseConfig().PaddingMin, 40);
  // Only the minimum was set; the maximum is raised to 40 with it, so the range never ends below
  // its start.
  EXPECT_EQ(s->BaseConfig().PaddingMax, 40);
}

}  // namespace
}  // namespace ostrel::listener
