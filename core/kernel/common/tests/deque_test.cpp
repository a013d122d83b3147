/*
 * Checks a ring-buffer deque from the outside and, through DequePeer, in its slots: when it grows
 * and shrinks, how it behaves once the items wrap around the end, and what it does on misuse.
 * Tests that hold shared pointers also check that removed items are released, not just skipped.
 */
#include "core/kernel/common/deque/deque.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace ostrel::deque {

// Reads the ring's slots and indices.
struct DequePeer {
  template <class T>
  static const std::vector<T>& Buf(const Deque<T>& d) { return d.buf_; }
  template <class T>
  static std::int64_t Head(const Deque<T>& d) { return d.head_; }
  template <class T>
  static std::int64_t Tail(const Deque<T>& d) { return d.tail_; }
};

namespace {

// Empties the deque from the front, so a test can check capacity afterwards as well as order.
std::vector<int> Drain(Deque<int>& d) {
  std::vector<int> out;
  while (d.Len() > 0) out.push_back(d.PopFront());
  return out;
}

TEST(Deque, GrowsFromEightAndKeepsOrder) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8);
  for (int i = 1; i < 8; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 8);
  // The ninth item does not fit in 8 slots, so the ring doubles to 16 with the items in slots 0 to
  // 8.
  d.PushBack(8);
  EXPECT_EQ(d.Cap(), 16);
  EXPECT_EQ(DequePeer::Head(d), 0);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(DequePeer::Buf(d)[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(Drain(d), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Deque, ShrinksAtAQuarterButNeverBelowEight) {
  Deque<int> d;
  for (int i = 0; i < 9; ++i) d.PushBack(i);  // capacity 16
  for (int i = 0; i < 3; ++i) d.PopFront();   // 6 left
  // The ring halves when four times the length equals the capacity: 6 x 4 = 24 and 5 x 4 = 20 are
  // still above 16.
  EXPECT_EQ(d.Cap(), 16);
  d.PopBack();  // 5 left
  EXPECT_EQ(d.Cap(), 16);
  d.PopBack();  // 4 x 4 = 16
  EXPECT_EQ(d.Cap(), 8);
  EXPECT_EQ(Drain(d), (std::vector<int>{3, 4, 5, 6}));
  EXPECT_EQ(d.Cap(), 8);
}

TEST(Deque, WrappedRingPopsSwapsAndClears) {
  Deque<std::shared_ptr<int>> d;
  for (int i = 0; i < 8; ++i) d.PushBack(std::make_shared<int>(i));
  for (int i = 0; i < 5; ++i) d.PopFront();
  for (int i = 8; i < 13; ++i) d.PushBack(std::make_shared<int>(i));  // wraps: 3..12 in 8 slots
  // 8 items fill the ring; tail wrapped behind head.
  ASSERT_EQ(d.Cap(), 8);
  ASSERT_EQ(d.Len(), 8);
  // Equality is allowed: in a full ring the next free slot is the head itself.
  EXPECT_LT(DequePeer::Tail(d), DequePeer::Head(d) + 1);
  d.Swap(0, d.Len() - 1);
  // The ring holds 5 to 12, so swapping the ends puts 12 in front and 5 at the back.
  EXPECT_EQ(*d.Front(), 12);
  EXPECT_EQ(*d.Back(), 5);
  d.Swap(0, d.Len() - 1);
  EXPECT_EQ(*d.PopFront(), 5);
  EXPECT_EQ(*d.PopBack(), 12);
  d.PushBack(std::make_shared<int>(13));
  d.PushBack(std::make_shared<int>(14));  // full and wrapped again

  // The deque is the only owner, so the pointer expires only if Clear really resets the slot.
  std::weak_ptr<int> watch = d.Front();
  d.Clear();
  EXPECT_TRUE(watch.expired()) << "Clear empties every slot";
  for (const auto& slot : DequePeer::Buf(d)) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(d.Cap(), 8);
  EXPECT_EQ(d.Len(), 0);
  d.PushBack(std::make_shared<int>(99));
  // After Clear the ring starts again at slot 0, not where the old head was.
  EXPECT_EQ(*DequePeer::Buf(d)[0], 99);
}

TEST(Deque, PoppedItemsAreNotHeldAndMisuseRaises) {
  Deque<std::shared_ptr<int>> d;
  auto p = std::make_shared<int>(1);
  d.PushBack(p);
  d.PopFront();
  // Only p is left as owner: the pop emptied its slot too.
  EXPECT_EQ(p.use_count(), 1);

  Deque<int> e;
  struct Case {
    std::function<void()> op;
    const char* text;
  };
  for (const Case& c : {Case{[&] { e.PopFront(); }, "deque: PopFront() called on empty queue"},
                        Case{[&] { e.PopBack(); }, "deque: PopBack() called on empty queue"}}) {
    try {
      c.op();
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const std::out_of_range& ex) {
      EXPECT_STREQ(ex.what(), c.text);
    }
  }
  e.PushBack(1);
  e.PushBack(2);
  try {
    // Index 2 equals the length, the first value out of range.
    e.Swap(0, 2);
    ADD_FAILURE();
  } catch (const std::out_of_range& ex) {
    EXPECT_STREQ(ex.what(), "deque: index out of range 2 with length 2");
  }
  EXPECT_THROW(e.Swap(-1, 0), std::out_of_range);
}

}  // namespace
}  // namespace ostrel::deque
