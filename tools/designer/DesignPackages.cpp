#include "DesignPackages.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace Designer {

namespace {

// The packages whose modules this designer registered, by base address.
std::set<const void*>& Registered() {
  static std::set<const void*> S;
  return S;
}

}  // namespace

std::vector<std::string> RegisterPackage(const System::TPackage& Package) {
  std::vector<std::string> Done;
  if (!Package.IsPackage()) return Done;
  for (const System::TPackageContains& C : Package.Info().Contains) {
    if (C.Flags & (System::ufMainUnit | System::ufStartupUnit)) continue;
    void* Sym = dlsym(Package.Handle(), System::RegisterProcName(C.Name).c_str());
    if (Sym == nullptr) continue;
    // dlsym on a handle also searches what the package requires: take only its own.
    Dl_info Info{};
    if (dladdr(Sym, &Info) == 0 || Info.dli_fbase != Package.Instance()) continue;
    reinterpret_cast<void (*)()>(Sym)();
    Done.push_back(C.Name);
  }
  return Done;
}

System::TPackage* InstallPackage(const std::string& PathOrName) {
  System::TPackage* Root = System::LoadPackage(PathOrName);
  try {
    for (System::TPackage* P : System::PackageClosure(Root)) {
      if (!P->IsPackage() || Registered().count(P->Instance())) continue;
      Registered().insert(P->Instance());
      RegisterPackage(*P);
    }
  } catch (...) {
    UninstallPackage(Root);
    throw;
  }
  return Root;
}

void UninstallPackage(System::TPackage* Package) {
  System::UnloadPackage(Package, [](const System::TPackage& P) {
    Palette::RemoveModule(P.Instance());
    // A class a Register put in the registry alone (a form's root class, say)
    // must not outlive its code either.
    UnRegisterModuleClasses(P.Instance());
    Registered().erase(P.Instance());
  });
}

std::span<const Byte> PaletteBitmap(TComponentClass Class) {
  std::string Name = Class->ClassName();
  std::transform(Name.begin(), Name.end(), Name.begin(),
                 [](unsigned char C) { return static_cast<char>(std::toupper(C)); });
  return System::FindModuleResource(Class->Module(), System::RT_BITMAP, Name);
}

}  // namespace Designer
