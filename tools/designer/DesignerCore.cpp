#include "DesignerCore.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "DesignPackages.h"
#include "DesignRoots.h"
#include "kavrin/KVPin.h"
#include "merovin/MVAudioDevice.h"
#include "merovin/MVWaveFile.h"
#include "rtl/Streaming.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"
#include "vcl/Palette.h"

namespace Designer {

std::string JoinNames(const std::vector<std::string>& Names) {
  if (Names.empty()) return "none";
  std::string S;
  for (const std::string& N : Names) S += (S.empty() ? "" : ", ") + N;
  return S;
}

// ---- the session ----

std::function<void(const std::string&)>& TPackageSession::OnUnloadError() {
  static std::function<void(const std::string&)> F = [](const std::string& M) {
    std::cerr << "vcldesigner: unloading failed: " << M << "\n";
  };
  return F;
}

TPackageSession::TPackageSession(const std::vector<std::string>& Packages) {
  try {
    for (const std::string& P : Packages) FInstalled.push_back(InstallPackage(P));
  } catch (...) {
    Close();
    throw;
  }
  static const bool Once = [] {
    RegisterDesignRoots();
    Vantor::RegisterFrameworkComponents();
    Merovin::RegisterWaveFileComponents();
    Merovin::RegisterAudioDeviceComponents();
    return true;
  }();
  (void)Once;
}

TPackageSession::~TPackageSession() { Close(); }

void TPackageSession::Close() noexcept {
  while (!FInstalled.empty()) {
    try {
      UninstallPackage(FInstalled.back());
    } catch (const std::exception& E) {
      if (OnUnloadError()) OnUnloadError()(E.what());
    }
    FInstalled.pop_back();
  }
}

// ---- the palette ----

std::vector<TPaletteClass> PaletteClasses() {
  std::vector<TPaletteClass> V;
  for (const Palette::TPaletteEntry& E : Palette::Entries())
    if (E.Class->CanCreate()) V.push_back({E.Class, E.Page});
  return V;
}

TPaletteClass FindPaletteClass(const std::string& Name) {
  std::vector<std::string> Names;
  for (const TPaletteClass& C : PaletteClasses()) {
    if (Name == C.Class->ClassName()) return C;
    Names.push_back(C.Class->ClassName());
  }
  throw EDesignError("class " + Name + " is not on the palette; the palette has " + JoinNames(Names) +
                     " (a package's classes come with the package on the command line)");
}

// ---- properties ----

namespace {

std::string ParamText(const TTypeInfo& Type) {
  std::string S;
  for (const TParamInfo& P : Type.Params) {
    if (!S.empty()) S += "; ";
    if (P.Flag == TParamFlag::pfVar) S += "var ";
    if (P.Flag == TParamFlag::pfConst) S += "const ";
    S += std::string(P.Name) + ": " + P.TypeName;
  }
  return S;
}

TPropertyView ViewOf(const TPropInfo& P) {
  TPropertyView V{P.Name, P.Type->Name, P.Type->Kind, P.Set == nullptr, {}, {}, {}, {}, {}, {}};
  if (P.Type->Kind == TTypeKind::tkEnumeration)
    for (const char* N : P.Type->EnumNames) V.EnumValues.push_back(N);
  if (P.Type->Kind == TTypeKind::tkMethod) V.Params = ParamText(*P.Type);
  V.Range = P.Range.Text();
  if (P.Description != nullptr) V.Description = P.Description;
  return V;
}

std::string ValueText(TComponent* Root, const TPropInfo& P, const TPropValue& Value) {
  switch (P.Type->Kind) {
    case TTypeKind::tkInteger: return std::to_string(std::get<Int64>(Value));
    case TTypeKind::tkEnumeration: {
      const auto Ord = std::get<Int64>(Value);
      if (Ord >= 0 && static_cast<std::size_t>(Ord) < P.Type->EnumNames.size())
        return P.Type->EnumNames[static_cast<std::size_t>(Ord)];
      return std::to_string(Ord);
    }
    case TTypeKind::tkFloat: return TWriter::FloatToText(std::get<double>(Value));
    case TTypeKind::tkBoolean: return std::get<bool>(Value) ? "True" : "False";
    case TTypeKind::tkString: return TWriter::QuoteString(std::get<std::string>(Value));
    case TTypeKind::tkMethod: {
      const TMethod M = std::get<TMethod>(Value);
      if (M.Code == nullptr || Root == nullptr) return {};
      return Root->ClassType()->MethodName(M.Code);
    }
    case TTypeKind::tkClass: {
      TObject* Obj = std::get<TObject*>(Value);
      if (Obj == nullptr) return "nil";
      if (auto* C = dynamic_cast<TComponent*>(Obj)) return C->Name();
      // A sink pin shows the source pin that feeds it, as the form stores it.
      if (auto* Pin = dynamic_cast<TKVPin*>(Obj); Pin != nullptr && Pin->Kind() == TKVPinKind::pkSink)
        if (TKVPin* Src = Pin->SourcePin(); Src != nullptr && Src->OwnerComponent() != nullptr)
          return Src->OwnerComponent()->Name() + "." + Src->PinName();
      return {};  // another sub-object: its own properties say what it holds
    }
  }
  return {};
}

}  // namespace

std::vector<TPropertyView> ClassProperties(TComponentClass Class) {
  std::vector<TPropertyView> V;
  for (const TPropInfo* P : Class->Properties()) V.push_back(ViewOf(*P));
  return V;
}

std::vector<TPropertyView> Properties(TComponent* Root, TObject* Instance) {
  std::vector<TPropertyView> V;
  for (const TPropInfo* P : Instance->ClassType()->Properties()) {
    TPropertyView View = ViewOf(*P);
    View.Value = ValueText(Root, *P, GetPropValue(Instance, *P));
    V.push_back(std::move(View));
  }
  return V;
}

std::vector<std::string> MethodsOfType(TComponentClass RootClass, const TTypeInfo& Type) {
  std::vector<TComponentClass> Chain;
  for (TComponentClass C = RootClass; C != nullptr; C = C->ClassParent()) Chain.push_back(C);
  std::vector<std::string> Names;
  for (auto It = Chain.rbegin(); It != Chain.rend(); ++It)
    for (const TMethodInfo& M : (*It)->OwnMethods())
      if (M.EventType->SameType(Type)) Names.push_back(M.Name);
  return Names;
}

namespace {
std::vector<std::pair<std::string, TKVPin*>> PinsOf(TComponent* C);
}  // namespace

TClassDescription DescribeClass(TComponentClass Class) {
  TClassDescription D;
  D.Name = Class->ClassName();
  D.Page = Palette::PageOf(Class);
  for (System::TPackage* P : System::LoadedPackages())
    if (P->Instance() == Class->Module()) D.Package = P->Name();
  if (D.Package.empty()) {
    Dl_info Info{};
    if (dladdr(Class, &Info) != 0 && Info.dli_fname != nullptr && *Info.dli_fname != '\0') {
      // The loader maps what it checked through its descriptor: that name stands for the file.
      std::error_code Ignored;
      const std::string Name = Info.dli_fname;
      const std::filesystem::path File =
          Name.rfind("/proc/self/fd/", 0) == 0 ? std::filesystem::canonical(Name, Ignored) : std::filesystem::path(Name);
      D.Package = File.filename().string();
    }
  }
  if (D.Package.empty()) D.Package = "the designer";
  for (TComponentClass C = Class->ClassParent(); C != nullptr; C = C->ClassParent())
    D.Ancestors.push_back(C->ClassName());
  D.Properties = ClassProperties(Class);
  // A property has no stored default: a new instance's value is what a
  // component added to a form starts with.
  if (Class->CanCreate()) {
    TOwned<TComponent> Fresh(Class->Create(nullptr));
    const std::vector<TPropertyView> Values = Properties(nullptr, Fresh.get());
    for (std::size_t I = 0; I < D.Properties.size() && I < Values.size(); ++I)
      if (D.Properties[I].Kind != TTypeKind::tkMethod && D.Properties[I].Name != "Name")
        D.Properties[I].Default = Values[I].Value;
    for (const auto& [Name, Pin] : PinsOf(Fresh.get()))
      D.Pins.push_back({"", Name, Pin->Kind() == TKVPinKind::pkSource, PinDataKind(*Pin)});
  }
  return D;
}

// ---- the form ----

TFormDocument::TFormDocument(std::string FileName, TOwned<TComponent> Root)
    : FFileName(std::move(FileName)), FRoot(std::move(Root)) {}

TFormDocument::TFormDocument(std::string FileName, const std::string& Name, TComponentClass RootClass)
    : FFileName(std::move(FileName)) {
  if (!RootClass->InheritsFrom(TForm::StaticClass()) || !RootClass->CanCreate())
    throw EDesignError("class " + std::string(RootClass->ClassName()) + " cannot be a form's root (it is no TForm)");
  FRoot.reset(RootClass->Create(nullptr));
  FRoot->SetNameValue(Name);
}

TFormDocument::~TFormDocument() = default;

TFormDocument TFormDocument::Load(const std::string& FileName) {
  try {
    return TFormDocument(FileName, ReadComponentFile(FileName));
  } catch (const EReadError& E) {
    // An unknown root class is usually the application's: say how to supply
    // it. Only when that is what the reader found: the header's class (the
    // first class of the text) not found, named as the reader read it.
    const std::string& What = E.What();
    const std::size_t NotFound = What.find(" not found");
    std::ifstream In(FileName);
    std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // Where the header's class begins: after "object Name:" (or "object"), past the blanks.
    std::size_t At = Text.find("object");
    if (At != std::string::npos) {
      const std::size_t Colon = Text.find_first_of(":\n", At);
      At = Text.find_first_not_of(" \t\r\n", Colon != std::string::npos && Text[Colon] == ':' ? Colon + 1 : At + 6);
    }
    const auto LineStart = At == std::string::npos ? std::string::npos : Text.rfind('\n', At);
    const int Line = At == std::string::npos ? 0 : 1 + static_cast<int>(std::count(Text.begin(), Text.begin() + At, '\n'));
    const int Column = At == std::string::npos ? 0 : static_cast<int>(At - (LineStart == std::string::npos ? 0 : LineStart + 1)) + 1;
    if (What.rfind("class ", 0) == 0 && NotFound != std::string::npos && E.Pos().Line == Line &&
        E.Pos().Column == Column) {
      const std::string Root = What.substr(6, NotFound - 6);
      if (GetClass(Root) == nullptr)
        throw EDesignError(PrintableText(E.FileName()) + ":" + std::to_string(E.Pos().Line) + ":" +
                           std::to_string(E.Pos().Column) + ": the form's root class " + Root +
                           " is not known; give its declaration with --methods FILE, or the "
                           "application's package that registers it");
    }
    throw;
  }
}

TFormDocument TFormDocument::FromText(const std::string& Text, std::string FileName) {
  TOwned<TComponent> Root = TextToComponent(Text, FileName);
  return TFormDocument(std::move(FileName), std::move(Root));
}

void TFormDocument::Save() const { WriteComponentFile(FFileName, FRoot.get()); }

std::string TFormDocument::Text() const { return ComponentToText(FRoot.get()); }

std::vector<TComponent*> TFormDocument::Components() const {
  std::vector<TComponent*> V;
  for (int I = 0; I < FRoot->ComponentCount(); ++I) V.push_back(FRoot->Components(I));
  return V;
}

TComponent* TFormDocument::Find(const std::string& Name) const {
  if (TComponent* C = FRoot->FindComponent(Name)) return C;
  if (FRoot->Name() == Name) return FRoot.get();
  std::vector<std::string> Names{FRoot->Name()};
  for (TComponent* C : Components()) Names.push_back(C->Name());
  throw EDesignError("the form " + FRoot->Name() + " has no component named " + Name + "; it has " +
                     JoinNames(Names));
}

namespace {

// The pins a component publishes, with their property names.
std::vector<std::pair<std::string, TKVPin*>> PinsOf(TComponent* C) {
  std::vector<std::pair<std::string, TKVPin*>> V;
  for (const TPropInfo* P : C->ClassType()->Properties())
    if (P->Type->Kind == TTypeKind::tkClass)
      if (auto* Pin = dynamic_cast<TKVPin*>(std::get<TObject*>(GetPropValue(C, *P))))
        V.emplace_back(P->Name, Pin);
  return V;
}

}  // namespace

std::string PinDataKind(const TKVPin& Pin) { return Pin.DataKind() != nullptr ? Pin.DataKind() : "any"; }

bool PinUnused(const TComponent& Component, const std::string& Pin) {
  return Pin == "InputPin" && (Component.InheritsFrom(Merovin::TMVWaveFileReader::StaticClass()) ||
                               Component.InheritsFrom(Merovin::TMVAudioInput::StaticClass()));
}

namespace {

std::vector<std::string> PinNames(const std::vector<TPinView>& Pins, bool Source) {
  std::vector<std::string> N;
  for (const TPinView& P : Pins)
    if (P.Source == Source) N.push_back(P.Component + "." + P.Pin);
  return N;
}

}  // namespace

std::vector<TPinView> TFormDocument::Pins() const {
  std::vector<TPinView> V;
  for (TComponent* C : Components())
    for (const auto& [Name, Pin] : PinsOf(C))
      V.push_back({C->Name(), Name, Pin->Kind() == TKVPinKind::pkSource, PinDataKind(*Pin)});
  return V;
}

std::vector<TConnection> TFormDocument::Connections() const {
  std::map<const TKVPin*, std::pair<std::string, std::string>> Sources;
  for (TComponent* C : Components())
    for (const auto& [Name, Pin] : PinsOf(C)) Sources[Pin] = {C->Name(), Name};
  std::vector<TConnection> V;
  for (TComponent* C : Components())
    for (const auto& [Name, Pin] : PinsOf(C)) {
      if (Pin->Kind() != TKVPinKind::pkSink) continue;
      TKVPin* Src = Pin->SourcePin();
      if (Src == nullptr) continue;
      auto It = Sources.find(Src);
      if (It == Sources.end()) continue;
      V.push_back({It->second.first, It->second.second, C->Name(), Name});
    }
  return V;
}

std::vector<std::string> TFormDocument::MethodsFor(TComponent* Component, const std::string& Property) const {
  const TPropInfo* P = Component->ClassType()->FindProperty(Property);
  if (P == nullptr || P->Type->Kind != TTypeKind::tkMethod) return {};
  return MethodsOfType(FRoot->ClassType(), *P->Type);
}

TAddResult TFormDocument::Add(const std::string& ClassName, std::string Name) {
  const TPaletteClass PC = FindPaletteClass(ClassName);
  if (Name.empty()) {
    const std::string Base = ClassName.size() > 1 && ClassName[0] == 'T' ? ClassName.substr(1) : ClassName;
    for (int N = 1; Name.empty(); ++N)
      if (FRoot->FindComponent(Base + std::to_string(N)) == nullptr) Name = Base + std::to_string(N);
  }
  if (FRoot->FindComponent(Name) != nullptr || FRoot->Name() == Name)
    throw EDesignError("the form " + FRoot->Name() + " has a component named " + Name +
                       " already; give another --name, or none for a numbered one");
  TOwned<TComponent> C(PC.Class->Create(FRoot.get()));
  C->SetNameValue(Name);
  C.release();
  return {Name, ClassName, PC.Page};
}

void TFormDocument::SetProperty(const std::string& Component, const std::string& Property,
                                const std::string& Value, const std::string& Source) {
  TComponent* C = Find(Component);
  SetPropertyText(FRoot.get(), C, Property + " = " + Value, Source);
}

TPinView TFormDocument::SplitPin(const std::string& Ref, const char* What) const {
  const std::size_t Dot = Ref.find('.');
  if (Dot == std::string::npos || Dot == 0 || Dot + 1 == Ref.size())
    throw EDesignError(std::string(What) + " takes Component.Pin, not '" + Ref + "'");
  TPinView V{Ref.substr(0, Dot), Ref.substr(Dot + 1), false};
  TComponent* C = Find(V.Component);
  for (const auto& [Name, Pin] : PinsOf(C))
    if (Name == V.Pin) {
      V.Source = Pin->Kind() == TKVPinKind::pkSource;
      return V;
    }
  std::vector<std::string> Names;
  for (const auto& [Name, Pin] : PinsOf(C)) Names.push_back(Name);
  throw EDesignError(V.Component + " (" + C->ClassName() + ") has no pin " + V.Pin + "; its pins are " +
                     JoinNames(Names));
}

void TFormDocument::Connect(const std::string& From, const std::string& To) {
  const TPinView Src = SplitPin(From, "--from"), Snk = SplitPin(To, "--to");
  if (!Src.Source)
    throw EDesignError(From + " is an input pin; --from takes a source pin: " + JoinNames(PinNames(Pins(), true)));
  if (Snk.Source)
    throw EDesignError(To + " is an output pin; --to takes an input pin: " + JoinNames(PinNames(Pins(), false)));
  const std::string Refused = "cannot connect " + From + " to " + To + ": ";
  for (const TConnection& C : Connections())
    if (C.SinkComponent == Snk.Component && C.SinkPin == Snk.Pin) {
      if (C.SourceComponent == Src.Component && C.SourcePin == Src.Pin) return;
      throw EDesignError(Refused + To + " already has a source, " + C.SourceComponent + "." + C.SourcePin +
                         " (an input pin takes one source; disconnect it first)");
    }
  // A loop: what the sink's component feeds, directly or further on, reaches the source's.
  std::vector<std::string> Todo{Snk.Component}, Seen;
  while (!Todo.empty()) {
    const std::string Name = Todo.back();
    Todo.pop_back();
    if (Name == Src.Component)
      throw EDesignError(Refused + "the connection would close a loop (" + Snk.Component +
                         (Snk.Component == Src.Component ? " would feed itself)" : " already feeds " + Src.Component + ")"));
    if (std::find(Seen.begin(), Seen.end(), Name) != Seen.end()) continue;
    Seen.push_back(Name);
    for (const TConnection& C : Connections())
      if (C.SourceComponent == Name) Todo.push_back(C.SinkComponent);
  }
  // The connection is the sink pin's SourcePin, as the form stores it.
  SetPropertyText(FRoot.get(), Find(Snk.Component), Snk.Pin + ".SourcePin = " + From, "--from");
}

std::string TFormDocument::Disconnect(const std::string& To) {
  const TPinView Snk = SplitPin(To, "--to");
  for (const TConnection& C : Connections())
    if (C.SinkComponent == Snk.Component && C.SinkPin == Snk.Pin) {
      for (const auto& [Name, Pin] : PinsOf(Find(Snk.Component)))
        if (Name == Snk.Pin) Pin->Disconnect(Pin->SourcePin());
      return C.SourceComponent + "." + C.SourcePin;
    }
  return {};
}

void TFormDocument::Remove(const std::string& Component) {
  TComponent* C = Find(Component);
  if (C == FRoot.get()) throw EDesignError("the root " + Component + " cannot be removed");
  C->Free();
}

}  // namespace Designer
