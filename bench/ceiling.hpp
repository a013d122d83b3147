// A proxy's figure against a rival's, printed beside the ceiling: the same
// ratio for bare sockets straight to the origin, measured in the same run.
// No proxy moves bytes or opens connections faster than bare sockets do, so
// a ratio past its ceiling is a fault of the benchmark (it measured
// something else) and is printed as an error, never as a figure.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace benchceiling {

// Connections and bytes per second are better higher; times to first byte
// lower, and there the bare figure is a floor.
enum class Better { Higher, Lower };

struct Line {
  std::string text;
  bool fault = false;
};

template <typename... Figures>
std::string Format(const char* fmt, const std::string& what, Figures... figures) {
  char buf[320];
  std::snprintf(buf, sizeof buf, fmt, what.c_str(), figures...);
  return buf;
}

// mine / rival beside bare / rival. A figure of 0 was not measured. `bare`
// is the best the machine did without the proxy; boundName says how it was
// measured when that is more than bare sockets.
inline Line Compare(const std::string& what, double mine, double rival, double bare, Better better,
                    const std::string& goal, const std::string& boundName = "bare sockets") {
  if (mine <= 0 || rival <= 0 || bare <= 0) return {what + ": not measured in this run", false};
  const double ratio = mine / rival, ceiling = bare / rival;
  const bool past = better == Better::Higher ? mine > bare : mine < bare;
  if (past)
    return {Format("error: %s: %.2f / %.2f is past its ceiling %.2f (%s %.2f in the same run): the "
                   "benchmark measured something else; no figure",
                   what, mine, rival, ceiling, boundName.c_str(), bare),
            true};
  return {Format("%-44s %10.2f / %10.2f = %6.2f   ceiling %6.2f (%s %.2f)", what, mine, rival, ratio, ceiling,
                 boundName == "bare sockets" ? "bare" : boundName.c_str(), bare) +
              "   (goal " + goal + ")",
          false};
}

// The machine's 1-minute load average, for a counter beside a figure.
inline double LoadOne() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

// The machine's load average (1, 5 and 15 minutes), to quote with every figure.
inline std::string Load() {
  std::ifstream f("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  f >> one >> five >> fifteen;
  char buf[96];
  std::snprintf(buf, sizeof buf, "load average %.2f, %.2f, %.2f", one, five, fifteen);
  return buf;
}

// Prints the lines and counts the faults, for the exit code.
class Printer {
 public:
  void Print(const Line& l) {
    std::printf("%s\n", l.text.c_str());
    if (l.fault) ++faults_;
  }
  int Faults() const { return faults_; }

 private:
  int faults_ = 0;
};

}  // namespace benchceiling
