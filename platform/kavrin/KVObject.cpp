// The lock manager behind TKVObject.
//
// Every object points at its lock cell (atomically); objects joined by share
// links point at one cell. A cell's lock state is one 32-bit word: the owning
// thread's small id and two flags, or zero when free. Taking a free lock is a
// compare-and-swap on that word, releasing it another: the hold path touches
// nothing else, so holds of unrelated objects never share a cache line (cells
// are cache-line aligned). A thread that finds the lock held sleeps on the
// word with the futex system call, after setting the word's waiters flag; a
// release that clears the flag wakes one sleeper. That wake-up is a baton: the
// woken thread either takes the lock with the flag set again (its own release
// wakes the next), or sleeps again with the flag, or, when it no longer wants
// that cell (its object moved, its merge is moot), wakes the next sleeper.
// Every change that moves objects away from a cell changes its word after the
// moves and then wakes all its sleepers.
//
// The sharing structure (members, links, ties, merges and splits) changes only
// under the process-wide structure mutex, and only in ways the hold path can
// see through the word:
//  - Acquire reads the object's cell, takes its word, and then checks that the
//    object still points at that cell; if a split or merge moved the object
//    meanwhile, it lets the cell go and tries the object's new cell.
//  - A merge first holds both cells itself (waiting, without the structure
//    mutex, for a cell another thread holds), moves the absorbed cell's
//    members, counts and ties to the other and marks the absorbed cell dead:
//    waiters wake, see the dead word and go on waiting on the merged cell.
//    Holds that took the absorbed cell release the merged one through its
//    forward pointer (the absorbed cell counts them in Pending).
//  - A split of a held cell gives each group that leaves a new cell that is
//    already held for the same thread, "tied" to the old cell: it is let go
//    when the old cell's hold ends. The split sets the old word's Slow flag
//    first, so that its holder's release takes the structure mutex and cuts
//    the ties. A split of a free cell holds the cell itself while the members
//    move, so that no thread can take it meanwhile.
//
// Reservations (a biased lock). A lock that one thread keeps taking, with no
// other thread between, is left reserved for it by its release: the word
// keeps the owner's id with the Biased flag, and the owner then takes and
// lets go of the lock by storing and clearing a record of its own in the
// cell (BiasHeld) and reading the word after each store: no locked
// instruction. These are the two sides of the asymmetric barrier
// (internal/AsymmetricBarrier.h): any other thread that finds the word
// reserved, and every structure change, revokes the reservation first
// (Unbias): under GRevoke it sets the Revoke flag, runs the barrier and reads
// the record. Either the owner sees the flag (and waits for the decision,
// which is never long) or the revoker sees the record: a record set turns the
// word into an ordinary hold for the owner, which its release lets go the
// ordinary way (waking sleepers); a record clear frees the word. From then
// on the word is an ordinary one, so everything below sees only ordinary
// words; each revoke of a cell doubles the run of holds that reserves it again.
//
// Cells are never freed: a retired cell goes to a pool and is reused. A thread
// that read an object's cell just before it was retired may still look at it;
// it finds a dead word (or, once reused, a cell that the object does not point
// at) and tries again.
//
// Fields: Word and Waiting are atomics; Count and Forward belong to the thread
// that holds the cell (Forward is written under the structure mutex by that
// thread); everything else is under the structure mutex (VN_GUARDED_BY, which
// clang's -Wthread-safety checks).
//
// Invariants. Debug builds check the structural ones (S, T, F, P) after every
// change of the structure (CheckLocked), and catch a hold released through a
// cell that is back in the pool (a use after free the pool would otherwise
// hide).
//  W0. A reserved word carries the owner's id with Biased (and Revoke while a
//      revoke runs), never Waiters or Slow: nobody sleeps on it, and a
//      structure change reads it only through Unbias. The owner holds the
//      lock on it exactly while its record is set; only the owner sets the
//      record, and the owner's release or a revoke's decision clears it.
//  W1. A word is 0 (free), the owner's id with flags (held), or dead. Only
//      its owner frees a held word; a structure change may add Slow or clear
//      Waiters, and a merge or split may take a free word for itself.
//  W2. Wake-ups are a baton: a release that finds Waiters wakes one sleeper;
//      a woken thread either takes the word with Waiters set again (so that
//      its own release wakes the next), or sleeps again with Waiters, or, when
//      its object has moved to another cell, wakes the next sleeper of the
//      cell it slept on. A change that moves objects away from a cell changes
//      its word after the moves and wakes all its sleepers.
//  S1. Every member's FCell is its cell; a cell that objects point at is
//      neither dead, forwarded nor pooled.
//  S2. Every link joins two different members of its cell, and no link is
//      recorded twice. A cell without members is held (with Slow) and is
//      retired by its last release.
//  T1. Ties are symmetric: T is in C's TiedTo exactly when C is in T's
//      TiedCells.
//  T2. A cell tied to another is held for that cell's holder; both words
//      carry Slow, so that the holder's release takes the structure mutex
//      and cuts the ties.
//  F1. A cell merged away while held is dead, has no members, links or ties,
//      counts in Pending (> 0) the holds still to be released through it,
//      and its Forward chain ends at a cell that is neither dead nor pooled.
//  P1. A pooled cell is dead and empty (no members, links, ties, Forward or
//      Pending), and no member, tie or Forward refers to it.
#include "kavrin/KVObject.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "kavrin/KVTrace.h"
#include "kavrin/internal/AsymmetricBarrier.h"
#include "kavrin/internal/Testing.h"
#include "rtl/ThreadSafety.h"
#include "rtl/internal/Futex.h"

#if defined(__SANITIZE_THREAD__)
#define VN_KV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VN_KV_TSAN 1
#endif
#endif
#ifdef VN_KV_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace Kavrin {

namespace {

System::TMutex GStructure;

// Cells taken from the pool (or made) and not back in it yet, for
// TEST_LockCellsInUse: counted on the structure path only.
std::int64_t GCellsInUse VN_GUARDED_BY(GStructure) = 0;

// TEST_SetSleepHook's hook (see internal/Testing.h): with none installed, a
// relaxed load on the way to a futex call.
std::atomic<Detail::TSleepHook> GSleepHook{nullptr};
std::atomic<void*> GSleepContext{nullptr};

inline void SleepHook(Detail::TSleepStep Step) noexcept {
  if (const Detail::TSleepHook Hook = GSleepHook.load(std::memory_order_relaxed)) [[unlikely]]
    Hook(GSleepContext.load(std::memory_order_relaxed), Step);
}
// The same hook before a hold takes a word: debug builds only.
inline void TakeHook() noexcept {
#ifndef NDEBUG
  SleepHook(Detail::TSleepStep::BeforeTake);
#endif
}

constexpr std::uint32_t kWaiters = 1;  // a thread may sleep on the word: its release wakes one
constexpr std::uint32_t kSlow = 2;     // its release must take the structure mutex
constexpr std::uint32_t kBiased = 4;   // reserved for the owner, who holds it while BiasHeld is set
constexpr std::uint32_t kRevoke = 8;   // biased, and a revoke is under way (under GRevoke)
constexpr unsigned kFlagBits = 4;
constexpr std::uint32_t kDead = ~std::uint32_t{0};  // merged away or retired
constexpr std::uint32_t kMaxId = (kDead >> kFlagBits) - 1;

constexpr std::uint32_t OwnerOf(std::uint32_t Word) noexcept { return Word >> kFlagBits; }
constexpr std::uint32_t BiasWord(std::uint32_t Id) noexcept { return (Id << kFlagBits) | kBiased; }
constexpr bool IsBiased(std::uint32_t Word) noexcept { return (Word & kBiased) != 0 && Word != kDead; }

// Serializes revokes, so that the kRevoke flag a revoker finds is its own
// (B1 in the banner). Taken last: after GStructure, never before a cell.
System::TMutex GRevoke;

// A thread's uninterrupted normal holds of a cell before its release leaves
// the cell biased to it; each revoke of the cell doubles it, so a lock that
// keeps moving between threads soon stops paying for revokes.
constexpr std::uint32_t kBiasAfter = 8;
constexpr std::uint32_t kMaxBiasShift = 20;

// The calling thread's lock-owner id: small, never zero, never the dead value.
// Ids are not reused while the process lives; they wrap only after about a
// billion threads. Initial-exec TLS: one load from the thread pointer, no
// __tls_get_addr call.
__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t GSelfId = 0;
std::atomic<std::uint32_t> GNextId{1};

std::uint32_t SelfId() noexcept {
  std::uint32_t Id = GSelfId;
  if (Id == 0) [[unlikely]] {
    Id = GNextId.fetch_add(1, std::memory_order_relaxed) % kMaxId + 1;
    GSelfId = Id;
  }
  return Id;
}

using System::Detail::CpuRelax;
using System::Detail::FutexWait;
using System::Detail::FutexWake;

// Rounds of spinning on a held lock before sleeping: a framework hold lasts
// about as long as a handler runs, often less than a system call.
constexpr int kSpins = 100;

template <class T>
void EraseValue(std::vector<T>& V, const T& Value) {
  V.erase(std::remove(V.begin(), V.end(), Value), V.end());
}
template <class T>
bool Contains(const std::vector<T>& V, const T& Value) {
  return std::find(V.begin(), V.end(), Value) != V.end();
}

}  // namespace

class alignas(64) TKVLockCell {
 public:
  using TLink = std::pair<const TKVObject*, const TKVObject*>;

  static TKVLockCell* Acquire(const TKVObject& Object);
  // Acquire's first step, inline: takes a free cell (or counts a hold of the
  // thread's own) when nothing else is going on; null when Acquire must run.
  static TKVLockCell* TryAcquireFast(const TKVObject& Object) noexcept;
  static void Release(TKVLockCell* Held);
  static void Join(TKVObject& Object, TKVObject* ShareWith);
  static void Leave(TKVObject& Object);
  static void Share(TKVObject& A, TKVObject& B);
  static void Unshare(TKVObject& A, TKVObject& B);
  static bool Same(const TKVObject& A, const TKVObject& B);
  static bool HeldBy(const TKVObject& Object);
  static int WaitingFor(const TKVObject& Object);
  static bool BiasedTo(const TKVObject& Object);

 private:
  // The biased owner's way in. W: a word read from the cell, biased to Self.
  // True when the calling thread holds the cell afterwards; false when a
  // revoke took the bias away first (the caller reads the word again).
  bool EnterBiased(std::uint32_t Self, std::uint32_t W) noexcept;
  // EnterBiased's way when the word changed after the record was stored.
  [[gnu::noinline]] bool EnterRevoked(std::uint32_t Self, std::uint32_t Now) noexcept;
  // Waits out a revoke of Self's bias (kRevoke, never long: a revoker waits
  // for no lock) and returns the word it left.
  std::uint32_t AwaitRevoke(std::uint32_t Self, std::uint32_t W) noexcept;
  // Makes a biased word an ordinary one: free, or held for the owner when it
  // is inside. W: a word read from the cell. Returns the word afterwards,
  // which is not biased (it may be again by the time the caller looks, but
  // only through its owner's release of an ordinary hold). Never waits for a
  // lock; a revoke of another thread's bias takes GRevoke and runs the
  // process-wide barrier.
  std::uint32_t Unbias(std::uint32_t W) noexcept;
  // Whether the holder's release should leave the cell biased to Self.
  bool WantsBias(std::uint32_t Self) noexcept;

  static TLink MakeLink(const TKVObject* A, const TKVObject* B) {
    return std::less<const TKVObject*>()(A, B) ? TLink(A, B) : TLink(B, A);
  }

  // Sleeps on the word while it still reads Seen (with the waiters flag) and
  // Relevant() says the cell is still the one to wait for. Returns at once
  // when the word has changed.
  template <class TPred>
  void Sleep(std::uint32_t Seen, TPred Relevant) noexcept {
    SleepHook(Detail::TSleepStep::Entry);
    // Seen may come from a relaxed load: an acquiring read of the same value
    // makes visible to Relevant() whatever a split or merge published before
    // the word change Seen reflects.
    if (Word.load(std::memory_order_acquire) != Seen) return;
    if ((Seen & kWaiters) == 0) {
      if (!Word.compare_exchange_strong(Seen, Seen | kWaiters)) return;
      Seen |= kWaiters;
    }
    // A merge, retire or split changes the word after it moves the objects
    // and then wakes every sleeper: a sleeper that passed this check either
    // sleeps before that wake-up or finds the word changed.
    if (!Relevant()) return;
    SleepHook(Detail::TSleepStep::BeforeWait);
    Waiting.fetch_add(1);
    FutexWait(Word, Seen);
    Waiting.fetch_sub(1);
  }

  // Lets a held cell go once its count is zero (no structure mutex held).
  static void Unlock(TKVLockCell* C) noexcept;
  // Unlock's way when the record was cleared and the word read W was not
  // the bias word any more (a revoke).
  [[gnu::noinline]] static void UnlockRevoked(TKVLockCell* C, std::uint32_t Self, std::uint32_t W) noexcept;
  // The ordinary release of a word held by Self.
  static void UnlockOrdinary(TKVLockCell* C, std::uint32_t Self, std::uint32_t W) noexcept;

  // The rest run under the structure mutex.
  static TKVLockCell* NewCellLocked() VN_REQUIRES(GStructure);
  static void RecycleLocked(TKVLockCell* C) noexcept VN_REQUIRES(GStructure);
  static void ReleaseLocked(TKVLockCell* Held) noexcept VN_REQUIRES(GStructure);
  static void UnlockLocked(TKVLockCell* C) noexcept VN_REQUIRES(GStructure);
  static void RetireLocked(TKVLockCell* C) noexcept VN_REQUIRES(GStructure);
  // Debug builds: checks the structural invariants (S, T, F, P in the
  // banner) of C and of the cells it is tied to or forwards to; aborts
  // naming the one that does not hold. Nothing in release builds.
  static void CheckLocked(const TKVLockCell* C) noexcept VN_REQUIRES(GStructure);
  // Takes the cell for the calling thread if it is free or already the
  // thread's own (counted like a hold); false if another thread holds it.
  // Take is the word to store: the owner, with the waiters flag once the
  // caller has slept (it may have taken the wake-up meant for the next one).
  bool TryHoldLocked(std::uint32_t Self, std::uint32_t Take, std::uint32_t& Seen) noexcept
      VN_REQUIRES(GStructure);
  void SetSlowLocked() noexcept VN_REQUIRES(GStructure);
  // Moves B's members, links, count and ties into this cell (both held by the
  // calling thread); B forwards here and its word goes dead.
  void AbsorbLocked(TKVLockCell* B) noexcept VN_REQUIRES(GStructure);
  // Gives every link-connected group of members that does not hold Keeper a
  // cell of its own. Raises only for lack of memory, before changing anything.
  void SplitLocked(const TKVObject* Keeper) VN_REQUIRES(GStructure);
  // This cell lost its last member: retired now if free, else by its last release.
  void OrphanLocked() noexcept VN_REQUIRES(GStructure);

  // ThreadSanitizer is told that the word is a lock: taken when a thread's
  // Acquire makes the word its own, let go when that ownership ends (a
  // release, a merge that moves the holds to another cell, a retire). Holds
  // a thread already owns, and the short internal holds of a merge or split
  // under the structure mutex, are not reported; the words' atomics order
  // those for it all the same. Nothing in other builds.
  void TsanCreate() noexcept;
  void TsanDestroy() noexcept;
  void TsanLocked(bool Waited = true) noexcept;
  void TsanUnlocking() noexcept;

  // The hold path. Count and Forward are the holder's (no lock the
  // analysis could name: the word is the lock).
  std::atomic<std::uint32_t> Word{0};
  int Count = 0;                    // the holder's recursion count
  TKVLockCell* Forward = nullptr;   // set when merged away while held
  std::atomic<int> Waiting{0};      // threads asleep on Word (tests ask)
  // The biased owner's record (the asymmetric barrier's entry): this cell
  // while the owner is inside on its bias, null otherwise. Written by the
  // owner only (and reset with the pool).
  std::atomic<const void*> BiasHeld{nullptr};
  std::uint32_t LastHolder = 0;    // the holder's: the thread of the last ordinary release,
  std::uint32_t Streak = 0;        // and its holds in a row
  std::atomic<std::uint32_t> Revokes{0};  // of another thread's bias on this cell
#ifdef VN_KV_TSAN
  bool TsanHeld = false;            // the holder's: its ownership was reported
  // What ThreadSanitizer knows as the lock: not the word, which late readers
  // of a pooled cell may read at any time (destroying a sanitizer mutex
  // counts as a write to it). Destroyed when the cell goes to the pool, so
  // that a reused cell starts with no lock order of its own.
  char TsanMutex = 0;
#endif
#ifndef NDEBUG
  // In the pool (P1). Atomic: a late reader may look at any time.
  std::atomic<bool> InPool{false};
#endif
  // The structure.
  int Pending VN_GUARDED_BY(GStructure) = 0;  // holds that still release through this merged-away cell
  std::vector<TKVObject*> Members VN_GUARDED_BY(GStructure);
  std::vector<TLink> Links VN_GUARDED_BY(GStructure);
  std::vector<TKVLockCell*> TiedTo VN_GUARDED_BY(GStructure);     // the held cells this one is tied to
  std::vector<TKVLockCell*> TiedCells VN_GUARDED_BY(GStructure);  // the cells tied to this one
};

namespace {
// Retired cells, reused by the next structure change that needs one. Never
// destroyed: a late reader may look at a retired cell at any time.
std::vector<TKVLockCell*>& Pool() VN_REQUIRES(GStructure) {
  static auto* const P = new std::vector<TKVLockCell*>();
  return *P;
}
}  // namespace

#ifdef VN_KV_TSAN
void TKVLockCell::TsanCreate() noexcept { __tsan_mutex_create(&TsanMutex, __tsan_mutex_not_static); }
void TKVLockCell::TsanDestroy() noexcept { __tsan_mutex_destroy(&TsanMutex, 0); }
void TKVLockCell::TsanLocked(bool Waited) noexcept {
  // A take that cannot have waited (a merge under the structure mutex) is a
  // try-lock: it adds no lock order.
  const unsigned Flags = Waited ? 0 : __tsan_mutex_try_lock;
  __tsan_mutex_pre_lock(&TsanMutex, Flags);
  __tsan_mutex_post_lock(&TsanMutex, Flags, 0);
  TsanHeld = true;
}
void TKVLockCell::TsanUnlocking() noexcept {
  if (!std::exchange(TsanHeld, false)) return;
  __tsan_mutex_pre_unlock(&TsanMutex, 0);
  __tsan_mutex_post_unlock(&TsanMutex, 0);
}
#else
inline void TKVLockCell::TsanCreate() noexcept {}
inline void TKVLockCell::TsanDestroy() noexcept {}
inline void TKVLockCell::TsanLocked(bool) noexcept {}
inline void TKVLockCell::TsanUnlocking() noexcept {}
#endif

TKVLockCell* TKVLockCell::NewCellLocked() {
  std::vector<TKVLockCell*>& P = Pool();
  TKVLockCell* C;
  if (P.empty()) {
    C = new TKVLockCell;  // the pool owns every cell from here on
    C->Word.store(kDead);  // dead until published, like a reused cell
  } else {
    C = P.back();
    P.pop_back();
  }
#ifndef NDEBUG
  C->InPool.store(false);
#endif
  C->TsanCreate();
  ++GCellsInUse;
  return C;
}

void TKVLockCell::RecycleLocked(TKVLockCell* C) noexcept {
  assert(C->Word.load() == kDead);
  --GCellsInUse;
  C->TsanDestroy();
#ifndef NDEBUG
  C->InPool.store(true);
#endif
  C->Count = 0;
  C->Forward = nullptr;
  C->BiasHeld.store(nullptr, std::memory_order_relaxed);
  C->LastHolder = 0;
  C->Streak = 0;
  C->Revokes.store(0, std::memory_order_relaxed);
  C->Pending = 0;
  C->Members.clear();
  C->Links.clear();
  C->TiedTo.clear();
  C->TiedCells.clear();
  try {
    Pool().push_back(C);
  } catch (...) {
    // No memory for the pool's slot: the cell stays dead and unused.
  }
}

TKVLockCell* TKVLockCell::Acquire(const TKVObject& Object) {
  const std::uint32_t Self = SelfId();
  // Once this thread has slept, others may sleep too: it takes the word with
  // the waiters flag so that its own release wakes the next one.
  std::uint32_t Take = Self << kFlagBits;
  int Spins = 0;
  // The cell this thread last slept on. A release wakes only one sleeper; if
  // the object has moved on meanwhile, the wake-up may have been meant for a
  // thread still waiting there, so it is passed on (a stray one is harmless).
  // A sleeper can even be queued on a cell its object has left: the word can
  // read the same again (another hold by the same thread, or a reused cell)
  // by the time a preempted sleeper reaches the kernel.
  TKVLockCell* Woken = nullptr;
  for (;;) {
    TKVLockCell* C = Object.FCell.load(std::memory_order_acquire);
    TakeHook();
    if (Woken != nullptr) [[unlikely]] {
      if (Woken != C) FutexWake(Woken->Word, 1);
      Woken = nullptr;
    }
    std::uint32_t W = C->Word.load(std::memory_order_relaxed);
    if (IsBiased(W)) {
      // Reserved for a thread: its own way in, or a revoke of another's.
      if (OwnerOf(W) != Self || !C->EnterBiased(Self, W)) {
        C->Unbias(W);
        continue;
      }
    } else if (W == 0) {
      if (!C->Word.compare_exchange_weak(W, Take, std::memory_order_acquire, std::memory_order_relaxed))
        continue;
      C->Count = 1;
      C->TsanLocked();
    } else if (OwnerOf(W) == Self && W != kDead) {
      ++C->Count;
    } else {
      // Dead: the object has moved on already; read its cell again.
      if (W == kDead) continue;
      if (Spins < kSpins) {
        ++Spins;
        CpuRelax();
        continue;
      }
      C->Sleep(W, [&Object, C] { return Object.FCell.load() == C; });
      Take = (Self << kFlagBits) | kWaiters;
      Woken = C;
      continue;
    }
    if (Object.FCell.load(std::memory_order_acquire) == C) [[likely]]
      return C;
    // A split or merge moved the object meanwhile: let this cell go, take the new one.
    Release(C);
  }
}

inline TKVLockCell* TKVLockCell::TryAcquireFast(const TKVObject& Object) noexcept {
  const std::uint32_t Self = GSelfId;
  if (Self == 0) [[unlikely]] return nullptr;
  TKVLockCell* C = Object.FCell.load(std::memory_order_acquire);
  TakeHook();
  std::uint32_t W = C->Word.load(std::memory_order_relaxed);
  if (W == BiasWord(Self)) [[likely]] {
    if (!C->EnterBiased(Self, W)) [[unlikely]]
      return nullptr;
  } else if (W == 0) {
    if (!C->Word.compare_exchange_strong(W, Self << kFlagBits, std::memory_order_acquire,
                                         std::memory_order_relaxed)) [[unlikely]]
      return nullptr;
    C->Count = 1;
    C->TsanLocked();
  } else if (OwnerOf(W) == Self && W != kDead && !IsBiased(W)) {
    ++C->Count;
  } else {
    return nullptr;
  }
  if (Object.FCell.load(std::memory_order_acquire) == C) [[likely]]
    return C;
  // Moved meanwhile: as in Acquire, let this cell go and take the long way.
  Release(C);
  return nullptr;
}

void TKVLockCell::Release(TKVLockCell* Held) {
#ifndef NDEBUG
  if (Held->InPool.load()) {
    std::fprintf(stderr, "lock manager: a hold is released through cell %p, which is back in the pool "
                 "(its Pending count or a recycle is wrong)\n", static_cast<void*>(Held));
    std::abort();
  }
#endif
  assert(OwnerOf(Held->Word.load()) == SelfId() || Held->Forward != nullptr);
  if (Held->Forward != nullptr) [[unlikely]] {
    System::TMutexLock Lock(GStructure);
    ReleaseLocked(Held);
    return;
  }
  assert(Held->Count > 0 && "a lock is released by the thread that took it");
  if (--Held->Count > 0) return;
  Unlock(Held);
}

inline void TKVLockCell::Unlock(TKVLockCell* C) noexcept {
  const std::uint32_t Self = GSelfId;
  if (C->BiasHeld.load(std::memory_order_relaxed) != nullptr) [[likely]] {
    // Held on this thread's bias (only the owner sets the record): clearing
    // the record lets the lock go, unless a revoke made the hold an ordinary one.
    C->TsanUnlocking();
    Detail::PublishEntry(C->BiasHeld, nullptr);
    const std::uint32_t W = Detail::ReadFlag(C->Word);
    if (W != BiasWord(Self)) [[unlikely]]
      UnlockRevoked(C, Self, W);
    return;
  }
  UnlockOrdinary(C, Self, C->Word.load(std::memory_order_relaxed));
}

void TKVLockCell::UnlockRevoked(TKVLockCell* C, std::uint32_t Self, std::uint32_t W) noexcept {
  W = C->AwaitRevoke(Self, W);
  // The revoker saw the record cleared: the lock is free already.
  if (W == kDead || OwnerOf(W) != Self) return;
  UnlockOrdinary(C, Self, W);
}

void TKVLockCell::UnlockOrdinary(TKVLockCell* C, std::uint32_t Self, std::uint32_t W) noexcept {
  const bool Bias = (W & ~kWaiters) == (Self << kFlagBits) && C->WantsBias(Self);
  for (;;) {
    if ((W & kSlow) != 0) {
      System::TMutexLock Lock(GStructure);
      UnlockLocked(C);
      return;
    }
    C->TsanUnlocking();
    // Left biased to this thread only when no one waits: a biased word never has sleepers.
    const std::uint32_t To = Bias && W == (Self << kFlagBits) ? BiasWord(Self) : 0;
    if (C->Word.compare_exchange_weak(W, To, std::memory_order_release, std::memory_order_relaxed)) {
      // The cell may have been reused by now: a stray wake-up only makes a sleeper look again.
      if ((W & kWaiters) != 0) FutexWake(C->Word, 1);
      return;
    }
  }
}

bool TKVLockCell::WantsBias(std::uint32_t Self) noexcept {
  if (!Detail::Asymmetric()) return false;  // a symmetric entry costs what a compare-and-swap does
  if (LastHolder != Self) {
    LastHolder = Self;
    Streak = 0;
  }
  const std::uint32_t Shift = std::min(Revokes.load(std::memory_order_relaxed), kMaxBiasShift);
  return ++Streak >= (kBiasAfter << Shift);
}

inline bool TKVLockCell::EnterBiased(std::uint32_t Self, std::uint32_t W) noexcept {
  if (BiasHeld.load(std::memory_order_relaxed) != nullptr) {
    // Already inside on the bias (the record is this thread's own).
    ++Count;
    return true;
  }
  if ((W & kRevoke) != 0) return false;
  Detail::PublishEntry(BiasHeld, this);
  const std::uint32_t Now = Detail::ReadFlag(Word);
  if (Now != W) [[unlikely]]
    return EnterRevoked(Self, Now);
  Count = 1;
  TsanLocked();
  return true;
}

bool TKVLockCell::EnterRevoked(std::uint32_t Self, std::uint32_t Now) noexcept {
  // A revoke began: it decides, from the record, whether this thread is in.
  Now = AwaitRevoke(Self, Now);
  BiasHeld.store(nullptr, std::memory_order_relaxed);
  if (Now == kDead || OwnerOf(Now) != Self) return false;
  Count = 1;
  TsanLocked();
  return true;
}

std::uint32_t TKVLockCell::AwaitRevoke(std::uint32_t Self, std::uint32_t W) noexcept {
  for (int Spins = 0; IsBiased(W) && OwnerOf(W) == Self && (W & kRevoke) != 0; ++Spins) {
    if (Spins < kSpins)
      CpuRelax();
    else
      std::this_thread::yield();
    W = Word.load(std::memory_order_acquire);
  }
  return W;
}

std::uint32_t TKVLockCell::Unbias(std::uint32_t W) noexcept {
  const std::uint32_t Self = SelfId();
  while (IsBiased(W)) {
    const std::uint32_t Owner = OwnerOf(W);
    if (Owner == Self) {
      // This thread's own bias: no other thread can be inside.
      const bool Inside = BiasHeld.load(std::memory_order_relaxed) != nullptr;
      const std::uint32_t To = Inside ? Self << kFlagBits : 0;
      if (Word.compare_exchange_strong(W, To)) {
        BiasHeld.store(nullptr, std::memory_order_relaxed);
        W = To;
      }
      continue;
    }
    System::TMutexLock Lock(GRevoke);
    W = Word.load();
    if (!IsBiased(W) || OwnerOf(W) != Owner) continue;
    // Under GRevoke nobody else sets the flag, so a word that still carries
    // it below is this revoke's (no earlier revoke's decision is reused).
    if (!Word.compare_exchange_strong(W, W | kRevoke)) continue;
    W |= kRevoke;
    Revokes.fetch_add(1, std::memory_order_relaxed);
    // The owner stores its record and then reads the word; this side stored
    // the flag and reads the record after the barrier: either the owner sees
    // the flag (and waits for this decision) or this side sees the record.
    Detail::BarrierAllThreads();
    const bool Inside = Detail::ReadEntry(BiasHeld) != nullptr;
    const std::uint32_t To = Inside ? Owner << kFlagBits : 0;
    if (Word.compare_exchange_strong(W, To)) W = To;
  }
  return W;
}

void TKVLockCell::ReleaseLocked(TKVLockCell* Held) noexcept {
  TKVLockCell* C = Held;
  while (C->Forward != nullptr) {
    TKVLockCell* Merged = C;
    C = C->Forward;
#ifndef NDEBUG
    if (Merged->InPool.load() || Merged->Pending <= 0) {
      std::fprintf(stderr, "lock manager: a hold is released through merged cell %p, which has no hold "
                   "pending (Pending %d%s)\n", static_cast<void*>(Merged), Merged->Pending,
                   Merged->InPool.load() ? ", back in the pool" : "");
      std::abort();
    }
#endif
    if (--Merged->Pending == 0) RecycleLocked(Merged);
  }
  assert(C->Count > 0);
  if (--C->Count == 0) UnlockLocked(C);
  CheckLocked(C);
}

void TKVLockCell::UnlockLocked(TKVLockCell* C) noexcept {
  // Still held through the hold of the cell it was split off.
  if (!C->TiedTo.empty()) return;
  // The cells split off this one while it was held are let go with it.
  for (TKVLockCell* T : std::exchange(C->TiedCells, {})) {
    EraseValue(T->TiedTo, C);
    if (T->TiedTo.empty() && T->Count == 0) UnlockLocked(T);
  }
  C->TsanUnlocking();
  if (C->Members.empty()) {
    RetireLocked(C);
    return;
  }
  const std::uint32_t W = C->Word.exchange(0);
  if ((W & kWaiters) != 0) FutexWake(C->Word, 1);
}

void TKVLockCell::RetireLocked(TKVLockCell* C) noexcept {
  C->Word.store(kDead);
  FutexWake(C->Word, INT_MAX);
  RecycleLocked(C);
}

#ifdef NDEBUG
inline void TKVLockCell::CheckLocked(const TKVLockCell*) noexcept {}
#else
namespace {
[[noreturn]] void BrokenInvariant(const char* Which, const void* Cell, const char* What) noexcept {
  std::fprintf(stderr, "lock manager invariant %s broken at cell %p: %s\n", Which, Cell, What);
  std::abort();
}
}  // namespace

void TKVLockCell::CheckLocked(const TKVLockCell* C) noexcept {
  auto Pooled = [](const TKVLockCell* X) { return X->InPool.load(); };
  // F1: follow a merged-away cell to the cell its holds release.
  for (int Hops = 0; C->Forward != nullptr; ++Hops) {
    if (Pooled(C)) BrokenInvariant("P1", C, "a pooled cell still forwards");
    if (C->Word.load() != kDead) BrokenInvariant("F1", C, "a merged-away cell's word is not dead");
    if (C->Pending <= 0) BrokenInvariant("F1", C, "a merged-away cell has no hold pending");
    if (!C->Members.empty() || !C->Links.empty() || !C->TiedTo.empty() || !C->TiedCells.empty())
      BrokenInvariant("F1", C, "a merged-away cell keeps members, links or ties");
    if (Hops > 1000) BrokenInvariant("F1", C, "the forward chain does not end");
    C = C->Forward;
    if (Pooled(C)) BrokenInvariant("P1", C, "a forward leads to a pooled cell");
  }
  const std::uint32_t W = C->Word.load();
  if (Pooled(C) || W == kDead) {
    // P1, or a cell retired just now (it is recycled in the same step).
    if (W != kDead) BrokenInvariant("P1", C, "a pooled cell's word is not dead");
    if (!C->Members.empty() || !C->Links.empty() || !C->TiedTo.empty() || !C->TiedCells.empty() ||
        C->Pending != 0)
      BrokenInvariant("P1", C, "a pooled or retired cell is not empty");
    return;
  }
  if (C->Pending != 0) BrokenInvariant("F1", C, "a live cell counts pending forwarded holds");
  // S1, S2.
  for (const TKVObject* M : C->Members)
    if (M->FCell.load() != C) BrokenInvariant("S1", C, "a member points at another cell");
  if (C->Members.empty() && (W == 0 || (W & kSlow) == 0))
    BrokenInvariant("S2", C, "a cell without members is not held for retirement");
  for (std::size_t I = 0; I < C->Links.size(); ++I) {
    const TLink& L = C->Links[I];
    if (L.first == L.second || !Contains(C->Members, const_cast<TKVObject*>(L.first)) ||
        !Contains(C->Members, const_cast<TKVObject*>(L.second)))
      BrokenInvariant("S2", C, "a link leaves the cell's members");
    for (std::size_t J = I + 1; J < C->Links.size(); ++J)
      if (C->Links[J] == L) BrokenInvariant("S2", C, "a link is recorded twice");
  }
  // T1, T2.
  for (const TKVLockCell* T : C->TiedTo) {
    if (Pooled(T) || T->Word.load() == kDead) BrokenInvariant("P1", C, "a tie leads to a dead cell");
    if (!Contains(T->TiedCells, const_cast<TKVLockCell*>(C))) BrokenInvariant("T1", C, "a tie is one-sided");
    const std::uint32_t TW = T->Word.load();
    if ((W & kSlow) == 0 || (TW & kSlow) == 0) BrokenInvariant("T2", C, "a tied pair lacks the Slow flag");
    if (OwnerOf(W) != OwnerOf(TW) || TW == 0) BrokenInvariant("T2", C, "a tied cell is not held for its holder");
  }
  for (const TKVLockCell* T : C->TiedCells) {
    if (Pooled(T) || T->Word.load() == kDead) BrokenInvariant("P1", C, "a tie leads to a dead cell");
    if (!Contains(T->TiedTo, const_cast<TKVLockCell*>(C))) BrokenInvariant("T1", C, "a tie is one-sided");
    if ((W & kSlow) == 0) BrokenInvariant("T2", C, "a cell with tied cells lacks the Slow flag");
  }
}
#endif

void TKVLockCell::OrphanLocked() noexcept {
  std::uint32_t W = Word.load();
  for (;;) {
    if (IsBiased(W)) {
      W = Unbias(W);
      continue;
    }
    if (W == 0) {
      if (!Word.compare_exchange_weak(W, kDead)) continue;
      FutexWake(Word, INT_MAX);
      RecycleLocked(this);
      return;
    }
    if ((W & kSlow) != 0 || Word.compare_exchange_weak(W, W | kSlow)) return;
  }
}

bool TKVLockCell::TryHoldLocked(std::uint32_t Self, std::uint32_t Take, std::uint32_t& Seen) noexcept {
  Seen = Word.load();
  for (;;) {
    if (IsBiased(Seen)) {
      Seen = Unbias(Seen);
      continue;
    }
    if (Seen == 0) {
      if (!Word.compare_exchange_weak(Seen, Take)) continue;
      Count = 1;
      return true;
    }
    if (OwnerOf(Seen) == Self) {
      ++Count;
      return true;
    }
    return false;
  }
}

void TKVLockCell::SetSlowLocked() noexcept {
  std::uint32_t W = Word.load();
  for (;;) {
    if (IsBiased(W)) {
      W = Unbias(W);
      continue;
    }
    if ((W & kSlow) != 0 || Word.compare_exchange_weak(W, W | kSlow)) return;
  }
}

void TKVLockCell::Join(TKVObject& Object, TKVObject* ShareWith) {
  System::TMutexLock Lock(GStructure);
  if (ShareWith == nullptr) {
    TKVLockCell* C = NewCellLocked();
    try {
      C->Members.push_back(&Object);
    } catch (...) {
      C->Word.store(kDead);
      RecycleLocked(C);
      throw;
    }
    C->Word.store(0);
    Object.FCell.store(C);
    CheckLocked(C);
    return;
  }
  TKVLockCell* C = ShareWith->FCell.load();
  C->Members.reserve(C->Members.size() + 1);
  C->Links.reserve(C->Links.size() + 1);
  C->Members.push_back(&Object);
  C->Links.push_back(MakeLink(&Object, ShareWith));
  Object.FCell.store(C);
  CheckLocked(C);
}

void TKVLockCell::Leave(TKVObject& Object) {
  System::TMutexLock Lock(GStructure);
  TKVLockCell* C = Object.FCell.load();
#ifndef NDEBUG
  {
    // A thread that read a cell just before it moved may hold it for a moment.
    std::uint32_t W = C->Unbias(C->Word.load());
    for (int I = 0; I < 10000 && W != 0 && OwnerOf(W) != SelfId(); ++I) {
      std::this_thread::yield();
      W = C->Unbias(C->Word.load());
    }
    assert((W == 0 || OwnerOf(W) == SelfId()) &&
           "a TKVObject is destroyed while another thread holds its lock");
  }
#endif
  std::erase_if(C->Links, [&Object](const TLink& L) { return L.first == &Object || L.second == &Object; });
  EraseValue(C->Members, &Object);
  Object.FCell.store(nullptr);
  if (C->Members.empty()) {
    C->OrphanLocked();
    return;
  }
  // The object may have been the only path between the others. Without
  // memory for that, the others stay under one lock: safe, only coarser.
  try {
    C->SplitLocked(C->Members.front());
  } catch (...) {
  }
  CheckLocked(C);
}

void TKVLockCell::Share(TKVObject& A, TKVObject& B) {
  const std::uint32_t Self = SelfId();
  // As in Acquire: once this thread has slept, it takes cells with the waiters
  // flag. And since a release wakes only one sleeper, a wake-up this thread
  // took on a cell that it then neither holds nor waits for again is passed
  // on to the cell's next sleeper (stray wake-ups are harmless).
  std::uint32_t Take = Self << kFlagBits;
  TKVLockCell* Woken = nullptr;
  auto PassOn = [&Woken](const TKVLockCell* Kept) noexcept {
    if (Woken != nullptr && Woken != Kept) FutexWake(Woken->Word, 1);
  };
  for (;;) {
    TKVLockCell* Busy;
    std::uint32_t Seen;
    {
      System::TMutexLock Lock(GStructure);
      TKVLockCell* CA = A.FCell.load();
      TKVLockCell* CB = B.FCell.load();
      if (CA == CB) {
        const TLink L = MakeLink(&A, &B);
        if (!Contains(CA->Links, L)) CA->Links.push_back(L);
        CheckLocked(CA);
        PassOn(nullptr);
        return;
      }
      // Everything that can fail (memory) happens before the first change.
      CA->Members.reserve(CA->Members.size() + CB->Members.size());
      CA->Links.reserve(CA->Links.size() + CB->Links.size() + 1);
      CA->TiedTo.reserve(CA->TiedTo.size() + CB->TiedTo.size());
      CA->TiedCells.reserve(CA->TiedCells.size() + CB->TiedCells.size());
      for (TKVLockCell* T : CB->TiedTo) T->TiedCells.reserve(T->TiedCells.size() + 1);
      for (TKVLockCell* T : CB->TiedCells) T->TiedTo.reserve(T->TiedTo.size() + 1);
      // The caller holds one of the two (or neither); it waits only for a lock
      // another thread holds, never for its own.
      // A cell taken here with the waiters flag wakes its next sleeper on
      // release (or goes dead and wakes them all), so the wake-up is passed on.
      if (CB->TryHoldLocked(Self, Take, Seen)) {
        if (CA->TryHoldLocked(Self, Take, Seen)) {
          CA->Links.push_back(MakeLink(&A, &B));
          CA->AbsorbLocked(CB);
          ReleaseLocked(CB);
          ReleaseLocked(CA);
          CheckLocked(CA);
          if (Woken != CA) PassOn(CB);
          return;
        }
        ReleaseLocked(CB);
        Busy = CA;
        if (Woken != CB) PassOn(CA);
      } else {
        Busy = CB;
        PassOn(CB);
      }
    }
    Busy->Sleep(Seen, [&A, &B, Busy] { return A.FCell.load() == Busy || B.FCell.load() == Busy; });
    Take = (Self << kFlagBits) | kWaiters;
    Woken = Busy;
  }
}

void TKVLockCell::AbsorbLocked(TKVLockCell* B) noexcept {
  for (TKVObject* M : B->Members) {
    M->FCell.store(this);
    Members.push_back(M);
  }
  B->Members.clear();
  Links.insert(Links.end(), B->Links.begin(), B->Links.end());
  B->Links.clear();
  // Both are held by the caller: its holds of B now release this cell
  // through B's forward.
  Count += B->Count;
  B->Pending = B->Count;
  B->Count = 0;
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
  if (!TiedTo.empty() || !TiedCells.empty()) SetSlowLocked();
  B->Forward = this;
#ifdef VN_KV_TSAN
  // The caller owns both: what it owned of B it now owns of this cell.
  if (B->TsanHeld) {
    B->TsanUnlocking();
    if (!TsanHeld) TsanLocked(false);
  }
#endif
  // B's sleepers wake, read their object's cell again and wait here.
  B->Word.store(kDead);
  FutexWake(B->Word, INT_MAX);
}

void TKVLockCell::SplitLocked(const TKVObject* Keeper) {
  const std::size_t N = Members.size();
  if (N <= 1) return;
  auto IndexOf = [this](const TKVObject* O) VN_REQUIRES(GStructure) {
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

  std::vector<std::size_t> Roots;
  for (std::size_t I = 0; I < N; ++I) {
    const std::size_t R = Find(I);
    if (R != KeepRoot && !Contains(Roots, R)) Roots.push_back(R);
  }
  if (Roots.empty()) return;
  auto GroupOf = [&Roots](std::size_t R) {
    return static_cast<std::size_t>(std::find(Roots.begin(), Roots.end(), R) - Roots.begin());
  };

  // One new cell per group that leaves, filled completely before anything moves.
  std::vector<TKVLockCell*> Cells;
  Cells.reserve(Roots.size());
  std::vector<TKVObject*> Kept;
  std::vector<TLink> KeptLinks;
  try {
    Kept.reserve(N);
    KeptLinks.reserve(Links.size());
    TiedCells.reserve(TiedCells.size() + Roots.size());
    for (std::size_t I = 0; I < Roots.size(); ++I) {
      Cells.push_back(NewCellLocked());
      Cells.back()->TiedTo.reserve(1);
    }
    for (std::size_t I = 0; I < N; ++I) {
      const std::size_t R = Find(I);
      if (R == KeepRoot)
        Kept.push_back(Members[I]);
      else
        Cells[GroupOf(R)]->Members.push_back(Members[I]);
    }
    for (const TLink& L : Links) {
      const std::size_t R = Find(IndexOf(L.first));
      if (R == KeepRoot)
        KeptLinks.push_back(L);
      else
        Cells[GroupOf(R)]->Links.push_back(L);
    }
  } catch (...) {
    for (TKVLockCell* C : Cells) RecycleLocked(C);
    throw;
  }

  // Nothing below fails. The cell is frozen first: free, the caller holds it
  // while the members move; held, its holder's release now takes the
  // structure mutex, and the groups that leave stay held for that holder
  // until its hold ends (a split never lets a second thread in).
  const std::uint32_t Self = SelfId();
  bool Frozen = false;
  std::uint32_t Holder = 0;
  for (std::uint32_t W = Word.load();;) {
    if (IsBiased(W)) {
      W = Unbias(W);
      continue;
    }
    if (W == 0) {
      if (!Word.compare_exchange_weak(W, Self << kFlagBits)) continue;
      Frozen = true;
      break;
    }
    if ((W & kSlow) != 0 || Word.compare_exchange_weak(W, W | kSlow)) {
      Holder = OwnerOf(W);
      break;
    }
  }
  for (TKVLockCell* Cell : Cells) {
    if (!Frozen) {
      Cell->TiedTo.push_back(this);
      TiedCells.push_back(Cell);
    }
    Cell->Word.store(Frozen ? 0 : (Holder << kFlagBits) | kSlow);
    for (TKVObject* M : Cell->Members) M->FCell.store(Cell);
  }
  Members.swap(Kept);
  Links.swap(KeptLinks);
  // The word must change after the moves, so that a sleeper that checked its
  // object's cell before they happened cannot go to sleep after the wake-up
  // below: freed again, or (held, and the Slow flag perhaps set long before)
  // with the waiters flag cleared. Every sleeper wakes, and those whose object
  // is still here set the flag again before they sleep.
  if (Frozen)
    Word.exchange(0);
  else
    Word.fetch_and(~kWaiters);
  // Sleepers for a moved object read its cell again.
  FutexWake(Word, INT_MAX);
  for (const TKVLockCell* Cell : Cells) CheckLocked(Cell);
}

void TKVLockCell::Unshare(TKVObject& A, TKVObject& B) {
  System::TMutexLock Lock(GStructure);
  TKVLockCell* C = A.FCell.load();
  if (B.FCell.load() != C) return;
  const TLink L = MakeLink(&A, &B);
  const auto It = std::find(C->Links.begin(), C->Links.end(), L);
  if (It == C->Links.end()) return;
  // Split first: if it cannot get memory, the link stays and nothing changed.
  const TLink Saved = *It;
  C->Links.erase(It);
  try {
    C->SplitLocked(&A);
  } catch (...) {
    C->Links.push_back(Saved);
    throw;
  }
  CheckLocked(C);
}

bool TKVLockCell::Same(const TKVObject& A, const TKVObject& B) {
  System::TMutexLock Lock(GStructure);
  return A.FCell.load() == B.FCell.load();
}

bool TKVLockCell::HeldBy(const TKVObject& Object) {
  System::TMutexLock Lock(GStructure);
  const TKVLockCell* C = Object.FCell.load();
  const std::uint32_t W = C->Word.load();
  // On its bias the owner holds the lock while its record is set.
  if (IsBiased(W)) return OwnerOf(W) == SelfId() && C->BiasHeld.load() != nullptr;
  return W != 0 && W != kDead && OwnerOf(W) == SelfId();
}

bool TKVLockCell::BiasedTo(const TKVObject& Object) {
  System::TMutexLock Lock(GStructure);
  const std::uint32_t W = Object.FCell.load()->Word.load();
  return IsBiased(W) && OwnerOf(W) == SelfId();
}

int TKVLockCell::WaitingFor(const TKVObject& Object) {
  System::TMutexLock Lock(GStructure);
  return Object.FCell.load()->Waiting.load();
}

namespace {

// Holds of any lock by this thread (guards and scoped holds alike), for
// ThreadHoldsAnyLock. Touches only thread-local state.
__attribute__((tls_model("initial-exec"))) thread_local int GHeldByThisThread = 0;

// The guard WriteLock hands out. Released by the thread that took it.
class TKVWriteGuard final : public TObject, public IKVLockGuard {
 public:
  explicit TKVWriteGuard(const TKVObject& Object)
      : FObject(&Object), FCell(TKVLockCell::Acquire(Object)) {
    ++GHeldByThisThread;
  }
  ~TKVWriteGuard() override {
    TKVLockCell::Release(FCell);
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
  TKVLockCell* FCell;
};

}  // namespace

const TMetaClass* TKVObject::StaticClass() noexcept {
  static const TMetaClass Class("TKVObject", TPersistent::StaticClass(), nullptr);
  return &Class;
}

TKVObject::TKVObject() : FCell(nullptr) { TKVLockCell::Join(*this, nullptr); }

TKVObject::TKVObject(TKVObject* ShareWith) : FCell(nullptr) {
  TKVLockCell::Join(*this, ShareWith);
}

TKVObject::~TKVObject() { TKVLockCell::Leave(*this); }

TRef<IKVLockGuard> TKVObject::WriteLock() {
  KVTrace("WriteLock", this);
  // The guard is allocated before the lock is taken, so nothing can fail while held.
  return TRef<IKVLockGuard>(new TKVWriteGuard(*this));
}

void TKVObject::AddShareLock(TKVObject* Other) {
  KVTrace("AddShareLock", this, Other);
  if (Other == nullptr) throw EInvalidOperation("TKVObject.AddShareLock: the other object is null");
  if (Other == this) return;
  TKVLockCell::Share(*this, *Other);
}

void TKVObject::RemoveShareLock(TKVObject* Other) {
  KVTrace("RemoveShareLock", this, Other);
  if (Other == nullptr)
    throw EInvalidOperation("TKVObject.RemoveShareLock: the other object is null");
  if (Other == this) return;
  TKVLockCell::Unshare(*this, *Other);
}

bool TKVObject::SharesLockWith(const TKVObject* Other) const {
  return Other != nullptr && TKVLockCell::Same(*this, *Other);
}

bool TKVObject::LockedByCurrentThread() const { return TKVLockCell::HeldBy(*this); }

int TKVObject::TEST_WaitingThreads() const { return TKVLockCell::WaitingFor(*this); }

bool TKVObject::ThreadHoldsAnyLock() noexcept { return GHeldByThisThread > 0; }

void TKVObject::CheckHeldThrough(const TKVObject& Held) const noexcept {
  const char* Broken = nullptr;
  if (!TKVLockCell::Same(*this, Held))
    Broken = "does not share its lock with";
  else if (!TKVLockCell::HeldBy(Held))
    Broken = "shares its lock with, but this thread does not hold it:";
  if (Broken == nullptr) return;
  std::fprintf(stderr, "lock check: %s %p %s %s %p\n", ClassName().c_str(), static_cast<const void*>(this),
               Broken, Held.ClassName().c_str(), static_cast<const void*>(&Held));
  std::abort();
}

TKVObject::TScopedLock::TScopedLock(const TKVObject& Object)
    : FCell(TKVLockCell::TryAcquireFast(Object)) {
  if (FCell == nullptr) [[unlikely]] FCell = TKVLockCell::Acquire(Object);
  ++GHeldByThisThread;
}

TKVObject::TScopedLock::~TScopedLock() {
  TKVLockCell::Release(FCell);
  --GHeldByThisThread;
}

}  // namespace Kavrin

namespace Kavrin::Detail {

bool TEST_LockBiasedToThisThread(const TKVObject& Object) noexcept {
  return TKVLockCell::BiasedTo(Object);
}

void TEST_SetSleepHook(TSleepHook Hook, void* Context) noexcept {
  GSleepContext.store(Context);
  GSleepHook.store(Hook);
}

std::int64_t TEST_LockCellsInUse() noexcept {
  System::TMutexLock Lock(GStructure);
  return GCellsInUse;
}

}  // namespace Kavrin::Detail
