// Real-time pacing for a source that streams from a thread of its own: with
// it the source sends a stream no faster than the signal's own rate, as a
// device or a live view needs, instead of as fast as the CPU allows.
//
// Deadlines are absolute on the monotonic clock: unit N of the stream (a
// sample frame, a block) is due at Begin's time + N / Rate. A buffer that
// goes out late therefore does not push the later ones back: they catch up,
// and the whole stream takes its signal's length, whatever the scheduling
// delay of each wait. A wait sleeps on a condition variable; Wake ends it, so
// a stop never waits for a deadline.
//
// Use: the stream thread calls Begin once, then WaitUntilDue(units sent so
// far) before each buffer and WaitUntilDue(total) after the last; whoever sets
// the stop flag the waits watch calls Wake after setting it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "rtl/System.h"

namespace Vantor {

class PACKAGE TVNPacer {
 public:
  using TClock = std::chrono::steady_clock;

  // The most a rate may be, and the least: a rate outside them is no signal's.
  static constexpr double MinRate = 1e-3;
  static constexpr double MaxRate = 1e9;

  // Starts the clock: unit 0 is due now, at Rate units a second. Raises
  // EInvalidOperation for a rate outside MinRate..MaxRate (NaN too).
  // Thread: the stream's. Locks: none.
  void Begin(double Rate);
  // When unit Units is due. Thread: the stream's.
  TClock::time_point DueAt(std::int64_t Units) const noexcept;
  // Sleeps until unit Units is due, or until Stop holds; Stop is checked under
  // the pacer's lock, so a Wake after Stop was set is never missed. Returns
  // false when Stop ended the wait (or held already), true when the unit is
  // due. Thread: the stream's. Locks: the pacer's own, released while it sleeps.
  bool WaitUntilDue(std::int64_t Units, const std::atomic<bool>& Stop);
  // Lets a wait see that its stop flag changed. Call after setting the flag.
  // Thread: any. Locks: the pacer's own, briefly.
  void Wake() noexcept;

 private:
  TClock::time_point FStart{};
  double FRate = 1.0;
  std::mutex FLock;
  std::condition_variable FWoken;
};

}  // namespace Vantor

#ifndef VN_NO_USING_NAMESPACE
using namespace Vantor;
#endif
