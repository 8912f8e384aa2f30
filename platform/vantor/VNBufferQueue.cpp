#include "vantor/VNBufferQueue.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <new>
#include <mutex>
#include <thread>

#include "vcl/Forms.h"

namespace Vantor {
namespace Detail {

namespace {

// Flagged producers wait on one condition: their own hand-off done, the main
// thread blocked inside a callback (it cannot serve them), or a filter they
// are delivering into being destroyed. Each of these is rare next to the
// round trip through the main thread, so one mutex and condition serve all.
std::mutex GHandoffLock;
std::condition_variable GHandoffChanged;
// Nested VNWaitForOtherThread calls on the main thread inside a callback.
std::atomic<int> GMainBlocked{0};

void NotifyHandoffWaiters() noexcept {
  { std::lock_guard L(GHandoffLock); }
  GHandoffChanged.notify_all();
}

}  // namespace

// One flagged hand-off: the delivering thread waits until the main thread has
// processed the buffer, or it was dropped.
class TVNHandoff {
 public:
  void Release() noexcept {
    if (FDone.exchange(true, std::memory_order_acq_rel)) return;
    NotifyHandoffWaiters();
  }
  bool Done() const noexcept { return FDone.load(std::memory_order_acquire); }
  // Makes a finished ticket that no one else refers to ready for another hand-off.
  void Rearm() noexcept { FDone.store(false, std::memory_order_relaxed); }

  // Waits until done, the main thread blocks inside a callback, or Abandon()
  // (a filter being destroyed) holds.
  template <class TAbandon>
  void Wait(TAbandon Abandon) {
    std::unique_lock L(GHandoffLock);
    GHandoffChanged.wait(L, [&] {
      return Done() || GMainBlocked.load(std::memory_order_acquire) > 0 || Abandon();
    });
  }

 private:
  std::atomic<bool> FDone{false};
};

class TVNOriginState : public std::enable_shared_from_this<TVNOriginState> {
 public:
  void Enter() noexcept { FOutstanding.fetch_add(1, std::memory_order_acq_rel); }
  void Leave() noexcept {
    if (FOutstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) Application->Wake();
  }
  std::int64_t Outstanding() const noexcept { return FOutstanding.load(std::memory_order_acquire); }

 private:
  std::atomic<std::int64_t> FOutstanding{0};
};

namespace {
// The origin of what this thread queues: the stream thread's scope, or on the
// main thread the origin of the buffer whose callback runs.
__attribute__((tls_model("initial-exec"))) thread_local TVNOriginState* GCurrentOrigin = nullptr;
}  // namespace

// A queued buffer with its hand-off ticket and origin. Dropping the item,
// however that happens, releases the waiter; the buffer goes first, so that a
// source that reuses buffers sees it free again when its thread resumes.
struct TVNQueueItem {
  TRef<IVNDataBuffer> Buffer;
  std::shared_ptr<TVNHandoff> Ticket;
  std::shared_ptr<TVNOriginState> Origin;

  TVNQueueItem(TRef<IVNDataBuffer> B, std::shared_ptr<TVNHandoff> T,
               std::shared_ptr<TVNOriginState> O) noexcept
      : Buffer(std::move(B)), Ticket(std::move(T)), Origin(std::move(O)) {
    if (Origin) Origin->Enter();
  }
  TVNQueueItem(TVNQueueItem&&) noexcept = default;
  TVNQueueItem& operator=(TVNQueueItem&&) = delete;
  ~TVNQueueItem() { Drop(); }
  void Drop() noexcept {
    Buffer = nullptr;
    if (Ticket) std::exchange(Ticket, nullptr)->Release();
    if (Origin) std::exchange(Origin, nullptr)->Leave();
  }
};

// A first-in first-out queue that keeps its storage, so that once warm a
// queued buffer costs the delivering thread no allocation (a deque frees and
// allocates a chunk every few items as it moves). T's move constructor must
// not throw.
template <class T>
class TVNRing {
 public:
  TVNRing() noexcept = default;
  ~TVNRing() { Clear(); }
  TVNRing(const TVNRing&) = delete;
  TVNRing& operator=(const TVNRing&) = delete;

  bool Empty() const noexcept { return FCount == 0; }
  std::size_t Size() const noexcept { return FCount; }
  template <class... A>
  void EmplaceBack(A&&... Args) {
    if (FCount == FCapacity) Grow();
    new (At(FCount)) T(std::forward<A>(Args)...);
    ++FCount;
  }
  T& Front() noexcept { return *At(0); }
  void PopFront() noexcept {
    At(0)->~T();
    FHead = (FHead + 1) % FCapacity;
    --FCount;
  }
  void PopBack() noexcept {
    At(FCount - 1)->~T();
    --FCount;
  }
  // Front to back, as they were queued.
  void Clear() noexcept {
    while (FCount > 0) PopFront();
  }
  void Swap(TVNRing& Other) noexcept {
    std::swap(FSlots, Other.FSlots);
    std::swap(FCapacity, Other.FCapacity);
    std::swap(FHead, Other.FHead);
    std::swap(FCount, Other.FCount);
  }

 private:
  struct alignas(T) TSlot {
    unsigned char Bytes[sizeof(T)];
  };
  T* At(std::size_t I) noexcept {
    return std::launder(reinterpret_cast<T*>(FSlots[(FHead + I) % FCapacity].Bytes));
  }
  void Grow() {
    const std::size_t NewCapacity = FCapacity == 0 ? 16 : FCapacity * 2;
    auto Slots = std::make_unique<TSlot[]>(NewCapacity);
    for (std::size_t I = 0; I < FCount; ++I) {
      new (Slots[I].Bytes) T(std::move(*At(I)));
      At(I)->~T();
    }
    FSlots = std::move(Slots);
    FCapacity = NewCapacity;
    FHead = 0;
  }

  std::unique_ptr<TSlot[]> FSlots;
  std::size_t FCapacity = 0;
  std::size_t FHead = 0;
  std::size_t FCount = 0;
};
using TVNItemQueue = TVNRing<TVNQueueItem>;

namespace {
// The item whose callback runs on this (the main) thread now, innermost.
__attribute__((tls_model("initial-exec"))) thread_local TVNQueueItem* GRunningItem = nullptr;
// Cores whose drain was put off while the main thread waited inside a callback.
thread_local std::vector<std::weak_ptr<TVNQueueCore>> GDeferredDrains;
}  // namespace

// The state shared by the queue and the work items it posts. A work item that
// runs after the queue died finds Destroying set and does nothing.
class TVNQueueCore {
 public:
  explicit TVNQueueCore(TVNBufferQueueCallback Callback, TObject* Sender)
      : FCallback(Callback), FSender(Sender) {}

  std::mutex Lock;
  std::condition_variable Idle;  // signalled when a running callback returns
  TVNItemQueue Items;
  bool Destroying = false;
  bool DrainPending = false;     // a drain item is posted and has not started
  bool Running = false;          // a callback runs now
  std::thread::id RunningThread;
  // Items waiting plus a callback running; read without the lock by Busy().
  std::atomic<std::size_t> Outstanding{0};
  std::atomic<std::uint64_t> Dropped{0};

  // Posts one drain item unless one is pending. Called with Lock held.
  static void PostDrainLocked(const std::shared_ptr<TVNQueueCore>& Core) {
    if (Core->DrainPending || Core->Destroying || Core->Items.Empty()) return;
    Application->Post([Core] { Drain(Core); });
    Core->DrainPending = true;
  }

  // Drops every waiting item (outside the lock, by the caller's Dropped).
  // Called with Lock held.
  void TakeAllLocked(TVNItemQueue& Into) {
    Dropped.fetch_add(Items.Size(), std::memory_order_relaxed);
    Outstanding.fetch_sub(Items.Size(), std::memory_order_acq_rel);
    Into.Swap(Items);
  }

  // Main thread: hands the buffers that waited when it began to the callback,
  // one at a time, without the lock, in a bounded batch; the rest is posted
  // again behind the loop's other work.
  static void Drain(const std::shared_ptr<TVNQueueCore>& Core) {
    std::unique_lock L(Core->Lock);
    Core->DrainPending = false;
    if (Core->Destroying) return;
    if (Core->Running || GMainBlocked.load(std::memory_order_acquire) > 0) {
      // A callback of this queue runs further up this thread's stack (it
      // drains the rest when it returns), or the main thread waits inside a
      // callback: handlers never nest, the drain is put off.
      // A put-off drain stays pending, so that a flood meanwhile posts no more.
      if (!Core->Running) {
        GDeferredDrains.push_back(Core);
        Core->DrainPending = true;
      }
      return;
    }
    std::size_t Budget = std::min(Core->Items.Size(), VNQueueBatchLimit);
    struct TRepost {
      const std::shared_ptr<TVNQueueCore>& Core;
      std::unique_lock<std::mutex>& L;
      ~TRepost() {
        // The buffers behind this batch (or behind a failed callback) still
        // reach the callback, later, after the loop's other work.
        if (!L.owns_lock()) L.lock();
        try {
          PostDrainLocked(Core);
        } catch (...) {
          // Out of memory: the next AddBuffer posts the drain.
        }
      }
    } Repost{Core, L};
    for (; Budget > 0 && !Core->Destroying && !Core->Items.Empty(); --Budget) {
      TVNQueueItem Item(std::move(Core->Items.Front()));
      Core->Items.PopFront();
      Core->Running = true;
      Core->RunningThread = std::this_thread::get_id();
      L.unlock();
      {
        struct TRunning {
          TVNQueueItem* OuterItem = GRunningItem;
          TVNOriginState* OuterOrigin = GCurrentOrigin;
          TRunning(TVNQueueItem& I) {
            GRunningItem = &I;
            GCurrentOrigin = I.Origin.get();
          }
          ~TRunning() {
            GRunningItem = OuterItem;
            GCurrentOrigin = OuterOrigin;
          }
        } Running(Item);
        struct TEnd {
          const std::shared_ptr<TVNQueueCore>& Core;
          std::unique_lock<std::mutex>& L;
          TVNQueueItem& Item;
          ~TEnd() {
            Item.Drop();
            L.lock();
            Core->Running = false;
            Core->RunningThread = std::thread::id();
            Core->Outstanding.fetch_sub(1, std::memory_order_acq_rel);
            Core->Idle.notify_all();
          }
        } End{Core, L, Item};
        if (Core->FCallback) Core->FCallback(Core->FSender, Item.Buffer);
      }
      if (Application->BudgetSpent()) break;
    }
  }

  TVNBufferQueueCallback FCallback;
  TObject* FSender;
};

// ---------------------------------------------------------------------------
// TVNFilterGate

void TVNFilterGate::Close() noexcept {
  if (FClosing.exchange(true, std::memory_order_acq_rel)) return;
  NotifyHandoffWaiters();
}

void TVNFilterGate::StopPassing() noexcept { FStopSerial.fetch_add(1, std::memory_order_seq_cst); }

void TVNFilterGate::WaitForSends() const noexcept {
  if (Application->IsMainThread()) return;  // main-thread sends run on this very thread
  for (int N = FSending.load(std::memory_order_seq_cst); N != 0;
       N = FSending.load(std::memory_order_seq_cst))
    FSending.wait(N, std::memory_order_seq_cst);
}

bool TVNFilterGate::BeginSend(std::uint32_t Since) noexcept {
  FSending.fetch_add(1, std::memory_order_seq_cst);
  if (!Closing() && FStopSerial.load(std::memory_order_seq_cst) == Since) return true;
  EndSend();
  return false;
}

void TVNFilterGate::EndSend() noexcept {
  FSending.fetch_sub(1, std::memory_order_seq_cst);
  FSending.notify_all();
}

}  // namespace Detail

namespace {
// Initial-exec: read straight from the thread pointer on every delivery.
__attribute__((tls_model("initial-exec"))) thread_local TVNHandoffScope* GInnermostScope = nullptr;

// The delivering thread's hand-off ticket, reused once the queue, the main
// thread and the scope have let go of it (one allocation per thread, not per
// buffer).
thread_local std::shared_ptr<Detail::TVNHandoff> GSpareTicket;

std::shared_ptr<Detail::TVNHandoff> TakeTicket() {
  if (GSpareTicket && GSpareTicket.use_count() == 1 && GSpareTicket->Done()) {
    GSpareTicket->Rearm();
    return GSpareTicket;
  }
  GSpareTicket = std::make_shared<Detail::TVNHandoff>();
  return GSpareTicket;
}
}  // namespace

TVNMainThreadBufferQueue::TVNMainThreadBufferQueue(TVNBufferQueueCallback Callback)
    : FCore(std::make_shared<Detail::TVNQueueCore>(Callback, this)) {
  KVTrace("TVNMainThreadBufferQueue.Create", static_cast<TObject*>(this));
}

TVNMainThreadBufferQueue::~TVNMainThreadBufferQueue() {
  try {
    KVTrace("TVNMainThreadBufferQueue.Destroy", static_cast<TObject*>(this));
  } catch (...) {
    // A destructor cannot pass the hook's exception on; the queue still goes.
  }
  Detail::TVNItemQueue Dropped;
  {
    std::unique_lock L(FCore->Lock);
    FCore->Destroying = true;
    FCore->TakeAllLocked(Dropped);
    // A callback running in another thread is waited for; one running in this
    // thread (its handler is destroying the queue's owner) is not.
    FCore->Idle.wait(L, [&] {
      return !FCore->Running || FCore->RunningThread == std::this_thread::get_id();
    });
  }
  // Dropped goes here, outside the lock, releasing every waiting thread.
}

void TVNMainThreadBufferQueue::AddBuffer(TRef<IVNDataBuffer> Buffer, bool WaitForMainThread) {
  KVTrace("AddBuffer", static_cast<TObject*>(this), Buffer.Get());
  if (!Buffer) throw EVNBufferError("TVNMainThreadBufferQueue.AddBuffer: the buffer is null");
  std::shared_ptr<Detail::TVNHandoff> Ticket;
  // While the main thread waits inside a callback it serves no hand-off.
  if (WaitForMainThread && !Application->IsMainThread() &&
      Detail::GMainBlocked.load(std::memory_order_acquire) == 0)
    Ticket = TakeTicket();
  std::shared_ptr<Detail::TVNOriginState> Origin;
  if (Detail::GCurrentOrigin != nullptr) Origin = Detail::GCurrentOrigin->shared_from_this();
  {
    std::lock_guard L(FCore->Lock);
    if (FCore->Destroying) {
      FCore->Dropped.fetch_add(1, std::memory_order_relaxed);
      return;  // the queue is going: the buffer is dropped at once
    }
    FCore->Items.EmplaceBack(std::move(Buffer), Ticket, std::move(Origin));
    FCore->Outstanding.fetch_add(1, std::memory_order_acq_rel);
    try {
      Detail::TVNQueueCore::PostDrainLocked(FCore);
    } catch (...) {
      FCore->Outstanding.fetch_sub(1, std::memory_order_acq_rel);
      FCore->Items.PopBack();
      throw;
    }
  }
  if (!Ticket) return;
  if (TVNHandoffScope* Scope = GInnermostScope) {
    if (!Scope->FFirst)
      Scope->FFirst = std::move(Ticket);
    else
      Scope->FPending.push_back(std::move(Ticket));
  } else
    Ticket->Wait([] { return false; });
}

void TVNMainThreadBufferQueue::Clear() {
  KVTrace("Clear", static_cast<TObject*>(this));
  Detail::TVNItemQueue Dropped;
  {
    std::lock_guard L(FCore->Lock);
    FCore->TakeAllLocked(Dropped);
  }
}

std::size_t TVNMainThreadBufferQueue::Count() const {
  std::lock_guard L(FCore->Lock);
  return FCore->Items.Size();
}

bool TVNMainThreadBufferQueue::Busy() const noexcept {
  return FCore->Outstanding.load(std::memory_order_acquire) != 0;
}

std::uint64_t TVNMainThreadBufferQueue::DroppedCount() const noexcept {
  return FCore->Dropped.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------

TVNHandoffScope::TVNHandoffScope(const Detail::TVNFilterGate* Gate) noexcept
    : FOuter(GInnermostScope), FGate(Gate) {
  GInnermostScope = this;
}

TVNHandoffScope::~TVNHandoffScope() { GInnermostScope = FOuter; }

bool TVNHandoffScope::GateClosing() const noexcept {
  for (const TVNHandoffScope* S = this; S != nullptr; S = S->FOuter)
    if (S->FGate != nullptr && S->FGate->Closing()) return true;
  return false;
}

void TVNHandoffScope::Wait() {
  if (!FFirst) return;
  FFirst->Wait([this] { return GateClosing(); });
  FFirst = nullptr;
  for (auto& Ticket : FPending) Ticket->Wait([this] { return GateClosing(); });
  FPending.clear();
}

// ---------------------------------------------------------------------------

void VNWaitForOtherThread(const std::function<bool()>& Done) {
  if (!Application->IsMainThread() || Detail::GRunningItem == nullptr) {
    Application->WaitUntil(Done);
    return;
  }
  // Inside a callback: its buffer counts as processed, and no producer waits
  // for a main thread that runs no handler until this wait ends.
  if (Detail::GRunningItem->Ticket) std::exchange(Detail::GRunningItem->Ticket, nullptr)->Release();
  Detail::GMainBlocked.fetch_add(1, std::memory_order_acq_rel);
  Detail::NotifyHandoffWaiters();
  struct TUnblock {
    ~TUnblock() {
      if (Detail::GMainBlocked.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      // The drains put off meanwhile go on, in the order they were put off.
      std::vector<std::weak_ptr<Detail::TVNQueueCore>> Deferred;
      Deferred.swap(Detail::GDeferredDrains);
      for (const auto& Weak : Deferred) {
        if (auto Core = Weak.lock()) {
          std::lock_guard L(Core->Lock);
          Core->DrainPending = false;
          try {
            Detail::TVNQueueCore::PostDrainLocked(Core);
          } catch (...) {
            // Out of memory: the next AddBuffer posts the drain.
          }
        }
      }
    }
  } Unblock;
  Application->WaitUntil(Done);
}

// ---------------------------------------------------------------------------

TVNStreamOrigin::TVNStreamOrigin() : FState(std::make_shared<Detail::TVNOriginState>()) {}

std::int64_t TVNStreamOrigin::Outstanding() const noexcept { return FState->Outstanding(); }

bool TVNStreamOrigin::WaitDrained(const std::function<bool()>& Cancelled) const {
  if (Application->IsMainThread()) return Outstanding() == 0;
  Application->WaitUntil([&] { return Outstanding() == 0 || Cancelled(); });
  return Outstanding() == 0;
}

TVNStreamOriginScope::TVNStreamOriginScope(const TVNStreamOrigin& Origin) noexcept
    : FOuter(Detail::GCurrentOrigin) {
  Detail::GCurrentOrigin = Origin.FState.get();
}

TVNStreamOriginScope::~TVNStreamOriginScope() { Detail::GCurrentOrigin = FOuter; }

}  // namespace Vantor
