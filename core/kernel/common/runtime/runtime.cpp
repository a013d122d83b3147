#include "core/kernel/common/runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ostrel::rt {
namespace {

struct Runtime {
  asio::io_context io{static_cast<int>(ThreadCount())};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;

  static unsigned ThreadCount() {
    unsigned n = std::thread::hardware_concurrency();
    return n < 2 ? 2 : n;
  }

  Runtime() {
    for (unsigned i = 0; i < ThreadCount(); ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() { Stop(); }

  void Stop() {
    work.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
};

Runtime& Get() {
  static Runtime r;
  return r;
}

std::mutex fault_mu;
std::function<void(std::string_view, std::string_view)> fault_fn;

}  // namespace

asio::io_context& IoContext() { return Get().io; }
unsigned Threads() { return Runtime::ThreadCount(); }
Strand NewStrand() { return asio::make_strand(IoContext()); }
void Shutdown() { Get().Stop(); }

asio::thread_pool& BlockingPool() {
  static asio::thread_pool pool(Runtime::ThreadCount() < 4 ? 4 : Runtime::ThreadCount());
  return pool;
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

namespace detail {
Task<void> Guarded(Task<void> t, std::string_view name) {
  try {
    co_await std::move(t);
  } catch (...) {
    ReportFault(name, std::current_exception());
  }
}
}  // namespace detail

Task<void> Sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace ostrel::rt
