// What a large form costs: reading it (creating, naming and connecting its
// components), writing it back, and freeing it, for forms of 2,000 and 20,000
// components, unconnected and in one chain. Each figure should grow about
// linearly with the form (a release build reads, connects and writes 20,000
// in under a second).
#include <benchmark/benchmark.h>

#include <string>

#include "rtl/Streaming.h"
#include "signal/VNGenericReal.h"
#include "vantor/VNComponents.h"

namespace {

std::string FormText(int Components, bool Chained) {
  std::string T = "object Form1: TComponent\n  Tag = 0\n";
  T += "  object Gen1: TVNSineGenerator\n    Tag = 0\n  end\n";
  std::string Prev = "Gen1";
  for (int I = 1; I <= Components; ++I) {
    const std::string Name = "Real" + std::to_string(I);
    T += "  object " + Name + ": TVNGenericReal\n    Tag = 0\n";
    if (Chained) T += "    InputPin.SourcePin = " + Prev + ".OutputPin\n";
    T += "  end\n";
    Prev = Name;
  }
  return T + "end\n";
}

void Register() {
  static const bool Done = [] {
    RegisterClass(TComponent::StaticClass());
    RegisterClass(TVNSineGenerator::StaticClass());
    RegisterClass(TVNGenericReal::StaticClass());
    return true;
  }();
  (void)Done;
}

// Read and connect only; freeing is left out of the time.
void ReadForm(benchmark::State& State) {
  Register();
  const std::string Text = FormText(static_cast<int>(State.range(0)), State.range(1) != 0);
  for (auto _ : State) {
    TOwned<TComponent> Form = TextToComponent(Text);
    State.PauseTiming();
    Form.reset();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * State.range(0));
}

void WriteForm(benchmark::State& State) {
  Register();
  TOwned<TComponent> Form = TextToComponent(FormText(static_cast<int>(State.range(0)), State.range(1) != 0));
  for (auto _ : State) benchmark::DoNotOptimize(ComponentToText(Form.get()));
  State.SetItemsProcessed(State.iterations() * State.range(0));
}

// The whole round: read, connect, write, free.
void ReadWriteFree(benchmark::State& State) {
  Register();
  const std::string Text = FormText(static_cast<int>(State.range(0)), State.range(1) != 0);
  for (auto _ : State) {
    TOwned<TComponent> Form = TextToComponent(Text);
    benchmark::DoNotOptimize(ComponentToText(Form.get()));
  }
  State.SetItemsProcessed(State.iterations() * State.range(0));
}

void Sizes(benchmark::internal::Benchmark* B) {
  B->ArgNames({"components", "chained"});
  for (int N : {2000, 20000})
    for (int Chained : {0, 1}) B->Args({N, Chained});
  B->Unit(benchmark::kMillisecond);
}

BENCHMARK(ReadForm)->Apply(Sizes);
BENCHMARK(WriteForm)->Apply(Sizes);
BENCHMARK(ReadWriteFree)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
