// The audio framework's own parts: buffers, the start-wave operation, and
// the base filter's data path and dispatch.
#include <gtest/gtest.h>

#include <cstring>

#include "MerovinTestSupport.h"
#include "vantor/VNOperations.h"

using namespace MerovinTest;

namespace {

const TWaveFormatEx Stereo16 = MakeWaveFormat(WAVE_FORMAT_PCM, 2, 100, 16);

TEST(MVAudioBufferTest, CopiesAreIndependentAndCarryTheFormat) {
  TRef<IMVAudioBuffer> A = MakeAudio({1, 2, 3, 4}, 2);
  TRef<IMVAudioBuffer> Copy = MakeRef<TMVAudioBuffer>(A);
  TRef<IMVAudioBuffer> Target = MakeRef<TMVAudioBuffer>();
  Target->CopyFrom(A.Get());
  A->SamplesAs<std::int16_t>()[0] = 99;
  for (const auto& B : {Copy, Target}) {
    EXPECT_EQ(Int16s(B), (std::vector<std::int16_t>{1, 2, 3, 4}));
    EXPECT_EQ(Fields(B->Format()), Fields(Stereo16));
    EXPECT_EQ(B->FrameCount(), 2u);
    EXPECT_EQ(B->DataKind(), TVNDataKind::dkAudio);
  }
  TRef<IMVAudioBuffer> FromNull = MakeRef<TMVAudioBuffer>(TRef<IMVAudioBuffer>());
  EXPECT_EQ(FromNull->Size(), 0u);
  EXPECT_EQ(FromNull->FrameCount(), 0u);  // nBlockAlign 0 counts no frames
}

// Storage starts on a cache line whether constructed, resized or copied into.
TEST(MVAudioBufferTest, StorageIsCacheLineAligned) {
  auto On64 = [](const void* P) { return reinterpret_cast<std::uintptr_t>(P) % 64 == 0; };
  TRef<IMVAudioBuffer> Made = MakeAudio({1, 2, 3});
  TMVAudioBuffer Framed(Stereo16, 1001);
  TMVAudioBuffer Resized;
  Resized.SetFormat(Stereo16);
  Resized.SetFrameCount(7);
  TMVAudioBuffer Copied;
  Copied.CopyFrom(&Framed);
  TMVAudioBuffer Constructed(Made);
  for (const IMVAudioBuffer* B : {static_cast<const IMVAudioBuffer*>(Made.Get()),
                                  static_cast<const IMVAudioBuffer*>(&Framed),
                                  static_cast<const IMVAudioBuffer*>(&Resized),
                                  static_cast<const IMVAudioBuffer*>(&Copied),
                                  static_cast<const IMVAudioBuffer*>(&Constructed)})
    EXPECT_TRUE(On64(B->Data())) << static_cast<const void*>(B->Data());
}

TEST(MVAudioBufferTest, CopyFromRejectsNullAndOtherKindsByName) {
  TRef<IMVAudioBuffer> A = MakeAudio({1, 2});
  TRef<IVNDataBuffer> Real = MakeRef<TVNRealBuffer>(std::size_t{2});
  try {
    A->CopyFrom(Real.Get());
    FAIL() << "no exception";
  } catch (const EVNBufferError& E) {
    EXPECT_NE(std::string(E.what()).find("real"), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find("audio"), std::string::npos) << E.what();
  }
  EXPECT_THROW(A->CopyFrom(nullptr), EVNBufferError);
  EXPECT_EQ(Int16s(A), (std::vector<std::int16_t>{1, 2}));
}

TEST(MVStartWaveOperationTest, CarriesItsOwnCopyOfTheRecord) {
  TWaveFormatEx F = Stereo16;
  TTrace Trace;
  TRef<TKVStartWaveOperation> Op = MakeRef<TKVStartWaveOperation>(7, 100.5f, &F);
  ASSERT_EQ(Trace.Calls().size(), 1u);
  EXPECT_EQ(Trace.Calls()[0].Name, "TKVStartWaveOperation.Create");
  EXPECT_EQ(Trace.Calls()[0].Object, static_cast<const void*>(Op.Get()));
  EXPECT_EQ(Trace.Calls()[0].Argument, static_cast<const void*>(&F));
  F.nChannels = 5;
  EXPECT_EQ(Op->WaveFormat()->nChannels, 2);
  EXPECT_NE(Op->WaveFormat(), &F);
  EXPECT_EQ(Op->Samples(), 7);
  EXPECT_EQ(Op->SampleRate(), 100.5f);
  EXPECT_EQ(Fields(*MakeRef<TKVStartWaveOperation>(0, 0.f, nullptr)->WaveFormat()),
            Fields(TWaveFormatEx{}));
}

// A filter that records what the base calls, and whether InputPin's lock was
// held meanwhile; ForwardStart chooses whether its Reset is the base's.
class TProbeFilter : public TMVCommonFilter {
 public:
  explicit TProbeFilter(TComponent* AOwner) : TMVCommonFilter(AOwner) {}
  std::vector<std::string> Log;
  std::vector<bool> Discontinuities;
  bool ForwardStart = true;
  bool Send = true;

  void Reset(TKVStartWaveOperation* Operation) override {
    Log.push_back(InputPin.LockedByCurrentThread() ? "Reset locked" : "Reset");
    if (ForwardStart) TMVCommonFilter::Reset(Operation);
  }
  void Stop() override { Log.push_back(InputPin.LockedByCurrentThread() ? "Stop locked" : "Stop"); }
  void MasterPump(TKVMasterPumpOperation* Operation) override {
    Log.push_back("MasterPump");
    TMVCommonFilter::MasterPump(Operation);
  }

 protected:
  void InternalOperation(TRef<IMVAudioBuffer> InBuffer, TRef<IMVAudioBuffer>& OutBuffer,
                         bool Discontinuity, bool& SendOutputData) override {
    Log.push_back(InputPin.LockedByCurrentThread() ? "Internal locked" : "Internal");
    Discontinuities.push_back(Discontinuity);
    TMVCommonFilter::InternalOperation(InBuffer, OutBuffer, Discontinuity, SendOutputData);
    SendOutputData = Send;
  }
};

class MVCommonFilterTest : public ::testing::Test {
 protected:
  MVCommonFilterTest() {
    Up->OutputPin.Connect(&Filter->InputPin);
    Filter->OutputPin.Connect(&Down->InputPin);
  }
  TOwned<TRecorder> Up = NewObject<TRecorder>(nullptr);
  TOwned<TProbeFilter> Filter = NewObject<TProbeFilter>(nullptr);
  TOwned<TRecorder> Down = NewObject<TRecorder>(nullptr);
};

// Reset passes the start on itself, so it must run without the input lock:
// otherwise the next component would take its lock inside this one's.
TEST_F(MVCommonFilterTest, StartCallsResetWithoutTheLockAndOnlyResetPassesItOn) {
  TRef<IKVNotifyOperation> Start = MakeRef<TKVStartWaveOperation>(1, 100.f, &Stereo16);
  Filter->ForwardStart = false;
  Up->OutputPin.Notify(Start);
  EXPECT_TRUE(Down->FromUpstream().empty());
  Filter->ForwardStart = true;
  Up->OutputPin.Notify(Start);
  EXPECT_EQ(Filter->Log, (std::vector<std::string>{"Reset", "Reset"}));
  ASSERT_EQ(Down->FromUpstream().size(), 1u);
  EXPECT_EQ(Down->FromUpstream()[0], Start);
}

TEST_F(MVCommonFilterTest, StopCallsStopThenGoesOnAndResumeGoesOn) {
  Up->OutputPin.Stop();
  Up->OutputPin.Notify(MakeRef<TKVVNResumeOperation>());
  EXPECT_EQ(Filter->Log, (std::vector<std::string>{"Stop locked"}));
  EXPECT_EQ(Down->CountFromUpstream<TKVStopOperation>(), 1);
  EXPECT_EQ(Down->CountFromUpstream<TKVVNResumeOperation>(), 1);
}

TEST_F(MVCommonFilterTest, OperationsFromDownstreamGoUpOrBackDownAtTheHead) {
  TRef<IKVNotifyOperation> Start = MakeRef<TKVStartWaveOperation>(1, 100.f, &Stereo16);
  Down->InputPin.Notify(Start);
  Down->InputPin.Notify(MakeRef<TKVMasterPumpOperation>());
  ASSERT_EQ(Up->FromDownstream().size(), 2u);
  EXPECT_EQ(Up->FromDownstream()[0], Start);
  EXPECT_EQ(Filter->Log, (std::vector<std::string>{"MasterPump"}));

  // Without an upstream the filter heads the chain: a start or a stop comes
  // back down; a pump request ends here.
  Up->OutputPin.Disconnect(&Filter->InputPin);
  Down->InputPin.Notify(Start);
  Down->InputPin.Notify(MakeRef<TKVStopOperation>());
  Down->InputPin.Notify(MakeRef<TKVMasterPumpOperation>());
  ASSERT_EQ(Down->FromUpstream().size(), 2u);
  EXPECT_EQ(Down->FromUpstream()[0], Start);
  EXPECT_EQ(Down->CountFromUpstream<TKVStopOperation>(), 1);
  EXPECT_EQ(Up->FromDownstream().size(), 2u);
}

TEST_F(MVCommonFilterTest, DataPathSendsCopiesUnderTheLockAndHonoursTheFlags) {
  Up->OutputPin.SubmitBuffer(MakeAudio({1, 2}));
  Up->OutputPin.SubmitBuffer(MakeAudio({3, 4}));
  // The second delivery may not reuse a buffer the first left downstream.
  EXPECT_EQ(Down->Contents(), (std::vector<std::vector<std::int16_t>>{{1, 2}, {3, 4}}));
  EXPECT_EQ(Filter->Discontinuities, (std::vector<bool>{true, false}));

  Filter->Send = false;
  Up->OutputPin.SubmitBuffer(MakeAudio({5}));
  Filter->SetBypass(true);  // a copy goes on; InternalOperation is not called
  Up->OutputPin.SubmitBuffer(MakeAudio({6}));
  Filter->SetBypass(false);
  Filter->SetEnabled(false);  // the buffer stops here
  Up->OutputPin.SubmitBuffer(MakeAudio({7}));
  EXPECT_EQ(Down->Contents().back(), (std::vector<std::int16_t>{6}));
  EXPECT_EQ(Down->Contents().size(), 3u);
  EXPECT_EQ(Filter->Log, (std::vector<std::string>(3, "Internal locked")));

  // A resume starts afresh.
  Filter->SetEnabled(true);
  Up->OutputPin.Notify(MakeRef<TKVVNResumeOperation>());
  Up->OutputPin.SubmitBuffer(MakeAudio({8}));
  EXPECT_TRUE(Filter->Discontinuities.back());
}

TEST_F(MVCommonFilterTest, ABufferOfAnotherKindIsRejectedNamingTheFilter) {
  Filter->SetNameValue("Gain");
  try {
    Up->OutputPin.SubmitBuffer(MakeRef<TVNBlockBuffer>(std::size_t{4}));
    FAIL() << "no exception";
  } catch (const EVNBufferError& E) {
    EXPECT_NE(std::string(E.what()).find("'Gain'"), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find("block"), std::string::npos) << E.what();
  }
  EXPECT_TRUE(OtherThreadCanLock(Filter->InputPin));
}

TEST(MVCommonFilterClassTest, PublishesTheBasePropertiesInOrder) {
  std::vector<std::string> Names;
  for (const TPropInfo* P : TMVCommonFilter::StaticClass()->Properties()) Names.push_back(P->Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"Name", "Tag", "Enabled", "Bypass", "InputPin",
                                             "OutputPin"}));
}

}  // namespace
