#include "vantor/VNBufferQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "vcl/Forms.h"

namespace Vantor {
namespace Detail {

// One flagged hand-off: the delivering thread waits until the main thread has
// processed the buffer, or the queue has dropped it.
class TVNHandoff {
 public:
  void Release() noexcept {
    {
      std::lock_guard L(FLock);
      FDone = true;
    }
    FDoneCv.notify_all();
  }
  void Wait() {
    std::unique_lock L(FLock);
    FDoneCv.wait(L, [this] { return FDone; });
  }
  bool Done() {
    std::lock_guard L(FLock);
    return FDone;
  }

 private:
  std::mutex FLock;
  std::condition_variable FDoneCv;
  bool FDone = false;
};

// A queued buffer with its hand-off ticket. Dropping the item, however that
// happens, releases the waiter; the buffer goes first, so that a source that
// reuses buffers sees it free again when its thread resumes.
struct TVNQueueItem {
  TRef<IVNDataBuffer> Buffer;
  std::shared_ptr<TVNHandoff> Ticket;

  TVNQueueItem(TRef<IVNDataBuffer> B, std::shared_ptr<TVNHandoff> T) noexcept
      : Buffer(std::move(B)), Ticket(std::move(T)) {}
  TVNQueueItem(TVNQueueItem&&) noexcept = default;
  TVNQueueItem& operator=(TVNQueueItem&&) = delete;
  ~TVNQueueItem() { Drop(); }
  void Drop() noexcept {
    Buffer = nullptr;
    if (Ticket) std::exchange(Ticket, nullptr)->Release();
  }
};

// The state shared by the queue and the work items it posts. A work item that
// runs after the queue died finds Destroying set and does nothing.
class TVNQueueCore {
 public:
  explicit TVNQueueCore(TVNBufferQueueCallback Callback, TObject* Sender)
      : FCallback(Callback), FSender(Sender) {}

  std::mutex Lock;
  std::condition_variable Idle;  // signalled when a running callback returns
  std::deque<TVNQueueItem> Items;
  bool Destroying = false;
  bool DrainPending = false;     // a drain item is posted and has not started
  bool Running = false;          // a callback runs now
  std::thread::id RunningThread;

  // Posts one drain item unless one is pending. Called with Lock held.
  static void PostDrainLocked(const std::shared_ptr<TVNQueueCore>& Core) {
    if (Core->DrainPending || Core->Destroying || Core->Items.empty()) return;
    Application->Post([Core] { Drain(Core); });
    Core->DrainPending = true;
  }

  // Main thread: hands the waiting buffers to the callback, one at a time,
  // calling it without the lock.
  static void Drain(const std::shared_ptr<TVNQueueCore>& Core) {
    std::unique_lock L(Core->Lock);
    Core->DrainPending = false;
    while (!Core->Destroying && !Core->Items.empty()) {
      TVNQueueItem Item(std::move(Core->Items.front()));
      Core->Items.pop_front();
      Core->Running = true;
      Core->RunningThread = std::this_thread::get_id();
      L.unlock();
      try {
        if (Core->FCallback) Core->FCallback(Core->FSender, Item.Buffer);
      } catch (...) {
        Item.Drop();
        L.lock();
        Core->EndRunLocked();
        // The buffers behind the failed one still reach the callback, later.
        try {
          PostDrainLocked(Core);
        } catch (...) {
          // Out of memory: the next AddBuffer posts the drain.
        }
        throw;
      }
      Item.Drop();
      L.lock();
      Core->EndRunLocked();
    }
  }

  void EndRunLocked() {
    Running = false;
    RunningThread = std::thread::id();
    Idle.notify_all();
  }

  TVNBufferQueueCallback FCallback;
  TObject* FSender;
};

}  // namespace Detail

namespace {
// Initial-exec: read straight from the thread pointer on every delivery.
__attribute__((tls_model("initial-exec"))) thread_local TVNHandoffScope* GInnermostScope = nullptr;
}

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
  std::deque<Detail::TVNQueueItem> Dropped;
  {
    std::unique_lock L(FCore->Lock);
    FCore->Destroying = true;
    Dropped.swap(FCore->Items);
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
  if (WaitForMainThread && !Application->IsMainThread())
    Ticket = std::make_shared<Detail::TVNHandoff>();
  {
    std::lock_guard L(FCore->Lock);
    if (FCore->Destroying) return;  // the queue is going: the buffer is dropped at once
    FCore->Items.emplace_back(std::move(Buffer), Ticket);
    try {
      Detail::TVNQueueCore::PostDrainLocked(FCore);
    } catch (...) {
      FCore->Items.pop_back();
      throw;
    }
  }
  if (!Ticket) return;
  if (TVNHandoffScope* Scope = GInnermostScope)
    Scope->FPending.push_back(std::move(Ticket));
  else
    Ticket->Wait();
}

void TVNMainThreadBufferQueue::Clear() {
  KVTrace("Clear", static_cast<TObject*>(this));
  std::deque<Detail::TVNQueueItem> Dropped;
  {
    std::lock_guard L(FCore->Lock);
    Dropped.swap(FCore->Items);
  }
}

std::size_t TVNMainThreadBufferQueue::Count() const {
  std::lock_guard L(FCore->Lock);
  return FCore->Items.size();
}

// ---------------------------------------------------------------------------

TVNHandoffScope::TVNHandoffScope() noexcept : FOuter(GInnermostScope) { GInnermostScope = this; }

TVNHandoffScope::~TVNHandoffScope() { GInnermostScope = FOuter; }

void TVNHandoffScope::Wait() {
  for (auto& Ticket : FPending) Ticket->Wait();
  FPending.clear();
}

}  // namespace Vantor
