// The signal framework's source pin: buffers go out through it to every
// connected sink, in the calling thread.
#pragma once

#include <type_traits>

#include "kavrin/KVPin.h"
#include "kavrin/KVTrace.h"
#include "vantor/VNBuffers.h"

namespace Vantor {

class PACKAGE TVNKVSourcePin : public TKVPin {
  DECLARE_CLASS(TVNKVSourcePin)
 public:
  // Thread: the owner's, as the component's construction and destruction.
  TVNKVSourcePin(TComponent* Owner, IKVPinHandler* Handler, const char* Name = "OutputPin");
  ~TVNKVSourcePin() override;

  // Hands Buffer to every connected sink, in order, in the calling thread.
  // Thread: any. Locks: this pin's lock for the snapshot only. Refs: the
  // caller's reference keeps Buffer alive for the call (a sink that keeps it
  // takes its own). Traced as "SubmitBuffer" (object: the pin; argument:
  // Buffer.Get()); a null Buffer raises EVNBufferError after the trace.
  void SubmitBuffer(const TRef<IVNDataBuffer>& Buffer) { SubmitHeld(Buffer.Get()); }
  // The same for a reference to a derived buffer interface, without the
  // temporary TRef<IVNDataBuffer> (one add and one release) a conversion makes.
  template <class TIntf>
    requires(!std::is_same_v<TIntf, IVNDataBuffer> && std::is_convertible_v<TIntf*, IVNDataBuffer*>)
  void SubmitBuffer(const TRef<TIntf>& Buffer) {
    SubmitHeld(Buffer.Get());
  }
  // The same for a buffer the caller holds a reference to for the whole call,
  // without taking one (the framework's filters submit their output this way).
  // Inline: it runs once per buffer and component.
  void SubmitHeld(IVNDataBuffer* Buffer) {
    KVTrace("SubmitBuffer", this, Buffer);
    if (!Buffer) [[unlikely]] RaiseNullBuffer();
    // Receivers take the IInterface back to IVNDataBuffer with a static_cast.
    DeliverData(static_cast<IInterface*>(Buffer));
  }
  // The stream fed by this pin stops: a TKVStopOperation goes to every sink.
  // Thread: any. Locks: none held while the sinks run. Traced as "TVNKVSourcePin.Stop".
  void Stop();

 private:
  // Out of line, so that the common path builds no message frame.
  [[noreturn, gnu::noinline, gnu::cold]] void RaiseNullBuffer() const;
};

}  // namespace Vantor

#ifndef VN_NO_USING_NAMESPACE
using namespace Vantor;
#endif
