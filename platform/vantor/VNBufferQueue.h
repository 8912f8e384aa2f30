// The main-thread buffer queue: carries buffers from delivering threads to the
// application's main thread (Application's loop), where the callback gets each
// one once, in order.
//
// AddBuffer's Boolean asks for back-pressure: with true, the delivering thread
// waits until the main thread has processed that buffer (or the queue dropped
// it). It waits only after it has left the component: inside a framework
// delivery (a TVNHandoffScope is open) the wait happens when the framework
// closes the scope, holding no component lock; outside one, AddBuffer waits
// itself. On the main thread it never waits.
//
// Clear and destruction drop what waits and release every waiting thread. Once
// the destructor has started no callback runs, and one already running in
// another thread is waited for.
#pragma once

#include <memory>

#include "rtl/Events.h"
#include "vantor/VNBuffers.h"

namespace Vantor {

using TVNBufferQueueCallback = TEvent<void(TObject* Sender, TRef<IVNDataBuffer> Buffer)>;

namespace Detail {
class TVNQueueCore;
class TVNHandoff;
}  // namespace Detail

class PACKAGE TVNMainThreadBufferQueue : public TObject {
 public:
  // Callback runs on the main thread, without the queue's lock, with the
  // queue as Sender; an exception from it passes to the main loop, and the
  // buffers behind it are still delivered later.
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

 private:
  std::shared_ptr<Detail::TVNQueueCore> FCore;
};

// Opened by the framework around one delivery into a component: flagged
// hand-offs made inside wait in Wait(), after the component has been left.
// Thread: the delivering thread. No allocation unless a hand-off is flagged.
class PACKAGE TVNHandoffScope {
 public:
  TVNHandoffScope() noexcept;
  // Without Wait (an exception unwinds), the hand-offs are left to finish alone.
  ~TVNHandoffScope();
  TVNHandoffScope(const TVNHandoffScope&) = delete;
  TVNHandoffScope& operator=(const TVNHandoffScope&) = delete;
  // Waits for every flagged hand-off made inside this scope. On the main
  // thread nothing is ever registered, so it returns at once.
  void Wait();

 private:
  friend class TVNMainThreadBufferQueue;
  TVNHandoffScope* FOuter;
  std::vector<std::shared_ptr<Detail::TVNHandoff>> FPending;
};

}  // namespace Vantor

#ifndef VN_NO_USING_NAMESPACE
using namespace Vantor;
#endif
