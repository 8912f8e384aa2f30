#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "HangGuard.h"
#include "VantorTestSupport.h"
#include "vantor/VNBufferQueue.h"
#include "vantor/internal/VNFilterGate.h"

namespace VantorTest {
namespace {

// Records what the callback got, in the main thread; a test may add behaviour.
struct TQueueProbe {
  std::mutex Lock;
  std::vector<double> Seen;  // first sample of each buffer
  std::vector<std::thread::id> Threads;
  std::function<void(const TRef<IVNDataBuffer>&)> Extra;

  static void Callback(void* Context, TObject*, TRef<IVNDataBuffer> Buffer) {
    auto* Self = static_cast<TQueueProbe*>(Context);
    {
      std::lock_guard L(Self->Lock);
      Self->Seen.push_back(static_cast<IVNRealBuffer*>(Buffer.Get())->Data()[0]);
      Self->Threads.push_back(std::this_thread::get_id());
    }
    if (Self->Extra) Self->Extra(Buffer);
  }
  TVNBufferQueueCallback Event() { return TVNBufferQueueCallback::Bind(&Callback, this); }
  std::size_t Count() {
    std::lock_guard L(Lock);
    return Seen.size();
  }
};

class BufferQueueTest : public TLiveCountTest {
 protected:
  TQueueProbe Probe;
};

// Each producer's buffers arrive in its order, all of them, in the main thread,
// for both the plain and the flagged hand-off.
TEST_F(BufferQueueTest, KeepsOrderAcrossManyBuffersFromSeveralThreads) {
  constexpr int Producers = 4, PerProducer = 300;
  TVNMainThreadBufferQueue Queue(Probe.Event());
  std::vector<std::thread> Threads;
  for (int P = 0; P < Producers; ++P)
    Threads.emplace_back([&, P] {
      for (int I = 0; I < PerProducer; ++I)
        Queue.AddBuffer(RealBuffer({P * 10000.0 + I}), /*WaitForMainThread=*/P % 2 == 1);
    });
  ASSERT_TRUE(PumpUntil([&] { return Probe.Count() == Producers * PerProducer; }));
  for (auto& T : Threads) T.join();
  std::vector<int> Next(Producers, 0);
  for (double V : Probe.Seen) {
    const int P = static_cast<int>(V) / 10000, I = static_cast<int>(V) % 10000;
    EXPECT_EQ(I, Next[P]) << "producer " << P;
    Next[P] = I + 1;
  }
  for (auto Id : Probe.Threads) EXPECT_EQ(Id, Application->MainThreadId());
}

TEST_F(BufferQueueTest, FlaggedAddBufferWaitsForTheMainThreadButNotOnIt) {
  TVNMainThreadBufferQueue Queue(Probe.Event());
  std::atomic<bool> Returned{false};
  std::thread Producer([&] {
    Queue.AddBuffer(RealBuffer({1}), true);
    Returned = true;
  });
  // The producer cannot return before the main thread ran the callback.
  ASSERT_TRUE(PumpUntil([&] { return Probe.Count() == 1; }));
  Producer.join();
  EXPECT_TRUE(Returned);
  // On the main thread itself the flag never blocks.
  Queue.AddBuffer(RealBuffer({2}), true);
  EXPECT_EQ(Queue.Count(), 1u);
  Application->ProcessMessages();
  EXPECT_EQ(Probe.Seen, (std::vector<double>{1, 2}));
}

TEST_F(BufferQueueTest, ClearDropsWaitingBuffersAndReleasesTheirWaiters) {
  TVNMainThreadBufferQueue Queue(Probe.Event());
  TLatch Returned;
  std::thread Producer([&] {
    Queue.AddBuffer(RealBuffer({1}), true);
    Returned.Open();
  });
  ASSERT_TRUE(SpinUntil([&] { return Queue.Count() == 1; }));
  // Not pumping: only Clear can let the producer go.
  Queue.Clear();
  EXPECT_TRUE(Returned.Wait());
  Producer.join();
  EXPECT_EQ(Queue.Count(), 0u);
  Application->ProcessMessages();
  EXPECT_TRUE(Probe.Seen.empty());
}

TEST_F(BufferQueueTest, DestroyedQueueRunsNoCallbackAndReleasesWaiters) {
  auto Queue = std::make_unique<TVNMainThreadBufferQueue>(Probe.Event());
  Queue->AddBuffer(RealBuffer({1}), false);
  Queue->AddBuffer(RealBuffer({2}), false);
  TLatch Returned;
  std::thread Producer([&] {
    Queue->AddBuffer(RealBuffer({3}), true);
    Returned.Open();
  });
  // Buffers from another thread wait for the main thread, which does not run here.
  ASSERT_TRUE(SpinUntil([&] { return Queue->Count() == 3; }));
  Queue.reset();
  EXPECT_TRUE(Returned.Wait());
  Producer.join();
  Application->ProcessMessages();  // the posted drain finds the queue gone
  EXPECT_TRUE(Probe.Seen.empty());
}

// A drain takes its batch in one go; buffers of that batch that the callback
// has not reached still count as waiting: Clear from another thread, while a
// callback runs, drops them at once and releases their producers.
TEST_F(BufferQueueTest, ClearDuringACallbackDropsTheRestOfItsBatch) {
  TVNMainThreadBufferQueue Queue(Probe.Event());
  TLatch InCallback, Finish;
  Probe.Extra = [&](const TRef<IVNDataBuffer>&) {
    InCallback.Open();
    ASSERT_TRUE(Finish.Wait());
  };
  Queue.AddBuffer(RealBuffer({1}), false);
  std::vector<std::thread> Producers;
  std::atomic<int> Returned{0};
  for (double V : {2.0, 3.0})
    Producers.emplace_back([&, V] {
      Queue.AddBuffer(RealBuffer({V}), true);
      ++Returned;
    });
  ASSERT_TRUE(SpinUntil([&] { return Queue.Count() == 3; }));
  std::thread Clearer([&] {
    ASSERT_TRUE(InCallback.Wait());
    EXPECT_EQ(Queue.Count(), 2u);
    Queue.Clear();
    EXPECT_EQ(Queue.Count(), 0u);
    EXPECT_TRUE(SpinUntil([&] { return Returned == 2; }));  // the callback still runs
    Finish.Open();
  });
  Application->ProcessMessages();
  Clearer.join();
  for (auto& T : Producers) T.join();
  Application->ProcessMessages();
  EXPECT_EQ(Probe.Seen, std::vector<double>{1});
  EXPECT_EQ(Queue.DroppedCount(), 2u);
  EXPECT_FALSE(Queue.Busy());
}

// Each flagged producer is released by its own buffer and no earlier, many
// producers at once, directly or through a hand-off scope, with its ticket
// reused from one buffer to the next.
TEST_F(BufferQueueTest, EachFlaggedProducerIsReleasedByItsOwnBuffer) {
  constexpr int Producers = 4, PerProducer = 200;
  std::vector<std::atomic<int>> Processed(Producers);
  Probe.Extra = [&](const TRef<IVNDataBuffer>& B) {
    const int V = static_cast<int>(static_cast<IVNRealBuffer*>(B.Get())->Data()[0]);
    Processed[static_cast<std::size_t>(V / 10000)].store(V % 10000 + 1);
  };
  TVNMainThreadBufferQueue Queue(Probe.Event());
  std::atomic<int> Early{0}, Done{0};
  std::vector<std::thread> Threads;
  for (int P = 0; P < Producers; ++P)
    Threads.emplace_back([&, P] {
      for (int I = 0; I < PerProducer; ++I) {
        if (P % 2 == 0) {
          Queue.AddBuffer(RealBuffer({P * 10000.0 + I}), true);
        } else {
          Vantor::Detail::TVNHandoffScope Scope;
          Queue.AddBuffer(RealBuffer({P * 10000.0 + I}), true);
          Scope.Wait();
        }
        if (Processed[static_cast<std::size_t>(P)].load() != I + 1) ++Early;
      }
      ++Done;
    });
  ASSERT_TRUE(PumpUntil([&] { return Done == Producers; }));
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Early, 0);
  EXPECT_EQ(Probe.Count(), static_cast<std::size_t>(Producers * PerProducer));
}

// A destructor in another thread waits until the running callback returns.
TEST_F(BufferQueueTest, DestructorWaitsForACallbackRunningInAnotherThread) {
  auto Queue = std::make_unique<TVNMainThreadBufferQueue>(Probe.Event());
  TLatch InCallback, Finish;
  std::atomic<bool> CallbackDone{false}, Destroyed{false};
  Probe.Extra = [&](const TRef<IVNDataBuffer>&) {
    InCallback.Open();
    ASSERT_TRUE(Finish.Wait());
    CallbackDone = true;
  };
  Queue->AddBuffer(RealBuffer({1}), false);
  Queue->AddBuffer(RealBuffer({2}), false);
  std::thread Destroyer([&] {
    ASSERT_TRUE(InCallback.Wait());
    Queue.reset();
    EXPECT_TRUE(CallbackDone);
    Destroyed = true;
  });
  std::thread Opener([&] {
    ASSERT_TRUE(InCallback.Wait());
    // Give the destroyer a moment to get into the destructor; correctness
    // does not depend on it.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Destroyed);
    Finish.Open();
  });
  Application->ProcessMessages();  // runs the first callback, which blocks until Finish
  {
    const VNTest::THangGuard Guard(
        "the queue's destructor in another thread did not return once the callback had ended "
        "(the drain's end did not wake it)");
    Destroyer.join();
  }
  Opener.join();
  EXPECT_TRUE(Destroyed);
  EXPECT_EQ(Probe.Seen, std::vector<double>{1});  // the second one never ran
}

// The handler frees the queue's owner, and with it the queue, from inside the callback.
TEST_F(BufferQueueTest, DestroyedFromInsideItsCallbackDoesNotWaitForItself) {
  auto Queue = std::make_unique<TVNMainThreadBufferQueue>(Probe.Event());
  Probe.Extra = [&](const TRef<IVNDataBuffer>&) { Queue.reset(); };
  Queue->AddBuffer(RealBuffer({1}), false);
  Queue->AddBuffer(RealBuffer({2}), false);
  Application->ProcessMessages();
  EXPECT_EQ(Queue, nullptr);
  EXPECT_EQ(Probe.Seen, std::vector<double>{1});
}

// A throwing callback passes its exception to the main loop, releases that
// buffer's waiter, and the buffers behind it are still delivered.
TEST_F(BufferQueueTest, ThrowingCallbackLeavesTheRestForLater) {
  TVNMainThreadBufferQueue Queue(Probe.Event());
  Probe.Extra = [&](const TRef<IVNDataBuffer>& B) {
    if (static_cast<IVNRealBuffer*>(B.Get())->Data()[0] == 1) throw ETestFault("handler failed");
  };
  TLatch Returned;
  std::thread Producer([&] {
    Queue.AddBuffer(RealBuffer({1}), true);
    Returned.Open();
  });
  ASSERT_TRUE(SpinUntil([&] { return Queue.Count() == 1; }));
  Queue.AddBuffer(RealBuffer({2}), false);
  Queue.AddBuffer(RealBuffer({3}), false);
  EXPECT_THROW(
      {
        while (Queue.Count() > 0) Application->ProcessMessages();
      },
      ETestFault);
  EXPECT_TRUE(Returned.Wait());
  Producer.join();
  ASSERT_TRUE(PumpUntil([&] { return Probe.Count() == 3; }));
  EXPECT_EQ(Probe.Seen, (std::vector<double>{1, 2, 3}));
}

TEST_F(BufferQueueTest, ThrowingTraceHookQueuesNothing) {
  TVNMainThreadBufferQueue Queue(Probe.Event());
  TRef<IVNDataBuffer> Buffer = RealBuffer({1});
  {
    TTraceRecorder Trace;
    Trace.FailOn("AddBuffer");
    EXPECT_THROW(Queue.AddBuffer(Buffer, false), ETestFault);
    const auto Adds = Trace.Named("AddBuffer");
    ASSERT_EQ(Adds.size(), 1u);
    EXPECT_EQ(Adds[0].Object, static_cast<const void*>(&Queue));
    EXPECT_EQ(Adds[0].Argument, static_cast<const void*>(Buffer.Get()));
  }
  EXPECT_EQ(Queue.Count(), 0u);
  EXPECT_THROW(Queue.AddBuffer(nullptr, false), EVNBufferError);
  Application->ProcessMessages();
  EXPECT_TRUE(Probe.Seen.empty());
}

TEST_F(BufferQueueTest, LifetimeAndClearAreTraced) {
  TTraceRecorder Trace;
  const void* Address;
  {
    TVNMainThreadBufferQueue Queue(Probe.Event());
    Address = &Queue;
    Queue.Clear();
  }
  const auto E = Trace.Entries();
  ASSERT_EQ(E.size(), 3u);
  EXPECT_EQ(E[0].Name, "TVNMainThreadBufferQueue.Create");
  EXPECT_EQ(E[1].Name, "Clear");
  EXPECT_EQ(E[2].Name, "TVNMainThreadBufferQueue.Destroy");
  for (const auto& R : E) EXPECT_EQ(R.Object, Address);
}

// Inside a hand-off scope a flagged AddBuffer returns at once and the scope's
// Wait holds the thread until the main thread has processed the buffer.
TEST_F(BufferQueueTest, HandoffScopeDefersTheWait) {
  TVNMainThreadBufferQueue Queue(Probe.Event());
  TLatch Added, Waited;
  std::thread Producer([&] {
    Vantor::Detail::TVNHandoffScope Scope;
    Queue.AddBuffer(RealBuffer({1}), true);
    Added.Open();  // reached without the main thread
    Scope.Wait();
    Waited.Open();
  });
  ASSERT_TRUE(Added.Wait());
  EXPECT_FALSE(Waited.IsOpen());
  EXPECT_EQ(Probe.Count(), 0u);
  ASSERT_TRUE(PumpUntil([&] { return Waited.IsOpen(); }));
  Producer.join();
  EXPECT_EQ(Probe.Count(), 1u);
}

// The gate's stop/send pair, with real threads: once WaitForSends returns after
// a stop, no main-thread send that began for an earlier serial is still in
// progress, and none begins later. Some sends last long enough that the stop
// threads sleep and must be woken by EndSend; two stop threads share them.
TEST(FilterGateTest, AStopWaitsForEverySendThatBeganBeforeIt) {
  Vantor::TVNFilterGate Gate;
  constexpr std::int64_t NoSend = -1;
  std::atomic<std::int64_t> SendingSince{NoSend};  // serial of the send in progress
  std::atomic<int> StoppersLeft{2};
  std::atomic<int> Violations{0};
  auto Stopper = [&] {
    for (int I = 0; I < 300; ++I) {
      Gate.StopPassing();
      const std::int64_t Serial = Gate.StopSerial();  // at least this stop's
      Gate.WaitForSends();
      const std::int64_t Since = SendingSince.load();
      if (Since != NoSend && Since < Serial) Violations.fetch_add(1);
      std::this_thread::yield();
    }
    StoppersLeft.fetch_sub(1);
  };
  std::thread A(Stopper), B(Stopper);
  const VNTest::THangGuard Guard(
      "a stop waiting for the main thread's sends did not return (an EndSend did not wake it)",
      VNTest::HangLimit(std::chrono::seconds(10)));
  for (std::uint64_t N = 0; StoppersLeft.load() != 0; ++N) {  // this thread is the main thread
    const std::uint32_t Since = Gate.StopSerial();
    if (!Gate.BeginSend(Since)) continue;
    SendingSince.store(Since);
    if (N % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    SendingSince.store(NoSend);
    Gate.EndSend();  // and the next begins at once: a stop must not wait for it
  }
  A.join();
  B.join();
  EXPECT_EQ(Violations.load(), 0);
  // A stop that finds no send returns at once; one on the main thread never waits.
  Gate.WaitForSends();
  ASSERT_TRUE(Gate.BeginSend(Gate.StopSerial()));
  Gate.WaitForSends();
  Gate.EndSend();
  // A closing gate refuses sends.
  Gate.Close();
  EXPECT_FALSE(Gate.BeginSend(Gate.StopSerial()));
}

// A stop waits for the sends that began before it, not for one its main
// thread begins next: sends back to back would otherwise put the stop off
// for as long as the queue has buffers. Here the next send stays in progress
// until the stop returns.
TEST(FilterGateTest, AStopDoesNotWaitForASendBegunAfterIt) {
  Vantor::TVNFilterGate Gate;
  ASSERT_TRUE(Gate.BeginSend(Gate.StopSerial()));  // began before the stop
  std::atomic<bool> Returned{false};
  std::thread Stopper([&] {
    Gate.StopPassing();
    Gate.WaitForSends();
    Returned.store(true);
  });
  ASSERT_TRUE(SpinUntil([&] { return Gate.TEST_StopsWaiting() == 1; }));
  EXPECT_FALSE(Returned.load()) << "a stop did not wait for a send in progress before it";
  Gate.EndSend();
  ASSERT_TRUE(Gate.BeginSend(Gate.StopSerial()));  // after the stop
  const bool Ok = SpinUntil([&] { return Returned.load(); }, VNTest::HangLimit());
  Gate.EndSend();
  Stopper.join();
  EXPECT_TRUE(Ok) << "a stop waited for a send that began after it";
}

// ---------------------------------------------------------------------------
// How a drain is bounded: at most VNQueueBatchLimit buffers of those that
// waited when it began, and the loop call's time budget; the rest waits,
// counted, for a drain posted behind the loop's other work.

struct TBatchCase {
  const char* Name;
  int Queued;
};
const TBatchCase BatchCases[] = {{"One", 1},
                                 {"OneBelowTheLimit", 63},
                                 {"AtTheLimit", 64},
                                 {"OneAbove", 65},
                                 {"ThreeBatchesAndSome", 200}};

class BufferQueueBatchTest : public BufferQueueTest,
                             public ::testing::WithParamInterface<TBatchCase> {};

// Each loop call hands the callback at most VNQueueBatchLimit buffers, in
// order; work posted behind the buffers runs in the first call, before the
// next batch. While the callback runs the queue is busy (its buffer counts
// until the callback returns), and Count says what still waits.
TEST_P(BufferQueueBatchTest, EachDrainHandsAtMostTheBatchLimit) {
  const int N = GetParam().Queued;
  TVNMainThreadBufferQueue Queue(Probe.Event());
  std::size_t BusyMisses = 0;
  std::vector<std::size_t> CountInside;
  Probe.Extra = [&](const TRef<IVNDataBuffer>&) {
    if (!Queue.Busy()) ++BusyMisses;
    CountInside.push_back(Queue.Count());
  };
  for (int I = 0; I < N; ++I) Queue.AddBuffer(RealBuffer({double(I)}), false);
  bool MarkerRan = false;
  Application->Post([&] { MarkerRan = true; });
  int Left = N;
  for (int Call = 0; Left > 0; ++Call) {
    ASSERT_LT(Call, N) << "the queue stopped draining with " << Left << " buffers left";
    const std::size_t Before = Probe.Count();
    Application->ProcessMessages();
    const int Expected = std::min<int>(Left, static_cast<int>(VNQueueBatchLimit));
    ASSERT_EQ(static_cast<int>(Probe.Count() - Before), Expected)
        << "loop call " << Call << ": a drain must hand min(waiting, " << VNQueueBatchLimit
        << ") buffers";
    EXPECT_TRUE(MarkerRan) << "work posted behind the buffers waited for a later batch";
    Left -= Expected;
    EXPECT_EQ(Queue.Count(), static_cast<std::size_t>(Left));
    EXPECT_EQ(Queue.Busy(), Left > 0);
  }
  EXPECT_EQ(BusyMisses, 0u) << "the queue was not busy while a callback ran";
  for (int I = 0; I < N; ++I) {
    ASSERT_EQ(Probe.Seen[I], I) << "out of order";
    EXPECT_EQ(CountInside[I], static_cast<std::size_t>(N - 1 - I)) << "Count inside callback " << I;
  }
  EXPECT_FALSE(Application->ProcessMessages());
}

INSTANTIATE_TEST_SUITE_P(Sizes, BufferQueueBatchTest, ::testing::ValuesIn(BatchCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A drain stops when the loop call's budget is spent (after at least one
// buffer), and a buffer the callback itself queues waits for the next drain.
TEST_F(BufferQueueTest, BudgetAndBuffersQueuedMeanwhileWaitForTheNextDrain) {
  TVNMainThreadBufferQueue Queue(Probe.Event());
  bool Slow = true;
  Probe.Extra = [&](const TRef<IVNDataBuffer>& B) {
    const auto Until = std::chrono::steady_clock::now() + 3ms;
    while (Slow && std::chrono::steady_clock::now() < Until) {
    }
    if (static_cast<IVNRealBuffer*>(B.Get())->Data()[0] == 5)
      Queue.AddBuffer(RealBuffer({100}), false);
  };
  for (int I = 0; I < 10; ++I) Queue.AddBuffer(RealBuffer({double(I)}), false);
  for (int Call = 1; Call <= 3; ++Call) {
    Application->ProcessMessagesFor(1ms);
    EXPECT_EQ(Probe.Count(), static_cast<std::size_t>(Call)) << "a spent budget must end the drain";
  }
  Application->ProcessMessagesFor(0us);
  EXPECT_EQ(Probe.Count(), 4u) << "a call with no budget still runs one buffer";
  Slow = false;
  Application->ProcessMessages();
  EXPECT_EQ(Probe.Seen, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}))
      << "the buffer queued by a callback must wait for the next drain";
  EXPECT_EQ(Queue.Count(), 1u);
  Application->ProcessMessages();
  EXPECT_EQ(Probe.Seen.back(), 100);
}

// ---------------------------------------------------------------------------
// Waiting for another thread inside a callback (a stop or a free from a
// handler), while other producers wait in flagged hand-offs and other
// queues' drains come due: the producers are released, flagged hand-offs
// made meanwhile do not wait, no other handler runs nested in the waiting
// one, and when the wait returns the drains put off meanwhile run, in order.
TEST_F(BufferQueueTest, WaitInsideACallbackReleasesProducersAndPutsDrainsOff) {
  TQueueProbe Other;
  TVNMainThreadBufferQueue Waiting(Probe.Event());
  TVNMainThreadBufferQueue Behind(Other.Event());
  std::atomic<bool> EarlyReturned{false}, LateReturned{false}, InHandler{false};
  std::atomic<int> NestedHandlers{0};
  Other.Extra = [&](const TRef<IVNDataBuffer>&) {
    if (InHandler) NestedHandlers.fetch_add(1);
  };
  std::thread Late;
  std::size_t BehindInside = 0;
  bool WaitEnded = false;
  Probe.Extra = [&](const TRef<IVNDataBuffer>& B) {
    if (static_cast<IVNRealBuffer*>(B.Get())->Data()[0] != 10) return;
    InHandler = true;
    Late = std::thread([&] {
      Behind.AddBuffer(RealBuffer({2}), true);  // the main thread blocks: must not wait
      LateReturned = true;
      Application->Wake();
    });
    const auto Limit = std::chrono::steady_clock::now() + 3s;
    VNWaitForOtherThread([&] {
      return (EarlyReturned && LateReturned) || std::chrono::steady_clock::now() > Limit;
    });
    WaitEnded = EarlyReturned && LateReturned;
    BehindInside = Other.Count();
    InHandler = false;
  };
  Waiting.AddBuffer(RealBuffer({10}), false);  // its drain is posted first
  Waiting.AddBuffer(RealBuffer({11}), false);
  std::thread Early([&] {
    Behind.AddBuffer(RealBuffer({1}), true);  // waits for the main thread
    EarlyReturned = true;
    Application->Wake();
  });
  ASSERT_TRUE(SpinUntil([&] { return Behind.Count() == 1; }));
  Application->ProcessMessages();
  EXPECT_TRUE(WaitEnded) << "a flagged producer stayed blocked while the main thread waited "
                            "inside a callback (early: "
                         << EarlyReturned << ", late: " << LateReturned << ")";
  EXPECT_EQ(NestedHandlers.load(), 0) << "another queue's handler ran inside the waiting one";
  EXPECT_EQ(BehindInside, 0u);
  // The drain put off meanwhile goes on once the wait has ended.
  const bool AllRan = PumpUntil([&] { return Other.Count() == 2 && Probe.Count() == 2; }, 3s);
  // The early producer waits until its buffer is processed (the pump above)
  // or dropped.
  if (!AllRan) Behind.Clear();
  Early.join();
  Late.join();
  ASSERT_TRUE(AllRan) << "the drains put off during the wait did not run afterwards (other queue: "
                      << Other.Count() << " of 2, own: " << Probe.Count() << " of 2)";
  EXPECT_EQ(Other.Seen, (std::vector<double>{1, 2}));
  EXPECT_EQ(Probe.Seen, (std::vector<double>{10, 11}));
}

// Two ways a flagged producer waiting in its delivery's hand-off scope is let
// go without its buffer having been handled:
// - "GateCloses": the filter it delivered into is being destroyed (its gate
//   closes), while the main thread does not run at all;
// - "CallbackWaitsForAnotherThread": the main thread's callback for that very
//   buffer waits for another thread (VNWaitForOtherThread): the buffer counts
//   as processed from then on, also for a producer that reaches its wait only
//   after the wait inside the callback has ended.
struct TLetGoCase {
  const char* Name;
  bool ByGate;
};
const TLetGoCase LetGoCases[] = {{"GateCloses", true}, {"CallbackWaitsForAnotherThread", false}};

class BufferQueueLetGoTest : public BufferQueueTest,
                             public ::testing::WithParamInterface<TLetGoCase> {};

TEST_P(BufferQueueLetGoTest, AProducerWaitingInItsScopeIsLetGo) {
  const bool ByGate = GetParam().ByGate;
  Vantor::TVNFilterGate Gate;
  TVNMainThreadBufferQueue Queue(Probe.Event());
  TLatch Registered, MayWait, Returned;
  std::thread Producer([&] {
    Vantor::Detail::TVNHandoffScope Scope(&Gate);
    Queue.AddBuffer(RealBuffer({1}), true);
    Registered.Open();
    MayWait.Wait();
    Scope.Wait();
    Returned.Open();
  });
  ASSERT_TRUE(Registered.Wait());
  bool ReturnedInside = false;
  if (ByGate) {
    MayWait.Open();
    std::this_thread::sleep_for(2ms);  // most often asleep by now; either way it must go
    Gate.Close();
    EXPECT_TRUE(Returned.Wait(3s)) << "closing the gate did not release the producer";
  } else {
    Probe.Extra = [&](const TRef<IVNDataBuffer>&) {
      VNWaitForOtherThread([] { return true; });
      MayWait.Open();
      ReturnedInside = Returned.Wait(3s);
    };
    Application->ProcessMessages();
    EXPECT_TRUE(ReturnedInside) << "the callback's buffer did not count as processed once the "
                                   "callback had waited for another thread";
  }
  if (!Returned.IsOpen()) Queue.Clear();  // let it go before failing
  Producer.join();
}

INSTANTIATE_TEST_SUITE_P(Ways, BufferQueueLetGoTest, ::testing::ValuesIn(LetGoCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A drain's hold on a gate serves the first step inside it only: a step
// nested in that step's handler holds its own gate, so the first step's gate
// lives on though the handler dropped every other reference to it (its
// filter was freed).
TEST_F(BufferQueueTest, AStepNestedInADrainStepHoldsItsOwnGate) {
  auto First = std::make_shared<Vantor::TVNFilterGate>();
  auto Nested = std::make_shared<Vantor::TVNFilterGate>();
  std::weak_ptr<Vantor::TVNFilterGate> FirstAlive = First;
  bool Checked = false;
  Probe.Extra = [&](const TRef<IVNDataBuffer>&) {
    const Vantor::Detail::TVNGateHold Hold(First);
    First.reset();  // the handler frees its filter
    {
      const Vantor::Detail::TVNGateHold Inner(Nested);
      EXPECT_EQ(&*Inner, Nested.get());
    }
    EXPECT_FALSE(FirstAlive.expired()) << "the nested step took the drain's hold and let the first "
                                          "step's gate go";
    Checked = true;
  };
  TVNMainThreadBufferQueue Queue(Probe.Event());
  Queue.AddBuffer(RealBuffer({1}), false);
  Application->ProcessMessages();
  EXPECT_TRUE(Checked);
  EXPECT_TRUE(FirstAlive.expired()) << "the drain's hold outlived the drain";
}

// A stream origin counts its buffers through every queue they pass (a
// callback's own AddBuffer carries the origin on), so WaitDrained at the end
// of a stream returns only once the last queue downstream has processed the
// tail, however slowly the loop runs.
TEST_F(BufferQueueTest, StreamOriginWaitsForTheTailInEveryQueueDownstream) {
  constexpr int N = 300;
  TQueueProbe Last;
  TVNMainThreadBufferQueue Second(Last.Event());
  Probe.Extra = [&](const TRef<IVNDataBuffer>& B) { Second.AddBuffer(B, false); };
  TVNMainThreadBufferQueue First(Probe.Event());
  std::atomic<bool> Done{false};
  std::atomic<std::size_t> SeenAtReturn{0};
  std::atomic<bool> Drained{false};
  std::thread Stream([&] {
    const TVNStreamOrigin Origin;
    {
      const TVNStreamOriginScope Scope(Origin);
      for (int I = 0; I < N; ++I) First.AddBuffer(RealBuffer({double(I)}), false);
    }
    Drained = Origin.WaitDrained([] { return false; });
    SeenAtReturn = Last.Count();
    Done = true;
  });
  const auto Limit = std::chrono::steady_clock::now() + 10s;
  while (!Done && std::chrono::steady_clock::now() < Limit) {
    Application->ProcessMessages(1);  // one item per call, as a slow host loop
    std::this_thread::yield();
  }
  ASSERT_TRUE(Done) << "WaitDrained did not return";
  Stream.join();
  EXPECT_TRUE(Drained);
  EXPECT_EQ(SeenAtReturn.load(), static_cast<std::size_t>(N))
      << "WaitDrained returned before the last queue had processed the stream's tail";
}

// ---------------------------------------------------------------------------
// Hand-offs and drains at their edges: each case would lose, reorder or hold
// up a buffer or a producer if the rule it names broke.

// A flagged hand-off made while the main thread waits inside a callback does
// not wait, also once that wait has ended: the producer reaches its scope's
// wait after the main thread went on, with its buffer still queued (nothing
// pumps), and must return at once.
TEST_F(BufferQueueTest, AHandoffMadeWhileTheMainThreadWaitsNeverWaits) {
  TVNMainThreadBufferQueue Queue(Probe.Event());
  TLatch Blocked, Added, WaitEnded, Returned;
  std::thread Producer;
  Probe.Extra = [&](const TRef<IVNDataBuffer>& B) {
    if (static_cast<IVNRealBuffer*>(B.Get())->Data()[0] != 1) return;
    Producer = std::thread([&] {
      Vantor::Detail::TVNHandoffScope Scope;
      ASSERT_TRUE(Blocked.Wait());  // the hand-off is made during the wait
      Queue.AddBuffer(RealBuffer({2}), true);
      Added.Open();
      Application->Wake();
      ASSERT_TRUE(WaitEnded.Wait());
      Scope.Wait();
      Returned.Open();
    });
    const auto Limit = std::chrono::steady_clock::now() + 5s;
    VNWaitForOtherThread([&] {
      Blocked.Open();  // asked only once the wait has begun
      return Added.IsOpen() || std::chrono::steady_clock::now() > Limit;
    });
  };
  Queue.AddBuffer(RealBuffer({1}), false);
  Application->ProcessMessages();
  ASSERT_TRUE(Added.IsOpen());
  EXPECT_EQ(Queue.Count(), 1u);
  WaitEnded.Open();
  const bool Went = Returned.Wait(VNTest::HangLimit());
  if (!Went) Queue.Clear();  // let it go before failing
  Producer.join();
  EXPECT_TRUE(Went) << "a flagged hand-off made while the main thread waited inside a callback "
                       "waited for its buffer";
  Application->ProcessMessages();
  EXPECT_EQ(Probe.Seen, (std::vector<double>{1, 2}));
}

// A buffer that arrives while a drain runs goes behind the rest of that
// drain's batch, also when the drain stops at the batch limit with part of
// the batch left (the next drain takes the rest before it).
TEST_F(BufferQueueTest, ABufferQueuedDuringADrainWaitsBehindTheRestOfItsBatch) {
  const int N = static_cast<int>(VNQueueBatchLimit) + 6;
  TVNMainThreadBufferQueue Queue(Probe.Event());
  Probe.Extra = [&](const TRef<IVNDataBuffer>& B) {
    if (static_cast<IVNRealBuffer*>(B.Get())->Data()[0] == 0) Queue.AddBuffer(RealBuffer({1000}), false);
  };
  for (int I = 0; I < N; ++I) Queue.AddBuffer(RealBuffer({double(I)}), false);
  for (int Call = 0; Call < 3; ++Call) Application->ProcessMessages();
  std::vector<double> Expected;
  for (int I = 0; I < N; ++I) Expected.push_back(I);
  Expected.push_back(1000);
  EXPECT_EQ(Probe.Seen, Expected);
  EXPECT_FALSE(Queue.Busy());
}

// One delivery that makes two flagged hand-offs (its ticket from the first
// is done, but its scope still holds it) waits for both buffers: the second
// needs a ticket of its own, and the scope's wait covers every hand-off.
TEST_F(BufferQueueTest, ADeliveryWithTwoFlaggedHandoffsWaitsForBoth) {
  TVNMainThreadBufferQueue Queue(Probe.Event());
  TLatch FirstProcessed, SecondAdded;
  std::atomic<std::size_t> SeenAtReturn{0};
  Probe.Extra = [&](const TRef<IVNDataBuffer>&) { FirstProcessed.Open(); };
  std::thread Producer([&] {
    Vantor::Detail::TVNHandoffScope Scope;
    Queue.AddBuffer(RealBuffer({1}), true);
    ASSERT_TRUE(FirstProcessed.Wait());
    Queue.AddBuffer(RealBuffer({2}), true);
    SecondAdded.Open();
    Scope.Wait();
    SeenAtReturn = Probe.Count();
  });
  ASSERT_TRUE(PumpUntil([&] { return FirstProcessed.IsOpen(); }));
  ASSERT_TRUE(SecondAdded.Wait());
  ASSERT_TRUE(PumpUntil([&] { return Probe.Count() == 2; }));
  Producer.join();
  EXPECT_EQ(SeenAtReturn.load(), 2u) << "the delivery went on before its second buffer was processed";
}

// Under a wait bound a producer waiting for room goes on as soon as the drain
// takes a buffer, not when the drain ends: the first callback sees it return.
TEST_F(BufferQueueTest, AProducerWaitingForRoomGoesOnWhenTheDrainTakesABuffer) {
  TVNMainThreadBufferQueue Queue(Probe.Event());
  Queue.SetBound({2, 0, TVNQueuePolicy::qpWait});
  TLatch Returned;
  bool WentInside = false;
  Probe.Extra = [&](const TRef<IVNDataBuffer>& B) {
    if (static_cast<IVNRealBuffer*>(B.Get())->Data()[0] == 0)
      WentInside = Returned.Wait(VNTest::HangLimit());
  };
  std::thread Producer([&] {
    Queue.AddBuffer(RealBuffer({0}), false);
    Queue.AddBuffer(RealBuffer({1}), false);  // full now: waits for room
    Returned.Open();
  });
  ASSERT_TRUE(SpinUntil([&] { return Queue.Stats().Waits == 1; }));
  Application->ProcessMessages();
  const bool Went = Returned.Wait(VNTest::HangLimit());
  if (!Went) Queue.Clear();
  Producer.join();
  EXPECT_TRUE(WentInside) << "the producer waiting for room went on only after the drain's callback";
  EXPECT_EQ(Probe.Seen, (std::vector<double>{0, 1}));
}

}  // namespace
}  // namespace VantorTest
