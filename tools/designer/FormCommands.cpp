#include "FormCommands.h"

#include <chrono>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "DesignPackages.h"
#include "rtl/Streaming.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"
#include "vcl/Palette.h"

namespace FormCommands {

namespace {

// The generic components' processing events, as the signal package declares
// them (the designer does not link the package; it loads it).
using TVNProcessRealNotify = TEvent<void(TObject* Sender, TRef<IVNRealBuffer> InBuffer,
                                         TRef<IVNRealBuffer>& OutBuffer, bool& SendOutputData)>;
using TVNProcessBlockNotify = TEvent<void(TObject* Sender, TRef<IVNBlockBuffer> InBuffer,
                                          TRef<IVNBlockBuffer>& OutBuffer, bool& SendOutputData)>;

// The event types' information, as the signal package publishes it. Type
// information matches by name and parameters, so these copies let the root
// bind the package's events without the designer linking the package.
const TTypeInfo& TypeInfoProcessReal() noexcept {
  static const TParamInfo Params[] = {
      {"Sender", "TObject", TParamFlag::pfValue},
      {"InBuffer", "IVNRealBuffer", TParamFlag::pfValue},
      {"OutBuffer", "IVNRealBuffer", TParamFlag::pfVar},
      {"SendOutputData", "Boolean", TParamFlag::pfVar},
  };
  static const TTypeInfo Info{TTypeKind::tkMethod, "TVNProcessRealNotify", 0, {}, Params};
  return Info;
}
const TTypeInfo& TypeInfoProcessBlock() noexcept {
  static const TParamInfo Params[] = {
      {"Sender", "TObject", TParamFlag::pfValue},
      {"InBuffer", "IVNBlockBuffer", TParamFlag::pfValue},
      {"OutBuffer", "IVNBlockBuffer", TParamFlag::pfVar},
      {"SendOutputData", "Boolean", TParamFlag::pfVar},
  };
  static const TTypeInfo Info{TTypeKind::tkMethod, "TVNProcessBlockNotify", 0, {}, Params};
  return Info;
}

// The example root of designed forms. Its published methods are the handlers
// a form's events name: DoubleReal scales every sample by 2, InvertBlock
// inverts every byte, DropOddBlocks passes every other block; Started and
// Stopped count the stream's start and stop.
class TDesignForm : public TForm {
  DECLARE_CLASS(TDesignForm)
 public:
  explicit TDesignForm(TComponent* AOwner) : TForm(AOwner) {}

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
  void Started(TObject*, Integer) { FStarts.fetch_add(1, std::memory_order_relaxed); }
  void Stopped(TObject*) { FStops.fetch_add(1, std::memory_order_relaxed); }

  int Starts() const noexcept { return FStarts.load(); }
  int Stops() const noexcept { return FStops.load(); }

 private:
  std::atomic<unsigned> FBlocks{0};
  std::atomic<int> FStarts{0}, FStops{0};
};

const TMetaClass* TDesignForm::StaticClass() noexcept {
  static const TMethodInfo Methods[] = {
      MakeMethod<TVNProcessRealNotify, TDesignForm, &TDesignForm::DoubleReal>("DoubleReal",
                                                                            TypeInfoProcessReal()),
      MakeMethod<TVNProcessBlockNotify, TDesignForm, &TDesignForm::InvertBlock>("InvertBlock",
                                                                              TypeInfoProcessBlock()),
      MakeMethod<TVNProcessBlockNotify, TDesignForm, &TDesignForm::DropOddBlocks>("DropOddBlocks",
                                                                                TypeInfoProcessBlock()),
      MakeMethod<TVNStartNotify, TDesignForm, &TDesignForm::Started>("Started", TypeInfoTVNStartNotify()),
      MakeMethod<TNotifyEvent, TDesignForm, &TDesignForm::Stopped>("Stopped", TypeInfoNotifyEvent()),
  };
  static const TMetaClass Class("TDesignForm", TForm::StaticClass(), &TMetaClass::Factory<TDesignForm>, {},
                                Methods);
  return &Class;
}

// The framework's plain components a chain needs at its ends; they are not on
// any palette page, so the designer registers them for forms itself.
void RegisterDesignerClasses() {
  RegisterClass(TDesignForm::StaticClass());
  RegisterClass(TVNSineGenerator::StaticClass());
  RegisterClass(TVNBlockGenerator::StaticClass());
  RegisterClass(TVNCollectingSink::StaticClass());
}

// Installs the packages for the command; uninstalls them in reverse at the end.
class TPackageSession {
 public:
  explicit TPackageSession(const std::vector<std::string>& Packages) {
    try {
      for (const std::string& P : Packages) FInstalled.push_back(Designer::InstallPackage(P));
    } catch (...) {
      Close();
      throw;
    }
    RegisterDesignerClasses();
  }
  ~TPackageSession() { Close(); }
  TPackageSession(const TPackageSession&) = delete;
  TPackageSession& operator=(const TPackageSession&) = delete;

 private:
  void Close() noexcept {
    while (!FInstalled.empty()) {
      try {
        Designer::UninstallPackage(FInstalled.back());
      } catch (const std::exception& E) {
        std::cerr << "vcldesigner: unloading failed: " << E.what() << "\n";
      }
      FInstalled.pop_back();
    }
  }
  std::vector<System::TPackage*> FInstalled;
};

std::string Option(const TOptions& Options, const std::string& Name, bool Required = true) {
  for (const auto& [K, V] : Options)
    if (K == Name) return V;
  if (Required) throw std::invalid_argument("the command needs " + Name);
  return {};
}

TComponent* FindInForm(TComponent* Root, const std::string& Name) {
  if (TComponent* C = Root->FindComponent(Name)) return C;
  if (Root->Name() == Name) return Root;
  throw std::invalid_argument("the form " + Root->Name() + " has no component named " + Name);
}

// Splits "Comp.Pin" at its first dot.
std::pair<std::string, std::string> SplitPinRef(const std::string& Ref, const char* Option) {
  const std::size_t Dot = Ref.find('.');
  if (Dot == std::string::npos || Dot == 0 || Dot + 1 == Ref.size())
    throw std::invalid_argument(std::string(Option) + " takes Component.Pin, not '" + Ref + "'");
  return {Ref.substr(0, Dot), Ref.substr(Dot + 1)};
}

int CmdNew(const std::vector<std::string>& Packages, const TOptions& O) {
  const std::string File = Option(O, "--form");
  std::string Name = Option(O, "--name", false);
  if (Name.empty()) Name = "Form1";
  TPackageSession S(Packages);
  TOwned<TDesignForm> Form(new TDesignForm(nullptr));
  Form->SetNameValue(Name);
  WriteComponentFile(File, Form.get());
  std::cout << "Created form " << Name << ": TDesignForm in " << File << "\n";
  return 0;
}

int CmdAdd(const std::vector<std::string>& Packages, const TOptions& O) {
  const std::string File = Option(O, "--form"), ClassName = Option(O, "--class");
  std::string Name = Option(O, "--name", false);
  TPackageSession S(Packages);
  TOwned<TComponent> Root = ReadComponentFile(File);
  TComponentClass Class = GetClass(ClassName);
  const std::string Page = Class != nullptr ? Palette::PageOf(Class) : std::string();
  if (Class == nullptr || !Class->CanCreate())
    throw std::invalid_argument("class " + ClassName +
                                " is neither on the palette of the packages given nor a framework "
                                "component the designer offers");
  if (Name.empty()) {
    const std::string Base = ClassName.size() > 1 && ClassName[0] == 'T' ? ClassName.substr(1) : ClassName;
    for (int N = 1; Name.empty(); ++N)
      if (Root->FindComponent(Base + std::to_string(N)) == nullptr) Name = Base + std::to_string(N);
  }
  TComponent* C = Class->Create(Root.get());
  C->SetNameValue(Name);
  WriteComponentFile(File, Root.get());
  std::cout << "Added " << Name << ": " << ClassName
            << (Page.empty() ? std::string(" (framework component)") : " (palette page \"" + Page + "\")")
            << " to " << File << "\n";
  return 0;
}

int CmdSet(const std::vector<std::string>& Packages, const TOptions& O) {
  const std::string File = Option(O, "--form"), Component = Option(O, "--component"),
                    Property = Option(O, "--property"), Value = Option(O, "--value");
  TPackageSession S(Packages);
  TOwned<TComponent> Root = ReadComponentFile(File);
  SetPropertyText(Root.get(), FindInForm(Root.get(), Component), Property + " = " + Value, "--value");
  WriteComponentFile(File, Root.get());
  std::cout << "Set " << Component << "." << Property << " = " << Value << " in " << File << "\n";
  return 0;
}

int CmdConnect(const std::vector<std::string>& Packages, const TOptions& O) {
  const std::string File = Option(O, "--form"), From = Option(O, "--from"), To = Option(O, "--to");
  SplitPinRef(From, "--from");
  const auto [SinkName, SinkPin] = SplitPinRef(To, "--to");
  TPackageSession S(Packages);
  TOwned<TComponent> Root = ReadComponentFile(File);
  // The connection is the sink pin's SourcePin, as the form stores it.
  SetPropertyText(Root.get(), FindInForm(Root.get(), SinkName), SinkPin + ".SourcePin = " + From, "--from");
  WriteComponentFile(File, Root.get());
  std::cout << "Connected " << From << " to " << To << " in " << File << "\n";
  return 0;
}

int CmdShow(const std::vector<std::string>& Packages, const TOptions& O) {
  TPackageSession S(Packages);
  TOwned<TComponent> Root = ReadComponentFile(Option(O, "--form"));
  std::cout << ComponentToText(Root.get());
  return 0;
}

// Starts every generator of the form, waits (running the main loop, so that
// queued handlers run) until every collecting sink has seen the stream stop,
// and reports what each sink received.
int CmdRun(const std::vector<std::string>& Packages, const TOptions& O) {
  const std::string Timeout = Option(O, "--timeout-ms", false);
  const auto Wait = std::chrono::milliseconds(Timeout.empty() ? 10000 : std::stoi(Timeout));
  TPackageSession S(Packages);
  TOwned<TComponent> Root = ReadComponentFile(Option(O, "--form"));
  std::vector<TVNStreamSource*> Sources;
  std::vector<TVNCollectingSink*> Sinks;
  for (int I = 0; I < Root->ComponentCount(); ++I) {
    if (auto* Src = dynamic_cast<TVNStreamSource*>(Root->Components(I))) Sources.push_back(Src);
    if (auto* Snk = dynamic_cast<TVNCollectingSink*>(Root->Components(I))) Sinks.push_back(Snk);
  }
  if (Sources.empty() || Sinks.empty())
    throw std::invalid_argument("the form has no generator or no collecting sink to run");
  for (TVNStreamSource* Src : Sources) Src->Start();
  bool AllStopped = true;
  for (TVNCollectingSink* Snk : Sinks) AllStopped = Snk->WaitForStop(Wait) && AllStopped;
  for (TVNStreamSource* Src : Sources) Src->Stop();
  int Code = AllStopped ? 0 : 1;
  for (TVNStreamSource* Src : Sources)
    if (!Src->LastError().empty()) {
      std::cout << Src->Name() << ": the stream failed: " << Src->LastError() << "\n";
      Code = 1;
    }
  for (TVNCollectingSink* Snk : Sinks) {
    const auto Buffers = Snk->Buffers();
    std::cout << Snk->Name() << ": " << Buffers.size() << " buffers, "
              << Snk->OperationCount("TKVStopOperation") << " stop";
    if (!Buffers.empty()) {
      std::cout << "; first buffer:";
      if (auto* Real = dynamic_cast<IVNRealBuffer*>(Buffers.front().Get())) {
        for (std::size_t I = 0; I < Real->Size() && I < 4; ++I) std::cout << " " << Real->Data()[I];
      } else if (auto* Block = dynamic_cast<IVNBlockBuffer*>(Buffers.front().Get())) {
        for (std::size_t I = 0; I < Block->Size() && I < 4; ++I) std::cout << " " << int(Block->Data()[I]);
      }
      if (Buffers.front()->ByteSize() > 0) std::cout << " ...";
    }
    std::cout << (AllStopped ? "" : " (timed out)") << "\n";
  }
  if (auto* Form = dynamic_cast<TDesignForm*>(Root.get()))
    std::cout << "Handlers: " << Form->Starts() << " start, " << Form->Stops() << " stop\n";
  return Code;
}

}  // namespace

const std::vector<TFormCommand>& Commands() {
  static const std::vector<TFormCommand> C = {
      {"form-new", "form-new --form <file> [--name <Form1>] [<package>...]",
       "create an empty form (root class TDesignForm) and save it", {"--form", "--name"}, CmdNew},
      {"form-add", "form-add <package>... --form <file> --class <TClass> [--name <Name>]",
       "add a component of a palette class (or a framework generator or sink) to the form",
       {"--form", "--class", "--name"}, CmdAdd},
      {"form-set", "form-set <package>... --form <file> --component <Name> --property <Prop> --value <text>",
       "set a property from its form text (stMainThread, 440, True, 'text', a method name)",
       {"--form", "--component", "--property", "--value"}, CmdSet},
      {"form-connect", "form-connect <package>... --form <file> --from <Comp.OutputPin> --to <Comp.InputPin>",
       "connect a source pin to a sink pin", {"--form", "--from", "--to"}, CmdConnect},
      {"form-show", "form-show <package>... --form <file>", "load the form, check it, and print it as stored",
       {"--form"}, CmdShow},
      {"form-run", "form-run <package>... --form <file> [--timeout-ms <ms>]",
       "load the form, start its generators and report what its sinks received", {"--form", "--timeout-ms"},
       CmdRun},
  };
  return C;
}

}  // namespace FormCommands
