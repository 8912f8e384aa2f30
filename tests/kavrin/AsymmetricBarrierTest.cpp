// The asymmetric barrier on the processor: a visitor that stores its record
// and reads a flag, against a closer that stores the flag, runs the barrier
// and reads the record, round after round with both released at one moment;
// on either path neither may ever miss both. A store buffer that lets both
// miss without the barrier shows up in most rounds of many pairings, but
// not on every processor, so its count proves the barrier ran as well: one
// heavy barrier per call on the asymmetric path, none on the symmetric one.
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

// Fewer under a sanitizer, which slows each round many times over. Each
// round runs kPairs pairings one after the other on both sides: a store
// buffer that lets both miss shows up in a few pairs of most rounds once the
// barrier is gone, where a single pairing per round catches it only now and
// then. (This file is compiled with optimization: unoptimized, the spills
// between the visitor's store and its load hide the reordering.)
constexpr int kRounds = VNTest::Sanitized ? 20 : 200;
constexpr int kPairs = 64;

// Waits for round I. It yields now and then: on a machine with fewer CPUs
// than the three threads of a round, a pure spin would burn a whole time
// slice each time the thread it waits for is not running.
void AwaitRound(const std::atomic<int>& Go, int I) {
  for (unsigned Spins = 1; Go.load(std::memory_order_acquire) != I; ++Spins)
    if (Spins % 64 == 0) std::this_thread::yield();
}

// A pairing's record and flag, each on a cache line of its own.
struct alignas(64) TEntrySlot {
  std::atomic<const void*> Entry{nullptr};
};
struct alignas(64) TFlagSlot {
  std::atomic<bool> Flag{false};
};

// The rounds, on one path; returns how many pairings both sides missed.
template <bool AsymmetricPath>
int RunRounds() {
  const int Marker = 0;
  std::vector<TEntrySlot> Entries(kPairs);
  std::vector<TFlagSlot> Flags(kPairs);
  alignas(64) std::atomic<int> Go{-1};
  alignas(64) std::atomic<int> Finished{0};
  std::vector<char> VisitorSawFlag(kPairs), CloserSawEntry(kPairs);
  std::thread Visitor([&] {
    for (int I = 0; I < kRounds; ++I) {
      AwaitRound(Go, I);
      for (std::size_t P = 0; P < kPairs; ++P) {
        PublishEntryAs<AsymmetricPath>(Entries[P].Entry, &Marker);
        VisitorSawFlag[P] = ReadFlagAs<AsymmetricPath>(Flags[P].Flag);
      }
      Finished.fetch_add(1);
    }
  });
  std::thread Closer([&] {
    for (int I = 0; I < kRounds; ++I) {
      AwaitRound(Go, I);
      for (std::size_t P = 0; P < kPairs; ++P) {
        Flags[P].Flag.store(true);
        BarrierAllThreads();
        CloserSawEntry[P] = ReadEntryAs<AsymmetricPath>(Entries[P].Entry) != nullptr;
      }
      Finished.fetch_add(1);
    }
  });
  int BothMissed = 0;
  for (int I = 0; I < kRounds; ++I) {
    for (std::size_t P = 0; P < kPairs; ++P) {
      Entries[P].Entry.store(nullptr);
      Flags[P].Flag.store(false);
    }
    Go.store(I, std::memory_order_release);
    while (Finished.load() != 2 * (I + 1)) std::this_thread::yield();
    for (std::size_t P = 0; P < kPairs; ++P)
      if (VisitorSawFlag[P] == 0 && CloserSawEntry[P] == 0) ++BothMissed;
  }
  Visitor.join();
  Closer.join();
  return BothMissed;
}

TEST_P(AsymmetricBarrierPairing, VisitorAndCloserNeverBothMiss) {
  const std::uint64_t BarriersBefore = TEST_HeavyBarriers();
  const int BothMissed = GetParam() ? RunRounds<true>() : RunRounds<false>();
  EXPECT_EQ(BothMissed, 0) << "in " << BothMissed << " of " << kRounds * kPairs
                           << " pairings the visitor missed the flag and the closer missed the record: "
                              "the barrier does not order the visitor's store before its load";
  // The asymmetric path issues one heavy barrier per call; the symmetric path none.
  EXPECT_EQ(TEST_HeavyBarriers() - BarriersBefore, GetParam() ? std::uint64_t{kRounds} * kPairs : 0u)
      << "BarrierAllThreads skipped the heavy barrier";
}

INSTANTIATE_TEST_SUITE_P(Paths, AsymmetricBarrierPairing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& I) {
                           return std::string(I.param ? "Asymmetric" : "Symmetric");
                         });

}  // namespace
