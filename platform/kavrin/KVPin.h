// Pins: the connection points of components. A source (output) pin connects
// to any number of sink (input) pins; a sink pin has at most one source.
// Operations travel with Notify: from a sink pin up the chain to its source,
// from a source pin down to its sinks. Data travels from a source pin to its
// sinks with DeliverData (the signal framework's source pin wraps it).
//
// Every pin belongs to a component, whose IKVPinHandler receives what arrives
// at the pin. Data delivery reads the connections (an immutable list, replaced
// as a whole when they change) without any lock, reference count or
// allocation, and calls the peers without holding the pin's own lock, so
// connecting and disconnecting while a stream runs is safe. A pin being
// destroyed (or closed) first waits until deliveries into it from other threads
// have left it; nothing arrives at a closed pin.
//
// Lifetime: the pins a caller names (this pin, Other) must stay alive for the
// call. Peers the library reaches by itself (a snapshot's pins, a sink's old
// source) may be closed and destroyed by another thread meanwhile.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "kavrin/KVObject.h"
#include "kavrin/KVOperations.h"

namespace Kavrin {

class TKVPin;

enum class TKVPinKind : std::uint8_t { pkSink, pkSource };

// Implemented by the component that owns pins. Called in the delivering
// thread, with no pin lock held.
class IKVPinHandler {
 public:
  // An operation arrived at Pin (one of the handler's own pins).
  virtual void PinNotify(TKVPin* Pin, const TRef<IKVNotifyOperation>& Operation) = 0;
  // Data arrived at the sink pin Pin. Data is the interface the source
  // delivered (the signal framework delivers IVNDataBuffer).
  virtual void PinData(TKVPin* Pin, IInterface* Data) = 0;

 protected:
  ~IKVPinHandler() = default;
};

// A pin's port and its connection lists: opaque here, defined in KVPin.cpp
// (nothing outside the pin library reaches into them).
class TKVPinPort;
class TKVPinList;

class PACKAGE TKVPin : public TKVObject {
  DECLARE_CLASS(TKVPin)
 public:
  // Owner: the component the pin belongs to (it is not a TComponent child).
  // Thread: the owner's, as the component's construction.
  TKVPin(TComponent* Owner, IKVPinHandler* Handler, TKVPinKind Kind, const char* Name);
  // Starts out sharing ShareWith's lock.
  TKVPin(TComponent* Owner, IKVPinHandler* Handler, TKVPinKind Kind, const char* Name,
         TKVObject* ShareWith);
  // Closes the pin (see Close). Thread: the owner's. Locks: as Close.
  ~TKVPin() override;

  // Fixed at construction. Thread: any.
  TKVPinKind Kind() const noexcept { return FKind; }
  const std::string& PinName() const noexcept { return FName; }
  TComponent* OwnerComponent() const noexcept { return FOwner; }

  // What data the pin carries, as its framework names it ("real", "audio",
  // ...), or null: any. Connect refuses two pins that name different kinds.
  // Set by the owner while it is constructed, before the pin is connected.
  // Thread: the owner's (set); any (read).
  void SetDataKind(const char* Kind) noexcept { FDataKind = Kind; }
  const char* DataKind() const noexcept { return FDataKind; }

  // True while connected to at least one pin. Thread: any. Traced as "IsConnected".
  bool IsConnected() const;
  // Connects a source pin with a sink pin (either may be this one). A sink that
  // has a source is moved to the new one. Raises EKVPinError for a null pin,
  // two pins of one kind, a closed pin, or a connection that would close a
  // cycle (a component whose output leads back to its own input, directly or
  // through others; the message names the components of the loop), or two
  // pins that carry different kinds of data (the message names both). The cycle
  // is judged against the connections that exist when the call begins and
  // those other threads are making meanwhile (of two connections that close
  // a loop together, one is refused). Thread: any. Locks: takes the two
  // pins' locks (and the old source's) one after the other, never two at once.
  void Connect(TKVPin* Other);
  // Removes the connection with Other, if there is one. Thread: any. Locks: as Connect.
  void Disconnect(TKVPin* Other);
  // Removes every connection of this pin. Thread: any. Locks: as Connect.
  void DisconnectAll();
  // The connected pins now (closed ones left out). Thread: any. Locks: this
  // pin's lock for the snapshot only.
  std::vector<TKVPin*> Connections() const;
  // A sink's source pin, or null (always null for a source). Thread: any.
  TKVPin* SourcePin() const;

  // A buffer or an operation passes the components of a chain nested on one
  // stack, once per component, so a source refuses to start a stream through
  // more than this many components in a row (CheckChainDepth).
  static constexpr std::size_t MaxChainDepth = 2000;
  // The number of components on the longest path of connections from this
  // pin on (a source pin: its sinks' owners, then what their outputs feed, and
  // so on; a sink pin: its owner first), counted up to Limit + 1 at most.
  // Thread: any. Locks: the pin library's structure lock for the walk.
  std::size_t DownstreamDepth(std::size_t Limit = MaxChainDepth) const;
  // Raises EKVPinError, naming this pin and the depth, when more than
  // MaxChainDepth components lie in a row from this pin on. Thread, locks: as
  // DownstreamDepth.
  void CheckChainDepth() const;

  // Hands Operation to the handler of every connected pin, in the calling
  // thread; results are ignored, what a handler raises passes through (the
  // pins after it get nothing). Traced as "Notify". Raises EInvalidOperation
  // for a null operation. Thread: any. Locks: this pin's lock for the
  // snapshot only; none while the handlers run. Refs: the caller's reference
  // keeps Operation alive for the call.
  void Notify(const TRef<IKVNotifyOperation>& Operation);

  // Disconnects the pin and waits for deliveries into it from other threads
  // to leave; afterwards nothing arrives. Thread: any; from inside a delivery
  // into this pin it does not wait for that delivery. Locks: must be called
  // holding no lock that a delivery into this pin may wait for.
  void Close();
  // Whether Close has begun. Thread: any.
  bool Closed() const noexcept;

 protected:
  // Source pins: hands Data to every connected sink's PinData. Not traced.
  // Thread: any. Locks: none of its own (takes this pin's lock only to free
  // lists replaced while it ran). Refs: the caller keeps Data alive.
  void DeliverData(IInterface* Data);

  // Form streaming (KVPinStreaming.cpp): a sink stores its source as
  // "SourcePin = Component.Pin"; a source stores nothing, so each connection
  // is stored once. Thread: the filer's (main).
  void DefineProperties(TFiler& Filer) override;

 private:
  // This pin is the source in all three.
  void Link(TKVPin* Sink);
  void Unlink(TKVPin* Sink);
  // Makes this source's list agree with Sink's source; false once this pin is closed.
  bool SyncSink(TKVPin* Sink);
  TRef<TKVPinList> Snapshot() const;
  // Replaces the list (under this pin's lock), keeping the old one while a
  // delivery may still read it.
  void SetConnectionsLocked(TRef<TKVPinList> List) VN_REQUIRES(this);
  void ClearRetiredLocked() noexcept VN_REQUIRES(this);
  // Whether a delivery from this pin runs in any thread now.
  bool DeliveriesRunning() const;
  // DeliverData's usual way, through two records of the thread's own
  // (Thread), for either kind of barrier (see KVPin.cpp).
  template <bool Asymmetric>
  void DeliverDataOwn(IInterface* Data, void* Thread);
  // DeliverData's way for a thread whose own records have no room.
  void DeliverDataCounted(IInterface* Data);
  void ReclaimRetired();
  std::string Describe() const;

  TComponent* FOwner;
  IKVPinHandler* FHandler;
  TKVPinKind FKind;
  std::string FName;
  TRef<TKVPinPort> FPort;
  TRef<TKVPinList> FConnections VN_GUARDED_BY(this);
  // What deliveries read: FConnections' list, without the lock or a reference.
  std::atomic<TKVPinList*> FLive{nullptr};
  // Deliveries from this pin running now that found no free entry of their
  // thread (nested very deep); the others are found through those entries.
  std::atomic<int> FDelivering{0};
  TRef<TKVPinList> FRetired VN_GUARDED_BY(this);
  std::atomic<bool> FRetiredWaiting{false};
  // A sink's source: written under this pin's lock, read by sources without it.
  std::atomic<TKVPin*> FSource{nullptr};
  const char* FDataKind = nullptr;  // a static name; null: any
};

class PACKAGE EKVPinError : public Exception {
 public:
  using Exception::Exception;
  ~EKVPinError() override;
};

}  // namespace Kavrin

#ifndef VN_NO_USING_NAMESPACE
using namespace Kavrin;
#endif
