// Spinning before sleeping only where another CPU can answer: the decision
// from the CPUs the affinity masks allow and the cgroup quota, the quota's
// parsing, and the masks read from the process's threads.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "rtl/internal/SpinWait.h"

namespace {

using namespace System::Detail;
constexpr double kNoQuota = std::numeric_limits<double>::infinity();

struct TDecisionCase {
  const char* Name;
  unsigned Cpus;
  double Quota;
  bool Spin;
};
const TDecisionCase DecisionCases[] = {
    {"OneCpu", 1, kNoQuota, false},          {"TwoCpus", 2, kNoQuota, true},
    {"ManyCpus", 16, kNoQuota, true},        {"ManyCpusQuotaOfOne", 16, 1.0, false},
    {"ManyCpusQuotaOfHalf", 16, 0.5, false}, {"ManyCpusQuotaOfOneAndAHalf", 16, 1.5, false},
    {"ManyCpusQuotaOfTwo", 16, 2.0, true},   {"OneCpuLargeQuota", 1, 8.0, false},
};

class SpinDecisionTest : public ::testing::TestWithParam<TDecisionCase> {};

TEST_P(SpinDecisionTest, SpinsOnlyWithAnotherCpuToAnswer) {
  const auto& C = GetParam();
  EXPECT_EQ(SpinWorthwhile(C.Cpus, C.Quota), C.Spin);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpinDecisionTest, ::testing::ValuesIn(DecisionCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SpinWaitTest, ReadsTheQuotaLine) {
  EXPECT_EQ(ParseCpuMax("max 100000"), kNoQuota);
  EXPECT_DOUBLE_EQ(ParseCpuMax("50000 100000"), 0.5);
  EXPECT_DOUBLE_EQ(ParseCpuMax("250000 100000\n"), 2.5);
  for (const char* Bad : {"", "garbage", "100000", "5 0", "x 100000"})
    EXPECT_EQ(ParseCpuMax(Bad), kNoQuota) << "'" << Bad << "'";
}

cpu_set_t Cpus(std::initializer_list<int> List) {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  for (int C : List) CPU_SET(C, &Set);
  return Set;
}

TEST(SpinWaitTest, CountsTheCpusEitherThreadMayUse) {
  EXPECT_EQ(CpusInEither(Cpus({3}), Cpus({3})), 1u) << "both pinned to one CPU";
  EXPECT_EQ(CpusInEither(Cpus({3}), Cpus({5})), 2u) << "pinned apart";
  EXPECT_EQ(CpusInEither(Cpus({0, 1}), Cpus({1})), 2u);
  EXPECT_EQ(CpusInEither(Cpus({}), Cpus({})), 1u) << "an empty mask counts as one CPU";
}

// Every thread of the process counts, the ones the test did not make too
// (the test watchdog's, say): with all of them pinned to one CPU the answer is
// one, and a thread pinned to another CPU makes it two.
TEST(SpinWaitTest, AllowedCpusUnitesTheThreadsMasks) {
  cpu_set_t Saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof Saved, &Saved), 0);
  std::vector<int> Mine;
  for (int C = 0; C < CPU_SETSIZE; ++C)
    if (CPU_ISSET(C, &Saved)) Mine.push_back(C);
  // Every other thread's mask, to put back afterwards.
  std::vector<std::pair<pid_t, cpu_set_t>> Others;
  if (DIR* Tasks = ::opendir("/proc/self/task")) {
    while (const dirent* Task = ::readdir(Tasks)) {
      const long Tid = std::strtol(Task->d_name, nullptr, 10);
      cpu_set_t Mask;
      if (Tid > 0 && ::sched_getaffinity(static_cast<pid_t>(Tid), sizeof Mask, &Mask) == 0)
        Others.emplace_back(static_cast<pid_t>(Tid), Mask);
    }
    ::closedir(Tasks);
  }
  const auto PinTid = [](pid_t Tid, int Cpu) {
    const cpu_set_t One = Cpus({Cpu});
    return ::sched_setaffinity(Tid, sizeof One, &One) == 0;
  };
  for (const auto& [Tid, Mask] : Others) ASSERT_TRUE(PinTid(Tid, Mine[0])) << "thread " << Tid;
  ASSERT_TRUE(PinTid(0, Mine[0]));
  unsigned Together = 0, Apart = 0;
  std::thread([&] { Together = PinTid(0, Mine[0]) ? AllowedCpus() : 0; }).join();
  if (Mine.size() > 1) std::thread([&] { Apart = PinTid(0, Mine[1]) ? AllowedCpus() : 0; }).join();
  for (const auto& [Tid, Mask] : Others) ::sched_setaffinity(Tid, sizeof Mask, &Mask);
  ASSERT_EQ(::sched_setaffinity(0, sizeof Saved, &Saved), 0);
  EXPECT_EQ(Together, 1u);
  EXPECT_FALSE(SpinWorthwhile(Together, kNoQuota));
  if (Mine.size() > 1) {
    EXPECT_EQ(Apart, 2u);
  }
}

// Without the spin the condition is asked once; with it, until it holds.
TEST(SpinWaitTest, SpinUntilAsksOnceWhenSpinningDoesNotPay) {
  int Asked = 0;
  EXPECT_FALSE(SpinUntil([&] { return ++Asked > 5; }, std::chrono::microseconds(1000), false));
  EXPECT_EQ(Asked, 1);
  Asked = 0;
  EXPECT_TRUE(SpinUntil([&] { return ++Asked > 5; }, std::chrono::microseconds(100000), true));
  EXPECT_EQ(Asked, 6);
}

// The main loop's spin before it sleeps follows how soon work has been
// coming: gaps of a few microseconds earn a spin of about twice that (at
// least a tenth of the cap), gaps past the cap (a paced or idle producer)
// none, and one late gap among short ones does not end the spinning while a
// run of them does.
struct TAdaptiveCase {
  const char* Name;
  std::vector<int> GapsUs;  // idle periods observed, in order
  int MinWindowUs, MaxWindowUs;
};
const TAdaptiveCase AdaptiveCases[] = {
    {"Fresh", {}, 20, 20},
    {"ShortGaps", {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 6, 8},
    {"ImmediateWork", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 2},
    {"PacedPastTheCap", {50, 50, 50, 50}, 0, 0},
    {"OneLateGap", {3, 3, 3, 3, 3, 3, 3, 3, 50}, 1, 20},
    {"LateThenShortAgain", {50, 50, 50, 50, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 6, 9},
    {"LongIdleCountsAsTheCap", {10 * 1000 * 1000, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 6, 20},
};

class AdaptiveSpinTest : public ::testing::TestWithParam<TAdaptiveCase> {};

TEST_P(AdaptiveSpinTest, SpinsAboutTwiceTheRecentGapUnderTheCap) {
  TAdaptiveSpin Spin{std::chrono::microseconds(20)};
  for (int Gap : GetParam().GapsUs) Spin.Observe(std::chrono::microseconds(Gap));
  const auto Window = std::chrono::duration_cast<std::chrono::microseconds>(Spin.Window()).count();
  EXPECT_GE(Window, GetParam().MinWindowUs);
  EXPECT_LE(Window, GetParam().MaxWindowUs);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdaptiveSpinTest, ::testing::ValuesIn(AdaptiveCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
