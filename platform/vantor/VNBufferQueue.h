// The main-thread buffer queue: carries buffers from delivering threads to the
// application's main thread (Application's loop), where the callback gets each
// one once, in order.
//
// AddBuffer's Boolean asks for back-pressure: with true, the delivering thread
// waits until the main thread has processed that buffer (or the queue dropped
// it). It waits only after it has left the component: inside a framework
// delivery (a TVNHandoffScope is open) the wait happens when the framework
// closes the scope, holding no component lock; outside one, AddBuffer waits
// itself. On the main thread it never waits. The main thread wakes exactly
// the producer whose buffer it finished; a waiting producer watches for that
// for a few microseconds before it sleeps.
//
// Clear and destruction drop what waits and release every waiting thread. Once
// the destructor has started no callback runs, and one already running in
// another thread is waited for.
//
// Draining: one posted work item hands the callback at most the buffers that
// waited when it began, and at most VNQueueBatchLimit of them, and stops early
// when the loop call's time budget is spent (TApplication::BudgetSpent); what
// is left (still waiting: Count, Clear and destruction see it) is posted
// again, behind whatever else the loop has to do, so a
// producer faster than the main thread never keeps the loop from its other
// work. A drain never runs inside a callback of the same queue, and no drain
// runs while the main thread waits inside a callback for another thread
// (VNWaitForOtherThread): handlers never nest.
//
// Waiting for another thread from inside a callback (a stop or a free called
// from a handler): VNWaitForOtherThread counts the running callback's buffer
// as processed, releases every producer waiting in a flagged hand-off, and,
// until it returns, lets flagged hand-offs go on without waiting, since the
// main thread cannot serve them.
//
// Stream origins: buffers queued by a stream thread inside a
// TVNStreamOriginScope, and whatever the callbacks of those buffers queue in
// turn, count for that origin until the main thread has processed or dropped
// them, so a source can wait at the natural end of its stream until its tail
// has left every queue downstream (TVNStreamOrigin::WaitDrained).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "rtl/Events.h"
#include "vantor/VNBuffers.h"

namespace Vantor {

using TVNBufferQueueCallback = TEvent<void(TObject* Sender, TRef<IVNDataBuffer> Buffer)>;

// The most buffers one drain item hands to the callback before it yields to the loop.
inline constexpr std::size_t VNQueueBatchLimit = 64;

namespace Detail {
class TVNQueueCore;
class TVNHandoff;
class TVNOriginState;

// A counted reference to a flagged hand-off's ticket (the delivering thread
// waits on it; the queue completes it). Thread: any; one thread per reference.
class TVNTicketRef {
 public:
  TVNTicketRef() noexcept = default;
  TVNTicketRef(const TVNTicketRef& Other) noexcept;
  TVNTicketRef(TVNTicketRef&& Other) noexcept : FTicket(Other.FTicket) { Other.FTicket = nullptr; }
  TVNTicketRef& operator=(TVNTicketRef Other) noexcept {
    std::swap(FTicket, Other.FTicket);
    return *this;
  }
  ~TVNTicketRef() {
    if (FTicket != nullptr) Drop();
  }
  // A new ticket, armed, with this as its one reference.
  static TVNTicketRef Make();
  // The queue's side is done with the hand-off (processed or dropped): marks
  // it done and lets go in one step, then wakes its waiter.
  void Complete() noexcept;
  TVNHandoff* operator->() const noexcept { return FTicket; }
  explicit operator bool() const noexcept { return FTicket != nullptr; }

 private:
  explicit TVNTicketRef(TVNHandoff* Adopted) noexcept : FTicket(Adopted) {}
  PACKAGE void Drop() noexcept;
  TVNHandoff* FTicket = nullptr;
};

// What a filter's deliveries and its main-thread callbacks share about the
// filter's life: whether its destruction has begun (flagged hand-offs made
// inside deliveries into it stop waiting, callbacks stop touching it), and
// the stops that passed it (a main-thread callback sends nothing once a stop
// passed while its handler ran). Held by shared_ptr: a callback keeps it
// across a handler that frees the filter. Thread: any.
class PACKAGE TVNFilterGate {
 public:
  // Destruction has begun: releases every flagged hand-off made inside a
  // delivery into the filter (or nested in one). Idempotent.
  void Close() noexcept;
  bool Closing() const noexcept { return FClosing.load(std::memory_order_acquire); }

  // A stop passes the filter (called before the filter's Stop). Then, off
  // the main thread, WaitForSends waits for a main-thread send that began
  // before the stop, so the stop goes on after it. Thread: the stop's.
  void StopPassing() noexcept;
  void WaitForSends() const noexcept;
  std::uint32_t StopSerial() const noexcept { return FStopSerial.load(std::memory_order_seq_cst); }

  // A main-thread send for a buffer whose handler began at StopSerial Since:
  // true (and counted until EndSend) unless the filter is closing or a stop
  // passed since. Thread: main.
  bool BeginSend(std::uint32_t Since) noexcept;
  void EndSend() noexcept;

 private:
  std::atomic<bool> FClosing{false};
  std::atomic<std::uint32_t> FStopSerial{0};
  // Sends in progress and, above them, stop threads waiting (see WaitForSends).
  mutable std::atomic<int> FSending{0};
};
// The gate a main-thread step into a filter holds across its handler (which
// may free the filter). The step a queue's drain calls shares the drain's
// hold, which lasts until the drain ends: the steps of one batch into one
// filter make no reference count traffic per buffer. Any other step (outside
// a drain, or nested in a step's handler) holds its gate in Local. Closing
// and stops are still asked of the gate per buffer. Thread: main.
PACKAGE TVNFilterGate& HoldGateForDrain(const std::shared_ptr<TVNFilterGate>& Gate,
                                        std::shared_ptr<TVNFilterGate>& Local);
}  // namespace Detail

class PACKAGE TVNMainThreadBufferQueue : public TObject {
 public:
  // Callback runs on the main thread, without the queue's lock, with the
  // queue as Sender; an exception from it passes to the main loop, and the
  // buffers behind it are still delivered later. The callback may destroy
  // the queue (through its owner); the queue then touches nothing of itself.
  // Traced as "TVNMainThreadBufferQueue.Create" with the queue as object.
  explicit TVNMainThreadBufferQueue(TVNBufferQueueCallback Callback);
  // Drops what waits (releasing waiters) and waits for a callback running in
  // another thread; inside the callback itself it does not wait. No callback
  // runs afterwards. Thread: any. Traced as "TVNMainThreadBufferQueue.Destroy".
  ~TVNMainThreadBufferQueue() override;

  // Queues Buffer for the callback. Thread: any. Locks: the queue's own,
  // briefly. Refs: the queue holds Buffer until the callback returns or the
  // buffer is dropped. Traced as "AddBuffer" with Buffer as argument, before
  // anything is queued (a throwing hook queues nothing). A null Buffer raises
  // EVNBufferError. Waits (flagged, off the main thread, outside any
  // TVNHandoffScope) until the main thread has processed or dropped Buffer.
  void AddBuffer(TRef<IVNDataBuffer> Buffer, bool WaitForMainThread);
  // Drops every waiting buffer, with no callback; their waiters go on.
  // Thread: any. Locks: the queue's own, briefly. Traced as "Clear".
  void Clear();
  // Buffers waiting now. Thread: any.
  std::size_t Count() const;
  // Whether a buffer waits or a callback runs now: a buffer arriving while
  // the queue is busy must join it to keep the stream's order. Thread: any.
  // Locks: none (one atomic load, inline: every stNone delivery asks).
  bool Busy() const noexcept { return FOutstanding->load(std::memory_order_acquire) != 0; }
  // Buffers dropped unprocessed so far, by Clear or by destruction. Thread: any.
  std::uint64_t DroppedCount() const noexcept;

 private:
  std::shared_ptr<Detail::TVNQueueCore> FCore;
  // The core's count of buffers waiting plus a callback running, for Busy().
  const std::atomic<std::size_t>* FOutstanding;
};

// Opened by the framework around one delivery into a filter: flagged
// hand-offs made inside wait in Wait(), after the filter has been left. Gate
// is the filter's (or null): when it closes, the hand-offs made inside this
// scope, and inside scopes nested in it, stop waiting.
// Thread: the delivering thread. No allocation, also for a flagged hand-off
// once the thread has made one (its ticket is reused), unless one delivery
// makes more than one.
class TVNHandoffScope;
namespace Detail {
// The delivering thread's innermost hand-off scope. Initial-exec: read
// straight from the thread pointer on every delivery, in every package.
extern PACKAGE __attribute__((tls_model("initial-exec"))) __thread TVNHandoffScope* GInnermostScope;
}  // namespace Detail

class PACKAGE TVNHandoffScope {
 public:
  // Inline, as every delivery opens one.
  explicit TVNHandoffScope(const Detail::TVNFilterGate* Gate = nullptr) noexcept
      : FOuter(Detail::GInnermostScope), FGate(Gate) {
    Detail::GInnermostScope = this;
  }
  // Without Wait (an exception unwinds), the hand-offs are left to finish alone.
  ~TVNHandoffScope() { Detail::GInnermostScope = FOuter; }
  TVNHandoffScope(const TVNHandoffScope&) = delete;
  TVNHandoffScope& operator=(const TVNHandoffScope&) = delete;
  // Waits for every flagged hand-off made inside this scope. On the main
  // thread nothing is ever registered, so it returns at once. Inline: most
  // deliveries make no hand-off.
  void Wait() {
    if (FFirst) WaitForHandoffs();
  }

 private:
  friend class TVNMainThreadBufferQueue;
  bool GateClosing() const noexcept;
  void WaitForHandoffs();
  TVNHandoffScope* FOuter;
  const Detail::TVNFilterGate* FGate;
  // The first hand-off made inside (the usual case), then the others.
  Detail::TVNTicketRef FFirst;
  std::vector<Detail::TVNTicketRef> FPending;
};

// Waits until Done() holds, as Application->WaitUntil does (pumping the loop
// on the main thread), for a wait on another thread (a stream thread ending).
// Called from inside a queue callback on the main thread, it first counts that
// callback's buffer as processed and releases every flagged producer, and no
// queue callback runs until it returns. Thread: any. Locks: hold none that the
// other thread needs.
PACKAGE void VNWaitForOtherThread(const std::function<bool()>& Done);

// What one stream of a source has queued for the main thread anywhere
// downstream. Thread: any.
class PACKAGE TVNStreamOrigin {
 public:
  TVNStreamOrigin();
  // Buffers of this origin still queued or being processed.
  std::int64_t Outstanding() const noexcept;
  // Waits until nothing of this origin is queued or being processed, or
  // Cancelled() holds (whoever makes it true calls Application->Wake()); the
  // main thread's loop does the work, driven however the application drives
  // it. Returns whether everything was processed. On the main thread it does
  // not wait and returns Outstanding() == 0. Thread: any. Locks: hold none.
  bool WaitDrained(const std::function<bool()>& Cancelled) const;

 private:
  friend class TVNStreamOriginScope;
  std::shared_ptr<Detail::TVNOriginState> FState;
};

// Makes Origin the origin of what the calling thread queues until the scope
// ends. Thread: the stream thread.
class PACKAGE TVNStreamOriginScope {
 public:
  explicit TVNStreamOriginScope(const TVNStreamOrigin& Origin) noexcept;
  ~TVNStreamOriginScope();
  TVNStreamOriginScope(const TVNStreamOriginScope&) = delete;
  TVNStreamOriginScope& operator=(const TVNStreamOriginScope&) = delete;

 private:
  Detail::TVNOriginState* FOuter;
};

}  // namespace Vantor

#ifndef VN_NO_USING_NAMESPACE
using namespace Vantor;
#endif
