// The fixture shared by the component tests: the shared fixture base over the
// probe component and its recording neighbours, the kind's delivery made by
// hand, and the runner for fault-injection tables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "GenericTestSupport.h"

namespace SignalTest {

template <class Kind>
class GenericFixture
    : public ComponentTest::TComponentFixture<TProbe<Kind>, TRecorder<Kind>, typename Kind::TProcessNotify,
                                              TVNStartNotify, TNotifyEvent, typename Kind::IBuffer> {
 protected:
  using TBaseFixture =
      ComponentTest::TComponentFixture<TProbe<Kind>, TRecorder<Kind>, typename Kind::TProcessNotify,
                                       TVNStartNotify, TNotifyEvent, typename Kind::IBuffer>;
  using TComp = TProbe<Kind>;
  using IBuffer = typename Kind::IBuffer;
  using TNotify = typename Kind::TProcessNotify;
  using TBaseFixture::Comp;
  using TBaseFixture::Downstream;
  using TBaseFixture::In;
  using TBaseFixture::Out;
  using TBaseFixture::Renew;
  using TBaseFixture::Send;
  using TBaseFixture::StartTrace;
  using TBaseFixture::StopTrace;

  std::vector<std::vector<int>> Sent() { return Downstream().Contents(); }

  // One framework delivery made by hand: OutBuffer set, SendOutputData true.
  void PrepareDelivery(std::vector<int> Values = {1, 2, 3}) {
    In = Kind::Make(std::move(Values));
    Out = Kind::Make({});
    Send = true;
  }

  // Queues two buffers in stMainThread; Kept holds them so that live counts do
  // not move when the queue lets them go.
  void QueueTwo() {
    Comp->SetSynchronizeType(TVNSynchronizeType::stMainThread);
    Comp->SetOnProcessData(this->Process.Event());
    Kept.clear();
    for (int V : {1, 3}) {
      PrepareDelivery({V, V + 1});
      this->DeliverPrepared();
      Kept.push_back(In);
    }
  }
  std::vector<TRef<IBuffer>> Kept;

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
      // Buffers the pool keeps for reuse are the component's, not left behind.
      Comp->BufferPool()->Clear();
      const TLiveCounts Before;
      TTrace& T = StartTrace();
      if (C.FailAt != nullptr) T.FailAt(C.FailAt, C.Occurrence);
      EXPECT_THROW(C.Action(), TInjected);
      const std::vector<std::string> Calls = StopTrace();
      Application->ProcessMessages();
      Comp->BufferPool()->Clear();
      EXPECT_EQ(TLiveCounts(), Before);
      EXPECT_TRUE(OtherThreadCanLock(Comp->LockObject));
      if (C.Check) C.Check(Calls);
      In = nullptr;
      Out = nullptr;
    }
  }
};

using TKinds = ::testing::Types<TRealKind, TBlockKind>;

struct TKindNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, TRealKind> ? "Real" : "Block";
  }
};

}  // namespace SignalTest
