// The flagged hand-off's ticket on its own: a waiter asleep on it wakes when
// the queue's side completes it, a poke releases a waiter whose condition to
// give up became true, the references decide reuse, and debug builds refuse
// a ticket completed twice or rearmed while in use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vantor/internal/VNHandoffTicket.h"

namespace {

using namespace std::chrono_literals;
using Vantor::Detail::TVNHandoff;
using Vantor::Detail::TVNTicketRef;

bool Within(std::chrono::milliseconds Limit, const std::function<bool()>& Done) {
  const auto End = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// How the waiter is let go: by completion (its buffer processed), or by a
// poke once its condition to give up holds (the filter closing, the main
// thread blocked). Each with and without the spin, so that the waiter is
// found both spinning and asleep.
struct TReleaseCase {
  const char* Name;
  bool ByCompletion;
  bool Spin;
};
const TReleaseCase ReleaseCases[] = {
    {"CompletionWakesASleeper", true, false},
    {"CompletionEndsASpin", true, true},
    {"PokeWakesASleeperThatGivesUp", false, false},
};

class HandoffTicketReleaseTest : public ::testing::TestWithParam<TReleaseCase> {};

TEST_P(HandoffTicketReleaseTest, ReleasesItsWaiter) {
  const TReleaseCase& Case = GetParam();
  TVNTicketRef Waiter = TVNTicketRef::Make();
  TVNTicketRef Queue = Waiter;  // the queue's reference
  EXPECT_EQ(Waiter->Word() & TVNHandoff::kRefMask, 2 * TVNHandoff::kRef);
  std::atomic<bool> GiveUp{false}, Returned{false};
  std::thread T([&] {
    Waiter->Wait([&] { return GiveUp.load(); }, Case.Spin);
    Returned = true;
  });
  if (!Case.Spin) {
    ASSERT_TRUE(Within(5s, [&] { return (Waiter->Word() & TVNHandoff::kSleeping) != 0; }))
        << "the waiter never announced its sleep";
  }
  if (Case.ByCompletion) {
    Queue.Complete();
    EXPECT_FALSE(Queue);
  } else {
    GiveUp = true;
    TVNHandoff::PokeAll();
  }
  const bool Woken = Within(5s, [&] { return Returned.load(); });
  if (!Woken) {  // let the thread go before failing, by whichever wake-up still works
    GiveUp = true;
    TVNHandoff::PokeAll();
    Queue.Complete();
  }
  T.join();
  ASSERT_TRUE(Woken) << "the waiter was not woken (" << Case.Name << ")";
  if (Case.ByCompletion) {
    EXPECT_TRUE(Waiter->Reusable()) << "done, with the waiter's reference the only one left";
    Waiter->Rearm();
    EXPECT_FALSE(Waiter->Reusable());
    EXPECT_EQ(Waiter->Word() & (TVNHandoff::kDone | TVNHandoff::kSleeping), 0u);
  } else if (Woken) {
    EXPECT_FALSE(Waiter->Reusable()) << "a waiter that gave up leaves the ticket to the queue";
    Queue.Complete();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, HandoffTicketReleaseTest, ::testing::ValuesIn(ReleaseCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Completion after the waiter has let go frees the ticket (the queue holds
// the last reference); a waiter that finds the ticket done does not sleep.
TEST(HandoffTicketTest, TheLastReferenceFreesAndADoneTicketDoesNotWait) {
  {
    TVNTicketRef Queue;
    {
      TVNTicketRef Waiter = TVNTicketRef::Make();
      Queue = Waiter;
    }
    EXPECT_EQ(Queue->Word() & TVNHandoff::kRefMask, TVNHandoff::kRef);
    Queue.Complete();  // frees it: a sanitizer or the poison would see a later use
  }
  TVNTicketRef Waiter = TVNTicketRef::Make();
  TVNTicketRef(Waiter).Complete();
  Waiter->Wait([] { return false; }, /*Spin=*/false);
  EXPECT_TRUE(Waiter->Reusable());
}

// The word's rules are checked where they could break (T1, T2).
TEST(HandoffTicketDeathTest, MisuseIsRefusedWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto CompleteTwice = [] {
    TVNTicketRef A = TVNTicketRef::Make();
    TVNTicketRef B = A;
    TVNTicketRef C = A;
    B.Complete();
    C.Complete();
  };
  EXPECT_DEATH(CompleteTwice(), "completed twice");
  const auto RearmInUse = [] {
    TVNTicketRef A = TVNTicketRef::Make();
    TVNTicketRef B = A;
    A->Rearm();
  };
  EXPECT_DEATH(RearmInUse(), "still in use");
}

}  // namespace
