// Cases of scripts/check_test_sleeps.py: it must find exactly the lines
// marked "long sleep". Not compiled.
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

void Cases() {
  std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(51ms);  // long sleep
  std::this_thread::sleep_for(1s);  // long sleep
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // long sleep
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  sleep_for(std::chrono::seconds(2));  // long sleep
  std::this_thread::sleep_for(200ms);  // proves that the core lives on
  // proves that nothing closes the idle connection
  std::this_thread::sleep_for(500ms);
  co_await rt::Sleep(20ms);
  co_await rt::Sleep(100ms);  // long sleep
  usleep(50 * 1000);
  usleep(200 * 1000);  // long sleep
  QTest::qWait(500);  // long sleep
  QTest::qWaitFor([&] { return done; }, 5000);
  QThread::msleep(100);  // long sleep
  QThread::sleep(1);  // long sleep
  std::this_thread::sleep_for(delay);
  auto script = "import time\ntime.sleep(60)\n";
  auto shell = R"(sleep 30)";
  /* std::this_thread::sleep_for(5s); */
}

void Comments() {
  // 224 KiB of 256 are still on offer: nothing to tell the sender. The
  // pause proves that nothing is sent.
  std::this_thread::sleep_for(60ms);
  // The pause shows little.
  std::this_thread::sleep_for(60ms);  // long sleep
}
