// AppRootPkg: module AppRoot with TAppForm, an application's form root whose
// published Triple handler multiplies every sample by 3.
#include "signal/VNGenericReal.h"
#include "vcl/Forms.h"

namespace AppRoot {

class PACKAGE TAppForm : public TForm {
  DECLARE_CLASS(TAppForm)
 public:
  using TForm::TForm;
  void Triple(TObject*, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>& OutBuffer, bool&) {
    for (double& D : std::span<double>(OutBuffer->Data(), OutBuffer->Size())) D *= 3;
  }
};

const TMetaClass* TAppForm::StaticClass() noexcept {
  static const TMethodInfo Methods[] = {
      MakeMethod<TVNProcessRealNotify, TAppForm, &TAppForm::Triple>("Triple", TypeInfoTVNProcessRealNotify()),
  };
  static const TMetaClass C("TAppForm", TForm::StaticClass(), &TMetaClass::Factory<TAppForm>, {}, Methods);
  return &C;
}

PACKAGE void Register() { RegisterClass(TAppForm::StaticClass()); }

}  // namespace AppRoot

namespace AppRootPkg {
PACKAGE void Initialization() {}
PACKAGE void Finalization() {}
}  // namespace AppRootPkg
