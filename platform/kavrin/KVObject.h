// Lockable objects: every pin and every component's LockObject is a TKVObject.
//
// Each object refers to a lock that it may share with others. AddShareLock
// joins two objects' locks into one (sharing is transitive: objects joined by
// any path of share links are under one lock); RemoveShareLock removes the link
// between two objects, and each group of objects still linked keeps or gets a
// lock of its own. Locks are recursive for the thread that holds them.
//
// Lock rules (doc/design-notes.md): a merge or split may be called by a thread
// that holds one of the locks involved; it never waits for a lock the caller
// holds, and it never lets a second thread in: a lock split off while the caller
// holds it stays held by the caller until the caller's hold ends, and a thread
// waiting on a lock that gets merged goes on waiting on the merged lock.
#pragma once

#include "rtl/Classes.h"

namespace Kavrin {

// The counted write-lock guard: the lock is held until the last reference goes.
class IKVLockGuard : public IInterface {
 public:
  virtual TObject* GetInstance() noexcept = 0;

 protected:
  ~IKVLockGuard() = default;
};

namespace Detail {
class TKVLockCell;
}

class PACKAGE TKVObject : public TPersistent {
  DECLARE_CLASS(TKVObject)
 public:
  TKVObject();
  // Starts out sharing ShareWith's lock (the link counts as an AddShareLock
  // link, but no traced call is made).
  explicit TKVObject(TKVObject* ShareWith);
  ~TKVObject() override;

  // Takes the write lock, waiting while another thread holds it.
  // Thread: any. Locks: takes this object's lock. Refs: returns the first
  // reference to a new guard; traced as "WriteLock" and, on the last release,
  // "LockRelease".
  TRef<IKVLockGuard> WriteLock();

  // Puts this object and Other under one lock; a pair that already shares
  // changes nothing. Thread: any; may be called while holding either lock.
  // Waits for the other lock if a different thread holds it. Traced as "AddShareLock".
  void AddShareLock(TKVObject* Other);
  // Ends the sharing link between this object and Other. Traced as "RemoveShareLock".
  void RemoveShareLock(TKVObject* Other);

  // Whether the two objects are under one lock now. Thread: any.
  bool SharesLockWith(const TKVObject* Other) const;
  // Whether the calling thread holds this object's lock.
  bool LockedByCurrentThread() const;

  // The framework's own scoped hold: the same lock as WriteLock, without a
  // guard object (no allocation) and without tracing.
  class PACKAGE TScopedLock {
   public:
    explicit TScopedLock(const TKVObject& Object);
    ~TScopedLock();
    TScopedLock(const TScopedLock&) = delete;
    TScopedLock& operator=(const TScopedLock&) = delete;

   private:
    Detail::TKVLockCell* FCell;
  };

 private:
  friend class Detail::TKVLockCell;
  Detail::TKVLockCell* FCell;  // guarded by the library's structure lock
};

}  // namespace Kavrin

using namespace Kavrin;
