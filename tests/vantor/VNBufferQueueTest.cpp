#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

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
  Destroyer.join();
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
  for (std::uint64_t N = 0; StoppersLeft.load() != 0; ++N) {  // this thread is the main thread
    const std::uint32_t Since = Gate.StopSerial();
    if (!Gate.BeginSend(Since)) continue;
    SendingSince.store(Since);
    if (N % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    SendingSince.store(NoSend);
    Gate.EndSend();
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

}  // namespace
}  // namespace VantorTest
