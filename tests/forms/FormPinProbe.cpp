#include "FormPinProbe.h"

#include "rtl/TypInfo.h"

namespace FormProbes {

namespace {

const TTypeInfo& TypeInfoPin() noexcept {
  static const TTypeInfo Info{TTypeKind::tkClass, "TKVPin", 0, {}, {}, &TKVPin::StaticClass};
  return Info;
}

}  // namespace

const TMetaClass* TPinProbe::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TPinProbe::GetInputPin, nullptr>("InputPin", TypeInfoPin()),
      MakeProp<&TPinProbe::GetOutputPin, nullptr>("OutputPin", TypeInfoPin()),
  };
  static const TMetaClass Class("TPinProbe", TComponent::StaticClass(), &TMetaClass::Factory<TPinProbe>,
                                Props);
  return &Class;
}

}  // namespace FormProbes
