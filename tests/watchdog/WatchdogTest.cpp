// The watchdog every test program carries: a test that hangs ends the program
// within its limit, naming the test and showing the stack of every thread,
// the hung ones included; a test that finishes is not disturbed.
#include <gtest/gtest.h>

#include <string>

#include "RunCommand.h"

namespace {

TEST(Watchdog, AHungTestAbortsWithTheStacksOfEveryThread) {
  const auto R = VNTest::RunCommand("VN_WATCHDOG_PROBE_RUN=1 VN_TEST_TIMEOUT=1 " + std::string(VN_WATCHDOG_PROBE) +
                                    " --gtest_filter=Probe.Hangs");
  EXPECT_NE(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("[ RUN      ] Probe.Hangs"), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.find("[       OK ] Probe.Hangs"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("watchdog: Probe.Hangs has run for more than 1 s"), std::string::npos) << R.Output;
  // The helper thread's own function, and the main thread waiting for it.
  EXPECT_NE(R.Output.find("HelperThatWaitsForever"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("the main thread"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("Probe_Hangs_Test::TestBody"), std::string::npos) << R.Output;
}

TEST(Watchdog, TestsThatFinishAreNotDisturbed) {
  const auto R = VNTest::RunCommand("VN_TEST_TIMEOUT=5 " + std::string(VN_WATCHDOG_PROBE) +
                                    " --gtest_filter=Probe.FinishesAtOnce");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(R.Output.find("watchdog"), std::string::npos) << R.Output;
}

}  // namespace
