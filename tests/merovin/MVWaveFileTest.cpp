// The wave-file reader and writer: every supported sample format survives a
// file → reader → writer → file trip bit for bit; the writer writes the file
// type the extension names and keeps a channel mask where the type can;
// bad files fail clearly; a writer never destroys the file a reader reads;
// requests from downstream start and stop the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "Sanitized.h"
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
  EXPECT_EQ(Start->Extensible(), nullptr);  // a plain WAV file has no channel mask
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

// A Stop from a thread that holds a component's lock would wait for a stream
// thread that may need that lock: it raises naming the reader, and the
// stream goes on until a Stop without the lock ends it.
TEST_F(WaveReaderStreamTest, StopWhileHoldingALockRaisesAndTheStreamGoesOn) {
  std::atomic<bool> InHandler{false}, Release{false};
  Down->OnBuffer = [&](const TRef<IMVAudioBuffer>&) {
    InHandler.store(true);
    PollUntil([&] { return Release.load(); });
  };
  Reader->SetNameValue("Reader1");
  Reader->Start();
  ASSERT_TRUE(PollUntil([&] { return InHandler.load(); }));
  TOwned<TRecorder> Other = NewObject<TRecorder>(nullptr);
  {
    TRef<IKVLockGuard> Held = Other->LockObject.WriteLock();
    try {
      Reader->Stop();
      ADD_FAILURE() << "Stop returned";
    } catch (const EInvalidOperation& E) {
      EXPECT_NE(std::string(E.what()).find("TMVWaveFileReader 'Reader1'.Stop: called while this thread holds"),
                std::string::npos)
          << E.what();
    }
  }
  EXPECT_TRUE(Reader->Running());
  Release.store(true);
  Reader->Stop();
  EXPECT_FALSE(Reader->Running());
  EXPECT_EQ(Down->CountFromUpstream<TKVStopOperation>(), 1);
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

// RealTime: a 2 s file (16000 frames at 8 kHz) through a paced reader takes
// 2 s of wall time, never less and at most 5 % more (more under a sanitizer); a Stop while the reader
// waits for its next buffer's time (a 1 Hz file, so a minute away) is prompt;
// off, the default, a file of minutes goes as fast as the chain takes it.
class WaveReaderRealTimeTest : public ::testing::Test {
 protected:
  ~WaveReaderRealTimeTest() override { std::remove(Path.c_str()); }
  std::string Path = TempWave("paced");
  TOwned<TRecorder> Down = NewObject<TRecorder>(nullptr);
  TOwned<TMVWaveFileReader> Reader = NewObject<TMVWaveFileReader>(nullptr);
  void Open(int Rate, int Frames, Integer BufferFrames) {
    WriteWave(Path, SF_FORMAT_PCM_16, 1, Rate, TestSignal(Frames, 1));
    Reader->SetFileName(Path);
    Reader->SetBufferFrames(BufferFrames);
    Reader->OutputPin.Connect(&Down->InputPin);
  }
};

TEST_F(WaveReaderRealTimeTest, APacedFileTakesItsLength) {
  Open(8000, 16000, 800);
  EXPECT_DOUBLE_EQ(Reader->FileDuration(), 2.0);
  Reader->SetRealTime(true);
  const auto Began = std::chrono::steady_clock::now();
  Reader->Start();
  ASSERT_TRUE(PollUntil([&] { return Down->CountFromUpstream<TKVStopOperation>() == 1; }));
  const std::chrono::duration<double> Took = std::chrono::steady_clock::now() - Began;
  EXPECT_GE(Took.count(), 2.0);
  EXPECT_LE(Took.count(), 2.0 * (1 + VNTest::PacedOverrun));
  EXPECT_EQ(Reader->FramesSent(), 16000);
  EXPECT_EQ(Reader->LastError(), "");
}

TEST_F(WaveReaderRealTimeTest, StopDuringAPacedWaitReturnsPromptly) {
  Open(1, 120, 60);  // two buffers, the second due a minute after the first
  Reader->SetRealTime(true);
  Reader->Start();
  ASSERT_TRUE(PollUntil([&] { return Down->Buffers().size() == 1; }));
  const auto Began = std::chrono::steady_clock::now();
  Reader->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - Began, std::chrono::seconds(5));
  EXPECT_FALSE(Reader->Running());
  EXPECT_EQ(Reader->FramesSent(), 60);
  EXPECT_EQ(Down->CountFromUpstream<TKVStopOperation>(), 1);
}

TEST_F(WaveReaderRealTimeTest, OffTheReaderIsNotPaced) {
  Open(1, 120, 60);  // two minutes of signal
  EXPECT_FALSE(Reader->RealTime());
  Reader->Start();
  ASSERT_TRUE(PollUntil([&] { return Down->CountFromUpstream<TKVStopOperation>() == 1; }, 5));
  EXPECT_EQ(Reader->FramesSent(), 120);
}

// BufferFrames is 1..2^20, and a buffer of a file with many channels is
// bounded in bytes too: Start refuses it before anything is sent.
using WaveReaderBoundsTest = WaveReaderRealTimeTest;
TEST_F(WaveReaderBoundsTest, BufferFramesIsBoundedInFramesAndInBytes) {
  Reader->SetNameValue("Reader1");
  Reader->SetBufferFrames(MVMaxBufferFrames);
  for (const Integer Bad : {0, MVMaxBufferFrames + 1}) {
    try {
      Reader->SetBufferFrames(Bad);
      ADD_FAILURE() << Bad;
    } catch (const EInvalidOperation& E) {
      EXPECT_EQ(std::string(E.what()), "TMVWaveFileReader 'Reader1'.BufferFrames: " + std::to_string(Bad) +
                                           " is out of range (1..1048576)");
    }
  }
  EXPECT_EQ(Reader->BufferFrames(), MVMaxBufferFrames);
  WriteWave(Path, SF_FORMAT_FLOAT, 128, 8000, TestSignal(10, 128));  // 512 bytes a frame
  Reader->SetFileName(Path);
  Reader->OutputPin.Connect(&Down->InputPin);
  try {
    Reader->Start();
    ADD_FAILURE() << "started";
  } catch (const EMVWaveFileError& E) {
    EXPECT_NE(std::string(E.what()).find("'Reader1'.BufferFrames: 1048576 frames of 512 bytes"), std::string::npos)
        << E.what();
    EXPECT_NE(std::string(E.what()).find("more than 256 MiB"), std::string::npos) << E.what();
  }
  EXPECT_FALSE(Reader->Running());
  EXPECT_EQ(Down->CountFromUpstream<TKVStopOperation>(), 0);
  Reader->SetBufferFrames(4096);
  Reader->Start();
  ASSERT_TRUE(PollUntil([&] { return !Reader->Running(); }));
  EXPECT_EQ(Reader->FramesSent(), 10);
}

TEST(MVWaveFileWriterTest, UnwritableFileAndStrayDataAreReportedNotLost) {
  const std::string In = TempWave("in");
  WriteWave(In, SF_FORMAT_PCM_16, 1, 8000, TestSignal(50, 1));
  TOwned<TMVWaveFileReader> Reader = NewObject<TMVWaveFileReader>(nullptr);
  TOwned<TMVWaveFileWriter> Writer = NewObject<TMVWaveFileWriter>(nullptr);
  Reader->OutputPin.Connect(&Writer->InputPin);
  Reader->SetFileName(In);
  const VNTest::TTempDir Tmp{"mv_bad"};
  const std::string Bad = Tmp.File("no_such_dir/out.wav");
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

// Streams In through a reader into a writer of Out and waits for the end;
// returns the reader's LastError ("" on success).
std::string Copy(const std::string& In, const std::string& Out,
                 TOwned<TMVWaveFileWriter>* KeepWriter = nullptr, TRecorder* Tap = nullptr) {
  TOwned<TMVWaveFileReader> Reader = NewObject<TMVWaveFileReader>(nullptr);
  TOwned<TMVWaveFileWriter> Writer = NewObject<TMVWaveFileWriter>(nullptr);
  Reader->SetNameValue("Reader1");
  Reader->SetFileName(In);
  Writer->SetFileName(Out);
  Reader->OutputPin.Connect(&Writer->InputPin);
  if (Tap != nullptr) Reader->OutputPin.Connect(&Tap->InputPin);
  try {
    Reader->Start();
  } catch (const std::exception& E) {
    return E.what();
  }
  EXPECT_TRUE(PollUntil([&] { return !Reader->Running(); }));
  std::string Error = Reader->LastError();
  if (Tap != nullptr) Reader->OutputPin.Disconnect(&Tap->InputPin);
  Reader.reset();
  if (KeepWriter != nullptr) *KeepWriter = std::move(Writer);
  return Error;
}

std::string TempFile(const std::string& Stem, const std::string& Extension) {
  std::string P = TempWave(Stem);
  return P.substr(0, P.size() - 4) + Extension;
}

struct TFileTypeCase {
  const char* Name;
  const char* Extension;
  int Major;      // what libsndfile reads back
  bool Lossless;  // samples come back bit for bit
};

class WaveWriterFileTypeTest : public ::testing::TestWithParam<TFileTypeCase> {};

TEST_P(WaveWriterFileTypeTest, TheExtensionNamesTheFileType) {
  const TFileTypeCase& C = GetParam();
  const std::string In = TempWave("in"), Out = TempFile("out", C.Extension);
  WriteWave(In, SF_FORMAT_PCM_16, 2, 22050, TestSignal(3000, 2));
  ASSERT_EQ(Copy(In, Out), "");
  const TWaveContents Expected = ReadWave(In), Got = ReadWave(Out);
  EXPECT_EQ(Got.Info.format & SF_FORMAT_TYPEMASK, C.Major);
  EXPECT_EQ(Got.Info.channels, 2);
  EXPECT_EQ(Got.Info.samplerate, 22050);
  EXPECT_EQ(Got.Info.frames, 3000);
  if (C.Lossless) {
    EXPECT_EQ(Got.Ints, Expected.Ints);
  }
  std::remove(In.c_str());
  std::remove(Out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Extensions, WaveWriterFileTypeTest,
                         ::testing::Values(TFileTypeCase{"Wav", ".wav", SF_FORMAT_WAV, true},
                                           TFileTypeCase{"NoExtension", "", SF_FORMAT_WAV, true},
                                           TFileTypeCase{"Flac", ".flac", SF_FORMAT_FLAC, true},
                                           TFileTypeCase{"FlacUpperCase", ".FLAC", SF_FORMAT_FLAC,
                                                         true},
                                           TFileTypeCase{"OggVorbis", ".ogg", SF_FORMAT_OGG, false},
                                           TFileTypeCase{"Aiff", ".aiff", SF_FORMAT_AIFF, true},
                                           TFileTypeCase{"Aif", ".aif", SF_FORMAT_AIFF, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Compressed and non-WAV inputs stream too: FLAC as its PCM, Ogg/Vorbis as float.
TEST(MVWaveFileReaderTest, ReadsFlacAndOggVorbis) {
  const std::string Wav = TempWave("in"), Flac = TempFile("in", ".flac"),
                    Ogg = TempFile("in", ".ogg"), Out = TempWave("out");
  WriteWave(Wav, SF_FORMAT_PCM_24, 1, 8000, TestSignal(2000, 1));
  ASSERT_EQ(Copy(Wav, Flac), "");
  ASSERT_EQ(Copy(Flac, Out), "");
  EXPECT_EQ(ReadWave(Out).Ints, ReadWave(Wav).Ints);
  ASSERT_EQ(Copy(Wav, Ogg), "");
  ASSERT_EQ(Copy(Ogg, Out), "");
  EXPECT_EQ(ReadWave(Out).Info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
  EXPECT_EQ(ReadWave(Out).Info.frames, 2000);
  for (const auto& P : {Wav, Flac, Ogg, Out}) std::remove(P.c_str());
}

struct TRefusedOutputCase {
  const char* Name;
  const char* Extension;
  int Subtype;             // of the input
  const char* Message[2];  // parts of the reader's LastError
};

class WaveWriterRefusesTest : public ::testing::TestWithParam<TRefusedOutputCase> {};

// Refused before anything is created: the message names the file and says why.
TEST_P(WaveWriterRefusesTest, NamesTheProblemAndCreatesNothing) {
  const TRefusedOutputCase& C = GetParam();
  const std::string In = TempWave("in"), Out = TempFile("out", C.Extension);
  WriteWave(In, C.Subtype, 1, 8000, TestSignal(100, 1));
  const std::string Error = Copy(In, Out);
  EXPECT_NE(Error.find(Out), std::string::npos) << Error;
  for (const char* Part : C.Message) EXPECT_NE(Error.find(Part), std::string::npos) << Error;
  EXPECT_FALSE(std::filesystem::exists(Out));
  std::remove(In.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, WaveWriterRefusesTest,
    ::testing::Values(
        TRefusedOutputCase{
            "UnknownExtension",
            ".mp3",
            SF_FORMAT_PCM_16,
            {"unknown extension '.mp3'",
             ".wav or .wave (WAV), .flac (FLAC), .ogg or .oga (Ogg/Vorbis), .aiff or .aif (AIFF)"}},
        TRefusedOutputCase{"FloatAsFlac",
                           ".flac",
                           SF_FORMAT_FLOAT,
                           {"Cannot write FLAC file", "cannot hold 32-bit float samples"}},
        TRefusedOutputCase{"Int32AsFlac",
                           ".flac",
                           SF_FORMAT_PCM_32,
                           {"Cannot write FLAC file", "cannot hold 32-bit integer samples"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MVWaveFileWriterTest, FileTypeOfNamesTheTypeOrListsTheKnownExtensions) {
  EXPECT_EQ(TMVWaveFileWriter::FileTypeOf("a/b.c/song.Ogg"), "Ogg/Vorbis");
  EXPECT_EQ(TMVWaveFileWriter::FileTypeOf("a/b.c/song"), "WAV");
  try {
    TMVWaveFileWriter::FileTypeOf("song.mp3");
    ADD_FAILURE() << "no error";
  } catch (const EMVWaveFileError& E) {
    EXPECT_NE(std::string(E.what()).find(TMVWaveFileWriter::KnownExtensions()), std::string::npos)
        << E.what();
  }
}

// A WAVE_FORMAT_EXTENSIBLE file of 16-bit samples with the given mask, made
// by hand so that any mask can be written.
void WriteWavex(const std::string& Path, int Channels, Cardinal Mask, int Frames) {
  TWaveFormatExtensible X =
      MakeWaveFormatExtensible(WAVE_FORMAT_PCM, static_cast<Word>(Channels), 8000, 16, Mask);
  std::vector<std::int16_t> Samples;
  for (int S : TestSignal(Frames, Channels)) Samples.push_back(static_cast<std::int16_t>(S >> 16));
  const auto Data = static_cast<std::uint32_t>(Samples.size() * 2);
  auto U32 = [](std::ofstream& F, std::uint32_t V) {
    F.write(reinterpret_cast<const char*>(&V), 4);
  };
  std::ofstream F(Path, std::ios::binary);
  F.write("RIFF", 4);
  U32(F, 4 + 8 + sizeof X + 8 + Data);
  F.write("WAVEfmt ", 8);
  U32(F, sizeof X);
  F.write(reinterpret_cast<const char*>(&X), sizeof X);
  F.write("data", 4);
  U32(F, Data);
  F.write(reinterpret_cast<const char*>(Samples.data()), Data);
}

// The format chunk of a WAV file: its record, and the extension if there is one.
std::optional<TWaveFormatExtensible> WavFormat(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  const std::vector<char> B((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
  for (std::size_t At = 12; At + 8 <= B.size();) {
    std::uint32_t Size;
    std::memcpy(&Size, &B[At + 4], 4);
    if (std::memcmp(&B[At], "fmt ", 4) == 0 && At + 8 + Size <= B.size()) {
      TWaveFormatExtensible X{};
      std::memcpy(&X, &B[At + 8], std::min<std::size_t>(Size, sizeof X));
      return X;
    }
    At += 8 + Size + (Size & 1);
  }
  return std::nullopt;
}

std::vector<int> ChannelMap(const std::string& Path) {
  SF_INFO Info{};
  SNDFILE* F = sf_open(Path.c_str(), SFM_READ, &Info);
  if (F == nullptr) return {};
  std::vector<int> Map(static_cast<std::size_t>(Info.channels));
  if (!sf_command(F, SFC_GET_CHANNEL_MAP_INFO, Map.data(),
                  static_cast<int>(Map.size() * sizeof(int))))
    Map.clear();
  sf_close(F);
  return Map;
}

struct TMaskCase {
  const char* Name;
  int Channels;
  Cardinal Mask;
  const char* Extension;
  bool Kept;
};

void PrintTo(const TMaskCase& C, std::ostream* Os) {
  *Os << C.Name;
}

class WaveChannelMaskTest : public ::testing::TestWithParam<TMaskCase> {};

// The start carries the extensible record with the file's mask while the
// buffers keep plain PCM; the writer stores the mask where the type can and
// reports it lost where it cannot.
TEST_P(WaveChannelMaskTest, TheMaskTravelsFromReaderToWriter) {
  const TMaskCase& C = GetParam();
  const std::string In = TempWave("in"), Out = TempFile("out", C.Extension);
  WriteWavex(In, C.Channels, C.Mask, 500);
  TOwned<TMVWaveFileWriter> Writer;
  TOwned<TRecorder> Tap = NewObject<TRecorder>(nullptr);
  ASSERT_EQ(Copy(In, Out, &Writer, Tap.get()), "");

  const auto* Start = OperationAs<TKVStartWaveOperation>(Tap->FromUpstream().at(0));
  ASSERT_NE(Start, nullptr);
  ASSERT_NE(Start->Extensible(), nullptr);
  EXPECT_EQ(Start->WaveFormat()->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(Start->WaveFormat()->cbSize, 22);
  EXPECT_EQ(Start->Extensible()->dwChannelMask, C.Mask);
  EXPECT_EQ(SampleFormatTag(*Start->Extensible()), WAVE_FORMAT_PCM);
  EXPECT_EQ(Fields(Tap->Buffers().at(0)->Format()),
            Fields(MakeWaveFormat(WAVE_FORMAT_PCM, static_cast<Word>(C.Channels), 8000, 16)));

  EXPECT_EQ(Writer->LostChannelMask(), C.Kept ? 0 : C.Mask);
  EXPECT_EQ(ReadWave(Out).Ints, ReadWave(In).Ints);
  if (std::string(C.Extension) == ".wav") {
    const auto Format = WavFormat(Out);
    ASSERT_TRUE(Format);
    EXPECT_EQ(Format->Format.wFormatTag, C.Kept ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM);
    if (C.Kept) {
      EXPECT_EQ(Format->dwChannelMask, C.Mask);
    }
  } else if (C.Kept) {
    EXPECT_EQ(ChannelMap(Out), ChannelMap(In));
  }
  std::remove(In.c_str());
  std::remove(Out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Masks, WaveChannelMaskTest,
                         ::testing::Values(TMaskCase{"Surround51Wav", 6, 0x60F, ".wav", true},
                                           TMaskCase{"QuadWav", 4, 0x33, ".wav", true},
                                           TMaskCase{"StereoWav", 2, 0x3, ".wav", true},
                                           TMaskCase{"Surround51Aiff", 6, 0x3F, ".aiff", true},
                                           // AIFF keeps only the layouts libsndfile has a tag for.
                                           TMaskCase{"Surround71Aiff", 8, 0x63F, ".aiff", false},
                                           TMaskCase{"Surround51Flac", 6, 0x60F, ".flac", false},
                                           TMaskCase{"FewerPositionsThanChannelsWav", 4, 0x3,
                                                     ".wav", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

struct TSameFileCase {
  const char* Name;
  // Makes another name for Path in Dir (or returns Path itself).
  std::function<std::string(const std::string& Path)> OtherName;
};

class WaveWriterSameFileTest : public ::testing::TestWithParam<TSameFileCase> {};

// A writer started on the file the reader streams from, under any name,
// refuses before truncating it: the input stays whole.
TEST_P(WaveWriterSameFileTest, RefusesTheFileAReaderReads) {
  const std::string In = TempWave("in");
  WriteWave(In, SF_FORMAT_PCM_16, 1, 8000, TestSignal(4000, 1));
  const auto Before = ReadWave(In).Ints;
  const std::string Out = GetParam().OtherName(In);
  const std::string Error = Copy(In, Out);
  EXPECT_NE(Error.find("TMVWaveFileReader 'Reader1' is reading it"), std::string::npos) << Error;
  EXPECT_EQ(ReadWave(In).Ints, Before);
  if (Out != In) std::remove(Out.c_str());
  std::remove(In.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Names, WaveWriterSameFileTest,
    ::testing::Values(TSameFileCase{"SameName", [](const std::string& P) { return P; }},
                      TSameFileCase{"SymbolicLink",
                                    [](const std::string& P) {
                                      const std::string L = TempWave("symlink");
                                      std::filesystem::create_symlink(P, L);
                                      return L;
                                    }},
                      TSameFileCase{"HardLink",
                                    [](const std::string& P) {
                                      const std::string L = TempWave("hardlink");
                                      std::filesystem::create_hard_link(P, L);
                                      return L;
                                    }}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
