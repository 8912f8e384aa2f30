// TestBasePkg: a package others require; module TBBase with class TTestBase.
#include "TestTrace.h"
#include "rtl/Classes.h"

namespace TBBase {

class PACKAGE TTestBase : public TComponent {
  DECLARE_CLASS(TTestBase)
 public:
  using TComponent::TComponent;
};

const TMetaClass* TTestBase::StaticClass() noexcept {
  static const TMetaClass C("TTestBase", TComponent::StaticClass(), &TMetaClass::Factory<TTestBase>);
  return &C;
}

PACKAGE void Register() { RegisterComponents("TestBase", {TTestBase::StaticClass()}); }
PACKAGE void Initialization() { Trace("TBBase.init"); }
PACKAGE void Finalization() { Trace("TBBase.fini"); }

}  // namespace TBBase
