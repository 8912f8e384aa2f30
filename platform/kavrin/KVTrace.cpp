#include "kavrin/KVTrace.h"

namespace Kavrin {

namespace {
// Written before the hook (release) and read after it (acquire), so a hook
// never runs with the context of another installation.
std::atomic<void*> GTraceContext{nullptr};

int& TraceDepth() noexcept {
  thread_local int Depth = 0;
  return Depth;
}
}  // namespace

std::atomic<TKVTraceHook> TKVTracing::FHook{nullptr};

void TEST_SetTraceHook(TKVTraceHook Hook, void* Context) noexcept {
  GTraceContext.store(Context, std::memory_order_release);
  TKVTracing::FHook.store(Hook, std::memory_order_release);
}

void TKVTracing::Report(const char* Name, const void* Object, const void* Argument) {
  const TKVTraceHook Hook = FHook.load(std::memory_order_acquire);
  if (Hook == nullptr) return;
  const TKVTraceRecord Record{Name, Object, Argument, TraceDepth()};
  Hook(GTraceContext.load(std::memory_order_acquire), Record);
}

void TKVTracing::Enter(const char* Name, const void* Object, const void* Argument) {
  Report(Name, Object, Argument);
  ++TraceDepth();
}

void TKVTracing::Leave() noexcept { --TraceDepth(); }

}  // namespace Kavrin
