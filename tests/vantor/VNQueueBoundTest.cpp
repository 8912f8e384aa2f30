// The main-thread queue's optional bound: a producer flooding a queue whose
// main thread drains slowly, under each policy, with real threads; what lets
// a producer waiting for room go; and the main thread, which never waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VantorTestSupport.h"
#include "vantor/VNBufferQueue.h"
#include "vantor/internal/VNFilterGate.h"

namespace VantorTest {
namespace {

// Records the first sample of each buffer the callback gets, slowly.
struct TSlowSink {
  std::mutex Lock;
  std::vector<double> Seen;
  std::chrono::microseconds Work{0};

  static void Callback(void* Context, TObject*, TRef<IVNDataBuffer> Buffer) {
    auto* Self = static_cast<TSlowSink*>(Context);
    {
      std::lock_guard L(Self->Lock);
      Self->Seen.push_back(static_cast<IVNRealBuffer*>(Buffer.Get())->Data()[0]);
    }
    if (Self->Work.count() > 0) std::this_thread::sleep_for(Self->Work);
  }
  TVNBufferQueueCallback Event() { return TVNBufferQueueCallback::Bind(&Callback, this); }
  std::size_t Count() {
    std::lock_guard L(Lock);
    return Seen.size();
  }
};

// Four samples: 32 bytes of payload each.
TRef<IVNRealBuffer> Numbered(int I) {
  return RealBuffer({static_cast<double>(I), 0, 0, 0});
}
constexpr std::size_t kBufferBytes = 4 * sizeof(double);

struct TFloodCase {
  const char* Name;
  TVNQueueBound Bound;
};
const TFloodCase FloodCases[] = {
    {"WaitByCount", {8, 0, TVNQueuePolicy::qpWait}},
    {"DropOldestByCount", {8, 0, TVNQueuePolicy::qpDropOldest}},
    {"DropNewestByCount", {8, 0, TVNQueuePolicy::qpDropNewest}},
    {"WaitByBytes", {0, 8 * kBufferBytes, TVNQueuePolicy::qpWait}},
    {"DropOldestByBytes", {0, 8 * kBufferBytes, TVNQueuePolicy::qpDropOldest}},
    {"DropNewestByBytes", {100, 8 * kBufferBytes, TVNQueuePolicy::qpDropNewest}},
};

class QueueFloodTest : public TLiveCountTest, public ::testing::WithParamInterface<TFloodCase> {};

// One producer sends as fast as it can while the main thread spends 200 µs
// on each buffer: the queue never holds more than the bound, every buffer
// sent is either delivered or counted by its policy, what is delivered keeps
// the sending order, and each policy keeps the end it promises.
TEST_P(QueueFloodTest, HoldsTheBoundAndAccountsForEveryBuffer) {
  constexpr int Sent = 400;
  const TVNQueueBound Bound = GetParam().Bound;
  TSlowSink Sink;
  Sink.Work = std::chrono::microseconds(200);
  TVNMainThreadBufferQueue Queue(Sink.Event());
  Queue.SetBound(Bound);
  ASSERT_EQ(Queue.Bound(), Bound);
  std::atomic<bool> Done{false};
  std::thread Producer([&] {
    for (int I = 0; I < Sent; ++I) Queue.AddBuffer(Numbered(I), false);
    Done = true;
  });
  const auto Accounted = [&] {
    const TVNQueueStats S = Queue.Stats();
    return Done && Sink.Count() + S.DroppedOldest + S.DroppedNewest == Sent;
  };
  const bool AllAccounted = PumpUntil(Accounted);
  if (!AllAccounted) Queue.Clear();  // let a stuck producer go before failing
  Producer.join();
  ASSERT_TRUE(AllAccounted);

  const TVNQueueStats S = Queue.Stats();
  EXPECT_EQ(S.Cleared, 0u);
  EXPECT_EQ(Queue.DroppedCount(), S.DroppedOldest + S.DroppedNewest);
  if (Bound.MaxCount != 0) {
    EXPECT_LE(S.HighWater, Bound.MaxCount);
  }
  if (Bound.MaxBytes != 0) {
    EXPECT_LE(S.HighWaterBytes, Bound.MaxBytes);
  }
  EXPECT_GT(S.HighWater, 1u);
  EXPECT_TRUE(std::is_sorted(Sink.Seen.begin(), Sink.Seen.end()));
  EXPECT_EQ(std::adjacent_find(Sink.Seen.begin(), Sink.Seen.end()), Sink.Seen.end());
  switch (Bound.Policy) {
    case TVNQueuePolicy::qpWait:
      EXPECT_EQ(Queue.DroppedCount(), 0u);
      EXPECT_EQ(Sink.Seen.size(), std::size_t{Sent});
      EXPECT_GT(S.Waits, 0u);
      break;
    case TVNQueuePolicy::qpDropOldest:
      EXPECT_GT(S.DroppedOldest, 0u);
      EXPECT_EQ(S.DroppedNewest, 0u);
      EXPECT_EQ(Sink.Seen.back(), Sent - 1) << "the newest buffer was not kept";
      break;
    case TVNQueuePolicy::qpDropNewest:
      EXPECT_GT(S.DroppedNewest, 0u);
      EXPECT_EQ(S.DroppedOldest, 0u);
      EXPECT_EQ(Sink.Seen.front(), 0) << "the oldest buffer was not kept";
      break;
  }
  if (Bound.Policy != TVNQueuePolicy::qpWait) {
    EXPECT_EQ(S.Waits, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, QueueFloodTest, ::testing::ValuesIn(FloodCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// What lets a producer waiting for room go, while the main thread does not
// drain at all: a stop (ReleaseWaiters), Clear, the queue's destruction, a
// looser bound, and the gate of the filter it delivered into closing (the
// producer waits in its hand-off scope, after it left the filter).
struct TReleaseCase {
  const char* Name;
  void (*Release)(std::unique_ptr<TVNMainThreadBufferQueue>& Queue, Vantor::TVNFilterGate& Gate);
  bool InScope;
  std::size_t LeftQueued;  // of the two buffers the producer sent
};
const TReleaseCase ReleaseCases[] = {
    {"Stop", [](auto& Q, auto&) { Q->ReleaseWaiters(); }, false, 2},
    {"Clear", [](auto& Q, auto&) { Q->Clear(); }, false, 0},
    {"Destruction", [](auto& Q, auto&) { Q.reset(); }, false, 0},
    {"LooserBound", [](auto& Q, auto&) { Q->SetBound({}); }, false, 2},
    {"StopInScope", [](auto& Q, auto&) { Q->ReleaseWaiters(); }, true, 2},
    {"GateCloses", [](auto&, auto& Gate) { Gate.Close(); }, true, 2},
};

class QueueReleaseTest : public TLiveCountTest,
                         public ::testing::WithParamInterface<TReleaseCase> {};

TEST_P(QueueReleaseTest, LetsAWaitingProducerGo) {
  const TReleaseCase& Case = GetParam();
  TSlowSink Sink;
  Vantor::TVNFilterGate Gate;
  auto Queue = std::make_unique<TVNMainThreadBufferQueue>(Sink.Event());
  Queue->SetBound({2, 0, TVNQueuePolicy::qpWait});
  TLatch Returned;
  std::thread Producer([&, InScope = Case.InScope] {
    Vantor::Detail::TVNHandoffScope Scope(InScope ? &Gate : nullptr);
    Queue->AddBuffer(Numbered(0), false);  // room left: no wait
    Queue->AddBuffer(Numbered(1), false);  // the queue is full now
    Scope.Wait();
    Returned.Open();
  });
  ASSERT_TRUE(SpinUntil([&] { return Queue->Stats().Waits == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // most often asleep by now
  EXPECT_FALSE(Returned.IsOpen()) << "the producer did not wait for room";
  Case.Release(Queue, Gate);
  const bool Went = Returned.Wait(std::chrono::seconds(3));
  if (!Went && Queue) Queue->Clear();  // let it go before failing
  Producer.join();
  EXPECT_TRUE(Went);
  if (Queue) {
    EXPECT_EQ(Queue->Count(), Case.LeftQueued);
    Queue->Clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, QueueReleaseTest, ::testing::ValuesIn(ReleaseCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The main thread serves the queue: under a wait bound it queues past the
// bound rather than wait for itself, and the high-water mark shows it.
TEST(QueueBoundTest, TheMainThreadNeverWaitsForRoom) {
  TSlowSink Sink;
  TVNMainThreadBufferQueue Queue(Sink.Event());
  Queue.SetBound({1, 0, TVNQueuePolicy::qpWait});
  for (int I = 0; I < 3; ++I) Queue.AddBuffer(Numbered(I), false);
  EXPECT_EQ(Queue.Count(), 3u);
  EXPECT_EQ(Queue.Stats().HighWater, 3u);
  EXPECT_EQ(Queue.Stats().Waits, 0u);
  Application->ProcessMessages();
  EXPECT_EQ(Sink.Seen, (std::vector<double>{0, 1, 2}));
}

// A drop policy decides on the main thread too; an unbounded queue (the
// default) drops nothing, and a buffer larger than the byte bound still
// passes an empty queue.
TEST(QueueBoundTest, DropPoliciesOnTheMainThread) {
  TSlowSink Sink;
  TVNMainThreadBufferQueue Queue(Sink.Event());
  EXPECT_FALSE(Queue.Bound().Bounded());
  for (int I = 0; I < 5; ++I) Queue.AddBuffer(Numbered(I), false);
  EXPECT_EQ(Queue.DroppedCount(), 0u);
  EXPECT_EQ(Queue.Stats().HighWater, 5u);
  Queue.Clear();
  EXPECT_EQ(Queue.Stats().Cleared, 5u);

  Queue.SetBound({2, 0, TVNQueuePolicy::qpDropOldest});
  for (int I = 10; I < 15; ++I) Queue.AddBuffer(Numbered(I), false);
  Application->ProcessMessages();
  EXPECT_EQ(Sink.Seen, (std::vector<double>{13, 14}));
  EXPECT_EQ(Queue.Stats().DroppedOldest, 3u);

  Sink.Seen.clear();
  Queue.SetBound({0, kBufferBytes / 2, TVNQueuePolicy::qpDropNewest});
  for (int I = 20; I < 23; ++I) Queue.AddBuffer(Numbered(I), false);
  Application->ProcessMessages();
  EXPECT_EQ(Sink.Seen, (std::vector<double>{20}));
  EXPECT_EQ(Queue.Stats().DroppedNewest, 2u);
  EXPECT_EQ(Queue.DroppedCount(), 5u + 3u + 2u);
}

// A bound set by a callback while its drain runs counts only what still
// waits: the buffers the drain took before are not held against the bound.
struct TBoundInCallback {
  TSlowSink Sink;
  TVNMainThreadBufferQueue* Queue = nullptr;
  bool First = true;
  static void Callback(void* C, TObject* Sender, TRef<IVNDataBuffer> Buffer) {
    auto* Self = static_cast<TBoundInCallback*>(C);
    TSlowSink::Callback(&Self->Sink, Sender, Buffer);
    if (!std::exchange(Self->First, false)) return;
    Self->Queue->SetBound({2, 0, TVNQueuePolicy::qpDropOldest});
    for (int I = 100; I < 103; ++I) Self->Queue->AddBuffer(Numbered(I), false);
  }
};

TEST(QueueBoundTest, ABoundSetDuringADrainCountsOnlyWhatWaits) {
  TBoundInCallback Probe;
  TVNMainThreadBufferQueue Queue(TVNBufferQueueCallback::Bind(&TBoundInCallback::Callback, &Probe));
  Probe.Queue = &Queue;
  for (int I = 0; I < 5; ++I) Queue.AddBuffer(Numbered(I), false);
  Application->ProcessMessages();
  Application->ProcessMessages();
  // 1-4 waited behind the first and 100 behind them: the oldest went first.
  EXPECT_EQ(Probe.Sink.Seen, (std::vector<double>{0, 101, 102}));
  EXPECT_EQ(Queue.Stats().DroppedOldest, 5u);
}

// Producers flood the queue while another thread switches it between
// unbounded and a bound it never reaches, as the main thread drains: the
// unbounded path counts buffers in without locked instructions, the bounded
// drain counts them out under its own lock, and no count may be lost
// between the two. Once all is drained the count is zero again: a bound of
// one lets the next buffer in (a count left over would drop it).
class QueueCountTest : public TLiveCountTest {};

TEST_F(QueueCountTest, CountsStayExactWhileTheBoundComesAndGoes) {
  constexpr int kProducers = 3;
  constexpr int kEach = 3000;
  TSlowSink Sink;
  TVNMainThreadBufferQueue Queue(Sink.Event());
  std::atomic<int> Finished{0};
  std::vector<std::thread> Producers;
  for (int P = 0; P < kProducers; ++P)
    Producers.emplace_back([&, P] {
      for (int I = 0; I < kEach; ++I) Queue.AddBuffer(Numbered(P * kEach + I), false);
      ++Finished;
    });
  std::thread Switcher([&] {
    const TVNQueueBound Far{1u << 20, 1u << 30, TVNQueuePolicy::qpDropNewest};
    for (bool On = true; Finished.load() < kProducers; On = !On)
      Queue.SetBound(On ? Far : TVNQueueBound{});
  });
  const bool AllSeen = PumpUntil([&] {
    return Finished.load() == kProducers && Sink.Count() == std::size_t{kProducers * kEach};
  });
  for (auto& T : Producers) T.join();
  Switcher.join();
  ASSERT_TRUE(AllSeen) << Sink.Count() << " of " << kProducers * kEach << " delivered";
  EXPECT_EQ(Queue.DroppedCount(), 0u);

  Queue.SetBound({1, 0, TVNQueuePolicy::qpDropNewest});
  Queue.AddBuffer(Numbered(-1), false);
  EXPECT_EQ(Queue.Stats().DroppedNewest, 0u) << "a count of buffers long gone was left behind";
  EXPECT_EQ(Queue.Count(), 1u);
  Application->ProcessMessages();
  EXPECT_EQ(Sink.Seen.back(), -1);
}

TEST(QueueBoundTest, PolicyNamesRoundTrip) {
  for (const TVNQueuePolicy P :
       {TVNQueuePolicy::qpWait, TVNQueuePolicy::qpDropOldest, TVNQueuePolicy::qpDropNewest}) {
    TVNQueuePolicy Back = TVNQueuePolicy::qpWait;
    ASSERT_TRUE(VNQueuePolicyFromName(VNQueuePolicyName(P), Back));
    EXPECT_EQ(Back, P);
  }
  TVNQueuePolicy Untouched = TVNQueuePolicy::qpDropNewest;
  EXPECT_FALSE(VNQueuePolicyFromName("qpwait", Untouched));
  EXPECT_EQ(Untouched, TVNQueuePolicy::qpDropNewest);
}

}  // namespace
}  // namespace VantorTest
