// TVNGenericReal with a handler of your own: running statistics of a stream.
//
//   TVNSineGenerator -> TVNGenericReal (OnProcessData: mean, RMS, min, max) -> TVNCollectingSink
//
// The handler runs on the main thread (stMainThreadFlagged), so the statistics
// are plain members that only the main thread touches. Flagged hand-offs make
// the generator wait for each buffer, so none is still queued when the stop
// arrives (the component's Stop drops buffers that still wait).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "signal/VNGenericReal.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

class TStats {
 public:
  // OnProcessData. OutBuffer starts as a copy of InBuffer and goes on unchanged.
  void ProcessData(TObject*, TRef<IVNRealBuffer> InBuffer, TRef<IVNRealBuffer>&, bool&) {
    for (const double X : InBuffer->Samples()) {
      ++Count;
      Sum += X;
      SumSquares += X * X;
      Min = std::min(Min, X);
      Max = std::max(Max, X);
    }
    ++Buffers;
  }
  double Mean() const { return Count ? Sum / Count : 0.0; }
  double Rms() const { return Count ? std::sqrt(SumSquares / Count) : 0.0; }

  long Count = 0, Buffers = 0;
  double Sum = 0, SumSquares = 0;
  double Min = std::numeric_limits<double>::infinity();
  double Max = -std::numeric_limits<double>::infinity();
};

int main() {
  TStats Stats;
  TOwned<TForm> Form = NewObject<TForm>(nullptr);  // owns the components and frees them
  auto* Sine = static_cast<TVNSineGenerator*>(TMetaClass::Factory<TVNSineGenerator>(Form.get()));
  auto* Generic = static_cast<TVNGenericReal*>(TMetaClass::Factory<TVNGenericReal>(Form.get()));
  auto* Sink = static_cast<TVNCollectingSink*>(TMetaClass::Factory<TVNCollectingSink>(Form.get()));

  Sine->SetFrequency(50.0);
  Sine->SetAmplitude(2.0);
  Sine->SetSampleRate(8000.0);
  Sine->SetBufferSize(400);  // 20 buffers: one second, one period per buffer
  Sine->SetBufferCount(20);

  Generic->SetOnProcessData(TVNProcessRealNotify::Bind<&TStats::ProcessData>(&Stats));
  Generic->SetSynchronizeType(TVNSynchronizeType::stMainThreadFlagged);

  Sine->OutputPin.Connect(&Generic->InputPin);
  Generic->OutputPin.Connect(&Sink->InputPin);

  // InputPin is connected, so the start goes up the chain and starts the generator.
  Generic->SendStartCommand(0, Sine->SampleRate());
  // On the main thread, waiting runs the queued handler calls meanwhile.
  if (!Sink->WaitForStop(std::chrono::seconds(10))) {
    std::fprintf(stderr, "generic_real_stats: the stream did not stop\n");
    return 1;
  }

  std::printf("%ld samples in %ld buffers (%zu reached the sink)\n", Stats.Count, Stats.Buffers,
              Sink->BufferCount());
  std::printf("mean %.4f  rms %.4f (amplitude/sqrt(2) = %.4f)  min %.4f  max %.4f\n", Stats.Mean(),
              Stats.Rms(), 2.0 / std::sqrt(2.0), Stats.Min, Stats.Max);
  return Stats.Buffers == 20 ? 0 : 1;
}
