// The signal tap on a running chain: a generator streams from its own thread
// into a sink; the tap beside the sink sees every sample, at the stream's
// rate, and the sink misses nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "SignalTap.h"
#include "merovin/MVBuffers.h"
#include "merovin/MVOperations.h"
#include "vantor/VNComponents.h"

namespace {

using namespace std::chrono_literals;

TEST(SignalTapTest, SeesEverySampleOfARealStreamAtItsRate) {
  TOwned<TComponent> Owner = NewObject<TComponent>(nullptr);
  auto* Gen = static_cast<TVNSineGenerator*>(TVNSineGenerator::StaticClass()->Create(Owner.get()));
  auto* Sink =
      static_cast<TVNCollectingSink*>(TVNCollectingSink::StaticClass()->Create(Owner.get()));
  Gen->SetSampleRate(8000);
  Gen->SetFrequency(500);
  Gen->SetAmplitude(0.5);
  Gen->SetBufferSize(100);
  Gen->SetBufferCount(12);
  Gen->OutputPin.Connect(&Sink->InputPin);
  auto Tap = NewObject<SignalTap::TSignalTap>(nullptr, "Input: Gen1", 1.0);
  Gen->OutputPin.Connect(&Tap->InputPin);

  Gen->Start();
  ASSERT_TRUE(Sink->WaitForStop(10s));
  Gen->Stop();
  EXPECT_EQ(Sink->BufferCount(), 12u);
  const SignalPlot::TTraceData D = Tap->Snapshot();
  EXPECT_EQ(D.Title, "Input: Gen1");
  EXPECT_EQ(D.Frames, 1200);
  EXPECT_EQ(D.SampleRate, 8000) << "the rate of the start operation, not the fallback";
  EXPECT_EQ(D.Channels, 1);
  EXPECT_EQ(Tap->SampleBuffers(), 12);
  EXPECT_EQ(Tap->Note(), "");
  float Min = 1, Max = -1;
  for (const auto& B : D.Buckets[0]) Min = std::min(Min, B.Min), Max = std::max(Max, B.Max);
  EXPECT_NEAR(Max, 0.5, 1e-3);
  EXPECT_NEAR(Min, -0.5, 1e-3);
}

// Data blocks have no waveform: counted, not plotted.
TEST(SignalTapTest, CountsDataBlocksWithoutPlottingThem) {
  TOwned<TComponent> Owner = NewObject<TComponent>(nullptr);
  auto* Gen =
      static_cast<TVNBlockGenerator*>(TVNBlockGenerator::StaticClass()->Create(Owner.get()));
  auto* Sink =
      static_cast<TVNCollectingSink*>(TVNCollectingSink::StaticClass()->Create(Owner.get()));
  Gen->SetBlockCount(5);
  Gen->OutputPin.Connect(&Sink->InputPin);
  auto Tap = NewObject<SignalTap::TSignalTap>(nullptr, "blocks");
  Gen->OutputPin.Connect(&Tap->InputPin);
  Gen->Start();
  ASSERT_TRUE(Sink->WaitForStop(10s));
  Gen->Stop();
  EXPECT_EQ(Tap->BlockBuffers(), 5);
  EXPECT_EQ(Tap->SampleBuffers(), 0);
  EXPECT_EQ(Tap->Snapshot().Frames, 0);
  // A tap may go before the chain does; the source pin forgets it.
  Tap.reset();
  EXPECT_EQ(Gen->OutputPin.Connections().size(), 1u);
}

// A source pin whose deliveries the test makes.
class TTestSource : public TKVPin {
 public:
  using TKVPin::TKVPin;
  using TKVPin::DeliverData;
};

// An audio stream: its channels are named by the start's channel mask when
// the mask names one speaker per channel, and its samples are marked as
// fractions of full scale.
TEST(SignalTapTest, NamesAudioChannelsByTheirSpeakers) {
  struct TCase {
    Cardinal Mask;
    int Channels;
    std::vector<std::string> Names;
  };
  const TCase Cases[] = {
      {0x3F, 6, {"FL", "FR", "FC", "LFE", "BL", "BR"}},
      {0x60F, 6, {"FL", "FR", "FC", "LFE", "SL", "SR"}},
      {0x3, 6, {}},  // two speakers for six channels: no names
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Mask);
    TOwned<TComponent> Owner = NewObject<TComponent>(nullptr);
    TTestSource Source(Owner.get(), nullptr, TKVPinKind::pkSource, "OutputPin");
    auto Tap = NewObject<SignalTap::TSignalTap>(nullptr, "5.1");
    Source.Connect(&Tap->InputPin);
    const auto Format = MakeWaveFormatExtensible(WAVE_FORMAT_PCM, static_cast<Word>(C.Channels),
                                                 48000, 16, C.Mask);
    Source.Notify(MakeRef<TKVStartWaveOperation>(64, 48000.0f, Format));
    auto Buffer = TMVAudioBuffer::NewRef(MakeWaveFormat(WAVE_FORMAT_PCM,
                                                        static_cast<Word>(C.Channels), 48000, 16),
                                         64);
    Source.DeliverData(Buffer.Get());
    const SignalPlot::TTraceData D = Tap->Snapshot();
    EXPECT_EQ(Tap->Note(), "");
    EXPECT_EQ(D.Frames, 64);
    EXPECT_TRUE(D.FullScale);
    EXPECT_EQ(D.ChannelNames, C.Names);
    EXPECT_EQ(SignalPlot::ChannelLabel(D, 3), C.Names.empty() ? "channel 4" : C.Names[3]);
    Source.Close();
  }
}

}  // namespace
