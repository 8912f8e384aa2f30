// What leaves a component and when, across the three generic components:
// order across changes of SynchronizeType and of the handler, nothing sent
// after a stop has passed, no handler nested in another during a stop from a
// handler, buffers of the application's own classes in every mode, a flood
// into stMainThread that leaves the loop free for its other work, and a
// stream that ends by itself losing nothing with a loop that does one item
// per call.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ThreadingSupport.h"

namespace ThreadingTest {
namespace {

using TST = TVNSynchronizeType;

template <class Kind>
class StreamOrderTest : public ::testing::Test {
 protected:
  using IBuffer = typename Kind::IBuffer;
  using THandlerOf = THandler<typename Kind::TNotify>;

  static std::vector<int> Numbers(const TVNCollectingSink& Sink) {
    std::vector<int> R;
    for (const auto& B : Sink.Buffers()) R.push_back(Kind::Number(B.Get()));
    return R;
  }
  // Whether a buffer reached Sink after its first stop.
  static bool BufferAfterStop(const TVNCollectingSink& Sink) {
    bool Stopped = false;
    for (const auto& A : Sink.Arrivals()) {
      if (!A.Buffer && A.Operation == "TKVStopOperation") Stopped = true;
      if (A.Buffer && Stopped) return true;
    }
    return false;
  }
};
TYPED_TEST_SUITE(StreamOrderTest, TKinds, TKindNames);

// A step of an order scenario: feed the next numbered buffer, change the
// mode, remove or restore the handler, or let the main loop run.
enum class TStep { Feed, None, Main, Flagged, NoHandler, Handler, Pump };

// Buffers leave in the order they arrived, whatever changes in between: a
// switch to stNone (or the handler's removal) takes effect once what waited
// for the main thread has left.
TYPED_TEST(StreamOrderTest, BuffersKeepTheirOrderAcrossChangesOfModeAndHandler) {
  using Kind = TypeParam;
  const std::vector<std::pair<const char*, std::vector<TStep>>> Scenarios = {
      {"queued then stNone", {TStep::Main, TStep::Feed, TStep::Feed, TStep::None, TStep::Feed}},
      {"handler removed while queued",
       {TStep::Main, TStep::Feed, TStep::NoHandler, TStep::Feed, TStep::Feed}},
      {"back and forth",
       {TStep::Feed, TStep::Main, TStep::Feed, TStep::None, TStep::Feed, TStep::Flagged,
        TStep::Feed, TStep::Pump, TStep::Feed, TStep::None, TStep::Feed, TStep::Main, TStep::Feed,
        TStep::None, TStep::Pump, TStep::Feed}},
      {"stNone after a partly drained queue",
       {TStep::Main, TStep::Feed, TStep::Feed, TStep::Feed, TStep::Pump, TStep::None, TStep::Feed,
        TStep::Handler, TStep::Feed}},
  };
  for (const auto& [Name, Steps] : Scenarios) {
    SCOPED_TRACE(Name);
    const TLiveCounts Before;
    typename TestFixture::THandlerOf Handler;
    {
      auto Comp = NewObject<typename Kind::TComp>(nullptr);
      TVNCollectingSink Sink(nullptr);
      TVNKVSourcePin Feed(nullptr, nullptr, "Feed");
      Feed.Connect(&Comp->InputPin);
      Comp->OutputPin.Connect(&Sink.InputPin);
      Comp->SetOnProcessData(Handler.Event());
      int Next = 0;
      for (const TStep S : Steps) {
        switch (S) {
          case TStep::Feed: Feed.SubmitBuffer(Kind::Make(Next++)); break;
          case TStep::None: Comp->SetSynchronizeType(TST::stNone); break;
          case TStep::Main: Comp->SetSynchronizeType(TST::stMainThread); break;
          case TStep::Flagged: Comp->SetSynchronizeType(TST::stMainThreadFlagged); break;
          case TStep::NoHandler: Comp->SetOnProcessData({}); break;
          case TStep::Handler: Comp->SetOnProcessData(Handler.Event()); break;
          case TStep::Pump: Application->ProcessMessages(1); break;
        }
      }
      Settle();
      std::vector<int> Expected(Next);
      for (int I = 0; I < Next; ++I) Expected[I] = I;
      EXPECT_EQ(this->Numbers(Sink), Expected);
      EXPECT_FALSE(Comp->BufferQueue()->Busy());
      Sink.Clear();
    }
    EXPECT_EQ(TLiveCounts(), Before);
  }
}

// A stop that passes while the main thread is inside a handler (requested by
// another thread): the handler's output does not follow the stop. The block
// component keeps its queue across a stop by design, so it sends that output;
// the real and audio components, which drop what waits, do not.
TYPED_TEST(StreamOrderTest, NoOutputAfterAStopThatPassedDuringTheHandler) {
  using Kind = TypeParam;
  constexpr bool KeepsQueue = std::is_same_v<Kind, TBlockKind>;
  const TWatchdog Watchdog(std::string(Kind::Name) + " stop during a handler");
  std::unique_ptr<TChain<Kind>> Chain;
  std::atomic<int> Calls{0};
  std::thread Stopper;
  typename TestFixture::THandlerOf Handler(
      [&](TObject*, TRef<typename Kind::IBuffer>, TRef<typename Kind::IBuffer>&, bool&) {
        if (Calls.fetch_add(1) != 0) return;
        // Another thread stops the stream; the handler goes on only once the
        // stop has reached the sink.
        Stopper = std::thread([&] { Chain->Gen->Stop(); });
        ASSERT_TRUE(PollUntil([&] { return Chain->Sink->OperationCount("TKVStopOperation") > 0; }));
      });
  Chain = std::make_unique<TChain<Kind>>(Handler, TST::stMainThread);
  Chain->Gen->Start();
  ASSERT_TRUE(PollUntil([&] { return Calls.load() > 0 && !Chain->Gen->Active(); }));
  Stopper.join();
  Settle();
  EXPECT_TRUE(KeepsQueue || !this->BufferAfterStop(*Chain->Sink));
  Chain.reset();
  Settle();
}

// Stopping the stream from inside a handler, in both queued modes: the stop
// returns, no other handler call runs nested inside the first, and the
// components that drop what waits send nothing after the stop.
TYPED_TEST(StreamOrderTest, StopFromAHandlerReturnsAndNestsNoHandler) {
  using Kind = TypeParam;
  constexpr bool KeepsQueue = std::is_same_v<Kind, TBlockKind>;
  for (const TST Mode : {TST::stMainThread, TST::stMainThreadFlagged}) {
    for (int Way = 0; Way < 3; ++Way) {
      SCOPED_TRACE(std::string(Mode == TST::stMainThread ? "stMainThread" : "flagged") +
                   (Way == 0 ? ", generator Stop" : Way == 1 ? ", component SendStopCommand" : ", sink SendStopCommand"));
      const TLiveCounts Before;
      const TWatchdog Watchdog(std::string(Kind::Name) + " stop from a handler");
      std::unique_ptr<TChain<Kind>> Chain;
      std::atomic<int> Depth{0}, Nested{0}, Calls{0};
      typename TestFixture::THandlerOf Handler(
          [&](TObject*, TRef<typename Kind::IBuffer>, TRef<typename Kind::IBuffer>&, bool&) {
            if (Depth.fetch_add(1) != 0) Nested.fetch_add(1);
            if (Calls.fetch_add(1) == 2) {
              if (Way == 0) Chain->Gen->Stop();
              if (Way == 1) Chain->Comp->SendStopCommand();
              if (Way == 2) Chain->Sink->SendStopCommand();
            }
            Depth.fetch_sub(1);
          });
      Chain = std::make_unique<TChain<Kind>>(Handler, Mode);
      Chain->Gen->Start();
      ASSERT_TRUE(PollUntil([&] { return Calls.load() > 2 && !Chain->Gen->Active(); }));
      Settle();
      EXPECT_EQ(Nested.load(), 0);
      EXPECT_EQ(Chain->Sink->OperationCount("TKVStopOperation"), 1u);
      EXPECT_TRUE(KeepsQueue || !this->BufferAfterStop(*Chain->Sink));
      Chain.reset();
      Settle();
      EXPECT_EQ(TLiveCounts(), Before);
    }
  }
}

// Buffers of the application's own classes (implementing the interface, not
// deriving from the framework's class) work in every mode, also when a
// handler hands one on to a second component.
template <class Kind>
class TAppBuffer;
template <class Intf, class Elem>
class TAppSpan : public TInterfaceImpl<Intf> {
 public:
  void CopyFrom(IVNDataBuffer* Source) override {
    const auto* First = static_cast<const Elem*>(Source->RawData());
    FData.assign(First, First + Source->ByteSize() / sizeof(Elem));
  }
  std::size_t ByteSize() const noexcept override { return FData.size() * sizeof(Elem); }
  const void* RawData() const noexcept override { return FData.data(); }
  Elem* Data() noexcept override { return FData.data(); }
  const Elem* Data() const noexcept override { return FData.data(); }
  std::size_t Size() const noexcept override { return FData.size(); }

 protected:
  std::vector<Elem> FData;
};
template <>
class TAppBuffer<TRealKind> : public TAppSpan<IVNRealBuffer, double> {
 public:
  TVNDataKind DataKind() const noexcept override { return TVNDataKind::dkReal; }
  void SetSize(std::size_t N) override { FData.resize(N); }
};
template <>
class TAppBuffer<TBlockKind> : public TAppSpan<IVNBlockBuffer, Byte> {
 public:
  TVNDataKind DataKind() const noexcept override { return TVNDataKind::dkBlock; }
  void SetSize(std::size_t N) override { FData.resize(N); }
};
template <>
class TAppBuffer<TAudioKind> : public TAppSpan<IMVAudioBuffer, Byte> {
 public:
  TVNDataKind DataKind() const noexcept override { return TVNDataKind::dkAudio; }
  void SetSize(std::size_t N) override { FData.resize(N); }
  const TWaveFormatEx& Format() const noexcept override { return FFormat; }
  void SetFormat(const TWaveFormatEx& F) noexcept override { FFormat = F; }
  std::size_t FrameCount() const noexcept override {
    return FFormat.nBlockAlign == 0 ? 0 : FData.size() / FFormat.nBlockAlign;
  }
  void SetFrameCount(std::size_t N) override { FData.resize(N * FFormat.nBlockAlign); }
  void CopyFrom(IVNDataBuffer* Source) override {
    TAppSpan::CopyFrom(Source);
    FFormat = dynamic_cast<IMVAudioBuffer*>(Source)->Format();
  }

 private:
  TWaveFormatEx FFormat = TAudioKind::Format();
};

TYPED_TEST(StreamOrderTest, ApplicationBufferClassesWorkInEveryMode) {
  using Kind = TypeParam;
  using IBuffer = typename Kind::IBuffer;
  for (const TST Mode : {TST::stNone, TST::stMainThread, TST::stMainThreadFlagged}) {
    SCOPED_TRACE(static_cast<int>(Mode));
    const TLiveCounts Before;
    std::atomic<int> AppInputs{0};
    // The first component answers with a buffer of the application's class;
    // the second sees it arrive, in the same mode.
    typename TestFixture::THandlerOf First([](TObject*, TRef<IBuffer> In, TRef<IBuffer>& Out, bool&) {
      TRef<IBuffer> Mine(new TAppBuffer<Kind>);
      Mine->CopyFrom(In.Get());
      Out = Mine;
    });
    typename TestFixture::THandlerOf Second([&](TObject*, TRef<IBuffer> In, TRef<IBuffer>&, bool&) {
      if (dynamic_cast<TAppBuffer<Kind>*>(In.Get()) != nullptr) AppInputs.fetch_add(1);
    });
    {
      auto A = NewObject<typename Kind::TComp>(nullptr);
      auto B = NewObject<typename Kind::TComp>(nullptr);
      TVNCollectingSink Sink(nullptr);
      TVNKVSourcePin Feed(nullptr, nullptr, "Feed");
      for (auto* C : {A.get(), B.get()}) C->SetSynchronizeType(Mode);
      A->SetOnProcessData(First.Event());
      B->SetOnProcessData(Second.Event());
      Feed.Connect(&A->InputPin);
      A->OutputPin.Connect(&B->InputPin);
      B->OutputPin.Connect(&Sink.InputPin);
      // The application's buffers also enter the chain directly, from a stream thread.
      std::thread Producer([&] {
        for (int I = 0; I < 4; ++I) {
          TRef<IBuffer> Mine(new TAppBuffer<Kind>);
          Mine->CopyFrom(Kind::Make(I).Get());
          Feed.SubmitBuffer(Mine);
        }
      });
      ASSERT_TRUE(PollUntil([&] { return Sink.BufferCount() == 4; }));
      Producer.join();
      EXPECT_EQ(this->Numbers(Sink), (std::vector<int>{0, 1, 2, 3}));
      EXPECT_EQ(AppInputs.load(), 4);
      Sink.Clear();
    }
    Settle();
    EXPECT_EQ(TLiveCounts(), Before);
  }
}

// A stream that ends by itself loses nothing, even through two queued
// components and a loop that handles one item per call; a requested stop
// drops what waits (except in the block component, which keeps its queue),
// and the queues count it.
TYPED_TEST(StreamOrderTest, NaturalEndLosesNothingWithAOneItemLoop) {
  using Kind = TypeParam;
  const int Count = GScale >= 3 ? 2000 : 500;
  const TWatchdog Watchdog(std::string(Kind::Name) + " natural end");
  typename TestFixture::THandlerOf Handler;
  TChain<Kind> Chain(Handler, TST::stMainThread, Count);
  // A second queued component between the first and the sink.
  auto* Second = new typename Kind::TComp(Chain.Form.get());
  Second->SetSynchronizeType(TST::stMainThread);
  Second->SetOnProcessData(Handler.Event());
  Chain.Comp->OutputPin.Connect(&Second->InputPin);
  Second->OutputPin.Connect(&Chain.Sink->InputPin);
  Chain.Gen->Start();
  pollfd P{Application->WakeFd(), POLLIN, 0};
  while (Chain.Sink->OperationCount("TKVStopOperation") == 0) {
    ::poll(&P, 1, 5);
    Application->ProcessMessages(1);
  }
  std::vector<int> Expected(Count);
  for (int I = 0; I < Count; ++I) Expected[I] = I;
  EXPECT_EQ(this->Numbers(*Chain.Sink), Expected);
  EXPECT_EQ(Chain.Comp->BufferQueue()->DroppedCount() + Second->BufferQueue()->DroppedCount(), 0u);

  // The same chain, endless, stopped on request while buffers wait.
  Chain.Sink->Clear();
  auto* Endless = new TNumberedSource<Kind>(Chain.Form.get());
  Endless->OutputPin.Connect(&Chain.Comp->InputPin);
  Endless->Start();
  ASSERT_TRUE(Chain.WaitForQueued());
  // From another thread, so the main loop does not drain the queue meanwhile.
  std::thread([&] { Endless->Stop(); }).join();
  Settle();
  // The block component leaves its queue alone at a stop: it drops nothing.
  const std::uint64_t Dropped =
      Chain.Comp->BufferQueue()->DroppedCount() + Second->BufferQueue()->DroppedCount();
  constexpr bool KeepsQueue = std::is_same_v<Kind, TBlockKind>;
  EXPECT_TRUE(KeepsQueue ? Dropped == 0 : Dropped > 0) << Dropped;
}

// A producer far faster than the main thread, into stMainThread: the loop
// (here a poll loop with a timer, as a host would write) still runs its timer
// and a shutdown request from another thread, because each ProcessMessages
// call handles only what waited when it began.
TYPED_TEST(StreamOrderTest, FloodIntoTheMainThreadLeavesTheLoopItsOtherWork) {
  using Kind = TypeParam;
  const TWatchdog Watchdog(std::string(Kind::Name) + " flood");
  std::atomic<int> Handled{0};
  typename TestFixture::THandlerOf Handler(
      [&](TObject*, TRef<typename Kind::IBuffer>, TRef<typename Kind::IBuffer>&, bool& Send) {
        Handled.fetch_add(1);
        Send = false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));  // a slow main thread
      });
  TChain<Kind> Chain(Handler, TST::stMainThread);
  const int Timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  ASSERT_GE(Timer, 0);
  const itimerspec Every10ms{{0, 10'000'000}, {0, 10'000'000}};
  ::timerfd_settime(Timer, 0, &Every10ms, nullptr);
  std::atomic<bool> Shutdown{false};
  Chain.Gen->Start();
  std::thread Requester([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Application->Post([&] { Shutdown = true; });
  });
  int Ticks = 0;
  pollfd P[2] = {{Application->WakeFd(), POLLIN, 0}, {Timer, POLLIN, 0}};
  while (!Shutdown) {
    ::poll(P, 2, 100);
    if (P[1].revents & POLLIN) {
      std::uint64_t Expirations = 0;
      if (::read(Timer, &Expirations, sizeof Expirations) == sizeof Expirations) ++Ticks;
    }
    if (P[0].revents & POLLIN) Application->ProcessMessages();
  }
  Requester.join();
  ::close(Timer);
  // The application's own Run loop ends on a Terminate from another thread
  // while the flood goes on.
  std::thread Terminator([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Application->Terminate();
  });
  Application->Run();
  Terminator.join();
  Application->ResetTerminated();
  Chain.Gen->Stop();
  EXPECT_GE(Ticks, 5) << "the loop's timer starved";
  EXPECT_GT(Handled.load(), 0);
  Chain.Form.reset();
  Settle();
}

}  // namespace
}  // namespace ThreadingTest
