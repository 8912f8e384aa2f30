// The lock manager behind TKVObject.
//
// All lock state lives in cells, guarded by one process-wide structure mutex.
// Every object points at its cell; objects joined by share links have one
// cell. A holder (guard or scoped lock) keeps the cell it acquired; when that
// cell is later merged into another, it forwards there, so the holder releases
// the merged lock. A cell split off while held is "tied" to the cell it came
// from: it counts as held by that cell's owner until that hold ends.
//
// Invariants, all under the structure mutex:
//  - an object's FCell is always a root cell (never forwarded);
//  - a cell that forwards has no members, no count and no ties;
//  - a tie target is a root cell with Count > 0, and every tie of a cell is
//    owned by the same thread;
//  - Ref counts the members, the holders, the waiters and the cells that
//    forward to the cell; the last Unref frees it.
#include "kavrin/KVObject.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kavrin/KVTrace.h"

namespace Kavrin {

namespace {
std::mutex GStructure;
}  // namespace

namespace Detail {

class TKVLockCell {
 public:
  using TLink = std::pair<const TKVObject*, const TKVObject*>;
  using TLock = std::unique_lock<std::mutex>;

  static TKVLockCell* Acquire(const TKVObject& Object);
  static void Release(TKVLockCell* Held);
  static void Join(TKVObject& Object, TKVObject* ShareWith);
  static void Leave(TKVObject& Object);
  static void Share(TKVObject& A, TKVObject& B);
  static void Unshare(TKVObject& A, TKVObject& B);
  static bool Same(const TKVObject& A, const TKVObject& B);
  static bool HeldBy(const TKVObject& Object, std::thread::id Self);
  static int WaitingFor(const TKVObject& Object);

 private:
  static TLink MakeLink(const TKVObject* A, const TKVObject* B) {
    return std::less<const TKVObject*>()(A, B) ? TLink(A, B) : TLink(B, A);
  }
  static void Unref(TKVLockCell* Cell) noexcept;
  static TKVLockCell* Resolve(TKVLockCell* Cell) noexcept {
    while (Cell->Forward != nullptr) Cell = Cell->Forward;
    return Cell;
  }

  // Free for Self, or held by Self itself (through its count or its ties).
  bool AvailableTo(std::thread::id Self) const noexcept {
    if (Count > 0 && Owner != Self) return false;
    return std::all_of(TiedTo.begin(), TiedTo.end(),
                       [Self](const TKVLockCell* T) { return T->Owner == Self; });
  }
  void Wait(TLock& Lock) {
    ++Ref;
    ++Waiters;
    Cond.wait(Lock);
    --Waiters;
    Unref(this);
  }
  void WakeAll() noexcept {
    if (Waiters > 0) Cond.notify_all();
  }
  // Ends the ties of the cells split off this one while it was held.
  void CutTies() noexcept;
  // Moves B's members, links, count and ties into this cell; B forwards here.
  void Absorb(TKVLockCell* B, std::thread::id Self) noexcept;
  // Gives every link-connected group of members that does not hold Keeper a
  // cell of its own. Raises only for lack of memory, before changing anything.
  void Split(const TKVObject* Keeper);

  std::thread::id Owner;
  int Count = 0;
  int Ref = 0;
  int Waiters = 0;
  std::condition_variable Cond;
  TKVLockCell* Forward = nullptr;
  std::vector<TKVObject*> Members;
  std::vector<TLink> Links;
  std::vector<TKVLockCell*> TiedTo;     // the held cells this one is tied to
  std::vector<TKVLockCell*> TiedCells;  // the cells tied to this one
};

namespace {
template <class T>
void EraseValue(std::vector<T>& V, const T& Value) {
  V.erase(std::remove(V.begin(), V.end(), Value), V.end());
}
template <class T>
bool Contains(const std::vector<T>& V, const T& Value) {
  return std::find(V.begin(), V.end(), Value) != V.end();
}
}  // namespace

void TKVLockCell::Unref(TKVLockCell* Cell) noexcept {
  while (Cell != nullptr && --Cell->Ref == 0) {
    assert(Cell->Members.empty() && Cell->Count == 0 && Cell->TiedCells.empty());
    for (TKVLockCell* T : Cell->TiedTo) EraseValue(T->TiedCells, Cell);
    TKVLockCell* Next = Cell->Forward;
    delete Cell;
    Cell = Next;
  }
}

void TKVLockCell::CutTies() noexcept {
  for (TKVLockCell* C : TiedCells) {
    EraseValue(C->TiedTo, this);
    C->WakeAll();
  }
  TiedCells.clear();
}

TKVLockCell* TKVLockCell::Acquire(const TKVObject& Object) {
  const std::thread::id Self = std::this_thread::get_id();
  TLock Lock(GStructure);
  for (;;) {
    // Re-resolved after every wake: a merge or split may have moved the object.
    TKVLockCell* C = Object.FCell;
    if (C->AvailableTo(Self)) {
      C->Owner = Self;
      ++C->Count;
      ++C->Ref;
      return C;
    }
    C->Wait(Lock);
  }
}

void TKVLockCell::Release(TKVLockCell* Held) {
  std::lock_guard Lock(GStructure);
  TKVLockCell* C = Resolve(Held);
  assert(C->Count > 0 && C->Owner == std::this_thread::get_id() &&
         "a lock is released by the thread that took it");
  if (--C->Count == 0) {
    C->Owner = std::thread::id();
    C->CutTies();
    C->WakeAll();
  }
  Unref(Held);
}

void TKVLockCell::Join(TKVObject& Object, TKVObject* ShareWith) {
  if (ShareWith == nullptr) {
    auto Cell = std::make_unique<TKVLockCell>();
    Cell->Members.push_back(&Object);
    Cell->Ref = 1;
    Object.FCell = Cell.release();  // owned by its count from here on
    return;
  }
  std::lock_guard Lock(GStructure);
  TKVLockCell* C = ShareWith->FCell;
  C->Members.reserve(C->Members.size() + 1);
  C->Links.reserve(C->Links.size() + 1);
  C->Members.push_back(&Object);
  C->Links.push_back(MakeLink(&Object, ShareWith));
  ++C->Ref;
  Object.FCell = C;
}

void TKVLockCell::Leave(TKVObject& Object) {
  std::lock_guard Lock(GStructure);
  TKVLockCell* C = Object.FCell;
  assert(C->AvailableTo(std::this_thread::get_id()) &&
         "a TKVObject is destroyed while another thread holds its lock");
  std::erase_if(C->Links, [&Object](const TLink& L) { return L.first == &Object || L.second == &Object; });
  EraseValue(C->Members, &Object);
  // The object may have been the only path between the others.
  if (!C->Members.empty()) C->Split(C->Members.front());
  Object.FCell = nullptr;
  Unref(C);
}

void TKVLockCell::Share(TKVObject& A, TKVObject& B) {
  const std::thread::id Self = std::this_thread::get_id();
  TLock Lock(GStructure);
  TKVLockCell* CA;
  TKVLockCell* CB;
  for (;;) {
    CA = A.FCell;
    CB = B.FCell;
    if (CA == CB) {
      const TLink L = MakeLink(&A, &B);
      if (!Contains(CA->Links, L)) CA->Links.push_back(L);
      return;
    }
    // The caller holds one of the two (or neither); it waits only for a lock
    // another thread holds, never for its own.
    if (!CB->AvailableTo(Self)) {
      CB->Wait(Lock);
    } else if (!CA->AvailableTo(Self)) {
      CA->Wait(Lock);
    } else {
      break;
    }
  }
  // Everything that can fail (memory) happens before the first change.
  CA->Members.reserve(CA->Members.size() + CB->Members.size());
  CA->Links.reserve(CA->Links.size() + CB->Links.size() + 1);
  CA->TiedTo.reserve(CA->TiedTo.size() + CB->TiedTo.size());
  CA->TiedCells.reserve(CA->TiedCells.size() + CB->TiedCells.size());
  CA->Links.push_back(MakeLink(&A, &B));
  CA->Absorb(CB, Self);
  // Without holders or waiters nothing refers to the absorbed cell any more.
  if (CB->Ref == 0) {
    ++CB->Ref;
    Unref(CB);
  }
}

void TKVLockCell::Absorb(TKVLockCell* B, std::thread::id Self) noexcept {
  for (TKVObject* M : B->Members) {
    M->FCell = this;
    Members.push_back(M);
  }
  Ref += static_cast<int>(B->Members.size());
  B->Ref -= static_cast<int>(B->Members.size());
  B->Members.clear();
  Links.insert(Links.end(), B->Links.begin(), B->Links.end());
  B->Links.clear();
  // Both are free or held by Self: Self may hold both recursively, and its
  // holds of B now release this cell through B's forward.
  if (B->Count > 0) {
    if (Count == 0) Owner = Self;
    Count += B->Count;
    B->Count = 0;
    B->Owner = std::thread::id();
  }
  // B's ties move here, except a tie between the two, which the merged count
  // now covers.
  for (TKVLockCell* T : B->TiedTo) {
    if (T == this) {
      EraseValue(TiedCells, B);
      continue;
    }
    if (Contains(T->TiedCells, this)) {
      EraseValue(T->TiedCells, B);
    } else {
      std::replace(T->TiedCells.begin(), T->TiedCells.end(), B, this);
    }
    if (!Contains(TiedTo, T)) TiedTo.push_back(T);
  }
  for (TKVLockCell* C : B->TiedCells) {
    if (C == this) {
      EraseValue(TiedTo, B);
      continue;
    }
    if (Contains(C->TiedTo, static_cast<TKVLockCell*>(this))) {
      EraseValue(C->TiedTo, B);
    } else {
      std::replace(C->TiedTo.begin(), C->TiedTo.end(), B, this);
    }
    if (!Contains(TiedCells, C)) TiedCells.push_back(C);
  }
  B->TiedTo.clear();
  B->TiedCells.clear();
  B->Forward = this;
  ++Ref;
  // B's waiters re-resolve and go on waiting here.
  B->WakeAll();
}

void TKVLockCell::Split(const TKVObject* Keeper) {
  const std::size_t N = Members.size();
  if (N <= 1) return;
  auto IndexOf = [this](const TKVObject* O) {
    return static_cast<std::size_t>(std::find(Members.begin(), Members.end(), O) - Members.begin());
  };
  std::vector<std::size_t> Parent(N);
  for (std::size_t I = 0; I < N; ++I) Parent[I] = I;
  auto Find = [&Parent](std::size_t I) {
    while (Parent[I] != I) I = Parent[I] = Parent[Parent[I]];
    return I;
  };
  for (const TLink& L : Links) Parent[Find(IndexOf(L.first))] = Find(IndexOf(L.second));
  const std::size_t KeepRoot = Find(IndexOf(Keeper));

  // One new cell per group that leaves, built completely before anything moves.
  std::vector<std::size_t> Roots;
  for (std::size_t I = 0; I < N; ++I) {
    const std::size_t R = Find(I);
    if (R != KeepRoot && !Contains(Roots, R)) Roots.push_back(R);
  }
  if (Roots.empty()) return;
  std::vector<std::unique_ptr<TKVLockCell>> Cells;
  std::vector<TKVObject*> Kept;
  std::vector<TLink> KeptLinks;
  Kept.reserve(N);
  KeptLinks.reserve(Links.size());
  for (std::size_t I = 0; I < Roots.size(); ++I) {
    auto Cell = std::make_unique<TKVLockCell>();
    Cell->TiedTo = TiedTo;
    if (Count > 0) Cell->TiedTo.push_back(this);
    Cells.push_back(std::move(Cell));
  }
  for (TKVLockCell* T : TiedTo) T->TiedCells.reserve(T->TiedCells.size() + Roots.size());
  if (Count > 0) TiedCells.reserve(TiedCells.size() + Roots.size());
  for (std::size_t I = 0; I < N; ++I) {
    const std::size_t R = Find(I);
    if (R == KeepRoot) {
      Kept.push_back(Members[I]);
    } else {
      Cells[static_cast<std::size_t>(std::find(Roots.begin(), Roots.end(), R) - Roots.begin())]
          ->Members.push_back(Members[I]);
    }
  }
  for (const TLink& L : Links) {
    const std::size_t R = Find(IndexOf(L.first));
    if (R == KeepRoot) {
      KeptLinks.push_back(L);
    } else {
      Cells[static_cast<std::size_t>(std::find(Roots.begin(), Roots.end(), R) - Roots.begin())]
          ->Links.push_back(L);
    }
  }

  // Nothing below fails.
  for (auto& Owned : Cells) {
    TKVLockCell* Cell = Owned.release();  // owned by its count from here on
    for (TKVObject* M : Cell->Members) M->FCell = Cell;
    Cell->Ref = static_cast<int>(Cell->Members.size());
    Ref -= Cell->Ref;
    // A split never lets a second thread in: the new cell stays held by the
    // old one's holder until that hold ends.
    for (TKVLockCell* T : Cell->TiedTo) T->TiedCells.push_back(Cell);
  }
  Members.swap(Kept);
  Links.swap(KeptLinks);
  WakeAll();  // waiters for a moved object re-resolve
}

void TKVLockCell::Unshare(TKVObject& A, TKVObject& B) {
  std::lock_guard Lock(GStructure);
  TKVLockCell* C = A.FCell;
  if (B.FCell != C) return;
  const TLink L = MakeLink(&A, &B);
  const auto It = std::find(C->Links.begin(), C->Links.end(), L);
  if (It == C->Links.end()) return;
  // Split first: if it cannot get memory, the link stays and nothing changed.
  const TLink Saved = *It;
  C->Links.erase(It);
  try {
    C->Split(&A);
  } catch (...) {
    C->Links.push_back(Saved);
    throw;
  }
}

bool TKVLockCell::Same(const TKVObject& A, const TKVObject& B) {
  std::lock_guard Lock(GStructure);
  return A.FCell == B.FCell;
}

bool TKVLockCell::HeldBy(const TKVObject& Object, std::thread::id Self) {
  std::lock_guard Lock(GStructure);
  const TKVLockCell* C = Object.FCell;
  return C->AvailableTo(Self) && (C->Count > 0 || !C->TiedTo.empty());
}

int TKVLockCell::WaitingFor(const TKVObject& Object) {
  std::lock_guard Lock(GStructure);
  return Object.FCell->Waiters;
}

}  // namespace Detail

namespace {

// Holds of any lock by this thread (guards and scoped holds alike), for
// ThreadHoldsAnyLock. Touches only thread-local state.
thread_local int GHeldByThisThread = 0;

// The guard WriteLock hands out. Released by the thread that took it.
class TKVWriteGuard final : public TObject, public IKVLockGuard {
 public:
  explicit TKVWriteGuard(const TKVObject& Object)
      : FObject(&Object), FCell(Detail::TKVLockCell::Acquire(Object)) {
    ++GHeldByThisThread;
  }
  ~TKVWriteGuard() override {
    Detail::TKVLockCell::Release(FCell);
    --GHeldByThisThread;
  }

  void AddRef() noexcept override { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept override {
    if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const void* Object = FObject;
    delete this;
    // Release cannot fail; a test hook that throws here is not heard.
    try {
      KVTrace("LockRelease", Object);
    } catch (...) {
    }
  }
  TObject* GetInstance() noexcept override { return this; }

 private:
  std::atomic<std::int32_t> FRefCount{0};
  const TKVObject* FObject;
  Detail::TKVLockCell* FCell;
};

}  // namespace

const TMetaClass* TKVObject::StaticClass() noexcept {
  static const TMetaClass Class("TKVObject", TPersistent::StaticClass(), nullptr);
  return &Class;
}

TKVObject::TKVObject() : FCell(nullptr) { Detail::TKVLockCell::Join(*this, nullptr); }

TKVObject::TKVObject(TKVObject* ShareWith) : FCell(nullptr) {
  Detail::TKVLockCell::Join(*this, ShareWith);
}

TKVObject::~TKVObject() { Detail::TKVLockCell::Leave(*this); }

TRef<IKVLockGuard> TKVObject::WriteLock() {
  KVTrace("WriteLock", this);
  // The guard is allocated before the lock is taken, so nothing can fail while held.
  return TRef<IKVLockGuard>(new TKVWriteGuard(*this));
}

void TKVObject::AddShareLock(TKVObject* Other) {
  KVTrace("AddShareLock", this, Other);
  if (Other == nullptr) throw EInvalidOperation("TKVObject.AddShareLock: the other object is null");
  if (Other == this) return;
  Detail::TKVLockCell::Share(*this, *Other);
}

void TKVObject::RemoveShareLock(TKVObject* Other) {
  KVTrace("RemoveShareLock", this, Other);
  if (Other == nullptr)
    throw EInvalidOperation("TKVObject.RemoveShareLock: the other object is null");
  if (Other == this) return;
  Detail::TKVLockCell::Unshare(*this, *Other);
}

bool TKVObject::SharesLockWith(const TKVObject* Other) const {
  return Other != nullptr && Detail::TKVLockCell::Same(*this, *Other);
}

bool TKVObject::LockedByCurrentThread() const {
  return Detail::TKVLockCell::HeldBy(*this, std::this_thread::get_id());
}

int TKVObject::TEST_WaitingThreads() const { return Detail::TKVLockCell::WaitingFor(*this); }

bool TKVObject::ThreadHoldsAnyLock() noexcept { return GHeldByThisThread > 0; }

TKVObject::TScopedLock::TScopedLock(const TKVObject& Object)
    : FCell(Detail::TKVLockCell::Acquire(Object)) {
  ++GHeldByThisThread;
}

TKVObject::TScopedLock::~TScopedLock() {
  Detail::TKVLockCell::Release(FCell);
  --GHeldByThisThread;
}

}  // namespace Kavrin
