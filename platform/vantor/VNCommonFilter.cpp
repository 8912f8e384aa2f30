#include "vantor/VNCommonFilter.h"

#include <atomic>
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

namespace {

// "TVNGenericReal 'Filter1'" or just the class name for a nameless component.
std::string Describe(const TComponent& C) {
  std::string S = C.ClassName();
  if (!C.Name().empty()) S += " '" + C.Name() + "'";
  return S;
}

[[noreturn]] void WrongKind(const TComponent& C, const char* Expected, TVNDataKind Got) {
  const char* GotName = Got == TVNDataKind::dkReal    ? "real"
                        : Got == TVNDataKind::dkBlock ? "block"
                        : Got == TVNDataKind::dkAudio ? "audio"
                                                      : "unknown";
  throw EVNBufferError(Describe(C) + ": InputPin received a " + GotName + " buffer, expected a " +
                       Expected + " buffer");
}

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

template <class Buffer>
void ReleaseSpare(std::atomic<Buffer*>& Slot) noexcept {
  if (Buffer* P = Slot.exchange(nullptr, std::memory_order_acq_rel)) P->Release();
}

// One delivery at a typed filter's InputPin: checks the buffer's kind, takes
// the spare output buffer, runs FilterOperation (the filter's
// FilterInternalOperation) under InputPin's lock while the filter is enabled,
// and submits the output at OutputPin with no lock held. The handoff scope
// waits, after the input is let go, for buffers handed to other threads.
template <class Buffer, class Intf, class TFilterOperation>
void DeliverTyped(TVNCommonFilter& Filter, TKVPin* Pin, IInterface* Data, TVNDataKind Kind,
                  const char* KindName, std::atomic<Buffer*>& SpareSlot,
                  TFilterOperation FilterOperation) {
  if (Pin != &Filter.InputPin || Data == nullptr) return;
  TVNHandoffScope Scope;
  auto* Received = static_cast<IVNDataBuffer*>(Data);
  if (Received->DataKind() != Kind) WrongKind(Filter, KindName, Received->DataKind());
  TRef<Intf> In(static_cast<Intf*>(Received));
  bool SendOutputData = true;
  {
    TSpareUse<Buffer, Intf> Spare(SpareSlot);
    {
      TKVObject::TScopedLock Hold(Filter.InputPin);
      if (Filter.Enabled())
        FilterOperation(In, Spare.Out, SendOutputData);
      else
        SendOutputData = false;
    }
    if (SendOutputData) Filter.OutputPin.SubmitBuffer(Spare.Out);
  }
  In = nullptr;
  Scope.Wait();
}

}  // namespace

// ---------------------------------------------------------------------------
// TVNCommonFilter

const TMetaClass* TVNCommonFilter::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TVNCommonFilter::Enabled, &TVNCommonFilter::SetEnabled>(
          "Enabled", TypeInfoBoolean(), "SetEnabled"),
      MakeProp<&TVNCommonFilter::Bypass, &TVNCommonFilter::SetBypass>("Bypass", TypeInfoBoolean(),
                                                                      "SetBypass"),
      MakeProp<&TVNCommonFilter::GetInputPin, nullptr>("InputPin", TypeInfoTKVPin()),
      MakeProp<&TVNCommonFilter::GetOutputPin, nullptr>("OutputPin", TypeInfoTVNKVSourcePin()),
  };
  static const TMetaClass Class("TVNCommonFilter", TComponent::StaticClass(), nullptr, Props);
  return &Class;
}

TVNCommonFilter::TVNCommonFilter(TComponent* AOwner)
    : TComponent(AOwner),
      InputPin(this, this, TKVPinKind::pkSink, "InputPin"),
      OutputPin(this, this, "OutputPin"),
      LockObject(&InputPin) {}

TVNCommonFilter::~TVNCommonFilter() {
  // For objects deleted without Free; both calls do nothing the second time.
  InputPin.Close();
  OutputPin.DisconnectAll();
}

void TVNCommonFilter::BeforeDestruction() {
  TComponent::BeforeDestruction();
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
      Stop();
    } else if (OperationAs<TKVVNResumeOperation>(Operation) != nullptr) {
      State.Include(TKVNotifyFlag::nsHandled);
      FDiscontinuity.store(true, std::memory_order_relaxed);
    }
  }
  if (State.Contains(TKVNotifyFlag::nsForward)) OutputPin.Notify(Operation);
}

// ---------------------------------------------------------------------------
// TVNCommonRealFilter

const TMetaClass* TVNCommonRealFilter::StaticClass() noexcept {
  static const TMetaClass Class("TVNCommonRealFilter", TVNCommonFilter::StaticClass(), nullptr);
  return &Class;
}

TVNCommonRealFilter::TVNCommonRealFilter(TComponent* AOwner) : TVNCommonFilter(AOwner) {}

void TVNCommonRealFilter::BeforeDestruction() {
  TVNCommonFilter::BeforeDestruction();
  ReleaseSpare(FSpare);
}

TVNCommonRealFilter::~TVNCommonRealFilter() {
  InputPin.Close();  // no delivery may still use the spare buffer
  ReleaseSpare(FSpare);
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
  DeliverTyped<TVNRealBuffer, IVNRealBuffer>(
      *this, Pin, Data, TVNDataKind::dkReal, "real", FSpare,
      [this](TRef<IVNRealBuffer> In, TRef<IVNRealBuffer>& Out, bool& SendOutputData) {
        FilterInternalOperation(std::move(In), Out, SendOutputData);
      });
}

// ---------------------------------------------------------------------------
// TVNCommonBinaryFilter

const TMetaClass* TVNCommonBinaryFilter::StaticClass() noexcept {
  static const TMetaClass Class("TVNCommonBinaryFilter", TVNCommonFilter::StaticClass(), nullptr);
  return &Class;
}

TVNCommonBinaryFilter::TVNCommonBinaryFilter(TComponent* AOwner) : TVNCommonFilter(AOwner) {}

void TVNCommonBinaryFilter::BeforeDestruction() {
  TVNCommonFilter::BeforeDestruction();
  ReleaseSpare(FSpare);
}

TVNCommonBinaryFilter::~TVNCommonBinaryFilter() {
  InputPin.Close();
  ReleaseSpare(FSpare);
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
  DeliverTyped<TVNBlockBuffer, IVNBlockBuffer>(
      *this, Pin, Data, TVNDataKind::dkBlock, "block", FSpare,
      [this](TRef<IVNBlockBuffer> In, TRef<IVNBlockBuffer>& Out, bool& SendOutputData) {
        FilterInternalOperation(std::move(In), Out, SendOutputData);
      });
}

}  // namespace Vantor
