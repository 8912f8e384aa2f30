// Shared helpers of the signal framework tests: a fixture that checks buffer
// and operation live counts return to zero, a trace recorder with fault
// injection, a latch, and a real filter whose processing a test controls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavrin/KVTrace.h"
#include "vantor/VNCommonFilter.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

namespace VantorTest {

using namespace std::chrono_literals;
constexpr auto Deadline = 10s;

// Polls Done (pumping the main loop) until it holds or the generous deadline passes.
inline bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = Deadline) {
  const auto End = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return false;
    Application->HandleMessageFor(2ms);
  }
  return true;
}

// Polls Done without running main-thread work.
inline bool SpinUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = Deadline) {
  const auto End = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Every test leaves no buffer and no operation alive. Checked in the
// destructor, after a derived fixture's components (and the buffers they
// hold) are gone; a failure there still counts for the test.
class TLiveCountTest : public ::testing::Test {
 protected:
  ~TLiveCountTest() override {
    Application->ProcessMessages();
    EXPECT_EQ(TVNBufferCounter::TEST_LiveCount(), 0) << "buffers leaked";
    EXPECT_EQ(TKVNotifyOperation::TEST_LiveCount(), 0) << "operations leaked";
  }
};

struct TTraceEntry {
  std::string Name;
  const void* Object;
  const void* Argument;
  std::thread::id Thread;
};

class ETestFault : public Exception {
 public:
  using Exception::Exception;
};

// Records every traced call while it lives; FailOn makes the named call throw.
class TTraceRecorder {
 public:
  TTraceRecorder() { TEST_SetTraceHook(&Hook, this); }
  ~TTraceRecorder() { TEST_SetTraceHook(nullptr, nullptr); }
  TTraceRecorder(const TTraceRecorder&) = delete;
  TTraceRecorder& operator=(const TTraceRecorder&) = delete;

  void FailOn(std::string Name) {
    std::lock_guard L(FLock);
    FFailOn = std::move(Name);
  }
  std::vector<TTraceEntry> Entries() const {
    std::lock_guard L(FLock);
    return FEntries;
  }
  std::vector<TTraceEntry> Named(const std::string& Name) const {
    std::vector<TTraceEntry> R;
    for (auto& E : Entries())
      if (E.Name == Name) R.push_back(E);
    return R;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> R;
    for (auto& E : Entries()) R.push_back(E.Name);
    return R;
  }

 private:
  static void Hook(void* Context, const TKVTraceRecord& R) {
    auto* Self = static_cast<TTraceRecorder*>(Context);
    std::lock_guard L(Self->FLock);
    Self->FEntries.push_back({R.Name, R.Object, R.Argument, std::this_thread::get_id()});
    if (!Self->FFailOn.empty() && Self->FFailOn == R.Name)
      throw ETestFault(std::string("injected fault in ") + R.Name);
  }
  mutable std::mutex FLock;
  std::vector<TTraceEntry> FEntries;
  std::string FFailOn;
};

// A one-shot gate: Wait blocks until Open.
class TLatch {
 public:
  void Open() {
    {
      std::lock_guard L(FLock);
      FOpen = true;
    }
    FCv.notify_all();
  }
  bool Wait(std::chrono::milliseconds Limit = Deadline) {
    std::unique_lock L(FLock);
    return FCv.wait_for(L, Limit, [this] { return FOpen; });
  }
  bool IsOpen() {
    std::lock_guard L(FLock);
    return FOpen;
  }

 private:
  std::mutex FLock;
  std::condition_variable FCv;
  bool FOpen = false;
};

// A real filter that records what the framework calls and lets a test take
// over InternalOperation.
class TProbeRealFilter : public TVNCommonRealFilter {
 public:
  using TVNCommonRealFilter::TVNCommonRealFilter;
  using TVNCommonRealFilter::InternalOperation;

  using TInternal = std::function<void(TProbeRealFilter& Self, TRef<IVNRealBuffer> In,
                                       TRef<IVNRealBuffer>& Out, bool Discontinuity, bool& Send)>;
  TInternal OnInternal;  // set before streaming
  std::function<void(const std::string& Call)> OnCall;  // after each recorded call

  struct TCall {
    std::string Name;
    double Value;
    bool Locked;  // InputPin's lock held by the calling thread
  };
  // The base's own processing (a copy through InternalFloatOperation).
  void DefaultInternal(TRef<IVNRealBuffer> In, TRef<IVNRealBuffer>& Out, bool D, bool& Send) {
    TVNCommonRealFilter::InternalOperation(std::move(In), Out, D, Send);
  }
  std::vector<TCall> Calls() const {
    std::lock_guard L(FCallsLock);
    return FCalls;
  }
  std::vector<bool> Discontinuities() const {
    std::lock_guard L(FCallsLock);
    return FDiscontinuities;
  }

  void Stop() override { Record("Stop", 0); }
  void Reset() override { Record("Reset", 0); }
  void SetSamples(Integer Value) override { Record("SetSamples", Value); }
  void SetSampleRate(double Value) override { Record("SetSampleRate", Value); }

 protected:
  void InternalOperation(TRef<IVNRealBuffer> In, TRef<IVNRealBuffer>& Out, bool Discontinuity,
                         bool& Send) override {
    {
      std::lock_guard L(FCallsLock);
      FDiscontinuities.push_back(Discontinuity);
    }
    if (OnInternal)
      OnInternal(*this, std::move(In), Out, Discontinuity, Send);
    else
      TVNCommonRealFilter::InternalOperation(std::move(In), Out, Discontinuity, Send);
  }

 private:
  void Record(const char* Name, double Value) {
    {
      std::lock_guard L(FCallsLock);
      FCalls.push_back({Name, Value, InputPin.LockedByCurrentThread()});
    }
    if (OnCall) OnCall(Name);
  }
  mutable std::mutex FCallsLock;
  std::vector<TCall> FCalls;
  std::vector<bool> FDiscontinuities;
};

// A component with only a source pin, for pushing buffers from a test thread.
class TTestSource : public TComponent, public IKVPinHandler {
 public:
  explicit TTestSource(TComponent* AOwner) : TComponent(AOwner), OutputPin(this, this, "OutputPin") {}
  ~TTestSource() override { OutputPin.DisconnectAll(); }
  TVNKVSourcePin OutputPin;
  std::vector<std::string> Requests() const {
    std::lock_guard L(FLock);
    return FRequests;
  }
  void PinNotify(TKVPin*, const TRef<IKVNotifyOperation>& Operation) override {
    std::lock_guard L(FLock);
    FRequests.push_back(OperationAs<TKVStopOperation>(Operation)                ? "stop"
                        : OperationAs<TKVStartSampleRateOperation>(Operation) ? "start"
                                                                              : "other");
  }
  void PinData(TKVPin*, IInterface*) override {}

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FRequests;
};

inline TRef<IVNRealBuffer> RealBuffer(std::initializer_list<double> Values) {
  return MakeRef<TVNRealBuffer>(std::span<const double>(Values.begin(), Values.size()));
}
inline std::vector<double> ValuesOf(const TRef<IVNDataBuffer>& B) {
  auto* R = static_cast<IVNRealBuffer*>(B.Get());
  return {R->Data(), R->Data() + R->Size()};
}

}  // namespace VantorTest
