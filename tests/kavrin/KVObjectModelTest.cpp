// Randomized model test of lock sharing: threads take, share and unshare a
// small set of objects at random (fixed seeds), holding and waiting, against
// a reference model in which the groups are the connected components of the
// share links. Checks, all the way: no two threads are ever inside one group
// at once, a holder holds its whole group (parts split off while it holds
// stay held), the groups agree with the model after every change, and every
// thread finishes (nothing deadlocks).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/KVObject.h"

namespace {

constexpr int kObjects = 6;
constexpr int kThreads = 4;
constexpr int kSteps = 1500;

// The reference: share links between object indices; a group is a connected
// component.
class TModel {
 public:
  void Link(int A, int B) { FLinked[Index(A, B)] = true; }
  void Unlink(int A, int B) { FLinked[Index(A, B)] = false; }
  bool Together(int A, int B) const {
    std::array<bool, kObjects> Seen{};
    std::vector<int> Todo{A};
    Seen[static_cast<std::size_t>(A)] = true;
    while (!Todo.empty()) {
      const int X = Todo.back();
      Todo.pop_back();
      if (X == B) return true;
      for (int Y = 0; Y < kObjects; ++Y)
        if (!Seen[static_cast<std::size_t>(Y)] && X != Y && FLinked[Index(X, Y)]) {
          Seen[static_cast<std::size_t>(Y)] = true;
          Todo.push_back(Y);
        }
    }
    return false;
  }

 private:
  static std::size_t Index(int A, int B) { return static_cast<std::size_t>(std::min(A, B) * kObjects + std::max(A, B)); }
  std::array<bool, kObjects * kObjects> FLinked{};
};

struct TWorld {
  std::array<TKVObject, kObjects> Objects;
  std::array<std::atomic<int>, kObjects> Inside{};
  std::array<long, kObjects> Data{};  // plain: ThreadSanitizer reports any overlap
  // Structure changes and the model change together under this mutex. A
  // thread that holds a lock only try-locks it, so a merge that waits for a
  // holder never waits for a thread that waits for the merge.
  std::mutex ModelLock;
  TModel Model;
  std::atomic<int> Faults{0};
  std::atomic<int> Merges{0}, Splits{0}, HeldMerges{0}, HeldSplits{0};

  void Fault() { Faults.fetch_add(1); }

  // Every pair agrees with the model. Called with ModelLock held.
  void CheckGroups() {
    for (int A = 0; A < kObjects; ++A)
      for (int B = A + 1; B < kObjects; ++B)
        if (Objects[A].SharesLockWith(&Objects[B]) != Model.Together(A, B)) Fault();
  }

  // A structure change and its model change; Hold says whether the caller
  // holds a lock (then it may not wait for ModelLock).
  void Change(std::mt19937& Rng, bool Hold, int Held) {
    std::unique_lock L(ModelLock, std::defer_lock);
    if (Hold ? !L.try_lock() : (L.lock(), false)) return;
    // A thread that holds a lock merges only its own group with another (and
    // so waits only for that other group's holder).
    const int A = Hold ? Held : static_cast<int>(Rng() % kObjects);
    const int B = static_cast<int>(Rng() % kObjects);
    if (Rng() % 2 == 0) {
      Objects[A].AddShareLock(&Objects[B]);
      if (A != B) Model.Link(A, B);
      (Hold ? HeldMerges : Merges).fetch_add(1);
    } else {
      Objects[A].RemoveShareLock(&Objects[B]);
      if (A != B) Model.Unlink(A, B);
      (Hold ? HeldSplits : Splits).fetch_add(1);
    }
    CheckGroups();
  }
};

// One hold of Objects[X]: marks the group, checks it is held, works, maybe
// changes the structure and takes a member again, and unmarks.
void HoldAndWork(TWorld& W, std::mt19937& Rng, int X) {
  const bool Guarded = Rng() % 2 == 0;
  TRef<IKVLockGuard> Guard;
  std::optional<TKVObject::TScopedLock> Scoped;
  if (Guarded)
    Guard = W.Objects[X].WriteLock();
  else
    Scoped.emplace(W.Objects[X]);
  // The group cannot grow by another thread's hand while held, and what
  // splits off stays held: it is the caller's for the whole hold.
  std::array<bool, kObjects> Group{};
  for (int Y = 0; Y < kObjects; ++Y) Group[Y] = W.Objects[X].SharesLockWith(&W.Objects[Y]);
  for (int Y = 0; Y < kObjects; ++Y)
    if (Group[Y] && W.Inside[Y].fetch_add(1) != 0) W.Fault();
  for (int Y = 0; Y < kObjects; ++Y)
    if (Group[Y]) ++W.Data[Y];
  const int Action = static_cast<int>(Rng() % 4);
  if (Action == 0) W.Change(Rng, true, X);
  if (Action == 1) {
    const int Y = static_cast<int>(Rng() % kObjects);
    if (Group[Y]) {
      TKVObject::TScopedLock Again(W.Objects[Y]);  // recursion, also on a split-off part
      ++W.Data[Y];
    }
  }
  if (Action == 2) std::this_thread::yield();
  for (int Y = 0; Y < kObjects; ++Y) {
    if (!Group[Y]) continue;
    if (!W.Objects[Y].LockedByCurrentThread()) W.Fault();
    ++W.Data[Y];
  }
  for (int Y = 0; Y < kObjects; ++Y)
    if (Group[Y]) W.Inside[Y].fetch_sub(1);
}

class KVObjectModel : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(KVObjectModel, RandomHoldsSharesAndSplitsAgreeWithTheModel) {
  TWorld W;
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T) {
    Threads.emplace_back([&W, T] {
      std::mt19937 Rng(GetParam() * 7919u + static_cast<std::uint32_t>(T));
      for (int Step = 0; Step < kSteps; ++Step) {
        if (Rng() % 5 == 0)
          W.Change(Rng, false, 0);
        else
          HoldAndWork(W, Rng, static_cast<int>(Rng() % kObjects));
      }
    });
  }
  for (auto& T : Threads) T.join();
  std::lock_guard L(W.ModelLock);
  W.CheckGroups();
  EXPECT_EQ(W.Faults.load(), 0);
  for (int Y = 0; Y < kObjects; ++Y) EXPECT_FALSE(W.Objects[Y].LockedByCurrentThread());
  // The run exercised what it is about.
  EXPECT_GT(W.HeldMerges.load(), 0);
  EXPECT_GT(W.HeldSplits.load(), 0);
  EXPECT_GT(W.Merges.load(), 0);
  EXPECT_GT(W.Splits.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, KVObjectModel, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& I) {
                           return "Seed" + std::to_string(I.param);
                         });

}  // namespace
