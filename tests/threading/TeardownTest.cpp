// Teardown, re-entry and order for the three generic components: destroying a
// component while buffers wait for the main thread (freed or deleted), a
// handler that frees its own component, stops from inside and beside a
// handler, the order of buffers across mode changes, and buffers of the
// application's own classes in every mode.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "HangGuard.h"
#include "ThreadingSupport.h"

namespace ThreadingTest {
namespace {

template <class Kind>
class TeardownTest : public ::testing::Test {
 protected:
  using TComp = typename Kind::TComp;
  using IBuffer = typename Kind::IBuffer;
  using THandlerOf = THandler<typename Kind::TNotify>;
};
TYPED_TEST_SUITE(TeardownTest, TKinds, TKindNames);

// Components are created and destroyed over and over while a producer thread
// keeps delivering into them, in both queued modes, freed or deleted without
// Free: every destruction returns, no handler runs for a destroyed component,
// every waiting producer goes on, and nothing stays alive.
TYPED_TEST(TeardownTest, DestroyWhileQueuedOrFlaggedCycles) {
  using Kind = TypeParam;
  for (const TVNSynchronizeType Mode :
       {TVNSynchronizeType::stMainThread, TVNSynchronizeType::stMainThreadFlagged}) {
    for (const bool Delete : {false, true}) {
      SCOPED_TRACE(std::string(Mode == TVNSynchronizeType::stMainThread ? "stMainThread" : "flagged") +
                   (Delete ? ", deleted" : ", freed"));
      const TLiveCounts Before;
      const TWatchdog Watchdog(std::string(Kind::Name) + " destroy cycles");
      std::atomic<int> CallsAfterDestruction{0};
      std::atomic<bool> Destroyed{false};
      typename TestFixture::THandlerOf Handler(
          [&](TObject*, TRef<typename Kind::IBuffer>, TRef<typename Kind::IBuffer>&, bool&) {
            if (Destroyed.load()) CallsAfterDestruction.fetch_add(1);
          });
      TVNCollectingSink Sink(nullptr);
      TVNKVSourcePin Feed(nullptr, nullptr, "Feed");
      std::atomic<bool> Running{true};
      std::atomic<int> Sent{0};
      std::thread Producer([&] {
        for (int I = 0; Running.load(); ++I) {
          Feed.SubmitBuffer(Kind::Make(I));
          Sent.fetch_add(1);
        }
      });
      for (int Cycle = 0; Cycle < GCycles; ++Cycle) {
        auto* Comp = new typename Kind::TComp(nullptr);
        Comp->SetSynchronizeType(Mode);
        Comp->SetOnProcessData(Handler.Event());
        Comp->OutputPin.Connect(&Sink.InputPin);
        Destroyed = false;
        Feed.Connect(&Comp->InputPin);
        // A buffer waits (and in the flagged mode its producer with it);
        // every fourth cycle the main thread runs some of the queue first.
        while (Comp->BufferQueue()->Count() == 0) std::this_thread::yield();
        if (Cycle % 4 == 0) Application->ProcessMessages(1);
        if (Delete)
          delete Comp;
        else
          Comp->Free();
        Destroyed = true;
        Application->ProcessMessages();
      }
      Running = false;
      Producer.join();
      Settle();
      Sink.Clear();
      EXPECT_EQ(CallsAfterDestruction.load(), 0);
      EXPECT_GT(Sent.load(), GCycles);
      EXPECT_EQ(TLiveCounts(), Before);
    }
  }
}

// A handler that frees its own component (leaving SendOutputData true) or
// stops the generator and frees the form: nothing touches the freed
// component afterwards (AddressSanitizer watches), nothing is sent for it.
TYPED_TEST(TeardownTest, HandlerMayFreeItsComponentOrTheForm) {
  using Kind = TypeParam;
  for (const bool WholeForm : {false, true}) {
    SCOPED_TRACE(WholeForm ? "stops the generator and frees the form" : "frees its component");
    const TLiveCounts Before;
    const TWatchdog Watchdog(std::string(Kind::Name) + " self-freeing handler");
    std::unique_ptr<TChain<Kind>> Chain;
    std::atomic<int> Calls{0};
    typename TestFixture::THandlerOf Handler(
        [&](TObject*, TRef<typename Kind::IBuffer>, TRef<typename Kind::IBuffer>&, bool& Send) {
          Send = true;
          if (Calls.fetch_add(1) != 0) return;
          if (WholeForm) {
            Chain->Gen->Stop();
            Chain->Form.reset();
          } else {
            std::exchange(Chain->Comp, nullptr)->Free();
          }
        });
    Chain = std::make_unique<TChain<Kind>>(Handler, TVNSynchronizeType::stMainThread);
    Chain->Gen->Start();
    ASSERT_TRUE(PollUntil([&] { return Calls.load() > 0 && (WholeForm ? !Chain->Form : !Chain->Comp); }));
    if (!WholeForm) {
      EXPECT_EQ(Chain->Sink->BufferCount(), 0u) << "the freed component sent its output";
      Chain->Gen->Stop();
    }
    Chain->Form.reset();
    Chain.reset();
    Settle();
    EXPECT_EQ(Calls.load(), 1);
    EXPECT_EQ(TLiveCounts(), Before);
  }
}

// Freeing the flagged component, or one upstream of it, while the producer
// waits in the flagged hand-off (inside the freed component's delivery)
// returns at once: the freed component's gate closes first, which releases
// the waits made inside its deliveries and nested in them. The main thread
// does not run meanwhile, so only the gate can let the producer go: a close
// that does not wake it fails here within seconds, naming the rule.
TYPED_TEST(TeardownTest, FreeingAComponentAProducerWaitsInReturns) {
  using Kind = TypeParam;
  for (const bool Upstream : {false, true}) {
    SCOPED_TRACE(Upstream ? "the component upstream" : "the flagged component");
    const TLiveCounts Before;
    {
      typename TestFixture::THandlerOf Handler;
      TChain<Kind> Chain(Handler, TVNSynchronizeType::stMainThreadFlagged);
      // Gen -> Up (stNone, no handler) -> Comp (flagged) -> Sink
      typename Kind::TComp* Up = nullptr;
      if (Upstream) {
        Up = new typename Kind::TComp(Chain.Form.get());
        Chain.Gen->OutputPin.Connect(&Up->InputPin);
        Up->OutputPin.Connect(&Chain.Comp->InputPin);
      }
      Chain.Gen->Start();
      ASSERT_TRUE(Chain.WaitForQueued());
      {
        const VNTest::THangGuard Guard(
            std::string(Kind::Name) + ": freeing " + (Upstream ? "a component upstream of " : "") +
            "a flagged component while its producer waits in the hand-off did not return (closing "
            "the freed component's gate did not release the producer waiting at it)");
        (Upstream ? Up : std::exchange(Chain.Comp, nullptr))->Free();
      }
      Chain.Gen->Stop();
      Chain.Form.reset();
    }
    Settle();
    EXPECT_EQ(TLiveCounts(), Before);
  }
}

}  // namespace
}  // namespace ThreadingTest
