#include "vantor/VNCommonFilter.h"

#include "vantor/VNDelivery.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace Vantor {

const TTypeInfo& TypeInfoTVNSynchronizeType() noexcept {
  static const char* const Names[] = {"stNone", "stMainThread", "stMainThreadFlagged"};
  static const TTypeInfo Info{TTypeKind::tkEnumeration, "TVNSynchronizeType", 1, Names};
  return Info;
}

const TTypeInfo& TypeInfoTVNStartNotify() noexcept {
  static const TParamInfo Params[] = {{"Sender", "TObject", TParamFlag::pfValue},
                                      {"Samples", "Integer", TParamFlag::pfValue}};
  static const TTypeInfo Info{TTypeKind::tkMethod, "TVNStartNotify", 0, {}, Params};
  return Info;
}

const TTypeInfo& TypeInfoTKVPin() noexcept {
  static const TTypeInfo Info{TTypeKind::tkClass, "TKVPin", 0, {}, {}, &TKVPin::StaticClass};
  return Info;
}

const TTypeInfo& TypeInfoTVNKVSourcePin() noexcept {
  static const TTypeInfo Info{TTypeKind::tkClass, "TVNKVSourcePin", 0, {}, {},
                              &TVNKVSourcePin::StaticClass};
  return Info;
}

namespace Detail {

void RaiseWrongKind(const TComponent& C, const char* Expected, TVNDataKind Got) {
  std::string Who = C.ClassName();
  if (!C.Name().empty()) Who += " '" + C.Name() + "'";
  const char* GotName = Got == TVNDataKind::dkReal    ? "real"
                        : Got == TVNDataKind::dkBlock ? "block"
                        : Got == TVNDataKind::dkAudio ? "audio"
                                                      : "unknown";
  throw EVNBufferError(Who + ": InputPin received a " + GotName + " buffer, expected " + Expected +
                       " buffer");
}

void CheckNoLockHeld(const TComponent& Who, const char* What, bool Fatal) {
  if (!TKVObject::ThreadHoldsAnyLock()) return;
  std::string Name = Who.ClassName();
  if (!Who.Name().empty()) Name += " '" + Who.Name() + "'";
  const std::string Message =
      Name + "." + What +
      ": called while this thread holds a component's lock (a LockObject.WriteLock guard, or "
      "inside a delivery); the stream thread or the deliveries it would wait for may need that "
      "lock. Release the lock first.";
  if (!Fatal) throw EInvalidOperation(Message);
  std::fprintf(stderr, "%s\n", Message.c_str());
  std::abort();
}

}  // namespace Detail

// ---------------------------------------------------------------------------
// TVNCommonFilter

const TMetaClass* TVNCommonFilter::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TVNCommonFilter::Enabled, &TVNCommonFilter::SetEnabled>(
          "Enabled", TypeInfoBoolean(), "SetEnabled")
          .Described("False: buffers stop at the component (operations still pass)"),
      MakeProp<&TVNCommonFilter::Bypass, &TVNCommonFilter::SetBypass>("Bypass", TypeInfoBoolean(),
                                                                      "SetBypass")
          .Described("True: buffers pass on unchanged, unprocessed"),
      MakeProp<&TVNCommonFilter::GetInputPin, nullptr>("InputPin", TypeInfoTKVPin())
          .Described("the pin buffers arrive at; connect it to a source pin"),
      MakeProp<&TVNCommonFilter::GetOutputPin, nullptr>("OutputPin", TypeInfoTVNKVSourcePin())
          .Described("the pin processed buffers leave from"),
  };
  static const TMetaClass Class("TVNCommonFilter", TComponent::StaticClass(), nullptr, Props);
  return &Class;
}

TVNCommonFilter::TVNCommonFilter(TComponent* AOwner)
    : TComponent(AOwner),
      InputPin(this, this, TKVPinKind::pkSink, "InputPin"),
      OutputPin(this, this, "OutputPin"),
      LockObject(&InputPin),
      FGate(std::make_shared<Detail::TVNFilterGate>()) {}

TVNCommonFilter::~TVNCommonFilter() {
  // For objects deleted without Free; it does nothing the second time.
  CloseForDestruction();
}

void TVNCommonFilter::BeforeDestruction() {
  TComponent::BeforeDestruction();
  CloseForDestruction();
}

void TVNCommonFilter::CloseForDestruction() {
  if (!InputPin.Closed() && InputPin.SourcePin() != nullptr)
    Detail::CheckNoLockHeld(*this, "Free", /*Fatal=*/true);
  // Producers first: a delivery waiting for the main thread would keep Close waiting.
  FGate->Close();
  InputPin.Close();
  OutputPin.DisconnectAll();
}

void TVNCommonFilter::Stop() {}
void TVNCommonFilter::Reset() {}
void TVNCommonFilter::SetSamples(Integer) {}
void TVNCommonFilter::SetSampleRate(double) {}
void TVNCommonFilter::SetEnabled(bool Value) { FEnabled.store(Value, std::memory_order_relaxed); }

void TVNCommonFilter::PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) {
  TKVNotifyState State;
  if (Pin == &InputPin)
    SinkDispatch(Pin, Operation, State);
  else if (Pin == &OutputPin)
    SourceDispatch(Pin, Operation, State);
}

void TVNCommonFilter::SourceDispatch(TKVPin*, const TRef<IKVNotifyOperation>& Operation,
                                     TKVNotifyState& State) {
  if (!State.Contains(TKVNotifyFlag::nsForward)) return;
  if (InputPin.IsConnected()) {
    InputPin.Notify(Operation);
    return;
  }
  // Nothing upstream: this filter heads the chain and answers as its source.
  if (OperationAs<TKVStartSampleRateOperation>(Operation) != nullptr ||
      OperationAs<TKVStopOperation>(Operation) != nullptr) {
    State.Include(TKVNotifyFlag::nsHandled);
    OutputPin.Notify(Operation);
  }
}

void TVNCommonFilter::SinkDispatch(TKVPin*, const TRef<IKVNotifyOperation>& Operation,
                                   TKVNotifyState& State) {
  bool Stopping = false;
  {
    TKVObject::TScopedLock Hold(InputPin);
    if (auto* Start = OperationAs<TKVStartSampleRateOperation>(Operation)) {
      State.Include(TKVNotifyFlag::nsHandled);
      Reset();
      SetSampleRate(Start->SampleRate());
      SetSamples(Start->Samples());
      FDiscontinuity.store(true, std::memory_order_relaxed);
    } else if (OperationAs<TKVStopOperation>(Operation) != nullptr) {
      State.Include(TKVNotifyFlag::nsHandled);
      Stopping = true;
      FGate->StopPassing();
      Stop();
    } else if (OperationAs<TKVVNResumeOperation>(Operation) != nullptr) {
      State.Include(TKVNotifyFlag::nsHandled);
      FDiscontinuity.store(true, std::memory_order_relaxed);
    }
  }
  // A main-thread send that began before the stop leaves first.
  if (Stopping) FGate->WaitForSends();
  if (State.Contains(TKVNotifyFlag::nsForward)) OutputPin.Notify(Operation);
}

// ---------------------------------------------------------------------------
// TVNCommonRealFilter

const TMetaClass* TVNCommonRealFilter::StaticClass() noexcept {
  static const TMetaClass Class("TVNCommonRealFilter", TVNCommonFilter::StaticClass(), nullptr);
  return &Class;
}

TVNCommonRealFilter::TVNCommonRealFilter(TComponent* AOwner) : TVNCommonFilter(AOwner) {
  InputPin.SetDataKind(VNDataKindName(TVNDataKind::dkReal));
  OutputPin.SetDataKind(VNDataKindName(TVNDataKind::dkReal));
}

void TVNCommonRealFilter::BeforeDestruction() {
  TVNCommonFilter::BeforeDestruction();
  Detail::ReleaseSpare(FSpare.Slot);
}

TVNCommonRealFilter::~TVNCommonRealFilter() {
  CloseForDestruction();  // no delivery may still use the spare buffer
  Detail::ReleaseSpare(FSpare.Slot);
}

void TVNCommonRealFilter::SourceDispatch(TKVPin* Sender, const TRef<IKVNotifyOperation>& Operation,
                                         TKVNotifyState& State) {
  TVNCommonFilter::SourceDispatch(Sender, Operation, State);
}

void TVNCommonRealFilter::SinkDispatch(TKVPin* Sender, const TRef<IKVNotifyOperation>& Operation,
                                       TKVNotifyState& State) {
  TVNCommonFilter::SinkDispatch(Sender, Operation, State);
}

double TVNCommonRealFilter::InternalFloatOperation(double Sample) { return Sample; }

void TVNCommonRealFilter::InternalOperation(TRef<IVNRealBuffer> InBuffer,
                                            TRef<IVNRealBuffer>& OutBuffer, bool,
                                            bool& SendOutputData) {
  const std::size_t N = InBuffer->Size();
  OutBuffer->SetSize(N);
  const double* Src = InBuffer->Data();
  double* Dst = OutBuffer->Data();
  for (std::size_t I = 0; I < N; ++I) Dst[I] = InternalFloatOperation(Src[I]);
  (void)SendOutputData;
}

void TVNCommonRealFilter::FilterInternalOperation(TRef<IVNRealBuffer> InBuffer,
                                                  TRef<IVNRealBuffer>& OutBuffer,
                                                  bool& SendOutputData) {
  if (Bypass())
    OutBuffer->CopyFrom(InBuffer.Get());
  else
    InternalOperation(std::move(InBuffer), OutBuffer, TakeDiscontinuity(), SendOutputData);
}

void TVNCommonRealFilter::PinData(TKVPin* Pin, IInterface* Data) {
  DeliverWith(Pin, Data, [this](TRef<IVNRealBuffer>& In, TRef<IVNRealBuffer>& Out, bool& SendOutputData) {
    FilterInternalOperation(std::move(In), Out, SendOutputData);
  });
}

// ---------------------------------------------------------------------------
// TVNCommonBinaryFilter

const TMetaClass* TVNCommonBinaryFilter::StaticClass() noexcept {
  static const TMetaClass Class("TVNCommonBinaryFilter", TVNCommonFilter::StaticClass(), nullptr);
  return &Class;
}

TVNCommonBinaryFilter::TVNCommonBinaryFilter(TComponent* AOwner) : TVNCommonFilter(AOwner) {
  InputPin.SetDataKind(VNDataKindName(TVNDataKind::dkBlock));
  OutputPin.SetDataKind(VNDataKindName(TVNDataKind::dkBlock));
}

void TVNCommonBinaryFilter::BeforeDestruction() {
  TVNCommonFilter::BeforeDestruction();
  Detail::ReleaseSpare(FSpare.Slot);
}

TVNCommonBinaryFilter::~TVNCommonBinaryFilter() {
  CloseForDestruction();
  Detail::ReleaseSpare(FSpare.Slot);
}

void TVNCommonBinaryFilter::SourceDispatch(TKVPin* Sender,
                                           const TRef<IKVNotifyOperation>& Operation,
                                           TKVNotifyState& State) {
  TVNCommonFilter::SourceDispatch(Sender, Operation, State);
}

void TVNCommonBinaryFilter::SinkDispatch(TKVPin* Sender, const TRef<IKVNotifyOperation>& Operation,
                                         TKVNotifyState& State) {
  TVNCommonFilter::SinkDispatch(Sender, Operation, State);
}

void TVNCommonBinaryFilter::InternalOperation(TRef<IVNBlockBuffer> InBuffer,
                                              TRef<IVNBlockBuffer>& OutBuffer, bool, bool&) {
  OutBuffer->CopyFrom(InBuffer.Get());
}

void TVNCommonBinaryFilter::FilterInternalOperation(TRef<IVNBlockBuffer> InBuffer,
                                                    TRef<IVNBlockBuffer>& OutBuffer,
                                                    bool& SendOutputData) {
  if (Bypass())
    OutBuffer->CopyFrom(InBuffer.Get());
  else
    InternalOperation(std::move(InBuffer), OutBuffer, TakeDiscontinuity(), SendOutputData);
}

void TVNCommonBinaryFilter::PinData(TKVPin* Pin, IInterface* Data) {
  DeliverWith(Pin, Data, [this](TRef<IVNBlockBuffer>& In, TRef<IVNBlockBuffer>& Out, bool& SendOutputData) {
    FilterInternalOperation(std::move(In), Out, SendOutputData);
  });
}

}  // namespace Vantor
