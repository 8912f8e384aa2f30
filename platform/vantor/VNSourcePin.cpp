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

void TVNKVSourcePin::RaiseNullBuffer() const {
  throw EVNBufferError("TVNKVSourcePin.SubmitBuffer: null buffer submitted to pin \"" + PinName() + "\"" +
                       (OwnerComponent() != nullptr && !OwnerComponent()->Name().empty()
                            ? " of " + OwnerComponent()->Name()
                            : std::string()));
}

void TVNKVSourcePin::Stop() {
  KVTrace("TVNKVSourcePin.Stop", this);
  Notify(MakeRef<TKVStopOperation>());
}

}  // namespace Vantor
