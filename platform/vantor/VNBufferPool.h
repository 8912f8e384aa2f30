// A pool of output buffers for one component: a component that makes a new
// output buffer for every buffer it processes (the main-thread step of a
// queued SynchronizeType) takes it from its pool instead, and the buffer comes
// back to the pool when its last reference is dropped, on whatever thread
// drops it. Once warm, a stream then allocates nothing per buffer.
//
// The contract:
// - Ownership: a buffer goes back only at its last release. A handler or a
//   sink that keeps a reference keeps the buffer; nobody else is handed it
//   while anyone can still see it.
// - Shape: the pool holds buffers of one shape (the byte size of what they
//   were made from and, for audio, the wave format: BufferPoolShape). A take
//   of another shape empties the pool first; a buffer of an old shape that
//   comes back later is freed, not kept.
// - Bound: it keeps at most Bound() buffers (VNBufferPoolDefaultBound unless
//   set); a buffer coming back to a full pool is freed.
// - Idle shrink: Trim frees the buffers that no take needed since the last
//   Trim (the fewest the pool held at any take in between). The components
//   trim at every stop, so a pool shrinks to what the last run used and, after
//   a run that used none, to nothing.
// - Threads: buffers come back on any thread, with no lock: one
//   compare-and-swap onto a list of returns. A take runs on one thread at a
//   time (a take that meets another take, a trim or a clear in progress
//   misses: it never waits); takes pop a list only they touch and refill it by
//   taking every return at once, so a buffer that comes back while a take
//   pops cannot confuse it (no ABA).
// - Lifetime: every buffer the pool made keeps the pool's state alive. Closing
//   the pool (its owner's destruction) frees what it holds; a buffer released
//   after that frees itself, never touching freed memory.
// - Tracing: while a trace hook is set (kavrin/KVTrace.h) every take makes a
//   new buffer, so the trace shows the construction the framework's contract
//   names; what comes back to the pool is kept as usual.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtl/System.h"
#include "vantor/VNBuffers.h"

namespace Vantor {

// The bound a new pool has: the buffers in flight of a main-thread stream
// (those waiting in a batch, the one in the handler, a few a sink holds) with
// room to spare, small enough that an idle component keeps little.
inline constexpr std::size_t VNBufferPoolDefaultBound = 32;

// What a pool has done so far; Size and HighWater are buffers, the counts only grow.
struct TVNBufferPoolStats {
  std::uint64_t Hits = 0;     // takes served from the pool
  std::uint64_t Misses = 0;   // takes that made a new buffer
  std::uint64_t Dropped = 0;  // returns freed: the pool full, of an old shape, or closed
  std::uint64_t Trimmed = 0;  // freed by Trim, Clear and changes of shape or bound
  std::size_t Size = 0;       // buffers held now
  std::size_t HighWater = 0;  // most buffers held at once
  std::size_t Bound = 0;
};

// The shape a pool keys its buffers by (see the banner): the byte size.
// Thread: the buffer's filling thread.
inline std::uint64_t BufferPoolShape(const IVNDataBuffer& Buffer) noexcept {
  return Buffer.ByteSize();
}

class PACKAGE TVNBufferPool {
 public:
  // Frees the pool's state once its owner closed it and no buffer it made lives.
  struct TCloser {
    void operator()(TVNBufferPool* Pool) const noexcept { Pool->Close(); }
  };
  using TOwner = std::unique_ptr<TVNBufferPool, TCloser>;

  // A new, empty pool, owned by the returned handle (closing it on destruction).
  // Thread: any.
  static TOwner Create(std::size_t Bound = VNBufferPoolDefaultBound);

  TVNBufferPool(const TVNBufferPool&) = delete;
  TVNBufferPool& operator=(const TVNBufferPool&) = delete;

  // A buffer of class TImpl holding a copy of Source: one from the pool when
  // it holds one of Source's shape, else a new one tied to the pool. A null
  // Source gives a new empty buffer not tied to the pool. Thread: one at a
  // time (see the banner). Locks: none. Refs: the returned TRef holds the only
  // reference. Raises what the copy raises; the buffer then goes back.
  template <class TImpl, class TIntf>
  TRef<TIntf> Take(const TRef<TIntf>& Source) {
    if (!Source) return MakeRef<TImpl>(Source);
    const std::uint64_t Shape = BufferPoolShape(*Source);
    if (TObject* Kept = TakeKept(Shape)) {
      TRef<TIntf> Buffer(static_cast<TImpl*>(Kept));
      Buffer->CopyFrom(Source.Get());
      return Buffer;
    }
    TRef<TImpl> Fresh = MakeRef<TImpl>(Source);
    Tie(static_cast<TVNBufferCounter&>(*Fresh), Fresh.Get(), Shape);
    return Fresh;
  }

  // Frees what no take needed since the last Trim. Thread: any. Locks: none;
  // waits (spinning) only for a take in progress.
  void Trim() noexcept;
  // Frees every buffer the pool holds. Thread, locks: as Trim.
  void Clear() noexcept;
  // At most Bound buffers are kept from now on (0: none); frees any above it.
  // Thread, locks: as Trim.
  void SetBound(std::size_t Bound) noexcept;
  std::size_t Bound() const noexcept { return FBound.load(std::memory_order_relaxed); }
  // The counts. Thread: any. Locks: none (each figure read on its own, so a
  // snapshot taken while buffers move may be off by the ones in motion).
  TVNBufferPoolStats Stats() const noexcept;

 private:
  friend class TVNBufferCounter;
  explicit TVNBufferPool(std::size_t Bound) noexcept;
  ~TVNBufferPool();

  TObject* TakeKept(std::uint64_t Shape) noexcept;
  void Tie(TVNBufferCounter& Link, TObject* Object, std::uint64_t Shape) noexcept;
  // Keeps Link (count zero) for a later take; false when it must be freed.
  bool Keep(TVNBufferCounter& Link) noexcept;
  void Close() noexcept;
  void Unref(std::int64_t Count) noexcept;
  // The whole list of returns, taken at once.
  TVNBufferCounter* TakeReturns() noexcept;
  // Frees the buffers of List (FPoolNext-linked), counting them in Counter
  // first; unrefs the pool last, so this may be the pool's final act.
  void FreeList(TVNBufferCounter* List, std::atomic<std::uint64_t>& Counter) noexcept;
  // Acquires and releases the taker's exclusive turn.
  bool TryTurn() noexcept { return !FTaking.test_and_set(std::memory_order_acquire); }
  void WaitTurn() noexcept;
  void EndTurn() noexcept { FTaking.clear(std::memory_order_release); }
  // Pops up to Count held buffers into a list. Requires the turn.
  TVNBufferCounter* PopHeld(std::size_t Count) noexcept;

  // One reference for the owner's handle, one for each buffer tied to the pool.
  std::atomic<std::int64_t> FRefs{1};
  std::atomic<bool> FClosed{false};
  std::atomic<std::uint64_t> FShape{0};
  std::atomic<std::size_t> FBound;
  std::atomic<std::size_t> FSize{0};  // held: FLocal's and FReturns' together
  std::atomic<std::size_t> FHighWater{0};
  // Written by the turn's holder (plain increments), read by Stats.
  std::atomic<std::uint64_t> FHits{0};
  std::atomic<std::uint64_t> FMisses{0};
  std::atomic<std::uint64_t> FTrimmed{0};
  // Added by any thread.
  std::atomic<std::uint64_t> FDropped{0};
  std::atomic<std::uint64_t> FBusyMisses{0};  // takes that met the turn taken: any thread adds
  std::atomic_flag FTaking = ATOMIC_FLAG_INIT;
  // The turn's own list, and the fewest held at a take since the last Trim.
  TVNBufferCounter* FLocal = nullptr;
  std::size_t FLowWater = 0;
  // Pushed by any thread; on its own cache line, away from the taker's fields.
  alignas(64) std::atomic<TVNBufferCounter*> FReturns{nullptr};
};

}  // namespace Vantor

#ifndef VN_NO_USING_NAMESPACE
using namespace Vantor;
#endif
