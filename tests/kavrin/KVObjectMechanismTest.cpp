// The lock manager's mechanisms one at a time, each in the smallest case that
// shows what it is for: a wake-up passed on by a thread that did not use it,
// the waiters flag a woken locker takes again, a sleeper that finds its
// object gone from the lock it was about to sleep on, a retired lock that
// wakes the sleeper queued on it late, holds released through a cell merged
// away while held, and two threads at once in join, leave, forwarded release
// and tie cutting (ThreadSanitizer and the debug invariant checks watch
// those). A lost wake-up fails within seconds, naming what broke, and
// the test then frees the sleepers (a split of the free lock wakes them all).
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/KVObject.h"
#include "kavrin/internal/Testing.h"

namespace {

using namespace std::chrono_literals;

// Waits for Pred up to Limit (a few seconds: what it waits for takes
// microseconds when nothing is broken).
bool Within(std::chrono::milliseconds Limit, const std::function<bool()>& Pred) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Pred()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread T is asleep in the futex system call.
bool AsleepInFutex(pid_t T) {
  if (T == 0) return false;
  const std::string Task = "/proc/self/task/" + std::to_string(T);
  std::ifstream Stat(Task + "/stat");
  std::string Line;
  std::getline(Stat, Line);
  const auto Paren = Line.rfind(')');
  if (Paren == std::string::npos || Paren + 2 >= Line.size() || Line[Paren + 2] != 'S') return false;
  std::ifstream Syscall(Task + "/syscall");
  long Number = -1;
  Syscall >> Number;
  return Number == SYS_futex;
}

// Wakes every thread asleep on Object's lock (once it is free): a split of
// a free lock wakes all its sleepers. Ends a test whose wake-up got lost
// instead of leaving its threads asleep.
void WakeEveryone(TKVObject& Object) {
  TKVObject Shaker(&Object);
  Shaker.RemoveShareLock(&Object);
}

using Kavrin::Detail::TSleepStep;

// Stops chosen threads at one step of their sleep on a lock's word (the
// library's test hook) until the test lets them go on. A thread names itself
// in a slot before it takes a lock; it stops once, at the first time it
// reaches that slot's step, and passes every other step. Declared after the
// threads it steers (and after the holds they wait for), so that it lets
// them all go before those end and the threads are joined.
class TSleepSteer {
 public:
  static constexpr int kSlots = 2;
  TSleepSteer() { Kavrin::Detail::TEST_SetSleepHook(&Hook, this); }
  ~TSleepSteer() {
    for (auto& S : FSlots) S.Go.store(true);
    Kavrin::Detail::TEST_SetSleepHook(nullptr, nullptr);
    while (FInside.load() != 0) std::this_thread::yield();
  }
  TSleepSteer(const TSleepSteer&) = delete;
  TSleepSteer& operator=(const TSleepSteer&) = delete;

  // Called by the thread that Slot steers, before it takes a lock.
  void StopMeAt(int Slot, TSleepStep Step) {
    FSlots[Slot].Step.store(Step);
    FSlots[Slot].Id.store(Tid());
  }
  pid_t Id(int Slot) const { return FSlots[Slot].Id.load(); }
  bool WaitStopped(int Slot) const {
    return Within(5s, [&] { return FSlots[Slot].Stopped.load(); });
  }
  void Go(int Slot) { FSlots[Slot].Go.store(true); }

 private:
  struct TSlot {
    std::atomic<pid_t> Id{0};
    std::atomic<TSleepStep> Step{TSleepStep::Entry};
    std::atomic<bool> Stopped{false}, Go{false};
  };
  static void Hook(void* Context, TSleepStep Step) {
    auto& Self = *static_cast<TSleepSteer*>(Context);
    Self.FInside.fetch_add(1);
    const pid_t Me = Tid();
    for (TSlot& S : Self.FSlots) {
      if (S.Id.load() != Me || S.Step.load() != Step || S.Stopped.load()) continue;
      S.Stopped.store(true);
      while (!S.Go.load()) std::this_thread::yield();
    }
    Self.FInside.fetch_sub(1);
  }
  TSlot FSlots[kSlots];
  std::atomic<int> FInside{0};
};

// A thread that takes Object's lock once, notes it, and lets go.
class TOnce {
 public:
  explicit TOnce(TKVObject& Object)
      : FThread([this, &Object] {
          Id.store(Tid());
          TKVObject::TScopedLock L(Object);
          Entered.store(true);
        }) {}
  ~TOnce() { FThread.join(); }
  std::atomic<pid_t> Id{0};
  std::atomic<bool> Entered{false};

 private:
  std::thread FThread;
};

// A release wakes one sleeper. The first sleeper's object was split off
// (while the lock was held) after it decided to sleep, so the wake-up it gets
// is not for it: it must pass it on, or the second sleeper, whose object is
// still under the lock, sleeps for ever. The sleep hook holds the first
// sleeper at its last step until the split is done and the second one is
// about to sleep behind it. The first sleeper either takes B's lock or
// merges a free object with B (a merge waits for a held lock the same way).
struct TFirstSleeperCase {
  const char* Name;
  std::function<void(TKVObject& B, TKVObject& Free)> Wait;
};

class KVObjectWakePassedOn : public ::testing::TestWithParam<TFirstSleeperCase> {};

TEST_P(KVObjectWakePassedOn, AWakeUpNotUsedIsPassedOnToTheNextSleeper) {
  TKVObject A;
  TKVObject B(&A);
  TKVObject D(&A);
  TKVObject Free;
  std::atomic<bool> FirstEntered{false}, SecondEntered{false};
  std::jthread First, Second;
  auto Hold = A.WriteLock();  // let go before the threads are joined
  A.RemoveShareLock(&D);      // the lock's word carries Slow from here on
  TSleepSteer Steer;
  // The first sleeper, for B, stops just before the futex call...
  First = std::jthread([&] {
    Steer.StopMeAt(0, TSleepStep::BeforeWait);
    GetParam().Wait(B, Free);
    FirstEntered.store(true);
  });
  ASSERT_TRUE(Steer.WaitStopped(0));
  // ...B moves to a lock of its own (held for this thread)...
  A.RemoveShareLock(&B);
  // ...and the second, for A, sets the waiters flag again and stops there too.
  Second = std::jthread([&] {
    Steer.StopMeAt(1, TSleepStep::BeforeWait);
    TKVObject::TScopedLock L(A);
    SecondEntered.store(true);
  });
  ASSERT_TRUE(Steer.WaitStopped(1));
  // The first goes to sleep on A's word (it reads as the first saw it), then
  // the second, behind it.
  Steer.Go(0);
  ASSERT_TRUE(Within(5s, [&] { return AsleepInFutex(Steer.Id(0)); }));
  Steer.Go(1);
  ASSERT_TRUE(Within(5s, [&] { return AsleepInFutex(Steer.Id(1)) && A.TEST_WaitingThreads() == 2; }));

  Hold = nullptr;  // wakes the first sleeper only
  const bool Passed = Within(3s, [&] { return SecondEntered.load(); });
  EXPECT_TRUE(Passed) << "a thread woken for a lock its object had left (" << GetParam().Name
                      << ") did not pass the wake-up on: the next sleeper was never woken";
  if (!Passed) WakeEveryone(A);
  First.join();
  Second.join();
  EXPECT_TRUE(FirstEntered.load());
}

const TFirstSleeperCase FirstSleeperCases[] = {
    {"Lock", [](TKVObject& B, TKVObject&) { TKVObject::TScopedLock L(B); }},
    {"Merge", [](TKVObject& B, TKVObject& Free) { Free.AddShareLock(&B); }},
};
INSTANTIATE_TEST_SUITE_P(FirstSleeper, KVObjectWakePassedOn, ::testing::ValuesIn(FirstSleeperCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A locker that read a held lock's word may reach its sleep late, when the
// word reads the same again (the lock let go and taken again by the same
// thread) but its object is under another lock by then: split off, or merged
// away with the old cell reused for a new object. It must see that the lock
// is no longer its object's and take the one it is under now, not sleep on
// the old word until an unrelated holder lets go.
struct TMovedAwayCase {
  const char* Name;
  // Moves B away from the lock it shares with A (free; Spare is a free
  // object of its own) and returns an object under the cell B left.
  std::function<TKVObject&(TKVObject& A, TKVObject& B, TKVObject& Spare, std::optional<TKVObject>& Reuser)>
      Move;
};

class KVObjectSleepCheck : public ::testing::TestWithParam<TMovedAwayCase> {};

TEST_P(KVObjectSleepCheck, ALockerWhoseObjectMovedDoesNotSleepOnTheOldLock) {
  TKVObject A;
  TKVObject B(&A);
  TKVObject Spare;
  std::optional<TKVObject> Reuser;
  std::atomic<bool> Entered{false};
  std::jthread Locker;
  auto Hold = A.WriteLock();
  TSleepSteer Steer;
  Locker = std::jthread([&] {
    Steer.StopMeAt(0, TSleepStep::Entry);
    TKVObject::TScopedLock L(B);
    Entered.store(true);
  });
  ASSERT_TRUE(Steer.WaitStopped(0));
  Hold = nullptr;
  TKVObject& Old = GetParam().Move(A, B, Spare, Reuser);
  Hold = Old.WriteLock();  // the word reads as the locker saw it
  Steer.Go(0);
  const bool Got = Within(3s, [&] { return Entered.load(); });
  EXPECT_TRUE(Got) << "a locker whose object was " << GetParam().Name
                   << " went to sleep on the lock it left (the check that the lock is still its "
                      "object's was skipped): it waits for an unrelated holder";
  Hold = nullptr;
}

const TMovedAwayCase MovedAwayCases[] = {
    {"SplitOff",
     [](TKVObject& A, TKVObject& B, TKVObject&, std::optional<TKVObject>&) -> TKVObject& {
       A.RemoveShareLock(&B);
       return A;
     }},
    // The merge retires the shared cell; the pool hands it to the next new object.
    {"MergedAwayAndItsCellReused",
     [](TKVObject&, TKVObject& B, TKVObject& Spare, std::optional<TKVObject>& Reuser) -> TKVObject& {
       Spare.AddShareLock(&B);
       return Reuser.emplace();
     }},
};
INSTANTIATE_TEST_SUITE_P(Moved, KVObjectSleepCheck, ::testing::ValuesIn(MovedAwayCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A locker that read its object's cell just before the object moved takes
// the old cell's word, free by then; it must see that the object is no
// longer there, let the old cell go and wait for the object's new lock,
// which another thread holds, on both ways to a hold.
struct TTakeCase {
  const char* Name;
  std::function<void(TKVObject& B, TSleepSteer& Steer)> Take;
};

class KVObjectTakeCheck : public ::testing::TestWithParam<TTakeCase> {};

TEST_P(KVObjectTakeCheck, ALockerWhoseObjectMovedDoesNotKeepTheOldLock) {
#ifdef NDEBUG
  GTEST_SKIP() << "the hook before a take is in debug builds only";
#endif
  TKVObject A;
  TKVObject B(&A);
  std::atomic<bool> Entered{false};
  std::jthread Locker;
  TRef<IKVLockGuard> Hold;
  TSleepSteer Steer;
  Locker = std::jthread([&] {
    GetParam().Take(B, Steer);
    Entered.store(true);
  });
  ASSERT_TRUE(Steer.WaitStopped(0));
  A.RemoveShareLock(&B);  // B moves to a lock of its own...
  Hold = B.WriteLock();   // ...which this thread holds
  Steer.Go(0);
  ASSERT_TRUE(Within(5s, [&] { return Entered.load() || B.TEST_WaitingThreads() == 1; }));
  EXPECT_FALSE(Entered.load()) << "a locker whose object moved as it took the lock (" << GetParam().Name
                               << ") kept the old lock and went in while another thread held the object's";
  Hold = nullptr;
  EXPECT_TRUE(Within(3s, [&] { return Entered.load(); }));
}

const TTakeCase TakeCases[] = {
    // The scoped hold's inline first step (a thread with an id: it has held a lock before).
    {"ScopedLock",
     [](TKVObject& B, TSleepSteer& Steer) {
       {
         TKVObject Warm;
         TKVObject::TScopedLock L(Warm);
       }
       Steer.StopMeAt(0, TSleepStep::BeforeTake);
       TKVObject::TScopedLock L(B);
     }},
    {"WriteLock",
     [](TKVObject& B, TSleepSteer& Steer) {
       Steer.StopMeAt(0, TSleepStep::BeforeTake);
       auto G = B.WriteLock();
     }},
};
INSTANTIATE_TEST_SUITE_P(Ways, KVObjectTakeCheck, ::testing::ValuesIn(TakeCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A sleeper can end up asleep on a lock its object has left: it checked the
// object before the object moved, and the word read the same again by the
// time it reached the kernel, because another locker, whose object had moved
// too, set the waiters flag again on its way past. The last member then
// leaves and the lock is retired when its hold ends (a lock held directly,
// or one split off while held and let go with that hold): the retire must
// wake that sleeper, which goes on to its object's lock.
class KVObjectRetireWakes : public ::testing::TestWithParam<bool> {};

TEST_P(KVObjectRetireWakes, ARetiredLockWakesTheSleeperQueuedOnItLate) {
  const bool Tied = GetParam();
  TKVObject Root;
  std::optional<TKVObject> K;
  K.emplace(&Root);
  TKVObject O1(&*K), O3(&*K);
  std::atomic<bool> Entered1{false}, Entered3{false};
  std::jthread T1, T3;
  TRef<IKVLockGuard> Hold;
  if (Tied) {
    Hold = Root.WriteLock();
    Root.RemoveShareLock(&*K);  // K's group: a cell tied to Root's, held with Slow
  } else {
    Hold = K->WriteLock();
    K->RemoveShareLock(&Root);  // K's cell stays held, with Slow
  }
  TSleepSteer Steer;
  // T3 reads the word and stops on its way into the sleep; T1 sets the
  // waiters flag and stops at the last step before the kernel.
  T3 = std::jthread([&] {
    Steer.StopMeAt(1, TSleepStep::Entry);
    TKVObject::TScopedLock L(O3);
    Entered3.store(true);
  });
  ASSERT_TRUE(Steer.WaitStopped(1));
  T1 = std::jthread([&] {
    Steer.StopMeAt(0, TSleepStep::BeforeWait);
    TKVObject::TScopedLock L(O1);
    Entered1.store(true);
  });
  ASSERT_TRUE(Steer.WaitStopped(0));
  // Both objects leave; the splits clear the waiters flag and wake no one.
  K->RemoveShareLock(&O1);
  K->RemoveShareLock(&O3);
  // T3 sets the flag again, finds O3 gone and sleeps on O3's new lock...
  Steer.Go(1);
  ASSERT_TRUE(Within(5s, [&] { return AsleepInFutex(Steer.Id(1)) && O3.TEST_WaitingThreads() == 1; }))
      << "a locker whose object had moved did not go on to the object's new lock";
  // ...so T1's word reads as it saw it: T1 sleeps on K's lock, O1 gone.
  Steer.Go(0);
  ASSERT_TRUE(Within(5s, [&] { return AsleepInFutex(Steer.Id(0)) && K->TEST_WaitingThreads() == 1; }));
  K.reset();      // the lock's last member: retired when the hold ends
  Hold = nullptr;
  const bool Woken = Within(3s, [&] { return Entered1.load() && Entered3.load(); });
  EXPECT_TRUE(Woken) << "a retired " << (Tied ? "tied " : "") << "lock left its sleeper asleep ("
                     << Entered1.load() << " / " << Entered3.load() << " lockers got in)";
  if (!Woken) {
    // The retired cell is the next new object's: a split of it wakes the sleeper.
    TKVObject Reuser;
    WakeEveryone(Reuser);
  }
}

INSTANTIATE_TEST_SUITE_P(Lock, KVObjectRetireWakes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& I) {
                           return std::string(I.param ? "SplitOffWhileHeld" : "HeldDirectly");
                         });

// Three threads asleep on one lock; one release must lead to all three
// getting in, one after the other: each woken thread takes the lock with the
// waiters flag, so that its own release wakes the next.
TEST(KVObjectWake, EveryWokenLockerWakesTheNext) {
  TKVObject A;
  auto Hold = A.WriteLock();
  std::vector<std::unique_ptr<TOnce>> Lockers;
  for (int I = 0; I < 3; ++I) {
    Lockers.push_back(std::make_unique<TOnce>(A));
    TOnce& L = *Lockers.back();
    ASSERT_TRUE(Within(5s, [&] { return AsleepInFutex(L.Id.load()) && A.TEST_WaitingThreads() == I + 1; }));
  }
  Hold = nullptr;
  const bool All = Within(3s, [&] {
    for (const auto& L : Lockers)
      if (!L->Entered.load()) return false;
    return true;
  });
  int Entered = 0;
  for (const auto& L : Lockers) Entered += L->Entered.load() ? 1 : 0;
  EXPECT_TRUE(All) << Entered << " of 3 sleepers got the lock: a woken locker took it without "
                   << "the waiters flag, so its release woke no one";
  if (!All) WakeEveryone(A);
  Lockers.clear();
  EXPECT_EQ(A.TEST_WaitingThreads(), 0);
}

// Holds taken on B and then merged into A's lock are released through B's
// cell (it forwards to A's and counts them as pending): the merged lock stays
// held until the last of them, in either order, and is free after it.
struct THeldMergeCase {
  const char* Name;
  int HoldsOfB;
  bool ReleaseAFirst;
};

class KVObjectHeldMerge : public ::testing::TestWithParam<THeldMergeCase> {};

TEST_P(KVObjectHeldMerge, TheMergedLockIsHeldUntilTheLastHoldEnds) {
  const THeldMergeCase& C = GetParam();
  TKVObject A, B;
  std::vector<TRef<IKVLockGuard>> HoldsB;
  auto HoldA = A.WriteLock();
  for (int I = 0; I < C.HoldsOfB; ++I) HoldsB.push_back(B.WriteLock());
  A.AddShareLock(&B);
  TOnce Waiter(B);
  ASSERT_TRUE(Within(5s, [&] { return Waiter.Entered.load() || A.TEST_WaitingThreads() > 0; }));
  auto Step = [&](TRef<IKVLockGuard>& Guard, bool Last) {
    Guard = nullptr;
    if (!Last) {
      EXPECT_TRUE(A.LockedByCurrentThread()) << C.Name;
      EXPECT_FALSE(Waiter.Entered.load()) << "a thread got in while a hold of the merged lock remained";
    }
  };
  if (C.ReleaseAFirst) Step(HoldA, false);
  for (std::size_t I = 0; I < HoldsB.size(); ++I)
    Step(HoldsB[I], C.ReleaseAFirst && I + 1 == HoldsB.size());
  if (!C.ReleaseAFirst) Step(HoldA, true);
  EXPECT_FALSE(A.LockedByCurrentThread());
  EXPECT_TRUE(Within(3s, [&] { return Waiter.Entered.load(); })) << "the merged lock was never let go";
}

const THeldMergeCase HeldMergeCases[] = {
    {"OneHoldOfBReleasedFirst", 1, false},
    {"TwoHoldsOfBReleasedFirst", 2, false},
    {"OneHoldOfBReleasedLast", 1, true},
    {"TwoHoldsOfBReleasedLast", 2, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, KVObjectHeldMerge, ::testing::ValuesIn(HeldMergeCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A lock split off while held and then merged with a free one is still the
// holder's (the merged lock inherits the tie, and with it the Slow flag that
// makes a release cut ties instead of freeing the word): taking and letting
// go of the merged lock in between lets no one in before the hold ends.
TEST(KVObjectTies, ASplitOffLockMergedWithAFreeOneStaysHeldUntilTheHoldEnds) {
  TKVObject A;
  TKVObject B(&A);
  TKVObject E;
  auto Hold = A.WriteLock();
  A.RemoveShareLock(&B);
  E.AddShareLock(&B);
  TOnce Waiter(E);
  ASSERT_TRUE(Within(5s, [&] { return Waiter.Entered.load() || E.TEST_WaitingThreads() > 0; }));
  {
    TKVObject::TScopedLock Again(E);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Waiter.Entered.load()) << "a lock tied to a held one was freed by an inner release";
  EXPECT_TRUE(E.LockedByCurrentThread());
  Hold = nullptr;
  EXPECT_TRUE(Within(3s, [&] { return Waiter.Entered.load(); })) << "the tie was never cut";
}

// However a lock loses its last object, its cell goes back to the pool by
// the end of its last hold: a cell kept out of it, with no object pointing
// at it, is lost for good.
struct TLastObjectCase {
  const char* Name;
  std::function<void()> Run;
};

class KVObjectCellReturns : public ::testing::TestWithParam<TLastObjectCase> {};

TEST_P(KVObjectCellReturns, ALockWithoutObjectsGivesItsCellBackWithItsLastHold) {
  const std::int64_t Before = Kavrin::Detail::TEST_LockCellsInUse();
  GetParam().Run();
  EXPECT_EQ(Kavrin::Detail::TEST_LockCellsInUse(), Before)
      << "a lock whose objects are gone (" << GetParam().Name << ") kept its cell out of the pool";
}

const TLastObjectCase LastObjectCases[] = {
    {"DestroyedFree", [] { TKVObject A; TKVObject B(&A); }},
    {"DestroyedWhileHeld",
     [] {
       auto A = std::make_unique<TKVObject>();
       auto Hold = A->WriteLock();
       A.reset();
     }},
    {"SplitOffAndDestroyedWhileHeld",
     [] {
       TKVObject A;
       auto B = std::make_unique<TKVObject>(&A);
       auto Hold = A.WriteLock();
       A.RemoveShareLock(B.get());
       B.reset();
     }},
    {"MergedWhileHeld",
     [] {
       TKVObject A, B;
       auto Hold = B.WriteLock();
       A.AddShareLock(&B);
     }},
};
INSTANTIATE_TEST_SUITE_P(Ways, KVObjectCellReturns, ::testing::ValuesIn(LastObjectCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Two threads at once in one structure path, on objects of their own (and a
// shared root where the path joins one): the paths take the structure mutex,
// so ThreadSanitizer reports a path that goes without it, and the debug
// invariant checks see a structure that two threads changed at once.
struct TConcurrentCase {
  const char* Name;
  std::function<void(TKVObject& Root)> Round;
};

class KVObjectConcurrent : public ::testing::TestWithParam<TConcurrentCase> {};

TEST_P(KVObjectConcurrent, TwoThreadsAtOnceKeepTheStructureWhole) {
  TKVObject Root;
  constexpr int kRounds = 300;
  std::atomic<bool> Start{false};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 2; ++T) {
    Threads.emplace_back([&] {
      while (!Start.load()) std::this_thread::yield();
      for (int I = 0; I < kRounds; ++I) GetParam().Round(Root);
    });
  }
  Start.store(true);
  for (auto& T : Threads) T.join();
  // Every lock the rounds touched is free again: another thread takes Root.
  TOnce Other(Root);
  EXPECT_TRUE(Within(3s, [&] { return Other.Entered.load(); }));
}

const TConcurrentCase ConcurrentCases[] = {
    // Join Root's lock and leave it (the leave splits what it joined).
    {"JoinAndLeave",
     [](TKVObject& Root) {
       TKVObject X(&Root);
       TKVObject Y(&X);
       EXPECT_TRUE(Y.SharesLockWith(&Root));
     }},
    // Hold B, merge it into A's lock, release through the forward.
    {"ForwardedRelease",
     [](TKVObject&) {
       TKVObject A, B;
       {
         TKVObject::TScopedLock L(B);
         auto G = B.WriteLock();
         A.AddShareLock(&B);
       }
       EXPECT_TRUE(A.SharesLockWith(&B));
       EXPECT_FALSE(A.LockedByCurrentThread());
     }},
    // Split while held, then the release cuts the tie.
    {"SplitWhileHeldAndTieCut",
     [](TKVObject&) {
       TKVObject A;
       TKVObject B(&A);
       {
         TKVObject::TScopedLock L(A);
         A.RemoveShareLock(&B);
         EXPECT_TRUE(B.LockedByCurrentThread());
       }
       EXPECT_FALSE(B.LockedByCurrentThread());
     }},
};
INSTANTIATE_TEST_SUITE_P(Paths, KVObjectConcurrent, ::testing::ValuesIn(ConcurrentCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
