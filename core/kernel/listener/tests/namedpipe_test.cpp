// Named pipes as Unix sockets in the runtime folder: the access list as a
// file mode, the names that may not leave the folder, and the socket itself.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/kernel/listener/inbound/namedpipe.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "testsupport/tempdir.hpp"

namespace ostrel::listener::inbound {
namespace {

using testutil::RunTask;

// Sets an environment variable (or unsets it with nullopt) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A connected Unix stream client; -1 when nobody listens.
int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(NamedPipe, AccessListsAsFileModes) {
  struct Case {
    std::string sddl;
    mode_t mode;
  } cases[] = {
      {std::string(kDefaultNamedPipeSDDL), 0666},  // users read and write
      {"D:P(A;;GA;;;WD)", 0666},
      {"D:(A;OICI;GR;;;BU)", 0644},
      {"D:(A;;0x120116;;;S-1-1-0)", 0622},  // file-generic write by mask and SID
      {"D:(D;;GW;;;WD)(A;;GA;;;WD)", 0644},  // the first ACE that names a right decides
      {"D:(A;;GA;;;WD)(D;;GW;;;WD)", 0666},
      {"D:PAI(A;;GA;;;SY)(A;;GA;;;BA)", 0600},  // root is never bound by a mode
      {"O:BAG:SYD:(A;;FA;;;OW)", 0600},
      {"D:NO_ACCESS_CONTROL", 0666},
      {"O:BA", 0600},  // no DACL: nothing granted to others
      {"D:(A;;RCSD;;;AU)", 0600},  // neither read nor write
  };
  for (const Case& c : cases) {
    auto [mode, err] = NamedPipeMode(c.sddl);
    ASSERT_FALSE(err) << c.sddl << ": " << err.Text();
    EXPECT_EQ(mode, c.mode) << c.sddl;
  }
  struct Bad {
    std::string sddl, why;
  } bad[] = {
      {"", "no O:, G:, D: or S: part"},
      {"garbage", "no O:, G:, D: or S: part"},
      {"D:(A;;GA;;;S-1-5-21-1-2-3-1001)", "trustee S-1-5-21-1-2-3-1001 has no counterpart on this system"},
      {"D:(A;;ZZ;;;WD)", "bad rights ZZ"},
      {"D:(OA;;GA;;;WD)", "ACE type OA is not supported"},
      {"D:(A;;GA;;WD)", "an ACE has 5 fields, not 6"},
      {"D:(A;;GA;;;WD", "unbalanced parentheses"},
      {"D:X(A;;GA;;;WD)", "bad DACL flags"},
      {"O:D:(A;;GA;;;WD)", "empty owner or group"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(NamedPipeMode(b.sddl).err().Text(), "invalid security descriptor \"" + b.sddl + "\": " + b.why)
        << b.sddl;
  }
  // Unset or empty: the owner alone.
  for (std::optional<std::string> env : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv e("LISTEN_NAMEDPIPE_SDDL", env);
    auto [mode, err] = NamedPipeModeFromEnv();
    ASSERT_FALSE(err);
    EXPECT_EQ(mode, 0600u);
  }
}

TEST(NamedPipe, NamesStayInsideTheRuntimeFolder) {
  testsupport::TempDir runtime("pipe-rt");
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path());
  EXPECT_EQ(NamedPipeSocketPath("\\\\.\\pipe\\ostrel-api").value(), runtime.Join("ostrel-api"));
  EXPECT_EQ(NamedPipeSocketPath("\\\\.\\pipe\\.hidden name").value(), runtime.Join(".hidden name"));
  const std::string names[] = {"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3), std::string(120, 'n')};
  for (const std::string& name : names) {
    auto [path, err] = NamedPipeSocketPath("\\\\.\\pipe\\" + name);
    EXPECT_TRUE(err) << name << " gave " << path;
  }
  EXPECT_EQ(NamedPipeSocketPath("/tmp/x").err().Text(), "named pipe \"/tmp/x\" does not start with \"\\\\.\\pipe\\\"");
  // A folder others may write to could have the socket swapped under us.
  ::chmod(runtime.Path().c_str(), 0777);
  EXPECT_EQ(NamedPipeSocketPath("\\\\.\\pipe\\p").err().Text(),
            "runtime folder " + runtime.Path() + " is not a folder of this user closed to others");
  ::chmod(runtime.Path().c_str(), 0700);
  // Without XDG_RUNTIME_DIR: a private folder of this user below /tmp.
  ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
  const std::string fallback = "/tmp/ostrel-" + std::to_string(::getuid());
  EXPECT_EQ(NamedPipeSocketPath("\\\\.\\pipe\\p").value(), fallback + "/p");
  EXPECT_EQ(ModeOf(fallback) & 077, 0u);
}

// Bytes through the socket, its mode from the access list, the buffers, and
// what is found at the path before: a stale socket goes, a file stays.
TEST(NamedPipe, ListenReplacesOnlyASocket) {
  testutil::OpenAccess();
  testsupport::TempDir runtime("pipe-rt");
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path());
  const std::string path = runtime.Join("p");
  {
    // A socket an earlier run left behind: bound, nobody listening.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(stale);
  }
  ScopedEnv sddl("LISTEN_NAMEDPIPE_SDDL", std::nullopt);
  auto [l, err] = ListenNamedPipe("\\\\.\\pipe\\p");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ModeOf(path), 0600u);
  int fd = ConnectUnix(path);
  ASSERT_GE(fd, 0);
  net::AcceptResult accepted = RunTask(l->Accept());
  ASSERT_FALSE(accepted.err());
  net::ConnPtr c = accepted.value();
  ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
  std::byte b[16];
  IoResult r = RunTask(c->Read(b));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), r.value()), "ping");
  ASSERT_FALSE(RunTask(c->Write(std::as_bytes(std::span("pong", 4)))).err());
  char got[4];
  ASSERT_EQ(::recv(fd, got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "pong");
  ::close(fd);
  c->Close();
  l->Close();
  // The other runtime folder entries are untouched: no helper folder left.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(runtime.Path())) ++entries;
  EXPECT_EQ(entries, 1);

  {
    ScopedEnv readable("LISTEN_NAMEDPIPE_SDDL", std::string("D:(A;;GR;;;BU)"));
    auto [again, aerr] = ListenNamedPipe("\\\\.\\pipe\\p");
    ASSERT_FALSE(aerr) << aerr.Text();
    EXPECT_EQ(ModeOf(path), 0644u);
    again->Close();
  }
  {
    // A bad list creates nothing.
    ScopedEnv broken("LISTEN_NAMEDPIPE_SDDL", std::string("D:(A;;GA;;;S-1-5-21-9)"));
    auto [none, nerr] = ListenNamedPipe("\\\\.\\pipe\\q");
    EXPECT_TRUE(nerr);
    EXPECT_EQ(none, nullptr);
    EXPECT_FALSE(std::filesystem::exists(runtime.Join("q")));
  }
  const std::string file = runtime.Write("f", "keep me");
  auto [refused, rerr] = ListenNamedPipe("\\\\.\\pipe\\f");
  EXPECT_EQ(rerr.Text(), file + " is not a socket");
  EXPECT_EQ(refused, nullptr);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");
}

// The pipe's buffers: 256 KiB each way on every accepted connection.
TEST(NamedPipe, AcceptedConnectionsHaveThePipeBuffers) {
  testsupport::TempDir runtime("pipe-rt");
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path());
  auto [l, err] = ListenNamedPipe("\\\\.\\pipe\\buf");
  ASSERT_FALSE(err) << err.Text();
  int fd = ConnectUnix(runtime.Join("buf"));
  ASSERT_GE(fd, 0);
  net::AcceptResult accepted = RunTask(l->Accept());
  ASSERT_FALSE(accepted.err());
  int snd = 0, rcv = 0;
  auto* sys = net::FindCapability<net::SyscallConn>(accepted.value().get());
  ASSERT_NE(sys, nullptr);
  ASSERT_FALSE(sys->Control([&](int server) {
    socklen_t l = sizeof snd;
    ::getsockopt(server, SOL_SOCKET, SO_SNDBUF, &snd, &l);
    ::getsockopt(server, SOL_SOCKET, SO_RCVBUF, &rcv, &l);
  }));
  // The system doubles what it is asked for, up to its own limits.
  auto limit = [](const char* file) {
    std::ifstream in(file);
    long v = 0;
    in >> v;
    return static_cast<int>(std::min<long>(v, static_cast<long>(kNamedPipeBufferSize)));
  };
  EXPECT_EQ(snd, 2 * limit("/proc/sys/net/core/wmem_max"));
  EXPECT_EQ(rcv, 2 * limit("/proc/sys/net/core/rmem_max"));
  ::close(fd);
  accepted.value()->Close();
  l->Close();
}

}  // namespace
}  // namespace ostrel::listener::inbound
