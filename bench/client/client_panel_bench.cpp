// Sign-in, subscription and account against the fake panel, with no added
// latency (the baseline) and with 200 ms added to every panel answer.
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

#include "client/panel/tests/fake_panel.hpp"

namespace {

using talvane::panel::testing::Await;
using talvane::panel::testing::FakePanel;

// Borrowed from main, which sets it before the benchmarks run; they share this one panel, so a
// setting made by one run carries into the next.
FakePanel* fake = nullptr;

void SignInAndLoad(benchmark::State& state, bool ppanel) {
  fake->SetDocument(talvane::panel::testing::Document({fake->Origin()}, ppanel).dump());
  fake->Set("delay_ms=0");
  talvane::panel::testing::World w(talvane::panel::testing::HttpSource(*fake));
  if (!Await(w.config->CheckAvailability())) {
    state.SkipWithError("no panel");
    return;
  }
  // Added only after the availability check, so setup stays quick and untimed. The three calls
  // below are awaited in turn: at 200 ms, one request each makes an iteration at least 600 ms.
  fake->Set("delay_ms=" + std::to_string(state.range(0)));
  for (auto _ : state) {
    // Drops the token left by the previous iteration before signing in again.
    w.api->ClearSavedToken();
    auto login = Await(w.api->Login("user@example.com", "secret123"));
    auto sub = Await(w.api->FetchSubscribeInfo(true));
    auto user = Await(w.api->FetchUserInfo());
    if (!login.ok() || !sub.ok() || !user.ok()) {
      state.SkipWithError("a panel call failed");
      break;
    }
  }
  // Also reached after the break above, so a failed run leaves no delay behind.
  fake->Set("delay_ms=0");
}

void BM_V2Board(benchmark::State& s) { SignInAndLoad(s, false); }
void BM_PPanel(benchmark::State& s) { SignInAndLoad(s, true); }
// The argument is the added delay in ms. Real time is measured because waiting for answers uses
// hardly any CPU time.
BENCHMARK(BM_V2Board)->Arg(0)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PPanel)->Arg(0)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  FakePanel panel;
  if (!panel.ok()) return 1;
  fake = &panel;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
