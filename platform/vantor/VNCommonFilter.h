// The signal framework's base filters. A filter owns InputPin (a sink pin),
// OutputPin (a TVNKVSourcePin) and LockObject; at construction LockObject
// shares InputPin's lock and OutputPin has a lock of its own.
//
// For each buffer reaching InputPin the base, in the delivering thread and
// holding InputPin's lock, calls FilterInternalOperation, which calls
// InternalOperation with OutBuffer set (a reused buffer, never null) and
// SendOutputData true; after releasing the lock it sends OutBuffer through
// OutputPin if the flag is still true, then waits for any flagged main-thread
// hand-off made meanwhile. Operations from upstream (SinkDispatch): a start
// calls Reset, SetSampleRate and SetSamples, a stop calls Stop, each under
// InputPin's lock; then the operation goes on downstream. Operations from
// downstream (SourceDispatch) go on upstream; a filter with nothing connected
// upstream answers a start or stop as the chain's source would, sending it
// downstream. No lock is held while anything is passed on.
//
// Published: Name, Tag, Enabled (false: buffers stop here), Bypass (true:
// buffers pass unchanged, InternalOperation is not called), InputPin, OutputPin.
#pragma once

#include <atomic>
#include <memory>

#include "kavrin/KVObject.h"
#include "kavrin/KVPin.h"
#include "rtl/Classes.h"
#include "rtl/Events.h"
#include "vantor/VNBufferQueue.h"
#include "vantor/VNBuffers.h"
#include "vantor/VNOperations.h"
#include "vantor/VNSourcePin.h"

namespace Vantor {

// What a filter's deliveries and main-thread steps share about its life;
// opaque: the framework's own units use it.
class TVNFilterGate;

enum class TVNSynchronizeType : std::uint8_t { stNone = 0, stMainThread = 1, stMainThreadFlagged = 2 };
static_assert(sizeof(TVNSynchronizeType) == 1);
PACKAGE const TTypeInfo& TypeInfoTVNSynchronizeType() noexcept;

using TVNStartNotify = TEvent<void(TObject* Sender, Integer Samples)>;
PACKAGE const TTypeInfo& TypeInfoTVNStartNotify() noexcept;

// The set over two flags that dispatch passes along: whether a handler took
// the operation, and whether it should travel on.
enum class TKVNotifyFlag : std::uint8_t { nsHandled = 1, nsForward = 2 };
struct TKVNotifyState {
  std::uint8_t Bits = static_cast<std::uint8_t>(TKVNotifyFlag::nsForward);
  bool Contains(TKVNotifyFlag F) const noexcept { return (Bits & static_cast<std::uint8_t>(F)) != 0; }
  void Include(TKVNotifyFlag F) noexcept { Bits |= static_cast<std::uint8_t>(F); }
  void Exclude(TKVNotifyFlag F) noexcept { Bits &= static_cast<std::uint8_t>(~static_cast<std::uint8_t>(F)); }
};

// The type information of the pin properties (object references).
PACKAGE const TTypeInfo& TypeInfoTKVPin() noexcept;
PACKAGE const TTypeInfo& TypeInfoTVNKVSourcePin() noexcept;

class PACKAGE TVNCommonFilter : public TComponent, protected IKVPinHandler {
  DECLARE_CLASS(TVNCommonFilter)
 public:
  // Creates the pins and LockObject, LockObject sharing InputPin's lock.
  // Thread: the owner's (main). Refs: the owner frees the component.
  explicit TVNCommonFilter(TComponent* AOwner);
  ~TVNCommonFilter() override;
  // CloseForDestruction: releases producers waiting in flagged hand-offs
  // inside deliveries into the component, then closes InputPin (waiting for
  // deliveries from other threads to leave) and disconnects OutputPin, so
  // nothing reaches the component while it is destroyed and its main-thread
  // callbacks leave it alone. Thread: the owner's. Locks: hold none (a
  // delivery waiting for a lock the caller holds could never leave: fatal).
  void BeforeDestruction() override;

  // The component's life as the framework's deliveries and main-thread steps
  // see it (opaque to component code). Thread: any.
  const std::shared_ptr<TVNFilterGate>& DeliveryGate() const noexcept { return FGate; }

  // Declared first so that they are built before, and destroyed after, the rest.
  TKVPin InputPin;
  TVNKVSourcePin OutputPin;
  TKVObject LockObject;

  bool Enabled() const noexcept { return FEnabled.load(std::memory_order_relaxed); }
  bool Bypass() const noexcept { return FBypass.load(std::memory_order_relaxed); }
  void SetBypass(bool Value) noexcept { FBypass.store(Value, std::memory_order_relaxed); }
  // Publishing helpers: the pins as object references. Thread: any.
  TKVPin* GetInputPin() const noexcept { return const_cast<TKVPin*>(&InputPin); }
  TVNKVSourcePin* GetOutputPin() const noexcept { return const_cast<TVNKVSourcePin*>(&OutputPin); }

  // Virtual operations, in slot order. The framework calls Stop, Reset,
  // SetSamples and SetSampleRate from SinkDispatch, holding InputPin's lock, in
  // the thread that sent the operation. The defaults do nothing (SetEnabled
  // stores the flag). Thread of Enabled/Bypass/SetBypass/SetEnabled: any.
  virtual void Stop();
  virtual void Reset();
  virtual void SetSamples(Integer Value);
  virtual void SetSampleRate(double Value);
  virtual void SetEnabled(bool Value);

 protected:
  // An operation that arrived at OutputPin from downstream. Thread: the
  // sender's. Locks: none held while it is passed on.
  virtual void SourceDispatch(TKVPin* Sender, const TRef<IKVNotifyOperation>& Operation,
                              TKVNotifyState& State);
  // An operation that arrived at InputPin from upstream. Thread: the sender's.
  // Locks: InputPin's while the filter handles it, none while it goes on.
  virtual void SinkDispatch(TKVPin* Sender, const TRef<IKVNotifyOperation>& Operation,
                            TKVNotifyState& State);

  // Operations arriving at either pin go to SinkDispatch or SourceDispatch.
  // Data arriving at InputPin goes to the typed bases' PinData (kept out of
  // the primary virtual table, whose slot order is fixed).
  void PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) override;

  // What BeforeDestruction does; idempotent. A derived destructor that frees
  // something deliveries use (a queue) calls it first, for an object deleted
  // without Free. Thread: the owner's.
  void CloseForDestruction();

  // The Boolean passed to InternalOperation: true for the first buffer after a
  // start or resume (a stateful filter starts afresh on it).
  // Reads before it writes: the flag is rarely set, and a plain load costs no
  // locked instruction on every buffer.
  bool TakeDiscontinuity() noexcept {
    return FDiscontinuity.load(std::memory_order_relaxed) &&
           FDiscontinuity.exchange(false, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> FEnabled{true};
  std::atomic<bool> FBypass{false};
  std::atomic<bool> FDiscontinuity{true};
  std::shared_ptr<TVNFilterGate> FGate;
};

class PACKAGE TVNCommonRealFilter : public TVNCommonFilter {
  DECLARE_CLASS(TVNCommonRealFilter)
 public:
  explicit TVNCommonRealFilter(TComponent* AOwner);
  ~TVNCommonRealFilter() override;
  // Closes the pins as TVNCommonFilter does, and drops the spare output buffer.
  // Thread: main.
  void BeforeDestruction() override;

 protected:
  void SourceDispatch(TKVPin* Sender, const TRef<IKVNotifyOperation>& Operation,
                      TKVNotifyState& State) override;
  void SinkDispatch(TKVPin* Sender, const TRef<IKVNotifyOperation>& Operation,
                    TKVNotifyState& State) override;
  // The per-sample operation that the default InternalOperation applies; the
  // default returns the sample unchanged.
  virtual double InternalFloatOperation(double Sample);
  // Processes one buffer: fill OutBuffer (already set, never null) and leave
  // SendOutputData true to send it. The default copies InBuffer through
  // InternalFloatOperation. Thread: the delivering thread, InputPin's lock held.
  virtual void InternalOperation(TRef<IVNRealBuffer> InBuffer, TRef<IVNRealBuffer>& OutBuffer,
                                 bool Discontinuity, bool& SendOutputData);
  // Calls InternalOperation unless Bypass is set (then it copies).
  virtual void FilterInternalOperation(TRef<IVNRealBuffer> InBuffer, TRef<IVNRealBuffer>& OutBuffer,
                                       bool& SendOutputData);

  // Thread: the delivering thread. Locks: InputPin's around
  // FilterInternalOperation only. Raises EVNBufferError, naming the component,
  // for a buffer that is not a real buffer; InternalOperation's exceptions pass on.
  void PinData(TKVPin* Pin, IInterface* Data) override;
  // PinData's delivery with Operation(In, Out, SendOutputData) run in place of
  // the virtual FilterInternalOperation, for the framework's own components
  // whose class is known exactly (defined in vantor/VNDelivery.h).
  template <class TOperation>
  void DeliverWith(TKVPin* Pin, IInterface* Data, TOperation Operation);

 private:
  // The reusable output buffer, on a cache line of its own: the delivering
  // thread writes it for every buffer, while the main thread reads the
  // filter's other fields for every queued one.
  struct alignas(64) TSpare {
    std::atomic<TVNRealBuffer*> Slot{nullptr};
  } FSpare;
};

class PACKAGE TVNCommonBinaryFilter : public TVNCommonFilter {
  DECLARE_CLASS(TVNCommonBinaryFilter)
 public:
  explicit TVNCommonBinaryFilter(TComponent* AOwner);
  ~TVNCommonBinaryFilter() override;
  // Closes the pins as TVNCommonFilter does, and drops the spare output buffer.
  // Thread: main.
  void BeforeDestruction() override;

 protected:
  void SourceDispatch(TKVPin* Sender, const TRef<IKVNotifyOperation>& Operation,
                      TKVNotifyState& State) override;
  void SinkDispatch(TKVPin* Sender, const TRef<IKVNotifyOperation>& Operation,
                    TKVNotifyState& State) override;
  // Processes one buffer; the default copies InBuffer. Thread: the delivering
  // thread, InputPin's lock held.
  virtual void InternalOperation(TRef<IVNBlockBuffer> InBuffer, TRef<IVNBlockBuffer>& OutBuffer,
                                 bool Discontinuity, bool& SendOutputData);
  virtual void FilterInternalOperation(TRef<IVNBlockBuffer> InBuffer,
                                       TRef<IVNBlockBuffer>& OutBuffer, bool& SendOutputData);

  void PinData(TKVPin* Pin, IInterface* Data) override;
  // As TVNCommonRealFilter::DeliverWith.
  template <class TOperation>
  void DeliverWith(TKVPin* Pin, IInterface* Data, TOperation Operation);

 private:
  struct alignas(64) TSpare {  // as TVNCommonRealFilter's
    std::atomic<TVNBlockBuffer*> Slot{nullptr};
  } FSpare;
};

}  // namespace Vantor

#ifndef VN_NO_USING_NAMESPACE
using namespace Vantor;
#endif
