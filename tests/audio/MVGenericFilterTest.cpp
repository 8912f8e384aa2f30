// TMVGenericFilter called as the base and application code call it: the
// wave format its start command computes, the start passing through it, the
// routing of its commands, the exact outside calls of each operation, what a
// fault leaves behind, and the data path in each SynchronizeType.
#include <gtest/gtest.h>

#include <cfenv>

#include "AudioFixture.h"
#include "vantor/VNOperations.h"

using namespace MerovinTest;

namespace {

using TFields = std::array<std::uint32_t, 7>;

struct TFormatCase {
  const char* Name;
  Integer Bits, Channels, Samples;
  double Rate;
  TFields Expected;  // record order: tag, channels, rate, bytes/s, align, bits, cbSize
};

const TFormatCase FormatCases[] = {
    {"Pcm16Stereo", 16, 2, 0, 100.0, {1, 2, 100, 400, 4, 16, 0}},
    {"Bits24", 24, 2, 5, 100.0, {1, 2, 100, 600, 6, 24, 0}},
    {"Bits12DivideFirst", 12, 2, 5, 100.0, {1, 2, 100, 200, 2, 12, 0}},
    {"Bits4GiveZeroAlign", 4, 1, 5, 100.0, {1, 1, 100, 0, 0, 4, 0}},
    {"HalfGoesToEvenDown", 16, 2, -1, 100.5, {1, 2, 100, 400, 4, 16, 0}},
    {"HalfGoesToEvenUp", 16, 2, -1, 101.5, {1, 2, 102, 408, 4, 16, 0}},
    {"ChannelsKeepLow16Bits", 16, 65537, 0, 100.0, {1, 1, 100, 200, 2, 16, 0}},
    {"BitsKeepLow16Bits", 0x10010, 2, 0, 100.0, {1, 2, 100, 400, 4, 16, 0}},
    {"BlockAlignWrapsPast65535", 65535, 9, 0, 100.0, {1, 9, 100, 818300, 8183, 65535, 0}},
    {"AvgBytesWrapsPast2To32", 16, 2, 0, 1073741825.0, {1, 2, 1073741825, 4, 4, 16, 0}},
    {"HugeRateKeepsLow32Bits", 16, 2, 0, 1099511627783.0, {1, 2, 7, 28, 4, 16, 0}},
    {"NegativeRateKeepsLow32Bits", 16, 2, 0, -1.0, {1, 2, 0xFFFFFFFF, 0xFFFFFFFC, 4, 16, 0}},
};

class WaveFormatTest : public GenericAudioTest, public ::testing::WithParamInterface<TFormatCase> {};

// The record is what the steps compute, in the component and in the
// operation it sends, whatever FP rounding mode the caller runs under.
TEST_P(WaveFormatTest, SendStartCommandFillsTheRecordFieldByField) {
  const TFormatCase& C = GetParam();
  for (int Mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD}) {
    SCOPED_TRACE(Mode);
    Renew();
    Downstream();
    std::fesetround(Mode);
    Comp->SendStartCommand(C.Bits, C.Channels, C.Samples, C.Rate);
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(Fields(Comp->WaveFormat()), C.Expected);
    const auto Ops = Down->FromUpstream();
    ASSERT_EQ(Ops.size(), 1u);
    auto* Op = OperationAs<TKVStartWaveOperation>(Ops[0]);
    ASSERT_NE(Op, nullptr);
    EXPECT_EQ(Fields(*Op->WaveFormat()), C.Expected);
    EXPECT_NE(Op->WaveFormat(), &Comp->WaveFormat());
    EXPECT_EQ(Op->Samples(), C.Samples);
    if (Mode == FE_TONEAREST) {
      EXPECT_EQ(Op->SampleRate(), static_cast<float>(C.Rate));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WaveFormatTest, ::testing::ValuesIn(FormatCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(GenericAudioTest, TheStartCarriesTheRateWithItsFraction) {
  Downstream();
  Comp->SendStartCommand(16, 2, 0, 100.5);
  EXPECT_EQ(OperationAs<TKVStartWaveOperation>(Down->FromUpstream().at(0))->SampleRate(), 100.5f);
  EXPECT_EQ(Comp->WaveFormat().nSamplesPerSec, 100u);
}

TEST_F(GenericAudioTest, OnStartWritesReachDownstreamWhileWaveFormatKeepsTheArrival) {
  Upstream();
  Downstream();
  const TWaveFormatEx F = MakeWaveFormat(WAVE_FORMAT_PCM, 2, 100, 16);
  TRef<TKVStartWaveOperation> Op = MakeRef<TKVStartWaveOperation>(5, 100.f, &F);
  TObject* Sender = nullptr;
  PWaveFormatEx Seen = nullptr;
  std::uint32_t StoredWhenCalled = 0;
  Start.SetBody([&](TObject* S, PWaveFormatEx W) {
    Sender = S;
    Seen = W;
    StoredWhenCalled = Comp->WaveFormat().nChannels;
    W->nChannels = 1;
  });
  Comp->OnStart = Start.Event();
  Up->OutputPin.Notify(Op);
  EXPECT_EQ(Sender, Comp.get());
  EXPECT_EQ(Seen, Op->WaveFormat());
  EXPECT_EQ(StoredWhenCalled, 2u);
  ASSERT_EQ(Down->FromUpstream().size(), 1u);
  EXPECT_EQ(Down->FromUpstream()[0], TRef<IKVNotifyOperation>(Op));
  EXPECT_EQ(Op->WaveFormat()->nChannels, 1);
  EXPECT_EQ(Fields(Comp->WaveFormat()), Fields(F));

  // Without a handler the operation goes on unchanged.
  Comp->OnStart = nullptr;
  TRef<TKVStartWaveOperation> Plain = MakeRef<TKVStartWaveOperation>(5, 100.f, &F);
  Up->OutputPin.Notify(Plain);
  ASSERT_EQ(Down->FromUpstream().size(), 2u);
  EXPECT_EQ(Fields(*Plain->WaveFormat()), Fields(F));
  EXPECT_EQ(Start.Calls(), 1);
}

TEST_F(GenericAudioTest, StopClearsTheQueueThenCallsOnStopAndKeepsWaveFormat) {
  Comp->SendStartCommand(16, 2, 0, 100.0);
  const TFields Before = Fields(Comp->WaveFormat());
  SetProcess([](TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>&, bool&) {});
  Comp->SetSynchronizeType(TVNSynchronizeType::stMainThread);
  PrepareDelivery();
  DeliverPrepared();
  DeliverPrepared();
  std::size_t WaitingAtOnStop = 99;
  Stopped.SetBody([&](TObject* S) {
    EXPECT_EQ(S, Comp.get());
    WaitingAtOnStop = Comp->BufferQueue()->Count();
  });
  Comp->OnStop = Stopped.Event();
  Downstream();
  Comp->Stop();
  Application->ProcessMessages();
  EXPECT_EQ(WaitingAtOnStop, 0u);
  EXPECT_EQ(Process.Calls(), 0);
  EXPECT_TRUE(Down->Buffers().empty());
  EXPECT_EQ(Fields(Comp->WaveFormat()), Before);
}

TEST_F(GenericAudioTest, EachStartCommandSendsItsOwnOperationThroughOnePin) {
  for (bool Connected : {false, true}) {
    SCOPED_TRACE(Connected);
    Renew();
    Downstream();
    if (Connected) Upstream();
    Comp->SendStartCommand(16, 2, 1, 100.0);
    Comp->SendStartCommand(16, 2, 1, 100.0);
    const auto Through = Connected ? Up->FromDownstream() : Down->FromUpstream();
    ASSERT_EQ(Through.size(), 2u);
    EXPECT_NE(Through[0], Through[1]);
    EXPECT_NE(OperationAs<TKVStartWaveOperation>(Through[1]), nullptr);
    if (Connected) {
      EXPECT_TRUE(Down->FromUpstream().empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Outside calls, in order, with their objects and arguments.

const void* const Any = &Any;
struct TExpect {
  std::string Name;
  const void* Object = Any;
  const void* Argument = Any;
};

struct TCallCase {
  const char* Name;
  std::function<void(GenericAudioTest&)> Setup;
  std::function<void(GenericAudioTest&)> Action;
  std::function<std::vector<TExpect>(GenericAudioTest&)> Expected;
};

class OutsideCallsTest : public GenericAudioTest {
 public:
  TMVGenericFilter& C() { return *Comp; }
  const void* LockObj() { return &Comp->LockObject; }
  const void* InPin() { return &Comp->InputPin; }
  const void* OutPin() { return &Comp->OutputPin; }
  const void* Queue() { return static_cast<TObject*>(Comp->BufferQueue()); }
  static const void* Data(const TRef<IMVAudioBuffer>& B) { return static_cast<IVNDataBuffer*>(B.Get()); }
  static const void* Obj(const TRef<IMVAudioBuffer>& B) { return B->GetInstance(); }
  void Run(const std::vector<TCallCase>& Cases) {
    for (const TCallCase& K : Cases) {
      SCOPED_TRACE(K.Name);
      Renew();
      if (K.Setup) K.Setup(*this);
      TTrace& T = StartTrace();
      K.Action(*this);
      const std::vector<TCall> Calls = T.Calls();
      Trace.reset();
      const std::vector<TExpect> E = K.Expected(*this);
      std::vector<std::string> Names;
      for (const TCall& Call : Calls) Names.push_back(Call.Name);
      std::vector<std::string> ExpectedNames;
      for (const TExpect& X : E) ExpectedNames.push_back(X.Name);
      ASSERT_EQ(Names, ExpectedNames);
      for (std::size_t I = 0; I < E.size(); ++I) {
        if (E[I].Object != Any) {
          EXPECT_EQ(Calls[I].Object, E[I].Object) << "call " << I;
        }
        if (E[I].Argument != Any) {
          EXPECT_EQ(Calls[I].Argument, E[I].Argument) << "call " << I;
        }
      }
    }
  }
};

void ToQueued(GenericAudioTest& F) {
  F.Comp->SetOnProcessData(F.Process.Event());
  F.Comp->SetSynchronizeType(TVNSynchronizeType::stMainThread);
}

TEST_F(OutsideCallsTest, EachOperationMakesExactlyItsCallsInOrder) {
  using ST = TVNSynchronizeType;
  Run({
      {"StartUnconnectedGoesDown", nullptr,
       [](auto& F) { F.Comp->SendStartCommand(16, 2, 1, 100.0); },
       [this](auto&) {
         return std::vector<TExpect>{{"IsConnected", InPin()},
                                     {"TKVStartWaveOperation.Create", Any, &C().WaveFormat()},
                                     {"Notify", OutPin()}};
       }},
      {"StartConnectedGoesUp", [](auto& F) { F.Upstream(); },
       [](auto& F) { F.Comp->SendStartCommand(16, 2, 1, 100.0); },
       [this](auto&) {
         return std::vector<TExpect>{{"IsConnected", InPin()},
                                     {"TKVStartWaveOperation.Create", Any, &C().WaveFormat()},
                                     {"Notify", InPin()}};
       }},
      {"StopConnectedGoesUp", [](auto& F) { F.Upstream(); }, [](auto& F) { F.Comp->SendStopCommand(); },
       [this](auto&) {
         return std::vector<TExpect>{{"IsConnected", InPin()}, {"TKVStopOperation.Create"}, {"Notify", InPin()}};
       }},
      {"StopUnconnectedStopsTheOutputPin", nullptr, [](auto& F) { F.Comp->SendStopCommand(); },
       [this](auto&) {
         // The stop operation is the pin's own, made inside its Stop.
         return std::vector<TExpect>{{"IsConnected", InPin()},
                                     {"TVNKVSourcePin.Stop", OutPin()},
                                     {"TKVStopOperation.Create"},
                                     {"Notify", OutPin()}};
       }},
      {"ResumeGoesDownEvenWhenConnected", [](auto& F) { F.Upstream(); },
       [](auto& F) { F.Comp->SendResumeCommand(); },
       [this](auto&) {
         return std::vector<TExpect>{{"TKVVNResumeOperation.Create"}, {"Notify", OutPin()}};
       }},
      {"SendDataSubmitsAndTestsNothing", [](auto& F) { F.PrepareDelivery(); },
       [](auto& F) { F.Comp->SendData(F.In); },
       [this](auto& F) { return std::vector<TExpect>{{"SubmitBuffer", OutPin(), Data(F.In)}}; }},
      {"QueuedModeSharesOutputPin", nullptr,
       [](auto& F) { F.Comp->SetSynchronizeType(ST::stMainThread); },
       [this](auto&) {
         return std::vector<TExpect>{{"WriteLock", LockObj()},
                                     {"AddShareLock", LockObj(), OutPin()},
                                     {"AddShareLock", InPin(), OutPin()},
                                     {"LockRelease"}};
       }},
      {"BetweenQueuedModesAddsAgain",
       [](auto& F) { F.Comp->SetSynchronizeType(ST::stMainThreadFlagged); },
       [](auto& F) { F.Comp->SetSynchronizeType(ST::stMainThread); },
       [this](auto&) {
         return std::vector<TExpect>{{"WriteLock", LockObj()},
                                     {"AddShareLock", LockObj(), OutPin()},
                                     {"AddShareLock", InPin(), OutPin()},
                                     {"LockRelease"}};
       }},
      {"BetweenQueuedModesAddsAgainTheOtherWay",
       [](auto& F) { F.Comp->SetSynchronizeType(ST::stMainThread); },
       [](auto& F) { F.Comp->SetSynchronizeType(ST::stMainThreadFlagged); },
       [this](auto&) {
         return std::vector<TExpect>{{"WriteLock", LockObj()},
                                     {"AddShareLock", LockObj(), OutPin()},
                                     {"AddShareLock", InPin(), OutPin()},
                                     {"LockRelease"}};
       }},
      {"BackToNoneIsNotThePlainReverse", [](auto& F) { F.Comp->SetSynchronizeType(ST::stMainThread); },
       [](auto& F) { F.Comp->SetSynchronizeType(ST::stNone); },
       [this](auto&) {
         return std::vector<TExpect>{{"WriteLock", LockObj()},
                                     {"AddShareLock", LockObj(), InPin()},
                                     {"RemoveShareLock", LockObj(), OutPin()},
                                     {"RemoveShareLock", InPin(), OutPin()},
                                     {"LockRelease"}};
       }},
      {"SameValueOnlyLocks", nullptr, [](auto& F) { F.Comp->SetSynchronizeType(ST::stNone); },
       [this](auto&) { return std::vector<TExpect>{{"WriteLock", LockObj()}, {"LockRelease"}}; }},
      {"SetOnProcessDataLocks", nullptr, [](auto& F) { F.Comp->SetOnProcessData(F.Process.Event()); },
       [this](auto&) { return std::vector<TExpect>{{"WriteLock", LockObj()}, {"LockRelease"}}; }},
      {"InternalOperationQueuesTheInputItself",
       [](auto& F) {
         ToQueued(F);
         F.PrepareDelivery();
       },
       [](auto& F) { F.DeliverPrepared(); },
       [this](auto& F) {
         return std::vector<TExpect>{{"CopyFrom", Obj(F.Out), Data(F.In)},
                                     {"AddBuffer", Queue(), Data(F.In)}};
       }},
      {"SyncBufferBuildsFromTheInstance",
       [](auto& F) {
         F.Comp->SetOnProcessData(F.Process.Event());
         F.PrepareDelivery();
       },
       [](auto& F) { F.Comp->SyncBuffer(nullptr, F.In); },
       [this](auto& F) {
         return std::vector<TExpect>{{"GetInstance", Obj(F.In)},
                                     {"TMVAudioBuffer.Create", Any, F.In.Get()},
                                     {"SubmitBuffer", OutPin()}};
       }},
      {"StopClears", nullptr, [](auto& F) { F.Comp->Stop(); },
       [this](auto&) { return std::vector<TExpect>{{"Clear", Queue()}}; }},
  });
}

// ---------------------------------------------------------------------------
// Faults: what an outside call or a handler raises passes through, and leaves
// no counted object behind and the write lock free; what was done stays done.

struct TFaultCase {
  const char* Name;
  const char* FailAt;  // null: a handler throws
  int Occurrence;
  std::function<void(GenericAudioTest&)> Setup;
  std::function<void(GenericAudioTest&)> Action;
  std::function<void(GenericAudioTest&, const std::vector<std::string>&)> Check;
};

class FaultTest : public GenericAudioTest {
 public:
  void Run(const std::vector<TFaultCase>& Cases) {
    for (const TFaultCase& K : Cases) {
      SCOPED_TRACE(K.Name);
      Renew();
      if (K.Setup) K.Setup(*this);
      // Buffers the pool keeps for reuse are the component's, not left behind.
      Comp->BufferPool()->Clear();
      const TLiveCounts Before;
      TTrace& T = StartTrace();
      if (K.FailAt != nullptr) T.FailAt(K.FailAt, K.Occurrence);
      EXPECT_THROW(K.Action(*this), TInjected);
      const std::vector<std::string> Calls = T.Names();
      Trace.reset();
      if (K.Check) K.Check(*this, Calls);
      Application->ProcessMessages();
      Comp->BufferPool()->Clear();
      EXPECT_EQ(TLiveCounts(), Before);
      EXPECT_TRUE(OtherThreadCanLock(Comp->LockObject));
      In = Out = nullptr;
    }
  }
};

void Throw(TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>&, bool&) { throw TInjected(); }
int Count(const std::vector<std::string>& Calls, const std::string& Name) {
  return static_cast<int>(std::count(Calls.begin(), Calls.end(), Name));
}

TEST_F(FaultTest, FaultsPassThroughAndLeaveWhatWasDone) {
  using ST = TVNSynchronizeType;
  Run({
      {"FirstShareLockCall", "AddShareLock", 1, nullptr,
       [](auto& F) { F.Comp->SetSynchronizeType(ST::stMainThreadFlagged); },
       [](auto& F, const auto& Calls) {
         EXPECT_EQ(F.Comp->SynchronizeType(), ST::stMainThreadFlagged);
         EXPECT_EQ(Count(Calls, "AddShareLock"), 1);
       }},
      {"RemoveShareLockBackToNone", "RemoveShareLock", 1,
       [](auto& F) { F.Comp->SetSynchronizeType(ST::stMainThread); },
       [](auto& F) { F.Comp->SetSynchronizeType(ST::stNone); },
       [](auto& F, const auto& Calls) {
         EXPECT_EQ(F.Comp->SynchronizeType(), ST::stNone);
         EXPECT_EQ(Count(Calls, "RemoveShareLock"), 1);
       }},
      {"WriteLockOfSetOnProcessData", "WriteLock", 1, nullptr,
       [](auto& F) { F.Comp->SetOnProcessData(F.Process.Event()); },
       [](auto& F, const auto&) { EXPECT_FALSE(F.Comp->OnProcessData().Assigned()); }},
      {"CopyFromComesFirst", "CopyFrom", 1,
       [](auto& F) {
         F.SetProcess({});
         F.PrepareDelivery();
       },
       [](auto& F) { F.DeliverPrepared(); },
       [](auto& F, const auto&) { EXPECT_EQ(F.Process.Calls(), 0); }},
      {"HandlerInDeliveringThread", nullptr, 0,
       [](auto& F) {
         F.SetProcess(&Throw);
         F.PrepareDelivery();
       },
       [](auto& F) { F.DeliverPrepared(); }, nullptr},
      {"AddBufferLeavesTheFlag", "AddBuffer", 1,
       [](auto& F) {
         ToQueued(F);
         F.PrepareDelivery();
       },
       [](auto& F) { F.DeliverPrepared(); },
       [](auto& F, const auto&) {
         EXPECT_TRUE(F.Send);
         EXPECT_EQ(F.Comp->BufferQueue()->Count(), 0u);
       }},
      {"HandlerInSyncBufferSendsNothing", nullptr, 0,
       [](auto& F) {
         F.SetProcess(&Throw);
         F.PrepareDelivery();
       },
       [](auto& F) { F.Comp->SyncBuffer(nullptr, F.In); },
       [](auto&, const auto& Calls) { EXPECT_EQ(Count(Calls, "SubmitBuffer"), 0); }},
      {"NewOutputBufferInSyncBuffer", "TMVAudioBuffer.Create", 1,
       [](auto& F) {
         F.SetProcess({});
         F.PrepareDelivery();
       },
       [](auto& F) { F.Comp->SyncBuffer(nullptr, F.In); },
       [](auto& F, const auto&) { EXPECT_EQ(F.Process.Calls(), 0); }},
      {"StartAsksIsConnectedAfterTheRecordIsFilled", "IsConnected", 1, [](auto& F) { F.Upstream(); },
       [](auto& F) { F.Comp->SendStartCommand(12, 2, 0, 100.0); },
       [](auto& F, const auto& Calls) {
         EXPECT_EQ(Fields(F.Comp->WaveFormat()), (TFields{1, 2, 100, 200, 2, 12, 0}));
         EXPECT_EQ(Count(Calls, "TKVStartWaveOperation.Create"), 0);
       }},
      {"StartCreateAfterTheRecordIsFilled", "TKVStartWaveOperation.Create", 1, nullptr,
       [](auto& F) { F.Comp->SendStartCommand(16, 2, 0, 100.0); },
       [](auto& F, const auto& Calls) {
         EXPECT_EQ(Fields(F.Comp->WaveFormat()), (TFields{1, 2, 100, 400, 4, 16, 0}));
         EXPECT_EQ(Count(Calls, "Notify"), 0);
       }},
      {"StartNotifyAfterTheRecordIsFilled", "Notify", 1, [](auto& F) { F.Upstream(); },
       [](auto& F) { F.Comp->SendStartCommand(24, 2, 0, 100.0); },
       [](auto& F, const auto&) {
         EXPECT_EQ(Fields(F.Comp->WaveFormat()), (TFields{1, 2, 100, 600, 6, 24, 0}));
       }},
      {"OnStartKeepsTheStartFromGoingOn", nullptr, 0,
       [](auto& F) {
         F.Start.SetBody([](TObject*, PWaveFormatEx) { throw TInjected(); });
         F.Comp->OnStart = F.Start.Event();
         F.Downstream();
       },
       [](auto& F) {
         const TWaveFormatEx W = MakeWaveFormat(WAVE_FORMAT_PCM, 3, 100, 8);
         F.Comp->Reset(MakeRef<TKVStartWaveOperation>(0, 100.f, &W).Get());
       },
       [](auto& F, const auto& Calls) {
         EXPECT_EQ(F.Comp->WaveFormat().nChannels, 3);
         EXPECT_EQ(Count(Calls, "Notify"), 0);
         EXPECT_TRUE(F.Down->FromUpstream().empty());
       }},
      {"OnStopAfterTheQueueIsCleared", nullptr, 0,
       [](auto& F) {
         ToQueued(F);
         F.PrepareDelivery();
         F.DeliverPrepared();
         F.Stopped.SetBody([](TObject*) { throw TInjected(); });
         F.Comp->OnStop = F.Stopped.Event();
       },
       [](auto& F) { F.Comp->Stop(); },
       [](auto& F, const auto&) { EXPECT_EQ(F.Comp->BufferQueue()->Count(), 0u); }},
      {"ClearBeforeOnStop", "Clear", 1,
       [](auto& F) { F.Comp->OnStop = F.Stopped.Event(); },
       [](auto& F) { F.Comp->Stop(); },
       [](auto& F, const auto&) { EXPECT_EQ(F.Stopped.Calls(), 0); }},
      {"SubmitBufferOfSendData", "SubmitBuffer", 1, [](auto& F) { F.PrepareDelivery(); },
       [](auto& F) { F.Comp->SendData(F.In); }, nullptr},
  });
}

// ---------------------------------------------------------------------------
// The data path.

const TVNSynchronizeType AllModes[] = {TVNSynchronizeType::stNone, TVNSynchronizeType::stMainThread,
                                       TVNSynchronizeType::stMainThreadFlagged};

TEST_F(GenericAudioTest, WithoutAHandlerItCopiesAndLeavesTheFlagInEveryMode) {
  for (TVNSynchronizeType Mode : AllModes) {
    for (bool Flag : {true, false}) {
      SCOPED_TRACE(static_cast<int>(Mode));
      Comp->SetSynchronizeType(Mode);
      PrepareDelivery({4, 5});
      Send = Flag;
      DeliverPrepared();
      EXPECT_EQ(Int16s(Out), (std::vector<std::int16_t>{4, 5}));
      EXPECT_EQ(Send, Flag);
      EXPECT_EQ(Comp->BufferQueue()->Count(), 0u);
    }
  }
}

TEST_F(GenericAudioTest, InStNoneTheHandlerDecidesOnTheBasesBufferAndFlag) {
  TRef<IMVAudioBuffer> Replacement = MakeAudio({9});
  TRef<IMVAudioBuffer> SeenOut;
  SetProcess([&](TObject* S, TRef<IMVAudioBuffer> InB, TRef<IMVAudioBuffer>& OutB, bool& Flag) {
    EXPECT_EQ(S, Comp.get());
    EXPECT_EQ(InB, In);
    EXPECT_EQ(Int16s(OutB), Int16s(InB));  // already the copy
    SeenOut = OutB;
    if (InB->SamplesAs<std::int16_t>()[0] == 1) Flag = false;
    else OutB = Replacement;
  });
  PrepareDelivery({1});
  DeliverPrepared();
  EXPECT_FALSE(Send);
  EXPECT_EQ(SeenOut, Out);
  PrepareDelivery({2});
  DeliverPrepared();
  EXPECT_TRUE(Send);
  EXPECT_EQ(Out, Replacement);
}

// Both queued modes queue the input buffer itself and clear the flag; the
// handler later sees a new buffer built from it, and the base's OutBuffer
// (already filled by CopyFrom) is never sent.
TEST_F(GenericAudioTest, QueuedModesDeferTheInputToTheMainThread) {
  for (TVNSynchronizeType Mode : {TVNSynchronizeType::stMainThread, TVNSynchronizeType::stMainThreadFlagged}) {
    SCOPED_TRACE(static_cast<int>(Mode));
    Renew();
    Downstream();
    TRef<IMVAudioBuffer> SeenIn, SeenOut;
    SetProcess([&](TObject*, TRef<IMVAudioBuffer> InB, TRef<IMVAudioBuffer>& OutB, bool&) {
      SeenIn = InB;
      SeenOut = OutB;
    });
    Comp->SetSynchronizeType(Mode);
    PrepareDelivery({7, 8});
    DeliverPrepared();
    EXPECT_FALSE(Send);
    EXPECT_EQ(Process.Calls(), 0);
    EXPECT_EQ(Comp->BufferQueue()->Count(), 1u);
    Application->ProcessMessages();
    ASSERT_EQ(Process.Calls(), 1);
    EXPECT_EQ(SeenIn, In);
    EXPECT_NE(SeenOut, Out);
    EXPECT_NE(SeenOut, In);
    ASSERT_EQ(Down->Buffers().size(), 1u);
    EXPECT_EQ(Down->Buffers()[0], SeenOut);
    EXPECT_EQ(Int16s(SeenOut), (std::vector<std::int16_t>{7, 8}));
  }
}

struct TSyncCase {
  const char* Name;
  // What the handler does; null: the handler was removed after queueing.
  std::function<void(TRef<IMVAudioBuffer>&, bool&, const TRef<IMVAudioBuffer>& Replacement)> Body;
  bool Sent;
  bool SendsReplacement;
};

TEST_F(GenericAudioTest, SyncBufferSendsWhatTheHandlerLeaves) {
  const TSyncCase Cases[] = {
      {"HandlerRemovedSendsTheUnprocessedCopy", nullptr, true, false},
      {"FlagClearedSendsNothing", [](auto&, bool& Flag, const auto&) { Flag = false; }, false, false},
      {"FlagLeftSendsTheOutput",
       [](TRef<IMVAudioBuffer>& OutB, bool&, const auto&) { OutB->SamplesAs<std::int16_t>()[0] = 42; },
       true, false},
      {"ReplacementIsSent", [](TRef<IMVAudioBuffer>& OutB, bool&, const auto& R) { OutB = R; }, true, true},
  };
  for (const TSyncCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    Renew();
    Downstream();
    TRef<IMVAudioBuffer> Replacement = MakeAudio({5, 5});
    SetProcess([&](TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>& OutB, bool& Flag) {
      K.Body(OutB, Flag, Replacement);
    });
    Comp->SetSynchronizeType(TVNSynchronizeType::stMainThread);
    PrepareDelivery({1, 2});
    DeliverPrepared();
    // Queued with a handler; the handler is read when SyncBuffer runs.
    if (!K.Body) Comp->SetOnProcessData(nullptr);
    // Back to stNone: what waits is still processed in the main thread.
    Comp->SetSynchronizeType(TVNSynchronizeType::stNone);
    Application->ProcessMessages();
    const auto Sent = Down->Buffers();
    ASSERT_EQ(Sent.size(), K.Sent ? 1u : 0u);
    if (!K.Sent) continue;
    if (K.SendsReplacement) {
      EXPECT_EQ(Sent[0], Replacement);
    } else {
      EXPECT_NE(Sent[0], In);
      EXPECT_EQ(Int16s(Sent[0]), (std::vector<std::int16_t>{static_cast<std::int16_t>(K.Body ? 42 : 1), 2}));
      EXPECT_EQ(Int16s(In), (std::vector<std::int16_t>{1, 2}));
    }
  }
}

TEST_F(GenericAudioTest, DestroyingWithQueuedBuffersRunsNoCallbackAfterwards) {
  ToQueued(*this);
  PrepareDelivery();
  DeliverPrepared();
  DeliverPrepared();
  const TLiveCounts Before;
  Comp.reset();
  Application->ProcessMessages();
  EXPECT_EQ(Process.Calls(), 0);
  In = Out = nullptr;
  EXPECT_LT(TLiveCounts().Buffers, Before.Buffers);
}

TEST(MVGenericFilterClassTest, PublishesItsFourPropertiesAfterTheBasesAndRegistersOnMerovin) {
  std::vector<std::string> Names;
  for (const TPropInfo* P : TMVGenericFilter::StaticClass()->Properties()) Names.push_back(P->Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"Name", "Tag", "Enabled", "Bypass", "InputPin", "OutputPin",
                                             "OnStart", "OnStop", "OnProcessData", "SynchronizeType"}));
  const TPropInfo* Sync = TMVGenericFilter::StaticClass()->FindProperty("SynchronizeType");
  EXPECT_STREQ(Sync->SetterName, "SetSynchronizeType");
  EXPECT_TRUE(Sync->AlwaysStored);
  EXPECT_EQ(TMVGenericFilter::StaticClass()->FindProperty("OnStart")->SetterName, nullptr);
  const auto& P = TypeInfoTMVProcessAudioNotify().Params;
  ASSERT_EQ(P.size(), 4u);
  EXPECT_EQ(P[2].Flag, TParamFlag::pfVar);
  EXPECT_EQ(P[3].Flag, TParamFlag::pfVar);
  EXPECT_EQ(TypeInfoTMVFormatEvent().Params.size(), 2u);

  // Writing the stored value through the property runs the setter.
  TOwned<TMVGenericFilter> C = NewObject<TMVGenericFilter>(nullptr);
  SetPropValue(C.get(), *Sync, TPropValue(Int64{2}));
  EXPECT_EQ(C->SynchronizeType(), TVNSynchronizeType::stMainThreadFlagged);
  EXPECT_TRUE(C->LockObject.SharesLockWith(&C->OutputPin));

  std::vector<std::pair<std::string, std::vector<TComponentClass>>> Registered;
  SetRegisterComponentsProc([&](const std::string& Page, std::span<const TComponentClass> Classes) {
    Registered.push_back({Page, {Classes.begin(), Classes.end()}});
  });
  MVGenericFilter::Register();
  SetRegisterComponentsProc(nullptr);
  ASSERT_EQ(Registered.size(), 1u);
  EXPECT_EQ(Registered[0].first, "Merovin");
  EXPECT_EQ(Registered[0].second, (std::vector<TComponentClass>{TMVGenericFilter::StaticClass()}));
}

}  // namespace
