// Pins: the connection points of components. A source (output) pin connects
// to any number of sink (input) pins; a sink pin has at most one source.
// Operations travel with Notify: from a sink pin up the chain to its source,
// from a source pin down to its sinks. Data travels from a source pin to its
// sinks with DeliverData (the signal framework's source pin wraps it).
//
// Every pin belongs to a component, whose IKVPinHandler receives what arrives
// at the pin. Delivery takes a snapshot of the connections (a counted list, no
// allocation) and calls the peers without holding the pin's own lock, so
// connecting and disconnecting while a stream runs is safe. A pin being
// destroyed (or closed) first waits until deliveries into it from other threads
// have left it; nothing arrives at a closed pin.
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

namespace Detail {
class TKVPinPort;
class TKVPinList;
}  // namespace Detail

class PACKAGE TKVPin : public TKVObject {
  DECLARE_CLASS(TKVPin)
 public:
  // Owner: the component the pin belongs to (it is not a TComponent child).
  TKVPin(TComponent* Owner, IKVPinHandler* Handler, TKVPinKind Kind, const char* Name);
  // Starts out sharing ShareWith's lock.
  TKVPin(TComponent* Owner, IKVPinHandler* Handler, TKVPinKind Kind, const char* Name,
         TKVObject* ShareWith);
  ~TKVPin() override;

  TKVPinKind Kind() const noexcept { return FKind; }
  const std::string& PinName() const noexcept { return FName; }
  TComponent* OwnerComponent() const noexcept { return FOwner; }

  // True while connected to at least one pin. Thread: any. Traced as "IsConnected".
  bool IsConnected() const;
  // Connects a source pin with a sink pin (either may be this one). A sink that
  // has a source is moved to the new one. Raises EKVPinError for two pins of
  // one kind or a closed pin. Thread: any.
  void Connect(TKVPin* Other);
  // Removes the connection with Other, if there is one. Thread: any.
  void Disconnect(TKVPin* Other);
  void DisconnectAll();
  // The connected pins now. Thread: any.
  std::vector<TKVPin*> Connections() const;

  // Hands Operation to the handler of every connected pin, in the calling
  // thread; results are ignored. Traced as "Notify". Thread: any.
  void Notify(const TRef<IKVNotifyOperation>& Operation);

  // Disconnects the pin and waits for deliveries into it from other threads
  // to leave; afterwards nothing arrives. Thread: any; from inside a delivery
  // into this pin it does not wait for that delivery.
  void Close();
  bool Closed() const noexcept;

 protected:
  // Source pins: hands Data to every connected sink's PinData. Not traced.
  void DeliverData(IInterface* Data);

 private:
  void Link(TKVPin* Sink);
  void Unlink(TKVPin* Sink);
  TRef<Detail::TKVPinList> Snapshot() const;

  TComponent* FOwner;
  IKVPinHandler* FHandler;
  TKVPinKind FKind;
  std::string FName;
  TRef<Detail::TKVPinPort> FPort;
  TRef<Detail::TKVPinList> FConnections;  // guarded by this pin's lock
};

class PACKAGE EKVPinError : public Exception {
 public:
  using Exception::Exception;
  ~EKVPinError() override;
};

}  // namespace Kavrin

using namespace Kavrin;
