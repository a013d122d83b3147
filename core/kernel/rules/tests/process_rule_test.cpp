/*
 * Drives the process-based routing rules from their text form: a line such as
 * "PROCESS-NAME,curl,T" is parsed by ParseLine and then matched against a Metadata that holds a
 * process name and path. Most of the tests fill that Metadata by hand and pass an empty helper.
 * Two others leave it to the helper's FindProcess callback, which the rule calls during Match and
 * which writes into the same Metadata the rule then reads. The last test ties this to the system:
 * it spawns curl, accepts its connection and looks up the owner of the peer socket while curl
 * still waits for its reply.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/kernel/component/process/process.hpp"
#include "core/kernel/rules/common/process.hpp"
#include "core/kernel/rules/tests/rule_test_util.hpp"

extern char** environ;

namespace ostrel::rules {
namespace {

using constant::Metadata;
using constant::RuleType;
using testing::ParseLine;

// One row of the match table: the rule line, the name and path put into the Metadata, and whether
// the rule must match. An empty process or path stands for a connection whose owner is not known.
struct ProcessCase {
  const char* line;
  const char* process;
  const char* path;
  bool matched;
};

TEST(ProcessRules, Match) {
  // The two non-ASCII rows mark how far case folding goes: "ÄPFEL" equals "äpfel", so folding is
  // not limited to ASCII, but "straße" does not equal "STRASSE", so one letter is never expanded
  // into two. "curl" against "curly" shows that a plain name is compared whole, not as a prefix.
  const ProcessCase cases[] = {
      {"PROCESS-NAME,chrome.exe,T", "Chrome.EXE", "C:\\Apps\\Chrome.EXE", true},
      {"PROCESS-NAME,curl,T", "curl", "/usr/bin/curl", true},
      {"PROCESS-NAME,curl,T", "curly", "/usr/bin/curly", false},
      {"PROCESS-NAME,curl,T", "", "", false},
      {"PROCESS-NAME,straße,T", "STRASSE", "", false},
      {"PROCESS-NAME,ÄPFEL,T", "äpfel", "", true},
      {"PROCESS-PATH,/usr/bin/curl,T", "curl", "/USR/bin/curl", true},
      {"PROCESS-PATH,/usr/bin/curl,T", "curl", "/usr/local/bin/curl", false},
      // Regular expressions match anywhere, ignoring case; commas stay.
      {"PROCESS-NAME-REGEX,^cu,T", "CURL", "", true},
      {"PROCESS-NAME-REGEX,^(a|b),c$,T", "b,c", "", true},
      {"PROCESS-PATH-REGEX,/bin/,T", "curl", "/usr/bin/curl", true},
      {"PROCESS-PATH-REGEX,/bin/,T", "curl", "", false},
      {"PROCESS-NAME-REGEX,^$,T", "", "", true},
      // Wildcards compare lower-cased pattern and subject.
      {"PROCESS-NAME-WILDCARD,Cu?L,T", "cURl", "", true},
      {"PROCESS-NAME-WILDCARD,*,T", "", "", true},
      {"PROCESS-PATH-WILDCARD,/usr/*/curl,T", "curl", "/usr/bin/curl", true},
      {"PROCESS-PATH-WILDCARD,/usr/*/curl,T", "curl", "/opt/bin/wget", false},
  };
  for (const ProcessCase& c : cases) {
    auto [rule, err] = ParseLine(c.line);
    ASSERT_FALSE(err) << c.line << ": " << err.Text();
    Metadata m;
    m.Process = c.process;
    m.ProcessPath = c.path;
    // The helper is empty, so there is no FindProcess to call and the rule has to decide from the
    // two fields set above.
    const auto r = rule->Match(m, {});
    EXPECT_EQ(r.Matched, c.matched) << c.line << " vs " << c.process << " " << c.path;
    if (c.matched) {
      EXPECT_EQ(r.Target, "T");
    }
  }
}

TEST(ProcessRules, KindsAndPayload) {
  const std::pair<const char*, RuleType::E> kinds[] = {
      {"PROCESS-NAME,Curl,T", RuleType::ProcessName},
      {"PROCESS-PATH,/A/b,T", RuleType::ProcessPath},
      {"PROCESS-NAME-REGEX,^A(b|c),d$,T", RuleType::ProcessNameRegex},
      {"PROCESS-PATH-REGEX,^/A,T", RuleType::ProcessPathRegex},
      {"PROCESS-NAME-WILDCARD,A*,T", RuleType::ProcessNameWildcard},
      {"PROCESS-PATH-WILDCARD,/A/*,T", RuleType::ProcessPathWildcard},
  };
  // The kind is checked for the six rule names one by one, so a swap of two kinds in the parser
  // shows up here even where both would match alike. The empty ProviderNames tells that these
  // rules depend on no rule set.
  for (const auto& [line, kind] : kinds) {
    auto [rule, err] = ParseLine(line);
    ASSERT_FALSE(err) << line;
    EXPECT_EQ(rule->RuleType(), kind) << line;
    EXPECT_TRUE(rule->ProviderNames().empty());
  }
  // The payload is kept as written.
  EXPECT_EQ(ParseLine("PROCESS-NAME,Curl,T").value()->Payload(), "Curl");
  // The pattern holds a comma of its own. Only the last field, T, is split off as the target, so
  // the payload is "^A(b|c),d$" and not "^A(b|c)".
  EXPECT_EQ(ParseLine("PROCESS-NAME-REGEX,^A(b|c),d$,T").value()->Payload(), "^A(b|c),d$");
  // An unclosed group and an unclosed character class are reported when the line is parsed, so a
  // bad pattern never becomes a rule that fails later during matching.
  EXPECT_TRUE(ParseLine("PROCESS-NAME-REGEX,(,T").err());
  EXPECT_TRUE(ParseLine("PROCESS-PATH-REGEX,[a-,T").err());
}

TEST(ProcessRules, AsksForTheProcessFirst) {
  auto [rule, err] = ParseLine("PROCESS-NAME,curl,T");
  ASSERT_FALSE(err);
  Metadata m;
  int calls = 0;
  // The Metadata starts out empty and the callback fills it by reference. A match is possible only
  // if the rule calls FindProcess before it reads the name, and the counter shows that it does so
  // exactly once.
  constant::RuleMatchHelper helper;
  helper.FindProcess = [&] {
    ++calls;
    m.Process = "curl";
    m.ProcessPath = "/usr/bin/curl";
  };
  EXPECT_TRUE(rule->Match(m, helper).Matched);
  EXPECT_EQ(calls, 1);
}

// A backtracking pattern against a subject it cannot match: the match
// limit ends the attempt at once rather than after 2^n steps.
TEST(ProcessRules, PathologicalRegexIsBounded) {
  auto [rule, err] = ParseLine("PROCESS-PATH-REGEX,^(a+)+$,T");
  ASSERT_FALSE(err);
  Metadata m;
  // 64 times "a" and then "!": the nested repeats in ^(a+)+$ can split the run of letters in about
  // 2^63 ways, and each of them fails at the final character.
  m.ProcessPath.assign(64, 'a');
  m.ProcessPath.push_back('!');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rule->Match(m, {}).Matched);
  // Unbounded this takes longer than the universe; bounded, well under a
  // second even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  auto [nested, nerr] = ParseLine("PROCESS-NAME-REGEX,(x+x+)+y,T");
  ASSERT_FALSE(nerr);
  // The second pattern has the same trouble without anchors: 5000 times "x" and no "y", so each
  // start position offers many ways to split the run, and none can succeed.
  m.Process = std::string(5000, 'x');
  EXPECT_FALSE(nested->Match(m, {}).Matched);
}

// Reads back the port the kernel gave to a socket that was bound with port 0. It must be called
// after bind; sin_port is in network byte order, hence ntohs.
std::uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// PROCESS-NAME,curl against a real curl: the server side of the connection
// looks the owner of curl's socket up as the tunnel does.
TEST(ProcessRules, MatchesRealCurl) {
  ASSERT_EQ(::access("/usr/bin/curl", X_OK), 0) << "curl is missing (scripts/setup.sh installs it)";
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port keeps its zero from the initialiser, so the kernel picks a free port and runs of this
  // test side by side do not collide.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "--max-time", "30",
                                   "http://127.0.0.1:" + std::to_string(LocalPort(listener)) + "/"};
  // argv points into the strings of args, so args must not grow or be destroyed before posix_spawn
  // has returned. The closing null pointer ends the list for the new program.
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/usr/bin/curl", nullptr, nullptr, argv.data(), environ), 0);

  pollfd pfd{listener, POLLIN, 0};
  // Waits at most 30 seconds for curl to connect. Without this, accept would block for good if
  // curl never got that far.
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int conn = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(conn, 0);
  std::string req;
  char buf[1024];
  // The request may arrive in pieces, and the blank line that ends its header may be cut in two,
  // so the search runs over the whole of req and not over the last read. End of stream or an error
  // ends the loop.
  while (req.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }

  Metadata m;
  m.NetWork = constant::NetWork::TCP;
  // The peer of the accepted connection is curl's own end, so its address and port are the source
  // of the connection. address_v4 takes the number in host byte order, hence ntohl.
  m.SrcIP = boost::asio::ip::address_v4(ntohl(peer.sin_addr.s_addr));
  m.SrcPort = ntohs(peer.sin_port);
  constant::RuleMatchHelper helper;
  // When the lookup fails the Metadata is left as it was; the process name then stays empty and
  // the expectation on "curl" fails with that empty name in its message.
  helper.FindProcess = [&m] {
    process::FindResult r = process::FindProcessName(process::TCP, m.SrcIP, m.SrcPort);
    if (r.Err) return;
    m.ProcessPath = r.Path;
    m.Process = std::string(process::BaseName(r.Path));
    m.Uid = r.Uid;
  };
  auto [rule, err] = ParseLine("PROCESS-NAME,curl,DIRECT");
  ASSERT_FALSE(err);
  const auto r = rule->Match(m, helper);
  auto [other, oerr] = ParseLine("PROCESS-NAME,wget,DIRECT");
  ASSERT_FALSE(oerr);
  // Both matches are made before the reply is written. Once curl has its answer it closes the
  // socket and exits, and a later lookup would find no owner.
  const bool otherMatched = other->Match(m, helper).Matched;

  const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  (void)!::write(conn, answer.data(), answer.size());
  ::close(conn);
  ::close(listener);
  // The 204 reply above has no body, so curl ends as soon as it has read the header, and its
  // --max-time of 30 seconds bounds this wait in other cases. Waiting also reaps the child.
  int status = 0;
  ::waitpid(pid, &status, 0);

  EXPECT_TRUE(r.Matched) << "process: " << m.Process << " path: " << m.ProcessPath;
  EXPECT_EQ(r.Target, "DIRECT");
  EXPECT_FALSE(otherMatched);
}

}  // namespace
}  // namespace ostrel::rules
