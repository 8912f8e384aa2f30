// The per-component output-buffer pool on its own: what it reuses and what it
// must not, its bound, its idle shrink, its shape key, its counts, buffers
// that outlive it, and returns from several threads while one thread takes.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "kavrin/KVTrace.h"
#include "vantor/VNBufferPool.h"
#include "vantor/VNBuffers.h"

namespace {

TRef<IVNRealBuffer> Source(std::size_t Count, double Value = 1.0) {
  return MakeRef<TVNRealBuffer>(std::vector<double>(Count, Value));
}

TRef<IVNRealBuffer> Take(TVNBufferPool& Pool, const TRef<IVNRealBuffer>& From) {
  return Pool.Take<TVNRealBuffer>(From);
}

// Takes Count buffers at once (all misses on an empty pool), then lets them all go.
void Burst(TVNBufferPool& Pool, const TRef<IVNRealBuffer>& From, int Count) {
  std::vector<TRef<IVNRealBuffer>> Held;
  for (int I = 0; I < Count; ++I) Held.push_back(Take(Pool, From));
}

class BufferPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Pool.reset();
    In = nullptr;
    EXPECT_EQ(TVNBufferCounter::TEST_LiveCount(), LiveBefore);
  }
  std::int64_t LiveBefore = TVNBufferCounter::TEST_LiveCount();
  TVNBufferPool::TOwner Pool = TVNBufferPool::Create();
  TRef<IVNRealBuffer> In = Source(64);
};

// A buffer comes back only at its last release; one still held is never
// handed out again, and what it holds stays.
TEST_F(BufferPoolTest, ReusesOnlyBuffersNobodyHolds) {
  TRef<IVNRealBuffer> Kept = Take(*Pool, In);
  Kept->Samples()[0] = 42;
  IVNRealBuffer* const KeptAt = Kept.Get();
  TRef<IVNRealBuffer> Extra = Kept;  // a second holder, as a sink that keeps it
  Kept = nullptr;
  EXPECT_EQ(Pool->Stats().Size, 0u);

  TRef<IVNRealBuffer> Other = Take(*Pool, Source(64, 7.0));
  EXPECT_NE(Other.Get(), KeptAt);
  EXPECT_EQ(Extra->Samples()[0], 42);
  EXPECT_EQ(Other->Samples()[63], 7.0);

  Extra = nullptr;  // the last reference: back to the pool
  EXPECT_EQ(Pool->Stats().Size, 1u);
  const TRef<IVNRealBuffer> Again = Take(*Pool, Source(64, 3.0));
  EXPECT_EQ(Again.Get(), KeptAt);
  EXPECT_EQ(Again->Samples()[0], 3.0);  // a full copy of the new source

  const TVNBufferPoolStats S = Pool->Stats();
  EXPECT_EQ(S.Hits, 1u);
  EXPECT_EQ(S.Misses, 2u);
  EXPECT_EQ(S.Size, 0u);
  EXPECT_EQ(S.HighWater, 1u);
  EXPECT_EQ(S.Bound, VNBufferPoolDefaultBound);
}

TEST_F(BufferPoolTest, KeepsNoMoreThanItsBound) {
  Pool->SetBound(3);
  Burst(*Pool, In, 5);
  TVNBufferPoolStats S = Pool->Stats();
  EXPECT_EQ(S.Size, 3u);
  EXPECT_EQ(S.HighWater, 3u);
  EXPECT_EQ(S.Dropped, 2u);

  Pool->SetBound(1);  // a tighter bound frees what lies above it at once
  S = Pool->Stats();
  EXPECT_EQ(S.Size, 1u);
  EXPECT_EQ(S.Trimmed, 2u);

  Pool->SetBound(0);  // none kept: every buffer is freed at its release
  Take(*Pool, In);
  EXPECT_EQ(Pool->Stats().Size, 0u);
}

// Trim frees what no take needed since the last Trim: a burst fills the pool,
// a steady stream needs one, so the first trim keeps one and the next (with
// no takes between) frees that one too.
TEST_F(BufferPoolTest, TrimFreesWhatNoTakeNeeded) {
  Burst(*Pool, In, 5);
  Pool->Trim();  // the burst's takes all found the pool empty: nothing was idle
  EXPECT_EQ(Pool->Stats().Size, 5u);
  for (int I = 0; I < 10; ++I) Take(*Pool, In);
  EXPECT_EQ(Pool->Stats().Size, 5u);
  Pool->Trim();
  EXPECT_EQ(Pool->Stats().Size, 1u);
  EXPECT_EQ(Pool->Stats().Trimmed, 4u);
  Pool->Trim();
  EXPECT_EQ(Pool->Stats().Size, 0u);
  // A take after a trim starts a new period; the miss it makes is counted.
  Take(*Pool, In);
  EXPECT_EQ(Pool->Stats().Misses, 6u);
}

// A take of another shape empties the pool; a buffer of the old shape that
// comes back afterwards is freed rather than kept.
TEST_F(BufferPoolTest, ANewShapeEmptiesThePool) {
  Burst(*Pool, In, 2);
  TRef<IVNRealBuffer> OldShape = Take(*Pool, In);
  ASSERT_EQ(Pool->Stats().Size, 1u);

  const TRef<IVNRealBuffer> Bigger = Take(*Pool, Source(128));
  EXPECT_EQ(Bigger->Size(), 128u);
  TVNBufferPoolStats S = Pool->Stats();
  EXPECT_EQ(S.Size, 0u);
  EXPECT_EQ(S.Trimmed, 1u);
  EXPECT_EQ(S.Misses, 3u);

  OldShape = nullptr;
  S = Pool->Stats();
  EXPECT_EQ(S.Size, 0u);
  EXPECT_EQ(S.Dropped, 1u);
}

// While a trace hook is set every take builds a new buffer, so the trace shows
// the construction the framework promises; the pool keeps what it holds.
void CountCreates(void* Creates, const TKVTraceRecord& Record) {
  if (std::string_view(Record.Name) == "TVNRealBuffer.Create") ++*static_cast<int*>(Creates);
}

TEST_F(BufferPoolTest, WhileTracedEveryTakeIsNew) {
  Burst(*Pool, In, 1);
  IVNRealBuffer* Held = nullptr;
  {
    const TRef<IVNRealBuffer> Probe = Take(*Pool, In);  // the one the pool holds
    Held = Probe.Get();
  }
  int Creates = 0;
  TEST_SetTraceHook(&CountCreates, &Creates);
  const TRef<IVNRealBuffer> Traced = Take(*Pool, In);
  TEST_SetTraceHook(nullptr, nullptr);
  EXPECT_EQ(Creates, 1);
  EXPECT_NE(Traced.Get(), Held);
  EXPECT_EQ(Pool->Stats().Size, 1u);
  EXPECT_EQ(Take(*Pool, In).Get(), Held);
}

// Run under ASan: a buffer released after its pool's owner is gone frees
// itself and then the pool's state, touching nothing freed.
TEST_F(BufferPoolTest, BufferReleasedAfterThePoolFreesItself) {
  Burst(*Pool, In, 2);  // two held by the pool: freed when it closes
  TRef<IVNRealBuffer> Late = Take(*Pool, In);
  Pool.reset();
  EXPECT_EQ(TVNBufferCounter::TEST_LiveCount(), LiveBefore + 2);  // In and Late
  Late = nullptr;
  EXPECT_EQ(TVNBufferCounter::TEST_LiveCount(), LiveBefore + 1);
}

// Several threads return buffers while one thread takes (run under TSan):
// each buffer carries the number of its take (take I goes to returner
// I % Returners, so each knows what comes next), and a returner checks that
// nobody else was handed it meanwhile. Another thread trims and reads the
// counts all along (a take that meets a trim misses). Every take is counted once.
TEST_F(BufferPoolTest, ReturnsFromManyThreadsWhileOneTakes) {
  constexpr int Returners = 4, Takes = 20000;
  Pool->SetBound(8);
  std::vector<std::atomic<IVNRealBuffer*>> Slots(Returners);
  std::atomic<bool> Done{false};
  std::atomic<int> Mismatches{0};
  std::vector<std::thread> Threads;
  for (int R = 0; R < Returners; ++R) {
    Threads.emplace_back([&, R] {
      std::atomic<IVNRealBuffer*>& Slot = Slots[static_cast<std::size_t>(R)];
      int Expected = R == 0 ? Returners : R;
      for (;;) {
        IVNRealBuffer* B = Slot.exchange(nullptr, std::memory_order_acquire);
        if (B == nullptr) {
          if (Done.load(std::memory_order_acquire)) return;
          std::this_thread::yield();
          continue;
        }
        const TRef<IVNRealBuffer> Held = TRef<IVNRealBuffer>::Adopt(B);
        std::this_thread::yield();  // let the taker go on while we hold it
        if (Held->Samples()[0] != Expected) Mismatches.fetch_add(1);
        Expected += Returners;
      }
    });
  }
  Threads.emplace_back([&] {
    while (!Done.load(std::memory_order_acquire)) {
      Pool->Trim();
      EXPECT_LE(Pool->Stats().HighWater, 8u);
      std::this_thread::yield();
    }
  });
  const TRef<IVNRealBuffer> From = Source(16);
  for (int I = 1; I <= Takes; ++I) {
    TRef<IVNRealBuffer> B = Take(*Pool, From);
    B->Samples()[0] = I;
    std::atomic<IVNRealBuffer*>& Slot = Slots[static_cast<std::size_t>(I % Returners)];
    while (Slot.load(std::memory_order_relaxed) != nullptr) std::this_thread::yield();
    Slot.store(B.Detach(), std::memory_order_release);
  }
  Done.store(true, std::memory_order_release);
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(Mismatches.load(), 0);
  const TVNBufferPoolStats S = Pool->Stats();
  EXPECT_EQ(S.Hits + S.Misses, std::uint64_t{Takes});
  EXPECT_GT(S.Hits, 0u);
  EXPECT_LE(S.HighWater, 8u);
}

// The owner closes the pool while other threads let their buffers go (run
// under TSan and ASan): each buffer lands either in the pool, which the close
// then frees, or frees itself; none is lost and nothing freed is touched.
TEST_F(BufferPoolTest, CloseRacesWithReturns) {
  constexpr int Threads = 4, PerThread = 50;
  for (int Round = 0; Round < 20; ++Round) {
    std::vector<std::vector<TRef<IVNRealBuffer>>> Held(Threads);
    for (auto& H : Held)
      for (int I = 0; I < PerThread; ++I) H.push_back(Take(*Pool, In));
    std::atomic<int> Ready{0};
    std::vector<std::thread> Workers;
    for (auto& H : Held) {
      Workers.emplace_back([&Ready, &H] {
        Ready.fetch_add(1);
        while (Ready.load() < Threads + 1) {
        }
        H.clear();
      });
    }
    Ready.fetch_add(1);
    while (Ready.load() < Threads + 1) {
    }
    Pool.reset();
    for (std::thread& W : Workers) W.join();
    EXPECT_EQ(TVNBufferCounter::TEST_LiveCount(), LiveBefore + 1);  // In alone
    Pool = TVNBufferPool::Create();
  }
}

}  // namespace
