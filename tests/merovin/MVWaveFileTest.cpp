// The wave-file reader and writer: every supported sample format survives a
// file → reader → writer → file trip bit for bit; bad files fail clearly;
// requests from downstream start and stop the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "MerovinTestSupport.h"
#include "merovin/MVWaveFile.h"
#include "vantor/VNOperations.h"

using namespace MerovinTest;

namespace {

struct TFormatCase {
  const char* Name;
  int Subtype;
  int Channels;
  Word Tag;
  Word Bits;
};

class WaveRoundTripTest : public ::testing::TestWithParam<TFormatCase> {};

TEST_P(WaveRoundTripTest, ReaderToWriterKeepsEverySampleAndTheFormat) {
  const TFormatCase& C = GetParam();
  const std::string In = TempWave("in"), Out = TempWave("out");
  const int Frames = 1000;
  WriteWave(In, C.Subtype, C.Channels, 22050, TestSignal(Frames, C.Channels));

  TOwned<TMVWaveFileReader> Reader = NewObject<TMVWaveFileReader>(nullptr);
  TOwned<TMVWaveFileWriter> Writer = NewObject<TMVWaveFileWriter>(nullptr);
  TOwned<TRecorder> Tap = NewObject<TRecorder>(nullptr);
  Reader->SetFileName(In);
  Reader->SetBufferFrames(300);
  Writer->SetFileName(Out);
  Reader->OutputPin.Connect(&Writer->InputPin);
  Reader->OutputPin.Connect(&Tap->InputPin);
  Reader->Start();
  ASSERT_TRUE(Writer->WaitForStop(std::chrono::seconds(20)));
  ASSERT_TRUE(PollUntil([&] { return !Reader->Running(); }));
  EXPECT_EQ(Reader->LastError(), "");

  // The start carries the file's format, buffers hold BufferFrames frames.
  const auto Ops = Tap->FromUpstream();
  ASSERT_EQ(Ops.size(), 2u);
  auto* Start = OperationAs<TKVStartWaveOperation>(Ops[0]);
  ASSERT_NE(Start, nullptr);
  EXPECT_NE(OperationAs<TKVStopOperation>(Ops[1]), nullptr);
  EXPECT_EQ(Fields(*Start->WaveFormat()),
            Fields(MakeWaveFormat(C.Tag, static_cast<Word>(C.Channels), 22050, C.Bits)));
  EXPECT_EQ(Start->Samples(), Frames);
  EXPECT_EQ(Start->SampleRate(), 22050.f);
  std::vector<std::size_t> Sizes;
  for (const auto& B : Tap->Buffers()) Sizes.push_back(B->FrameCount());
  EXPECT_EQ(Sizes, (std::vector<std::size_t>{300, 300, 300, 100}));
  EXPECT_EQ(Writer->FramesWritten(), Frames);
  EXPECT_FALSE(Writer->FileOpen());

  const TWaveContents Expected = ReadWave(In), Got = ReadWave(Out);
  EXPECT_EQ(Got.Info.channels, C.Channels);
  EXPECT_EQ(Got.Info.samplerate, 22050);
  EXPECT_EQ(Got.Info.format & SF_FORMAT_SUBMASK,
            C.Subtype == SF_FORMAT_PCM_S8 ? SF_FORMAT_PCM_U8 : C.Subtype);
  EXPECT_EQ(Got.Ints, Expected.Ints);
  EXPECT_EQ(Got.Floats, Expected.Floats);
  std::remove(In.c_str());
  std::remove(Out.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WaveRoundTripTest,
    ::testing::Values(TFormatCase{"Pcm8Mono", SF_FORMAT_PCM_U8, 1, WAVE_FORMAT_PCM, 8},
                      TFormatCase{"Pcm16Stereo", SF_FORMAT_PCM_16, 2, WAVE_FORMAT_PCM, 16},
                      TFormatCase{"Pcm24Stereo", SF_FORMAT_PCM_24, 2, WAVE_FORMAT_PCM, 24},
                      TFormatCase{"Pcm32ThreeChannels", SF_FORMAT_PCM_32, 3, WAVE_FORMAT_PCM, 32},
                      TFormatCase{"Float32Stereo", SF_FORMAT_FLOAT, 2, WAVE_FORMAT_IEEE_FLOAT, 32}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct TBadFileCase {
  const char* Name;
  std::function<std::string()> Make;  // returns the path
  const char* Reason;                 // part of the message
};

class WaveReaderBadFileTest : public ::testing::TestWithParam<TBadFileCase> {};

// Started directly, the reader raises naming the file and the reason, and
// sends nothing; started by a request it keeps the message as LastError.
TEST_P(WaveReaderBadFileTest, FailsClearlyAndSendsNothing) {
  const std::string Path = GetParam().Make();
  TOwned<TMVWaveFileReader> Reader = NewObject<TMVWaveFileReader>(nullptr);
  TOwned<TRecorder> Down = NewObject<TRecorder>(nullptr);
  Reader->OutputPin.Connect(&Down->InputPin);
  Reader->SetFileName(Path);
  std::string Message;
  try {
    Reader->Start();
  } catch (const EMVWaveFileError& E) {
    Message = E.what();
  }
  EXPECT_NE(Message.find(Path), std::string::npos) << Message;
  EXPECT_NE(Message.find(GetParam().Reason), std::string::npos) << Message;
  EXPECT_FALSE(Reader->Running());

  EXPECT_NO_THROW(Down->InputPin.Notify(MakeRef<TKVStartSampleRateOperation>(0, 100.0)));
  EXPECT_EQ(Reader->LastError(), Message);
  EXPECT_TRUE(Down->FromUpstream().empty());
  std::remove(Path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Files, WaveReaderBadFileTest,
    ::testing::Values(
        TBadFileCase{"Missing", [] { return TempWave("missing"); }, "Cannot open wave file"},
        TBadFileCase{"NotAWaveFile",
                     [] {
                       const std::string P = TempWave("text");
                       std::FILE* F = std::fopen(P.c_str(), "w");
                       std::fputs("this is not a sound file, just some text\n", F);
                       std::fclose(F);
                       return P;
                     },
                     "Cannot open wave file"},
        TBadFileCase{"DoubleSamples",
                     [] {
                       const std::string P = TempWave("double");
                       WriteWave(P, SF_FORMAT_DOUBLE, 1, 8000, TestSignal(10, 1));
                       return P;
                     },
                     "sample format"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

class WaveReaderStreamTest : public ::testing::Test {
 protected:
  WaveReaderStreamTest() {
    WriteWave(Path, SF_FORMAT_PCM_16, 1, 8000, TestSignal(20000, 1));
    Reader->SetFileName(Path);
    Reader->SetBufferFrames(10);
    Reader->OutputPin.Connect(&Down->InputPin);
  }
  ~WaveReaderStreamTest() override { std::remove(Path.c_str()); }
  std::string Path = TempWave("stream");
  TOwned<TRecorder> Down = NewObject<TRecorder>(nullptr);
  TOwned<TMVWaveFileReader> Reader = NewObject<TMVWaveFileReader>(nullptr);
};

TEST_F(WaveReaderStreamTest, StopFromTheMainThreadEndsTheStreamWithOneStop) {
  // The third buffer's handler holds the reader until the main thread is
  // inside Stop (the only place it runs posted work from then on), so the
  // stop always lands mid-file however fast the reader runs.
  std::atomic<int> Seen{0};
  std::atomic<bool> Stopping{false};
  Down->OnBuffer = [&](const TRef<IMVAudioBuffer>&) {
    if (Seen.fetch_add(1) != 2) return;
    PollUntil([&] { return Stopping.load(); });
    auto InStop = std::make_shared<std::atomic<bool>>(false);
    Application->Post([InStop] { InStop->store(true); });
    PollUntil([&] { return InStop->load(); });
  };
  Reader->Start();
  ASSERT_TRUE(PollUntil([&] { return Seen.load() >= 3; }));
  Stopping.store(true);
  Reader->Stop();
  EXPECT_FALSE(Reader->Running());
  EXPECT_LT(Reader->FramesSent(), 20000);
  EXPECT_EQ(Down->CountFromUpstream<TKVStopOperation>(), 1);
  // It can stream again.
  Down->OnBuffer = nullptr;
  Reader->Start();
  ASSERT_TRUE(PollUntil([&] { return !Reader->Running(); }));
  EXPECT_EQ(Reader->FramesSent(), 20000);
}

// Requests reach the reader from downstream; a stop requested by a handler
// in the reader's own thread does not deadlock it.
TEST_F(WaveReaderStreamTest, RequestsFromDownstreamStartAndStopIt) {
  Down->OnBuffer = [&](const TRef<IMVAudioBuffer>&) {
    Down->InputPin.Notify(MakeRef<TKVStopOperation>());
  };
  TWaveFormatEx Any{};
  Down->InputPin.Notify(MakeRef<TKVStartWaveOperation>(0, 0.f, &Any));
  ASSERT_TRUE(PollUntil([&] { return !Reader->Running(); }));
  EXPECT_EQ(Reader->LastError(), "");
  EXPECT_LE(Down->Buffers().size(), 2u);
  EXPECT_EQ(Down->CountFromUpstream<TKVStopOperation>(), 1);
}

// What a handler downstream throws in the reader's thread, of any type, ends
// the stream with one stop and is kept; it never reaches std::terminate.
TEST_F(WaveReaderStreamTest, AnyExceptionDownstreamEndsTheStreamAndIsKept) {
  for (bool StdException : {true, false}) {
    SCOPED_TRACE(StdException);
    const int StopsBefore = Down->CountFromUpstream<TKVStopOperation>();
    Down->OnBuffer = [StdException](const TRef<IMVAudioBuffer>&) {
      if (StdException) throw std::runtime_error("handler failed");
      throw 42;
    };
    Reader->Start();
    ASSERT_TRUE(PollUntil([&] { return !Reader->Running(); }));
    EXPECT_NE(Reader->LastError(), "");
    EXPECT_EQ(Reader->FramesSent(), 0);
    EXPECT_EQ(Down->CountFromUpstream<TKVStopOperation>(), StopsBefore + 1);
  }
  EXPECT_TRUE(Down->Buffers().empty());
}

TEST(MVWaveFileWriterTest, UnwritableFileAndStrayDataAreReportedNotLost) {
  const std::string In = TempWave("in");
  WriteWave(In, SF_FORMAT_PCM_16, 1, 8000, TestSignal(50, 1));
  TOwned<TMVWaveFileReader> Reader = NewObject<TMVWaveFileReader>(nullptr);
  TOwned<TMVWaveFileWriter> Writer = NewObject<TMVWaveFileWriter>(nullptr);
  Reader->OutputPin.Connect(&Writer->InputPin);
  Reader->SetFileName(In);
  const std::string Bad = ::testing::TempDir() + "no_such_dir_mv/out.wav";
  Writer->SetFileName(Bad);
  Reader->Start();
  ASSERT_TRUE(PollUntil([&] { return !Reader->Running(); }));
  // The writer's failure ended the stream in the reader's thread.
  EXPECT_NE(Reader->LastError().find(Bad), std::string::npos) << Reader->LastError();
  EXPECT_TRUE(Writer->WaitForStop(std::chrono::seconds(1)));
  EXPECT_EQ(Writer->FramesWritten(), 0);

  // Frames arriving while no file is open are counted as dropped.
  TOwned<TRecorder> Up = NewObject<TRecorder>(nullptr);
  Up->OutputPin.Connect(&Writer->InputPin);
  Up->OutputPin.SubmitBuffer(MakeAudio({1, 2, 3}));
  EXPECT_EQ(Writer->FramesDropped(), 3);
  std::remove(In.c_str());
}

}  // namespace
