// What only TVNGenericFilter does: its Stop leaves the queue alone, so buffers
// queued before a stop are still processed and sent afterwards.
#include <gtest/gtest.h>

#include "GenericFixture.h"

namespace SignalTest {
namespace {

using IBuffer = IVNBlockBuffer;

class GenericFilterTest : public GenericFixture<TBlockKind> {};

TEST_F(GenericFilterTest, StopLeavesWaitingBuffersToBeProcessedAndSentAfterwards) {
  auto& Sink = Downstream();
  QueueTwo();
  std::vector<std::thread::id> Threads;
  std::vector<Integer> SamplesSeen;
  Process.SetBody([&](TObject*, TRef<IBuffer>, TRef<IBuffer>&, bool&) {
    Threads.push_back(std::this_thread::get_id());
    SamplesSeen.push_back(Comp->Samples());
  });
  Comp->SetSamples(100);
  Integer SamplesInOnStop = -1;
  Stopped.SetBody([&](TObject*) { SamplesInOnStop = Comp->Samples(); });
  Comp->OnStop = Stopped.Event();

  TTrace& T = StartTrace();
  Comp->Stop();
  EXPECT_TRUE(T.Names().empty());  // no Clear, nothing else
  StopTrace();
  EXPECT_EQ(SamplesInOnStop, 100);
  EXPECT_EQ(Comp->Samples(), 0);
  EXPECT_EQ(Process.Calls(), 0);

  Application->ProcessMessages();
  EXPECT_EQ(Threads, std::vector<std::thread::id>(2, Application->MainThreadId()));
  EXPECT_EQ(SamplesSeen, (std::vector<Integer>{0, 0}));  // processed after the stop
  EXPECT_EQ(Sink.Contents(), (std::vector<std::vector<int>>{{1, 2}, {3, 4}}));
}

TEST_F(GenericFilterTest, OnStopFaultLeavesTheQueueAlone) {
  using V = std::vector<std::string>;
  const std::vector<TFaultCase> Cases = {
      {"OnStop raises", nullptr, 0,
       [&] {
         QueueTwo();
         Comp->SetSamples(9);
         Stopped.SetBody([](TObject*) { throw TInjected(); });
         Comp->OnStop = Stopped.Event();
       },
       [&] { Comp->Stop(); },
       [&](const V& Calls) {
         EXPECT_TRUE(Calls.empty());
         EXPECT_EQ(Comp->Samples(), 9);
         EXPECT_EQ(Process.Calls(), 2);  // still processed after the fault
       }},
  };
  RunFaultCases(Cases);
}

}  // namespace
}  // namespace SignalTest
