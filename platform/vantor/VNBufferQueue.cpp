// The main-thread buffer queue's machinery: the queue's core (the work item
// its drain is), the items and their stream origins, the drain, the gate hold
// a drain shares with its steps, and the wait for another thread from inside
// a callback.
//
// Buffers wait in Items, under Lock, which the delivering threads take. The
// drain swaps them into Batch as a whole (at its start when Batch is empty,
// and again as it ends, in the one hold of Lock it needs there) and hands
// Batch to the callback one buffer at a time under BatchLock, which no
// delivering thread takes; what one drain does not reach stays in Batch for
// the next. Clear and destruction take both locks (Lock first) to drop what
// waits in either.
//
// Invariants (debug builds check them, holding both locks, after every
// change to Items, Batch or the running drain: AddBuffer's checks only what
// Lock guards):
//  Q1. Outstanding = Items + Batch + Taken, where Taken counts the buffers the
//      running drain has taken from Batch and not settled yet (0 when no
//      drain runs): Busy() is true exactly while one of them is non-zero.
//  Q2. Batch is older than Items: Items moves into Batch only when Batch is
//      empty, so the callback sees each producer's buffers in order.
//  Q3. At most one drain of a queue runs (Running), it alone takes from Batch,
//      and a drain takes at most VNQueueBatchLimit buffers.
//  Q4. A posted drain (Self set) is pending (DrainPending); once Destroying
//      is set nothing is queued again, and Items and Batch stay empty.
//  Q5. A drain never runs while the main thread waits inside a callback
//      (GMainBlocked > 0): it is put off, still pending, and posted again in
//      the order it was put off when the wait ends.
//  Q6. Queued = Items + Batch + Unsettled, QueuedBytes is their payload
//      (zero when Queued is), and the high-water marks are at least that.
//      Unsettled counts what the running drain took from an unbounded queue:
//      a bounded queue's drain counts each buffer out as it takes it (so a
//      producer waiting for room goes on at once), an unbounded one's once
//      at its end, keeping the per-buffer path off the producers' line.
//  Q7. SpaceWaiting counts the producers registered in SpaceWaiters; they
//      wait only under qpWait with a bound, and none once Destroying is set.
//      A drop policy never leaves more than the bound waiting after an
//      AddBuffer that queued (except one buffer larger than MaxBytes alone).
#include "vantor/VNBufferQueue.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "rtl/ThreadSafety.h"
#include "rtl/internal/Prefetch.h"
#include "rtl/internal/Ring.h"
#include "rtl/internal/SpinWait.h"
#include "vantor/internal/VNFilterGate.h"
#include "vantor/internal/VNHandoffTicket.h"
#include "vcl/Forms.h"

namespace Vantor {

namespace {
// Nested VNWaitForOtherThread calls on the main thread inside a callback.
std::atomic<int> GMainBlocked{0};
}  // namespace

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

// A queued buffer with its hand-off ticket and origin. Dropping the item,
// however that happens, releases the waiter; the buffer goes first, so that a
// source that reuses buffers sees it free again when its thread resumes.
struct TVNQueueItem {
  TRef<IVNDataBuffer> Buffer;
  Detail::TVNTicketRef Ticket;
  std::shared_ptr<TVNOriginState> Origin;
  std::size_t Bytes;  // the payload when queued, for the byte bound

  TVNQueueItem(TRef<IVNDataBuffer> B, Detail::TVNTicketRef T, std::shared_ptr<TVNOriginState> O,
               std::size_t N) noexcept
      : Buffer(std::move(B)), Ticket(std::move(T)), Origin(std::move(O)), Bytes(N) {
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

// The item whose callback runs on this (the main) thread now, innermost.
__attribute__((tls_model("initial-exec"))) thread_local TVNQueueItem* GRunningItem = nullptr;
// The running drain's gate hold, offered to its callback and taken by the
// first main-thread step inside it: a step nested in that one's handler (not
// through a drain) holds its gate itself (G4).
__attribute__((tls_model("initial-exec"))) thread_local std::shared_ptr<TVNFilterGate>* GDrainGate =
    nullptr;

// Holds a queue's lock, spinning briefly before sleeping on it where another
// CPU can let go of it: the holds are a few dozen instructions, so the holder
// is nearly always gone before a sleep would pay off (a sleep costs both
// threads a system call).
class VN_SCOPED_CAPABILITY TSpinningGuard {
 public:
  explicit TSpinningGuard(System::TMutex& M) VN_ACQUIRE(M) : FM(M) {
    if (System::Detail::SpinHere()) {
      for (int I = 0; I < 128; ++I) {
        if (FM.try_lock()) return;
        System::Detail::CpuRelax();
      }
    }
    FM.lock();
  }
  ~TSpinningGuard() VN_RELEASE() { FM.unlock(); }
  TSpinningGuard(const TSpinningGuard&) = delete;
  TSpinningGuard& operator=(const TSpinningGuard&) = delete;

 private:
  System::TMutex& FM;
};

[[noreturn, gnu::cold, maybe_unused]] void QueueFailed(const char* Invariant,
                                                       std::size_t Outstanding, std::size_t Items,
                                                       std::size_t Batch,
                                                       std::size_t Taken) noexcept {
  std::fprintf(
      stderr,
      "main-thread buffer queue: invariant %s broken (outstanding %zu, waiting %zu, in the "
      "batch %zu, taken by the drain %zu)\n",
      Invariant, Outstanding, Items, Batch, Taken);
  std::abort();
}
}  // namespace

// The state shared by the queue and its drain, which is the core itself: a
// work item posted to the application's loop, without an allocation, holding
// the core (Self) while it is queued. A drain that runs after the queue died
// finds Destroying set and does nothing. Lock before BatchLock.
class TVNQueueCore final : public TApplication::TWorkItem {
 public:
  explicit TVNQueueCore(TVNBufferQueueCallback Callback, TObject* Sender)
      : Items(kInitialCapacity), FCallback(Callback), FSender(Sender), Batch(kInitialCapacity) {
    CheckLayout();
  }
  static constexpr std::size_t kInitialCapacity = 16;

  // What the delivering threads write, what both write, and what the main
  // thread reads per buffer, each on cache lines of its own.
  System::TMutex Lock VN_ACQUIRED_BEFORE(BatchLock);
  TVNItemQueue Items VN_GUARDED_BY(Lock);
  bool DrainPending VN_GUARDED_BY(Lock) = false;  // posted, and not ended yet
  // Written holding both locks; read holding either.
  bool Destroying = false;
  // While the drain is posted: set under Lock by the post, moved out by Run
  // or Discard, which the loop's own lock orders after the post; set again
  // only once the drain has ended (DrainPending cleared).
  std::shared_ptr<TVNQueueCore> Self;
  // Q1's left side; read without the lock by Busy(), changed only under Lock.
  alignas(64) std::atomic<std::size_t> Outstanding{0};
  std::atomic<std::uint64_t> Dropped{0};  // by Clear and destruction
  std::atomic<std::uint64_t> DroppedOldest{0};
  std::atomic<std::uint64_t> DroppedNewest{0};
  std::atomic<std::uint64_t> Waits{0};
  // Q6, changed holding the lock of the ring that changes (so only under
  // Lock while the queue is unbounded); read by AddBuffer and the drain's
  // wake-up check.
  std::atomic<std::size_t> Queued{0};
  std::atomic<std::size_t> QueuedBytes{0};
  TVNQueueBound Bound VN_GUARDED_BY(Lock);
  std::size_t HighWater VN_GUARDED_BY(Lock) = 0;
  std::size_t HighWaterBytes VN_GUARDED_BY(Lock) = 0;
  // Producers waiting for room (Q7); SpaceWaiting is their number, read by
  // the drain without the lock after each buffer it takes.
  std::vector<Detail::TVNTicketRef> SpaceWaiters VN_GUARDED_BY(Lock);
  std::atomic<std::size_t> SpaceWaiting{0};
  // Read per buffer by both sides, written only by SetBound: a line that
  // stays shared in both CPUs' caches.
  alignas(64) const TVNBufferQueueCallback FCallback;
  TObject* const FSender;
  std::atomic<bool> IsBounded{false};  // Bound.Bounded(), for both per-buffer paths
  // The drain's own: BatchLock is taken twice per buffer, so no field a
  // delivering thread reads or writes per buffer may share its line (a read
  // there costs the main thread a cache miss on every lock).
  alignas(64) System::TMutex BatchLock;
  TVNItemQueue Batch VN_GUARDED_BY(BatchLock);    // older than Items
  bool Running VN_GUARDED_BY(BatchLock) = false;  // a drain hands Batch to the callback
  std::thread::id RunningThread VN_GUARDED_BY(BatchLock);
  std::size_t Taken VN_GUARDED_BY(BatchLock) = 0;  // Q1: taken by the running drain, unsettled
  std::size_t Unsettled VN_GUARDED_BY(BatchLock) = 0;  // Q6
  std::size_t UnsettledBytes VN_GUARDED_BY(BatchLock) = 0;
  int IdleWaiters VN_GUARDED_BY(BatchLock) = 0;
  std::condition_variable_any Idle;  // with BatchLock: a drain ended while IdleWaiters > 0

  // Cores whose drain was put off while the main thread waited inside a
  // callback (Q5). Main thread only.
  static thread_local std::vector<std::weak_ptr<TVNQueueCore>> GDeferredDrains;

  void Run() override {
    const std::shared_ptr<TVNQueueCore> Core = std::move(Self);
    Drain(Core);
  }
  void Discard() noexcept override { const std::shared_ptr<TVNQueueCore> Core = std::move(Self); }

  // The three groups of fields above (what the delivering threads write,
  // what both read, what the drain writes) on cache lines of their own
  // (debug builds): a shared line costs a cache miss per buffer, which no
  // functional test would notice.
  void CheckLayout() const {
#ifndef NDEBUG
    const auto Line = [](const void* P) { return reinterpret_cast<std::uintptr_t>(P) / 64; };
    const auto LastLine = [&Line](const auto& Field) {
      return Line(reinterpret_cast<const char*>(&Field) + sizeof Field - 1);
    };
    if (LastLine(SpaceWaiting) >= Line(&FCallback) || LastLine(IsBounded) >= Line(&BatchLock)) {
      std::fprintf(stderr,
                   "main-thread buffer queue: the drain's fields share a cache line with the "
                   "delivering threads' (layout of TVNQueueCore)\n");
      std::abort();
    }
#endif
  }

  // Checks Q1, Q2's precondition and Q4 (debug builds).
  void CheckLocked() const VN_REQUIRES(Lock, BatchLock) {
#ifndef NDEBUG
    const std::size_t Out = Outstanding.load(std::memory_order_relaxed);
    if (Out != Items.Size() + Batch.Size() + Taken)
      QueueFailed("Q1 (outstanding = waiting + in the batch + taken)", Out, Items.Size(),
                  Batch.Size(), Taken);
    if (Taken > VNQueueBatchLimit || (!Running && Taken != 0))
      QueueFailed("Q3 (a drain takes at most VNQueueBatchLimit, and only while it runs)", Out,
                  Items.Size(), Batch.Size(), Taken);
    if (Self && !DrainPending)
      QueueFailed("Q4 (a posted drain is pending)", Out, Items.Size(), Batch.Size(), Taken);
    if (Destroying && (!Items.Empty() || !Batch.Empty()))
      QueueFailed("Q4 (nothing waits once destruction began)", Out, Items.Size(), Batch.Size(),
                  Taken);
    const std::size_t Q = Queued.load(std::memory_order_relaxed);
    if (Q != Items.Size() + Batch.Size() + Unsettled || (Q == 0 && QueuedBytes.load() != 0) ||
        Unsettled > Taken)
      QueueFailed("Q6 (queued = waiting + in the batch + unsettled, bytes with them)", Out,
                  Items.Size(), Batch.Size(), Taken);
    CheckBoundLocked();
#endif
  }

  // Q6's high-water marks and Q7, holding Lock (debug builds).
  void CheckBoundLocked() const VN_REQUIRES(Lock) {
#ifndef NDEBUG
    const std::size_t Q = Queued.load(std::memory_order_relaxed);
    if (HighWater < Q || HighWaterBytes < QueuedBytes.load(std::memory_order_relaxed))
      QueueFailed("Q6 (the high-water marks cover what waits)", Outstanding.load(), Items.Size(),
                  Q, 0);
    if (SpaceWaiting.load(std::memory_order_relaxed) != SpaceWaiters.size() ||
        (!SpaceWaiters.empty() &&
         (Destroying || !Bound.Bounded() || Bound.Policy != TVNQueuePolicy::qpWait)))
      QueueFailed("Q7 (producers wait for room only under a wait bound)", Outstanding.load(),
                  Items.Size(), Q, SpaceWaiters.size());
#endif
  }

  // Whether the waiting buffers reach the bound (a waiting producer waits on).
  bool FullLocked() const VN_REQUIRES(Lock) {
    return (Bound.MaxCount != 0 && Queued.load() >= Bound.MaxCount) ||
           (Bound.MaxBytes != 0 && QueuedBytes.load() >= Bound.MaxBytes);
  }
  // Whether a buffer of Bytes would pass the bound (a drop policy drops).
  bool NoRoomLocked(std::size_t Bytes) const VN_REQUIRES(Lock) {
    const std::size_t Q = Queued.load();
    return (Bound.MaxCount != 0 && Q + 1 > Bound.MaxCount) ||
           (Bound.MaxBytes != 0 && Q > 0 && QueuedBytes.load() + Bytes > Bound.MaxBytes);
  }
  // Lets every producer waiting for room go.
  void ReleaseSpaceLocked() VN_REQUIRES(Lock) {
    for (auto& T : SpaceWaiters) T.Complete();
    SpaceWaiters.clear();
    SpaceWaiting.store(0, std::memory_order_seq_cst);
  }
  // After the drain took a buffer: producers waiting for room go once the
  // queue is below the bound. A producer registers before it reads the count
  // (both sequentially consistent), so one of the two sees the other.
  void WakeForRoom() {
    if (SpaceWaiting.load(std::memory_order_seq_cst) == 0) return;
    TSpinningGuard L(Lock);
    WakeForRoomLocked();
  }
  void WakeForRoomLocked() VN_REQUIRES(Lock) {
    if (SpaceWaiting.load(std::memory_order_seq_cst) != 0 && !FullLocked()) ReleaseSpaceLocked();
  }
  // The drain's end: what it took from an unbounded queue leaves the counts.
  void SettleLocked() VN_REQUIRES(Lock, BatchLock) {
    Queued.fetch_sub(Unsettled, std::memory_order_seq_cst);
    QueuedBytes.fetch_sub(UnsettledBytes, std::memory_order_relaxed);
    Unsettled = 0;
    UnsettledBytes = 0;
    WakeForRoomLocked();
  }
  void Unqueue(const TVNQueueItem& Item) noexcept {
    Queued.fetch_sub(1, std::memory_order_seq_cst);
    QueuedBytes.fetch_sub(Item.Bytes, std::memory_order_relaxed);
  }
  // Drops the oldest waiting buffers until one of Bytes fits (Into drops
  // them, outside the locks). The oldest wait in Batch, then in Items:
  // dropping from the front keeps the order of the rest.
  void DropOldestLocked(std::size_t Bytes, TVNItemQueue& Into) VN_REQUIRES(Lock) {
    System::TMutexLock B(BatchLock);
    while ((!Items.Empty() || !Batch.Empty()) && NoRoomLocked(Bytes)) {
      TVNItemQueue& From = Batch.Empty() ? Items : Batch;
      Unqueue(From.Front());
      Outstanding.fetch_sub(1, std::memory_order_acq_rel);
      DroppedOldest.fetch_add(1, std::memory_order_relaxed);
      Into.EmplaceBack(std::move(From.Front()));
      From.PopFront();
    }
    CheckLocked();
  }

  // What AddBuffer can check of Q1 and Q4 holding Lock alone: the rest of
  // the outstanding count is in Batch or taken (debug builds).
  void CheckItemsLocked() const VN_REQUIRES(Lock) {
#ifndef NDEBUG
    const std::size_t Out = Outstanding.load(std::memory_order_relaxed);
    if (Out < Items.Size())
      QueueFailed("Q1 (outstanding covers what waits)", Out, Items.Size(), 0, 0);
    if (Self && !DrainPending)
      QueueFailed("Q4 (a posted drain is pending)", Out, Items.Size(), 0, 0);
#endif
  }

  // Posts the drain unless it is pending. BatchWaits says that Batch holds
  // buffers (known to a caller that holds BatchLock).
  static void PostDrainLocked(const std::shared_ptr<TVNQueueCore>& Core, bool BatchWaits = false)
      VN_REQUIRES(Core->Lock) {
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
  // anything waits.
  static void RepostLocked(const std::shared_ptr<TVNQueueCore>& Core) noexcept
      VN_REQUIRES(Core->Lock, Core->BatchLock) {
    Core->DrainPending = false;
    try {
      PostDrainLocked(Core, !Core->Batch.Empty());
    } catch (...) {
      // Out of memory: the next AddBuffer posts the drain.
    }
    Core->CheckLocked();
  }

  // Takes every waiting item (Into drops them, outside the locks).
  void TakeAllLocked(TVNItemQueue& Into) VN_REQUIRES(Lock, BatchLock) {
    const std::size_t N = Items.Size() + Batch.Size();
    Dropped.fetch_add(N, std::memory_order_relaxed);
    Outstanding.fetch_sub(N, std::memory_order_acq_rel);
    Queued.fetch_sub(N, std::memory_order_seq_cst);
    QueuedBytes.store(UnsettledBytes, std::memory_order_relaxed);
    Into.Swap(Batch);
    Into.TakeFront(Items, Items.Size());
    ReleaseSpaceLocked();
    CheckLocked();
  }

  // Q2: the next batch, when the last one is done.
  void RefillLocked() VN_REQUIRES(Lock, BatchLock) {
    if (Batch.Empty() && !Destroying) Batch.Swap(Items);
    CheckLocked();
  }

  // Main thread: hands at most VNQueueBatchLimit buffers, of those that waited
  // when it began, to the callback, one at a time, without the queue's lock;
  // the rest waits for the next drain, posted behind the loop's other work.
  static void Drain(const std::shared_ptr<TVNQueueCore>& Core) {
    bool Refill;
    {
      System::TMutexLock B(Core->BatchLock);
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
    struct TEnd {
      const std::shared_ptr<TVNQueueCore>& Core;
      ~TEnd() {
        TSpinningGuard L(Core->Lock);
        System::TMutexLock B(Core->BatchLock);
        Core->Outstanding.fetch_sub(Core->Taken, std::memory_order_acq_rel);
        Core->SettleLocked();
        Core->Taken = 0;
        Core->Running = false;
        Core->RunningThread = std::thread::id();
        if (Core->IdleWaiters > 0) Core->Idle.notify_all();
        // The next drain's batch, while the lock is held anyway. What this
        // one did not reach (the bound, the budget, a callback that threw)
        // and the buffers behind it still reach the callback, later, after
        // the loop's other work.
        Core->RefillLocked();
        RepostLocked(Core);
      }
    } End{Core};
    // The filter gate the callbacks hold, kept to the drain's end (one
    // queue's buffers go into one filter).
    std::shared_ptr<TVNFilterGate> GateHeld;
    if (Refill) {
      TSpinningGuard L(Core->Lock);
      System::TMutexLock B(Core->BatchLock);
      Core->RefillLocked();
    }
    for (;;) {
      std::optional<TVNQueueItem> Item;
      bool Bounded;
      {
        // Clear or destruction may have taken the rest meanwhile.
        System::TMutexLock B(Core->BatchLock);
        if (Core->Batch.Empty() || Core->Taken >= VNQueueBatchLimit) break;
        Item.emplace(std::move(Core->Batch.Front()));
        Core->Batch.PopFront();
        ++Core->Taken;
        Bounded = Core->IsBounded.load(std::memory_order_relaxed);
        if (Bounded) {
          Core->Unqueue(*Item);
        } else {
          ++Core->Unsettled;
          Core->UnsettledBytes += Item->Bytes;
        }
      }
      if (Bounded) Core->WakeForRoom();
      // Its first touch here writes its count (a line its producer wrote).
      System::Detail::PrefetchForWrite(Item->Buffer.Get());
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

thread_local std::vector<std::weak_ptr<TVNQueueCore>> TVNQueueCore::GDeferredDrains;

namespace Detail {

TVNGateHold::TVNGateHold(const std::shared_ptr<TVNFilterGate>& Gate) noexcept {
  // G4: the drain's hold serves one step; a step nested in its handler finds
  // none offered and holds its own.
  std::shared_ptr<TVNFilterGate>* Held = std::exchange(GDrainGate, nullptr);
  if (Held == nullptr) Held = &FLocal;
  // While held, no other gate can take this one's address.
  if (Held->get() != Gate.get()) *Held = Gate;
  FGate = Held->get();
#ifndef NDEBUG
  FGate->FHolds.fetch_add(1, std::memory_order_relaxed);  // G3
#endif
}

void TVNGateHold::Release() noexcept {
  FGate->FHolds.fetch_sub(1, std::memory_order_relaxed);
}

__attribute__((tls_model("initial-exec"))) __thread TVNHandoffScope* GInnermostScope = nullptr;

}  // namespace Detail

namespace {

// The delivering thread's hand-off ticket, reused once the queue and the
// scope have let go of it (one allocation per thread, not per buffer).
thread_local Detail::TVNTicketRef GSpareTicket;

// The thread's ticket for a wait for room, reused the same way.
thread_local Detail::TVNTicketRef GSpareSpaceTicket;

Detail::TVNTicketRef TakeTicket(Detail::TVNTicketRef& Spare = GSpareTicket) {
  if (Spare && Spare->Reusable())
    Spare->Rearm();
  else
    Spare = Detail::TVNTicketRef::Make();
  return Spare;
}

// A ticket's wait: in the innermost hand-off scope once the delivery has left
// the component, else here.
bool MainBlocked() noexcept;
void WaitOrDefer(Detail::TVNTicketRef Ticket) {
  if (Detail::TVNHandoffScope* Scope = Detail::GInnermostScope)
    Scope->Defer(std::move(Ticket));
  else
    Ticket->Wait(MainBlocked);
}

// What a flagged producer waits for besides its own ticket: the main thread
// blocked inside a callback serves no hand-off.
bool MainBlocked() noexcept {
  return GMainBlocked.load(std::memory_order_seq_cst) > 0;
}
}  // namespace

const char* VNQueuePolicyName(TVNQueuePolicy Policy) noexcept {
  switch (Policy) {
    case TVNQueuePolicy::qpWait: return "qpWait";
    case TVNQueuePolicy::qpDropOldest: return "qpDropOldest";
    case TVNQueuePolicy::qpDropNewest: return "qpDropNewest";
  }
  return "?";
}

bool VNQueuePolicyFromName(std::string_view Name, TVNQueuePolicy& Policy) noexcept {
  for (const TVNQueuePolicy P :
       {TVNQueuePolicy::qpWait, TVNQueuePolicy::qpDropOldest, TVNQueuePolicy::qpDropNewest})
    if (Name == VNQueuePolicyName(P)) {
      Policy = P;
      return true;
    }
  return false;
}

TVNMainThreadBufferQueue::TVNMainThreadBufferQueue(TVNBufferQueueCallback Callback)
    : FCore(std::make_shared<TVNQueueCore>(Callback, this)), FOutstanding(&FCore->Outstanding) {
  KVTrace("TVNMainThreadBufferQueue.Create", static_cast<TObject*>(this));
}

TVNMainThreadBufferQueue::~TVNMainThreadBufferQueue() {
  try {
    KVTrace("TVNMainThreadBufferQueue.Destroy", static_cast<TObject*>(this));
  } catch (...) {
    // A destructor cannot pass the hook's exception on; the queue still goes.
  }
  TVNItemQueue Dropped;
  {
    System::TMutexLock L(FCore->Lock);
    System::TMutexLock B(FCore->BatchLock);
    FCore->Destroying = true;
    FCore->TakeAllLocked(Dropped);
  }
  {
    // A callback running in another thread is waited for; one running in this
    // thread (its handler is destroying the queue's owner) is not.
    System::TMutexLock B(FCore->BatchLock);
    ++FCore->IdleWaiters;
    FCore->Idle.wait(FCore->BatchLock, [&] {
      FCore->BatchLock.AssertHeld();  // the wait holds it whenever it asks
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
  if (WaitForMainThread && !Application->IsMainThread() && !MainBlocked()) Ticket = TakeTicket();
  std::shared_ptr<TVNOriginState> Origin;
  if (GCurrentOrigin != nullptr) Origin = GCurrentOrigin->shared_from_this();
  // The payload counts only while a bound is set: the unbounded default
  // keeps its per-buffer path as it was (it touches the buffer no more).
  const std::size_t Bytes =
      FCore->IsBounded.load(std::memory_order_relaxed) ? Buffer->ByteSize() : 0;
  Detail::TVNTicketRef Room;
  // What a drop policy drops goes after the locks (as Clear's does).
  std::optional<TVNQueueItem> Refused;
  TVNItemQueue Oldest;
  {
    TSpinningGuard L(FCore->Lock);
    if (FCore->Destroying) {
      FCore->Dropped.fetch_add(1, std::memory_order_relaxed);
      Ticket.Complete();
      return;  // the queue is going: the buffer is dropped at once
    }
    const TVNQueueBound Bound = FCore->Bound;
    if (Bound.Bounded() && Bound.Policy != TVNQueuePolicy::qpWait && FCore->NoRoomLocked(Bytes)) {
      if (Bound.Policy == TVNQueuePolicy::qpDropNewest) {
        FCore->DroppedNewest.fetch_add(1, std::memory_order_relaxed);
        Refused.emplace(std::move(Buffer), std::move(Ticket), std::move(Origin), Bytes);
        return;
      }
      FCore->DropOldestLocked(Bytes, Oldest);
    }
    FCore->Items.EmplaceBack(std::move(Buffer), Ticket, std::move(Origin), Bytes);
    // Every change of Outstanding holds Lock, and so does every change of
    // Queued while the queue is unbounded (a bounded drain counts buffers out
    // holding BatchLock alone, and the bound changes only under both locks):
    // here they are plain stores, no locked instruction per buffer.
    FCore->Outstanding.store(FCore->Outstanding.load(std::memory_order_relaxed) + 1,
                             std::memory_order_release);
    if (Bound.Bounded())
      FCore->Queued.fetch_add(1, std::memory_order_seq_cst);
    else
      FCore->Queued.store(FCore->Queued.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    // Zero unless the queue was bounded when AddBuffer began.
    if (Bytes != 0) FCore->QueuedBytes.fetch_add(Bytes, std::memory_order_relaxed);
    try {
      TVNQueueCore::PostDrainLocked(FCore);
    } catch (...) {
      FCore->Outstanding.fetch_sub(1, std::memory_order_acq_rel);
      FCore->Unqueue(FCore->Items.Back());
      FCore->Items.PopBack();
      throw;
    }
    FCore->HighWater = std::max(FCore->HighWater, FCore->Queued.load(std::memory_order_relaxed));
    FCore->HighWaterBytes =
        std::max(FCore->HighWaterBytes, FCore->QueuedBytes.load(std::memory_order_relaxed));
    // Only asked of a wait bound: the flag shares its line with counters
    // written per buffer, so an unbounded queue reads it only when flagged.
    if (Bound.Bounded() && Bound.Policy == TVNQueuePolicy::qpWait &&
        !Application->IsMainThread() && !MainBlocked()) {
      // Registered before the count is read: the drain reads them the other
      // way round (WakeForRoom).
      FCore->SpaceWaiting.fetch_add(1, std::memory_order_seq_cst);
      if (FCore->FullLocked()) {
        Room = TakeTicket(GSpareSpaceTicket);
        FCore->SpaceWaiters.push_back(Room);
        FCore->Waits.fetch_add(1, std::memory_order_relaxed);
      } else
        FCore->SpaceWaiting.fetch_sub(1, std::memory_order_seq_cst);
    }
#ifndef NDEBUG
    if (Bound.Bounded() && Bound.Policy != TVNQueuePolicy::qpWait &&
        ((Bound.MaxCount != 0 && FCore->Queued.load() > Bound.MaxCount) ||
         (Bound.MaxBytes != 0 && FCore->Queued.load() > 1 &&
          FCore->QueuedBytes.load() > Bound.MaxBytes)))
      QueueFailed("Q7 (a drop policy keeps the bound)", FCore->Outstanding.load(),
                  FCore->Items.Size(), FCore->Queued.load(), 0);
#endif
    FCore->CheckItemsLocked();
  }
  if (Ticket) WaitOrDefer(std::move(Ticket));
  if (Room) WaitOrDefer(std::move(Room));
}



void TVNMainThreadBufferQueue::Clear() {
  KVTrace("Clear", static_cast<TObject*>(this));
  TVNItemQueue Dropped;
  {
    System::TMutexLock L(FCore->Lock);
    System::TMutexLock B(FCore->BatchLock);
    FCore->TakeAllLocked(Dropped);
  }
}

std::size_t TVNMainThreadBufferQueue::Count() const {
  System::TMutexLock L(FCore->Lock);
  System::TMutexLock B(FCore->BatchLock);
  return FCore->Items.Size() + FCore->Batch.Size();
}

std::uint64_t TVNMainThreadBufferQueue::DroppedCount() const noexcept {
  return FCore->Dropped.load(std::memory_order_relaxed) +
         FCore->DroppedOldest.load(std::memory_order_relaxed) +
         FCore->DroppedNewest.load(std::memory_order_relaxed);
}

void TVNMainThreadBufferQueue::SetBound(const TVNQueueBound& Bound) {
  System::TMutexLock L(FCore->Lock);
  System::TMutexLock B(FCore->BatchLock);
  FCore->Bound = Bound;
  FCore->IsBounded.store(Bound.Bounded(), std::memory_order_relaxed);
  // What a running drain took unbounded leaves the counts now: a bounded
  // queue counts only what waits (Q6). A waiting producer finds its bound
  // changed: it goes, and the next AddBuffer applies the new one.
  FCore->SettleLocked();
  FCore->ReleaseSpaceLocked();
  FCore->CheckLocked();
}

TVNQueueBound TVNMainThreadBufferQueue::Bound() const {
  System::TMutexLock L(FCore->Lock);
  return FCore->Bound;
}

TVNQueueStats TVNMainThreadBufferQueue::Stats() const {
  System::TMutexLock L(FCore->Lock);
  TVNQueueStats S;
  S.Cleared = FCore->Dropped.load(std::memory_order_relaxed);
  S.DroppedOldest = FCore->DroppedOldest.load(std::memory_order_relaxed);
  S.DroppedNewest = FCore->DroppedNewest.load(std::memory_order_relaxed);
  S.Waits = FCore->Waits.load(std::memory_order_relaxed);
  S.HighWater = FCore->HighWater;
  S.HighWaterBytes = FCore->HighWaterBytes;
  return S;
}

void TVNMainThreadBufferQueue::ReleaseWaiters() {
  System::TMutexLock L(FCore->Lock);
  FCore->ReleaseSpaceLocked();
  FCore->CheckBoundLocked();
}

// ---------------------------------------------------------------------------

namespace Detail {

bool TVNHandoffScope::GateClosing() const noexcept {
  for (const TVNHandoffScope* S = this; S != nullptr; S = S->FOuter)
    if (S->FGate != nullptr && S->FGate->Closing()) return true;
  return false;
}

void TVNHandoffScope::WaitForHandoffs() {
  const auto Abandon = [this] { return MainBlocked() || GateClosing(); };
  FFirst->Wait(Abandon);
  FFirst = TVNTicketRef();
  for (auto& Ticket : FPending) Ticket->Wait(Abandon);
  FPending.clear();
}

}  // namespace Detail

// ---------------------------------------------------------------------------

void VNWaitForOtherThread(const std::function<bool()>& Done) {
  if (!Application->IsMainThread() || GRunningItem == nullptr) {
    Application->WaitUntil(Done);
    return;
  }
  // Inside a callback: its buffer counts as processed, and no producer waits
  // for a main thread that runs no handler until this wait ends.
  GRunningItem->Ticket.Complete();
  GMainBlocked.fetch_add(1, std::memory_order_seq_cst);
  Detail::TVNHandoff::PokeAll();
  struct TUnblock {
    ~TUnblock() {
      if (GMainBlocked.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      // The drains put off meanwhile go on, in the order they were put off.
      std::vector<std::weak_ptr<TVNQueueCore>> Deferred;
      Deferred.swap(TVNQueueCore::GDeferredDrains);
      for (const auto& Weak : Deferred) {
        if (auto Core = Weak.lock()) {
          System::TMutexLock L(Core->Lock);
          System::TMutexLock B(Core->BatchLock);
          TVNQueueCore::RepostLocked(Core);
        }
      }
    }
  } Unblock;
  Application->WaitUntil(Done);
}

// ---------------------------------------------------------------------------

TVNStreamOrigin::TVNStreamOrigin() : FState(std::make_shared<TVNOriginState>()) {}

std::int64_t TVNStreamOrigin::Outstanding() const noexcept {
  return FState->Outstanding();
}

bool TVNStreamOrigin::WaitDrained(const std::function<bool()>& Cancelled) const {
  if (Application->IsMainThread()) return Outstanding() == 0;
  Application->WaitUntil([&] { return Outstanding() == 0 || Cancelled(); });
  return Outstanding() == 0;
}

TVNStreamOriginScope::TVNStreamOriginScope(const TVNStreamOrigin& Origin) noexcept
    : FOuter(GCurrentOrigin) {
  GCurrentOrigin = Origin.FState.get();
}

TVNStreamOriginScope::~TVNStreamOriginScope() {
  GCurrentOrigin = FOuter;
}

}  // namespace Vantor
