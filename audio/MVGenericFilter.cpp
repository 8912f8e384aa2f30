#include "audio/MVGenericFilter.h"

#include <cmath>
#include <cstring>

#include "kavrin/KVOperations.h"
#include "vantor/VNOperations.h"
#include "vantor/VNQueuedProcessing.h"

namespace MVGenericFilter {

const TTypeInfo& TypeInfoTMVFormatEvent() noexcept {
  static const TParamInfo Params[] = {{"Sender", "TObject", TParamFlag::pfValue},
                                      {"WaveFormat", "PWaveFormatEx", TParamFlag::pfValue}};
  static const TTypeInfo Info{TTypeKind::tkMethod, "TMVFormatEvent", 0, {}, Params};
  return Info;
}

const TTypeInfo& TypeInfoTMVProcessAudioNotify() noexcept {
  static const TParamInfo Params[] = {{"Sender", "TObject", TParamFlag::pfValue},
                                      {"InBuffer", "IMVAudioBuffer", TParamFlag::pfValue},
                                      {"OutBuffer", "IMVAudioBuffer", TParamFlag::pfVar},
                                      {"SendOutputData", "Boolean", TParamFlag::pfVar}};
  static const TTypeInfo Info{TTypeKind::tkMethod, "TMVProcessAudioNotify", 0, {}, Params};
  return Info;
}

namespace {

// The getter reads the field itself (one atomic load), so the property
// counts as read from the field.
TPropInfo SynchronizeTypeProp() {
  TPropInfo P = MakeProp<&TMVGenericFilter::SynchronizeType, &TMVGenericFilter::SetSynchronizeType>(
      "SynchronizeType", TypeInfoTVNSynchronizeType(), "SetSynchronizeType");
  P.ReadsField = true;
  P.Description =
      "where OnProcessData runs: the stream's thread, or the main thread (queued or handed off)";
  return P;
}

// Rounds half to even whatever rounding mode the calling thread has set, and
// keeps the low 32 bits. Rates that are not finite or whose rounded value
// does not fit 64 bits give 0.
Cardinal RoundedRate(double Rate) noexcept {
  double R = std::round(Rate);  // halves away from zero
  if (std::fabs(Rate - std::trunc(Rate)) == 0.5) R = 2.0 * std::round(Rate / 2.0);
  if (!(R >= -9223372036854775808.0 && R < 9223372036854775808.0)) return 0;
  return static_cast<Cardinal>(static_cast<std::uint64_t>(static_cast<Int64>(R)));
}

}  // namespace

const TMetaClass* TMVGenericFilter::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TMVGenericFilter::OnStart, &TMVGenericFilter::OnStart>("OnStart",
                                                                       TypeInfoTMVFormatEvent())
          .Described("the handler run when a stream starts, with its wave format, before its first "
                     "buffer"),
      MakeProp<&TMVGenericFilter::OnStop, &TMVGenericFilter::OnStop>("OnStop",
                                                                     TypeInfoNotifyEvent())
          .Described("the handler run when the stream stops, after its last buffer"),
      MakeProp<&TMVGenericFilter::FOnProcessData,
               static_cast<void (TMVGenericFilter::*)(TMVProcessAudioNotify)>(
                   &TMVGenericFilter::SetOnProcessData)>(
          "OnProcessData", TypeInfoTMVProcessAudioNotify(), "SetOnProcessData")
          .Described(
              "the handler that turns each input buffer into the output buffer (or drops it)"),
      SynchronizeTypeProp(),
  };
  static const TMetaClass Class("TMVGenericFilter", TMVCommonFilter::StaticClass(),
                                &TMetaClass::Factory<TMVGenericFilter>, Props);
  return &Class;
}

TMVGenericFilter::TMVGenericFilter(TComponent* AOwner)
    : TMVCommonFilter(AOwner),
      FBufferQueue(new TVNMainThreadBufferQueue(
          TVNBufferQueueCallback::Bind<&TMVGenericFilter::SyncBuffer>(this))) {}

TMVGenericFilter::~TMVGenericFilter() {
  // Deliveries use the queue: none may arrive once it is gone (an object
  // deleted without Free skipped BeforeDestruction).
  CloseForDestruction();
  FBufferQueue.reset();
  // Buffers still out (a sink kept one) free themselves when let go.
  FBufferPool.reset();
}

void TMVGenericFilter::SetSynchronizeType(TVNSynchronizeType Value) {
  const TKVObject::TWriteLock Guard(LockObject);
  // LockObject shares InputPin's lock in every mode: deliveries are kept out.
  InputPin.AssertHeldThrough(LockObject);
  if (Value == FSynchronizeType.load(std::memory_order_relaxed)) return;
  FSynchronizeType.store(Value, std::memory_order_relaxed);
  Vantor::Detail::ShareForModeLocked(*this, Value);
}

void TMVGenericFilter::SetOnProcessData(TMVProcessAudioNotify Value) {
  TRetiredCallables<TMVProcessAudioNotify> Done;  // destroyed after the guard, outside the lock
  const TKVObject::TWriteLock Guard(LockObject);
  Done = FOnProcessDataCallable.Store(FOnProcessData, Value);
}

void TMVGenericFilter::SetOnProcessData(TEventHandler<TMVProcessAudioNotify> Handler) {
  TRetiredCallables<TMVProcessAudioNotify> Done;  // destroyed after the guard, outside the lock
  const TKVObject::TWriteLock Guard(LockObject);
  Done = FOnProcessDataCallable.Assign(FOnProcessData, std::move(Handler));
}

void TMVGenericFilter::InternalOperation(TRef<IMVAudioBuffer> InBuffer,
                                         TRef<IMVAudioBuffer>& OutBuffer, bool /*Discontinuity*/,
                                         bool& SendOutputData) {
  Vantor::Detail::ProcessOrQueue(*this, FOnProcessData, FSynchronizeType, *FBufferQueue, InBuffer,
                                 OutBuffer, SendOutputData);
}

void TMVGenericFilter::SyncBuffer(TObject* /*Sender*/, TRef<IVNDataBuffer> Buffer) {
  // Stop drops what waits, so a stop passing during the handler ends its output too.
  Vantor::Detail::SyncQueuedBuffer<TMVAudioBuffer, IMVAudioBuffer>(*this, FOnProcessData,
                                                                   std::move(Buffer),
                                                                   /*StopEndsOutput=*/true);
}

void TMVGenericFilter::Reset(TKVStartWaveOperation* Operation) {
  std::memcpy(&FWaveFormat, Operation->WaveFormat(), sizeof(TWaveFormatEx));
  if (const TMVFormatEvent Handler = OnStart.Load()) Handler(this, Operation->WaveFormat());
  OutputPin.Notify(TRef<IKVNotifyOperation>(Operation));
}

void TMVGenericFilter::DefineProperties(TFiler& Filer) {
  TMVCommonFilter::DefineProperties(Filer);
  VNDefineQueueBound(Filer, *FBufferQueue);
}

void TMVGenericFilter::Stop() {
  FBufferQueue->Clear();
  // The pool keeps what this run needed, no more.
  FBufferPool->Trim();
  if (const TNotifyEvent Handler = OnStop.Load()) Handler(this);
}

void TMVGenericFilter::SendStartCommand(Integer BitsPerSample, Integer Channels, Integer Samples,
                                        double SampleRate) {
  FWaveFormat.wFormatTag = WAVE_FORMAT_PCM;
  FWaveFormat.nChannels = static_cast<Word>(Channels);
  FWaveFormat.wBitsPerSample = static_cast<Word>(BitsPerSample);
  // Division first, then the product in 16 bits: 12 bits per sample give 1 byte.
  FWaveFormat.nBlockAlign =
      static_cast<Word>((FWaveFormat.wBitsPerSample / 8) * FWaveFormat.nChannels);
  FWaveFormat.nSamplesPerSec = RoundedRate(SampleRate);
  FWaveFormat.nAvgBytesPerSec =
      static_cast<Cardinal>(FWaveFormat.nBlockAlign) * FWaveFormat.nSamplesPerSec;
  FWaveFormat.cbSize = 0;

  const bool Upstream = InputPin.IsConnected();
  TKVPin& Pin = Upstream ? static_cast<TKVPin&>(InputPin) : static_cast<TKVPin&>(OutputPin);
  Pin.Notify(MakeRef<TKVStartWaveOperation>(Samples, static_cast<float>(SampleRate), &FWaveFormat));
}

void TMVGenericFilter::SendStopCommand() {
  if (InputPin.IsConnected())
    InputPin.Notify(MakeRef<TKVStopOperation>());
  else
    OutputPin.Stop();
}

void TMVGenericFilter::SendResumeCommand() { OutputPin.Notify(MakeRef<TKVVNResumeOperation>()); }

void TMVGenericFilter::SendData(TRef<IMVAudioBuffer> Buffer) { OutputPin.SubmitBuffer(Buffer); }

void Register() { RegisterComponents("Merovin", {TMVGenericFilter::StaticClass()}); }

}  // namespace MVGenericFilter
