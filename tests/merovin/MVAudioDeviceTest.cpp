// The device components against a real JACK server that each test starts
// itself (the dummy backend: no hardware). Sections: what a start refuses,
// the loopback from an output into an input, a producer that stalls, and
// ending a running device every way it can end.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "JackServer.h"
#include "MerovinTestSupport.h"
#include "merovin/MVAudioDevice.h"
#include "merovin/MVSampleCodec.h"
#include "rtl/Streaming.h"
#include "vcl/Forms.h"
#include "vcl/Palette.h"

namespace {

using namespace MerovinTest;

int ThreadCount() {
  int N = 0;
  if (DIR* D = ::opendir("/proc/self/task")) {
    while (const dirent* E = ::readdir(D)) N += E->d_name[0] != '.';
    ::closedir(D);
  }
  return N;
}

// Runs Action on a thread of its own and fails (ending the run, so nothing
// hangs) if it has not returned within a few seconds.
void ReturnsPromptly(const char* What, const std::function<void()>& Action) {
  std::atomic<bool> Done{false};
  std::thread T([&] {
    Action();
    Done = true;
  });
  if (!PollUntil([&] { return Done.load(); }, 5)) {
    std::fprintf(stderr, "%s did not return within 5 s\n", What);
    std::abort();
  }
  T.join();
}

// A chain source the test drives: a start in a format, buffers, a stop, from
// a thread of its own; it can hold before the buffers and pause between them.
class TTestSource : public TMVCommonFilter {
 public:
  explicit TTestSource(TComponent* AOwner) : TMVCommonFilter(AOwner) {}
  ~TTestSource() override { Join(); }

  // Sends Start, waits for Go (when given), then the frames of Bytes in
  // buffers of Piece frames, sleeping Pause after the buffer at PauseAt.
  void Play(const TWaveFormatEx& Format, std::vector<Byte> Bytes, std::size_t Piece,
            std::function<bool()> Go = nullptr, std::size_t PauseAt = SIZE_MAX,
            std::chrono::milliseconds Pause = {}) {
    FThread = std::thread([=, this] {
      try {
        OutputPin.Notify(MakeRef<TKVStartWaveOperation>(0, static_cast<float>(Format.nSamplesPerSec), &Format));
        if (Go) PollUntil(Go, 10);
        const std::size_t Frame = Format.nBlockAlign;
        std::size_t Index = 0;
        for (std::size_t At = 0; At < Bytes.size() && !FQuit; At += Piece * Frame, ++Index) {
          const std::size_t N = std::min(Piece * Frame, Bytes.size() - At);
          OutputPin.SubmitBuffer(MakeRef<TMVAudioBuffer>(Format, std::span<const Byte>(Bytes.data() + At, N)));
          Submitted += static_cast<std::int64_t>(N / Frame);
          if (Index == PauseAt) std::this_thread::sleep_for(Pause);
        }
        OutputPin.Stop();
      } catch (const std::exception& E) {
        Error = E.what();
      }
      Finished = true;
    });
  }
  void Join() {
    if (FThread.joinable()) FThread.join();
  }
  std::string Error;
  std::atomic<std::int64_t> Submitted{0};  // frames whose SubmitBuffer has returned
  std::atomic<bool> Finished{false};
  std::atomic<bool> FQuit{false};

 private:
  std::thread FThread;
};

struct TSample {
  const char* Name;
  TMVSampleFormat Capture;
  Word Tag;
  Word Bits;
};
constexpr TSample Int16{"Int16", TMVSampleFormat::sfInt16, WAVE_FORMAT_PCM, 16};
constexpr TSample Int24{"Int24", TMVSampleFormat::sfInt24, WAVE_FORMAT_PCM, 24};
constexpr TSample Float32{"Float32", TMVSampleFormat::sfFloat32, WAVE_FORMAT_IEEE_FLOAT, 32};

// Frames of noise every value of which the format holds exactly, none of
// them zero (so the first frame of the signal is found in the capture).
std::vector<Byte> Noise(const TWaveFormatEx& F, std::size_t Frames) {
  std::mt19937 Gen(1234);
  const TSampleCodec Codec{F.wFormatTag, F.wBitsPerSample / 8};
  const double Scale = F.wBitsPerSample == 16 ? 32768.0 : 8388608.0;
  std::uniform_int_distribution<int> Value(-static_cast<int>(Scale) + 1, static_cast<int>(Scale) - 1);
  std::vector<Byte> Bytes(Frames * F.nBlockAlign);
  for (std::size_t I = 0; I < Frames * F.nChannels; ++I) {
    int V = Value(Gen);
    if (V == 0) V = 1;
    Codec.Put(Bytes.data() + I * (F.wBitsPerSample / 8), V / Scale);
  }
  return Bytes;
}

class AudioDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { Threads = ThreadCount(); }
  // No thread of the device library or of ours is left behind.
  void ExpectNoThreadLeft() {
    EXPECT_TRUE(PollUntil([&] { return ThreadCount() <= Threads; }, 5))
        << ThreadCount() << " threads, " << Threads << " before";
  }
  int Threads = 0;
  VNTest::TJackServer Server;
};

// ---------------------------------------------------------------------------
// What a start refuses

TEST(AudioDeviceErrorTest, NoServerFailsAtOnceNamingTheServer) {
  TOwned<TMVAudioInput> In = NewObject<TMVAudioInput>(nullptr);
  In->SetNameValue("Mic");
  In->SetServer("vn-no-such-server-" + std::to_string(::getpid()));
  try {
    In->Start();
    FAIL() << "started without a server";
  } catch (const EMVAudioDeviceError& E) {
    EXPECT_NE(std::string(E.what()).find("TMVAudioInput 'Mic': no JACK server 'vn-no-such-server-"),
              std::string::npos)
        << E.what();
  }
  EXPECT_FALSE(In->Running());
  EXPECT_NE(In->LastError(), "");
  EXPECT_THROW(ListAudioDevices(In->Server()), EMVAudioDeviceError);
}

struct TRefusedCase {
  const char* Name;
  std::function<void(TMVAudioDevice&)> Setup;
  Word Tag, Channels;
  Cardinal Rate;
  const char* Message;
};

class AudioOutputRefusesTest : public AudioDeviceTest,
                               public ::testing::WithParamInterface<TRefusedCase> {};

// A start the device cannot take raises into the delivering thread, naming
// the device and the format, and leaves the device closed.
TEST_P(AudioOutputRefusesTest, NamesTheDeviceAndTheFormat) {
  const TRefusedCase& C = GetParam();
  TOwned<TTestSource> Source = NewObject<TTestSource>(nullptr);
  TOwned<TMVAudioOutput> Out = NewObject<TMVAudioOutput>(nullptr);
  Out->SetNameValue("Speaker");
  Out->SetServer(Server.Name());
  C.Setup(*Out);
  Source->OutputPin.Connect(&Out->InputPin);
  const TWaveFormatEx F = MakeWaveFormat(C.Tag, C.Channels, C.Rate, 16);
  Source->Play(F, Noise(F, 64), 64);
  Source->Join();
  EXPECT_NE(Source->Error.find(C.Message), std::string::npos) << Source->Error;
  EXPECT_EQ(Out->LastError(), Source->Error);
  EXPECT_FALSE(Out->DeviceOpen());
  Out.reset();
  ExpectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Starts, AudioOutputRefusesTest,
    ::testing::Values(
        TRefusedCase{"AnotherRate", [](TMVAudioDevice&) {}, WAVE_FORMAT_PCM, 2, 44100,
                     "device 'the system default' on JACK server 'vn-test'"},
        TRefusedCase{"AnotherRateNamesIt", [](TMVAudioDevice&) {}, WAVE_FORMAT_PCM, 2, 44100,
                     "runs at 48000 Hz and cannot play 16-bit integer, 2 channels at 44100 Hz"},
        TRefusedCase{"NoSuchDevice", [](TMVAudioDevice& D) { D.SetDevice("nowhere"); },
                     WAVE_FORMAT_PCM, 2, 48000, "has no device 'nowhere'; its devices are: 0 system"},
        TRefusedCase{"NoSuchIndex", [](TMVAudioDevice& D) { D.SetDevice("7"); }, WAVE_FORMAT_PCM,
                     2, 48000, "has no device '7'"},
        TRefusedCase{"ChannelsUnderRefuse",
                     [](TMVAudioDevice& D) { D.SetFormatMismatch(TMVFormatMismatch::fmRefuse); },
                     WAVE_FORMAT_PCM, 6, 48000,
                     "device 'the system default' on JACK server"},
        TRefusedCase{"UnknownTag", [](TMVAudioDevice&) {}, 0x55, 2, 48000,
                     "cannot play format tag 85"}),
    [](const ::testing::TestParamInfo<TRefusedCase>& I) { return std::string(I.param.Name); });

// The two components stand on the palette beside the wave files, and every
// published property goes through a stored form and back.
TEST(AudioDeviceFormTest, PropertiesRoundTripThroughAFormAndTheClassesAreOnThePalette) {
  RegisterAudioDeviceComponents();
  RegisterClass(TForm::StaticClass());  // the root the stored form names
  EXPECT_EQ(Palette::PageOf(TMVAudioOutput::StaticClass()), "Merovin Framework");
  EXPECT_EQ(Palette::PageOf(TMVAudioInput::StaticClass()), "Merovin Framework");
  TOwned<TForm> Form = NewObject<TForm>(nullptr);
  Form->SetNameValue("Form1");
  TMVAudioInput* In = NewObject<TMVAudioInput>(Form.get()).release();
  TMVAudioOutput* Out = NewObject<TMVAudioOutput>(Form.get()).release();
  In->SetNameValue("Mic");
  Out->SetNameValue("Speaker");
  In->SetServer("studio");
  In->SetDevice("1");
  In->SetSampleRate(44100);
  In->SetChannels(6);
  In->SetFramesPerPeriod(64);
  In->SetFormatMismatch(TMVFormatMismatch::fmRefuse);
  In->SetAutoConnect(false);
  In->SetSampleFormat(TMVSampleFormat::sfInt24);
  Out->SetDevice("system");
  In->OutputPin.Connect(&Out->InputPin);
  const std::string Text = ComponentToText(Form.get());
  for (const char* Line : {"Server = 'studio'", "Device = '1'", "SampleRate = 44100", "Channels = 6",
                           "FramesPerPeriod = 64", "FormatMismatch = fmRefuse", "AutoConnect = False",
                           "SampleFormat = sfInt24", "Device = 'system'", "InputPin.SourcePin = Mic.OutputPin"})
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << " in\n" << Text;
  TOwned<TComponent> Back = TextToComponent(Text);
  auto* BackIn = dynamic_cast<TMVAudioInput*>(Back->FindComponent("Mic"));
  auto* BackOut = dynamic_cast<TMVAudioOutput*>(Back->FindComponent("Speaker"));
  ASSERT_TRUE(BackIn && BackOut);
  EXPECT_EQ(BackIn->SampleFormat(), TMVSampleFormat::sfInt24);
  EXPECT_EQ(BackIn->FormatMismatch(), TMVFormatMismatch::fmRefuse);
  EXPECT_EQ(BackOut->InputPin.SourcePin(), &BackIn->OutputPin);
  EXPECT_EQ(ComponentToText(Back.get()), Text);
  EXPECT_THROW(In->SetFramesPerPeriod(8), EInvalidOperation);
  EXPECT_THROW(In->SetChannels(65), EInvalidOperation);
}

// The devices a server has: the dummy backend's "system" first, with the
// server's rate; a device by index or by name opens the same ports.
TEST_F(AudioDeviceTest, ListsTheServersDevicesAndFindsThemByIndexOrName) {
  const std::vector<TMVAudioDeviceInfo> List = ListAudioDevices(Server.Name());
  ASSERT_FALSE(List.empty());
  EXPECT_EQ(List[0].Name, "system");
  EXPECT_TRUE(List[0].Physical);
  EXPECT_EQ(List[0].SampleRate, 48000u);
  EXPECT_EQ(List[0].PeriodFrames, 256);
  EXPECT_EQ(List[0].PlaybackChannels, 2);
  EXPECT_EQ(List[0].CaptureChannels, 2);
  for (const char* Device : {"0", "system", ""}) {
    SCOPED_TRACE(Device);
    TOwned<TMVAudioInput> In = NewObject<TMVAudioInput>(nullptr);
    In->SetServer(Server.Name());
    In->SetDevice(Device);
    In->SetChannels(0);  // as many as the device has
    In->Start();
    const std::vector<std::string> Ports = In->PortNames();
    ASSERT_EQ(Ports.size(), 2u);
    const char** Connected = jack_port_get_all_connections(
        Server.Client(), jack_port_by_name(Server.Client(), Ports[1].c_str()));
    ASSERT_NE(Connected, nullptr);
    EXPECT_STREQ(Connected[0], "system:capture_2");
    jack_free(Connected);
    In->Stop();
  }
}

// ---------------------------------------------------------------------------
// Loopback

// What a loopback captured, and what both ends counted.
struct TLoopResult {
  std::vector<Byte> Got;
  TWaveFormatEx Format{};
  std::size_t Offset = 0;  // frames of silence before the first sound
  // Underruns may include the one period between the last buffer and the
  // stop; one in the signal shows as a difference in the samples.
  std::int64_t OutFirst = 0, InFirst = 0, Played = 0, Underruns = 0, Overruns = 0;
  std::string Errors;
};

class AudioLoopTest : public AudioDeviceTest {
 protected:
  // Plays Played (in F) through an output of Ports ports into an input of as
  // many, in Capture, connected port to port with the server's API.
  TLoopResult Loop(const TWaveFormatEx& F, const std::vector<Byte>& Played, Word Ports, TMVSampleFormat Capture) {
    TLoopResult R;
    TOwned<TMVAudioInput> In = NewObject<TMVAudioInput>(nullptr);
    TOwned<TRecorder> Down = NewObject<TRecorder>(nullptr);
    TOwned<TTestSource> Source = NewObject<TTestSource>(nullptr);
    TOwned<TMVAudioOutput> Out = NewObject<TMVAudioOutput>(nullptr);
    for (TMVAudioDevice* D : {static_cast<TMVAudioDevice*>(In.get()), static_cast<TMVAudioDevice*>(Out.get())}) {
      D->SetServer(Server.Name());
      D->SetAutoConnect(false);
      D->SetChannels(Ports);
      // Slack for slow (sanitized) builds: the test is about the samples.
      D->SetFramesPerPeriod(2048);
    }
    In->SetNameValue("Mic");
    Out->SetNameValue("Speaker");
    In->SetSampleFormat(Capture);
    In->OutputPin.Connect(&Down->InputPin);
    Source->OutputPin.Connect(&Out->InputPin);
    In->Start();
    std::atomic<bool> Connected{false};
    Source->Play(F, Played, 1000, [&] { return Connected.load(); });
    EXPECT_TRUE(PollUntil([&] { return Out->DeviceOpen() || Source->Finished; }, 10)) << Source->Error;
    const std::vector<std::string> Outs = Out->PortNames(), Ins = In->PortNames();
    EXPECT_EQ(Outs.size(), Ports);
    EXPECT_EQ(Ins.size(), Ports);
    for (std::size_t I = 0; I < std::min(Outs.size(), Ins.size()); ++I) EXPECT_TRUE(Server.Connect(Outs[I], Ins[I]));
    Connected = true;
    Source->Join();
    const std::int64_t Captured = In->Frames();
    EXPECT_TRUE(PollUntil([&] { return In->Frames() > Captured + 4096; }, 10));
    In->Stop();
    for (const TRef<IMVAudioBuffer>& B : Down->Buffers()) R.Got.insert(R.Got.end(), B->Data(), B->Data() + B->Size());
    if (!Down->Buffers().empty()) R.Format = Down->Buffers().front()->Format();
    const std::size_t Align = std::max<std::size_t>(R.Format.nBlockAlign, 1);
    while ((R.Offset + 1) * Align <= R.Got.size() &&
           std::all_of(R.Got.begin() + R.Offset * Align, R.Got.begin() + (R.Offset + 1) * Align, [](Byte B) { return B == 0; }))
      ++R.Offset;
    R.OutFirst = Out->FirstFrameTime();
    R.InFirst = In->FirstFrameTime();
    R.Played = Out->Frames();
    R.Underruns = Out->Underruns();
    R.Overruns = In->Overruns();
    R.Errors = Source->Error + In->LastError() + Out->LastError();
    return R;
  }
};

struct TLoopCase {
  TSample Sample;
  Word Channels;
};

class AudioLoopbackTest : public AudioLoopTest, public ::testing::WithParamInterface<TLoopCase> {};

// The output plays noise into the input's ports (connected with the server's
// API); the capture holds silence, then every played sample unchanged, after
// the round trip both components measure.
TEST_P(AudioLoopbackTest, CapturesEverySamplePlayedAfterTheMeasuredLatency) {
  const TLoopCase& C = GetParam();
  const TWaveFormatEx F = MakeWaveFormat(C.Sample.Tag, C.Channels, 48000, C.Sample.Bits);
  constexpr std::size_t Frames = 12000;  // a quarter of a second
  const std::vector<Byte> Played = Noise(F, Frames);
  const TLoopResult R = Loop(F, Played, C.Channels, C.Sample.Capture);
  ASSERT_EQ(R.Errors, "");
  EXPECT_EQ(R.Played, static_cast<std::int64_t>(Frames));
  ASSERT_EQ(R.Format.nChannels, C.Channels);
  ASSERT_EQ(R.Format.wBitsPerSample, C.Sample.Bits);
  const std::size_t Align = F.nBlockAlign;
  ASSERT_GE(R.Got.size(), (R.Offset + Frames) * Align) << "the capture ends before the signal does";
  const auto Differs = std::mismatch(Played.begin(), Played.end(), R.Got.begin() + R.Offset * Align);
  EXPECT_TRUE(Differs.first == Played.end())
      << "the capture differs from what was played from byte " << (Differs.first - Played.begin())
      << " of the signal on (" << R.Underruns << " underruns, " << R.Overruns << " overruns)";
  EXPECT_TRUE(std::all_of(R.Got.begin() + (R.Offset + Frames) * Align, R.Got.end(), [](Byte B) { return B == 0; }));
  // Both ends saw the signal in the server's frame time: the input's first
  // frame plus the silence before the signal is when the output played it.
  const std::int64_t RoundTrip = R.InFirst + static_cast<std::int64_t>(R.Offset) - R.OutFirst;
  RecordProperty("RoundTripFrames", std::to_string(RoundTrip));
  EXPECT_GE(RoundTrip, 0);
  EXPECT_LE(RoundTrip, 2 * 256) << "frames between playing and capturing";
  EXPECT_EQ(R.Overruns, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioLoopbackTest,
    ::testing::Values(TLoopCase{Int16, 1}, TLoopCase{Int16, 2}, TLoopCase{Int16, 6},
                      TLoopCase{Int24, 1}, TLoopCase{Int24, 2}, TLoopCase{Int24, 6},
                      TLoopCase{Float32, 1}, TLoopCase{Float32, 2}, TLoopCase{Float32, 6}),
    [](const ::testing::TestParamInfo<TLoopCase>& I) {
      return std::string(I.param.Sample.Name) + "x" + std::to_string(I.param.Channels);
    });

struct TConvertCase {
  const char* Name;
  Word StreamChannels, Ports;
};

class AudioConvertTest : public AudioLoopTest, public ::testing::WithParamInterface<TConvertCase> {};

// With FormatMismatch fmConvert a stream of another channel count plays: a
// mono stream on every port, otherwise channel to port, the rest silent.
TEST_P(AudioConvertTest, MapsTheStreamsChannelsOntoThePorts) {
  const TConvertCase& C = GetParam();
  const TWaveFormatEx F = MakeWaveFormat(WAVE_FORMAT_PCM, C.StreamChannels, 48000, 16);
  constexpr std::size_t Frames = 4800;
  const std::vector<Byte> Played = Noise(F, Frames);
  const TLoopResult R = Loop(F, Played, C.Ports, TMVSampleFormat::sfInt16);
  ASSERT_EQ(R.Errors, "");
  ASSERT_EQ(R.Format.nChannels, C.Ports);
  ASSERT_GE(R.Got.size(), (R.Offset + Frames) * R.Format.nBlockAlign);
  const auto* In = reinterpret_cast<const std::int16_t*>(Played.data());
  const auto* Got = reinterpret_cast<const std::int16_t*>(R.Got.data()) + R.Offset * C.Ports;
  int Wrong = 0;
  for (std::size_t Fr = 0; Fr < Frames; ++Fr)
    for (std::size_t Port = 0; Port < C.Ports; ++Port) {
      const std::size_t From = C.StreamChannels == 1 ? 0 : Port;
      const std::int16_t Expected = From < C.StreamChannels ? In[Fr * C.StreamChannels + From] : 0;
      Wrong += Got[Fr * C.Ports + Port] != Expected;
    }
  EXPECT_EQ(Wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Channels, AudioConvertTest,
                         ::testing::Values(TConvertCase{"MonoOnEveryPort", 1, 3},
                                           TConvertCase{"StereoOnFourPortsTheRestSilent", 2, 4},
                                           TConvertCase{"SixOntoTwoDropsTheRest", 6, 2}),
                         [](const ::testing::TestParamInfo<TConvertCase>& I) { return std::string(I.param.Name); });

// ---------------------------------------------------------------------------
// A producer that stalls

// A stream that pauses for longer than the ring holds: the output plays
// silence meanwhile and counts underruns, and then plays the rest.
TEST_F(AudioDeviceTest, AStallingProducerCountsUnderrunsAndTheStreamGoesOn) {
  TOwned<TTestSource> Source = NewObject<TTestSource>(nullptr);
  TOwned<TMVAudioOutput> Out = NewObject<TMVAudioOutput>(nullptr);
  Out->SetServer(Server.Name());
  Out->SetFramesPerPeriod(256);
  Source->OutputPin.Connect(&Out->InputPin);
  const TWaveFormatEx F = MakeWaveFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
  Source->Play(F, Noise(F, 9600), 480, nullptr, /*PauseAt=*/4, std::chrono::milliseconds(150));
  Source->Join();
  EXPECT_EQ(Source->Error, "");
  EXPECT_GE(Out->Underruns(), 10);  // 150 ms is 28 periods of 256 frames
  EXPECT_EQ(Out->Frames(), 9600);
  EXPECT_EQ(Out->FramesDropped(), 0);
  EXPECT_EQ(Out->LastError(), "");
  EXPECT_FALSE(Out->DeviceOpen());
}

// A producer far ahead of the device waits for it: what it has handed over
// and the device has not played never exceeds what the ring holds.
TEST_F(AudioDeviceTest, AProducerAheadOfTheDeviceWaitsAndMemoryStaysBounded) {
  TOwned<TTestSource> Source = NewObject<TTestSource>(nullptr);
  TOwned<TMVAudioOutput> Out = NewObject<TMVAudioOutput>(nullptr);
  Out->SetServer(Server.Name());
  Out->SetFramesPerPeriod(256);
  Source->OutputPin.Connect(&Out->InputPin);
  const TWaveFormatEx F = MakeWaveFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
  Source->Play(F, Noise(F, 24000), 480);
  std::int64_t Ring = 0, MostAhead = 0;
  PollUntil([&] {
    const std::int64_t Handed = Source->Submitted.load();  // before Frames: never overstated
    const std::int64_t Played = Out->Frames();
    Ring = std::max<std::int64_t>(Ring, Out->BufferLatency());
    MostAhead = std::max(MostAhead, Handed - Played);
    return Source->Finished.load();
  }, 10);
  Source->Join();
  EXPECT_EQ(Source->Error, "");
  EXPECT_EQ(Ring, 3 * 256);
  EXPECT_GT(MostAhead, 256) << "the producer never got ahead";
  EXPECT_LE(MostAhead, Ring);
  EXPECT_EQ(Out->Frames(), 24000);
}

// ---------------------------------------------------------------------------
// Ending a running device

struct TEndCase {
  const char* Name;
  // Ends the running pair; Form owns both, the source feeds Out without end.
  std::function<void(VNTest::TJackServer&, TOwned<TForm>&, TMVAudioInput*, TMVAudioOutput*)> End;
  bool ServerGone;
};

class AudioDeviceEndTest : public AudioDeviceTest, public ::testing::WithParamInterface<TEndCase> {};

// Each way a running device ends returns within moments, however the
// producer is blocked, and leaves no thread behind.
TEST_P(AudioDeviceEndTest, ReturnsPromptlyAndLeavesNoThread) {
  const TEndCase& C = GetParam();
  TOwned<TForm> Form = NewObject<TForm>(nullptr);
  TMVAudioInput* In = NewObject<TMVAudioInput>(Form.get()).release();
  TMVAudioOutput* Out = NewObject<TMVAudioOutput>(Form.get()).release();
  TOwned<TRecorder> Down = NewObject<TRecorder>(nullptr);
  TOwned<TTestSource> Source = NewObject<TTestSource>(nullptr);
  for (TMVAudioDevice* D : {static_cast<TMVAudioDevice*>(In), static_cast<TMVAudioDevice*>(Out)}) {
    D->SetServer(Server.Name());
    D->SetFramesPerPeriod(256);
  }
  In->OutputPin.Connect(&Down->InputPin);
  Source->OutputPin.Connect(&Out->InputPin);
  const TWaveFormatEx F = MakeWaveFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
  In->Start();
  Source->Play(F, Noise(F, 480000), 4800);  // ten seconds: the producer waits for room
  ASSERT_TRUE(PollUntil([&] { return Out->Periods() > 4 && !Down->Buffers().empty(); }, 10));
  ReturnsPromptly(C.Name, [&] { C.End(Server, Form, In, Out); });
  if (C.ServerGone) {
    ASSERT_TRUE(PollUntil([&] { return !In->Running(); }, 5));
    EXPECT_NE(In->LastError().find("JACK server '" + Server.Name() + "' went away"), std::string::npos)
        << In->LastError();
    EXPECT_EQ(Down->CountFromUpstream<TKVStopOperation>(), 1);
  }
  ReturnsPromptly("freeing the form", [&] {
    Source->FQuit = true;
    Form.reset();
    Source->Join();
  });
  Down.reset();
  Source.reset();
  ExpectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AudioDeviceEndTest,
    ::testing::Values(
        TEndCase{"StopOfTheInput",
                 [](auto&, auto&, TMVAudioInput* In, TMVAudioOutput*) {
                   In->Stop();
                   EXPECT_FALSE(In->Running());
                   EXPECT_FALSE(In->DeviceOpen());
                 },
                 false},
        TEndCase{"FreeOfTheInput", [](auto&, auto&, TMVAudioInput* In, TMVAudioOutput*) { In->Free(); }, false},
        TEndCase{"FreeOfTheOutputWhileItsProducerWaits",
                 [](auto&, auto&, TMVAudioInput*, TMVAudioOutput* Out) { Out->Free(); }, false},
        TEndCase{"FreeOfTheForm", [](auto&, TOwned<TForm>& Form, auto*, auto*) { Form.reset(); }, false},
        TEndCase{"ServerShutsDown",
                 [](VNTest::TJackServer& S, auto&, auto*, auto*) { S.End(SIGTERM); }, true},
        TEndCase{"ServerCrashes", [](VNTest::TJackServer& S, auto&, auto*, auto*) { S.End(SIGKILL); },
                 true}),
    [](const ::testing::TestParamInfo<TEndCase>& I) { return std::string(I.param.Name); });

}  // namespace
