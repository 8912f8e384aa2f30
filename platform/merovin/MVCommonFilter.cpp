#include "merovin/MVCommonFilter.h"

#include <string>

#include "vantor/VNBufferQueue.h"
#include "vantor/VNDelivery.h"
#include "vantor/VNOperations.h"

namespace Merovin {

const TMetaClass* TMVCommonFilter::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TMVCommonFilter::Enabled, &TMVCommonFilter::SetEnabled>(
          "Enabled", TypeInfoBoolean(), "SetEnabled")
          .Described("False: buffers stop at the component (operations still pass)"),
      MakeProp<&TMVCommonFilter::Bypass, &TMVCommonFilter::SetBypass>("Bypass", TypeInfoBoolean(),
                                                                      "SetBypass")
          .Described("True: buffers pass on unchanged, unprocessed"),
      MakeProp<&TMVCommonFilter::GetInputPin, nullptr>("InputPin", TypeInfoTKVPin())
          .Described("the pin buffers arrive at; connect it to a source pin"),
      MakeProp<&TMVCommonFilter::GetOutputPin, nullptr>("OutputPin", TypeInfoTVNKVSourcePin())
          .Described("the pin processed buffers leave from"),
  };
  // An abstract base: no factory.
  static const TMetaClass Class("TMVCommonFilter", TComponent::StaticClass(), nullptr, Props);
  return &Class;
}

TMVCommonFilter::TMVCommonFilter(TComponent* AOwner)
    : TComponent(AOwner),
      InputPin(this, this, TKVPinKind::pkSink, "InputPin"),
      OutputPin(this, this, "OutputPin"),
      LockObject(&InputPin),
      FGate(std::make_shared<Vantor::Detail::TVNFilterGate>()) {
  InputPin.SetDataKind(VNDataKindName(TVNDataKind::dkAudio));
  OutputPin.SetDataKind(VNDataKindName(TVNDataKind::dkAudio));
}

TMVCommonFilter::~TMVCommonFilter() {
  // For objects deleted without Free; it does nothing the second time.
  CloseForDestruction();  // no delivery may still use the spare buffer
  Vantor::Detail::ReleaseSpare(FSpare.Slot);
}

void TMVCommonFilter::BeforeDestruction() {
  TComponent::BeforeDestruction();
  CloseForDestruction();
}

void TMVCommonFilter::CloseForDestruction() {
  if (!InputPin.Closed() && InputPin.SourcePin() != nullptr)
    Vantor::Detail::CheckNoLockHeld(*this, "Free", /*Fatal=*/true);
  // Producers first: a delivery waiting for the main thread would keep Close waiting.
  FGate->Close();
  InputPin.Close();
  OutputPin.DisconnectAll();
}

void TMVCommonFilter::SetEnabled(bool Value) { FEnabled.store(Value, std::memory_order_relaxed); }

void TMVCommonFilter::SourceDispatch(TKVPin* /*Sender*/, const TGUID& /*IID*/,
                                     const TRef<IKVNotifyOperation>& Operation,
                                     TKVNotifyState& State) {
  if (!State.Contains(TKVNotifyFlag::nsForward)) return;
  if (auto* Pump = OperationAs<TKVMasterPumpOperation>(Operation)) {
    State.Include(TKVNotifyFlag::nsHandled);
    MasterPump(Pump);
    return;
  }
  if (InputPin.IsConnected()) {
    InputPin.Notify(Operation);
    return;
  }
  // Nothing upstream: this filter heads the chain and answers a start or a
  // stop as its source would, sending it back down.
  if (OperationAs<TKVStartWaveOperation>(Operation) != nullptr ||
      OperationAs<TKVStartSampleRateOperation>(Operation) != nullptr ||
      OperationAs<TKVStopOperation>(Operation) != nullptr) {
    State.Include(TKVNotifyFlag::nsHandled);
    OutputPin.Notify(Operation);
  }
}

void TMVCommonFilter::InternalOperation(TRef<IMVAudioBuffer> InBuffer,
                                        TRef<IMVAudioBuffer>& OutBuffer, bool /*Discontinuity*/,
                                        bool& /*SendOutputData*/) {
  OutBuffer->CopyFrom(InBuffer.Get());
}

void TMVCommonFilter::FilterInternalOperation(TRef<IMVAudioBuffer> InBuffer,
                                              TRef<IMVAudioBuffer>& OutBuffer,
                                              bool& SendOutputData) {
  if (Bypass()) {
    OutBuffer->CopyFrom(InBuffer.Get());
    return;
  }
  InternalOperation(std::move(InBuffer), OutBuffer, TakeDiscontinuity(), SendOutputData);
}

void TMVCommonFilter::Reset(TKVStartWaveOperation* Operation) {
  OutputPin.Notify(TRef<IKVNotifyOperation>(Operation));
}

void TMVCommonFilter::MasterPump(TKVMasterPumpOperation* Operation) {
  if (InputPin.IsConnected()) InputPin.Notify(TRef<IKVNotifyOperation>(Operation));
}

void TMVCommonFilter::Stop() {}

void TMVCommonFilter::PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) {
  TKVNotifyState State;
  if (Pin == &InputPin)
    SinkDispatch(Operation, State);
  else
    SourceDispatch(Pin, IID_IKVNotifyOperation, Operation, State);
}

void TMVCommonFilter::SinkDispatch(const TRef<IKVNotifyOperation>& Operation,
                                   TKVNotifyState& State) {
  if (auto* Start = OperationAs<TKVStartWaveOperation>(Operation)) {
    State.Include(TKVNotifyFlag::nsHandled);
    FDiscontinuity.store(true, std::memory_order_relaxed);
    // Reset passes the start on from inside itself, so it runs without
    // InputPin's lock: a thread never holds two components' locks along a chain.
    Reset(Start);
    return;
  }
  if (OperationAs<TKVStopOperation>(Operation) != nullptr) {
    State.Include(TKVNotifyFlag::nsHandled);
    {
      TKVObject::TScopedLock Lock(InputPin);
      FGate->StopPassing();
      Stop();
    }
    // A main-thread send that began before the stop leaves first.
    FGate->WaitForSends();
    OutputPin.Notify(Operation);
    return;
  }
  if (OperationAs<TKVVNResumeOperation>(Operation) != nullptr)
    FDiscontinuity.store(true, std::memory_order_relaxed);
  OutputPin.Notify(Operation);
}

void TMVCommonFilter::PinData(TKVPin* Pin, IInterface* Data) {
  // The same delivery as the signal framework's typed filters.
  Vantor::Detail::DeliverTyped<TMVAudioBuffer, IMVAudioBuffer>(
      *this, Pin, Data, TVNDataKind::dkAudio, "an audio", FSpare.Slot,
      [this](TRef<IMVAudioBuffer>& In, TRef<IMVAudioBuffer>& Out, bool& SendOutputData) {
        FilterInternalOperation(std::move(In), Out, SendOutputData);
      });
}

}  // namespace Merovin
