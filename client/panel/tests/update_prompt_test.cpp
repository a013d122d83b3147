// The update prompt without a screen: which offers force the update, what
// "Go to download" does, and what a check started by the user or by the
// start-up shows.
#include <gtest/gtest.h>

#include "client/common/user_agent.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/panel/update_prompt.hpp"

namespace talvane::panel {
namespace {

using testing::Await;

// Pins down how narrow the rule is: only the number 1 and the text "1" force an update. A boolean
// true, the number 2 and words such as "true" or "one" leave it optional, as does a record without
// the field.
TEST(UpdatePrompt, OnlyTheIntegerOneOrItsTextForcesTheUpdate) {
  struct Case {
    const char* name;
    Json record;
    bool forced;
  };
  const std::vector<Case> cases = {
      {"integer 1", {{"forceUpdate", 1}}, true},
      {"text 1", {{"forceUpdate", "1"}}, true},
      {"integer 0", {{"forceUpdate", 0}}, false},
      {"integer 2", {{"forceUpdate", 2}}, false},
      {"boolean true", {{"forceUpdate", true}}, false},
      {"text true", {{"forceUpdate", "true"}}, false},
      {"missing", Json::object(), false},
      {"unparsable", {{"forceUpdate", "one"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsForcedUpdate(c.record), c.forced);
  }
}

// What the prompt showed and did.
struct Seen {
  // Entries stand in call order, so comparing the whole vector checks the sequence as well as the
  // texts.
  std::vector<std::string> shown;
  // By default the user accepts and the link opens; a case changes these before the prompt runs.
  bool answer = true;
  bool canOpen = true;
  // The callbacks keep a pointer to this object, so it must stay in place until the prompt's task
  // has finished.
  UpdatePromptUi Ui() {
    UpdatePromptUi ui;
    ui.message = [this](std::string title, std::string text) -> QCoro::Task<bool> {
      return Record(this, "message " + title + ": " + text, false);
    };
    ui.update = [this](std::string version, std::string platform, std::string body,
                       bool forced) -> QCoro::Task<bool> {
      return Record(this, "update " + version + " " + platform + " " + body + (forced ? " forced" : ""), answer);
    };
    ui.openUrl = [this](const std::string& url) {
      shown.push_back("open " + url);
      return canOpen;
    };
    ui.snack = [this](const std::string& text) { shown.push_back("snack " + text); };
    return ui;
  }
  // A static coroutine with by-value parameters keeps its own copies of the text and the answer in
  // its frame. If the callbacks were coroutines themselves, they would reach their captures
  // through the lambda object, which may be gone when they resume.
  static QCoro::Task<bool> Record(Seen* self, std::string what, bool answer) {
    self->shown.push_back(std::move(what));
    co_return answer;
  }
};

TEST(UpdatePrompt, WhatTheUserSeesForEachOffer) {
  const Json offer = {{"version", "2.0.0"}, {"body", "notes"}, {"download_url", "https://example.invalid/t.deb"},
                      {"forceUpdate", 0}};
  struct Case {
    const char* name;
    std::optional<Json> record;
    bool isUser, answer, canOpen;
    std::vector<std::string> shown;
  };
  // The expected texts name Linux, so the table holds for a Linux build. With no record, only a
  // check the user asked for says anything; an automatic one stays silent.
  const std::vector<Case> cases = {
      {"nothing newer, asked by the user", std::nullopt, true, true, true,
       {"message Check for updates: The current application is already the latest version"}},
      {"nothing newer, automatic", std::nullopt, false, true, true, {}},
      {"go to download", offer, false, true, true,
       {"update 2.0.0 Linux notes", "open https://example.invalid/t.deb"}},
      {"refused", offer, true, false, true, {"update 2.0.0 Linux notes"}},
      {"cannot open", offer, true, true, false,
       {"update 2.0.0 Linux notes", "open https://example.invalid/t.deb", "snack Unable to open link"}},
      {"no address, forced, default texts", Json{{"forceUpdate", "1"}}, false, true, true,
       {"update New version Linux New version available forced",
        "snack Update API did not provide download link for Linux platform"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    seen.answer = c.answer;
    seen.canOpen = c.canOpen;
    // Await runs the task to its end first, so the comparison sees the snack that follows a failed
    // opening too.
    Await(CheckUpdateResultHandle(c.record, c.isUser, seen.Ui()));
    EXPECT_EQ(seen.shown, c.shown);
  }
}

TEST(UpdatePrompt, TheStartUpCheckRunsOnlyWithAutomaticChecksOn) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    Seen seen;
    int checks = 0;
    // The count rises as soon as the check is called. The inner lambda captures nothing, so its
    // coroutine does not depend on the temporary it was started from.
    auto check = [&checks]() -> QCoro::Task<std::optional<Json>> {
      ++checks;
      return []() -> QCoro::Task<std::optional<Json>> { co_return Json{{"version", "9"}, {"download_url", "u"}}; }();
    };
    Await(ScheduleAutoCheckUpdate([on] { return on; }, check, seen.Ui(), std::chrono::milliseconds(10)));
    EXPECT_EQ(checks, on ? 1 : 0);
    // Two entries, because the default answer accepts the offer: the update prompt, then the
    // opening of address "u".
    EXPECT_EQ(seen.shown.size(), on ? 2u : 0u);
  }
}

}  // namespace
}  // namespace talvane::panel

namespace talvane::panel {
namespace {

// Subscriptions are downloaded with the document's User-Agent (completed
// with the platform), and with the default one before a document is loaded.
TEST(SubscriptionUserAgent, TheDocumentsOwnCompletedElseTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> documentUa;
    std::string expected;
  };
  // A bare product token gains the platform, while an agent starting with Mozilla stays unchanged.
  const std::vector<Case> cases = {
      {"product token", "Acme/2.1", "Acme/2.1 Platform/windows"},
      {"browser agent kept", "Mozilla/5.0 (X11)", "Mozilla/5.0 (X11)"},
      {"none in the document", std::nullopt, DefaultSubscriptionUserAgent()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePanel fake;
    ASSERT_TRUE(fake.ok()) << fake.error();
    Json doc = testing::Document({fake.Origin()}, false);
    if (c.documentUa) doc["SubscribeUa"] = *c.documentUa;
    fake.SetDocument(doc.dump());
    testing::World world(testing::HttpSource(fake));
    // The default must hold here even when the served document has its own agent, since nothing
    // has been loaded yet.
    EXPECT_EQ(world.config->SubscriptionUserAgent(), DefaultSubscriptionUserAgent());
    // The availability check is what loads the document, so the agent can change only after it
    // succeeds.
    ASSERT_TRUE(Await(world.config->CheckAvailability()));
    EXPECT_EQ(world.config->SubscriptionUserAgent(), c.expected);
  }
}

}  // namespace
}  // namespace talvane::panel
