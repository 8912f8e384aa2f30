// pkginspect: prints what a package file holds: the manifest, the description
// and build options, the version record, every resource with type, name,
// language and size, the NEEDED list and the exports, all read from the file;
// then the package table. The table's entries are addresses the dynamic
// loader fills in (the first ones imported from the required packages), so
// pkginspect maps the package (and with it its requirements) to read them,
// without calling Initialize, and names each entry's symbol and library.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "rtl/Packages.h"
#include "rtl/Resources.h"

namespace {

std::string Demangle(const std::string& Name) {
  int Status = 0;
  std::unique_ptr<char, void (*)(void*)> D(abi::__cxa_demangle(Name.c_str(), nullptr, nullptr, &Status), std::free);
  return Status == 0 && D ? std::string(D.get()) : Name;
}

std::string Version(std::uint32_t MS, std::uint32_t LS) {
  std::ostringstream S;
  S << (MS >> 16) << "." << (MS & 0xFFFF) << "." << (LS >> 16) << "." << (LS & 0xFFFF);
  return S.str();
}

void Usage(std::ostream& O) {
  O << "usage: pkginspect [--no-exports] [--no-table] <package.so>...\n"
       "Prints a package file's manifest, description, version record, resources and exports,\n"
       "and (mapping the file, without Initialize) its package table.\n";
}

// "Ns::Initialization()  librtl.so.1" for a procedure of the table.
std::string DescribeProc(void (*Proc)(), const void* OwnBase) {
  if (Proc == nullptr) return "-";
  Dl_info I{};
  if (dladdr(reinterpret_cast<void*>(Proc), &I) == 0) return "? (no library holds it)";
  std::string File = I.dli_fname ? I.dli_fname : "?";
  if (const auto Slash = File.rfind('/'); Slash != std::string::npos) File.erase(0, Slash + 1);
  std::string Name = I.dli_sname ? Demangle(I.dli_sname) : "?";
  return Name + " in " + File + (I.dli_fbase == OwnBase ? " (own)" : " (imported)");
}

void PrintTable(const std::string& Path) {
  const std::string Mapped = Path.find('/') == std::string::npos ? "./" + Path : Path;
  dlerror();
  void* Handle = dlopen(Mapped.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Handle == nullptr) {
    const char* E = dlerror();
    throw std::runtime_error(Path + ": cannot map it to read the package table: " + (E ? E : "unknown error"));
  }
  struct TClose {
    void* H;
    ~TClose() { dlclose(H); }
  } Close{Handle};
  auto Get = reinterpret_cast<const System::TPackageInfoTable* (*)()>(dlsym(Handle, "GetPackageInfoTable"));
  Dl_info Own{};
  if (Get == nullptr || dladdr(reinterpret_cast<void*>(Get), &Own) == 0)
    throw std::runtime_error(Path + ": has no entry point GetPackageInfoTable");
  const System::TPackageInfoTable* Table = Get();
  std::cout << "Package table (GetPackageInfoTable): " << Table->UnitCount << " units, start-up / shut-down\n";
  for (System::Integer I = 0; I < Table->UnitCount; ++I) {
    const System::TPackageUnitEntry& E = Table->UnitInfo[I];
    std::cout << "  " << std::right << std::setw(2) << I + 1 << ". " << DescribeProc(E.Init, Own.dli_fbase) << "\n"
              << "      " << DescribeProc(E.FInit, Own.dli_fbase) << "\n";
  }
}

void Inspect(const std::string& Path, bool Exports, bool Table) {
  const System::TModuleFile File(Path);
  std::cout << "Package file " << Path << "\n";
  const System::TResourceDirectory Res = File.Resources();
  const System::TPackageInfo Info = System::ReadPackageInfo(File);
  std::cout << "Manifest (PACKAGEINFO):\n"
            << "  name      " << Info.Name << "\n"
            << "  flags     0x" << std::hex << std::setw(8) << std::setfill('0') << Info.Flags << std::dec
            << std::setfill(' ') << " (" << System::TPackageInfo::FlagsText(Info.Flags) << ")\n";
  for (std::size_t I = 0; I < Info.Requires.size(); ++I)
    std::cout << "  requires  " << I + 1 << ". " << Info.Requires[I] << "\n";
  for (std::size_t I = 0; I < Info.Contains.size(); ++I) {
    const auto& C = Info.Contains[I];
    std::cout << "  contains  " << I + 1 << ". " << C.Name;
    if (C.Flags) std::cout << " (" << System::TPackageInfo::UnitFlagsText(C.Flags) << ")";
    std::cout << "\n";
  }
  std::cout << "Description: \"" << System::ReadPackageDescription(Res) << "\"\n";
  if (const auto* O = Res.Find(System::RT_RCDATA, "PACKAGEOPTIONS")) {
    std::string T(O->Data.begin(), O->Data.end());
    while (!T.empty() && T.back() == '\0') T.pop_back();
    std::cout << "Build options (PACKAGEOPTIONS): \"" << T << "\"\n";
  }
  for (const System::TResourceEntry& E : Res.Entries()) {
    if (E.Type != System::TResId(System::RT_VERSION)) continue;
    const System::TVersionInfo V = System::ParseVersionInfo(E.Data, Path);
    std::cout << "Version record " << E.Name.ToString() << ": file " << Version(V.FileVersionMS, V.FileVersionLS)
              << ", product " << Version(V.ProductVersionMS, V.ProductVersionLS) << ", string table "
              << V.StringTable << "\n";
    for (const auto& [K, Value] : V.Strings) std::cout << "  " << std::left << std::setw(18) << K << "\"" << Value << "\"\n";
    for (std::uint32_t T : V.Translations)
      std::cout << "  Translation       0x" << std::hex << std::right << std::setw(4) << std::setfill('0') << (T & 0xFFFF) << std::dec
                << std::setfill(' ') << ", " << (T >> 16) << "\n";
  }
  std::cout << "Resources:\n";
  for (const System::TResourceEntry& E : Res.Entries())
    std::cout << "  " << std::left << std::setw(14) << E.Type.ToString(true) << std::setw(18) << E.Name.ToString()
              << "lang 0x" << std::hex << std::setw(4) << std::setfill('0') << std::right << E.Language << std::dec
              << std::setfill(' ') << "  " << E.Data.size() << " bytes\n";
  std::cout << "Needed:\n";
  for (const std::string& N : File.Needed()) std::cout << "  " << N << "\n";
  if (Exports) {
    std::cout << "Exports:\n";
    for (const auto& S : File.DefinedSymbols()) std::cout << "  " << S.Kind << " " << Demangle(S.Name) << "\n";
  }
  if (Table) PrintTable(Path);
}

}  // namespace

int main(int argc, char** argv) {
  bool Exports = true, Table = true;
  std::vector<std::string> Files;
  for (int I = 1; I < argc; ++I) {
    const std::string A = argv[I];
    if (A == "--help" || A == "-h") {
      Usage(std::cout);
      return 0;
    }
    if (A == "--no-exports") {
      Exports = false;
    } else if (A == "--no-table") {
      Table = false;
    } else if (A.rfind("-", 0) == 0) {
      std::cerr << "pkginspect: unknown option '" << A << "'\n";
      Usage(std::cerr);
      return 2;
    } else {
      Files.push_back(A);
    }
  }
  if (Files.empty()) {
    std::cerr << "pkginspect: no package file given\n";
    Usage(std::cerr);
    return 2;
  }
  int Rc = 0;
  for (const std::string& F : Files) {
    try {
      Inspect(F, Exports, Table);
    } catch (const std::exception& E) {
      std::cerr << "pkginspect: " << E.what() << "\n";
      Rc = 1;
    }
  }
  return Rc;
}
