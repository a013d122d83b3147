// The benches' ratios beside their bare-socket ceiling: within it a figure,
// past it an error that names both and prints no ratio as a figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bench/ceiling.hpp"

namespace {

using benchceiling::Better;
using benchceiling::Compare;

TEST(BenchCeiling, ARatioPastBareSocketsIsAnErrorNotAFigure) {
  struct Case {
    const char* name;
    double mine, rival, bare;
    Better better;
    bool fault;
    const char* shows;  // a piece of the printed line
  };
  const Case cases[] = {
      {"below the ceiling", 12000, 10000, 24000, Better::Higher, false, "=   1.20   ceiling   2.40"},
      {"at the ceiling", 24000, 10000, 24000, Better::Higher, false, "=   2.40   ceiling   2.40"},
      // The reported 6.07x against a 4.8x ceiling.
      {"past the ceiling", 60700, 10000, 48000, Better::Higher, true, "past its ceiling 4.80"},
      {"time to first byte above the floor", 0.12, 0.10, 0.05, Better::Lower, false, "=   1.20   ceiling   0.50"},
      {"time to first byte below bare sockets'", 0.04, 0.10, 0.05, Better::Lower, true, "past its ceiling 0.50"},
      {"a figure not measured", 0, 10000, 24000, Better::Higher, false, "not measured"},
      {"no ceiling measured", 12000, 10000, 0, Better::Higher, false, "not measured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const benchceiling::Line l = Compare("conn/s, core / microsocks", c.mine, c.rival, c.bare, c.better, ">= 1.2");
    EXPECT_EQ(l.fault, c.fault);
    EXPECT_NE(l.text.find(c.shows), std::string::npos) << l.text;
    EXPECT_EQ(l.text.rfind("error:", 0) == 0, c.fault) << l.text;
    if (c.fault) {
      // The ratio itself is never printed as a result.
      EXPECT_EQ(l.text.find(" = "), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find("goal"), std::string::npos) << l.text;
    }
  }
}

// A ceiling measured as the best of bare sockets and least relays is named
// as such, in the figure and in the error alike.
TEST(BenchCeiling, ACeilingIsNamedByWhatMeasuredIt) {
  const benchceiling::Line within =
      Compare("download", 2800, 2800, 3300, Better::Higher, "-", "best of bare and least relays");
  EXPECT_FALSE(within.fault);
  EXPECT_NE(within.text.find("ceiling   1.18 (best of bare and least relays 3300.00)"), std::string::npos)
      << within.text;
  const benchceiling::Line past =
      Compare("download", 3400, 2800, 3300, Better::Higher, "-", "best of bare and least relays");
  EXPECT_TRUE(past.fault);
  EXPECT_NE(past.text.find("(best of bare and least relays 3300.00 in the same run)"), std::string::npos)
      << past.text;
  EXPECT_NE(Compare("b", 1, 1, 2, Better::Higher, "-").text.find("(bare 2.00)"), std::string::npos);
}

TEST(BenchCeiling, ThePrinterCountsTheFaults) {
  benchceiling::Printer p;
  p.Print(Compare("a", 1, 1, 2, Better::Higher, "-"));
  EXPECT_EQ(p.Faults(), 0);
  p.Print(Compare("b", 3, 1, 2, Better::Higher, "-"));
  p.Print(Compare("c", 1, 1, 2, Better::Lower, "-"));
  EXPECT_EQ(p.Faults(), 2);
}

TEST(BenchCeiling, TheLoadIsReadFromTheSystem) {
  const std::string load = benchceiling::Load();
  EXPECT_EQ(load.rfind("load average ", 0), 0u) << load;
  EXPECT_EQ(std::count(load.begin(), load.end(), ','), 2) << load;
}

}  // namespace
