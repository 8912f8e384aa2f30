// TMVGenericFilter in real chains with real threads: wave-file reader →
// generic filter with a gain handler → wave-file writer in every
// SynchronizeType, the flagged hand-off's back-pressure, setters waiting for
// a delivery in progress, and settings changed while a stream runs.
#include <gtest/gtest.h>
#include <poll.h>

#include "AudioFixture.h"
#include "merovin/MVWaveFile.h"

using namespace MerovinTest;

namespace {

// Waits without pumping Application, so queued work stays queued.
bool WaitWithoutPumping(const std::atomic<bool>& Flag, std::chrono::milliseconds For) {
  const auto Deadline = std::chrono::steady_clock::now() + For;
  while (!Flag.load()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TVNSynchronizeType AllModesFor(int I) { return static_cast<TVNSynchronizeType>(I % 3); }

// Reader (Frames of the test signal, BufferFrames a buffer) -> Comp ->
// writer, both files in a folder of the chain's own.
struct TWaveChain {
  TWaveChain(TMVGenericFilter& Comp, int Subtype, int Channels, int Rate, int Frames,
             int BufferFrames) {
    WriteWave(InPath, Subtype, Channels, Rate, TestSignal(Frames, Channels));
    Reader->SetFileName(InPath);
    Reader->SetBufferFrames(BufferFrames);
    Writer->SetFileName(OutPath);
    Reader->OutputPin.Connect(&Comp.InputPin);
    Comp.OutputPin.Connect(&Writer->InputPin);
  }
  const VNTest::TTempDir Tmp{"mv_chain"};
  const std::string InPath = Tmp.File("in.wav"), OutPath = Tmp.File("out.wav");
  TOwned<TMVWaveFileReader> Reader = NewObject<TMVWaveFileReader>(nullptr);
  TOwned<TMVWaveFileWriter> Writer = NewObject<TMVWaveFileWriter>(nullptr);
};

struct TChainCase {
  TVNSynchronizeType Mode;
  int Subtype;  // SF_FORMAT_PCM_16 or SF_FORMAT_FLOAT
};

std::string ChainCaseName(const ::testing::TestParamInfo<TChainCase>& Info) {
  static const char* const Modes[] = {"None", "MainThread", "MainThreadFlagged"};
  return std::string(Modes[static_cast<int>(Info.param.Mode)]) +
         (Info.param.Subtype == SF_FORMAT_FLOAT ? "Float" : "Pcm16");
}

class WaveChainTest : public GenericAudioTest, public ::testing::WithParamInterface<TChainCase> {
 protected:
  // Halves every sample of OutBuffer (exact for both formats).
  static void Halve(TRef<IMVAudioBuffer>& OutB) {
    if (OutB->Format().wFormatTag == WAVE_FORMAT_IEEE_FLOAT)
      for (float& S : OutB->SamplesAs<float>()) S *= 0.5f;
    else
      for (std::int16_t& S : OutB->SamplesAs<std::int16_t>()) S = static_cast<std::int16_t>(S / 2);
  }
};

TEST_P(WaveChainTest, GainHandlerProcessesEverySampleInOrder) {
  const TChainCase C = GetParam();
  const int Frames = 5000, Channels = 2;
  const TWaveChain Chain(*Comp, C.Subtype, Channels, 44100, Frames, 256);
  TMVWaveFileReader* Reader = Chain.Reader.get();
  TMVWaveFileWriter* Writer = Chain.Writer.get();

  std::atomic<int> OnMain{0}, OffMain{0};
  SetProcess([&](TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>& OutB, bool&) {
    (Application->IsMainThread() ? OnMain : OffMain).fetch_add(1);
    Halve(OutB);
  });
  TWaveFormatEx Started{};
  Start.SetBody([&](TObject*, PWaveFormatEx W) { std::memcpy(&Started, W, sizeof Started); });
  Comp->OnStart = Start.Event();
  Comp->OnStop = Stopped.Event();
  Comp->SetSynchronizeType(C.Mode);

  Reader->Start();
  ASSERT_TRUE(Writer->WaitForStop(std::chrono::seconds(60)));
  ASSERT_TRUE(PollUntil([&] { return !Reader->Running(); }));
  EXPECT_EQ(Reader->LastError(), "");

  const bool Queued = C.Mode != TVNSynchronizeType::stNone;
  EXPECT_EQ(OnMain.load() + OffMain.load(), (Frames + 255) / 256);
  EXPECT_EQ(Queued ? OffMain.load() : OnMain.load(), 0);
  EXPECT_EQ(Start.Calls(), 1);
  EXPECT_EQ(Stopped.Calls(), 1);
  const Word Tag = C.Subtype == SF_FORMAT_FLOAT ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  const Word Bits = C.Subtype == SF_FORMAT_FLOAT ? 32 : 16;
  EXPECT_EQ(Fields(Started), Fields(MakeWaveFormat(Tag, Channels, 44100, Bits)));
  EXPECT_EQ(Fields(Comp->WaveFormat()), Fields(Started));

  const TWaveContents Input = ReadWave(Chain.InPath), Output = ReadWave(Chain.OutPath);
  ASSERT_EQ(Output.Info.frames, Frames);
  EXPECT_EQ(Output.Info.channels, Channels);
  if (C.Subtype == SF_FORMAT_FLOAT) {
    ASSERT_EQ(Output.Floats.size(), Input.Floats.size());
    for (std::size_t I = 0; I < Input.Floats.size(); ++I)
      ASSERT_EQ(Output.Floats[I], Input.Floats[I] * 0.5f) << "sample " << I;
  } else {
    ASSERT_EQ(Output.Ints.size(), Input.Ints.size());
    for (std::size_t I = 0; I < Input.Ints.size(); ++I) {
      const int In16 = Input.Ints[I] >> 16;
      ASSERT_EQ(Output.Ints[I] >> 16, In16 / 2) << "sample " << I;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WaveChainTest,
    ::testing::Values(TChainCase{TVNSynchronizeType::stNone, SF_FORMAT_PCM_16},
                      TChainCase{TVNSynchronizeType::stMainThread, SF_FORMAT_PCM_16},
                      TChainCase{TVNSynchronizeType::stMainThreadFlagged, SF_FORMAT_PCM_16},
                      TChainCase{TVNSynchronizeType::stNone, SF_FORMAT_FLOAT},
                      TChainCase{TVNSynchronizeType::stMainThread, SF_FORMAT_FLOAT},
                      TChainCase{TVNSynchronizeType::stMainThreadFlagged, SF_FORMAT_FLOAT}),
    ChainCaseName);

// Flagged: the delivering thread waits until the main thread has processed
// its buffer, and a main-thread handler that calls a setter and SendData
// does not deadlock it. Unflagged: the delivering thread goes on at once.
TEST_F(GenericAudioTest, OnlyTheFlaggedModeHoldsTheDeliveringThread) {
  for (TVNSynchronizeType Mode : {TVNSynchronizeType::stMainThread, TVNSynchronizeType::stMainThreadFlagged}) {
    SCOPED_TRACE(static_cast<int>(Mode));
    Renew();
    Upstream();
    Downstream();
    SetProcess([&](TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>&, bool&) {
      Comp->SetOnProcessData(Process.Event());
      Comp->SendData(MakeAudio({77}));
    });
    Comp->SetSynchronizeType(Mode);
    std::atomic<bool> Returned{false};
    std::thread Deliverer([&] {
      Up->OutputPin.SubmitBuffer(MakeAudio({1, 2}));
      Returned = true;
    });
    const bool Flagged = Mode == TVNSynchronizeType::stMainThreadFlagged;
    EXPECT_EQ(WaitWithoutPumping(Returned, std::chrono::milliseconds(Flagged ? 100 : 20000)), !Flagged);
    EXPECT_TRUE(PollUntil([&] { return Returned.load() && Process.Calls() == 1; }));
    Deliverer.join();
    EXPECT_EQ(Down->Contents(), (std::vector<std::vector<std::int16_t>>{{77}, {1, 2}}));
  }
}

// A delivery in progress holds InputPin's lock, which LockObject shares: the
// setters wait for it, writes of OnStart and OnStop do not.
TEST_F(GenericAudioTest, SettersWaitForADeliveryInProgress) {
  const std::function<void(TMVGenericFilter&)> Setters[] = {
      [](TMVGenericFilter& C) { C.SetSynchronizeType(TVNSynchronizeType::stMainThread); },
      [](TMVGenericFilter& C) { C.SetOnProcessData(nullptr); },
  };
  for (const auto& Setter : Setters) {
    Renew();
    Upstream();
    std::atomic<bool> InHandler{false}, Release{false}, SetterDone{false};
    SetProcess([&](TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>&, bool&) {
      InHandler = true;
      while (!Release.load()) std::this_thread::yield();
    });
    std::thread Deliverer([&] { Up->OutputPin.SubmitBuffer(MakeAudio({1})); });
    ASSERT_TRUE(WaitWithoutPumping(InHandler, std::chrono::seconds(20)));
    std::thread SetterThread([&] {
      Setter(*Comp);
      SetterDone = true;
    });
    Comp->OnStart = Start.Event();  // would hang here if it took the lock
    Comp->OnStop = Stopped.Event();
    EXPECT_FALSE(WaitWithoutPumping(SetterDone, std::chrono::milliseconds(50)));
    Release = true;
    EXPECT_TRUE(WaitWithoutPumping(SetterDone, std::chrono::seconds(20)));
    Deliverer.join();
    SetterThread.join();
  }
}

// Changing the mode and the handler while a stream runs loses no frame and
// races with nothing (run under ThreadSanitizer).
TEST_F(GenericAudioTest, SettingsChangedWhileStreamingLoseNothing) {
  const int Frames = 20000;
  const TWaveChain Chain(*Comp, SF_FORMAT_PCM_16, 1, 8000, Frames, 64);
  TMVWaveFileReader* Reader = Chain.Reader.get();
  TMVWaveFileWriter* Writer = Chain.Writer.get();
  THandler<TMVProcessAudioNotify> Other([](TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>&, bool&) {});
  Process.SetBody([](TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>&, bool&) {});

  Reader->Start();
  for (int I = 0; Reader->Running(); ++I) {
    Comp->SetSynchronizeType(AllModesFor(I));
    Comp->SetOnProcessData(I % 3 == 0 ? TMVProcessAudioNotify() : I % 3 == 1 ? Process.Event() : Other.Event());
    Application->HandleMessageFor(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(Writer->WaitForStop(std::chrono::seconds(60)));
  EXPECT_EQ(Reader->LastError(), "");
  EXPECT_EQ(Writer->FramesWritten(), Frames);
  EXPECT_EQ(ReadWave(Chain.OutPath).Info.frames, Frames);
}

}  // namespace

namespace {

// A file that ends by itself loses nothing through a queued component, even
// when the application's loop handles one work item per call and returns
// early: the reader waits at the end until the main thread has processed
// everything it queued.
TEST_F(GenericAudioTest, NaturalEndLosesNothingWithAOneItemLoop) {
  const int Frames = 8000;
  const TWaveChain Chain(*Comp, SF_FORMAT_PCM_16, 1, 8000, Frames, 4);  // 2000 buffers
  TMVWaveFileReader* Reader = Chain.Reader.get();
  TMVWaveFileWriter* Writer = Chain.Writer.get();
  SetProcess([](TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>&, bool&) {});
  Comp->SetSynchronizeType(TVNSynchronizeType::stMainThread);
  Reader->Start();
  pollfd P{Application->WakeFd(), POLLIN, 0};
  while (!Writer->WaitForStop(std::chrono::milliseconds(0))) {
    ::poll(&P, 1, 5);
    Application->ProcessMessages(1);
  }
  ASSERT_TRUE(PollUntil([&] { return !Reader->Running(); }));
  EXPECT_EQ(Reader->LastError(), "");
  EXPECT_EQ(ReadWave(Chain.OutPath).Info.frames, Frames);
  EXPECT_EQ(Comp->BufferQueue()->DroppedCount(), 0u);
}

}  // namespace
