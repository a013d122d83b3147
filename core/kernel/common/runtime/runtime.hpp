// The kernel's runtime: one io_context run by one thread per core, strands for
// per-connection serialisation, a separate pool for blocking work, and task
// roots that catch every exception.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/kernel/common/runtime/clock.hpp"

namespace ostrel {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace rt {

// The runtime is a pool of io_contexts, each run by one thread (one per
// processor, at least two); the threads start on first use and run until
// Shutdown. IoContext() is the first of them, for process-wide timers.
asio::io_context& IoContext();
// The next io_context of the pool, round robin: where new connections go.
asio::io_context& NextIoContext();
// The io_context of the calling io thread; IoContext() on any other thread.
// Per-connection timers go here, so arming and cancelling them wakes no
// other thread.
asio::io_context& CurrentIoContext();
// Number of threads (and io_contexts).
unsigned Threads();
// The io_context of thread i (modulo Threads()): for work spread one per thread.
asio::io_context& IoContextAt(unsigned i);
// A new strand on the next io_context of the pool.
Strand NewStrand();
// Stops the threads; used at process exit and by tests that own the runtime.
void Shutdown();

// The pool for blocking work (file reads, name lookups, databases).
asio::thread_pool& BlockingPool();
// How many threads it runs once all have started (they start in the
// background).
unsigned BlockingThreads();

// Called with the text of every exception that escapes a task root. The
// default writes it to standard error; the log stream replaces it.
void SetFaultReporter(std::function<void(std::string_view name, std::string_view what)> fn);
void ReportFault(std::string_view name, std::exception_ptr e);

namespace detail {
template <class F>
Task<std::invoke_result_t<F>> RunBlocking(F f) {
  co_return f();
}
void RefuseWaitOnRuntimeThread();
}  // namespace detail

// Runs f on the blocking pool and resumes the caller on its own executor with
// f's result (an exception thrown by f is rethrown to the caller).
template <class F>
Task<std::invoke_result_t<F>> Offload(F f) {
  co_return co_await asio::co_spawn(BlockingPool(), detail::RunBlocking(std::move(f)),
                                    asio::use_awaitable);
}

// A task whose result is known already: for calls that are asynchronous in
// general but finish at once in a given case.
template <class T>
Task<T> Ready(T value) {
  co_return value;
}

// Starts a detached task root on ex. An exception that escapes it is reported
// under `name` (a string literal) and never ends the process. The report is
// made by the completion, not by a guarding coroutine: one frame fewer.
template <class E>
void Spawn(const E& ex, Task<void> t, std::string_view name) {
  asio::co_spawn(ex, std::move(t), [name](std::exception_ptr e) {
    if (e) ReportFault(name, e);
  });
}

// Suspends the calling task for d.
Task<void> Sleep(Duration d);

// True on a thread of the io pool or of the blocking pool.
bool OnRuntimeThread();
// True on the io thread that runs c, the only thread that ever runs it.
bool RunsHere(const asio::execution_context& c) noexcept;

// Runs t on a new strand and blocks the calling thread until it has ended,
// with its result (its exception is rethrown). For threads outside the
// runtime only: a runtime thread that waited could hold up the very work it
// waits for, so there it throws std::logic_error instead.
template <class T>
T RunAndWait(Task<T> t) {
  detail::RefuseWaitOnRuntimeThread();
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(NewStrand(), std::move(t), [done](std::exception_ptr e) {
      if (e) done->set_exception(e);
      else done->set_value();
    });
  } else {
    asio::co_spawn(NewStrand(), std::move(t), [done](std::exception_ptr e, T v) {
      if (e) done->set_exception(e);
      else done->set_value(std::move(v));
    });
  }
  return result.get();
}

}  // namespace rt
}  // namespace ostrel
