// vcldesigner: the designer's command line. Installs packages (requirements
// first, then each source module's Register), shows the palette with each
// class's bitmap drawn in the terminal, writes a palette bitmap, describes a
// class, and edits, shows and runs forms. Everything but the printing is the
// designer core's (DesignerCore.h); this file parses and prints.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "BitmapView.h"
#include "ChainGraph.h"
#include "CommandLine.h"
#include "ComponentTable.h"
#include "DesignPackages.h"
#include "DesignRoots.h"
#include "DesignerCore.h"
#include "FormCode.h"
#include "FormPlot.h"
#include "Launch.h"
#include "LoadOptionsCommandLine.h"
#include "OutputPath.h"
#include "PlotCommandLine.h"
#include "merovin/MVAudioDevice.h"
#include "rtl/PackageFile.h"
#include "rtl/Streaming.h"
#include "vantor/VNBufferQueue.h"
#include "vcl/Forms.h"
#include "vcl/Palette.h"

namespace {

using Designer::EDesignError;
using Designer::TFormDocument;
using Designer::TPackageSession;

// What the commands' options hold once parsed.
struct TArgs {
  std::vector<std::string> PackagePath;
  std::vector<std::string> Packages;
  std::vector<std::string> Methods;  // root declaration files
  std::string Form, Name, Root, Class, Component, Property, Value, From, To, Output, Mode = "half";
  bool NoDraw = false, Dot = false;
  bool Force = false;  // form-new: replace an existing form
  bool Install = false;  // load: install the packages instead of reading the files
  bool NoMain = false;   // form-code: leave main out
  std::vector<std::string> Pipeline;  // launch: the chain's words
  std::string SaveForm;               // launch: where the built form goes
  VNPlotCommandLine::TPlotArgs Plot;  // form-run's picture
  int TimeoutMs = 10000;
  int KeepBuffers = 64;
};

// As the palette shows it: the lower-left pixel's colour is transparent.
// A framework class (its library is no package) gets the picture drawn for it.
BitmapView::TImage ClassBitmap(TComponentClass Class, bool* Drawn = nullptr) {
  return BitmapView::WithLowerLeftTransparent(
      BitmapView::ParseDib(Designer::PaletteBitmapOrDrawn(Class, Drawn), Class->ClassName()));
}

// Installs the packages and reads the root declarations a form command names.
struct TFormSession {
  TPackageSession Packages;
  explicit TFormSession(const TArgs& A) : Packages(A.Packages) {
    for (const std::string& M : A.Methods) Designer::DeclareRootClass(M);
  }
  // A form file must not be one of the command's inputs (a package, a
  // declaration): writing it would destroy that input.
  void CheckOutput(const TArgs& A) const {
    for (System::TPackage* P : Packages.Installed()) VNOutputPath::CheckNotAnInput(A.Form, {P->Path()});
    for (const std::string& M : A.Methods) VNOutputPath::CheckNotAnInput(A.Form, {M});
  }
};

int CmdPalette(const TArgs& A) {
  TPackageSession S(A.Packages);
  const auto Mode = A.Mode == "double" ? BitmapView::TRenderMode::DoubleSpace : BitmapView::TRenderMode::HalfBlock;
  std::cout << "Loaded packages (load order):\n";
  for (System::TPackage* P : System::LoadedPackages()) {
    if (P->IsPackage()) std::cout << "  " << P->Name() << "  " << P->Path() << "\n";
    if (!P->Warning().empty()) std::cerr << "vcldesigner: warning: " << P->Warning() << "\n";
  }
  for (const std::string& Page : Palette::Pages()) {
    std::cout << "Page \"" << Page << "\":\n";
    for (TComponentClass C : Palette::PageClasses(Page)) {
      std::cout << "  " << C->ClassName();
      try {
        bool Drawn = false;
        const BitmapView::TImage Img = ClassBitmap(C, &Drawn);
        std::cout << "  (bitmap " << Img.Width << "x" << Img.Height << ", " << Img.BitsPerPixel << " bpp";
        if (Drawn) std::cout << ", drawn: " << Designer::DescribeClass(C).Package << " is no package and carries none";
        std::cout << ")\n";
        if (!A.NoDraw) std::cout << BitmapView::Render(Img, Mode, BitmapView::ColourWanted());
      } catch (const std::exception& E) {
        std::cout << "  (no bitmap: " << E.what() << ")\n";
      }
    }
  }
  return 0;
}

int CmdBitmap(const TArgs& A) {
  TPackageSession S(A.Packages);
  const Designer::TPaletteClass PC = Designer::FindPaletteClass(A.Class);
  const TComponentClass C = PC.Class;
  const BitmapView::TImage Img = ClassBitmap(C);
  const std::string& Output = A.Output;
  const bool Png = Output.size() >= 4 && Output.compare(Output.size() - 4, 4, ".png") == 0;
  for (System::TPackage* P : S.Installed()) VNOutputPath::CheckNotAnInput(Output, {P->Path()});
  if (Png) {
    BitmapView::WriteFileBytes(Output, BitmapView::EncodePng(Img));
  } else {
    // The resource is the .bmp file without its 14-byte file header: put one back.
    const auto Dib = Designer::PaletteBitmapOrDrawn(C);
    std::vector<std::uint8_t> File{'B', 'M'};
    const std::uint32_t Size = static_cast<std::uint32_t>(Dib.size() + 14);
    const std::uint32_t HeaderSize = Dib[0] | Dib[1] << 8 | Dib[2] << 16 | std::uint32_t(Dib[3]) << 24;
    const std::uint32_t Colours = Img.Indexed() ? static_cast<std::uint32_t>(Img.Palette.size()) : 0;
    const std::uint32_t Off = 14 + HeaderSize + Colours * 4;
    for (std::uint32_t V : {Size, 0u, Off})
      for (int I = 0; I < 4; ++I) File.push_back(static_cast<std::uint8_t>(V >> (8 * I)));
    File.insert(File.end(), Dib.begin(), Dib.end());
    BitmapView::WriteFileBytes(Output, File);
  }
  std::cout << "Wrote " << C->ClassName() << " to " << Output << "\n";
  return 0;
}

int CmdLoad(const TArgs& A) {
  // Read only, unless asked to install: nothing of the file runs.
  if (!A.Install) {
    for (const std::string& P : A.Packages) {
      const std::string Path = System::FindPackageFile(P);
      const std::string Warning = System::DescribePackageFile(Path, std::cout);
      if (!Warning.empty()) std::cerr << "vcldesigner: warning: " << Warning << "\n";
      ComponentTable::PrintPackageComponents(Path, std::cout);
    }
    return 0;
  }
  {
    TPackageSession S(A.Packages);
    for (System::TPackage* P : System::LoadedPackages())
      std::cout << (P->IsPackage() ? "package " : "library ") << P->Name() << "  " << P->Path() << "\n";
  }
  std::cout << "Unloaded; " << System::LoadedPackages().size() << " packages remain loaded\n";
  return 0;
}

void PrintProperty(const Designer::TPropertyView& P, bool WithValue) {
  std::cout << "  " << P.Name << ": " << P.TypeName;
  if (P.ReadOnly && P.Kind != System::TTypeKind::tkClass) std::cout << " (read-only)";
  if (P.Kind == System::TTypeKind::tkMethod) std::cout << " (" << P.Params << ")";
  if (!P.EnumValues.empty()) std::cout << " [" << Designer::JoinNames(P.EnumValues) << "]";
  if (WithValue && !P.Value.empty()) std::cout << " = " << P.Value;
  if (!WithValue && !P.Default.empty()) std::cout << ", default " << P.Default;
  if (!WithValue && !P.Range.empty()) std::cout << ", range " << P.Range;
  std::cout << "\n";
  // The class's list says what each property is for; a form's values do not repeat it.
  if (!WithValue && !P.Description.empty()) std::cout << "      " << P.Description << "\n";
}

int CmdDescribe(TArgs A) {
  // A positional that looks like a class name (T and a capital) is the class.
  std::vector<std::string> Packages;
  for (const std::string& P : A.Packages) {
    const bool LooksLikeClass = P.size() > 1 && P[0] == 'T' && std::isupper(static_cast<unsigned char>(P[1])) &&
                                P.find('/') == std::string::npos && P.find('.') == std::string::npos;
    if (LooksLikeClass && A.Class.empty()) A.Class = P;
    else Packages.push_back(P);
  }
  A.Packages = Packages;
  TFormSession S(A);
  std::optional<TFormDocument> Form;
  if (!A.Form.empty()) Form.emplace(TFormDocument::Load(A.Form));
  if (A.Class.empty()) {
    for (const std::string& Page : Palette::Pages()) {
      std::cout << "Page \"" << Page << "\":\n";
      for (TComponentClass C : Palette::PageClasses(Page)) {
        const Designer::TClassDescription D = Designer::DescribeClass(C);
        std::cout << "  " << D.Name << "  (" << D.Package << "; " << D.Properties.size() << " properties; "
                  << (D.Ancestors.empty() ? std::string("no ancestor") : "from " + D.Ancestors.front()) << ")\n";
      }
    }
    if (Form) std::cout << "Root \"" << Form->Root()->Name() << "\": " << Form->Root()->ClassName() << "\n";
    return 0;
  }
  TComponentClass C = GetClass(A.Class);
  if (C == nullptr) {
    std::vector<std::string> Names;
    for (const Designer::TPaletteClass& P : Designer::PaletteClasses()) Names.push_back(P.Class->ClassName());
    throw EDesignError("class " + A.Class + " is not known; the palette has " + Designer::JoinNames(Names));
  }
  const Designer::TClassDescription D = Designer::DescribeClass(C);
  std::cout << D.Name << "\n  page: " << (D.Page.empty() ? std::string("(not on the palette)") : D.Page)
            << "\n  defined in: " << D.Package << "\n  ancestors: " << Designer::JoinNames(D.Ancestors) << "\n";
  std::cout << "Published properties, in order:\n";
  for (const Designer::TPropertyView& P : D.Properties) PrintProperty(P, false);
  if (!D.Pins.empty()) {
    std::cout << "Pins:\n";
    for (const Designer::TPinView& P : D.Pins)
      std::cout << "  " << P.Pin << ": " << (P.Source ? "output" : "input") << ", carries " << P.DataKind << "\n";
  }
  if (C->InheritsFrom(TForm::StaticClass())) {
    std::cout << "Published methods (the handlers a form's events may name):\n";
    for (TComponentClass K = C; K != nullptr; K = K->ClassParent())
      for (const TMethodInfo& M : K->OwnMethods())
        std::cout << "  " << M.Name << ": " << M.EventType->Name << "\n";
  }
  if (Form) {
    std::vector<TComponent*> OfClass;
    if (Form->Root()->ClassType() == C) OfClass.push_back(Form->Root());
    for (TComponent* X : Form->Components())
      if (X->ClassType() == C) OfClass.push_back(X);
    for (TComponent* X : OfClass) {
      std::cout << "In " << Form->FileName() << ", " << X->Name() << ":\n";
      for (const Designer::TPropertyView& P : Designer::Properties(Form->Root(), X)) {
        PrintProperty(P, true);
        if (P.Kind == System::TTypeKind::tkMethod)
          std::cout << "      the root's methods of this type: "
                    << Designer::JoinNames(Form->MethodsFor(X, P.Name)) << "\n";
      }
      if (auto* Q = dynamic_cast<IVNQueueOwner*>(X))
        std::cout << "  main-thread queue: " << VNQueueSummary(*Q->OwnedQueue()) << "\n";
    }
  }
  return 0;
}

TComponentClass RootClassFor(const TArgs& A) {
  if (A.Root.empty()) return Designer::DesignFormClass();
  if (TComponentClass C = GetClass(A.Root); C != nullptr) return C;
  throw EDesignError("root class " + A.Root +
                     " is not known; declare its methods with --methods FILE or give the application's package "
                     "that registers it; the designer's own root is TDesignForm");
}

int CmdNew(const TArgs& A) {
  if (!A.Force && std::filesystem::exists(A.Form))
    throw EDesignError(A.Form + " exists already; form-new replaces it only with --force");
  TFormSession S(A);
  TFormDocument Form(A.Form, A.Name.empty() ? "Form1" : A.Name, RootClassFor(A));
  S.CheckOutput(A);
  Form.Save();
  std::cout << "Created form " << Form.Root()->Name() << ": " << Form.Root()->ClassName() << " in " << A.Form << "\n";
  return 0;
}

int CmdAdd(const TArgs& A) {
  TFormSession S(A);
  TFormDocument Form = TFormDocument::Load(A.Form);
  const Designer::TAddResult R = Form.Add(A.Class, A.Name);
  S.CheckOutput(A);
  Form.Save();
  std::cout << "Added " << R.Name << ": " << R.ClassName << " (palette page \"" << R.Page << "\") to " << A.Form
            << "\n";
  return 0;
}

int CmdSet(const TArgs& A) {
  TFormSession S(A);
  TFormDocument Form = TFormDocument::Load(A.Form);
  Form.SetProperty(A.Component, A.Property, A.Value);
  S.CheckOutput(A);
  Form.Save();
  std::cout << "Set " << A.Component << "." << A.Property << " = " << A.Value << " in " << A.Form << "\n";
  return 0;
}

int CmdConnect(const TArgs& A) {
  TFormSession S(A);
  TFormDocument Form = TFormDocument::Load(A.Form);
  Form.Connect(A.From, A.To);
  S.CheckOutput(A);
  Form.Save();
  std::cout << "Connected " << A.From << " to " << A.To << " in " << A.Form << "\n";
  return 0;
}

int CmdDisconnect(const TArgs& A) {
  TFormSession S(A);
  TFormDocument Form = TFormDocument::Load(A.Form);
  const std::string Was = Form.Disconnect(A.To);
  if (Was.empty()) {
    std::cout << A.To << " was not connected; " << A.Form << " is unchanged\n";
    return 0;
  }
  S.CheckOutput(A);
  Form.Save();
  std::cout << "Disconnected " << Was << " from " << A.To << " in " << A.Form << "\n";
  return 0;
}

int CmdRemove(const TArgs& A) {
  TFormSession S(A);
  TFormDocument Form = TFormDocument::Load(A.Form);
  Form.Remove(A.Component);
  S.CheckOutput(A);
  Form.Save();
  std::cout << "Removed " << A.Component << " from " << A.Form << "\n";
  return 0;
}

int CmdShow(const TArgs& A) {
  TFormSession S(A);
  const TFormDocument Form = TFormDocument::Load(A.Form);
  std::cout << (A.Dot ? ChainGraph::ToDot(ChainGraph::BuildGraph(Form)) : Form.Text());
  return 0;
}

int CmdRender(const TArgs& A) {
  TFormSession S(A);
  const TFormDocument Form = TFormDocument::Load(A.Form);
  for (System::TPackage* P : S.Packages.Installed()) VNOutputPath::CheckNotAnInput(A.Output, {P->Path()});
  VNOutputPath::CheckNotAnInput(A.Output, {A.Form});
  for (const std::string& M : A.Methods) VNOutputPath::CheckNotAnInput(A.Output, {M});
  const ChainGraph::TGraph G = ChainGraph::BuildGraph(Form);
  const auto Picture = ChainGraph::Render(G, *ChainGraph::FormatOf(A.Output), ChainGraph::PalettePicture);
  BitmapView::WriteFileBytes(A.Output, Picture);
  std::cout << "Rendered " << G.Name << " (" << G.Nodes.size() << " components, " << G.Edges.size()
            << " connections) to " << A.Output << "\n";
  return 0;
}

// Runs the form and prints what form-run prints: the plan, each source's and
// end's result and why the run stopped.
Designer::TRunReport RunAndReport(TFormDocument& Form, const std::string& Label, const TArgs& A) {
  Designer::TRunOptions O;
  O.Timeout = std::chrono::milliseconds(A.TimeoutMs);
  O.KeepBuffers = static_cast<std::size_t>(A.KeepBuffers);
  Designer::TFormRun Run(Form, O);
  std::cout << "Running " << Label << " (at most ";
  if (const auto Paced = Run.PacedLength(); Paced.count() > 0)
    std::cout << Paced.count() << " ms of real-time signal + ";
  std::cout << A.TimeoutMs << " ms):\n";
  for (const std::string& L : Run.Plan()) std::cout << "  " << L << "\n";
  std::cout.flush();
  Run.Start();
  while (!Run.Done()) Application->HandleMessageFor(std::chrono::milliseconds(10));
  const Designer::TRunReport R = Run.Finish();
  for (const std::string& L : R.Results) std::cout << L << "\n";
  std::cout << "Stopped: " << R.StopReason << "\n";
  return R;
}

int CmdRun(const TArgs& A) {
  TFormSession S(A);
  TFormDocument Form = TFormDocument::Load(A.Form);
  // The taps go on before the run and the picture is written after it.
  std::optional<Designer::TFormPlot> Plot;
  if (!A.Plot.File.empty()) {
    Plot.emplace(Form, A.Plot.Spectrum);
    std::vector<std::filesystem::path> Inputs = Plot->ComponentFiles();
    Inputs.emplace_back(A.Form);
    for (System::TPackage* P : S.Packages.Installed()) Inputs.emplace_back(P->Path());
    for (const std::string& M : A.Methods) Inputs.emplace_back(M);
    for (const auto& In : Inputs) VNOutputPath::CheckNotAnInput(A.Plot.File, {In});
  }
  const Designer::TRunReport R = RunAndReport(Form, A.Form, A);
  if (Plot) {
    for (const std::string& L : Plot->Write(A.Plot.File, A.Plot.Options())) std::cout << "  " << L << "\n";
    std::cout << "Plotted to " << A.Plot.File << "\n";
  }
  return R.Ok ? 0 : 1;
}

int CmdLaunch(const TArgs& A) {
  // The system's packages, then the ones asked for.
  std::vector<std::string> Packages{"VantorGenericBasicPkg", "MerovinGenericBasicPkg"};
  Packages.insert(Packages.end(), A.Packages.begin(), A.Packages.end());
  TArgs WithPackages = A;
  WithPackages.Packages = Packages;
  TFormSession S(WithPackages);
  std::string Line;
  for (const std::string& W : A.Pipeline) Line += (Line.empty() ? "" : " ") + W;
  std::optional<TFormDocument> Form;
  try {
    Form.emplace(Designer::BuildLaunchForm(Line, RootClassFor(A), A.SaveForm.empty() ? "launch" : A.SaveForm));
  } catch (const Designer::ELaunchError& E) {
    std::cerr << "vcldesigner: " << E.what() << "\n" << E.Caret();
    return 1;
  }
  if (!A.SaveForm.empty()) {
    for (System::TPackage* P : S.Packages.Installed()) VNOutputPath::CheckNotAnInput(A.SaveForm, {P->Path()});
    for (const std::string& M : A.Methods) VNOutputPath::CheckNotAnInput(A.SaveForm, {M});
    Form->Save();
    std::cout << "Saved the chain's form to " << A.SaveForm << "\n";
  }
  return RunAndReport(*Form, "launch", A).Ok ? 0 : 1;
}

int CmdCode(const TArgs& A) {
  TFormSession S(A);
  const TFormDocument Form = TFormDocument::Load(A.Form);
  const Designer::TFormCode C = Designer::WriteFormCode(Form, {A.Form, !A.NoMain}, A.Output);
  const std::filesystem::path Dir(A.Output);
  std::cout << "Wrote " << (Dir / C.HeaderName).string() << " and " << (Dir / C.SourceName).string() << " ("
            << Form.Root()->ClassName() << ": " << Form.Components().size() << " components, handlers "
            << Designer::JoinNames(C.Handlers) << ")\n";
  if (!C.Kept.empty()) std::cout << "Kept the bodies of " << Designer::JoinNames(C.Kept) << "\n";
  if (!C.Unused.empty())
    std::cout << "No longer named by the form (bodies kept, out of the build): " << Designer::JoinNames(C.Unused)
              << "\n";
  return 0;
}

// The audio devices of a JACK server ("": the default one): index, name,
// channels each way, with the server's rate and period.
int CmdDevices(const std::string& Server) {
  const std::vector<Merovin::TMVAudioDeviceInfo> Devices = Merovin::ListAudioDevices(Server);
  const std::string Name = Server.empty() ? (std::getenv("JACK_DEFAULT_SERVER") != nullptr && *std::getenv("JACK_DEFAULT_SERVER") != '\0'
                                                 ? std::getenv("JACK_DEFAULT_SERVER")
                                                 : "default")
                                          : Server;
  if (Devices.empty()) {
    std::cout << "JACK server '" << Name << "': no devices\n";
    return 0;
  }
  std::cout << "JACK server '" << Name << "': " << Devices[0].SampleRate << " Hz, " << Devices[0].PeriodFrames
            << " frames per period\n";
  for (const Merovin::TMVAudioDeviceInfo& D : Devices)
    std::cout << "  " << D.Index << "  " << D.Name << (D.Physical ? " (physical)" : "") << ": "
              << D.PlaybackChannels << " playback, " << D.CaptureChannels << " capture channels, "
              << D.SampleRate << " Hz\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App App("The designer: installs component packages, shows their palette and edits, shows and runs "
               "forms. A package is a path (anything with a '/') or a name looked up in the package path "
               "(--package-path, then $VN_PACKAGE_PATH, $LD_LIBRARY_PATH, the program's folder and its ../lib).",
               "vcldesigner");
  VNCommandLine::Prepare(App);
  App.require_subcommand(1);
  TArgs A;
  App.add_option("--package-path", A.PackagePath, "a folder searched for packages first (repeatable)")
      ->type_name("DIR");
  System::TPackageLoadOptions LoadOptions;
  VNCommandLine::AddLoadOptions(App, LoadOptions, "load");
  int (*Run)(const TArgs&) = nullptr;

  auto Sub = [&](const char* Name, const char* Summary, int (*Handler)(const TArgs&), bool NeedPackages) {
    CLI::App* S = App.add_subcommand(Name, Summary);
    auto* P = S->add_option("package", A.Packages, "packages to install, in order");
    if (NeedPackages) P->required();
    S->callback([&Run, Handler] { Run = Handler; });
    return S;
  };
  auto FormOption = [&](CLI::App* S) {
    S->add_option("--form", A.Form, "the form file")->required()->type_name("FILE");
    S->add_option("--methods", A.Methods,
                  "a root declaration ('root TMyForm', then 'Method: TEventType' lines) (repeatable)")
        ->check(CLI::ExistingFile.description(""))
        ->type_name("FILE");
  };

  CLI::App* Pal = Sub("palette", "install the packages and print the palette: pages, classes and their bitmaps",
                      CmdPalette, true);
  Pal->add_flag("--no-draw", A.NoDraw, "list the classes without drawing their bitmaps");
  Pal->add_option("--mode", A.Mode, "how bitmaps are drawn")->check(CLI::IsMember({"half", "double"}));

  CLI::App* Bmp = Sub("bitmap", "write a class's palette bitmap as PNG or BMP", CmdBitmap, true);
  Bmp->add_option("--class", A.Class, "the palette class")->required()->type_name("TClass");
  Bmp->add_option("--output", A.Output, "the file to write")
      ->required()
      ->type_name("FILE.png|FILE.bmp")
      ->check(CLI::Validator(
          [](std::string& V) -> std::string {
            const auto Ext = std::filesystem::path(V).extension();
            return Ext == ".png" || Ext == ".bmp" ? "" : "'" + V + "' must end in .png or .bmp";
          },
          ""));

  CLI::App* Load = Sub("load",
                       "print what the package files hold, read from the files; --install loads and installs "
                       "them, lists them in load order, and unloads",
                       CmdLoad, true);
  Load->add_flag("--install", A.Install, "load and install the packages (runs their code)");

  CLI::App* Desc = Sub("describe",
                       "describe a class (page, package, ancestors, published properties, events), or list "
                       "every class of the palette without one",
                       nullptr, false);
  Desc->callback([&Run] { Run = [](const TArgs& X) { return CmdDescribe(X); }; });
  Desc->add_option("--class", A.Class, "the class to describe (or give it among the packages)")->type_name("TClass");
  Desc->add_option("--form", A.Form, "also show the values of the form's components of the class")->type_name("FILE");
  Desc->add_option("--methods", A.Methods, "a root declaration (repeatable)")->check(CLI::ExistingFile.description(""))->type_name("FILE");

  CLI::App* New = Sub("form-new", "create an empty form and save it", CmdNew, false);
  FormOption(New);
  New->add_option("--name", A.Name, "the form's name (Form1)");
  New->add_flag("--force", A.Force, "replace the form file if it exists");
  New->add_option("--root", A.Root,
                  "the root class the application loads the form into (TDesignForm, the designer's own)")
      ->type_name("TClass");

  CLI::App* Add = Sub("form-add", "add a component of a palette class to the form", CmdAdd, false);
  FormOption(Add);
  Add->add_option("--class", A.Class, "the palette class")->required()->type_name("TClass");
  Add->add_option("--name", A.Name, "the component's name (the class's without T, numbered)");

  CLI::App* Set = Sub("form-set", "set a property from its form text (stMainThread, 440, True, 'text', a method name)",
                      CmdSet, false);
  FormOption(Set);
  Set->add_option("--component", A.Component, "the component (or the form's name for the root)")->required();
  Set->add_option("--property", A.Property, "the published property")->required();
  Set->add_option("--value", A.Value, "the value as the form stores it")->required();

  CLI::App* Con = Sub("form-connect", "connect a source pin to a sink pin", CmdConnect, false);
  FormOption(Con);
  Con->add_option("--from", A.From, "the source pin")->required()->type_name("Comp.OutputPin");
  Con->add_option("--to", A.To, "the sink pin")->required()->type_name("Comp.InputPin");

  CLI::App* Dis = Sub("form-disconnect", "remove the connection that feeds a sink pin", CmdDisconnect, false);
  FormOption(Dis);
  Dis->add_option("--to", A.To, "the sink pin")->required()->type_name("Comp.InputPin");

  CLI::App* Rem = Sub("form-remove", "remove a component (and its connections) from the form", CmdRemove, false);
  FormOption(Rem);
  Rem->add_option("--component", A.Component, "the component")->required();

  CLI::App* Show = Sub("form-show", "load the form, check it, and print it as stored (or, with --dot, as a graph)",
                       CmdShow, false);
  FormOption(Show);
  Show->add_flag("--dot", A.Dot, "print the chain as a Graphviz graph instead: components, pins, connections");

  CLI::App* Render = Sub("form-render",
                         "draw the form's chain (Graphviz) with each class's palette bitmap, as SVG or PNG",
                         CmdRender, false);
  FormOption(Render);
  Render->add_option("--output", A.Output, "the picture to write")
      ->required()
      ->type_name("FILE.svg|FILE.png")
      ->check(CLI::Validator(
          [](std::string& V) -> std::string {
            return ChainGraph::FormatOf(V) ? "" : "'" + V + "' must end in .svg or .png";
          },
          "FILE.svg|FILE.png"));

  CLI::App* RunCmd = Sub("form-run",
                         "load the form, show what runs, start its sources, and report what its ends received "
                         "and why it stopped",
                         CmdRun, false);
  FormOption(RunCmd);
  RunCmd->add_option("--timeout-ms", A.TimeoutMs,
                     "stop after this long (beyond the signal length of RealTime sources, which keep its time)")
      ->check(CLI::Range(1, 86400000));
  RunCmd->add_option("--keep-buffers", A.KeepBuffers,
                     "the most buffers a collecting sink keeps when the form sets no KeepBuffers")
      ->check(CLI::Range(1, 65536));
  VNPlotCommandLine::AddPlotOptions(*RunCmd, A.Plot, "draw what goes in and what comes out, one above the other");

  CLI::App* Code = Sub("form-code",
                       "write C++ code for the form's root class: its components, handler stubs, class reference "
                       "and the code that loads the form and runs it; again, it keeps what you wrote",
                       CmdCode, false);
  FormOption(Code);
  Code->add_option("--output-dir", A.Output, "the folder for the header and the source")->required()->type_name("DIR");
  Code->add_flag("--no-main", A.NoMain, "leave out main (the application has its own)");

  CLI::App* Launch = App.add_subcommand(
      "launch",
      "build a chain from one line (elements separated by '!', each a class and Property=Value words in the form's "
      "syntax), run it to its end and report as form-run does");
  Launch->callback([&Run] { Run = CmdLaunch; });
  Launch->add_option("chain", A.Pipeline, "the chain, e.g. \"TVNSineGenerator BufferCount=4 ! TVNGenericReal "
                                          "OnProcessData=DoubleReal ! TVNCollectingSink\"")
      ->required();
  Launch->add_option("--package", A.Packages,
                     "a package to install besides VantorGenericBasicPkg and MerovinGenericBasicPkg (repeatable)")
      ->allow_extra_args(false)
      ->type_name("PKG");
  Launch->add_option("--save-form", A.SaveForm, "also write the form it built")->type_name("FILE");
  Launch->add_option("--methods", A.Methods, "a root declaration (repeatable)")
      ->allow_extra_args(false)
      ->check(CLI::ExistingFile.description(""))
      ->type_name("FILE");
  Launch->add_option("--root", A.Root, "the form's root class (TDesignForm, the designer's own)")->type_name("TClass");
  Launch->add_option("--timeout-ms", A.TimeoutMs,
                     "stop after this long (beyond the signal length of RealTime sources, which keep its time)")
      ->check(CLI::Range(1, 86400000));
  Launch->add_option("--keep-buffers", A.KeepBuffers, "the most buffers a collecting sink keeps")
      ->check(CLI::Range(1, 65536));

  static std::string DeviceServer;
  CLI::App* Dev = App.add_subcommand(
      "devices", "list the audio devices (a JACK server's: jackd or PipeWire's) with their rates and channels");
  Dev->add_option("--server", DeviceServer, "the JACK server (default: $JACK_DEFAULT_SERVER, else 'default')");
  Dev->callback([&Run] { Run = [](const TArgs&) { return CmdDevices(DeviceServer); }; });

  // CLI11 takes an unknown command for a stray argument; name it instead.
  for (int I = 1; I < argc; ++I) {
    const std::string X = argv[I];
    if (X == "--package-path" || X == "--trusted-key") {
      ++I;
      continue;
    }
    if (X.rfind("-", 0) == 0) continue;
    std::vector<std::string> Names;
    for (const CLI::App* S : App.get_subcommands({})) Names.push_back(S->get_name());
    if (std::find(Names.begin(), Names.end(), X) == Names.end()) {
      std::cerr << "vcldesigner: unknown command '" << X << "'; the commands are " << Designer::JoinNames(Names)
                << "\nRun with --help for more information.\n";
      return VNCommandLine::ExitUsage;
    }
    break;
  }
  if (const auto Code = VNCommandLine::Parse(App, argc, argv)) return *Code;
  System::SetPackageLoadOptions(LoadOptions);
  if (!A.PackagePath.empty()) {
    std::vector<std::string> P = A.PackagePath;
    for (std::string& D : System::PackageSearchPath()) P.push_back(std::move(D));
    System::SetPackageSearchPath(std::move(P));
  }
  try {
    return Run(A);
  } catch (const std::exception& E) {
    std::cerr << "vcldesigner: " << E.what() << "\n";
    return 1;
  }
}
