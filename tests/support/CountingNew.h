// Replaces the global operator new and delete with counting forms, for the
// programs that measure allocations (a test and a benchmark). Include it in
// exactly one source file of a program: the replacements are definitions.
//
// Counts are kept for the whole process and for each thread (the thread that
// allocates), so a measurement can tell a delivering thread's allocations
// from the main thread's. Buffer storage uses the aligned forms: they count
// alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace CountingNew {

inline std::atomic<std::int64_t> GTotal{0};
// Plain thread_local data of the program itself: reading or writing it never allocates.
inline thread_local std::int64_t GThisThread = 0;

inline void Count() noexcept {
  GTotal.fetch_add(1, std::memory_order_relaxed);
  ++GThisThread;
}
// Allocations by every thread so far.
inline std::int64_t Total() noexcept { return GTotal.load(std::memory_order_relaxed); }
// Allocations by the calling thread so far.
inline std::int64_t ThisThread() noexcept { return GThisThread; }

}  // namespace CountingNew

// The replacements pair malloc with free themselves; GCC's check cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t Size) {
  CountingNew::Count();
  if (void* P = std::malloc(Size == 0 ? 1 : Size)) return P;
  throw std::bad_alloc();
}
void* operator new[](std::size_t Size) { return operator new(Size); }
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
  CountingNew::Count();
  return std::malloc(Size == 0 ? 1 : Size);
}
void* operator new[](std::size_t Size, const std::nothrow_t& Tag) noexcept {
  return operator new(Size, Tag);
}
void operator delete(void* P) noexcept { std::free(P); }
void operator delete[](void* P) noexcept { std::free(P); }
void operator delete(void* P, std::size_t) noexcept { std::free(P); }
void operator delete[](void* P, std::size_t) noexcept { std::free(P); }
void* operator new(std::size_t Size, std::align_val_t Align) {
  CountingNew::Count();
  const auto A = static_cast<std::size_t>(Align);
  if (void* P = std::aligned_alloc(A, (Size + A - 1) / A * A + (Size == 0 ? A : 0))) return P;
  throw std::bad_alloc();
}
void* operator new[](std::size_t Size, std::align_val_t Align) { return operator new(Size, Align); }
void operator delete(void* P, std::align_val_t) noexcept { std::free(P); }
void operator delete[](void* P, std::align_val_t) noexcept { std::free(P); }
void operator delete(void* P, std::size_t, std::align_val_t) noexcept { std::free(P); }
void operator delete[](void* P, std::size_t, std::align_val_t) noexcept { std::free(P); }
#pragma GCC diagnostic pop
