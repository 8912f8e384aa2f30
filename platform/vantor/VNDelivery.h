// The data path of a typed base filter, shared by the signal framework's real
// and block filters and the audio framework's filter: one delivery at
// InputPin, with the reusable output buffer. Framework-internal (namespace
// Detail): component code and applications do not call it.
//
// Lock rules as in doc/design-notes.md: InputPin's lock is held only around
// the filter's operation and released before the output is submitted; the
// delivery's TVNHandoffScope waits, after the input is let go, for flagged
// hand-offs made meanwhile.
#pragma once

#include <atomic>
#include <utility>

#include "kavrin/KVObject.h"
#include "kavrin/KVPin.h"
#include "rtl/Classes.h"
#include "vantor/VNBufferQueue.h"
#include "vantor/VNBuffers.h"

namespace Vantor::Detail {

// Raises EVNBufferError naming the component: InputPin received a buffer of
// kind Got where Expected ("a real", "an audio") belongs.
[[noreturn]] PACKAGE void RaiseWrongKind(const TComponent& C, const char* Expected, TVNDataKind Got);

// The spare output buffer of a typed filter: taken for one delivery, put back
// after it. The slot holds one counted reference; a buffer that someone else
// still holds (a sink kept it, a queue carries it) is not reused.
template <class Buffer, class Intf>
class TSpareUse {
 public:
  explicit TSpareUse(std::atomic<Buffer*>& Slot) : FSlot(Slot) {
    if (Buffer* P = Slot.exchange(nullptr, std::memory_order_acq_rel)) {
      TRef<Intf> Held = TRef<Intf>::Adopt(P);
      if (P->RefCount() == 1) {
        FTaken = P;
        Out = std::move(Held);
        return;
      }
    }
    TRef<Buffer> Fresh = MakeRef<Buffer>();
    FTaken = Fresh.Get();
    Out = std::move(Fresh);
  }
  // Puts back what Out holds now (the handler may have replaced the buffer)
  // when the slot is still empty.
  ~TSpareUse() {
    if (!Out) return;
    Buffer* P = Out.Get() == static_cast<Intf*>(FTaken) ? FTaken : dynamic_cast<Buffer*>(Out.Get());
    if (P == nullptr) return;
    Buffer* Expected = nullptr;
    if (FSlot.compare_exchange_strong(Expected, P, std::memory_order_acq_rel)) {
      [[maybe_unused]] Intf* Detached = Out.Detach();
    }
  }
  TSpareUse(const TSpareUse&) = delete;
  TSpareUse& operator=(const TSpareUse&) = delete;

  TRef<Intf> Out;

 private:
  std::atomic<Buffer*>& FSlot;
  Buffer* FTaken = nullptr;
};

// Drops the spare output buffer (destruction). Idempotent.
template <class Buffer>
void ReleaseSpare(std::atomic<Buffer*>& Slot) noexcept {
  if (Buffer* P = Slot.exchange(nullptr, std::memory_order_acq_rel)) P->Release();
}

// One delivery at Filter's InputPin: checks the buffer's kind, takes the spare
// output buffer, runs FilterOperation (the filter's FilterInternalOperation)
// under InputPin's lock while the filter is enabled, and submits the output at
// OutputPin with no lock held.
template <class Buffer, class Intf, class TFilter, class TFilterOperation>
void DeliverTyped(TFilter& Filter, TKVPin* Pin, IInterface* Data, TVNDataKind Kind,
                  const char* KindName, std::atomic<Buffer*>& SpareSlot,
                  TFilterOperation FilterOperation) {
  if (Pin != &Filter.InputPin || Data == nullptr) return;
  TVNHandoffScope Scope(Filter.DeliveryGate().get());
  // Source pins deliver the IVNDataBuffer they were given.
  auto* Received = static_cast<IVNDataBuffer*>(Data);
  if (Received->DataKind() != Kind) RaiseWrongKind(Filter, KindName, Received->DataKind());
  TRef<Intf> In(static_cast<Intf*>(Received));
  bool SendOutputData = true;
  {
    TSpareUse<Buffer, Intf> Spare(SpareSlot);
    {
      TKVObject::TScopedLock Hold(Filter.InputPin);
      if (Filter.Enabled())
        FilterOperation(std::move(In), Spare.Out, SendOutputData);
      else
        SendOutputData = false;
    }
    // Spare keeps the output alive for the call.
    if (SendOutputData) Filter.OutputPin.SubmitHeld(Spare.Out.Get());
  }
  In = nullptr;
  Scope.Wait();
}

}  // namespace Vantor::Detail
