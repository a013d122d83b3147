/*
 * Checks the transport on four levels: whole handshakes, the KIP message framing, configuration
 * and address parsing, and datagrams carried over a stream. Handshake tests build matching client
 * and server configs from one Variant, run both ends at once over a connected pair and compare
 * what each side reports. The narrower tests feed prepared bytes to a ScriptConn, or inspect what
 * was written to it, so a single parser or writer runs without a peer. Expected error texts are
 * compared literally, so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/sudoku/config.hpp"
#include "core/kernel/transport/sudoku/handshake.hpp"
#include "core/kernel/transport/sudoku/uot.hpp"

namespace ostrel::transport::sudoku {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::RunTask;
using testing::ScriptConn;

// Keeps a copy of everything written through it.
class TapConn final : public net::ConnWrapper<TapConn> {
 public:
  using ConnWrapper::ConnWrapper;
  // Records before forwarding, so bytes count as sent even if the inner write then fails.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    written += testing::Str(p);
    co_return co_await Inner()->Write(p);
  }
  std::string written;
};

// An aggregate filled by position in the tables below, so the field order matters. Fields left out
// keep their defaults: {"prefer_ascii", {}, true} still runs with chacha20-poly1305.
struct Variant {
  std::string mode = "prefer_entropy";
  std::vector<std::string> patterns;
  bool pure = true;
  std::string method = "chacha20-poly1305";
};

// Builds a config that passes client validation, with tables derived from the client's view of the
// key. ServerConfig starts from this one and then replaces what differs.
ProtocolConfig ClientConfig(const std::string& key, const Variant& s) {
  ProtocolConfig c;
  c.Key = key;
  c.AEADMethod = s.method;
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  c.EnablePureDownlink = s.pure;
  c.ServerAddress = "127.0.0.1:1";
  c.TargetAddress = "example.com:443";
  auto [tables, err] = NewTablesWithCustomPatterns(ClientAEADSeed(key), s.mode, "", s.patterns);
  // EXPECT rather than ASSERT, because the fatal macros can only be used in functions returning
  // void.
  EXPECT_FALSE(err) << err.Text();
  // A lone table goes into Table and a longer list into Tables, so tests cover both ways of
  // supplying them.
  if (tables.size() == 1) c.Table = tables[0];
  else c.Tables = tables;
  return c;
}

// Takes the client's settings so that method, padding and downlink mode agree on both ends, then
// drops the addresses and derives the tables again from the server's view of the key.
ProtocolConfig ServerConfig(const std::string& key, const Variant& s) {
  ProtocolConfig c = ClientConfig(key, s);
  c.ServerAddress.clear();
  c.TargetAddress.clear();
  // The two lists can differ in length, since a server list may hold one table more than there are
  // patterns. Without this reset, a single client table would stay in Table next to a longer
  // server list in Tables.
  c.Table = nullptr;
  auto [tables, err] = NewServerTablesWithCustomPatterns(ServerAEADSeed(key), s.mode, "", s.patterns);
  EXPECT_FALSE(err) << err.Text();
  if (tables.size() == 1) c.Table = tables[0];
  else c.Tables = tables;
  return c;
}

struct ClientOut {
  Error err;
  std::string reply;
};

// Runs the client's whole conversation: handshake, an open request naming the target, the payload,
// then a read of exactly as many bytes as were sent, because the server echoes them. Parameters
// are taken by value so that they live in the coroutine frame across suspensions.
Task<ClientOut> ClientSide(net::ConnPtr raw, ProtocolConfig cfg, std::string payload) {
  ClientOut out;
  auto [conn, err] = co_await ClientHandshake(raw, cfg);
  if (err) {
    out.err = err;
    co_return out;
  }
  auto [addr, aerr] = EncodeAddress(cfg.TargetAddress);
  if (auto e = co_await WriteKIPMessage(*conn, kKipOpenTCP, addr)) out.err = e;
  co_await conn->Write(std::as_bytes(std::span(payload.data(), payload.size())));
  auto r = co_await testing::ReadN(conn, payload.size());
  out.reply = r.data;
  out.err = r.err;
  co_return out;
}

// hs.err holds a handshake failure, while err is set only by the later step that reads the
// session. A test has to look at both.
struct ServerOut {
  ServerHandshakeResult hs;
  ServerSession session;
  Error err;
};

// Mirrors ClientSide: handshake, session request, then an echo of exactly `echo` bytes. The count
// must equal the client's payload size, or one side would wait for bytes that never come.
Task<ServerOut> ServerSide(net::ConnPtr raw, ProtocolConfig cfg, std::size_t echo) {
  ServerOut out;
  out.hs = co_await ServerHandshake(raw, cfg);
  if (out.hs.err) {
    // Ends the stream so that a client still waiting for an answer gets an error. Failures are
    // returned as values here, so && does not cancel the other side, and it waits for both to
    // finish.
    raw->Close();
    co_return out;
  }
  auto [s, err] = co_await ReadServerSession(out.hs.conn, out.hs.meta);
  out.session = s;
  out.err = err;
  if (err) co_return out;
  auto r = co_await testing::ReadN(s.Conn, echo);
  co_await s.Conn->Write(std::as_bytes(std::span(r.data.data(), r.data.size())));
  co_return out;
}

// Runs both ends concurrently, since each waits for messages from the other and neither could
// finish alone. The pair is closed only after both have returned.
Task<std::pair<ClientOut, ServerOut>> Exchange(ProtocolConfig client, ProtocolConfig server, std::string payload) {
  auto pair = co_await testing::MakePair();
  auto [c, s] = co_await (ClientSide(pair.client, client, payload) && ServerSide(pair.server, server, payload.size()));
  pair.client->Close();
  pair.server->Close();
  co_return std::pair{c, s};
}

TEST(SudokuHandshake, LayoutsTablesAndDownlinks) {
  // Larger than 65535, so the payload cannot fit into one unit with a 16-bit length and has to be
  // split and joined correctly.
  std::string payload(70000, 'x');
  // Steps through all 256 byte values before repeating, since 31 is odd: index 9 gives 279, stored
  // as 23. Lost or shifted bytes therefore show up in the comparison, which they would not in a
  // run of equal ones.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  const Variant setups[] = {
      {"prefer_ascii", {}, true},
      {"prefer_ascii", {}, false},
      {"prefer_entropy", {}, true},
      {"prefer_entropy", {}, false, "aes-128-gcm"},
      {"prefer_entropy", {"xpxvvpvv"}, false},
      {"prefer_entropy", {"xpxvvpvv", "vvpxxpvv", "pvxvpvxv"}, true},
      {"up_ascii_down_entropy", {"xpxvvpvv", "xxppvvvv"}, false},
      {"up_entropy_down_ascii", {"xpxvvpvv", "xxppvvvv"}, true, "none"},
  };
  for (const auto& s : setups) {
    // Several tables: the client picks at random, so run a few times.
    for (int round = 0; round < (s.patterns.size() > 1 ? 6 : 1); ++round) {
      SCOPED_TRACE(s.mode + " tables " + std::to_string(s.patterns.size()) + " pure " + std::to_string(s.pure));
      auto [c, sv] = RunTask(Exchange(ClientConfig("shared key", s), ServerConfig("shared key", s), payload));
      ASSERT_FALSE(sv.hs.err) << sv.hs.err.Text();
      ASSERT_FALSE(sv.err) << sv.err.Text();
      EXPECT_EQ(sv.session.Type, SessionType::kTCP);
      EXPECT_EQ(sv.session.Target, "example.com:443");
      // The server learns the user only through the handshake, as the hex form of the hash that
      // the client derives from its key.
      EXPECT_EQ(sv.session.UserHash, HexString(KipUserHashFromKey("shared key")));
      EXPECT_FALSE(c.err) << c.err.Text();
      EXPECT_EQ(c.reply, payload);
    }
  }
}

TEST(SudokuHandshake, PrivateKeyClientMatchesPublicKeyServer) {
  // Scalar 7 as a private key; the server holds its public point.
  std::string priv = "07" + std::string(62, '0');
  auto [pub, err] = RecoverPublicKey(priv);
  ASSERT_FALSE(err);
  // Given a private key, the client's seed is the encoded public point. That is the string the
  // server holds, so both ends derive the same tables and keys.
  EXPECT_EQ(ClientAEADSeed(priv), EncodePoint(pub));
  std::string upper = EncodePoint(pub);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // Upper-case hex must lead to the same seed as lower case, otherwise a differently typed public
  // key would produce different tables.
  EXPECT_EQ(ServerAEADSeed(upper), EncodePoint(pub));
  Variant s;
  auto [c, sv] = RunTask(Exchange(ClientConfig(priv, s), ServerConfig(EncodePoint(pub), s), "hello"));
  EXPECT_FALSE(sv.hs.err) << sv.hs.err.Text();
  EXPECT_EQ(c.reply, "hello");
}

TEST(SudokuHandshake, WrongKeyIsSuspiciousWithRecordedBytes) {
  // One setup with a single table and one with several, so that the failure is seen both with and
  // without a choice between candidates.
  for (const auto& s : {Variant{}, Variant{"prefer_entropy", {"xpxvvpvv", "vvpxxpvv"}, false}}) {
    // The coroutine lambdas capture nothing and take their inputs by value: parameters are copied
    // into the coroutine frame, captures stay in the lambda object.
    auto run = [](ProtocolConfig client, ProtocolConfig server) -> Task<std::pair<std::string, ServerHandshakeResult>> {
      auto pair = co_await testing::MakePair();
      auto tap = std::make_shared<TapConn>(pair.client);
      auto client_side = [](std::shared_ptr<TapConn> t, ProtocolConfig cfg) -> Task<Error> {
        auto r = co_await ClientHandshake(t, cfg);
        co_return r.err();
      };
      auto server_side = [](net::ConnPtr raw, ProtocolConfig cfg) -> Task<ServerHandshakeResult> {
        auto r = co_await ServerHandshake(raw, cfg);
        // The client is still waiting for a server hello that will not come. Closing lets its
        // handshake fail, so that && can complete.
        raw->Close();
        co_return r;
      };
      auto [cerr, hs] = co_await (client_side(tap, client) && server_side(pair.server, server));
      pair.client->Close();
      co_return std::pair{tap->written, hs};
    };
    auto [sent, hs] = RunTask(run(ClientConfig("client key", s), ServerConfig("server key", s)));
    EXPECT_TRUE(hs.suspicious) << hs.err.Text();
    // Must come before the comparison below, which an empty record would pass trivially.
    ASSERT_FALSE(hs.recorded.empty());
    // Only a prefix is compared, because the server may give up before it has read everything the
    // client sent.
    EXPECT_EQ(std::string(hs.recorded.begin(), hs.recorded.end()), sent.substr(0, hs.recorded.size()));
  }
}

TEST(SudokuHandshake, ReplayProtectorCannotBeFlushed) {
  ReplayProtector p;
  auto t0 = ReplayProtector::Clock::now();
  // Byte 0 is 1 and the rest are zero. The flood below sets byte 0 to 2, so it can never repeat
  // this nonce.
  std::array<std::uint8_t, 16> first{1};
  EXPECT_TRUE(p.Allow("u", first, t0));
  EXPECT_FALSE(p.Allow("u", first, t0 + std::chrono::seconds(10)));
  // Nonces are remembered per user, so the same one is new for another name, and the empty name
  // counts as a user of its own.
  EXPECT_TRUE(p.Allow("other", first, t0));
  EXPECT_TRUE(p.Allow("", first, t0));
  // A flood of fresh nonces does not push the first one out.
  int accepted = 0;
  // The counter in bytes 4 to 7 makes each nonce unique, and all carry the same time, so none
  // expires during the loop. Refusals can then only come from the limit.
  for (std::uint32_t i = 0; i < 6000; ++i) {
    std::array<std::uint8_t, 16> n{};
    std::memcpy(n.data() + 4, &i, 4);
    n[0] = 2;
    accepted += p.Allow("u", n, t0 + std::chrono::seconds(1));
  }
  // One less than the limit, because the first nonce already holds a place. When the store is
  // full, new nonces are refused and old ones are not evicted.
  EXPECT_EQ(accepted, static_cast<int>(ReplayProtector::kMaxNonces) - 1);
  // A refused attempt must not renew the entry. If this one at 20 seconds did, the nonce would be
  // only 42 seconds old at 62 and still be refused. By then the flood from second 1 is 61 seconds
  // old as well, which frees its places.
  EXPECT_FALSE(p.Allow("u", first, t0 + std::chrono::seconds(20)));
  // Once the minute is over, the nonce is new again.
  EXPECT_TRUE(p.Allow("u", first, t0 + std::chrono::seconds(62)));

  // The user map is bounded; expired users make room.
  ReplayProtector q;
  for (std::size_t i = 0; i < ReplayProtector::kMaxUsers; ++i) EXPECT_TRUE(q.Allow("user" + std::to_string(i), first, t0));
  // With every place taken by a user less than a minute old, a newcomer is refused even though its
  // nonce is unused.
  EXPECT_FALSE(q.Allow("one more", first, t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(q.Allow("one more", first, t0 + std::chrono::seconds(61)));
}

// A message is the magic "kip", a type byte, a two-byte big-endian length and the payload. Client
// hellos have a minimum length, server hellos an exact one.
TEST(SudokuKip, FramingAndHellos) {
  auto w = std::make_shared<ScriptConn>();
  ASSERT_FALSE(RunTask(WriteKIPMessage(*w, 17, {})));
  // Type 17 is 0x11. The explicit length 6 is needed because the literal contains zero bytes, at
  // which a plain C string would end.
  EXPECT_EQ(w->written, std::string("kip\x11\x00\x00", 6));
  // One more than a 16-bit length can express. Cut to two bytes, 65536 would become 0 and the
  // payload would be read as further messages.
  Bytes big(65536);
  EXPECT_EQ(RunTask(WriteKIPMessage(*w, 1, big)).Text(), "kip protocol error: payload too large: 65536");
  big.resize(65535);
  EXPECT_FALSE(RunTask(WriteKIPMessage(*w, 1, big)));
  auto bad = std::make_shared<ScriptConn>(std::vector<std::string>{std::string("kix\x01\x00\x00", 6)});
  auto r = RunTask(ReadKIPMessage(*bad));
  EXPECT_EQ(r.err().Text(), "kip protocol error: bad magic");
  EXPECT_TRUE(r.err().Is(KipProtocolError()));

  // 68 bytes are the minimum, and the table hint takes four more. At 71 the hint is incomplete and
  // treated as absent, at 72 it is present, and extra bytes as in 80 are tolerated.
  struct Case {
    std::size_t len;
    bool ok, hint;
  } cases[] = {{67, false, false}, {68, true, false}, {71, true, false}, {72, true, true}, {80, true, true}};
  for (const auto& c : cases) {
    Bytes p(c.len, 0xAB);
    auto [h, err] = DecodeKIPClientHelloPayload(p);
    EXPECT_EQ(!err, c.ok) << c.len;
    if (!c.ok) {
      EXPECT_EQ(err.Text(), "kip protocol error: client hello too short");
    } else {
      EXPECT_EQ(h.HasTableHint, c.hint) << c.len;
    }
  }
  // One byte below and one above 52: unlike the client hello, a server hello with trailing bytes
  // is refused.
  for (std::size_t n : {51, 53}) {
    EXPECT_EQ(DecodeKIPServerHelloPayload(Bytes(n)).err().Text(),
              "kip protocol error: server hello bad len: " + std::to_string(n));
  }
  KIPClientHello h;
  h.Timestamp = 1700000000;
  h.Features = 0x17;
  h.TableHint = 0xDEADBEEF;
  h.HasTableHint = true;
  auto [back, err] = DecodeKIPClientHelloPayload(h.EncodePayload());
  EXPECT_EQ(back.Timestamp, 1700000000);
  EXPECT_EQ(back.TableHint, 0xDEADBEEFu);
}

TEST(SudokuKip, ServerSessionMessages) {
  // Builds a message by hand instead of calling WriteKIPMessage, so the reader is checked
  // independently of the writer. A 7-byte payload gets the length bytes 00 07.
  auto frame = [](std::uint8_t type, std::string payload) {
    std::string s = "kip";
    s.push_back(static_cast<char>(type));
    s.push_back(static_cast<char>(payload.size() >> 8));
    s.push_back(static_cast<char>(payload.size()));
    return s + payload;
  };
  // Type 20 messages are skipped, with or without a payload, until one that opens a session
  // arrives. In the last case the address announces a 5-byte name but only 3 bytes follow.
  struct Case {
    std::string stream;
    std::string want;  // target, "mux", "uot" or an error
  } cases[] = {
      {frame(20, "x") + frame(20, "") + frame(16, std::string("\x01\x01\x02\x03\x04\x00\x50", 7)), "1.2.3.4:80"},
      {frame(17, ""), "mux"},
      {frame(18, ""), "uot"},
      {frame(19, ""), "unknown kip message: 19"},
      {frame(16, std::string("\x03\x05\x61\x62\x63", 5)), "decode target address failed: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{c.stream});
    auto [s, err] = RunTask(ReadServerSession(conn, HandshakeMeta{"abcd"}));
    std::string got = err ? err.Text()
                          : s.Type == SessionType::kMux ? "mux"
                          : s.Type == SessionType::kUoT ? "uot"
                                                        : s.Target;
    EXPECT_EQ(got, c.want);
    if (!err) {
      // The hash comes from the handshake's meta, not from the session message.
      EXPECT_EQ(s.UserHash, "abcd");
    }
  }
}

TEST(SudokuProbe, HintResolutionAndLimits) {
  // The first two tables share a mode but differ in key, while the third uses another mode. A hint
  // may switch between the first two, but not to the third.
  auto [a1, e1] = NewTableWithCustom("k", "prefer_ascii", "");
  auto [a2, e2] = NewTableWithCustom("k2", "prefer_ascii", "");
  auto [e, e3] = NewTableWithCustom("k", "prefer_entropy", "xpxvvpvv");
  KIPClientHello h;
  h.HasTableHint = true;
  h.TableHint = a2->Hint();
  // The first argument is the table found by probing. A valid hint overrides it with another
  // candidate that has the same uplink layout.
  EXPECT_EQ(ResolveClientHelloTable(a1, {a1, a2}, h).value(), a2);
  h.TableHint = e->Hint();
  EXPECT_EQ(ResolveClientHelloTable(a1, {a1, e}, h).err().Text(),
            "table hint " + std::to_string(e->Hint()) + " mismatches probed uplink table");
  h.TableHint = 12345;
  EXPECT_EQ(ResolveClientHelloTable(a1, {a1, e}, h).err().Text(), "unknown table hint: 12345");
  // TableHint still holds 12345 here, but without the flag it is ignored and the probed table
  // stands.
  h.HasTableHint = false;
  EXPECT_EQ(ResolveClientHelloTable(a1, {a1, e}, h).value(), a1);

  // 256 candidates are refused before anything is read.
  ProtocolConfig cfg = ServerConfig("k", Variant{});
  // Cleared so that the candidates come from Tables.
  cfg.Table = nullptr;
  cfg.Tables.assign(256, a1);
  auto hs = RunTask(ServerHandshake(std::make_shared<ScriptConn>(), cfg));
  EXPECT_EQ(hs.err.Text(), "too many table candidates: 256");
  // A peer that closes during selection: the read error, with its bytes.
  cfg.Tables.assign(2, a1);
  // Two different tables, so the server has a real choice to make when the script runs out after
  // 16 bytes.
  cfg.Tables[1] = e;
  hs = RunTask(ServerHandshake(std::make_shared<ScriptConn>(std::vector<std::string>{"GET / HTTP/1.1\r\n"}), cfg));
  // The bytes already consumed must be handed back with the error, so that the caller still has
  // the whole request.
  EXPECT_TRUE(hs.suspicious);
  EXPECT_EQ(std::string(hs.recorded.begin(), hs.recorded.end()), "GET / HTTP/1.1\r\n");
}

TEST(SudokuConfig, ValidationAndKeys) {
  // The valid baseline. Each case copies it and changes one setting, so an error can have no other
  // cause.
  ProtocolConfig ok = ClientConfig("k", Variant{});
  EXPECT_FALSE(ok.ValidateClient());
  // An empty expected text means the change is accepted. The mask mode ignores case and
  // surrounding spaces and the path root may have outer slashes, but the AEAD method must match
  // exactly, so "AES-128-GCM" is refused.
  struct Case {
    std::function<void(ProtocolConfig&)> change;
    std::string error;
  } cases[] = {
      {[](ProtocolConfig& c) { c.Table = nullptr; }, "table cannot be nil (or provide tables)"},
      {[](ProtocolConfig& c) { c.Tables = {c.Table, nullptr}; }, "tables[1] cannot be nil"},
      {[](ProtocolConfig& c) { c.Key = ""; }, "key cannot be empty"},
      {[](ProtocolConfig& c) { c.Key = "  \t "; }, "key cannot be empty"},
      {[](ProtocolConfig& c) { c.AEADMethod = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {[](ProtocolConfig& c) { c.PaddingMin = -1; }, "padding-min must be between 0 and 100, got -1"},
      {[](ProtocolConfig& c) { c.PaddingMin = 50, c.PaddingMax = 20; }, "padding-max (20) must be >= padding-min (50)"},
      {[](ProtocolConfig& c) { c.HTTPMaskMode = " WS "; }, ""},
      {[](ProtocolConfig& c) { c.HTTPMaskMode = "http"; },
       "invalid http-mask-mode: http, must be one of: legacy, stream, poll, auto, ws"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/api/"; }, ""},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a/b"; }, "invalid http-mask-path-root: must be a single path segment"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a.b"; },
       "invalid http-mask-path-root: contains invalid character '.'"},
      {[](ProtocolConfig& c) { c.TargetAddress = ""; }, "target address cannot be empty"},
  };
  for (const auto& c : cases) {
    ProtocolConfig cfg = ok;
    c.change(cfg);
    EXPECT_EQ(cfg.ValidateClient().Text(), c.error);
  }
  // The server side refuses a blank key before touching the stream.
  ProtocolConfig blank = ServerConfig("k", Variant{});
  blank.Key = " ";
  auto hs = RunTask(ServerHandshake(std::make_shared<ScriptConn>(), blank));
  EXPECT_EQ(hs.err.Text(), "invalid config: key cannot be empty");
  // The fault lies in the local config and says nothing about the peer, so the connection is not
  // marked as suspicious.
  EXPECT_FALSE(hs.suspicious);

  // For prefer_entropy the server gets one table more than there are patterns, here 2 + 1 = 3.
  // With prefer_ascii a pattern adds none, and an empty list still yields one table.
  EXPECT_EQ(NewServerTablesWithCustomPatterns("s", "prefer_entropy", "", {"xpxvvpvv", "vvpxxpvv"}).value().size(), 3u);
  EXPECT_EQ(NewServerTablesWithCustomPatterns("s", "prefer_ascii", "", {"xpxvvpvv"}).value().size(), 1u);
  EXPECT_EQ(NewTablesWithCustomPatterns("s", "prefer_entropy", "", {}).value().size(), 1u);
  EXPECT_EQ(NormalizeTableType("UP_ENTROPY_DOWN_ASCII").value(), "up_entropy_down_ascii");
  EXPECT_EQ(NormalizeTableType("bogus").err().Text(),
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");

  // Split private key (r, k) gives the point of r + k.
  std::string r = "03" + std::string(62, '0'), k = "04" + std::string(62, '0');
  // Scalars are little-endian, so the leading bytes 03 and 04 stand for 3 and 4, and their sum is
  // the 7 on the right.
  EXPECT_EQ(RecoverPublicKey(r + k).value(), RecoverPublicKey("07" + std::string(62, '0')).value());
  // All-ones is larger than the group order and therefore no valid scalar. rfind with position 0
  // tests for a prefix, which leaves the detail after it free to vary.
  EXPECT_EQ(RecoverPublicKey(std::string(64, 'f')).err().Text().rfind("invalid scalar: ", 0), 0u);
  EXPECT_EQ(RecoverPublicKey("abc").err().Text().rfind("invalid hex: ", 0), 0u);
  // A key that is not a hex key is used as text, after trimming.
  EXPECT_EQ(ClientAEADSeed("  plain text  "), "plain text");
}

// The wire form is a type byte, the address and a big-endian port: type 1 has 4 bytes, type 4 has
// 16, and type 3 a length byte and a name. Port 443 becomes 01 bb, as 1 * 256 + 187. An
// IPv4-mapped address is sent as type 1 and a zone is dropped, so `back` can differ from `in`.
TEST(SudokuConfig, AddressCodec) {
  struct Case {
    std::string in;
    std::string wire;  // empty: error
    std::string back;
  } cases[] = {
      {"1.2.3.4:80", std::string("\x01\x01\x02\x03\x04\x00\x50", 7), "1.2.3.4:80"},
      {"[::ffff:1.2.3.4]:80", std::string("\x01\x01\x02\x03\x04\x00\x50", 7), "1.2.3.4:80"},
      {"[::1]:53", std::string("\x04", 1) + std::string(15, '\0') + std::string("\x01\x00\x35", 3), "[::1]:53"},
      {"example.com:443", std::string("\x03\x0b", 2) + "example.com" + std::string("\x01\xbb", 2), "example.com:443"},
      {"[fe80::1%eth0]:1", std::string("\x04\xfe\x80", 3) + std::string(13, '\0') + std::string("\x01\x00\x01", 3),
       "[fe80::1]:1"},
      {std::string(255, 'a') + ":1", "long", std::string(255, 'a') + ":1"},
      {"host:65536", "", ""},
      {"host:-1", "", ""},
      {"host", "", ""},
  };
  for (const auto& c : cases) {
    auto [b, err] = EncodeAddress(c.in);
    if (c.wire.empty()) {
      EXPECT_TRUE(err) << c.in;
      continue;
    }
    ASSERT_FALSE(err) << c.in << err.Text();
    // "long" marks the 255-byte name, for which only the round trip is compared.
    if (c.wire != "long") {
      EXPECT_EQ(std::string(b.begin(), b.end()), c.wire) << c.in;
    }
    EXPECT_EQ(DecodeAddressBytes(b).value(), c.back);
  }
  // The name's length is a single byte, so 255 is the longest that fits.
  EXPECT_EQ(EncodeAddress(std::string(256, 'a') + ":1").err().Text(), "domain too long");
  EXPECT_EQ(DecodeAddressBytes(Bytes{2}).err().Text(), "unknown address type: 2");
  EXPECT_TRUE(DecodeAddressBytes(Bytes{3, 5, 'a', 'b'}).err().Is(errors::UnexpectedEOF()));
}

}  // namespace
}  // namespace ostrel::transport::sudoku

namespace ostrel::transport::sudoku {
namespace {

// Builds a datagram frame by hand: two big-endian 16-bit lengths, address first, then the address
// and the payload. The address must already be in wire form. Seven address bytes with 100 payload
// bytes start with 00 07 00 64.
std::string Frame(const std::string& addr, const std::string& payload) {
  std::string s;
  s.push_back(static_cast<char>(addr.size() >> 8));
  s.push_back(static_cast<char>(addr.size()));
  s.push_back(static_cast<char>(payload.size() >> 8));
  s.push_back(static_cast<char>(payload.size()));
  return s + addr + payload;
}

TEST(SudokuUoT, FramesAndPacketConn) {
  auto w = std::make_shared<ScriptConn>();
  // The largest payload whose size fits the 16-bit length; one byte more is refused below.
  std::string payload(65535, 'p');
  ASSERT_FALSE(RunTask(WriteDatagram(*w, "example.com:53", std::as_bytes(std::span(payload)))));
  auto [d, err] = RunTask(ReadDatagram(*std::make_shared<ScriptConn>(std::vector<std::string>{w->written})));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(d.address, "example.com:53");
  EXPECT_EQ(d.payload.size(), 65535u);
  payload.push_back('x');
  auto w2 = std::make_shared<ScriptConn>();
  EXPECT_EQ(RunTask(WriteDatagram(*w2, "1.2.3.4:53", std::as_bytes(std::span(payload)))).Text(),
            "payload too large: 65536");
  // The size is checked before anything is written. A header without its payload would leave the
  // reader out of step for the rest of the stream.
  EXPECT_TRUE(w2->written.empty());

  const std::string v4("\x01\x01\x02\x03\x04\x00\x35", 7);
  const std::string mapped = std::string("\x04", 1) + std::string(10, '\0') + "\xff\xff\x01\x02\x03\x04" + std::string("\x00\x35", 2);
  // The literal is split because a hex escape takes every hex digit that follows: "\x03a" would be
  // the single byte 0x3a.
  const std::string name("\x03\x03" "a.b" "\x00\x35", 7);
  auto pc = std::make_shared<UoTPacketConn>(std::make_shared<ScriptConn>(std::vector<std::string>{
      Frame(v4, std::string(100, 'a')) + Frame(v4, "next") + Frame(name, "skipped") + Frame(mapped, "") +
      Frame("", "")}));
  // Smaller than the first datagram's 100 bytes, to force the short-buffer error.
  std::byte b[50];
  auto r = RunTask(pc->ReadFrom(b));
  EXPECT_TRUE(r.err.Is(errors::ShortBuffer())) << r.err.Text();
  // The oversized datagram was consumed whole despite its error, so this read starts at the next
  // frame and not inside the old payload.
  r = RunTask(pc->ReadFrom(b));
  EXPECT_EQ(testing::Str(std::span(b, r.n)), "next");
  EXPECT_EQ(r.addr.String(), "1.2.3.4:53");
  r = RunTask(pc->ReadFrom(b));  // the named source is skipped
  ASSERT_FALSE(r.err) << r.err.Text();
  // Zero bytes without an error is a valid empty datagram, not the end of the stream. Its
  // IPv4-mapped source is reported as plain IPv4.
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.addr.String(), "1.2.3.4:53");
  r = RunTask(pc->ReadFrom(b));
  EXPECT_EQ(r.err.Text(), "invalid address length: 0");
  EXPECT_EQ(RunTask(pc->WriteTo(std::as_bytes(std::span(b)), net::Addr())).err().Text(), "address is nil");
}

}  // namespace
}  // namespace ostrel::transport::sudoku

namespace ostrel::transport::sudoku {
namespace {

// The bytes of a client hello with this timestamp and nonce, as a client on
// cfg's table would send them.
std::string HelloBytes(const ProtocolConfig& cfg, std::int64_t ts, std::uint8_t nonce_fill) {
  auto wire = std::make_shared<ScriptConn>();
  auto obfs = BuildClientObfsConn(wire, cfg, cfg.Table);
  auto psk = DerivePSKDirectionalBases(ClientAEADSeed(cfg.Key));
  // The client-to-server base comes first because this end sends as the client.
  auto rc = RecordConn::New(obfs, cfg.AEADMethod, psk.c2s, psk.s2c).value();
  KIPClientHello h;
  h.Timestamp = ts;
  h.UserHash = KipUserHashFromKey(cfg.Key);
  h.Nonce.fill(nonce_fill);
  h.ClientPub[0] = 9;  // the X25519 base point
  h.Features = 0x17;
  EXPECT_FALSE(RunTask(WriteKIPMessage(*rc, kKipClientHello, h.EncodePayload())));
  return wire->written;
}

// Offsets of 55 seconds are accepted and 61 refused, in both directions. The order of the cases
// matters: the last reuses the nonce of the first with a correct clock, so only the memory of the
// earlier handshake can refuse it. That memory outlasts a single connection, as each case has its
// own.
TEST(SudokuHandshake, ClockSkewAndReplay) {
  auto cfg = ServerConfig("skew key", Variant{});
  struct Case {
    std::int64_t offset;
    std::uint8_t nonce;
    std::string error;  // empty: accepted
  } cases[] = {
      {-55, 1, ""},  {55, 2, ""},  {-61, 3, "time skew/replay"}, {61, 4, "time skew/replay"},
      {0, 1, "replay"},  // the nonce of the first case again
  };
  for (const auto& c : cases) {
    // Read per case: a slow run must not move the boundary cases inside the window.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto bytes = HelloBytes(cfg, now + c.offset, c.nonce);
    auto hs = RunTask(ServerHandshake(std::make_shared<ScriptConn>(std::vector<std::string>{bytes}), cfg));
    if (c.error.empty()) {
      EXPECT_FALSE(hs.err) << c.offset << ": " << hs.err.Text();
    } else {
      EXPECT_EQ(hs.err.Text(), c.error) << c.offset;
      EXPECT_TRUE(hs.suspicious);
      // Compared in full, not as a prefix: the server must have read the complete hello before it
      // can judge time and nonce.
      EXPECT_EQ(std::string(hs.recorded.begin(), hs.recorded.end()), bytes);
    }
  }
}

}  // namespace
}  // namespace ostrel::transport::sudoku
