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

// The steps of a thread's sleep on a lock's word at which the hook is called.
enum class TSleepStep {
  // On the way in, before the thread looks at the word again (what it read
  // may be stale by then) and sets the waiters flag.
  Entry,
  // After it has set the waiters flag and seen that the lock is still the
  // one its object uses: the last step before the futex call.
  BeforeWait,
  // Debug builds only (the hold's fast path carries no hook otherwise): a
  // thread taking a lock has read its object's cell and is about to take
  // the cell's word.
  BeforeTake,
};
// Called by a thread in a sleep on a lock's word (and, in debug builds, on
// its way to take one), at Step. Null removes the hook.
using TSleepHook = void (*)(void* Context, TSleepStep Step);
PACKAGE void TEST_SetSleepHook(TSleepHook Hook, void* Context) noexcept;

// Lock cells in use: taken from the pool (or made) and not back in it. A
// lock whose objects are all gone gives its cell back by the end of its last
// hold.
PACKAGE std::int64_t TEST_LockCellsInUse() noexcept;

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
