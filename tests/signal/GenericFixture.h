// The fixture shared by the component tests: a fresh probe component, lazily
// connected recording neighbours, the three handlers, a trace on demand, and
// the runner for fault-injection tables.
#pragma once

#include <memory>
#include <optional>

#include "GenericTestSupport.h"

namespace SignalTest {

template <class Kind>
class GenericFixture : public ::testing::Test {
 protected:
  using TComp = TProbe<Kind>;
  using IBuffer = typename Kind::IBuffer;
  using TNotify = typename Kind::TProcessNotify;

  GenericFixture() { Comp = NewObject<TComp>(nullptr); }
  void TearDown() override {
    Trace.reset();
    // Let queued work finish while the handlers still exist.
    Application->ProcessMessages();
  }

  // Fresh component and neighbours, handlers emptied.
  void Renew() {
    Trace.reset();
    Application->ProcessMessages();
    Comp.reset();
    Up.reset();
    Down.reset();
    Process.Reset();
    Start.Reset();
    Stopped.Reset();
    Comp = NewObject<TComp>(nullptr);
  }

  // A recorder feeding Comp's InputPin.
  TRecorder<Kind>& Upstream() {
    if (!Up) {
      Up = NewObject<TRecorder<Kind>>(nullptr);
      Up->OutputPin.Connect(&Comp->InputPin);
    }
    return *Up;
  }
  // A recorder fed by Comp's OutputPin.
  TRecorder<Kind>& Downstream() {
    if (!Down) {
      Down = NewObject<TRecorder<Kind>>(nullptr);
      Comp->OutputPin.Connect(&Down->InputPin);
    }
    return *Down;
  }
  std::vector<std::vector<int>> Sent() { return Downstream().Contents(); }

  TTrace& StartTrace() {
    Trace.reset();
    Trace = std::make_unique<TTrace>();
    return *Trace;
  }
  std::vector<std::string> StopTrace() {
    std::vector<std::string> Names = Trace ? Trace->Names() : std::vector<std::string>{};
    Trace.reset();
    return Names;
  }

  // One framework delivery made by hand: OutBuffer set, SendOutputData true.
  void PrepareDelivery(std::vector<int> Values = {1, 2, 3}) {
    In = Kind::Make(std::move(Values));
    Out = Kind::Make({});
    Send = true;
  }
  void DeliverPrepared() { Comp->InternalOperation(In, Out, false, Send); }

  // A fault case: Setup, then Action under a trace that makes the
  // Occurrence-th call named FailAt throw (none: a handler throws), then Check
  // with the names of the calls the action made.
  struct TFaultCase {
    const char* Name;
    const char* FailAt;
    int Occurrence;
    std::function<void()> Setup;
    std::function<void()> Action;
    std::function<void(const std::vector<std::string>& Calls)> Check;
  };

  // Every case must raise the injected fault and leave no counted object
  // behind and the write lock free for another thread.
  void RunFaultCases(const std::vector<TFaultCase>& Cases) {
    for (const TFaultCase& C : Cases) {
      SCOPED_TRACE(C.Name);
      Renew();
      if (C.Setup) C.Setup();
      const TLiveCounts Before;
      TTrace& T = StartTrace();
      if (C.FailAt != nullptr) T.FailAt(C.FailAt, C.Occurrence);
      EXPECT_THROW(C.Action(), TInjected);
      const std::vector<std::string> Calls = StopTrace();
      Application->ProcessMessages();
      EXPECT_EQ(TLiveCounts(), Before);
      EXPECT_TRUE(OtherThreadCanLock(Comp->LockObject));
      if (C.Check) C.Check(Calls);
      In = nullptr;
      Out = nullptr;
    }
  }

  // Declared before the components so that they outlive them.
  THandler<TNotify> Process;
  THandler<TVNStartNotify> Start;
  THandler<TNotifyEvent> Stopped;
  TRef<IBuffer> In, Out;
  bool Send = true;
  TOwned<TRecorder<Kind>> Up, Down;
  TOwned<TComp> Comp;
  std::unique_ptr<TTrace> Trace;
};

using TKinds = ::testing::Types<TRealKind, TBlockKind>;

struct TKindNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, TRealKind> ? "Real" : "Block";
  }
};

}  // namespace SignalTest
