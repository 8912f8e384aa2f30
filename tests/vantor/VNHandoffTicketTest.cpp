// The flagged hand-off's ticket on its own: a waiter asleep on it wakes when
// the queue's side completes it, a poke releases a waiter whose condition to
// give up became true, the references decide reuse, and debug builds refuse
// a ticket completed twice or rearmed while in use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "HangGuard.h"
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

// A release-all event (the condition to give up set, then PokeAll) that
// lands between the waiter's last look at its condition and its sleep is not
// lost: the poke changes the word, so that sleep does not begin. The hook
// makes the event happen exactly there, on the waiter's own thread.
TEST(HandoffTicketTest, APokeJustBeforeTheSleepIsNotLost) {
  TVNTicketRef Waiter = TVNTicketRef::Make();
  TVNTicketRef Queue = Waiter;
  struct TEvent {
    std::atomic<bool> GiveUp{false};
    std::atomic<int> Calls{0};
  } Event;
  Vantor::Detail::TEST_SetTicketSleepHook(
      [](void* Context) {
        auto* E = static_cast<TEvent*>(Context);
        if (E->Calls.fetch_add(1) != 0) return;
        E->GiveUp = true;
        TVNHandoff::PokeAll();
      },
      &Event);
  std::atomic<bool> Returned{false};
  std::thread T([&] {
    Waiter->Wait([&] { return Event.GiveUp.load(); }, /*Spin=*/false);
    Returned = true;
  });
  const bool Woken = Within(VNTest::HangLimit(), [&] { return Returned.load(); });
  Vantor::Detail::TEST_SetTicketSleepHook(nullptr, nullptr);
  if (!Woken) Queue.Complete();  // let it go before failing
  T.join();
  EXPECT_TRUE(Woken) << "a poke made just before the waiter slept was lost: it did not change the "
                        "ticket's word";
  EXPECT_EQ(Event.Calls.load(), 1);
  Queue.Complete();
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
