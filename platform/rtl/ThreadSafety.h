// Lock contracts the compiler checks: clang's thread-safety attributes under
// short names, and a standard mutex that carries them.
//
// A field that a lock guards says so with VN_GUARDED_BY(Lock); a function that
// must be called with a lock held says VN_REQUIRES(Lock); clang builds with
// -Wthread-safety then refuse code that breaks the contract. Other compilers see
// nothing. The platform's own locks (the futex-based ones) are declared as
// capabilities the same way.
// Thread: any (declarations only).
#pragma once

#include "rtl/LanguageLevel.h"

#include <mutex>

#if defined(__clang__)
#define VN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VN_THREAD_ATTRIBUTE(x)
#endif

#define VN_CAPABILITY(x) VN_THREAD_ATTRIBUTE(capability(x))
#define VN_SCOPED_CAPABILITY VN_THREAD_ATTRIBUTE(scoped_lockable)
#define VN_GUARDED_BY(x) VN_THREAD_ATTRIBUTE(guarded_by(x))
#define VN_PT_GUARDED_BY(x) VN_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define VN_ACQUIRED_BEFORE(...) VN_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define VN_ACQUIRED_AFTER(...) VN_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define VN_REQUIRES(...) VN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define VN_REQUIRES_SHARED(...) VN_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define VN_ACQUIRE(...) VN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define VN_ACQUIRE_SHARED(...) VN_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define VN_RELEASE(...) VN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define VN_RELEASE_SHARED(...) VN_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define VN_TRY_ACQUIRE(...) VN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define VN_EXCLUDES(...) VN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define VN_ASSERT_CAPABILITY(x) VN_THREAD_ATTRIBUTE(assert_capability(x))
#define VN_RETURN_CAPABILITY(x) VN_THREAD_ATTRIBUTE(lock_returned(x))
#define VN_NO_THREAD_SAFETY_ANALYSIS VN_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace System {

// std::mutex with its contract visible to the analysis. Lowercase lock/unlock
// keep it usable with std::condition_variable_any and std::unique_lock.
// Thread: any. Locks: this mutex (not recursive).
class VN_CAPABILITY("mutex") TMutex {
 public:
  void lock() VN_ACQUIRE() { FMutex.lock(); }
  void unlock() VN_RELEASE() { FMutex.unlock(); }
  bool try_lock() VN_TRY_ACQUIRE(true) { return FMutex.try_lock(); }
  // Tells the analysis that the caller holds this mutex (checked by nobody:
  // for paths it cannot follow, such as a callback run under the lock).
  void AssertHeld() const VN_ASSERT_CAPABILITY(this) {}
  std::mutex& Native() noexcept { return FMutex; }

 private:
  std::mutex FMutex;
};

// Holds a TMutex for its scope. Thread: the one that made it.
class VN_SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& M) VN_ACQUIRE(M) : FMutex(M) { FMutex.lock(); }
  ~TMutexLock() VN_RELEASE() { FMutex.unlock(); }
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

 private:
  TMutex& FMutex;
};

}  // namespace System
