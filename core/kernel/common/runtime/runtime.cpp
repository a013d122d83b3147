#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/runtime/started_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <openssl/crypto.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrel::rt {
namespace {

thread_local bool ioThread = false;
thread_local asio::io_context* currentIo = nullptr;

// One io_context per thread: a connection and everything it schedules stay on
// one thread, so Asio's per-thread recycling of operation and coroutine-frame
// memory keeps steady I/O free of heap allocations.
struct Runtime {
  struct Worker {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::thread starter;
  std::atomic<unsigned> next{0};

  // As many io threads as cores the process may run on: more only take
  // turns on the same cores, at a context switch each.
  static unsigned ThreadCount() {
    static const unsigned n = [] {
      unsigned c = 0;
      cpu_set_t set;
      CPU_ZERO(&set);
      if (::sched_getaffinity(0, sizeof set, &set) == 0) c = static_cast<unsigned>(CPU_COUNT(&set));
      if (c == 0) c = std::thread::hardware_concurrency();
      return c < 2 ? 2u : c;
    }();
    return n;
  }

  // The contexts take work at once; their threads are started by a thread
  // of their own, so the first caller (the pipe's first request) does not
  // wait for a clone per core.
  Runtime() {
    for (unsigned i = 0; i < ThreadCount(); ++i) workers.push_back(std::make_unique<Worker>());
    starter = std::thread([this] {
      for (auto& w : workers) w->thread = std::thread([io = &w->io] {
        ioThread = true;
        currentIo = io;
        io->run();
      });
    });
  }

  asio::io_context& Next() {
    return workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()]->io;
  }

  void Stop() {
    if (starter.joinable()) starter.join();
    for (auto& w : workers) {
      w->work.reset();
      w->io.stop();
    }
    for (auto& w : workers)
      if (w->thread.joinable()) w->thread.join();
  }
};

// The runtime is never destroyed: objects that outlive main (strands held by
// leaked singletons, timers) may still refer to its io_contexts. Its threads
// are stopped at exit.
Runtime& Get() {
  static Runtime* r = [] {
    // OpenSSL frees its locks in an exit handler of its own. Set up first,
    // that handler runs after ours, when no io thread is left to use them.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    auto* rt = new Runtime();
    std::atexit([] { Get().Stop(); });
    return rt;
  }();
  return *r;
}

std::mutex fault_mu;
std::function<void(std::string_view, std::string_view)> fault_fn;

}  // namespace

asio::io_context& IoContext() { return Get().workers.front()->io; }
asio::io_context& NextIoContext() { return Get().Next(); }
asio::io_context& CurrentIoContext() { return currentIo ? *currentIo : IoContext(); }
asio::io_context& IoContextAt(unsigned i) { return Get().workers[i % Get().workers.size()]->io; }
unsigned Threads() { return Runtime::ThreadCount(); }
Strand NewStrand() { return asio::make_strand(NextIoContext()); }
void Shutdown() { Get().Stop(); }

unsigned BlockingThreads() { return Runtime::ThreadCount() < 4 ? 4 : Runtime::ThreadCount(); }

asio::thread_pool& BlockingPool() {
  static StartedPool pool(BlockingThreads());
  return pool.Pool();
}

void SetFaultReporter(std::function<void(std::string_view, std::string_view)> fn) {
  std::lock_guard lk(fault_mu);
  fault_fn = std::move(fn);
}

void ReportFault(std::string_view name, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::function<void(std::string_view, std::string_view)> fn;
  {
    std::lock_guard lk(fault_mu);
    fn = fault_fn;
  }
  if (fn) fn(name, what);
  else std::fprintf(stderr, "task %.*s failed: %s\n", static_cast<int>(name.size()), name.data(), what.c_str());
}

bool OnRuntimeThread() { return ioThread || BlockingPool().get_executor().running_in_this_thread(); }

bool RunsHere(const asio::execution_context& c) noexcept {
  return currentIo && static_cast<const asio::execution_context*>(currentIo) == &c;
}

namespace detail {
void RefuseWaitOnRuntimeThread() {
  if (OnRuntimeThread()) throw std::logic_error("a runtime thread may not block waiting for a task");
}
}  // namespace detail

Task<void> Sleep(Duration d) {
  Timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

namespace testing {
namespace {
// A timer already due makes the reactor look at its timers again, now with
// the moved clock: those that came due fire.
template <class Ctx>
void Wake(Ctx& c) {
  asio::post(c, [&c] {
    auto t = std::make_shared<Timer>(c, TimePoint{});
    t->async_wait([t](const boost::system::error_code&) {});
  });
}
}  // namespace

void AdvanceClock(Duration d) {
  if (d <= Duration::zero()) return;
  detail::clockShift.fetch_add(d.count(), std::memory_order_relaxed);
  for (unsigned i = 0; i < Threads(); ++i) Wake(IoContextAt(i));
  Wake(BlockingPool());
}
}  // namespace testing

}  // namespace ostrel::rt
