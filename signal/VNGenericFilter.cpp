#include "signal/VNGenericFilter.h"

#include "signal/GenericComponent.h"

#include <typeinfo>

#include "vantor/VNDelivery.h"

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
                                                                       TypeInfoTVNStartNotify())
          .Described("the handler run when a stream starts, before its first buffer"),
      MakeProp<&TVNGenericFilter::OnStop, &TVNGenericFilter::OnStop>("OnStop",
                                                                     TypeInfoNotifyEvent())
          .Described("the handler run when the stream stops, after its last buffer"),
      MakeProp<&TVNGenericFilter::FOnProcessData, static_cast<void (TVNGenericFilter::*)(TVNProcessBlockNotify)>(&TVNGenericFilter::SetOnProcessData)>(
          "OnProcessData", TypeInfoTVNProcessBlockNotify(), "SetOnProcessData")
          .Described("the handler that turns each input buffer into the output buffer (or drops it)"),
      [] {
        auto P =
            MakeProp<&TVNGenericFilter::SynchronizeType, &TVNGenericFilter::SetSynchronizeType>(
                "SynchronizeType", TypeInfoTVNSynchronizeType(), "SetSynchronizeType");
        // The field is atomic, so the property reads it through the accessor;
        // that is still one plain load of the field.
        P.ReadsField = true;
        P.Description = "where OnProcessData runs: the stream's thread, or the main thread (queued or handed off)";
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

TVNGenericFilter::~TVNGenericFilter() {
  // Deliveries use the queue: none may arrive once it is gone (an object
  // deleted without Free skipped BeforeDestruction).
  CloseForDestruction();
  FBufferQueue.reset();
  // Buffers still out (a sink kept one) free themselves when let go.
  FBufferPool.reset();
}

void TVNGenericFilter::SetSynchronizeType(TVNSynchronizeType Value) {
  GenericDetail::SetSynchronizeType(*this, FSynchronizeType, Value);
}

void TVNGenericFilter::SetOnProcessData(TVNProcessBlockNotify Value) {
  GenericDetail::SetOnProcessData(*this, FOnProcessData, FOnProcessDataCallable, Value);
}

void TVNGenericFilter::SetOnProcessData(TEventHandler<TVNProcessBlockNotify> Handler) {
  GenericDetail::SetOnProcessData(*this, FOnProcessData, FOnProcessDataCallable, std::move(Handler));
}

void TVNGenericFilter::InternalOperation(TRef<IVNBlockBuffer> InBuffer,
                                         TRef<IVNBlockBuffer>& OutBuffer, bool /*Discontinuity*/,
                                         bool& SendOutputData) {
  GenericDetail::InternalOperation(*this, FOnProcessData, FSynchronizeType, *FBufferQueue, InBuffer,
                                   OutBuffer, SendOutputData);
}

void TVNGenericFilter::PinData(TKVPin* Pin, IInterface* Data) {
  if (&typeid(*this) != &typeid(TVNGenericFilter)) [[unlikely]] {
    TVNCommonBinaryFilter::PinData(Pin, Data);
    return;
  }
  DeliverWith(Pin, Data, [this](TRef<IVNBlockBuffer>& In, TRef<IVNBlockBuffer>& Out, bool& SendOutputData) {
    // The base's FilterInternalOperation, then this class's InternalOperation
    // (which reads no discontinuity: the flag is only taken).
    if (Bypass()) {
      Out->CopyFrom(In.Get());
      return;
    }
    static_cast<void>(TakeDiscontinuity());
    if (!GenericDetail::ProcessHere<TVNBlockBuffer>(*this, FOnProcessData, FSynchronizeType, *FBufferQueue, In,
                                           Out, SendOutputData))
      GenericDetail::InternalOperation(*this, FOnProcessData, FSynchronizeType, *FBufferQueue, In, Out,
                                       SendOutputData);
  });
}

void TVNGenericFilter::SyncBuffer(TObject* /*Sender*/, TRef<IVNDataBuffer> Buffer) {
  GenericDetail::SyncBuffer<TVNBlockBuffer, IVNBlockBuffer>(*this, FOnProcessData,
                                                            std::move(Buffer), false);
}

void TVNGenericFilter::SetSamples(Integer Value) {
  GenericDetail::SetSamples(*this, FSamples, OnStart, Value);
}

void TVNGenericFilter::DefineProperties(TFiler& Filer) {
  TVNCommonBinaryFilter::DefineProperties(Filer);
  VNDefineQueueBound(Filer, *FBufferQueue);
}

void TVNGenericFilter::Stop() {
  // Producers waiting for room go; what is queued stays.
  FBufferQueue->ReleaseWaiters();
  // The pool keeps what this run needed, no more.
  FBufferPool->Trim();
  if (const TNotifyEvent Handler = OnStop.Load()) Handler(this);
  FSamples.store(0, std::memory_order_release);
}

void TVNGenericFilter::SendStartCommand(Integer Samples, double SampleRate) {
  GenericDetail::SendStartCommand(*this, Samples, SampleRate);
}

void TVNGenericFilter::SendStopCommand() {
  GenericDetail::SendStopCommand(*this);
}

void TVNGenericFilter::SendData(TRef<IVNBlockBuffer> Buffer) {
  GenericDetail::SendData(*this, Buffer);
}

void Register() {
  RegisterComponents("Vantor", {TVNGenericFilter::StaticClass()});
}

}  // namespace VNGenericFilter
