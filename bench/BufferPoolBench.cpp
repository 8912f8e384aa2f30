// What an output buffer costs the main-thread step of a queued component:
// built new for each buffer (as before the pools) against taken from the
// component's pool, on one thread and with the buffer let go on another
// thread (as a sink on another thread lets it go). Sizes in doubles.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vantor/VNBufferPool.h"
#include "vantor/VNBuffers.h"

namespace {

TRef<IVNRealBuffer> Source(benchmark::State& State) {
  return MakeRef<TVNRealBuffer>(std::vector<double>(static_cast<std::size_t>(State.range(0)), 0.25));
}

void BM_NewOutputBuffer(benchmark::State& State) {
  const TRef<IVNRealBuffer> In = Source(State);
  for (auto _ : State) {
    TRef<IVNRealBuffer> Out = MakeRef<TVNRealBuffer>(In);
    benchmark::DoNotOptimize(Out->Data());
  }
}

void BM_PooledOutputBuffer(benchmark::State& State) {
  const TRef<IVNRealBuffer> In = Source(State);
  const TVNBufferPool::TOwner Pool = TVNBufferPool::Create();
  for (auto _ : State) {
    TRef<IVNRealBuffer> Out = Pool->Take<TVNRealBuffer>(In);
    benchmark::DoNotOptimize(Out->Data());
  }
}

// Each output buffer goes to a second thread, which lets it go, as a sink on
// another thread does: pooled (range 1), every reuse crosses between the two
// threads; built new (range 0), malloc takes the block back across threads.
void BM_OutputBufferReleasedElsewhere(benchmark::State& State) {
  const bool Pooled = State.range(1) != 0;
  const TRef<IVNRealBuffer> In = Source(State);
  const TVNBufferPool::TOwner Pool = TVNBufferPool::Create();
  constexpr std::size_t Ring = 8;
  std::atomic<IVNRealBuffer*> Slots[Ring] = {};
  std::atomic<bool> Done{false};
  std::thread Releaser([&] {
    for (std::size_t I = 0;; I = (I + 1) % Ring) {
      IVNRealBuffer* B;
      // Read before taking: a spinning exchange would keep the line from the taker.
      while ((B = Slots[I].load(std::memory_order_acquire)) == nullptr)
        if (Done.load(std::memory_order_acquire)) return;
      Slots[I].store(nullptr, std::memory_order_relaxed);
      B->Release();
    }
  });
  std::size_t I = 0;
  for (auto _ : State) {
    TRef<IVNRealBuffer> Out = Pooled ? Pool->Take<TVNRealBuffer>(In) : MakeRef<TVNRealBuffer>(In);
    benchmark::DoNotOptimize(Out->Data());
    while (Slots[I].load(std::memory_order_relaxed) != nullptr) {
    }
    Slots[I].store(Out.Detach(), std::memory_order_release);
    I = (I + 1) % Ring;
  }
  Done.store(true, std::memory_order_release);
  Releaser.join();
  for (auto& S : Slots)
    if (IVNRealBuffer* B = S.exchange(nullptr)) B->Release();
  if (Pooled)
    State.counters["hit rate"] = static_cast<double>(Pool->Stats().Hits) /
                                 static_cast<double>(Pool->Stats().Hits + Pool->Stats().Misses);
}

BENCHMARK(BM_NewOutputBuffer)->Arg(64)->Arg(1024);
BENCHMARK(BM_PooledOutputBuffer)->Arg(64)->Arg(1024);
BENCHMARK(BM_OutputBufferReleasedElsewhere)
    ->ArgNames({"doubles", "pooled"})
    ->ArgsProduct({{64, 1024}, {0, 1}})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
