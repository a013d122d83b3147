// The host's pieces in process: framing, the secret gate, the parameter
// records, the profile-path check, the peer check and the file helpers.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "core/host/action.hpp"
#include "core/host/common.hpp"
#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/constant/provider/provider.hpp"
#include "core/kernel/hub/executor.hpp"
#include "core/host/config_methods.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/constant/settings.hpp"
#include "core/kernel/tunnel/tunnel.hpp"
#include "core/host/profile_path.hpp"
#include "core/host/secure_config.hpp"
#include "core/host/server.hpp"
#include "core/host/tests/pipe_client.hpp"
#include "core/kernel/tunnel/statistic/manager.hpp"

namespace talvane::core {
namespace {

// Gives a test a connected pair of stream sockets. Both ends carry bytes both ways, so a test can
// also run servePipe on writer() and end it by shutting down reader().
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    // CloseWriter leaves -1 here, so the descriptor is not closed a second time, when its number
    // might already belong to something else.
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void CloseWriter() {
    ::close(fds_[1]);
    // Marks the end as closed for TearDown.
    fds_[1] = -1;
  }
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  int fds_[2] = {-1, -1};
};

using FrameTest = SocketPair;

// A stream socket keeps no boundary between writes, so ReadFrame has to stop exactly at the end of
// the first payload. Reading further would swallow the start of the second frame.
TEST_F(FrameTest, BackToBackFramesInOneWriteAreReadAsTwo) {
  ASSERT_TRUE(host_test::WriteAll(writer(), EncodeFrame("{\"a\":1}") + EncodeFrame("[2]")));
  EXPECT_EQ(ReadFrame(reader()).payload, "{\"a\":1}");
  EXPECT_EQ(ReadFrame(reader()).payload, "[2]");
}

TEST_F(FrameTest, FrameSplitOverManyWritesIsReadWhole) {
  // With its 4-byte length the frame is 100004 bytes, which the loop below sends in 129 writes:
  // 128 of 777 bytes and a last one of 548.
  std::string frame = EncodeFrame(std::string(100000, 'x'));
  std::thread w([&] {
    for (size_t off = 0; off < frame.size(); off += 777) {
      host_test::WriteAll(writer(), frame.substr(off, 777));
      // The pause makes it likely that the reader catches up and finds only part of the frame, so
      // that it has to go on reading.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  FrameRead f = ReadFrame(reader());
  // Joined before the checks, since destroying a thread that is still joinable ends the process.
  w.join();
  EXPECT_FALSE(f.err);
  EXPECT_EQ(f.payload, std::string(100000, 'x'));
}

TEST_F(FrameTest, EmptyPayloadAndEndsOfStream) {
  // An empty payload is still a frame: its header arrives with length 0, and that must not be
  // mistaken for the end of the stream.
  ASSERT_TRUE(host_test::WriteAll(writer(), EncodeFrame("")));
  FrameRead empty = ReadFrame(reader());
  EXPECT_FALSE(empty.err);
  EXPECT_FALSE(empty.eof);
  EXPECT_EQ(empty.payload, "");
  // Two of the four length bytes. The size is passed explicitly because the literal holds a NUL,
  // at which the string would otherwise end after one byte.
  ASSERT_TRUE(host_test::WriteAll(writer(), std::string("\x05\x00", 2)));
  // Without the close, the next ReadFrame would wait for the other two header bytes instead of
  // meeting the end of the stream.
  CloseWriter();
  FrameRead cut = ReadFrame(reader());
  EXPECT_TRUE(cut.err) << "a header cut short is an error, not a clean end";
  // The failed read has used up the two stray bytes, so this one meets the end right where a frame
  // would begin, which counts as a clean end.
  FrameRead end = ReadFrame(reader());
  EXPECT_TRUE(end.eof);
  EXPECT_FALSE(end.err);
}

// The pipe's writer on one end of the pair; the test reads the other. A
// long reply goes out from its own buffer, which the writer lets go once
// it is written instead of holding it until the next frame.
TEST_F(FrameTest, LongReplyBufferGoesOnceWritten) {
  // sendFrame, send and sendEvent take no descriptor; what they send reaches this pair because
  // servePipe is running on it. The handler does nothing, as the test sends no request.
  std::thread serve([&] { servePipe(writer(), [](Action, ActionResult) {}); });
  const std::size_t size = 8u << 20;
  // In use, mapped blocks (the long ones) included.
  auto inUse = [] {
    // glibc counts blocks it maps singly in hblkhd and not in uordblks. A buffer of 8 MiB may be
    // either kind, so the sum is needed.
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const std::size_t before = inUse();
  {
    // sendFrame takes a buffer that starts with kFrameHead spare bytes for the length, with the
    // payload behind them. Without that room the first payload bytes would be taken for the
    // header.
    std::string frame(kFrameHead, '\0');
    frame.append(size, 'x');
    sendFrame(ActionResult{}, std::move(frame));
    // The copy read here is itself 8 MiB. It lives only in this block, so that it is freed before
    // memory is measured again.
    FrameRead f = ReadFrame(reader(), 2 * size);
    ASSERT_FALSE(f.err);
    ASSERT_EQ(f.payload.size(), size);
  }
  // Having read the whole frame shows that its bytes were written, not that the writer has
  // finished with its buffer. The flush waits for that, for 20 seconds at most.
  ASSERT_TRUE(FlushPipe(std::chrono::seconds(20)));
  const std::size_t after = inUse();
  // The 1 MiB of slack absorbs small allocations by the library and the threads, while a buffer
  // still held would add 8 MiB.
  EXPECT_LT(after, before + (1u << 20)) << "the writer still holds " << (after - before) << " bytes";
  ::shutdown(reader(), SHUT_RDWR);
  // servePipe returns because the shutdown above ends its stream; without it this join would wait
  // forever. The descriptors stay open until TearDown.
  serve.join();
}

// Replies at the limit go out whole; one byte more is answered in their
// place by the request's error with the size, in either way a reply is
// sent; an event over the limit is dropped. Frames after them still come.
TEST_F(FrameTest, AReplyOverTheLimitIsAnsweredWithItsSize) {
  std::thread serve([&] { servePipe(writer(), [](Action, ActionResult) {}); });
  // Passed along with a ready-made frame so that the writer knows which id and method to answer
  // when the frame is too long. Its own data is not sent.
  const ActionResult request{"getProxies#1", "getProxies", nullptr, 0};
  // A reply of exactly size bytes, its data a text of x; written by hand
  // where it goes as a frame, since encoding that much is slow here.
  const std::string head = R"({"id":"getProxies#1","method":"getProxies","data":")", tail = R"(","code":0})";
  // Builds a payload of exactly size bytes, with the spare header room not counted. Head and tail
  // take 51 and 11 bytes, so size - 62 bytes of x go between them.
  auto framed = [&](std::size_t size) {
    std::string frame(kFrameHead, '\0');
    frame += head;
    frame.append(size - head.size() - tail.size(), 'x');
    return frame + tail;
  };
  struct Case {
    const char* name;
    std::size_t size;
    bool asFrame;
  };
  // The two sides of the limit for a ready-made frame, then the far side for a record the host
  // encodes itself, as the two ways of sending must refuse alike.
  const Case cases[] = {{"frame at the limit", kMaxFrameSize, true},
                        {"frame one byte over", kMaxFrameSize + 1, true},
                        {"record one byte over", kMaxFrameSize + 1, false}};
  // Each round sends three things and reads two frames: the reply or its error, then the short
  // reply. The sends come before any read on the same thread, so they must queue and not wait for
  // the client.
  for (const Case& c : cases) {
    if (c.asFrame) {
      sendFrame(request, framed(c.size));
    } else {
      ActionResult r = request;
      // Since x needs no escaping, the encoded record has the same head and tail as the
      // handwritten frame, and its payload comes to exactly c.size bytes.
      r.data = std::string(c.size - head.size() - tail.size(), 'x');
      send(r);
    }
    // One byte over the limit. An event has no request to answer with an error, so nothing at all
    // may appear in its place.
    sendEvent(std::string(kMaxFrameSize + 1, 'e'));
    send(ActionResult{"getIsInit#2", "getIsInit", true, 0});
    FrameRead f = ReadFrame(reader(), kMaxFrameSize);
    ASSERT_FALSE(f.err) << c.name << ": " << f.err.Text();
    if (c.size <= kMaxFrameSize) {
      EXPECT_EQ(f.payload.size(), c.size) << c.name;
    } else {
      const Json got = Json::parse(f.payload);
      EXPECT_EQ(got["id"], "getProxies#1") << c.name;
      EXPECT_EQ(got["method"], "getProxies") << c.name;
      EXPECT_EQ(got["code"], -1) << c.name;
      // The size reported is that of the payload, without the length in front, so it equals
      // c.size.
      EXPECT_EQ(got["data"], pipe::OversizedReplyText(c.size)) << c.name;
    }
    FrameRead next = ReadFrame(reader(), kMaxFrameSize);
    ASSERT_FALSE(next.err) << c.name << ": " << next.err.Text();
    // The short reply was queued behind the event, so finding its id here shows both that the
    // event was dropped and that the pipe still works.
    EXPECT_EQ(Json::parse(next.payload)["id"], "getIsInit#2") << c.name << ": the event came, or nothing";
  }
  ::shutdown(reader(), SHUT_RDWR);
  serve.join();
}

// Replies of nearly a whole frame each, queued while the client has not
// read the first yet, all reach it: none of them costs the pipe.
TEST_F(FrameTest, RepliesOfWholeFramesWaitingTogetherAllArrive) {
  std::thread serve([&] { servePipe(writer(), [](Action, ActionResult) {}); });
  const ActionResult request{"getProxies#1", "getProxies", nullptr, 0};
  // Just under the limit, so each frame is allowed by itself while the three waiting together come
  // to almost three times the limit. The limit must apply to a frame, not to the queue.
  const std::size_t size = kMaxFrameSize - 1000;
  for (int i = 0; i < 3; ++i) {
    std::string frame(kFrameHead, '\0');
    // Each frame is filled with its own letter, a, b and c, so the reads below can tell a lost or
    // reordered frame by its first byte.
    frame.append(size, static_cast<char>('a' + i));
    sendFrame(request, std::move(frame));
  }
  for (int i = 0; i < 3; ++i) {
    FrameRead f = ReadFrame(reader(), kMaxFrameSize);
    ASSERT_FALSE(f.err) << i << ": " << f.err.Text();
    ASSERT_EQ(f.payload.size(), size) << i;
    EXPECT_EQ(f.payload[0], static_cast<char>('a' + i));
  }
  ::shutdown(reader(), SHUT_RDWR);
  serve.join();
}

TEST(OversizedReplyText, ReadsBackItsSizeAndNothingElse) {
  // 297795584 is exactly 284 times 1048576, so the size in MiB comes out even and no rounding is
  // involved.
  EXPECT_EQ(pipe::OversizedReplyText(297795584), "reply of 297795584 bytes (284 MiB) exceeds the pipe's 64 MiB limit");
  EXPECT_EQ(pipe::OversizedReplyBytes(pipe::OversizedReplyText(297795584)), 297795584u);
  // Near misses that must give no size: text cut short, no digits, a missing ending, words in
  // front, and a number of 23 digits, more than 64 bits can hold.
  for (const char* other : {"", "reply of", "reply of x bytes exceeds the pipe's", "reply of 12 bytes",
                            "proxy reply of 12 bytes exceeds the pipe's", "reply of 99999999999999999999999 bytes exceeds the pipe's"})
    EXPECT_FALSE(pipe::OversizedReplyBytes(other)) << other;
}

TEST_F(FrameTest, LengthOverTheLimitFailsWithoutReadingThePayload) {
  // The header announces 4294967295 bytes and none follow, while the writer stays open. A reader
  // that went for the payload before checking the limit would block here or allocate 4 GiB.
  ASSERT_TRUE(host_test::WriteAll(writer(), std::string("\xff\xff\xff\xff", 4)));
  FrameRead f = ReadFrame(reader(), 1024);
  ASSERT_TRUE(f.err);
  EXPECT_NE(f.err.Text().find("exceeds the limit"), std::string::npos) << f.err.Text();
  EXPECT_TRUE(f.payload.empty());
}

TEST(FrameFormat, LengthIsLittleEndian) {
  // 0x0102 is 258, whose two low bytes differ. Little-endian order gives 02 01 00 00, so swapped
  // bytes would show.
  std::string f = EncodeFrame(std::string(0x0102, 'a'));
  ASSERT_EQ(f.size(), 4u + 0x0102);
  EXPECT_EQ(f.substr(0, 4), std::string("\x02\x01\x00\x00", 4));
}

TEST(SecretGate, ComparesWholeLengthAndEveryByte) {
  struct Case {
    Secret secret;
    std::string auth;
    bool passes;
  };
  // With the flag false any auth passes. With it true an empty secret lets nothing in, not even an
  // empty auth. The other rows differ from the secret in a single way: one byte longer, one
  // shorter, the last byte changed, or empty.
  const Case cases[] = {
      {{false, ""}, "", true},
      {{false, ""}, "anything", true},
      {{true, ""}, "", false},
      {{true, ""}, "x", false},
      {{true, "s3cret"}, "s3cret", true},
      {{true, "s3cret"}, "s3cret!", false},
      {{true, "s3cret"}, "s3creu", false},
      {{true, "s3cret"}, "", false},
      {{true, "s3cret"}, "s3cre", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GatePasses(c.secret, c.auth), c.passes) << c.secret.value << " / " << c.auth;
  }
}

TEST(Records, ActionDecodingKeepsDataGenericAndIgnoresUnknownKeys) {
  Action a;
  // DecodeAction returns an Error, which reads as true on failure, so ASSERT_FALSE here means that
  // decoding worked.
  ASSERT_FALSE(DecodeAction(R"({"id":"x#1","method":"getTraffic","data":true,"extra":5})", a));
  EXPECT_EQ(a.id, "x#1");
  EXPECT_EQ(a.method, "getTraffic");
  EXPECT_TRUE(a.data.is_boolean());
  // A missing auth becomes empty text and is no decoding error; whether it is enough is left to
  // GatePasses.
  EXPECT_EQ(a.auth, "");
  EXPECT_TRUE(DecodeAction("", a));
  EXPECT_TRUE(DecodeAction("[1]", a));
  EXPECT_TRUE(DecodeAction(R"({"id":5})", a));
}

TEST(Records, NestingBeyondTheLimitIsADecodeErrorAtAnyDepth) {
  // Builds depth opening brackets followed by as many closing ones, so nested(2) is [[]] and the
  // text is 2 * depth bytes long.
  auto nested = [](size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Case {
    std::string data;
    bool decodes;
  };
  // The limit is 512 levels, the action's own object included: 511 brackets inside it make 512 and
  // decode, 512 make 513 and are refused. The very deep rows would exhaust the stack of a parser
  // that recursed into them before checking.
  const Case cases[] = {
      {nested(kMaxJsonDepth - 1), true},  // the action object is one level
      {nested(kMaxJsonDepth), false},
      {nested(1000), false},
      {nested(50000), false},
      {nested(1000000), false},
      {"[" + nested(600, '{', '}') + "]", false},  // not even valid: still refused before parsing
      {"\"" + nested(5000) + "\"", true},        // brackets in a string do not count
      {"\"\\\"" + nested(5000) + "\"", true},    // nor after an escaped quote
  };
  for (const Case& c : cases) {
    Action a;
    Error e = DecodeAction(R"({"id":"d","method":"getIsInit","data":)" + c.data + "}", a);
    EXPECT_EQ(!e, c.decodes) << c.data.substr(0, 40) << " (" << c.data.size() << " bytes)";
    // Only texts longer than 1024 bytes have their message checked. The row right at the limit is
    // 1024 bytes long, so for that one only the refusal itself is checked.
    if (e && c.data.size() > 2 * kMaxJsonDepth) {
      EXPECT_NE(e.Text().find("nested deeper than 512"), std::string::npos) << e.Text();
    }
  }
  // Every parameter record reads through the same check.
  EXPECT_TRUE(ReadParams<InitParams>(R"({"home-dir":)" + nested(100000) + "}").err());
}

TEST(Records, SecretsAreMaskedInLoggedFrames) {
  struct Case {
    std::string payload;
    std::string secret;
    std::string masked;
  };
  // The payload need not be valid JSON, as the cut-off rows show. Values are masked by key, also
  // inside JSON that is itself a string, and an escaped quote does not end a value. The secret is
  // also masked wherever it occurs, while keys that merely contain auth keep their values.
  const Case cases[] = {
      {R"({"id":"1","auth":"s3cret","data":[[)", "", R"({"id":"1","auth":"***","data":[[)"},
      {R"({"auth" : "a\"b","x":1)", "", R"({"auth" : "***","x":1)"},
      {R"({"data":"{\"ipc-auth\":\"xyz\",\"home-dir\":\"/h\"}")", "", R"({"data":"{\"ipc-auth\":\"***\",\"home-dir\":\"/h\"}")"},
      {R"({"auth":"unterminated)", "", R"({"auth":"***)"},
      {R"({"note":"the secret is in-force-secret"})", "in-force-secret", R"({"note":"the secret is ***"})"},
      {R"({"author":"me","oauth":"x"})", "", R"({"author":"me","oauth":"x"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.payload, c.secret), c.masked) << c.payload;
}

// An undecodable frame is logged by its length and first bytes only, masked
// before it is cut.
TEST(Records, LoggedFramesAreCut) {
  // Ends 20 bytes before the cut, so that a secret placed behind it starts inside the shown part
  // and runs past its end.
  const std::string head(kFrameLogBytes - 20, 'x');
  struct Case {
    std::string payload, secret, shown;
  };
  // Up to kFrameLogBytes the text is shown whole; one byte more switches to the form with the
  // length. That length is of the unmasked payload. In the secret row the three stars leave 17 of
  // the 20 remaining places, hence 17 of y. Quotes and control bytes come out escaped, so a frame
  // cannot break the log line.
  const Case cases[] = {
      {"[1,2]", "", "data: \"[1,2]\""},
      {std::string(kFrameLogBytes, 'a'), "", "data: \"" + std::string(kFrameLogBytes, 'a') + "\""},
      {std::string(kFrameLogBytes + 1, 'a'), "",
       std::to_string(kFrameLogBytes + 1) + " bytes, first " + std::to_string(kFrameLogBytes) + ": \"" +
           std::string(kFrameLogBytes, 'a') + "\""},
      {std::string(1 << 20, '{'), "", "1048576 bytes, first " + std::to_string(kFrameLogBytes) + ": \"" +
                                          std::string(kFrameLogBytes, '{') + "\""},
      // A secret across the cut leaves none of its characters behind.
      {head + "the-long-ipc-secret-value" + std::string(1000, 'y'), "the-long-ipc-secret-value",
       std::to_string(head.size() + 25 + 1000) + " bytes, first " + std::to_string(kFrameLogBytes) + ": \"" + head +
           "***" + std::string(17, 'y') + "\""},
      {"\x01\"\n", "", "data: \"\\x01\\\"\\n\""},
  };
  for (const Case& c : cases) EXPECT_EQ(FrameForLog(c.payload, c.secret), c.shown) << c.payload.substr(0, 40);
}

// An update as the host takes it: read from the pipe, then turned into the
// kernel's settings over base.
struct DecodedUpdate {
  pipe::UpdateRequest request;
  ostrel::config::General general;
  Error err;
};
// Runs both steps and keeps the first error. When the text does not decode, UpdateToGeneral is not
// called and general stays equal to base.
DecodedUpdate DecodeUpdate(std::string_view text, ostrel::config::General base = {}) {
  DecodedUpdate d;
  d.general = std::move(base);
  auto [request, e] = ReadParams<pipe::UpdateRequest>(text);
  d.request = std::move(request);
  d.err = e ? e : UpdateToGeneral(d.request, d.general);
  return d;
}

TEST(Records, UpdateConfigRefusesMixedPortsOutsideTheRange) {
  // Some of these would pass as ports if cut to fewer bits: 4294967297 is 1 in 32 bits, and 65536
  // is 0 and 70000 is 4464 in 16 bits. The check must therefore see the full number, which the
  // error also repeats. They are kept as text so that they can be compared with it.
  for (const char* port : {"4294967297", "70000", "-1", "65536", "9223372036854775807"}) {
    Error e = DecodeUpdate(std::string(R"({"mixed-port":)") + port + "}").err;
    ASSERT_TRUE(e) << port;
    EXPECT_EQ(e.Text(), std::string("mixed-port: ") + port + " is not a port number (0 to 65535)");
  }
  // Zero is inside the range and must reach the settings as a given value, not be taken for an
  // absent one.
  for (int port : {0, 1, 65535}) {
    const DecodedUpdate d = DecodeUpdate(R"({"mixed-port":)" + std::to_string(port) + "}");
    ASSERT_FALSE(d.err) << port;
    EXPECT_EQ(d.request.mixedPort, port);
    EXPECT_EQ(d.general.MixedPort, port);
  }
}

TEST(Records, ResultsAndEventsKeepKeyOrder) {
  ActionResult r{"a#1", "getIsInit", true, 0};
  // Compared as text and not as parsed JSON, because parsing would hide a change in the order of
  // the keys.
  EXPECT_EQ(EncodeActionResult(r), R"({"id":"a#1","method":"getIsInit","data":true,"code":0})");
  // An event uses the same record as a reply. It is told apart by its empty id and the method
  // message, with its own type and data nested under data.
  EXPECT_EQ(EncodeActionResult(EventResult("loaded", "prov")),
            R"({"id":"","method":"message","data":{"type":"loaded","data":"prov"},"code":0})");
  EXPECT_EQ(ToJson(Delay{"http://u", "n", -1}).dump(), R"({"url":"http://u","name":"n","value":-1})");
  EXPECT_EQ(TrafficText(3, 4), R"({"down":3,"up":4})");
}

// The request event is written without the JSON tree; it must stay the
// encoded event byte for byte.
TEST(Records, RequestEventIsTheEncodedEventOfTheRecord) {
  ostrel::statistic::TrackerInfo info;
  auto m = std::make_shared<ostrel::constant::Metadata>();
  // A non-ASCII letter and quotes, the kind of text where a handwritten encoder and the JSON
  // library could escape differently.
  m->Host = "caf\xc3\xa9.example\"quoted\"";
  m->DstPort = 443;
  info.Metadata = m;
  info.UUID = ostrel::utils::NewIDV4();
  info.Start = std::chrono::system_clock::now();
  info.Chain.Names = {"DIRECT"};
  info.Rule = "Match";
  info.UploadTotal = 300;
  EXPECT_EQ(RequestEventPayload(info), EncodeActionResult(EventResult("request", info.AsJSON())));
  const std::string frame = RequestEventFrame(info);
  // Guards the substr below, which throws when the start lies beyond the end of the string.
  ASSERT_GE(frame.size(), kFrameHead);
  EXPECT_EQ(frame.substr(kFrameHead), RequestEventPayload(info)) << "the room in front holds nothing else";
}

TEST(Records, WrongDataTypeIsAFault) {
  Action a;
  // Text that spells a boolean is still text: the accessors check the JSON type and convert
  // nothing, throwing on a mismatch.
  a.data = "true";
  EXPECT_THROW(DataBool(a), std::exception);
  a.data = true;
  EXPECT_THROW(DataText(a), std::exception);
}

TEST(Records, UpdateParamsValidateNamesAndLeaveAbsentMembers) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // The error column is a part of the message, not the whole. Names are accepted in other letter
  // cases, such as GLOBAL or Warning, and the members of the nested tun object are validated as
  // well.
  const Case cases[] = {
      {R"({"mode":"GLOBAL"})", ""},
      {R"({"mode":"sideways"})", "invalid mode"},
      {R"({"log-level":"Warning"})", ""},
      {R"({"log-level":"loud"})", "invalid log-level: loud"},
      {R"({"find-process-mode":"ALWAYS"})", ""},
      {R"({"find-process-mode":"never"})", "invalid find process mode"},
      {R"({"tun":{"stack":"Mixed"}})", ""},
      {R"({"tun":{"stack":"lwip"}})", "invalid tun stack"},
      {R"({"tun":{"route-address":["10.0.0.0/8"]}})", ""},
      {R"({"tun":{"route-address":["not-a-prefix"]}})", "not-a-prefix"},
      {R"({"mixed-port":"7890"})", "mixed-port"},
      {"not json", "invalid character"},
  };
  for (const auto& c : cases) {
    Error e = DecodeUpdate(c.text).err;
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.text << ": " << e.Text();
    } else {
      ASSERT_TRUE(e) << c.text;
      EXPECT_NE(e.Text().find(c.error), std::string::npos) << c.text << ": " << e.Text();
    }
  }
  // Over settings that differ from every value the update could bring.
  ostrel::config::General base;
  base.MixedPort = 7001;
  base.AllowLan = true;
  base.Tun.Enable = true;
  base.Tun.Stack = ostrel::constant::TUNStack::TunSystem;
  // Names only mode and tun.device. Members left out keep the value from base, so MixedPort stays
  // 7001 and AllowLan stays true, with the one exception of tun.enable checked below.
  const DecodedUpdate d = DecodeUpdate(R"({"mode":"direct","tun":{"device":"t0"}})", base);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.general.Mode.Int(), ostrel::constant::TunnelMode(ostrel::constant::TunnelMode::Direct).Int());
  // The record's members are optional, so an absent one can be told from a given 0 or false. That
  // is what lets UpdateToGeneral leave the base value alone.
  EXPECT_FALSE(d.request.mixedPort);
  EXPECT_EQ(d.general.MixedPort, 7001);
  EXPECT_FALSE(d.request.allowLan);
  EXPECT_TRUE(d.general.AllowLan);
  ASSERT_TRUE(d.request.tun);
  EXPECT_FALSE(d.general.Tun.Enable) << "an absent enable reads as false";
  EXPECT_EQ(d.general.Tun.Device, "t0");
  EXPECT_FALSE(d.request.tun->stack);
  // Unlike enable, a stack missing from a given tun keeps the value from base.
  EXPECT_EQ(d.general.Tun.Stack.Int(), ostrel::constant::TUNStack(ostrel::constant::TUNStack::TunSystem).Int());
}

TEST(Records, SetupParamsDefaults) {
  // Both members may be missing: the map is then empty and the test URL is the built-in default.
  auto [p, e] = ReadParams<SetupParams>("{}");
  ASSERT_FALSE(e);
  EXPECT_TRUE(p.selectedMap.empty());
  EXPECT_EQ(p.testURL, kDefaultTestURL);
  auto [set, setErr] = ReadParams<SetupParams>(R"({"selected-map":{"g":"p"},"test-url":"http://x/"})");
  ASSERT_FALSE(setErr);
  EXPECT_EQ(set.selectedMap.at("g"), "p");
  EXPECT_EQ(set.testURL, "http://x/");
}

// Makes a temporary directory the kernel's home, with files inside and outside its profiles
// directory. The home path is shared by the whole process, so the old one is put back after each
// test.
class ProfilePath : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    dir_.Write("profiles/a.yaml", "mixed-port: 1\n");
    // An ordinary file whose name merely begins with two dots. A check that looked for the
    // characters .. instead of a whole path part would refuse it.
    dir_.Write("profiles/..b.yaml", "mixed-port: 2\n");
    dir_.Write("config.yaml", "mixed-port: 3\n");
    dir_.Write("outside/secret.yaml", "mixed-port: 4\n");
    // The two links lie inside profiles but lead out of it, so only a check that follows links can
    // refuse them.
    std::filesystem::create_symlink(dir_.Join("outside/secret.yaml"), dir_.Join("profiles/link.yaml"));
    std::filesystem::create_symlink(dir_.Join("outside"), dir_.Join("profiles/linkdir"));
    // Has to be read before SetHomeDir replaces it, or TearDown would restore the temporary
    // directory.
    oldHome_ = ostrel::constant::KernelPaths().HomeDir();
    ostrel::constant::KernelPaths().SetHomeDir(home_);
  }
  void TearDown() override { ostrel::constant::KernelPaths().SetHomeDir(oldHome_); }
  host_test::TempDir dir_;
  std::string home_, oldHome_;
};

TEST_F(ProfilePath, OnlyPathsThatResolveInsideProfilesAreAllowed) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // The directory itself and a file that does not exist yet are allowed, so being allowed does not
  // mean being readable. profilesX shares the leading characters with profiles and is refused, as
  // whole path parts must match. Steps with . and .. are judged by where they end up.
  const Case cases[] = {
      {home_ + "/profiles/a.yaml", true},
      {home_ + "/profiles/..b.yaml", true},
      {home_ + "/profiles", true},
      {home_ + "/profiles/missing.yaml", true},
      {home_ + "/config.yaml", false},
      {home_ + "/profiles/../config.yaml", false},
      {home_ + "/profiles/./../profiles/a.yaml", true},
      {home_ + "/profilesX/a.yaml", false},
      {home_ + "/profiles/link.yaml", false},
      {home_ + "/profiles/linkdir/secret.yaml", false},
      {"", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowedProfilePath(c.path), c.allowed) << c.path;
}

TEST_F(ProfilePath, RelativePathsAreTakenFromTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is put back at the end. The checks
  // in between are EXPECT, which lets a failing one still reach that line.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(home_);
  EXPECT_TRUE(isUnderDir("profiles/a.yaml", home_ + "/profiles"));
  EXPECT_FALSE(isUnderDir("config.yaml", "profiles"));
  EXPECT_TRUE(isUnderDir("profiles/a.yaml", "profiles"));
  // An empty directory contains nothing; it is not read as the current directory.
  EXPECT_FALSE(isUnderDir("profiles/a.yaml", ""));
  std::filesystem::current_path(old);
}

TEST_F(ProfilePath, GetConfigAndValidateConfig) {
  // The file exists and is valid, but it lies beside profiles and not inside it, so the refusal
  // comes from the path check alone.
  Error e = handleGetConfig(home_ + "/config.yaml").err();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "forbidden profile path");
  EXPECT_EQ(handleGetConfig("").err().Text(), "forbidden profile path");
  auto [out, err] = handleGetConfig(home_ + "/profiles/..b.yaml");
  ASSERT_FALSE(err);
  EXPECT_EQ(out["mixed-port"], 2);
  EXPECT_TRUE(out.contains("rule")) << "the rule list's key is rule";
  // The path check lets a missing file through, so this error has to come from reading it.
  EXPECT_TRUE(handleGetConfig(home_ + "/profiles/missing.yaml").err());

  // The open bracket is never closed, which makes the file broken YAML and not just a wrong value.
  dir_.Write("tmp/bad.yaml", "mixed-port: [\n");
  EXPECT_EQ(handleValidateConfig(home_ + "/config.yaml"), "") << "validation takes any path";
  EXPECT_NE(handleValidateConfig(home_ + "/tmp/bad.yaml"), "");
  EXPECT_NE(handleValidateConfig(home_ + "/tmp/missing.yaml"), "") << "a missing file is a failure";
}

// What a subscription that is no configuration is refused with names what
// it is: a web page, or share links (which only a proxy provider reads).
TEST_F(ProfilePath, ValidateConfigSaysWhatAProfileThatIsNoConfigurationIs) {
  const std::string links = "ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:8388#a\n"
                            "trojan://secret@127.0.0.1:443#b\n";
  struct Case {
    const char* name;
    std::string text;
    std::string says;
  } cases[] = {
      {"a web page", "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>x</body></html>\n",
       "the profile is a web page (HTML), not a YAML configuration"},
      {"plain share links", links, "the profile is a list of 2 share links, not a YAML configuration"},
      {"share links in Base64",
       "c3M6Ly9ZV1Z6TFRJMU5pMW5ZMjA2YzJWamNtVjBAMTI3LjAuMC4xOjgzODgjYQp0cm9qYW46Ly9zZWNyZXRAMTI3LjAuMC4xOjQ0MyNiCg==",
       "the profile is a list of 2 share links, not a YAML configuration"},
      {"a bare word", "hello\n", "the profile is not a YAML configuration"},
  };
  for (const auto& c : cases) {
    // The same path is written anew for each case, so each check has to judge the file as it is
    // now.
    dir_.Write("profiles/odd.yaml", c.text);
    const std::string refusal = handleValidateConfig(home_ + "/profiles/odd.yaml");
    EXPECT_NE(refusal.find(c.says), std::string::npos) << c.name << ": " << refusal;
  }
}

// Asked with a list to omit, getConfig answers those lists empty and the
// rest as the file has it, whether the profile was checked just before or
// read anew; the path is checked the same way.
TEST_F(ProfilePath, GetConfigLeavesOutTheListsAskedToBeOmitted) {
  dir_.Write("profiles/full.yaml",
             "mixed-port: 5\nproxies:\n  - {name: a, type: direct}\nproxy-groups:\n  - {name: G, type: select, "
             "proxies: [a]}\nrules:\n  - MATCH,G\n");
  const std::string path = home_ + "/profiles/full.yaml";
  // Builds the object form of the request. handleGetConfig also takes a bare path, as the first
  // case shows, and then nothing is left out.
  auto asked = [&](Json omit) { return Json{{"path", path}, {"omit", std::move(omit)}}.dump(); };
  struct Case {
    const char* name;
    std::string data;
    bool checkedFirst;
    size_t proxies, groups, rules;
  } cases[] = {
      {"plain path", path, false, 1, 1, 1},
      {"nothing omitted", asked(Json::array()), false, 1, 1, 1},
      {"all three", asked({"proxies", "proxy-groups", "rules"}), false, 0, 0, 0},
      {"all three after a check", asked({"proxies", "proxy-groups", "rules"}), true, 0, 0, 0},
      {"rules only, unknown names ignored", asked({"rules", "mode"}), false, 1, 1, 0},
  };
  for (const auto& c : cases) {
    if (c.checkedFirst) {
      // The check leaves its parsed profile for the next getConfig, so this case covers omitting
      // lists from a kept profile as well as from one read anew.
      ASSERT_EQ(handleValidateConfig(path), "") << c.name;
    }
    auto [out, err] = handleGetConfig(c.data);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(out["mixed-port"], 5) << c.name;
    EXPECT_EQ(out["proxies"].size(), c.proxies) << c.name;
    EXPECT_EQ(out["proxy-groups"].size(), c.groups) << c.name;
    // The request names the list rules, but the answer holds it under rule.
    EXPECT_EQ(out["rule"].size(), c.rules) << c.name;
  }
  // The object form must not get around the path check. The second request has no path at all,
  // which is refused like an empty one.
  for (const std::string& bad : {Json{{"path", home_ + "/config.yaml"}, {"omit", {"rules"}}}.dump(),
                                 std::string("{\"omit\": []}")})
    EXPECT_EQ(handleGetConfig(bad).err().Text(), "forbidden profile path") << bad;
  // The request is read by its record's field list, as every method's is:
  // a value of the wrong type is refused, not passed over.
  struct Refused {
    std::string data, error;
  };
  const Refused refused[] = {
      {asked({"rules", 3}), "cannot decode number into field omit of type string"},
      {asked("rules"), "cannot decode string into field omit of type []string"},
      {Json{{"path", 5}}.dump(), "cannot decode number into field path of type string"},
  };
  for (const auto& r : refused) EXPECT_EQ(handleGetConfig(r.data).err().Text(), r.error) << r.data;
  EXPECT_TRUE(handleGetConfig("{not json").err()) << "a broken request";
}

// The profile a check read is served to the next getConfig of that very
// file; any other file, or the same path written again, is read afresh.
TEST_F(ProfilePath, GetConfigAfterACheckAnswersWhatTheFileHoldsNow) {
  struct Case {
    const char* name;
    std::function<void()> between;  // after the check of candidate.yaml
    std::string asked;
    int64_t port;
  };
  const std::string candidate = home_ + "/profiles/candidate.yaml", stored = home_ + "/profiles/p.yaml";
  // A rename keeps the file itself and changes only its name, so the profile kept from the check
  // may still be served under the new path.
  auto rename = [&] { std::filesystem::rename(candidate, stored); };
  // Each rewrite is 15 bytes long, just like the checked text with port 10, so comparing sizes
  // could not reveal it. The expected port is what the asked file holds at that moment: 10 after a
  // plain rename, the new number after a rewrite, and 1 for the other profile.
  const Case cases[] = {
      {"renamed into place", rename, stored, 10},
      {"renamed, then rewritten", [&] { rename(); dir_.Write("profiles/p.yaml", "mixed-port: 12\n"); }, stored, 12},
      {"renamed, then written with the same size",
       [&] { rename(); dir_.Write("profiles/p.yaml", "mixed-port: 13\n"); }, stored, 13},
      {"another profile asked", [] {}, home_ + "/profiles/a.yaml", 1},
      {"the checked path rewritten", [&] { dir_.Write("profiles/candidate.yaml", "mixed-port: 14\n"); }, candidate, 14},
  };
  for (const auto& c : cases) {
    dir_.Write("profiles/candidate.yaml", "mixed-port: 10\n");
    // Clears the file an earlier case renamed into place. On a missing file remove just returns
    // false, so the first case needs no special treatment.
    std::filesystem::remove(stored);
    ASSERT_EQ(handleValidateConfig(candidate), "") << c.name;
    c.between();
    auto [out, err] = handleGetConfig(c.asked);
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(out["mixed-port"], c.port) << c.name;
    EXPECT_TRUE(out.contains("rule")) << c.name;
    // Asked again, the file is read again and holds the same.
    auto [again, againErr] = handleGetConfig(c.asked);
    ASSERT_FALSE(againErr) << c.name;
    // Whether the answer came from the kept profile or from disk must make no difference to the
    // client.
    EXPECT_EQ(again, out) << c.name;
  }
  // A failed check leaves nothing behind to serve.
  dir_.Write("profiles/candidate.yaml", "mixed-port: 20\n");
  // Port 20 is checked and kept, then the check of bad.yaml fails, then the candidate is rewritten
  // with 21. An answer of 20 would mean that the earlier profile had outlived both.
  ASSERT_EQ(handleValidateConfig(candidate), "");
  dir_.Write("profiles/bad.yaml", "mixed-port: [\n");
  EXPECT_NE(handleValidateConfig(home_ + "/profiles/bad.yaml"), "");
  dir_.Write("profiles/candidate.yaml", "mixed-port: 21\n");
  auto [fresh, freshErr] = handleGetConfig(candidate);
  ASSERT_FALSE(freshErr);
  EXPECT_EQ(fresh["mixed-port"], 21);
}

TEST(SecureConfig, ZeroesEveryByte) {
  std::string s = "password: hunter2";
  secureZeroConfigBytes(s);
  // The text is 17 characters long and keeps that length: the bytes are overwritten in place, and
  // the string is not cleared.
  EXPECT_EQ(s, std::string(17, '\0'));
  std::string empty;
  secureZeroConfigBytes(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(PeerCheck, OnlyTheOwnUserOrForRootThePrivateDirectoryOwner) {
  struct Case {
    uid_t peer, self;
    std::optional<uid_t> dirOwner;
    bool allowed;
  };
  // The directory's owner counts only when the host runs as root: peer 1000 passes for self 0 with
  // owner 1000, but peer 1001 is refused for self 1000 even with owner 1001. Root as a peer gets
  // no exception with an ordinary user's host. With no known owner, a root host takes only root.
  const Case cases[] = {
      {1000, 1000, std::nullopt, true},  {1001, 1000, std::nullopt, false}, {1001, 1000, 1001, false},
      {0, 1000, std::nullopt, false},    {1000, 0, 1000, true},             {1000, 0, 1001, false},
      {1000, 0, std::nullopt, false},    {0, 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeerAllowed(c.peer, c.self, c.dirOwner), c.allowed) << c.peer << " " << c.self;
  }
}

TEST(PeerCheck, PrivateDirOwnerNeedsAModeWithoutGroupOrOthers) {
  host_test::TempDir d;
  ::chmod(d.path().c_str(), 0700);
  // The socket file is never created. The answer comes from the mode and owner of the directory
  // that would hold it.
  EXPECT_EQ(PrivateDirOwner(d.Join("s.sock")), ::geteuid());
  ::chmod(d.path().c_str(), 0750);
  // 0750 gives the group read and search rights, which is enough to yield no owner at all.
  EXPECT_FALSE(PrivateDirOwner(d.Join("s.sock")));
}

TEST(HostConfig, UpdateConfigWithoutARunningConfigurationIsAFault) {
  // Drops whatever configuration another test in this process may have left running.
  ResetHostConfig();
  EXPECT_EQ(handleUpdateConfig(R"({"mode":"bogus"})"), "invalid mode") << "decoding fails before anything";
  // A valid mode gets past decoding and then finds no configuration to change. That is thrown,
  // while a bad parameter comes back as text.
  EXPECT_THROW(handleUpdateConfig(R"({"mode":"global"})"), std::exception);
}

// updateConfig changes only what it names, all of it in one new settings
// snapshot, and keeps the switches of other sections the apply put there.
TEST(HostConfig, UpdateConfigPublishesTheNamedSwitchesTogether) {
  host_test::TempDir home;
  const std::string oldHome = ostrel::constant::KernelPaths().HomeDir();
  ostrel::constant::KernelPaths().SetHomeDir(home.path());
  // The switches start out false and the mode as rule, so every change the update makes is
  // visible. The experimental section is not named in the update and must survive it.
  home.Write("config.yaml",
             "mode: rule\ntcp-concurrent: false\nunified-delay: false\ngeodata-loader: standard\n"
             "experimental: {dialer-ip4p-convert: true}\n");
  ResetHostConfig();
  SetInitialized(true);
  ASSERT_EQ(handleSetupConfig("{}"), "");
  // Holding the pointer keeps the snapshot from before the update, which the expected settings are
  // then built from.
  const ostrel::constant::SettingsPtr applied = ostrel::constant::CurrentSettings();
  EXPECT_TRUE(applied->IP4PEnable);

  ASSERT_EQ(handleUpdateConfig(R"({"mode":"direct","tcp-concurrent":true,"interface-name":"wg9",)"
                               R"("unified-delay":true,"ipv6":true,"find-process-mode":"off"})"),
            "");
  // A copy with just the named switches changed. Comparing the whole record also catches a switch
  // that was altered without being named.
  ostrel::constant::Settings want = *applied;
  want.Mode = ostrel::constant::TunnelMode::Direct;
  want.TCPConcurrent = true;
  want.Interface = "wg9";
  want.UnifiedDelay = true;
  want.IPv6 = true;
  want.FindProcessMode = ostrel::constant::FindProcessMode::FindProcessOff;
  EXPECT_EQ(*ostrel::constant::CurrentSettings(), want);
  // The tunnel and the executor must agree with the published snapshot, as other code may ask them
  // instead.
  EXPECT_EQ(ostrel::tunnel::Default()->Mode(), ostrel::constant::TunnelMode::Direct);
  EXPECT_EQ(ostrel::hub::executor::GetGeneral().Interface, "wg9");

  // The configuration, the initialized flag and the home path are shared by the process, so they
  // are set back for the tests that follow. PipeInProcess, for one, expects getIsInit to answer
  // false.
  ResetHostConfig();
  SetInitialized(false);
  home.Write("config.yaml", "");
  ostrel::constant::KernelPaths().SetHomeDir(oldHome);
}

// A provider without proxies whose loading succeeds at once. It gives loadProxyProviders something
// to report without any network or file.
class LoadingProvider final : public ostrel::constant::provider::ProxyProvider {
 public:
  explicit LoadingProvider(std::string name) : name_(std::move(name)) {}
  // An empty Error means success.
  Error Initial() override { return {}; }
  std::string Name() const override { return name_; }
  ostrel::constant::provider::ProviderType Type() const override {
    return ostrel::constant::provider::ProviderType::Proxy;
  }
  Error Update() override { return {}; }
  ostrel::constant::provider::VehicleType VehicleType() const override {
    return ostrel::constant::provider::VehicleType::HTTP;
  }
  std::int64_t Count() const override { return 0; }
  void HealthCheck() override {}
  std::string HealthCheckURL() const override { return {}; }
  std::vector<ostrel::constant::ProxyPtr> Proxies() const override { return {}; }
  void RegisterHealthCheckTask(std::string, ostrel::utils::IntRanges<std::uint16_t>, std::string,
                               std::uint32_t) override {}
  void Touch() override {}
  std::uint32_t Version() const override { return 0; }

 private:
  std::string name_;
};

// The host's own read loop and hooks in this process, on a pipe the test
// serves: requests are answered and a provider's load becomes an event.
TEST(PipeInProcess, RequestsAreAnsweredAndLoadedEventsPushed) {
  host_test::PipeServer pipe;
  // Installed before the provider is loaded, since the hooks are what turns a load into an event
  // on the pipe.
  InstallEventHooks();
  // The host connects to the path the test listens on, so startServer runs on its own thread while
  // the test accepts. Its result is checked there: a client that closes the pipe is a normal end,
  // not an error.
  std::thread server([&] { EXPECT_FALSE(startServer(pipe.path(), Dispatch)); });
  ASSERT_TRUE(pipe.Accept());
  EXPECT_EQ(pipe.Call("getIsInit"), false);
  ostrel::config::ProxyProviderMap providers;
  providers["subscription"] = std::make_shared<LoadingProvider>("subscription");
  ostrel::hub::executor::loadProxyProviders(providers);
  // Picks the event by its type, so that others arriving first do not upset the test.
  auto loaded = pipe.WaitEvent([](const Json& e) { return e["type"] == "loaded"; });
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["data"], "subscription");
  // Closing the pipe ends the host's read loop; without it startServer would not return and the
  // join would hang.
  pipe.Close();
  server.join();
}

}  // namespace
}  // namespace talvane::core
