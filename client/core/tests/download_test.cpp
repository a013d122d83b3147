// What the user is told of a failed download: the translated texts for an
// unnamed failure and a bad status, the transfer's own reason otherwise.
#include <gtest/gtest.h>

#include "client/core/download.hpp"
#include "client/core/profile_action.hpp"
#include "client/core/tests/await.hpp"
#include "client/l10n/app_localizations.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::core {
namespace {

std::string Unknown() { return l10n::AppLocalizations().unknownNetworkError().toStdString(); }
std::string BadResponse() { return l10n::AppLocalizations().networkException().toStdString(); }

TEST(DownloadFailureText, TranslatedByKind) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string text;
  } cases[] = {
      {"not a download error", [] { throw std::runtime_error("boom"); }, Unknown()},
      {"unnamed failure", [] { throw DownloadError(DownloadError::Kind::kUnknown, "x"); }, Unknown()},
      {"bad status", [] { throw DownloadError(DownloadError::Kind::kBadResponse, "HTTP status 404"); }, BadResponse()},
      {"time-out", [] { throw DownloadError(DownloadError::Kind::kTransfer, "Operation timed out"); },
       "Operation timed out"},
  };
  for (const auto& k : cases) {
    try {
      k.fail();
    } catch (const std::exception& e) {
      EXPECT_EQ(DownloadFailureText(e), k.text) << k.name;
    }
  }
  EXPECT_NE(Unknown(), BadResponse());
}

// A profile download against a local nginx: a missing file and a refused
// port fail with what the user is shown, and nothing is stored.
TEST(ProfileDownload, FailuresCarryTheUserFacingText) {
  ostrel::testpeer::Nginx nginx;
  ASSERT_EQ(nginx.Start(), "");
  testsupport::TempDir dir{"download"};
  CoreService service{CoreServiceOptions{"/nonexistent", dir.Path(), dir.Join("p.sock"), nullptr}};
  CoreController controller{service};
  QtDownloader downloader(std::chrono::seconds(5));
  ProfilesAction profiles(controller, downloader, dir.Path());
  struct Case {
    std::string url;
    DownloadError::Kind kind;
    std::string text;  // empty: the transfer's own reason, not a translated text
  } cases[] = {
      {nginx.Url("/missing.yaml"), DownloadError::Kind::kBadResponse, BadResponse()},
      {"http://127.0.0.1:" + std::to_string(ostrel::testpeer::FreePort()) + "/p.yaml", DownloadError::Kind::kTransfer,
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    try {
      test::Await(profiles.UpdateFromUrl(1, k.url, "talvane-test"));
      ADD_FAILURE() << "no failure";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), k.kind);
      if (!k.text.empty()) {
        EXPECT_EQ(e.what(), k.text);
      } else {
        EXPECT_NE(e.what(), Unknown());
        EXPECT_NE(std::string(e.what()), "");
      }
    }
    EXPECT_FALSE(std::filesystem::exists(profiles.ProfilePath(1)));
  }
}

// The size limit: an answer that declares more fails before its body is
// read, one without a length (compressed on the fly) once it has sent
// more, and one within the limit comes whole.
TEST(ProfileDownload, AnswersPastTheLimitFailWithTheLimitNamed) {
  constexpr int64_t kLimit = int64_t{1} << 20;
  ostrel::testpeer::Nginx nginx;
  ASSERT_EQ(nginx.Start("    location = /packed.bin { gzip on; gzip_types *; gzip_min_length 0; try_files /big.bin =404; }\n"),
            "");
  // Letters that compress less than the limit's own share.
  std::string big(kLimit + 4096, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919 + i / 13) % 26);
  ostrel::testpeer::WriteFile(nginx.Www("big.bin"), big);
  ostrel::testpeer::WriteFile(nginx.Www("small.bin"), big.substr(0, kLimit));
  QtDownloader downloader(std::chrono::seconds(10), kLimit);
  const std::string tooLarge = l10n::AppLocalizations().subscriptionTooLarge(1).toStdString();
  struct Case {
    const char* path;
    bool refused;
  } cases[] = {{"/big.bin", true}, {"/packed.bin", true}, {"/small.bin", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    try {
      const HttpResponse r = test::Await(downloader.Get(nginx.Url(k.path), ""));
      EXPECT_FALSE(k.refused);
      EXPECT_EQ(r.body.size(), static_cast<size_t>(kLimit));
    } catch (const DownloadError& e) {
      EXPECT_TRUE(k.refused) << e.what();
      EXPECT_EQ(e.kind(), DownloadError::Kind::kTooLarge);
      EXPECT_EQ(e.what(), tooLarge);
      EXPECT_EQ(DownloadFailureText(e), tooLarge);
    }
  }
}

TEST(NotAConfiguration, NamesWhatTheTextIsInTheUsersWords) {
  const l10n::AppLocalizations t;
  const std::string links = "ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:8388#a\ntrojan://secret@127.0.0.1:443#b\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> said;
  } cases[] = {
      {"gzip", std::string("\x1f\x8b\x08\x00rest", 8), t.subscriptionCompressed().toStdString()},
      {"web page", "  <!DOCTYPE html><html><body>Sign in</body></html>", t.subscriptionWebPage().toStdString()},
      {"share links", links, t.subscriptionShareLinks(2).toStdString()},
      {"share links in base64", QByteArray::fromStdString(links).toBase64().toStdString(),
       t.subscriptionShareLinks(2).toStdString()},
      {"base64 in lines", "c3M6Ly9hQGI6MSNh\nCg==\n", t.subscriptionShareLinks(1).toStdString()},
      {"a configuration", "proxies:\n  - {name: a, type: ss}\nrules:\n  - MATCH,DIRECT\n", std::nullopt},
      {"a link among other lines", "proxies: []\nss://YWVz@127.0.0.1:1#a\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NotAConfiguration(c.text), c.said) << c.name;
}

}  // namespace
}  // namespace talvane::core
