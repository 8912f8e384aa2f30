// own_app: an application that brings OwnPkg in at run time. It loads the
// package with LoadPackage (its requirements come first; its modules'
// start-up registers TOwnClipper and TOwnForm), reads own.form, whose root
// is a TOwnForm and whose events name that root's handlers, runs the chain
// to its end and checks what reached the sink: every sample cut to the
// clipper's Limit, then scaled by the form's Gain.
//
//   own_app [package [form]]     (default: the built OwnPkg and own.form)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "rtl/Packages.h"
#include "rtl/Streaming.h"
#include "signal/VNGenericReal.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

#ifndef OWN_PACKAGE_FILE
#define OWN_PACKAGE_FILE "OwnPkg"
#endif
#ifndef OWN_FORM_FILE
#define OWN_FORM_FILE "own.form"
#endif

namespace {

double Published(const TComponent& C, const char* Name) {
  const TPropInfo* P = C.ClassType()->FindProperty(Name);
  if (P == nullptr) throw Exception(C.Name() + " has no published " + Name);
  const TPropValue V = GetPropValue(&C, *P);
  if (const double* D = std::get_if<double>(&V)) return *D;
  return static_cast<double>(std::get<Int64>(V));
}

int Run(const std::string& PackageFile, const std::string& FormFile) {
  // The form also holds the framework's generator and sink and the signal
  // package's generic component: classes the application registers itself.
  RegisterClass(TVNSineGenerator::StaticClass());
  RegisterClass(TVNCollectingSink::StaticClass());
  RegisterClass(TVNGenericReal::StaticClass());
  TPackage* Package = LoadPackage(PackageFile);
  std::printf("package:  %s (%s)\n", Package->Name().c_str(), Package->Path().c_str());
  int Code = 1;
  {
    TOwned<TComponent> Form = ReadComponentFile(FormFile);
    auto* Gen = dynamic_cast<TVNSineGenerator*>(Form->FindComponent("Gen"));
    auto* Sink = dynamic_cast<TVNCollectingSink*>(Form->FindComponent("Sink"));
    TComponent* Clip = Form->FindComponent("Clip");
    if (Gen == nullptr || Sink == nullptr || Clip == nullptr) throw Exception(FormFile + " has no Gen, Clip and Sink");
    const double Limit = Published(*Clip, "Limit"), Gain = Published(*Form, "Gain");
    std::printf("form:     %s (%s), %s: %s, limit %g, gain %g\n", FormFile.c_str(), Form->ClassName().c_str(),
                Clip->Name().c_str(), Clip->ClassName().c_str(), Limit, Gain);
    Gen->Start();
    if (!Sink->WaitForStop(std::chrono::seconds(10))) throw Exception("the chain did not stop within 10 s");
    double Peak = 0;
    std::size_t Samples = 0;
    for (const TRef<IVNDataBuffer>& B : Sink->Buffers())
      if (auto* R = dynamic_cast<IVNRealBuffer*>(B.Get())) {
        for (double D : std::span<const double>(R->Data(), R->Size())) Peak = std::max(Peak, std::abs(D));
        Samples += R->Size();
      }
    const double Stops = Published(*Form, "StopsSeen");
    std::printf("sink:     %zu buffers, %zu samples, peak %g; the form's Finished saw %g stop(s)\n",
                Sink->BufferCount(), Samples, Peak, Stops);
    // The sine reaches 1: cut to Limit, then scaled by Gain.
    Code = Samples > 0 && std::abs(Peak - Limit * Gain) < 1e-12 && Stops == 1 ? 0 : 1;
  }
  UnloadPackage(Package);
  return Code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int Code = Run(argc > 1 ? argv[1] : OWN_PACKAGE_FILE, argc > 2 ? argv[2] : OWN_FORM_FILE);
    std::printf("%s\n", Code == 0 ? "ok" : "unexpected result");
    return Code;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "own_app: %s\n", E.what());
    return 1;
  }
}
