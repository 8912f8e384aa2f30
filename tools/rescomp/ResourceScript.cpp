// rescomp's readers and generator (ResourceScript.h).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ResourceScript.h"
#include "rtl/ElfImage.h"

namespace fs = std::filesystem;

namespace Rescomp {



Bytes ReadFile(const std::string& Path) {
  try {
    return System::ReadFileBytes(Path, System::TextFileLimit);
  } catch (const System::EFileError& E) {
    throw TError(E.what());
  }
}

std::vector<TLine> ReadLines(const std::string& Path) {
  const Bytes Data = ReadFile(Path);
  std::istringstream In(std::string(Data.begin(), Data.end()));
  std::vector<TLine> Result;
  std::string Text;
  for (int N = 1; std::getline(In, Text); ++N) {
    TLine L{Path, N, {}};
    for (std::size_t I = 0; I < Text.size();) {
      const char C = Text[I];
      if (C == '#') break;
      if (C == ' ' || C == '\t' || C == '\r') {
        ++I;
        continue;
      }
      std::string W;
      if (C == '"') {
        const auto End = Text.find('"', I + 1);
        if (End == std::string::npos) L.Fail("unterminated quoted text");
        W = Text.substr(I + 1, End - I - 1);
        I = End + 1;
      } else {
        while (I < Text.size() && Text[I] != ' ' && Text[I] != '\t' && Text[I] != '\r') W += Text[I++];
      }
      L.Words.push_back(W);
    }
    if (!L.Words.empty()) Result.push_back(std::move(L));
  }
  return Result;
}

bool IsIdent(const std::string& S) {
  if (S.empty() || std::isdigit(static_cast<unsigned char>(S[0]))) return false;
  for (char C : S)
    if (!std::isalnum(static_cast<unsigned char>(C)) && C != '_') return false;
  return true;
}



TManifest ReadManifest(const std::string& Path) {
  TManifest M;
  bool HaveDescription = false;
  std::vector<TLine> UsesLines;  // checked once the requirements and modules are known
  for (const TLine& L : ReadLines(Path)) {
    const std::string& Key = L.Words[0];
    auto One = [&]() -> const std::string& {
      if (L.Words.size() != 2) L.Fail("'" + Key + "' takes exactly one value");
      return L.Words[1];
    };
    if (Key == "package") {
      M.Info.Name = One();
      if (!IsIdent(M.Info.Name)) L.Fail("package name '" + M.Info.Name + "' is not an identifier");
    } else if (Key == "description") {
      M.Description = One();
      HaveDescription = true;
    } else if (Key == "flags") {
      M.Info.Flags = System::pfPackageModule;
      for (std::size_t I = 1; I < L.Words.size(); ++I) {
        const std::string& F = L.Words[I];
        if (F == "designtime") M.Info.Flags |= System::pfDesignTime;
        else if (F == "runtime") M.Info.Flags |= System::pfRunTime;
        else if (F == "neverbuild") M.Info.Flags |= System::pfNeverBuild;
        else L.Fail("unknown flag '" + F + "' (designtime, runtime, neverbuild)");
      }
    } else if (Key == "requires") {
      if (!IsIdent(One())) L.Fail("required package '" + One() + "' is not an identifier");
      M.Info.Requires.push_back(One());
    } else if (Key == "contains") {
      if (L.Words.size() < 2) L.Fail("'contains' needs a module name");
      System::TPackageContains C{L.Words[1], 0};
      if (!IsIdent(C.Name)) L.Fail("module name '" + C.Name + "' is not an identifier");
      for (std::size_t I = 2; I < L.Words.size(); ++I) {
        const std::string& F = L.Words[I];
        if (F == "main") C.Flags |= System::ufMainUnit;
        else if (F == "package") C.Flags |= System::ufPackageUnit;
        else if (F == "startup") C.Flags |= System::ufStartupUnit;
        else L.Fail("unknown module flag '" + F + "' (main, package, startup)");
      }
      M.Info.Contains.push_back(std::move(C));
    } else if (Key == "uses") {
      const std::string& Name = One();
      const auto Dot = Name.find('.');
      if (Dot == std::string::npos) L.Fail("'uses' takes <Package>.<Unit>, not '" + Name + "'");
      TUsedUnit U{Name.substr(0, Dot), Name.substr(Dot + 1)};
      if (!IsIdent(U.Package) || !IsIdent(U.Unit))
        L.Fail("'uses' takes <Package>.<Unit> of two identifiers, not '" + Name + "'");
      M.Uses.push_back(std::move(U));
      UsesLines.push_back(L);
    } else {
      L.Fail("unknown keyword '" + Key + "' (package, description, flags, requires, contains, uses)");
    }
  }
  for (std::size_t I = 0; I < M.Uses.size(); ++I) {
    const TUsedUnit& U = M.Uses[I];
    const TLine& L = UsesLines[I];
    const auto& R = M.Info.Requires;
    if (std::find(R.begin(), R.end(), U.Package) == R.end())
      L.Fail("'uses " + U.Package + "." + U.Unit + "': " + U.Package + " is not a required package");
    for (const System::TPackageContains& C : M.Info.Contains)
      if (C.Name == U.Unit) L.Fail("'uses " + U.Package + "." + U.Unit + "': " + U.Unit + " is a module of this package");
    for (std::size_t J = 0; J < I; ++J)
      if (M.Uses[J].Unit == U.Unit)
        L.Fail("'uses " + U.Package + "." + U.Unit + "': the unit " + U.Unit + " is already used (line " +
               std::to_string(UsesLines[J].Number) + ")");
  }
  if (M.Info.Name.empty()) throw TError(Path + ": no 'package' line");
  if (!HaveDescription) throw TError(Path + ": no 'description' line");
  if (M.Info.Flags == 0) M.Info.Flags = System::pfPackageModule;
  return M;
}

// ---------------------------------------------------------------------------
// Resources.


void Put16(Bytes& B, std::uint32_t V) { B.insert(B.end(), {Byte(V), Byte(V >> 8)}); }
void Put32(Bytes& B, std::uint32_t V) {
  B.insert(B.end(), {Byte(V), Byte(V >> 8), Byte(V >> 16), Byte(V >> 24)});
}
std::uint32_t Get16(const Bytes& B, std::size_t P) { return B[P] | B[P + 1] << 8; }
std::uint32_t Get32(const Bytes& B, std::size_t P) {
  return B[P] | B[P + 1] << 8 | B[P + 2] << 16 | std::uint32_t(B[P + 3]) << 24;
}


// One node of a VS_VERSIONINFO tree: wLength, wValueLength, wType, key, padding,
// value, padding, children. Every node starts on a 4-byte boundary.
Bytes VersionNode(const std::string& Key, const Bytes& Value, std::uint16_t ValueLength,
                  std::uint16_t Type, const std::vector<Bytes>& Children) {
  Bytes B(6, 0);
  Bytes K = System::ToUtf16Le(Key);
  B.insert(B.end(), K.begin(), K.end());
  Put16(B, 0);
  while (B.size() % 4) B.push_back(0);
  B.insert(B.end(), Value.begin(), Value.end());
  for (const Bytes& C : Children) {
    while (B.size() % 4) B.push_back(0);
    B.insert(B.end(), C.begin(), C.end());
  }
  B[0] = Byte(B.size());
  B[1] = Byte(B.size() >> 8);
  B[2] = Byte(ValueLength);
  B[3] = Byte(ValueLength >> 8);
  B[4] = Byte(Type);
  B[5] = Byte(Type >> 8);
  return B;
}

Bytes VersionString(const std::string& Key, const std::string& Value) {
  Bytes V = System::ToUtf16Le(Value);
  Put16(V, 0);
  return VersionNode(Key, V, static_cast<std::uint16_t>(V.size() / 2), 1, {});
}

Bytes VersionInfo(const TLine& L, const std::string& Version) {
  unsigned Part[4];
  char Tail;
  if (std::sscanf(Version.c_str(), "%u.%u.%u.%u%c", &Part[0], &Part[1], &Part[2], &Part[3], &Tail) != 4)
    L.Fail("version '" + Version + "' is not of the form a.b.c.d");
  for (unsigned P : Part)
    if (P > 0xFFFF) L.Fail("version part " + std::to_string(P) + " exceeds 65535");
  Bytes Fixed;
  Put32(Fixed, 0xFEEF04BD);                   // dwSignature
  Put32(Fixed, 0x00010000);                   // dwStrucVersion
  Put32(Fixed, Part[0] << 16 | Part[1]);      // dwFileVersionMS
  Put32(Fixed, Part[2] << 16 | Part[3]);      // dwFileVersionLS
  Put32(Fixed, Part[0] << 16 | Part[1]);      // dwProductVersionMS
  Put32(Fixed, Part[2] << 16 | Part[3]);      // dwProductVersionLS
  Put32(Fixed, 0x3F);                         // dwFileFlagsMask
  Put32(Fixed, 0);                            // dwFileFlags
  Put32(Fixed, 0x00000004);                   // dwFileOS: VOS__WINDOWS32
  Put32(Fixed, 2);                            // dwFileType: VFT_DLL
  Put32(Fixed, 0);                            // dwFileSubtype
  Put32(Fixed, 0);                            // dwFileDateMS
  Put32(Fixed, 0);                            // dwFileDateLS
  const std::string Text = Version;
  std::vector<Bytes> Strings;
  for (const char* Key : {"CompanyName", "FileDescription", "FileVersion", "InternalName",
                          "LegalCopyright", "LegalTrademarks", "OriginalFilename", "ProductName",
                          "ProductVersion", "Comments"}) {
    const bool IsVersion = std::strcmp(Key, "FileVersion") == 0 || std::strcmp(Key, "ProductVersion") == 0;
    Strings.push_back(VersionString(Key, IsVersion ? Text : ""));
  }
  Bytes Table = VersionNode("040904E4", {}, 0, 1, Strings);
  Bytes StringFileInfo = VersionNode("StringFileInfo", {}, 0, 1, {Table});
  Bytes Translation;
  Put16(Translation, System::LANG_ENGLISH_US);
  Put16(Translation, 1252);
  Bytes Var = VersionNode("Translation", Translation, 4, 0, {});
  Bytes VarFileInfo = VersionNode("VarFileInfo", {}, 0, 1, {Var});
  return VersionNode("VS_VERSION_INFO", Fixed, static_cast<std::uint16_t>(Fixed.size()), 0,
                     {StringFileInfo, VarFileInfo});
}


std::string TContext::Locate(const TLine& L, const std::string& Name) {
  // A name the system cannot even look up (too long, say) is as absent as a
  // missing one; the message says why.
  std::string Why;
  const auto Exists = [&Why](const fs::path& P) {
    std::error_code Ec;
    const bool Found = fs::exists(P, Ec);
    if (Ec && Why.empty()) Why = " (" + Ec.message() + ")";
    return Found;
  };
  if (fs::path(Name).is_absolute()) {
    if (Exists(Name)) return Name;
  } else {
    std::vector<std::string> Dirs{fs::path(L.File).parent_path().string()};
    Dirs.insert(Dirs.end(), IncludeDirs.begin(), IncludeDirs.end());
    for (const std::string& D : Dirs) {
      const fs::path P = fs::path(D.empty() ? "." : D) / Name;
      if (Exists(P)) return P.string();
    }
  }
  L.Fail("file '" + Name + "' not found beside the script or in the -I directories" + Why);
}

Bytes TContext::Load(const TLine& L, const std::string& Name, const char* Ext) {
  const std::string Path = Locate(L, Name);
  Deps.push_back(fs::absolute(Path).string());
  if (fs::path(Path).extension() != ".txt") return ReadFile(Path);
  if (BmpTool.empty()) L.Fail("'" + Name + "' is a text picture; pass --bmptool to convert it");
  Deps.push_back(BmpTool);
  const std::string Out = TempDir + "/rescomp-" + std::to_string(::getpid()) + "-" +
                          std::to_string(++Temp) + Ext;
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    ::execl(BmpTool.c_str(), BmpTool.c_str(), Path.c_str(), Out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int Status = 0;
  if (Pid < 0 || ::waitpid(Pid, &Status, 0) < 0 || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    L.Fail("converting '" + Name + "' with " + BmpTool + " failed");
  Bytes B = ReadFile(Out);
  fs::remove(Out);
  return B;
}

Bytes DibOf(const TLine& L, const Bytes& File) {
  if (File.size() < 14 + 40 || File[0] != 'B' || File[1] != 'M') L.Fail("not a BMP file");
  const std::uint32_t HeaderSize = Get32(File, 14);
  if (HeaderSize < 40 || 14 + HeaderSize > File.size()) L.Fail("BMP with a bad info header");
  return Bytes(File.begin() + 14, File.end());
}

void AddIcon(const TLine& L, const Bytes& File, const std::string& Name, std::vector<TRes>& Out,
             std::uint32_t& NextIconId) {
  if (File.size() < 6 || Get16(File, 0) != 0 || Get16(File, 2) != 1) L.Fail("not an ICO file");
  const std::uint32_t Count = Get16(File, 4);
  if (Count == 0 || 6 + Count * 16 > File.size()) L.Fail("ICO file with a bad directory");
  Bytes Group;
  Put16(Group, 0);
  Put16(Group, 1);
  Put16(Group, Count);
  for (std::uint32_t I = 0; I < Count; ++I) {
    const std::size_t E = 6 + I * 16;
    const std::uint32_t Size = Get32(File, E + 8), Offset = Get32(File, E + 12);
    if (std::uint64_t(Offset) + Size > File.size()) L.Fail("ICO image outside the file");
    const std::uint32_t Id = NextIconId++;
    Group.insert(Group.end(), File.begin() + E, File.begin() + E + 12);  // up to dwBytesInRes
    Put16(Group, Id);
    Out.push_back({System::RT_ICON, Id, Bytes(File.begin() + Offset, File.begin() + Offset + Size)});
  }
  Out.push_back({System::RT_GROUP_ICON, Name, Group});
}

std::vector<TRes> ReadScript(const std::string& Path, TContext& Ctx) {
  std::vector<TRes> Out;
  std::uint32_t NextIconId = 1;
  for (const TLine& L : ReadLines(Path)) {
    const std::string& Kind = L.Words[0];
    if (L.Words.size() != 3) L.Fail("'" + Kind + "' takes a name and a value");
    const std::string& Name = L.Words[1];
    if (Kind == "BITMAP") {
      Out.push_back({System::RT_BITMAP, Name, DibOf(L, Ctx.Load(L, L.Words[2], ".bmp"))});
    } else if (Kind == "ICON") {
      AddIcon(L, Ctx.Load(L, L.Words[2], ".ico"), Name, Out, NextIconId);
    } else if (Kind == "VERSION") {
      const unsigned long Id = std::strtoul(Name.c_str(), nullptr, 10);
      if (Id == 0) L.Fail("the version record's id must be a positive number");
      Out.push_back({System::RT_VERSION, static_cast<std::uint32_t>(Id), VersionInfo(L, L.Words[2])});
    } else if (Kind == "RCDATA") {
      Out.push_back({System::RT_RCDATA, Name, Ctx.Load(L, L.Words[2], ".bin")});
    } else {
      L.Fail("unknown resource kind '" + Kind + "' (BITMAP, ICON, VERSION, RCDATA)");
    }
  }
  return Out;
}

Bytes Directory(const std::vector<TRes>& Res) {
  Bytes Head(System::ResourceMagic, System::ResourceMagic + 8);
  Put32(Head, static_cast<std::uint32_t>(Res.size()));
  Put32(Head, 0);  // total, patched below
  Bytes Tail;      // strings and data, after the entries
  const std::size_t TailStart = System::ResourceHeaderSize + Res.size() * System::ResourceEntrySize;
  auto AddName = [&](const System::TResId& Id) -> std::uint32_t {
    if (!Id.IsName()) return 0;
    const auto Off = static_cast<std::uint32_t>(TailStart + Tail.size());
    Tail.insert(Tail.end(), Id.Name.begin(), Id.Name.end());
    Tail.push_back(0);
    return Off;
  };
  for (const TRes& R : Res) {
    const std::uint32_t TypeName = AddName(R.Type), ResName = AddName(R.Name);
    while ((TailStart + Tail.size()) % 8) Tail.push_back(0);
    const auto DataOff = static_cast<std::uint32_t>(TailStart + Tail.size());
    Tail.insert(Tail.end(), R.Data.begin(), R.Data.end());
    Put32(Head, R.Type.Id);
    Put32(Head, TypeName);
    Put32(Head, R.Name.Id);
    Put32(Head, ResName);
    Put32(Head, System::LANG_ENGLISH_US);
    Put32(Head, DataOff);
    Put32(Head, static_cast<std::uint32_t>(R.Data.size()));
  }
  Head.insert(Head.end(), Tail.begin(), Tail.end());
  const auto Total = static_cast<std::uint32_t>(Head.size());
  for (int I = 0; I < 4; ++I) Head[12 + I] = Byte(Total >> (8 * I));
  return Head;
}

std::string CString(const std::string& S) {
  std::string R = "\"";
  for (char C : S) {
    if (C == '"' || C == '\\') R += '\\';
    R += C;
  }
  return R + "\"";
}

std::string Generate(const TManifest& M, const Bytes& Dir, const std::string& Sources) {
  std::string DigestBytes;
  for (System::Byte B : System::EmptyDigestRecord())
    DigestBytes += (DigestBytes.empty() ? "" : ",") + std::to_string(unsigned(B));
  std::string SignatureBytes;
  for (System::Byte B : System::EmptySignatureRecord())
    SignatureBytes += (SignatureBytes.empty() ? "" : ",") + std::to_string(unsigned(B));
  std::ostringstream O;
  O << "// Generated by rescomp from " << Sources << "; do not edit.\n"
    << "#include \"rtl/Packages.h\"\n\n";
  std::vector<std::string> Procs;  // modules with start-up/shut-down procedures, in order
  for (const System::TPackageContains& C : M.Info.Contains)
    if (!(C.Flags & System::ufStartupUnit)) Procs.push_back(C.Name);
  // Each module's start-up and shut-down procedure, as the platform's compiler
  // would emit them: empty, exported, and weak so that a module may define its own.
  for (const std::string& N : Procs)
    O << "namespace " << N << " {\n"
      << "__attribute__((visibility(\"default\"), weak)) void Initialization() {}\n"
      << "__attribute__((visibility(\"default\"), weak)) void Finalization() {}\n"
      << "}  // namespace " << N << "\n";
  // The used units' procedures are declared only: the entries are imports,
  // resolved from the required packages that define them.
  for (const TUsedUnit& U : M.Uses)
    O << "namespace " << U.Unit << " {  // from " << U.Package << "\n"
      << "__attribute__((visibility(\"default\"))) void Initialization();\n"
      << "__attribute__((visibility(\"default\"))) void Finalization();\n"
      << "}  // namespace " << U.Unit << "\n";
  O << "\nnamespace {\n"
    << "alignas(16) __attribute__((section(\"vn_resources\"), used)) const unsigned char "
       "VnResourceDirectory["
    << Dir.size() << "] = {";
  for (std::size_t I = 0; I < Dir.size(); ++I) O << (I % 24 == 0 ? "\n  " : "") << unsigned(Dir[I]) << ",";
  O << "\n};\n"
    << "const System::TPackageUnitEntry VnPackageUnits[] = {\n";
  for (const TUsedUnit& U : M.Uses)
    O << "  {&" << U.Unit << "::Initialization, &" << U.Unit << "::Finalization},\n";
  for (const std::string& N : Procs) O << "  {&" << N << "::Initialization, &" << N << "::Finalization},\n";
  if (M.Uses.empty() && Procs.empty()) O << "  {nullptr, nullptr},\n";
  O << "};\n}  // namespace\n\n"
    << "extern \"C\" {\n"
    << "__attribute__((visibility(\"hidden\"))) extern const System::TPackageInfoTable VnPackageInfoTable;\n"
    << "// In a section of its own, so that readers of the file find the table.\n"
    << "__attribute__((section(\"" << System::PackageTableSectionName << "\"), used))\n"
    << "const System::TPackageInfoTable VnPackageInfoTable = {" << M.Uses.size() + Procs.size() << ", VnPackageUnits};\n"
    << "// The description as 8-bit text in the module's read-only data.\n"
    << "__attribute__((visibility(\"hidden\"))) extern const char VnPackageDescription[];\n"
    << "__attribute__((used)) const char VnPackageDescription[] = " << CString(M.Description) << ";\n"
    << "}\n"
    << "// The digest record: the build writes the digest of the linked file into it.\n"
    << "__asm__(\".pushsection " << System::DigestSectionName << ",\\\"\\\",@progbits\\n\"\n"
    << "        \".byte " << DigestBytes << "\\n\"\n"
    << "        \".popsection\");\n"
    << "// The signature record: rescomp --sign writes a key and its signature into it.\n"
    << "__asm__(\".pushsection " << System::SignatureSectionName << ",\\\"\\\",@progbits\\n\"\n"
    << "        \".byte " << SignatureBytes << "\\n\"\n"
    << "        \".popsection\");\n";
  return O.str();
}

}  // namespace Rescomp
