// The update check: which entry is read, how versions compare, the forced
// flag, and the information fetched from a local server.
#include <gtest/gtest.h>

#include "client/core/download.hpp"
#include "client/core/tests/await.hpp"
#include "client/core/update_check.hpp"
#include "core/kernel/component/tests/http_peers.hpp"

namespace talvane::core {
namespace {

// Passed as defaultBody in both tests; the "newer build number" row has no body of its own, so
// this text shows up in its expected offer.
const char* kDefaultBody = "New version available";

// Runs each row through UpdateOffer and checks it in one of three ways: only the forced flag, no
// offer at all, or the whole offer. The "numbers, not texts" row shows why the parts need
// comparing as integers: as text "1.3.0" sorts after "1.10.0", but 3 is less than 10, so nothing
// is offered.
TEST(UpdateOffer, ReadsThisPlatformsEntryAndOffersOnlyNewerVersions) {
  struct Case {
    const char* name;
    const char* info;
    const char* own;
    const char* offer;  // the offer's JSON text, or nullptr for none
    // Left out by the rows that compare the whole offer or expect none. A row that sets it has
    // nullptr as its offer, yet an offer must come back.
    std::optional<int> force = std::nullopt;  // only the forced flag is checked
  } cases[] = {
      {"newer with a leading v", R"({"version":"v1.2.10","body":"fixes","download_url":"http://d/x"})", "1.2.9",
       R"({"tag_name":"v1.2.10","name":"v1.2.10","body":"fixes","html_url":"http://d/x","download_url":"http://d/x","version":"v1.2.10","forceUpdate":0})"},
      {"same build", R"({"version":"1.2.9+5"})", "1.2.9+5", nullptr},
      {"numbers, not texts", R"({"version":"1.3.0"})", "1.10.0", nullptr},
      {"newer build number", R"({"version":"1.2.9+6"})", "v1.2.9+5",
       R"({"tag_name":"1.2.9+6","name":"1.2.9+6","body":"New version available","html_url":"","download_url":null,"version":"1.2.9+6","forceUpdate":0})"},
      {"platforms without windows", R"({"platforms":{"linux":{"version":"9.0.0"}},"version":"9.0.0"})", "1.0.0",
       nullptr},
      {"windows entry, body from the top",
       R"({"platforms":{"windows":{"version":"2.0.0","download_url":"http://w/"}},"version":"1.0.0","body":"top","forceUpdate":"1"})",
       "1.0.0",
       R"({"tag_name":"2.0.0","name":"2.0.0","body":"top","html_url":"http://w/","download_url":"http://w/","version":"2.0.0","forceUpdate":1})"},
      {"forced as an integer", R"({"version":"2.0.0","forceUpdate":1})", "1.0.0", nullptr, 1},
      {"the text true does not force", R"({"version":"2.0.0","forceUpdate":"true"})", "1.0.0", nullptr, 0},
      {"2 does not force", R"({"version":"2.0.0","forceUpdate":2})", "1.0.0", nullptr, 0},
      {"no version", R"({"body":"x"})", "1.0.0", nullptr},
      {"a version that is no version", R"({"version":"next"})", "1.0.0", nullptr},
      {"not an object", R"([1,2])", "1.0.0", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = UpdateOffer(Json::parse(k.info), k.own, kDefaultBody);
    // Tested before the offer, because the forced rows also carry a nullptr offer and would
    // otherwise be taken for rows that expect none.
    if (k.force) {
      ASSERT_TRUE(got);
      EXPECT_EQ((*got)["forceUpdate"], *k.force);
    } else if (!k.offer) {
      // The message is evaluated only when the check fails, so the dump never reads an empty
      // optional.
      EXPECT_FALSE(got) << got->dump();
    } else {
      ASSERT_TRUE(got);
      // The expected text is parsed and dumped as well, so that its spacing does not matter.
      EXPECT_EQ(got->dump(), Json::parse(k.offer).dump());
    }
  }
}

// The information comes from a local nginx; a missing file, a body that is
// no JSON and an unreachable server all give no offer.
TEST(CheckForUpdate, FetchedFromALocalServerAndNeverFails) {
  ostrel::testpeer::Nginx nginx;
  ASSERT_EQ(nginx.Start(), "");
  ostrel::testpeer::WriteFile(nginx.Www("update.json"), R"({"version":"3.1.0","body":"notes"})");
  ostrel::testpeer::WriteFile(nginx.Www("broken.json"), "{not json");
  QtDownloader downloader(std::chrono::seconds(5));
  // The coroutine reads its members through this, so the object has to outlive the suspended task.
  // CheckForUpdate keeps it inside its by-value fetchInfo parameter.
  struct Fetch {
    QtDownloader* d;
    std::string url;
    QCoro::Task<std::optional<Json>> operator()() const {
      HttpResponse r = co_await d->Get(url, "Talvane");
      // The status is not looked at: a body that does not parse throws here, and the exception
      // comes out of the await in CheckForUpdate.
      co_return Json::parse(r.body);
    }
  };
  struct Case {
    std::string url;
    bool offered;
  } cases[] = {
      {nginx.Url("/update.json"), true},
      {nginx.Url("/missing.json"), false},
      {nginx.Url("/broken.json"), false},
      {"http://127.0.0.1:" + std::to_string(ostrel::testpeer::FreePort()) + "/update.json", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    // With own version 3.0.9 the served 3.1.0 is newer, as 1 beats 0 in the second part.
    const auto got = test::Await(CheckForUpdate(Fetch{&downloader, k.url}, "3.0.9", kDefaultBody));
    ASSERT_EQ(got.has_value(), k.offered);
    if (got) {
      EXPECT_EQ((*got)["body"], "notes");
    }
  }
  // An empty function is not called: the information stays unset and no offer is made.
  EXPECT_FALSE(test::Await(CheckForUpdate({}, "1.0.0", kDefaultBody)));
}

}  // namespace
}  // namespace talvane::core
