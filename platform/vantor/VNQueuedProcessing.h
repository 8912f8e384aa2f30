// The processing steps of a filter that runs an application handler either in
// the delivering thread or, through its own TVNMainThreadBufferQueue, in the
// main thread: the generic components of both packages share them, so that
// order, stops and teardown behave alike. Framework-internal (namespace
// Detail): applications do not call it.
//
// What they guarantee beyond the plain steps:
// - Order: a buffer that arrives while the queue is busy (buffers queued
//   before a switch to stNone, or before the handler was removed, still wait
//   or one is being processed) joins the queue behind them instead of
//   overtaking them; the switch takes effect once the queue is empty.
// - Any implementation of the buffer interface works in every mode: the
//   main-thread step takes the queued buffer through its interface.
// - Teardown and stops: the main-thread step touches the filter only while
//   the filter's gate is open (a handler may free the filter), and with
//   StopEndsOutput it sends nothing once a stop passed the filter while its
//   handler ran.
#pragma once

#include <atomic>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "rtl/Events.h"
#include "vantor/VNBufferPool.h"
#include "vantor/VNBufferQueue.h"
#include "vantor/VNBuffers.h"
#include "vantor/VNCommonFilter.h"
#include "vantor/internal/VNFilterGate.h"

namespace Vantor::Detail {

// Copies InBuffer into OutBuffer, then runs the handler here (stNone, queue
// idle) or queues InBuffer for the main thread and clears SendOutputData.
// Thread: the delivering thread. Locks: none of its own. Refs: InBuffer is the
// caller's by-value parameter; its reference moves on to the handler or the
// queue (the delivering thread touches the buffer's count no more after that,
// while the main thread may already be working on it).
// Inlined into the component's InternalOperation: it runs once per buffer.
template <class TComp, class TNotify, class TIntf>
[[gnu::always_inline]] inline void ProcessOrQueue(TComp& Self, const TEventField<TNotify>& OnProcessData,
                    const std::atomic<TVNSynchronizeType>& SynchronizeType,
                    TVNMainThreadBufferQueue& BufferQueue, TRef<TIntf>& InBuffer,
                    TRef<TIntf>& OutBuffer, bool& SendOutputData) {
  OutBuffer->CopyFrom(InBuffer.Get());
  // One load each: a setter in another thread can never make us call a handler
  // we did not see assigned, nor mix two modes in one buffer.
  const TNotify Handler = OnProcessData.Load();
  const TVNSynchronizeType Type = SynchronizeType.load(std::memory_order_acquire);
  if (!Handler || Type == TVNSynchronizeType::stNone) {
    if (!BufferQueue.Busy()) {
      // The caller's reference is its own by-value parameter and is not used
      // after this: it moves on to the handler without another count.
      if (Handler) Handler(&Self, std::move(InBuffer), OutBuffer, SendOutputData);
      return;
    }
    // Earlier buffers still wait for the main thread: this one follows them.
    BufferQueue.AddBuffer(std::move(InBuffer), false);
    SendOutputData = false;
    return;
  }
  BufferQueue.AddBuffer(std::move(InBuffer), Type == TVNSynchronizeType::stMainThreadFlagged);
  SendOutputData = false;
}

// The queued buffer as the handler's interface TIntf (null for a buffer of
// another kind). The framework's own TImpl is recognised by its exact type:
// the interfaces' type information is emitted in every package (they have no
// key function), so a dynamic_cast across packages compares type names; any
// other implementation still goes through dynamic_cast. Thread: any.
template <class TImpl, class TIntf>
TIntf* QueuedBufferAs(IVNDataBuffer* Buffer) {
  static_assert(std::is_base_of_v<TIntf, TImpl> && std::is_base_of_v<IVNDataBuffer, TIntf>);
  if (typeid(*Buffer) == typeid(TImpl)) return static_cast<TImpl*>(Buffer);
  return dynamic_cast<TIntf*>(Buffer);
}

// The queue's callback: builds a new output buffer (a TImpl, from the
// filter's BufferPool) from the queued one, runs the handler on it and sends it through Self.SendData unless the
// handler cleared the flag, the filter is being destroyed, or (StopEndsOutput)
// a stop passed meanwhile. Thread: main. Locks: none. Refs: takes over the
// queue's reference to Buffer (passed on to the handler) and holds the output
// buffer it builds for the call.
template <class TImpl, class TIntf, class TComp, class TNotify>
void SyncQueuedBuffer(TComp& Self, const TEventField<TNotify>& OnProcessData,
                      TRef<IVNDataBuffer> Buffer, bool StopEndsOutput) {
  // Held across the handler, which may free Self.
  const TVNGateHold Hold(Self.DeliveryGate());
  TVNFilterGate& Gate = *Hold;
  if (Gate.Closing()) return;
  const std::uint32_t Since = Gate.StopSerial();
  // The object behind the buffer, as the framework asks for it; the input is
  // the buffer itself through its interface, whoever implemented it (a buffer
  // of another kind gives a null input buffer).
  [[maybe_unused]] TObject* Instance = Buffer->GetInstance();
  TRef<TIntf> InBuffer;
  if (TIntf* In = QueuedBufferAs<TImpl, TIntf>(Buffer.Get())) {
    InBuffer = TRef<TIntf>::Adopt(In);
    static_cast<void>(Buffer.Detach());  // its reference is InBuffer's now
  }
  // From the filter's pool: once warm, a queued stream allocates nothing here.
  TRef<TIntf> OutBuffer = Self.BufferPool()->template Take<TImpl>(InBuffer);
  bool SendOutputData = true;
  const TNotify Handler = OnProcessData.Load();
  // The input is no longer needed here: the handler takes the reference.
  if (Handler) Handler(&Self, std::move(InBuffer), OutBuffer, SendOutputData);
  if (!SendOutputData) return;
  if (!Gate.BeginSend(StopEndsOutput ? Since : Gate.StopSerial())) return;
  struct TEnd {
    TVNFilterGate& Gate;
    ~TEnd() { Gate.EndSend(); }
  } End{Gate};
  // Our reference moves on to SendData's parameter: the handler holds its own
  // if it kept the buffer, and nothing here reads it afterwards.
  Self.SendData(std::move(OutBuffer));
}

// The lock sharing of a generic component's mode: queued modes put OutputPin
// under the lock too (a main-thread send then excludes deliveries), stNone
// gives OutputPin its own again. LockObject keeps sharing InputPin's lock in
// both. Thread: any. Locks: InputPin's, which every delivery into the
// component holds while it reads the mode and the handler; the setters hold
// it through LockObject (AssertHeldThrough). Raises what a share-lock call
// raises, having made the calls before it.
template <class TComp>
void ShareForModeLocked(TComp& Self, TVNSynchronizeType Value) VN_REQUIRES(Self.InputPin) {
  if (Value != TVNSynchronizeType::stNone) {
    Self.LockObject.AddShareLock(&Self.OutputPin);
    Self.InputPin.AddShareLock(&Self.OutputPin);
  } else {
    Self.LockObject.AddShareLock(&Self.InputPin);
    Self.LockObject.RemoveShareLock(&Self.OutputPin);
    Self.InputPin.RemoveShareLock(&Self.OutputPin);
  }
}

}  // namespace Vantor::Detail
