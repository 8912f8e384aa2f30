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
//   demo_main --input song.wav --fade-out 3 --sync none --output faded.flac
//   demo_main --play                            # and hear it (a JACK server's default device)
//   demo_main --record 5 --output take.wav      # capture 5 s from the default input
//
// --play puts a TMVAudioOutput after the filter; it writes the file too when
// --output is given. --record runs TMVAudioInput -> TMVGenericFilter ->
// TMVWaveFileWriter instead, the filter counting the frames and ending the
// capture after SECONDS.
//
// The reader streams from a thread of its own. With --sync main or flagged the
// handler runs on this program's main thread, in Application's loop, which
// main() pumps with HandleMessageFor until the writer has seen the stop. The
// handler reports progress about once a second.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "OutputPath.h"
#include "PlotCommandLine.h"
#include "SignalTap.h"
#include "audio/MVGenericFilter.h"
#include "merovin/MVAudioDevice.h"
#include "merovin/MVSampleCodec.h"
#include "merovin/MVSpeakers.h"
#include "merovin/MVWaveFile.h"
#include "vcl/Forms.h"

namespace {

constexpr int ExitFailure = 1;

struct TOptions {
  std::string Input;  // empty: generate a tone
  std::string Output = "demo-out.wav";
  std::optional<double> Gain;
  double FadeIn = 0.0;
  double FadeOut = 0.0;
  TVNSynchronizeType Sync = TVNSynchronizeType::stMainThread;
  std::string SyncName = "main";
  double ToneSeconds = 2.0;
  double ProgressEvery = 1.0;  // seconds of wall time; 0: never
  bool Play = false;
  bool OutputGiven = false;
  std::optional<double> RecordSeconds;
  VNPlotCommandLine::TPlotArgs Plot;
};

// A number as written in full: no exponent, no digit it does not need
// (1e6 is "1000000", 0.0001 is "0.0001").
std::string Plain(double V) {
  char Text[400];  // the longest double in fixed notation has about 330 characters
  const auto R = std::to_chars(Text, Text + sizeof Text, V, std::chars_format::fixed);
  return R.ec == std::errc() ? std::string(Text, R.ptr) : std::to_string(V);
}

// A measured value to Digits significant digits, in fixed notation.
std::string Significant(double V, int Digits) {
  if (V == 0.0 || !std::isfinite(V)) return Plain(V);
  const int Decimals =
      std::clamp(Digits - 1 - static_cast<int>(std::floor(std::log10(std::abs(V)))), 0, 20);
  char Text[64];
  std::snprintf(Text, sizeof Text, "%.*f", Decimals, V);
  return Text;
}

// Accepts a decimal number in [Min, Max]; CLI11 names the option before the message.
CLI::Validator Number(double Min, double Max) {
  return CLI::Validator(
      [Min, Max](std::string& Text) -> std::string {
        double V = 0;
        const auto R = std::from_chars(Text.data(), Text.data() + Text.size(), V);
        if (Text.empty() || (R.ec != std::errc() && R.ec != std::errc::result_out_of_range) ||
            R.ptr != Text.data() + Text.size() || std::isnan(V))
          return "'" + Text + "' is not a number";
        // A number beyond what a double holds (1e400) is out of range like any
        // other too large one; one too small for it (1e-400) is as good as 0.
        if (R.ec == std::errc::result_out_of_range) V = std::strtod(Text.c_str(), nullptr);
        if (!std::isfinite(V) || V < Min || V > Max)
          return Text + " is out of range (" + Plain(Min) + " to " + Plain(Max) + ")";
        return {};
      },
      "", "number");
}

// Accepts a file name whose extension the wave-file writer knows.
CLI::Validator WritableWaveFile() {
  return CLI::Validator(
      [](std::string& Text) -> std::string {
        if (Text.empty()) return "wants a file name";
        try {
          TMVWaveFileWriter::FileTypeOf(Text);
          return {};
        } catch (const EMVWaveFileError& E) {
          return E.what();
        }
      },
      "", "wave file name");
}

// The demo's options, each bound to a field of O. A new option is one more
// statement here.
void AddOptions(CLI::App& App, TOptions& O) {
  // Scripts pass defaults first and the user's arguments after them.
  App.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  App.footer("An option given more than once takes its last value.");
  App.add_option("--input", O.Input,
                 "wave file to process (WAV, AIFF, FLAC, Ogg, ...); default: a tone the demo "
                 "writes next to the output as demo-in.wav")
      ->type_name("FILE");
  App.add_option("--output", O.Output,
                 "file to write; its extension picks the type: " +
                     TMVWaveFileWriter::KnownExtensions() + " (default: demo-out.wav)")
      ->type_name("FILE")
      ->check(WritableWaveFile());
  App.add_option("--gain", O.Gain, "multiply every sample by G (default 0.5; 1 with a fade)")
      ->type_name("G")
      ->check(Number(0.0, 1000.0));
  App.add_option("--fade-in", O.FadeIn, "ramp up from silence over the first S seconds")
      ->type_name("S")
      ->check(Number(0.0, 1e6));
  App.add_option("--fade-out", O.FadeOut, "ramp down to silence over the last S seconds")
      ->type_name("S")
      ->check(Number(0.0, 1e6));
  static const std::map<std::string, TVNSynchronizeType> Modes{
      {"none", TVNSynchronizeType::stNone},
      {"main", TVNSynchronizeType::stMainThread},
      {"flagged", TVNSynchronizeType::stMainThreadFlagged}};
  App.add_option("--sync", O.SyncName,
                 "where the handler runs: none (the reader's stream thread), main or flagged (the "
                 "main thread); default main")
      ->type_name("MODE")
      ->check(CLI::IsMember({"none", "main", "flagged"}))
      ->each([&O](const std::string& Name) { O.Sync = Modes.at(Name); });
  App.add_option("--tone", O.ToneSeconds, "length of the generated tone in seconds (default 2)")
      ->type_name("S")
      ->check(Number(0.01, 3600.0));
  App.add_option("--progress", O.ProgressEvery,
                 "report progress on stderr every S seconds of wall time (default 1; 0: never)")
      ->type_name("S")
      ->check(Number(0.0, 3600.0));
  App.add_flag("--play", O.Play,
               "play the result through the default audio device (a JACK server: jackd or "
               "PipeWire's); writes --output too only when it is given");
  App.add_option("--record", O.RecordSeconds,
                 "capture S seconds from the default audio input into --output instead")
      ->type_name("S")
      ->check(Number(0.01, 36000.0))
      ->excludes("--input")
      ->excludes("--play");
  VNPlotCommandLine::AddPlotOptions(App, O.Plot, "draw the input and the output waveforms, one above the other");
}

// Writes Seconds of a 440 Hz tone at half scale, 16-bit stereo, at Rate.
bool WriteTone(const std::string& Path, double Seconds, int Rate) {
  constexpr int Channels = 2;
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

// Progress on stderr about every Every seconds of wall time, from the first
// Every on: a bar redrawn in place on a terminal, plain lines otherwise.
// Thread: one at a time (the handler's, then main() for Finish).
class TProgress {
 public:
  TProgress(std::int64_t TotalFrames, int Rate, double Every)
      : FTotal(TotalFrames),
        FRate(Rate),
        FEvery(Every),
        FBar(::isatty(STDERR_FILENO) == 1),
        FNext(std::chrono::steady_clock::now() + Interval()) {}

  void Update(std::int64_t Frames) {
    if (FEvery <= 0) return;
    const auto Now = std::chrono::steady_clock::now();
    if (Now < FNext) return;
    FNext = Now + Interval();
    Report(Frames);
  }

  // Completes a bar that was shown and ends its line, so the summary starts
  // on a line of its own.
  void Finish(std::int64_t Frames) {
    if (!FShown || !FBar) return;
    Report(Frames);
    std::fputc('\n', stderr);
  }

 private:
  void Report(std::int64_t Frames) {
    const std::string Done = Significant(static_cast<double>(Frames) / FRate, 3) + " s";
    if (FTotal <= 0) {
      Show(Done + " processed", -1);
      return;
    }
    const double Share =
        std::clamp(static_cast<double>(Frames) / static_cast<double>(FTotal), 0.0, 1.0);
    Show(Done + " of " + Significant(static_cast<double>(FTotal) / FRate, 3) + " s", Share);
  }

  std::chrono::steady_clock::duration Interval() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(FEvery, 1e-6)));
  }

  void Show(const std::string& Text, double Share) {
    FShown = true;
    const int Percent = Share < 0 ? -1 : static_cast<int>(Share * 100.0);
    if (!FBar) {
      std::fprintf(stderr, "demo_main: %s%s\n", Text.c_str(),
                   Percent < 0 ? "" : (" (" + std::to_string(Percent) + " %)").c_str());
      return;
    }
    constexpr int Width = 30;
    std::string Bar(Width, '-');
    if (Share > 0) std::fill_n(Bar.begin(), static_cast<int>(Share * Width), '#');
    std::fprintf(stderr, "\r[%s] %3d %%  %s   ", Bar.c_str(), std::max(Percent, 0), Text.c_str());
    std::fflush(stderr);
  }

  const std::int64_t FTotal;
  const int FRate;
  const double FEvery;
  const bool FBar;
  std::chrono::steady_clock::time_point FNext;
  bool FShown = false;
};

// The application's side of the chain: the handlers and what they measure.
// OnProcessData runs in one thread at a time (the stream thread or the main
// thread), so it reports the progress itself: the main thread may spend the
// whole stream inside one ProcessMessages. The counters are atomic because
// main() reads them.
class TGainJob {
 public:
  TGainJob(const TOptions& O, std::int64_t TotalFrames, int Rate, TProgress& Progress)
      : FReportProgress(!O.Play),
        FGain(O.Gain.value_or(O.FadeIn > 0 || O.FadeOut > 0 ? 1.0 : 0.5)),
        FFadeIn(O.FadeIn * Rate),
        FFadeOut(O.FadeOut * Rate),
        FTotal(TotalFrames),
        FProgress(Progress) {}

  // OnStart, in the reader's thread: the format the stream starts with. An
  // extensible record carries the channel mask after the plain record.
  void Started(TObject*, PWaveFormatEx Format) {
    if (Format->wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
        Format->cbSize >= WaveFormatExtensibleSize) {
      TWaveFormatExtensible X;
      std::memcpy(&X, Format, sizeof X);
      FChannelMask.store(X.dwChannelMask, std::memory_order_relaxed);
      FHasChannelMask.store(true, std::memory_order_relaxed);
    }
  }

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
    std::int64_t Clipped = 0;
    std::int64_t N = FFrames.load(std::memory_order_relaxed);
    for (std::size_t F = 0; F < Frames; ++F, ++N) {
      const double G = GainAt(N);
      for (int C = 0; C < Channels; ++C, In += Codec.Bytes, Out += Codec.Bytes) {
        const double V = Codec.Get(In);
        PeakIn = std::max(PeakIn, std::abs(V));
        Clipped += Codec.Put(Out, V * G);
        PeakOut = std::max(PeakOut, std::abs(Codec.Get(Out)));
      }
    }
    FPeakIn = PeakIn;
    FPeakOut = PeakOut;
    FClipped.fetch_add(Clipped, std::memory_order_relaxed);
    FFrames.store(N, std::memory_order_relaxed);
    FBuffers.fetch_add(1, std::memory_order_relaxed);
    if (FReportProgress) FProgress.Update(N);
  }

  double Gain() const { return FGain; }
  std::int64_t Frames() const { return FFrames.load(std::memory_order_relaxed); }
  std::int64_t Buffers() const { return FBuffers.load(); }
  std::int64_t Clipped() const { return FClipped.load(); }
  double PeakIn() const { return FPeakIn; }
  double PeakOut() const { return FPeakOut; }
  std::optional<Cardinal> ChannelMask() const {
    return FHasChannelMask ? std::optional<Cardinal>(FChannelMask.load()) : std::nullopt;
  }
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

  const bool FReportProgress;  // --play: main() follows the playback instead
  const double FGain, FFadeIn, FFadeOut;
  const std::int64_t FTotal;
  TProgress& FProgress;
  std::atomic<std::int64_t> FFrames{0}, FBuffers{0}, FClipped{0};
  std::atomic<bool> FOnMain{false}, FOnStream{false}, FHasChannelMask{false};
  std::atomic<Cardinal> FChannelMask{0};
  double FPeakIn = 0, FPeakOut = 0;  // read by main() only after the stream ended
};

double Db(double Peak) { return Peak > 0 ? 20.0 * std::log10(Peak) : -INFINITY; }

std::string Decibels(double Peak) {
  const double D = Db(Peak);
  if (!std::isfinite(D)) return "-inf dBFS";
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f dBFS", D);
  return Text;
}

std::string Hex(Cardinal Mask) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "0x%X", Mask);
  return Text;
}

// The folder the output goes in must exist and take new files. Checked
// first, so a bad --output is named as the user gave it, not as the tone the
// demo would write next to it.
bool OutputFolderIsUsable(const std::string& Output) {
  namespace fs = std::filesystem;
  const fs::path Given = fs::path(Output).parent_path();
  const fs::path Folder = Given.empty() ? fs::path(".") : Given;
  std::error_code Error;
  const fs::file_status Status = fs::status(Folder, Error);
  std::string Problem;
  if (!fs::exists(Status))
    Problem = "the folder '" + Folder.string() + "' does not exist";
  else if (!fs::is_directory(Status))
    Problem = "'" + Folder.string() + "' is not a folder";
  else if (::access(Folder.c_str(), W_OK | X_OK) != 0)
    Problem = "the folder '" + Folder.string() + "' is not writable";
  if (Problem.empty()) return true;
  std::fprintf(stderr, "demo_main: cannot write output '%s': %s\n", Output.c_str(), Problem.c_str());
  return false;
}

// Seconds to the microsecond, written in full ("2", "0.045351").
std::string Seconds(double S) { return Plain(std::round(S * 1e6) / 1e6); }

// The fades fit the input: each at most as long as it, and both together too,
// since a fade-out that starts before the fade-in ends would cut the ramp
// short. What names the input. Says which fade, how long, and the input's
// length; a fade too long on its own is named alone, as the other one would
// not help it fit. Checked before anything is written.
bool FadesFit(const TOptions& O, std::int64_t Frames, int Rate, const std::string& What) {
  // Half a frame of slack: fades that meet at the same frame do not overlap.
  const double Length = static_cast<double>(Frames) + 0.5;
  if ((O.FadeIn + O.FadeOut) * Rate <= Length) return true;
  const std::string Input = What + " is " + Seconds(static_cast<double>(Frames) / Rate) +
                            " s long (" + std::to_string(Frames) + " frames at " +
                            std::to_string(Rate) + " Hz)";
  const auto TooLong = [&](const char* Option, double S) {
    if (S * Rate <= Length) return false;
    std::fprintf(stderr, "demo_main: %s %s s is too long: %s\n", Option, Plain(S).c_str(), Input.c_str());
    return true;
  };
  if (!TooLong("--fade-in", O.FadeIn) && !TooLong("--fade-out", O.FadeOut))
    std::fprintf(stderr, "demo_main: --fade-in %s s and --fade-out %s s overlap (together %s s): %s\n",
                 Plain(O.FadeIn).c_str(), Plain(O.FadeOut).c_str(),
                 Plain(O.FadeIn + O.FadeOut).c_str(), Input.c_str());
  return false;
}

// The type and the sample format of the file written, as libsndfile reads it
// back: the writer takes the sample format from the stream, so an Ogg input
// (decoded to float) becomes a 32-bit float WAV.
std::string WrittenType(const std::string& Path) {
  const std::string Type = TMVWaveFileWriter::FileTypeOf(Path);
  SF_INFO Info{};
  SNDFILE* File = sf_open(Path.c_str(), SFM_READ, &Info);
  if (File == nullptr) return Type;
  sf_close(File);
  const char* Samples = nullptr;
  switch (Info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: Samples = "8-bit"; break;
    case SF_FORMAT_PCM_U8: Samples = "8-bit unsigned"; break;
    case SF_FORMAT_PCM_16: Samples = "16-bit"; break;
    case SF_FORMAT_PCM_24: Samples = "24-bit"; break;
    case SF_FORMAT_PCM_32: Samples = "32-bit"; break;
    case SF_FORMAT_FLOAT: Samples = "32-bit float"; break;
    case SF_FORMAT_DOUBLE: Samples = "64-bit float"; break;
    default: break;  // Vorbis: the type names the codec already
  }
  return Samples != nullptr ? Type + ", " + Samples : Type;
}

// The output must not be the input, under any name, nor the tone the demo is
// about to write as its input; checked before anything is written.
bool OutputIsSafe(const TOptions& O, bool Generated) {
  namespace fs = std::filesystem;
  std::error_code Error;
  const fs::path Output = fs::weakly_canonical(O.Output, Error);
  if (Generated && !Error && Output == fs::weakly_canonical(O.Input, Error) && !Error) {
    std::fprintf(stderr,
                 "demo_main: output %s is where the demo writes its input tone; give another "
                 "--output, or an --input\n",
                 O.Output.c_str());
    return false;
  }
  try {
    VNOutputPath::CheckNotAnInput(O.Output, {O.Input});
    // The plot ends in .png, so it is never the wave output; it may be the input.
    if (!O.Plot.File.empty()) VNOutputPath::CheckNotAnInput(O.Plot.File, {O.Input});
  } catch (const VNOutputPath::ESameFile& E) {
    std::fprintf(stderr, "demo_main: %s\n", E.what());
    return false;
  }
  return true;
}

// The default device of the running JACK server that plays (Playback) or
// captures; prints why there is none. Asked before anything is written.
std::optional<TMVAudioDeviceInfo> DefaultDevice(bool Playback) {
  try {
    for (const TMVAudioDeviceInfo& D : ListAudioDevices())
      if (D.Physical && (Playback ? D.PlaybackChannels : D.CaptureChannels) > 0) return D;
    std::fprintf(stderr, "demo_main: the JACK server has no %s device (no physical %s ports)\n",
                 Playback ? "playback" : "capture", Playback ? "playback" : "capture");
  } catch (const EMVAudioDeviceError& E) {
    std::fprintf(stderr, "demo_main: cannot %s: %s\n", Playback ? "play" : "record", E.what());
  }
  return std::nullopt;
}

// --record: the capture, its counting and the file, in the capture thread
// (SynchronizeType stNone); the handler trims the last buffer and asks the
// input to stop once Limit frames have gone on.
class TRecordJob {
 public:
  TRecordJob(std::int64_t Limit, TMVAudioInput* Input) : FLimit(Limit), FInput(Input) {}
  void ProcessData(TObject*, TRef<IMVAudioBuffer> InBuffer, TRef<IMVAudioBuffer>& OutBuffer,
                   bool& SendOutputData) {
    const std::int64_t Done = FFrames.load(std::memory_order_relaxed);
    const std::int64_t Take = std::min<std::int64_t>(static_cast<std::int64_t>(InBuffer->FrameCount()), FLimit - Done);
    if (Take <= 0) {
      SendOutputData = false;
      return;
    }
    if (Take < static_cast<std::int64_t>(InBuffer->FrameCount())) OutBuffer->SetFrameCount(static_cast<std::size_t>(Take));
    FFrames.store(Done + Take, std::memory_order_relaxed);
    if (Done + Take >= FLimit) FInput->Stop();  // from its own thread: only asks
  }
  std::int64_t Frames() const { return FFrames.load(std::memory_order_relaxed); }

 private:
  const std::int64_t FLimit;
  TMVAudioInput* const FInput;
  std::atomic<std::int64_t> FFrames{0};
};

int Record(const TOptions& O) {
  const std::optional<TMVAudioDeviceInfo> Device = DefaultDevice(/*Playback=*/false);
  if (!Device) return ExitFailure;
  const auto Limit = static_cast<std::int64_t>(std::llround(*O.RecordSeconds * Device->SampleRate));
  TProgress Progress(Limit, static_cast<int>(Device->SampleRate), O.ProgressEvery);
  std::int64_t Written = 0, Periods = 0, Overruns = 0;
  Integer Latency = 0;
  Word Channels = 0;
  std::string Error;
  try {
    TOwned<TComponent> Owner = NewObject<TComponent>(nullptr);
    auto* Mic = static_cast<TMVAudioInput*>(TMetaClass::Factory<TMVAudioInput>(Owner.get()));
    auto* Filter = static_cast<TMVGenericFilter*>(TMetaClass::Factory<TMVGenericFilter>(Owner.get()));
    auto* Writer = static_cast<TMVWaveFileWriter*>(TMetaClass::Factory<TMVWaveFileWriter>(Owner.get()));
    Mic->SetNameValue("Input");
    Mic->SetChannels(0);  // as many as the device has
    Mic->SetSampleFormat(TMVSampleFormat::sfInt16);
    TRecordJob Job(Limit, Mic);
    Filter->SetOnProcessData(TMVProcessAudioNotify::Bind<&TRecordJob::ProcessData>(&Job));
    Filter->SetSynchronizeType(TVNSynchronizeType::stNone);
    Writer->SetFileName(O.Output);
    Mic->OutputPin.Connect(&Filter->InputPin);
    Filter->OutputPin.Connect(&Writer->InputPin);
    Mic->Start();
    Channels = static_cast<Word>(Mic->PortNames().size());
    // A device that stops delivering ends the take instead of hanging it.
    std::int64_t Seen = -1;
    auto LastMove = std::chrono::steady_clock::now();
    while (!Writer->WaitForStop(std::chrono::milliseconds(0))) {
      Application->HandleMessageFor(std::chrono::milliseconds(20));
      Progress.Update(Job.Frames());
      Latency = std::max(Latency, Mic->DeviceLatency());
      const auto Now = std::chrono::steady_clock::now();
      if (Mic->Frames() != Seen) {
        Seen = Mic->Frames();
        LastMove = Now;
      } else if (Now - LastMove > std::chrono::seconds(3)) {
        Error = "the input device delivered nothing for 3 s";
        Mic->Stop();
      }
    }
    Progress.Finish(Job.Frames());
    if (Error.empty()) Error = Mic->LastError();
    Written = Writer->FramesWritten();
    Periods = Mic->Periods();
    Overruns = Mic->Overruns();
  } catch (const std::exception& E) {
    Error = E.what();
  }
  if (!Error.empty() || Written != Limit) {
    // Nothing half-written: a take that did not finish is removed.
    std::error_code Ignored;
    std::filesystem::remove(O.Output, Ignored);
    std::fprintf(stderr, "demo_main: the recording failed: %s\n",
                 Error.empty() ? ("only " + std::to_string(Written) + " frames arrived").c_str() : Error.c_str());
    return ExitFailure;
  }
  std::printf("recorded: %s (%s)\n", O.Output.c_str(), WrittenType(O.Output).c_str());
  std::printf("          %lld frames (%s s), %u channels, 16-bit, %u Hz, from the default input\n",
              static_cast<long long>(Written), Significant(static_cast<double>(Written) / Device->SampleRate, 3).c_str(),
              static_cast<unsigned>(Channels), static_cast<unsigned>(Device->SampleRate));
  std::printf("device:   %s; %lld periods, %lld overruns, latency %d frames\n", Device->Name.c_str(),
              static_cast<long long>(Periods), static_cast<long long>(Overruns), static_cast<int>(Latency));
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  TOptions O;
  CLI::App App("Passes a wave file through a generic audio filter that applies a gain or a fade.",
               "demo_main");
  VNCommandLine::Prepare(App);
  AddOptions(App, O);
  if (const auto Exit = VNCommandLine::Parse(App, Argc, Argv)) return *Exit;
  O.OutputGiven = App.count("--output") > 0;
  // Only --play of a given input with no --output writes nothing at all.
  if ((!O.Play || O.OutputGiven || O.Input.empty()) && !OutputFolderIsUsable(O.Output))
    return ExitFailure;
  if (O.RecordSeconds) return Record(O);

  // --play asks the server first: without one nothing is written. The tone
  // the demo writes then has the device's rate (the devices do not resample).
  int ToneRate = 44100;
  std::optional<TMVAudioDeviceInfo> Device;
  if (O.Play) {
    Device = DefaultDevice(/*Playback=*/true);
    if (!Device) return ExitFailure;
    ToneRate = static_cast<int>(Device->SampleRate);
  }
  const bool Writing = !O.Play || O.OutputGiven;
  const bool Generated = O.Input.empty();
  if (Generated) O.Input = (std::filesystem::path(O.Output).parent_path() / "demo-in.wav").string();
  if (!OutputIsSafe(O, Generated)) return ExitFailure;
  if (Generated) {
    const auto ToneFrames = static_cast<std::int64_t>(std::lround(O.ToneSeconds * ToneRate));
    if (!FadesFit(O, ToneFrames, ToneRate, "the tone (--tone " + Plain(O.ToneSeconds) + ")") ||
        !WriteTone(O.Input, O.ToneSeconds, ToneRate))
      return ExitFailure;
  }

  // Ask libsndfile first, so a bad input file is named before any chain exists.
  SF_INFO Info{};
  SNDFILE* Probe = sf_open(O.Input.c_str(), SFM_READ, &Info);
  if (Probe == nullptr) {
    std::fprintf(stderr, "demo_main: cannot read input file '%s': %s\n", O.Input.c_str(),
                 sf_strerror(nullptr));
    return ExitFailure;
  }
  SF_FORMAT_INFO InputType{};
  InputType.format = Info.format & SF_FORMAT_TYPEMASK;
  sf_command(Probe, SFC_GET_FORMAT_INFO, &InputType, sizeof InputType);
  sf_close(Probe);
  if (!Generated && !FadesFit(O, Info.frames, Info.samplerate, "the input '" + O.Input + "'"))
    return ExitFailure;

  TProgress Progress(Info.frames, Info.samplerate, O.ProgressEvery);
  TGainJob Job(O, Info.frames, Info.samplerate, Progress);
  const auto Started = std::chrono::steady_clock::now();
  std::int64_t Written = 0, Played = 0, Underruns = 0;
  Integer Latency = 0, Buffered = 0;
  Cardinal LostMask = 0;
  try {
    // The owner frees the three components, last created first.
    TOwned<TComponent> Owner = NewObject<TComponent>(nullptr);
    auto* Reader = static_cast<TMVWaveFileReader*>(TMetaClass::Factory<TMVWaveFileReader>(Owner.get()));
    auto* Gain = static_cast<TMVGenericFilter*>(TMetaClass::Factory<TMVGenericFilter>(Owner.get()));
    auto* Writer = static_cast<TMVWaveFileWriter*>(TMetaClass::Factory<TMVWaveFileWriter>(Owner.get()));
    Reader->SetFileName(O.Input);
    Writer->SetFileName(O.Output);
    Gain->OnStart = TMVFormatEvent::Bind<&TGainJob::Started>(&Job);
    Gain->SetOnProcessData(TMVProcessAudioNotify::Bind<&TGainJob::ProcessData>(&Job));
    Gain->SetSynchronizeType(O.Sync);
    Reader->OutputPin.Connect(&Gain->InputPin);
    // --play: the output opens its device at the start, before the writer
    // opens its file, and passes every buffer on to it.
    TMVAudioOutput* Speaker = nullptr;
    if (O.Play) {
      Speaker = static_cast<TMVAudioOutput*>(TMetaClass::Factory<TMVAudioOutput>(Owner.get()));
      Speaker->SetNameValue("Speaker");
      Gain->OutputPin.Connect(&Speaker->InputPin);
      if (Writing) Speaker->OutputPin.Connect(&Writer->InputPin);
    } else {
      Gain->OutputPin.Connect(&Writer->InputPin);
    }
    // --plot: taps beside the filter's input and the writer's, gone before the chain.
    TOwned<SignalTap::TSignalTap> TapIn, TapOut;
    if (!O.Plot.File.empty()) {
      TapIn = NewObject<SignalTap::TSignalTap>(nullptr, "Input: " + O.Input, 48000.0,
                                               O.Plot.Spectrum);
      TapOut = NewObject<SignalTap::TSignalTap>(nullptr, "Output: " + O.Output, 48000.0,
                                                O.Plot.Spectrum);
      Reader->OutputPin.Connect(&TapIn->InputPin);
      Gain->OutputPin.Connect(&TapOut->InputPin);
    }

    Reader->Start();
    // The main-thread loop: queued buffers are processed here. HandleMessageFor
    // returns as soon as work waits, and at the latest after the timeout, so
    // the loop also sees the end of a stream that posts nothing (--sync none).
    // With --play the bar follows what the device has played.
    auto Ended = [&] { return Writing ? Writer->WaitForStop(std::chrono::milliseconds(0)) : !Reader->Running(); };
    while (!Ended()) {
      Application->HandleMessageFor(std::chrono::milliseconds(20));
      if (Speaker != nullptr) {
        Progress.Update(Speaker->Frames());
        // Read while the device is open: the stop closes it.
        Latency = std::max(Latency, Speaker->DeviceLatency());
        Buffered = std::max(Buffered, Speaker->BufferLatency());
      }
    }
    Application->ProcessMessages();
    Progress.Finish(Speaker != nullptr ? Speaker->Frames() : Job.Frames());
    if (Speaker != nullptr) {
      Played = Speaker->Frames();
      Underruns = Speaker->Underruns();
    }
    if (const std::string Error = Reader->LastError(); !Error.empty()) {
      std::fprintf(stderr, "demo_main: the stream failed: %s\n", Error.c_str());
      return ExitFailure;
    }
    Written = Writer->FramesWritten();
    LostMask = Writer->LostChannelMask();
    if (!O.Plot.File.empty())
      SignalPlot::WritePng(O.Plot.File, {TapIn->Snapshot(), TapOut->Snapshot()}, O.Plot.Options());
  } catch (const std::exception& E) {
    Progress.Finish(Job.Frames());
    std::fprintf(stderr, "demo_main: %s\n", E.what());
    return ExitFailure;
  }
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();

  std::string Process = "gain " + Plain(Job.Gain());
  if (O.FadeIn > 0) Process += ", fade-in " + Plain(O.FadeIn) + " s";
  if (O.FadeOut > 0) Process += ", fade-out " + Plain(O.FadeOut) + " s";
  std::string Channels =
      std::to_string(Info.channels) + (Info.channels == 1 ? " channel" : " channels");
  if (const auto Mask = Job.ChannelMask()) Channels += " (" + SpeakerList(*Mask) + ")";
  const std::int64_t Samples = Job.Frames() * Info.channels;
  std::printf("input:    %s%s\n", O.Input.c_str(),
              Generated ? (" (written by the demo: 440 Hz tone, 16-bit stereo, " + std::to_string(ToneRate) + " Hz)").c_str() : "");
  std::printf("          %s, %s s, %s, %d Hz\n", InputType.name != nullptr ? InputType.name : "?",
              Significant(static_cast<double>(Info.frames) / Info.samplerate, 3).c_str(),
              Channels.c_str(), Info.samplerate);
  if (Writing)
    std::printf("output:   %s (%s)\n", O.Output.c_str(), WrittenType(O.Output).c_str());
  else
    std::printf("output:   none written (--play without --output)\n");
  if (O.Play)
    std::printf("played:   %lld frames through %s at %u Hz; %lld underruns, latency %d frames "
                "(+ up to %d buffered)\n",
                static_cast<long long>(Played), Device->Name.c_str(),
                static_cast<unsigned>(Device->SampleRate), static_cast<long long>(Underruns),
                static_cast<int>(Latency), static_cast<int>(Buffered));
  std::printf("process:  %s, --sync %s\n", Process.c_str(), O.SyncName.c_str());
  std::printf("frames:   %lld processed, %lld written, in %lld buffers\n",
              static_cast<long long>(Job.Frames()), static_cast<long long>(Written),
              static_cast<long long>(Job.Buffers()));
  std::printf("peak:     in %s (%s), out %s (%s)\n", Significant(Job.PeakIn(), 4).c_str(),
              Decibels(Job.PeakIn()).c_str(), Significant(Job.PeakOut(), 4).c_str(),
              Decibels(Job.PeakOut()).c_str());
  std::printf(
      "clipped:  %lld of %lld samples%s\n", static_cast<long long>(Job.Clipped()),
      static_cast<long long>(Samples),
      Job.Clipped() == 0
          ? ""
          : (" (" +
             Significant(100.0 * static_cast<double>(Job.Clipped()) / static_cast<double>(Samples),
                         3) +
             " %): lower the gain")
                .c_str());
  std::printf("handler:  %s\n", Job.HandlerThread());
  std::printf("elapsed:  %s\n", Seconds < 10 ? (Significant(Seconds * 1000, 3) + " ms").c_str()
                                             : (Significant(Seconds, 3) + " s").c_str());
  if (!O.Plot.File.empty()) std::printf("plot:     %s\n", O.Plot.File.c_str());
  if (LostMask != 0)
    std::fprintf(stderr, "demo_main: note: '%s' keeps no channel mask; the input's was %s (%s)\n",
                 O.Output.c_str(), Hex(LostMask).c_str(), SpeakerList(LostMask).c_str());
  if (O.Play && Played != Info.frames) {
    std::fprintf(stderr, "demo_main: %lld of %lld frames were played\n", static_cast<long long>(Played),
                 static_cast<long long>(Info.frames));
    return ExitFailure;
  }
  if (Writing && Written != Info.frames) {
    std::fprintf(stderr, "demo_main: %lld of %lld frames reached '%s'\n",
                 static_cast<long long>(Written), static_cast<long long>(Info.frames),
                 O.Output.c_str());
    return ExitFailure;
  }
  return 0;
}
