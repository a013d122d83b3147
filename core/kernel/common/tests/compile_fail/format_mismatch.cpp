// Must not compile: each line below is a format mistake the compiler has to
// catch. The build of this file is a test that expects failure; which
// mistake is checked is chosen by CASE.
#include "core/kernel/common/errors/format.hpp"

int main() {
#if CASE == 1
  (void)ostrel::Sprintf("%s %s", 1);
#elif CASE == 2
  (void)ostrel::Sprintf("%s", 1, 2);
#elif CASE == 3
  (void)ostrel::Errorf("failed: %w", "not an error");
#elif CASE == 4
  (void)ostrel::Sprintf("%d", "text");
#elif CASE == 5
  (void)ostrel::Sprintf("%y", 1);
#else
  (void)ostrel::Sprintf("%s and %d", "fine", 1);
#endif
}
