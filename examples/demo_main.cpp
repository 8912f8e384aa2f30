// demo_main: a real audio job from one command. A wave file goes through
//
//   TMVWaveFileReader -> TMVGenericFilter -> TMVWaveFileWriter
//
// and the generic filter's OnProcessData applies a gain or a linear fade to
// every buffer, in the thread that SynchronizeType picks. With no input given
// the demo first writes a short tone of its own (libsndfile), so it runs with
// no argument at all:
//
//   demo_main                                   # 2 s tone, gain 0.5, main thread
//   demo_main --input song.wav --fade-out 3 --sync none --output faded.wav
//
// The reader streams from a thread of its own. With --sync main or flagged the
// handler runs on this program's main thread, in Application's loop, which
// main() pumps with HandleMessage until the writer has seen the stop.
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/MVGenericFilter.h"
#include "merovin/MVSampleCodec.h"
#include "merovin/MVWaveFile.h"
#include "vcl/Forms.h"

namespace {

constexpr const char* Usage =
    "usage: demo_main [options]\n"
    "Passes a wave file through a generic audio filter that applies a gain or a fade.\n"
    "\n"
    "  --input FILE      wave file to process (default: a tone the demo writes\n"
    "                    next to the output as demo-in.wav)\n"
    "  --output FILE     wave file to write (default: demo-out.wav)\n"
    "  --gain G          multiply every sample by G (default 0.5; 1 with a fade)\n"
    "  --fade-in S       ramp up from silence over the first S seconds\n"
    "  --fade-out S      ramp down to silence over the last S seconds\n"
    "  --sync MODE       where the handler runs: none (stream thread),\n"
    "                    main or flagged (main thread); default main\n"
    "  --tone S          length of the generated tone in seconds (default 2)\n"
    "  --help            show this text\n";

struct TOptions {
  std::string Input;  // empty: generate a tone
  std::string Output = "demo-out.wav";
  std::optional<double> Gain;
  double FadeIn = 0.0;
  double FadeOut = 0.0;
  TVNSynchronizeType Sync = TVNSynchronizeType::stMainThread;
  std::string SyncName = "main";
  double ToneSeconds = 2.0;
  bool Help = false;
};

struct TUsageError {
  std::string Message;
};

double ParseNumber(std::string_view Option, const std::string& Text, double Min, double Max) {
  char* End = nullptr;
  const double Value = std::strtod(Text.c_str(), &End);
  if (Text.empty() || *End != '\0' || !std::isfinite(Value))
    throw TUsageError{std::string(Option) + " wants a number, not '" + Text + "'"};
  if (Value < Min || Value > Max)
    throw TUsageError{std::string(Option) + " " + Text + " is out of range [" +
                      std::to_string(Min) + ", " + std::to_string(Max) + "]"};
  return Value;
}

TOptions ParseOptions(int Argc, char** Argv) {
  TOptions O;
  for (int I = 1; I < Argc; ++I) {
    const std::string_view Arg = Argv[I];
    if (Arg == "--help" || Arg == "-h") {
      O.Help = true;
      continue;
    }
    if (!Arg.starts_with("--")) throw TUsageError{"unexpected argument '" + std::string(Arg) + "'"};
    constexpr std::string_view Known[] = {"--input",   "--output", "--gain", "--fade-in",
                                          "--fade-out", "--sync",   "--tone"};
    if (std::find(std::begin(Known), std::end(Known), Arg) == std::end(Known))
      throw TUsageError{"unknown option " + std::string(Arg)};
    if (I + 1 >= Argc) throw TUsageError{std::string(Arg) + " needs a value"};
    const std::string Value = Argv[++I];
    if (Arg == "--input") {
      O.Input = Value;
    } else if (Arg == "--output") {
      O.Output = Value;
    } else if (Arg == "--gain") {
      O.Gain = ParseNumber(Arg, Value, 0.0, 1000.0);
    } else if (Arg == "--fade-in") {
      O.FadeIn = ParseNumber(Arg, Value, 0.0, 1e6);
    } else if (Arg == "--fade-out") {
      O.FadeOut = ParseNumber(Arg, Value, 0.0, 1e6);
    } else if (Arg == "--tone") {
      O.ToneSeconds = ParseNumber(Arg, Value, 0.01, 3600.0);
    } else if (Arg == "--sync") {
      if (Value == "none") O.Sync = TVNSynchronizeType::stNone;
      else if (Value == "main") O.Sync = TVNSynchronizeType::stMainThread;
      else if (Value == "flagged") O.Sync = TVNSynchronizeType::stMainThreadFlagged;
      else throw TUsageError{"--sync wants none, main or flagged, not '" + Value + "'"};
      O.SyncName = Value;
    }
  }
  if (O.Output.empty()) throw TUsageError{"--output wants a file name"};
  return O;
}

// Writes Seconds of a 440 Hz tone at half scale, 16-bit stereo, 44100 Hz.
bool WriteTone(const std::string& Path, double Seconds) {
  constexpr int Rate = 44100, Channels = 2;
  SF_INFO Info{};
  Info.samplerate = Rate;
  Info.channels = Channels;
  Info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* File = sf_open(Path.c_str(), SFM_WRITE, &Info);
  if (File == nullptr) {
    std::fprintf(stderr, "demo_main: cannot write '%s': %s\n", Path.c_str(), sf_strerror(nullptr));
    return false;
  }
  const auto Frames = static_cast<sf_count_t>(std::lround(Seconds * Rate));
  short Block[2 * 1024];
  for (sf_count_t N = 0; N < Frames;) {
    const sf_count_t Count = std::min<sf_count_t>(1024, Frames - N);
    for (sf_count_t K = 0; K < Count; ++K) {
      const double V = 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(N + K) / Rate);
      Block[2 * K] = Block[2 * K + 1] = static_cast<short>(std::lround(V * 32767.0));
    }
    sf_writef_short(File, Block, Count);
    N += Count;
  }
  return sf_close(File) == 0;
}

// The application's side of the chain: the handler and what it measures. The
// handler runs in one thread at a time (the stream thread or the main thread),
// so the counters need atomics only because main() reads them at the end.
class TGainJob {
 public:
  TGainJob(const TOptions& O, std::int64_t TotalFrames, int Rate)
      : FGain(O.Gain.value_or(O.FadeIn > 0 || O.FadeOut > 0 ? 1.0 : 0.5)),
        FFadeIn(O.FadeIn * Rate), FFadeOut(O.FadeOut * Rate), FTotal(TotalFrames), FRate(Rate),
        FProgress(TotalFrames > 5LL * Rate) {}

  // OnProcessData: OutBuffer already holds a copy of InBuffer; scale it in place.
  void ProcessData(TObject*, TRef<IMVAudioBuffer> InBuffer, TRef<IMVAudioBuffer>& OutBuffer,
                   bool& /*SendOutputData: left true, every buffer goes on*/) {
    (Application->IsMainThread() ? FOnMain : FOnStream).store(true, std::memory_order_relaxed);
    const TWaveFormatEx Format = InBuffer->Format();
    const int Channels = std::max<int>(Format.nChannels, 1);
    const TSampleCodec Codec{Format.wFormatTag, Format.wBitsPerSample / 8};
    const std::size_t Frames = InBuffer->FrameCount();
    const Byte* In = InBuffer->Data();
    Byte* Out = OutBuffer->Data();
    double PeakIn = FPeakIn, PeakOut = FPeakOut;
    std::int64_t N = FFrames.load(std::memory_order_relaxed);
    for (std::size_t F = 0; F < Frames; ++F, ++N) {
      const double G = GainAt(N);
      for (int C = 0; C < Channels; ++C, In += Codec.Bytes, Out += Codec.Bytes) {
        const double V = Codec.Get(In);
        PeakIn = std::max(PeakIn, std::abs(V));
        Codec.Put(Out, V * G);
        PeakOut = std::max(PeakOut, std::abs(Codec.Get(Out)));
      }
      if (FProgress && N > 0 && N % FRate == 0)
        std::fprintf(stderr, "demo_main: %lld s of %lld s\n", static_cast<long long>(N / FRate),
                     static_cast<long long>(FTotal / FRate));
    }
    FPeakIn = PeakIn;
    FPeakOut = PeakOut;
    FFrames.store(N, std::memory_order_relaxed);
    FBuffers.fetch_add(1, std::memory_order_relaxed);
  }

  double Gain() const { return FGain; }
  std::int64_t Frames() const { return FFrames.load(); }
  std::int64_t Buffers() const { return FBuffers.load(); }
  double PeakIn() const { return FPeakIn; }
  double PeakOut() const { return FPeakOut; }
  const char* HandlerThread() const {
    if (FOnMain && FOnStream) return "ran on the main and the stream thread";
    if (FOnMain) return "ran on the main thread";
    return FOnStream ? "ran on the stream thread" : "never ran (no buffers)";
  }

 private:
  // Gain times the fade ramps at frame N.
  double GainAt(std::int64_t N) const {
    double G = FGain;
    if (FFadeIn > 0) G *= std::min(1.0, static_cast<double>(N) / FFadeIn);
    if (FFadeOut > 0) G *= std::clamp(static_cast<double>(FTotal - N) / FFadeOut, 0.0, 1.0);
    return G;
  }

  const double FGain, FFadeIn, FFadeOut;
  const std::int64_t FTotal;
  const int FRate;
  const bool FProgress;
  std::atomic<std::int64_t> FFrames{0}, FBuffers{0};
  std::atomic<bool> FOnMain{false}, FOnStream{false};
  double FPeakIn = 0, FPeakOut = 0;  // read by main() only after the stream ended
};

double Db(double Peak) { return Peak > 0 ? 20.0 * std::log10(Peak) : -INFINITY; }

}  // namespace

int main(int Argc, char** Argv) {
  TOptions O;
  try {
    O = ParseOptions(Argc, Argv);
  } catch (const TUsageError& E) {
    std::fprintf(stderr, "demo_main: %s\nTry 'demo_main --help'.\n", E.Message.c_str());
    return 2;
  }
  if (O.Help) {
    std::fputs(Usage, stdout);
    return 0;
  }

  std::string Generated;
  if (O.Input.empty()) {
    O.Input = (std::filesystem::path(O.Output).parent_path() / "demo-in.wav").string();
    if (!WriteTone(O.Input, O.ToneSeconds)) return 1;
    Generated = " (written by the demo: 440 Hz tone, 16-bit stereo, 44100 Hz)";
  }

  // Ask libsndfile first, so a bad input file is named before any chain exists.
  SF_INFO Info{};
  SNDFILE* Probe = sf_open(O.Input.c_str(), SFM_READ, &Info);
  if (Probe == nullptr) {
    std::fprintf(stderr, "demo_main: cannot read input file '%s': %s\n", O.Input.c_str(),
                 sf_strerror(nullptr));
    return 1;
  }
  sf_close(Probe);

  TGainJob Job(O, Info.frames, Info.samplerate);
  const auto Started = std::chrono::steady_clock::now();
  std::int64_t Written = 0;
  try {
    // The owner frees the three components, last created first.
    TOwned<TComponent> Owner = NewObject<TComponent>(nullptr);
    auto* Reader = static_cast<TMVWaveFileReader*>(TMetaClass::Factory<TMVWaveFileReader>(Owner.get()));
    auto* Gain = static_cast<TMVGenericFilter*>(TMetaClass::Factory<TMVGenericFilter>(Owner.get()));
    auto* Writer = static_cast<TMVWaveFileWriter*>(TMetaClass::Factory<TMVWaveFileWriter>(Owner.get()));
    Reader->SetFileName(O.Input);
    Writer->SetFileName(O.Output);
    Gain->SetOnProcessData(TMVProcessAudioNotify::Bind<&TGainJob::ProcessData>(&Job));
    Gain->SetSynchronizeType(O.Sync);
    Reader->OutputPin.Connect(&Gain->InputPin);
    Gain->OutputPin.Connect(&Writer->InputPin);

    Reader->Start();
    // The main-thread loop: queued buffers are processed here. HandleMessageFor
    // returns as soon as work waits, and at the latest after the timeout, so
    // the loop also sees the end of a stream that posts nothing (--sync none).
    while (!Writer->WaitForStop(std::chrono::milliseconds(0)))
      Application->HandleMessageFor(std::chrono::milliseconds(20));
    Application->ProcessMessages();
    if (const std::string Error = Reader->LastError(); !Error.empty()) {
      std::fprintf(stderr, "demo_main: the stream failed: %s\n", Error.c_str());
      return 1;
    }
    Written = Writer->FramesWritten();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "demo_main: %s\n", E.what());
    return 1;
  }
  const double Ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Started).count();

  std::string Process = "gain " + std::to_string(Job.Gain()).substr(0, 5);
  if (O.FadeIn > 0) Process += ", fade-in " + std::to_string(O.FadeIn).substr(0, 5) + " s";
  if (O.FadeOut > 0) Process += ", fade-out " + std::to_string(O.FadeOut).substr(0, 5) + " s";
  std::printf("input:    %s%s\n", O.Input.c_str(), Generated.c_str());
  std::printf("          %.2f s, %d channel(s), %d Hz\n",
              static_cast<double>(Info.frames) / Info.samplerate, Info.channels, Info.samplerate);
  std::printf("output:   %s\n", O.Output.c_str());
  std::printf("process:  %s, --sync %s\n", Process.c_str(), O.SyncName.c_str());
  std::printf("frames:   %lld processed, %lld written, in %lld buffers\n",
              static_cast<long long>(Job.Frames()), static_cast<long long>(Written),
              static_cast<long long>(Job.Buffers()));
  std::printf("peak:     in %.4f (%.1f dBFS), out %.4f (%.1f dBFS)\n", Job.PeakIn(), Db(Job.PeakIn()),
              Job.PeakOut(), Db(Job.PeakOut()));
  std::printf("handler:  %s\n", Job.HandlerThread());
  std::printf("elapsed:  %.1f ms\n", Ms);
  if (Written != Info.frames) {
    std::fprintf(stderr, "demo_main: %lld of %lld frames reached '%s'\n",
                 static_cast<long long>(Written), static_cast<long long>(Info.frames),
                 O.Output.c_str());
    return 1;
  }
  return 0;
}
