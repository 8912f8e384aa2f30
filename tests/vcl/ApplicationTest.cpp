#include <gtest/gtest.h>
#include <poll.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vcl/Forms.h"

namespace {

TEST(ApplicationTest, ManyProducersKeepOrderAndLoseNothing) {
  constexpr int Producers = 4, Items = 2000;
  std::vector<int> Next(Producers, 0);
  int Bad = 0, Total = 0;
  std::vector<std::thread> Threads;
  for (int P = 0; P < Producers; ++P)
    Threads.emplace_back([&, P] {
      for (int I = 0; I < Items; ++I)
        Application->Post([&, P, I] {
          if (Next[P] != I) ++Bad;
          Next[P] = I + 1;
          ++Total;
        });
    });
  while (Total < Producers * Items) Application->HandleMessageFor(std::chrono::milliseconds(100));
  for (auto& T : Threads) T.join();
  Application->ProcessMessages();
  EXPECT_EQ(Bad, 0);
  EXPECT_EQ(Total, Producers * Items);
}

TEST(ApplicationTest, DescriptorWakesPollWhileWorkWaits) {
  ASSERT_TRUE(Application->IsMainThread());
  pollfd P{Application->WakeFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&P, 1, 0), 0);
  bool Ran = false;
  std::thread T([&] { Application->Post([&] { Ran = true; }); });
  ASSERT_EQ(::poll(&P, 1, 5000), 1);
  T.join();
  EXPECT_TRUE(Application->ProcessMessages());
  EXPECT_TRUE(Ran);
  EXPECT_EQ(::poll(&P, 1, 0), 0);
}

// Both entry points that run posted work pass a work item's exception to
// their caller and keep what still waits for the next call.
struct TRunCase {
  const char* Name;
  void (*Run)();
};
const TRunCase RunCases[] = {
    {"ProcessMessages", [] { Application->ProcessMessages(); }},
    {"HandleMessage", [] { Application->HandleMessage(); }},
};

class ApplicationExceptionTest : public ::testing::TestWithParam<TRunCase> {};

TEST_P(ApplicationExceptionTest, ReachesCallerAndLaterWorkStillRuns) {
  int Ran = 0;
  Application->Post([&] { ++Ran; });
  Application->Post([] { throw std::runtime_error("boom"); });
  Application->Post([&] { ++Ran; });
  EXPECT_THROW(GetParam().Run(), std::runtime_error);
  EXPECT_EQ(Ran, 1);
  EXPECT_EQ(Application->PendingCount(), 1u);
  pollfd P{Application->WakeFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&P, 1, 0), 1);
  GetParam().Run();
  EXPECT_EQ(Ran, 2);
  EXPECT_EQ(::poll(&P, 1, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, ApplicationExceptionTest, ::testing::ValuesIn(RunCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ApplicationTest, RunEndsOnTerminateFromAnotherThread) {
  std::thread T([] { Application->Post([] { Application->Terminate(); }); });
  Application->Run();
  T.join();
  EXPECT_TRUE(Application->Terminated());
  Application->ResetTerminated();
}

}  // namespace

namespace {

#ifndef NDEBUG
// Running the loop from another thread is a programming error that debug builds catch.
TEST(ApplicationDeathTest, LoopFromAnotherThreadIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { Application->ProcessMessages(); }).join(),
               "main-thread loop was run from another thread");
}
#endif

}  // namespace
