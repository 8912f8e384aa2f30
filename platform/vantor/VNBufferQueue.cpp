#include "vantor/VNBufferQueue.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "rtl/internal/Futex.h"
#include "rtl/internal/Ring.h"
#include "vcl/Forms.h"

namespace Vantor {
namespace Detail {

namespace {

// Nested VNWaitForOtherThread calls on the main thread inside a callback.
std::atomic<int> GMainBlocked{0};

}  // namespace

// One flagged hand-off. Its word holds, from the low bit: done, a waiter
// sleeps on the word, the count of references (bits 2-15), and a poke count
// (bits 16-31) that changes the word to make a sleeper look again. The queue
// completes a hand-off by marking it done and dropping its reference in one
// step: from then on it touches only the word's address (the wake), so the
// waiter may reuse or free the ticket the moment it sees done.
//
// Every live ticket is on one list, so that the rare events that release all
// waiters (a filter's gate closing, the main thread blocking inside a
// callback) can poke each ticket; a hand-off itself wakes only its own waiter.
class TVNHandoff {
 public:
  static constexpr std::uint32_t kDone = 1;
  static constexpr std::uint32_t kSleeping = 2;
  static constexpr std::uint32_t kRef = 4;
  static constexpr std::uint32_t kRefMask = 0xFFFC;
  static constexpr std::uint32_t kPoke = 1u << 16;

  TVNHandoff() noexcept {
    std::lock_guard L(GListLock);
    FNext = GList;
    if (GList != nullptr) GList->FPrev = this;
    GList = this;
  }
  ~TVNHandoff() {
    std::lock_guard L(GListLock);
    (FPrev != nullptr ? FPrev->FNext : GList) = FNext;
    if (FNext != nullptr) FNext->FPrev = FPrev;
  }
  TVNHandoff(const TVNHandoff&) = delete;
  TVNHandoff& operator=(const TVNHandoff&) = delete;

  void AddRef() noexcept { FWord.fetch_add(kRef, std::memory_order_relaxed); }
  void DropRef() noexcept {
    if ((FWord.fetch_sub(kRef, std::memory_order_acq_rel) & kRefMask) == kRef) delete this;
  }
  void CompleteAndDrop() noexcept {
    std::uint32_t* const Address = System::Detail::FutexAddress(FWord);
    const std::uint32_t Old = FWord.fetch_add(kDone - kRef, std::memory_order_acq_rel);
    if ((Old & kRefMask) == kRef)
      delete this;  // the waiter has let go already
    else if ((Old & kSleeping) != 0)
      System::Detail::FutexWake(Address, 1);
  }
  bool Done() const noexcept { return (FWord.load(std::memory_order_acquire) & kDone) != 0; }
  // Whether the only reference left is Holder's own and the hand-off is done.
  bool Reusable() const noexcept {
    const std::uint32_t W = FWord.load(std::memory_order_acquire);
    return (W & kDone) != 0 && (W & kRefMask) == kRef;
  }
  void Rearm() noexcept { FWord.fetch_and(~(kDone | kSleeping), std::memory_order_relaxed); }

  // Waits until done, the main thread blocks inside a callback, or Abandon()
  // (a filter being destroyed) holds. Those two are announced by PokeAll.
  template <class TAbandon>
  void Wait(TAbandon Abandon) {
    std::uint32_t W = FWord.load(std::memory_order_seq_cst);
    for (;;) {
      if ((W & kDone) != 0) return;
      if (GMainBlocked.load(std::memory_order_seq_cst) > 0 || Abandon()) return;
      if ((W & kSleeping) == 0) {
        if (!FWord.compare_exchange_weak(W, W | kSleeping, std::memory_order_seq_cst)) continue;
        W |= kSleeping;
      }
      System::Detail::FutexWait(System::Detail::FutexAddress(FWord), W);
      W = FWord.load(std::memory_order_seq_cst);
    }
  }

  // After a release-all condition was set: every waiter looks again.
  static void PokeAll() noexcept {
    std::lock_guard L(GListLock);
    for (TVNHandoff* T = GList; T != nullptr; T = T->FNext) {
      T->FWord.fetch_add(kPoke, std::memory_order_seq_cst);
      System::Detail::FutexWake(System::Detail::FutexAddress(T->FWord), INT_MAX);
    }
  }

 private:
  std::atomic<std::uint32_t> FWord{kRef};
  TVNHandoff* FPrev = nullptr;  // the list of live tickets, under GListLock
  TVNHandoff* FNext = nullptr;
  // Plain globals (constant-initialized, trivially destroyed): tickets of
  // threads that end late in the process's exit still find them.
  static std::mutex GListLock;
  static TVNHandoff* GList;
};

std::mutex TVNHandoff::GListLock;
TVNHandoff* TVNHandoff::GList = nullptr;

namespace {
void PokeHandoffWaiters() noexcept { TVNHandoff::PokeAll(); }
}  // namespace

TVNTicketRef::TVNTicketRef(const TVNTicketRef& Other) noexcept : FTicket(Other.FTicket) {
  if (FTicket != nullptr) FTicket->AddRef();
}
TVNTicketRef::~TVNTicketRef() {
  if (FTicket != nullptr) FTicket->DropRef();
}
TVNTicketRef TVNTicketRef::Make() { return TVNTicketRef(new TVNHandoff); }
void TVNTicketRef::Complete() noexcept {
  if (FTicket != nullptr) std::exchange(FTicket, nullptr)->CompleteAndDrop();
}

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
  TVNTicketRef Ticket;
  std::shared_ptr<TVNOriginState> Origin;

  TVNQueueItem(TRef<IVNDataBuffer> B, TVNTicketRef T, std::shared_ptr<TVNOriginState> O) noexcept
      : Buffer(std::move(B)), Ticket(std::move(T)), Origin(std::move(O)) {
    if (Origin) Origin->Enter();
  }
  TVNQueueItem(TVNQueueItem&&) noexcept = default;
  TVNQueueItem& operator=(TVNQueueItem&&) = delete;
  ~TVNQueueItem() { Drop(); }
  void Drop() noexcept {
    Buffer = nullptr;
    Ticket.Complete();
    if (Origin) std::exchange(Origin, nullptr)->Leave();
  }
};
using TVNItemQueue = System::Detail::TRing<TVNQueueItem>;

namespace {
// The item whose callback runs on this (the main) thread now, innermost.
__attribute__((tls_model("initial-exec"))) thread_local TVNQueueItem* GRunningItem = nullptr;
// Cores whose drain was put off while the main thread waited inside a callback.
thread_local std::vector<std::weak_ptr<TVNQueueCore>> GDeferredDrains;
}  // namespace

// The state shared by the queue and its drain, which is the core itself: a
// work item posted to the application's loop, without an allocation, holding
// the core (Self) while it is queued. A drain that runs after the queue died
// finds Destroying set and does nothing.
//
// Buffers wait in Items, under Lock, which the delivering threads take. A
// drain moves a batch into Batch in one hold of Lock and hands it to the
// callback one buffer at a time under BatchLock, which no delivering thread
// takes: Clear and destruction take both (Lock first) to drop what waits in
// either. Destroying is written holding both.
class TVNQueueCore final : public TApplication::TWorkItem {
 public:
  explicit TVNQueueCore(TVNBufferQueueCallback Callback, TObject* Sender)
      : FCallback(Callback), FSender(Sender) {}

  std::mutex Lock;
  std::condition_variable Idle;  // signalled when a drain ends while IdleWaiters > 0
  int IdleWaiters = 0;
  TVNItemQueue Items;
  bool Destroying = false;
  bool DrainPending = false;     // the drain is posted and has not started
  bool Running = false;          // a drain hands a batch to the callback now
  std::thread::id RunningThread;
  std::mutex BatchLock;
  TVNItemQueue Batch;
  // Items waiting (in Items or Batch) plus buffers a running drain took and
  // has not settled yet; read without the lock by Busy().
  std::atomic<std::size_t> Outstanding{0};
  std::atomic<std::uint64_t> Dropped{0};
  std::shared_ptr<TVNQueueCore> Self;  // while the drain is posted (written under Lock)

  void Run() override {
    const std::shared_ptr<TVNQueueCore> Core = std::move(Self);
    Drain(Core);
  }
  void Discard() noexcept override {
    const std::shared_ptr<TVNQueueCore> Core = std::move(Self);
  }

  // Posts the drain unless it is pending. Called with Lock held.
  static void PostDrainLocked(const std::shared_ptr<TVNQueueCore>& Core) {
    if (Core->DrainPending || Core->Destroying || Core->Items.Empty()) return;
    Core->Self = Core;
    try {
      Application->Post(static_cast<TApplication::TWorkItem&>(*Core));
    } catch (...) {
      Core->Self = nullptr;
      throw;
    }
    Core->DrainPending = true;
  }

  // Takes every waiting item (Into drops them, outside the locks). Called
  // with Lock and BatchLock held.
  void TakeAllLocked(TVNItemQueue& Into) {
    const std::size_t N = Items.Size() + Batch.Size();
    Dropped.fetch_add(N, std::memory_order_relaxed);
    Outstanding.fetch_sub(N, std::memory_order_acq_rel);
    Into.Swap(Batch);
    Into.TakeFront(Items, Items.Size());
  }

  // Main thread: hands the buffers that waited when it began, at most
  // VNQueueBatchLimit of them, to the callback, one at a time, without the
  // queue's lock; the rest is posted again behind the loop's other work.
  static void Drain(const std::shared_ptr<TVNQueueCore>& Core) {
    {
      std::lock_guard L(Core->Lock);
      Core->DrainPending = false;
      if (Core->Destroying) return;
      if (Core->Running || GMainBlocked.load(std::memory_order_acquire) > 0) {
        // A drain of this queue runs further up this thread's stack (it
        // posts the rest when it ends), or the main thread waits inside a
        // callback: handlers never nest, the drain is put off.
        // A put-off drain stays pending, so that a flood meanwhile posts no more.
        if (!Core->Running) {
          GDeferredDrains.push_back(Core);
          Core->DrainPending = true;
        }
        return;
      }
      {
        std::lock_guard B(Core->BatchLock);
        Core->Batch.TakeFront(Core->Items, VNQueueBatchLimit);
      }
      Core->Running = true;
      Core->RunningThread = std::this_thread::get_id();
    }
    std::size_t Taken = 0;  // buffers taken from Batch: settled in Outstanding at the end
    struct TEnd {
      const std::shared_ptr<TVNQueueCore>& Core;
      std::size_t& Taken;
      ~TEnd() {
        // What the batch did not reach (the budget was spent, or a callback
        // threw) goes back in front; it and the buffers behind it still reach
        // the callback, later, after the loop's other work.
        std::lock_guard L(Core->Lock);
        {
          std::lock_guard B(Core->BatchLock);
          Core->Batch.ReturnTo(Core->Items);
        }
        Core->Outstanding.fetch_sub(Taken, std::memory_order_acq_rel);
        Core->Running = false;
        Core->RunningThread = std::thread::id();
        if (Core->IdleWaiters > 0) Core->Idle.notify_all();
        try {
          PostDrainLocked(Core);
        } catch (...) {
          // Out of memory: the next AddBuffer posts the drain.
        }
      }
    } End{Core, Taken};
    for (;;) {
      std::optional<TVNQueueItem> Item;
      {
        // Clear or destruction may have taken the rest meanwhile.
        std::lock_guard B(Core->BatchLock);
        if (Core->Batch.Empty()) break;
        Item.emplace(std::move(Core->Batch.Front()));
        Core->Batch.PopFront();
      }
      ++Taken;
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
        } Running(*Item);
        if (Core->FCallback) Core->FCallback(Core->FSender, Item->Buffer);
      }
      Item.reset();  // releases the buffer, then its waiter
      if (Application->BudgetSpent()) break;
    }
  }

  TVNBufferQueueCallback FCallback;
  TObject* FSender;
};

// ---------------------------------------------------------------------------
// TVNFilterGate

void TVNFilterGate::Close() noexcept {
  if (FClosing.exchange(true, std::memory_order_seq_cst)) return;
  PokeHandoffWaiters();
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

// The delivering thread's hand-off ticket, reused once the queue and the
// scope have let go of it (one allocation per thread, not per buffer).
thread_local Detail::TVNTicketRef GSpareTicket;

Detail::TVNTicketRef TakeTicket() {
  if (GSpareTicket && GSpareTicket->Reusable())
    GSpareTicket->Rearm();
  else
    GSpareTicket = Detail::TVNTicketRef::Make();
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
    {
      std::lock_guard B(FCore->BatchLock);
      FCore->Destroying = true;
      FCore->TakeAllLocked(Dropped);
    }
    // A callback running in another thread is waited for; one running in this
    // thread (its handler is destroying the queue's owner) is not.
    ++FCore->IdleWaiters;
    FCore->Idle.wait(L, [&] {
      return !FCore->Running || FCore->RunningThread == std::this_thread::get_id();
    });
    --FCore->IdleWaiters;
  }
  // Dropped goes here, outside the lock, releasing every waiting thread.
}

void TVNMainThreadBufferQueue::AddBuffer(TRef<IVNDataBuffer> Buffer, bool WaitForMainThread) {
  KVTrace("AddBuffer", static_cast<TObject*>(this), Buffer.Get());
  if (!Buffer) throw EVNBufferError("TVNMainThreadBufferQueue.AddBuffer: the buffer is null");
  Detail::TVNTicketRef Ticket;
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
      Ticket.Complete();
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
    std::lock_guard B(FCore->BatchLock);
    FCore->TakeAllLocked(Dropped);
  }
}

std::size_t TVNMainThreadBufferQueue::Count() const {
  std::lock_guard L(FCore->Lock);
  std::lock_guard B(FCore->BatchLock);
  return FCore->Items.Size() + FCore->Batch.Size();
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
  FFirst = Detail::TVNTicketRef();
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
  Detail::GRunningItem->Ticket.Complete();
  Detail::GMainBlocked.fetch_add(1, std::memory_order_seq_cst);
  Detail::PokeHandoffWaiters();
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
