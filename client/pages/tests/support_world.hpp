// The support and order pages' models over the fake panel, signed in, in
// either dialect, with the poll timers on a fake clock.
#pragma once

#include "client/views/tests/fakes.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views::testing {

struct SupportWorld : ServicesWorld {
  explicit SupportWorld(bool ppanel, bool signIn = true) : ServicesWorld(ppanel) {
    ok = world.fake.ok() && (signIn ? world.SignIn() : core::test::Await(world.config->CheckAvailability(false)));
  }
  // The request log's entries for one path.
  std::vector<Json> Requests(const std::string& path) {
    std::vector<Json> out;
    for (const auto& e : world.fake.Log())
      if (e["path"] == path) out.push_back(e);
    return out;
  }
};

}  // namespace talvane::views::testing
