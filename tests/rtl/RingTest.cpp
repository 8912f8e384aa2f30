// The platform's first-in first-out ring: order across wrap-around and
// growth, every item destroyed exactly once, and the moves between rings
// that the queues use (a whole ring trades storage, part of one moves item
// by item).
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "rtl/internal/Ring.h"

namespace {

using System::Detail::TRing;

// An item that counts the live objects and marks a destroyed one, so that a
// double destruction or a read of a destroyed slot shows without a sanitizer.
struct TItem {
  static inline int Live = 0;
  int Value;
  bool Alive = true;
  explicit TItem(int V) : Value(V) { ++Live; }
  TItem(TItem&& Other) noexcept : Value(Other.Value) {
    EXPECT_TRUE(Other.Alive) << "moved from a destroyed slot";
    ++Live;
  }
  ~TItem() {
    EXPECT_TRUE(Alive) << "destroyed twice";
    Alive = false;
    --Live;
  }
};

// Random pushes and pops (more pushes than pops, so the ring wraps and grows
// many times) agree with a deque at every step.
TEST(RingTest, AgreesWithADequeAcrossWrapAndGrowth) {
  {
    TRing<TItem> Ring;
    std::deque<int> Model;
    std::mt19937 Random(7);
    for (int I = 0; I < 5000; ++I) {
      if (Model.empty() || Random() % 3 != 0) {
        Ring.EmplaceBack(I);
        Model.push_back(I);
      } else {
        ASSERT_EQ(Ring.Front().Value, Model.front()) << "at step " << I;
        Ring.PopFront();
        Model.pop_front();
      }
      ASSERT_EQ(Ring.Size(), Model.size());
      if (!Model.empty()) {
        ASSERT_EQ(Ring.Back().Value, Model.back()) << "at step " << I;
      }
    }
    Ring.PopBack();
    Model.pop_back();
    for (; !Model.empty(); Model.pop_front(), Ring.PopFront())
      ASSERT_EQ(Ring.Front().Value, Model.front());
    EXPECT_TRUE(Ring.Empty());
    for (int I = 0; I < 40; ++I) Ring.EmplaceBack(I);
  }
  EXPECT_EQ(TItem::Live, 0) << "the destructor left items alive";
}

std::deque<int> Contents(TRing<TItem>& Ring) {
  std::deque<int> Out;
  TRing<TItem> Back;
  for (; !Ring.Empty(); Ring.PopFront()) {
    Out.push_back(Ring.Front().Value);
    Back.EmplaceBack(std::move(Ring.Front()));
  }
  Ring.Swap(Back);
  return Out;
}

// TakeFront: all of a ring into an empty one trades storage (the items do not
// move), part of one or into a non-empty ring moves items in order.
TEST(RingTest, TakeFrontMovesTheFirstItemsInOrder) {
  {
    TRing<TItem> From(16), To(16);
    for (int I = 0; I < 5; ++I) From.EmplaceBack(I);
    const TItem* First = &From.Front();
    To.TakeFront(From, 99);
    EXPECT_EQ(&To.Front(), First) << "a whole ring into an empty one should only trade storage";
    EXPECT_TRUE(From.Empty());
    EXPECT_EQ(Contents(To), (std::deque<int>{0, 1, 2, 3, 4}));

    for (int I = 10; I < 14; ++I) From.EmplaceBack(I);
    To.TakeFront(From, 2);
    EXPECT_EQ(Contents(To), (std::deque<int>{0, 1, 2, 3, 4, 10, 11}));
    EXPECT_EQ(Contents(From), (std::deque<int>{12, 13}));
    To.Clear();
    EXPECT_TRUE(To.Empty());
    EXPECT_EQ(TItem::Live, 2);
  }
  EXPECT_EQ(TItem::Live, 0);
}

}  // namespace
