#include "rtl/PackageFile.h"

#include <cxxabi.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "rtl/Packages.h"
#include "rtl/Resources.h"

namespace System {

namespace {

std::string Demangle(const std::string& Name) {
  int Status = 0;
  std::unique_ptr<char, void (*)(void*)> D(abi::__cxa_demangle(Name.c_str(), nullptr, nullptr, &Status), std::free);
  return Status == 0 && D ? std::string(D.get()) : Name;
}

std::string VersionText(std::uint32_t MS, std::uint32_t LS) {
  std::ostringstream S;
  S << (MS >> 16) << "." << (MS & 0xFFFF) << "." << (LS >> 16) << "." << (LS & 0xFFFF);
  return S.str();
}

std::string BaseName(const std::string& Path) {
  const auto Slash = Path.rfind('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::string DirOf(const std::string& Path) {
  const auto Slash = Path.rfind('/');
  return Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
}

bool IsRegular(const std::string& Path) {
  struct stat St{};
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

// The exported symbols of each NEEDED library, read on first use.
class TNeededLibraries {
 public:
  TNeededLibraries(const std::string& PackagePath, std::vector<std::string> Needed)
      : FNeeded(std::move(Needed)) {
    FDirs.push_back(DirOf(PackagePath));
    for (std::string& D : PackageSearchPath()) FDirs.push_back(std::move(D));
    for (const char* D : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"}) FDirs.push_back(D);
  }

  // The NEEDED library that defines Symbol, or empty.
  std::string Definer(const std::string& Symbol) {
    for (const std::string& N : FNeeded)
      if (N.find('/') == std::string::npos && Exports(N).count(Symbol) != 0) return N;
    return {};
  }

 private:
  const std::set<std::string>& Exports(const std::string& Name) {
    auto It = FExports.find(Name);
    if (It != FExports.end()) return It->second;
    std::set<std::string>& E = FExports[Name];
    for (const std::string& D : FDirs) {
      const std::string P = D + "/" + Name;
      if (!IsRegular(P)) continue;
      try {
        const TModuleFile F(P);
        for (const TModuleFile::TSymbol& S : F.DefinedSymbols()) E.insert(S.Name);
      } catch (const EResourceError&) {
        // A library that cannot be read defines nothing here; the entry says "not found".
      }
      break;
    }
    return E;
  }

  std::vector<std::string> FNeeded, FDirs;
  std::map<std::string, std::set<std::string>> FExports;
};

void PrintVersion(const TResourceEntry& E, const std::string& Path, std::ostream& Out) {
  const TVersionInfo V = ParseVersionInfo(E.Data, Path);
  Out << "Version record " << E.Name.ToString() << ": file " << VersionText(V.FileVersionMS, V.FileVersionLS)
      << ", product " << VersionText(V.ProductVersionMS, V.ProductVersionLS) << ", string table " << V.StringTable
      << "\n";
  for (const auto& [K, Value] : V.Strings) Out << "  " << std::left << std::setw(18) << K << "\"" << Value << "\"\n";
  for (std::uint32_t T : V.Translations)
    Out << "  Translation       0x" << std::hex << std::right << std::setw(4) << std::setfill('0') << (T & 0xFFFF)
        << std::dec << std::setfill(' ') << ", " << (T >> 16) << "\n";
}

std::string DescribeProc(const TModuleFile::TProcRef& P, const std::string& Own, TNeededLibraries* Libs) {
  if (P.Null()) return "-";
  if (P.Own) return Demangle(P.Symbol) + " in " + Own + " (own)";
  if (Libs == nullptr) return Demangle(P.Symbol) + " (imported)";
  const std::string Lib = Libs->Definer(P.Symbol);
  return Demangle(P.Symbol) + " in " + (Lib.empty() ? "? (no NEEDED library defines it)" : Lib) + " (imported)";
}

void Describe(const TModuleFile& File, std::ostream& Out, const TDescribeOptions& Options, std::string& Warning) {
  const std::string& Path = File.Path();
  Out << "Package file " << Path << "\n";
  switch (File.Digest().State) {
    case TDigestState::Verified: Out << "Digest: SHA-256 " << File.Digest().Hex << " (matches the file)\n"; break;
    case TDigestState::Unstamped:
      Warning = Path + ": its digest was never written (the build did not stamp it): only its structure was checked";
      Out << "Digest: not written: only the structure was checked\n";
      break;
    case TDigestState::None:
      Warning = Path + ": has no digest (not built by this project's tools): only its structure was checked";
      Out << "Digest: none: only the structure was checked\n";
      break;
  }
  if (!Options.Trust && File.Signature().State == TSignatureState::Valid) {
    Out << "Signature: Ed25519, signed by " << File.Signature().Fingerprint << " (trust not checked)\n";
  } else {
    std::vector<std::string> Notes;
    bool Trusted = false;
    const std::vector<TTrustedKey> Keys =
        Options.Trust ? TrustedKeys(PackageLoadOptions(), &Notes) : std::vector<TTrustedKey>{};
    Out << "Signature: " << DescribeSignature(File.Signature(), Keys, &Trusted) << "\n";
    if (File.Signature().State == TSignatureState::Valid && !Trusted) {
      Warning += (Warning.empty() ? Path + ": " : "; ") + DescribeSignature(File.Signature(), Keys);
      for (const std::string& N : Notes) Warning += "; " + N;
    }
  }
  const TResourceDirectory Res = File.Resources();
  const TPackageInfo Info = ReadPackageInfo(File);
  Out << "Manifest (PACKAGEINFO):\n"
      << "  name      " << Info.Name << "\n"
      << "  flags     0x" << std::hex << std::setw(8) << std::setfill('0') << Info.Flags << std::dec
      << std::setfill(' ') << " (" << TPackageInfo::FlagsText(Info.Flags) << ")\n";
  for (std::size_t I = 0; I < Info.Requires.size(); ++I) Out << "  requires  " << I + 1 << ". " << Info.Requires[I] << "\n";
  for (std::size_t I = 0; I < Info.Contains.size(); ++I) {
    const TPackageContains& C = Info.Contains[I];
    Out << "  contains  " << I + 1 << ". " << C.Name;
    if (C.Flags) Out << " (" << TPackageInfo::UnitFlagsText(C.Flags) << ")";
    Out << "\n";
  }
  Out << "Description: \"" << ReadPackageDescription(Res) << "\"\n";
  if (const TResourceEntry* O = Res.Find(RT_RCDATA, "PACKAGEOPTIONS")) {
    std::string T(O->Data.begin(), O->Data.end());
    while (!T.empty() && T.back() == '\0') T.pop_back();
    Out << "Build options (PACKAGEOPTIONS): \"" << T << "\"\n";
  }
  for (const TResourceEntry& E : Res.Entries())
    if (E.Type == TResId(RT_VERSION)) PrintVersion(E, Path, Out);
  Out << "Resources:\n";
  for (const TResourceEntry& E : Res.Entries())
    Out << "  " << std::left << std::setw(14) << E.Type.ToString(true) << std::setw(18) << E.Name.ToString() << "lang 0x"
        << std::hex << std::setw(4) << std::setfill('0') << std::right << E.Language << std::dec << std::setfill(' ')
        << "  " << E.Data.size() << " bytes\n";
  Out << "Needed:\n";
  for (const std::string& N : File.Needed()) Out << "  " << N << "\n";
  if (Options.Exports) {
    Out << "Exports:\n";
    for (const TModuleFile::TSymbol& S : File.DefinedSymbols()) Out << "  " << S.Kind << " " << Demangle(S.Name) << "\n";
  }
  if (Options.Table && !File.HasSection(PackageTableSectionName)) {
    Out << "Package table: not in the file (no section " << PackageTableSectionName
        << "; a package built by older tools)\n";
  } else if (Options.Table) {
    const std::vector<TModuleFile::TTableEntry> Table = File.PackageTable();
    std::optional<TNeededLibraries> Libs;
    if (Options.ResolveImports) Libs.emplace(Path, File.Needed());
    TNeededLibraries* L = Libs ? &*Libs : nullptr;
    const std::string Own = BaseName(Path);
    Out << "Package table (GetPackageInfoTable): " << Table.size() << " units, start-up / shut-down\n";
    for (std::size_t I = 0; I < Table.size(); ++I)
      Out << "  " << std::right << std::setw(2) << I + 1 << ". " << DescribeProc(Table[I].Init, Own, L) << "\n"
          << "      " << DescribeProc(Table[I].FInit, Own, L) << "\n";
  }
}

}  // namespace

std::string DescribePackageFile(const std::string& Path, std::ostream& Out, const TDescribeOptions& Options) {
  try {
    return DescribeModuleFile(TModuleFile(Path), Out, Options);
  } catch (const EResourceError& E) {
    throw EPackageError(E.what());
  }
}

std::string DescribeModuleFile(const TModuleFile& File, std::ostream& Out, const TDescribeOptions& Options) {
  std::string Warning;
  // Everything is gathered first, so a refused file prints nothing but its error.
  std::ostringstream Text;
  try {
    Describe(File, Text, Options, Warning);
  } catch (const EResourceError& E) {
    throw EPackageError(E.what());
  }
  Out << Text.str();
  return Warning;
}

}  // namespace System
