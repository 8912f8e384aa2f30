// One buffer through a generic component in stNone, driven as the framework
// drives it (a source pin submits to the component's InputPin; the component's
// OutputPin feeds a counting sink), against the floor the design sets: one
// memcpy of the buffer plus one indirect call. Each component benchmark
// reports "ratio": its time per buffer divided by the floor's for that size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "signal/VNGenericReal.h"
#include "vantor/VNComponents.h"
#include "vantor/VNSourcePin.h"
#ifdef VN_BENCH_AUDIO
#include "audio/MVGenericFilter.h"
#endif

namespace {

// The floor: copy the buffer, call the handler through a pointer.
using THandlerFn = void (*)(void*, double*, std::size_t);
void TrivialHandler(void*, double* Data, std::size_t) { benchmark::DoNotOptimize(Data); }
THandlerFn volatile FloorHandler = &TrivialHandler;

// Both ends are cache-line aligned: glibc's large-copy path (rep movsb) runs
// many times slower on some machines when the two ends are misaligned to each
// other, and the floor is the best case.
struct TFloor {
  explicit TFloor(std::size_t Count) : Size(Count), Src(Alloc(Count)), Dst(Alloc(Count)) {
    std::fill_n(Src.get(), Count, 0.25);
    std::fill_n(Dst.get(), Count, 0.0);
  }
  void Once() {
    std::memcpy(Dst.get(), Src.get(), Size * sizeof(double));
    FloorHandler(nullptr, Dst.get(), Size);
    benchmark::ClobberMemory();
  }

  struct TFree {
    void operator()(double* P) const { std::free(P); }
  };
  using TBlock = std::unique_ptr<double[], TFree>;
  static TBlock Alloc(std::size_t Count) {
    const std::size_t Bytes = (Count * sizeof(double) + 63) / 64 * 64;
     return TBlock(static_cast<double*>(std::aligned_alloc(64, Bytes)));
  }
  std::size_t Size;
  TBlock Src, Dst;
};

// The floor's time per buffer, measured apart from the benchmark loop.
double FloorNanos(std::size_t Doubles) {
  TFloor F(Doubles);
  using Clock = std::chrono::steady_clock;
  std::int64_t Iterations = 0;
  const auto Start = Clock::now();
  auto Now = Start;
  while (Now - Start < std::chrono::milliseconds(30)) {
    for (int I = 0; I < 256; ++I) F.Once();
    Iterations += 256;
    Now = Clock::now();
  }
  return std::chrono::duration<double, std::nano>(Now - Start).count() / Iterations;
}

void BM_Floor(benchmark::State& State) {
  TFloor F(static_cast<std::size_t>(State.range(0)));
  for (auto _ : State) F.Once();
  State.SetBytesProcessed(State.iterations() * State.range(0) * 8);
}

// A source pin owned by the benchmark; nothing comes back to it.
struct TNullHandler final : IKVPinHandler {
  void PinNotify(TKVPin*, const TRef<IKVNotifyOperation>&) override {}
  void PinData(TKVPin*, IInterface*) override {}
};

struct TRealChain {
  static void Handler(void*, TObject*, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>& Out, bool&) {
    benchmark::DoNotOptimize(Out->Data());
  }
  static TRef<IVNDataBuffer> MakeBuffer(std::size_t Doubles) {
    return TRef<IVNDataBuffer>(MakeRef<TVNRealBuffer>(std::vector<double>(Doubles, 0.25)));
  }
  static TComponent* MakeComponent(TComponent* Owner) {
    auto* C = static_cast<TVNGenericReal*>(TMetaClass::Factory<TVNGenericReal>(Owner));
    C->SetOnProcessData(TVNProcessRealNotify::Bind(&Handler, nullptr));
    return C;
  }
  static TKVPin& Input(TComponent* C) { return static_cast<TVNGenericReal*>(C)->InputPin; }
  static TKVPin& Output(TComponent* C) { return static_cast<TVNGenericReal*>(C)->OutputPin; }
};

// The same handler as a lambda: the event is bound to the callable's cell,
// and each call counts itself in and out of it.
struct TRealLambdaChain : TRealChain {
  static TComponent* MakeComponent(TComponent* Owner) {
    auto* C = static_cast<TVNGenericReal*>(TMetaClass::Factory<TVNGenericReal>(Owner));
    C->SetOnProcessData([](TObject*, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>& Out, bool&) {
      benchmark::DoNotOptimize(Out->Data());
    });
    return C;
  }
};

#ifdef VN_BENCH_AUDIO
struct TAudioChain {
  static void Handler(void*, TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>& Out, bool&) {
    benchmark::DoNotOptimize(Out->Data());
  }
  // As many bytes as the real buffer of the same size: 16-bit stereo frames.
  static TRef<IVNDataBuffer> MakeBuffer(std::size_t Doubles) {
    const TWaveFormatEx Format = MakeWaveFormat(WAVE_FORMAT_PCM, 2, 44100, 16);
    return TRef<IVNDataBuffer>(MakeRef<TMVAudioBuffer>(Format, Doubles * 2));
  }
  static TComponent* MakeComponent(TComponent* Owner) {
    auto* C = static_cast<TMVGenericFilter*>(TMetaClass::Factory<TMVGenericFilter>(Owner));
    C->SetOnProcessData(TMVProcessAudioNotify::Bind(&Handler, nullptr));
    return C;
  }
  static TKVPin& Input(TComponent* C) { return static_cast<TMVGenericFilter*>(C)->InputPin; }
  static TKVPin& Output(TComponent* C) { return static_cast<TMVGenericFilter*>(C)->OutputPin; }
};
#endif

template <class Chain>
void BM_Generic(benchmark::State& State) {
  const auto Doubles = static_cast<std::size_t>(State.range(0));
  const double Floor = FloorNanos(Doubles);

  TOwned<TComponent> Owner = NewObject<TComponent>(nullptr);
  TNullHandler Null;
  TVNKVSourcePin Source(Owner.get(), &Null, "BenchSource");
  TComponent* Component = Chain::MakeComponent(Owner.get());
  auto* Sink = static_cast<TVNCountingSink*>(TMetaClass::Factory<TVNCountingSink>(Owner.get()));
  Source.Connect(&Chain::Input(Component));
  Chain::Output(Component).Connect(&Sink->InputPin);
  const TRef<IVNDataBuffer> Buffer = Chain::MakeBuffer(Doubles);
  Source.SubmitBuffer(Buffer);  // warm: the component's output buffer now has its size

  const auto Start = std::chrono::steady_clock::now();
  for (auto _ : State) Source.SubmitBuffer(Buffer);
  const double Nanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                                Start).count();

  if (Sink->Buffers() != State.iterations() + 1) State.SkipWithError("buffers went missing");
  State.SetBytesProcessed(State.iterations() * static_cast<std::int64_t>(Buffer->ByteSize()));
  State.counters["floor_ns"] = Floor;
  State.counters["ratio"] = Nanos / static_cast<double>(State.iterations()) / Floor;
  Source.DisconnectAll();
}

}  // namespace

BENCHMARK(BM_Floor)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Generic<TRealChain>)->Name("BM_GenericReal_stNone")->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Generic<TRealLambdaChain>)->Name("BM_GenericReal_stNone_Lambda")->Arg(64)->Arg(1024);
#ifdef VN_BENCH_AUDIO
BENCHMARK(BM_Generic<TAudioChain>)->Name("BM_GenericAudio_stNone")->Arg(64)->Arg(1024)->Arg(16384);
#endif

BENCHMARK_MAIN();
