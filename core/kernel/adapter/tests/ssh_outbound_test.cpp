#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/kernel/adapter/outbound/ssh.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/adapter/tests/outbound_util.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/constant/path.hpp"
#include "testsupport/shared_folder.hpp"
#include "testsupport/wait.hpp"

namespace ostrel::outbound {
namespace {

using testing::RunTask;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char b[512];
  while (std::size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
  ::pclose(p);
  return out;
}

std::string CurrentUser() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "root";
}

// A key pair made by ssh-keygen: the private key text and the public line.
struct KeyPair {
  std::string priv, pub;
};

// The test keys: file name and ssh-keygen's arguments.
struct KeySpec {
  const char* name;
  const char* args;
};
constexpr KeySpec kKeySpecs[] = {
    {"host", "-t ed25519 -N ''"},
    {"client", "-t ed25519 -N secret"},
    {"other", "-t ed25519 -N ''"},
    {"ecdsa", "-t ecdsa -m PEM -N ''"},
    {"rsa", "-t rsa -b 3072 -N ''"},
    {"rsa-pem", "-t rsa -b 2048 -m PEM -N secret"},
    {"rsa-secret", "-t rsa -b 2048 -N secret"},
};

// Makes every key of kKeySpecs in dir; whether all their files are there.
bool MakeKeys(const std::string& dir) {
  bool all = true;
  for (const KeySpec& k : kKeySpecs) {
    std::string path = dir + "/" + k.name;
    Run("ssh-keygen -q " + std::string(k.args) + " -C test -f " + path + " </dev/null 2>&1");
    all = all && ::access(path.c_str(), R_OK) == 0 && ::access((path + ".pub").c_str(), R_OK) == 0;
  }
  return all;
}

KeyPair ReadKey(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  KeyPair k{ReadAll(path), ReadAll(path + ".pub")};
  while (!k.pub.empty() && (k.pub.back() == '\n' || k.pub.back() == '\r')) k.pub.pop_back();
  return k;
}

// A key of its own for one test, in dir.
KeyPair MakeKey(const testing::TempDir& dir, const std::string& name, const std::string& args) {
  Run("ssh-keygen -q " + args + " -C test -f " + dir.Join(name) + " </dev/null 2>&1");
  return ReadKey(dir.Path(), name);
}

// The folder of the keys. ssh-keygen spends seconds on each RSA key, and
// ctest runs each test case in a process of its own: the first process makes
// them in ssh_test_keys beside the program and the others read them there
// (testsupport::SharedFolder); a changed kKeySpecs makes them again. Where
// that folder cannot be made, the keys go into own.
std::string KeyFolder(const testing::TempDir& own) {
  std::string specs;
  for (const KeySpec& k : kKeySpecs) specs += std::string(k.name) + " " + k.args + "\n";
  std::string shared = testsupport::SharedFolder("ssh_test_keys", specs, MakeKeys);
  if (!shared.empty()) return shared;
  MakeKeys(own.Path());
  return own.Path();
}

// The keys of the test sshd and its clients, read once for the program.
// Tests only read them; each sshd writes its own copies into its own folder.
struct SshTestKeys {
  testing::TempDir own;
  std::string dir = KeyFolder(own);
  KeyPair host = ReadKey(dir, "host");
  KeyPair client = ReadKey(dir, "client");
  KeyPair other = ReadKey(dir, "other");
  KeyPair pem = ReadKey(dir, "ecdsa");
  KeyPair rsa = ReadKey(dir, "rsa");
  KeyPair rsaPem = ReadKey(dir, "rsa-pem");
  KeyPair rsaSecret = ReadKey(dir, "rsa-secret");
};

const SshTestKeys& SshKeys() {
  static const SshTestKeys keys;
  return keys;
}

// The password the test sshd knows for root.
constexpr const char* kRootPassword = "test-root-password";

// An sshd of our own on a loopback port: its own host key, the client keys
// authorised for the running user, forwarding on, verbose log in a file.
// Run as root, it has a mount namespace of its own whose /etc/shadow gives
// root kRootPassword, so password logins can be tried without touching the
// machine's accounts.
class Sshd {
 public:
  // extra: more lines of the server's configuration.
  explicit Sshd(const std::string& extra = {}) {
    const SshTestKeys& k = SshKeys();
    host_ = Place("host", k.host);
    client_ = Place("client", k.client);
    other_ = Place("other", k.other);
    pem_ = Place("ecdsa", k.pem);
    rsa_ = Place("rsa", k.rsa);
    rsaPem_ = Place("rsa-pem", k.rsaPem);
    rsaSecret_ = Place("rsa-secret", k.rsaSecret);
    std::string keys = dir_.Write("authorized_keys", client_.pub + "\n" + pem_.pub + "\n" + rsa_.pub + "\n" +
                                                         rsaPem_.pub + "\n" + rsaSecret_.pub + "\n");
    port_ = testing::FreePort();
    std::string conf = "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir_.Join("host") +
                       "\nPidFile " + dir_.Join("sshd.pid") + "\nAuthorizedKeysFile " + keys +
                       "\nStrictModes no\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                       "PubkeyAuthentication yes\nPermitRootLogin yes\nAllowTcpForwarding yes\n"
                       "LogLevel DEBUG1\n" + extra;
    std::string path = dir_.Write("sshd_config", conf);
    // sshd insists on its privilege separation directory.
    ::mkdir("/run/sshd", 0755);
    log_ = dir_.Join("sshd.log");
    std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", path};
    if (::getuid() == 0) {
      std::string shadow = dir_.Write("shadow", ShadowWithRootPassword());
      argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
              "mount --bind " + shadow + " /etc/shadow && exec /usr/sbin/sshd -D -e -f " + path};
      passwords_ = true;
    }
    ok_ = daemon_.Start(argv, port_, log_);
  }

  bool Ok() const { return ok_; }
  std::string Error() const { return daemon_.Error(); }
  int Port() const { return port_; }
  const KeyPair& Host() const { return host_; }
  const KeyPair& Client() const { return client_; }
  const KeyPair& Other() const { return other_; }
  const KeyPair& Pem() const { return pem_; }
  const KeyPair& Rsa() const { return rsa_; }
  const KeyPair& RsaPem() const { return rsaPem_; }
  const KeyPair& RsaSecret() const { return rsaSecret_; }
  const testing::TempDir& Dir() const { return dir_; }
  // Whether root logs in with kRootPassword.
  bool Passwords() const { return passwords_; }
  std::string Log() const { return ReadAll(log_); }
  int Accepted(const std::string& what = "Accepted publickey") const {
    std::string l = Log();
    int n = 0;
    for (std::size_t at = 0; (at = l.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Ends every connection the server holds from its side: the per-connection
  // processes are the listener's children.
  void DropConnections() const {
    pid_t parent = daemon_.Pid();
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string stat = ReadAll("/proc/" + std::string(e->d_name) + "/stat");
      std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream in(stat.substr(close + 2));
      char state;
      pid_t ppid = 0;
      in >> state >> ppid;
      if (ppid == parent) ::kill(pid, SIGTERM);
    }
    ::closedir(d);
  }

 private:
  // Writes key's files as ssh-keygen would: sshd refuses a host key that
  // others may read.
  KeyPair Place(const std::string& name, const KeyPair& key) const {
    ::chmod(dir_.Write(name, key.priv).c_str(), 0600);
    dir_.Write(name + ".pub", key.pub + "\n");
    return key;
  }

  // The machine's shadow file with root's password set to kRootPassword.
  static std::string ShadowWithRootPassword() {
    std::string hash = Run(std::string("openssl passwd -6 ") + kRootPassword);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    std::istringstream in(ReadAll("/etc/shadow"));
    std::string out, line;
    while (std::getline(in, line)) {
      if (line.rfind("root:", 0) == 0) {
        std::size_t rest = line.find(':', 5);
        line = "root:" + hash + (rest == std::string::npos ? std::string() : line.substr(rest));
      }
      out += line + "\n";
    }
    return out;
  }

  testing::TempDir dir_;
  KeyPair host_, client_, other_, pem_, rsa_, rsaPem_, rsaSecret_;
  bool passwords_ = false;
  int port_ = 0;
  std::string log_;
  testing::Daemon daemon_;
  bool ok_ = false;
};

SshOption SshOptionFor(const Sshd& d) {
  SshOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = d.Port();
  o.UserName = CurrentUser();
  o.PrivateKey = d.Client().priv;
  o.PrivateKeyPassphrase = "secret";
  o.HostKey = {d.Host().pub};
  return o;
}

std::shared_ptr<Ssh> MakeSsh(const SshOption& o) {
  auto [s, err] = NewSsh(o);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

// The outbound of SshOptionFor(d) after edit.
std::shared_ptr<Ssh> MakeEdited(const Sshd& d, const std::function<void(SshOption&)>& edit) {
  auto o = SshOptionFor(d);
  edit(o);
  return MakeSsh(o);
}

class SshOutbound : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sshd_.Ok()) << sshd_.Error(); }
  Sshd sshd_;
  testing::HttpServer page_;
};

TEST_F(SshOutbound, FetchesThroughForwardedChannels) {
  struct Case {
    std::string name;
    std::function<void(SshOption&)> edit;
  };
  const std::vector<Case> cases = {
      {"encrypted ed25519 key, pinned host key", [](SshOption&) {}},
      {"host key algorithm named", [](SshOption& o) { o.HostKeyAlgorithms = {"ssh-ed25519"}; }},
      {"ECDSA key in PEM form",
       [this](SshOption& o) {
         o.PrivateKey = sshd_.Pem().priv;
         o.PrivateKeyPassphrase.clear();
       }},
      {"any host key accepted when asked",
       [](SshOption& o) {
         o.HostKey.clear();
         o.InsecureAcceptAnyHostKey = true;
       }},
      // Current servers take RSA keys only with SHA-2 signatures.
      {"RSA key in OpenSSH form, inline",
       [this](SshOption& o) {
         o.PrivateKey = sshd_.Rsa().priv;
         o.PrivateKeyPassphrase.clear();
       }},
      {"RSA key in OpenSSH form, from a file",
       [this](SshOption& o) {
         o.PrivateKey = sshd_.Dir().Join("rsa");
         o.PrivateKeyPassphrase.clear();
       }},
      {"encrypted RSA key in PEM form, from a file",
       [this](SshOption& o) { o.PrivateKey = sshd_.Dir().Join("rsa-pem"); }},
      {"encrypted RSA key in OpenSSH form, inline", [this](SshOption& o) { o.PrivateKey = sshd_.RsaSecret().priv; }},
  };
  // Key files are read where the home directory allows.
  struct Home {
    std::string saved = constant::KernelPaths().HomeDir();
    ~Home() { constant::KernelPaths().SetHomeDir(saved); }
  } home;
  constant::KernelPaths().SetHomeDir(sshd_.Dir().Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MakeEdited(sshd_, c.edit);
    ASSERT_TRUE(s);
    auto got = RunTask(testing::DialAndFetch(s, testing::PageAddr(page_)));
    ASSERT_FALSE(got.err()) << got.err().Text();
    EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);
    EXPECT_FALSE(s->Close());
  }
  EXPECT_EQ(sshd_.Accepted("Accepted publickey"), static_cast<int>(cases.size()));
  // Each RSA login signed with SHA-512 at once.
  EXPECT_EQ(sshd_.Accepted("ssh2: RSA SHA256:"), 4) << sshd_.Log();
  EXPECT_EQ(sshd_.Accepted("test pkalg rsa-sha2-512 "), 4) << sshd_.Log();
  EXPECT_EQ(sshd_.Accepted("test pkalg ssh-rsa "), 0) << sshd_.Log();
}

// Dropbear, a server other than OpenSSH: the RSA key is offered in the
// engine's own form only, which it takes. Its authorised keys are those of
// the user's home, so it runs in a mount namespace of its own whose /root
// is a folder of the test.
TEST(SshRsaKeys, ADropbearServerTakesTheKeyInTheEnginesForm) {
  if (::getuid() != 0) GTEST_SKIP() << "dropbear reads the keys of root's home, which only root can lay over";
  if (!testsupport::HaveProgram("dropbear")) GTEST_SKIP() << "dropbear is not installed";
  testing::TempDir dir;
  outbound::Run("dropbearkey -t ed25519 -f " + dir.Join("host") + " >/dev/null 2>&1");
  KeyPair rsa = MakeKey(dir, "rsa", "-t rsa -b 2048 -N ''");
  testing::TempDir home;
  ::chmod(home.Path().c_str(), 0700);
  home.Write(".ssh/authorized_keys", rsa.pub + "\n");
  ::chmod(home.Join(".ssh").c_str(), 0700);
  ::chmod(home.Join(".ssh/authorized_keys").c_str(), 0600);
  int port = testing::FreePort();
  testing::Daemon dropbear;
  ASSERT_TRUE(dropbear.Start({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                              "mount --bind " + home.Path() + " /root && exec dropbear -F -E -s -r " +
                                  dir.Join("host") + " -p 127.0.0.1:" + std::to_string(port) + " -P " +
                                  dir.Join("pid")},
                             port, dir.Join("log")))
      << dropbear.Error();
  SshOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = "root";
  o.PrivateKey = rsa.priv;
  o.InsecureAcceptAnyHostKey = true;
  auto s = MakeSsh(o);
  ASSERT_TRUE(s);
  testing::HttpServer page;
  auto got = RunTask(testing::DialAndFetch(s, testing::PageAddr(page)));
  ASSERT_FALSE(got.err()) << got.err().Text() << "\n" << ReadAll(dir.Join("log"));
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);
  EXPECT_NE(ReadAll(dir.Join("log")).find("Pubkey auth succeeded"), std::string::npos) << ReadAll(dir.Join("log"));
  EXPECT_FALSE(s->Close());
}

// A server that takes fewer signature algorithms gets the next one that it
// takes: SHA-256, or SHA-1 from a server that still allows it.
TEST(SshRsaKeys, SignedWithTheBestAlgorithmTheServerTakes) {
  struct Case {
    std::string accepted;  // the server's PubkeyAcceptedAlgorithms
    std::string used;
  };
  const std::vector<Case> cases = {
      {"rsa-sha2-256", "rsa-sha2-256"},
      {"ssh-rsa", "ssh-rsa"},
  };
  testing::HttpServer page;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accepted);
    Sshd sshd("PubkeyAcceptedAlgorithms " + c.accepted + "\n");
    ASSERT_TRUE(sshd.Ok()) << sshd.Error();
    auto o = SshOptionFor(sshd);
    o.PrivateKey = sshd.Rsa().priv;
    o.PrivateKeyPassphrase.clear();
    auto s = MakeSsh(o);
    ASSERT_TRUE(s);
    auto got = RunTask(testing::DialAndFetch(s, testing::PageAddr(page)));
    ASSERT_FALSE(got.err()) << got.err().Text();
    EXPECT_EQ(sshd.Accepted("ssh2: RSA SHA256:"), 1) << sshd.Log();
    EXPECT_EQ(sshd.Accepted("Postponed publickey"), 1) << sshd.Log();
    EXPECT_NE(sshd.Log().find("test pkalg " + c.used + " "), std::string::npos) << sshd.Log();
    EXPECT_FALSE(s->Close());
  }
}

TEST_F(SshOutbound, LogsInWithAPassword) {
  if (!sshd_.Passwords()) GTEST_SKIP() << "the test sshd knows a password only when run as root";
  auto o = SshOptionFor(sshd_);
  o.PrivateKey.clear();
  o.PrivateKeyPassphrase.clear();
  o.Password = kRootPassword;
  auto s = MakeSsh(o);
  ASSERT_TRUE(s);
  auto got = RunTask(testing::DialAndFetch(s, testing::PageAddr(page_)));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_NE(got.value().find("hello from the test page"), std::string::npos);
  EXPECT_EQ(sshd_.Accepted("Accepted password"), 1) << sshd_.Log();
  EXPECT_FALSE(s->Close());
}

TEST_F(SshOutbound, HandshakeFailures) {
  std::string hostBlob = std::regex_replace(sshd_.Host().pub, std::regex("^ssh-ed25519 (\\S+).*$"), "$1");
  struct Case {
    std::string name;
    std::function<void(SshOption&)> edit;
    std::string want;  // the error's text, or its start when it ends in "*"
  };
  const std::vector<Case> cases = {
      {"host key mismatch", [&](SshOption& o) { o.HostKey = {sshd_.Other().pub}; },
       "host key mismatch, server send :ssh-ed25519 " + hostBlob},
      {"no host key configured", [](SshOption& o) { o.HostKey.clear(); },
       "ssh: the server's host key cannot be checked: set host-key or insecure-accept-any-host-key"},
      {"key the server does not know",
       [&](SshOption& o) {
         o.PrivateKey = sshd_.Other().priv;
         o.PrivateKeyPassphrase.clear();
       },
       "ssh: unable to authenticate*"},
      {"no host key algorithm in common", [](SshOption& o) { o.HostKeyAlgorithms = {"ssh-rsa"}; },
       "ssh: handshake failed*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = MakeEdited(sshd_, c.edit);
    ASSERT_TRUE(s);
    // Every dial fails the same way; nothing is kept.
    for (int i = 0; i < 2; ++i) {
      auto got = RunTask(testing::DialAndFetch(s, testing::PageAddr(page_)));
      ASSERT_TRUE(got.err());
      std::string text = got.err().Text();
      if (c.want.back() == '*')
        EXPECT_EQ(text.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << text;
      else
        EXPECT_EQ(text, c.want);
    }
  }
  EXPECT_EQ(page_.Requests(), 0);
}

TEST_F(SshOutbound, PublicKeyOfferedBeforePassword) {
  // Neither is accepted: the key is unknown to the server and the password
  // wrong (root may not use one at all); the log shows their order.
  auto o = SshOptionFor(sshd_);
  o.PrivateKey = sshd_.Other().priv;
  o.PrivateKeyPassphrase.clear();
  o.Password = "not-the-password";
  auto s = MakeSsh(o);
  ASSERT_TRUE(s);
  auto got = RunTask(testing::DialAndFetch(s, testing::PageAddr(page_)));
  ASSERT_TRUE(got.err());
  EXPECT_EQ(got.err().Text().rfind("ssh: unable to authenticate", 0), 0u) << got.err().Text();
  std::string log = sshd_.Log();
  std::size_t pk = log.find("method publickey");
  std::size_t pw = log.find("method password");
  ASSERT_NE(pk, std::string::npos) << log;
  ASSERT_NE(pw, std::string::npos) << log;
  EXPECT_LT(pk, pw);
}

// Counts the connections the outbound dials.
class CountingDialer final : public constant::Dialer {
 public:
  CountingDialer() : inner_(NewSocketDialer({})) {}
  Task<constant::DialResult> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    ++dials;
    co_return co_await inner_->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  Task<constant::ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                  constant::AddrPort rAddrPort) override {
    return inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
  }
  std::atomic<int> dials{0};

 private:
  constant::DialerPtr inner_;
};

TEST_F(SshOutbound, OneConnectionSharedAndReplacedWhenItEnds) {
  auto counting = std::make_shared<CountingDialer>();
  auto o = SshOptionFor(sshd_);
  o.DialerForAPI = counting;
  auto s = MakeSsh(o);
  ASSERT_TRUE(s);

  // Two dials at once before any connection exists, then a third.
  auto first = asio::co_spawn(rt::NewStrand(), testing::DialAndFetch(s, testing::PageAddr(page_)), asio::use_future);
  auto second = RunTask(testing::DialAndFetch(s, testing::PageAddr(page_)));
  auto firstGot = first.get();
  ASSERT_FALSE(firstGot.err()) << firstGot.err().Text();
  ASSERT_FALSE(second.err()) << second.err().Text();
  auto third = RunTask(testing::DialAndFetch(s, testing::PageAddr(page_)));
  ASSERT_FALSE(third.err()) << third.err().Text();
  EXPECT_EQ(counting->dials.load(), 1);
  EXPECT_EQ(sshd_.Accepted(), 1);

  // The server ends the connection; a later dial opens a fresh one.
  sshd_.DropConnections();
  testing::FetchResult after;
  testsupport::WaitUntil(
      [&] {
        after = RunTask(testing::DialAndFetch(s, testing::PageAddr(page_)));
        return !after.err();
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20));
  ASSERT_FALSE(after.err()) << after.err().Text();
  EXPECT_EQ(counting->dials.load(), 2);
  EXPECT_EQ(sshd_.Accepted(), 2);
  EXPECT_EQ(page_.Requests(), 4);

  // The identification line the server saw is the outbound's own.
  EXPECT_NE(sshd_.Log().find("remote software version " + s->ClientVersion().substr(8)), std::string::npos)
      << s->ClientVersion();
  EXPECT_FALSE(s->Close());
}

TEST_F(SshOutbound, ManyStreamsAtOnceOnOneConnection) {
  // Bodies beyond the channel window, several channels at once.
  testing::HttpServerOptions bigBody;
  bigBody.body = std::string(3 << 20, 'x');
  testing::HttpServer big(bigBody);
  auto counting = std::make_shared<CountingDialer>();
  auto o = SshOptionFor(sshd_);
  o.DialerForAPI = counting;
  auto s = MakeSsh(o);
  ASSERT_TRUE(s);
  std::vector<std::future<testing::FetchResult>> runs;
  for (int i = 0; i < 6; ++i)
    runs.push_back(asio::co_spawn(rt::NewStrand(), testing::DialAndFetch(s, testing::PageAddr(big)), asio::use_future));
  for (auto& r : runs) {
    auto got = r.get();
    ASSERT_FALSE(got.err()) << got.err().Text();
    EXPECT_EQ(got.value().size() - got.value().find("\r\n\r\n") - 4, std::size_t(3 << 20));
  }
  EXPECT_EQ(counting->dials.load(), 1);
  EXPECT_FALSE(s->Close());
}

TEST_F(SshOutbound, DialGivenUpWhileTheChannelOpensLeavesTheConnectionUsable) {
  auto s = MakeSsh(SshOptionFor(sshd_));
  ASSERT_TRUE(s);
  ASSERT_FALSE(RunTask(testing::DialAndFetch(s, testing::PageAddr(page_))).err());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto d = RunTask(s->DialContext(ctx, testing::Dest(testing::PageAddr(page_))));
  ASSERT_TRUE(d.err());
  EXPECT_EQ(d.err().Text(), ctx->Err().Text());
  // The opening ran to its end in the background and its channel was closed.
  for (int i = 0; i < 3; ++i) {
    auto got = RunTask(testing::DialAndFetch(s, testing::PageAddr(page_)));
    ASSERT_FALSE(got.err()) << got.err().Text();
  }
  EXPECT_EQ(sshd_.Accepted(), 1);
  EXPECT_FALSE(s->Close());
}

TEST_F(SshOutbound, HalfCloseReachesTheDestination) {
  // Answers with the number of bytes it read once its peer stopped writing.
  testing::TcpServer counter([](int fd) {
    std::size_t n = 0;
    char b[4096];
    for (ssize_t r; (r = ::recv(fd, b, sizeof b, 0)) > 0;) n += static_cast<std::size_t>(r);
    testing::SendAll(fd, "read " + std::to_string(n));
  });
  auto s = MakeSsh(SshOptionFor(sshd_));
  ASSERT_TRUE(s);
  auto run = [](std::shared_ptr<Ssh> s, int port) -> Task<testing::FetchResult> {
    auto d = co_await s->DialContext(Context::Background(), testing::Dest("127.0.0.1:" + std::to_string(port)));
    if (d.err()) co_return testing::FetchResult{{}, d.err()};
    std::string data(100000, 'd');
    IoResult w = co_await d.value()->Write(std::as_bytes(std::span(data)));
    if (w.err()) co_return testing::FetchResult{{}, w.err()};
    net::HalfClose(*d.value());
    testing::FetchResult out;
    std::byte b[256];
    for (;;) {
      IoResult r = co_await d.value()->Read(b);
      out.value().append(reinterpret_cast<const char*>(b), r.value());
      if (r.err()) break;
    }
    d.value()->Close();
    co_return out;
  };
  auto got = RunTask(run(s, counter.Port()));
  ASSERT_FALSE(got.err()) << got.err().Text();
  EXPECT_EQ(got.value(), "read 100000");
  EXPECT_FALSE(s->Close());
}

TEST(SshOption, ConstructionFailures) {
  testing::TempDir dir;
  KeyPair enc = MakeKey(dir, "enc", "-t ed25519 -N secret");
  std::string keyPath = dir.Write("key", enc.priv);
  struct Case {
    std::string name;
    std::function<void(SshOption&)> edit;
    std::string want;  // start of the error text; empty: no error
  };
  const std::vector<Case> cases = {
      {"host key not base64", [](SshOption& o) { o.HostKey = {"ssh-ed25519 !!!"}; }, "parse host key :ssh: "},
      {"host key without data", [](SshOption& o) { o.HostKey = {"ssh-ed25519"}; }, "parse host key :ssh: no key found"},
      {"host key type and data differ",
       [&](SshOption& o) { o.HostKey = {"ssh-rsa " + enc.pub.substr(enc.pub.find(' ') + 1)}; },
       "parse host key :ssh: key type does not match its data"},
      {"wrong passphrase",
       [&](SshOption& o) {
         o.PrivateKey = enc.priv;
         o.PrivateKeyPassphrase = "wrong";
       },
       "ssh: private key"},
      {"passphrase missing", [&](SshOption& o) { o.PrivateKey = enc.priv; }, "ssh: private key"},
      {"key path outside the safe paths", [&](SshOption& o) { o.PrivateKey = keyPath; }, "path is not subpath of"},
      {"key text with its passphrase",
       [&](SshOption& o) {
         o.PrivateKey = enc.priv;
         o.PrivateKeyPassphrase = "secret";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SshOption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = 22;
    o.UserName = "u";
    c.edit(o);
    auto [s, err] = NewSsh(o);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
  }

  // A path inside the home directory is read.
  auto& paths = constant::KernelPaths();
  std::string home = paths.HomeDir();
  paths.SetHomeDir(dir.Path());
  SshOption o;
  o.Name = "s";
  o.Server = "::1";
  o.Port = 22;
  o.UserName = "u";
  o.PrivateKey = "key";
  o.PrivateKeyPassphrase = "secret";
  auto [s, err] = NewSsh(o);
  paths.SetHomeDir(home);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s->Addr(), "[::1]:22");
  EXPECT_FALSE(s->SupportUDP());
}

TEST(SshOption, ClientVersionDraws) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(RandomSshClientVersion());
  std::set<std::string> allowed;
  for (int m = 0; m <= 9; ++m) allowed.insert("SSH-2.0-OpenSSH_7." + std::to_string(m));
  for (int m = 0; m <= 8; ++m) allowed.insert("SSH-2.0-OpenSSH_8." + std::to_string(m));
  EXPECT_EQ(seen, allowed);
}

TEST(SshOption, ParsedFromAProxyEntry) {
  auto [p, err] = adapter::ParseProxy(
      testing::Yaml("name: s\ntype: ssh\nserver: 127.0.0.1\nport: 2222\nusername: u\npassword: p\n"
                    "host-key: ['ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f']\n"
                    "host-key-algorithms: [ssh-ed25519]\ndialer-proxy: other\n"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p->Type(), constant::AdapterType::Ssh);
  EXPECT_EQ(p->Addr(), "127.0.0.1:2222");
  EXPECT_EQ(p->ProxyInfo().DialerProxy, "other");
}

}  // namespace
}  // namespace ostrel::outbound
