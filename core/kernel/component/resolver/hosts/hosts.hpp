// The operating system's hosts file: a parsed copy, re-read only when the
// file may have changed (checked at most every 5 seconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernel/common/runtime/clock.hpp"

namespace ostrel::hosts {

// The addresses the hosts file lists for name, in file order and canonical
// text, and the name's canonical name; both empty when it lists none.
std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view name);

// The file read; "/etc/hosts" unless changed (tests point it elsewhere).
std::string HostsPath();
void SetHostsPath(std::string path);
// As if the cache age had passed: the next lookup compares the file's
// status. Tests use it instead of waiting 5 seconds.
void AgeCacheForTest();

// Non-zero while every LookupStaticHost at `now` answers from the map as it
// is, the same value as long as that map stays: a caller may keep what it
// read while a later stamp is equal and non-zero. Zero when a lookup might
// read the file.
std::uint64_t StaticHostsStamp(TimePoint now);

}  // namespace ostrel::hosts
