// What only TVNGenericReal does: its Stop clears the queue before OnStop.
#include <gtest/gtest.h>

#include "GenericFixture.h"

namespace SignalTest {
namespace {


class GenericRealTest : public GenericFixture<TRealKind> {};

// Buffers waiting for the main thread are dropped before OnStop runs: even a
// main loop pumped from inside OnStop finds nothing of them.
TEST_F(GenericRealTest, StopDropsWaitingBuffersBeforeOnStop) {
  auto& Sink = Downstream();
  QueueTwo();
  Comp->SetSamples(100);
  int ProcessedWhenOnStopRan = -1;
  Integer SamplesInOnStop = -1;
  Stopped.SetBody([&](TObject*) {
    Application->ProcessMessages();
    ProcessedWhenOnStopRan = Process.Calls();
    SamplesInOnStop = Comp->Samples();
  });
  Comp->OnStop = Stopped.Event();

  TTrace& T = StartTrace();
  Comp->Stop();
  EXPECT_EQ(T.Names(), std::vector<std::string>{"Clear"});
  StopTrace();

  EXPECT_EQ(ProcessedWhenOnStopRan, 0);
  EXPECT_EQ(SamplesInOnStop, 100);
  EXPECT_EQ(Comp->Samples(), 0);
  Application->ProcessMessages();
  EXPECT_EQ(Process.Calls(), 0);
  EXPECT_TRUE(Sink.Buffers().empty());
}

TEST_F(GenericRealTest, StopFaultsLeaveTheQueueClearedOnlyOnceClearHasRun) {
  using V = std::vector<std::string>;
  const std::vector<TFaultCase> Cases = {
      {"Clear raises", "Clear", 1,
       [&] {
         Comp->SetSamples(9);
         Comp->OnStop = Stopped.Event();
       },
       [&] { Comp->Stop(); },
       [&](const V& Calls) {
         EXPECT_EQ(Calls, V{"Clear"});
         EXPECT_EQ(Stopped.Calls(), 0);
         EXPECT_EQ(Comp->Samples(), 9);
       }},
      {"OnStop raises after Clear", nullptr, 0,
       [&] {
         QueueTwo();
         Comp->SetSamples(9);
         Stopped.SetBody([](TObject*) { throw TInjected(); });
         Comp->OnStop = Stopped.Event();
       },
       [&] { Comp->Stop(); },
       [&](const V& Calls) {
         EXPECT_EQ(Calls, V{"Clear"});
         EXPECT_EQ(Comp->Samples(), 9);
         EXPECT_EQ(Process.Calls(), 0);  // dropped before the fault
       }},
  };
  RunFaultCases(Cases);
}

}  // namespace
}  // namespace SignalTest
