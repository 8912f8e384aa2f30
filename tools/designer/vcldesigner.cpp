// vcldesigner: the designer host. Installs packages (requirements first, then
// each source module's Register), shows the palette with each class's bitmap
// drawn in the terminal, writes a palette bitmap to PNG or BMP, and unloads
// everything cleanly. Commands live in one table (Commands below): a new
// command is one entry with its usage line and handler.
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "BitmapView.h"
#include "DesignPackages.h"
#include "FormCommands.h"

namespace {

struct TArgs {
  std::vector<std::string> Packages;  // positional
  std::vector<std::pair<std::string, std::string>> Options;
  std::vector<std::string> Flags;

  bool Flag(const std::string& F) const {
    for (const std::string& X : Flags)
      if (X == F) return true;
    return false;
  }
  std::string Option(const std::string& O) const {
    for (const auto& [K, V] : Options)
      if (K == O) return V;
    return {};
  }
};

struct TUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TCommand {
  const char* Name;
  const char* Usage;
  const char* Summary;
  std::vector<std::string> ValueOptions;  // options that take a value
  std::vector<std::string> FlagOptions;
  std::function<int(const TArgs&)> Run;
};

// Installs every package of Args in order; uninstalls them in reverse on scope exit.
class TSession {
 public:
  explicit TSession(const std::vector<std::string>& Packages) {
    if (Packages.empty()) throw TUsageError("no package given");
    try {
      for (const std::string& P : Packages) FInstalled.push_back(Designer::InstallPackage(P));
    } catch (...) {
      Close();
      throw;
    }
  }
  ~TSession() { Close(); }
  const std::vector<System::TPackage*>& Installed() const { return FInstalled; }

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

// As the palette shows it: the lower-left pixel's colour is transparent.
BitmapView::TImage ClassBitmap(TComponentClass Class) {
  const auto Dib = Designer::PaletteBitmap(Class);
  return BitmapView::WithLowerLeftTransparent(BitmapView::ParseDib(Dib, Class->ClassName()));
}

int CmdPalette(const TArgs& A) {
  TSession S(A.Packages);
  const bool Draw = !A.Flag("--no-draw");
  const auto Mode = A.Option("--mode") == "double" ? BitmapView::TRenderMode::DoubleSpace
                                                   : BitmapView::TRenderMode::HalfBlock;
  std::cout << "Loaded packages (load order):\n";
  for (System::TPackage* P : System::LoadedPackages())
    if (P->IsPackage()) std::cout << "  " << P->Name() << "  " << P->Path() << "\n";
  for (const std::string& Page : Palette::Pages()) {
    std::cout << "Page \"" << Page << "\":\n";
    for (TComponentClass C : Palette::PageClasses(Page)) {
      std::cout << "  " << C->ClassName();
      try {
        const BitmapView::TImage Img = ClassBitmap(C);
        std::cout << "  (bitmap " << Img.Width << "x" << Img.Height << ", " << Img.BitsPerPixel
                  << " bpp)\n";
        if (Draw) std::cout << BitmapView::Render(Img, Mode, BitmapView::ColourWanted());
      } catch (const std::exception& E) {
        std::cout << "  (no bitmap: " << E.what() << ")\n";
      }
    }
  }
  return 0;
}

int CmdBitmap(const TArgs& A) {
  const std::string Class = A.Option("--class"), Output = A.Option("--output");
  if (Class.empty() || Output.empty()) throw TUsageError("bitmap needs --class and --output");
  TSession S(A.Packages);
  TComponentClass C = GetClass(Class);
  if (C == nullptr || Palette::PageOf(C).empty())
    throw std::runtime_error("class " + Class + " is not on the palette");
  const BitmapView::TImage Img = ClassBitmap(C);
  const bool Png = Output.size() >= 4 && Output.compare(Output.size() - 4, 4, ".png") == 0;
  const bool Bmp = Output.size() >= 4 && Output.compare(Output.size() - 4, 4, ".bmp") == 0;
  if (!Png && !Bmp) throw TUsageError("--output must end in .png or .bmp");
  if (Png) {
    BitmapView::WriteFileBytes(Output, BitmapView::EncodePng(Img));
  } else {
    // The resource is the .bmp file without its 14-byte file header: put one back.
    const auto Dib = Designer::PaletteBitmap(C);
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
  {
    TSession S(A.Packages);
    for (System::TPackage* P : System::LoadedPackages())
      std::cout << (P->IsPackage() ? "package " : "library ") << P->Name() << "  " << P->Path() << "\n";
  }
  std::cout << "Unloaded; " << System::LoadedPackages().size() << " packages remain loaded\n";
  return 0;
}

const std::vector<TCommand>& Commands() {
  static const std::vector<TCommand> C = {
      {"palette", "palette [--no-draw] [--mode half|double] <package>...",
       "install the packages and print the palette: pages, classes and their bitmaps",
       {"--mode"}, {"--no-draw"}, CmdPalette},
      {"bitmap", "bitmap <package>... --class <TClass> --output <file.png|file.bmp>",
       "write a class's palette bitmap as PNG or BMP", {"--class", "--output"}, {}, CmdBitmap},
      {"load", "load <package>...", "load and install the packages, list them in load order, unload",
       {}, {}, CmdLoad},
  };
  static const std::vector<TCommand> All = [] {
    std::vector<TCommand> V = C;
    for (const FormCommands::TFormCommand& F : FormCommands::Commands())
      V.push_back({F.Name, F.Usage, F.Summary, F.ValueOptions, {},
                   [&F](const TArgs& A) { return F.Run(A.Packages, A.Options); }});
    return V;
  }();
  return All;
}

void Usage(std::ostream& O) {
  O << "usage: vcldesigner [--package-path <dir>]... <command> [options] <package>...\n"
       "A package is a path (anything with a '/') or a name looked up in the package path\n"
       "(--package-path, then $VN_PACKAGE_PATH, $LD_LIBRARY_PATH, the program's ../lib).\n"
       "Commands:\n";
  for (const TCommand& C : Commands()) O << "  " << C.Usage << "\n      " << C.Summary << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  std::vector<std::string> PackagePath;
  std::size_t I = 0;
  for (; I < Args.size() && Args[I].rfind("--", 0) == 0; ++I) {
    if (Args[I] == "--help") {
      Usage(std::cout);
      return 0;
    }
    if (Args[I] == "--package-path" && I + 1 < Args.size()) {
      PackagePath.push_back(Args[++I]);
      continue;
    }
    std::cerr << "vcldesigner: unknown or incomplete option '" << Args[I] << "'\n";
    Usage(std::cerr);
    return 2;
  }
  if (I == Args.size()) {
    std::cerr << "vcldesigner: no command given\n";
    Usage(std::cerr);
    return 2;
  }
  const TCommand* Cmd = nullptr;
  for (const TCommand& C : Commands())
    if (Args[I] == C.Name) Cmd = &C;
  if (Cmd == nullptr) {
    std::cerr << "vcldesigner: unknown command '" << Args[I] << "'\n";
    Usage(std::cerr);
    return 2;
  }
  if (!PackagePath.empty()) {
    std::vector<std::string> P = PackagePath;
    for (std::string& D : System::PackageSearchPath()) P.push_back(std::move(D));
    System::SetPackageSearchPath(std::move(P));
  }
  TArgs A;
  try {
    for (++I; I < Args.size(); ++I) {
      const std::string& X = Args[I];
      if (X == "--help") {
        std::cout << "usage: vcldesigner " << Cmd->Usage << "\n  " << Cmd->Summary << "\n";
        return 0;
      }
      if (X.rfind("--", 0) != 0) {
        A.Packages.push_back(X);
      } else if (std::find(Cmd->ValueOptions.begin(), Cmd->ValueOptions.end(), X) != Cmd->ValueOptions.end()) {
        if (I + 1 >= Args.size()) throw TUsageError(X + " needs a value");
        A.Options.emplace_back(X, Args[++I]);
      } else if (std::find(Cmd->FlagOptions.begin(), Cmd->FlagOptions.end(), X) != Cmd->FlagOptions.end()) {
        A.Flags.push_back(X);
      } else {
        throw TUsageError("unknown option '" + X + "' for " + Cmd->Name);
      }
    }
    return Cmd->Run(A);
  } catch (const TUsageError& E) {
    std::cerr << "vcldesigner: " << E.what() << "\nusage: vcldesigner " << Cmd->Usage << "\n";
    return 2;
  } catch (const std::exception& E) {
    std::cerr << "vcldesigner: " << E.what() << "\n";
    return 1;
  }
}
