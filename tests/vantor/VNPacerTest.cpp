#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "vantor/VNPacer.h"

namespace {

using namespace std::chrono_literals;
using TClock = TVNPacer::TClock;

// Deadlines come from the start and the unit count alone, so a day of
// samples at 48 kHz ends on the nanosecond, with no rounding added up.
TEST(VNPacerTest, DeadlinesAreAbsoluteFromTheStart) {
  TVNPacer Pacer;
  Pacer.Begin(48000.0);
  const TClock::time_point Start = Pacer.DueAt(0);
  EXPECT_EQ(Pacer.DueAt(48000) - Start, 1s);
  EXPECT_EQ(Pacer.DueAt(24) - Start, 500us);
  EXPECT_EQ(Pacer.DueAt(48000LL * 86400) - Start, 86400s);
}

// A wait that starts late returns at once, and the next deadline is still
// measured from the start: the stream catches up instead of drifting.
TEST(VNPacerTest, ALateBufferIsCaughtUpNotCarriedOn) {
  TVNPacer Pacer;
  const std::atomic<bool> Stop{false};
  Pacer.Begin(1000.0);  // one unit a millisecond
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(Pacer.WaitUntilDue(20, Stop));
  ASSERT_TRUE(Pacer.WaitUntilDue(120, Stop));
  const TClock::time_point Back = TClock::now();
  EXPECT_GE(Back, Pacer.DueAt(120));
  // Due 120 ms after the start, not 100 + 120 ms: it came back well before that.
  EXPECT_LT(Back, Pacer.DueAt(220));
}

// A stop set before the wait, or during it, ends the wait without the
// deadline (an hour away here); the watchdog fails the test instead of hanging.
TEST(VNPacerTest, AStopEndsTheWaitAtOnce) {
  for (const bool Before : {true, false}) {
    SCOPED_TRACE(Before ? "stop before the wait" : "stop during the wait");
    TVNPacer Pacer;
    std::atomic<bool> Stop{Before};
    Pacer.Begin(1.0);
    auto Waited = std::async(std::launch::async, [&] { return Pacer.WaitUntilDue(3600, Stop); });
    if (!Before) {
      std::this_thread::sleep_for(20ms);
      Stop.store(true, std::memory_order_release);
      Pacer.Wake();
    }
    ASSERT_EQ(Waited.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(Waited.get());
  }
}

TEST(VNPacerTest, BeginRefusesARateNoSignalHas) {
  for (const double Rate : {0.0, -1.0, 1e-4, 2e9, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()}) {
    TVNPacer Pacer;
    EXPECT_THROW(Pacer.Begin(Rate), EInvalidOperation) << Rate;
  }
}

}  // namespace
