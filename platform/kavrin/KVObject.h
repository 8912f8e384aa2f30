// Lockable objects: every pin and every component's LockObject is a TKVObject.
//
// Each object refers to a lock that it may share with others. AddShareLock
// joins two objects' locks into one (sharing is transitive: objects joined by
// any path of share links are under one lock); RemoveShareLock removes the link
// between two objects, and each group of objects still linked keeps or gets a
// lock of its own. Locks are recursive for the thread that holds them.
//
// Lock rules (share/doc/GenericComponents/design-notes.md): a merge or split may
// be called by a thread
// that holds one of the locks involved; it never waits for a lock the caller
// holds, and it never lets a second thread in: a lock split off while the caller
// holds it stays held by the caller until the caller's hold ends, and a thread
// waiting on a lock that gets merged goes on waiting on the merged lock.
//
// Cost: taking and releasing a lock that no other thread holds touches only
// that lock's own state (no system call, no allocation, no process-wide
// lock), so holds of unrelated objects on different threads never contend. A
// lock that one thread keeps taking is reserved for it: its holds then take
// no locked instruction at all, and the first other thread that wants the
// lock revokes the reservation once (one process-wide memory barrier). A thread that finds the lock held spins briefly, then sleeps
// on the lock's word (a futex). Only the sharing changes (AddShareLock,
// RemoveShareLock, construction and destruction) take the library's
// structure lock.
#pragma once

#include <atomic>

#include "rtl/Classes.h"
#include "rtl/ThreadSafety.h"

namespace Kavrin {

// The counted write-lock guard: the lock is held until the last reference goes.
class IKVLockGuard : public IInterface {
 public:
  virtual TObject* GetInstance() noexcept = 0;

 protected:
  ~IKVLockGuard() = default;
};

// The lock an object refers to: opaque here, defined in KVObject.cpp.
class TKVLockCell;

// A capability for clang's thread-safety analysis: a field that an object's
// lock guards says VN_GUARDED_BY(this), and TScopedLock and TWriteLock hold
// it. Objects that share a lock are distinct capabilities to the analysis:
// code that holds one object's lock and relies on another sharing it says so
// with AssertHeldThrough, which debug builds check.
class PACKAGE VN_CAPABILITY("mutex") TKVObject : public TPersistent {
  DECLARE_CLASS(TKVObject)
 public:
  TKVObject();
  // Starts out sharing ShareWith's lock (the link counts as an AddShareLock
  // link, but no traced call is made).
  explicit TKVObject(TKVObject* ShareWith);
  // Removes the object's share links (untraced). Must not run while another
  // thread holds the object's lock (asserted in debug builds).
  ~TKVObject() override;

  // Takes the write lock, waiting while another thread holds it.
  // Allocates the guard (the framework's own holds use TScopedLock, or
  // TWriteLock where they must be traced as WriteLock).
  // Thread: any; the guard's last reference must be released by the thread
  // that took it. Locks: takes this object's lock. Refs: returns the first
  // reference to a new guard; traced as "WriteLock" (before the lock is taken)
  // and, on the last release, "LockRelease" (after it is released).
  TRef<IKVLockGuard> WriteLock();

  // Puts this object and Other under one lock; a pair that already shares
  // changes nothing (the link is recorded all the same). Thread: any; may be
  // called while holding either lock. Waits while a different thread holds
  // either lock; two threads merging each other's held locks deadlock, as any
  // inverted lock order does. Raises EInvalidOperation for a null Other.
  // Traced as "AddShareLock", before anything changes.
  void AddShareLock(TKVObject* Other);
  // Ends the sharing link between this object and Other; every group of
  // objects still linked keeps or gets a lock of its own. A lock split off
  // while a thread holds the old one stays held by that thread until its hold
  // ends. Thread: any; never waits. Raises EInvalidOperation for a null Other.
  // Traced as "RemoveShareLock".
  void RemoveShareLock(TKVObject* Other);

  // Whether the two objects are under one lock now. Thread: any. Locks: the
  // structure lock, briefly.
  bool SharesLockWith(const TKVObject* Other) const;
  // Whether the calling thread holds this object's lock (a lock split off
  // while it held it counts). Thread: any. Locks: the structure lock, briefly.
  bool LockedByCurrentThread() const;
  // Whether the calling thread holds any object's lock now (a guard or a
  // scoped hold). Thread: any; touches only the caller's thread-local state.
  static bool ThreadHoldsAnyLock() noexcept;
  // Threads blocked now waiting for this object's lock, for tests that must
  // know a thread is blocked. Thread: any.
  int TEST_WaitingThreads() const;

  // Tells clang's analysis that this object's lock is held, because it is
  // the lock of Held, which the caller holds: for code that takes one object's
  // lock and relies on another sharing it. Debug builds (NDEBUG not defined)
  // abort, naming both objects, when the two do not share a lock or the
  // calling thread does not hold it; release builds check nothing.
  // Thread: any. Locks: Held's, held by the caller; debug builds take the
  // structure lock briefly.
  void AssertHeldThrough(const TKVObject& Held) const VN_REQUIRES(Held) VN_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    CheckHeldThrough(Held);
#else
    static_cast<void>(Held);
#endif
  }

  // The framework's own scoped hold: the same lock as WriteLock, without a
  // guard object (no allocation) and without tracing. Thread: the thread
  // that constructs it destroys it. Uncontended, construction and destruction
  // are one atomic operation each on the lock's own word, or plain stores and
  // loads when the lock is reserved for the thread.
  class PACKAGE VN_SCOPED_CAPABILITY TScopedLock {
   public:
    explicit TScopedLock(const TKVObject& Object) VN_ACQUIRE(Object);
    ~TScopedLock() VN_RELEASE();
    TScopedLock(const TScopedLock&) = delete;
    TScopedLock& operator=(const TScopedLock&) = delete;

   private:
    TKVLockCell* FCell;
  };

  // WriteLock for the framework's own scoped holds, as clang's analysis sees
  // them: the guard WriteLock returns (allocated, traced as "WriteLock" and
  // "LockRelease" as ever), held until the scope ends. Thread: the thread
  // that constructs it destroys it. Locks: takes Object's lock.
  class VN_SCOPED_CAPABILITY TWriteLock {
   public:
    explicit TWriteLock(TKVObject& Object) VN_ACQUIRE(Object) : FGuard(Object.WriteLock()) {}
    ~TWriteLock() VN_RELEASE() {}
    TWriteLock(const TWriteLock&) = delete;
    TWriteLock& operator=(const TWriteLock&) = delete;

   private:
    TRef<IKVLockGuard> FGuard;
  };

 private:
  friend class TKVLockCell;
  // AssertHeldThrough's check: aborts unless this object shares Held's lock
  // and the calling thread holds it.
  void CheckHeldThrough(const TKVObject& Held) const noexcept;
  // Written under the library's structure lock; read by the hold path without it.
  std::atomic<TKVLockCell*> FCell;
};

}  // namespace Kavrin

#ifndef VN_NO_USING_NAMESPACE
using namespace Kavrin;
#endif
