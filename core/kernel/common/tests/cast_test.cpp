#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/kernel/common/utils/cast.hpp"

namespace ostrel::utils {
namespace {

struct Base {
  virtual ~Base() = default;
};
struct Cap {
  virtual ~Cap() = default;
  int tag = 0;
};

// Enough distinct dynamic types to share the memo's slots; every other one
// has the capability, some behind a second base so it sits at an offset.
struct Pad {
  virtual ~Pad() = default;
  long pad[3] = {};
};
template <int N>
struct Plain : Base {};
template <int N>
struct WithCap : Pad, Base, Cap {};

template <int... N>
std::vector<std::unique_ptr<Base>> Zoo(std::integer_sequence<int, N...>) {
  std::vector<std::unique_ptr<Base>> v;
  (v.push_back(std::make_unique<Plain<N>>()), ...);
  (v.push_back(std::make_unique<WithCap<N>>()), ...);
  return v;
}

// Each cast, twice (the second read from the memo), against dynamic_cast.
void ExpectSameAsDynamicCast(const std::vector<std::unique_ptr<Base>>& zoo) {
  for (int round = 0; round < 2; ++round) {
    for (const auto& o : zoo) {
      EXPECT_EQ(CachedCast<Cap>(o.get()), dynamic_cast<Cap*>(o.get())) << typeid(*o).name() << " round " << round;
      EXPECT_EQ(CachedCast<Base>(o.get()), o.get());
    }
  }
}

TEST(CachedCast, GivesWhatDynamicCastGivesForManyTypes) {
  auto zoo = Zoo(std::make_integer_sequence<int, 40>{});
  ExpectSameAsDynamicCast(zoo);
  EXPECT_EQ(CachedCast<Cap>(static_cast<Base*>(nullptr)), nullptr);
  // A second object of a type seen before gets its own address back.
  WithCap<3> other;
  other.tag = 7;
  Cap* c = CachedCast<Cap>(static_cast<Base*>(&other));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tag, 7);
  // Another thread has its own memo and the same answers.
  std::thread([&] { ExpectSameAsDynamicCast(zoo); }).join();
}

// A connection's four layers (tracker, outbound, socket; buffered inbound)
// whose keys all land in one set, as an unlucky link or load address may
// put them: once each has been cast, none needs a full cast again.
TEST(CachedCast, KeepsFourTypesThatShareOneSet) {
  constexpr std::size_t kLayers = 4;
  auto zoo = Zoo(std::make_integer_sequence<int, 40>{});
  std::map<std::size_t, std::vector<Base*>> bySet;
  for (const auto& o : zoo) {
    const auto top = reinterpret_cast<const char*>(dynamic_cast<const void*>(o.get())) -
                     reinterpret_cast<const char*>(o.get());
    bySet[castdetail::SetOf(&typeid(*o), top)].push_back(o.get());
  }
  auto shared = std::find_if(bySet.begin(), bySet.end(), [](const auto& s) { return s.second.size() >= kLayers; });
  ASSERT_NE(shared, bySet.end()) << "80 types left no set with four";
  const std::vector<Base*> layers(shared->second.begin(), shared->second.begin() + kLayers);
  for (Base* o : layers) (void)CachedCast<Cap>(o);
  const std::size_t before = castdetail::fullCasts;
  for (int round = 0; round < 3; ++round)
    for (Base* o : layers) EXPECT_EQ(CachedCast<Cap>(o), dynamic_cast<Cap*>(o));
  EXPECT_EQ(castdetail::fullCasts, before);
}

// One type holding the source base twice: the subobject the pointer names
// decides the result, and the memo keeps the two apart.
struct Leaf : Base {
  int side = 0;
};
struct X : Leaf {};
struct Y : Leaf {};
struct Twice : X, Y {};

TEST(CachedCast, TellsApartTwoSubobjectsOfOneBase) {
  Twice t;
  static_cast<X&>(t).side = 1;
  static_cast<Y&>(t).side = 2;
  Base* viaX = static_cast<Leaf*>(static_cast<X*>(&t));
  Base* viaY = static_cast<Leaf*>(static_cast<Y*>(&t));
  for (int round = 0; round < 2; ++round) {
    ASSERT_NE(CachedCast<Leaf>(viaX), nullptr);
    ASSERT_NE(CachedCast<Leaf>(viaY), nullptr);
    EXPECT_EQ(CachedCast<Leaf>(viaX)->side, 1);
    EXPECT_EQ(CachedCast<Leaf>(viaY)->side, 2);
    // Twice has no Cap at all.
    EXPECT_EQ(CachedCast<Cap>(viaX), nullptr);
  }
}

}  // namespace
}  // namespace ostrel::utils
