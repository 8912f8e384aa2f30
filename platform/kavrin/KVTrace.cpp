#include "kavrin/KVTrace.h"

namespace Kavrin {

namespace {
// Written before the hook (release) and read after it (acquire), so a hook
// never runs with the context of another installation.
std::atomic<void*> GTraceContext{nullptr};
}  // namespace

void TEST_SetTraceHook(TKVTraceHook Hook, void* Context) noexcept {
  GTraceContext.store(Context, std::memory_order_release);
  Detail::GTraceHook.store(Hook, std::memory_order_release);
}

namespace Detail {

std::atomic<TKVTraceHook> GTraceHook{nullptr};

void CallTraceHook(const char* Name, const void* Object, const void* Argument) {
  const TKVTraceHook Hook = GTraceHook.load(std::memory_order_acquire);
  if (Hook == nullptr) return;
  const TKVTraceRecord Record{Name, Object, Argument, TraceDepth()};
  Hook(GTraceContext.load(std::memory_order_acquire), Record);
}

int& TraceDepth() noexcept {
  thread_local int Depth = 0;
  return Depth;
}

}  // namespace Detail
}  // namespace Kavrin
