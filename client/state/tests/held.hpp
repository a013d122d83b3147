// A notifier that starts from T's default value, for providers in tests.
#pragma once

#include "client/state/container.hpp"

namespace talvane::state {

template <class T>
struct Held : StateNotifier<T> {
  Held() : StateNotifier<T>(T{}) {}
};

}  // namespace talvane::state
