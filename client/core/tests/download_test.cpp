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

}  // namespace
}  // namespace talvane::core
