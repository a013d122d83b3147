// The control interface on a named pipe of a running TalvaneCore: the
// configuration's external-controller-pipe becomes a socket in the runtime
// folder whose mode follows LISTEN_NAMEDPIPE_SDDL, the secret guards it, the
// host's switch of the plain address closes it, and names that are refused
// are logged.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "core/host/tests/core_binary.hpp"
#include "core/host/tests/pipe_client.hpp"

namespace host_test {
namespace {

const std::string kPipeSecret = "pipe-secret";

// One HTTP/1.1 exchange over the socket at path; "" when it cannot connect.
std::string AskOverSocket(const std::string& path, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string Get(const std::string& path, bool auth) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
         (auth ? "Authorization: Bearer " + kPipeSecret + "\r\n" : std::string()) + "\r\n";
}

// A message as the log line quotes it.
std::string Logged(const std::string& message) {
  std::string out;
  for (char c : message) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? (st.st_mode & 0777) : 0;
}

class ControlPipe : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(runtime_.Path().c_str(), 0700); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "core stdout:\n" << pipe_.Stdout() << "\ncore stderr:\n" << pipe_.Stderr() << "\n";
  }
  // Writes config.yaml with the pipe name and has the core apply it.
  void Apply(const std::string& pipeName) {
    pipe_.dir().Write("config.yaml", "mixed-port: " + std::to_string(FreePort()) +
                                         "\nexternal-controller: 127.0.0.1:" + std::to_string(FreePort()) +
                                         "\nexternal-controller-pipe: '" + pipeName + "'\nsecret: " + kPipeSecret + "\n");
    ASSERT_EQ(pipe_.Call("setupConfig", "{}"), "") << pipe_.Stderr();
  }

  testsupport::TempDir runtime_{"ctl-rt"};
  PipeServer pipe_;
};

TEST_F(ControlPipe, ServedOnTheRuntimeFolderSocket) {
  pipe_.KeepStdout();
  ASSERT_TRUE(pipe_.StartCore(kCore, {}, {{"XDG_RUNTIME_DIR", runtime_.Path()},
                                          {"LISTEN_NAMEDPIPE_SDDL", "D:(A;;GR;;;BU)(A;;GA;;;SY)"}}));
  pipe_.ReadStdout();
  ASSERT_TRUE(pipe_.Accept()) << pipe_.Stderr();
  ASSERT_EQ(pipe_.Call("initVorta", Json{{"home-dir", pipe_.dir().path()}, {"version", 10}}.dump()), true);
  Apply("\\\\.\\pipe\\talvane-ctl");
  ASSERT_TRUE(pipe_.WaitStdout(Logged("RESTful API pipe listening at: \\\\.\\pipe\\talvane-ctl")));
  const std::string socket = runtime_.Join("talvane-ctl");
  EXPECT_EQ(ModeOf(socket), 0644u);  // users may read, nobody else write (connect)

  std::string ok = AskOverSocket(socket, Get("/version", true));
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 ", 0), 0u) << ok;
  EXPECT_TRUE(ok.ends_with("{\"ostrel\":true,\"version\":\"1.10.0\"}\n")) << ok;
  std::string refused = AskOverSocket(socket, Get("/configs", false));
  EXPECT_EQ(refused.rfind("HTTP/1.1 401 ", 0), 0u) << refused;
  EXPECT_TRUE(refused.ends_with("{\"message\":\"Unauthorized\"}\n")) << refused;

  // The host's switch of the plain address re-creates the interface with
  // that address alone: the pipe server closes.
  ASSERT_EQ(pipe_.Call("updateConfig", Json{{"external-controller", "127.0.0.1:" + std::to_string(FreePort())}}.dump()),
            "");
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = AskOverSocket(socket, Get("/version", true)).empty();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);

  // Names that leave the folder, or are no pipe names, start no server.
  Apply("\\\\.\\pipe\\..");
  EXPECT_TRUE(pipe_.WaitStdout(Logged("External controller pipe listen error: named pipe name \"..\" is not a file "
                                      "name inside " + runtime_.Path())));
  Apply("talvane-ctl");
  EXPECT_TRUE(pipe_.WaitStdout(
      Logged("External controller pipe listen error: windows namedpipe must start with \"\\\\.\\pipe\\\"")));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(runtime_.Path())) ++entries;
  EXPECT_EQ(entries, 1u);  // the first socket, nothing else
}

}  // namespace
}  // namespace host_test
