// A client that stops reading its pipe, and a parent that stops reading the
// core's standard output, hold up no connection: the proxy ports go on
// serving, and what could not be delivered is dropped and counted.
#include <gtest/gtest.h>

#include <regex>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/pipe_client.hpp"

namespace host_test {
namespace {

// Thousands of loopback connections reuse local ports quickly: a client's
// port can equal that of one of the core's own dials to the web server,
// which the loopback check would take for the core reaching itself.
const std::map<std::string, std::string> kEnv{{"DISABLE_LOOPBACK_DETECTOR", "true"}};

bool IsLog(const Json& e) { return e.is_object() && e["type"] == "log"; }

// The count in the first log event or console text that reports dropped
// lines or events; 0 when there is none.
std::uint64_t DroppedIn(const std::string& text) {
  static const std::regex note(R"(fell behind, dropped (\d+) (log lines|events))");
  std::uint64_t total = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), note), end; it != end; ++it) {
    total += std::stoull((*it)[1].str());
  }
  return total;
}

std::uint64_t DroppedInEvents(PipeServer& pipe) {
  std::uint64_t total = 0;
  for (const auto& e : pipe.Events()) {
    if (IsLog(e)) total += DroppedIn(e["data"]["Payload"].get<std::string>());
  }
  return total;
}

// The core initialised, with a mixed port at the given log level, the log
// subscribed (unless told otherwise) and the listeners open.
void StartProxying(PipeServer& pipe, std::uint16_t mixed, const std::string& level, bool subscribe = true) {
  std::string config = MixedConfig(mixed);
  config.replace(config.find("log-level: info"), 15, "log-level: " + level);
  pipe.dir().Write("config.yaml", config);
  Json init = {{"home-dir", pipe.dir().path()}, {"version", 10}};
  ASSERT_EQ(pipe.Call("initVorta", init.dump()), true);
  if (subscribe) {
    ASSERT_EQ(pipe.Call("startLog"), true);
  }
  Json setup = {{"selected-map", Json::object()}, {"test-url", "http://127.0.0.1:1/"}};
  ASSERT_EQ(pipe.Call("setupConfig", setup.dump()), "");
  ASSERT_EQ(pipe.Call("startListener"), true);
}

// Fetches count pages through the mixed port from workers connections at a
// time; the number served with the right body.
int Relay(std::uint16_t mixed, std::uint16_t web, int count, int first = 0, int workers = 8) {
  std::atomic<int> next{first};
  std::atomic<int> served{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < first + count;) {
        const std::string path = "/r" + std::to_string(i);
        if (FetchThroughProxy(mixed, web, path) == "web " + path) served.fetch_add(1);
      }
    });
  }
  for (auto& t : pool) t.join();
  return served.load();
}

// Once the pipe is read again: the reply to pending comes, and a log event
// tells how much was dropped meanwhile.
void ExpectReplyAndDropNotice(PipeServer& pipe, const std::string& pending) {
  pipe.ResumeReading();
  auto reply = pipe.WaitReply(pending);
  ASSERT_TRUE(reply) << "replies are never dropped";
  EXPECT_EQ((*reply)["data"], true);
  ASSERT_TRUE(pipe.WaitEvent([](const Json& e) {
    return IsLog(e) && DroppedIn(e["data"]["Payload"].get<std::string>()) > 0;
  })) << "the client that fell behind is told how much it missed";
}

// 64 relays at debug level while the pipe client reads nothing, then
// while the core's standard output is not read: every relay completes, and
// the lines that did not fit are counted once reading resumes.
TEST(SlowReader, RelaysGoOnWhilePipeOrStandardOutputIsNotRead) {
  struct Case {
    const char* name;
    bool pausePipe;
  };
  for (const Case& c : {Case{"the pipe client stops reading", true}, Case{"nobody reads standard output", false}}) {
    SCOPED_TRACE(c.name);
    WebServer web;
    PipeServer pipe;
    if (!c.pausePipe) pipe.KeepStdout();
    ASSERT_TRUE(pipe.StartCore(kCore, {}, kEnv));
    ASSERT_TRUE(pipe.Accept()) << pipe.Stderr();
    const std::uint16_t mixed = FreePort();
    // While the pipe client takes the log, the console carries none of it,
    // so the console case runs without it.
    StartProxying(pipe, mixed, "debug", c.pausePipe);
    if (HasFatalFailure()) return;

    if (c.pausePipe) pipe.PauseReading();
    // Asked while the client does not read: the reply must not be lost.
    const std::string pending = c.pausePipe ? pipe.Send("getIsInit") : "";
    // With the console stuck, one relay at a time: the pipe client must keep
    // up, and a burst of eight would outrun a reader on a loaded machine.
    EXPECT_EQ(Relay(mixed, web.Port(), 64, 0, c.pausePipe ? 8 : 1), 64) << pipe.Stderr();

    if (c.pausePipe) {
      ASSERT_NO_FATAL_FAILURE(ExpectReplyAndDropNotice(pipe, pending));
      EXPECT_GT(DroppedInEvents(pipe), 0u);
    } else {
      pipe.ReadStdout();
      ASSERT_TRUE(pipe.WaitStdout("[Log] console fell behind, dropped ")) << pipe.Stdout().substr(0, 500);
      EXPECT_GT(DroppedIn(pipe.Stdout()), 0u);
      // A stuck console must not drag the pipe client down with it.
      EXPECT_LT(DroppedInEvents(pipe) * 2, DroppedIn(pipe.Stdout()))
          << "the pipe client kept reading and missed little or nothing";
    }
    // Still serving, with every reader back.
    EXPECT_EQ(Relay(mixed, web.Port(), 8, 1000), 8);
    EXPECT_EQ(pipe.Call("getIsInit"), true);
  }
}

// 2,000 connections open and close through the mixed port over 30 s in
// which the pipe client reads nothing: every one is served, and the client
// gets its reply and the count of what it missed afterwards.
TEST(SlowReader, TwoThousandConnectionsWhileThePipeIsNotRead) {
  WebServer web;
  PipeServer pipe;
  ASSERT_TRUE(pipe.StartCore(kCore, {}, kEnv));
  ASSERT_TRUE(pipe.Accept()) << pipe.Stderr();
  const std::uint16_t mixed = FreePort();
  StartProxying(pipe, mixed, "info");
  if (HasFatalFailure()) return;

  pipe.PauseReading();
  const std::string pending = pipe.Send("getIsInit");
  const auto start = std::chrono::steady_clock::now();
  int served = 0;
  // Twenty rounds of 100, spread over the 30 s.
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_until(start + round * 1500ms);
    served += Relay(mixed, web.Port(), 100, round * 100);
  }
  std::this_thread::sleep_until(start + 30s);
  EXPECT_EQ(served, 2000) << pipe.Stderr();

  ASSERT_NO_FATAL_FAILURE(ExpectReplyAndDropNotice(pipe, pending));
  EXPECT_EQ(pipe.BadFrames(), 0) << "dropping keeps whole frames";
  EXPECT_EQ(pipe.Call("getIsInit"), true);
}

}  // namespace
}  // namespace host_test
