// What the thread-safety analysis is told about objects that share a lock,
// checked at run time: AssertHeldThrough passes for objects that share the
// held lock, however they came to share it, and aborts in debug builds when
// the sharing or the hold is not there. TWriteLock holds as WriteLock does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/KVObject.h"
#include "kavrin/KVTrace.h"

namespace {

// Objects for one case: A is the one held, B the one asserted.
struct TObjects {
  TKVObject A;
  TKVObject C;
  TKVObject B;
};

// Calls the check with whatever the case set up: the analysis cannot follow
// a hold made in a setup step, and the failing cases hold on purpose the
// wrong lock or none.
void CheckUnanalysed(TObjects& O) VN_NO_THREAD_SAFETY_ANALYSIS { O.B.AssertHeldThrough(O.A); }

struct TPassCase {
  const char* Name;
  std::function<void(TObjects&)> Share;
};

class KVObjectLockCheckPasses : public ::testing::TestWithParam<TPassCase> {};

// B shares A's lock in every way sharing comes about, and the check lets the
// holder of either through, by TScopedLock and by TWriteLock alike.
TEST_P(KVObjectLockCheckPasses, ForSharedObjectsWhoseLockIsHeld) {
  TObjects O;
  GetParam().Share(O);
  {
    TKVObject::TScopedLock Hold(O.A);
    O.B.AssertHeldThrough(O.A);
  }
  {
    TKVObject::TWriteLock Hold(O.A);
    O.B.AssertHeldThrough(O.A);
    EXPECT_TRUE(O.B.LockedByCurrentThread());
  }
  EXPECT_FALSE(O.A.LockedByCurrentThread());
}

const TPassCase PassCases[] = {
    {"Direct", [](TObjects& O) { O.A.AddShareLock(&O.B); }},
    {"Reverse", [](TObjects& O) { O.B.AddShareLock(&O.A); }},
    {"ThroughAThird", [](TObjects& O) {
       O.A.AddShareLock(&O.C);
       O.C.AddShareLock(&O.B);
     }},
    {"MergedWhileHeld", [](TObjects& O) {
       TKVObject::TScopedLock Hold(O.B);
       O.A.AddShareLock(&O.B);
     }},
    {"OneLinkOfTwoRemoved", [](TObjects& O) {
       O.A.AddShareLock(&O.B);
       O.A.AddShareLock(&O.C);
       O.C.AddShareLock(&O.B);
       O.A.RemoveShareLock(&O.B);
     }},
};
INSTANTIATE_TEST_SUITE_P(Sharing, KVObjectLockCheckPasses, ::testing::ValuesIn(PassCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

struct TFailCase {
  const char* Name;
  std::function<void(TObjects&)> Run;
  const char* Message;
};

class KVObjectLockCheckDeathTest : public ::testing::TestWithParam<TFailCase> {};

TEST_P(KVObjectLockCheckDeathTest, AbortsNamingBothObjects) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check runs in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TObjects O;
        GetParam().Run(O);
      },
      std::string("lock check: TKVObject 0x[0-9a-f]+ ") + GetParam().Message + " TKVObject 0x[0-9a-f]+");
#endif
}

const TFailCase FailCases[] = {
    {"NeverShared",
     [](TObjects& O) {
       TKVObject::TScopedLock Hold(O.A);
       CheckUnanalysed(O);
     },
     "does not share its lock with"},
    {"ShareRemoved",
     [](TObjects& O) {
       O.A.AddShareLock(&O.B);
       O.A.RemoveShareLock(&O.B);
       TKVObject::TScopedLock Hold(O.A);
       CheckUnanalysed(O);
     },
     "does not share its lock with"},
    {"SplitOffWhileHeld",
     [](TObjects& O) {
       O.A.AddShareLock(&O.B);
       TKVObject::TScopedLock Hold(O.A);
       O.A.RemoveShareLock(&O.B);
       CheckUnanalysed(O);
     },
     "does not share its lock with"},
    {"NotHeld",
     [](TObjects& O) {
       O.A.AddShareLock(&O.B);
       CheckUnanalysed(O);
     },
     "shares its lock with, but this thread does not hold it:"},
    {"HeldByAnotherThread",
     [](TObjects& O) {
       O.A.AddShareLock(&O.B);
       std::atomic<bool> Held{false};
       std::thread Other([&] {
         TKVObject::TScopedLock Hold(O.A);
         Held = true;
         while (true) std::this_thread::yield();  // until the check aborts the process
       });
       Other.detach();
       while (!Held) std::this_thread::yield();
       CheckUnanalysed(O);
     },
     "shares its lock with, but this thread does not hold it:"},
};
INSTANTIATE_TEST_SUITE_P(Misuse, KVObjectLockCheckDeathTest, ::testing::ValuesIn(FailCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The framework's scoped write lock is WriteLock's guard: traced alike, and
// it keeps another thread out until the scope ends.
TEST(KVObjectWriteLock, TracesAndExcludesAsWriteLock) {
  TKVObject Object;
  std::vector<std::string> Names;
  TEST_SetTraceHook([](void* Context, const TKVTraceRecord& R) {
    static_cast<std::vector<std::string>*>(Context)->push_back(R.Name);
  }, &Names);
  std::atomic<bool> OtherIn{false};
  std::thread Other;
  {
    TKVObject::TWriteLock Hold(Object);
    Other = std::thread([&] {
      TKVObject::TScopedLock L(Object);
      OtherIn = true;
    });
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Object.TEST_WaitingThreads() == 0 && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::yield();
    EXPECT_EQ(Object.TEST_WaitingThreads(), 1);
    EXPECT_FALSE(OtherIn.load());
  }
  Other.join();
  TEST_SetTraceHook(nullptr, nullptr);
  EXPECT_TRUE(OtherIn.load());
  EXPECT_EQ(Names, (std::vector<std::string>{"WriteLock", "LockRelease"}));
}

}  // namespace
