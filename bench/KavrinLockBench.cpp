// The cost of the pin library's hot paths with no contention: a scoped hold
// (the framework's per-buffer lock), a counted write-lock guard, and one
// delivery from a source pin to one sink.
#include <benchmark/benchmark.h>

#include "kavrin/KVPin.h"

namespace {

void ScopedLockHold(benchmark::State& State) {
  TKVObject Object;
  for (auto _ : State) {
    TKVObject::TScopedLock Lock(Object);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(ScopedLockHold);

void WriteLockGuard(benchmark::State& State) {
  TKVObject Object;
  for (auto _ : State) {
    auto Guard = Object.WriteLock();
    benchmark::DoNotOptimize(Guard.Get());
  }
}
BENCHMARK(WriteLockGuard);

class TSink final : public IKVPinHandler {
 public:
  virtual ~TSink() = default;
  void PinNotify(TKVPin*, const TRef<IKVNotifyOperation>&) override {}
  void PinData(TKVPin*, IInterface* Data) override { benchmark::DoNotOptimize(Data); }
};

class TSource : public TKVPin {
 public:
  explicit TSource(IKVPinHandler* Handler) : TKVPin(nullptr, Handler, TKVPinKind::pkSource, "Out") {}
  using TKVPin::DeliverData;
};

void DeliverToOneSink(benchmark::State& State) {
  TSink Handler;
  TSource Out(&Handler);
  TKVPin In(nullptr, &Handler, TKVPinKind::pkSink, "In");
  Out.Connect(&In);
  for (auto _ : State) Out.DeliverData(nullptr);
}
BENCHMARK(DeliverToOneSink);

}  // namespace

BENCHMARK_MAIN();
