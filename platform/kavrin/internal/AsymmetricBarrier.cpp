// The asymmetric barrier (see AsymmetricBarrier.h for the pairing it keeps).
#include "kavrin/internal/AsymmetricBarrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace Kavrin::Detail {

namespace {

bool RegisterMembarrier() noexcept {
  const long Commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (Commands < 0 || (Commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Decided while the library loads, before any pin exists.
const bool GAvailable = RegisterMembarrier();
std::atomic<std::uint64_t> GHeavyBarriers{0};

}  // namespace

std::atomic<bool> GAsymmetric{GAvailable};

void BarrierAllThreads() noexcept {
  if (Asymmetric()) {
    if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
      // A child made by fork starts unregistered: register it, then again.
      if (syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0 ||
          syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        std::fprintf(stderr, "pin library: membarrier failed after registration\n");
        std::abort();
      }
    }
    GHeavyBarriers.fetch_add(1, std::memory_order_relaxed);
  }
  // Otherwise nothing: the flag stores and the entry loads are sequentially
  // consistent on both sides, which orders them without a fence.
}

std::uint64_t TEST_HeavyBarriers() noexcept { return GHeavyBarriers.load(std::memory_order_relaxed); }

bool TEST_SetAsymmetric(bool On) noexcept {
  GAsymmetric.store(On && GAvailable);
  return Asymmetric();
}

bool TEST_AsymmetricAvailable() noexcept { return GAvailable; }

bool TEST_Asymmetric() noexcept { return Asymmetric(); }

}  // namespace Kavrin::Detail
