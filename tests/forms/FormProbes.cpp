#include "FormProbes.h"

namespace FormProbes {

const TTypeInfo& TypeInfoTShade() noexcept {
  static const char* const Names[] = {"shLight", "shMedium", "shDark"};
  static const TTypeInfo Info{TTypeKind::tkEnumeration, "TShade", 1, Names};
  return Info;
}

const TTypeInfo& TypeInfoTProbeValueEvent() noexcept {
  static const TParamInfo Params[] = {{"Sender", "TObject", TParamFlag::pfValue},
                                      {"Value", "Integer", TParamFlag::pfValue}};
  static const TTypeInfo Info{TTypeKind::tkMethod, "TProbeValueEvent", 0, {}, Params};
  return Info;
}

namespace {
const TTypeInfo& TypeInfoTProbeItem() noexcept {
  static const TTypeInfo Info{TTypeKind::tkClass, "TProbeItem", 0, {}, {}, &TProbeItem::StaticClass};
  return Info;
}
const TTypeInfo& TypeInfoTProbeSettings() noexcept {
  static const TTypeInfo Info{TTypeKind::tkClass, "TProbeSettings", 0, {}, {},
                              &TProbeSettings::StaticClass};
  return Info;
}
}  // namespace

std::vector<std::string>& Log() noexcept {
  static std::vector<std::string> L;
  return L;
}
int& LiveItems() noexcept {
  static int N = 0;
  return N;
}

const TMetaClass* TProbeSettings::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TProbeSettings::Level, &TProbeSettings::SetLevel>("Level", TypeInfoInteger(), "SetLevel")
          .Ranged(0, 10)};
  static const TMetaClass Class("TProbeSettings", TPersistent::StaticClass(), nullptr, Props);
  return &Class;
}

void TProbeSettings::DefineProperties(TFiler& Filer) {
  Filer.DefineProperty(
      "Secret", [this](TReader& R) { Secret = R.ReadString(); },
      [this](TWriter& W) { W.WriteString(Secret); }, !Secret.empty());
  Filer.DefineProperty(
      "Link",
      [this](TReader& R) {
        std::string Ref = R.ReadIdent();
        TTextPos Pos = R.ValuePos();
        R.AddFixup(
            [this, &R, Ref, Pos] {
              auto* Target = dynamic_cast<TProbeItem*>(R.FindReference(Ref));
              if (Target == nullptr) R.Error(Pos, "Link " + Ref + " names no probe item");
              Link = Target;
            },
            [this] { Link = nullptr; });
      },
      [this](TWriter& W) { W.WriteIdent(W.ReferenceName(Link)); }, Link != nullptr);
}

const TMetaClass* TProbeItem::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TProbeItem::Count, &TProbeItem::SetCount>("Count", TypeInfoInteger(), "SetCount"),
      MakeProp<&TProbeItem::Shade, &TProbeItem::SetShade>("Shade", TypeInfoTShade(), "SetShade"),
      MakeProp<&TProbeItem::Gain, &TProbeItem::SetGain>("Gain", TypeInfoDouble(), "SetGain"),
      MakeProp<&TProbeItem::Active, &TProbeItem::SetActive>("Active", TypeInfoBoolean(), "SetActive"),
      MakeProp<&TProbeItem::Caption, &TProbeItem::SetCaption>("Caption", TypeInfoString(), "SetCaption"),
      MakeProp<&TProbeItem::OnChange, &TProbeItem::OnChange>("OnChange", TypeInfoNotifyEvent()),
      MakeProp<&TProbeItem::OnValue, &TProbeItem::SetOnValue>("OnValue", TypeInfoTProbeValueEvent(),
                                                              "SetOnValue"),
      MakeProp<&TProbeItem::Partner, &TProbeItem::SetPartner>("Partner", TypeInfoTProbeItem(), "SetPartner"),
      MakeProp<&TProbeItem::GetSettings, nullptr>("Settings", TypeInfoTProbeSettings()),
  };
  static const TMetaClass Class("TProbeItem", TComponent::StaticClass(), &TMetaClass::Factory<TProbeItem>,
                                Props);
  return &Class;
}

TProbeItem::TProbeItem(TComponent* AOwner) : TComponent(AOwner) { ++LiveItems(); }
TProbeItem::~TProbeItem() { --LiveItems(); }

void TProbeItem::Note(const std::string& What) {
  Log().push_back(Name() + "." + What +
                  (ComponentState().Contains(TComponentStateFlag::csLoading) ? " +L" : ""));
}
void TProbeItem::SetCount(Integer V) {
  Count = V;
  Note("SetCount");
}
void TProbeItem::SetShade(TShade V) {
  Shade = V;
  Note("SetShade");
}
void TProbeItem::SetGain(double V) {
  Gain = V;
  Note("SetGain");
}
void TProbeItem::SetActive(bool V) {
  Active = V;
  Note("SetActive");
}
void TProbeItem::SetCaption(std::string V) {
  Caption = std::move(V);
  Note("SetCaption");
}
void TProbeItem::SetOnValue(TProbeValueEvent V) {
  OnValue = V;
  Note("SetOnValue");
}
void TProbeItem::SetPartner(TProbeItem* V) {
  if (Partner != nullptr) Partner->RemoveFreeNotification(this);
  Partner = V;
  if (V != nullptr) V->FreeNotification(this);
  Note("SetPartner");
}
void TProbeItem::Loaded() {
  TComponent::Loaded();
  if (FailLoaded) throw EInvalidOperation("Loaded failed on purpose");
  Log().push_back(Name() + ".Loaded");
}
void TProbeItem::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == Partner) Partner = nullptr;
}

const TMetaClass* TProbeForm::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TProbeForm::Buddy, &TProbeForm::SetBuddy>("Buddy", TypeInfoTProbeItem(), "SetBuddy")};
  static const TMethodInfo Methods[] = {
      MakeMethod<TNotifyEvent, TProbeForm, &TProbeForm::Changed>("Changed", TypeInfoNotifyEvent()),
      MakeMethod<TProbeValueEvent, TProbeForm, &TProbeForm::ValueArrived>("ValueArrived",
                                                                           TypeInfoTProbeValueEvent()),
  };
  static const TMetaClass Class("TProbeForm", TComponent::StaticClass(), &TMetaClass::Factory<TProbeForm>,
                                Props, Methods);
  return &Class;
}

void TProbeForm::Changed(TObject* Sender) { LastSender = Sender; }
void TProbeForm::ValueArrived(TObject* Sender, Integer Value) {
  LastSender = Sender;
  LastValue = Value;
}
void TProbeForm::Unpublished(TObject* Sender) { LastSender = Sender; }
void TProbeForm::Loaded() {
  TComponent::Loaded();
  Log().push_back(Name() + ".Loaded");
}

void RegisterProbes() {
  RegisterClass(TProbeForm::StaticClass());
  RegisterClass(TProbeItem::StaticClass());
}

}  // namespace FormProbes
