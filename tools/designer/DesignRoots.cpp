#include "DesignRoots.h"

#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "DesignerCore.h"
#include "merovin/MVBuffers.h"
#include "merovin/MVSampleCodec.h"
#include "merovin/MVTypes.h"
#include "vantor/VNBuffers.h"
#include "vantor/VNCommonFilter.h"
#include "vcl/Forms.h"

namespace Designer {

namespace {

// The packages' processing events. The designer loads the packages rather
// than linking them; type information matches by name and parameters, so
// these copies bind the packages' events.
using TVNProcessRealNotify = TEvent<void(TObject* Sender, TRef<IVNRealBuffer> InBuffer,
                                         TRef<IVNRealBuffer>& OutBuffer, bool& SendOutputData)>;
using TVNProcessBlockNotify = TEvent<void(TObject* Sender, TRef<IVNBlockBuffer> InBuffer,
                                          TRef<IVNBlockBuffer>& OutBuffer, bool& SendOutputData)>;
using TMVProcessAudioNotify = TEvent<void(TObject* Sender, TRef<IMVAudioBuffer> InBuffer,
                                          TRef<IMVAudioBuffer>& OutBuffer, bool& SendOutputData)>;
using TMVFormatEvent = TEvent<void(TObject* Sender, PWaveFormatEx WaveFormat)>;

// The three processing events differ only in the buffer type.
template <const char* Name, const char* Buffer>
const TTypeInfo& ProcessType() {
  static const TParamInfo Params[] = {{"Sender", "TObject", TParamFlag::pfValue},
                                      {"InBuffer", Buffer, TParamFlag::pfValue},
                                      {"OutBuffer", Buffer, TParamFlag::pfVar},
                                      {"SendOutputData", "Boolean", TParamFlag::pfVar}};
  static const TTypeInfo Info{TTypeKind::tkMethod, Name, 0, {}, Params};
  return Info;
}
constexpr char RealName[] = "TVNProcessRealNotify", RealBuffer[] = "IVNRealBuffer";
constexpr char BlockName[] = "TVNProcessBlockNotify", BlockBuffer[] = "IVNBlockBuffer";
constexpr char AudioName[] = "TMVProcessAudioNotify", AudioBuffer[] = "IMVAudioBuffer";
const TTypeInfo& TypeInfoProcessReal() { return ProcessType<RealName, RealBuffer>(); }
const TTypeInfo& TypeInfoProcessBlock() { return ProcessType<BlockName, BlockBuffer>(); }
const TTypeInfo& TypeInfoProcessAudio() { return ProcessType<AudioName, AudioBuffer>(); }
const TTypeInfo& TypeInfoFormat() {
  static const TParamInfo Params[] = {{"Sender", "TObject", TParamFlag::pfValue},
                                      {"WaveFormat", "PWaveFormatEx", TParamFlag::pfValue}};
  static const TTypeInfo Info{TTypeKind::tkMethod, "TMVFormatEvent", 0, {}, Params};
  return Info;
}

// The designer's example root. Its published methods are the handlers a
// form's events name: DoubleReal scales every sample by 2, InvertBlock
// inverts every byte, DropOddBlocks passes every other block, ApplyGain
// scales every audio sample by the root's Gain (clipping at full scale);
// Started, AudioStarted and Stopped count the stream's starts and stops.
class TDesignForm : public TForm {
  DECLARE_CLASS(TDesignForm)
 public:
  explicit TDesignForm(TComponent* AOwner) : TForm(AOwner) {}

  double Gain() const noexcept { return FGain.load(std::memory_order_relaxed); }
  void SetGain(double Value) noexcept { FGain.store(Value, std::memory_order_relaxed); }

  void DoubleReal(TObject*, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>& OutBuffer, bool&) {
    double* D = OutBuffer->Data();
    for (std::size_t I = 0, N = OutBuffer->Size(); I < N; ++I) D[I] *= 2;
  }
  void InvertBlock(TObject*, TRef<IVNBlockBuffer>, TRef<IVNBlockBuffer>& OutBuffer, bool&) {
    Byte* D = OutBuffer->Data();
    for (std::size_t I = 0, N = OutBuffer->Size(); I < N; ++I) D[I] = static_cast<Byte>(~D[I]);
  }
  void DropOddBlocks(TObject*, TRef<IVNBlockBuffer>, TRef<IVNBlockBuffer>&, bool& SendOutputData) {
    SendOutputData = (FBlocks.fetch_add(1, std::memory_order_relaxed) % 2) == 0;
  }
  void ApplyGain(TObject*, TRef<IMVAudioBuffer> InBuffer, TRef<IMVAudioBuffer>& OutBuffer, bool&) {
    const TWaveFormatEx& Format = InBuffer->Format();
    const TSampleCodec Codec{Format.wFormatTag, Format.wBitsPerSample / 8};
    const double G = Gain();
    Byte* P = OutBuffer->Data();
    const std::size_t Samples = OutBuffer->FrameCount() * std::max<std::size_t>(Format.nChannels, 1);
    for (std::size_t I = 0; I < Samples; ++I, P += Codec.Bytes) Codec.Put(P, Codec.Get(P) * G);
  }
  void Started(TObject*, Integer) { FStarts.fetch_add(1, std::memory_order_relaxed); }
  void AudioStarted(TObject*, PWaveFormatEx) { FStarts.fetch_add(1, std::memory_order_relaxed); }
  void Stopped(TObject*) { FStops.fetch_add(1, std::memory_order_relaxed); }

  int Starts() const noexcept { return FStarts.load(); }
  int Stops() const noexcept { return FStops.load(); }

 private:
  std::atomic<double> FGain{0.5};
  std::atomic<unsigned> FBlocks{0};
  std::atomic<int> FStarts{0}, FStops{0};
};

const TMetaClass* TDesignForm::StaticClass() noexcept {
  static const TPropInfo Props[] = {
      MakeProp<&TDesignForm::Gain, &TDesignForm::SetGain>("Gain", TypeInfoDouble())
          .Described("the factor the ApplyGain handler multiplies samples by"),
  };
  static const TMethodInfo Methods[] = {
      MakeMethod<TVNProcessRealNotify, TDesignForm, &TDesignForm::DoubleReal>("DoubleReal",
                                                                            TypeInfoProcessReal()),
      MakeMethod<TVNProcessBlockNotify, TDesignForm, &TDesignForm::InvertBlock>("InvertBlock",
                                                                              TypeInfoProcessBlock()),
      MakeMethod<TVNProcessBlockNotify, TDesignForm, &TDesignForm::DropOddBlocks>("DropOddBlocks",
                                                                                TypeInfoProcessBlock()),
      MakeMethod<TMVProcessAudioNotify, TDesignForm, &TDesignForm::ApplyGain>("ApplyGain",
                                                                            TypeInfoProcessAudio()),
      MakeMethod<TVNStartNotify, TDesignForm, &TDesignForm::Started>("Started", TypeInfoTVNStartNotify()),
      MakeMethod<TMVFormatEvent, TDesignForm, &TDesignForm::AudioStarted>("AudioStarted", TypeInfoFormat()),
      MakeMethod<TNotifyEvent, TDesignForm, &TDesignForm::Stopped>("Stopped", TypeInfoNotifyEvent()),
  };
  static const TMetaClass Class("TDesignForm", TForm::StaticClass(), &TMetaClass::Factory<TDesignForm>,
                                Props, Methods);
  return &Class;
}

// Declared roots. A published method is a code word that the writer maps back
// to the method's name, so each declared method needs code of its own: a
// fixed table of stubs per event type, each counting its calls in its slot.
constexpr std::size_t StubSlots = 64;
constexpr std::size_t RootSlots = 16;

struct TStubCounters {
  std::array<std::atomic<long long>, StubSlots> Calls{};
};

template <class E>
TStubCounters& Counters() {
  static TStubCounters C;
  return C;
}

template <class E, std::size_t N>
struct TStub;
template <class... A, std::size_t N>
struct TStub<TEvent<void(A...)>, N> {
  static void Code(void*, A...) { Counters<TEvent<void(A...)>>().Calls[N].fetch_add(1, std::memory_order_relaxed); }
};

template <class E, std::size_t... N>
std::array<TCodePointer, StubSlots> StubTable(std::index_sequence<N...>) {
  return {reinterpret_cast<TCodePointer>(&TStub<E, N>::Code)...};
}

struct TEventKind {
  const TTypeInfo* Type;
  std::array<TCodePointer, StubSlots> Stubs;
  TStubCounters* Calls;
};

template <class E>
TEventKind Kind(const TTypeInfo& Type) {
  return {&Type, StubTable<E>(std::make_index_sequence<StubSlots>()), &Counters<E>()};
}

const std::vector<TEventKind>& EventKinds() {
  static const std::vector<TEventKind> K = {
      Kind<TVNProcessRealNotify>(TypeInfoProcessReal()),
      Kind<TVNProcessBlockNotify>(TypeInfoProcessBlock()),
      Kind<TMVProcessAudioNotify>(TypeInfoProcessAudio()),
      Kind<TVNStartNotify>(TypeInfoTVNStartNotify()),
      Kind<TMVFormatEvent>(TypeInfoFormat()),
      Kind<TNotifyEvent>(TypeInfoNotifyEvent()),
  };
  return K;
}

struct TDeclaredMethod {
  std::string Name;
  const TEventKind* Kind;
  std::size_t Slot;
};

// A declared property: Integer, Double, Boolean or string, stored in the
// stand-in's value slot of the same index.
constexpr std::size_t PropSlots = 16;

struct TDeclaredProp {
  std::string Name;
  const TTypeInfo* Type;
};

const std::vector<const TTypeInfo*>& PropertyTypes() {
  static const std::vector<const TTypeInfo*> T = {&TypeInfoInteger(), &TypeInfoDouble(), &TypeInfoBoolean(),
                                                   &TypeInfoString()};
  return T;
}

struct TDeclaredRoot {
  std::string Name;
  std::vector<TDeclaredMethod> Declared;
  std::vector<TDeclaredProp> DeclaredProps;
  std::vector<TMethodInfo> Methods;
  std::vector<TPropInfo> Props;
  std::unique_ptr<TMetaClass> Class;
};

// Declared roots live as long as the process: forms and registered class
// references point at them.
std::array<TDeclaredRoot, RootSlots>& Roots() {
  static std::array<TDeclaredRoot, RootSlots> R;
  return R;
}
std::size_t& RootCount() {
  static std::size_t N = 0;
  return N;
}
std::map<const TEventKind*, std::size_t>& NextSlot() {
  static std::map<const TEventKind*, std::size_t> M;
  return M;
}

// The stand-in for a declared root: a form whose class reference is the one
// of its slot, with a value for each declared property.
class TDeclaredFormBase : public TForm {
 public:
  explicit TDeclaredFormBase(TComponent* AOwner, const TDeclaredRoot& Root) : TForm(AOwner) {
    for (std::size_t I = 0; I < Root.DeclaredProps.size(); ++I) {
      switch (Root.DeclaredProps[I].Type->Kind) {
        case TTypeKind::tkInteger: FValues[I] = Int64(0); break;
        case TTypeKind::tkFloat: FValues[I] = 0.0; break;
        case TTypeKind::tkBoolean: FValues[I] = false; break;
        default: FValues[I] = std::string(); break;
      }
    }
  }
  template <std::size_t I>
  static TPropValue Get(const TObject* Instance) {
    return static_cast<const TDeclaredFormBase*>(Instance)->FValues[I];
  }
  template <std::size_t I>
  static void Set(TObject* Instance, const TPropValue& Value) {
    static_cast<TDeclaredFormBase*>(Instance)->FValues[I] = Value;
  }

 private:
  std::array<TPropValue, PropSlots> FValues;
};

template <std::size_t... I>
std::array<std::pair<TPropValue (*)(const TObject*), void (*)(TObject*, const TPropValue&)>, PropSlots> Accessors(
    std::index_sequence<I...>) {
  return {std::pair{&TDeclaredFormBase::Get<I>, &TDeclaredFormBase::Set<I>}...};
}

template <std::size_t Slot>
class TDeclaredForm : public TDeclaredFormBase {
 public:
  explicit TDeclaredForm(TComponent* AOwner) : TDeclaredFormBase(AOwner, Roots()[Slot]) {}
  const TMetaClass* ClassType() const noexcept override { return Roots()[Slot].Class.get(); }
  static TComponent* Create(TComponent* Owner) { return TMetaClass::Factory<TDeclaredForm>(Owner); }
};

template <std::size_t... N>
std::array<TMetaClass::TFactory, RootSlots> Factories(std::index_sequence<N...>) {
  return {&TDeclaredForm<N>::Create...};
}

std::string Trim(const std::string& S) {
  const std::size_t B = S.find_first_not_of(" \t\r");
  if (B == std::string::npos) return {};
  return S.substr(B, S.find_last_not_of(" \t\r") - B + 1);
}

}  // namespace

const TTypeInfo* FindEventType(const std::string& Name) noexcept {
  for (const TEventKind& K : EventKinds())
    if (Name == K.Type->Name) return K.Type;
  return nullptr;
}

std::vector<std::string> EventTypeNames() {
  std::vector<std::string> N;
  for (const TEventKind& K : EventKinds()) N.push_back(K.Type->Name);
  return N;
}

std::string HandlerSummary(TComponent* Root) {
  auto* Form = dynamic_cast<TDesignForm*>(Root);
  if (Form == nullptr || (Form->Starts() == 0 && Form->Stops() == 0)) return {};
  return "Handlers: " + std::to_string(Form->Starts()) + " start, " + std::to_string(Form->Stops()) + " stop";
}

void RegisterDesignRoots() { RegisterClass(TDesignForm::StaticClass()); }
TComponentClass DesignFormClass() noexcept { return TDesignForm::StaticClass(); }

TComponentClass DeclareRootClass(const std::string& FileName) {
  std::ifstream In(FileName);
  if (!In) throw EDesignError("cannot open the root declaration " + FileName);
  std::string RootName;
  std::vector<TDeclaredMethod> Methods;
  std::vector<TDeclaredProp> Props;
  std::string Line;
  auto Fail = [&](int LineNo, const std::string& What) {
    throw EDesignError(FileName + ":" + std::to_string(LineNo) + ": " + What);
  };
  for (int LineNo = 1; std::getline(In, Line); ++LineNo) {
    Line = Trim(Line.substr(0, Line.find('#')));
    if (Line.empty()) continue;
    if (RootName.empty()) {
      if (Line.rfind("root ", 0) != 0 || !TComponent::IsValidIdent(Trim(Line.substr(5))))
        Fail(LineNo, "the first line is 'root TClassName', not '" + Line + "'");
      RootName = Trim(Line.substr(5));
      continue;
    }
    const std::size_t Colon = Line.find(':');
    const std::string Name = Trim(Line.substr(0, Colon));
    const std::string Type = Colon == std::string::npos ? std::string() : Trim(Line.substr(Colon + 1));
    if (Colon == std::string::npos || !TComponent::IsValidIdent(Name))
      Fail(LineNo, "a line is 'Name: Type' (a method and its event type, or a property and its type), not '" +
                       Line + "'");
    for (const TDeclaredMethod& M : Methods)
      if (M.Name == Name) Fail(LineNo, Name + " is declared twice");
    for (const TDeclaredProp& P : Props)
      if (P.Name == Name) Fail(LineNo, Name + " is declared twice");
    const TTypeInfo* PropType = nullptr;
    for (const TTypeInfo* T : PropertyTypes())
      if (Type == T->Name) PropType = T;
    if (PropType != nullptr) {
      if (Name == "Name" || Name == "Tag") Fail(LineNo, "every form has " + Name + " already");
      if (Props.size() == PropSlots) Fail(LineNo, "too many declared properties");
      Props.push_back({Name, PropType});
      continue;
    }
    const TEventKind* Kind = nullptr;
    for (const TEventKind& K : EventKinds())
      if (Type == K.Type->Name) Kind = &K;
    if (Kind == nullptr) {
      std::vector<std::string> PropNames;
      for (const TTypeInfo* T : PropertyTypes()) PropNames.push_back(T->Name);
      Fail(LineNo, "unknown type " + Type + "; a method takes one of the event types " +
                       JoinNames(EventTypeNames()) + ", a property one of " + JoinNames(PropNames));
    }
    Methods.push_back({Name, Kind, 0});
  }
  if (RootName.empty()) Fail(1, "no 'root TClassName' line");
  // The same name again: the same declaration, or a conflict.
  for (std::size_t I = 0; I < RootCount(); ++I) {
    TDeclaredRoot& R = Roots()[I];
    if (R.Name != RootName) continue;
    bool Same = R.Declared.size() == Methods.size() && R.DeclaredProps.size() == Props.size();
    for (std::size_t J = 0; Same && J < Methods.size(); ++J)
      Same = R.Declared[J].Name == Methods[J].Name && R.Declared[J].Kind == Methods[J].Kind;
    for (std::size_t J = 0; Same && J < Props.size(); ++J)
      Same = R.DeclaredProps[J].Name == Props[J].Name && R.DeclaredProps[J].Type == Props[J].Type;
    if (!Same) throw EDesignError(FileName + ": " + RootName + " is already declared otherwise");
    return R.Class.get();
  }
  if (GetClass(RootName) != nullptr)
    throw EDesignError(FileName + ": class " + RootName + " already exists (a package or the designer defines it)");
  if (RootCount() == RootSlots) throw EDesignError(FileName + ": too many declared root classes");
  for (TDeclaredMethod& M : Methods) {
    std::size_t& Next = NextSlot()[M.Kind];
    if (Next == StubSlots) throw EDesignError(FileName + ": too many declared methods of type " + M.Kind->Type->Name);
    M.Slot = Next++;
  }
  static const auto AllFactories = Factories(std::make_index_sequence<RootSlots>());
  TDeclaredRoot& R = Roots()[RootCount()];
  R.Name = RootName;
  R.Declared = std::move(Methods);
  for (const TDeclaredMethod& M : R.Declared)
    R.Methods.push_back(TMethodInfo{nullptr, M.Kind->Type, M.Kind->Stubs[M.Slot]});
  for (std::size_t I = 0; I < R.Methods.size(); ++I) R.Methods[I].Name = R.Declared[I].Name.c_str();
  static const auto AllAccessors = Accessors(std::make_index_sequence<PropSlots>());
  R.DeclaredProps = std::move(Props);
  for (std::size_t I = 0; I < R.DeclaredProps.size(); ++I) {
    TPropInfo P{R.DeclaredProps[I].Name.c_str(), R.DeclaredProps[I].Type, AllAccessors[I].first,
                AllAccessors[I].second, nullptr, true};
    R.Props.push_back(P);
  }
  R.Class = std::make_unique<TMetaClass>(R.Name.c_str(), TForm::StaticClass(), AllFactories[RootCount()],
                                         R.Props, R.Methods);
  ++RootCount();
  RegisterClass(R.Class.get());
  return R.Class.get();
}

long long DeclaredMethodCalls(TComponentClass Root, const std::string& Name) {
  for (std::size_t I = 0; I < RootCount(); ++I) {
    const TDeclaredRoot& R = Roots()[I];
    if (R.Class.get() != Root) continue;
    for (const TDeclaredMethod& M : R.Declared)
      if (M.Name == Name) return M.Kind->Calls->Calls[M.Slot].load(std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace Designer
