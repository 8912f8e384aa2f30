#include "vantor/VNSourcePin.h"

#include <string>

namespace Vantor {

const TMetaClass* TVNKVSourcePin::StaticClass() noexcept {
  static const TMetaClass Class("TVNKVSourcePin", TKVPin::StaticClass(), nullptr);
  return &Class;
}

TVNKVSourcePin::TVNKVSourcePin(TComponent* Owner, IKVPinHandler* Handler, const char* Name)
    : TKVPin(Owner, Handler, TKVPinKind::pkSource, Name) {}
TVNKVSourcePin::~TVNKVSourcePin() = default;

namespace {
// Out of line, so that the common path builds no message frame.
[[noreturn, gnu::noinline, gnu::cold]] void RaiseNullBuffer(const TVNKVSourcePin& Pin) {
  throw EVNBufferError("TVNKVSourcePin.SubmitBuffer: null buffer submitted to pin \"" +
                       Pin.PinName() + "\"" +
                       (Pin.OwnerComponent() != nullptr && !Pin.OwnerComponent()->Name().empty()
                            ? " of " + Pin.OwnerComponent()->Name()
                            : std::string()));
}
}  // namespace

void TVNKVSourcePin::SubmitHeld(IVNDataBuffer* Buffer) {
  KVTrace("SubmitBuffer", this, Buffer);
  if (!Buffer) [[unlikely]] RaiseNullBuffer(*this);
  // Receivers take the IInterface back to IVNDataBuffer with a static_cast.
  DeliverData(static_cast<IInterface*>(Buffer));
}

void TVNKVSourcePin::Stop() {
  KVTrace("TVNKVSourcePin.Stop", this);
  Notify(MakeRef<TKVStopOperation>());
}

}  // namespace Vantor
