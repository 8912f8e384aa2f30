// A program built against the installed packages only: it streams a sine
// through TVNGenericReal, whose handler doubles every sample, and uses each
// generic component once; qualified.cpp does the same with qualified names
// only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "audio/MVGenericFilter.h"
#include "signal/VNGenericFilter.h"
#include "signal/VNGenericReal.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

std::size_t SendOneBlockQualified();

namespace {
struct TPeaks {
  double In = 0, Out = 0;
  int Buffers = 0;
};
// Out starts as a copy of In; what the handler leaves in it goes on.
void Twice(void* Context, TObject*, TRef<IVNRealBuffer> In, TRef<IVNRealBuffer>& Out, bool&) {
  TPeaks& P = *static_cast<TPeaks*>(Context);
  for (double& X : Out->Samples()) X *= 2.0;
  for (const double X : In->Samples()) P.In = std::max(P.In, std::abs(X));
  for (const double X : Out->Samples()) P.Out = std::max(P.Out, std::abs(X));
  ++P.Buffers;
}
// A name of the application's own: the component headers bring each module's
// Register (the designer's) into no scope but their module's namespace.
int Registered = 0;
void Register() { ++Registered; }
}  // namespace

int main() {
  TOwned<TForm> Form = NewObject<TForm>(nullptr);
  auto* Real = static_cast<TVNGenericReal*>(TMetaClass::Factory<TVNGenericReal>(Form.get()));
  auto* Sink = static_cast<TVNCollectingSink*>(TMetaClass::Factory<TVNCollectingSink>(Form.get()));
  auto* Audio = static_cast<TMVGenericFilter*>(TMetaClass::Factory<TMVGenericFilter>(Form.get()));

  // A sine of five buffers streams through the handler, which runs on this
  // (the main) thread: waiting for the stop runs the queued calls.
  auto* Sine = static_cast<TVNSineGenerator*>(TMetaClass::Factory<TVNSineGenerator>(Form.get()));
  Sine->SetSampleRate(8000.0);
  Sine->SetBufferSize(400);
  Sine->SetBufferCount(5);
  TPeaks Peaks;
  Real->SetOnProcessData(TVNProcessRealNotify::Bind(&Twice, &Peaks));
  Real->SetSynchronizeType(TVNSynchronizeType::stMainThread);
  Sine->OutputPin.Connect(&Real->InputPin);
  Real->OutputPin.Connect(&Sink->InputPin);
  Sine->Start();
  if (!Sink->WaitForStop(std::chrono::seconds(10))) return 1;

  // SendData goes straight out of OutputPin, past the handler.
  const double Values[] = {1.0, 2.0, 3.0};
  Real->SendData(MakeRef<TVNRealBuffer>(std::span<const double>(Values)));

  // With nothing upstream the start goes downstream; WaveFormat is filled first.
  Audio->SendStartCommand(16, 2, 0, 44100.0);
  const TWaveFormatEx& F = Audio->WaveFormat();

  std::printf("%s: %zu buffer(s) reached the sink; the handler doubled %d, peak %.3f to %.3f\n",
              Real->ClassName().c_str(), Sink->BufferCount(), Peaks.Buffers, Peaks.In, Peaks.Out);
  std::printf("%s: %u channels, %u Hz, %u bytes/s, block %u\n", Audio->ClassName().c_str(),
              unsigned(F.nChannels), unsigned(F.nSamplesPerSec), unsigned(F.nAvgBytesPerSec),
              unsigned(F.nBlockAlign));
  Register();
  const std::size_t Blocks = SendOneBlockQualified();
  std::printf("TVNGenericFilter: %zu block(s) reached the sink (qualified names)\n", Blocks);
  const bool Doubled = Peaks.Buffers == 5 && Peaks.In > 0.9 && std::abs(Peaks.Out - 2 * Peaks.In) < 1e-9;
  return Sink->BufferCount() == 6 && Doubled && F.nAvgBytesPerSec == 176400 && Blocks == 1 && Registered == 1 ? 0 : 1;
}
