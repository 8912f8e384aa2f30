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

void TVNKVSourcePin::SubmitHeld(IVNDataBuffer* Buffer) {
  KVTrace("SubmitBuffer", this, Buffer);
  if (!Buffer)
    throw EVNBufferError("TVNKVSourcePin.SubmitBuffer: null buffer submitted to pin \"" +
                         PinName() + "\"" +
                         (OwnerComponent() != nullptr && !OwnerComponent()->Name().empty()
                              ? " of " + OwnerComponent()->Name()
                              : std::string()));
  // Receivers take the IInterface back to IVNDataBuffer with a static_cast.
  DeliverData(static_cast<IInterface*>(Buffer));
}

void TVNKVSourcePin::Stop() {
  KVTrace("TVNKVSourcePin.Stop", this);
  Notify(MakeRef<TKVStopOperation>());
}

}  // namespace Vantor
