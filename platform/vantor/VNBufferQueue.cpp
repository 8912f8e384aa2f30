#include "vantor/VNBufferQueue.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "rtl/internal/Futex.h"
#include "rtl/internal/Prefetch.h"
#include "rtl/internal/Ring.h"
#include "vcl/Forms.h"

namespace Vantor {
namespace Detail {

namespace {

// Nested VNWaitForOtherThread calls on the main thread inside a callback.
std::atomic<int> GMainBlocked{0};

using System::Detail::CpuRelax;

// How long a flagged producer watches its ticket before it sleeps.
constexpr std::chrono::microseconds kSpinFor{20};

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
  // Whether the hand-off is done and the caller's is the only reference left.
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
    // A hand-off takes the main thread about one wake-up and one handler:
    // watching the word that long first spares this thread a wake-up of its
    // own (the main thread's completion lands in a running thread).
    // Not where that thread would need this one's processor.
    static const bool Spin = std::thread::hardware_concurrency() > 1;
    const auto SpinEnd = std::chrono::steady_clock::now() + kSpinFor;
    for (int Round = 0; Spin && (W & kDone) == 0; W = FWord.load(std::memory_order_seq_cst)) {
      if (++Round % 64 == 0 && std::chrono::steady_clock::now() >= SpinEnd) break;
      CpuRelax();
    }
    for (;;) {
      if ((W & kDone) != 0) return;
      if (GMainBlocked.load(std::memory_order_seq_cst) > 0 || Abandon()) return;
      if ((W & kSleeping) == 0) {
        if (!FWord.compare_exchange_weak(W, W | kSleeping, std::memory_order_seq_cst)) continue;
        W |= kSleeping;
      }
      System::Detail::FutexWait(FWord, W);
      W = FWord.load(std::memory_order_seq_cst);
    }
  }

  // After a release-all condition was set: every waiter looks again.
  static void PokeAll() noexcept {
    std::lock_guard L(GListLock);
    for (TVNHandoff* T = GList; T != nullptr; T = T->FNext) {
      T->FWord.fetch_add(kPoke, std::memory_order_seq_cst);
      System::Detail::FutexWake(T->FWord, INT_MAX);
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

TVNTicketRef::TVNTicketRef(const TVNTicketRef& Other) noexcept : FTicket(Other.FTicket) {
  if (FTicket != nullptr) FTicket->AddRef();
}
void TVNTicketRef::Drop() noexcept { FTicket->DropRef(); }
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
// The running drain's gate hold (HoldGateForDrain), offered to its callback
// and taken by the first main-thread step inside it: a step nested in that
// one's handler (not through a drain) holds its gate itself.
__attribute__((tls_model("initial-exec"))) thread_local std::shared_ptr<TVNFilterGate>* GDrainGate =
    nullptr;
}  // namespace

TVNFilterGate& HoldGateForDrain(const std::shared_ptr<TVNFilterGate>& Gate,
                                std::shared_ptr<TVNFilterGate>& Local) {
  std::shared_ptr<TVNFilterGate>* Held = std::exchange(GDrainGate, nullptr);
  if (Held == nullptr) Held = &Local;
  // While held, no other gate can take this one's address.
  if (Held->get() != Gate.get()) *Held = Gate;
  return **Held;
}

namespace {

// Holds a queue's lock, spinning briefly before sleeping on it: the holds are
// a few dozen instructions, so the holder is nearly always gone before a sleep
// would pay off (a sleep costs both threads a system call).
class TSpinningGuard {
 public:
  explicit TSpinningGuard(std::mutex& M) : FM(M) {
    for (int I = 0; I < 128; ++I) {
      if (FM.try_lock()) return;
      CpuRelax();
    }
    FM.lock();
  }
  ~TSpinningGuard() { FM.unlock(); }
  TSpinningGuard(const TSpinningGuard&) = delete;
  TSpinningGuard& operator=(const TSpinningGuard&) = delete;

 private:
  std::mutex& FM;
};
}  // namespace

// The state shared by the queue and its drain, which is the core itself: a
// work item posted to the application's loop, without an allocation, holding
// the core (Self) while it is queued. A drain that runs after the queue died
// finds Destroying set and does nothing.
//
// Buffers wait in Items, under Lock, which the delivering threads take. The
// drain swaps them into Batch as a whole (at its start when Batch is empty,
// and again as it ends, in the one hold of Lock it needs there) and hands
// Batch to the callback one buffer at a time under BatchLock, which no
// delivering thread takes; what one drain does not reach stays in Batch for
// the next. Clear and destruction take both locks (Lock first) to drop what
// waits in either. Destroying is written holding both.
class TVNQueueCore final : public TApplication::TWorkItem {
 public:
  explicit TVNQueueCore(TVNBufferQueueCallback Callback, TObject* Sender)
      : Items(kInitialCapacity), FCallback(Callback), FSender(Sender), Batch(kInitialCapacity) {}
  static constexpr std::size_t kInitialCapacity = 16;

  // What the delivering threads write, what both write, and what the main
  // thread reads per buffer, each on cache lines of its own.
  std::mutex Lock;
  TVNItemQueue Items;          // guarded by Lock
  bool DrainPending = false;   // guarded by Lock: posted, and not ended yet
  bool Destroying = false;
  std::shared_ptr<TVNQueueCore> Self;  // while the drain is posted (written under Lock)
  // Items waiting (in Items or Batch) plus buffers a running drain took and
  // has not settled yet; read without the lock by Busy().
  alignas(64) std::atomic<std::size_t> Outstanding{0};
  std::atomic<std::uint64_t> Dropped{0};
  alignas(64) const TVNBufferQueueCallback FCallback;
  TObject* const FSender;
  std::mutex BatchLock;
  TVNItemQueue Batch;            // guarded by BatchLock, older than Items
  bool Running = false;          // guarded by BatchLock: a drain hands Batch to the callback
  std::thread::id RunningThread;
  int IdleWaiters = 0;           // guarded by BatchLock
  std::condition_variable Idle;  // with BatchLock: a drain ended while IdleWaiters > 0

  void Run() override {
    const std::shared_ptr<TVNQueueCore> Core = std::move(Self);
    Drain(Core);
  }
  void Discard() noexcept override {
    const std::shared_ptr<TVNQueueCore> Core = std::move(Self);
  }

  // Posts the drain unless it is pending. Called with Lock held; BatchWaits
  // says that Batch holds buffers (known to a caller that holds BatchLock).
  static void PostDrainLocked(const std::shared_ptr<TVNQueueCore>& Core, bool BatchWaits = false) {
    if (Core->DrainPending || Core->Destroying || (Core->Items.Empty() && !BatchWaits)) return;
    Core->Self = Core;
    try {
      Application->Post(static_cast<TApplication::TWorkItem&>(*Core));
    } catch (...) {
      Core->Self = nullptr;
      throw;
    }
    Core->DrainPending = true;
  }
  // The drain ended (or was put off and may go on now): posts it again if
  // anything waits. Called with Lock and BatchLock held.
  static void RepostLocked(const std::shared_ptr<TVNQueueCore>& Core) noexcept {
    Core->DrainPending = false;
    try {
      PostDrainLocked(Core, !Core->Batch.Empty());
    } catch (...) {
      // Out of memory: the next AddBuffer posts the drain.
    }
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

  // Main thread: hands at most VNQueueBatchLimit buffers, of those that waited
  // when it began, to the callback, one at a time, without the queue's lock;
  // the rest waits for the next drain, posted behind the loop's other work.
  static void Drain(const std::shared_ptr<TVNQueueCore>& Core) {
    bool Refill;
    {
      std::lock_guard B(Core->BatchLock);
      // A drain of this queue further up this thread's stack posts the rest
      // when it ends.
      if (Core->Destroying || Core->Running) return;
      if (GMainBlocked.load(std::memory_order_acquire) > 0) {
        // The main thread waits inside a callback: handlers never nest, the
        // drain is put off. It stays pending, so a flood meanwhile posts no more.
        GDeferredDrains.push_back(Core);
        return;
      }
      Core->Running = true;
      Core->RunningThread = std::this_thread::get_id();
      Refill = Core->Batch.Empty();
    }
    std::size_t Taken = 0;  // buffers taken from Batch: settled in Outstanding at the end
    struct TEnd {
      const std::shared_ptr<TVNQueueCore>& Core;
      std::size_t& Taken;
      ~TEnd() {
        TSpinningGuard L(Core->Lock);
        std::lock_guard B(Core->BatchLock);
        Core->Outstanding.fetch_sub(Taken, std::memory_order_acq_rel);
        Core->Running = false;
        Core->RunningThread = std::thread::id();
        if (Core->IdleWaiters > 0) Core->Idle.notify_all();
        // The next drain's batch, while the lock is held anyway. What this
        // one did not reach (the bound, the budget, a callback that threw)
        // and the buffers behind it still reach the callback, later, after
        // the loop's other work.
        if (Core->Batch.Empty() && !Core->Destroying) Core->Batch.Swap(Core->Items);
        RepostLocked(Core);
      }
    } End{Core, Taken};
    // The filter gate the callbacks hold, kept to the drain's end (one
    // queue's buffers go into one filter).
    std::shared_ptr<TVNFilterGate> GateHeld;
    if (Refill) {
      TSpinningGuard L(Core->Lock);
      std::lock_guard B(Core->BatchLock);
      if (Core->Batch.Empty() && !Core->Destroying) Core->Batch.Swap(Core->Items);
    }
    while (Taken < VNQueueBatchLimit) {
      std::optional<TVNQueueItem> Item;
      {
        // Clear or destruction may have taken the rest meanwhile.
        std::lock_guard B(Core->BatchLock);
        if (Core->Batch.Empty()) break;
        Item.emplace(std::move(Core->Batch.Front()));
        Core->Batch.PopFront();
      }
      // Its first touch here writes its count (a line its producer wrote).
      System::Detail::PrefetchForWrite(Item->Buffer.Get());
      ++Taken;
      {
        struct TRunning {
          TVNQueueItem* OuterItem = GRunningItem;
          TVNOriginState* OuterOrigin = GCurrentOrigin;
          std::shared_ptr<TVNFilterGate>* OuterGate = GDrainGate;
          TRunning(TVNQueueItem& I, std::shared_ptr<TVNFilterGate>& Gate) {
            GRunningItem = &I;
            GCurrentOrigin = I.Origin.get();
            GDrainGate = &Gate;
          }
          ~TRunning() {
            GRunningItem = OuterItem;
            GCurrentOrigin = OuterOrigin;
            GDrainGate = OuterGate;
          }
        } Running(*Item, GateHeld);
        // The queue's reference goes to the callback, which lets go of the
        // buffer as it returns (before the waiter is released below).
        if (Core->FCallback) Core->FCallback(Core->FSender, std::move(Item->Buffer));
      }
      Item.reset();  // releases the buffer (if the callback did not), then its waiter
      if (Application->BudgetSpent()) break;
    }
  }

};

// ---------------------------------------------------------------------------
// TVNFilterGate

void TVNFilterGate::Close() noexcept {
  if (FClosing.exchange(true, std::memory_order_seq_cst)) return;
  TVNHandoff::PokeAll();
}

void TVNFilterGate::StopPassing() noexcept { FStopSerial.fetch_add(1, std::memory_order_seq_cst); }

// FSending counts the main-thread sends in progress (low bits, written by the
// main thread) and, above KSendBits, the threads waiting in WaitForSends, so
// that EndSend calls notify only when someone waits: one read-modify-write per
// send is all the common path pays. The sends' count and the stop serial form
// the pair that must not both miss each other: BeginSend increments the count
// and then reads the serial, StopPassing increments the serial and then
// WaitForSends reads the count, all seq_cst, so either the send sees the stop
// (and does not send) or the stop sees the send (and waits for it).
namespace {
constexpr int KSendBits = 16;
constexpr int KSendMask = (1 << KSendBits) - 1;
constexpr int KWaiter = 1 << KSendBits;
}  // namespace

void TVNFilterGate::WaitForSends() const noexcept {
  if (Application->IsMainThread()) return;  // main-thread sends run on this very thread
  if ((FSending.load(std::memory_order_seq_cst) & KSendMask) == 0) return;
  // Counted as a waiter before the count is read again: an EndSend ordered
  // after this sees the waiter and notifies; one ordered before it shows here.
  for (int N = FSending.fetch_add(KWaiter, std::memory_order_seq_cst) + KWaiter;
       (N & KSendMask) != 0; N = FSending.load(std::memory_order_seq_cst))
    FSending.wait(N, std::memory_order_seq_cst);
  FSending.fetch_sub(KWaiter, std::memory_order_relaxed);
}

bool TVNFilterGate::BeginSend(std::uint32_t Since) noexcept {
  FSending.fetch_add(1, std::memory_order_seq_cst);
  if (!Closing() && FStopSerial.load(std::memory_order_seq_cst) == Since) return true;
  EndSend();
  return false;
}

void TVNFilterGate::EndSend() noexcept {
  // What the send did happens before a waiter's return (it reads the drop).
  if (FSending.fetch_sub(1, std::memory_order_seq_cst) >= KWaiter) FSending.notify_all();
}

}  // namespace Detail

namespace Detail {
__attribute__((tls_model("initial-exec"))) __thread TVNHandoffScope* GInnermostScope = nullptr;
}  // namespace Detail

namespace {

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
    : FCore(std::make_shared<Detail::TVNQueueCore>(Callback, this)), FOutstanding(&FCore->Outstanding) {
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
    std::lock_guard L(FCore->Lock);
    std::lock_guard B(FCore->BatchLock);
    FCore->Destroying = true;
    FCore->TakeAllLocked(Dropped);
  }
  {
    // A callback running in another thread is waited for; one running in this
    // thread (its handler is destroying the queue's owner) is not.
    std::unique_lock B(FCore->BatchLock);
    ++FCore->IdleWaiters;
    FCore->Idle.wait(B, [&] {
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
    Detail::TSpinningGuard L(FCore->Lock);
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
  if (TVNHandoffScope* Scope = Detail::GInnermostScope) {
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

std::uint64_t TVNMainThreadBufferQueue::DroppedCount() const noexcept {
  return FCore->Dropped.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------

bool TVNHandoffScope::GateClosing() const noexcept {
  for (const TVNHandoffScope* S = this; S != nullptr; S = S->FOuter)
    if (S->FGate != nullptr && S->FGate->Closing()) return true;
  return false;
}

void TVNHandoffScope::WaitForHandoffs() {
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
  Detail::TVNHandoff::PokeAll();
  struct TUnblock {
    ~TUnblock() {
      if (Detail::GMainBlocked.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      // The drains put off meanwhile go on, in the order they were put off.
      std::vector<std::weak_ptr<Detail::TVNQueueCore>> Deferred;
      Deferred.swap(Detail::GDeferredDrains);
      for (const auto& Weak : Deferred) {
        if (auto Core = Weak.lock()) {
          std::lock_guard L(Core->Lock);
          std::lock_guard B(Core->BatchLock);
          Detail::TVNQueueCore::RepostLocked(Core);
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
