// The algorithm that TVNGenericReal and TVNGenericFilter share: the two
// components run the same steps over two buffer types, so each step is written
// once here, as a function template over the component and buffer types, and
// each component's member function is a one-line call into it. The components
// keep their own classes, fields, exported members, Stop (which differs: only
// the real one clears the queue), metaclasses and Register.
//
// Internal to the signal package: only its own sources include this header;
// applications do not (they use signal/VNGenericReal.h and
// signal/VNGenericFilter.h). The component's private fields are passed in by
// reference; the pins and LockObject are the base's public members.
#pragma once

#include <atomic>
#include <typeinfo>
#include <utility>

#include "rtl/EventCallable.h"
#include "rtl/Events.h"
#include "rtl/System.h"
#include "vantor/VNBufferQueue.h"
#include "vantor/VNBuffers.h"
#include "vantor/VNCommonFilter.h"
#include "vantor/VNOperations.h"
#include "vantor/VNQueuedProcessing.h"

namespace GenericDetail {

// Stores Value, then runs the share-lock calls of the new mode; writing the
// current value calls nothing. Thread: any. Locks: LockObject's write lock for
// the whole call.
template <class TComp>
void SetSynchronizeType(TComp& Self, std::atomic<TVNSynchronizeType>& SynchronizeType,
                        TVNSynchronizeType Value) {
  const TKVObject::TWriteLock Guard(Self.LockObject);
  // LockObject shares InputPin's lock in every mode: deliveries are kept out.
  Self.InputPin.AssertHeldThrough(Self.LockObject);
  if (Value == SynchronizeType.load(std::memory_order_relaxed)) return;
  // Stored first: a failing share-lock call below leaves the new mode in place.
  SynchronizeType.store(Value, std::memory_order_release);
  Vantor::Detail::ShareForModeLocked(Self, Value);
}

// Stores code and instance as one step, letting go of a callable the event
// held. Thread: any. Locks: LockObject's write lock for the store.
template <class TComp, class TNotify>
void SetOnProcessData(TComp& Self, TEventField<TNotify>& OnProcessData,
                      TEventCallableSlot<TNotify>& Callable, const TNotify& Value) {
  TRetiredCallables<TNotify> Done;  // destroyed after the guard, outside the lock
  const TKVObject::TWriteLock Guard(Self.LockObject);
  Done = Callable.Store(OnProcessData, Value);
}
// Binds the event to Handler, stored beside it. Thread: any. Locks:
// LockObject's write lock for the swap.
template <class TComp, class TNotify>
void SetOnProcessData(TComp& Self, TEventField<TNotify>& OnProcessData,
                      TEventCallableSlot<TNotify>& Callable, TEventHandler<TNotify> Handler) {
  TRetiredCallables<TNotify> Done;  // destroyed after the guard, outside the lock
  const TKVObject::TWriteLock Guard(Self.LockObject);
  Done = Callable.Assign(OnProcessData, std::move(Handler));
}

// InternalOperation and SyncBuffer are the framework's queued-processing
// steps (vantor/VNQueuedProcessing.h), which the audio component shares:
// order across mode changes, any buffer implementation, and teardown.
template <class TComp, class TNotify, class TIntf>
void InternalOperation(TComp& Self, const TEventField<TNotify>& OnProcessData,
                       const std::atomic<TVNSynchronizeType>& SynchronizeType,
                       TVNMainThreadBufferQueue& BufferQueue, TRef<TIntf>& InBuffer,
                       TRef<TIntf>& OutBuffer, bool& SendOutputData) {
  Vantor::Detail::ProcessOrQueue(Self, OnProcessData, SynchronizeType, BufferQueue, InBuffer,
                                 OutBuffer, SendOutputData);
}

// The delivering thread's step when the buffer runs here at once (stNone or
// no handler, and nothing waits in the queue ahead of it), with the copy into
// the framework's TImpl made inline: ProcessOrQueue's steps for that case.
// Returns false, having done nothing, when ProcessOrQueue must run.
// Thread: the delivering thread. Locks: none of its own (InputPin's is held).
template <class TImpl, class TComp, class TNotify, class TIntf>
[[gnu::always_inline]] inline bool ProcessHere(TComp& Self, const TEventField<TNotify>& OnProcessData,
                                               const std::atomic<TVNSynchronizeType>& SynchronizeType,
                                               const TVNMainThreadBufferQueue& BufferQueue,
                                               TRef<TIntf>& InBuffer, TRef<TIntf>& OutBuffer,
                                               bool& SendOutputData) {
  const TNotify Handler = OnProcessData.Load();
  if (Handler && SynchronizeType.load(std::memory_order_acquire) != TVNSynchronizeType::stNone) return false;
  if (BufferQueue.Busy()) return false;
  TIntf* Out = OutBuffer.Get();
  if (&typeid(*Out) == &typeid(TImpl)) [[likely]]
    static_cast<TImpl*>(Out)->CopyFromBuffer(InBuffer.Get());
  else
    Out->CopyFrom(InBuffer.Get());
  // InBuffer is the delivery's own reference: it moves on to the handler.
  if (Handler) Handler(&Self, std::move(InBuffer), OutBuffer, SendOutputData);
  return true;
}

// StopEndsOutput: whether a stop passing while the handler runs keeps its
// output from being sent (the components whose Stop drops what is queued).
template <class TImpl, class TIntf, class TComp, class TNotify>
void SyncBuffer(TComp& Self, const TEventField<TNotify>& OnProcessData, TRef<IVNDataBuffer> Buffer,
                bool StopEndsOutput) {
  Vantor::Detail::SyncQueuedBuffer<TImpl, TIntf>(Self, OnProcessData, std::move(Buffer),
                                                 StopEndsOutput);
}

// Stores Value in Samples, then calls OnStart with it. Thread: the framework's.
// Locks: none.
template <class TComp>
void SetSamples(TComp& Self, std::atomic<Integer>& Samples,
                const TEventField<TVNStartNotify>& OnStart, Integer Value) {
  Samples.store(Value, std::memory_order_release);
  if (const TVNStartNotify Handler = OnStart.Load()) Handler(&Self, Value);
}

// Sends a new start operation up through InputPin when it is connected, else
// down through OutputPin. Thread: any. Locks: none.
template <class TComp>
void SendStartCommand(TComp& Self, Integer Samples, double SampleRate) {
  const bool Upstream = Self.InputPin.IsConnected();
  const TRef<IKVNotifyOperation> Operation =
      MakeRef<TKVStartSampleRateOperation>(Samples, SampleRate);
  if (Upstream)
    Self.InputPin.Notify(Operation);
  else
    Self.OutputPin.Notify(Operation);
}

// Sends a new stop operation up through InputPin when it is connected, else
// stops OutputPin itself. Thread: any. Locks: none.
template <class TComp>
void SendStopCommand(TComp& Self) {
  if (Self.InputPin.IsConnected())
    Self.InputPin.Notify(MakeRef<TKVStopOperation>());
  else
    Self.OutputPin.Stop();
}

// Submits Buffer to OutputPin, testing nothing. Thread: any. Locks: none.
template <class TComp, class TIntf>
void SendData(TComp& Self, TRef<TIntf>& Buffer) {
  Self.OutputPin.SubmitBuffer(Buffer);
}

}  // namespace GenericDetail
