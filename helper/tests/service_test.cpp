// The helper as a whole: the test build of TalvaneHelperService (which
// accepts only the stand-in core) on ports the test picks.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper/client.hpp"
#include "helper/core.hpp"
#include "helper/hub.hpp"
#include "helper/service_linux.hpp"
#include "helper/tests/fake_core_path.hpp"
#include "testsupport/descriptors.hpp"
#include "testsupport/helper_client.hpp"
#include "testsupport/wait.hpp"

namespace talvane::helper {
namespace {

using namespace helper_test;

const std::string kBinary = HELPER_TEST_BINARY;
// The SHA-256 of the three bytes "abc". Tests write them to a file to have a program whose digest
// the helper does not accept.
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Each test runs the real helper binary as a child process, talks to it over loopback HTTP and
// judges it by its replies, its standard error and its exit status. A launched core is not ended
// by its helper's exit, so WaitLogs collects the pids and TearDown kills them. A test that
// launches a core should therefore call WaitLogs before it finishes.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cores outlive their helper; as their subreaper this test can end them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // An array and not a string literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/helper_service_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    for (pid_t pid : cores_) KillProcess(pid);
    std::filesystem::remove_all(dir_);
  }

  // Covers the common case of a user and a list of ports. Tests that need other options, or no
  // allowed user, create HelperProcess themselves.
  std::unique_ptr<HelperProcess> Start(const std::vector<uint16_t>& ports, uid_t uid) {
    return std::make_unique<HelperProcess>(
        kBinary, std::vector<std::string>{"--allow-uid=" + std::to_string(uid), PortsArg(ports)});
  }

  static std::string StartBody(const std::string& path, const std::string& arg,
                               const std::string& extra = "") {
    // path and arg are quoted through JsonString, but extra is inserted as it is, so it has to
    // start with a comma and be valid JSON members, as in ,"home_dir":"/h".
    return "{\"path\":" + JsonString(path) + ",\"arg\":" + JsonString(arg) + extra + "}";
  }

  // Waits until /logs shows `text`, then remembers the core's pid for cleanup.
  std::string WaitLogs(uint16_t port, const std::string& text) {
    std::string logs;
    // Gives up after 2000 rounds of 10 ms, at least 20 seconds, and then returns the last logs
    // without failing. The caller has to check that the text is there.
    for (int i = 0; i < 2000; ++i) {
      logs = Fetch(port, "GET", "/logs").body;
      if (logs.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    // Runs on every exit from the loop, so a core that started but did not show the text is still
    // cleaned up. A pid of 0 marks the end of the list.
    for (size_t n = 0; PidIn(logs, n) != 0; ++n) cores_.push_back(PidIn(logs, n));
    return logs;
  }

  std::string dir_;
  std::vector<pid_t> cores_;
};

TEST_F(ServiceTest, ServesTheRoutesForItsUser) {
  // With two free ports the helper must take the first, which is what the wait below checks.
  auto ports = FreePorts(2);
  auto helper = Start(ports, getuid());
  ASSERT_EQ(helper->WaitListening(), ports[0]) << helper->Stderr();
  std::string err = helper->Stderr();
  size_t pending = err.find("TalvaneHelperService: START_PENDING");
  size_t running = err.find("TalvaneHelperService: RUNNING");
  // A text that is not found gives npos, the largest size_t, so both messages must be present
  // before comparing their positions means anything.
  ASSERT_NE(pending, std::string::npos) << err;
  ASSERT_NE(running, std::string::npos) << err;
  EXPECT_LT(pending, running);
  EXPECT_LT(running, err.find("helper: listening on 127.0.0.1:"));

  // Only 127.0.0.1 listens: not the IPv6 loopback.
  if (int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); v6 >= 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(ports[0]);
    a.sin6_addr = in6addr_loopback;
    EXPECT_NE(connect(v6, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(v6);
  }

  HttpResponse ping = Fetch(ports[0], "GET", "/ping");
  EXPECT_EQ(ping.status, 200);
  // Ping answers the digest of the core that this build accepts, the same value that /start
  // compares a program with.
  EXPECT_EQ(ping.body, file_sha256_hex(kFakeCore));
  EXPECT_EQ(ping.Header("Content-Type"), "text/plain; charset=utf-8");

  // The two optional fields reach the core through its environment: home_dir as SAFE_PATHS and
  // ipc_auth as TALVANE_IPC_AUTH. The core prints both, so they can be read back from the logs.
  HttpResponse start = Fetch(ports[0], "POST", "/start",
                             StartBody(kFakeCore, "info", ",\"home_dir\":\"/h\",\"ipc_auth\":\"sec\""),
                             "Content-Type: application/json; charset=utf-8\r\n");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body, "");
  std::string logs = WaitLogs(ports[0], "ready");
  // Entries in the logs are separated by an empty line, hence the double newlines in the expected
  // text.
  EXPECT_NE(logs.find("\n\nargv1=info\n\nSAFE_PATHS=/h\n\nTALVANE_IPC_AUTH=sec\n"), std::string::npos) << logs;
  pid_t core = PidIn(logs);
  ASSERT_GT(core, 0);
  EXPECT_TRUE(ProcessRunning(core));
  EXPECT_EQ(Fetch(ports[0], "GET", "/logs").Header("Content-Type"), "text/plain");

  std::string abc = dir_ + "/abc";
  std::ofstream(abc) << "abc";
  // A program with another digest is refused with status 200 and an explanation in the body. The
  // refusal comes before anything is stopped, so the core that is already running must survive it.
  HttpResponse other = Fetch(ports[0], "POST", "/start", StartBody(abc, "info"));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "The SHA256 hash of the program requesting execution is: " + kAbcDigest +
                            ". The helper program only allows execution of applications with the SHA256 hash: " +
                            file_sha256_hex(kFakeCore) + ".");
  EXPECT_TRUE(ProcessRunning(core));

  EXPECT_EQ(Fetch(ports[0], "POST", "/start", StartBody(kFakeCore, "info"), "Content-Type: text/plain\r\n").status,
            415);
  EXPECT_EQ(Fetch(ports[0], "GET", "/start").status, 405);

  HttpResponse stop = Fetch(ports[0], "POST", "/stop", "ignored");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "");
  // Checked right after the reply without waiting: /stop may answer only once the core has ended.
  EXPECT_FALSE(ProcessRunning(core));
  // Stopping the core neither clears the logs nor adds to them.
  EXPECT_EQ(Fetch(ports[0], "GET", "/logs").body, logs);

  helper->Signal(SIGTERM);
  EXPECT_EQ(helper->WaitExit(), 0);
  EXPECT_NE(helper->WaitStderrClosed().find("TalvaneHelperService: STOPPED (exit code 0)\n"), std::string::npos);
}

TEST_F(ServiceTest, KeepAliveContinueAndOversizedBodies) {
  auto ports = FreePorts(1);
  auto helper = Start(ports, getuid());
  ASSERT_EQ(helper->WaitListening(), ports[0]) << helper->Stderr();

  HttpConn c(ports[0]);
  // Both requests go out in one write, so the helper must keep the bytes of the second while it
  // answers the first, and reply in the same order. Ping carries no token and the logs request
  // does.
  ASSERT_TRUE(c.Send(Request("GET", "/ping", "", "", false) + Request("GET", "/logs", "", TokenHeader(), false)));
  EXPECT_EQ(c.Read().status, 200);
  HttpResponse logs = c.Read();
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.body, "");
  EXPECT_EQ(logs.Header("Content-Type"), "text/plain");
  // If the HEAD reply carried a body, the next Read would start in the middle of it and the ping
  // reply after it would not parse.
  ASSERT_TRUE(c.Send(Request("HEAD", "/ping", "", "", false) + Request("GET", "/ping", "", "", false)));
  EXPECT_EQ(c.Read(/*head=*/true).status, 405);
  EXPECT_EQ(c.Read().body.size(), 64u);  // the HEAD reply carried no body
  // A client that waits for 100 Continue before its body.
  ASSERT_TRUE(c.Send("POST /start HTTP/1.1\r\nHost: x\r\n" + TokenHeader() + "Expect: 100-continue\r\nContent-Length: 9\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 100);
  // Exactly the nine bytes that Content-Length announced. It is valid JSON without a path, so it
  // gets as far as the deserializer and fails there.
  ASSERT_TRUE(c.Send("{\"arg\":1}"));
  HttpResponse r = c.Read();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Request body deserialize error: ")) << r.body;

  // 102400 spaces. The expected text is that of a read error and not of a deserialize error, so
  // the body is refused for its size before it is parsed.
  HttpResponse big = Fetch(ports[0], "POST", "/start", std::string(100 * 1024, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_TRUE(big.body.starts_with("Request body read error: ")) << big.body;

  helper->Signal(SIGTERM);
  EXPECT_EQ(helper->WaitExit(), 0);
}

TEST_F(ServiceTest, SigtermLeavesTheCoreRunningAndThePortFree) {
  auto ports = FreePorts(1);
  auto helper = Start(ports, getuid());
  ASSERT_EQ(helper->WaitListening(), ports[0]) << helper->Stderr();
  // An empty body means that the core was launched. The status would be 200 in either case.
  ASSERT_EQ(Fetch(ports[0], "POST", "/start", StartBody(kFakeCore, "beat")).body, "");
  pid_t core = PidIn(WaitLogs(ports[0], "beat"));
  ASSERT_GT(core, 0);

  helper->Signal(SIGTERM);
  EXPECT_EQ(helper->WaitExit(), 0);
  // The core keeps writing to its standard error, which now has no reader.
  std::this_thread::sleep_for(300ms);  // proves that the core lives on
  EXPECT_TRUE(ProcessRunning(core));

  // The core holds no socket of the helper: the next helper gets the port.
  auto next = Start(ports, getuid());
  // If the core had inherited the listening socket, the port would still be taken and this helper
  // could not report it.
  EXPECT_EQ(next->WaitListening(), ports[0]) << next->Stderr();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->WaitExit(), 0);
}

TEST_F(ServiceTest, ShutdownEndsTheProcessAfterAnswering) {
  auto ports = FreePorts(1);
  auto helper = Start(ports, getuid());
  ASSERT_EQ(helper->WaitListening(), ports[0]) << helper->Stderr();
  ASSERT_EQ(Fetch(ports[0], "POST", "/start", StartBody(kFakeCore, "info")).body, "");
  pid_t core = PidIn(WaitLogs(ports[0], "ready"));

  // Taken before the request is sent, so the measured time covers the whole exchange. The helper
  // must live at least 100 ms from here, which gives the reply time to leave before the process
  // ends.
  auto asked = std::chrono::steady_clock::now();
  HttpResponse r = Fetch(ports[0], "POST", "/shutdown");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(helper->WaitExit(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 100ms);
  std::string err = helper->WaitStderrClosed();
  // This way out skips the normal service stop: SIGTERM reports STOPPED, /shutdown does not. The
  // core keeps running in both cases.
  EXPECT_EQ(err.find("STOPPED"), std::string::npos) << err;
  EXPECT_TRUE(ProcessRunning(core));
}

TEST_F(ServiceTest, TakesTheFirstFreePort) {
  auto ports = FreePorts(3);
  // Holds the first port under the test's own user, which lets the helper go on to the next one. A
  // holder of another user stops it, as FirstPortHeldByAnotherUserStopsTheHelper shows.
  PortBlocker taken(ports[0]);
  ASSERT_TRUE(taken.bound());
  auto helper = Start(ports, getuid());
  ASSERT_EQ(helper->WaitListening(), ports[1]) << helper->Stderr();
  std::string err = helper->Stderr();
  EXPECT_NE(err.find("helper: bind 127.0.0.1:" + std::to_string(ports[0]) +
                     " \u2014 Address already in use (os error 98)\n"),
            std::string::npos)
      << err;
  // The bind on the second port must succeed at once, without an error message for it.
  EXPECT_EQ(err.find("helper: bind 127.0.0.1:" + std::to_string(ports[1])), std::string::npos);
  helper->Signal(SIGTERM);
  EXPECT_EQ(helper->WaitExit(), 0);
}

TEST_F(ServiceTest, NoFreePortStopsWith575) {
  auto ports = FreePorts(5);
  // Kept behind pointers in the vector so that all five ports stay taken until the test ends.
  std::vector<std::unique_ptr<PortBlocker>> blockers;
  for (uint16_t p : ports) blockers.push_back(std::make_unique<PortBlocker>(p));
  auto helper = Start(ports, getuid());
  // A process can hand its parent only a status from 0 to 255, so 575 appears in the message alone
  // and the exit status is compared with its own constant.
  EXPECT_EQ(helper->WaitExit(), kFailureExitStatus);
  std::string err = helper->WaitStderrClosed();
  size_t at = 0;
  for (uint16_t p : ports) {
    // Searching from the previous match checks the order too: the ports must be tried as they were
    // given.
    size_t next = err.find("helper: bind 127.0.0.1:" + std::to_string(p) + " \u2014 ", at);
    ASSERT_NE(next, std::string::npos) << err;
    at = next;
  }
  EXPECT_EQ(err.find("listening"), std::string::npos);
  // Builds the list as the message prints it: for the ports 1, 2 and 3 it would be [1, 2, 3].
  std::string list = "[";
  for (size_t i = 0; i < ports.size(); ++i) list += (i ? ", " : "") + std::to_string(ports[i]);
  list += "]";
  EXPECT_NE(err.find("TalvaneHelperService: STOPPED (exit code 575)\n"
                     "QuenbyHelperService failed: Service run error: helper: 127.0.0.1 \u4e0a\u65e0\u53ef\u7528"
                     "\u7aef\u53e3\uff08\u5df2\u8bd5 " +
                     list + "\uff09: Address already in use (os error 98)\n"),
            std::string::npos)
      << err;
}

TEST_F(ServiceTest, OtherUsersMayOnlyPing) {
  auto ports = FreePorts(1);
  // Any user but the one running the test will do. The second number is for the case that the test
  // itself runs as 65534.
  auto helper = Start(ports, getuid() == 65534 ? 65533 : 65534);
  ASSERT_EQ(helper->WaitListening(), ports[0]) << helper->Stderr();
  EXPECT_EQ(Fetch(ports[0], "GET", "/ping").status, 200);
  struct Case {
    const char* method;
    const char* target;
  };
  for (Case c : {Case{"POST", "/start"}, Case{"POST", "/stop"}, Case{"GET", "/logs"}, Case{"POST", "/shutdown"}}) {
    // Fetch sends the right token, so the refusal comes from the owner of the socket alone and has
    // the text for another user.
    HttpResponse r = Fetch(ports[0], c.method, c.target, StartBody(kFakeCore, "info"));
    EXPECT_EQ(r.status, 403) << c.target;
    EXPECT_EQ(r.body, kForbiddenText) << c.target;
  }
  std::this_thread::sleep_for(200ms);  // proves that nothing ends the helper
  // A wait of 0 ms only looks: -1 means that the process is still running.
  EXPECT_EQ(helper->WaitExit(0ms), -1) << "a refused /shutdown ended the helper";
  helper->Signal(SIGTERM);
  EXPECT_EQ(helper->WaitExit(), 0);
}

TEST_F(ServiceTest, StopClosesIdleConnectionsAndFinishesRequestsInProgress) {
  auto ports = FreePorts(1);
  auto helper = Start(ports, getuid());
  ASSERT_EQ(helper->WaitListening(), ports[0]) << helper->Stderr();

  // The answered ping leaves this connection open with no request on it, which is the state that
  // the stop must close.
  HttpConn idle(ports[0]);
  ASSERT_TRUE(idle.Send(Request("GET", "/ping", "", "", false)));
  ASSERT_EQ(idle.Read().status, 200);

  // A /start whose body has not all arrived is a request in progress until
  // the test sends the rest.
  std::string abc = dir_ + "/abc";
  std::ofstream(abc) << "abc";
  // The file's digest does not match, so the request ends with a refusal text and leaves no core
  // to clean up.
  std::string req = Request("POST", "/start", StartBody(abc, "info"), TokenHeader());
  HttpConn busy(ports[0]);
  // Only the last five bytes of the body are held back. The header is complete, so the helper
  // knows how much is still to come.
  ASSERT_TRUE(busy.Send(req.substr(0, req.size() - 5)));
  // The helper has read all that came, the header with it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::PeerUnread(busy.fd()) == 0; }));

  // Sent only after the helper has read the partial request. Earlier, it could have taken this
  // connection for an idle one and closed it.
  helper->Signal(SIGTERM);
  EXPECT_TRUE(idle.ClosedByPeer());
  std::this_thread::sleep_for(200ms);  // proves that the helper does not end yet
  EXPECT_EQ(helper->WaitExit(0ms), -1) << "stopped before answering the request in progress";
  // The rest must still be accepted after SIGTERM, and the full answer must arrive before the
  // process ends.
  ASSERT_TRUE(busy.Send(req.substr(req.size() - 5)));
  HttpResponse r = busy.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("The SHA256 hash of the program requesting execution is: " + kAbcDigest + "."))
      << r.body;
  EXPECT_EQ(helper->WaitExit(), 0);
}

TEST_F(ServiceTest, RefusesToRunWithoutAnAllowedUser) {
  auto ports = FreePorts(1);
  // Given ports but no user, the helper must end with an error instead of choosing a default.
  HelperProcess none(kBinary, {PortsArg(ports)});
  EXPECT_EQ(none.WaitExit(), 1);
  EXPECT_TRUE(none.WaitStderrClosed().starts_with("Error: ")) << none.Stderr();
  // Being able to bind the port here shows that no helper was left listening on it.
  EXPECT_TRUE(PortBlocker(ports[0]).bound());

  // The child takes over the environment when it is created, so the variable is set just before
  // and removed right after. It must not reach the helpers of later tests.
  setenv("TALVANE_HELPER_UID", std::to_string(getuid()).c_str(), 1);
  HelperProcess from_env(kBinary, {PortsArg(ports)});
  unsetenv("TALVANE_HELPER_UID");
  ASSERT_EQ(from_env.WaitListening(), ports[0]) << from_env.Stderr();
  // Shows that the user from the environment is really the one allowed, since ping would answer
  // anybody.
  EXPECT_EQ(Fetch(ports[0], "GET", "/logs").status, 200);
  from_env.Signal(SIGTERM);
  EXPECT_EQ(from_env.WaitExit(), 0);
}


// Creates the next sockets of this thread as uid would: the kernel's socket
// tables name the file-system uid of the thread that made a socket.
class SocketsAs {
 public:
  // setfsuid returns the previous uid whether or not it succeeds, so the return value serves only
  // to restore it later. Only sockets made by this thread during the object's life are affected,
  // so keep its scope around their creation.
  explicit SocketsAs(uid_t uid) : old_(static_cast<uid_t>(setfsuid(uid))) {}
  ~SocketsAs() { setfsuid(old_); }

 private:
  uid_t old_;
};

TEST_F(ServiceTest, EveryRouteButPingNeedsTheInstallToken) {
  auto ports = FreePorts(1);
  auto helper = Start(ports, getuid());
  ASSERT_EQ(helper->WaitListening(), ports[0]) << helper->Stderr();
  // Has a value of ordinary length, so it is refused for not matching and not for being absent.
  const std::string wrong = "X-Talvane-Token: " + std::string(64, '0') + "\r\n";
  struct Case {
    const char* method;
    const char* target;
  };
  // The helper's own user is told what is wrong with its request, not that
  // it came from somebody else.
  for (auto [headers, text] : {std::pair<std::string, const char*>{std::string(), kNoTokenText},
                               {wrong, kWrongTokenText},
                               {std::string("X-Talvane-Token:\r\n"), kNoTokenText}}) {
    EXPECT_EQ(FetchWithoutToken(ports[0], "GET", "/ping", "", headers).status, 200);
    for (Case c : {Case{"POST", "/start"}, Case{"POST", "/stop"}, Case{"GET", "/logs"}, Case{"POST", "/shutdown"}}) {
      HttpResponse r = FetchWithoutToken(ports[0], c.method, c.target, StartBody(kFakeCore, "info"), headers);
      EXPECT_EQ(r.status, 403) << c.target << " with [" << headers << "]";
      EXPECT_EQ(r.body, text) << c.target << " with [" << headers << "]";
    }
  }
  std::this_thread::sleep_for(200ms);  // proves that nothing ends the helper
  EXPECT_EQ(helper->WaitExit(0ms), -1) << "a refused /shutdown ended the helper";
  // The log is still empty, so none of the refused /start requests got as far as launching a core.
  // This request also shows that the right token works on the same helper.
  EXPECT_EQ(Fetch(ports[0], "GET", "/logs").body, "") << "a refused /start launched a core";
  helper->Signal(SIGTERM);
  EXPECT_EQ(helper->WaitExit(), 0);
}

TEST_F(ServiceTest, ARequestThatStallsLosesItsConnectionAfterTheLimit) {
  auto ports = FreePorts(1);
  // Created directly because Start cannot pass the request limit, here lowered to 300 ms to keep
  // the test short.
  HelperProcess helper(kBinary, {"--allow-uid=" + std::to_string(getuid()), PortsArg(ports), "--request-limit-ms=300"});
  ASSERT_EQ(helper.WaitListening(), ports[0]) << helper.Stderr();
  std::string req = Request("POST", "/start", StartBody(kFakeCore, "info"), TokenHeader());
  HttpConn stalled(ports[0]);
  // The clock starts before the send, so the measured time cannot come out shorter than the
  // helper's own wait.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(stalled.Send(req.substr(0, req.size() - 5)));
  EXPECT_TRUE(stalled.ClosedByPeer());
  auto took = std::chrono::steady_clock::now() - t0;
  // 50 ms below the limit, to allow for differences in timing. The upper bound is wide because a
  // busy machine may be slow to close the connection.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
  // An idle keep-alive connection is no request and stays; others are served.
  HttpConn idle(ports[0]);
  ASSERT_TRUE(idle.Send(Request("GET", "/ping", "", "", false)));
  EXPECT_EQ(idle.Read().status, 200);
  std::this_thread::sleep_for(500ms);  // proves that nothing closes the idle connection
  // The pause of 500 ms is longer than the 300 ms limit. A second answer on the same connection
  // shows that the limit counts from a request's start and not between requests.
  ASSERT_TRUE(idle.Send(Request("GET", "/ping", "", "", false)));
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_EQ(Fetch(ports[0], "GET", "/logs").body, "") << "the stalled /start launched nothing";
  helper.Signal(SIGTERM);
  EXPECT_EQ(helper.WaitExit(), 0);
}

TEST_F(ServiceTest, RefusesToRunWithoutAPrivateTokenFile) {
  auto ports = FreePorts(1);
  std::string open_file = dir_ + "/open.token";
  std::ofstream(open_file) << std::string(64, 'a');
  // Set explicitly, because the mode of a new file depends on the umask. With 0644 the group and
  // all others can read the file.
  chmod(open_file.c_str(), 0644);
  for (const std::string& file : {dir_ + "/missing.token", open_file}) {
    HelperProcess h(kBinary, {"--allow-uid=" + std::to_string(getuid()), PortsArg(ports), "--token-file=" + file});
    EXPECT_EQ(h.WaitExit(), 1) << file;
    std::string err = h.WaitStderrClosed();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    // The message must name the file, so that the user knows which one to create or to restrict.
    EXPECT_NE(err.find(file), std::string::npos) << err;
    EXPECT_EQ(err.find("listening"), std::string::npos) << err;
  }
  // The install step makes one the helper accepts.
  std::string made = dir_ + "/made/helper.token";
  // The directory "made" does not exist yet, so the command has to create it along with the file.
  HelperProcess create(kBinary, {"--create-token", "--allow-uid=" + std::to_string(getuid()), "--token-file=" + made});
  EXPECT_EQ(create.WaitExit(), 0) << create.Stderr();
  // An ordinary start with the new file, which shows that what --create-token writes passes the
  // checks made above.
  HelperProcess h(kBinary, {"--allow-uid=" + std::to_string(getuid()), PortsArg(ports), "--token-file=" + made});
  EXPECT_EQ(h.WaitListening(), ports[0]) << h.Stderr();
  h.Signal(SIGTERM);
  EXPECT_EQ(h.WaitExit(), 0);
}

TEST_F(ServiceTest, FirstPortHeldByAnotherUserStopsTheHelper) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's socket";
  auto ports = FreePorts(2);
  std::unique_ptr<PortBlocker> squatter;
  {
    // In force only while the blocker creates its socket. The helper below is started as the
    // test's own user again.
    SocketsAs other(65534);
    squatter = std::make_unique<PortBlocker>(ports[0]);
  }
  ASSERT_TRUE(squatter->bound());
  auto helper = Start(ports, getuid());
  // Unlike a port taken by the allowed user, this one ends the search: the helper fails instead of
  // moving on to the free second port.
  EXPECT_EQ(helper->WaitExit(), kFailureExitStatus);
  std::string err = helper->WaitStderrClosed();
  EXPECT_NE(err.find("Service run error: helper: 127.0.0.1:" + std::to_string(ports[0]) +
                     " is held by a socket of uid 65534"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("listening"), std::string::npos) << err;
  EXPECT_TRUE(PortBlocker(ports[1]).bound()) << "the helper took the next port";
}

// A program on the first port that passes every byte on to the real helper
// on the second, and keeps what clients sent it.
class Relay {
 public:
  // With as_uid, its connections to the target are that user's sockets.
  Relay(uint16_t listen_port, uint16_t target_port, std::optional<uid_t> as_uid = std::nullopt)
      : target_(target_port), as_uid_(as_uid) {
    // Opened by the constructing thread, so the listening socket belongs to that thread's user.
    // as_uid affects only what Run opens.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listen_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
    // Started last, when all members exist, since Run uses the mutex and the buffer. If the port
    // was taken there is no thread, and the test must check bound().
    if (bound_) thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    // Wakes the thread from accept4, which then fails and ends Run. The descriptor is closed only
    // after the join, so its number cannot be reused while the thread may still call accept4 on
    // it.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool bound() const { return bound_; }
  std::string Received() {
    // The relay thread may be appending at the same time, so the copy is made under the lock.
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  void Run() {
    // The file-system uid belongs to a thread, so this changes only the sockets that the relay
    // opens to the target.
    if (as_uid_) setfsuid(*as_uid_);
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // One connection to the target for each client. Clients are served one at a time, and the
      // next waits in the listen backlog until this pair is done.
      HttpConn up(target_);
      pollfd p[2] = {{c, POLLIN, 0}, {up.fd(), POLLIN, 0}};
      char buf[4096];
      // Ends the pair after five seconds in which neither side sends anything, or at once if the
      // target could not be reached.
      while (up.connected() && poll(p, 2, 5000) > 0) {
        ssize_t n = 0;
        // Any event counts, a hang-up or an error too. The recv then returns 0 or less and ends
        // the pair.
        if (p[0].revents) {
          n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          {
            // Stored before it is passed on, so by the time a client has an answer from the
            // target, Received already contains its request. Only the client's direction is kept.
            std::lock_guard lk(mu_);
            received_.append(buf, static_cast<size_t>(n));
          }
          // MSG_NOSIGNAL, because a send to a closed connection would otherwise raise SIGPIPE and
          // end the test program.
          send(up.fd(), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        if (p[1].revents) {
          n = recv(up.fd(), buf, sizeof buf, 0);
          if (n <= 0) break;
          send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
      }
      close(c);
    }
  }

  uint16_t target_;
  std::optional<uid_t> as_uid_;
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

TEST_F(ServiceTest, TheClientSendsNothingSecretBeforeTheHelperProvedItself) {
  auto ports = FreePorts(2);
  // Takes the first port before the helper starts, so the helper has to move on to the second and
  // the client meets the relay first.
  Relay impostor(ports[0], ports[1]);
  ASSERT_TRUE(impostor.bound());
  auto helper = Start(ports, getuid());
  ASSERT_EQ(helper->WaitListening(), ports[1]) << helper->Stderr();
  // Through the relay even /ping answers the right digest.
  ASSERT_EQ(FetchWithoutToken(ports[0], "GET", "/ping").body, file_sha256_hex(kFakeCore));

  const std::string secret = "the-ipc-secret";
  HelperClient client(HelperToken().value, file_sha256_hex(kFakeCore), ports);
  // The relay's ping answer has the right digest, but that alone is not enough: the client must
  // pass over the first port and settle on the second.
  EXPECT_EQ(client.Probe(), ports[1]);
  // The fields in order: path, arg, home_dir and ipc_auth, the last being the secret to look for
  // in the relay's bytes.
  StartParams p{kFakeCore, "info", dir_, secret};
  EXPECT_TRUE(client.StartCore(p));
  std::string logs = WaitLogs(ports[1], "ready");
  // Shows that the secret did reach the core through the real helper, so its absence from the
  // relay's bytes is not due to its never being sent.
  EXPECT_NE(logs.find("TALVANE_IPC_AUTH=" + secret + "\n"), std::string::npos) << logs;
  EXPECT_TRUE(client.StopCore());

  std::string seen = impostor.Received();
  // The relay must have been contacted. Otherwise the three checks below would pass without
  // proving anything.
  EXPECT_NE(seen.find("X-Talvane-Challenge: "), std::string::npos) << "the impostor was never asked";
  EXPECT_EQ(seen.find(HelperToken().value), std::string::npos) << seen;
  EXPECT_EQ(seen.find(secret), std::string::npos) << seen;
  EXPECT_EQ(seen.find("/start"), std::string::npos) << seen;

  // A client without the right token trusts no helper at all.
  HelperClient stranger(std::string(64, '0'), file_sha256_hex(kFakeCore), ports);
  // Both ports answer ping with the expected digest, yet without the matching token the probe
  // finds no helper and StartCore sends nothing to start.
  EXPECT_EQ(stranger.Probe(), std::nullopt);
  EXPECT_FALSE(stranger.StartCore(p));
  helper->Signal(SIGTERM);
  EXPECT_EQ(helper->WaitExit(), 0);
}

TEST_F(ServiceTest, AnotherUserThroughTheUsersOwnSocketGetsOnlyPing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's socket";
  // The allowed user's program (a proxy core's mixed port, here a plain
  // relay) carries anyone's request to the helper on a socket of its user.
  auto ports = FreePorts(2);
  // The helper gets only the second port, because the relay is to listen on the first, and it
  // allows the user whose sockets the relay opens.
  auto helper = Start({ports[1]}, 65534);
  ASSERT_EQ(helper->WaitListening(), ports[1]) << helper->Stderr();
  Relay users_program(ports[0], ports[1], 65534);
  ASSERT_TRUE(users_program.bound());
  // The relayed socket passes the owner check: the token is what stops
  // everybody else.
  EXPECT_EQ(Fetch(ports[0], "GET", "/logs").status, 200);
  EXPECT_EQ(FetchWithoutToken(ports[0], "GET", "/ping").status, 200);
  for (auto [method, target] : {std::pair{"POST", "/start"}, {"POST", "/stop"}, {"GET", "/logs"}, {"POST", "/shutdown"}}) {
    HttpResponse r = FetchWithoutToken(ports[0], method, target, StartBody(kFakeCore, "info"));
    // The helper sees a socket of the allowed user here, so the text is the one for a missing
    // token and not the one for another user.
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, kNoTokenText) << target;
  }
  // The user's own client, with the token, through its own socket.
  HttpResponse own;
  {
    // A direct connection from the test's own user would fail the owner check, so the socket is
    // made as the allowed user. The response is declared outside the block to outlive the change
    // of uid.
    SocketsAs user(65534);
    own = Fetch(ports[1], "GET", "/logs");
  }
  EXPECT_EQ(own.status, 200);
  helper->Signal(SIGTERM);
  EXPECT_EQ(helper->WaitExit(), 0);
}

}  // namespace
}  // namespace talvane::helper
