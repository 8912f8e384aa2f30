#include "signal/VNGenericReal.h"

#include "vantor/VNOperations.h"

namespace VNGenericReal {

static_assert(sizeof(std::atomic<TVNSynchronizeType>) == 1 &&
              std::atomic<TVNSynchronizeType>::is_always_lock_free);

const TTypeInfo& TypeInfoTVNProcessRealNotify() noexcept {
  static const TParamInfo Params[] = {
      {"Sender", "TObject", TParamFlag::pfValue},
      {"InBuffer", "IVNRealBuffer", TParamFlag::pfValue},
      {"OutBuffer", "IVNRealBuffer", TParamFlag::pfVar},
      {"SendOutputData", "Boolean", TParamFlag::pfVar},
  };
  static const TTypeInfo Info{TTypeKind::tkMethod, "TVNProcessRealNotify", 0, {}, Params};
  return Info;
}

const TMetaClass* TVNGenericReal::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TVNGenericReal::OnStart, &TVNGenericReal::OnStart>("OnStart",
                                                                    TypeInfoTVNStartNotify()),
      MakeProp<&TVNGenericReal::OnStop, &TVNGenericReal::OnStop>("OnStop", TypeInfoNotifyEvent()),
      MakeProp<&TVNGenericReal::FOnProcessData, &TVNGenericReal::SetOnProcessData>(
          "OnProcessData", TypeInfoTVNProcessRealNotify(), "SetOnProcessData"),
      [] {
        auto P = MakeProp<&TVNGenericReal::SynchronizeType, &TVNGenericReal::SetSynchronizeType>(
            "SynchronizeType", TypeInfoTVNSynchronizeType(), "SetSynchronizeType");
        // The field is atomic, so the property reads it through the accessor;
        // that is still one plain load of the field.
        P.ReadsField = true;
        return P;
      }(),
  };
  static const TMetaClass Class("TVNGenericReal", TVNCommonRealFilter::StaticClass(),
                                &TMetaClass::Factory<TVNGenericReal>, Props);
  return &Class;
}

TVNGenericReal::TVNGenericReal(TComponent* AOwner)
    : TVNCommonRealFilter(AOwner),
      FBufferQueue(NewObject<TVNMainThreadBufferQueue>(
          TVNBufferQueueCallback::Bind<&TVNGenericReal::SyncBuffer>(this))) {}

TVNGenericReal::~TVNGenericReal() { FBufferQueue.reset(); }

void TVNGenericReal::SetSynchronizeType(TVNSynchronizeType Value) {
  const TRef<IKVLockGuard> Guard = LockObject.WriteLock();
  if (Value == FSynchronizeType.load(std::memory_order_relaxed)) return;
  // Stored first: a failing share-lock call below leaves the new mode in place.
  FSynchronizeType.store(Value, std::memory_order_release);
  if (Value != TVNSynchronizeType::stNone) {
    LockObject.AddShareLock(&OutputPin);
    InputPin.AddShareLock(&OutputPin);
  } else {
    LockObject.AddShareLock(&InputPin);
    LockObject.RemoveShareLock(&OutputPin);
    InputPin.RemoveShareLock(&OutputPin);
  }
}

void TVNGenericReal::SetOnProcessData(TVNProcessRealNotify Value) {
  const TRef<IKVLockGuard> Guard = LockObject.WriteLock();
  FOnProcessData = Value;
}

void TVNGenericReal::InternalOperation(TRef<IVNRealBuffer> InBuffer,
                                       TRef<IVNRealBuffer>& OutBuffer, bool /*Discontinuity*/,
                                       bool& SendOutputData) {
  OutBuffer->CopyFrom(InBuffer.Get());
  // One load each: a setter in another thread can never make us call a handler
  // we did not see assigned, nor mix two modes in one buffer.
  const TVNProcessRealNotify Handler = FOnProcessData.Load();
  if (!Handler) return;
  const TVNSynchronizeType Type = FSynchronizeType.load(std::memory_order_acquire);
  if (Type == TVNSynchronizeType::stNone) {
    Handler(this, InBuffer, OutBuffer, SendOutputData);
    return;
  }
  FBufferQueue->AddBuffer(InBuffer, Type == TVNSynchronizeType::stMainThreadFlagged);
  SendOutputData = false;
}

void TVNGenericReal::SyncBuffer(TObject* /*Sender*/, TRef<IVNDataBuffer> Buffer) {
  // Only real buffers are ever queued here, so the object needs no type test.
  const TRef<IVNRealBuffer> InBuffer(static_cast<TVNRealBuffer*>(Buffer->GetInstance()));
  TRef<IVNRealBuffer> OutBuffer = MakeRef<TVNRealBuffer>(InBuffer);
  bool SendOutputData = true;
  const TVNProcessRealNotify Handler = FOnProcessData.Load();
  if (Handler) Handler(this, InBuffer, OutBuffer, SendOutputData);
  if (SendOutputData) SendData(OutBuffer);
}

void TVNGenericReal::SetSamples(Integer Value) {
  FSamples.store(Value, std::memory_order_release);
  if (const TVNStartNotify Handler = OnStart.Load()) Handler(this, Value);
}

void TVNGenericReal::Stop() {
  FBufferQueue->Clear();
  if (const TNotifyEvent Handler = OnStop.Load()) Handler(this);
  FSamples.store(0, std::memory_order_release);
}

void TVNGenericReal::SendStartCommand(Integer Samples, double SampleRate) {
  const bool Upstream = InputPin.IsConnected();
  const TRef<IKVNotifyOperation> Operation =
      MakeRef<TKVStartSampleRateOperation>(Samples, SampleRate);
  if (Upstream)
    InputPin.Notify(Operation);
  else
    OutputPin.Notify(Operation);
}

void TVNGenericReal::SendStopCommand() {
  if (InputPin.IsConnected())
    InputPin.Notify(MakeRef<TKVStopOperation>());
  else
    OutputPin.Stop();
}

void TVNGenericReal::SendData(TRef<IVNRealBuffer> Buffer) { OutputPin.SubmitBuffer(Buffer); }

void Register() { RegisterComponents("Vantor", {TVNGenericReal::StaticClass()}); }

}  // namespace VNGenericReal
