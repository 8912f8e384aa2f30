#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Sanitized.h"
#include "rtl/internal/SpinWait.h"
#include "vcl/Forms.h"

namespace {

// How long a wake-up of the main thread's loop may take before a test calls
// it lost: far above a wake-up's real cost, far below the watchdog.
constexpr std::chrono::seconds kWakeLimit{VNTest::Sanitized ? 10 : 3};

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

// Voluntary context switches of the calling thread so far: how often it slept.
long SleepsOfThisThread() {
  rusage U{};
  ::getrusage(RUSAGE_THREAD, &U);
  return U.ru_nvcsw;
}

// Runs Items back-to-back hand-offs: a poster thread posts each item 5 µs
// after the last one ran (long enough for a main thread that does not spin
// to fall asleep), while this thread runs HandleMessageFor. Returns how
// often this thread slept during the items after the first tenth, or -1 if
// they did not all run.
long SleepsDuringBackToBackPosts(int Items) {
  std::atomic<int> Ran{0};
  std::atomic<bool> GiveUp{false};
  std::thread Poster([&] {
    for (int I = 0; I < Items && !GiveUp.load(); ++I) {
      Application->Post([&Ran] { Ran.fetch_add(1, std::memory_order_release); });
      while (Ran.load(std::memory_order_acquire) <= I && !GiveUp.load()) System::Detail::CpuRelax();
      const auto Next = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
      while (std::chrono::steady_clock::now() < Next) System::Detail::CpuRelax();
    }
  });
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  long SleepsAtWarm = -1;
  while (Ran.load() < Items && std::chrono::steady_clock::now() < Deadline) {
    Application->HandleMessageFor(std::chrono::milliseconds(100));
    if (SleepsAtWarm < 0 && Ran.load() >= Items / 10) SleepsAtWarm = SleepsOfThisThread();
  }
  const long Sleeps = SleepsOfThisThread() - SleepsAtWarm;
  GiveUp = true;
  Poster.join();
  Application->ProcessMessages();
  return Ran.load() == Items ? Sleeps : -1;
}

// A producer that posts again within microseconds of its last item running
// finds the main thread still awake in HandleMessageFor, which watches for
// more work before it sleeps: the main thread then sleeps almost never,
// where one that went to sleep between items sleeps once per item. Only the
// spin's presence is asserted, not its success under any load: a machine
// whose CPUs are all busy may keep the poster from running during the
// spin, so the best of a few rounds counts.
TEST(ApplicationTest, BackToBackPostsFindTheMainThreadAwake) {
  if (!System::Detail::SpinHere()) GTEST_SKIP() << "no other CPU to post while the main thread spins";
  constexpr int kItems = 500;
  long Best = kItems;
  for (int Round = 0; Round < 5 && Best >= kItems / 2; ++Round) {
    const long Sleeps = SleepsDuringBackToBackPosts(kItems);
    ASSERT_GE(Sleeps, 0) << "the hand-offs did not all run";
    Best = std::min(Best, Sleeps);
  }
  EXPECT_LT(Best, kItems / 2) << "the main thread slept between back-to-back posts " << Best
                              << " times in its best round of " << kItems;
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

// Run sleeps in its wait until the post from another thread wakes it. Should
// the post not wake it, a rescue ends Run after a few seconds and the test
// says so, rather than hang.
TEST(ApplicationTest, RunEndsOnTerminateFromAnotherThread) {
  std::atomic<bool> Ran{false}, Returned{false}, Rescued{false};
  std::thread T([&] {
    Application->Post([&] {
      Ran = true;
      Application->Terminate();
    });
  });
  std::thread Rescue([&] {
    const auto Limit = std::chrono::steady_clock::now() + kWakeLimit;
    while (!Returned && std::chrono::steady_clock::now() < Limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (Returned) return;
    Rescued = true;
    Application->Terminate();
  });
  Application->Run();
  Returned = true;
  T.join();
  Rescue.join();
  EXPECT_FALSE(Rescued) << "a post did not wake the main thread's loop (Run) within "
                        << kWakeLimit.count() << " s (work ran: " << Ran << ")";
  EXPECT_TRUE(Application->Terminated());
  Application->ProcessMessages();  // the post, if the rescue ended Run before it ran
  Application->ResetTerminated();
}

// Each call handles at most what waited when it began: work that posts more
// work (a producer faster than the main thread) cannot keep a call from
// returning. The count and the time budget bound it further.
TEST(ApplicationTest, EachCallRunsOnlyWhatWaitedWhenItBegan) {
  int Ran = 0;
  std::function<void()> Again = [&] {
    ++Ran;
    Application->Post(Again);  // endless, as a flood
  };
  for (int I = 0; I < 5; ++I) Application->Post(Again);
  EXPECT_TRUE(Application->ProcessMessages());
  EXPECT_EQ(Ran, 5);
  EXPECT_EQ(Application->ProcessMessages(2), 2u);
  EXPECT_EQ(Ran, 7);
  std::function<void()> Slow = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++Ran;
  };
  Application->ProcessMessages();  // the five pending ones post five more
  const int Before = Ran;
  for (int I = 0; I < 50; ++I) Application->Post(Slow);
  // The budget is spent after a few of the slow items; the rest waits.
  const std::size_t Done = Application->ProcessMessagesFor(std::chrono::milliseconds(10));
  EXPECT_GE(Done, 1u);
  EXPECT_LT(Done, 50u);
  EXPECT_FALSE(Application->BudgetSpent());  // outside a budgeted call
  // Drain: the flood items repost themselves, so stop them first.
  Again = [&] { ++Ran; };
  while (Application->ProcessMessages()) {
  }
  EXPECT_GT(Ran, Before);
  EXPECT_EQ(Application->PendingCount(), 0u);
}

// An item that its owner posts again and again (a queue's drain) shares the
// one order with plain work, may post itself again from Run, and then waits
// for the next call like any work posted meanwhile.
struct TCountingItem final : TApplication::TWorkItem {
  std::vector<std::string>* Log = nullptr;
  int Reposts = 0;
  bool Discarded = false;
  void Run() override {
    Log->push_back("item");
    if (Reposts-- > 0) Application->Post(*this);
  }
  void Discard() noexcept override { Discarded = true; }
};

TEST(ApplicationTest, WorkItemsKeepTheOrderAndRepostForTheNextCall) {
  std::vector<std::string> Log;
  TCountingItem Item;
  Item.Log = &Log;
  Item.Reposts = 1;
  Application->Post([&] { Log.push_back("a"); });
  Application->Post(Item);
  Application->Post([&] { Log.push_back("b"); });
  EXPECT_TRUE(Application->ProcessMessages());
  EXPECT_EQ(Log, (std::vector<std::string>{"a", "item", "b"}));
  EXPECT_EQ(Application->PendingCount(), 1u);  // the repost waits
  EXPECT_TRUE(Application->ProcessMessages());
  EXPECT_EQ(Log.back(), "item");
  EXPECT_FALSE(Application->ProcessMessages());
  EXPECT_FALSE(Item.Discarded);
}

// An application that ends with work queued gives items back to their owners
// and destroys plain work (and what it holds).
TEST(ApplicationTest, EndingApplicationDiscardsWhatStillWaits) {
  TCountingItem Item;
  auto Held = std::make_shared<int>(0);
  {
    TApplication App;
    App.Post(Item);
    App.Post([Held] {});
    EXPECT_EQ(App.PendingCount(), 2u);
  }
  EXPECT_TRUE(Item.Discarded);
  EXPECT_EQ(Held.use_count(), 1);
}

// The descriptor stays readable while a call runs its batch and work posted
// meanwhile (from another thread) waits for the next call; it goes quiet only
// once a call finds nothing left.
TEST(ApplicationTest, DescriptorReadableUntilACallFindsNothingLeft) {
  pollfd P{Application->WakeFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&P, 1, 0), 0);
  int Ran = 0, ReadableInside = 0;
  Application->Post([&] {
    ++Ran;
    ReadableInside += ::poll(&P, 1, 0);
    std::thread([] { Application->Post([] {}); }).join();
  });
  Application->Post([&] {
    ++Ran;
    ReadableInside += ::poll(&P, 1, 0);
  });
  EXPECT_TRUE(Application->ProcessMessages());
  EXPECT_EQ(Ran, 2);
  EXPECT_EQ(ReadableInside, 2);
  EXPECT_EQ(::poll(&P, 1, 0), 1);  // the other thread's work waits
  EXPECT_EQ(Application->PendingCount(), 1u);
  EXPECT_TRUE(Application->ProcessMessages());
  EXPECT_EQ(::poll(&P, 1, 0), 0);
}

// HandleMessageFor's timed sleep: with nothing posted it sleeps the whole
// timeout, no less, and returns false; work posted from another thread while
// it sleeps (or already waiting) ends the sleep at once and runs. A thread
// posts a rescue after a few seconds, so a sleep that ignores its deadline
// fails rather than hangs.
struct TTimedCase {
  const char* Name;
  std::chrono::milliseconds Timeout;
  int PostAfterMs;  // from another thread; -1: none, 0: before the call
  bool Ran;
  std::chrono::milliseconds AtLeast, Below;
};
const TTimedCase TimedCases[] = {
    {"NothingPostedSleepsTheTimeout", std::chrono::milliseconds(40), -1, false,
     std::chrono::milliseconds(40), std::chrono::milliseconds(2000)},
    {"ZeroTimeoutReturnsAtOnce", std::chrono::milliseconds(0), -1, false,
     std::chrono::milliseconds(0), std::chrono::milliseconds(1000)},
    {"WorkWaitingRunsWithoutSleeping", std::chrono::milliseconds(10000), 0, true,
     std::chrono::milliseconds(0), std::chrono::milliseconds(1000)},
    {"PostWhileAsleepEndsTheSleep", std::chrono::milliseconds(10000), 30, true,
     std::chrono::milliseconds(30), std::chrono::milliseconds(2000)},
};

class ApplicationTimedSleepTest : public ::testing::TestWithParam<TTimedCase> {};

TEST_P(ApplicationTimedSleepTest, SleepsUntilWorkOrTheTimeout) {
  const TTimedCase& C = GetParam();
  ASSERT_FALSE(Application->ProcessMessages());
  int Ran = 0;
  std::atomic<bool> Finished{false};
  if (C.PostAfterMs == 0) Application->Post([&] { ++Ran; });
  // Timed from before the poster starts: its post comes PostAfterMs after
  // that at the earliest, so a sleep it ends is never measured shorter.
  const auto Start = std::chrono::steady_clock::now();
  std::thread Poster([&] {
    if (C.PostAfterMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(C.PostAfterMs));
      Application->Post([&] { ++Ran; });
    }
    // The rescue, for a sleep that never ends.
    for (int I = 0; I < 400 && !Finished; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!Finished) Application->Wake();
  });
  const bool Result = Application->HandleMessageFor(C.Timeout);
  const auto Took = std::chrono::steady_clock::now() - Start;
  Finished = true;
  Poster.join();
  EXPECT_EQ(Result, C.Ran);
  EXPECT_EQ(Ran, C.Ran ? 1 : 0);
  EXPECT_GE(Took, C.AtLeast) << "woke before its timeout with nothing to do";
  EXPECT_LT(Took, C.Below) << "slept past the work or the timeout";
  pollfd P{Application->WakeFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&P, 1, 0), 0) << "the descriptor stayed readable with nothing waiting";
  while (Application->ProcessMessages()) {
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplicationTimedSleepTest, ::testing::ValuesIn(TimedCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The descriptor is readable exactly while work waits: after a post, after a
// call that left part of its batch (by count, by budget, or by an exception),
// and not after a Wake or a call that ran everything (nor after a timed
// sleep: ApplicationTimedSleepTest).
TEST(ApplicationTest, DescriptorReadableExactlyWhileWorkWaits) {
  pollfd P{Application->WakeFd(), POLLIN, 0};
  const auto Readable = [&] { return ::poll(&P, 1, 0) == 1; };
  ASSERT_FALSE(Readable());
  Application->Wake();
  EXPECT_FALSE(Readable()) << "a Wake posts no work";
  for (int I = 0; I < 3; ++I) Application->Post([] {});
  EXPECT_TRUE(Readable());
  EXPECT_EQ(Application->ProcessMessages(1), 1u);
  EXPECT_TRUE(Readable()) << "two items still wait after a call bounded by count";
  // The loop's own wait sees them too: it does not sleep, and clears the
  // descriptor only once they ran.
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Application->HandleMessageFor(std::chrono::milliseconds(1500)));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(1000))
      << "work left by a bounded call waited for the timeout";
  EXPECT_FALSE(Readable());
  Application->Post([] { throw Exception("boom"); });
  Application->Post([] {
    const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < Until) {
    }
  });
  Application->Post([] {});
  EXPECT_THROW(Application->ProcessMessages(), Exception);
  EXPECT_TRUE(Readable()) << "work behind a throwing item still waits";
  EXPECT_EQ(Application->ProcessMessagesFor(std::chrono::microseconds(100)), 1u);
  EXPECT_TRUE(Readable()) << "work behind a spent budget still waits";
  EXPECT_EQ(Application->PendingCount(), 1u);
  EXPECT_TRUE(Application->ProcessMessages());
  EXPECT_FALSE(Readable()) << "nothing waits";
  EXPECT_EQ(Application->PendingCount(), 0u);
}

// A main thread asleep in HandleMessage wakes for a post, Wake and Terminate
// from another thread, each made only once the main thread sleeps (a lost
// wake-up would show). The sleep is bounded, so a wake-up that never comes
// fails within seconds.
struct TWakeCase {
  const char* Name;
  void (*Call)(bool& Ran);
  bool Runs;  // whether the call posts work that the woken loop runs
};
const TWakeCase WakeCases[] = {
    {"Post", [](bool& Ran) { Application->Post([&Ran] { Ran = true; }); }, true},
    {"Wake", [](bool&) { Application->Wake(); }, false},
    {"Terminate", [](bool&) { Application->Terminate(); }, false},
};

class ApplicationWakeTest : public ::testing::TestWithParam<TWakeCase> {};

// Whether thread Tid of this process is asleep (in the kernel, not running).
bool Sleeping(pid_t Tid) {
  std::FILE* F = std::fopen(("/proc/self/task/" + std::to_string(Tid) + "/stat").c_str(), "r");
  if (F == nullptr) return false;
  char Line[512] = {};
  const bool Read = std::fgets(Line, sizeof Line, F) != nullptr;
  std::fclose(F);
  const char* State = Read ? std::strrchr(Line, ')') : nullptr;
  return State != nullptr && State[1] == ' ' && State[2] == 'S';
}

TEST_P(ApplicationWakeTest, WakesASleepingMainThread) {
  const TWakeCase& C = GetParam();
  const pid_t MainTid = static_cast<pid_t>(::syscall(SYS_gettid));
  for (int Round = 0; Round < 20; ++Round) {
    bool Ran = false;
    std::thread T([&] {
      const auto Limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!Sleeping(MainTid) && std::chrono::steady_clock::now() < Limit)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      C.Call(Ran);
    });
    const auto Start = std::chrono::steady_clock::now();
    const bool Result = Application->HandleMessageFor(2 * kWakeLimit);
    const auto Took = std::chrono::steady_clock::now() - Start;
    T.join();
    Application->ResetTerminated();
    ASSERT_LT(Took, kWakeLimit) << "round " << Round << ": a " << C.Name
                                << " did not wake the main thread's loop asleep in its wait";
    EXPECT_EQ(Result, C.Runs);
    EXPECT_EQ(Ran, C.Runs);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, ApplicationWakeTest, ::testing::ValuesIn(WakeCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace

namespace {

// A loop wrapper that closes the wake-up descriptor (asio's stream_descriptor
// does unless released) while the number is reused by a file: the
// application never writes into that file, and the loop raises, naming the
// misuse. In a child process: the application's descriptor stays broken.
TEST(ApplicationDeathTest, ClosedWakeDescriptorFailsLoudlyAndCorruptsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char Name[] = "/tmp/wakefd-XXXXXX";
        const int Fd = Application->WakeFd();
        ::close(Fd);
        const int File = ::mkstemp(Name);
        ::unlink(Name);
        if (File != Fd) std::_Exit(3);  // the number was not reused: nothing to show
        Application->Post([] {});
        struct stat St {};
        ::fstat(File, &St);
        if (St.st_size != 0) std::_Exit(4);
        try {
          Application->ProcessMessages();
          std::_Exit(5);
        } catch (const EInvalidOperation& E) {
          std::fprintf(stderr, "raised: %s\n", E.what());
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "was closed or replaced by the application");
}

#ifndef NDEBUG
// Running the loop from another thread is a programming error that debug builds catch.
TEST(ApplicationDeathTest, LoopFromAnotherThreadIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { Application->ProcessMessages(); }).join(),
               "main-thread loop was run from another thread");
}
#endif

}  // namespace
