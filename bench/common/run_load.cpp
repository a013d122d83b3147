// Every benchmark program prints the machine's load average when it starts
// and when it ends: a figure counts only with the load it was measured
// under.
#include <cstdio>

#include "bench/ceiling.hpp"

namespace {

struct RunLoad {
  RunLoad() {
    std::printf("%s at the start\n", benchceiling::Load().c_str());
    std::fflush(stdout);
  }
  ~RunLoad() { std::printf("%s at the end\n", benchceiling::Load().c_str()); }
};

const RunLoad runLoad;

}  // namespace
