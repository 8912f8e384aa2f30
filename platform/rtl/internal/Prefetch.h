// Asking the processor for a cache line ahead of its use, for the hand-offs
// between threads: a line another core has just written costs a transfer on
// first touch, and a read followed by a write (a reference count) costs two
// unless the line is fetched for writing at once.
// Internal: not installed. Thread: any. Never faults, whatever the address.
#pragma once

namespace System::Detail {

// Fetches the line holding Address in the state that allows a write
// (exclusive), where the processor supports that; else for reading.
inline void PrefetchForWrite(const void* Address) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // PREFETCHW: a hint, and a no-op on the few x86-64 processors without it.
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(Address)));
#else
  __builtin_prefetch(Address, 1, 3);
#endif
}

// Fetches the line holding Address for reading.
inline void PrefetchForRead(const void* Address) noexcept { __builtin_prefetch(Address, 0, 3); }

}  // namespace System::Detail
