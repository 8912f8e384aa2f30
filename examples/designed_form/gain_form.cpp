// An application that loads a form made with the designer and runs it.
//
// gain.form (made by make_form.sh with vcldesigner alone) holds a wave-file
// reader, a TMVGenericFilter and a wave-file writer, wired, with the filter's
// events naming methods of TGainForm, this application's root class. The
// application registers the classes the form names, creates its own
// TGainForm, reads the form into it (so the events bind to this object's
// methods), points the reader and writer at the files it is given and runs
// the chain until the writer has the whole stream.
//
//   gain_form [--form gain.form] [--input in.wav] [--output out.wav] [--gain G]
//
// The gain is the form's (its root's Gain property) unless --gain is given.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "OutputPath.h"
#include "audio/MVGenericFilter.h"
#include "merovin/MVSampleCodec.h"
#include "merovin/MVWaveFile.h"
#include "rtl/Streaming.h"
#include "vcl/Forms.h"

#ifndef GAIN_FORM_FILE
#define GAIN_FORM_FILE "gain.form"
#endif

// The root of the form: its published methods are what the form's events
// name. ApplyGain runs where the form's SynchronizeType says (the main
// thread for gain.form); the others run on the stream's thread.
class TGainForm : public TForm {
  DECLARE_CLASS(TGainForm)
 public:
  explicit TGainForm(TComponent* AOwner) : TForm(AOwner) {}

  double Gain() const noexcept { return FGain.load(std::memory_order_relaxed); }
  void SetGain(double Value) noexcept { FGain.store(Value, std::memory_order_relaxed); }
  std::int64_t Frames() const noexcept { return FFrames.load(); }
  double PeakOut() const noexcept { return FPeakOut.load(); }
  bool SawStart() const noexcept { return FStarted.load(); }
  bool SawStop() const noexcept { return FStopped.load(); }

  // OnStart: the stream's format.
  void FormatStarted(TObject*, PWaveFormatEx Format) {
    std::printf("format:   %u Hz, %u channels, %u bits\n", static_cast<unsigned>(Format->nSamplesPerSec),
                static_cast<unsigned>(Format->nChannels), static_cast<unsigned>(Format->wBitsPerSample));
    FStarted = true;
  }
  // OnProcessData: OutBuffer holds a copy of InBuffer; scale it in place.
  void ApplyGain(TObject*, TRef<IMVAudioBuffer> InBuffer, TRef<IMVAudioBuffer>& OutBuffer, bool&) {
    const TWaveFormatEx& Format = InBuffer->Format();
    const TSampleCodec Codec{Format.wFormatTag, Format.wBitsPerSample / 8};
    const std::size_t Samples = OutBuffer->FrameCount() * std::max<std::size_t>(Format.nChannels, 1);
    const double G = Gain();
    double Peak = FPeakOut.load(std::memory_order_relaxed);
    Byte* P = OutBuffer->Data();
    for (std::size_t I = 0; I < Samples; ++I, P += Codec.Bytes) {
      Codec.Put(P, Codec.Get(P) * G);
      Peak = std::max(Peak, std::abs(Codec.Get(P)));
    }
    FPeakOut.store(Peak, std::memory_order_relaxed);
    FFrames.fetch_add(static_cast<std::int64_t>(OutBuffer->FrameCount()), std::memory_order_relaxed);
  }
  // OnStop.
  void Finished(TObject*) { FStopped = true; }

 private:
  std::atomic<double> FGain{0.5};
  std::atomic<double> FPeakOut{0.0};
  std::atomic<std::int64_t> FFrames{0};
  std::atomic<bool> FStarted{false}, FStopped{false};
};

const TMetaClass* TGainForm::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TGainForm::Gain, &TGainForm::SetGain>("Gain", TypeInfoDouble())
          .Described("the factor ApplyGain multiplies samples by"),
  };
  static const TMethodInfo Methods[] = {
      MakeMethod<TMVProcessAudioNotify, TGainForm, &TGainForm::ApplyGain>("ApplyGain",
                                                                        TypeInfoTMVProcessAudioNotify()),
      MakeMethod<TMVFormatEvent, TGainForm, &TGainForm::FormatStarted>("FormatStarted", TypeInfoTMVFormatEvent()),
      MakeMethod<TNotifyEvent, TGainForm, &TGainForm::Finished>("Finished", TypeInfoNotifyEvent()),
  };
  static const TMetaClass Class("TGainForm", TForm::StaticClass(), &TMetaClass::Factory<TGainForm>, Props,
                                Methods);
  return &Class;
}

int main(int argc, char** argv) {
  CLI::App App("Loads a form made with the designer into this application's TGainForm and runs it.", "gain_form");
  VNCommandLine::Prepare(App);
  std::string FormFile = GAIN_FORM_FILE, Input, Output;
  std::optional<double> Gain;
  App.add_option("--form", FormFile, "the form to load")->check(CLI::ExistingFile)->capture_default_str();
  App.add_option("--input", Input, "the wave file to read (default: the form's)")->check(CLI::ExistingFile);
  App.add_option("--output", Output, "the wave file to write (default: the form's)");
  App.add_option("--gain", Gain, "the linear gain (default: the form's Gain)")->check(CLI::Range(0.0, 1000.0));
  if (const auto Code = VNCommandLine::Parse(App, argc, argv)) return *Code;

  try {
    // Every class a form names must be registered before it is read.
    RegisterClass(TGainForm::StaticClass());
    RegisterClass(TMVGenericFilter::StaticClass());
    RegisterClass(TMVWaveFileReader::StaticClass());
    RegisterClass(TMVWaveFileWriter::StaticClass());

    TOwned<TComponent> Owner(TMetaClass::Factory<TGainForm>(nullptr));
    auto* Form = static_cast<TGainForm*>(Owner.get());
    ReadComponentFile(FormFile, Form);  // events bind to Form's methods; Gain is set
    if (Gain) Form->SetGain(*Gain);

    auto* Reader = dynamic_cast<TMVWaveFileReader*>(Form->FindComponent("Reader"));
    auto* Writer = dynamic_cast<TMVWaveFileWriter*>(Form->FindComponent("Writer"));
    if (Reader == nullptr || Writer == nullptr) {
      std::fprintf(stderr, "gain_form: %s has no wave-file Reader and Writer\n", FormFile.c_str());
      return 1;
    }
    if (!Input.empty()) Reader->SetFileName(Input);
    if (!Output.empty()) Writer->SetFileName(Output);
    VNOutputPath::CheckNotAnInput(Writer->FileName(), {Reader->FileName(), FormFile});

    std::printf("form:     %s (%s), %s -> %s, gain %g\n", FormFile.c_str(), Form->ClassName().c_str(),
                Reader->FileName().c_str(), Writer->FileName().c_str(), Form->Gain());
    Reader->Start();
    // ApplyGain runs on this (the main) thread: keep the loop running.
    while (!Writer->WaitForStop(std::chrono::milliseconds(0)))
      Application->HandleMessageFor(std::chrono::milliseconds(20));
    Reader->Stop();
    if (!Reader->LastError().empty()) {
      std::fprintf(stderr, "gain_form: %s\n", Reader->LastError().c_str());
      return 1;
    }
    std::printf("frames:   %lld processed, %lld written; peak out %.4f\n", static_cast<long long>(Form->Frames()),
                static_cast<long long>(Writer->FramesWritten()), Form->PeakOut());
    if (!Form->SawStart() || !Form->SawStop() || Form->Frames() != Writer->FramesWritten()) {
      std::fprintf(stderr, "gain_form: the form's handlers did not see the whole stream\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "gain_form: %s\n", E.what());
    return 1;
  }
}
