// The end of a stream when buffers wait for the main thread downstream: a
// generator that reaches its BufferCount lets the main loop deliver what waits
// before its stop (which clears main-thread queues) goes down the chain; a
// requested stop still drops what waits.
#include <gtest/gtest.h>

#include <thread>

#include "VantorTestSupport.h"
#include "vantor/VNBufferQueue.h"
#include "vantor/VNComponents.h"

namespace VantorTest {
namespace {

// Hands every buffer to the main thread through a TVNMainThreadBufferQueue and
// sends it on from there, as a copy (so the upstream buffer is free again while
// the copy may wait in the next queue); a stop from upstream clears the queue,
// then goes on. Operations from downstream go upstream.
class TMainThreadHop : public TComponent, protected IKVPinHandler {
 public:
  explicit TMainThreadHop(TComponent* AOwner)
      : TComponent(AOwner),
        InputPin(this, this, TKVPinKind::pkSink, "InputPin"),
        OutputPin(this, this, "OutputPin"),
        FQueue(NewObject<TVNMainThreadBufferQueue>(
            TVNBufferQueueCallback::Bind<&TMainThreadHop::Deliver>(this))) {}
  ~TMainThreadHop() override {
    InputPin.Close();
    OutputPin.DisconnectAll();
    FQueue.reset();
  }

  TKVPin InputPin;
  TVNKVSourcePin OutputPin;

 protected:
  void PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) override {
    if (Pin == &OutputPin) {
      InputPin.Notify(Operation);
    } else if (OperationAs<TKVStopOperation>(Operation) != nullptr) {
      FQueue->Clear();
      OutputPin.Stop();
    } else {
      OutputPin.Notify(Operation);
    }
  }
  void PinData(TKVPin*, IInterface* Data) override {
    FQueue->AddBuffer(TRef<IVNDataBuffer>(static_cast<IVNDataBuffer*>(Data)), false);
  }

 private:
  void Deliver(TObject*, TRef<IVNDataBuffer> Buffer) {
    TRef<IVNDataBuffer> Copy;
    if (Buffer->DataKind() == TVNDataKind::dkReal)
      Copy = TRef<IVNDataBuffer>(MakeRef<TVNRealBuffer>());
    else
      Copy = TRef<IVNDataBuffer>(MakeRef<TVNBlockBuffer>());
    Copy->CopyFrom(Buffer.Get());
    OutputPin.SubmitBuffer(Copy);
  }

  TOwned<TVNMainThreadBufferQueue> FQueue;  // last: gone before the pins
};

constexpr Integer Size = 16;
constexpr Integer Count = 40;

struct TEndCase {
  const char* Name;
  bool Blocks;  // TVNBlockGenerator, else TVNSineGenerator
  int Hops;     // main-thread queues in a row
};

class StreamEndTest : public TLiveCountTest, public ::testing::WithParamInterface<TEndCase> {
 protected:
  ~StreamEndTest() override { Root.reset(); }

  // Generator -> Hops x TMainThreadHop -> Sink.
  void Build(bool Blocks, int Hops) {
    if (Blocks) {
      auto* B = new TVNBlockGenerator(Root.get());
      B->SetBlockSize(Size);
      B->SetBlockCount(Count);
      Gen = B;
    } else {
      auto* S = new TVNSineGenerator(Root.get());
      S->SetBufferSize(Size);
      S->SetBufferCount(Count);
      Gen = S;
    }
    TVNKVSourcePin* Out = &Gen->OutputPin;
    for (int I = 0; I < Hops; ++I) {
      auto* Hop = new TMainThreadHop(Root.get());
      Out->Connect(&Hop->InputPin);
      Out = &Hop->OutputPin;
    }
    Sink = new TVNCollectingSink(Root.get());
    Out->Connect(&Sink->InputPin);
  }
  std::size_t Stops() const { return Sink->OperationCount("TKVStopOperation"); }

  TOwned<TComponent> Root{new TComponent(nullptr)};
  TVNStreamSource* Gen = nullptr;
  TVNCollectingSink* Sink = nullptr;
};

TEST_P(StreamEndTest, NaturalEndDeliversEveryQueuedBufferBeforeTheStop) {
  const TEndCase& C = GetParam();
  Build(C.Blocks, C.Hops);
  Gen->Start();
  // Every buffer is sent before the main thread runs anything: all of them
  // wait in the first queue when the stream reaches its end.
  ASSERT_TRUE(SpinUntil([&] { return Gen->BuffersSent() == Count; }));
  ASSERT_TRUE(PumpUntil([&] { return Stops() >= 1; }));
  ASSERT_TRUE(SpinUntil([&] { return !Gen->Active(); }));
  EXPECT_EQ(Gen->LastError(), "");
  EXPECT_EQ(Stops(), 1u);

  // All of them, in order, and the stop last.
  const auto Buffers = Sink->Buffers();
  ASSERT_EQ(Buffers.size(), static_cast<std::size_t>(Count));
  for (std::size_t I = 0; I < Buffers.size(); ++I) {
    if (C.Blocks) {
      const auto* B = static_cast<const TVNBlockBuffer*>(Buffers[I]->GetInstance());
      EXPECT_EQ(B->Data()[0], TVNBlockGenerator::PatternByte(static_cast<std::int64_t>(I), 0)) << I;
    } else {
      const auto* R = static_cast<const TVNRealBuffer*>(Buffers[I]->GetInstance());
      const auto* S = static_cast<const TVNSineGenerator*>(Gen);
      EXPECT_DOUBLE_EQ(R->Data()[1],
                       TVNSineGenerator::SampleValue(S->Amplitude(), S->Frequency(), S->SampleRate(),
                                                     static_cast<std::int64_t>(I) * Size + 1))
          << I;
    }
  }
  EXPECT_EQ(Sink->Arrivals().back().Operation, "TKVStopOperation");
}

INSTANTIATE_TEST_SUITE_P(Generators, StreamEndTest,
                         ::testing::Values(TEndCase{"Sine", false, 1}, TEndCase{"Blocks", true, 1},
                                           TEndCase{"SineTwoQueues", false, 2},
                                           TEndCase{"BlocksTwoQueues", true, 2}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The main thread never runs: a Stop from another thread ends the wait at the
// end of the stream, and the stop drops what waits.
TEST_F(StreamEndTest, StopWhileWaitingForTheMainThreadDropsWhatWaits) {
  Build(false, 1);
  Gen->Start();
  ASSERT_TRUE(SpinUntil([&] { return Gen->BuffersSent() == Count; }));
  std::thread Stopper([&] { Gen->Stop(); });
  Stopper.join();
  EXPECT_FALSE(Gen->Active());
  EXPECT_EQ(Stops(), 1u);
  Application->ProcessMessages();  // the marker left behind runs harmlessly
  EXPECT_EQ(Sink->BufferCount(), 0u);
  EXPECT_EQ(Stops(), 1u);
}

// A stop requested from downstream while the source waits ends the wait too.
TEST_F(StreamEndTest, StopRequestFromDownstreamEndsTheWait) {
  Build(true, 1);
  Gen->Start();
  ASSERT_TRUE(SpinUntil([&] { return Gen->BuffersSent() == Count; }));
  std::thread Requester([&] { Sink->SendStopCommand(); });
  Requester.join();
  ASSERT_TRUE(SpinUntil([&] { return Stops() >= 1; }));
  EXPECT_EQ(Sink->BufferCount(), 0u);
  EXPECT_FALSE(Gen->Active());
}

}  // namespace
}  // namespace VantorTest
