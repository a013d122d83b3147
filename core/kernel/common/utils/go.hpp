// Starts a plain function as a task of its own on the kernel's io_context.
// An exception it throws is reported as a fault and never ends the process.
#pragma once

#include <functional>
#include <string_view>

namespace ostrel::utils {

// name must outlive the task (a string literal).
void Go(std::function<void()> fn, std::string_view name);

}  // namespace ostrel::utils
