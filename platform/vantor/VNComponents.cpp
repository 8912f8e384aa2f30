#include "vantor/VNComponents.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <numbers>
#include <typeinfo>

#include "vantor/VNBufferQueue.h"
#include "vantor/internal/VNFilterGate.h"
#include "vcl/Forms.h"

namespace Vantor {

namespace {

std::string Describe(const TComponent& C, const char* Property) {
  std::string S = C.ClassName();
  if (!C.Name().empty()) S += " '" + C.Name() + "'";
  return S + "." + Property;
}

// Gives Buffer the size a property asks for, reusing it once the chain has
// let go of it (a sink that keeps it gets it for good); an allocation that
// fails names the component and the property.
template <class B>
void SizeBuffer(TRef<B>& Buffer, const TComponent& C, const char* Property, std::size_t Size,
                const char* Unit) {
  try {
    if (!Buffer || Buffer->RefCount() != 1) Buffer = MakeRef<B>(Size);
    Buffer->SetSize(Size);
  } catch (const std::bad_alloc&) {
    throw Exception(Describe(C, Property) + ": cannot allocate a buffer of " +
                    std::to_string(Size) + " " + Unit);
  }
}

// The operation's class name without its namespace ("TKVStopOperation").
std::string OperationName(const TRef<IKVNotifyOperation>& Operation) {
  if (!Operation) return "(null)";
  TObject* Obj = Operation->GetInstance();
  if (Obj == nullptr) return "(null)";
  const char* Mangled = typeid(*Obj).name();
  int Status = 0;
  char* Plain = abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status);
  std::string Name = Status == 0 && Plain != nullptr ? Plain : Mangled;
  std::free(Plain);
  if (auto Pos = Name.rfind("::"); Pos != std::string::npos) Name.erase(0, Pos + 2);
  return Name;
}

// Polls Done until it holds or the deadline passes; the main thread runs
// posted work meanwhile, so deliveries waiting for it can finish.
bool WaitPumping(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    if (Done()) return true;
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    if (Application->IsMainThread())
      Application->HandleMessageFor(std::chrono::milliseconds(2));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TVNStreamSource

const TMetaClass* TVNStreamSource::StaticClass() noexcept {
  static const TMetaClass Class("TVNStreamSource", TComponent::StaticClass(), nullptr);
  return &Class;
}

TVNStreamSource::TVNStreamSource(TComponent* AOwner)
    : TComponent(AOwner), OutputPin(this, this, "OutputPin") {}

TVNStreamSource::~TVNStreamSource() {
  StopStream();
  OutputPin.DisconnectAll();
}

void TVNStreamSource::BeforeDestruction() {
  TComponent::BeforeDestruction();
  StopStream();
  OutputPin.DisconnectAll();
}

void TVNStreamSource::StopStream() noexcept {
  // Destruction must wait for the stream thread; it cannot raise, and waiting
  // while holding a lock the stream thread needs would never end.
  if (Active() && FThreadId.load(std::memory_order_acquire) != std::this_thread::get_id())
    Detail::CheckNoLockHeld(*this, "Free", /*Fatal=*/true);
  std::thread Restarter;
  {
    // From now on no stream starts another.
    std::lock_guard R(FRestartLock);
    FClosing = true;
  }
  try {
    Stop();
  } catch (...) {
    // Destruction goes on; the stream thread has ended either way.
  }
  {
    std::lock_guard R(FRestartLock);
    Restarter = std::move(FRestarter);
  }
  // A restarter still waiting finds the stop above and starts nothing.
  if (Restarter.joinable()) Restarter.join();
}

void TVNStreamSource::Start() {
  // The stream thread must not take the control lock, which a Stop in
  // another thread holds while it waits for it.
  if (FThreadId.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    RestartFromStreamThread();
    return;
  }
  std::lock_guard L(FControl);
  StartLocked();
}

void TVNStreamSource::StartLocked() {
  // A stream that has begun to send its stop has ended: what downstream does
  // with that stop (an OnStop posting to the main thread, whose work starts
  // again at once) may ask for the next stream before the thread is gone.
  if (FActive.load(std::memory_order_acquire) && !FStopRequested.load(std::memory_order_acquire) &&
      !FEnding.load(std::memory_order_acquire))
    return;
  OutputPin.CheckChainDepth();  // before anything changes: a refused start leaves all as it was
  JoinLocked();
  FStopRequested.store(false, std::memory_order_release);
  FEnding.store(false, std::memory_order_release);
  FSent.store(0, std::memory_order_release);
  {
    std::lock_guard E(FErrorLock);
    FLastError.clear();
  }
  FActive.store(true, std::memory_order_release);
  FOuterStopsAtStart = FOuterStops.load(std::memory_order_acquire);
  const std::uint64_t Serial = FStarted + 1;
  try {
    FThread = std::thread([this, Serial] { Run(Serial); });
  } catch (...) {
    FActive.store(false, std::memory_order_release);
    throw;
  }
  FStarted = Serial;
}

void TVNStreamSource::RestartFromStreamThread() {
  // While the stream runs on, a start finds it started.
  if (!FStopRequested.load(std::memory_order_acquire) && !FEnding.load(std::memory_order_acquire))
    return;
  const std::uint64_t Serial = FRunning.load(std::memory_order_acquire);
  const std::uint64_t Stops = FStopCount.load(std::memory_order_acquire);
  // A stream stopped from another thread stays stopped: buffers still on
  // their way must not bring it back.
  if (FOuterStops.load(std::memory_order_acquire) != FOuterStopsAtStart) return;
  std::lock_guard R(FRestartLock);
  if (FClosing) return;
  // The latest request counts: a Stop after it cancels it, a Start after that asks again.
  FRestartStops = Stops;
  if (FRestartFor == Serial) return;  // this stream's restarter is on its way
  // The restarter before this one started this very stream: its work is done.
  if (FRestarter.joinable()) FRestarter.join();
  FRestarter = std::thread([this, Serial] {
    try {
      // Once this stream's thread has finished, nothing more comes from it.
      // The wait holds no lock: a Stop elsewhere must not wait behind it.
      VNWaitForOtherThread([this, Serial] { return FFinished.load(std::memory_order_acquire) >= Serial; });
      std::lock_guard L(FControl);
      // A stream started meanwhile by anyone else answers the request.
      if (FStarted != Serial) return;
      std::uint64_t Wanted = 0;
      {
        std::lock_guard R(FRestartLock);
        Wanted = FRestartStops;
      }
      if (FStopCount.load(std::memory_order_acquire) == Wanted) StartLocked();
    } catch (const std::exception& E) {
      KeepError(E.what());
    } catch (...) {
      KeepError("unknown exception");
    }
  });
  FRestartFor = Serial;
}

void TVNStreamSource::Stop() {
  const bool OwnThread = FThreadId.load(std::memory_order_acquire) == std::this_thread::get_id();
  // Checked before anything changes: the wait below would never end.
  if (!OwnThread && Active()) Detail::CheckNoLockHeld(*this, "Stop", /*Fatal=*/false);
  // In this order: a restart asked for that sees this stop's count sees it as one from outside.
  if (!OwnThread) FOuterStops.fetch_add(1, std::memory_order_acq_rel);
  FStopCount.fetch_add(1, std::memory_order_acq_rel);
  FStopRequested.store(true, std::memory_order_release);
  Application->Wake();  // a stream thread waiting for the main thread gives up
  FPacer.Wake();        // and one waiting for its next deadline
  if (OwnThread) return;
  std::lock_guard L(FControl);
  // Again under the lock: a Start that held it meanwhile began a stream
  // with the request cleared, and that stream is this stop's to end.
  FStopRequested.store(true, std::memory_order_release);
  Application->Wake();
  FPacer.Wake();
  JoinLocked();
}

void TVNStreamSource::JoinLocked() {
  if (!FThread.joinable()) return;
  // Waits for this stream's thread only: the main loop, pumped meanwhile, may
  // run work that starts the next stream (a nested Start joins this thread
  // itself), and that stream is not this wait's to end.
  const std::uint64_t Serial = FStarted;
  // From inside a main-thread handler this counts the handler's buffer as
  // processed and runs no other handler meanwhile.
  VNWaitForOtherThread([this, Serial] { return FFinished.load(std::memory_order_acquire) >= Serial; });
  if (FStarted == Serial && FThread.joinable()) FThread.join();
}

void TVNStreamSource::KeepError(const char* Message) {
  std::lock_guard E(FErrorLock);
  if (FLastError.empty()) FLastError = Message;
}

std::string TVNStreamSource::LastError() const {
  std::lock_guard E(FErrorLock);
  return FLastError;
}

void TVNStreamSource::Run(std::uint64_t Serial) noexcept {
  FRunning.store(Serial, std::memory_order_release);
  FThreadId.store(std::this_thread::get_id(), std::memory_order_release);
  auto Keep = [this](const char* Message) { KeepError(Message); };
  // What this stream queues for the main thread anywhere downstream.
  const TVNStreamOrigin Origin;
  try {
    const TVNStreamOriginScope Scope(Origin);
    OutputPin.Notify(MakeStartOperation());
    const std::int64_t Limit = StreamLimit();
    // The clock starts once downstream has taken the start.
    const bool Paced = RealTime();
    if (Paced) FPacer.Begin(PaceRate());
    std::int64_t Units = 0;  // paced units sent
    std::int64_t I = 0;
    for (; !FStopRequested.load(std::memory_order_acquire) && (Limit == 0 || I < Limit); ++I) {
      if (Paced) {
        if (!FPacer.WaitUntilDue(Units, FStopRequested)) break;
        Units += PaceUnits();
      }
      SendBuffer(I);
      FSent.fetch_add(1, std::memory_order_acq_rel);
    }
    // The stream ends when its last unit is due, not when it was sent.
    if (Paced && Limit != 0 && I == Limit) FPacer.WaitUntilDue(Units, FStopRequested);
    // At the natural end the stop must not drop the tail still queued for the
    // main thread, however the application drives its loop; a requested stop
    // drops it, as stops do.
    const auto StopRequested = [this] { return FStopRequested.load(std::memory_order_acquire); };
    if (Limit != 0 && I == Limit && !StopRequested()) Origin.WaitDrained(StopRequested);
  } catch (const std::exception& E) {
    Keep(E.what());
  } catch (...) {
    Keep("unknown exception");
  }
  // The stop goes out whatever ended the stream; from here on a Start
  // begins the next stream.
  FEnding.store(true, std::memory_order_release);
  try {
    OutputPin.Stop();
  } catch (const std::exception& E) {
    Keep(E.what());
  } catch (...) {
    Keep("unknown exception");
  }
  FThreadId.store(std::thread::id(), std::memory_order_release);
  FActive.store(false, std::memory_order_release);
  FFinished.store(Serial, std::memory_order_release);
  Application->Wake();
}

void TVNStreamSource::PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) {
  if (Pin != &OutputPin) return;
  if (OperationAs<TKVStartSampleRateOperation>(Operation) != nullptr)
    Start();
  else if (OperationAs<TKVStopOperation>(Operation) != nullptr)
    Stop();
}

// ---------------------------------------------------------------------------
// TVNSineGenerator

const TMetaClass* TVNSineGenerator::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TVNSineGenerator::Frequency, &TVNSineGenerator::SetFrequency>(
          "Frequency", TypeInfoDouble(), "SetFrequency")
          .Ranged(-VNMaxSineValue, VNMaxSineValue)
          .Described("the sine's frequency in Hz"),
      MakeProp<&TVNSineGenerator::Amplitude, &TVNSineGenerator::SetAmplitude>(
          "Amplitude", TypeInfoDouble(), "SetAmplitude")
          .Ranged(-VNMaxSineValue, VNMaxSineValue)
          .Described("the sine's peak value"),
      MakeProp<&TVNSineGenerator::SampleRate, &TVNSineGenerator::SetSampleRate>(
          "SampleRate", TypeInfoDouble(), "SetSampleRate")
          .Ranged(TVNPacer::MinRate, TVNPacer::MaxRate)
          .Described("samples a second; sent downstream with the start, and the pace of RealTime"),
      MakeProp<&TVNSineGenerator::BufferSize, &TVNSineGenerator::SetBufferSize>(
          "BufferSize", TypeInfoInteger(), "SetBufferSize")
          .Ranged(1, VNMaxBufferSize)
          .Described("samples in each buffer"),
      MakeProp<&TVNSineGenerator::BufferCount, &TVNSineGenerator::SetBufferCount>(
          "BufferCount", TypeInfoInteger(), "SetBufferCount")
          .Ranged(0, VNMaxCount)
          .Described("buffers a stream sends before it stops by itself; 0: endless"),
      MakeProp<&TVNStreamSource::RealTime, &TVNStreamSource::SetRealTime>(
          "RealTime", TypeInfoBoolean(), "SetRealTime")
          .Described("keeps the signal's own time (SampleRate samples a second) instead of running "
                     "flat out"),
      MakeProp<&TVNStreamSource::GetOutputPin, nullptr>("OutputPin", TypeInfoTVNKVSourcePin())
          .Described("the pin the stream leaves from"),
  };
  static const TMetaClass Class("TVNSineGenerator", TVNStreamSource::StaticClass(),
                                &TMetaClass::Factory<TVNSineGenerator>, Props);
  return &Class;
}

TVNSineGenerator::TVNSineGenerator(TComponent* AOwner) : TVNStreamSource(AOwner) {
  OutputPin.SetDataKind(VNDataKindName(TVNDataKind::dkReal));
}
TVNSineGenerator::~TVNSineGenerator() { StopStream(); }

void TVNSineGenerator::SetFrequency(double Value) {
  CheckPropRange(*this, "Frequency", Value);
  FFrequency.store(Value, std::memory_order_relaxed);
}
void TVNSineGenerator::SetAmplitude(double Value) {
  CheckPropRange(*this, "Amplitude", Value);
  FAmplitude.store(Value, std::memory_order_relaxed);
}
void TVNSineGenerator::SetSampleRate(double Value) {
  CheckPropRange(*this, "SampleRate", Value);
  FSampleRate.store(Value, std::memory_order_relaxed);
}
void TVNSineGenerator::SetBufferSize(Integer Value) {
  CheckPropRange(*this, "BufferSize", Value);
  FBufferSize.store(Value, std::memory_order_relaxed);
}
void TVNSineGenerator::SetBufferCount(Integer Value) {
  CheckPropRange(*this, "BufferCount", Value);
  FBufferCount.store(Value, std::memory_order_relaxed);
}

double TVNSineGenerator::SampleValue(double Amplitude, double Frequency, double SampleRate,
                                     std::int64_t N) {
  return Amplitude * std::sin(2.0 * std::numbers::pi * Frequency * static_cast<double>(N) / SampleRate);
}

TRef<IKVNotifyOperation> TVNSineGenerator::MakeStartOperation() {
  FNextSample = 0;
  return MakeRef<TKVStartSampleRateOperation>(BufferSize(), SampleRate());
}

bool TVNSineGenerator::SendBuffer(std::int64_t) {
  const auto N = static_cast<std::size_t>(BufferSize());
  SizeBuffer(FBuffer, *this, "BufferSize", N, "samples");
  const double A = Amplitude(), F = Frequency(), R = SampleRate();
  double* D = FBuffer->Data();
  for (std::size_t K = 0; K < N; ++K)
    D[K] = SampleValue(A, F, R, FNextSample + static_cast<std::int64_t>(K));
  FNextSample += static_cast<std::int64_t>(N);
  OutputPin.SubmitBuffer(FBuffer);
  return FBuffer->RefCount() != 1;
}

// ---------------------------------------------------------------------------
// TVNBlockGenerator

const TMetaClass* TVNBlockGenerator::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TVNBlockGenerator::BlockSize, &TVNBlockGenerator::SetBlockSize>(
          "BlockSize", TypeInfoInteger(), "SetBlockSize")
          .Ranged(1, VNMaxBufferSize)
          .Described("bytes in each block"),
      MakeProp<&TVNBlockGenerator::BlockCount, &TVNBlockGenerator::SetBlockCount>(
          "BlockCount", TypeInfoInteger(), "SetBlockCount")
          .Ranged(0, VNMaxCount)
          .Described("blocks a stream sends before it stops by itself; 0: endless"),
      MakeProp<&TVNBlockGenerator::BlockRate, &TVNBlockGenerator::SetBlockRate>(
          "BlockRate", TypeInfoDouble(), "SetBlockRate")
          .Ranged(TVNPacer::MinRate, TVNPacer::MaxRate)
          .Described("blocks a second when RealTime is on"),
      MakeProp<&TVNStreamSource::RealTime, &TVNStreamSource::SetRealTime>(
          "RealTime", TypeInfoBoolean(), "SetRealTime")
          .Described("keeps BlockRate blocks a second instead of running flat out"),
      MakeProp<&TVNStreamSource::GetOutputPin, nullptr>("OutputPin", TypeInfoTVNKVSourcePin())
          .Described("the pin the stream leaves from"),
  };
  static const TMetaClass Class("TVNBlockGenerator", TVNStreamSource::StaticClass(),
                                &TMetaClass::Factory<TVNBlockGenerator>, Props);
  return &Class;
}

TVNBlockGenerator::TVNBlockGenerator(TComponent* AOwner) : TVNStreamSource(AOwner) {
  OutputPin.SetDataKind(VNDataKindName(TVNDataKind::dkBlock));
}
TVNBlockGenerator::~TVNBlockGenerator() { StopStream(); }

void TVNBlockGenerator::SetBlockSize(Integer Value) {
  CheckPropRange(*this, "BlockSize", Value);
  FBlockSize.store(Value, std::memory_order_relaxed);
}
void TVNBlockGenerator::SetBlockCount(Integer Value) {
  CheckPropRange(*this, "BlockCount", Value);
  FBlockCount.store(Value, std::memory_order_relaxed);
}
void TVNBlockGenerator::SetBlockRate(double Value) {
  CheckPropRange(*this, "BlockRate", Value);
  FBlockRate.store(Value, std::memory_order_relaxed);
}

TRef<IKVNotifyOperation> TVNBlockGenerator::MakeStartOperation() {
  return MakeRef<TKVStartSampleRateOperation>(BlockSize(), 0.0);
}

bool TVNBlockGenerator::SendBuffer(std::int64_t Index) {
  const auto N = static_cast<std::size_t>(BlockSize());
  SizeBuffer(FBuffer, *this, "BlockSize", N, "bytes");
  Byte* D = FBuffer->Data();
  for (std::size_t K = 0; K < N; ++K) D[K] = PatternByte(Index, K);
  OutputPin.SubmitBuffer(FBuffer);
  return FBuffer->RefCount() != 1;
}

// ---------------------------------------------------------------------------
// TVNCollectingSink

const TMetaClass* TVNCollectingSink::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TVNCollectingSink::KeepBuffers, &TVNCollectingSink::SetKeepBuffers>(
          "KeepBuffers", TypeInfoInteger(), "SetKeepBuffers")
          .Ranged(0, VNMaxKeptBuffers)
          .Described("the most buffers kept, the rest only counted; 0: as many as 65536"),
      MakeProp<&TVNCollectingSink::GetInputPin, nullptr>("InputPin", TypeInfoTKVPin())
          .Described("the pin buffers arrive at; connect it to a source pin"),
  };
  static const TMetaClass Class("TVNCollectingSink", TComponent::StaticClass(),
                                &TMetaClass::Factory<TVNCollectingSink>, Props);
  return &Class;
}

TVNCollectingSink::TVNCollectingSink(TComponent* AOwner)
    : TComponent(AOwner), InputPin(this, this, TKVPinKind::pkSink, "InputPin") {}

TVNCollectingSink::~TVNCollectingSink() { InputPin.Close(); }

void TVNCollectingSink::BeforeDestruction() {
  TComponent::BeforeDestruction();
  InputPin.Close();
}

void TVNCollectingSink::PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) {
  if (Pin != &InputPin) return;
  TVNSinkArrival A{nullptr, OperationName(Operation), std::this_thread::get_id()};
  {
    std::lock_guard L(FLock);
    FArrivals.push_back(std::move(A));
  }
  FChanged.notify_all();
}

void TVNCollectingSink::PinData(TKVPin* Pin, IInterface* Data) {
  if (Pin != &InputPin || Data == nullptr) return;
  TRef<IVNDataBuffer> Buffer(static_cast<IVNDataBuffer*>(Data));
  {
    std::lock_guard L(FLock);
    const auto Keep =
        static_cast<std::size_t>(KeepBuffers() == 0 ? VNMaxKeptBuffers : KeepBuffers());
    const std::size_t Bytes = Buffer->ByteSize();
    if (FKept < Keep && Bytes <= VNMaxKeptBytes - FKeptBytes) {
      FArrivals.push_back(TVNSinkArrival{Buffer, std::string(), std::this_thread::get_id()});
      ++FKept;
      FKeptBytes += Bytes;
    } else {
      FNotKept.fetch_add(1, std::memory_order_relaxed);
    }
  }
  FChanged.notify_all();
  if (OnBuffer) OnBuffer(Buffer);
}

std::vector<TVNSinkArrival> TVNCollectingSink::Arrivals() const {
  std::lock_guard L(FLock);
  return FArrivals;
}

std::vector<TRef<IVNDataBuffer>> TVNCollectingSink::Buffers() const {
  std::lock_guard L(FLock);
  std::vector<TRef<IVNDataBuffer>> R;
  for (const auto& A : FArrivals)
    if (A.Buffer) R.push_back(A.Buffer);
  return R;
}

std::vector<std::string> TVNCollectingSink::Operations() const {
  std::lock_guard L(FLock);
  std::vector<std::string> R;
  for (const auto& A : FArrivals)
    if (!A.Buffer) R.push_back(A.Operation);
  return R;
}

std::size_t TVNCollectingSink::BufferCount() const {
  std::lock_guard L(FLock);
  return FKept;
}

void TVNCollectingSink::SetKeepBuffers(Integer Value) {
  CheckPropRange(*this, "KeepBuffers", Value);
  FKeepBuffers.store(Value, std::memory_order_relaxed);
}

std::size_t TVNCollectingSink::OperationCount(const std::string& ClassName) const {
  std::lock_guard L(FLock);
  std::size_t N = 0;
  for (const auto& A : FArrivals) N += !A.Buffer && A.Operation == ClassName ? 1 : 0;
  return N;
}

void TVNCollectingSink::Clear() {
  std::vector<TVNSinkArrival> Dropped;
  std::lock_guard L(FLock);
  Dropped.swap(FArrivals);
  FKept = 0;
  FKeptBytes = 0;
  FNotKept.store(0, std::memory_order_relaxed);
}

bool TVNCollectingSink::WaitFor(const std::function<bool(const TVNCollectingSink&)>& Predicate,
                                std::chrono::milliseconds Timeout) const {
  return WaitPumping([&] { return Predicate(*this); }, Timeout);
}

bool TVNCollectingSink::WaitForStop(std::chrono::milliseconds Timeout, std::size_t Count) const {
  return WaitPumping([&] { return OperationCount("TKVStopOperation") >= Count; }, Timeout);
}

bool TVNCollectingSink::WaitForBuffers(std::size_t Count, std::chrono::milliseconds Timeout) const {
  return WaitPumping([&] { return BufferCount() >= Count; }, Timeout);
}

void TVNCollectingSink::SendStartCommand(Integer Samples, double SampleRate) {
  InputPin.Notify(MakeRef<TKVStartSampleRateOperation>(Samples, SampleRate));
}

void TVNCollectingSink::SendStopCommand() { InputPin.Notify(MakeRef<TKVStopOperation>()); }

// ---------------------------------------------------------------------------
// TVNCountingSink

const TMetaClass* TVNCountingSink::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TVNCountingSink::GetInputPin, nullptr>("InputPin", TypeInfoTKVPin())
          .Described("the pin buffers arrive at; connect it to a source pin"),
  };
  static const TMetaClass Class("TVNCountingSink", TComponent::StaticClass(),
                                &TMetaClass::Factory<TVNCountingSink>, Props);
  return &Class;
}

TVNCountingSink::TVNCountingSink(TComponent* AOwner)
    : TComponent(AOwner), InputPin(this, this, TKVPinKind::pkSink, "InputPin") {}

TVNCountingSink::~TVNCountingSink() { InputPin.Close(); }

void TVNCountingSink::BeforeDestruction() {
  TComponent::BeforeDestruction();
  InputPin.Close();
}

void TVNCountingSink::PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) {
  if (Pin != &InputPin) return;
  if (OperationAs<TKVStartSampleRateOperation>(Operation) != nullptr)
    FStarts.fetch_add(1, std::memory_order_acq_rel);
  else if (OperationAs<TKVStopOperation>(Operation) != nullptr)
    FStops.fetch_add(1, std::memory_order_acq_rel);
}

namespace {
// A thread's id for the sink's owner check: never zero, never reused.
std::atomic<std::uint64_t> GNextSinkThread{1};
__attribute__((tls_model("initial-exec"))) thread_local std::uint64_t GSinkThread = 0;
std::uint64_t SinkThreadId() noexcept {
  if (GSinkThread == 0) [[unlikely]]
    GSinkThread = GNextSinkThread.fetch_add(1, std::memory_order_relaxed);
  return GSinkThread;
}
}  // namespace

void TVNCountingSink::PinData(TKVPin* Pin, IInterface* Data) {
  if (Pin != &InputPin || Data == nullptr) return;
  const auto Bytes = static_cast<std::int64_t>(static_cast<IVNDataBuffer*>(Data)->ByteSize());
  const std::uint64_t Self = SinkThreadId();
  std::uint64_t Owner = FOwner.load(std::memory_order_relaxed);
  if (Owner == 0 && FOwner.compare_exchange_strong(Owner, Self, std::memory_order_relaxed))
    Owner = Self;
  if (Owner == Self) [[likely]] {
    // Only this thread writes these two: a plain read and a store, the store
    // of the count releasing the bytes to a reader that sees the count.
    FOwnBytes.store(FOwnBytes.load(std::memory_order_relaxed) + Bytes, std::memory_order_relaxed);
    FOwnBuffers.store(FOwnBuffers.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return;
  }
  FBytes.fetch_add(Bytes, std::memory_order_relaxed);
  FBuffers.fetch_add(1, std::memory_order_acq_rel);
}

bool TVNCountingSink::WaitForStop(std::chrono::milliseconds Timeout, std::int64_t Count) const {
  return WaitPumping([&] { return Stops() >= Count; }, Timeout);
}

void TVNCountingSink::SendStartCommand(Integer Samples, double SampleRate) {
  InputPin.Notify(MakeRef<TKVStartSampleRateOperation>(Samples, SampleRate));
}

void TVNCountingSink::SendStopCommand() { InputPin.Notify(MakeRef<TKVStopOperation>()); }

void RegisterFrameworkComponents() {
  RegisterComponents("Vantor Framework", {TVNSineGenerator::StaticClass(), TVNBlockGenerator::StaticClass(),
                                          TVNCollectingSink::StaticClass(), TVNCountingSink::StaticClass()});
}

}  // namespace Vantor
