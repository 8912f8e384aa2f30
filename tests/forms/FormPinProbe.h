// A probe component with a sink and a source pin, published like a filter's,
// for streaming pin connections (and their undo) through forms. The pin tests
// and the form reader's fuzz target both read forms made of it; it lives apart
// from FormProbes because it needs the pin library, which the other probes do not.
#pragma once

#include "kavrin/KVPin.h"
#include "rtl/Classes.h"

namespace FormProbes {

// Pins that accept every connection and ignore what reaches them; it also
// serves as a form's root.
class TPinProbe : public TComponent, private IKVPinHandler {
  DECLARE_CLASS(TPinProbe)
 public:
  explicit TPinProbe(TComponent* AOwner)
      : TComponent(AOwner),
        InputPin(this, this, TKVPinKind::pkSink, "InputPin"),
        OutputPin(this, this, TKVPinKind::pkSource, "OutputPin") {}
  TKVPin InputPin;
  TKVPin OutputPin;
  TKVPin* GetInputPin() const noexcept { return const_cast<TKVPin*>(&InputPin); }
  TKVPin* GetOutputPin() const noexcept { return const_cast<TKVPin*>(&OutputPin); }

 private:
  void PinNotify(TKVPin*, const TRef<IKVNotifyOperation>&) override {}
  void PinData(TKVPin*, IInterface*) override {}
};

}  // namespace FormProbes
