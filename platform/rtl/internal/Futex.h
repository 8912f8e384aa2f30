// Sleeping on a 32-bit atomic word and waking its sleepers (the futex system
// call), and spinning before that, for the platform's locks and hand-offs. A wake needs only the word's
// address, not the object: a waker may wake after the sleeper has let the
// object go (the kernel ignores an address that no one sleeps on).
// Internal: not installed. Thread: any.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace System::Detail {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

inline std::uint32_t* FutexAddress(std::atomic<std::uint32_t>& Word) noexcept {
  return reinterpret_cast<std::uint32_t*>(&Word);
}

// Sleeps while *Word holds Expected, until woken or Timeout has passed
// (negative: no timeout). May return early (a signal, a spurious wake-up):
// callers re-check their condition.
inline void FutexWait(std::uint32_t* Word, std::uint32_t Expected,
                      std::chrono::nanoseconds Timeout = std::chrono::nanoseconds(-1)) noexcept {
  timespec Relative{};
  timespec* Limit = nullptr;
  if (Timeout.count() >= 0) {
    Relative.tv_sec = static_cast<time_t>(Timeout.count() / 1000000000);
    Relative.tv_nsec = static_cast<long>(Timeout.count() % 1000000000);
    Limit = &Relative;
  }
  ::syscall(SYS_futex, Word, FUTEX_WAIT_PRIVATE, Expected, Limit, nullptr, 0);
}

inline void FutexWait(std::atomic<std::uint32_t>& Word, std::uint32_t Expected,
                      std::chrono::nanoseconds Timeout = std::chrono::nanoseconds(-1)) noexcept {
  FutexWait(FutexAddress(Word), Expected, Timeout);
}

// Wakes up to Count sleepers on Word.
inline void FutexWake(std::uint32_t* Word, int Count) noexcept {
  ::syscall(SYS_futex, Word, FUTEX_WAKE_PRIVATE, Count, nullptr, nullptr, 0);
}
inline void FutexWake(std::atomic<std::uint32_t>& Word, int Count) noexcept {
  FutexWake(FutexAddress(Word), Count);
}

// One round of a spin before sleeping: tells the processor we are waiting.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace System::Detail
