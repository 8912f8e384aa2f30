// The asymmetric barrier on the processor: a visitor that stores its record
// and reads a flag, against a closer that stores the flag, runs the barrier
// and reads the record, round after round with both released at one moment;
// on either path neither may ever miss both. A store buffer that lets both
// miss without the barrier shows up only now and then (rarely on some
// processors), so what proves the barrier ran is its count: one heavy
// barrier per call on the asymmetric path, none on the symmetric one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Sanitized.h"
#include "kavrin/internal/AsymmetricBarrier.h"

namespace {

using namespace Kavrin::Detail;

class AsymmetricBarrierPairing : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    FSaved = TEST_Asymmetric();
    if (GetParam() && !TEST_AsymmetricAvailable()) GTEST_SKIP() << "the kernel refuses membarrier here";
    ASSERT_EQ(TEST_SetAsymmetric(GetParam()), GetParam());
  }
  void TearDown() override { TEST_SetAsymmetric(FSaved); }

 private:
  bool FSaved = false;
};

// Fewer under a sanitizer, which slows each round many times over.
constexpr int kRounds = VNTest::Sanitized ? 500 : 2000;

// Waits for round I. It yields now and then: on a machine with fewer CPUs
// than the three threads of a round, a pure spin would burn a whole time
// slice each time the thread it waits for is not running.
void AwaitRound(const std::atomic<int>& Go, int I) {
  for (unsigned Spins = 1; Go.load(std::memory_order_acquire) != I; ++Spins)
    if (Spins % 64 == 0) std::this_thread::yield();
}

// The rounds, on one path; returns how many of them both sides missed.
template <bool AsymmetricPath>
int RunRounds() {
  const int Marker = 0;
  alignas(64) std::atomic<const void*> Entry{nullptr};
  alignas(64) std::atomic<bool> Flag{false};
  alignas(64) std::atomic<int> Go{-1};
  alignas(64) std::atomic<int> Finished{0};
  std::vector<char> VisitorSawFlag(kRounds), CloserSawEntry(kRounds);
  std::thread Visitor([&] {
    for (int I = 0; I < kRounds; ++I) {
      AwaitRound(Go, I);
      PublishEntryAs<AsymmetricPath>(Entry, &Marker);
      VisitorSawFlag[static_cast<std::size_t>(I)] = ReadFlagAs<AsymmetricPath>(Flag);
      Finished.fetch_add(1);
    }
  });
  std::thread Closer([&] {
    for (int I = 0; I < kRounds; ++I) {
      AwaitRound(Go, I);
      Flag.store(true);
      BarrierAllThreads();
      CloserSawEntry[static_cast<std::size_t>(I)] = ReadEntryAs<AsymmetricPath>(Entry) != nullptr;
      Finished.fetch_add(1);
    }
  });
  int BothMissed = 0;
  for (int I = 0; I < kRounds; ++I) {
    Entry.store(nullptr);
    Flag.store(false);
    Go.store(I, std::memory_order_release);
    while (Finished.load() != 2 * (I + 1)) std::this_thread::yield();
    const auto R = static_cast<std::size_t>(I);
    if (VisitorSawFlag[R] == 0 && CloserSawEntry[R] == 0) ++BothMissed;
  }
  Visitor.join();
  Closer.join();
  return BothMissed;
}

TEST_P(AsymmetricBarrierPairing, VisitorAndCloserNeverBothMiss) {
  const std::uint64_t BarriersBefore = TEST_HeavyBarriers();
  const int BothMissed = GetParam() ? RunRounds<true>() : RunRounds<false>();
  EXPECT_EQ(BothMissed, 0) << "in " << BothMissed << " of " << kRounds
                           << " rounds the visitor missed the flag and the closer missed the record: "
                              "the barrier does not order the visitor's store before its load";
  // The asymmetric path issues one heavy barrier per call; the symmetric path none.
  EXPECT_EQ(TEST_HeavyBarriers() - BarriersBefore, GetParam() ? std::uint64_t{kRounds} : 0u)
      << "BarrierAllThreads skipped the heavy barrier";
}

INSTANTIATE_TEST_SUITE_P(Paths, AsymmetricBarrierPairing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& I) {
                           return std::string(I.param ? "Asymmetric" : "Symmetric");
                         });

}  // namespace
