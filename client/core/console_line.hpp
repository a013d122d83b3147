// The core's console lines (time=... level=... msg=...), which it writes
// while no log stream carries its records: read back as the records they
// say, so that they show as the streamed ones do.
#pragma once

#include <optional>
#include <string_view>

#include "client/models/runtime.hpp"

namespace talvane::core {

// The record a console line says; none for another line (a crash's trace,
// a line of another program).
std::optional<Log> ReadConsoleLine(std::string_view line);

}  // namespace talvane::core
