#include "rtl/Classes.h"

#include "rtl/Streaming.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

namespace System {

bool TMetaClass::InheritsFrom(const TMetaClass* Other) const noexcept {
  for (const TMetaClass* C = this; C != nullptr; C = C->FParent) {
    if (C == Other) return true;
    // A class reference may be seen through more than one library's copy of
    // its type information; the name decides.
    if (Other != nullptr && std::strcmp(C->FName, Other->FName) == 0) return true;
  }
  return false;
}

Classes::TComponent* TMetaClass::Create(TComponent* Owner) const {
  if (FFactory == nullptr)
    throw EInvalidOperation(std::string("Cannot create an instance of the class ") + FName +
                            ": it has no constructor that takes an owner");
  return FFactory(Owner);
}

std::vector<const TPropInfo*> TMetaClass::Properties() const {
  std::vector<const TMetaClass*> Chain;
  for (const TMetaClass* C = this; C != nullptr; C = C->FParent) Chain.push_back(C);
  std::vector<const TPropInfo*> Result;
  for (auto It = Chain.rbegin(); It != Chain.rend(); ++It)
    for (const TPropInfo& P : (*It)->FProperties) Result.push_back(&P);
  return Result;
}

const TPropInfo* TMetaClass::FindProperty(std::string_view Name) const noexcept {
  for (const TMetaClass* C = this; C != nullptr; C = C->FParent)
    for (const TPropInfo& P : C->FProperties)
      if (Name == P.Name) return &P;
  return nullptr;
}

const TMethodInfo* TMetaClass::FindMethod(std::string_view Name) const noexcept {
  for (const TMetaClass* C = this; C != nullptr; C = C->FParent)
    for (const TMethodInfo& M : C->FMethods)
      if (Name == M.Name) return &M;
  return nullptr;
}

std::string TMetaClass::MethodName(TCodePointer Code) const {
  for (const TMetaClass* C = this; C != nullptr; C = C->FParent)
    for (const TMethodInfo& M : C->FMethods)
      if (M.Code == Code) return M.Name;
  return {};
}

const void* TMetaClass::Module() const noexcept {
  Dl_info Info{};
  if (dladdr(this, &Info) == 0) return nullptr;
  return Info.dli_fbase;
}

}  // namespace System

namespace Classes {

TPropValue GetPropValue(const TObject* Instance, const TPropInfo& Prop) { return Prop.Get(Instance); }

namespace {

std::string ValueText(double Value) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value > 0 ? "INF" : "-INF";
  std::ostringstream S;
  S.precision(17);
  S << Value;
  return S.str();
}

[[noreturn]] void OutOfRange(const TObject& Instance, const TPropInfo& Prop, double Value) {
  std::string Where = Instance.ClassName();
  if (const auto* C = dynamic_cast<const TComponent*>(&Instance);
      C != nullptr && !C->Name().empty())
    Where += " '" + C->Name() + "'";
  throw EInvalidOperation(Where + "." + Prop.Name + ": " + ValueText(Value) + " is out of range (" +
                          Prop.Range.Text() + ")");
}

void CheckRange(const TObject& Instance, const TPropInfo& Prop, const TPropValue& Value) {
  if (!Prop.Range.Bounded) return;
  double D = 0;
  if (const auto* I = std::get_if<Int64>(&Value))
    D = static_cast<double>(*I);
  else if (const auto* F = std::get_if<double>(&Value))
    D = *F;
  else
    return;
  if (!Prop.Range.Contains(D)) OutOfRange(Instance, Prop, D);
}

}  // namespace

void CheckPropRange(const TObject& Instance, const char* Name, double Value) {
  const TPropInfo* Prop = Instance.ClassType()->FindProperty(Name);
  if (Prop != nullptr && !Prop->Range.Contains(Value)) OutOfRange(Instance, *Prop, Value);
}

void SetPropValue(TObject* Instance, const TPropInfo& Prop, const TPropValue& Value) {
  if (Prop.Set == nullptr)
    throw EInvalidOperation(std::string("Property ") + Prop.Name + " is read-only");
  CheckRange(*Instance, Prop, Value);
  Prop.Set(Instance, Value);
}

EComponentError::~EComponentError() = default;
EClassNotFound::~EClassNotFound() = default;

// ---------------------------------------------------------------------------

const TMetaClass* TPersistent::StaticClass() noexcept {
  static const TMetaClass Class("TPersistent", TObject::StaticClass(), nullptr);
  return &Class;
}
TPersistent::~TPersistent() = default;

void TPersistent::AssignTo(TPersistent* Dest) const {
  throw EInvalidOperation("Cannot assign a " + ClassName() + " to a " +
                          (Dest != nullptr ? Dest->ClassName() : std::string("nil")));
}
void TPersistent::DefineProperties(TFiler&) {}
void TPersistent::Assign(const TPersistent* Source) {
  if (Source != nullptr) {
    Source->AssignTo(this);
    return;
  }
  throw EInvalidOperation("Cannot assign nil to a " + ClassName());
}

// ---------------------------------------------------------------------------

const TMetaClass* TComponent::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TComponent::FName, &TComponent::SetNameValue>("Name", TypeInfoString(), "SetName")
          .Described("the component's name in its form, unique among its owner's components"),
      MakeProp<&TComponent::FTag, &TComponent::SetTag>("Tag", TypeInfoInteger(), "SetTag")
          .Described("a number for the application's own use; the platform ignores it"),
  };
  static const TMetaClass Class("TComponent", TPersistent::StaticClass(),
                                &TMetaClass::Factory<TComponent>, Props);
  return &Class;
}

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner != nullptr) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  FComponentState.Include(TComponentStateFlag::csDestroying);
  // Tell everyone who asked that this component goes.
  while (!FFreeNotifies.empty()) {
    TComponent* Other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    Other->RemoveNotification(this);
    Other->Notification(this, TOperation::opRemove);
  }
  DestroyComponents();
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::BeforeDestruction() {
  FComponentState.Include(TComponentStateFlag::csDestroying);
  // Owned components learn of the destruction before any destructor body runs.
  for (TComponent* C : FComponents) C->FComponentState.Include(TComponentStateFlag::csDestroying);
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* Instance = FComponents.back();
    Remove(Instance);
    Instance->Free();
  }
}

namespace {
// Component names are identifiers: ASCII, compared without case.
std::string LowerName(std::string_view Name) {
  std::string L(Name);
  for (char& C : L)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return L;
}
}  // namespace

TComponent* TComponent::FindComponent(std::string_view AName) const noexcept {
  if (AName.empty() || FNameIndex.empty()) return nullptr;
  try {
    const auto It = FNameIndex.find(LowerName(AName));
    return It == FNameIndex.end() ? nullptr : It->second;
  } catch (const std::bad_alloc&) {
    // No memory for the key: look the slow way rather than fail a look-up.
    for (TComponent* C : FComponents) {
      const std::string& N = C->FName;
      if (N.size() == AName.size() &&
          std::equal(N.begin(), N.end(), AName.begin(), [](char A, char B) {
            return std::tolower(static_cast<unsigned char>(A)) ==
                   std::tolower(static_cast<unsigned char>(B));
          }))
        return C;
    }
    return nullptr;
  }
}

bool TComponent::IsValidIdent(std::string_view Ident) noexcept {
  if (Ident.empty()) return false;
  auto IsAlpha = [](char C) {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_';
  };
  if (!IsAlpha(Ident[0])) return false;
  return std::all_of(Ident.begin() + 1, Ident.end(),
                     [&](char C) { return IsAlpha(C) || (C >= '0' && C <= '9'); });
}

void TComponent::SetDesigning(bool Value, bool IncludeOwned) {
  if (Value)
    FComponentState.Include(TComponentStateFlag::csDesigning);
  else
    FComponentState.Exclude(TComponentStateFlag::csDesigning);
  if (IncludeOwned)
    for (TComponent* C : FComponents) C->SetDesigning(Value, true);
}

void TComponent::SetLoadingState(bool Value) noexcept {
  if (Value) {
    FComponentState.Include(TComponentStateFlag::csLoading);
    FComponentState.Include(TComponentStateFlag::csReading);
  } else {
    FComponentState.Exclude(TComponentStateFlag::csLoading);
    FComponentState.Exclude(TComponentStateFlag::csReading);
  }
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (AComponent == nullptr) throw EInvalidOperation("InsertComponent: nil component");
  ValidateRename(AComponent, std::string(), AComponent->FName);
  Insert(AComponent);
  Notification(AComponent, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  Notification(AComponent, TOperation::opRemove);
  Remove(AComponent);
}

void TComponent::Insert(TComponent* AComponent) {
  FComponents.push_back(AComponent);
  if (!AComponent->FName.empty()) {
    try {
      FNameIndex.emplace(LowerName(AComponent->FName), AComponent);
    } catch (...) {
      FComponents.pop_back();
      throw;
    }
  }
  AComponent->FOwner = this;
}

void TComponent::Remove(TComponent* AComponent) {
  // The last one first: owners free their components from the back.
  auto It = std::find(FComponents.rbegin(), FComponents.rend(), AComponent);
  if (It != FComponents.rend()) {
    FComponents.erase(std::next(It).base());
    if (!AComponent->FName.empty()) {
      auto Named = FNameIndex.find(LowerName(AComponent->FName));
      if (Named != FNameIndex.end() && Named->second == AComponent) FNameIndex.erase(Named);
    }
  }
  AComponent->FOwner = nullptr;
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end()) {
    FFreeNotifies.push_back(AComponent);
    AComponent->FreeNotification(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  RemoveNotification(AComponent);
  if (AComponent != nullptr) AComponent->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* AComponent) {
  auto It = std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent);
  if (It != FFreeNotifies.end()) FFreeNotifies.erase(It);
}

void TComponent::Loaded() { FComponentState.Exclude(TComponentStateFlag::csLoading); }

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove && AComponent != nullptr) RemoveNotification(AComponent);
  if (Operation == TOperation::opRemove)
    for (TComponent* C : FComponents) C->Notification(AComponent, Operation);
}

void TComponent::DefineProperties(TFiler& Filer) {
  TPersistent::DefineProperties(Filer);
  // Each line may come alone (a hand-written form); the other coordinate is 0.
  const auto Coordinate = [this](TReader& Reader, Integer TDesignPos::*Field, const char* Name) {
    const Int64 V = Reader.ReadInteger();
    if (V < std::numeric_limits<Integer>::min() || V > std::numeric_limits<Integer>::max())
      Reader.Error(Reader.ValuePos(),
                   "the integer " + std::to_string(V) + " is out of range for " +
                       (Reader.Root() != nullptr && Reader.Root() != this ? Reader.Root()->Name() + "." : "") +
                       FName + "." + Name + " (" + std::to_string(std::numeric_limits<Integer>::min()) +
                       ".." + std::to_string(std::numeric_limits<Integer>::max()) + ")");
    TDesignPos P = FDesignPos.value_or(TDesignPos{});
    P.*Field = static_cast<Integer>(V);
    FDesignPos = P;
  };
  const bool Has = FDesignPos.has_value();
  Filer.DefineProperty(
      "DesignLeft", [&](TReader& R) { Coordinate(R, &TDesignPos::Left, "DesignLeft"); },
      [this](TWriter& W) { W.WriteInteger(FDesignPos->Left); }, Has);
  Filer.DefineProperty(
      "DesignTop", [&](TReader& R) { Coordinate(R, &TDesignPos::Top, "DesignTop"); },
      [this](TWriter& W) { W.WriteInteger(FDesignPos->Top); }, Has);
}

void TComponent::ReadState(TReader& Reader) { Reader.ReadData(this); }
void TComponent::WriteState(TWriter& Writer) { Writer.WriteData(this); }

void TComponent::SetName(const std::string& NewName) {
  if (NewName == FName) return;
  if (!NewName.empty() && !IsValidIdent(NewName))
    throw EComponentError("\"" + NewName + "\" is not a valid component name");
  if (FOwner != nullptr)
    FOwner->ValidateRename(this, FName, NewName);
  else
    ValidateRename(nullptr, FName, NewName);
  if (FOwner != nullptr) {
    // The new key first: if it cannot be stored, the rename has not happened.
    std::unordered_map<std::string, TComponent*>& Index = FOwner->FNameIndex;
    if (!NewName.empty()) Index[LowerName(NewName)] = this;
    if (!FName.empty() && LowerName(FName) != LowerName(NewName)) {
      auto Old = Index.find(LowerName(FName));
      if (Old != Index.end() && Old->second == this) Index.erase(Old);
    }
  }
  FName = NewName;
}

void TComponent::UpdateRegistry(bool, const std::string&, const std::string&) {}

void TComponent::ValidateRename(TComponent* AComponent, const std::string& CurName,
                                const std::string& NewName) {
  if (AComponent == nullptr || NewName.empty()) return;
  auto Lower = [](std::string S) {
    for (char& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return S;
  };
  if (Lower(CurName) == Lower(NewName)) return;
  TComponent* Existing = FindComponent(NewName);
  if (Existing != nullptr && Existing != AComponent)
    throw EComponentError("A component named " + NewName + " already exists");
}

bool TComponent::QueryInterface(const TGUID&, void** Obj) {
  if (Obj != nullptr) *Obj = nullptr;
  return false;
}

// ---------------------------------------------------------------------------
// Class registry and RegisterComponents.

namespace {

struct TRegistry {
  std::mutex Lock;
  std::vector<TComponentClass> Classes;
  TRegisterComponentsProc Proc;
};

TRegistry& Registry() {
  static TRegistry* R = new TRegistry;  // outlives every package's static destructors
  return *R;
}

}  // namespace

void RegisterClass(TComponentClass Class) {
  if (Class == nullptr) throw EComponentError("RegisterClass: nil class");
  TRegistry& R = Registry();
  std::lock_guard G(R.Lock);
  for (TComponentClass C : R.Classes) {
    if (C == Class) return;
    if (std::strcmp(C->ClassName(), Class->ClassName()) == 0)
      throw EComponentError(std::string("A class named ") + Class->ClassName() +
                            " is already registered");
  }
  R.Classes.push_back(Class);
}

void RegisterClasses(std::span<const TComponentClass> ClassList) {
  for (TComponentClass C : ClassList) RegisterClass(C);
}

void UnRegisterClass(TComponentClass Class) {
  TRegistry& R = Registry();
  std::lock_guard G(R.Lock);
  std::erase(R.Classes, Class);
}

void UnRegisterModuleClasses(const void* Module) {
  TRegistry& R = Registry();
  std::lock_guard G(R.Lock);
  std::erase_if(R.Classes, [&](TComponentClass C) { return C->Module() == Module; });
}

TComponentClass GetClass(std::string_view Name) noexcept {
  TRegistry& R = Registry();
  std::lock_guard G(R.Lock);
  for (TComponentClass C : R.Classes)
    if (Name == C->ClassName()) return C;
  return nullptr;
}

std::vector<TComponentClass> RegisteredClasses() {
  TRegistry& R = Registry();
  std::lock_guard G(R.Lock);
  return R.Classes;
}

TComponentClass FindClass(std::string_view Name) {
  if (TComponentClass C = GetClass(Name)) return C;
  throw EClassNotFound("Class " + std::string(Name) + " not found");
}

void SetRegisterComponentsProc(TRegisterComponentsProc Proc) {
  TRegistry& R = Registry();
  std::lock_guard G(R.Lock);
  R.Proc = std::move(Proc);
}

TRegisterComponentsProc GetRegisterComponentsProc() {
  TRegistry& R = Registry();
  std::lock_guard G(R.Lock);
  return R.Proc;
}

void RegisterComponents(const std::string& Page, std::span<const TComponentClass> Classes) {
  TRegisterComponentsProc Proc;
  {
    TRegistry& R = Registry();
    std::lock_guard G(R.Lock);
    Proc = R.Proc;
  }
  if (!Proc)
    throw EComponentError("Invalid component registration: no designer accepts components for page \"" +
                          Page + "\"");
  Proc(Page, Classes);
}

}  // namespace Classes
