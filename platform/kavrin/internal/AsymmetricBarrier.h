// The asymmetric barrier: a pairing of a frequent side that must be cheap (a
// visitor that records where it is, then reads a flag) with a rare side that
// may be slow (a closer that stores the flag, then reads every visitor's
// record). Internal to the pin library: not installed.
//
// The pairing (store-buffering, or Dekker's) must never let both sides miss:
//  B1. A visitor that stores its record (PublishEntry) and then reads the
//      flag (ReadFlag), against a closer that stores the flag (sequentially
//      consistent), calls BarrierAllThreads and then reads the record: either
//      the visitor reads the flag as stored or the closer reads the record.
//  B2. The same for a record cleared and the flag read again (a leaving
//      visitor that must wake a closer that missed its clearing).
//  B3. The path is chosen once, at load, before any visitor runs: both sides
//      of a pairing always use the same one.
//
// Asymmetric path: the visitor's store is a plain release store with a
// compiler-only fence, so its read of the flag may pass the store in the
// processor's store buffer; the closer's BarrierAllThreads runs membarrier's
// private expedited command, which makes every thread of the process pass a
// full barrier, so the closer's read of the record comes after the store in
// every thread that stored before the barrier, and a visitor whose store
// comes later reads the flag already stored. The cost lands on the rare side
// (one system call and an interrupt per running thread).
// Symmetric path (where the kernel refuses the command): both sides use
// sequentially consistent stores and loads, and the barrier is empty.
//
// ThreadSanitizer runs the asymmetric path too: it finds data races through
// the happens-before edges of release stores and acquire loads that read
// from them, which both paths give alike; the store-load ordering the
// barrier adds is what keeps a miss from happening at all, and no sanitizer
// observes that (the barrier's own test does, on the processor).
//
// Thread: any. Locks: none.
#pragma once

#include <atomic>
#include <cstdint>

#include "rtl/System.h"

namespace Kavrin::Detail {

// Whether the asymmetric path is in use; set once while the library loads
// (B3), and by TEST_SetAsymmetric only. Read relaxed: the same load as a
// plain bool, on every delivery. The library's own (not exported, so that
// the hot path reads it directly): code outside uses the *As templates.
extern std::atomic<bool> GAsymmetric;

inline bool Asymmetric() noexcept { return GAsymmetric.load(std::memory_order_relaxed); }

// The visitor's side: stores Value in Entry so that a flag read next cannot
// be read before the store is seen by a closer's barrier. Asymmetric:
// Asymmetric(), as a template argument where a path is chosen once for a
// whole visit.
template <bool AsymmetricPath>
inline void PublishEntryAs(std::atomic<const void*>& Entry, const void* Value) noexcept {
  if constexpr (AsymmetricPath) {
    Entry.store(Value, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    Entry.store(Value, std::memory_order_seq_cst);
  }
}
template <bool AsymmetricPath, class T>
inline T ReadFlagAs(const std::atomic<T>& Flag) noexcept {
  return Flag.load(AsymmetricPath ? std::memory_order_acquire : std::memory_order_seq_cst);
}
inline void PublishEntry(std::atomic<const void*>& Entry, const void* Value) noexcept {
  if (Asymmetric())
    PublishEntryAs<true>(Entry, Value);
  else
    PublishEntryAs<false>(Entry, Value);
}
template <class T>
inline T ReadFlag(const std::atomic<T>& Flag) noexcept {
  return Asymmetric() ? ReadFlagAs<true>(Flag) : ReadFlagAs<false>(Flag);
}
// The closer's read of a visitor's record, after BarrierAllThreads.
template <bool AsymmetricPath>
inline const void* ReadEntryAs(const std::atomic<const void*>& Entry) noexcept {
  return Entry.load(AsymmetricPath ? std::memory_order_acquire : std::memory_order_seq_cst);
}
inline const void* ReadEntry(const std::atomic<const void*>& Entry) noexcept {
  return Asymmetric() ? ReadEntryAs<true>(Entry) : ReadEntryAs<false>(Entry);
}

// The closer's side, after storing its flag (sequentially consistent). On
// the asymmetric path a failing barrier aborts the process: going on could
// let a visitor into a destroyed object.
PACKAGE void BarrierAllThreads() noexcept;

// Test-only. Heavy barriers (membarrier calls) the process has made.
PACKAGE std::uint64_t TEST_HeavyBarriers() noexcept;
// Chooses the path; true when the asymmetric one is in use afterwards (it
// cannot be chosen where the kernel refuses it). Only while no visit and no
// barrier runs in any thread.
PACKAGE bool TEST_SetAsymmetric(bool On) noexcept;
// Whether the kernel offers the asymmetric path; whether it is in use.
PACKAGE bool TEST_AsymmetricAvailable() noexcept;
PACKAGE bool TEST_Asymmetric() noexcept;

}  // namespace Kavrin::Detail
