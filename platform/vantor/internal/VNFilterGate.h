// What a filter's deliveries and its main-thread steps share about the
// filter's life (the gate), the hold a main-thread step keeps on it across
// its handler, and the hand-off scope a delivery opens. Framework-internal:
// not installed; the base filters, the queue and the queued-processing steps
// use it (the installed headers name the gate only as an opaque type).
//
// The gate says whether the filter's destruction has begun (flagged
// hand-offs made inside deliveries into it stop waiting, main-thread steps
// stop touching it) and counts the stops that passed it (a main-thread step
// sends nothing once a stop passed while its handler ran). It is held by
// shared_ptr: a step keeps it across a handler that frees the filter.
//
// Invariants (debug builds check them where they change):
//  G1. Sends in progress are counted by BeginSend that returned true and
//      EndSend, balanced: EndSend never finds the count at zero.
//  G2. Closing, once set, stays set; the stop serial only grows.
//  G3. Holds are balanced: a main-thread step holds the gate from before its
//      handler to its end, and the gate is never destroyed while a step holds
//      it (a step that lost its hold would read freed memory).
//  G4. A drain's hold serves the first step inside it only: a step nested in
//      that step's handler holds its gate itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/System.h"
#include "vantor/VNCommonFilter.h"
#include "vantor/internal/VNHandoffTicket.h"

namespace Vantor {
namespace Detail {
class TVNGateHold;
}

class PACKAGE TVNFilterGate {
 public:
  TVNFilterGate() noexcept = default;
  // Checks G3 (debug builds).
  ~TVNFilterGate();
  TVNFilterGate(const TVNFilterGate&) = delete;
  TVNFilterGate& operator=(const TVNFilterGate&) = delete;

  // Destruction has begun: releases every flagged hand-off made inside a
  // delivery into the filter (or nested in one). Idempotent. Thread: any.
  void Close() noexcept;
  bool Closing() const noexcept { return FClosing.load(std::memory_order_acquire); }

  // A stop passes the filter (called before the filter's Stop). Then, off
  // the main thread, WaitForSends waits for the main-thread sends that began
  // before the stop (not for those begun after it), so the stop goes on
  // after them. Thread: the stop's.
  void StopPassing() noexcept;
  void WaitForSends() const noexcept;
  std::uint32_t StopSerial() const noexcept { return FStopSerial.load(std::memory_order_seq_cst); }

  // A main-thread send for a buffer whose handler began at StopSerial Since:
  // true (and counted until EndSend) unless the filter is closing or a stop
  // passed since. Thread: main.
  bool BeginSend(std::uint32_t Since) noexcept;
  void EndSend() noexcept;

  // Main-thread steps holding the gate now (debug builds count; else 0).
  int Holds() const noexcept { return FHolds.load(std::memory_order_relaxed); }
  // Stop threads inside WaitForSends now (for tests).
  int TEST_StopsWaiting() const noexcept;

 private:
  friend class Detail::TVNGateHold;
  std::atomic<bool> FClosing{false};
  std::atomic<std::uint32_t> FStopSerial{0};
  // Sends in progress and, above them, stop threads waiting (see WaitForSends).
  mutable std::atomic<int> FSending{0};
  // Sends begun so far, and the number of the outermost one in progress (0:
  // none): a stop waits for the sends begun before it only. FDepth: sends in
  // progress, nested; the main thread's alone.
  std::atomic<std::uint64_t> FBegun{0};
  std::atomic<std::uint64_t> FOutermost{0};
  // Ends of sends seen with a stop waiting: what a waiting stop sleeps on.
  mutable std::atomic<std::uint32_t> FEnded{0};
  int FDepth = 0;
  std::atomic<int> FHolds{0};  // G3, counted in debug builds
};

namespace Detail {

// The gate a main-thread step into a filter holds across its handler (which
// may free the filter). The step a queue's drain calls shares the drain's
// hold, which lasts until the drain ends: the steps of one batch into one
// filter make no reference count traffic per buffer. Any other step (outside
// a drain, or nested in a step's handler) holds its gate itself. Closing and
// stops are still asked of the gate per buffer. Thread: main.
class TVNGateHold {
 public:
  PACKAGE explicit TVNGateHold(const std::shared_ptr<TVNFilterGate>& Gate) noexcept;
  ~TVNGateHold() {
#ifndef NDEBUG
    Release();
#endif
  }
  TVNGateHold(const TVNGateHold&) = delete;
  TVNGateHold& operator=(const TVNGateHold&) = delete;
  TVNFilterGate& operator*() const noexcept {
    return *FGate;
  }

 private:
  PACKAGE void Release() noexcept;
  std::shared_ptr<TVNFilterGate> FLocal;
  TVNFilterGate* FGate;
};

// The delivering thread's innermost hand-off scope. Initial-exec: read
// straight from the thread pointer on every delivery, in every package.
class TVNHandoffScope;
extern PACKAGE __attribute__((tls_model("initial-exec"))) __thread TVNHandoffScope* GInnermostScope;

// Opened by the framework around one delivery into a filter: flagged
// hand-offs made inside wait in Wait(), after the filter has been left. Gate
// is the filter's (or null): when it closes, the hand-offs made inside this
// scope, and inside scopes nested in it, stop waiting.
// Thread: the delivering thread. No allocation, also for a flagged hand-off
// once the thread has made one (its ticket is reused), unless one delivery
// makes more than one.
class PACKAGE TVNHandoffScope {
 public:
  // Inline, as every delivery opens one.
  explicit TVNHandoffScope(const TVNFilterGate* Gate = nullptr) noexcept
      : FOuter(GInnermostScope), FGate(Gate) {
    GInnermostScope = this;
  }
  // Without Wait (an exception unwinds), the hand-offs are left to finish alone.
  ~TVNHandoffScope() { GInnermostScope = FOuter; }
  TVNHandoffScope(const TVNHandoffScope&) = delete;
  TVNHandoffScope& operator=(const TVNHandoffScope&) = delete;
  // Waits for every flagged hand-off made inside this scope. On the main
  // thread nothing is ever registered, so it returns at once. Inline: most
  // deliveries make no hand-off.
  void Wait() {
    if (FFirst) WaitForHandoffs();
  }
  // Registers a ticket for Wait (the queue's flagged hand-offs and waits
  // for room). Thread: the scope's.
  void Defer(TVNTicketRef Ticket) {
    if (!FFirst)
      FFirst = std::move(Ticket);
    else
      FPending.push_back(std::move(Ticket));
  }

 private:
  friend class ::Vantor::TVNMainThreadBufferQueue;
  bool GateClosing() const noexcept;
  void WaitForHandoffs();
  TVNHandoffScope* FOuter;
  const TVNFilterGate* FGate;
  // The first hand-off made inside (the usual case), then the others.
  TVNTicketRef FFirst;
  std::vector<TVNTicketRef> FPending;
};

// The rule for a thread that holds a component's lock: it may not wait for a
// stream thread or for deliveries, which may need that lock. Raises
// EInvalidOperation naming Who and What when the calling thread holds any
// lock; with Fatal (a destructor cannot raise) it prints that and aborts.
// Thread: any.
PACKAGE void CheckNoLockHeld(const TComponent& Who, const char* What, bool Fatal);

}  // namespace Detail
}  // namespace Vantor
