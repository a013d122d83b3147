/*
 * Runs groups of attempts through a picker and checks which value is returned, which error is kept
 * and how the shared context ends. The helper coroutines poll the picker's error or the context
 * every millisecond, so the order of outcomes follows from state and not from guessed delays.
 */
#include "core/kernel/common/picker/picker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/kernel/common/tests/run_task.hpp"

namespace ostrel::picker {
namespace {

using namespace std::chrono_literals;

Task<errors::Result<std::string>> Fail(std::string why) {
  co_return errors::Result<std::string>{"", Error::New(why)};
}

// Succeeds after the failure is in, so the failure is the first recorded.
Task<errors::Result<std::string>> SucceedLater(std::shared_ptr<Picker<std::string>> p) {
  while (!p->Error()) co_await rt::Sleep(1ms);
  co_return errors::Result<std::string>{"answer", Error()};
}

// Runs until the picker's context ends.
Task<errors::Result<std::string>> Outlast(ContextPtr ctx) {
  while (!ctx->Done()) co_await rt::Sleep(1ms);
  co_return errors::Result<std::string>{"late", ctx->Err()};
}

TEST(Picker, FirstSuccessWinsAndFirstFailureIsKept) {
  auto [p, ctx] = WithTimeout<std::string>(Context::Background(), 20s);
  p->Go([] { return Fail("refused"); });
  // SucceedLater polls for the error left by the attempt above and looks at nothing else, so
  // without that failure it would never return.
  p->Go([p = p] { return SucceedLater(p); });
  p->Go([c = ctx] { return Outlast(c); });  // ended by the first success
  EXPECT_EQ(p->Wait(), "answer");
  EXPECT_EQ(p->Error().Text(), "refused");
  EXPECT_TRUE(ctx->Err().Is(errors::Canceled()));
  p->Close();
  p->Close();
  EXPECT_TRUE(p->Ctx()->Err().Is(errors::Canceled()));
}

TEST(Picker, AllAttemptsOutlastTheLimit) {
  auto [p, ctx] = WithTimeout<std::string>(Context::Background(), 30ms);
  for (int i = 0; i < 3; ++i) p->Go([c = ctx] { return Outlast(c); });
  // No attempt succeeds: all three end when the 30ms limit ends the context, and Wait falls back
  // to an empty value.
  EXPECT_EQ(p->Wait(), "");
  EXPECT_TRUE(p->Error().Is(errors::ContextDeadline()));
}

TEST(Picker, PlainAttemptsAndCoroutineWait) {
  auto [p, ctx] = WithTimeout<int>(Context::Background(), 20s);
  p->Go([] { return errors::Result<int>{0, Error::New("no")}; });
  p->Go([] { return errors::Result<int>{7, Error()}; });
  // The failure's 0 must not be picked, even though that attempt is started first.
  EXPECT_EQ(testing::RunTask(p->AsyncWait()), 7);
  EXPECT_TRUE(ctx->Done());
}

}  // namespace
}  // namespace ostrel::picker
