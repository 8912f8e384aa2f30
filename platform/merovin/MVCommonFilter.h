// The audio framework's base filter. A filter owns InputPin (a sink pin),
// OutputPin (a TVNKVSourcePin) and LockObject; at construction LockObject
// shares InputPin's lock and OutputPin has a lock of its own.
//
// Data: for each audio buffer reaching InputPin the base, in the delivering
// thread and holding InputPin's lock, calls FilterInternalOperation, which
// calls InternalOperation with OutBuffer set (a reused buffer, never null) and
// SendOutputData true; after releasing the lock it sends OutBuffer through
// OutputPin if the flag is still true, then waits for any flagged main-thread
// hand-off made meanwhile.
//
// Operations from upstream: a start-wave operation calls Reset, without
// InputPin's lock since Reset passes it on from inside itself (the default
// Reset does; the base does not). A stop calls Stop under the lock, then goes
// on downstream; a resume and anything else go on downstream. Operations from
// downstream (SourceDispatch) go on upstream; with nothing connected upstream
// the filter heads the chain and sends a start or a stop back down, as the
// chain's source would. No lock is held while anything is passed on.
//
// Published: Name, Tag, Enabled (false: buffers stop here), Bypass (true:
// buffers pass as copies, InternalOperation is not called), InputPin, OutputPin.
#pragma once

#include <atomic>
#include <memory>

#include "kavrin/KVObject.h"
#include "kavrin/KVPin.h"
#include "merovin/MVBuffers.h"
#include "merovin/MVOperations.h"
#include "merovin/MVTypes.h"
#include "rtl/Classes.h"
#include "rtl/Events.h"
#include "vantor/VNCommonFilter.h"
#include "vantor/VNSourcePin.h"

namespace Merovin {

// The interface identifier under which operations reach SourceDispatch.
inline constexpr TGUID IID_IKVNotifyOperation = {
    0x5A0E3C71, 0x2B4D, 0x4E8F, {0x9C, 0x11, 0x6D, 0x3A, 0x70, 0xB2, 0x48, 0xE5}};

class PACKAGE TMVCommonFilter : public TComponent, protected IKVPinHandler {
  DECLARE_CLASS(TMVCommonFilter)
 public:
  explicit TMVCommonFilter(TComponent* AOwner);
  ~TMVCommonFilter() override;
  // CloseForDestruction: releases producers waiting in flagged hand-offs
  // inside deliveries into the component, closes InputPin (waiting for
  // deliveries from other threads to leave) and disconnects OutputPin, so
  // nothing reaches the component while it is destroyed and its main-thread
  // callbacks leave it alone. Thread: the owner's. Locks: hold none (fatal
  // while a delivery may need a lock the caller holds).
  void BeforeDestruction() override;

  // The component's life as the framework's deliveries and main-thread steps
  // see it (opaque to component code). Thread: any.
  const std::shared_ptr<Vantor::TVNFilterGate>& DeliveryGate() const noexcept { return FGate; }

  // Declared first so that they are built before, and destroyed after, the rest.
  TKVPin InputPin;
  TVNKVSourcePin OutputPin;
  TKVObject LockObject;

  bool Enabled() const noexcept { return FEnabled.load(std::memory_order_relaxed); }
  bool Bypass() const noexcept { return FBypass.load(std::memory_order_relaxed); }
  // Thread: any. Locks: none.
  void SetBypass(bool Value) noexcept { FBypass.store(Value, std::memory_order_relaxed); }
  // Publishing helpers: the pins as object references.
  TKVPin* GetInputPin() const noexcept { return const_cast<TKVPin*>(&InputPin); }
  TVNKVSourcePin* GetOutputPin() const noexcept { return const_cast<TVNKVSourcePin*>(&OutputPin); }

  // Virtual operations, in slot order.

  // Thread: any. Locks: none.
  virtual void SetEnabled(bool Value);

 protected:
  // An operation that arrived at OutputPin from downstream. The default passes
  // a master pump to MasterPump; anything else goes upstream through InputPin,
  // or, at the head of the chain, a start or stop goes back downstream.
  // Thread: the sending thread. Locks: none held on entry.
  virtual void SourceDispatch(TKVPin* Sender, const TGUID& IID,
                              const TRef<IKVNotifyOperation>& Operation, TKVNotifyState& State);
  // Processes one buffer: fill OutBuffer (already set, never null) and leave
  // SendOutputData true to send it. The default copies InBuffer.
  // Thread: the delivering thread. Locks: InputPin's lock held by the base.
  virtual void InternalOperation(TRef<IMVAudioBuffer> InBuffer, TRef<IMVAudioBuffer>& OutBuffer,
                                 bool Discontinuity, bool& SendOutputData);
  // Calls InternalOperation unless Bypass is set (then it copies). The
  // Boolean passed on is true for the first buffer after a start or resume.
  // Thread and locks: as InternalOperation.
  virtual void FilterInternalOperation(TRef<IMVAudioBuffer> InBuffer,
                                       TRef<IMVAudioBuffer>& OutBuffer, bool& SendOutputData);

 public:
  // A start-wave operation reached the filter from upstream (never null). The
  // default passes it on downstream through OutputPin.
  // Thread: the delivering thread. Locks: InputPin's lock held by the base.
  // Refs: the base holds Operation for the call.
  virtual void Reset(TKVStartWaveOperation* Operation);
  // A pump request from downstream. The default passes it upstream when
  // InputPin is connected. Thread: the sending thread. Locks: none.
  virtual void MasterPump(TKVMasterPumpOperation* Operation);
  // The stream stops. The default does nothing; the base passes the stop on
  // afterwards. Thread: the delivering thread. Locks: InputPin's lock held by the base.
  virtual void Stop();

 protected:
  void PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) override;
  void PinData(TKVPin* Pin, IInterface* Data) override;
  // What an operation from upstream does (see the header's paragraph).
  void SinkDispatch(const TRef<IKVNotifyOperation>& Operation, TKVNotifyState& State);
  // What BeforeDestruction does; idempotent. A derived destructor that frees
  // something deliveries use (a queue) calls it first. Thread: the owner's.
  void CloseForDestruction();

 private:
  bool TakeDiscontinuity() noexcept {
    // Reads before it writes: no locked instruction while the flag is clear.
    return FDiscontinuity.load(std::memory_order_relaxed) &&
           FDiscontinuity.exchange(false, std::memory_order_relaxed);
  }

  std::atomic<bool> FEnabled{true};
  std::atomic<bool> FBypass{false};
  std::atomic<bool> FDiscontinuity{true};
  // The reusable output buffer, on a cache line of its own (as the signal
  // framework's filters keep theirs).
  struct alignas(64) TSpare {
    std::atomic<TMVAudioBuffer*> Slot{nullptr};
  } FSpare;
  std::shared_ptr<Vantor::TVNFilterGate> FGate;
};

}  // namespace Merovin

#ifndef VN_NO_USING_NAMESPACE
using namespace Merovin;
#endif
