// Which profiles the periodic update takes, and that one failure does not
// stop the others.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/common/told.hpp"
#include "client/core/profile_action.hpp"
#include "client/core/tests/await.hpp"
#include "client/models/common_print.hpp"

namespace talvane::core {
namespace {

using namespace std::chrono_literals;

// The clock stands at 10,000,000 ms and the period is one hour, 3,600,000 ms, so a row's outcome
// turns on the last update, the switch or the address alone.
TEST(AutoUpdateDue, OnlyProfilesWithAnAddressWhosePeriodHasPassed) {
  const Instant now = Instant::FromMillis(10'000'000, true);
  struct Case {
    const char* name;
    bool autoUpdate;
    std::string url;
    std::optional<int64_t> lastMs;  // none: never updated
    bool due;
  };
  // The comparison is strict: a last update at 6,399,999 ms leaves 3,600,001 ms elapsed and is
  // due, while one at 6,400,000 ms leaves exactly the period and is not.
  const std::vector<Case> cases = {
      {"never updated", true, "http://127.0.0.1/s", std::nullopt, true},
      {"period passed", true, "http://127.0.0.1/s", 10'000'000 - 3'600'001, true},
      {"exactly the period", true, "http://127.0.0.1/s", 10'000'000 - 3'600'000, false},
      {"within the period", true, "http://127.0.0.1/s", 10'000'000 - 60'000, false},
      {"auto-update off", false, "http://127.0.0.1/s", std::nullopt, false},
      {"local profile", true, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    p.autoUpdate = c.autoUpdate;
    p.url = c.url;
    p.autoUpdateDuration = std::chrono::hours(1);
    // Without a value the date stays unset, which counts as due at once if the switch and the
    // address allow it.
    if (c.lastMs) p.lastUpdateDate = Instant::FromMillis(*c.lastMs, true);
    EXPECT_EQ(AutoUpdateDue(p, now), c.due);
  }
}

// One update, recorded; the profile with id 2 fails.
QCoro::Task<void> UpdateOne(std::vector<int64_t>* seen, Profile p) {
  // The id is recorded before the throw, so the failing profile still shows in seen. As this is a
  // coroutine, the exception reaches whoever awaits the task.
  seen->push_back(p.id);
  if (p.id == 2) throw std::runtime_error("download failed");
  co_return;
}

TEST(AutoUpdateProfiles, DueProfilesInOrderAndAFailureDoesNotStopTheWalk) {
  std::vector<Profile> list(4);
  for (int i = 0; i < 4; ++i) {
    list[i].id = i + 1;
    list[i].url = "http://127.0.0.1/s" + std::to_string(i);
  }
  list[2].autoUpdate = false;  // id 3
  std::vector<int64_t> seen;
  test::Await(AutoUpdateProfiles(list, [&seen](Profile p) { return UpdateOne(&seen, std::move(p)); }));
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 4}));
}

// A failure already told (its notice shown, or its reason logged where it
// happened) gets no second line from the walk; any other gets one.
TEST(AutoUpdateProfiles, AFailureToldAlreadyIsNotLoggedAgain) {
  struct Case {
    const char* name;
    bool told;
    int lines;
  } cases[] = {{"told", true, 0}, {"untold", false, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> lines;
    CommonPrint::Instance().SetConsole([&lines](const std::string& l) { lines.push_back(l); });
    Profile p;
    p.id = 1;
    p.url = "http://127.0.0.1/s";
    const bool told = k.told;
    // With no co_return or co_await this lambda is a plain function: it throws during the call,
    // before a task exists, so the walk has to catch around the call too.
    test::Await(AutoUpdateProfiles({p}, [told](Profile) -> QCoro::Task<void> {
      if (told) throw FailureTold("the subscription was refused");
      throw std::runtime_error("the subscription was refused");
    }));
    // The console callback refers to lines, which ends with this iteration, so it is taken out
    // first.
    CommonPrint::Instance().SetConsole(nullptr);
    int n = 0;
    for (const auto& l : lines) n += l.find("the subscription was refused") != std::string::npos;
    EXPECT_EQ(n, k.lines);
  }
}

}  // namespace
}  // namespace talvane::core
