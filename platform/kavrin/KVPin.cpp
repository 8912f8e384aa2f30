// Pins: connection lists, delivery and closing.
//
// A pin's connections are an immutable counted list, replaced (copy on write)
// under the pin's own lock; a delivery copies the reference under that lock
// and calls the peers without it. Each list entry keeps its peer's port, so a
// delivering thread can ask a peer that may be closing whether it still
// admits anything without touching the peer itself.
//
// Which sink belongs to which source is decided by the sink (FSource, written
// under the sink's lock). A source's list only follows: every change of a
// sink's source is followed by a SyncSink of the sources involved, which reads
// the sink's source under the source's lock and adds or drops the sink. The
// last SyncSink for a pair therefore always sees the final state, however
// Connect and Disconnect interleave, and no two pin locks are ever held at once.
#include "kavrin/KVPin.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace Kavrin {
namespace Detail {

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
  // through another pin), admitted or not.
  std::atomic<int> Active{0};
  std::mutex Mutex;
  std::condition_variable Left;

 private:
  std::atomic<std::int32_t> FRefCount{0};
};

class TKVPinList {
 public:
  struct TEntry {
    TKVPin* Pin;
    TRef<TKVPinPort> Port;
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
};

namespace {

// The visits of this thread, innermost first, so that Close can tell its own
// (which it must not wait for) from other threads'. Nodes live on the stack.
struct TVisitNode {
  const TKVPinPort* Port;
  const TVisitNode* Next;
};
// Initial-exec: read straight from the thread pointer on every delivery.
__attribute__((tls_model("initial-exec"))) thread_local const TVisitNode* GVisits = nullptr;

// One visit of a pin's port: admitted unless the pin is closed. Admission and
// Close pair up through the sequentially consistent Active/Closed accesses:
// either the visit sees Closed, or Close sees the visit and waits for it.
class TPortVisit {
 public:
  explicit TPortVisit(TKVPinPort& Port) noexcept : FPort(Port), FNode{&Port, GVisits} {
    FPort.Active.fetch_add(1);
    FAdmitted = !FPort.Closed.load();
    GVisits = &FNode;
  }
  ~TPortVisit() {
    GVisits = FNode.Next;
    FPort.Active.fetch_sub(1);
    if (FPort.Closed.load()) {
      // Taking the mutex orders this with a Close between its check and its wait.
      { std::lock_guard Lock(FPort.Mutex); }
      FPort.Left.notify_all();
    }
  }
  TPortVisit(const TPortVisit&) = delete;
  TPortVisit& operator=(const TPortVisit&) = delete;

  bool Admitted() const noexcept { return FAdmitted; }

 private:
  TKVPinPort& FPort;
  TVisitNode FNode;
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
// is taken, so it cannot take part in a deadlock.
class TKVTopology {
 public:
  static TKVTopology& Get() {
    static TKVTopology* const Instance = new TKVTopology;  // outlives every static pin
    return *Instance;
  }
  void Add(const TKVPin* Pin, const TComponent* Owner, TKVPinKind Kind) {
    std::lock_guard L(FLock);
    FPins[Pin] = {Owner, Kind, nullptr};
  }
  void Remove(const TKVPin* Pin) {
    std::lock_guard L(FLock);
    FPins.erase(Pin);
    for (auto& [P, R] : FPins)
      if (R.Source == Pin) R.Source = nullptr;
  }
  void SetSource(const TKVPin* Sink, const TKVPin* Source) {
    std::lock_guard L(FLock);
    if (auto It = FPins.find(Sink); It != FPins.end()) It->second.Source = Source;
  }
  // The owners from Sink's owner downstream to Source's owner, when
  // connecting Source to Sink would close a cycle; empty otherwise. A cycle
  // is a path of connections from a component back to itself.
  std::vector<const TComponent*> CycleThrough(const TKVPin* Source, const TKVPin* Sink) const {
    std::lock_guard L(FLock);
    const TComponent* From = OwnerLocked(Sink);
    const TComponent* To = OwnerLocked(Source);
    if (From == nullptr || To == nullptr) return {};
    // Breadth-first from Sink's owner along existing connections.
    std::unordered_map<const TComponent*, const TComponent*> Parent{{From, nullptr}};
    std::vector<const TComponent*> Frontier{From};
    while (!Frontier.empty() && !Parent.contains(To)) {
      std::vector<const TComponent*> Next;
      for (const auto& [P, R] : FPins) {
        if (R.Kind != TKVPinKind::pkSink || R.Source == nullptr || R.Owner == nullptr) continue;
        const TComponent* Up = OwnerLocked(R.Source);
        if (Up == nullptr || Parent.contains(R.Owner)) continue;
        if (std::find(Frontier.begin(), Frontier.end(), Up) == Frontier.end()) continue;
        Parent[R.Owner] = Up;
        Next.push_back(R.Owner);
      }
      Frontier = std::move(Next);
    }
    if (!Parent.contains(To)) return {};
    std::vector<const TComponent*> Path;
    for (const TComponent* C = To; C != nullptr; C = Parent[C]) Path.push_back(C);
    std::reverse(Path.begin(), Path.end());
    return Path;
  }

 private:
  struct TRecord {
    const TComponent* Owner;
    TKVPinKind Kind;
    const TKVPin* Source;  // sinks: the source pin, or null
  };
  const TComponent* OwnerLocked(const TKVPin* Pin) const {
    const auto It = FPins.find(Pin);
    return It == FPins.end() ? nullptr : It->second.Owner;
  }
  mutable std::mutex FLock;
  std::unordered_map<const TKVPin*, TRecord> FPins;
};

}  // namespace Detail

using Detail::TKVPinList;
using Detail::TKVPinPort;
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

std::string TKVPin::Describe() const {
  std::string Owner = "(no owner)";
  if (FOwner != nullptr) Owner = FOwner->Name().empty() ? "(unnamed " + FOwner->ClassName() + ")" : FOwner->Name();
  return Owner + "." + FName;
}

void TKVPin::SetConnectionsLocked(TRef<TKVPinList> List) {
  TRef<TKVPinList> Old = std::exchange(FConnections, std::move(List));
  FLive.store(FConnections.Get());
  if (Old) {
    Old->NextRetired = std::move(FRetired);
    FRetired = std::move(Old);
  }
  // A delivery that starts from here on reads the new list: with none
  // running, no one can still read a retired one.
  if (FDelivering.load() == 0) {
    ClearRetiredLocked();
  } else if (FRetired) {
    FRetiredWaiting.store(true);
  }
}

void TKVPin::ClearRetiredLocked() noexcept {
  // One list at a time: a long chain must not recurse.
  while (FRetired) FRetired = std::exchange(FRetired->NextRetired, nullptr);
  FRetiredWaiting.store(false, std::memory_order_relaxed);
}

void TKVPin::ReclaimRetired() {
  TScopedLock Lock(*this);
  if (FDelivering.load() == 0) ClearRetiredLocked();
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
  // Data entering a component leaves through its output: a connection that
  // leads back to where it starts would deliver forever, deeper on one stack.
  if (const auto Path = Detail::TKVTopology::Get().CycleThrough(Source, Sink); !Path.empty()) {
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
    List->Entries.push_back({this, FPort});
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
    if (Want) List->Entries.push_back({Sink, Sink->FPort});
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
  std::unique_lock Lock(FPort->Mutex);
  FPort->Left.wait(Lock, [this, Own] { return FPort->Active.load() <= Own; });
}

void TKVPin::Notify(const TRef<IKVNotifyOperation>& Operation) {
  TKVTraceScope Trace("Notify", this, Operation ? Operation->GetInstance() : nullptr);
  if (!Operation) throw EInvalidOperation("TKVPin.Notify: null operation for pin " + Describe());
  const TRef<TKVPinList> List = Snapshot();
  if (!List) return;
  for (const auto& E : List->Entries) {
    TPortVisit Visit(*E.Port);
    if (Visit.Admitted() && E.Pin->FHandler != nullptr) E.Pin->FHandler->PinNotify(E.Pin, Operation);
  }
}

void TKVPin::DeliverData(IInterface* Data) {
  assert(FKind == TKVPinKind::pkSource && "data leaves through source pins only");
  if (FKind != TKVPinKind::pkSource) return;
  // The list is read without the pin's lock and without a reference: a list
  // replaced meanwhile is kept until no delivery runs (SetConnectionsLocked).
  class TDelivering {
   public:
    explicit TDelivering(TKVPin& Pin) noexcept : FPin(Pin) { FPin.FDelivering.fetch_add(1); }
    ~TDelivering() {
      if (FPin.FDelivering.fetch_sub(1) == 1 && FPin.FRetiredWaiting.load(std::memory_order_relaxed))
        FPin.ReclaimRetired();
    }
    TDelivering(const TDelivering&) = delete;
    TDelivering& operator=(const TDelivering&) = delete;

   private:
    TKVPin& FPin;
  } Delivering(*this);
  const TKVPinList* List = FLive.load();
  if (List == nullptr) return;
  for (const auto& E : List->Entries) {
    TPortVisit Visit(*E.Port);
    if (Visit.Admitted() && E.Pin->FHandler != nullptr) E.Pin->FHandler->PinData(E.Pin, Data);
  }
}

EKVPinError::~EKVPinError() = default;

}  // namespace Kavrin
