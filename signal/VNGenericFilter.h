// TVNGenericFilter: the generic processing component for streams of data-block
// buffers. It has no processing of its own: each buffer reaching
// InputPin is copied into the framework's output buffer and handed, with it, to
// the application's OnProcessData event, which decides whether the output goes
// on through OutputPin. SynchronizeType chooses where the event runs: at once in
// the delivering thread (stNone), or later in the application's main thread
// through the component's own TVNMainThreadBufferQueue (stMainThread,
// stMainThreadFlagged). OnStart and OnStop report the start and the stop of the
// stream; SendStartCommand, SendStopCommand and SendData serve application code.
// Unlike TVNGenericReal, Stop leaves the queue alone: buffers queued before a
// stop are still processed and sent in the main thread afterwards.
//
// Ownership, reference counts and lock rules:
// share/doc/GenericComponents/design-notes.md. The only lock
// the component takes is LockObject's write lock, in its two setters.
#pragma once

#include <atomic>
#include <utility>

#include "rtl/Classes.h"
#include "rtl/EventCallable.h"
#include "rtl/Events.h"
#include "rtl/TypInfo.h"
#include "vantor/VNBufferPool.h"
#include "vantor/VNBufferQueue.h"
#include "vantor/VNBuffers.h"
#include "vantor/VNCommonFilter.h"

namespace VNGenericFilter {

using namespace Vantor;

// The application's processing of one buffer: InBuffer is the delivered buffer
// (a counted reference of the handler's own), OutBuffer the buffer to send (fill
// it, or make the reference point to another buffer), SendOutputData false keeps
// OutBuffer from being sent.
using TVNProcessBlockNotify = TEvent<void(TObject* Sender, TRef<IVNBlockBuffer> InBuffer,
                                         TRef<IVNBlockBuffer>& OutBuffer, bool& SendOutputData)>;
// tkMethod, parameters Sender, InBuffer, OutBuffer (var), SendOutputData (var).
PACKAGE const TTypeInfo& TypeInfoTVNProcessBlockNotify() noexcept;

class PACKAGE TVNGenericFilter : public TVNCommonBinaryFilter, public IVNQueueOwner {
  DECLARE_CLASS(TVNGenericFilter)
 public:
  // Builds the base, then the buffer queue; the events stay unassigned,
  // Samples 0, SynchronizeType stNone, and no share-lock call is made.
  // Thread: main (the ownership tree's).
  explicit TVNGenericFilter(TComponent* AOwner);
  // Frees the queue first (the base's BeforeDestruction has already closed the
  // pins), then the base. Thread: main.
  ~TVNGenericFilter() override;

  // Written directly, without a lock; read where SetSamples and Stop call them.
  // Thread: any (each read and write is one atomic 16-byte access).
  TEventField<TVNStartNotify> OnStart;
  TEventField<TNotifyEvent> OnStop;

  // The same two events set in code: a bound method (or nothing: clearing),
  // or any callable with the event's parameters, which the component then
  // holds (rtl/EventCallable.h says how long; a write of the member itself
  // leaves a callable held until the next of these calls). A form stores
  // only published methods: writing one with a callable set is refused.
  // Thread: any. Locks: none, as for a write of the member (the callable's
  // swap is safe against a call running it in any thread). Allocates: the
  // callable, once.
  // (What they let go of is destroyed as they return, with no lock held.)
  void SetOnStart(TVNStartNotify Value) { static_cast<void>(FOnStartCallable.Store(OnStart, Value)); }
  void SetOnStart(TEventHandler<TVNStartNotify> Handler) {
    static_cast<void>(FOnStartCallable.Assign(OnStart, std::move(Handler)));
  }
  void SetOnStop(TNotifyEvent Value) { static_cast<void>(FOnStopCallable.Store(OnStop, Value)); }
  void SetOnStop(TEventHandler<TNotifyEvent> Handler) {
    static_cast<void>(FOnStopCallable.Assign(OnStop, std::move(Handler)));
  }

  // Stores Value, then runs the share-lock calls of the new mode; writing the
  // current value calls nothing. Thread: any. Locks: holds LockObject's write
  // lock for the whole call, so it waits for a delivery in progress.
  void SetSynchronizeType(TVNSynchronizeType Value);
  // Stores code and instance as one step. Thread: any. Locks: holds
  // LockObject's write lock for the store.
  void SetOnProcessData(TVNProcessBlockNotify Value);
  // Binds OnProcessData to any callable with its parameters, e.g.
  //   SetOnProcessData([&](TObject* Sender, TRef<...> InBuffer, TRef<...>& OutBuffer,
  //                        bool& SendOutputData) { ... });
  // The component holds the callable (and what it captured) until the event
  // is set again or cleared, or the component goes; a replaced callable still
  // running in another thread (or the caller's own call of it) is destroyed
  // once it has returned. Thread: any. Locks: LockObject's write lock for the
  // swap, as above. Allocates: the callable, once, at the call.
  void SetOnProcessData(TEventHandler<TVNProcessBlockNotify> Handler);

  // Thread: any. Locks: none.
  // The queue that carries buffers to the main thread (owned): its Count,
  // Busy and DroppedCount tell what waits and what a stop dropped. Thread: any.
  TVNMainThreadBufferQueue* BufferQueue() const noexcept { return FBufferQueue.get(); }
  TVNMainThreadBufferQueue* OwnedQueue() const noexcept override { return FBufferQueue.get(); }
  // The pool the main-thread step takes its output buffers from (owned);
  // its Stats say how often it served one. Thread: any (see
  // vantor/VNBufferPool.h for what each operation may do from where).
  TVNBufferPool* BufferPool() const noexcept { return FBufferPool.get(); }
  TVNSynchronizeType SynchronizeType() const noexcept {
    return FSynchronizeType.load(std::memory_order_acquire);
  }
  Integer Samples() const noexcept { return FSamples.load(std::memory_order_acquire); }
  TVNProcessBlockNotify OnProcessData() const noexcept { return FOnProcessData.Load(); }

  // Lets producers waiting for room in the queue go, calls OnStop, then
  // sets Samples to 0; what is queued stays, so a
  // SyncBuffer for an earlier buffer may still run afterwards (and meanwhile a
  // later SetSamples). Thread: the framework's. Locks: none of its own.
  void Stop() override;
  // Stores Value in Samples, then calls OnStart with it. Thread: the
  // framework's. Locks: none of its own.
  void SetSamples(Integer Value) override;

  // Sends a new TKVStartSampleRateOperation up the chain through InputPin when
  // it is connected, else down through OutputPin; the Samples field is not
  // touched. Thread: any. Locks: none. Refs: keeps no reference to the operation.
  void SendStartCommand(Integer Samples, double SampleRate);
  // Sends a new TKVStopOperation up through InputPin when it is connected,
  // else stops OutputPin itself. Thread: any. Locks: none.
  void SendStopCommand();
  // Submits Buffer to OutputPin, testing nothing. Thread: any. Locks: none.
  // Refs: holds Buffer for the call.
  void SendData(TRef<IVNBlockBuffer> Buffer);

 protected:
  // Stores BufferQueue's bound with the form (VNDefineQueueBound): lines
  // of its own, not published properties, and none while it is unbounded.
  // Thread: main. Locks: the queue's, briefly.
  void DefineProperties(TFiler& Filer) override;
  // Copies InBuffer into OutBuffer, then runs OnProcessData here (stNone) or
  // queues InBuffer for the main thread and clears SendOutputData (the queued
  // modes). Discontinuity is not read. Thread: the delivering thread. Locks:
  // none of its own (the framework holds InputPin's). Refs: holds InBuffer.
  void InternalOperation(TRef<IVNBlockBuffer> InBuffer, TRef<IVNBlockBuffer>& OutBuffer,
                         bool Discontinuity, bool& SendOutputData) override;

  // Buffers at InputPin, as the base delivers them; for an object of this
  // very class (no override of FilterInternalOperation or InternalOperation)
  // the two steps run as direct calls. Thread and locks: as the base's.
  void PinData(TKVPin* Pin, IInterface* Data) override;

  // The queue's callback: builds a new output buffer from the queued one, runs
  // OnProcessData on it and sends it unless the handler cleared the flag.
  // Sender is ignored and SynchronizeType not consulted. Thread: main. Locks:
  // none. Refs: holds Buffer and the two buffers it builds for the call.
  void SyncBuffer(TObject* Sender, TRef<IVNDataBuffer> Buffer);

 private:
  TEventField<TVNProcessBlockNotify> FOnProcessData;
  // The callables beside the three events (set in code, never published).
  TEventCallableSlot<TVNProcessBlockNotify> FOnProcessDataCallable;
  TEventCallableSlot<TVNStartNotify> FOnStartCallable;
  TEventCallableSlot<TNotifyEvent> FOnStopCallable;
  // Read without a lock by InternalOperation at the moment it needs it.
  std::atomic<TVNSynchronizeType> FSynchronizeType{TVNSynchronizeType::stNone};
  TOwned<TVNMainThreadBufferQueue> FBufferQueue;
  std::atomic<Integer> FSamples{0};
  TVNBufferPool::TOwner FBufferPool = TVNBufferPool::Create();
};

// Puts TVNGenericFilter on the palette page "Vantor". Thread: any.
PACKAGE void Register();

}  // namespace VNGenericFilter

// The application's global names; Register stays qualified (every module
// of a package has one, for the designer, so two would be ambiguous).
#ifndef VN_NO_USING_NAMESPACE
using VNGenericFilter::TVNGenericFilter;
using VNGenericFilter::TVNProcessBlockNotify;
using VNGenericFilter::TypeInfoTVNProcessBlockNotify;
#endif
