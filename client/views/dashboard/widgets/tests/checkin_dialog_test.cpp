// The daily check-in dialog over the fake panel: a refusal shows in its
// box and can be tried again; a success leaves only the close button.
#include <gtest/gtest.h>

#include "client/l10n/app_localizations.hpp"
#include "client/views/popups_model.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"

namespace talvane::views {
namespace {

using namespace testing;

TEST_F(PageScreen, TheCheckinDialogShowsItsAnswerInItsBox) {
  ASSERT_NO_FATAL_FAILURE(Load("Item { CheckinDialog { Component.onCompleted: open() } }\nItem"));
  QQuickItem* top = TopItem(window);
  QObject* button = nullptr;
  ASSERT_TRUE(SpinUntil([&] {
    button = FindNamed(top, QStringLiteral("checkinButton"));
    return button && button->property("visible").toBool();
  }, 5s));
  QObject* box = FindNamed(top, QStringLiteral("checkinMessage"));
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->property("visible").toBool());

  world.fake.Set("fail=500");
  root->Popups().checkIn();
  root->Popups().checkIn();  // the second tap while the first runs sends nothing
  ASSERT_TRUE(SpinUntil([&] { return box->property("visible").toBool(); }, 10s));
  EXPECT_TRUE(FindNamed(top, QStringLiteral("checkinMessageText"))
                  ->property("text").toString().contains(QStringLiteral("panel failure 500")));
  EXPECT_TRUE(button->property("visible").toBool());

  world.fake.Set("fail=0");
  root->Popups().checkIn();
  ASSERT_TRUE(SpinUntil([&] { return !button->property("visible").toBool(); }, 10s));
  int sent = 0;
  for (const auto& e : world.fake.Log()) sent += std::string(e["path"]).find("checkin") != std::string::npos;
  EXPECT_EQ(sent, 2);
}

}  // namespace
}  // namespace talvane::views
