// The install token: its file, the check of a request, and the challenge
// that tells the real helper from an impostor.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "helper/hub.hpp"
#include "helper/token.hpp"

namespace talvane::helper {
namespace {

// 64 hex digits, the exact length ReadTokenFile demands, so a refusal in these tests comes from
// what a case changes.
const std::string kToken(64, 'a');

// Gives each test a fresh directory of its own, removed with its contents afterwards.
class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/helper_token_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content, mode_t mode) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the mode changes. The chmod sets the exact mode, which the umask would otherwise
    // influence.
    std::ofstream(p) << content;
    chmod(p.c_str(), mode);
    return p;
  }
  std::string dir_;
};

// Needs to run as root: chown to another uid requires it, and the files made here pass for owner
// 65534 because root's files are accepted for any owner.
TEST_F(TokenFileTest, OnlyAPrivateRegularFileWithATokenIsRead) {
  EXPECT_EQ(ReadTokenFile(Write("ok", kToken + "\n", 0600), 65534).token, kToken);
  EXPECT_EQ(ReadTokenFile(Write("ro", kToken, 0400), 65534).token, kToken);

  std::string link = dir_ + "/link";
  // The target is a valid token file, so the refusal can only come from the link itself.
  ASSERT_EQ(symlink((dir_ + "/ok").c_str(), link.c_str()), 0);
  std::string fifo = dir_ + "/fifo";
  // Nobody writes to this fifo, so an open that waited for a writer would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string foreign = Write("foreign", kToken, 0600);
  ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
  struct Case {
    std::string path;
    // Only a part of the message, since the full text also holds the temporary path.
    std::string error_part;
  };
  const Case cases[] = {
      {dir_ + "/missing", "cannot open the token file"},
      {link, "cannot open the token file"},  // a link is never followed
      {fifo, "is not a regular file"},
      {Write("group", kToken, 0640), "is open to other users"},
      {Write("world", kToken, 0604), "is open to other users"},
      {foreign, "belongs to uid 12345"},
      {Write("short", "abc", 0600), "does not hold a token"},
      {Write("nothex", std::string(64, 'z'), 0600), "does not hold a token"},
      {Write("empty", "", 0600), "does not hold a token"},
  };
  for (const Case& c : cases) {
    TokenRead r = ReadTokenFile(c.path, 65534);
    EXPECT_EQ(r.token, "") << c.path;
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.path << ": " << r.error;
  }
  // The allowed user's own file is fine.
  EXPECT_EQ(ReadTokenFile(foreign, 12345).token, kToken);
}

TEST_F(TokenFileTest, CreatedOnceForTheUserAlone) {
  // Neither etc nor talvane exists yet, so the call has to create the parent directories as well.
  std::string path = dir_ + "/etc/talvane/helper.token";
  ASSERT_EQ(CreateTokenFile(path, 65534), "");
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);
  std::string first = ReadTokenFile(path, 65534).token;
  // Also proves that the read worked; two failed reads would give equal empty tokens below.
  EXPECT_EQ(first.size(), 64u);
  // Installing again keeps the token the client already has.
  ASSERT_EQ(CreateTokenFile(path, 65534), "");
  EXPECT_EQ(ReadTokenFile(path, 65534).token, first);
  std::string other = dir_ + "/other.token";
  ASSERT_EQ(CreateTokenFile(other, 65534), "");
  EXPECT_NE(ReadTokenFile(other, 65534).token, first);
}

// The allowed uid is 1000. The peer is judged before the token: uid 1001 without a header is
// OtherUser, not NoToken, and an unknown peer counts as another user. An empty header counts as
// missing. The wrong tokens are one digit short, one digit long, and different only in the last
// digit.
TEST(CheckCaller, NeedsTheUsersSocketAndTheTokenAndSaysWhichIsMissing) {
  struct Case {
    std::optional<uid_t> peer;
    std::optional<std::string> header;
    std::string token;
    Caller caller;
  };
  const Case cases[] = {
      {1000, kToken, kToken, Caller::Allowed},
      {1000, std::nullopt, kToken, Caller::NoToken},
      {1000, std::string(""), kToken, Caller::NoToken},
      {1000, kToken.substr(1), kToken, Caller::WrongToken},
      {1000, std::string(65, 'a'), kToken, Caller::WrongToken},
      {1000, std::string(63, 'a').append("b"), kToken, Caller::WrongToken},
      {1001, kToken, kToken, Caller::OtherUser},  // the token alone is not enough
      {1001, std::nullopt, kToken, Caller::OtherUser},
      {std::nullopt, kToken, kToken, Caller::OtherUser},
      {1000, kToken, "", Caller::WrongToken},  // a helper without a token serves nobody
  };
  for (const Case& c : cases) {
    // The -1 is converted to the unsigned uid_t, so a row without a peer prints as 4294967295.
    EXPECT_EQ(CheckCaller(c.peer, 1000, c.header, c.token), c.caller)
        << (c.peer ? *c.peer : -1) << " " << c.header.value_or("<none>");
  }
}

// Each inequality changes a single input, so a proof that ignored the port, the challenge or the
// token would fail one of them.
TEST(Proof, BindsTokenChallengeAndPort) {
  const std::string challenge(32, '0');
  std::string p = ProofFor(kToken, challenge, 49890);
  EXPECT_EQ(p.size(), 64u);
  EXPECT_EQ(p, ProofFor(kToken, challenge, 49890));
  EXPECT_NE(p, ProofFor(kToken, challenge, 50090));
  EXPECT_NE(p, ProofFor(kToken, std::string(32, '1'), 49890));
  EXPECT_NE(p, ProofFor(std::string(64, 'b'), challenge, 49890));
  // Tries both sides of each length limit, 31 and 32, 128 and 129. Only the first entry spells out
  // its type, and the loop takes the element type of the list from it.
  for (auto [c, ok] : {std::pair<std::string, bool>{std::string(32, 'f'), true},
                       {std::string(128, 'A'), true},
                       {std::string(31, 'f'), false},
                       {std::string(129, 'f'), false},
                       {std::string(32, 'g'), false},
                       {"", false}}) {
    EXPECT_EQ(ValidChallenge(c), ok) << c;
  }
}

}  // namespace
}  // namespace talvane::helper
