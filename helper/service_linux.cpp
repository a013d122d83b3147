#include "helper/service_linux.hpp"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace talvane::helper {

namespace asio = boost::asio;

namespace {

static_assert(kStopSignal == SIGTERM && kParamChangeSignal == SIGHUP);

// The manager's view of the service, one line per report.
void Report(std::string_view state) {
  std::string line(kServiceName);
  line.append(": ").append(state);
  Diag(line);
}
void ReportStartPending() { Report("START_PENDING (checkpoint 1, wait hint 10000 ms)"); }
void ReportRunning() { Report("RUNNING (accepts Stop)"); }
void ReportStopped(uint32_t exit_code) {
  Report(exit_code == 0 ? "STOPPED (exit code 0)" : "STOPPED (exit code 575)");
}

void Fail(const std::string& text) { Diag("QuenbyHelperService failed: " + text); }

// Runs the control handler for every control signal, for the life of the
// process: a second Stop after the first one is still answered.
void ControlThread(HandlerState* state, sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    control_handler(sig == SIGTERM ? SERVICE_CONTROL_STOP : SERVICE_CONTROL_PARAMCHANGE, *state);
  }
}

// The multi-threaded runtime: one worker per logical processor.
class Runtime {
 public:
  explicit Runtime(unsigned workers) : work_(ioc_.get_executor()) {
    try {
      for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { ioc_.run(); });
    } catch (...) {
      Shutdown();
      throw;
    }
  }
  ~Runtime() { Shutdown(); }

  asio::io_context& Context() { return ioc_; }

  // Ends the workers; tasks still pending are dropped with the context.
  void Shutdown() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

uint32_t control_handler(uint32_t control, HandlerState& state) {
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      std::lock_guard lk(state.mu);
      std::optional<ShutdownSignal::Sender> sender = std::exchange(state.slot, std::nullopt);
      if (sender) sender->Send();
      return NO_ERROR_CODE;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR_CODE;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

int service_main(const ServiceOptions& options) {
  auto [sender, receiver] = ShutdownSignal::Make();
  // The handler state stays valid until the process ends: the control thread
  // keeps answering controls after the service body has returned.
  static HandlerState* const state = new HandlerState;
  state->slot.emplace(std::move(sender));

  // Registering the handler: Stop arrives as SIGTERM, taken by the control
  // thread alone. Every thread created from here on inherits the mask; the
  // core gets a clean one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) {
    Fail(SystemErrorText(e));
    return kFailureExitStatus;
  }
  try {
    std::thread(ControlThread, state, set).detach();
  } catch (const std::system_error& e) {
    Fail(SystemErrorText(e.code().value()));
    return kFailureExitStatus;
  }

  ReportStartPending();

  std::unique_ptr<Runtime> runtime;
  try {
    unsigned workers = std::thread::hardware_concurrency();
    runtime = std::make_unique<Runtime>(workers == 0 ? 1 : workers);
  } catch (const std::exception& e) {
    ReportStopped(kFailureExitCode);
    Fail(std::string("the asynchronous runtime could not be created: ") + e.what());
    return kFailureExitStatus;
  }

  ReportRunning();

  // One per process, never destroyed: the slot and the log ring are shared
  // by every request, and the core outlives the service body.
  static CoreSupervisor* const supervisor = new CoreSupervisor(options.allowed_digest, options.server.allowed_uid);
  RouteHandlers handlers;
  handlers.ping = [] { return supervisor->allowed_digest(); };
  handlers.start = [](const StartParams& p) { return supervisor->launch_core(p); };
  handlers.stop = [] { return supervisor->stop_core(); };
  handlers.logs = [] { return supervisor->core_log_text(); };
  handlers.shutdown = [] {
    try {
      std::thread(exit_after_delay).detach();
    } catch (const std::system_error&) {
      Diag("helper: could not start the exit thread; the helper keeps running");
    }
  };

  std::promise<std::string> done;
  asio::co_spawn(asio::make_strand(runtime->Context()),
                 run_server(std::move(receiver), options.server, std::move(handlers)),
                 [&done](std::exception_ptr ep, std::string result) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       result = std::string("Service run error: ") + e.what();
                     } catch (...) {
                       result = "Service run error: unknown fault";
                     }
                   }
                   done.set_value(std::move(result));
                 });
  std::string error = done.get_future().get();

  ReportStopped(error.empty() ? 0 : kFailureExitCode);
  runtime->Shutdown();
  if (!error.empty()) {
    Fail(error);
    return kFailureExitStatus;
  }
  return 0;
}

}  // namespace talvane::helper
