// Status: hello, version, the log, traffic, memory and connection streams,
// and closing connections.
#include <ctime>
#include <memory>

#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/hub/route/common.hpp"
#include "core/kernel/hub/route/route.hpp"
#include "core/kernel/constant/version.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/statistic/manager.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::hub::route {
namespace {

// Reports the kernel's state to clients, either in one reply or as a stream that lasts until the
// client leaves or a send fails. The streams share one course: open a StreamSink, return if that
// fails, then send encoded JSON in a loop and close the sink. Traffic, memory and connections are
// sampled from the statistics manager on a timer, whereas log events are pushed through a
// subscription, a thread of their own and a bounded buffer. The closing handlers act on the
// trackers of the same manager.
statistic::Manager& Stats() { return tunnel::Default()->StatisticManager(); }

bool LevelByName(const std::string& name, log::LogLevel& out) {
  static const std::pair<const char*, log::LogLevel::E> kLevels[] = {{"debug", log::LogLevel::DEBUG},
                                                                      {"info", log::LogLevel::INFO},
                                                                      {"warning", log::LogLevel::WARNING},
                                                                      {"error", log::LogLevel::ERROR},
                                                                      {"silent", log::LogLevel::SILENT}};
  for (const auto& [n, l] : kLevels)
    if (name == n) {
      out = log::LogLevel(l);
      return true;
    }
  // No match leaves out untouched; names are compared exactly, so "INFO" is not found.
  return false;
}

std::string LocalClock() {
  std::time_t t = std::time(nullptr);
  // localtime_r fills this local struct, where localtime would share one static buffer between
  // streams running at once.
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Moves events from the subscription into a bounded buffer that never
// waits: a slow client loses events rather than holding the log up.
void Forward(log::Subscription sub, std::shared_ptr<queue::Chan<log::Event>> buf) {
  while (auto ev = sub.Receive()) (void)buf->TrySend(*ev);
  // Closing the buffer is what ends the receive loop in getLogs once the subscription is over.
  buf->Close();
}

}  // namespace

Task<void> hello(Ctx& c) { {
    const Json reply = Json{{"hello", "ostrel"}};
    co_await ReplyJSON(c, 200, reply);
  } }

Task<void> version(Ctx& c) { {
    const Json reply = Json{{"ostrel", true}, {"version", std::string(constant::KernelVersion)}};
    co_await ReplyJSON(c, 200, reply);
  } }

Task<void> traffic(Ctx& c) {
  StreamSink sink;
  const bool opened = co_await sink.Open(c);
  if (!opened) co_return;
  for (;;) {
    // The wait comes before the first sample, so a client sees its first figures after about a
    // second.
    const bool here = co_await sink.Wait(std::chrono::seconds(1));
    if (!here) break;
    statistic::Traffic now = Stats().Now(), total = Stats().Total();
    Json j{{"up", now.Up}, {"down", now.Down}, {"upTotal", total.Up}, {"downTotal", total.Down}};
    Error sent = co_await sink.Send(EncodeJSON(j));
    if (sent) break;
  }
  sink.Close();
}

Task<void> memory(Ctx& c) {
  StreamSink sink;
  const bool opened = co_await sink.Open(c);
  if (!opened) co_return;
  bool first = true;
  for (;;) {
    const bool here = co_await sink.Wait(std::chrono::seconds(1));
    if (!here) break;
    // The first message reports 0 whatever the real use is; measured values start with the second.
    std::uint64_t inuse = first ? 0 : Stats().Memory();
    first = false;
    Json j{{"inuse", inuse}, {"oslimit", 0}};
    Error sent = co_await sink.Send(EncodeJSON(j));
    if (sent) break;
  }
  sink.Close();
}

Task<void> getLogs(Ctx& c) {
  std::string levelText = c.req.HasQuery("level") ? c.req.Query("level") : "info";
  if (levelText.empty()) levelText = "info";
  log::LogLevel level;
  // Checked before the sink is opened, while an ordinary error reply can still be sent.
  if (!LevelByName(levelText, level)) {
    co_await ReplyError(c, 400, kBodyInvalid);
    co_return;
  }
  bool structured = c.req.Query("format") == "structured";
  StreamSink sink;
  const bool opened = co_await sink.Open(c);
  if (!opened) co_return;
  // Holds up to 1024 events for a client that reads slowly; beyond that Forward drops new ones.
  auto buf = std::make_shared<queue::Chan<log::Event>>(1024);
  log::Subscription sub = log::Subscribe();
  // Receive blocks, so it gets a thread of its own. The thread is detached and holds its own
  // copies of the subscription and the buffer pointer, so the buffer outlives this handler if need
  // be.
  std::thread(Forward, sub, buf).detach();
  // Ends the wait for the next event when the client leaves.
  sink.OnGone([sub] { log::UnSubscribe(sub); });
  for (;;) {
    std::optional<log::Event> ev = co_await queue::Receiver<log::Event>(buf).AsyncReceive();
    // Reached when the client goes during a quiet spell: OnGone unsubscribes, Forward's loop ends
    // and closes the buffer, and the receive yields nothing.
    if (!ev) break;
    // With "silent" the stream stays open but every event is skipped.
    if (ev->LogLevel < level || level == log::LogLevel::SILENT) continue;
    Json j;
    if (structured) {
      std::string name = ev->Type();
      // The structured format says "warn" where the plain one keeps "warning".
      if (name == "warning") name = "warn";
      j = Json{{"time", LocalClock()}, {"level", name}, {"message", ev->Payload}, {"fields", Json::array()}};
    } else {
      j = Json{{"type", ev->Type()}, {"payload", ev->Payload}};
    }
    Error sent = co_await sink.Send(EncodeJSON(j));
    if (sent) break;
  }
  // A loop left through a failed send still has a live subscription, and ending it here lets the
  // Forward thread finish.
  log::UnSubscribe(sub);
  sink.Close();
}

Task<void> getConnections(Ctx& c) {
  // A plain request gets a single snapshot; only a WebSocket gets the repeated ones.
  if (!IsWebSocket(c)) {
    co_await ReplyJSON(c, 200, Stats().Snapshot().AsJSON());
    co_return;
  }
  StreamSink sink;
  const bool opened = co_await sink.Open(c);
  if (!opened) co_return;
  std::string text = c.req.HasQuery("interval") ? c.req.Query("interval") : "1000";
  long interval = 0;
  try {
    std::size_t used = 0;
    interval = std::stol(text, &used);
    // The whole text must be a number: "10x" uses two of three characters and counts as 0. An
    // interval of 0 or less closes the stream without sending a snapshot.
    if (used != text.size()) interval = 0;
  } catch (const std::exception&) {
    interval = 0;
  }
  if (interval > 0) {
    for (;;) {
      std::string msg;
      try {
        msg = EncodeJSON(Stats().Snapshot().AsJSON());
      } catch (const std::exception&) {
        break;
      }
      // Sends before it waits, so the first snapshot goes out at once and the interval, in
      // milliseconds, lies between messages.
      Error sent = co_await sink.Send(msg);
      if (sent) break;
      const bool here = co_await sink.Wait(std::chrono::milliseconds(interval));
      if (!here) break;
    }
  }
  sink.Close();
}

Task<void> closeAllConnections(Ctx& c) {
  std::vector<statistic::TrackerPtr> all;
  // The trackers are gathered first and closed after Range has returned, so no Close runs in the
  // middle of the walk. The shared pointers keep them alive until then.
  Stats().Range([&](const statistic::TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (const auto& t : all) t->Close();
  co_await ReplyNoContent(c);
}

Task<void> closeConnection(Ctx& c) {
  // An id that is not found gets the same 204, so closing a connection that has already ended is
  // no error.
  if (auto t = Stats().Get(c.Param("id"))) t->Close();
  co_await ReplyNoContent(c);
}

}  // namespace ostrel::hub::route
