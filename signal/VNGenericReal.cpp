#include "signal/VNGenericReal.h"

#include "signal/GenericComponent.h"

#include <typeinfo>

#include "vantor/VNDelivery.h"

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
                                                                   TypeInfoTVNStartNotify())
          .Described("the handler run when a stream starts, before its first buffer"),
      MakeProp<&TVNGenericReal::OnStop, &TVNGenericReal::OnStop>("OnStop", TypeInfoNotifyEvent())
          .Described("the handler run when the stream stops, after its last buffer"),
      MakeProp<&TVNGenericReal::FOnProcessData, static_cast<void (TVNGenericReal::*)(TVNProcessRealNotify)>(&TVNGenericReal::SetOnProcessData)>(
          "OnProcessData", TypeInfoTVNProcessRealNotify(), "SetOnProcessData")
          .Described("the handler that turns each input buffer into the output buffer (or drops it)"),
      [] {
        auto P = MakeProp<&TVNGenericReal::SynchronizeType, &TVNGenericReal::SetSynchronizeType>(
            "SynchronizeType", TypeInfoTVNSynchronizeType(), "SetSynchronizeType");
        // The field is atomic, so the property reads it through the accessor;
        // that is still one plain load of the field.
        P.ReadsField = true;
        P.Description = "where OnProcessData runs: the stream's thread, or the main thread (queued or handed off)";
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

TVNGenericReal::~TVNGenericReal() {
  // Deliveries use the queue: none may arrive once it is gone (an object
  // deleted without Free skipped BeforeDestruction).
  CloseForDestruction();
  FBufferQueue.reset();
  // Buffers still out (a sink kept one) free themselves when let go.
  FBufferPool.reset();
}

void TVNGenericReal::SetSynchronizeType(TVNSynchronizeType Value) {
  GenericDetail::SetSynchronizeType(*this, FSynchronizeType, Value);
}

void TVNGenericReal::SetOnProcessData(TVNProcessRealNotify Value) {
  GenericDetail::SetOnProcessData(*this, FOnProcessData, FOnProcessDataCallable, Value);
}

void TVNGenericReal::SetOnProcessData(TEventHandler<TVNProcessRealNotify> Handler) {
  GenericDetail::SetOnProcessData(*this, FOnProcessData, FOnProcessDataCallable, std::move(Handler));
}

void TVNGenericReal::InternalOperation(TRef<IVNRealBuffer> InBuffer, TRef<IVNRealBuffer>& OutBuffer,
                                       bool /*Discontinuity*/, bool& SendOutputData) {
  GenericDetail::InternalOperation(*this, FOnProcessData, FSynchronizeType, *FBufferQueue, InBuffer,
                                   OutBuffer, SendOutputData);
}

void TVNGenericReal::PinData(TKVPin* Pin, IInterface* Data) {
  if (&typeid(*this) != &typeid(TVNGenericReal)) [[unlikely]] {
    TVNCommonRealFilter::PinData(Pin, Data);
    return;
  }
  DeliverWith(Pin, Data, [this](TRef<IVNRealBuffer>& In, TRef<IVNRealBuffer>& Out, bool& SendOutputData) {
    // The base's FilterInternalOperation, then this class's InternalOperation
    // (which reads no discontinuity: the flag is only taken).
    if (Bypass()) {
      Out->CopyFrom(In.Get());
      return;
    }
    static_cast<void>(TakeDiscontinuity());
    if (!GenericDetail::ProcessHere<TVNRealBuffer>(*this, FOnProcessData, FSynchronizeType, *FBufferQueue, In,
                                           Out, SendOutputData))
      GenericDetail::InternalOperation(*this, FOnProcessData, FSynchronizeType, *FBufferQueue, In, Out,
                                       SendOutputData);
  });
}

void TVNGenericReal::SyncBuffer(TObject* /*Sender*/, TRef<IVNDataBuffer> Buffer) {
  GenericDetail::SyncBuffer<TVNRealBuffer, IVNRealBuffer>(*this, FOnProcessData, std::move(Buffer),
                                                          true);
}

void TVNGenericReal::SetSamples(Integer Value) {
  GenericDetail::SetSamples(*this, FSamples, OnStart, Value);
}

void TVNGenericReal::DefineProperties(TFiler& Filer) {
  TVNCommonRealFilter::DefineProperties(Filer);
  VNDefineQueueBound(Filer, *FBufferQueue);
}

void TVNGenericReal::Stop() {
  FBufferQueue->Clear();
  // The pool keeps what this run needed, no more.
  FBufferPool->Trim();
  if (const TNotifyEvent Handler = OnStop.Load()) Handler(this);
  FSamples.store(0, std::memory_order_release);
}

void TVNGenericReal::SendStartCommand(Integer Samples, double SampleRate) {
  GenericDetail::SendStartCommand(*this, Samples, SampleRate);
}

void TVNGenericReal::SendStopCommand() {
  GenericDetail::SendStopCommand(*this);
}

void TVNGenericReal::SendData(TRef<IVNRealBuffer> Buffer) {
  GenericDetail::SendData(*this, Buffer);
}

void Register() {
  RegisterComponents("Vantor", {TVNGenericReal::StaticClass()});
}

}  // namespace VNGenericReal
