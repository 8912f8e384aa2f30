// The main-thread buffer queue: carries buffers from delivering threads to the
// application's main thread (Application's loop), where the callback gets each
// one once, in order.
//
// AddBuffer's Boolean asks for back-pressure: with true, the delivering thread
// waits until the main thread has processed that buffer (or the queue dropped
// it). It waits only after it has left the component: inside a delivery into
// one of the framework's filters the wait happens when that delivery ends,
// holding no component lock; outside one, AddBuffer waits itself. On the
// main thread it never waits. The main thread wakes exactly the producer
// whose buffer it finished; a waiting producer watches for that for a few
// microseconds before it sleeps, where another CPU of the process can answer.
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
// Bound: unbounded by default (AddBuffer never refuses and, unflagged, never
// waits). An application may bound the buffers waiting, by count and
// optionally by payload bytes, with a policy for a full queue: qpWait makes
// the producer wait (off the main thread, as a flagged hand-off waits: after
// it has left the component, holding no component lock) until the queue is
// below the bound; qpDropOldest drops the oldest waiting buffers to make room
// (the rest keep their order); qpDropNewest drops the arriving buffer. A wait
// lets go on Stop (ReleaseWaiters), Clear, destruction, a closing filter
// gate, and while the main thread waits inside a callback; on the main thread
// it never waits. One producer thread never finds more than the bound waiting
// behind a wait; each further producer may add one more before it waits.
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
#include <string>
#include <string_view>
#include <utility>

#include "rtl/Events.h"
#include "vantor/VNBuffers.h"

namespace Classes {
class TFiler;
}

namespace Vantor {

using TVNBufferQueueCallback = TEvent<void(TObject* Sender, TRef<IVNDataBuffer> Buffer)>;

// The most buffers one drain item hands to the callback before it yields to the loop.
inline constexpr std::size_t VNQueueBatchLimit = 64;

// What a bounded queue does when it is full.
enum class TVNQueuePolicy : std::uint8_t { qpWait, qpDropOldest, qpDropNewest };

// A bound on the buffers waiting in a queue. Zero means no bound on that
// measure; with both zero the queue is unbounded (the default).
struct TVNQueueBound {
  std::size_t MaxCount = 0;
  std::size_t MaxBytes = 0;  // the buffers' ByteSize, summed
  TVNQueuePolicy Policy = TVNQueuePolicy::qpWait;
  bool Bounded() const noexcept { return MaxCount != 0 || MaxBytes != 0; }
  bool operator==(const TVNQueueBound&) const = default;
};

// What a queue has done so far. Each count only grows.
struct TVNQueueStats {
  std::uint64_t Cleared = 0;        // dropped by Clear or destruction
  std::uint64_t DroppedOldest = 0;  // dropped by qpDropOldest
  std::uint64_t DroppedNewest = 0;  // refused by qpDropNewest
  std::uint64_t Waits = 0;          // producers that waited for room (qpWait)
  // Most buffers waiting at once (in an unbounded queue, counting those a
  // running drain took until it ends: at most VNQueueBatchLimit more).
  std::size_t HighWater = 0;
  std::size_t HighWaterBytes = 0;   // most payload bytes waiting at once, while bounded
};

// The policy's name as a form stores it ("qpWait"), and back (false for an
// unknown name).
PACKAGE const char* VNQueuePolicyName(TVNQueuePolicy Policy) noexcept;
PACKAGE bool VNQueuePolicyFromName(std::string_view Name, TVNQueuePolicy& Policy) noexcept;

// The queue's and the stream origins' state, opaque: defined in the library.
class TVNQueueCore;
class TVNOriginState;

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
  // EVNBufferError. Waits (flagged, off the main thread, outside a delivery
  // into a framework filter) until the main thread has processed or dropped
  // Buffer.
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
  // Buffers dropped unprocessed so far: by Clear, by destruction, and by a
  // drop policy. Thread: any.
  std::uint64_t DroppedCount() const noexcept;

  // The bound (see the banner); it applies from the next AddBuffer, and a
  // looser one lets waiting producers go. Thread: any. Locks: the queue's own,
  // briefly.
  void SetBound(const TVNQueueBound& Bound);
  TVNQueueBound Bound() const;
  // The counts and the high-water marks. Thread: any. Locks: the queue's own.
  TVNQueueStats Stats() const;
  // Lets every producer waiting for room go (a stop passes the component):
  // their buffers stay queued. Thread: any. Locks: the queue's own, briefly.
  void ReleaseWaiters();

 private:
  std::shared_ptr<TVNQueueCore> FCore;
  // The core's count of buffers waiting plus a callback running, for Busy().
  const std::atomic<std::size_t>* FOutstanding;
};

// A component that owns a main-thread queue, so that tools (the designer's
// describe and form-run) can show its bound and counts without knowing the
// component's class. Thread: any.
class PACKAGE IVNQueueOwner {
 public:
  virtual TVNMainThreadBufferQueue* OwnedQueue() const noexcept = 0;

 protected:
  virtual ~IVNQueueOwner();  // defined in the library: one type identity
};

// One line on Queue's bound and counts for a report ("unbounded; high water
// 12" or "at most 64 buffers, dropping the oldest; 310 dropped, high water
// 64"). Thread: any.
PACKAGE std::string VNQueueSummary(const TVNMainThreadBufferQueue& Queue);

// Defines Queue's bound as stored data of the component whose
// DefineProperties calls it: the lines QueueMaxCount, QueueMaxBytes and
// QueuePolicy, written only when the queue is bounded (a form without them
// leaves the queue unbounded). Reading checks each value and raises the
// reader's error at it. Thread: the filer's (main). Locks: the queue's, briefly.
PACKAGE void VNDefineQueueBound(Classes::TFiler& Filer, TVNMainThreadBufferQueue& Queue);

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
  std::shared_ptr<TVNOriginState> FState;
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
  TVNOriginState* FOuter;
};

}  // namespace Vantor

#ifndef VN_NO_USING_NAMESPACE
using namespace Vantor;
#endif
