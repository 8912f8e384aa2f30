// Your own processing as a lambda: a sine goes through TVNGenericReal, whose
// OnProcessData halves every sample and notes the peaks, into a sink.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "signal/VNGenericReal.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

int main() {
  TOwned<TForm> Form = NewObject<TForm>(nullptr);  // owns the components and frees them
  auto* Sine = static_cast<TVNSineGenerator*>(TMetaClass::Factory<TVNSineGenerator>(Form.get()));
  auto* Half = static_cast<TVNGenericReal*>(TMetaClass::Factory<TVNGenericReal>(Form.get()));
  auto* Sink = static_cast<TVNCollectingSink*>(TMetaClass::Factory<TVNCollectingSink>(Form.get()));
  Sine->SetSampleRate(8000.0);
  Sine->SetBufferSize(400);
  Sine->SetBufferCount(20);  // one second, then the stream stops by itself

  double PeakIn = 0, PeakOut = 0;
  int Buffers = 0;
  Half->SetOnProcessData([&](TObject*, TRef<IVNRealBuffer> In, TRef<IVNRealBuffer>& Out, bool& Send) {
    for (double& X : Out->Samples()) X *= 0.5;  // Out starts as a copy of In
    for (const double X : In->Samples()) PeakIn = std::max(PeakIn, std::abs(X));
    for (const double X : Out->Samples()) PeakOut = std::max(PeakOut, std::abs(X));
    Send = true;  // it starts true; false keeps this buffer from going on
    ++Buffers;
  });
  // The handler runs on this (the main) thread, so the captured variables
  // need no lock; stNone would run it in the generator's thread.
  Half->SetSynchronizeType(TVNSynchronizeType::stMainThread);

  Sine->OutputPin.Connect(&Half->InputPin);
  Half->OutputPin.Connect(&Sink->InputPin);
  Sine->Start();
  // Waiting on the main thread runs the queued handler calls meanwhile.
  if (!Sink->WaitForStop(std::chrono::seconds(10))) return 1;

  std::printf("%d buffers, peak in %.3f, peak out %.3f\n", Buffers, PeakIn, PeakOut);
  return Buffers == 20 && std::abs(PeakOut - PeakIn / 2) < 1e-9 ? 0 : 1;
}
