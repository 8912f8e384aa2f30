// What TVNGenericReal and TVNGenericFilter share, tested on both: metadata,
// the setters and their lock and share-lock calls, the two processing paths,
// the stream events, the commands, fault handling and the threading rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <type_traits>

#include "GenericFixture.h"

namespace SignalTest {
namespace {

using TST = TVNSynchronizeType;
constexpr TST Modes[] = {TST::stNone, TST::stMainThread, TST::stMainThreadFlagged};
constexpr TST QueuedModes[] = {TST::stMainThread, TST::stMainThreadFlagged};

template <class Kind>
class GenericComponentTest : public GenericFixture<Kind> {};
TYPED_TEST_SUITE(GenericComponentTest, TKinds, TKindNames);

// ---------------------------------------------------------------------------
// Class reference and published properties.

TYPED_TEST(GenericComponentTest, PublishesItsFourPropertiesAfterTheBaseSix) {
  using Kind = TypeParam;
  const TMetaClass* Class = Kind::TComponentClass::StaticClass();
  EXPECT_EQ(Class->ClassParent(), Kind::TBase::StaticClass());

  std::vector<std::string> Names;
  for (const TPropInfo* P : Class->Properties()) Names.push_back(P->Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"Name", "Tag", "Enabled", "Bypass", "InputPin",
                                             "OutputPin", "OnStart", "OnStop", "OnProcessData",
                                             "SynchronizeType"}));

  struct TExpected {
    const char* Name;
    const TTypeInfo* Type;
    const char* Setter;
  };
  const TExpected Expected[] = {
      {"OnStart", &TypeInfoTVNStartNotify(), nullptr},
      {"OnStop", &TypeInfoNotifyEvent(), nullptr},
      {"OnProcessData", &Kind::ProcessTypeInfo(), "SetOnProcessData"},
      {"SynchronizeType", &TypeInfoTVNSynchronizeType(), "SetSynchronizeType"},
  };
  const auto Own = Class->OwnProperties();
  ASSERT_EQ(Own.size(), std::size(Expected));
  for (std::size_t I = 0; I < Own.size(); ++I) {
    SCOPED_TRACE(Expected[I].Name);
    EXPECT_STREQ(Own[I].Name, Expected[I].Name);
    EXPECT_EQ(Own[I].Type, Expected[I].Type);
    if (Expected[I].Setter == nullptr)
      EXPECT_EQ(Own[I].SetterName, nullptr);
    else
      EXPECT_STREQ(Own[I].SetterName, Expected[I].Setter);
    EXPECT_NE(Own[I].Set, nullptr);
    EXPECT_TRUE(Own[I].ReadsField);
    EXPECT_TRUE(Own[I].AlwaysStored);
  }

  const TTypeInfo& Info = Kind::ProcessTypeInfo();
  EXPECT_EQ(Info.Kind, TTypeKind::tkMethod);
  EXPECT_STREQ(Info.Name, Kind::ProcessTypeName);
  ASSERT_EQ(Info.Params.size(), 4u);
  const TParamInfo ExpectedParams[] = {
      {"Sender", "TObject", TParamFlag::pfValue},
      {"InBuffer", Kind::BufferTypeName, TParamFlag::pfValue},
      {"OutBuffer", Kind::BufferTypeName, TParamFlag::pfVar},
      {"SendOutputData", "Boolean", TParamFlag::pfVar},
  };
  for (std::size_t I = 0; I < 4; ++I) {
    EXPECT_STREQ(Info.Params[I].Name, ExpectedParams[I].Name);
    EXPECT_STREQ(Info.Params[I].TypeName, ExpectedParams[I].TypeName);
    EXPECT_EQ(Info.Params[I].Flag, ExpectedParams[I].Flag);
  }
}

// Form loading writes through the metadata: the setters must run (with their
// lock and share-lock calls), the event fields are stored directly.
TYPED_TEST(GenericComponentTest, PropertyWritesGoThroughTheSetters) {
  auto& C = *this->Comp;
  const TMetaClass* Class = C.ClassType();
  TTrace& T = this->StartTrace();

  SetPropValue(&C, *Class->FindProperty("SynchronizeType"),
               static_cast<Int64>(TST::stMainThreadFlagged));
  EXPECT_EQ(C.SynchronizeType(), TST::stMainThreadFlagged);
  EXPECT_EQ(T.Names(), (std::vector<std::string>{"WriteLock", "AddShareLock", "AddShareLock",
                                                 "LockRelease"}));
  EXPECT_EQ(std::get<Int64>(GetPropValue(&C, *Class->FindProperty("SynchronizeType"))), 2);

  T.Clear();
  const TMethod Process = this->Process.Event().ToMethod();
  SetPropValue(&C, *Class->FindProperty("OnProcessData"), Process);
  EXPECT_EQ(T.Names(), (std::vector<std::string>{"WriteLock", "LockRelease"}));
  EXPECT_EQ(std::get<TMethod>(GetPropValue(&C, *Class->FindProperty("OnProcessData"))), Process);

  T.Clear();
  const TMethod Start = this->Start.Event().ToMethod();
  const TMethod Stop = this->Stopped.Event().ToMethod();
  SetPropValue(&C, *Class->FindProperty("OnStart"), Start);
  SetPropValue(&C, *Class->FindProperty("OnStop"), Stop);
  EXPECT_TRUE(T.Names().empty());
  EXPECT_EQ(std::get<TMethod>(GetPropValue(&C, *Class->FindProperty("OnStart"))), Start);
  EXPECT_EQ(std::get<TMethod>(GetPropValue(&C, *Class->FindProperty("OnStop"))), Stop);
}

TYPED_TEST(GenericComponentTest, VirtualConstructorMakesAnOwnedComponentInItsInitialState) {
  using Kind = TypeParam;
  TOwned<TComponent> Owner = NewObject<TComponent>(nullptr);
  this->StartTrace();
  TComponent* Made = Kind::TComponentClass::StaticClass()->Create(Owner.get());
  const std::vector<std::string> Calls = this->StopTrace();

  ASSERT_NE(Made, nullptr);
  EXPECT_EQ(Made->ClassType(), Kind::TComponentClass::StaticClass());
  EXPECT_EQ(Made->Owner(), Owner.get());
  for (const char* Name : {"WriteLock", "AddShareLock", "RemoveShareLock"})
    EXPECT_EQ(std::count(Calls.begin(), Calls.end(), Name), 0) << Name;

  auto* C = static_cast<typename Kind::TComponentClass*>(Made);
  EXPECT_EQ(C->SynchronizeType(), TST::stNone);
  EXPECT_EQ(C->Samples(), 0);
  EXPECT_FALSE(C->OnProcessData().Assigned());
  EXPECT_FALSE(C->OnStart.Assigned());
  EXPECT_FALSE(C->OnStop.Assigned());
  // The base leaves the sharing of the stNone row.
  EXPECT_TRUE(C->LockObject.SharesLockWith(&C->InputPin));
  EXPECT_FALSE(C->LockObject.SharesLockWith(&C->OutputPin));
}

// ---------------------------------------------------------------------------
// SetSynchronizeType and SetOnProcessData.

TYPED_TEST(GenericComponentTest, SetSynchronizeTypeMakesTheCallsOfItsRowUnderTheLock) {
  enum TRow { rNone, rQueued, rToNone };
  struct TCase {
    const char* Name;
    std::vector<TST> Before;
    TST Value;
    TRow Row;
  };
  const TCase Cases[] = {
      {"stNone again", {}, TST::stNone, rNone},
      {"stNone to stMainThread", {}, TST::stMainThread, rQueued},
      {"stNone to stMainThreadFlagged", {}, TST::stMainThreadFlagged, rQueued},
      {"stMainThread again", {TST::stMainThread}, TST::stMainThread, rNone},
      {"stMainThread to stMainThreadFlagged", {TST::stMainThread}, TST::stMainThreadFlagged, rQueued},
      {"stMainThreadFlagged to stMainThread", {TST::stMainThreadFlagged}, TST::stMainThread, rQueued},
      {"stMainThread to stNone", {TST::stMainThread}, TST::stNone, rToNone},
      {"stMainThreadFlagged to stNone", {TST::stMainThreadFlagged}, TST::stNone, rToNone},
      {"back to stNone twice", {TST::stMainThread, TST::stNone, TST::stMainThread}, TST::stNone, rToNone},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    this->Renew();
    auto& C = *this->Comp;
    for (TST V : Case.Before) C.SetSynchronizeType(V);
    TTrace& T = this->StartTrace();
    C.SetSynchronizeType(Case.Value);
    const std::vector<TCall> Calls = T.Calls();
    this->StopTrace();

    const void* LO = Addr(C.LockObject);
    const void* IP = Addr(C.InputPin);
    const void* OP = Addr(C.OutputPin);
    std::vector<std::tuple<std::string, const void*, const void*>> Expected = {{"WriteLock", LO, nullptr}};
    if (Case.Row == rQueued) {
      Expected.push_back({"AddShareLock", LO, OP});
      Expected.push_back({"AddShareLock", IP, OP});
    } else if (Case.Row == rToNone) {
      Expected.push_back({"AddShareLock", LO, IP});
      Expected.push_back({"RemoveShareLock", LO, OP});
      Expected.push_back({"RemoveShareLock", IP, OP});
    }
    ASSERT_EQ(Calls.size(), Expected.size() + 1);
    for (std::size_t I = 0; I < Expected.size(); ++I) {
      EXPECT_EQ(Calls[I].Name, std::get<0>(Expected[I])) << I;
      EXPECT_EQ(Calls[I].Object, std::get<1>(Expected[I])) << I;
      if (I > 0) {
        EXPECT_EQ(Calls[I].Argument, std::get<2>(Expected[I])) << I;
      }
    }
    // The guard goes last, after every share-lock call.
    EXPECT_EQ(Calls.back().Name, "LockRelease");

    EXPECT_EQ(C.SynchronizeType(), Case.Value);
    const bool Queued = Case.Value != TST::stNone;
    EXPECT_TRUE(C.LockObject.SharesLockWith(&C.InputPin));
    EXPECT_EQ(C.LockObject.SharesLockWith(&C.OutputPin), Queued);
    EXPECT_EQ(C.InputPin.SharesLockWith(&C.OutputPin), Queued);
  }
}

TYPED_TEST(GenericComponentTest, SetOnProcessDataStoresCodeAndInstanceUnderTheLock) {
  auto& C = *this->Comp;
  TTrace& T = this->StartTrace();
  const auto Event = this->Process.Event();
  C.SetOnProcessData(Event);
  EXPECT_EQ(T.Names(), (std::vector<std::string>{"WriteLock", "LockRelease"}));
  EXPECT_TRUE(C.OnProcessData() == Event);
  EXPECT_EQ(C.OnProcessData().Instance(), &this->Process);

  C.SetOnProcessData(nullptr);
  EXPECT_FALSE(C.OnProcessData().Assigned());
}

// ---------------------------------------------------------------------------
// InternalOperation.

TYPED_TEST(GenericComponentTest, WithoutHandlerInternalOperationOnlyCopies) {
  using Kind = TypeParam;
  for (TST Mode : Modes)
    for (bool SendIn : {true, false}) {
      SCOPED_TRACE(testing::Message() << "mode " << int(Mode) << ", flag " << SendIn);
      this->Renew();
      auto& C = *this->Comp;
      C.SetSynchronizeType(Mode);
      this->Downstream();
      this->PrepareDelivery({4, 5, 6});
      this->Send = SendIn;
      TTrace& T = this->StartTrace();
      this->DeliverPrepared();
      EXPECT_EQ(T.Names(), (std::vector<std::string>{"CopyFrom"}));
      this->StopTrace();
      EXPECT_EQ(Kind::Values(this->Out), (std::vector<int>{4, 5, 6}));
      EXPECT_EQ(this->Send, SendIn);
      Application->ProcessMessages();
      EXPECT_TRUE(this->Sent().empty());
    }
}

// stNone: the handler runs at once on the framework's own output reference and
// flag; what it leaves there is what the framework sees.
TYPED_TEST(GenericComponentTest, InStNoneTheHandlerRunsInTheDeliveringThreadOnTheFrameworksBuffer) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  enum TAction { aLeave, aClearFlag, aReplace, aFill };
  for (TAction Action : {aLeave, aClearFlag, aReplace, aFill}) {
    SCOPED_TRACE(int(Action));
    this->Renew();
    auto& C = *this->Comp;
    this->PrepareDelivery({1, 2, 3});
    const TRef<IBuffer> FrameworkOut = this->Out;
    const TRef<IBuffer> Replacement = Kind::Make({9});
    std::thread::id Thread;
    IBuffer* SeenIn = nullptr;
    TRef<IBuffer>* SeenOutRef = nullptr;
    bool* SeenFlag = nullptr;
    std::vector<int> SeenOutValues;
    this->Process.SetBody([&](TObject* Sender, TRef<IBuffer> InB, TRef<IBuffer>& OutB, bool& Flag) {
      EXPECT_EQ(Sender, &C);
      Thread = std::this_thread::get_id();
      SeenIn = InB.Get();
      SeenOutRef = &OutB;
      SeenFlag = &Flag;
      SeenOutValues = Kind::Values(OutB);
      if (Action == aClearFlag) Flag = false;
      if (Action == aReplace) OutB = Replacement;
      if (Action == aFill) OutB->SetSize(1);
    });
    C.SetOnProcessData(this->Process.Event());
    TTrace& T = this->StartTrace();
    this->DeliverPrepared();
    EXPECT_EQ(T.Names(), (std::vector<std::string>{"CopyFrom"}));
    this->StopTrace();

    EXPECT_EQ(this->Process.Calls(), 1);
    EXPECT_EQ(Thread, std::this_thread::get_id());
    EXPECT_EQ(SeenIn, this->In.Get());
    EXPECT_EQ(SeenOutRef, &this->Out);
    EXPECT_EQ(SeenFlag, &this->Send);
    EXPECT_EQ(SeenOutValues, (std::vector<int>{1, 2, 3}));  // copied before the handler ran
    EXPECT_EQ(this->Send, Action != aClearFlag);
    EXPECT_EQ(this->Out.Get(), (Action == aReplace ? Replacement : FrameworkOut).Get());
    if (Action == aFill) {
      EXPECT_EQ(Kind::Values(this->Out), (std::vector<int>{1}));
    }
  }
}

// The queued modes hand the input buffer (not the framework's output) to the
// queue and clear the flag; the handler later runs in the main thread on a new
// output buffer built from the input, and that buffer is what goes out.
TYPED_TEST(GenericComponentTest, QueuedModesProcessANewBufferInTheMainThread) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  for (TST Mode : QueuedModes) {
    SCOPED_TRACE(int(Mode));
    this->Renew();
    auto& C = *this->Comp;
    C.SetSynchronizeType(Mode);
    TRecorder<Kind>& Sink = this->Downstream();
    IBuffer* SeenIn = nullptr;
    TRef<IBuffer> SeenOut;
    std::thread::id Thread;
    this->Process.SetBody([&](TObject* Sender, TRef<IBuffer> InB, TRef<IBuffer>& OutB, bool&) {
      EXPECT_EQ(Sender, &C);
      Thread = std::this_thread::get_id();
      SeenIn = InB.Get();
      SeenOut = OutB;
    });
    C.SetOnProcessData(this->Process.Event());
    this->PrepareDelivery({7, 8});
    TTrace& T = this->StartTrace();
    this->DeliverPrepared();
    const std::vector<TCall> Calls = T.Calls();
    this->StopTrace();
    ASSERT_EQ(Calls.size(), 2u);
    EXPECT_EQ(Calls[0].Name, "CopyFrom");
    EXPECT_EQ(Calls[1].Name, "AddBuffer");
    EXPECT_EQ(Calls[1].Argument, static_cast<const void*>(static_cast<IVNDataBuffer*>(this->In.Get())));
    EXPECT_FALSE(this->Send);
    EXPECT_EQ(Kind::Values(this->Out), (std::vector<int>{7, 8}));
    EXPECT_EQ(this->Process.Calls(), 0);

    Application->ProcessMessages();
    ASSERT_EQ(this->Process.Calls(), 1);
    EXPECT_EQ(Thread, Application->MainThreadId());
    EXPECT_EQ(SeenIn, this->In.Get());
    ASSERT_TRUE(SeenOut);
    EXPECT_NE(SeenOut.Get(), this->Out.Get());
    EXPECT_NE(SeenOut.Get(), this->In.Get());
    const auto Got = Sink.Buffers();
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(Got[0].Get(), SeenOut.Get());
    EXPECT_EQ(Kind::Values(Got[0]), (std::vector<int>{7, 8}));
  }
}

// The two queued modes differ only in AddBuffer's Boolean: from a thread other
// than the main one (outside a framework delivery) stMainThread returns at
// once, stMainThreadFlagged returns once the main thread has run the handler.
TYPED_TEST(GenericComponentTest, OnlyTheFlaggedModeMakesTheDeliveringThreadWait) {
  using Kind = TypeParam;
  for (TST Mode : QueuedModes) {
    SCOPED_TRACE(int(Mode));
    this->Renew();
    auto& C = *this->Comp;
    C.SetSynchronizeType(Mode);
    C.SetOnProcessData(this->Process.Event());
    std::atomic<bool> Returned{false};
    std::atomic<int> CallsAtReturn{-1};
    std::thread Worker([&] {
      TRef<typename Kind::IBuffer> InB = Kind::Make({1});
      TRef<typename Kind::IBuffer> OutB = Kind::Make({});
      bool Flag = true;
      C.InternalOperation(InB, OutB, false, Flag);
      CallsAtReturn = this->Process.Calls();
      Returned = true;
    });
    if (Mode == TST::stMainThread) {
      // The main thread runs nothing until the worker is back.
      const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!Returned && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(Returned);
      EXPECT_EQ(CallsAtReturn, 0);
    }
    EXPECT_TRUE(PollUntil([&] { return Returned.load(); }));
    Worker.join();
    if (Mode == TST::stMainThreadFlagged) {
      EXPECT_EQ(CallsAtReturn, 1);
    }
    Application->ProcessMessages();
    EXPECT_EQ(this->Process.Calls(), 1);
  }
}

// ---------------------------------------------------------------------------
// SyncBuffer.

TYPED_TEST(GenericComponentTest, SyncBufferSendsWhatTheHandlerLeaves) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  enum TAction { aUnassigned, aLeave, aClearFlag, aReplace, aFill };
  struct TCase {
    const char* Name;
    TAction Action;
    bool Sends;
  };
  const TCase Cases[] = {
      {"no handler", aUnassigned, true}, {"flag left", aLeave, true},
      {"flag cleared", aClearFlag, false}, {"buffer replaced", aReplace, true},
      {"buffer filled", aFill, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    this->Renew();
    auto& C = *this->Comp;
    TRecorder<Kind>& Sink = this->Downstream();
    const TRef<IBuffer> Queued = Kind::Make({3, 1, 4});
    const TRef<IBuffer> Replacement = Kind::Make({2, 7});
    TRef<IBuffer> Expected;
    bool FlagAtStart = false;
    this->Process.SetBody([&](TObject*, TRef<IBuffer> InB, TRef<IBuffer>& OutB, bool& Flag) {
      FlagAtStart = Flag;
      EXPECT_EQ(InB.Get(), Queued.Get());
      EXPECT_NE(OutB.Get(), Queued.Get());
      EXPECT_EQ(Kind::Values(OutB), (std::vector<int>{3, 1, 4}));
      if (Case.Action == aClearFlag) Flag = false;
      if (Case.Action == aReplace) OutB = Replacement;
      if (Case.Action == aFill) OutB->SetSize(2);
      Expected = OutB;
    });
    if (Case.Action != aUnassigned) C.SetOnProcessData(this->Process.Event());

    TTrace& T = this->StartTrace();
    C.SyncBuffer(nullptr, Queued);
    const std::vector<std::string> Calls = T.Names();
    this->StopTrace();

    ASSERT_GE(Calls.size(), 2u);
    EXPECT_EQ(Calls[0], "GetInstance");
    EXPECT_EQ(Calls[1], Kind::BufferCreate);
    EXPECT_EQ(std::count(Calls.begin(), Calls.end(), "SubmitBuffer"), Case.Sends ? 1 : 0);
    if (Case.Action != aUnassigned) {
      EXPECT_TRUE(FlagAtStart);
    }

    const auto Got = Sink.Buffers();
    ASSERT_EQ(Got.size(), Case.Sends ? 1u : 0u);
    if (!Case.Sends) continue;
    if (Case.Action == aUnassigned) {
      EXPECT_NE(Got[0].Get(), Queued.Get());
      EXPECT_EQ(Kind::Values(Got[0]), (std::vector<int>{3, 1, 4}));
    } else {
      EXPECT_EQ(Got[0].Get(), Expected.Get());
    }
    if (Case.Action == aReplace) {
      EXPECT_EQ(Got[0].Get(), Replacement.Get());
    }
    if (Case.Action == aFill) {
      EXPECT_EQ(Kind::Values(Got[0]), (std::vector<int>{3, 1}));
    }
  }
}

// A buffer object that answers GetInstance with null: the component takes a
// null input buffer, and the new output buffer starts empty.
class TNullInstanceBuffer : public TInterfaceImpl<IVNDataBuffer> {
 public:
  void CopyFrom(IVNDataBuffer*) override {}
  TObject* GetInstance() noexcept override { return nullptr; }
  TVNDataKind DataKind() const noexcept override { return TVNDataKind::dkReal; }
  std::size_t ByteSize() const noexcept override { return 0; }
  const void* RawData() const noexcept override { return nullptr; }
};

TYPED_TEST(GenericComponentTest, SyncBufferTakesANullInstanceAsANullInputBuffer) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  auto& C = *this->Comp;
  TRecorder<Kind>& Sink = this->Downstream();
  bool InWasNull = false;
  std::size_t OutSize = 99;
  this->Process.SetBody([&](TObject*, TRef<IBuffer> InB, TRef<IBuffer>& OutB, bool&) {
    InWasNull = !InB;
    OutSize = OutB ? OutB->Size() : 98;
  });
  C.SetOnProcessData(this->Process.Event());
  C.SyncBuffer(nullptr, TRef<IVNDataBuffer>(new TNullInstanceBuffer));
  EXPECT_TRUE(InWasNull);
  EXPECT_EQ(OutSize, 0u);
  EXPECT_EQ(Sink.Buffers().size(), 1u);
}

// The main-thread step hands the handler the queued buffer itself, whoever
// implemented it (the framework's class, an application's class derived from
// it), takes the queue's reference over without losing or leaking one, and
// gives a buffer of another kind as a null input.
template <class TBase>
class TDerivedBuffer : public TBase {
 public:
  using TBase::TBase;
};

TYPED_TEST(GenericComponentTest, SyncBufferHandsEveryImplementationOverAsItself) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  using TOther = std::conditional_t<std::is_same_v<IBuffer, IVNRealBuffer>, TVNBlockBuffer,
                                    TVNRealBuffer>;
  auto& C = *this->Comp;
  TRecorder<Kind>& Sink = this->Downstream();
  const TRef<IBuffer> Own = Kind::Make({3, 1, 4});
  TRef<IBuffer> Derived = MakeRef<TDerivedBuffer<typename Kind::TBuffer>>(std::size_t{3});
  Derived->CopyFrom(Own.Get());
  const TRef<IVNDataBuffer> Other = MakeRef<TOther>(std::size_t{2});
  IBuffer* Seen = nullptr;
  std::vector<int> Output;
  this->Process.SetBody([&](TObject*, TRef<IBuffer> InB, TRef<IBuffer>& OutB, bool&) {
    Seen = InB.Get();
    Output = Kind::Values(OutB);
  });
  C.SetOnProcessData(this->Process.Event());
  for (IVNDataBuffer* Queued : {static_cast<IVNDataBuffer*>(Own.Get()),
                                static_cast<IVNDataBuffer*>(Derived.Get()), Other.Get()}) {
    TInterfacedObject* Object = dynamic_cast<TInterfacedObject*>(Queued);
    const std::int32_t Count = Object->RefCount();
    C.SyncBuffer(nullptr, TRef<IVNDataBuffer>(Queued));
    EXPECT_EQ(Object->RefCount(), Count);
    if (Queued == Other.Get()) {
      EXPECT_EQ(Seen, nullptr);
      EXPECT_TRUE(Output.empty());
    } else {
      EXPECT_EQ(static_cast<IVNDataBuffer*>(Seen), Queued);
      EXPECT_EQ(Output, (std::vector<int>{3, 1, 4}));
    }
  }
  EXPECT_EQ(Sink.Buffers().size(), 3u);
}

// Buffers already queued are processed whatever happens to the properties
// meanwhile: a switch to stNone still processes them in the main thread; with
// the handler removed their unprocessed copies go out.
TYPED_TEST(GenericComponentTest, QueuedBuffersOutliveChangesOfTheProperties) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  for (bool RemoveHandler : {false, true}) {
    SCOPED_TRACE(RemoveHandler ? "handler removed" : "switched to stNone");
    this->Renew();
    auto& C = *this->Comp;
    TRecorder<Kind>& Sink = this->Downstream();
    C.SetSynchronizeType(TST::stMainThread);
    std::vector<std::thread::id> Threads;
    this->Process.SetBody([&](TObject*, TRef<IBuffer>, TRef<IBuffer>& OutB, bool&) {
      Threads.push_back(std::this_thread::get_id());
      OutB->SetSize(1);
    });
    C.SetOnProcessData(this->Process.Event());
    for (int V : {10, 20}) {
      this->PrepareDelivery({V, V + 1});
      this->DeliverPrepared();
    }
    if (RemoveHandler)
      C.SetOnProcessData(nullptr);
    else
      C.SetSynchronizeType(TST::stNone);
    Application->ProcessMessages();
    if (RemoveHandler) {
      EXPECT_TRUE(Threads.empty());
      EXPECT_EQ(Sink.Contents(), (std::vector<std::vector<int>>{{10, 11}, {20, 21}}));
    } else {
      EXPECT_EQ(Threads, (std::vector<std::thread::id>(2, Application->MainThreadId())));
      EXPECT_EQ(Sink.Contents(), (std::vector<std::vector<int>>{{10}, {20}}));
    }
  }
}

TYPED_TEST(GenericComponentTest, DestroyingWithQueuedBuffersRunsNoCallbackAfterwards) {
  auto& C = *this->Comp;
  C.SetSynchronizeType(TST::stMainThread);
  C.SetOnProcessData(this->Process.Event());
  const TLiveCounts Before;
  for (int I = 0; I < 3; ++I) {
    this->PrepareDelivery();
    this->DeliverPrepared();
  }
  this->In = nullptr;
  this->Out = nullptr;
  this->Comp.reset();
  Application->ProcessMessages();
  EXPECT_EQ(this->Process.Calls(), 0);
  EXPECT_EQ(TLiveCounts(), Before);
}

// A drain's steps into one filter share one hold of its gate; a step nested
// in a handler holds its own. Each case frees a component from a handler in
// the middle of a batch of three; AddressSanitizer watches the gates.
// - "frees itself": the rest of the batch reaches no handler, nothing is sent.
// - "nested step": the handler frees its component, then runs another
//   component's step directly; that one sends, the freed one does not.
// - "nested drain": the first handler pumps the loop, where another queue's
//   handler frees its own component; the outer step still sends.
TYPED_TEST(GenericComponentTest, HandlersFreeingComponentsInTheMiddleOfABatch) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  using TComp = typename TestFixture::TComp;
  enum TAction { aFreeSelf, aNestedStep, aNestedDrain };
  const struct {
    const char* Name;
    TAction Action;
  } Cases[] = {{"frees itself", aFreeSelf}, {"nested step", aNestedStep}, {"nested drain", aNestedDrain}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    this->Renew();
    const TLiveCounts Before;
    ComponentTest::THandler<typename TestFixture::TNotify> InnerProcess;
    TOwned<TComp> Inner = NewObject<TComp>(nullptr);
    TOwned<TRecorder<Kind>> InnerSink = NewObject<TRecorder<Kind>>(nullptr);
    Inner->OutputPin.Connect(&InnerSink->InputPin);
    Inner->SetSynchronizeType(TST::stMainThread);
    Inner->SetOnProcessData(InnerProcess.Event());
    if (Case.Action == aNestedDrain)
      InnerProcess.SetBody([&](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) { Inner.reset(); });
    TRecorder<Kind>& Sink = this->Downstream();
    auto& C = *this->Comp;
    C.SetSynchronizeType(TST::stMainThread);
    this->Process.SetBody([&](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {
      if (this->Process.Calls() != 1) return;
      if (Case.Action == aNestedDrain) {
        TRef<IBuffer> InnerIn = Kind::Make({9}), InnerOut = Kind::Make({});
        bool InnerSend = true;
        Inner->InternalOperation(InnerIn, InnerOut, false, InnerSend);
        Application->ProcessMessages();
        return;
      }
      this->Comp.reset();
      if (Case.Action == aNestedStep) Inner->SyncBuffer(nullptr, Kind::Make({8}));
    });
    C.SetOnProcessData(this->Process.Event());
    for (int V : {1, 2, 3}) {
      this->PrepareDelivery({V});
      this->DeliverPrepared();
    }
    this->In = nullptr;
    this->Out = nullptr;
    Application->ProcessMessages();
    if (Case.Action == aNestedDrain) {
      EXPECT_FALSE(Inner);
      EXPECT_EQ(InnerProcess.Calls(), 1);
      EXPECT_EQ(this->Process.Calls(), 3);
      EXPECT_EQ(this->Sent(), (std::vector<std::vector<int>>{{1}, {2}, {3}}));
    } else {
      EXPECT_FALSE(this->Comp);
      EXPECT_EQ(this->Process.Calls(), 1);
      EXPECT_TRUE(Sink.Contents().empty());
      EXPECT_EQ(InnerSink->Contents(),
                (std::vector<std::vector<int>>(Case.Action == aNestedStep ? 1 : 0, std::vector<int>{8})));
    }
    Inner.reset();
    InnerSink.reset();
    this->Down.reset();
    this->Comp.reset();
    EXPECT_EQ(TLiveCounts(), Before);
  }
}

// ---------------------------------------------------------------------------
// SetSamples and Stop: what the events see.

TYPED_TEST(GenericComponentTest, StartAndStopEventsSeeSamplesAtTheRightMoment) {
  auto& C = *this->Comp;
  Integer SeenArg = -1, SeenFieldAtStart = -1, SeenFieldAtStop = -1;
  this->Start.SetBody([&](TObject* Sender, Integer Samples) {
    EXPECT_EQ(Sender, &C);
    SeenArg = Samples;
    SeenFieldAtStart = C.Samples();
  });
  this->Stopped.SetBody([&](TObject* Sender) {
    EXPECT_EQ(Sender, &C);
    SeenFieldAtStop = C.Samples();
  });
  C.OnStart = this->Start.Event();
  C.OnStop = this->Stopped.Event();
  C.SetSamples(4096);
  EXPECT_EQ(SeenArg, 4096);
  EXPECT_EQ(SeenFieldAtStart, 4096);
  EXPECT_EQ(C.Samples(), 4096);
  C.Stop();
  EXPECT_EQ(SeenFieldAtStop, 4096);
  EXPECT_EQ(C.Samples(), 0);

  // Unassigned events are skipped; the field still moves.
  C.OnStart = nullptr;
  C.OnStop = nullptr;
  C.SetSamples(-5);
  EXPECT_EQ(C.Samples(), -5);
  C.Stop();
  EXPECT_EQ(C.Samples(), 0);
  EXPECT_EQ(this->Start.Calls(), 1);
  EXPECT_EQ(this->Stopped.Calls(), 1);
}

// ---------------------------------------------------------------------------
// Commands for application code.

TYPED_TEST(GenericComponentTest, SendStartCommandSendsANewOperationThroughExactlyOnePin) {
  for (bool Connected : {true, false}) {
    SCOPED_TRACE(Connected ? "InputPin connected" : "InputPin not connected");
    this->Renew();
    auto& C = *this->Comp;
    auto& Down = this->Downstream();
    if (Connected) this->Upstream();
    C.SetSamples(11);
    TTrace& T = this->StartTrace();
    C.SendStartCommand(256, 48000.0);
    const std::vector<TCall> Calls = T.Calls();
    C.SendStartCommand(512, 8000.0);
    this->StopTrace();

    ASSERT_GE(Calls.size(), 3u);
    EXPECT_EQ(Calls[0].Name, "IsConnected");
    EXPECT_EQ(Calls[0].Object, Addr(C.InputPin));
    EXPECT_EQ(Calls[1].Name, "TKVStartSampleRateOperation.Create");
    EXPECT_EQ(Calls[2].Name, "Notify");
    EXPECT_EQ(Calls[2].Object, Connected ? Addr(C.InputPin) : Addr(C.OutputPin));
    // One operation through one pin per call.
    EXPECT_EQ(std::count_if(Calls.begin(), Calls.end(), [](const TCall& X) { return X.Name == "Notify"; }), 1);
    EXPECT_EQ(std::count_if(Calls.begin(), Calls.end(),
                            [](const TCall& X) { return X.Name == "TKVStartSampleRateOperation.Create"; }),
              1);

    const auto Ops = Connected ? this->Up->FromDownstream() : Down.FromUpstream();
    if (Connected) {
      EXPECT_TRUE(Down.FromUpstream().empty());
    }
    ASSERT_EQ(Ops.size(), 2u);
    EXPECT_NE(Ops[0].Get(), Ops[1].Get());
    auto* First = OperationAs<TKVStartSampleRateOperation>(Ops[0]);
    auto* Second = OperationAs<TKVStartSampleRateOperation>(Ops[1]);
    ASSERT_NE(First, nullptr);
    ASSERT_NE(Second, nullptr);
    EXPECT_EQ(First->Samples(), 256);
    EXPECT_EQ(First->SampleRate(), 48000.0);
    EXPECT_EQ(Second->Samples(), 512);
    EXPECT_EQ(Second->SampleRate(), 8000.0);
    // The argument is not the field.
    EXPECT_EQ(C.Samples(), 11);
  }
}

TYPED_TEST(GenericComponentTest, SendStopCommandGoesUpOrStopsTheOutputPin) {
  for (bool Connected : {true, false}) {
    SCOPED_TRACE(Connected ? "InputPin connected" : "InputPin not connected");
    this->Renew();
    auto& C = *this->Comp;
    auto& Down = this->Downstream();
    if (Connected) this->Upstream();
    TTrace& T = this->StartTrace();
    C.SendStopCommand();
    const std::vector<TCall> Calls = T.Calls();
    this->StopTrace();

    ASSERT_GE(Calls.size(), 2u);
    EXPECT_EQ(Calls[0].Name, "IsConnected");
    EXPECT_EQ(Calls[0].Object, Addr(C.InputPin));
    if (Connected) {
      ASSERT_GE(Calls.size(), 3u);
      EXPECT_EQ(Calls[1].Name, "TKVStopOperation.Create");
      EXPECT_EQ(Calls[2].Name, "Notify");
      EXPECT_EQ(Calls[2].Object, Addr(C.InputPin));
      for (const TCall& Call : Calls) EXPECT_NE(Call.Name, "TVNKVSourcePin.Stop");
      const auto Ops = this->Up->FromDownstream();
      ASSERT_EQ(Ops.size(), 1u);
      EXPECT_NE(OperationAs<TKVStopOperation>(Ops[0]), nullptr);
      EXPECT_TRUE(Down.FromUpstream().empty());
    } else {
      // What follows the pin's own stop is the pin's doing: the one stop
      // operation is the pin's, none is the component's.
      EXPECT_EQ(Calls[1].Name, "TVNKVSourcePin.Stop");
      EXPECT_EQ(Calls[1].Object, Addr(C.OutputPin));
      EXPECT_EQ(std::count_if(Calls.begin(), Calls.end(),
                              [](const TCall& X) { return X.Name == "TKVStopOperation.Create"; }),
                1);
      const auto Ops = Down.FromUpstream();
      ASSERT_EQ(Ops.size(), 1u);
      EXPECT_NE(OperationAs<TKVStopOperation>(Ops[0]), nullptr);
    }
  }
}

TYPED_TEST(GenericComponentTest, SendDataSubmitsTheBufferItself) {
  using Kind = TypeParam;
  auto& C = *this->Comp;
  auto& Down = this->Downstream();
  C.SetSynchronizeType(TST::stMainThread);  // not consulted
  const auto B = Kind::Make({5, 5});
  TTrace& T = this->StartTrace();
  C.SendData(B);
  EXPECT_EQ(T.Names().at(0), "SubmitBuffer");
  EXPECT_EQ(T.Calls().at(0).Object, Addr(C.OutputPin));
  this->StopTrace();
  const auto Got = Down.Buffers();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Get(), B.Get());
}

// ---------------------------------------------------------------------------
// Faults: every outside call and every handler may raise. The fault passes
// through, nothing counted is left behind, the lock is free, and what was done
// before the fault stays done.

TYPED_TEST(GenericComponentTest, FaultsPassThroughAndLeaveWhatWasDone) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  using V = std::vector<std::string>;
  auto* F = this;
  auto Comp = [F]() -> auto& { return *F->Comp; };
  auto RaisingProcess = [F] {
    F->Process.SetBody([](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool& Flag) {
      Flag = false;
      throw TInjected();
    });
    F->Comp->SetOnProcessData(F->Process.Event());
  };
  auto SyncPrepared = [F] { F->Comp->SyncBuffer(nullptr, F->In); };
  auto NothingSent = [F](const V&) { EXPECT_TRUE(F->Sent().empty()); };
  // A component whose construction fails must not stay among its owner's
  // components (the owner would free it a second time).
  using TComp = typename GenericFixture<Kind>::TComp;
  TOwned<TComponent> Owner = NewObject<TComponent>(nullptr);

  const std::vector<typename GenericFixture<Kind>::TFaultCase> Cases = {
      {"constructor: the queue's constructor", "TVNMainThreadBufferQueue.Create", 1, nullptr,
       [&] { TOwned<TComp> Made = NewObject<TComp>(Owner.get()); },
       [&](const V& Calls) {
         EXPECT_EQ(Owner->ComponentCount(), 0);
         ASSERT_FALSE(Calls.empty());
         EXPECT_EQ(Calls.back(), "TVNMainThreadBufferQueue.Create");
       }},
      {"SetSynchronizeType: WriteLock", "WriteLock", 1, nullptr,
       [&] { Comp().SetSynchronizeType(TST::stMainThread); },
       [&](const V& Calls) {
         EXPECT_EQ(Comp().SynchronizeType(), TST::stNone);
         EXPECT_EQ(Calls, V{"WriteLock"});
       }},
      {"queued row: first AddShareLock", "AddShareLock", 1, nullptr,
       [&] { Comp().SetSynchronizeType(TST::stMainThread); },
       [&](const V& Calls) {
         EXPECT_EQ(Comp().SynchronizeType(), TST::stMainThread);
         EXPECT_EQ(Calls, (V{"WriteLock", "AddShareLock", "LockRelease"}));
       }},
      {"queued row: second AddShareLock", "AddShareLock", 2, nullptr,
       [&] { Comp().SetSynchronizeType(TST::stMainThreadFlagged); },
       [&](const V& Calls) {
         EXPECT_EQ(Comp().SynchronizeType(), TST::stMainThreadFlagged);
         EXPECT_EQ(Calls, (V{"WriteLock", "AddShareLock", "AddShareLock", "LockRelease"}));
       }},
      {"stNone row: AddShareLock", "AddShareLock", 1,
       [&] { Comp().SetSynchronizeType(TST::stMainThread); },
       [&] { Comp().SetSynchronizeType(TST::stNone); },
       [&](const V& Calls) {
         EXPECT_EQ(Comp().SynchronizeType(), TST::stNone);
         EXPECT_EQ(Calls, (V{"WriteLock", "AddShareLock", "LockRelease"}));
       }},
      {"stNone row: first RemoveShareLock", "RemoveShareLock", 1,
       [&] { Comp().SetSynchronizeType(TST::stMainThread); },
       [&] { Comp().SetSynchronizeType(TST::stNone); },
       [&](const V& Calls) {
         EXPECT_EQ(Comp().SynchronizeType(), TST::stNone);
         EXPECT_EQ(Calls, (V{"WriteLock", "AddShareLock", "RemoveShareLock", "LockRelease"}));
       }},
      {"stNone row: second RemoveShareLock", "RemoveShareLock", 2,
       [&] { Comp().SetSynchronizeType(TST::stMainThreadFlagged); },
       [&] { Comp().SetSynchronizeType(TST::stNone); },
       [&](const V& Calls) {
         EXPECT_EQ(Comp().SynchronizeType(), TST::stNone);
         EXPECT_EQ(Calls, (V{"WriteLock", "AddShareLock", "RemoveShareLock", "RemoveShareLock",
                             "LockRelease"}));
       }},
      {"SetOnProcessData: WriteLock", "WriteLock", 1, nullptr,
       [&] { Comp().SetOnProcessData(F->Process.Event()); },
       [&](const V&) { EXPECT_FALSE(Comp().OnProcessData().Assigned()); }},
      {"InternalOperation: CopyFrom", "CopyFrom", 1,
       [&] {
         Comp().SetOnProcessData(F->Process.Event());
         F->PrepareDelivery();
       },
       [&] { F->DeliverPrepared(); },
       [&](const V&) {
         EXPECT_EQ(F->Process.Calls(), 0);
         EXPECT_TRUE(F->Send);
       }},
      {"InternalOperation: AddBuffer", "AddBuffer", 1,
       [&] {
         Comp().SetSynchronizeType(TST::stMainThread);
         Comp().SetOnProcessData(F->Process.Event());
         F->PrepareDelivery();
         F->Downstream();
       },
       [&] { F->DeliverPrepared(); },
       [&](const V& Calls) {
         EXPECT_EQ(Calls, (V{"CopyFrom", "AddBuffer"}));
         EXPECT_TRUE(F->Send);  // cleared only after AddBuffer returns
         EXPECT_EQ(F->Process.Calls(), 0);
         EXPECT_TRUE(F->Sent().empty());
       }},
      {"InternalOperation: OnProcessData raises in stNone", nullptr, 0,
       [&] {
         RaisingProcess();
         F->PrepareDelivery();
       },
       [&] { F->DeliverPrepared(); },
       [&](const V&) { EXPECT_EQ(F->Process.Calls(), 1); }},
      {"SyncBuffer: buffer constructor", Kind::BufferCreate, 1,
       [&] {
         Comp().SetOnProcessData(F->Process.Event());
         F->PrepareDelivery();
         F->Downstream();
       },
       SyncPrepared,
       [&](const V& Calls) {
         EXPECT_EQ(F->Process.Calls(), 0);
         NothingSent(Calls);
       }},
      {"SyncBuffer: OnProcessData raises", nullptr, 0,
       [&] {
         RaisingProcess();
         F->PrepareDelivery();
         F->Downstream();
       },
       SyncPrepared, NothingSent},
      {"SyncBuffer: SubmitBuffer", "SubmitBuffer", 1,
       [&] {
         Comp().SetOnProcessData(F->Process.Event());
         F->PrepareDelivery();
         F->Downstream();
       },
       SyncPrepared,
       [&](const V& Calls) {
         EXPECT_EQ(F->Process.Calls(), 1);
         NothingSent(Calls);
       }},
      {"SetSamples: OnStart raises", nullptr, 0,
       [&] {
         F->Start.SetBody([](TObject*, Integer) { throw TInjected(); });
         Comp().OnStart = F->Start.Event();
       },
       [&] { Comp().SetSamples(7); },
       [&](const V&) { EXPECT_EQ(Comp().Samples(), 7); }},
      {"Stop: OnStop raises", nullptr, 0,
       [&] {
         Comp().SetSamples(7);
         F->Stopped.SetBody([](TObject*) { throw TInjected(); });
         Comp().OnStop = F->Stopped.Event();
       },
       [&] { Comp().Stop(); },
       [&](const V&) { EXPECT_EQ(Comp().Samples(), 7); }},
      {"SendStartCommand: IsConnected", "IsConnected", 1, [&] { F->Upstream(); },
       [&] { Comp().SendStartCommand(1, 2.0); },
       [&](const V& Calls) {
         EXPECT_EQ(Calls, V{"IsConnected"});
         EXPECT_TRUE(F->Up->FromDownstream().empty());
       }},
      {"SendStartCommand: operation constructor", "TKVStartSampleRateOperation.Create", 1,
       [&] { F->Upstream(); }, [&] { Comp().SendStartCommand(1, 2.0); },
       [&](const V&) { EXPECT_TRUE(F->Up->FromDownstream().empty()); }},
      {"SendStartCommand: Notify on InputPin", "Notify", 1, [&] { F->Upstream(); },
       [&] { Comp().SendStartCommand(1, 2.0); },
       [&](const V&) { EXPECT_TRUE(F->Up->FromDownstream().empty()); }},
      {"SendStartCommand: Notify on OutputPin", "Notify", 1, [&] { F->Downstream(); },
       [&] { Comp().SendStartCommand(1, 2.0); },
       [&](const V&) { EXPECT_TRUE(F->Down->FromUpstream().empty()); }},
      {"SendStopCommand: IsConnected", "IsConnected", 1, [&] { F->Downstream(); },
       [&] { Comp().SendStopCommand(); },
       [&](const V& Calls) {
         EXPECT_EQ(Calls, V{"IsConnected"});
         EXPECT_TRUE(F->Down->FromUpstream().empty());
       }},
      {"SendStopCommand: operation constructor", "TKVStopOperation.Create", 1,
       [&] { F->Upstream(); }, [&] { Comp().SendStopCommand(); },
       [&](const V&) { EXPECT_TRUE(F->Up->FromDownstream().empty()); }},
      {"SendStopCommand: Notify on InputPin", "Notify", 1, [&] { F->Upstream(); },
       [&] { Comp().SendStopCommand(); },
       [&](const V&) { EXPECT_TRUE(F->Up->FromDownstream().empty()); }},
      {"SendStopCommand: the output pin's Stop", "TVNKVSourcePin.Stop", 1,
       [&] { F->Downstream(); }, [&] { Comp().SendStopCommand(); },
       [&](const V&) { EXPECT_TRUE(F->Down->FromUpstream().empty()); }},
      {"SendData: SubmitBuffer", "SubmitBuffer", 1, [&] { F->Downstream(); },
       [&] { Comp().SendData(Kind::Make({1})); }, NothingSent},
  };
  this->RunFaultCases(Cases);
}

// ---------------------------------------------------------------------------
// Threads and locks.

// While another thread holds LockObject's lock, both setters wait for it.
TYPED_TEST(GenericComponentTest, SettersWaitWhileTheLockIsHeldElsewhere) {
  auto& C = *this->Comp;
  const auto Event = this->Process.Event();
  const std::pair<const char*, std::function<void()>> Setters[] = {
      {"SetSynchronizeType", [&] { C.SetSynchronizeType(TST::stMainThreadFlagged); }},
      {"SetOnProcessData", [&] { C.SetOnProcessData(Event); }},
  };
  for (const auto& [Name, Setter] : Setters) {
    SCOPED_TRACE(Name);
    std::atomic<bool> Holding{false}, Release{false}, Released{false}, Started{false},
        Finished{false}, SawReleased{false};
    std::thread Holder([&] {
      TRef<IKVLockGuard> Guard = C.LockObject.WriteLock();
      Holding = true;
      while (!Release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Released = true;
      Guard = nullptr;
    });
    ASSERT_TRUE(PollUntil([&] { return Holding.load(); }));
    std::thread Writer([&, &Set = Setter] {
      Started = true;
      Set();
      SawReleased = Released.load();
      Finished = true;
    });
    ASSERT_TRUE(PollUntil([&] { return Started.load(); }));
    EXPECT_TRUE(PollUntil([&] { return C.LockObject.TEST_WaitingThreads() > 0 || Finished; }));
    EXPECT_FALSE(Finished);
    Release = true;
    EXPECT_TRUE(PollUntil([&] { return Finished.load(); }));
    Holder.join();
    Writer.join();
    EXPECT_TRUE(SawReleased);
  }
  EXPECT_EQ(C.SynchronizeType(), TST::stMainThreadFlagged);
  EXPECT_TRUE(C.OnProcessData() == Event);
}

TYPED_TEST(GenericComponentTest, StartAndStopEventWritesDoNotWaitForTheLock) {
  auto& C = *this->Comp;
  TRef<IKVLockGuard> Guard = C.LockObject.WriteLock();
  std::atomic<bool> Finished{false};
  std::thread Writer([&] {
    C.OnStart = this->Start.Event();
    C.OnStop = this->Stopped.Event();
    Finished = true;
  });
  EXPECT_TRUE(PollUntil([&] { return Finished.load(); }));
  Guard = nullptr;  // lets a wrongly waiting writer finish
  Writer.join();
  EXPECT_TRUE(C.OnStart.Load() == this->Start.Event());
  EXPECT_TRUE(C.OnStop.Load() == this->Stopped.Event());
}

// Deliveries read the handler and the mode without a lock while setters
// change them in another thread; the main thread drains the queue meanwhile.
TYPED_TEST(GenericComponentTest, DeliveriesRaceSafelyWithSetters) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  auto& C = *this->Comp;
  std::atomic<int> Processed{0};
  this->Process.SetBody([&](TObject*, TRef<IBuffer> InB, TRef<IBuffer>& OutB, bool&) {
    EXPECT_EQ(Kind::Values(OutB), Kind::Values(InB));
    Processed.fetch_add(1);
  });
  const TLiveCounts Before;
  std::atomic<bool> DeliveriesDone{false}, SettersDone{false};
  std::thread Deliverer([&] {
    for (int I = 0; I < 2000; ++I) {
      TRef<IBuffer> InB = Kind::Make({I % 200});
      TRef<IBuffer> OutB = Kind::Make({});
      bool Flag = true;
      C.InternalOperation(InB, OutB, false, Flag);
    }
    DeliveriesDone = true;
  });
  std::thread Setter([&] {
    for (int I = 0; !DeliveriesDone; ++I) {
      C.SetOnProcessData(I % 3 == 0 ? typename Kind::TProcessNotify() : this->Process.Event());
      C.SetSynchronizeType(Modes[I % 3]);
    }
    SettersDone = true;
  });
  EXPECT_TRUE(PollUntil([&] { return DeliveriesDone && SettersDone; }, 120));
  Deliverer.join();
  Setter.join();
  // Each call runs what waited when it began; the queue drains in batches.
  while (Application->ProcessMessages()) {
  }
  C.BufferPool()->Clear();  // what it keeps for reuse is the component's
  EXPECT_EQ(TLiveCounts(), Before);
}

// The mode setter keeps deliveries out through LockObject, which shares
// InputPin's lock; with that link cut by other code, debug builds stop there,
// naming the two objects, instead of letting the setter race deliveries.
TYPED_TEST(GenericComponentTest, ModeChangeStopsWhenLockObjectNoLongerSharesTheInputLock) {
#ifdef NDEBUG
  GTEST_SKIP() << "the lock check runs in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto& C = *this->Comp;
  C.LockObject.RemoveShareLock(&C.InputPin);
  EXPECT_DEATH(C.SetSynchronizeType(TST::stMainThread),
               "lock check: TKVPin 0x[0-9a-f]+ does not share its lock with TKVObject 0x[0-9a-f]+");
#endif
}

}  // namespace
}  // namespace SignalTest
