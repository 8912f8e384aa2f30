// A test hook on the outside calls that the pin library, the signal and the
// audio frameworks offer to components. Tests install a hook to record every
// call (its name, object and argument, in order, with its nesting depth) and to
// inject faults: a hook that throws makes the traced call throw before it does
// anything. Production code never installs a hook; with none installed a traced
// call costs one relaxed atomic load.
//
// Names are "Class.Operation" or the operation alone, for example "WriteLock",
// "LockRelease", "AddShareLock", "RemoveShareLock", "IsConnected", "Notify",
// "TKVStopOperation.Create", "TVNKVSourcePin.Stop", "SubmitBuffer", "CopyFrom",
// "TVNRealBuffer.Create", "AddBuffer", "Clear", "GetInstance".
#pragma once

#include <atomic>

#include "rtl/System.h"

namespace Kavrin {

struct TKVTraceRecord {
  const char* Name;
  const void* Object;    // the object the operation is called on (or the new object)
  const void* Argument;  // its first object argument, or null
  int Depth;             // 0 for a call that no traced call encloses in this thread
};

using TKVTraceHook = void (*)(void* Context, const TKVTraceRecord& Record);

// Installs (or with null removes) the hook. Thread: any; a test installs it
// before the threads it observes start.
PACKAGE void TEST_SetTraceHook(TKVTraceHook Hook, void* Context) noexcept;

// What the inline helpers below and the framework's traced fast paths ask:
// whether a hook is installed. Only HookInstalled and Report are for callers.
class PACKAGE TKVTracing {
 public:
  TKVTracing() = delete;
  // Whether a hook is installed now; code with a faster way for the untraced
  // case takes it only when this is false. Thread: any; one relaxed atomic load.
  static bool HookInstalled() noexcept { return FHook.load(std::memory_order_relaxed) != nullptr; }
  // Reports one call to the installed hook, if there is one. Raises what the
  // hook raises. Thread: any.
  static void Report(const char* Name, const void* Object, const void* Argument);

 private:
  friend class TKVTraceScope;
  friend void TEST_SetTraceHook(TKVTraceHook Hook, void* Context) noexcept;
  // Report, then the calling thread's calls count one deeper until Leave.
  static void Enter(const char* Name, const void* Object, const void* Argument);
  static void Leave() noexcept;

  static std::atomic<TKVTraceHook> FHook;
};

// Reports one call to the hook. Raises what the hook raises.
inline void KVTrace(const char* Name, const void* Object, const void* Argument = nullptr) {
  if (TKVTracing::HookInstalled()) TKVTracing::Report(Name, Object, Argument);
}

// Reports a call and counts the calls it makes as nested (Depth + 1).
class TKVTraceScope {
 public:
  TKVTraceScope(const char* Name, const void* Object, const void* Argument = nullptr) {
    if (TKVTracing::HookInstalled()) {
      TKVTracing::Enter(Name, Object, Argument);
      FActive = true;
    }
  }
  ~TKVTraceScope() {
    if (FActive) TKVTracing::Leave();
  }
  TKVTraceScope(const TKVTraceScope&) = delete;
  TKVTraceScope& operator=(const TKVTraceScope&) = delete;

 private:
  bool FActive = false;
};

}  // namespace Kavrin

#ifndef VN_NO_USING_NAMESPACE
using namespace Kavrin;
#endif
