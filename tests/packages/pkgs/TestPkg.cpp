// TestPkg: two source modules, TPAlpha and TPBeta, each with one class on page "Test".
#include "TestTrace.h"
#include "rtl/Classes.h"

namespace TPAlpha {
class PACKAGE TTestAlpha : public TComponent {
  DECLARE_CLASS(TTestAlpha)
 public:
  using TComponent::TComponent;
};
const TMetaClass* TTestAlpha::StaticClass() noexcept {
  static const TMetaClass C("TTestAlpha", TComponent::StaticClass(), &TMetaClass::Factory<TTestAlpha>);
  return &C;
}
PACKAGE void Register() { RegisterComponents("Test", {TTestAlpha::StaticClass()}); }
PACKAGE void Initialization() { Trace("TPAlpha.init"); }
PACKAGE void Finalization() { Trace("TPAlpha.fini"); }
}  // namespace TPAlpha

namespace TPBeta {
class PACKAGE TTestBeta : public TComponent {
  DECLARE_CLASS(TTestBeta)
 public:
  using TComponent::TComponent;
};
const TMetaClass* TTestBeta::StaticClass() noexcept {
  static const TMetaClass C("TTestBeta", TComponent::StaticClass(), &TMetaClass::Factory<TTestBeta>);
  return &C;
}
// No Initialization/Finalization: the generated empty ones stand in.
PACKAGE void Register() { RegisterComponents("Test", {TTestBeta::StaticClass()}); }
}  // namespace TPBeta
