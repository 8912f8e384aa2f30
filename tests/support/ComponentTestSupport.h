// Test support shared by the component suites: what an injected fault
// throws, closures over lambdas, a recorder of the outside calls (kavrin's
// trace hook) that can make one call throw, waiting with deadlines, whether
// another thread can take a write lock, live counts of buffers and
// operations, what a recording neighbour keeps, and the fixture base that owns a component, its recording
// neighbours, its handlers and a trace. Each suite's own header adds what is
// particular to its framework.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/KVObject.h"
#include "kavrin/KVOperations.h"
#include "kavrin/KVTrace.h"
#include "vantor/VNBuffers.h"
#include "vcl/Forms.h"

namespace ComponentTest {

// What an injected fault throws.
struct TInjected : std::runtime_error {
  TInjected() : std::runtime_error("injected fault") {}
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
  void ResetCalls() { FCalls = 0; }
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

// ---------------------------------------------------------------------------
// What a recording neighbour keeps: every buffer and operation that reaches
// it, alive until cleared. A suite's recorder component derives from its
// framework's filter and from this, and feeds it from its own hooks.
// Thread: any (one mutex guards all three lists).

template <class IBuffer>
class TRecordings {
 public:
  std::vector<TRef<IBuffer>> Buffers() const {
    std::lock_guard<std::mutex> L(FMutex);
    return FBuffers;
  }
  // Operations that came up from downstream (at OutputPin) or down from
  // upstream (at InputPin).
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
  void KeepBuffer(const TRef<IBuffer>& Buffer) {
    std::lock_guard<std::mutex> L(FMutex);
    FBuffers.push_back(Buffer);
  }
  void KeepFromDownstream(const TRef<IKVNotifyOperation>& Operation) {
    std::lock_guard<std::mutex> L(FMutex);
    FFromDownstream.push_back(Operation);
  }
  void KeepFromUpstream(const TRef<IKVNotifyOperation>& Operation) {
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
// The fixture base: a fresh component, recording neighbours connected on
// demand, the three handlers, a trace on demand, and one delivery made by
// hand. TComp and TRec are the component and neighbour classes (both with
// InputPin and OutputPin); TProcess, TStart and TStopped the handlers' event
// types; IBuffer the buffer interface the component delivers.
template <class TComp, class TRec, class TProcess, class TStart, class TStopped, class IBuffer>
class TComponentFixture : public ::testing::Test {
 public:
  TComponentFixture() { Comp = NewObject<TComp>(nullptr); }
  void TearDown() override {
    Trace.reset();
    // Let queued work finish while the handlers still exist (each call runs
    // what waited when it began).
    while (Application->ProcessMessages()) {
    }
  }

  // Fresh component and neighbours, handlers emptied.
  void Renew() {
    Trace.reset();
    while (Application->ProcessMessages()) {
    }
    Comp.reset();
    Up.reset();
    Down.reset();
    Process.Reset();
    Start.Reset();
    Stopped.Reset();
    Comp = NewObject<TComp>(nullptr);
  }

  // A recorder feeding Comp's InputPin.
  TRec& Upstream() {
    if (!Up) {
      Up = NewObject<TRec>(nullptr);
      Up->OutputPin.Connect(&Comp->InputPin);
    }
    return *Up;
  }
  // A recorder fed by Comp's OutputPin.
  TRec& Downstream() {
    if (!Down) {
      Down = NewObject<TRec>(nullptr);
      Comp->OutputPin.Connect(&Down->InputPin);
    }
    return *Down;
  }

  TTrace& StartTrace() {
    Trace.reset();
    Trace = std::make_unique<TTrace>();
    return *Trace;
  }
  std::vector<std::string> StopTrace() {
    std::vector<std::string> Names = Trace ? Trace->Names() : std::vector<std::string>{};
    Trace.reset();
    return Names;
  }

  // The delivery PrepareDelivery (the suite's own) set up, as the base makes it.
  void DeliverPrepared() { Comp->InternalOperation(In, Out, false, Send); }

  // Declared before the components so that they outlive them.
  THandler<TProcess> Process;
  THandler<TStart> Start;
  THandler<TStopped> Stopped;
  TRef<IBuffer> In, Out;
  bool Send = true;
  TOwned<TRec> Up, Down;
  TOwned<TComp> Comp;
  std::unique_ptr<TTrace> Trace;
};

}  // namespace ComponentTest
