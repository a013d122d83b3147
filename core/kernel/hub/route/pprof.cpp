// The runtime's pages under /debug/. A C++ process has no goroutines or
// sampled heap, so each profile is what /proc and the allocator can tell
// about this process: its threads, its resident memory and the allocator's
// arenas; the CPU profile is gperftools' sampling profile.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/redirect_error.hpp>

#include "core/kernel/common/lazylib/lazylib.hpp"
#include "core/kernel/hub/route/common.hpp"
#include "core/kernel/hub/route/route.hpp"

namespace fs = std::filesystem;

namespace ostrel::hub::route {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct ThreadStat {
  long tid = 0;
  std::string name;
  char state = '?';
  unsigned long long ticks = 0;  // user + system, in clock ticks
};

// One thread's line of /proc/self/task/<tid>/stat. The name sits in
// parentheses and may hold anything, so the fields are counted from the
// last ')'.
bool ParseStat(long tid, const std::string& text, ThreadStat& out) {
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out.tid = tid;
  out.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // state is field 3; utime and stime are fields 14 and 15.
  std::vector<std::string> fields;
  while (rest >> field && fields.size() < 13) fields.push_back(field);
  if (fields.size() < 13 || fields[0].empty()) return false;
  out.state = fields[0][0];
  try {
    out.ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::vector<ThreadStat> Threads() {
  std::vector<ThreadStat> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    long tid = 0;
    try {
      tid = std::stol(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    ThreadStat t;
    if (ParseStat(tid, ReadFile(e.path().string() + "/stat"), t)) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(), [](const ThreadStat& a, const ThreadStat& b) { return a.tid < b.tid; });
  return out;
}

double TicksToMs(unsigned long long ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? static_cast<double>(ticks) * 1000.0 / static_cast<double>(hz) : 0;
}

std::string ThreadList() {
  std::vector<ThreadStat> threads = Threads();
  std::string out = Sprintf("threads: %d\n", threads.size());
  for (const auto& t : threads)
    out += Sprintf("%d %c %.0fms %s\n", t.tid, t.state, TicksToMs(t.ticks), t.name);
  return out;
}

// The lines of /proc/self/status about memory, then the allocator's figures
// and its own report of every arena.
std::string MemoryReport() {
  std::string out = "# resident memory\n";
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Vm") || line.starts_with("Rss")) out += line + "\n";
  struct mallinfo2 mi = ::mallinfo2();
  out += Sprintf(
      "# allocator\narena: %d\nin_use: %d\nfree: %d\nmapped: %d\nmapped_chunks: %d\nreleasable: %d\n",
      mi.arena, mi.uordblks, mi.fordblks, mi.hblkhd, mi.hblks, mi.keepcost);
  char* text = nullptr;
  std::size_t size = 0;
  if (FILE* f = ::open_memstream(&text, &size)) {
    (void)::malloc_info(0, f);
    std::fclose(f);
    out += "# allocator arenas\n";
    out.append(text, size);
    std::free(text);
  }
  return out;
}

constexpr std::string_view kIndex =
    "/debug/pprof/\n"
    "allocs: the allocator's statistics and resident memory\n"
    "heap: the allocator's statistics and resident memory\n"
    "goroutine: every thread with its state and CPU time\n"
    "threadcreate: the number of threads\n"
    "profile: a sampled CPU profile over ?seconds= (default 30, at most 60), gperftools' format\n"
    "symbol: no symbol table is offered\n"
    "block, mutex, trace: not available in this program\n"
    "/debug/vars: the allocator's figures as JSON\n";

// The sampling profiler is process-wide, so one profile runs at a time.

// gperftools' profiler is opened when a profile is asked for, not at every
// start of the core.
lazylib::Library& Profiler() {
  static lazylib::Library lib("libprofiler.so.0");
  return lib;
}

Task<void> CPUProfile(Ctx& c) {
  long seconds = 30;
  if (c.req.HasQuery("seconds")) {
    const std::string text = c.req.Query("seconds");
    std::size_t used = 0;
    try {
      seconds = std::stol(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != text.size() || used == 0 || seconds <= 0) {
      co_await ReplyPlain(c, 400, "bad seconds\n");
      co_return;
    }
  }
  // The reply has to arrive within a client's patience, and the wait holds
  // a connection.
  seconds = std::min(seconds, 60L);
  std::string path = (fs::temp_directory_path() / "ostrel-cpu-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    co_await ReplyPlain(c, 500, "Could not enable CPU profiling: " + std::string(std::strerror(errno)) + "\n");
    co_return;
  }
  ::close(fd);
  auto* start = Profiler().Symbol<int(const char*)>("ProfilerStart");
  auto* stop = Profiler().Symbol<void()>("ProfilerStop");
  if (!start || !stop) {
    ::unlink(path.c_str());
    co_await ReplyPlain(c, 500, "Could not enable CPU profiling: " + Profiler().Error() + "\n");
    co_return;
  }
  if (!start(path.c_str())) {
    ::unlink(path.c_str());
    co_await ReplyPlain(c, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
    co_return;
  }
  Timer t(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Stopping writes the samples out; that and the read stay off the io
  // threads.
  auto work = Work<std::string>([path, stop] {
    stop();
    std::string data = ReadFile(path);
    ::unlink(path.c_str());
    return data;
  });
  std::string profile = co_await OnPool<std::string>(work);
  c.w.Headers().Set("Content-Type", "application/octet-stream");
  c.w.Headers().Set("Content-Disposition", "attachment; filename=\"profile\"");
  co_await c.w.Reply(200, profile);
}

}  // namespace

Task<void> debugPages(Ctx& c) {
  c.w.Headers().Set("Cache-Control", "no-cache, no-store, must-revalidate");
  const std::string& p = c.req.path;
  if (p == "/debug" || p == "/debug/" || p == "/debug/pprof") {
    c.w.Headers().Set("Location", "/debug/pprof/");
    co_await c.w.Reply(301, "");
  } else if (p == "/debug/pprof/") {
    co_await ReplyPlain(c, 200, kIndex);
  } else if (p == "/debug/pprof/heap" || p == "/debug/pprof/allocs") {
    co_await ReplyPlain(c, 200, MemoryReport());
  } else if (p == "/debug/pprof/goroutine") {
    co_await ReplyPlain(c, 200, ThreadList());
  } else if (p == "/debug/pprof/threadcreate") {
    co_await ReplyPlain(c, 200, Sprintf("threads: %d\n", Threads().size()));
  } else if (p == "/debug/pprof/profile") {
    co_await CPUProfile(c);
  } else if (p == "/debug/pprof/symbol") {
    co_await ReplyPlain(c, 200, "num_symbols: 0\n");
  } else if (p == "/debug/pprof/block" || p == "/debug/pprof/mutex" || p == "/debug/pprof/trace") {
    co_await ReplyPlain(c, 501, "profile not available in this program\n");
  } else if (p == "/debug/vars") {
    struct mallinfo2 mi = ::mallinfo2();
    const Json vars{{"memstats", {{"heap_in_use", mi.uordblks}, {"heap_free", mi.fordblks}, {"mapped", mi.hblkhd}}}};
    co_await ReplyJSON(c, 200, vars);
  } else if (p.starts_with("/debug/pprof/")) {
    // The command line is not among them: it may carry secrets.
    co_await ReplyPlain(c, 404, "Unknown profile\n");
  } else {
    co_await ReplyPlain(c, 404, "404 page not found\n");
  }
}

}  // namespace ostrel::hub::route
