// What a plot costs the stream it watches: appending one buffer to a trace
// (the tap's work in the delivering thread), with and without its spectrum,
// against a plain copy of the same samples, and drawing a picture of a long
// trace.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "SignalPlot.h"

namespace {

std::vector<double> Tone(std::size_t Samples) {
  std::vector<double> S(Samples);
  for (std::size_t I = 0; I < Samples; ++I) S[I] = 0.5 * std::sin(0.0627 * static_cast<double>(I));
  return S;
}

// The floor: the samples copied once, as a buffer's CopyFrom does.
void BM_CopyBuffer(benchmark::State& State) {
  const auto S = Tone(static_cast<std::size_t>(State.range(0)));
  std::vector<double> Out(S.size());
  for (auto _ : State) {
    std::memcpy(Out.data(), S.data(), S.size() * sizeof(double));
    benchmark::DoNotOptimize(Out.data());
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BM_CopyBuffer)->Arg(1024)->Arg(2048);

// One stereo buffer into a trace already at capacity (the steady state of a
// long stream: buckets of many frames, no allocation).
void BM_TraceAppend(benchmark::State& State) {
  const auto S = Tone(static_cast<std::size_t>(State.range(0)));
  SignalPlot::TTrace T("bench", 2, 44100);
  for (int I = 0; I < 4000; ++I) T.Append(std::span<const double>(S));
  for (auto _ : State) T.Append(std::span<const double>(S));
  State.SetItemsProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BM_TraceAppend)->Arg(1024)->Arg(2048);

// The same with the spectrum kept (--plot-spectrum, the designer's Spectrum
// tab): an FFT per channel every half window, spread over the buffers.
void BM_TraceAppendWithSpectrum(benchmark::State& State) {
  const auto S = Tone(static_cast<std::size_t>(State.range(0)));
  SignalPlot::TTrace T("bench", 2, 44100);
  T.KeepSpectrum();
  for (int I = 0; I < 4000; ++I) T.Append(std::span<const double>(S));
  for (auto _ : State) T.Append(std::span<const double>(S));
  State.SetItemsProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BM_TraceAppendWithSpectrum)->Arg(1024)->Arg(2048);

// A 1200 x 720 picture of a 10-minute stereo input and its output.
void BM_RenderLongPlot(benchmark::State& State) {
  const auto S = Tone(2 * 44100);
  SignalPlot::TTrace In("Input", 2, 44100), Out("Output", 2, 44100);
  for (int I = 0; I < 600; ++I) {
    In.Append(std::span<const double>(S));
    Out.Append(std::span<const double>(S));
  }
  const std::vector<SignalPlot::TTraceData> Traces{In.Snapshot(), Out.Snapshot()};
  for (auto _ : State) benchmark::DoNotOptimize(SignalPlot::RenderPng(Traces, {}));
}
BENCHMARK(BM_RenderLongPlot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
