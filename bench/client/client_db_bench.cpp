// Bulk write of 10,000 profile rows through the client database, until the
// live profile list has re-read them, against the sqlite3 tool importing the
// same rows into the same schema in one transaction. Both are measured in
// each iteration; the counters give each time and their ratio.
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "client/database/daos.hpp"
#include "testsupport/tempdir.hpp"

namespace {

using namespace talvane;
using Clock = std::chrono::steady_clock;

std::vector<Profile> MakeProfiles(int n) {
  std::vector<Profile> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Profile p;
    p.id = (int64_t{1} << 60) + i;
    p.label = "profile " + std::to_string(i);
    p.url = "http://127.0.0.1:8080/sub/" + std::to_string(i);
    // The LL suffix matters: for row 9,999 the product is 9,999,000,000, too large for a 32-bit
    // int.
    p.lastUpdateDate = Instant{1700000000000000 + i * 1000000LL, false};
    p.autoUpdateDuration = std::chrono::hours(24);
    p.subscriptionInfo = SubscriptionInfo{i, 2 * i, 1LL << 40, 1800000000};
    p.selectedMap = {{"GLOBAL", "node " + std::to_string(i % 50)}, {"Auto", "fastest"}};
    p.unfoldSet = {"GLOBAL"};
    out.push_back(std::move(p));
  }
  return out;
}

// Turns a value into an SQL literal. Text goes in single quotes with each inner quote doubled, so
// O'Neil becomes 'O''Neil' and cannot end the literal early.
std::string Quote(const db::SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  std::string s = "'";
  for (char c : std::get<std::string>(v)) s += c == '\'' ? std::string("''") : std::string(1, c);
  return s + "'";
}

// The same rows as the client writes them, as one SQL script.
std::string ImportScript(const std::vector<Profile>& profiles) {
  std::string sql;
  for (const auto* t : db::AllTables()) sql += t->CreateSql() + "\n";
  sql += "BEGIN;\n";
  for (size_t i = 0; i < profiles.size(); ++i) {
    const db::Companion c = db::ToCompanion(profiles[i], static_cast<int64_t>(i));
    std::string cols, vals;
    for (const auto& [name, value] : c.slots()) {
      // The first name gets no comma: slots a and b give "a", "b". Names and values grow in the
      // same pass, so their positions match.
      cols += (cols.empty() ? "\"" : ", \"") + name + "\"";
      vals += (vals.empty() ? "" : ", ") + Quote(value);
    }
    sql += "INSERT INTO profiles (" + cols + ") VALUES (" + vals + ");\n";
  }
  return sql + "COMMIT;\n";
}

void BM_BulkWriteAndLiveRefresh(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto profiles = MakeProfiles(n);
  testsupport::TempDir dir("talvane-dbbench");
  const std::string script = dir.Write("import.sql", ImportScript(profiles));
  double clientTotal = 0, toolTotal = 0;
  int round = 0;
  for (auto _ : state) {
    // New files each round, so neither side meets rows left by the round before.
    const std::string file = dir.Join("client" + std::to_string(round) + ".sqlite");
    const std::string toolFile = dir.Join("tool" + std::to_string(round) + ".sqlite");
    ++round;
    // Declared outside the block so that the time outlives it. The block's end destroys the watch
    // and the database before the tool is timed.
    double client = 0;
    {
      db::Database database(file);
      db::ProfilesDao dao(database);
      size_t lastSeen = 0;
      // Tells an empty first list from no list yet, which lastSeen cannot do, as it is 0 in both
      // cases.
      int deliveries = 0;
      QObject owner;
      auto live = database.Watch<std::vector<Profile>>(dao.All(), &owner, [&](const std::vector<Profile>& v) {
        lastSeen = v.size();
        ++deliveries;
      });
      while (deliveries == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      // Starts after the first delivery, so opening the database and the first read are not timed.
      const auto start = Clock::now();
      // Returns a future. The time runs until the live list holds as many rows as were written,
      // and the loop must process events for the list to be delivered.
      auto written = dao.SetAll(profiles);
      while (lastSeen != profiles.size()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      client = std::chrono::duration<double>(Clock::now() - start).count();
      // The write must be over before dao and database go out of scope; the wait comes after the
      // clock is read, so it adds nothing to the time.
      written.waitForFinished();
    }
    const auto toolStart = Clock::now();
    // The shell is needed for the redirection. The tool's time therefore covers starting both
    // processes and creating the tables as well as the inserts.
    const std::string cmd = "sqlite3 -batch '" + toolFile + "' < '" + script + "'";
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    const double tool = std::chrono::duration<double>(Clock::now() - toolStart).count();
    // With UseManualTime this is the time the library reports, so the tool's run shows up in the
    // counters alone.
    state.SetIterationTime(client);
    clientTotal += client;
    toolTotal += tool;
  }
  state.counters["client_ms"] = benchmark::Counter(clientTotal * 1000 / round);
  state.counters["sqlite3_ms"] = benchmark::Counter(toolTotal * 1000 / round);
  // A ratio of totals: 0.6 s for the client against 0.4 s for the tool gives 1.5, and above 1 the
  // client is slower.
  state.counters["client_per_sqlite3"] = benchmark::Counter(toolTotal > 0 ? clientTotal / toolTotal : 0);
}
BENCHMARK(BM_BulkWriteAndLiveRefresh)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Must exist before the benchmarks run, since they deliver the live list through its event
  // processing.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
