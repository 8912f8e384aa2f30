// Counts every allocation of the process while a warm chain streams in
// stNone: generator -> real filter -> counting sink must allocate nothing per
// buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "vantor/VNCommonFilter.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

namespace {
std::atomic<std::int64_t> GAllocations{0};
}

// The replacements pair malloc with free themselves; GCC's check cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t Size) {
  GAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* P = std::malloc(Size == 0 ? 1 : Size)) return P;
  throw std::bad_alloc();
}
void* operator new[](std::size_t Size) { return operator new(Size); }
void operator delete(void* P) noexcept { std::free(P); }
void operator delete[](void* P) noexcept { std::free(P); }
void operator delete(void* P, std::size_t) noexcept { std::free(P); }
void operator delete[](void* P, std::size_t) noexcept { std::free(P); }
// Buffer storage comes from the aligned forms: they count alike.
void* operator new(std::size_t Size, std::align_val_t Align) {
  GAllocations.fetch_add(1, std::memory_order_relaxed);
  const auto A = static_cast<std::size_t>(Align);
  if (void* P = std::aligned_alloc(A, (Size + A - 1) / A * A + (Size == 0 ? A : 0))) return P;
  throw std::bad_alloc();
}
void* operator new[](std::size_t Size, std::align_val_t Align) { return operator new(Size, Align); }
void operator delete(void* P, std::align_val_t) noexcept { std::free(P); }
void operator delete[](void* P, std::align_val_t) noexcept { std::free(P); }
void operator delete(void* P, std::size_t, std::align_val_t) noexcept { std::free(P); }
void operator delete[](void* P, std::size_t, std::align_val_t) noexcept { std::free(P); }
#pragma GCC diagnostic pop

namespace {

// Waits without allocating: the main thread only reads an atomic counter.
bool SpinFor(const TVNCountingSink& Sink, std::int64_t Count) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Sink.Buffers() < Count) {
    if (std::chrono::steady_clock::now() > End) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class TPassFilter : public TVNCommonRealFilter {
 public:
  using TVNCommonRealFilter::TVNCommonRealFilter;
};

// The count would say nothing if buffer storage bypassed the replacements.
TEST(AllocationTest, BufferStorageIsCounted) {
  const std::int64_t Before = GAllocations.load();
  TVNRealBuffer Real(100);
  TVNBlockBuffer Block(100);
  EXPECT_EQ(GAllocations.load() - Before, 2);
}

TEST(AllocationTest, WarmRealChainAllocatesNothingPerBuffer) {
  {
    TVNSineGenerator Gen(nullptr);
    TPassFilter Filter(nullptr);
    TVNCountingSink Sink(nullptr);
    Gen.SetBufferSize(256);
    Gen.OutputPin.Connect(&Filter.InputPin);
    Filter.OutputPin.Connect(&Sink.InputPin);
    Gen.Start();
    ASSERT_TRUE(SpinFor(Sink, 200));  // warm: every reused buffer has its size
    const std::int64_t FromBuffers = Sink.Buffers();
    const std::int64_t Before = GAllocations.load();
    ASSERT_TRUE(SpinFor(Sink, FromBuffers + 2000));
    const std::int64_t After = GAllocations.load();
    const std::int64_t ToBuffers = Sink.Buffers();
    Gen.Stop();
    const double PerBuffer = double(After - Before) / double(ToBuffers - FromBuffers);
    std::printf("allocations per buffer once warm: %.4f (%lld over %lld buffers)\n", PerBuffer,
                static_cast<long long>(After - Before),
                static_cast<long long>(ToBuffers - FromBuffers));
    EXPECT_EQ(After - Before, 0);
  }
  EXPECT_EQ(TVNBufferCounter::TEST_LiveCount(), 0);
  EXPECT_EQ(TKVNotifyOperation::TEST_LiveCount(), 0);
}

}  // namespace
