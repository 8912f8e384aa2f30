// TMVGenericFilter: the generic processing component for audio streams. Put
// it into a pin-wired audio chain and process the stream in an OnProcessData
// handler of your own: each buffer reaching InputPin is copied into an output
// buffer and offered to the handler, at once in the delivering thread
// (SynchronizeType stNone) or later in the application's main thread
// (stMainThread, stMainThreadFlagged); the output goes on through OutputPin
// unless the handler clears SendOutputData. The component keeps the PCM wave
// format of its stream in WaveFormat, reports each start passing through it
// with OnStart (with a pointer to the format the start carries on) and the
// stop with OnStop, and lets application code start, stop and resume the
// stream and send buffers of its own.
//
// Threads and locks in short (share/doc/GenericComponents/design-notes.md has
// the whole picture):
// SetSynchronizeType and SetOnProcessData hold LockObject's write lock, which
// a delivery in progress holds too (LockObject shares InputPin's lock); no
// other operation takes a lock. The component raises nothing of its own: what
// an outside call or a handler raises passes to the caller.
#pragma once

#include <atomic>
#include <utility>

#include "merovin/MVBuffers.h"
#include "merovin/MVCommonFilter.h"
#include "merovin/MVOperations.h"
#include "merovin/MVTypes.h"
#include "rtl/Classes.h"
#include "rtl/EventCallable.h"
#include "rtl/Events.h"
#include "vantor/VNBufferPool.h"
#include "vantor/VNBufferQueue.h"
#include "vantor/VNCommonFilter.h"

namespace MVGenericFilter {

using namespace Merovin;

// Reports the format of a starting stream: Sender, and a pointer to the
// start-wave operation's own record, which the handler may change.
using TMVFormatEvent = TEvent<void(TObject* Sender, PWaveFormatEx WaveFormat)>;
PACKAGE const TTypeInfo& TypeInfoTMVFormatEvent() noexcept;

// The application's processing of one buffer: InBuffer by value, OutBuffer
// (starting as a copy) by reference, and the flag that sends it.
using TMVProcessAudioNotify = TEvent<void(TObject* Sender, TRef<IMVAudioBuffer> InBuffer,
                                          TRef<IMVAudioBuffer>& OutBuffer, bool& SendOutputData)>;
PACKAGE const TTypeInfo& TypeInfoTMVProcessAudioNotify() noexcept;

class PACKAGE TMVGenericFilter : public TMVCommonFilter, public IVNQueueOwner {
  DECLARE_CLASS(TMVGenericFilter)
 public:
  // Creates BufferQueue; events unassigned, WaveFormat all zero, stNone.
  // Thread: the owner's.
  explicit TMVGenericFilter(TComponent* AOwner);
  // Frees BufferQueue (dropping what waits), then the base goes.
  ~TMVGenericFilter() override;

  // Written directly, without a lock. Thread: any.
  TEventField<TMVFormatEvent> OnStart;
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
  void SetOnStart(TMVFormatEvent Value) { static_cast<void>(FOnStartCallable.Store(OnStart, Value)); }
  void SetOnStart(TEventHandler<TMVFormatEvent> Handler) {
    static_cast<void>(FOnStartCallable.Assign(OnStart, std::move(Handler)));
  }
  void SetOnStop(TNotifyEvent Value) { static_cast<void>(FOnStopCallable.Store(OnStop, Value)); }
  void SetOnStop(TEventHandler<TNotifyEvent> Handler) {
    static_cast<void>(FOnStopCallable.Assign(OnStop, std::move(Handler)));
  }

 private:
  TEventField<TMVProcessAudioNotify> FOnProcessData;
  // The callables beside the three events (set in code, never published).
  TEventCallableSlot<TMVProcessAudioNotify> FOnProcessDataCallable;
  TEventCallableSlot<TMVFormatEvent> FOnStartCallable;
  TEventCallableSlot<TNotifyEvent> FOnStopCallable;
  TWaveFormatEx FWaveFormat{};
  std::atomic<TVNSynchronizeType> FSynchronizeType{TVNSynchronizeType::stNone};
  TOwned<TVNMainThreadBufferQueue> FBufferQueue;
  TVNBufferPool::TOwner FBufferPool = TVNBufferPool::Create();

 public:
  TMVProcessAudioNotify OnProcessData() const noexcept { return FOnProcessData.Load(); }
  // Stores both parts of Value as one step.
  // Thread: any. Locks: LockObject's write lock for the call (waits for a
  // delivery in progress).
  void SetOnProcessData(TMVProcessAudioNotify Value);
  // Binds OnProcessData to any callable with its parameters, e.g.
  //   SetOnProcessData([&](TObject* Sender, TRef<...> InBuffer, TRef<...>& OutBuffer,
  //                        bool& SendOutputData) { ... });
  // The component holds the callable (and what it captured) until the event
  // is set again or cleared, or the component goes; a replaced callable still
  // running in another thread (or the caller's own call of it) is destroyed
  // once it has returned. Thread: any. Locks: LockObject's write lock for the
  // swap, as above. Allocates: the callable, once, at the call.
  void SetOnProcessData(TEventHandler<TMVProcessAudioNotify> Handler);

  TVNSynchronizeType SynchronizeType() const noexcept {
    return FSynchronizeType.load(std::memory_order_relaxed);
  }
  // Stores Value and rearranges the lock sharing of LockObject, InputPin and
  // OutputPin (queued modes put all three under one lock); writing the
  // current value changes nothing. Thread: any. Locks: LockObject's write
  // lock for the call, the share-lock calls inside it.
  void SetSynchronizeType(TVNSynchronizeType Value);

  // The stream's format as SendStartCommand computed it or the last start
  // brought it. Thread: any, but no lock guards it: read it when no start is
  // under way.
  const TWaveFormatEx& WaveFormat() const noexcept { return FWaveFormat; }

  // The queue that carries buffers to the main thread (owned).
  TVNMainThreadBufferQueue* BufferQueue() const noexcept { return FBufferQueue.get(); }
  TVNMainThreadBufferQueue* OwnedQueue() const noexcept override { return FBufferQueue.get(); }
  // The pool the main-thread step takes its output buffers from (owned);
  // its Stats say how often it served one. Thread: any (see
  // vantor/VNBufferPool.h for what each operation may do from where).
  TVNBufferPool* BufferPool() const noexcept { return FBufferPool.get(); }

  // Copies InBuffer into OutBuffer, then runs OnProcessData here (stNone) or
  // queues InBuffer for SyncBuffer and clears SendOutputData (queued modes).
  // Thread: the delivering thread. Locks: none of its own (the base holds
  // InputPin's). Refs: holds InBuffer for the call; the queue keeps its own.
  void InternalOperation(TRef<IMVAudioBuffer> InBuffer, TRef<IMVAudioBuffer>& OutBuffer,
                         bool Discontinuity, bool& SendOutputData) override;
  // Keeps the operation's format in WaveFormat, calls OnStart with the
  // operation's own record, then sends the operation on through OutputPin.
  // Thread: the delivering thread. Locks: none of its own (the base holds
  // InputPin's). Refs: the base holds Operation; the pins take their own.
  void Reset(TKVStartWaveOperation* Operation) override;
  // Stores BufferQueue's bound with the form (VNDefineQueueBound): lines
  // of its own, not published properties, and none while it is unbounded.
  // Thread: main. Locks: the queue's, briefly.
  void DefineProperties(TFiler& Filer) override;
  // Drops what waits in BufferQueue, then calls OnStop; WaveFormat stays.
  // Thread: the delivering thread. Locks: none of its own.
  void Stop() override;

  // BufferQueue's callback: builds a new output buffer from Buffer, runs
  // OnProcessData (read now, not when the buffer was queued) and sends the
  // output unless the handler cleared the flag.
  // Thread: main. Locks: none. Refs: holds Buffer and the buffers it builds
  // for the call.
  void SyncBuffer(TObject* Sender, TRef<IVNDataBuffer> Buffer);

  // Fills WaveFormat (PCM, low 16/32 bits kept, rate rounded half to even),
  // then sends a new TKVStartWaveOperation upstream through InputPin when it
  // is connected, else downstream through OutputPin. Does not call OnStart.
  // Thread: any. Locks: none. Refs: keeps no reference to the operation.
  void SendStartCommand(Integer BitsPerSample, Integer Channels, Integer Samples,
                        double SampleRate);
  // Sends a new TKVStopOperation upstream when InputPin is connected, else
  // stops OutputPin directly. Thread: any. Locks: none.
  void SendStopCommand();
  // Sends a new TKVVNResumeOperation downstream, always. Thread: any. Locks: none.
  void SendResumeCommand();
  // Submits Buffer to OutputPin, testing nothing. Thread: any. Locks: none of
  // its own. Refs: holds Buffer for the call.
  void SendData(TRef<IMVAudioBuffer> Buffer);
};

// Puts TMVGenericFilter on the palette page "Merovin". Thread: any.
PACKAGE void Register();

}  // namespace MVGenericFilter

// The application's global names; Register stays qualified (every module
// of a package has one, for the designer, so two would be ambiguous).
#ifndef VN_NO_USING_NAMESPACE
using MVGenericFilter::TMVGenericFilter;
using MVGenericFilter::TMVFormatEvent;
using MVGenericFilter::TypeInfoTMVFormatEvent;
using MVGenericFilter::TMVProcessAudioNotify;
using MVGenericFilter::TypeInfoTMVProcessAudioNotify;
#endif
