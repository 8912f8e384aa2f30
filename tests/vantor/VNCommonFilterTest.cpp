#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VantorTestSupport.h"
#include "vantor/VNCommonFilter.h"

namespace VantorTest {
namespace {

std::vector<std::string> PropertyNames(TClass Class) {
  std::vector<std::string> R;
  for (const TPropInfo* P : Class->Properties()) R.push_back(P->Name);
  return R;
}

TEST(CommonFilterMetadataTest, PublishesEnabledBypassAndThePins) {
  TClass C = TVNCommonFilter::StaticClass();
  EXPECT_EQ(PropertyNames(C),
            (std::vector<std::string>{"Name", "Tag", "Enabled", "Bypass", "InputPin", "OutputPin"}));
  const TPropInfo* Enabled = C->FindProperty("Enabled");
  ASSERT_NE(Enabled, nullptr);
  EXPECT_EQ(Enabled->Type->Kind, TTypeKind::tkBoolean);
  EXPECT_STREQ(Enabled->SetterName, "SetEnabled");
  EXPECT_STREQ(C->FindProperty("Bypass")->SetterName, "SetBypass");
  for (const char* Pin : {"InputPin", "OutputPin"}) {
    const TPropInfo* P = C->FindProperty(Pin);
    ASSERT_NE(P, nullptr);
    EXPECT_EQ(P->Type->Kind, TTypeKind::tkClass);
    EXPECT_EQ(P->Set, nullptr) << Pin << " is read-only";
  }
  EXPECT_EQ(C->FindProperty("OutputPin")->Type->ClassType(), TVNKVSourcePin::StaticClass());
  EXPECT_EQ(TypeInfoTKVPin().ClassType(), TKVPin::StaticClass());

  // The typed bases add nothing and cannot be created by class reference.
  for (TClass Typed : {TVNCommonRealFilter::StaticClass(), TVNCommonBinaryFilter::StaticClass()}) {
    EXPECT_EQ(Typed->ClassParent(), C);
    EXPECT_TRUE(Typed->OwnProperties().empty());
    EXPECT_FALSE(Typed->CanCreate());
  }
  EXPECT_FALSE(C->CanCreate());
}

TEST(CommonFilterMetadataTest, TypeInformationOfTheSharedTypes) {
  const TTypeInfo& Sync = TypeInfoTVNSynchronizeType();
  EXPECT_EQ(Sync.Kind, TTypeKind::tkEnumeration);
  EXPECT_STREQ(Sync.Name, "TVNSynchronizeType");
  EXPECT_EQ(Sync.OrdSize, 1);
  ASSERT_EQ(Sync.EnumNames.size(), 3u);
  EXPECT_STREQ(Sync.EnumNames[0], "stNone");
  EXPECT_STREQ(Sync.EnumNames[1], "stMainThread");
  EXPECT_STREQ(Sync.EnumNames[2], "stMainThreadFlagged");

  const TTypeInfo& Start = TypeInfoTVNStartNotify();
  EXPECT_EQ(Start.Kind, TTypeKind::tkMethod);
  EXPECT_STREQ(Start.Name, "TVNStartNotify");
  ASSERT_EQ(Start.Params.size(), 2u);
  EXPECT_STREQ(Start.Params[0].Name, "Sender");
  EXPECT_STREQ(Start.Params[0].TypeName, "TObject");
  EXPECT_STREQ(Start.Params[1].Name, "Samples");
  EXPECT_STREQ(Start.Params[1].TypeName, "Integer");
  EXPECT_EQ(Start.Params[1].Flag, TParamFlag::pfValue);
}

// A chain test source -> probe filter -> collecting sink.
class CommonFilterTest : public TLiveCountTest {
 protected:
  void SetUp() override {
    Source.OutputPin.Connect(&Filter.InputPin);
    Filter.OutputPin.Connect(&Sink.InputPin);
  }
  void Deliver(std::initializer_list<double> Values) { Source.OutputPin.SubmitBuffer(RealBuffer(Values)); }
  void SendDown(TRef<IKVNotifyOperation> Op) { Source.OutputPin.Notify(Op); }

  TTestSource Source{nullptr};
  TProbeRealFilter Filter{nullptr};
  TVNCollectingSink Sink{nullptr};
};

TEST_F(CommonFilterTest, StartsWithLockObjectSharingTheInputPinLock) {
  EXPECT_TRUE(Filter.LockObject.SharesLockWith(&Filter.InputPin));
  EXPECT_FALSE(Filter.LockObject.SharesLockWith(&Filter.OutputPin));
  EXPECT_FALSE(Filter.InputPin.SharesLockWith(&Filter.OutputPin));
  EXPECT_EQ(Filter.InputPin.PinName(), "InputPin");
  EXPECT_EQ(Filter.OutputPin.PinName(), "OutputPin");
}

// Start, resume and stop from upstream: the framework calls run under
// InputPin's lock, the discontinuity flag follows, and each operation goes on
// downstream after the lock is released.
TEST_F(CommonFilterTest, OperationsFromUpstreamAreHandledThenForwarded) {
  TProbeRealFilter Next(nullptr);
  Filter.OutputPin.Connect(&Next.InputPin);
  std::vector<bool> FirstLockHeldDownstream;
  Next.OnCall = [&](const std::string&) {
    FirstLockHeldDownstream.push_back(Filter.InputPin.LockedByCurrentThread());
  };

  SendDown(MakeRef<TKVStartSampleRateOperation>(256, 8000.0));
  Deliver({1});
  Deliver({2});
  SendDown(MakeRef<TKVVNResumeOperation>());
  Deliver({3});
  SendDown(MakeRef<TKVStopOperation>());

  const auto Calls = Filter.Calls();
  ASSERT_EQ(Calls.size(), 4u);
  EXPECT_EQ(Calls[0].Name, "Reset");
  EXPECT_EQ(Calls[1].Name, "SetSampleRate");
  EXPECT_EQ(Calls[1].Value, 8000.0);
  EXPECT_EQ(Calls[2].Name, "SetSamples");
  EXPECT_EQ(Calls[2].Value, 256);
  EXPECT_EQ(Calls[3].Name, "Stop");
  for (const auto& C : Calls) EXPECT_TRUE(C.Locked) << C.Name;
  EXPECT_EQ(Filter.Discontinuities(), (std::vector<bool>{true, false, true}));

  EXPECT_EQ(Sink.Operations(),
            (std::vector<std::string>{"TKVStartSampleRateOperation", "TKVVNResumeOperation",
                                      "TKVStopOperation"}));
  EXPECT_EQ(Next.Calls().size(), 4u);
  for (bool Held : FirstLockHeldDownstream) EXPECT_FALSE(Held);
  Filter.OutputPin.Disconnect(&Next.InputPin);
}

TEST_F(CommonFilterTest, RequestsFromDownstreamGoUpstream) {
  Sink.SendStartCommand(64, 1000.0);
  Sink.SendStopCommand();
  EXPECT_EQ(Source.Requests(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_TRUE(Filter.Calls().empty());
  EXPECT_TRUE(Sink.Operations().empty());
}

// With nothing upstream the filter heads the chain and answers start and stop
// by sending them downstream; anything else stops there.
TEST_F(CommonFilterTest, HeadOfChainAnswersStartAndStopDownstream) {
  Source.OutputPin.Disconnect(&Filter.InputPin);
  Sink.SendStartCommand(64, 1000.0);
  Sink.InputPin.Notify(MakeRef<TKVVNResumeOperation>());
  Sink.SendStopCommand();
  EXPECT_EQ(Sink.Operations(),
            (std::vector<std::string>{"TKVStartSampleRateOperation", "TKVStopOperation"}));
}

struct TDataCase {
  const char* Name;
  bool Enabled;
  bool Bypass;
  enum { hDouble, hClearSend, hReplace } Handler;
  bool InternalCalled;
  std::vector<double> Received;  // empty: nothing sent
};

class CommonFilterDataTest : public CommonFilterTest, public ::testing::WithParamInterface<TDataCase> {};

TEST_P(CommonFilterDataTest, DeliversWhatTheFlagsAndTheHandlerDecide) {
  const TDataCase& C = GetParam();
  Filter.SetEnabled(C.Enabled);
  Filter.SetBypass(C.Bypass);
  bool Called = false;
  TRef<IVNRealBuffer> Replacement = RealBuffer({42});
  Filter.OnInternal = [&](TProbeRealFilter&, TRef<IVNRealBuffer> In, TRef<IVNRealBuffer>& Out, bool,
                          bool& Send) {
    Called = true;
    EXPECT_TRUE(Send);
    ASSERT_TRUE(Out);
    Out->SetSize(In->Size());
    for (std::size_t I = 0; I < In->Size(); ++I) Out->Data()[I] = 2 * In->Data()[I];
    if (C.Handler == TDataCase::hClearSend) Send = false;
    if (C.Handler == TDataCase::hReplace) Out = Replacement;
  };
  Sink.OnBuffer = [&](const TRef<IVNDataBuffer>&) {
    EXPECT_FALSE(Filter.InputPin.LockedByCurrentThread()) << "lock held while sending";
  };
  Deliver({1, 2, 3});
  EXPECT_EQ(Called, C.InternalCalled);
  const auto Got = Sink.Buffers();
  if (C.Received.empty()) {
    EXPECT_TRUE(Got.empty());
  } else {
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(ValuesOf(Got[0]), C.Received);
    if (C.Handler == TDataCase::hReplace) {
      EXPECT_EQ(Got[0].Get(), Replacement.Get());
    }
  }
  Sink.Clear();
}

INSTANTIATE_TEST_SUITE_P(
    Flags, CommonFilterDataTest,
    ::testing::Values(TDataCase{"Processed", true, false, TDataCase::hDouble, true, {2, 4, 6}},
                      TDataCase{"Disabled", false, false, TDataCase::hDouble, false, {}},
                      TDataCase{"Bypassed", true, true, TDataCase::hDouble, false, {1, 2, 3}},
                      TDataCase{"HandlerClearsSend", true, false, TDataCase::hClearSend, true, {}},
                      TDataCase{"HandlerReplacesOut", true, false, TDataCase::hReplace, true, {42}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The output buffer is reused only while nobody else holds it: a sink that
// keeps buffers never sees one overwritten.
TEST_F(CommonFilterTest, ReusesItsOutputBufferOnlyWhenFree) {
  std::vector<const void*> Outs;
  Filter.OnInternal = [&](TProbeRealFilter& F, TRef<IVNRealBuffer> In, TRef<IVNRealBuffer>& Out,
                          bool D, bool& Send) {
    Outs.push_back(Out.Get());
    F.DefaultInternal(In, Out, D, Send);
  };
  Deliver({1});
  Deliver({2});
  Deliver({3});
  ASSERT_EQ(Sink.BufferCount(), 3u);
  EXPECT_NE(Outs[0], Outs[1]);
  EXPECT_NE(Outs[1], Outs[2]);
  const auto Kept = Sink.Buffers();
  EXPECT_EQ(ValuesOf(Kept[0]), std::vector<double>{1});
  EXPECT_EQ(ValuesOf(Kept[1]), std::vector<double>{2});

  Filter.OutputPin.Disconnect(&Sink.InputPin);
  TVNCountingSink Counter(nullptr);
  Filter.OutputPin.Connect(&Counter.InputPin);
  Outs.clear();
  Deliver({4});
  Deliver({5});
  Deliver({6});
  EXPECT_EQ(Outs[1], Outs[2]);
  EXPECT_EQ(Counter.Buffers(), 3);
  Sink.Clear();
}

TEST_F(CommonFilterTest, WrongBufferKindNamesTheComponent) {
  Filter.SetNameValue("Probe1");
  try {
    Source.OutputPin.SubmitBuffer(MakeRef<TVNBlockBuffer>(std::size_t{4}));
    FAIL() << "no error";
  } catch (const EVNBufferError& E) {
    EXPECT_NE(std::string(E.what()).find("Probe1"), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find("block"), std::string::npos) << E.what();
  }
  TVNCommonBinaryFilter Binary(nullptr);
  Binary.SetNameValue("Blocks1");
  TTestSource Feed(nullptr);
  Feed.OutputPin.Connect(&Binary.InputPin);
  EXPECT_THROW(Feed.OutputPin.SubmitBuffer(RealBuffer({1})), EVNBufferError);
  EXPECT_TRUE(Sink.Buffers().empty());
}

TEST_F(CommonFilterTest, BinaryFilterPassesBlocksThrough) {
  TVNCommonBinaryFilter Binary(nullptr);
  TTestSource Feed(nullptr);
  TVNCollectingSink Out(nullptr);
  Feed.OutputPin.Connect(&Binary.InputPin);
  Binary.OutputPin.Connect(&Out.InputPin);
  const Byte Bytes[] = {9, 8, 7};
  Feed.OutputPin.SubmitBuffer(MakeRef<TVNBlockBuffer>(std::span<const Byte>(Bytes)));
  ASSERT_EQ(Out.BufferCount(), 1u);
  auto* B = static_cast<IVNBlockBuffer*>(Out.Buffers()[0].Get());
  EXPECT_EQ(std::vector<Byte>(B->Bytes().begin(), B->Bytes().end()), (std::vector<Byte>{9, 8, 7}));
  Out.Clear();
}

// An exception from InternalOperation reaches the delivering thread with the
// lock released; the filter goes on working.
TEST_F(CommonFilterTest, ExceptionFromProcessingPassesThroughAndReleasesTheLock) {
  bool Fail = true;
  Filter.OnInternal = [&](TProbeRealFilter& F, TRef<IVNRealBuffer> In, TRef<IVNRealBuffer>& Out,
                          bool D, bool& Send) {
    if (Fail) throw ETestFault("processing failed");
    F.DefaultInternal(In, Out, D, Send);
  };
  EXPECT_THROW(Deliver({1}), ETestFault);
  std::thread Other([&] { TRef<IKVLockGuard> G = Filter.LockObject.WriteLock(); });
  Other.join();  // would hang if the lock had been left held
  Fail = false;
  Deliver({2});
  ASSERT_EQ(Sink.BufferCount(), 1u);
  EXPECT_EQ(ValuesOf(Sink.Buffers()[0]), std::vector<double>{2});
  Sink.Clear();
}

// A setter's WriteLock on LockObject from another thread waits while a
// delivery is inside InternalOperation.
TEST_F(CommonFilterTest, WriteLockWaitsForADeliveryInProgress) {
  TLatch Inside, Release;
  std::atomic<bool> InternalDone{false}, SawInternalDone{false};
  Filter.OnInternal = [&](TProbeRealFilter&, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>&, bool, bool&) {
    Inside.Open();
    EXPECT_TRUE(Release.Wait());
    InternalDone = true;
  };
  std::thread Deliverer([&] { Deliver({1}); });
  ASSERT_TRUE(Inside.Wait());
  std::thread Setter([&] {
    TRef<IKVLockGuard> G = Filter.LockObject.WriteLock();
    SawInternalDone = InternalDone.load();
  });
  std::this_thread::sleep_for(20ms);  // lets the setter reach the lock; not needed for correctness
  Release.Open();
  Deliverer.join();
  Setter.join();
  EXPECT_TRUE(SawInternalDone);
  Sink.Clear();
}

// Deliveries into one filter from several threads at once: each gets an
// output buffer no other delivery writes while the next filter reads it (the
// spare buffer is reused only by the delivery that owns it).
TEST(CommonFilterThreadsTest, ConcurrentDeliveriesNeverShareAnOutputBuffer) {
  TTestSource Source{nullptr};
  TProbeRealFilter Filter{nullptr};
  TProbeRealFilter Checker{nullptr};
  Source.OutputPin.Connect(&Filter.InputPin);
  Filter.OutputPin.Connect(&Checker.InputPin);
  std::atomic<long> Checked{0}, Torn{0};
  Checker.OnInternal = [&](TProbeRealFilter&, TRef<IVNRealBuffer> In, TRef<IVNRealBuffer>&, bool,
                           bool& Send) {
    Send = false;
    const double* D = In->Data();
    const double First = D[0];
    std::this_thread::yield();  // a delivery that reused this buffer would write it now
    for (std::size_t I = 0; I < In->Size(); ++I)
      if (D[I] != First) Torn.fetch_add(1);
    Checked.fetch_add(1);
  };
  constexpr int kThreads = 3;
  constexpr int kBuffers = 2000;
  std::vector<std::thread> Producers;
  for (int T = 0; T < kThreads; ++T) {
    Producers.emplace_back([&Source, T] {
      for (int I = 0; I < kBuffers; ++I) {
        const double V = T * 1e6 + I;
        Source.OutputPin.SubmitBuffer(RealBuffer({V, V, V, V, V, V, V, V}));
      }
    });
  }
  for (auto& P : Producers) P.join();
  EXPECT_EQ(Checked.load(), kThreads * kBuffers);
  EXPECT_EQ(Torn.load(), 0);
  Source.OutputPin.DisconnectAll();
  Filter.OutputPin.DisconnectAll();
}

// A filter that hands every buffer to the main thread with the flag set, as a
// queued generic component does; its main-thread handler takes LockObject's
// write lock and sends through OutputPin. The delivering thread waits for each
// buffer, after it has left the filter, and nothing deadlocks.
TEST_F(CommonFilterTest, FlaggedHandoffWhoseHandlerLocksAndSendsCompletes) {
  struct THandler {
    TProbeRealFilter* Filter;
    static void Sync(void* Self, TObject*, TRef<IVNDataBuffer> Buffer) {
      auto* F = static_cast<THandler*>(Self)->Filter;
      TRef<IKVLockGuard> G = F->LockObject.WriteLock();
      F->OutputPin.SubmitBuffer(MakeRef<TVNRealBuffer>(
          TRef<IVNRealBuffer>(static_cast<IVNRealBuffer*>(Buffer.Get()))));
    }
  } Handler{&Filter};
  TVNMainThreadBufferQueue Queue(TVNBufferQueueCallback::Bind(&THandler::Sync, &Handler));
  // The lock sharing of the queued modes: all three under one lock.
  Filter.LockObject.AddShareLock(&Filter.OutputPin);
  Filter.InputPin.AddShareLock(&Filter.OutputPin);
  Filter.OnInternal = [&](TProbeRealFilter&, TRef<IVNRealBuffer> In, TRef<IVNRealBuffer>&, bool,
                          bool& Send) {
    Queue.AddBuffer(In, true);
    Send = false;
  };
  constexpr int Count = 20;
  std::atomic<bool> AlwaysProcessedFirst{true};
  std::thread Deliverer([&] {
    for (int I = 0; I < Count; ++I) {
      Deliver({double(I)});
      if (Sink.BufferCount() < static_cast<std::size_t>(I + 1)) AlwaysProcessedFirst = false;
    }
  });
  ASSERT_TRUE(PumpUntil([&] { return Sink.BufferCount() == Count; }));
  Deliverer.join();
  EXPECT_TRUE(AlwaysProcessedFirst);
  const auto Got = Sink.Buffers();
  for (int I = 0; I < Count; ++I) EXPECT_EQ(ValuesOf(Got[I]), std::vector<double>{double(I)});
  for (const auto& A : Sink.Arrivals()) EXPECT_EQ(A.Thread, Application->MainThreadId());
  Sink.Clear();
}

TEST_F(CommonFilterTest, FreeClosesInputAndDisconnectsOutput) {
  TComponent Owner(nullptr);
  auto* F = new TProbeRealFilter(&Owner);
  Source.OutputPin.Connect(&F->InputPin);
  F->OutputPin.Connect(&Sink.InputPin);
  F->Free();
  EXPECT_EQ(Source.OutputPin.Connections(), std::vector<TKVPin*>{&Filter.InputPin});
  EXPECT_TRUE(Sink.InputPin.Connections().empty());  // its source moved to F, which went
}

}  // namespace
}  // namespace VantorTest
