// vcldesigner-qt: the visual designer. Installs the packages named on the
// command line (requirements first) and opens the window; a form file given
// with --form is opened in it.
//
//   vcldesigner-qt MerovinGenericBasicPkg --form chain.form
#include <QApplication>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "DesignerWindow.h"
#include "rtl/Packages.h"

int main(int argc, char** argv) {
  CLI::App App{"The visual designer: the loaded packages' palette, forms designed with the mouse, a live scope",
               "vcldesigner-qt"};
  VNCommandLine::Prepare(App);
  std::vector<std::string> Packages, PackagePath;
  std::string Form, Screenshot;
  App.add_option("package", Packages,
                 "packages to install: a path, or a name looked up in the package path");
  App.add_option("--package-path", PackagePath, "a directory searched for packages before the default path");
  App.add_option("--form", Form, "a form file to open");
  App.add_option("--screenshot", Screenshot, "write a PNG of the window once it is shown, then quit");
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
  if (!Form.empty()) Ok = Window.OpenForm(QString::fromStdString(Form)) && Ok;
  Window.show();
  if (!Screenshot.empty()) {
    Qt.processEvents();
    if (!Window.grab().save(QString::fromStdString(Screenshot))) return 1;
    return Ok ? 0 : 1;
  }
  return Qt.exec();
}
