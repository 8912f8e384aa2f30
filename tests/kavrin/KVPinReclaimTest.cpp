// What the pins' reclaim waits for, with a delivery held inside the window:
// a Close, and a connection list replaced while a delivery reads it, must
// wait for that delivery (the list stays alive, Close does not return) and
// run the process-wide barrier that makes other threads' records visible;
// and the topology changes on two threads at once (ThreadSanitizer watches
// the locks they take). The barrier count is the library's test-only one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/KVPin.h"
#include "kavrin/internal/AsymmetricBarrier.h"
#include "kavrin/internal/Testing.h"

namespace {

using namespace std::chrono_literals;
using Kavrin::Detail::TEST_Asymmetric;
using Kavrin::Detail::TEST_HeavyBarriers;
using Kavrin::Detail::TEST_LiveConnectionLists;

bool Within(std::chrono::milliseconds Limit, const std::function<bool()>& Pred) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Pred()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class TSource : public TKVPin {
 public:
  TSource(TComponent* Owner, IKVPinHandler* Handler) : TKVPin(Owner, Handler, TKVPinKind::pkSource, "Out") {}
  using TKVPin::DeliverData;
};

class TPayload : public TInterfaceImpl<IInterface> {};

// Holds the first delivery into Held inside its handler until told to let
// go; counts what arrives at each pin.
class TGate final : public IKVPinHandler {
 public:
  void PinNotify(TKVPin*, const TRef<IKVNotifyOperation>&) override {}
  void PinData(TKVPin* Pin, IInterface*) override {
    if (Pin == Held.load() && !Inside.exchange(true)) {
      while (!LetGo.load()) std::this_thread::yield();
      Left.store(true);
    }
    (Pin == Held.load() ? AtHeld : AtOthers).fetch_add(1);
  }
  std::atomic<TKVPin*> Held{nullptr};
  std::atomic<bool> Inside{false}, LetGo{false}, Left{false};
  std::atomic<int> AtHeld{0}, AtOthers{0};
};

// A delivery from Out on a thread of its own, held inside Sink's handler.
// The parameter: whether the thread has delivered before. A thread's first
// delivery takes the counted way (it registers the thread's records on the
// way in); later ones take the usual way, through those records.
class KVPinReclaim : public ::testing::TestWithParam<bool> {
 protected:
  void StartHeldDelivery(TKVPin* Sink) {
    Gate.Held.store(Sink);
    FDeliverer = std::thread([this] {
      auto Data = MakeRef<TPayload>();
      if (GetParam()) {
        TSource Warm(&Up, &Gate);  // connected to nothing
        Warm.DeliverData(Data.Get());
      }
      Out.DeliverData(Data.Get());
    });
    ASSERT_TRUE(Within(5s, [&] { return Gate.Inside.load(); }));
  }
  void TearDown() override {
    Gate.LetGo.store(true);
    if (FDeliverer.joinable()) FDeliverer.join();
  }
  // The heavy barriers Step made: at least one on the asymmetric path.
  void ExpectBarrierIn(const char* What, const std::function<void()>& Step) {
    const std::uint64_t Before = TEST_HeavyBarriers();
    Step();
    if (TEST_Asymmetric())
      EXPECT_GT(TEST_HeavyBarriers(), Before)
          << What << " ran no heavy barrier: a delivery on another thread may not be seen";
    else
      EXPECT_EQ(TEST_HeavyBarriers(), Before) << What << " (symmetric path)";
  }

  TComponent Up{nullptr}, Down{nullptr};
  TGate Gate;
  TSource Out{&Up, &Gate};
  std::thread FDeliverer;
};

// The delivery came through a connection that is gone by the time Close
// runs (so that the barrier counted is Close's own, not the source's for
// its replaced list): Close still waits for it.
TEST_P(KVPinReclaim, CloseWaitsForTheDeliveryInsideAndRunsTheBarrier) {
  TKVPin In(&Down, &Gate, TKVPinKind::pkSink, "In");
  Out.Connect(&In);
  StartHeldDelivery(&In);
  Out.Disconnect(&In);
  std::atomic<bool> Returned{false};
  std::thread Closer;
  ExpectBarrierIn("Close", [&] {
    Closer = std::thread([&] {
      In.Close();
      Returned.store(true);
    });
    ASSERT_TRUE(Within(5s, [&] { return In.Closed(); }));
    std::this_thread::sleep_for(50ms);
  });
  EXPECT_FALSE(Returned.load()) << "Close returned while a delivery was still inside the pin";
  Gate.LetGo.store(true);
  Closer.join();
  EXPECT_TRUE(Gate.Left.load());
  EXPECT_EQ(Gate.AtHeld.load(), 1);
}

// The source's list [In, Other] is replaced by [In] while a delivery reads
// it: the old list stays alive (the delivery goes on to Other through it)
// until the delivery leaves, and is freed then.
TEST_P(KVPinReclaim, AReplacedListLivesUntilTheDeliveryReadingItLeaves) {
  TKVPin In(&Down, &Gate, TKVPinKind::pkSink, "In");
  TKVPin Other(&Down, &Gate, TKVPinKind::pkSink, "Other");
  Out.Connect(&In);
  Out.Connect(&Other);
  StartHeldDelivery(&In);
  const std::int64_t Before = TEST_LiveConnectionLists();
  // Other's own list goes at once (no delivery reads a sink's list); the
  // source's old list is kept and a new one made.
  ExpectBarrierIn("Replacing a source's list", [&] { Out.Disconnect(&Other); });
  EXPECT_EQ(TEST_LiveConnectionLists(), Before)
      << "a connection list replaced under a running delivery was freed before it left";
  Gate.LetGo.store(true);
  FDeliverer.join();
  EXPECT_EQ(Gate.AtOthers.load(), 1) << "the delivery did not go on over the list it started with";
  EXPECT_EQ(TEST_LiveConnectionLists(), Before - 1) << "the replaced list was never freed";
  EXPECT_EQ(Out.Connections(), std::vector<TKVPin*>{&In});
}

// A pin closed while a delivery is on its way to it (held at the peer before
// it in the list) gets nothing: its Close returns at once, since no one is
// inside it yet, and the delivery, going on over the list it started with,
// finds it closed and passes it by.
TEST_P(KVPinReclaim, APinClosedBeforeTheDeliveryReachesItGetsNothing) {
  TKVPin In(&Down, &Gate, TKVPinKind::pkSink, "In");
  TKVPin Late(&Down, &Gate, TKVPinKind::pkSink, "Late");
  Out.Connect(&In);
  Out.Connect(&Late);
  StartHeldDelivery(&In);
  Late.Close();
  Gate.LetGo.store(true);
  FDeliverer.join();
  EXPECT_EQ(Gate.AtHeld.load(), 1);
  EXPECT_EQ(Gate.AtOthers.load(), 0) << "a delivery went into a pin that was closed before it got there";
}

INSTANTIATE_TEST_SUITE_P(Threads, KVPinReclaim, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& I) {
  return std::string(I.param ? "DeliveredBefore" : "FirstDelivery");
});

// What a handler raises goes on to the caller, and the delivery leaves no
// record behind, on the counted way (the thread's first delivery) and the
// usual one: the list it read is freed as soon as it is replaced, and the
// sink it was in closes from another thread at once.
TEST(KVPinThrow, AHandlerThatThrowsLeavesNoRecordOfTheDelivery) {
  class TThrower final : public IKVPinHandler {
   public:
    void PinNotify(TKVPin*, const TRef<IKVNotifyOperation>&) override {}
    void PinData(TKVPin*, IInterface*) override { throw std::runtime_error("from the handler"); }
  } Thrower;
  TComponent Up(nullptr), Down(nullptr);
  TSource Out(&Up, &Thrower);
  TKVPin In(&Down, &Thrower, TKVPinKind::pkSink, "In");
  TKVPin Other(&Down, &Thrower, TKVPinKind::pkSink, "Other");
  Out.Connect(&In);
  Out.Connect(&Other);
  auto Data = MakeRef<TPayload>();
  for (int I = 0; I < 2; ++I) EXPECT_THROW(Out.DeliverData(Data.Get()), std::runtime_error);
  // Other's list goes, Out's is replaced: the old one is freed at once.
  const std::int64_t Before = TEST_LiveConnectionLists();
  Out.Disconnect(&Other);
  EXPECT_EQ(TEST_LiveConnectionLists(), Before - 1)
      << "a delivery that a handler's exception ended still counts as running from its pin";
  std::atomic<bool> Closed{false};
  std::thread Closer([&] {
    In.Close();
    Closed.store(true);
  });
  EXPECT_TRUE(Within(3s, [&] { return Closed.load(); }))
      << "a delivery that a handler's exception ended still counts as inside the sink";
  Closer.join();
}

// Pins made, wired, rewired and destroyed on two threads at once, on
// components of their own and into one shared source: the topology and the
// connection lists are changed under their locks, which ThreadSanitizer
// checks; afterwards both sides of every connection agree.
TEST(KVPinConcurrent, TopologyChangesOnTwoThreadsAtOnce) {
  TComponent Hub(nullptr);
  TGate Gate;
  TSource Shared(&Hub, &Gate);
  constexpr int kRounds = 200;
  std::atomic<bool> Start{false};
  std::vector<std::thread> Threads;
  std::vector<std::unique_ptr<TKVPin>> Kept(2);
  for (int T = 0; T < 2; ++T) {
    Threads.emplace_back([&, T] {
      while (!Start.load()) std::this_thread::yield();
      TComponent A(nullptr), B(nullptr);
      for (int I = 0; I < kRounds; ++I) {
        TSource Out(&A, &Gate);
        auto In = std::make_unique<TKVPin>(&B, &Gate, TKVPinKind::pkSink, "In");
        Out.Connect(In.get());
        Shared.Connect(In.get());  // moves In to the shared source
        EXPECT_EQ(In->SourcePin(), &Shared);
        EXPECT_FALSE(Out.IsConnected());
        if (I % 2 == 0) Shared.Disconnect(In.get());
        if (I == kRounds - 1) Kept[static_cast<std::size_t>(T)] = std::move(In);
      }
    });
  }
  Start.store(true);
  for (auto& T : Threads) T.join();
  std::vector<TKVPin*> Expected{Kept[0].get(), Kept[1].get()};
  auto Got = Shared.Connections();
  std::sort(Got.begin(), Got.end());
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Got, Expected);
  for (const auto& P : Kept) EXPECT_EQ(P->SourcePin(), &Shared);
}

}  // namespace
