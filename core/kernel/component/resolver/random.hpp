// The uniform choices of the resolver front.
#pragma once

#include <cstddef>

namespace ostrel::resolver::detail {

// A uniform index below n (n > 0).
std::size_t RandIndex(std::size_t n);

}  // namespace ostrel::resolver::detail
