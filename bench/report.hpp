// What the Google Benchmark programs share around their runs: the start, the
// medians of alternating rounds, the times each benchmark took, and the
// lines of comparison printed after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace benchreport {

// The middle of the rounds (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Figures kept by name over the rounds; a name's figure is their median.
class Figures {
 public:
  void Put(const std::string& key, double v) { rounds_[key].push_back(v); }
  double Get(const std::string& key) const {
    auto it = rounds_.find(key);
    return it == rounds_.end() ? 0 : Median(it->second);
  }

 private:
  std::map<std::string, std::vector<double>> rounds_;
};

// Google Benchmark's start; false when a flag was not understood.
inline bool Start(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

// The same with the repetitions of all benchmarks interleaved at random, so
// that a busy machine slows the compared ones alike; later flags still win.
inline bool StartInterleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  return Start(count, args.data());
}

// The console table, keeping each benchmark's real and CPU time per
// operation by its name: the median of its repetitions where it has them,
// else its one run. Failed runs are not kept.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred;
      if (!median && !single) continue;
      realPerOp[r.run_name.function_name] = r.GetAdjustedRealTime();
      cpuPerOp[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // How many times faster fast ran than baseline in real time; none when
  // either did not run.
  std::optional<double> Faster(const std::string& fast, const std::string& baseline) const {
    auto f = realPerOp.find(fast);
    auto b = realPerOp.find(baseline);
    if (f == realPerOp.end() || b == realPerOp.end()) return std::nullopt;
    return b->second / f->second;
  }

  std::map<std::string, double> realPerOp;
  std::map<std::string, double> cpuPerOp;
};

// Prints how many times faster the first of each pair ran than the second,
// the names padded to width; whether every pair that ran is at least
// required times faster.
inline bool PrintSpeedUps(const RecordingReporter& reporter,
                          const std::vector<std::pair<const char*, const char*>>& pairs, double required, int width) {
  bool ok = true;
  for (const auto& [fast, baseline] : pairs) {
    const std::optional<double> r = reporter.Faster(fast, baseline);
    if (!r) continue;
    std::printf("%-*s %8.1fx faster than %s\n", width, fast, *r, baseline);
    if (*r < required) ok = false;
  }
  if (!ok) std::printf("below the required %.0fx\n", required);
  return ok;
}

// Lines printed after the table, once every benchmark has run.
inline std::vector<std::string>& Summary() {
  static std::vector<std::string> lines;
  return lines;
}

// Runs the registered benchmarks, then prints the summary lines.
inline int RunAndSummarise(int argc, char** argv) {
  if (!Start(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& l : Summary()) std::printf("%s\n", l.c_str());
  return 0;
}

}  // namespace benchreport
