// Counts every allocation of the process while a warm chain streams in
// stNone: generator -> real filter -> counting sink must allocate nothing per
// buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "merovin/MVBuffers.h"
#include "vantor/VNCommonFilter.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

#include "CountingNew.h"

namespace {

// Waits without allocating: the main thread only reads an atomic counter.
bool SpinFor(const TVNCountingSink& Sink, std::int64_t Count) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Sink.Buffers() < Count) {
    if (std::chrono::steady_clock::now() > End) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class TPassFilter : public TVNCommonRealFilter {
 public:
  using TVNCommonRealFilter::TVNCommonRealFilter;
};

// The count would say nothing if buffer storage bypassed the replacements.
TEST(AllocationTest, BufferStorageIsCounted) {
  const std::int64_t Before = CountingNew::Total();
  TVNRealBuffer Real(100);
  TVNBlockBuffer Block(100);
  EXPECT_EQ(CountingNew::Total() - Before, 2);
}

// A buffer made with MakeRef is one allocation, object and samples together,
// for every constructor that sizes it; the samples still start on a cache line.
struct TMakeCase {
  const char* Name;
  TRef<IVNDataBuffer> (*Make)();
};

const TWaveFormatEx Mono16{WAVE_FORMAT_PCM, 1, 100, 200, 2, 16, 0};
const double Reals[5] = {1, 2, 3, 4, 5};
const Byte Bytes[7] = {1, 2, 3, 4, 5, 6, 7};

const TMakeCase MakeCases[] = {
    {"RealCount", [] { return TRef<IVNDataBuffer>(MakeRef<TVNRealBuffer>(std::size_t{64})); }},
    {"RealValues",
     [] { return TRef<IVNDataBuffer>(MakeRef<TVNRealBuffer>(std::span<const double>(Reals))); }},
    {"RealCopy",
     [] {
       static const TRef<IVNRealBuffer> Source = MakeRef<TVNRealBuffer>(std::size_t{1000});
       return TRef<IVNDataBuffer>(MakeRef<TVNRealBuffer>(Source));
     }},
    {"BlockCount", [] { return TRef<IVNDataBuffer>(MakeRef<TVNBlockBuffer>(std::size_t{3})); }},
    {"BlockValues",
     [] { return TRef<IVNDataBuffer>(MakeRef<TVNBlockBuffer>(std::span<const Byte>(Bytes))); }},
    {"BlockCopy",
     [] {
       static const TRef<IVNBlockBuffer> Source = MakeRef<TVNBlockBuffer>(std::size_t{4097});
       return TRef<IVNDataBuffer>(MakeRef<TVNBlockBuffer>(Source));
     }},
    {"AudioFrames", [] { return TRef<IVNDataBuffer>(MakeRef<TMVAudioBuffer>(Mono16, 33)); }},
    {"AudioBytes",
     [] {
       return TRef<IVNDataBuffer>(MakeRef<TMVAudioBuffer>(Mono16, std::span<const Byte>(Bytes)));
     }},
    {"AudioCopy",
     [] {
       static const TRef<IMVAudioBuffer> Source = MakeRef<TMVAudioBuffer>(Mono16, 500);
       return TRef<IVNDataBuffer>(MakeRef<TMVAudioBuffer>(Source));
     }},
};

class MakeRefAllocationTest : public ::testing::TestWithParam<TMakeCase> {};

TEST_P(MakeRefAllocationTest, IsOneAllocationWithAlignedSamples) {
  GetParam().Make();  // the sources, made once
  const std::int64_t Before = CountingNew::Total();
  TRef<IVNDataBuffer> Buffer = GetParam().Make();
  EXPECT_EQ(CountingNew::Total() - Before, 1);
  EXPECT_GT(Buffer->ByteSize(), 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(Buffer->RawData()) % 64, 0u);
}

INSTANTIATE_TEST_SUITE_P(Buffers, MakeRefAllocationTest, ::testing::ValuesIn(MakeCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(AllocationTest, WarmRealChainAllocatesNothingPerBuffer) {
  {
    TVNSineGenerator Gen(nullptr);
    TPassFilter Filter(nullptr);
    TVNCountingSink Sink(nullptr);
    Gen.SetBufferSize(256);
    Gen.OutputPin.Connect(&Filter.InputPin);
    Filter.OutputPin.Connect(&Sink.InputPin);
    Gen.Start();
    ASSERT_TRUE(SpinFor(Sink, 200));  // warm: every reused buffer has its size
    const std::int64_t FromBuffers = Sink.Buffers();
    const std::int64_t Before = CountingNew::Total();
    ASSERT_TRUE(SpinFor(Sink, FromBuffers + 2000));
    const std::int64_t After = CountingNew::Total();
    const std::int64_t ToBuffers = Sink.Buffers();
    Gen.Stop();
    const double PerBuffer = double(After - Before) / double(ToBuffers - FromBuffers);
    std::printf("allocations per buffer once warm: %.4f (%lld over %lld buffers)\n", PerBuffer,
                static_cast<long long>(After - Before),
                static_cast<long long>(ToBuffers - FromBuffers));
    EXPECT_EQ(After - Before, 0);
  }
  EXPECT_EQ(TVNBufferCounter::TEST_LiveCount(), 0);
  EXPECT_EQ(TKVNotifyOperation::TEST_LiveCount(), 0);
}

}  // namespace
