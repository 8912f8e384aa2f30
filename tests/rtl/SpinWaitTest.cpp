// Spinning before sleeping only where another CPU can answer: the decision
// from the CPUs the affinity mask allows and the cgroup quota, the quota's
// parsing, and the affinity read from the calling thread.
#include <gtest/gtest.h>
#include <sched.h>

#include <limits>
#include <thread>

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

// The affinity is the calling thread's: pinned to one CPU, it sees one.
TEST(SpinWaitTest, AllowedCpusFollowsTheAffinityMask) {
  unsigned Pinned = 0, Mine = AllowedCpus();
  std::thread([&] {
    cpu_set_t Set;
    CPU_ZERO(&Set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof Set, &Set), 0);
    int First = 0;
    while (!CPU_ISSET(First, &Set)) ++First;
    CPU_ZERO(&Set);
    CPU_SET(First, &Set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof Set, &Set), 0);
    Pinned = AllowedCpus();
  }).join();
  EXPECT_EQ(Pinned, 1u);
  EXPECT_GE(Mine, 1u);
  EXPECT_FALSE(SpinWorthwhile(Pinned, CgroupQuotaCpus()));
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

}  // namespace
