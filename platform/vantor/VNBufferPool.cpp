#include "vantor/VNBufferPool.h"

#include <thread>

#include "kavrin/KVTrace.h"

namespace Vantor {

namespace {

// One more on a count that only the turn's holder writes: no locked instruction.
void Bump(std::atomic<std::uint64_t>& Count, std::uint64_t By = 1) noexcept {
  Count.store(Count.load(std::memory_order_relaxed) + By, std::memory_order_relaxed);
}

// The returns list of a closed pool: no buffer is pushed onto it any more.
TVNBufferCounter* ClosedMark() noexcept {
  return reinterpret_cast<TVNBufferCounter*>(std::uintptr_t{1});
}

}  // namespace

TVNBufferPool::TOwner TVNBufferPool::Create(std::size_t Bound) {
  return TOwner(new TVNBufferPool(Bound));
}

TVNBufferPool::TVNBufferPool(std::size_t Bound) noexcept : FBound(Bound) {}
TVNBufferPool::~TVNBufferPool() = default;

void TVNBufferPool::WaitTurn() noexcept {
  // Held for a few list operations only, never across user code.
  while (!TryTurn()) std::this_thread::yield();
}

TVNBufferCounter* TVNBufferPool::TakeReturns() noexcept {
  // Only the turn's holder takes, and a closed pool has no takers left.
  TVNBufferCounter* Head = FReturns.load(std::memory_order_relaxed);
  if (Head == nullptr || Head == ClosedMark()) return nullptr;
  return FReturns.exchange(nullptr, std::memory_order_acquire);
}

TVNBufferCounter* TVNBufferPool::PopHeld(std::size_t Count) noexcept {
  TVNBufferCounter* List = nullptr;
  std::size_t Popped = 0;
  while (Popped < Count) {
    if (FLocal == nullptr) FLocal = TakeReturns();
    if (FLocal == nullptr) break;
    TVNBufferCounter* Node = FLocal;
    FLocal = Node->FPoolNext;
    Node->FPoolNext = List;
    List = Node;
    ++Popped;
  }
  FSize.fetch_sub(Popped, std::memory_order_relaxed);
  return List;
}

TObject* TVNBufferPool::TakeKept(std::uint64_t Shape) noexcept {
  if (!TryTurn()) {
    // Another take, a trim or a clear is under way: make a new one rather than wait.
    FBusyMisses.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  TVNBufferCounter* Stale = nullptr;
  if (Shape != FShape.load(std::memory_order_relaxed)) {
    // From now on only this shape is kept: what comes back of the old one is freed.
    FShape.store(Shape, std::memory_order_relaxed);
    Stale = PopHeld(static_cast<std::size_t>(-1));
    FLowWater = 0;
  }
  TVNBufferCounter* Node = nullptr;
  while (!Kavrin::TKVTracing::HookInstalled()) {
    if (FLocal == nullptr) FLocal = TakeReturns();
    Node = FLocal;
    if (Node == nullptr) break;
    FLocal = Node->FPoolNext;
    const std::size_t Left = FSize.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (Node->FPoolShape == Shape) {
      Node->FPoolNext = nullptr;
      if (Left < FLowWater) FLowWater = Left;
      break;
    }
    // Came back while the shape changed: freed with the rest of the old shape.
    Node->FPoolNext = Stale;
    Stale = Node;
    Node = nullptr;
  }
  if (Node != nullptr) {
    Bump(FHits);
  } else {
    FLowWater = 0;
    Bump(FMisses);
  }
  EndTurn();
  if (Stale != nullptr) FreeList(Stale, FTrimmed);
  return Node != nullptr ? Node->FPoolObject : nullptr;
}

void TVNBufferPool::Tie(TVNBufferCounter& Link, TObject* Object, std::uint64_t Shape) noexcept {
  FRefs.fetch_add(1, std::memory_order_relaxed);
  Link.FPool = this;
  Link.FPoolObject = Object;
  Link.FPoolShape = Shape;
}

bool TVNBufferPool::Keep(TVNBufferCounter& Link) noexcept {
  if (FClosed.load(std::memory_order_acquire) ||
      Link.FPoolShape != FShape.load(std::memory_order_relaxed))
    return false;
  const std::size_t Held = FSize.fetch_add(1, std::memory_order_relaxed) + 1;
  if (Held > FBound.load(std::memory_order_relaxed)) {
    FSize.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  std::size_t High = FHighWater.load(std::memory_order_relaxed);
  while (Held > High && !FHighWater.compare_exchange_weak(High, Held, std::memory_order_relaxed)) {
  }
  // The push is the last touch of the pool: once the buffer is on the list,
  // a Close may free it and the pool at once. A closed pool's list carries
  // the closed mark, so a buffer coming back then is refused here instead.
  TVNBufferCounter* Head = FReturns.load(std::memory_order_relaxed);
  do {
    if (Head == ClosedMark()) {
      FSize.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    Link.FPoolNext = Head;
  } while (!FReturns.compare_exchange_weak(Head, &Link, std::memory_order_release,
                                           std::memory_order_relaxed));
  return true;
}

void TVNBufferPool::FreeList(TVNBufferCounter* List, std::atomic<std::uint64_t>& Counter) noexcept {
  std::int64_t Count = 0;
  for (TVNBufferCounter* N = List; N != nullptr; N = N->FPoolNext) ++Count;
  Counter.fetch_add(static_cast<std::uint64_t>(Count), std::memory_order_relaxed);
  while (List != nullptr) {
    TVNBufferCounter* Next = List->FPoolNext;
    // Untied first: the buffer's destruction must not come back here.
    List->FPool = nullptr;
    List->FPoolObject->Free();
    List = Next;
  }
  Unref(Count);
}

void TVNBufferPool::Unref(std::int64_t Count) noexcept {
  if (Count != 0 && FRefs.fetch_sub(Count, std::memory_order_acq_rel) == Count) delete this;
}

void TVNBufferPool::Trim() noexcept {
  WaitTurn();
  TVNBufferCounter* Unused = PopHeld(FLowWater);
  FLowWater = FSize.load(std::memory_order_relaxed);
  EndTurn();
  if (Unused != nullptr) FreeList(Unused, FTrimmed);
}

void TVNBufferPool::Clear() noexcept {
  WaitTurn();
  TVNBufferCounter* All = PopHeld(static_cast<std::size_t>(-1));
  FLowWater = 0;
  EndTurn();
  if (All != nullptr) FreeList(All, FTrimmed);
}

void TVNBufferPool::SetBound(std::size_t Bound) noexcept {
  FBound.store(Bound, std::memory_order_relaxed);
  WaitTurn();
  const std::size_t Held = FSize.load(std::memory_order_relaxed);
  TVNBufferCounter* Over = Held > Bound ? PopHeld(Held - Bound) : nullptr;
  if (FLowWater > Bound) FLowWater = Bound;
  EndTurn();
  if (Over != nullptr) FreeList(Over, FTrimmed);
}

TVNBufferPoolStats TVNBufferPool::Stats() const noexcept {
  TVNBufferPoolStats S;
  S.Hits = FHits.load(std::memory_order_relaxed);
  S.Misses = FMisses.load(std::memory_order_relaxed) + FBusyMisses.load(std::memory_order_relaxed);
  S.Dropped = FDropped.load(std::memory_order_relaxed);
  S.Trimmed = FTrimmed.load(std::memory_order_relaxed);
  S.Size = FSize.load(std::memory_order_relaxed);
  S.HighWater = FHighWater.load(std::memory_order_relaxed);
  S.Bound = FBound.load(std::memory_order_relaxed);
  return S;
}

void TVNBufferPool::Close() noexcept {
  FClosed.store(true, std::memory_order_relaxed);
  WaitTurn();
  TVNBufferCounter* All = FLocal;
  FLocal = nullptr;
  // Appends what came back; from here on nothing more can.
  TVNBufferCounter* Returns = FReturns.exchange(ClosedMark(), std::memory_order_acquire);
  if (All == nullptr) {
    All = Returns;
  } else {
    TVNBufferCounter* Tail = All;
    while (Tail->FPoolNext != nullptr) Tail = Tail->FPoolNext;
    Tail->FPoolNext = Returns;
  }
  EndTurn();
  if (All != nullptr) FreeList(All, FTrimmed);  // the buffers' references: the pool still has ours
  Unref(1);
}

// ---------------------------------------------------------------------------

void TVNBufferCounter::ReleaseLast(TObject* Self) noexcept {
  TVNBufferPool* Pool = FPool;
  if (Pool != nullptr && Pool->Keep(*this)) return;
  // Freed here, and only then the pool let go: this buffer kept it alive.
  Self->Free();
  if (Pool != nullptr) {
    Pool->FDropped.fetch_add(1, std::memory_order_relaxed);
    Pool->Unref(1);
  }
}

}  // namespace Vantor
