// Every way of stopping or freeing a chain, from every place the main thread
// can be, while a producer waits in a flagged hand-off: each case finishes
// (a watchdog prints every thread's stack if one does not), the stream ends,
// nothing is left alive, and no handler runs for a freed component.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <tuple>

#include "ThreadingSupport.h"

namespace ThreadingTest {
namespace {

enum class TContext { Plain, HoldingLock, InsideHandler, InWaitForStop, OnOtherChainThread };
enum class TAction { GenStop, CompSendStop, SinkSendStop, FreeGen, FreeComp, FreeSink, FreeForm };

const char* ContextName(TContext C) {
  switch (C) {
    case TContext::Plain: return "Plain";
    case TContext::HoldingLock: return "HoldingLock";
    case TContext::InsideHandler: return "InsideHandler";
    case TContext::InWaitForStop: return "InWaitForStop";
    case TContext::OnOtherChainThread: return "OnOtherChainThread";
  }
  return "?";
}
const char* ActionName(TAction A) {
  switch (A) {
    case TAction::GenStop: return "GenStop";
    case TAction::CompSendStop: return "CompSendStop";
    case TAction::SinkSendStop: return "SinkSendStop";
    case TAction::FreeGen: return "FreeGen";
    case TAction::FreeComp: return "FreeComp";
    case TAction::FreeSink: return "FreeSink";
    case TAction::FreeForm: return "FreeForm";
  }
  return "?";
}

// Holding a component's lock, the actions that wait for the stream thread or
// for deliveries are refused: the stops raise, the frees (which cannot raise)
// end the process with the rule's message.
bool RefusedUnderLock(TAction A) { return A != TAction::FreeSink; }
bool FatalUnderLock(TAction A) {
  return A == TAction::FreeGen || A == TAction::FreeComp || A == TAction::FreeForm;
}

template <class Kind>
class TMatrixCase {
 public:
  TMatrixCase(TContext Context, TAction Action) : FContext(Context), FAction(Action) {}

  void Run() {
    const TLiveCounts Before;
    {
      THandler<typename Kind::TNotify> Handler;
      Handler.SetBody([this](TObject*, TRef<typename Kind::IBuffer>, TRef<typename Kind::IBuffer>&,
                             bool&) {
        if (FCompFreed.load()) FCallsAfterFree.fetch_add(1);
        if (FContext == TContext::InsideHandler && !FActed.exchange(true)) Act();
      });
      FChain = std::make_unique<TChain<Kind>>(Handler, TVNSynchronizeType::stMainThreadFlagged);
      FChain->Gen->Start();
      ASSERT_TRUE(FChain->WaitForQueued()) << "no buffer reached the queue";
      RunInContext();
      EXPECT_TRUE(FDone.load()) << "the action did not complete";
      // Whatever is left goes; the stream ends.
      if (FChain->Gen != nullptr) FChain->Gen->Stop();
      FChain->Form.reset();
      FChain.reset();
      Settle();
      EXPECT_EQ(FCallsAfterFree.load(), 0) << "a handler ran for a freed component";
    }
    Settle();
    EXPECT_EQ(TLiveCounts(), Before);
  }

 private:
  void RunInContext() {
    switch (FContext) {
      case TContext::Plain:
        Act();
        break;
      case TContext::HoldingLock: {
        const TRef<IKVLockGuard> Guard = FChain->Comp->LockObject.WriteLock();
        if (RefusedUnderLock(FAction))
          EXPECT_THROW(Act(), EInvalidOperation);
        else
          Act();
        FDone = true;
        break;
      }
      case TContext::InsideHandler:
        ASSERT_TRUE(PollUntil([&] { return FDone.load(); }));
        break;
      case TContext::InWaitForStop: {
        // The main thread waits in a sink's WaitForStop; the action runs as
        // work of its loop, then ends the wait.
        TVNCollectingSink Observer(nullptr);
        TVNKVSourcePin Feed(nullptr, nullptr, "Feed");
        Feed.Connect(&Observer.InputPin);
        Application->Post([&] {
          Act();
          Feed.Stop();
        });
        EXPECT_TRUE(Observer.WaitForStop(std::chrono::seconds(30)));
        break;
      }
      case TContext::OnOtherChainThread: {
        // The first buffer of an independent chain runs the action on that
        // chain's stream thread, while the main thread runs its loop.
        TVNSineGenerator Other(nullptr);
        TVNCollectingSink OtherSink(nullptr);
        std::atomic<bool> Taken{false};
        OtherSink.OnBuffer = [&](const TRef<IVNDataBuffer>&) {
          if (!Taken.exchange(true)) Act();
        };
        Other.OutputPin.Connect(&OtherSink.InputPin);
        Other.Start();
        EXPECT_TRUE(PollUntil([&] { return FDone.load(); }));
        Other.Stop();
        break;
      }
    }
  }

  void Act() {
    TChain<Kind>& C = *FChain;
    switch (FAction) {
      case TAction::GenStop: C.Gen->Stop(); break;
      case TAction::CompSendStop: C.Comp->SendStopCommand(); break;
      case TAction::SinkSendStop: C.Sink->SendStopCommand(); break;
      case TAction::FreeGen: std::exchange(C.Gen, nullptr)->Free(); break;
      case TAction::FreeComp:
        std::exchange(C.Comp, nullptr)->Free();
        FCompFreed = true;
        break;
      case TAction::FreeSink: std::exchange(C.Sink, nullptr)->Free(); break;
      case TAction::FreeForm:
        C.Form.reset();
        FCompFreed = true;
        C.Gen = nullptr;
        C.Comp = nullptr;
        C.Sink = nullptr;
        break;
    }
    FDone = true;
  }

  TContext FContext;
  TAction FAction;
  std::unique_ptr<TChain<Kind>> FChain;
  std::atomic<bool> FActed{false}, FDone{false}, FCompFreed{false};
  std::atomic<int> FCallsAfterFree{0};
};

using TParam = std::tuple<int, TContext, TAction>;

class DeadlockMatrixTest : public ::testing::TestWithParam<TParam> {
 protected:
  template <class Kind>
  void RunKind() {
    const auto [K, Context, Action] = GetParam();
    const std::string Name = std::string(Kind::Name) + "/" + ContextName(Context) + "/" + ActionName(Action);
    if (Context == TContext::HoldingLock && FatalUnderLock(Action)) {
      GTEST_FLAG_SET(death_test_style, "threadsafe");
      EXPECT_DEATH(
          {
            TMatrixCase<Kind> Case(Context, Action);
            Case.Run();
          },
          "holds a component's lock");
      return;
    }
    for (int I = 0; I < GScale; ++I) {
      SCOPED_TRACE("iteration " + std::to_string(I));
      const TWatchdog Watchdog(Name);
      TMatrixCase<Kind>(Context, Action).Run();
      if (HasFatalFailure()) return;
    }
  }
};

std::string CaseName(const ::testing::TestParamInfo<TParam>& Info) {
  const int Kind = std::get<0>(Info.param);
  return std::string(Kind == 0 ? "Real" : Kind == 1 ? "Block" : "Audio") + "_" +
         ContextName(std::get<1>(Info.param)) + "_" + ActionName(std::get<2>(Info.param));
}

TEST_P(DeadlockMatrixTest, EveryCaseFinishes) {
  switch (std::get<0>(GetParam())) {
    case 0: RunKind<TRealKind>(); break;
    case 1: RunKind<TBlockKind>(); break;
    default: RunKind<TAudioKind>(); break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllCases, DeadlockMatrixTest,
    ::testing::Combine(::testing::Values(0, 1, 2),
                       ::testing::Values(TContext::Plain, TContext::HoldingLock,
                                         TContext::InsideHandler, TContext::InWaitForStop,
                                         TContext::OnOtherChainThread),
                       ::testing::Values(TAction::GenStop, TAction::CompSendStop,
                                         TAction::SinkSendStop, TAction::FreeGen,
                                         TAction::FreeComp, TAction::FreeSink,
                                         TAction::FreeForm)),
    CaseName);

}  // namespace
}  // namespace ThreadingTest
