// The data path of a typed base filter, shared by the signal framework's real
// and block filters and the audio framework's filter: one delivery at
// InputPin, with the reusable output buffer. Framework-internal (namespace
// Detail): component code and applications do not call it.
//
// Lock rules as in doc/design-notes.md: InputPin's lock is held only around
// taking the spare output buffer and the filter's operation, and released
// before the output is submitted; the delivery's TVNHandoffScope waits, after
// the input is let go, for flagged hand-offs made meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <typeinfo>
#include <utility>

#include "kavrin/KVObject.h"
#include "kavrin/KVPin.h"
#include "rtl/Classes.h"
#include "rtl/internal/Prefetch.h"
#include "vantor/VNBufferQueue.h"
#include "vantor/VNBuffers.h"
#include "vantor/VNCommonFilter.h"
#include "vantor/internal/VNFilterGate.h"

namespace Vantor::Detail {

// Raises EVNBufferError naming the component: InputPin received a buffer of
// kind Got where Expected ("a real", "an audio") belongs.
[[noreturn]] PACKAGE void RaiseWrongKind(const TComponent& C, const char* Expected, TVNDataKind Got);

// The mark of a spare slot whose buffer a delivery has taken.
template <class Buffer>
Buffer* SpareTaken() noexcept {
  return reinterpret_cast<Buffer*>(std::uintptr_t{1});
}

// The spare output buffer of a typed filter: taken for one delivery, put back
// after it. The slot holds the spare with one counted reference, null (no
// spare yet: the next delivery makes one), or the taken mark while a delivery
// owns it. Taking happens under InputPin's lock, so only one delivery at a
// time can find the slot free and own it; the owner alone puts a buffer back,
// with a plain store after its output has been sent, so neither step needs a
// locked instruction. A delivery that finds the slot taken (deliveries in
// several threads at once, or one nested in another) works on a buffer of its
// own. A buffer that someone else still holds (a sink kept it, a queue carries
// it) is not reused.
template <class Buffer, class Intf>
class TSpareUse {
 public:
  TSpareUse() noexcept = default;
  // Puts back what Out holds now (the handler may have replaced the buffer)
  // when this delivery owns the slot.
  ~TSpareUse() {
    if (FSlot == nullptr) return;
    Buffer* P = nullptr;
    if (Out) {
      P = Out.Get() == static_cast<Intf*>(FTaken) ? FTaken : dynamic_cast<Buffer*>(Out.Get());
      if (P != nullptr) static_cast<void>(Out.Detach());
    }
    FSlot->store(P, std::memory_order_release);
  }
  TSpareUse(const TSpareUse&) = delete;
  TSpareUse& operator=(const TSpareUse&) = delete;

  // Sets Out. Locks: the caller holds InputPin's lock, which every delivery
  // into the filter takes for this.
  void Take(std::atomic<Buffer*>& Slot) {
    Buffer* P = Slot.load(std::memory_order_acquire);
    if (P != SpareTaken<Buffer>()) {
      Slot.store(SpareTaken<Buffer>(), std::memory_order_relaxed);
      FSlot = &Slot;
      if (P != nullptr) {
        TRef<Intf> Held = TRef<Intf>::Adopt(P);
        if (P->RefCount() == 1) {
          FTaken = P;
          Out = std::move(Held);
          return;
        }
      }
    }
    TRef<Buffer> Fresh = MakeRef<Buffer>();
    FTaken = Fresh.Get();
    Out = std::move(Fresh);
  }

  TRef<Intf> Out;

 private:
  std::atomic<Buffer*>* FSlot = nullptr;  // set when this delivery owns the slot
  Buffer* FTaken = nullptr;
};

// Drops the spare output buffer (destruction, no delivery running). Idempotent.
template <class Buffer>
void ReleaseSpare(std::atomic<Buffer*>& Slot) noexcept {
  Buffer* P = Slot.exchange(nullptr, std::memory_order_acq_rel);
  if (P != nullptr && P != SpareTaken<Buffer>()) P->Release();
}

// One delivery at Filter's InputPin: checks the buffer's kind, takes the spare
// output buffer, runs FilterOperation(In, Out, SendOutputData) (the filter's
// FilterInternalOperation; In may be moved from) under InputPin's lock while
// the filter is enabled, and submits the output at OutputPin with no lock held.
template <class Buffer, class Intf, class TFilter, class TFilterOperation>
void DeliverTyped(TFilter& Filter, TKVPin* Pin, IInterface* Data, TVNDataKind Kind,
                  const char* KindName, std::atomic<Buffer*>& SpareSlot,
                  TFilterOperation FilterOperation) {
  if (Pin != &Filter.InputPin || Data == nullptr) return;
  TVNHandoffScope Scope(Filter.DeliveryGate().get());
  // Source pins deliver the IVNDataBuffer they were given.
  auto* Received = static_cast<IVNDataBuffer*>(Data);
  // Its count is written below: one fetch for writing, not a read and then
  // a write, when another core (a main-thread handler) let go of it last.
  System::Detail::PrefetchForWrite(Received);
  TRef<Intf> In;
  if (&typeid(*Received) == &typeid(Buffer)) [[likely]] {
    // The framework's own class (the usual case): its kind is known, and its
    // count is taken without a virtual call.
    Buffer* Own = static_cast<Buffer*>(Received);
    Own->Buffer::AddRef();
    In = TRef<Intf>::Adopt(Own);
  } else {
    if (Received->DataKind() != Kind) RaiseWrongKind(Filter, KindName, Received->DataKind());
    In = TRef<Intf>(static_cast<Intf*>(Received));
  }
  bool SendOutputData = true;
  {
    TSpareUse<Buffer, Intf> Spare;
    {
      TKVObject::TScopedLock Hold(Filter.InputPin);
      Spare.Take(SpareSlot);
      if (Filter.Enabled())
        FilterOperation(In, Spare.Out, SendOutputData);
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

namespace Vantor {

template <class TOperation>
void TVNCommonRealFilter::DeliverWith(TKVPin* Pin, IInterface* Data, TOperation Operation) {
  Detail::DeliverTyped<TVNRealBuffer, IVNRealBuffer>(*this, Pin, Data, TVNDataKind::dkReal, "a real",
                                                     FSpare.Slot, Operation);
}

template <class TOperation>
void TVNCommonBinaryFilter::DeliverWith(TKVPin* Pin, IInterface* Data, TOperation Operation) {
  Detail::DeliverTyped<TVNBlockBuffer, IVNBlockBuffer>(*this, Pin, Data, TVNDataKind::dkBlock,
                                                       "a block", FSpare.Slot, Operation);
}

}  // namespace Vantor
