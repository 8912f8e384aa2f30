// vcldesigner-qt: the visual designer. Installs the packages named on the
// command line (requirements first) and opens the window; a form file given
// with --form is opened in it.
//
//   vcldesigner-qt MerovinGenericBasicPkg --form chain.form
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "CommandLine.h"
#include "DesignRoots.h"
#include "DesignerWindow.h"
#include "rtl/Packages.h"
#include "vcl/Forms.h"

namespace {

// Qt's own command-line options: those followed by a value, and flags. Qt
// accepts each with one dash or two.
constexpr std::string_view QtValueOptions[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle", "style", "stylesheet", "session", "display", "geometry",
    "font", "fn", "bg", "background", "fg", "foreground", "btn", "button", "name", "title",
    "visual", "ncols", "cmap", "im", "inputstyle"};
constexpr std::string_view QtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// Qt's option name of Arg ("-style" and "--style" give "style"), or empty.
std::string_view QtOptionName(std::string_view Arg) {
  if (Arg.size() < 2 || Arg[0] != '-') return {};
  Arg.remove_prefix(Arg[1] == '-' ? 2 : 1);
  return Arg;
}

bool IsOneOf(std::string_view Name, auto& List) {
  for (std::string_view N : List)
    if (N == Name) return true;
  return false;
}

// argv without Qt's options and their values.
std::vector<char*> WithoutQtOptions(int argc, char** argv) {
  std::vector<char*> Ours{argv[0]};
  for (int I = 1; I < argc; ++I) {
    const std::string_view Arg = argv[I];
    if (Arg == "--") {
      Ours.insert(Ours.end(), argv + I, argv + argc);
      break;
    }
    const std::string_view Name = QtOptionName(Arg);
    if (IsOneOf(Name, QtFlagOptions)) continue;
    if (IsOneOf(Name, QtValueOptions)) {
      ++I;  // its value
      continue;
    }
    Ours.push_back(argv[I]);
  }
  return Ours;
}

// The platform Qt will use: -platform on the command line, else
// QT_QPA_PLATFORM, else the desktop's default.
std::string QtPlatform(int argc, char** argv) {
  for (int I = 1; I + 1 < argc; ++I)
    if (QtOptionName(argv[I]) == "platform") return argv[I + 1];
  const char* Env = std::getenv("QT_QPA_PLATFORM");
  return Env != nullptr ? Env : "";
}

// Why the window could not be shown (what is missing), or empty: the X11 and
// Wayland platforms need their display; the others (offscreen, vnc, the
// frame buffer ones) have none to find.
std::string MissingDisplay(int argc, char** argv) {
  const std::string Platform = QtPlatform(argc, argv);
  const auto Set = [](const char* Name) {
    const char* V = std::getenv(Name);
    return V != nullptr && *V != '\0';
  };
  const std::string Kind = Platform.substr(0, Platform.find(':'));
  if (Kind.empty()) return Set("DISPLAY") || Set("WAYLAND_DISPLAY") ? "" : "neither DISPLAY nor WAYLAND_DISPLAY is set";
  if (Kind == "xcb") return Set("DISPLAY") ? "" : "DISPLAY is not set";
  if (Kind.starts_with("wayland")) return Set("WAYLAND_DISPLAY") ? "" : "WAYLAND_DISPLAY is not set";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App App{
      "The visual designer: the loaded packages' palette, forms designed with the mouse, a live "
      "scope",
      "vcldesigner-qt"};
  VNCommandLine::Prepare(App);
  std::vector<std::string> Packages, PackagePath;
  std::string Form, Screenshot, Root;
  std::vector<std::string> Methods;
  App.add_option("package", Packages,
                 "packages to install: a path, or a name looked up in the package path");
  App.add_option("--package-path", PackagePath,
                 "a directory searched for packages before the default path");
  App.add_option("--form", Form, "a form file to open");
  App.add_option("--methods", Methods,
                 "a root declaration: the root class an application loads forms into "
                 "and its methods (repeatable; see vcldesigner form-new --help)")
      ->check(CLI::ExistingFile);
  App.add_option("--root", Root,
                 "the root class of new forms (TDesignForm, one that --methods declares, or one a "
                 "package on the command line registers)");
  auto* ScreenshotOpt = App.add_option("--screenshot", Screenshot,
                                       "write a PNG of the window once it is shown, then quit");
  bool RunFirst = false;
  App.add_flag("--run", RunFirst,
               "with --screenshot: run the form first (as the Run panel's Start does), print the "
               "run's log and take the picture once the run has finished")
      ->needs(ScreenshotOpt);
  // The command line is checked before Qt starts: Qt needs a display (and
  // aborts without one), while a usage error, --help and --version need none.
  // Qt's own options (-platform offscreen, -style ...) are set aside for it.
  std::vector<char*> Ours = WithoutQtOptions(argc, argv);
  if (auto Code = VNCommandLine::Parse(App, static_cast<int>(Ours.size()), Ours.data())) return *Code;
  if (const std::string Missing = MissingDisplay(argc, argv); !Missing.empty()) {
    std::cerr << "vcldesigner-qt: no display to open the window on (" << Missing
              << "); run it on a desktop, or with -platform offscreen and --screenshot FILE\n";
    return 1;
  }
  QApplication Qt(argc, argv);
  if (!PackagePath.empty()) {
    for (std::string& D : System::PackageSearchPath()) PackagePath.push_back(std::move(D));
    System::SetPackageSearchPath(std::move(PackagePath));
  }
  QDesigner::TDesignerWindow Window;
  bool Ok = true;
  for (const std::string& P : Packages) Ok = Window.LoadPackage(QString::fromStdString(P)) && Ok;
  try {
    for (const std::string& M : Methods) Designer::DeclareRootClass(M);
    if (!Root.empty()) {
      TComponentClass C = GetClass(Root);
      if (C == nullptr || !C->InheritsFrom(TForm::StaticClass()))
        throw Designer::EDesignError("--root " + Root +
                                     " names no form class (declare it with --methods, or load the package "
                                     "that registers it)");
      Window.Document()->SetRootClass(C);
      Window.Document()->New();
    }
  } catch (const std::exception& E) {
    Window.ShowError("Cannot use the root declaration", QString::fromUtf8(E.what()));
    Ok = false;
  }
  if (!Form.empty()) Ok = Window.OpenForm(QString::fromStdString(Form)) && Ok;
  Window.show();
  if (!Screenshot.empty()) {
    Qt.processEvents();
    if (RunFirst) {
      // The run ends by itself: at its sources' end, a failure or its timeout.
      QEventLoop Wait;
      QObject::connect(Window.RunPanel(), &QDesigner::TRunPanel::RunFinished, &Wait, &QEventLoop::quit);
      Window.RunPanel()->StartRun();
      if (Window.RunPanel()->Running()) Wait.exec();
      const QString Log = Window.RunPanel()->Status()->toPlainText();
      std::cout << Log.toStdString() << "\n";
      Ok = Ok && !Log.contains("Run failed");
      Qt.processEvents();
    }
    QDir().mkpath(QFileInfo(QString::fromStdString(Screenshot)).absolutePath());
    if (!Window.grab().save(QString::fromStdString(Screenshot))) return 1;
    return Ok ? 0 : 1;
  }
  return Qt.exec();
}
