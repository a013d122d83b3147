// The control handler and the one-shot shutdown signal it sends.
#include <gtest/gtest.h>

#include "helper/service_linux.hpp"

namespace talvane::helper {
namespace {

// Checks a one-shot signal on its own and then behind the service control handler. Sender and
// receiver are made as a pair; the first send, or the loss of an unsent sender, fires the signal
// and runs a callback stored before that once. The handler reaches the sender through the state's
// slot, and a stop empties that slot, so a second stop still succeeds but has nothing to send.
TEST(ShutdownSignal, FiresOnceAndKeepsAnEarlySend) {
  auto [tx, rx] = ShutdownSignal::Make();
  EXPECT_FALSE(rx.Fired());
  tx.Send();
  EXPECT_TRUE(rx.Fired());
  int calls = 0;
  EXPECT_TRUE(rx.OnFire([&] { ++calls; }));  // already fired: not stored, not called
  tx.Send();
  EXPECT_EQ(calls, 0);
}

TEST(ShutdownSignal, WakesAWaiterOnSendOrOnADroppedSender) {
  int calls = 0;
  {
    auto [tx, rx] = ShutdownSignal::Make();
    EXPECT_FALSE(rx.OnFire([&] { ++calls; }));
    tx.Send();
    tx.Send();
    EXPECT_EQ(calls, 1);
  }
  auto pair = ShutdownSignal::Make();
  ShutdownSignal::Receiver rx = pair.second;
  EXPECT_FALSE(rx.OnFire([&] { ++calls; }));
  { ShutdownSignal::Sender dropped = std::move(pair.first); }
  // The count carries over from the block above: 1 from its send, which the end of that block's
  // sender did not raise, plus 1 from this drop.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(rx.Fired());
}

TEST(ControlHandler, StopSendsOnceInterrogateAndOthersChangeNothing) {
  auto [tx, rx] = ShutdownSignal::Make();
  HandlerState state;
  state.slot.emplace(std::move(tx));
  int fired = 0;
  rx.OnFire([&] { ++fired; });

  EXPECT_EQ(control_handler(SERVICE_CONTROL_INTERROGATE, state), NO_ERROR_CODE);
  EXPECT_EQ(control_handler(SERVICE_CONTROL_PARAMCHANGE, state), ERROR_CALL_NOT_IMPLEMENTED);
  for (uint32_t code : {2u, 3u, 5u, 128u, 255u, 9999u}) {  // pause, continue, shutdown, user codes ...
    EXPECT_EQ(control_handler(code, state), ERROR_CALL_NOT_IMPLEMENTED) << code;
  }
  EXPECT_EQ(fired, 0);

  EXPECT_EQ(control_handler(SERVICE_CONTROL_STOP, state), NO_ERROR_CODE);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(state.slot.has_value());
  EXPECT_EQ(control_handler(SERVICE_CONTROL_STOP, state), NO_ERROR_CODE);
  EXPECT_EQ(control_handler(SERVICE_CONTROL_INTERROGATE, state), NO_ERROR_CODE);
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace talvane::helper
