// pkginspect: prints what a package file holds: its digest, its signature
// (by which key, and whether that key is trusted), the manifest, the
// description and build options, the version record, every resource with
// type, name, language and size, the NEEDED list, the exports and the package
// table (each entry's procedure and the library that defines it) and the
// components with their pins (the COMPONENTS resource), all read from the
// file: nothing of it is mapped or run. A package is a path or a
// name looked up in the package search path. --load loads it as a host would
// (checked, then mapped and initialised) and lists what came with it.
#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "ComponentTable.h"
#include "LoadOptionsCommandLine.h"
#include "rtl/PackageFile.h"
#include "rtl/Packages.h"

namespace {

void Load(const std::string& Path) {
  System::TPackage* P = System::LoadPackage(Path);
  struct TUnload {
    System::TPackage* P;
    ~TUnload() { System::UnloadPackage(P); }
  } Unload{P};
  std::cout << "Loaded, with its requirements (load order):\n";
  for (System::TPackage* Q : System::PackageClosure(P)) {
    std::cout << "  " << (Q->IsPackage() ? "package " : "library ") << Q->Name() << "  " << Q->Path() << "\n";
    if (!Q->Warning().empty()) std::cerr << "pkginspect: warning: " << Q->Warning() << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App App("Prints a package file's digest, manifest, description, version record, resources,\n"
               "NEEDED list, exports, package table and components with their pins, read from the file\n"
               "without running it.",
               "pkginspect");
  VNCommandLine::Prepare(App);
  bool NoExports = false, NoTable = false, LoadIt = false;
  std::vector<std::string> Packages, PackagePath;
  App.add_flag("--no-exports", NoExports, "leave out the exports");
  App.add_flag("--no-table", NoTable, "leave out the package table");
  App.add_flag("--load", LoadIt, "also load the package (this runs its code), list what it brought, unload");
  App.add_option("--package-path", PackagePath, "a directory to look packages up in, before the default path");
  System::TPackageLoadOptions LoadOptions;
  VNCommandLine::AddLoadOptions(App, LoadOptions, "with --load: load");
  App.add_option("package", Packages, "a package file (anything with a '/') or a package name")->required();
  if (const auto Rc = VNCommandLine::Parse(App, argc, argv)) return *Rc;
  System::SetPackageLoadOptions(LoadOptions);
  if (!PackagePath.empty()) {
    for (std::string& D : System::PackageSearchPath()) PackagePath.push_back(std::move(D));
    System::SetPackageSearchPath(PackagePath);
  }
  int Rc = 0;
  for (const std::string& Name : Packages) {
    try {
      const std::string Path = System::FindPackageFile(Name);
      const std::string Warning = System::DescribePackageFile(Path, std::cout, {!NoExports, !NoTable});
      if (!Warning.empty()) std::cerr << "pkginspect: warning: " << Warning << "\n";
      ComponentTable::PrintPackageComponents(Path, std::cout);
      if (LoadIt) Load(Path.find('/') == std::string::npos ? "./" + Path : Path);
    } catch (const std::exception& E) {
      std::cerr << "pkginspect: " << E.what() << "\n";
      Rc = 1;
    }
  }
  return Rc;
}
