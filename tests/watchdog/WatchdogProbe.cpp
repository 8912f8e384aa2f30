// A test program whose one test hangs on purpose: a helper thread waits for
// a notification that never comes and the test waits for the helper.
// Run by WatchdogTest only (VN_WATCHDOG_PROBE_RUN guards a run by hand).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

std::mutex GMutex;
std::condition_variable GNever;

[[gnu::noinline]] void HelperThatWaitsForever() {
  std::unique_lock Lock(GMutex);
  GNever.wait(Lock, [] { return false; });
}

TEST(Probe, FinishesAtOnce) {}

TEST(Probe, Hangs) {
  if (std::getenv("VN_WATCHDOG_PROBE_RUN") == nullptr) GTEST_SKIP() << "run by WatchdogTest only";
  std::thread Helper(HelperThatWaitsForever);
  Helper.join();
}

}  // namespace
