// Pins: connection lists, delivery and closing.
//
// A pin's connections are an immutable counted list, replaced (copy on write)
// under the pin's own lock; a delivery reads the current list without the
// lock or a reference (a replaced list is kept while a delivery may read it)
// and calls the peers without any lock. Each list entry keeps its peer's
// port, so a delivering thread can ask a peer that may be closing whether it
// still admits anything without touching the peer itself. Which deliveries
// and visits are running is kept per thread (see TThreadEntries below).
//
// Which sink belongs to which source is decided by the sink (FSource, written
// under the sink's lock). A source's list only follows: every change of a
// sink's source is followed by a SyncSink of the sources involved, which reads
// the sink's source under the source's lock and adds or drops the sink. The
// last SyncSink for a pair therefore always sees the final state, however
// Connect and Disconnect interleave, and no two pin locks are ever held at once.
//
// Invariants (debug builds check C1 whenever a list is replaced, and R1 on
// every step of a delivery):
//  C1. A list names each peer once; a sink's list names at most its source.
//  C2. A sink's source is decided by FSource under the sink's lock; the
//      source's list follows through SyncSink, whose last call for a pair
//      sees the final state.
//  C3. No two pin locks are held at once, and none while a handler runs.
//  R1. A list a delivery may still read is alive: a source's list replaced
//      while a delivery from it may run goes to FRetired, and is freed only
//      when, after FRetiredWaiting is stored and the barrier has run, no
//      thread's records name the pin (by the replacing thread, or by the
//      delivery that leaves last and sees the flag).
//  R2. Once Close has returned, no visit is inside the pin's port and none
//      enters: Closed is stored before the barrier, every visit records
//      itself before it reads Closed (the barrier's B1), and Close waits
//      until no other thread's record or counter names the port.
#include "kavrin/KVPin.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "kavrin/internal/AsymmetricBarrier.h"
#include "kavrin/internal/Testing.h"

namespace Kavrin {

// The part of a pin a delivery touches before it knows the pin still admits
// deliveries; it lives as long as any list refers to it.
class TKVPinPort {
 public:
  void AddRef() noexcept { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::atomic<bool> Closed{false};
  // Visits in progress (deliveries, and connection changes reaching the pin
  // through another pin), admitted or not, that found no free entry of their
  // thread (see TPortVisit).
  std::atomic<int> Active{0};
  std::mutex Mutex;
  std::condition_variable Left;

  // A visit left a closed port: its Close may be waiting.
  void WakeCloser() noexcept {
    // Taking the mutex orders this with a Close between its check and its wait.
    { std::lock_guard Lock(Mutex); }
    Left.notify_all();
  }

 private:
  std::atomic<std::int32_t> FRefCount{0};
};

namespace {
std::atomic<std::int64_t> GLiveLists{0};
}  // namespace

class TKVPinList {
 public:
  TKVPinList() noexcept { GLiveLists.fetch_add(1, std::memory_order_relaxed); }
  ~TKVPinList() {
    GLiveLists.fetch_sub(1, std::memory_order_relaxed);
#ifndef NDEBUG
    FAlive = kFreed;
#endif
  }
  TKVPinList(const TKVPinList&) = delete;
  TKVPinList& operator=(const TKVPinList&) = delete;

  // Debug builds: whether the list has not been destroyed. A delivery that
  // reads a list freed under it usually finds the mark overwritten (R1 in
  // the banner); release builds answer true.
  bool Alive() const noexcept {
#ifndef NDEBUG
    return FAlive == kAlive;
#else
    return true;
#endif
  }

  struct TEntry {
    TKVPin* Pin;
    TRef<TKVPinPort> Port;
    // The peer's handler (fixed at its construction), kept here so that a
    // delivery reaches it without reading the peer pin first.
    IKVPinHandler* Handler;
  };

  void AddRef() noexcept { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  bool Has(const TKVPin* Pin) const noexcept {
    return std::any_of(Entries.begin(), Entries.end(), [Pin](const TEntry& E) { return E.Pin == Pin; });
  }

  std::vector<TEntry> Entries;
  // Lists replaced while a delivery may still read them wait here, in a chain.
  TRef<TKVPinList> NextRetired;

 private:
  std::atomic<std::int32_t> FRefCount{0};
#ifndef NDEBUG
  static constexpr std::uint64_t kAlive = 0x4c69766550696e4cull, kFreed = 0xdeadbeefdeadbeefull;
  std::uint64_t FAlive = kAlive;  // last: the allocator's own words land at the front of a freed block
#endif
};

namespace Detail {

std::int64_t TEST_LiveConnectionLists() noexcept { return GLiveLists.load(); }

namespace {

// Who is inside a pin now. Every thread records, in a small array of its
// own, the ports it visits and the source pins it delivers from, innermost
// last; a visit or delivery costs a store and a load of its own memory, no
// locked instruction on a shared line. The rare side (Close, and a source
// freeing a replaced connection list) makes the other threads' stores visible
// with one process-wide barrier and then reads every thread's array. The
// pairing is the usual one: the visitor stores its entry, then reads the
// flag (Closed, or the current list); the closer stores the flag, runs the
// barrier, then reads the entries: either the visitor sees the flag or the
// closer sees the entry. The same holds when an entry is cleared and the
// flag read again, which tells a leaving visitor to wake a waiting closer.
//
// The barrier and the two sides' stores and loads are the asymmetric
// barrier's (internal/AsymmetricBarrier.h).
// Visits nested deeper than the array holds fall back to shared counters.

struct TThreadEntries {
  static constexpr int kSlots = 64;
  std::atomic<const void*> Slots[kSlots] = {};
  int Depth = 0;  // the owner thread's only
  TThreadEntries* Next = nullptr;
  TThreadEntries* Prev = nullptr;
};

// Every live thread's entries. Its mutex is taken last, after a port's.
struct TEntryRegistry {
  System::TMutex Lock;
  TThreadEntries* Head VN_GUARDED_BY(Lock) = nullptr;

  static TEntryRegistry& Get() {
    static TEntryRegistry* const Instance = new TEntryRegistry;  // outlives every thread
    return *Instance;
  }
  // Whether a thread other than Except has Value among its entries.
  bool Has(const void* Value, const TThreadEntries* Except) {
    System::TMutexLock L(Lock);
    for (const TThreadEntries* T = Head; T != nullptr; T = T->Next) {
      if (T == Except) continue;
      for (const auto& Slot : T->Slots)
        if (ReadEntry(Slot) == Value)
          return true;
    }
    return false;
  }
};

// Initial-exec: read straight from the thread pointer on every delivery.
__attribute__((tls_model("initial-exec"))) thread_local TThreadEntries* GEntries = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool GEntriesGone = false;

struct TEntriesOwner {
  TThreadEntries Entries;
  TEntriesOwner() {
    auto& R = TEntryRegistry::Get();
    System::TMutexLock L(R.Lock);
    Entries.Next = R.Head;
    if (R.Head != nullptr) R.Head->Prev = &Entries;
    R.Head = &Entries;
  }
  ~TEntriesOwner() {
    auto& R = TEntryRegistry::Get();
    System::TMutexLock L(R.Lock);
    if (Entries.Prev != nullptr) Entries.Prev->Next = Entries.Next;
    else R.Head = Entries.Next;
    if (Entries.Next != nullptr) Entries.Next->Prev = Entries.Prev;
    GEntries = nullptr;
    GEntriesGone = true;  // a late visit (another thread-local's destructor) uses the counters
  }
};

[[gnu::noinline]] TThreadEntries* RegisterThisThread() {
  if (GEntriesGone) return nullptr;
  static thread_local TEntriesOwner Owner;
  GEntries = &Owner.Entries;
  return GEntries;
}

// A free entry of this thread, or null (nesting too deep, or the thread is ending).
inline std::atomic<const void*>* PushEntry(const void* Value) noexcept {
  TThreadEntries* T = GEntries;
  if (T == nullptr) [[unlikely]] {
    try {
      T = RegisterThisThread();
    } catch (...) {
      T = nullptr;
    }
    if (T == nullptr) return nullptr;
  }
  if (T->Depth >= TThreadEntries::kSlots) [[unlikely]] return nullptr;
  std::atomic<const void*>* Slot = &T->Slots[T->Depth++];
  PublishEntry(*Slot, Value);
  return Slot;
}
inline void PopEntry(std::atomic<const void*>& Slot) noexcept {
  PublishEntry(Slot, nullptr);
  --GEntries->Depth;
}

// Whether another thread is inside (its entries name Value); this thread's
// own entries do not count. Call after the flag store and BarrierAllThreads.
bool OtherThreadsInside(const void* Value) {
  return TEntryRegistry::Get().Has(Value, GEntries);
}
// The same, this thread included.
bool AnyThreadInside(const void* Value) { return TEntryRegistry::Get().Has(Value, nullptr); }

// The visits that found no free entry: counted on the port; this thread's
// kept in a list of stack nodes, so that Close can tell its own from others'.
struct TVisitNode {
  const TKVPinPort* Port;
  const TVisitNode* Next;
};
__attribute__((tls_model("initial-exec"))) thread_local const TVisitNode* GVisits = nullptr;

// One visit of a pin's port: admitted unless the pin is closed. Either the
// visit sees Closed, or Close sees the visit and waits for it.
class TPortVisit {
 public:
  explicit TPortVisit(TKVPinPort& Port) noexcept : FPort(Port), FSlot(PushEntry(&Port)) {
    if (FSlot != nullptr) [[likely]] {
      FAdmitted = !ReadFlag(FPort.Closed);
      return;
    }
    FNode = {&Port, GVisits};
    FPort.Active.fetch_add(1);
    FAdmitted = !FPort.Closed.load();
    GVisits = &FNode;
  }
  ~TPortVisit() {
    if (FSlot != nullptr) [[likely]] {
      PopEntry(*FSlot);
      if (ReadFlag(FPort.Closed)) [[unlikely]] FPort.WakeCloser();
      return;
    }
    GVisits = FNode.Next;
    FPort.Active.fetch_sub(1);
    if (FPort.Closed.load()) FPort.WakeCloser();
  }
  TPortVisit(const TPortVisit&) = delete;
  TPortVisit& operator=(const TPortVisit&) = delete;

  bool Admitted() const noexcept { return FAdmitted; }

 private:
  TKVPinPort& FPort;
  std::atomic<const void*>* FSlot;
  TVisitNode FNode{};
  bool FAdmitted;
};

int OwnVisits(const TKVPinPort* Port) noexcept {
  int N = 0;
  for (const TVisitNode* V = GVisits; V != nullptr; V = V->Next) N += V->Port == Port ? 1 : 0;
  return N;
}

}  // namespace

// The wiring as components see it, for refusing a connection that would
// close a cycle: every pin's owner and kind, and each sink's source. It
// mirrors the sinks' FSource (updated where FSource is written, under the
// sink's lock); its own mutex is taken last and never held while a pin lock
// is taken, so it cannot take part in a deadlock. A connection being made
// counts from its check until it is in place, so two threads that each
// close half of a loop at once cannot both pass.
class TKVTopology {
 public:
  static TKVTopology& Get() {
    static TKVTopology* const Instance = new TKVTopology;  // outlives every static pin
    return *Instance;
  }
  void Add(const TKVPin* Pin, const TComponent* Owner, TKVPinKind Kind) {
    System::TMutexLock L(FLock);
    FPins[Pin] = {Owner, Kind, nullptr};
    if (Kind == TKVPinKind::pkSource && Owner != nullptr) FSourcesOf[Owner].push_back(Pin);
  }
  void Remove(const TKVPin* Pin) {
    System::TMutexLock L(FLock);
    const auto It = FPins.find(Pin);
    if (It == FPins.end()) return;
    const TRecord R = It->second;
    FPins.erase(It);
    if (R.Source != nullptr) Unlink(R.Source, Pin);
    if (const auto Fed = FFeeds.find(Pin); Fed != FFeeds.end()) {
      for (const TKVPin* Sink : Fed->second)
        if (const auto S = FPins.find(Sink); S != FPins.end()) S->second.Source = nullptr;
      FFeeds.erase(Fed);
    }
    if (R.Kind == TKVPinKind::pkSource && R.Owner != nullptr) {
      const auto Own = FSourcesOf.find(R.Owner);
      if (Own != FSourcesOf.end()) {
        EraseOne(Own->second, Pin);
        if (Own->second.empty()) FSourcesOf.erase(Own);
      }
    }
  }
  void SetSource(const TKVPin* Sink, const TKVPin* Source) {
    System::TMutexLock L(FLock);
    const auto It = FPins.find(Sink);
    if (It == FPins.end()) return;
    if (It->second.Source != nullptr) Unlink(It->second.Source, Sink);
    It->second.Source = Source;
    if (Source != nullptr) FFeeds[Source].push_back(Sink);
  }
  // The components on the longest path from Pin on, counted up to Limit + 1:
  // a walk with a stack of its own, since the chain it measures may be one
  // too long for the thread's.
  std::size_t DepthFrom(const TKVPin* Pin, std::size_t Limit) const {
    System::TMutexLock L(FLock);
    std::unordered_map<const TComponent*, std::size_t> Depth;  // finished owners
    const auto Fed = [&](const TKVPin* Source) VN_REQUIRES(FLock) -> const std::vector<const TKVPin*>* {
      const auto It = FFeeds.find(Source);
      return It == FFeeds.end() ? nullptr : &It->second;
    };
    // Children of an owner: the owners its source pins feed.
    const auto Children = [&](const TComponent* Owner) VN_REQUIRES(FLock) {
      std::vector<const TComponent*> Out;
      if (const auto Own = FSourcesOf.find(Owner); Own != FSourcesOf.end())
        for (const TKVPin* Source : Own->second)
          if (const auto* Sinks = Fed(Source))
            for (const TKVPin* Sink : *Sinks)
              if (const TComponent* Down = OwnerLocked(Sink)) Out.push_back(Down);
      return Out;
    };
    struct TFrame {
      const TComponent* Owner;
      std::vector<const TComponent*> Next;
      std::size_t Index = 0;
      std::size_t Best = 0;
    };
    const auto Measure = [&](const TComponent* Root) VN_REQUIRES(FLock) -> std::size_t {
      if (const auto Done = Depth.find(Root); Done != Depth.end()) return Done->second;
      std::vector<TFrame> Stack;
      Stack.push_back({Root, Children(Root)});
      while (!Stack.empty()) {
        TFrame& Top = Stack.back();
        if (Top.Index < Top.Next.size() && Stack.size() <= Limit) {
          const TComponent* Child = Top.Next[Top.Index++];
          if (const auto Done = Depth.find(Child); Done != Depth.end()) {
            Top.Best = std::max(Top.Best, Done->second);
          } else {
            Stack.push_back({Child, Children(Child)});
          }
          continue;
        }
        // Past the limit the rest is not looked at: the answer is "too deep".
        const std::size_t Mine =
            std::min(Limit + 1, 1 + (Top.Index < Top.Next.size() ? Limit : Top.Best));
        const TComponent* Owner = Top.Owner;
        Stack.pop_back();
        Depth[Owner] = Mine;
        if (!Stack.empty()) Stack.back().Best = std::max(Stack.back().Best, Mine);
      }
      return Depth[Root];
    };
    const auto It = FPins.find(Pin);
    if (It == FPins.end()) return 0;
    if (It->second.Kind == TKVPinKind::pkSink) return It->second.Owner != nullptr ? Measure(It->second.Owner) : 0;
    std::size_t Best = 0;
    if (const auto* Sinks = Fed(Pin))
      for (const TKVPin* Sink : *Sinks)
        if (const TComponent* Down = OwnerLocked(Sink)) Best = std::max(Best, Measure(Down));
    return std::min(Best, Limit + 1);
  }

  // The owners from Sink's owner downstream to Source's owner, when
  // connecting Source to Sink would close a cycle; empty otherwise, and the
  // connection then counts as made until its TReservation ends. A cycle is a
  // path of connections from a component back to itself.
  class TReservation;
  std::vector<const TComponent*> Reserve(const TKVPin* Source, const TKVPin* Sink,
                                         std::optional<TReservation>& Out) {
    System::TMutexLock L(FLock);
    std::vector<const TComponent*> Path = CycleThroughLocked(Source, Sink);
    if (Path.empty()) {
      FPending.emplace_back(Sink, Source);
      Out.emplace(*this, Source, Sink);
    }
    return Path;
  }
  class TReservation {
   public:
    TReservation(TKVTopology& Owner, const TKVPin* Source, const TKVPin* Sink)
        : FOwner(Owner), FSource(Source), FSink(Sink) {}
    TReservation(const TReservation&) = delete;
    TReservation& operator=(const TReservation&) = delete;
    ~TReservation() {
      System::TMutexLock L(FOwner.FLock);
      const auto It = std::find(FOwner.FPending.begin(), FOwner.FPending.end(), std::pair{FSink, FSource});
      if (It != FOwner.FPending.end()) FOwner.FPending.erase(It);
    }

   private:
    TKVTopology& FOwner;
    const TKVPin* FSource;
    const TKVPin* FSink;
  };

 private:
  std::vector<const TComponent*> CycleThroughLocked(const TKVPin* Source, const TKVPin* Sink) const
      VN_REQUIRES(FLock) {
    const TComponent* From = OwnerLocked(Sink);
    const TComponent* To = OwnerLocked(Source);
    if (From == nullptr || To == nullptr) return {};
    // Breadth-first from Sink's owner along existing connections and those
    // being made: each step follows the source pins of one owner, so a check
    // costs what lies downstream of Sink, not the number of pins there are.
    std::unordered_map<const TComponent*, const TComponent*> Parent{{From, nullptr}};
    std::vector<const TComponent*> Frontier{From};
    const auto Reach = [&](const TComponent* Up, const TKVPin* SinkPin, std::vector<const TComponent*>& Next)
                           VN_REQUIRES(FLock) {
      const TComponent* Down = OwnerLocked(SinkPin);
      if (Down == nullptr || Parent.contains(Down)) return;
      Parent[Down] = Up;
      Next.push_back(Down);
    };
    while (!Frontier.empty() && !Parent.contains(To)) {
      std::vector<const TComponent*> Next;
      for (const TComponent* Up : Frontier) {
        if (const auto Own = FSourcesOf.find(Up); Own != FSourcesOf.end())
          for (const TKVPin* SourcePin : Own->second)
            if (const auto Fed = FFeeds.find(SourcePin); Fed != FFeeds.end())
              for (const TKVPin* SinkPin : Fed->second) Reach(Up, SinkPin, Next);
        for (const auto& [SinkPin, SourcePin] : FPending)
          if (OwnerLocked(SourcePin) == Up) Reach(Up, SinkPin, Next);
      }
      Frontier = std::move(Next);
    }
    if (!Parent.contains(To)) return {};
    std::vector<const TComponent*> Path;
    for (const TComponent* C = To; C != nullptr; C = Parent[C]) Path.push_back(C);
    std::reverse(Path.begin(), Path.end());
    return Path;
  }

  struct TRecord {
    const TComponent* Owner;
    TKVPinKind Kind;
    const TKVPin* Source;  // sinks: the source pin, or null
  };
  const TComponent* OwnerLocked(const TKVPin* Pin) const VN_REQUIRES(FLock) {
    const auto It = FPins.find(Pin);
    return It == FPins.end() ? nullptr : It->second.Owner;
  }
  static void EraseOne(std::vector<const TKVPin*>& Pins, const TKVPin* Pin) {
    const auto It = std::find(Pins.begin(), Pins.end(), Pin);
    if (It != Pins.end()) {
      *It = Pins.back();
      Pins.pop_back();
    }
  }
  void Unlink(const TKVPin* Source, const TKVPin* Sink) VN_REQUIRES(FLock) {
    const auto Fed = FFeeds.find(Source);
    if (Fed == FFeeds.end()) return;
    EraseOne(Fed->second, Sink);
    if (Fed->second.empty()) FFeeds.erase(Fed);
  }
  mutable System::TMutex FLock;
  std::unordered_map<const TKVPin*, TRecord> FPins VN_GUARDED_BY(FLock);
  // The connections made, by source pin, and each owner's source pins: what a
  // cycle check walks, and what a pin's removal touches.
  std::unordered_map<const TKVPin*, std::vector<const TKVPin*>> FFeeds VN_GUARDED_BY(FLock);
  std::unordered_map<const TComponent*, std::vector<const TKVPin*>> FSourcesOf VN_GUARDED_BY(FLock);
  std::vector<std::pair<const TKVPin*, const TKVPin*>> FPending VN_GUARDED_BY(FLock);  // (sink, source) being connected
};

}  // namespace Detail

using Detail::TPortVisit;

const TMetaClass* TKVPin::StaticClass() noexcept {
  static const TMetaClass Class("TKVPin", TKVObject::StaticClass(), nullptr);
  return &Class;
}

TKVPin::TKVPin(TComponent* Owner, IKVPinHandler* Handler, TKVPinKind Kind, const char* Name)
    : TKVPin(Owner, Handler, Kind, Name, nullptr) {}

TKVPin::TKVPin(TComponent* Owner, IKVPinHandler* Handler, TKVPinKind Kind, const char* Name,
               TKVObject* ShareWith)
    : TKVObject(ShareWith),
      FOwner(Owner),
      FHandler(Handler),
      FKind(Kind),
      FName(Name != nullptr ? Name : ""),
      FPort(new TKVPinPort) {
  Detail::TKVTopology::Get().Add(this, FOwner, FKind);
}

TKVPin::~TKVPin() {
  Close();
  Detail::TKVTopology::Get().Remove(this);
}

std::size_t TKVPin::DownstreamDepth(std::size_t Limit) const {
  return Detail::TKVTopology::Get().DepthFrom(this, Limit);
}

void TKVPin::CheckChainDepth() const {
  const std::size_t Depth = DownstreamDepth(MaxChainDepth);
  if (Depth > MaxChainDepth)
    throw EKVPinError(Describe() + ": more than " + std::to_string(MaxChainDepth) +
                      " components lie in a row from here on; a stream runs through at most " +
                      std::to_string(MaxChainDepth) + " (each component passes it on nested in the one before)");
}

std::string TKVPin::Describe() const {
  std::string Owner = "(no owner)";
  if (FOwner != nullptr) Owner = FOwner->Name().empty() ? "(unnamed " + FOwner->ClassName() + ")" : FOwner->Name();
  return Owner + "." + FName;
}

void TKVPin::SetConnectionsLocked(TRef<TKVPinList> List) {
#ifndef NDEBUG
  if (List) {
    const auto& E = List->Entries;
    for (std::size_t I = 0; I < E.size(); ++I)
      for (std::size_t J = I + 1; J < E.size(); ++J)
        assert(E[I].Pin != E[J].Pin && "C1: a connection list names a peer twice");
    assert((FKind == TKVPinKind::pkSource || E.size() <= 1) && "C1: a sink's list names more than its source");
  }
#endif
  TRef<TKVPinList> Old = std::exchange(FConnections, std::move(List));
  FLive.store(FConnections.Get());
  if (Old) {
    Old->NextRetired = std::move(FRetired);
    FRetired = std::move(Old);
  }
  if (!FRetired) return;
  // Only a source's deliveries read the list without the lock.
  if (FKind != TKVPinKind::pkSource) {
    ClearRetiredLocked();
    return;
  }
  // Stored before deliveries are looked for: a delivery that this misses
  // sees the flag when it leaves and frees the lists itself.
  FRetiredWaiting.store(true);
  // A delivery that starts from here on reads the new list: with none
  // running, no one can still read a retired one.
  if (!DeliveriesRunning()) ClearRetiredLocked();
}

bool TKVPin::DeliveriesRunning() const {
  if (FDelivering.load() != 0) return true;
  Detail::BarrierAllThreads();
  return Detail::AnyThreadInside(this);
}

void TKVPin::ClearRetiredLocked() noexcept {
  // One list at a time: a long chain must not recurse.
  while (FRetired) FRetired = std::exchange(FRetired->NextRetired, nullptr);
  FRetiredWaiting.store(false, std::memory_order_relaxed);
}

void TKVPin::ReclaimRetired() {
  TScopedLock Lock(*this);
  if (FRetired && !DeliveriesRunning()) ClearRetiredLocked();
}

TRef<TKVPinList> TKVPin::Snapshot() const {
  TScopedLock Lock(*this);
  return FConnections;
}

bool TKVPin::IsConnected() const {
  KVTrace("IsConnected", this);
  const TRef<TKVPinList> List = Snapshot();
  return List && !List->Entries.empty();
}

std::vector<TKVPin*> TKVPin::Connections() const {
  std::vector<TKVPin*> Result;
  if (const TRef<TKVPinList> List = Snapshot()) {
    for (const auto& E : List->Entries)
      if (!E.Port->Closed.load()) Result.push_back(E.Pin);
  }
  return Result;
}

TKVPin* TKVPin::SourcePin() const {
  if (FKind != TKVPinKind::pkSink) return nullptr;
  const TRef<TKVPinList> List = Snapshot();
  return List && !List->Entries.empty() ? List->Entries.front().Pin : nullptr;
}

bool TKVPin::Closed() const noexcept { return FPort->Closed.load(); }

void TKVPin::Connect(TKVPin* Other) {
  if (Other == nullptr) throw EKVPinError("Cannot connect pin " + Describe() + " to a null pin");
  if (Other->FKind == FKind) {
    throw EKVPinError("Cannot connect pin " + Describe() + " to pin " + Other->Describe() +
                      ": both are " +
                      (FKind == TKVPinKind::pkSink ? "sink (input)" : "source (output)") +
                      " pins; a connection joins a source with a sink");
  }
  for (const TKVPin* P : {this, Other})
    if (P->Closed()) throw EKVPinError("Cannot connect pin " + P->Describe() + ": it is closed");
  TKVPin* Source = FKind == TKVPinKind::pkSource ? this : Other;
  TKVPin* Sink = Source == this ? Other : this;
  if (Source->FDataKind != nullptr && Sink->FDataKind != nullptr &&
      std::strcmp(Source->FDataKind, Sink->FDataKind) != 0)
    throw EKVPinError("Cannot connect pin " + Source->Describe() + " (carries " + Source->FDataKind +
                      ") to pin " + Sink->Describe() + " (carries " + Sink->FDataKind +
                      "): the two pins carry different kinds of data");
  // Data entering a component leaves through its output: a connection that
  // leads back to where it starts would deliver forever, deeper on one stack.
  std::optional<Detail::TKVTopology::TReservation> Reserved;
  if (const auto Path = Detail::TKVTopology::Get().Reserve(Source, Sink, Reserved); !Path.empty()) {
    std::string Loop;
    for (const TComponent* C : Path)
      Loop += (C->Name().empty() ? "(unnamed " + C->ClassName() + ")" : C->Name()) + " -> ";
    Loop += Path.front()->Name().empty() ? "(unnamed " + Path.front()->ClassName() + ")"
                                         : Path.front()->Name();
    throw EKVPinError("Cannot connect pin " + Source->Describe() + " to pin " + Sink->Describe() +
                      ": the connection would close a cycle (" + Loop + ")");
  }
  Source->Link(Sink);
}

void TKVPin::Link(TKVPin* Sink) {
  TKVPin* Old = nullptr;
  TRef<TKVPinPort> OldPort;
  {
    TRef<TKVPinList> List(new TKVPinList);  // allocated before the lock is taken
    List->Entries.push_back({this, FPort, FHandler});
    TScopedLock Lock(*Sink);
    if (Sink->FSource.load() != this) {
      if (const TKVPinList* Current = Sink->FConnections.Get(); Current && !Current->Entries.empty()) {
        Old = Current->Entries.front().Pin;
        OldPort = Current->Entries.front().Port;
      }
      Sink->SetConnectionsLocked(std::move(List));
      Sink->FSource.store(this);
      Detail::TKVTopology::Get().SetSource(Sink, this);
    }
  }
  if (Old != nullptr) {
    // The old source may be closing in another thread; then it drops Sink itself.
    TPortVisit Visit(*OldPort);
    if (Visit.Admitted()) Old->SyncSink(Sink);
  }
  // Either pin may have been closed meanwhile: then the connection is undone.
  if (!SyncSink(Sink) || Sink->Closed()) Unlink(Sink);
}

bool TKVPin::SyncSink(TKVPin* Sink) {
  TScopedLock Lock(*this);
  const bool Want = !Closed() && Sink->FSource.load() == this;
  const bool Has = FConnections && FConnections->Has(Sink);
  if (Want != Has) {
    TRef<TKVPinList> List(new TKVPinList);
    if (FConnections) {
      List->Entries.reserve(FConnections->Entries.size() + 1);
      for (const auto& E : FConnections->Entries)
        if (E.Pin != Sink) List->Entries.push_back(E);
    }
    if (Want) List->Entries.push_back({Sink, Sink->FPort, Sink->FHandler});
    SetConnectionsLocked(List->Entries.empty() ? nullptr : std::move(List));
  }
  return !Closed();
}

void TKVPin::Unlink(TKVPin* Sink) {
  {
    TScopedLock Lock(*Sink);
    if (Sink->FSource.load() == this) {
      Sink->SetConnectionsLocked(nullptr);
      Sink->FSource.store(nullptr);
      Detail::TKVTopology::Get().SetSource(Sink, nullptr);
    }
  }
  SyncSink(Sink);
}

void TKVPin::Disconnect(TKVPin* Other) {
  if (Other == nullptr || Other->FKind == FKind) return;
  TKVPin* Source = FKind == TKVPinKind::pkSource ? this : Other;
  Source->Unlink(Source == this ? Other : this);
}

void TKVPin::DisconnectAll() {
  const TRef<TKVPinList> List = Snapshot();
  if (!List) return;
  for (const auto& E : List->Entries) {
    // A peer closing in another thread disconnects itself; only live peers are touched.
    TPortVisit Visit(*E.Port);
    if (!Visit.Admitted()) continue;
    if (FKind == TKVPinKind::pkSink) {
      E.Pin->Unlink(this);
    } else {
      Unlink(E.Pin);
    }
  }
}

void TKVPin::Close() {
  FPort->Closed.store(true);
  DisconnectAll();
  {
    // What a peer closing at the same time left behind; a closed pin keeps nothing.
    TScopedLock Lock(*this);
    SetConnectionsLocked(nullptr);
    FSource.store(nullptr);
    Detail::TKVTopology::Get().SetSource(this, nullptr);
  }
  const int Own = Detail::OwnVisits(FPort.Get());
  // Makes every visit that missed Closed visible to the look below.
  Detail::BarrierAllThreads();
  const TKVPinPort* Port = FPort.Get();
  std::unique_lock Lock(FPort->Mutex);
  FPort->Left.wait(Lock, [Port, Own] {
    return Port->Active.load() <= Own && !Detail::OtherThreadsInside(Port);
  });
}

void TKVPin::Notify(const TRef<IKVNotifyOperation>& Operation) {
  TKVTraceScope Trace("Notify", this, Operation ? Operation->GetInstance() : nullptr);
  if (!Operation) throw EInvalidOperation("TKVPin.Notify: null operation for pin " + Describe());
  const TRef<TKVPinList> List = Snapshot();
  if (!List) return;
  for (const auto& E : List->Entries) {
    TPortVisit Visit(*E.Port);
    if (Visit.Admitted() && E.Handler != nullptr) E.Handler->PinNotify(E.Pin, Operation);
  }
}

template <bool Asymmetric>
[[gnu::always_inline]] inline void TKVPin::DeliverDataOwn(IInterface* Data, void* Thread) {
  // The usual case, in two entries of this thread: one names this pin for the
  // whole delivery (a replaced list is kept while it is there), the other
  // each sink's port in turn (its Close waits while it is there).
  auto& T = *static_cast<Detail::TThreadEntries*>(Thread);
  const int Depth = T.Depth;
  std::atomic<const void*>& Mine = T.Slots[Depth];
  std::atomic<const void*>& Visit = T.Slots[Depth + 1];
  T.Depth = Depth + 2;
  Detail::PublishEntryAs<Asymmetric>(Mine, this);
  const auto LeaveAll = [&]() noexcept {
    Detail::PublishEntryAs<Asymmetric>(Mine, nullptr);
    T.Depth = Depth;
    if (Detail::ReadFlagAs<Asymmetric>(FRetiredWaiting)) [[unlikely]] ReclaimRetired();
  };
  // The list is read without the pin's lock and without a reference: a list
  // replaced meanwhile is kept until no delivery from this pin runs
  // (SetConnectionsLocked).
  if (const TKVPinList* List = Detail::ReadFlagAs<Asymmetric>(FLive)) {
    for (const auto& E : List->Entries) {
      assert(List->Alive() && "a delivery reads a connection list that was freed under it");
      TKVPinPort& Port = *E.Port;
      const auto LeavePort = [&]() noexcept {
        Detail::PublishEntryAs<Asymmetric>(Visit, nullptr);
        if (Detail::ReadFlagAs<Asymmetric>(Port.Closed)) [[unlikely]] Port.WakeCloser();
      };
      // Entered, unless the port is closed (then left all the same).
      Detail::PublishEntryAs<Asymmetric>(Visit, &Port);
      try {
        if (!Detail::ReadFlagAs<Asymmetric>(Port.Closed) && E.Handler != nullptr) E.Handler->PinData(E.Pin, Data);
      } catch (...) {
        // What the handler raised goes on, once this thread has left.
        LeavePort();
        LeaveAll();
        throw;
      }
      LeavePort();
    }
  }
  LeaveAll();
}

void TKVPin::DeliverData(IInterface* Data) {
  assert(FKind == TKVPinKind::pkSource && "data leaves through source pins only");
  if (FKind != TKVPinKind::pkSource) return;
  Detail::TThreadEntries* T = Detail::GEntries;
  if (T == nullptr || T->Depth > Detail::TThreadEntries::kSlots - 2) [[unlikely]] {
    DeliverDataCounted(Data);
    return;
  }
  if (Detail::Asymmetric()) [[likely]]
    DeliverDataOwn<true>(Data, T);
  else
    DeliverDataOwn<false>(Data, T);
}

void TKVPin::DeliverDataCounted(IInterface* Data) {
  // A thread without entries yet (its first delivery), nested too deep for
  // two more, or ending: the same steps, where they fit, through single
  // entries, else through FDelivering and the ports' counters.
  class TDelivering {
   public:
    explicit TDelivering(TKVPin& Pin) noexcept : FPin(Pin), FSlot(Detail::PushEntry(&Pin)) {
      if (FSlot == nullptr) FPin.FDelivering.fetch_add(1);
    }
    ~TDelivering() {
      if (FSlot != nullptr) {
        Detail::PopEntry(*FSlot);
        if (Detail::ReadFlag(FPin.FRetiredWaiting)) FPin.ReclaimRetired();
        return;
      }
      if (FPin.FDelivering.fetch_sub(1) == 1 && FPin.FRetiredWaiting.load()) FPin.ReclaimRetired();
    }
    TDelivering(const TDelivering&) = delete;
    TDelivering& operator=(const TDelivering&) = delete;

   private:
    TKVPin& FPin;
    std::atomic<const void*>* FSlot;
  } Delivering(*this);
  const TKVPinList* List = Detail::ReadFlag(FLive);
  if (List == nullptr) return;
  for (const auto& E : List->Entries) {
    assert(List->Alive() && "a delivery reads a connection list that was freed under it");
    TPortVisit Visit(*E.Port);
    if (Visit.Admitted() && E.Handler != nullptr) E.Handler->PinData(E.Pin, Data);
  }
}

EKVPinError::~EKVPinError() = default;

}  // namespace Kavrin
