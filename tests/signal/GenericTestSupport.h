// Test support for the generic signal components: one traits struct per
// component kind, a probe subclass that opens the protected operations, a
// recording neighbour component, closures over lambdas, and a recorder of the
// outside calls (kavrin's trace hook) that can also make one call throw.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/KVTrace.h"
#include "signal/VNGenericFilter.h"
#include "signal/VNGenericReal.h"
#include "vcl/Forms.h"

namespace SignalTest {

// What an injected fault throws.
struct TInjected : std::runtime_error {
  TInjected() : std::runtime_error("injected fault") {}
};

// ---------------------------------------------------------------------------
// The two component kinds.

struct TRealKind {
  using TComponentClass = TVNGenericReal;
  using TBase = TVNCommonRealFilter;
  using IBuffer = IVNRealBuffer;
  using TBuffer = TVNRealBuffer;
  using TProcessNotify = TVNProcessRealNotify;
  static constexpr const char* BufferCreate = "TVNRealBuffer.Create";
  static constexpr const char* ProcessTypeName = "TVNProcessRealNotify";
  static constexpr const char* BufferTypeName = "IVNRealBuffer";
  static const TTypeInfo& ProcessTypeInfo() { return TypeInfoTVNProcessRealNotify(); }

  static TRef<IBuffer> Make(std::vector<int> Values) {
    std::vector<double> D(Values.begin(), Values.end());
    return MakeRef<TVNRealBuffer>(std::span<const double>(D));
  }
  static std::vector<int> Values(const TRef<IBuffer>& B) {
    std::vector<int> R;
    for (double V : B->Samples()) R.push_back(static_cast<int>(V));
    return R;
  }
};

struct TBlockKind {
  using TComponentClass = TVNGenericFilter;
  using TBase = TVNCommonBinaryFilter;
  using IBuffer = IVNBlockBuffer;
  using TBuffer = TVNBlockBuffer;
  using TProcessNotify = TVNProcessBlockNotify;
  static constexpr const char* BufferCreate = "TVNBlockBuffer.Create";
  static constexpr const char* ProcessTypeName = "TVNProcessBlockNotify";
  static constexpr const char* BufferTypeName = "IVNBlockBuffer";
  static const TTypeInfo& ProcessTypeInfo() { return TypeInfoTVNProcessBlockNotify(); }

  static TRef<IBuffer> Make(std::vector<int> Values) {
    std::vector<Byte> D;
    for (int V : Values) D.push_back(static_cast<Byte>(V));
    return MakeRef<TVNBlockBuffer>(std::span<const Byte>(D));
  }
  static std::vector<int> Values(const TRef<IBuffer>& B) {
    std::vector<int> R;
    for (Byte V : B->Bytes()) R.push_back(V);
    return R;
  }
};

// The component with its protected operations opened for direct calls.
template <class Kind>
class TProbe : public Kind::TComponentClass {
 public:
  using Kind::TComponentClass::TComponentClass;
  using Kind::TComponentClass::InternalOperation;
  using Kind::TComponentClass::SyncBuffer;
};

// A neighbour in a chain: keeps every buffer and operation that reaches it,
// and sends nothing on.
template <class Kind>
class TRecorder : public Kind::TBase {
 public:
  using IBuffer = typename Kind::IBuffer;
  explicit TRecorder(TComponent* AOwner) : Kind::TBase(AOwner) {}

  std::vector<TRef<IBuffer>> Buffers() const {
    std::lock_guard<std::mutex> L(FMutex);
    return FBuffers;
  }
  std::vector<std::vector<int>> Contents() const {
    std::vector<std::vector<int>> R;
    for (const auto& B : Buffers()) R.push_back(Kind::Values(B));
    return R;
  }
  // Operations that came up from downstream (at OutputPin) or down from
  // upstream (at InputPin); the recorder keeps them alive.
  std::vector<TRef<IKVNotifyOperation>> FromDownstream() const {
    std::lock_guard<std::mutex> L(FMutex);
    return FFromDownstream;
  }
  std::vector<TRef<IKVNotifyOperation>> FromUpstream() const {
    std::lock_guard<std::mutex> L(FMutex);
    return FFromUpstream;
  }
  void ClearAll() {
    std::lock_guard<std::mutex> L(FMutex);
    FBuffers.clear();
    FFromDownstream.clear();
    FFromUpstream.clear();
  }

 protected:
  void InternalOperation(TRef<IBuffer> InBuffer, TRef<IBuffer>&, bool, bool& SendOutputData) override {
    std::lock_guard<std::mutex> L(FMutex);
    FBuffers.push_back(InBuffer);
    SendOutputData = false;
  }
  void SourceDispatch(TKVPin*, const TRef<IKVNotifyOperation>& Operation, TKVNotifyState&) override {
    std::lock_guard<std::mutex> L(FMutex);
    FFromDownstream.push_back(Operation);
  }
  void SinkDispatch(TKVPin*, const TRef<IKVNotifyOperation>& Operation, TKVNotifyState&) override {
    std::lock_guard<std::mutex> L(FMutex);
    FFromUpstream.push_back(Operation);
  }

 private:
  mutable std::mutex FMutex;
  std::vector<TRef<IBuffer>> FBuffers;
  std::vector<TRef<IKVNotifyOperation>> FFromDownstream;
  std::vector<TRef<IKVNotifyOperation>> FFromUpstream;
};

// ---------------------------------------------------------------------------
// Closures over lambdas: the handler object must outlive every call.

template <class E>
class THandler;
template <class... A>
class THandler<TEvent<void(A...)>> {
 public:
  using TEventType = TEvent<void(A...)>;
  THandler() = default;
  explicit THandler(std::function<void(A...)> Body) : FBody(std::move(Body)) {}
  THandler(const THandler&) = delete;
  THandler& operator=(const THandler&) = delete;
  void SetBody(std::function<void(A...)> Body) { FBody = std::move(Body); }
  // No body, no calls counted.
  void Reset() {
    FBody = nullptr;
    FCalls = 0;
  }
  TEventType Event() { return TEventType::Bind(&Thunk, this); }
  int Calls() const { return FCalls.load(); }

 private:
  static void Thunk(void* Self, A... Args) {
    auto* H = static_cast<THandler*>(Self);
    H->FCalls.fetch_add(1);
    if (H->FBody) H->FBody(std::forward<A>(Args)...);
  }
  std::function<void(A...)> FBody;
  std::atomic<int> FCalls{0};
};

// ---------------------------------------------------------------------------
// The outside calls a thread makes, through kavrin's trace hook.

struct TCall {
  std::string Name;
  const void* Object;
  const void* Argument;
  int Depth;
};

inline const void* Addr(const TKVObject& O) { return static_cast<const void*>(&O); }

class TTrace {
 public:
  // Records (and injects into) the calls of the constructing thread only.
  TTrace() : FOwner(std::this_thread::get_id()) { TEST_SetTraceHook(&Hook, this); }
  ~TTrace() { TEST_SetTraceHook(nullptr, nullptr); }
  TTrace(const TTrace&) = delete;
  TTrace& operator=(const TTrace&) = delete;

  // The Occurrence-th call named Name at depth 0 throws TInjected before it
  // does anything.
  void FailAt(std::string Name, int Occurrence = 1) {
    std::lock_guard<std::mutex> L(FMutex);
    FFailName = std::move(Name);
    FFailLeft = Occurrence;
  }
  void Disarm() { FailAt({}, 0); }
  void Clear() {
    std::lock_guard<std::mutex> L(FMutex);
    FCalls.clear();
  }
  // Top-level calls (depth 0), in order.
  std::vector<TCall> Calls() const {
    std::lock_guard<std::mutex> L(FMutex);
    std::vector<TCall> R;
    for (const TCall& C : FCalls)
      if (C.Depth == 0) R.push_back(C);
    return R;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> R;
    for (const TCall& C : Calls()) R.push_back(C.Name);
    return R;
  }
  int Count(const std::string& Name) const {
    int N = 0;
    for (const TCall& C : Calls()) N += C.Name == Name;
    return N;
  }

 private:
  static void Hook(void* Context, const TKVTraceRecord& R) {
    auto* Self = static_cast<TTrace*>(Context);
    if (std::this_thread::get_id() != Self->FOwner) return;
    bool Throw = false;
    {
      std::lock_guard<std::mutex> L(Self->FMutex);
      Self->FCalls.push_back({R.Name, R.Object, R.Argument, R.Depth});
      if (R.Depth == 0 && Self->FFailLeft > 0 && Self->FFailName == R.Name)
        Throw = --Self->FFailLeft == 0;
    }
    if (Throw) throw TInjected();
  }

  std::thread::id FOwner;
  mutable std::mutex FMutex;
  std::vector<TCall> FCalls;
  std::string FFailName;
  int FFailLeft = 0;
};

// ---------------------------------------------------------------------------
// Waiting with a deadline.

// Polls Done (pumping Application when called on the main thread) until it
// holds or Seconds pass.
inline bool PollUntil(const std::function<bool()>& Done, double Seconds = 20) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    if (Application->IsMainThread())
      Application->HandleMessageFor(std::chrono::milliseconds(5));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether another thread can take Object's write lock now. A lock left held
// would leave that thread stuck for good, so a timeout ends the run.
inline bool OtherThreadCanLock(TKVObject& Object) {
  std::atomic<bool> Taken{false};
  std::thread T([&] {
    const TRef<IKVLockGuard> Guard = Object.WriteLock();
    Taken = true;
  });
  if (!PollUntil([&] { return Taken.load(); })) {
    std::fprintf(stderr, "the write lock was left held: another thread cannot take it\n");
    std::abort();
  }
  T.join();
  return true;
}

// Live counts of buffers and operations, to compare before and after.
struct TLiveCounts {
  std::int64_t Buffers = TVNBufferCounter::TEST_LiveCount();
  std::int64_t Operations = TKVNotifyOperation::TEST_LiveCount();
  friend bool operator==(const TLiveCounts&, const TLiveCounts&) = default;
};
inline std::ostream& operator<<(std::ostream& S, const TLiveCounts& C) {
  return S << "{buffers " << C.Buffers << ", operations " << C.Operations << "}";
}

}  // namespace SignalTest
