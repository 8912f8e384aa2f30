// The module OwnForm: TOwnForm, the root class of the forms this package's
// application loads. A form's events name its published methods, so the
// designer, once it has installed the package, lists them for an event of the
// right type and form-run runs them:
//   ApplyGain (TVNProcessRealNotify): scales each sample by Gain;
//   Finished (TNotifyEvent): counts the stops it saw (StopsSeen).
// Published: Gain (Double, default 0.5). The class is registered, not put on
// the palette: a form's root is no component to drop on a form.
// Thread: ApplyGain runs where the generic component's SynchronizeType says;
// Gain and StopsSeen are atomics, safe from any thread.
#include <atomic>
#include <span>

#include "signal/VNGenericReal.h"
#include "vcl/Forms.h"

namespace OwnForm {

class PACKAGE TOwnForm : public TForm {
  DECLARE_CLASS(TOwnForm)
 public:
  using TForm::TForm;
  double Gain() const noexcept { return FGain.load(std::memory_order_relaxed); }
  void SetGain(double Value) noexcept { FGain.store(Value, std::memory_order_relaxed); }
  Integer StopsSeen() const noexcept { return FStops.load(std::memory_order_relaxed); }

  // OnProcessData: OutBuffer holds a copy of InBuffer; scale it in place.
  void ApplyGain(TObject*, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>& OutBuffer, bool&) {
    const double G = Gain();
    for (double& D : std::span<double>(OutBuffer->Data(), OutBuffer->Size())) D *= G;
  }
  // OnStop.
  void Finished(TObject*) { FStops.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<double> FGain{0.5};
  std::atomic<Integer> FStops{0};
};

const TMetaClass* TOwnForm::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TOwnForm::Gain, &TOwnForm::SetGain>("Gain", TypeInfoDouble(), "SetGain"),
      MakeProp<&TOwnForm::StopsSeen, nullptr>("StopsSeen", TypeInfoInteger()),
  };
  static const TMethodInfo Methods[] = {
      MakeMethod<TVNProcessRealNotify, TOwnForm, &TOwnForm::ApplyGain>("ApplyGain",
                                                                     TypeInfoTVNProcessRealNotify()),
      MakeMethod<TNotifyEvent, TOwnForm, &TOwnForm::Finished>("Finished", TypeInfoNotifyEvent()),
  };
  static const TMetaClass Class("TOwnForm", TForm::StaticClass(), &TMetaClass::Factory<TOwnForm>, Props,
                                Methods);
  return &Class;
}

PACKAGE void Initialization() { RegisterClass(TOwnForm::StaticClass()); }
PACKAGE void Finalization() { UnRegisterClass(TOwnForm::StaticClass()); }

}  // namespace OwnForm
