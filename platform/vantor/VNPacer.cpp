#include "vantor/VNPacer.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace Vantor {

void TVNPacer::Begin(double Rate) {
  if (!(Rate >= MinRate && Rate <= MaxRate))
    throw EInvalidOperation(
        "TVNPacer: a real-time rate must be between 0.001 and 1e9 units a second, got " +
        std::to_string(Rate));
  FRate = Rate;
  FStart = TClock::now();
}

TVNPacer::TClock::time_point TVNPacer::DueAt(std::int64_t Units) const noexcept {
  // In nanoseconds from the start, never as a sum of per-buffer steps: the
  // rounding of one step would add up over a long stream.
  const double Seconds = static_cast<double>(Units) / FRate;
  const auto Offset = std::chrono::duration_cast<TClock::duration>(
      std::chrono::duration<double>(std::min(Seconds, 1e9)));
  return FStart + Offset;
}

bool TVNPacer::WaitUntilDue(std::int64_t Units, const std::atomic<bool>& Stop) {
  const TClock::time_point Due = DueAt(Units);
  std::unique_lock L(FLock);
  // A spurious wake-up, or one for another reason, sleeps again until the deadline.
  const bool Stopped =
      FWoken.wait_until(L, Due, [&] { return Stop.load(std::memory_order_acquire); });
  return !Stopped;
}

void TVNPacer::Wake() noexcept {
  {
    // Taken so that a wait between its check of the flag and its sleep
    // cannot miss this notification.
    std::lock_guard L(FLock);
  }
  FWoken.notify_all();
}

}  // namespace Vantor
