// Test-only hooks of the pin library, for the tests that must stop a thread
// at one exact step or see what the library keeps. Nothing in the library
// calls them; with no hook installed the step costs one relaxed load, on a
// path that is about to make a system call anyway. Internal: not installed.
// Thread: any; a test installs a hook before the threads it steers start and
// removes it after they have finished.
#pragma once

#include <cstdint>

#include "rtl/System.h"

namespace Kavrin::Detail {

// Called by a thread about to sleep on a lock's word, after it has set the
// waiters flag and seen that the lock is still the one its object uses (the
// last step before the futex call). Null removes the hook.
using TSleepHook = void (*)(void* Context);
PACKAGE void TEST_SetSleepHook(TSleepHook Hook, void* Context) noexcept;

}  // namespace Kavrin::Detail
namespace Kavrin {
class TKVObject;
}  // namespace Kavrin
namespace Kavrin::Detail {

// Whether Object's lock is biased to the calling thread now: its next
// uncontended hold and release by this thread take no locked instruction.
PACKAGE bool TEST_LockBiasedToThisThread(const TKVObject& Object) noexcept;

// Connection lists alive in the process (current and replaced ones kept for
// a delivery that may still read them).
PACKAGE std::int64_t TEST_LiveConnectionLists() noexcept;

}  // namespace Kavrin::Detail
