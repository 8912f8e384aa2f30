// vcldesigner-qt: the visual designer. Installs the packages named on the
// command line (requirements first) and opens the window; a form file given
// with --form is opened in it.
//
//   vcldesigner-qt MerovinGenericBasicPkg --form chain.form
#include <QApplication>
#include <QDir>
#include <QFileInfo>

#include <string>
#include <string_view>
#include <vector>

#include "CommandLine.h"
#include "DesignRoots.h"
#include "DesignerWindow.h"
#include "rtl/Packages.h"
#include "vcl/Forms.h"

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
                 "the root class of new forms (TDesignForm, or one that --methods declares)");
  App.add_option("--screenshot", Screenshot,
                 "write a PNG of the window once it is shown, then quit");
  // --help and --version need no window: answer them before Qt, which needs a display
  // (and aborts without one), starts.
  for (int I = 1; I < argc; ++I) {
    const std::string_view Arg = argv[I];
    if (Arg == "--") break;
    if (Arg == "-h" || Arg == "--help" || Arg == "--version")
      if (auto Code = VNCommandLine::Parse(App, argc, argv)) return *Code;
  }
  // Qt takes its own options (-platform, -style) first.
  QApplication Qt(argc, argv);
  if (auto Code = VNCommandLine::Parse(App, argc, argv)) return *Code;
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
                                     " names no form class (declare it with --methods)");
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
    QDir().mkpath(QFileInfo(QString::fromStdString(Screenshot)).absolutePath());
    if (!Window.grab().save(QString::fromStdString(Screenshot))) return 1;
    return Ok ? 0 : 1;
  }
  return Qt.exec();
}
