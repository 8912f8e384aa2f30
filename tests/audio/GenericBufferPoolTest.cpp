// The output-buffer pools of the three generic components in a chain: a warm
// stream allocates nothing in any mode on any thread, an output the handler
// keeps stays its own, a stop trims the pool, and an output released after
// its component is freed frees itself (run under ASan).
//
// Each component sits between Up (the same kind, sending from a producer
// thread) and Down (the same kind, counting what arrives in stNone).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "CountingNew.h"
#include "GenericKinds.h"
#include "audio/MVGenericFilter.h"
#include "signal/VNGenericFilter.h"
#include "signal/VNGenericReal.h"
#include "vcl/Forms.h"

namespace {

using namespace GenericKinds;

template <class Kind>
class GenericBufferPoolTest : public ::testing::Test {
 protected:
  using TComp = typename Kind::TComp;
  using IBuffer = typename Kind::IBuffer;

  void SetUp() override {
    Up = NewObject<TComp>(nullptr);
    Comp = NewObject<TComp>(nullptr);
    Down = NewObject<TComp>(nullptr);
    Up->OutputPin.Connect(&Comp->InputPin);
    Comp->OutputPin.Connect(&Down->InputPin);
    Down->SetOnProcessData([this](TObject*, TRef<IBuffer> In, TRef<IBuffer>&, bool&) {
      Last.store(Kind::First(In), std::memory_order_relaxed);
      Arrived.fetch_add(1, std::memory_order_release);
    });
  }
  void TearDown() override {
    Application->ProcessMessages();
    Up.reset();
    Comp.reset();
    Down.reset();
    EXPECT_EQ(TVNBufferCounter::TEST_LiveCount(), LiveBefore);
  }

  std::int64_t LiveBefore = TVNBufferCounter::TEST_LiveCount();
  TOwned<TComp> Up, Comp, Down;
  std::atomic<int> Arrived{0};
  std::atomic<int> Last{0};
};

TYPED_TEST_SUITE(GenericBufferPoolTest, TKinds, TKindNames);

struct TModeCase {
  const char* Name;
  TVNSynchronizeType Mode;
};
const TModeCase Modes[] = {
    {"stNone", TVNSynchronizeType::stNone},
    {"stMainThread", TVNSynchronizeType::stMainThread},
    {"stMainThreadFlagged", TVNSynchronizeType::stMainThreadFlagged},
};

// Counted over every thread: the producer (delivering) thread, the main thread
// that runs the queued handler, and whoever lets an output buffer go.
TYPED_TEST(GenericBufferPoolTest, WarmStreamAllocatesNothingInAnyMode) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  auto& C = *this->Comp;
  C.SetOnProcessData([](TObject*, TRef<IBuffer> In, TRef<IBuffer>& Out, bool&) {
    Kind::SetFirst(Out, Kind::First(In) + 1);
  });
  const TRef<IBuffer> In = Kind::Fill(3);
  for (const TModeCase& M : Modes) {
    SCOPED_TRACE(M.Name);
    C.SetSynchronizeType(M.Mode);
    constexpr int Warm = 300, Measured = 3000;
    this->Arrived.store(0);
    std::atomic<bool> Go{false};
    std::thread Producer([&] {
      for (int I = 0; I < Warm + Measured; ++I) {
        if (I == Warm)
          while (!Go.load(std::memory_order_acquire)) std::this_thread::yield();
        this->Up->SendData(In);
        // A few ahead at most: what waits fits the storage the warm-up made.
        while (C.BufferQueue()->Count() > 4) std::this_thread::yield();
      }
    });
    ASSERT_TRUE(PumpUntil([&] { return this->Arrived.load() >= Warm; }));
    const std::int64_t Before = CountingNew::Total();
    Go.store(true, std::memory_order_release);
    const bool Finished = PumpUntil([&] { return this->Arrived.load() >= Warm + Measured; });
    const std::int64_t After = CountingNew::Total();
    Producer.join();
    ASSERT_TRUE(Finished);
    EXPECT_EQ(After - Before, 0);
    EXPECT_EQ(this->Last.load(), 4);
    if (M.Mode != TVNSynchronizeType::stNone) {
      EXPECT_GE(C.BufferPool()->Stats().Hits, std::uint64_t{Measured});
    }
  }
}

// An output the handler keeps is its own: no later buffer is built in it, and
// its contents stay; the ones it lets go are reused. A stop frees what its
// run did not need: after a run that needed one at a time, all but one; after
// an idle run, all.
TYPED_TEST(GenericBufferPoolTest, KeptOutputIsNotReused) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  auto& C = *this->Comp;
  std::vector<TRef<IBuffer>> Kept;
  bool Keep = true;
  C.SetOnProcessData([&](TObject*, TRef<IBuffer> In, TRef<IBuffer>& Out, bool&) {
    if (Keep && Kind::First(In) % 2 == 0) Kept.push_back(Out);
  });
  C.SetSynchronizeType(TVNSynchronizeType::stMainThread);
  constexpr int Count = 20;
  for (int I = 1; I <= Count; ++I) {
    this->Up->SendData(Kind::Fill(I));
    ASSERT_TRUE(PumpUntil([&] { return this->Arrived.load() == I; }));
    EXPECT_EQ(this->Last.load(), I);
  }
  ASSERT_EQ(Kept.size(), std::size_t{Count / 2});
  std::set<IBuffer*> Distinct;
  for (std::size_t K = 0; K < Kept.size(); ++K) {
    Distinct.insert(Kept[K].Get());
    EXPECT_EQ(Kind::First(Kept[K]), static_cast<int>(2 * (K + 1)));
  }
  EXPECT_EQ(Distinct.size(), Kept.size());
  // Each even one reuses the odd one before it; each odd one finds the pool
  // empty, its predecessor kept.
  TVNBufferPoolStats S = C.BufferPool()->Stats();
  EXPECT_EQ(S.Hits, std::uint64_t{Count / 2});
  EXPECT_EQ(S.Misses, std::uint64_t{Count / 2});
  EXPECT_EQ(S.Size, 0u);

  Kept.clear();  // back to the pool, all of them
  EXPECT_EQ(C.BufferPool()->Stats().Size, std::size_t{Count / 2});
  C.Stop();  // this run took every one of them
  EXPECT_EQ(C.BufferPool()->Stats().Size, std::size_t{Count / 2});
  Keep = false;
  for (int I = 1; I <= 5; ++I) {
    this->Up->SendData(Kind::Fill(I));
    ASSERT_TRUE(PumpUntil([&] { return this->Arrived.load() == Count + I; }));
  }
  C.Stop();
  EXPECT_EQ(C.BufferPool()->Stats().Size, 1u);
  C.Stop();
  EXPECT_EQ(C.BufferPool()->Stats().Size, 0u);
}

// A new format (or size) empties the pool at the first take of that shape:
// outputs are never built in a buffer of another shape.
TYPED_TEST(GenericBufferPoolTest, ANewShapeEmptiesThePool) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  auto& C = *this->Comp;
  std::vector<TRef<IBuffer>> Kept;
  int Calls = 0;
  C.SetOnProcessData([&](TObject*, TRef<IBuffer>, TRef<IBuffer>& Out, bool&) {
    if (++Calls <= 3) Kept.push_back(Out);
  });
  C.SetSynchronizeType(TVNSynchronizeType::stMainThread);
  for (int I = 0; I < 3; ++I) this->Up->SendData(Kind::Fill(1));
  ASSERT_TRUE(PumpUntil([&] { return this->Arrived.load() == 3; }));
  Kept.clear();
  ASSERT_EQ(C.BufferPool()->Stats().Size, 3u);
  TRef<IBuffer> Other;
  Other = Kind::Fill(2);
  if constexpr (std::is_same_v<Kind, TAudioKind>)
    Other->SetFormat(MakeWaveFormat(WAVE_FORMAT_PCM, 1, 200, 16));  // same bytes, another rate
  else
    Other->SetSize(Other->Size() * 2);
  this->Up->SendData(Other);
  ASSERT_TRUE(PumpUntil([&] { return this->Arrived.load() == 4; }));
  const TVNBufferPoolStats S = C.BufferPool()->Stats();
  EXPECT_EQ(S.Trimmed, 3u);
  EXPECT_EQ(S.Size, 1u);  // the new shape's one
}

// Run under ASan: the handler keeps an output, the component is freed, and the
// buffer, released afterwards, frees itself without touching the freed pool.
TYPED_TEST(GenericBufferPoolTest, OutputReleasedAfterTheComponentIsFreed) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  TRef<IBuffer> Kept;
  this->Comp->SetOnProcessData([&](TObject*, TRef<IBuffer>, TRef<IBuffer>& Out, bool&) { Kept = Out; });
  this->Comp->SetSynchronizeType(TVNSynchronizeType::stMainThread);
  for (int I = 1; I <= 3; ++I) {
    this->Up->SendData(Kind::Fill(I));
    ASSERT_TRUE(PumpUntil([&] { return this->Arrived.load() == I; }));
  }
  this->Comp.reset();
  ASSERT_TRUE(Kept);
  EXPECT_EQ(Kind::First(Kept), 3);
  Kept = nullptr;
}

}  // namespace
