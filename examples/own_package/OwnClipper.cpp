// The module OwnClipper: TOwnClipper and its registration.
#include "OwnClipper.h"

#include <algorithm>
#include <string>

namespace OwnClipper {

const TMetaClass* TOwnClipper::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TOwnClipper::Limit, &TOwnClipper::SetLimit>("Limit", TypeInfoDouble(), "SetLimit"),
  };
  static const TMetaClass Class("TOwnClipper", TVNCommonRealFilter::StaticClass(),
                                &TMetaClass::Factory<TOwnClipper>, Props);
  return &Class;
}

void TOwnClipper::SetLimit(double Value) {
  if (!(Value >= 0.0))
    throw EInvalidOperation(Name() + ": Limit must be 0 or more, not " + std::to_string(Value));
  FLimit.store(Value, std::memory_order_relaxed);
}

double TOwnClipper::InternalFloatOperation(double Sample) {
  const double L = Limit();
  return std::clamp(Sample, -L, L);
}

// Loading the package (LoadPackage) makes the class known to forms; the
// designer's Register puts it on the palette page "Own" (its picture is the
// bitmap TOWNCLIPPER).
PACKAGE void Initialization() { RegisterClass(TOwnClipper::StaticClass()); }
PACKAGE void Finalization() { UnRegisterClass(TOwnClipper::StaticClass()); }
PACKAGE void Register() { RegisterComponents("Own", {TOwnClipper::StaticClass()}); }

}  // namespace OwnClipper
