// The fuzz entry points of a plain (g++) fuzz program: each entry's
// LLVMFuzzerTestOneInput is compiled under a name of its own, and the build
// writes this table next to them for the driver to pick one by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace testsupport {

struct FuzzEntry {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

// Defined by the generated sources of the program (talvane_fuzz).
std::span<const FuzzEntry> FuzzEntries();

}  // namespace testsupport
