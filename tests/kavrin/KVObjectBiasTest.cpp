// The biased lock: a lock that one thread keeps taking is left reserved for
// it, so that its holds take no locked instruction, and any other thread
// that wants the lock (or a merge or split that must look at it) revokes the
// reservation first. These tests show that the reservation is made, that a
// revoke never lets two threads in, and that the lock keeps every rule of
// the lock manager while it is held on a reservation: recursion, merges and
// splits under the hold, and waiters woken by the holder's release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/KVObject.h"
#include "kavrin/internal/AsymmetricBarrier.h"
#include "kavrin/internal/Testing.h"

namespace {

using namespace std::chrono_literals;
using Kavrin::Detail::TEST_LockBiasedToThisThread;

// Enough uninterrupted holds to reserve a lock that has been revoked a few
// times before (each revoke doubles what it takes).
constexpr int kSolo = 1 << 14;

void HoldRepeatedly(const TKVObject& Object, int Times) {
  for (int I = 0; I < Times; ++I) TKVObject::TScopedLock Hold(Object);
}

// Counts the holders inside at once, and the holds in all, with a plain
// counter that only the lock guards (ThreadSanitizer sees a lost exclusion).
struct TGuarded {
  TKVObject Lock;
  std::atomic<int> Inside{0};
  std::atomic<int> Overlaps{0};
  long Holds = 0;
  void Enter() {
    if (Inside.fetch_add(1) != 0) Overlaps.fetch_add(1);
    ++Holds;
    Inside.fetch_sub(1);
  }
};

TEST(KVObjectBias, ALockOneThreadKeepsTakingIsReservedForItUntilAnotherWantsIt) {
  if (!Kavrin::Detail::TEST_Asymmetric()) GTEST_SKIP() << "no asymmetric barrier: locks are never reserved";
  TKVObject Object;
  EXPECT_FALSE(TEST_LockBiasedToThisThread(Object));
  HoldRepeatedly(Object, 64);
  ASSERT_TRUE(TEST_LockBiasedToThisThread(Object));
  std::atomic<bool> Got{false};
  std::thread Other;
  {
    TKVObject::TScopedLock Hold(Object);
    Other = std::thread([&] {
      TKVObject::TScopedLock Wait(Object);
      Got.store(true);
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Got.load()) << "a second thread got in while the reserved lock was held";
    {
      const TRef<IKVLockGuard> Again = Object.WriteLock();  // recursive, after the revoke
    }
    EXPECT_TRUE(Object.LockedByCurrentThread());
    EXPECT_FALSE(Got.load());
  }
  Other.join();  // a lost wake-up hangs here, and the watchdog names it
  EXPECT_TRUE(Got.load());
  EXPECT_FALSE(TEST_LockBiasedToThisThread(Object)) << "the other thread's hold did not revoke the reservation";
  EXPECT_FALSE(Object.LockedByCurrentThread());
}

// Two threads take turns: one reserves the lock with a run of holds of its
// own, then both hold it at once, the other with counted guards (the long
// way in). Every revoke must keep them apart and lose no hold.
TEST(KVObjectBias, ThreadsTakingAReservedLockInTurnNeverHoldItTogether) {
  TGuarded G;
  const std::uint64_t BarriersBefore = Kavrin::Detail::TEST_HeavyBarriers();
  constexpr int kRounds = 6, kMixed = 2000;
  int Reserved = 0;
  for (int Round = 0; Round < kRounds; ++Round) {
    std::atomic<bool> Ready{false};
    bool WasReserved = false;
    std::thread Owner([&] {
      for (int I = 0; I < kSolo; ++I) {
        TKVObject::TScopedLock Hold(G.Lock);
        G.Enter();
      }
      WasReserved = TEST_LockBiasedToThisThread(G.Lock);
      Ready.store(true);
      for (int I = 0; I < kMixed; ++I) {
        TKVObject::TScopedLock Hold(G.Lock);
        G.Enter();
      }
    });
    std::thread Other([&] {
      while (!Ready.load()) std::this_thread::yield();
      for (int I = 0; I < kMixed; ++I) {
        const TRef<IKVLockGuard> Guard = G.Lock.WriteLock();
        G.Enter();
      }
    });
    Owner.join();
    Other.join();
    Reserved += WasReserved ? 1 : 0;
  }
  EXPECT_EQ(G.Overlaps.load(), 0);
  EXPECT_EQ(G.Holds, static_cast<long>(kRounds) * (kSolo + 2 * kMixed));
  if (Kavrin::Detail::TEST_Asymmetric()) {
    EXPECT_GE(Reserved, 1) << "no run of holds left the lock reserved";
    EXPECT_GT(Kavrin::Detail::TEST_HeavyBarriers(), BarriersBefore) << "no revoke ran the barrier";
  }
}

// What the lock manager does to a held lock, done while it is held on a
// reservation, by the holder or by another thread.
struct TStructureCase {
  const char* Name;
  bool SharedFirst;  // B shares A's lock before A is reserved
  bool FromOtherThread;
  // Runs while this thread holds A on its reservation. Returns the object
  // that must then be held by this thread (Extra may keep a new one).
  std::function<TKVObject*(TKVObject& A, TKVObject& B, std::unique_ptr<TKVObject>& Extra)> Change;
};

class KVObjectBiasStructure : public ::testing::TestWithParam<TStructureCase> {};

// The object the change leaves under the held lock stays held by this thread
// until its hold ends (no second thread gets in), and a thread waiting for
// it is woken then.
TEST_P(KVObjectBiasStructure, AChangeUnderAReservedHoldKeepsTheHold) {
  if (!Kavrin::Detail::TEST_Asymmetric()) GTEST_SKIP() << "no asymmetric barrier: locks are never reserved";
  const TStructureCase& Case = GetParam();
  TKVObject A, B;
  std::unique_ptr<TKVObject> Extra;
  if (Case.SharedFirst) A.AddShareLock(&B);
  HoldRepeatedly(A, 64);
  ASSERT_TRUE(TEST_LockBiasedToThisThread(A));
  std::atomic<bool> Got{false};
  std::thread Waiter;
  {
    TKVObject::TScopedLock Hold(A);
    TKVObject* Held = nullptr;
    if (Case.FromOtherThread)
      std::thread([&] { Held = Case.Change(A, B, Extra); }).join();
    else
      Held = Case.Change(A, B, Extra);
    ASSERT_NE(Held, nullptr);
    EXPECT_TRUE(Held->LockedByCurrentThread());
    EXPECT_TRUE(A.LockedByCurrentThread());
    Waiter = std::thread([&Got, Held] {
      TKVObject::TScopedLock Wait(*Held);
      Got.store(true);
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Got.load()) << "another thread got in while the hold lasted";
  }
  const auto Deadline = std::chrono::steady_clock::now() + 5s;
  while (!Got.load() && std::chrono::steady_clock::now() < Deadline) std::this_thread::sleep_for(100us);
  EXPECT_TRUE(Got.load()) << "the waiter was not woken when the hold ended";
  Waiter.join();
  EXPECT_FALSE(A.LockedByCurrentThread());
  EXPECT_FALSE(B.LockedByCurrentThread());
}

const TStructureCase kStructureCases[] = {
    {"MergedByTheHolder", false, false,
     [](TKVObject& A, TKVObject& B, std::unique_ptr<TKVObject>&) {
       A.AddShareLock(&B);
       return &B;
     }},
    {"SplitByTheHolder", true, false,
     [](TKVObject& A, TKVObject& B, std::unique_ptr<TKVObject>&) {
       A.RemoveShareLock(&B);
       return &B;
     }},
    {"SplitByAnotherThread", true, true,
     [](TKVObject& A, TKVObject& B, std::unique_ptr<TKVObject>&) {
       A.RemoveShareLock(&B);
       return &B;
     }},
    {"JoinedByAnotherThread", false, true,
     [](TKVObject& A, TKVObject&, std::unique_ptr<TKVObject>& Extra) {
       Extra = std::make_unique<TKVObject>(&A);
       return Extra.get();
     }},
};

INSTANTIATE_TEST_SUITE_P(Changes, KVObjectBiasStructure, ::testing::ValuesIn(kStructureCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
