// A program built against the installed packages only: it creates the
// generic components and uses each once; qualified.cpp does the same with
// qualified names only.
#include <cstdio>

#include "audio/MVGenericFilter.h"
#include "signal/VNGenericFilter.h"
#include "signal/VNGenericReal.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

std::size_t SendOneBlockQualified();

namespace {
void Twice(void*, TObject*, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>& Out, bool&) {
  for (double& X : Out->Samples()) X *= 2.0;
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

  // SendData goes straight out of OutputPin; the handler is for buffers
  // arriving at InputPin, so it is bound here only to show how.
  Real->SetOnProcessData(TVNProcessRealNotify::Bind(&Twice, nullptr));
  Real->OutputPin.Connect(&Sink->InputPin);
  const double Values[] = {1.0, 2.0, 3.0};
  Real->SendData(MakeRef<TVNRealBuffer>(std::span<const double>(Values)));

  // With nothing upstream the start goes downstream; WaveFormat is filled first.
  Audio->SendStartCommand(16, 2, 0, 44100.0);
  const TWaveFormatEx& F = Audio->WaveFormat();

  std::printf("%s: %zu buffer(s) reached the sink\n", Real->ClassName().c_str(), Sink->BufferCount());
  std::printf("%s: %u channels, %u Hz, %u bytes/s, block %u\n", Audio->ClassName().c_str(),
              unsigned(F.nChannels), unsigned(F.nSamplesPerSec), unsigned(F.nAvgBytesPerSec),
              unsigned(F.nBlockAlign));
  Register();
  const std::size_t Blocks = SendOneBlockQualified();
  std::printf("TVNGenericFilter: %zu block(s) reached the sink (qualified names)\n", Blocks);
  return Sink->BufferCount() == 1 && F.nAvgBytesPerSec == 176400 && Blocks == 1 && Registered == 1 ? 0 : 1;
}
