// The components in real chains: a generator streaming from its own thread
// (or a hand-fed upstream pin in a worker thread) -> component -> collecting
// sink, with the test's main thread pumping Application.
#include <gtest/gtest.h>

#include <cstring>

#include "GenericFixture.h"
#include "vantor/VNComponents.h"

namespace SignalTest {
namespace {

using TST = TVNSynchronizeType;
using namespace std::chrono_literals;

constexpr int Count = 8;
constexpr int Size = 16;

// The payload of any buffer as doubles.
std::vector<double> Payload(const IVNDataBuffer& B) {
  std::vector<double> R;
  if (B.DataKind() == TVNDataKind::dkReal) {
    R.resize(B.ByteSize() / sizeof(double));
    std::memcpy(R.data(), B.RawData(), B.ByteSize());
  } else {
    const auto* P = static_cast<const Byte*>(B.RawData());
    R.assign(P, P + B.ByteSize());
  }
  return R;
}

template <class Kind>
struct TChain;

template <>
struct TChain<TRealKind> {
  using TGen = TVNSineGenerator;
  static constexpr double Marker = -1.5;
  static void Configure(TGen& G, int Buffers) {
    G.SetBufferCount(Buffers);
    G.SetBufferSize(Size);
    G.SetFrequency(1000.0);
    G.SetAmplitude(100.0);
    G.SetSampleRate(48000.0);
  }
  static std::vector<double> Expected(int Index) {
    std::vector<double> R;
    for (int K = 0; K < Size; ++K)
      R.push_back(TVNSineGenerator::SampleValue(100.0, 1000.0, 48000.0, Index * Size + K));
    return R;
  }
  static void Mark(const TRef<IVNRealBuffer>& B) { B->Data()[0] = Marker; }
};

template <>
struct TChain<TBlockKind> {
  using TGen = TVNBlockGenerator;
  static constexpr double Marker = 0xEE;
  static void Configure(TGen& G, int Buffers) {
    G.SetBlockCount(Buffers);
    G.SetBlockSize(Size);
  }
  static std::vector<double> Expected(int Index) {
    std::vector<double> R;
    for (int K = 0; K < Size; ++K) R.push_back(TVNBlockGenerator::PatternByte(Index, K));
    return R;
  }
  static void Mark(const TRef<IVNBlockBuffer>& B) { B->Data()[0] = 0xEE; }
};

template <class Kind>
class GenericChainTest : public GenericFixture<Kind> {
 protected:
  using Chain = TChain<Kind>;
  using IBuffer = typename Kind::IBuffer;

  // Generator -> Comp -> Sink.
  void BuildStream(int Buffers) {
    Gen = NewObject<typename Chain::TGen>(nullptr);
    Chain::Configure(*Gen, Buffers);
    Gen->OutputPin.Connect(&this->Comp->InputPin);
    ConnectSink();
  }
  // Hand-fed upstream pin -> Comp -> Sink.
  void BuildFed() {
    this->Upstream();
    ConnectSink();
  }
  void ConnectSink() {
    Sink = NewObject<TVNCollectingSink>(nullptr);
    this->Comp->OutputPin.Connect(&Sink->InputPin);
  }
  // Submits buffers with the given first values through the upstream pin from
  // a worker thread, the way a source delivers.
  std::thread Feed(std::vector<int> Firsts, std::atomic<bool>& Done) {
    return std::thread([this, Firsts, &Done] {
      for (int V : Firsts) this->Up->OutputPin.SubmitBuffer(Kind::Make({V, V + 1}));
      Done = true;
    });
  }
  void TearDown() override {
    if (Gen) Gen->Stop();
    GenericFixture<Kind>::TearDown();
  }
  std::vector<std::vector<double>> SinkPayloads() const {
    std::vector<std::vector<double>> R;
    for (const auto& B : Sink->Buffers()) R.push_back(Payload(*B));
    return R;
  }

  TOwned<typename Chain::TGen> Gen;
  TOwned<TVNCollectingSink> Sink;
};
TYPED_TEST_SUITE(GenericChainTest, TKinds, TKindNames);

// In every mode the handler runs where the mode says and what it leaves is
// what the sink gets, in order, between the start and the stop.
TYPED_TEST(GenericChainTest, StreamsInEveryMode) {
  using Kind = TypeParam;
  using Chain = TChain<Kind>;
  using IBuffer = typename Kind::IBuffer;
  for (TST Mode : {TST::stNone, TST::stMainThreadFlagged, TST::stMainThread}) {
    SCOPED_TRACE(int(Mode));
    this->Renew();
    this->Gen.reset();
    this->Sink.reset();
    auto& C = *this->Comp;
    C.SetSynchronizeType(Mode);
    this->BuildStream(Count);
    std::mutex M;
    std::vector<std::thread::id> Threads;
    this->Process.SetBody([&](TObject*, TRef<IBuffer>, TRef<IBuffer>& OutB, bool&) {
      Chain::Mark(OutB);
      std::lock_guard<std::mutex> L(M);
      Threads.push_back(std::this_thread::get_id());
    });
    C.SetOnProcessData(this->Process.Event());
    C.OnStart = this->Start.Event();
    C.OnStop = this->Stopped.Event();

    C.SendStartCommand(Size, 48000.0);  // up through InputPin to the generator
    ASSERT_TRUE(this->Sink->WaitForStop(20s));
    Application->ProcessMessages();

    const auto Ops = this->Sink->Operations();
    ASSERT_GE(Ops.size(), 2u);
    EXPECT_EQ(Ops.front(), "TKVStartSampleRateOperation");
    EXPECT_EQ(Ops.back(), "TKVStopOperation");
    EXPECT_EQ(this->Start.Calls(), 1);
    EXPECT_EQ(this->Stopped.Calls(), 1);
    EXPECT_EQ(C.Samples(), 0);

    const auto Got = this->SinkPayloads();
    // Every mode delivers the whole stream: at its end the generator lets the
    // main loop deliver what waits before its stop clears the queue.
    EXPECT_EQ(Got.size(), std::size_t(Count));
    for (std::size_t I = 0; I < Got.size(); ++I) {
      auto Want = Chain::Expected(int(I));
      Want[0] = Chain::Marker;
      EXPECT_EQ(Got[I], Want) << "buffer " << I;
    }
    std::lock_guard<std::mutex> L(M);
    EXPECT_EQ(Threads.size(), Got.size());
    const auto Arrivals = this->Sink->Arrivals();
    for (std::size_t I = 0; I < Threads.size(); ++I) {
      if (Mode == TST::stNone)
        EXPECT_NE(Threads[I], Application->MainThreadId());
      else
        EXPECT_EQ(Threads[I], Application->MainThreadId());
    }
    for (const TVNSinkArrival& A : Arrivals) {
      if (A.Buffer && Mode != TST::stNone) {
        EXPECT_EQ(A.Thread, Application->MainThreadId());
      }
    }
  }
}

// The stop passes while every buffer still waits for the main thread: the
// real component drops them all before OnStop, the block component still
// processes and sends them afterwards.
TYPED_TEST(GenericChainTest, StopWithBuffersWaitingForTheMainThread) {
  using Kind = TypeParam;
  using Chain = TChain<Kind>;
  using IBuffer = typename Kind::IBuffer;
  constexpr bool Drops = std::is_same_v<Kind, TRealKind>;
  auto& C = *this->Comp;
  C.SetSynchronizeType(TST::stMainThread);
  this->BuildStream(Count);
  std::vector<Integer> SamplesSeen;
  this->Process.SetBody([&](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {
    SamplesSeen.push_back(C.Samples());
  });
  C.SetOnProcessData(this->Process.Event());
  std::atomic<int> ProcessedAtStop{-1};
  this->Stopped.SetBody([&](TObject*) { ProcessedAtStop = this->Process.Calls(); });
  C.OnStop = this->Stopped.Event();

  C.SendStartCommand(Size, 48000.0);
  // Wait for the whole stream without running the main loop, then stop it
  // from another thread (at its natural end the generator would wait for the
  // main loop to deliver what waits).
  const auto Deadline = std::chrono::steady_clock::now() + 20s;
  while (this->Gen->BuffersSent() < Count && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(1ms);
  std::thread([&] { this->Gen->Stop(); }).join();
  ASSERT_EQ(this->Sink->OperationCount("TKVStopOperation"), 1u);
  EXPECT_EQ(ProcessedAtStop, 0);
  EXPECT_EQ(this->Sink->BufferCount(), 0u);

  Application->ProcessMessages();
  if constexpr (Drops) {
    EXPECT_EQ(this->Process.Calls(), 0);
    EXPECT_EQ(this->Sink->BufferCount(), 0u);
  } else {
    EXPECT_EQ(this->Process.Calls(), Count);
    EXPECT_EQ(SamplesSeen, std::vector<Integer>(Count, 0));  // after the stop
    const auto Got = this->SinkPayloads();
    ASSERT_EQ(Got.size(), std::size_t(Count));
    for (int I = 0; I < Count; ++I) EXPECT_EQ(Got[I], Chain::Expected(I)) << I;
    // Everything arrived after the stop.
    EXPECT_EQ(this->Sink->Arrivals()[1].Operation, "TKVStopOperation");
  }
}

// What the handler decides is exactly what reaches the sink.
TYPED_TEST(GenericChainTest, HandlerDecidesWhatReachesTheSink) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  enum TAction { aClearFlag, aReplace, aRemoveWhileWaiting };
  struct TCase {
    const char* Name;
    TST Mode;
    TAction Action;
  };
  const TCase Cases[] = {
      {"stNone, flag cleared", TST::stNone, aClearFlag},
      {"stMainThread, flag cleared", TST::stMainThread, aClearFlag},
      {"stNone, buffer replaced", TST::stNone, aReplace},
      {"stMainThreadFlagged, buffer replaced", TST::stMainThreadFlagged, aReplace},
      {"stMainThread, handler removed while buffers wait", TST::stMainThread, aRemoveWhileWaiting},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    this->Renew();
    this->Sink.reset();
    auto& C = *this->Comp;
    C.SetSynchronizeType(Case.Mode);
    this->BuildFed();
    std::mutex M;
    std::vector<TRef<IBuffer>> Replacements;
    this->Process.SetBody([&](TObject*, TRef<IBuffer> InB, TRef<IBuffer>& OutB, bool& Flag) {
      if (Case.Action == aClearFlag) Flag = false;
      if (Case.Action == aReplace) {
        OutB = Kind::Make({Kind::Values(InB)[0] + 100});
        std::lock_guard<std::mutex> L(M);
        Replacements.push_back(OutB);
      }
    });
    C.SetOnProcessData(this->Process.Event());
    std::atomic<bool> Done{false};
    std::thread Worker = this->Feed({1, 2, 3}, Done);
    if (Case.Mode == TST::stMainThread) {
      // Nothing runs on the main thread until all three wait in the queue.
      while (!Done) std::this_thread::sleep_for(1ms);
      if (Case.Action == aRemoveWhileWaiting) C.SetOnProcessData(nullptr);
    }
    EXPECT_TRUE(PollUntil([&] { return Done.load(); }));
    Worker.join();
    Application->ProcessMessages();

    const auto Got = this->Sink->Buffers();
    switch (Case.Action) {
      case aClearFlag:
        EXPECT_TRUE(Got.empty());
        break;
      case aReplace: {
        std::lock_guard<std::mutex> L(M);
        ASSERT_EQ(Got.size(), 3u);
        for (std::size_t I = 0; I < 3; ++I) {
          EXPECT_EQ(static_cast<const void*>(Got[I].Get()),
                    static_cast<const void*>(static_cast<IVNDataBuffer*>(Replacements[I].Get())));
          EXPECT_EQ(Payload(*Got[I]), (std::vector<double>{101.0 + double(I)}));
        }
        break;
      }
      case aRemoveWhileWaiting:
        EXPECT_EQ(this->Process.Calls(), 0);
        EXPECT_EQ(this->SinkPayloads(),
                  (std::vector<std::vector<double>>{{1, 2}, {2, 3}, {3, 4}}));
        break;
    }
  }
}

// A setter from another thread waits for a delivery in progress: the base
// holds InputPin's lock, which LockObject shares.
TYPED_TEST(GenericChainTest, SetterWaitsForADeliveryInProgress) {
  using IBuffer = typename TypeParam::IBuffer;
  auto& C = *this->Comp;
  this->BuildFed();
  std::atomic<bool> InHandler{false}, Leave{false}, LeftHandler{false};
  this->Process.SetBody([&](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {
    InHandler = true;
    while (!Leave) std::this_thread::sleep_for(1ms);
    LeftHandler = true;
  });
  C.SetOnProcessData(this->Process.Event());
  std::atomic<bool> Fed{false};
  std::thread Worker = this->Feed({1}, Fed);
  ASSERT_TRUE(PollUntil([&] { return InHandler.load(); }));

  std::atomic<bool> SetterDone{false}, HandlerHadLeft{false};
  std::thread Setter([&] {
    C.SetSynchronizeType(TST::stMainThread);
    HandlerHadLeft = LeftHandler.load();
    SetterDone = true;
  });
  EXPECT_TRUE(PollUntil([&] { return C.LockObject.TEST_WaitingThreads() > 0 || SetterDone; }));
  EXPECT_FALSE(SetterDone);
  Leave = true;
  EXPECT_TRUE(PollUntil([&] { return SetterDone && Fed; }));
  Setter.join();
  Worker.join();
  EXPECT_TRUE(HandlerHadLeft);
  EXPECT_EQ(C.SynchronizeType(), TST::stMainThread);
  EXPECT_EQ(this->Sink->BufferCount(), 1u);
}

// A flagged hand-off whose main-thread handler takes the component's lock and
// sends data of its own completes: the delivering thread waits holding no lock.
TYPED_TEST(GenericChainTest, FlaggedHandlerMayCallSettersAndSendData) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  auto& C = *this->Comp;
  C.SetSynchronizeType(TST::stMainThreadFlagged);
  this->BuildFed();
  this->Process.SetBody([&](TObject*, TRef<IBuffer> InB, TRef<IBuffer>&, bool&) {
    C.SetSynchronizeType(TST::stMainThreadFlagged);
    C.SetOnProcessData(this->Process.Event());
    C.SendData(Kind::Make({Kind::Values(InB)[0] + 50}));
  });
  C.SetOnProcessData(this->Process.Event());
  std::atomic<bool> Done{false};
  std::thread Worker = this->Feed({1, 2}, Done);
  EXPECT_TRUE(PollUntil([&] { return Done.load(); }));
  Worker.join();
  EXPECT_EQ(this->SinkPayloads(),
            (std::vector<std::vector<double>>{{51}, {1, 2}, {52}, {2, 3}}));
}

// A delivering thread waiting on a flagged hand-off is released by the real
// component's Stop (its Clear drops the buffer); the block component's Stop
// leaves it waiting until the main thread has processed the buffer.
TYPED_TEST(GenericChainTest, StopAndAWaitingFlaggedHandoff) {
  using Kind = TypeParam;
  constexpr bool Drops = std::is_same_v<Kind, TRealKind>;
  auto& C = *this->Comp;
  C.SetSynchronizeType(TST::stMainThreadFlagged);
  this->BuildFed();
  C.SetOnProcessData(this->Process.Event());
  std::atomic<bool> Done{false};
  std::thread Worker = this->Feed({1}, Done);
  // The worker has handed its buffer over once the main loop has work.
  const auto Deadline = std::chrono::steady_clock::now() + 20s;
  while (Application->PendingCount() == 0 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(Application->PendingCount(), 0u);
  C.Stop();
  if constexpr (Drops) {
    const auto Until = std::chrono::steady_clock::now() + 20s;
    while (!Done && std::chrono::steady_clock::now() < Until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(Done);
  }
  EXPECT_TRUE(PollUntil([&] { return Done.load(); }));
  Worker.join();
  Application->ProcessMessages();
  EXPECT_EQ(this->Process.Calls(), Drops ? 0 : 1);
  EXPECT_EQ(this->Sink->BufferCount(), Drops ? 0u : 1u);
}

// A chain as long as a stream may run through streams end to end on the
// stream thread's stack (in every build, the sanitizers' too); a longer one
// (a 10,000-component form) is refused at the start with the reason, sends
// nothing, and frees cleanly.
TEST(GenericChainDepthTest, TheLongestSupportedChainStreamsAndALongerOneIsRefused) {
  const auto Build = [](TComponent& Root, std::size_t Generics) {
    auto* Gen = new TVNSineGenerator(&Root);
    Gen->SetBufferCount(3);
    Gen->SetBufferSize(8);
    TKVPin* Prev = &Gen->OutputPin;
    for (std::size_t I = 0; I < Generics; ++I) {
      auto* Real = new TVNGenericReal(&Root);
      Prev->Connect(&Real->InputPin);
      Prev = &Real->OutputPin;
    }
    auto* Sink = new TVNCollectingSink(&Root);
    Prev->Connect(&Sink->InputPin);
    return std::pair{Gen, Sink};
  };
  {
    TOwned<TComponent> Root(new TComponent(nullptr));
    auto [Gen, Sink] = Build(*Root, TKVPin::MaxChainDepth - 1);  // and the sink
    Gen->Start();
    ASSERT_TRUE(Sink->WaitForStop(20s));
    EXPECT_EQ(Sink->BufferCount(), 3u);
    Gen->Stop();
  }
  TOwned<TComponent> Root(new TComponent(nullptr));
  auto [Gen, Sink] = Build(*Root, 10000);
  try {
    Gen->Start();
    ADD_FAILURE() << "a chain of 10,000 components started";
  } catch (const EKVPinError& E) {
    EXPECT_NE(std::string(E.what()).find("more than " + std::to_string(TKVPin::MaxChainDepth) + " components"),
              std::string::npos)
        << E.what();
  }
  EXPECT_FALSE(Gen->Active());
  EXPECT_EQ(Sink->BufferCount(), 0u);
  EXPECT_FALSE(Sink->WaitForStop(0ms));
}

}  // namespace
}  // namespace SignalTest
