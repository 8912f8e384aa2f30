#include "signal/VNGenericFilter.h"

#include "vantor/VNOperations.h"

namespace VNGenericFilter {

static_assert(sizeof(std::atomic<TVNSynchronizeType>) == 1 &&
              std::atomic<TVNSynchronizeType>::is_always_lock_free);

const TTypeInfo& TypeInfoTVNProcessBlockNotify() noexcept {
  static const TParamInfo Params[] = {
      {"Sender", "TObject", TParamFlag::pfValue},
      {"InBuffer", "IVNBlockBuffer", TParamFlag::pfValue},
      {"OutBuffer", "IVNBlockBuffer", TParamFlag::pfVar},
      {"SendOutputData", "Boolean", TParamFlag::pfVar},
  };
  static const TTypeInfo Info{TTypeKind::tkMethod, "TVNProcessBlockNotify", 0, {}, Params};
  return Info;
}

const TMetaClass* TVNGenericFilter::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TVNGenericFilter::OnStart, &TVNGenericFilter::OnStart>("OnStart",
                                                                    TypeInfoTVNStartNotify()),
      MakeProp<&TVNGenericFilter::OnStop, &TVNGenericFilter::OnStop>("OnStop", TypeInfoNotifyEvent()),
      MakeProp<&TVNGenericFilter::FOnProcessData, &TVNGenericFilter::SetOnProcessData>(
          "OnProcessData", TypeInfoTVNProcessBlockNotify(), "SetOnProcessData"),
      [] {
        auto P = MakeProp<&TVNGenericFilter::SynchronizeType, &TVNGenericFilter::SetSynchronizeType>(
            "SynchronizeType", TypeInfoTVNSynchronizeType(), "SetSynchronizeType");
        // The field is atomic, so the property reads it through the accessor;
        // that is still one plain load of the field.
        P.ReadsField = true;
        return P;
      }(),
  };
  static const TMetaClass Class("TVNGenericFilter", TVNCommonBinaryFilter::StaticClass(),
                                &TMetaClass::Factory<TVNGenericFilter>, Props);
  return &Class;
}

TVNGenericFilter::TVNGenericFilter(TComponent* AOwner)
    : TVNCommonBinaryFilter(AOwner),
      FBufferQueue(NewObject<TVNMainThreadBufferQueue>(
          TVNBufferQueueCallback::Bind<&TVNGenericFilter::SyncBuffer>(this))) {}

TVNGenericFilter::~TVNGenericFilter() { FBufferQueue.reset(); }

void TVNGenericFilter::SetSynchronizeType(TVNSynchronizeType Value) {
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

void TVNGenericFilter::SetOnProcessData(TVNProcessBlockNotify Value) {
  const TRef<IKVLockGuard> Guard = LockObject.WriteLock();
  FOnProcessData = Value;
}

void TVNGenericFilter::InternalOperation(TRef<IVNBlockBuffer> InBuffer,
                                       TRef<IVNBlockBuffer>& OutBuffer, bool /*Discontinuity*/,
                                       bool& SendOutputData) {
  OutBuffer->CopyFrom(InBuffer.Get());
  // One load each: a setter in another thread can never make us call a handler
  // we did not see assigned, nor mix two modes in one buffer.
  const TVNProcessBlockNotify Handler = FOnProcessData.Load();
  if (!Handler) return;
  const TVNSynchronizeType Type = FSynchronizeType.load(std::memory_order_acquire);
  if (Type == TVNSynchronizeType::stNone) {
    Handler(this, InBuffer, OutBuffer, SendOutputData);
    return;
  }
  FBufferQueue->AddBuffer(InBuffer, Type == TVNSynchronizeType::stMainThreadFlagged);
  SendOutputData = false;
}

void TVNGenericFilter::SyncBuffer(TObject* /*Sender*/, TRef<IVNDataBuffer> Buffer) {
  // Only block buffers are ever queued here, so the object needs no type test.
  const TRef<IVNBlockBuffer> InBuffer(static_cast<TVNBlockBuffer*>(Buffer->GetInstance()));
  TRef<IVNBlockBuffer> OutBuffer = MakeRef<TVNBlockBuffer>(InBuffer);
  bool SendOutputData = true;
  const TVNProcessBlockNotify Handler = FOnProcessData.Load();
  if (Handler) Handler(this, InBuffer, OutBuffer, SendOutputData);
  if (SendOutputData) SendData(OutBuffer);
}

void TVNGenericFilter::SetSamples(Integer Value) {
  FSamples.store(Value, std::memory_order_release);
  if (const TVNStartNotify Handler = OnStart.Load()) Handler(this, Value);
}

void TVNGenericFilter::Stop() {
  if (const TNotifyEvent Handler = OnStop.Load()) Handler(this);
  FSamples.store(0, std::memory_order_release);
}

void TVNGenericFilter::SendStartCommand(Integer Samples, double SampleRate) {
  const bool Upstream = InputPin.IsConnected();
  const TRef<IKVNotifyOperation> Operation =
      MakeRef<TKVStartSampleRateOperation>(Samples, SampleRate);
  if (Upstream)
    InputPin.Notify(Operation);
  else
    OutputPin.Notify(Operation);
}

void TVNGenericFilter::SendStopCommand() {
  if (InputPin.IsConnected())
    InputPin.Notify(MakeRef<TKVStopOperation>());
  else
    OutputPin.Stop();
}

void TVNGenericFilter::SendData(TRef<IVNBlockBuffer> Buffer) { OutputPin.SubmitBuffer(Buffer); }

void Register() { RegisterComponents("Vantor", {TVNGenericFilter::StaticClass()}); }

}  // namespace VNGenericFilter
