// Lockable objects: exclusion, recursion, lock sharing with merges and splits
// while threads hold and wait, tracing and fault injection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "kavrin/KVObject.h"
#include "kavrin/KVTrace.h"

namespace {

using namespace std::chrono_literals;

// Polls Pred until it holds; fails the test after a generous deadline.
bool Eventually(const std::function<bool()>& Pred) {
  const auto Deadline = std::chrono::steady_clock::now() + 20s;
  while (!Pred()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A thread that takes Object's write lock, notes that it got in, and holds
// it until told to let go.
class TLocker {
 public:
  explicit TLocker(TKVObject& Object)
      : FThread([this, &Object] {
          auto Guard = Object.WriteLock();
          Entered.store(true);
          while (!FLetGo.load()) std::this_thread::yield();
        }) {}
  ~TLocker() {
    FLetGo.store(true);
    FThread.join();
  }
  void LetGo() { FLetGo.store(true); }
  std::atomic<bool> Entered{false};

 private:
  std::atomic<bool> FLetGo{false};
  std::thread FThread;
};

// Waits until the locker is blocked on Object's lock (or, wrongly, got in).
// Returns whether it got in.
bool BlockedOrEntered(TLocker& L, const TKVObject& Object) {
  EXPECT_TRUE(Eventually([&] { return L.Entered.load() || Object.TEST_WaitingThreads() > 0; }));
  return L.Entered.load();
}

TEST(KVObjectLock, ExcludesOtherThreadsForGuardsAndScopedLocksAlike) {
  TKVObject Object;
  long Counter = 0;  // plain: ThreadSanitizer sees any overlap
  std::atomic<int> Inside{0};
  std::atomic<int> Overlaps{0};
  constexpr int Threads = 4, Rounds = 2000;
  std::vector<std::thread> Pool;
  for (int T = 0; T < Threads; ++T) {
    Pool.emplace_back([&, T] {
      for (int I = 0; I < Rounds; ++I) {
        auto Body = [&] {
          if (Inside.fetch_add(1) != 0) Overlaps.fetch_add(1);
          ++Counter;
          Inside.fetch_sub(1);
        };
        if ((T + I) % 2 == 0) {
          auto Guard = Object.WriteLock();
          Body();
        } else {
          TKVObject::TScopedLock Lock(Object);
          Body();
        }
      }
    });
  }
  for (auto& T : Pool) T.join();
  EXPECT_EQ(Overlaps.load(), 0);
  EXPECT_EQ(Counter, long{Threads} * Rounds);
}

// Tests that the owner re-enters and that the lock stays taken until the
// outermost hold ends.
TEST(KVObjectLock, IsRecursiveForItsHolderAndFreedByTheLastRelease) {
  TKVObject Object;
  auto Outer = Object.WriteLock();
  auto Inner = Object.WriteLock();
  {
    TKVObject::TScopedLock Scoped(Object);
    EXPECT_TRUE(Object.LockedByCurrentThread());
  }
  TLocker Other(Object);
  EXPECT_FALSE(BlockedOrEntered(Other, Object));
  auto Copy = Inner;  // a second reference to one guard: one hold
  Inner = nullptr;
  Outer = nullptr;
  EXPECT_TRUE(Object.LockedByCurrentThread());
  EXPECT_FALSE(Other.Entered.load());
  Copy = nullptr;
  EXPECT_FALSE(Object.LockedByCurrentThread());
  EXPECT_TRUE(Eventually([&] { return Other.Entered.load(); }));
}

TEST(KVObjectShare, NullOtherIsRejectedAndSelfIsHarmless) {
  TKVObject A;
  EXPECT_THROW(A.AddShareLock(nullptr), EInvalidOperation);
  EXPECT_THROW(A.RemoveShareLock(nullptr), EInvalidOperation);
  A.AddShareLock(&A);
  A.RemoveShareLock(&A);
  EXPECT_TRUE(A.SharesLockWith(&A));
  EXPECT_FALSE(A.SharesLockWith(nullptr));
}

// A sharing case: objects 0..3, links added in order, one link removed, and
// the groups expected afterwards (one label per object; equal labels share).
struct TShareCase {
  const char* Name;
  std::vector<std::pair<int, int>> Added;
  std::pair<int, int> Removed;
  std::vector<int> Groups;
};

class KVObjectShareTable : public ::testing::TestWithParam<TShareCase> {};

TEST_P(KVObjectShareTable, GroupsAreTheConnectedComponentsOfTheLinks) {
  const TShareCase& C = GetParam();
  std::vector<std::unique_ptr<TKVObject>> O;
  for (int I = 0; I < 4; ++I) O.push_back(std::make_unique<TKVObject>());
  for (auto [X, Y] : C.Added) O[X]->AddShareLock(O[Y].get());
  O[C.Removed.first]->RemoveShareLock(O[C.Removed.second].get());
  for (int X = 0; X < 4; ++X)
    for (int Y = 0; Y < 4; ++Y)
      EXPECT_EQ(O[X]->SharesLockWith(O[Y].get()), C.Groups[X] == C.Groups[Y]) << X << " and " << Y;

  // The groups are real locks: a holder of one group blocks that group only.
  for (int X = 1; X < 4; ++X) {
    auto Guard = O[0]->WriteLock();
    auto Other = std::make_unique<TLocker>(*O[X]);
    EXPECT_EQ(BlockedOrEntered(*Other, *O[X]), C.Groups[X] != C.Groups[0]) << X;
    Guard = nullptr;
    Other.reset();  // a blocked locker gets in now, and lets go at once
  }
}

const TShareCase ShareCases[] = {
    {"AddingTwiceIsOneLink", {{0, 1}, {0, 1}, {1, 0}}, {0, 1}, {0, 1, 2, 3}},
    {"ChainSplitsAtTheRemovedLink", {{0, 1}, {1, 2}, {2, 3}}, {1, 2}, {0, 0, 2, 2}},
    {"ChainLosesItsEnd", {{0, 1}, {1, 2}}, {2, 1}, {0, 0, 2, 3}},
    {"CycleStaysWhole", {{0, 1}, {1, 2}, {2, 0}}, {0, 1}, {0, 0, 0, 3}},
    // A pair already sharing through a third object still records its own link.
    {"RedundantLinkIsKept", {{0, 2}, {2, 1}, {0, 1}}, {0, 2}, {0, 0, 0, 3}},
    {"RemovingAMissingLinkChangesNothing", {{0, 1}, {1, 2}}, {0, 2}, {0, 0, 0, 3}},
    {"RemovingBetweenGroupsChangesNothing", {{0, 1}, {2, 3}}, {1, 2}, {0, 0, 2, 2}},
    {"StarCentreKeepsTheOthers", {{1, 0}, {1, 2}, {1, 3}}, {1, 3}, {0, 0, 0, 3}},
};
INSTANTIATE_TEST_SUITE_P(Cases, KVObjectShareTable, ::testing::ValuesIn(ShareCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(KVObjectShare, ConstructorLinkAndDestructionUnlinkAreUntracedAndReal) {
  std::vector<std::string> Names;
  TEST_SetTraceHook([](void* Ctx, const TKVTraceRecord& R) {
    static_cast<std::vector<std::string>*>(Ctx)->push_back(R.Name);
  }, &Names);
  TKVObject A;
  auto B = std::make_unique<TKVObject>(&A);
  TKVObject C(B.get());
  EXPECT_TRUE(A.SharesLockWith(&C));
  // B was the only path between A and C.
  B.reset();
  TEST_SetTraceHook(nullptr, nullptr);
  EXPECT_FALSE(A.SharesLockWith(&C));
  EXPECT_TRUE(Names.empty());
}

// Tests that a merge made while the caller holds its lock never lets in a
// thread that was already waiting for the other lock.
TEST(KVObjectShare, MergeWhileHeldKeepsAWaitingThreadOut) {
  TKVObject A, B;
  auto HoldA = A.WriteLock();
  auto HoldB = B.WriteLock();
  TLocker Waiter(B);
  ASSERT_FALSE(BlockedOrEntered(Waiter, B));
  A.AddShareLock(&B);
  EXPECT_TRUE(A.SharesLockWith(&B));
  // The waiter has moved on to the merged lock, which the caller still holds twice.
  EXPECT_FALSE(BlockedOrEntered(Waiter, A));
  HoldB = nullptr;
  EXPECT_FALSE(BlockedOrEntered(Waiter, A));
  EXPECT_TRUE(A.LockedByCurrentThread());
  HoldA = nullptr;
  EXPECT_TRUE(Eventually([&] { return Waiter.Entered.load(); }));
}

// Tests that a merge waits for a lock another thread holds, and then holds
// both groups for the caller.
TEST(KVObjectShare, MergeWaitsForTheOtherHolder) {
  TKVObject A, B;
  auto HoldA = A.WriteLock();
  auto Holder = std::make_unique<TLocker>(B);
  ASSERT_TRUE(Eventually([&] { return Holder->Entered.load(); }));
  std::atomic<bool> Merged{false};

  // Lets the holder go once the merge below is seen waiting for it.
  std::thread Merger([&] {
    ASSERT_TRUE(Eventually([&] { return B.TEST_WaitingThreads() > 0; }));
    EXPECT_FALSE(Merged.load());
    Holder->LetGo();
  });
  A.AddShareLock(&B);
  Merged.store(true);
  Merger.join();
  Holder.reset();
  EXPECT_TRUE(B.LockedByCurrentThread());
  TLocker Other(B);
  EXPECT_FALSE(BlockedOrEntered(Other, B));
  HoldA = nullptr;
  EXPECT_TRUE(Eventually([&] { return Other.Entered.load(); }));
}

// Tests that an object split off while the caller holds the lock stays held
// until the caller's hold ends, that the caller may take it meanwhile, and
// that the two locks are independent afterwards.
TEST(KVObjectShare, SplitWhileHeldLetsNoOneInUntilTheHoldEnds) {
  TKVObject A;
  TKVObject B(&A);
  auto Outer = A.WriteLock();
  auto Inner = A.WriteLock();
  TLocker Early(B);  // already waiting before the split
  ASSERT_FALSE(BlockedOrEntered(Early, B));
  A.RemoveShareLock(&B);
  EXPECT_FALSE(A.SharesLockWith(&B));
  EXPECT_TRUE(B.LockedByCurrentThread());
  EXPECT_FALSE(BlockedOrEntered(Early, B));
  {
    TKVObject::TScopedLock Recursive(B);  // the caller may still enter
  }
  Inner = nullptr;
  EXPECT_FALSE(BlockedOrEntered(Early, B));
  Outer = nullptr;
  EXPECT_TRUE(Eventually([&] { return Early.Entered.load(); }));
  // B is held by the other thread now; A is free.
  EXPECT_FALSE(B.LockedByCurrentThread());
  auto Again = A.WriteLock();
  EXPECT_TRUE(A.LockedByCurrentThread());
}

// Tests that a split of a lock that is itself split-off-and-held keeps both
// parts held by the same holder.
TEST(KVObjectShare, SplitOfASplitOffLockStaysHeld) {
  TKVObject A;
  TKVObject B(&A);
  TKVObject C(&B);
  auto Hold = A.WriteLock();
  A.RemoveShareLock(&B);  // {B, C} split off, held through A
  B.RemoveShareLock(&C);  // {C} split off the split-off lock
  TLocker Other(C);
  EXPECT_FALSE(BlockedOrEntered(Other, C));
  // Merging a split-off lock back while held keeps it held too.
  A.AddShareLock(&B);
  EXPECT_FALSE(BlockedOrEntered(Other, C));
  Hold = nullptr;
  EXPECT_TRUE(Eventually([&] { return Other.Entered.load(); }));
  EXPECT_FALSE(A.SharesLockWith(&C));
}

// Whether thread Tid is asleep in the futex system call (not merely counted
// as waiting, nor still on its way into the kernel).
bool AsleepInFutex(pid_t Tid) {
  const std::string Task = "/proc/self/task/" + std::to_string(Tid);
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

// Tests that a wake-up handed to a merge waiting for a lock reaches the next
// waiter: the holder's release wakes only the first sleeper (the merge, which
// slept first); the merge takes the lock, merges, lets go, and must wake the
// locker that sleeps behind it.
TEST(KVObjectShare, MergeWokenByAReleaseWakesTheNextWaiter) {
  TKVObject A, B;
  auto Hold = A.WriteLock();
  std::atomic<pid_t> MergerTid{0};
  std::thread Merger([&] {
    MergerTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    A.AddShareLock(&B);
  });
  ASSERT_TRUE(Eventually([&] { return A.TEST_WaitingThreads() == 1 && AsleepInFutex(MergerTid.load()); }));
  std::atomic<pid_t> LockerTid{0};
  std::atomic<bool> Entered{false};
  std::thread Locker([&] {
    LockerTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    TKVObject::TScopedLock L(A);
    Entered.store(true);
  });
  ASSERT_TRUE(Eventually([&] { return A.TEST_WaitingThreads() == 2 && AsleepInFutex(LockerTid.load()); }));
  Hold = nullptr;
  Merger.join();
  EXPECT_TRUE(A.SharesLockWith(&B));
  EXPECT_TRUE(Eventually([&] { return Entered.load(); })) << "the locker was never woken";
  if (!Entered.load()) {
    // Ends the test instead of hanging it: a split of the free lock wakes
    // every sleeper on it.
    TKVObject Shaker(&A);
    Shaker.RemoveShareLock(&A);
  }
  Locker.join();
}

// The two rearrangements a component makes while it holds its LockObject:
// the stNone row (InputPin shares LockObject, OutputPin alone) and the other
// row (all three share). Switchers apply them at random while workers hold
// any of the three; no two holders of one lock may ever overlap.
TEST(KVObjectShare, RearrangingUnderLoadKeepsMutualExclusion) {
  TKVObject Input, Output;
  TKVObject Lock(&Input);
  TKVObject* Objects[] = {&Lock, &Input, &Output};
  std::atomic<int> Inside[3] = {0, 0, 0};
  long Data[3] = {0, 0, 0};  // plain: ThreadSanitizer sees any overlap
  std::atomic<int> Overlaps{0};

  // Marks every object under the lock Held holds; the group cannot change
  // while it is held.
  auto Work = [&](int Held) {
    bool Group[3];
    for (int Y = 0; Y < 3; ++Y) Group[Y] = Objects[Held]->SharesLockWith(Objects[Y]);
    for (int Y = 0; Y < 3; ++Y)
      if (Group[Y] && Inside[Y].fetch_add(1) != 0) Overlaps.fetch_add(1);
    for (int Y = 0; Y < 3; ++Y)
      if (Group[Y]) ++Data[Y];
    std::this_thread::yield();
    for (int Y = 0; Y < 3; ++Y)
      if (Group[Y]) Inside[Y].fetch_sub(1);
  };

  constexpr int Rounds = 600;
  std::vector<std::thread> Pool;
  for (int S = 0; S < 2; ++S) {
    Pool.emplace_back([&, S] {
      std::mt19937 Rng(17 + S);
      for (int I = 0; I < Rounds; ++I) {
        auto Guard = Lock.WriteLock();
        Work(0);
        if (Rng() % 2 == 0) {
          Lock.AddShareLock(&Input);
          Lock.RemoveShareLock(&Output);
          Input.RemoveShareLock(&Output);
        } else {
          Lock.AddShareLock(&Output);
          Input.AddShareLock(&Output);
        }
        Work(0);
      }
    });
  }
  for (int W = 0; W < 3; ++W) {
    Pool.emplace_back([&, W] {
      std::mt19937 Rng(101 + W);
      for (int I = 0; I < Rounds; ++I) {
        const int X = static_cast<int>(Rng() % 3);
        if (Rng() % 2 == 0) {
          TKVObject::TScopedLock Held(*Objects[X]);
          Work(X);
        } else {
          auto Held = Objects[X]->WriteLock();
          Work(X);
        }
      }
    });
  }
  for (auto& T : Pool) T.join();
  EXPECT_EQ(Overlaps.load(), 0);
  EXPECT_GT(Data[0], 0);
  // Either row leaves Lock and Input together.
  EXPECT_TRUE(Lock.SharesLockWith(&Input));
}

// ---------------------------------------------------------------------------
// Tracing and fault injection.

struct TRecord {
  std::string Name;
  const void* Object;
  const void* Argument;
  int Depth;
  bool operator==(const TRecord&) const = default;
};

class KVObjectTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_SetTraceHook(
        [](void* Ctx, const TKVTraceRecord& R) {
          auto* Self = static_cast<KVObjectTrace*>(Ctx);
          Self->Records.push_back({R.Name, R.Object, R.Argument, R.Depth});
          if (Self->FailAt == R.Name) throw std::runtime_error("injected at " + Self->FailAt);
        },
        this);
  }
  void TearDown() override { TEST_SetTraceHook(nullptr, nullptr); }

  std::vector<TRecord> Records;
  std::string FailAt;
};

TEST_F(KVObjectTrace, CallsAreReportedInOrderWithTheirObjects) {
  TKVObject A, B;
  auto Guard = A.WriteLock();
  A.AddShareLock(&B);
  A.AddShareLock(&B);
  B.RemoveShareLock(&A);
  Guard = nullptr;
  const std::vector<TRecord> Expected = {
      {"WriteLock", &A, nullptr, 0},   {"AddShareLock", &A, &B, 0}, {"AddShareLock", &A, &B, 0},
      {"RemoveShareLock", &B, &A, 0}, {"LockRelease", &A, nullptr, 0},
  };
  EXPECT_EQ(Records, Expected);
  TEST_SetTraceHook(nullptr, nullptr);
  {
    TKVObject::TScopedLock Untraced(A);
  }
  EXPECT_EQ(Records.size(), Expected.size());
}

// A call whose hook throws fails before it changes anything: no lock taken,
// sharing as before; and the caller's own guard is released on the way out.
struct TFaultCase {
  const char* Name;
  bool SharedBefore;
  std::function<void(TKVObject&, TKVObject&)> Call;
};

class KVObjectFault : public KVObjectTrace, public ::testing::WithParamInterface<TFaultCase> {};

TEST_P(KVObjectFault, ThrowingHookLeavesSharingAndLocksUntouched) {
  const TFaultCase& C = GetParam();
  TKVObject A, B;
  if (C.SharedBefore) A.AddShareLock(&B);
  FailAt = C.Name;
  EXPECT_THROW(
      {
        auto Guard = A.WriteLock();
        C.Call(A, B);
      },
      std::runtime_error);
  FailAt.clear();
  EXPECT_EQ(A.SharesLockWith(&B), C.SharedBefore);
  EXPECT_FALSE(A.LockedByCurrentThread());
  EXPECT_FALSE(B.LockedByCurrentThread());
  std::thread Other([&] {
    TKVObject::TScopedLock LA(A);
    TKVObject::TScopedLock LB(B);
  });
  Other.join();
}

const TFaultCase FaultCases[] = {
    {"WriteLock", false, [](TKVObject&, TKVObject&) {}},
    {"AddShareLock", false, [](TKVObject& A, TKVObject& B) { A.AddShareLock(&B); }},
    {"RemoveShareLock", true, [](TKVObject& A, TKVObject& B) { A.RemoveShareLock(&B); }},
};
INSTANTIATE_TEST_SUITE_P(Cases, KVObjectFault, ::testing::ValuesIn(FaultCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
