#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "Sanitized.h"
#include "VantorTestSupport.h"
#include "rtl/Streaming.h"
#include "vantor/VNComponents.h"

namespace VantorTest {
namespace {

// Components are owned by Root, freed before the live counts are checked.
class ComponentsTest : public TLiveCountTest {
 protected:
  ~ComponentsTest() override { Root.reset(); }
  template <class T>
  T* Make() {
    return static_cast<T*>(T::StaticClass()->Create(Root.get()));
  }
  TVNSineGenerator* MakeSine(Integer Size, Integer Count) {
    auto* G = Make<TVNSineGenerator>();
    G->SetBufferSize(Size);
    G->SetBufferCount(Count);
    G->SetFrequency(1000.0);
    G->SetSampleRate(8000.0);
    G->SetAmplitude(0.5);
    return G;
  }
  TOwned<TComponent> Root{new TComponent(nullptr)};
};

TEST_F(ComponentsTest, SineChainDeliversStartBuffersAndStopInOrder) {
  auto* Gen = MakeSine(64, 10);
  auto* Filter = new TProbeRealFilter(Root.get());
  auto* Sink = Make<TVNCollectingSink>();
  Gen->OutputPin.Connect(&Filter->InputPin);
  Filter->OutputPin.Connect(&Sink->InputPin);

  Gen->Start();
  ASSERT_TRUE(Sink->WaitForStop(Deadline));
  ASSERT_TRUE(PumpUntil([&] { return !Gen->Active(); }));
  EXPECT_EQ(Gen->BuffersSent(), 10);
  EXPECT_EQ(Gen->LastError(), "");

  const auto Arrivals = Sink->Arrivals();
  ASSERT_EQ(Arrivals.size(), 12u);
  EXPECT_EQ(Arrivals.front().Operation, "TKVStartSampleRateOperation");
  EXPECT_EQ(Arrivals.back().Operation, "TKVStopOperation");
  for (std::size_t B = 0; B < 10; ++B) {
    const auto Values = ValuesOf(Arrivals[B + 1].Buffer);
    ASSERT_EQ(Values.size(), 64u);
    for (std::size_t K = 0; K < 64; K += 13)
      EXPECT_DOUBLE_EQ(Values[K], TVNSineGenerator::SampleValue(0.5, 1000.0, 8000.0,
                                                                static_cast<std::int64_t>(B * 64 + K)));
  }
  // One stream thread carries everything, and it is not the main thread.
  for (const auto& A : Arrivals) {
    EXPECT_EQ(A.Thread, Arrivals.front().Thread);
    EXPECT_NE(A.Thread, Application->MainThreadId());
  }
  const auto Calls = Filter->Calls();
  ASSERT_EQ(Calls.size(), 4u);
  EXPECT_EQ(Calls[1].Value, 8000.0);
  EXPECT_EQ(Calls[2].Value, 64);
  EXPECT_EQ(Calls[3].Name, "Stop");
}

TEST_F(ComponentsTest, StartRequestFromTheEndStartsTheGenerator) {
  auto* Gen = MakeSine(8, 3);
  auto* Filter = new TProbeRealFilter(Root.get());
  auto* Sink = Make<TVNCollectingSink>();
  Gen->OutputPin.Connect(&Filter->InputPin);
  Filter->OutputPin.Connect(&Sink->InputPin);
  Sink->SendStartCommand(1, 1.0);  // the generator answers with its own values
  ASSERT_TRUE(Sink->WaitForStop(Deadline));
  EXPECT_EQ(Sink->BufferCount(), 3u);
  EXPECT_EQ(Filter->Calls()[2].Value, 8);
}

struct TStopCase {
  const char* Name;
  bool FromStreamThread;
};
class GeneratorStopTest : public ComponentsTest, public ::testing::WithParamInterface<TStopCase> {};

// A stop sent up from the last component reaches the generator, whose thread
// ends after sending the stop downstream: from the main thread (Stop waits)
// and from inside a delivery in the stream thread (Stop only asks).
TEST_P(GeneratorStopTest, StopFromTheEndEndsTheStream) {
  auto* Gen = MakeSine(16, 0);
  auto* Filter = new TProbeRealFilter(Root.get());
  auto* Sink = Make<TVNCollectingSink>();
  Gen->OutputPin.Connect(&Filter->InputPin);
  Filter->OutputPin.Connect(&Sink->InputPin);
  std::atomic<int> Seen{0};
  if (GetParam().FromStreamThread)
    Sink->OnBuffer = [&](const TRef<IVNDataBuffer>&) {
      if (++Seen == 3) Sink->SendStopCommand();
    };
  Gen->Start();
  ASSERT_TRUE(Sink->WaitForBuffers(3, Deadline));
  if (!GetParam().FromStreamThread) {
    Sink->SendStopCommand();
    EXPECT_FALSE(Gen->Active()) << "Stop from another thread returns after the thread ended";
  }
  ASSERT_TRUE(Sink->WaitForStop(Deadline));
  ASSERT_TRUE(PumpUntil([&] { return !Gen->Active(); }));
  EXPECT_EQ(Sink->OperationCount("TKVStopOperation"), 1u);
  EXPECT_EQ(Sink->Operations().back(), "TKVStopOperation");
  if (GetParam().FromStreamThread) {
    EXPECT_EQ(Sink->BufferCount(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, GeneratorStopTest,
                         ::testing::Values(TStopCase{"FromMainThread", false},
                                           TStopCase{"FromStreamThread", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Start requests from inside the stream (a handler downstream) are ignored and
// never block the stream thread, also while another thread's Stop waits for it.
TEST_F(ComponentsTest, StartRequestFromTheStreamThreadDuringStopDoesNotDeadlock) {
  auto* Gen = MakeSine(8, 0);
  auto* Sink = Make<TVNCollectingSink>();
  Gen->OutputPin.Connect(&Sink->InputPin);
  Sink->OnBuffer = [&](const TRef<IVNDataBuffer>&) { Sink->SendStartCommand(8, 8000.0); };
  Gen->Start();
  ASSERT_TRUE(Sink->WaitForBuffers(5, Deadline));
  Gen->Stop();
  EXPECT_FALSE(Gen->Active());
  EXPECT_EQ(Sink->OperationCount("TKVStartSampleRateOperation"), 1u);
  EXPECT_EQ(Sink->OperationCount("TKVStopOperation"), 1u);
}

TEST_F(ComponentsTest, OneSourceFeedsSeveralSinksAlike) {
  auto* Gen = MakeSine(32, 20);
  std::vector<TVNCollectingSink*> Sinks;
  for (int I = 0; I < 3; ++I) {
    Sinks.push_back(Make<TVNCollectingSink>());
    Gen->OutputPin.Connect(&Sinks.back()->InputPin);
  }
  Gen->Start();
  for (auto* S : Sinks) ASSERT_TRUE(S->WaitForStop(Deadline));
  const auto First = Sinks[0]->Buffers();
  ASSERT_EQ(First.size(), 20u);
  for (auto* S : Sinks) {
    EXPECT_EQ(S->Buffers(), First);  // the same buffers, in the same order
    EXPECT_EQ(S->Operations().front(), "TKVStartSampleRateOperation");
  }
}

// Connecting and disconnecting a second sink while the stream runs: the
// steady sink loses nothing, the other sees an ordered part of the stream.
TEST_F(ComponentsTest, ConnectAndDisconnectDuringAStream) {
  // Long enough to outlast the toggling, short enough for the steady sink to keep it all.
  auto* Gen = MakeSine(8, VNMaxKeptBuffers);
  auto* Steady = Make<TVNCollectingSink>();
  auto* Flicker = Make<TVNCollectingSink>();
  Gen->OutputPin.Connect(&Steady->InputPin);
  Gen->Start();
  std::thread Toggler([&] {
    for (int I = 0; I < 200; ++I) {
      Gen->OutputPin.Connect(&Flicker->InputPin);
      std::this_thread::yield();
      Flicker->InputPin.Disconnect(&Gen->OutputPin);
    }
  });
  Toggler.join();
  ASSERT_TRUE(Steady->WaitForBuffers(50, Deadline));
  Gen->Stop();
  EXPECT_FALSE(Gen->Active());
  const auto All = Steady->Buffers();
  EXPECT_EQ(static_cast<std::int64_t>(All.size()), Gen->BuffersSent());
  for (std::size_t B = 0; B < All.size(); B += 7)
    EXPECT_DOUBLE_EQ(ValuesOf(All[B])[1],
                     TVNSineGenerator::SampleValue(0.5, 1000.0, 8000.0, static_cast<std::int64_t>(B * 8 + 1)));
  // Each kept buffer is its own object, so identity tells the order.
  std::size_t Cursor = 0;
  for (const auto& Part : Flicker->Buffers()) {
    while (Cursor < All.size() && All[Cursor] != Part) ++Cursor;
    ASSERT_LT(Cursor, All.size()) << "the flickering sink saw a buffer out of order";
  }
}

TEST_F(ComponentsTest, ExceptionInADeliveryEndsTheStreamAndIsKept) {
  auto* Gen = MakeSine(4, 0);
  auto* Sink = Make<TVNCollectingSink>();
  Gen->OutputPin.Connect(&Sink->InputPin);
  Sink->OnBuffer = [&](const TRef<IVNDataBuffer>&) {
    if (Sink->BufferCount() == 2) throw ETestFault("sink refused");
  };
  Gen->Start();
  ASSERT_TRUE(Sink->WaitForStop(Deadline));
  ASSERT_TRUE(PumpUntil([&] { return !Gen->Active(); }));
  EXPECT_EQ(Gen->LastError(), "sink refused");
  EXPECT_EQ(Sink->BufferCount(), 2u);
  // A new stream starts clean.
  Sink->OnBuffer = nullptr;
  Gen->SetBufferCount(1);
  Gen->Start();
  ASSERT_TRUE(Sink->WaitForStop(Deadline, 2));
  EXPECT_EQ(Gen->LastError(), "");
}

TEST_F(ComponentsTest, BlockGeneratorSendsItsPattern) {
  auto* Gen = Make<TVNBlockGenerator>();
  Gen->SetBlockSize(16);
  Gen->SetBlockCount(4);
  auto* Filter = new TVNCommonBinaryFilter(Root.get());
  auto* Sink = Make<TVNCollectingSink>();
  Gen->OutputPin.Connect(&Filter->InputPin);
  Filter->OutputPin.Connect(&Sink->InputPin);
  Gen->Start();
  ASSERT_TRUE(Sink->WaitForStop(Deadline));
  const auto Blocks = Sink->Buffers();
  ASSERT_EQ(Blocks.size(), 4u);
  for (std::size_t I = 0; I < Blocks.size(); ++I) {
    ASSERT_EQ(Blocks[I]->DataKind(), TVNDataKind::dkBlock);
    auto* B = static_cast<IVNBlockBuffer*>(Blocks[I].Get());
    ASSERT_EQ(B->Size(), 16u);
    for (std::size_t K = 0; K < 16; ++K)
      EXPECT_EQ(B->Data()[K], TVNBlockGenerator::PatternByte(static_cast<std::int64_t>(I), K));
  }
}

TEST_F(ComponentsTest, FreeingARunningGeneratorStopsIt) {
  auto* Gen = MakeSine(8, 0);
  auto* Sink = Make<TVNCountingSink>();
  Gen->OutputPin.Connect(&Sink->InputPin);
  Gen->Start();
  ASSERT_TRUE(PumpUntil([&] { return Sink->Buffers() >= 5; }));
  Gen->Free();
  EXPECT_EQ(Sink->Stops(), 1);
  EXPECT_EQ(Sink->Starts(), 1);
}

// The thread that delivers first counts without locked instructions; the
// others count beside it. Every delivery counts once, bytes with it, while
// a reader watching from another thread never sees a count go back.
TEST_F(ComponentsTest, CountingSinkCountsDeliveriesFromEveryThread) {
  TTestSource Source(nullptr);
  auto* Sink = Make<TVNCountingSink>();
  Source.OutputPin.Connect(&Sink->InputPin);
  const TRef<IVNRealBuffer> Buffer = RealBuffer({1, 2, 3});
  const auto Bytes = static_cast<std::int64_t>(Buffer->ByteSize());
  Source.OutputPin.SubmitBuffer(Buffer);  // this thread owns the sink's own counts now
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<bool> Done{false};
  std::thread Reader([&] {
    std::int64_t Last = 0;
    while (!Done.load()) {
      const std::int64_t Now = Sink->Buffers();
      EXPECT_GE(Now, Last);
      Last = Now;
    }
  });
  {
    std::vector<std::jthread> Senders;
    for (int T = 1; T < kThreads; ++T)
      Senders.emplace_back([&] {
        for (int I = 0; I < kEach; ++I) Source.OutputPin.SubmitBuffer(Buffer);
      });
    for (int I = 0; I < kEach; ++I) Source.OutputPin.SubmitBuffer(Buffer);
  }
  Done.store(true);
  Reader.join();
  EXPECT_EQ(Sink->Buffers(), 1 + kThreads * kEach);
  EXPECT_EQ(Sink->Bytes(), (1 + kThreads * kEach) * Bytes);
}

TEST_F(ComponentsTest, PublishedPropertiesAndTheirChecks) {
  std::vector<std::string> Names;
  for (const TPropInfo* P : TVNSineGenerator::StaticClass()->Properties()) Names.push_back(P->Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"Name", "Tag", "Frequency", "Amplitude", "SampleRate",
                                             "BufferSize", "BufferCount", "RealTime", "OutputPin"}));
  auto* Gen = Make<TVNSineGenerator>();
  Gen->SetNameValue("Sine1");
  SetPropValue(Gen, *TVNSineGenerator::StaticClass()->FindProperty("BufferSize"), TPropValue(Int64{77}));
  EXPECT_EQ(Gen->BufferSize(), 77);
  try {
    Gen->SetBufferSize(0);
    FAIL() << "no error";
  } catch (const EInvalidOperation& E) {
    EXPECT_NE(std::string(E.what()).find("Sine1"), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find("BufferSize"), std::string::npos) << E.what();
  }
  EXPECT_THROW(Gen->SetSampleRate(0), EInvalidOperation);
  EXPECT_THROW(Gen->SetBufferCount(-1), EInvalidOperation);
  auto* Blocks = Make<TVNBlockGenerator>();
  EXPECT_THROW(Blocks->SetBlockSize(0), EInvalidOperation);
  for (TClass C : {TVNCollectingSink::StaticClass(), TVNCountingSink::StaticClass()}) {
    ASSERT_NE(C->FindProperty("InputPin"), nullptr);
    EXPECT_TRUE(C->CanCreate());
  }
  EXPECT_NE(TVNBlockGenerator::StaticClass()->FindProperty("BlockCount"), nullptr);
}

// ---------------------------------------------------------------------------
// Valid ranges: the form reader refuses a value outside a property's range
// at its position, the setter (through SetPropValue too) with a message that
// names the component, the property and the range; the ends themselves read.

struct TRangeCase {
  const char* Name;
  const char* Class;
  const char* Property;
  const char* Edge;  // the last valid value on the side of Bad
  const char* Bad;
  TPropValue BadValue;
  const char* Range;
};

class PropertyRangeTest : public ComponentsTest, public ::testing::WithParamInterface<TRangeCase> {
 protected:
  static std::string FormWith(const TRangeCase& C, const char* Value) {
    return std::string("object Form1: TComponent\n  object C1: ") + C.Class + "\n    " + C.Property + " = " + Value +
           "\n  end\nend\n";
  }
  void SetUp() override {
    RegisterClass(TComponent::StaticClass());
    for (TClass K : {TVNSineGenerator::StaticClass(), TVNBlockGenerator::StaticClass(),
                     TVNCollectingSink::StaticClass()})
      RegisterClass(K);
  }
};

TEST_P(PropertyRangeTest, ReaderAndSetterRefuseAValueOutOfRange) {
  const TRangeCase& C = GetParam();
  EXPECT_NO_THROW(TextToComponent(FormWith(C, C.Edge))) << C.Edge;
  try {
    TextToComponent(FormWith(C, C.Bad), "f.form");
    ADD_FAILURE() << "read without an error";
  } catch (const EReadError& E) {
    EXPECT_EQ(E.Pos().Line, 3);
    EXPECT_EQ(E.Pos().Column, 5 + static_cast<int>(std::strlen(C.Property)) + 3);
    EXPECT_NE(E.What().find(std::string(C.Bad) + " is out of range for Form1.C1." + C.Property + " (" + C.Range + ")"),
              std::string::npos)
        << E.What();
  }
  TOwned<TComponent> Form(new TComponent(nullptr));
  TComponent* Obj = GetClass(C.Class)->Create(Form.get());
  Obj->SetNameValue("C1");
  const TPropInfo* Prop = Obj->ClassType()->FindProperty(C.Property);
  ASSERT_NE(Prop, nullptr);
  ASSERT_TRUE(Prop->Range.Bounded);
  EXPECT_EQ(Prop->Range.Text(), C.Range);
  try {
    SetPropValue(Obj, *Prop, C.BadValue);
    ADD_FAILURE() << "set without an error";
  } catch (const EInvalidOperation& E) {
    EXPECT_EQ(std::string(E.what()), std::string(C.Class) + " 'C1'." + C.Property + ": " + C.Bad +
                                         " is out of range (" + C.Range + ")");
  }
}

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Components, PropertyRangeTest,
    ::testing::Values(
        TRangeCase{"BufferSizeZero", "TVNSineGenerator", "BufferSize", "1", "0", Int64{0}, "1..16777216"},
        TRangeCase{"BufferSizeHuge", "TVNSineGenerator", "BufferSize", "16777216", "2147483647",
                   Int64{2147483647}, "1..16777216"},
        TRangeCase{"BufferCountNegative", "TVNSineGenerator", "BufferCount", "0", "-1", Int64{-1},
                   "0..2147483647"},
        TRangeCase{"SampleRateZero", "TVNSineGenerator", "SampleRate", "0.001", "0", 0.0, "0.001..1000000000"},
        TRangeCase{"SampleRateNaN", "TVNSineGenerator", "SampleRate", "1000000000", "NAN", NaN,
                   "0.001..1000000000"},
        TRangeCase{"FrequencyInfinite", "TVNSineGenerator", "Frequency", "1000000000", "INF", Inf,
                   "-1000000000..1000000000"},
        TRangeCase{"AmplitudeTooLow", "TVNSineGenerator", "Amplitude", "-1000000000", "-2000000000", -2e9,
                   "-1000000000..1000000000"},
        TRangeCase{"BlockSizeHuge", "TVNBlockGenerator", "BlockSize", "16777216", "16777217", Int64{16777217},
                   "1..16777216"},
        TRangeCase{"BlockCountNegative", "TVNBlockGenerator", "BlockCount", "0", "-5", Int64{-5},
                   "0..2147483647"},
        TRangeCase{"BlockRateZero", "TVNBlockGenerator", "BlockRate", "0.001", "0", 0.0, "0.001..1000000000"},
        TRangeCase{"KeepBuffersHuge", "TVNCollectingSink", "KeepBuffers", "65536", "2147483647",
                   Int64{2147483647}, "0..65536"},
        TRangeCase{"KeepBuffersNegative", "TVNCollectingSink", "KeepBuffers", "0", "-1", Int64{-1}, "0..65536"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// KeepBuffers 0 keeps as many as the bound, not without end.
TEST_F(ComponentsTest, ASinkThatKeepsAllStopsAtTheBound) {
  auto* Gen = Make<TVNBlockGenerator>();
  Gen->SetBlockSize(1);
  Gen->SetBlockCount(VNMaxKeptBuffers + 10);
  auto* Sink = Make<TVNCollectingSink>();
  Gen->OutputPin.Connect(&Sink->InputPin);
  Gen->Start();
  ASSERT_TRUE(Sink->WaitForStop(Deadline));
  EXPECT_EQ(Sink->BufferCount(), static_cast<std::size_t>(VNMaxKeptBuffers));
  EXPECT_EQ(Sink->BuffersNotKept(), 10);
  Sink->Clear();
}

// The bytes kept are bounded too: the largest blocks, as many as KeepBuffers
// allows, would otherwise ask for terabytes. What does not fit is counted, and
// a Clear makes room again. (One block sent again and again: the sink counts
// the bytes of each buffer it keeps.)
TEST_F(ComponentsTest, ASinkKeepsNoMoreThanItsBytesBound) {
  constexpr std::size_t Block = std::size_t{1} << 24;  // the largest block, 16 MiB
  constexpr std::size_t Fit = VNMaxKeptBytes / Block;
  const TRef<TVNBlockBuffer> Buffer = TVNBlockBuffer::NewRef(Block);
  auto* Sink = Make<TVNCollectingSink>();
  TTestSource Up(nullptr);
  Sink->SetKeepBuffers(VNMaxKeptBuffers);
  Up.OutputPin.Connect(&Sink->InputPin);
  for (std::size_t I = 0; I < Fit + 3; ++I) Up.OutputPin.SubmitBuffer(Buffer);
  EXPECT_EQ(Sink->BufferCount(), Fit);
  EXPECT_EQ(Sink->BuffersNotKept(), 3);
  Sink->Clear();
  Up.OutputPin.SubmitBuffer(Buffer);
  EXPECT_EQ(Sink->BufferCount(), 1u);
}

// ---------------------------------------------------------------------------
// RealTime

using TSteady = std::chrono::steady_clock;

// 0.5 s of signal (10 buffers of 400 samples at 8 kHz) takes 0.5 s: never
// less, and at most 5 % more (more under a sanitizer).
TEST_F(ComponentsTest, RealTimeSineTakesItsSignalsLength) {
  auto* Gen = MakeSine(400, 10);
  Gen->SetRealTime(true);
  auto* Sink = Make<TVNCollectingSink>();
  Gen->OutputPin.Connect(&Sink->InputPin);
  const TSteady::time_point Began = TSteady::now();
  Gen->Start();
  ASSERT_TRUE(Sink->WaitForStop(Deadline));
  const std::chrono::duration<double> Took = TSteady::now() - Began;
  EXPECT_GE(Took.count(), 0.5);
  EXPECT_LE(Took.count(), 0.5 * (1 + VNTest::PacedOverrun));
  EXPECT_EQ(Sink->BufferCount(), 10u);
  EXPECT_EQ(Gen->LastError(), "");
}

// Off, the default, a stream of ten minutes' signal goes as fast as the chain
// takes it, and a form stored before RealTime existed reads as off.
TEST_F(ComponentsTest, WithoutRealTimeAStreamRunsAsFastAsTheChain) {
  RegisterClass(TComponent::StaticClass());
  RegisterClass(TVNSineGenerator::StaticClass());
  TOwned<TComponent> Form = TextToComponent(
      "object Form1: TComponent\n  object Gen1: TVNSineGenerator\n    SampleRate = 1\n"
      "    BufferSize = 60\n    BufferCount = 10\n  end\nend\n");
  auto* Gen = dynamic_cast<TVNSineGenerator*>(Form->FindComponent("Gen1"));
  ASSERT_NE(Gen, nullptr);
  EXPECT_FALSE(Gen->RealTime());
  auto* Sink = Make<TVNCollectingSink>();
  Gen->OutputPin.Connect(&Sink->InputPin);
  Gen->Start();
  ASSERT_TRUE(Sink->WaitForStop(Deadline));
  EXPECT_EQ(Sink->BufferCount(), 10u);
  Gen->OutputPin.DisconnectAll();
}

// A Stop while a paced stream waits for a deadline a minute or more away
// returns at once: the wait watches the stop, it does not sleep it out.
struct TPacedStopCase {
  const char* Name;
  std::function<TVNStreamSource*(TComponent* Owner)> Make;
};

class RealTimeStopTest : public ComponentsTest, public ::testing::WithParamInterface<TPacedStopCase> {};

TEST_P(RealTimeStopTest, StopDuringAWaitReturnsPromptly) {
  TVNStreamSource* Gen = GetParam().Make(Root.get());
  Gen->SetRealTime(true);
  auto* Sink = Make<TVNCollectingSink>();
  Gen->OutputPin.Connect(&Sink->InputPin);
  Gen->Start();
  ASSERT_TRUE(Sink->WaitForBuffers(1, Deadline));
  const TSteady::time_point Began = TSteady::now();
  Gen->Stop();
  EXPECT_LT(TSteady::now() - Began, 5s);
  EXPECT_FALSE(Gen->Active());
  EXPECT_EQ(Sink->BufferCount(), 1u);
  EXPECT_EQ(Sink->OperationCount("TKVStopOperation"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Generators, RealTimeStopTest,
    ::testing::Values(TPacedStopCase{"Sine",
                                     [](TComponent* Owner) -> TVNStreamSource* {
                                       auto* G = new TVNSineGenerator(Owner);
                                       G->SetSampleRate(1.0);  // a buffer a minute
                                       G->SetBufferSize(60);
                                       return G;
                                     }},
                      TPacedStopCase{"Block",
                                     [](TComponent* Owner) -> TVNStreamSource* {
                                       auto* G = new TVNBlockGenerator(Owner);
                                       G->SetBlockRate(0.01);  // a block every 100 s
                                       return G;
                                     }}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace VantorTest
