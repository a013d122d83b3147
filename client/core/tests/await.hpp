// The tests above the core await through the one helper of the common layer.
#pragma once

#include "client/common/tests/await.hpp"

namespace talvane::core::test {
using talvane::test::Await;
using talvane::test::kAwaitBound;
}  // namespace talvane::core::test
