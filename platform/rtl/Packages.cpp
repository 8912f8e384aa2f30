#include "rtl/Packages.h"

#include <dlfcn.h>
#include <grp.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace System {

EPackageError::~EPackageError() = default;

// ---------------------------------------------------------------------------
// The module list.

namespace {

struct TModuleList {
  std::mutex Lock;
  TLibModule* Head = nullptr;
};

TModuleList& Modules() {
  static TModuleList* L = new TModuleList;  // outlives every package's destructors
  return *L;
}

}  // namespace

void RegisterModule(TLibModule* Module) {
  TModuleList& L = Modules();
  std::lock_guard G(L.Lock);
  Module->Next = L.Head;
  L.Head = Module;
}

void UnregisterModule(TLibModule* Module) {
  TModuleList& L = Modules();
  std::lock_guard G(L.Lock);
  for (TLibModule** P = &L.Head; *P != nullptr; P = &(*P)->Next)
    if (*P == Module) {
      *P = Module->Next;
      Module->Next = nullptr;
      return;
    }
}

TLibModule* FindModule(const void* Instance) noexcept {
  TModuleList& L = Modules();
  std::lock_guard G(L.Lock);
  for (TLibModule* M = L.Head; M != nullptr; M = M->Next)
    if (M->Instance == Instance) return M;
  return nullptr;
}

std::vector<const void*> ModuleInstances() {
  TModuleList& L = Modules();
  std::lock_guard G(L.Lock);
  std::vector<const void*> R;
  for (TLibModule* M = L.Head; M != nullptr; M = M->Next) R.push_back(M->Instance);
  return R;
}

namespace {

// How many packages started each unit, keyed by its procedure address. A
// platform library stays mapped while any package that lists one of its
// units is loaded (the package requires it), so an address stands for one
// unit for as long as its count is above zero.
struct TUnitCounts {
  std::recursive_mutex Lock;
  std::map<const void*, Integer> Counts;
};

TUnitCounts& Units() {
  static TUnitCounts* U = new TUnitCounts;  // outlives every package's destructors
  return *U;
}

const void* UnitKey(const TPackageUnitEntry& E) noexcept {
  return E.Init != nullptr ? reinterpret_cast<const void*>(E.Init) : reinterpret_cast<const void*>(E.FInit);
}

// Takes one count on the unit, running its start-up when it is the first.
// Nothing is counted when the start-up raises.
void AcquireUnit(TUnitCounts& U, const TPackageUnitEntry& E) {
  const void* Key = UnitKey(E);
  if (Key == nullptr) return;
  auto It = U.Counts.find(Key);
  if (It != U.Counts.end()) {
    ++It->second;
    return;
  }
  if (E.Init != nullptr) E.Init();
  ++U.Counts[Key];
}

// Drops one count; the last one runs the unit's shut-down.
void ReleaseUnit(TUnitCounts& U, const TPackageUnitEntry& E) {
  const void* Key = UnitKey(E);
  if (Key == nullptr) return;
  auto It = U.Counts.find(Key);
  if (It == U.Counts.end()) return;
  if (--It->second > 0) return;
  U.Counts.erase(It);
  if (E.FInit != nullptr) E.FInit();
}

}  // namespace

void PackageLoad(const TPackageInfoTable* Table, TLibModule* Module) {
  if (Table == nullptr || Module == nullptr) return;
  TUnitCounts& U = Units();
  std::lock_guard G(U.Lock);
  if (Module->Initialized) return;
  Module->InitCount = 0;
  try {
    for (Integer I = 0; I < Table->UnitCount; ++I) {
      AcquireUnit(U, Table->UnitInfo[I]);
      Module->InitCount = I + 1;
    }
  } catch (...) {
    for (Integer I = Module->InitCount; I-- > 0;) {
      try {
        ReleaseUnit(U, Table->UnitInfo[I]);
      } catch (...) {
        // The start-up's exception is the one that passes on.
      }
    }
    Module->InitCount = 0;
    throw;
  }
  Module->Initialized = true;
}

void PackageUnload(const TPackageInfoTable* Table, TLibModule* Module) {
  if (Table == nullptr || Module == nullptr) return;
  TUnitCounts& U = Units();
  std::lock_guard G(U.Lock);
  if (!Module->Initialized) return;
  Module->Initialized = false;
  const Integer Count = std::exchange(Module->InitCount, 0);
  std::exception_ptr First;
  for (Integer I = Count; I-- > 0;) {
    try {
      ReleaseUnit(U, Table->UnitInfo[I]);
    } catch (...) {
      if (!First) First = std::current_exception();
    }
  }
  if (First) std::rethrow_exception(First);
}

Integer UnitLoadCount(const TPackageUnitEntry& Entry) {
  TUnitCounts& U = Units();
  std::lock_guard G(U.Lock);
  const auto It = U.Counts.find(UnitKey(Entry));
  return It == U.Counts.end() ? 0 : It->second;
}

// ---------------------------------------------------------------------------
// The manifest.

TPackageInfo TPackageInfo::Parse(std::span<const Byte> Bytes, const std::string& Where) {
  std::size_t Pos = 0;
  auto Fail = [&](const std::string& What) -> void {
    throw EPackageError(Where + ": broken PACKAGEINFO: " + What + " at byte " + std::to_string(Pos));
  };
  auto Need = [&](std::size_t N, const char* What) {
    if (Bytes.size() - Pos < N) Fail(std::string("truncated ") + What);
  };
  auto U16 = [&](const char* What) {
    Need(2, What);
    std::uint16_t V = std::uint16_t(Bytes[Pos] | Bytes[Pos + 1] << 8);
    Pos += 2;
    return V;
  };
  auto U32 = [&](const char* What) {
    Need(4, What);
    std::uint32_t V = std::uint32_t(Bytes[Pos]) | std::uint32_t(Bytes[Pos + 1]) << 8 |
                      std::uint32_t(Bytes[Pos + 2]) << 16 | std::uint32_t(Bytes[Pos + 3]) << 24;
    Pos += 4;
    return V;
  };
  auto Str = [&](const char* What) {
    const std::uint16_t Len = U16(What);
    Need(Len, What);
    std::string S(reinterpret_cast<const char*>(Bytes.data() + Pos), Len);
    for (char C : S)
      if (static_cast<unsigned char>(C) < 0x20 || static_cast<unsigned char>(C) > 0x7E)
        Fail(std::string("non-printable character in ") + What);
    if (S.empty()) Fail(std::string("empty ") + What);
    Pos += Len;
    return S;
  };
  Need(sizeof PackageInfoMagic, "header");
  if (std::memcmp(Bytes.data(), PackageInfoMagic, sizeof PackageInfoMagic) != 0) Fail("bad magic");
  Pos += sizeof PackageInfoMagic;
  if (const std::uint16_t V = U16("header"); V != 1) Fail("unknown format version " + std::to_string(V));
  U16("header");
  TPackageInfo Info;
  Info.Flags = U32("flags");
  const std::uint32_t Requires = U32("requires count");
  if (Requires > Bytes.size()) Fail("requires count too large");
  for (std::uint32_t I = 0; I < Requires; ++I) Info.Requires.push_back(Str("required package name"));
  const std::uint32_t Contains = U32("contains count");
  if (Contains > Bytes.size()) Fail("contains count too large");
  for (std::uint32_t I = 0; I < Contains; ++I) {
    TPackageContains C;
    C.Flags = U16("module flags");
    C.Name = Str("module name");
    Info.Contains.push_back(std::move(C));
  }
  Info.Name = Str("package name");
  if (Pos != Bytes.size()) Fail("trailing bytes");
  return Info;
}

std::vector<Byte> TPackageInfo::Serialize() const {
  std::vector<Byte> B(PackageInfoMagic, PackageInfoMagic + sizeof PackageInfoMagic);
  // Byte by byte: GCC 12 misreads initializer-list inserts here (-Warray-bounds).
  auto U16 = [&](std::uint32_t V) {
    for (int Shift = 0; Shift < 16; Shift += 8) B.push_back(static_cast<Byte>(V >> Shift));
  };
  auto U32 = [&](std::uint32_t V) {
    for (int Shift = 0; Shift < 32; Shift += 8) B.push_back(static_cast<Byte>(V >> Shift));
  };
  auto Str = [&](const std::string& S) {
    U16(static_cast<std::uint32_t>(S.size()));
    B.insert(B.end(), S.begin(), S.end());
  };
  U16(1);
  U16(0);
  U32(Flags);
  U32(static_cast<std::uint32_t>(Requires.size()));
  for (const std::string& R : Requires) Str(R);
  U32(static_cast<std::uint32_t>(Contains.size()));
  for (const TPackageContains& C : Contains) {
    U16(C.Flags);
    Str(C.Name);
  }
  Str(Name);
  return B;
}

std::string TPackageInfo::FlagsText(std::uint32_t Flags) {
  std::string R;
  auto Add = [&](std::uint32_t F, const char* N) {
    if ((Flags & F) == 0) return;
    if (!R.empty()) R += ' ';
    R += N;
  };
  Add(pfDesignTime, "designtime");
  Add(pfRunTime, "runtime");
  Add(pfNeverBuild, "neverbuild");
  Add(pfPackageModule, "package");
  return R;
}

std::string TPackageInfo::UnitFlagsText(std::uint16_t Flags) {
  std::string R;
  auto Add = [&](std::uint16_t F, const char* N) {
    if ((Flags & F) == 0) return;
    if (!R.empty()) R += ' ';
    R += N;
  };
  Add(ufMainUnit, "main");
  Add(ufPackageUnit, "package");
  Add(ufStartupUnit, "startup");
  return R;
}

std::string ModuleProcSymbol(const std::string& Module, const std::string& Proc) {
  return "_ZN" + std::to_string(Module.size()) + Module + std::to_string(Proc.size()) + Proc + "Ev";
}

TPackageInfo ReadPackageInfo(const TModuleFile& File) {
  TResourceDirectory Res;
  try {
    Res = File.Resources();
  } catch (const EResourceError& E) {
    throw EPackageError(E.what());
  }
  const TResourceEntry* E = Res.Find(RT_RCDATA, "PACKAGEINFO");
  if (E == nullptr) throw EPackageError(File.Path() + ": has no PACKAGEINFO resource");
  return TPackageInfo::Parse(E->Data, File.Path());
}

std::string ReadPackageDescription(const TResourceDirectory& Resources) {
  const TResourceEntry* E = Resources.Find(RT_RCDATA, "DESCRIPTION");
  if (E == nullptr) return {};
  std::string S = FromUtf16Le(E->Data);
  if (!S.empty() && S.back() == '\0') S.pop_back();
  return S;
}

// ---------------------------------------------------------------------------
// The loader.

namespace {

std::vector<std::string> SplitPath(const char* Value) {
  std::vector<std::string> R;
  if (Value == nullptr) return R;
  std::stringstream S(Value);
  for (std::string Item; std::getline(S, Item, ':');)
    if (!Item.empty()) R.push_back(Item);
  return R;
}

bool IsFile(const std::string& Path) {
  struct stat St{};
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

std::string DirName(const std::string& Path) {
  const auto Slash = Path.rfind('/');
  if (Slash == std::string::npos) return ".";
  return Slash == 0 ? "/" : Path.substr(0, Slash);
}

std::string RealPath(const std::string& Path) {
  char Buf[PATH_MAX];
  return ::realpath(Path.c_str(), Buf) ? std::string(Buf) : Path;
}

std::string FileNameFor(const std::string& Name) {
  if (Name.find(".so") != std::string::npos) return Name;
  return "lib" + Name + ".so";
}

// The name a requirement goes by: libKavrinPkg.so.1 is KavrinPkg.
std::string LibraryStem(const std::string& FileName) {
  std::string S = FileName;
  if (S.rfind("lib", 0) == 0) S.erase(0, 3);
  if (const auto Dot = S.find(".so"); Dot != std::string::npos) S.erase(Dot);
  return S;
}

std::string JoinPath(const std::vector<std::string>& Dirs) {
  std::string R;
  for (const std::string& D : Dirs) R += (R.empty() ? "" : ":") + D;
  return R.empty() ? "empty" : R;
}

std::string DlError() {
  const char* E = dlerror();
  return E ? E : "unknown dynamic loader error";
}

std::string ModeText(mode_t Mode) {
  char Buf[8];
  std::snprintf(Buf, sizeof Buf, "%04o", static_cast<unsigned>(Mode & 07777));
  return Buf;
}

// Whether St's group is its owner's own: named as the owner, with no other members.
bool OwnersOwnGroup(const struct stat& St) {
  char PwBuf[4096], GrBuf[4096];
  passwd Pw{};
  group Gr{};
  passwd* PwR = nullptr;
  group* GrR = nullptr;
  if (::getpwuid_r(St.st_uid, &Pw, PwBuf, sizeof PwBuf, &PwR) != 0 || PwR == nullptr) return false;
  if (::getgrgid_r(St.st_gid, &Gr, GrBuf, sizeof GrBuf, &GrR) != 0 || GrR == nullptr) return false;
  if (std::strcmp(Pw.pw_name, Gr.gr_name) != 0) return false;
  for (char** M = Gr.gr_mem; M != nullptr && *M != nullptr; ++M)
    if (std::strcmp(*M, Pw.pw_name) != 0) return false;
  return true;
}

bool WritableByOthers(const struct stat& St) {
  return (St.st_mode & S_IWOTH) != 0 || ((St.st_mode & S_IWGRP) != 0 && !OwnersOwnGroup(St));
}

std::string AbsolutePath(const std::string& Path) {
  if (!Path.empty() && Path.front() == '/') return std::filesystem::path(Path).lexically_normal().string();
  char Cwd[PATH_MAX];
  if (::getcwd(Cwd, sizeof Cwd) == nullptr) return Path;
  return (std::filesystem::path(Cwd) / Path).lexically_normal().string();
}

// The folders from Path's own up to the root, checked as TrustedPlaceFault says.
std::string FolderFault(const std::string& Path, uid_t FileOwner) {
  std::string Dir = DirName(Path);
  for (bool Own = true;; Own = false) {
    struct stat St{};
    if (::stat(Dir.c_str(), &St) != 0)
      return "its folder '" + Dir + "' cannot be examined (" + std::strerror(errno) + ")";
    const std::string Which = Own ? "its folder '" + Dir + "'" : "the folder '" + Dir + "' above it";
    if (St.st_uid != 0 && St.st_uid != FileOwner && St.st_uid != ::geteuid())
      return Which + " belongs to user " + std::to_string(St.st_uid) +
             " (neither root, the file's owner nor this program's user)";
    // Above the own folder a sticky one is safe: the entry below it on the
    // way passed the owner test, so no one else may rename or remove it.
    if (WritableByOthers(St) && (Own || (St.st_mode & S_ISVTX) == 0))
      return Which + " is writable by others (mode " + ModeText(St.st_mode) + ")" +
             (St.st_mode & S_ISVTX ? ": its sticky bit does not stop others adding files beside it" : "");
    if (Dir == "/") return {};
    Dir = DirName(Dir);
  }
}

}  // namespace

std::string TrustedPlaceFault(const std::string& Path, const std::string& RealPath, std::uint32_t Mode,
                              std::uint32_t Owner) {
  struct stat File{};
  File.st_mode = static_cast<mode_t>(Mode);
  File.st_uid = static_cast<uid_t>(Owner);
  struct stat Real{};
  // The group's members decide about group write: the real file's group.
  if (::stat(RealPath.c_str(), &Real) == 0) File.st_gid = Real.st_gid;
  if ((Mode & S_IWOTH) != 0 || ((Mode & S_IWGRP) != 0 && !OwnersOwnGroup(File)))
    return "it is writable by others (mode " + ModeText(static_cast<mode_t>(Mode)) + ")";
  const std::string Given = AbsolutePath(Path);
  if (std::string F = FolderFault(Given, File.st_uid); !F.empty()) return F;
  const std::string Actual = AbsolutePath(RealPath);
  if (Actual != Given)
    if (std::string F = FolderFault(Actual, File.st_uid); !F.empty()) return F;
  return {};
}

std::vector<std::string> TrustedKeyFolders() {
  std::vector<std::string> R;
  const char* Xdg = std::getenv("XDG_CONFIG_HOME");
  std::string Config;
  if (Xdg != nullptr && Xdg[0] == '/') {
    Config = Xdg;
  } else if (const char* Home = std::getenv("HOME"); Home != nullptr && Home[0] == '/') {
    Config = std::string(Home) + "/.config";
  }
  if (!Config.empty()) R.push_back(Config + "/GenericComponents/trusted-keys");
  R.push_back("/etc/GenericComponents/trusted-keys");
  return R;
}

namespace {

// The key in File, read through one descriptor after its place passed the
// rule (unless AllowPlaces); raises EPackageError naming the file.
TTrustedKey ReadTrustedKey(const std::string& File, bool AllowPlaces) {
  try {
    const TOpenFile Open(File);
    TFileIdentity Id;
    const std::vector<Byte> Bytes = Open.ReadAll(TextFileLimit, &Id);
    if (!AllowPlaces)
      if (const std::string Fault = TrustedPlaceFault(File, Open.RealPath(), Id.Mode, Id.Owner); !Fault.empty())
        throw EPackageError("trusted key '" + File + "' refused: " + Fault);
    return {ParsePublicKey(Bytes, File), File};
  } catch (const EFileError& E) {
    throw EPackageError(std::string("trusted key ") + E.what());
  } catch (const EResourceError& E) {
    throw EPackageError(std::string("trusted key ") + E.what());
  }
}

}  // namespace

std::vector<TTrustedKey> TrustedKeys(const TPackageLoadOptions& Options, std::vector<std::string>* Notes) {
  std::vector<TTrustedKey> R;
  for (const std::string& F : Options.TrustedKeyFiles) R.push_back(ReadTrustedKey(F, Options.AllowUntrustedPlaces));
  for (const std::string& Dir : TrustedKeyFolders()) {
    std::error_code E;
    std::vector<std::string> Files;
    for (const auto& Entry : std::filesystem::directory_iterator(Dir, E))
      if (Entry.path().extension() == ".pem") Files.push_back(Entry.path().string());
    std::sort(Files.begin(), Files.end());
    for (const std::string& F : Files) {
      try {
        R.push_back(ReadTrustedKey(F, false));
      } catch (const EPackageError& X) {
        if (Notes != nullptr) Notes->push_back(X.what());
      }
    }
  }
  return R;
}

std::string DescribeSignature(const TSignatureCheck& Signature, const std::vector<TTrustedKey>& Keys, bool* Trusted) {
  if (Trusted != nullptr) *Trusted = false;
  switch (Signature.State) {
    case TSignatureState::None: return "no signature record (built by older tools or elsewhere)";
    case TSignatureState::Unsigned: return "not signed";
    case TSignatureState::Valid: break;
  }
  for (const TTrustedKey& K : Keys)
    if (K.Key == Signature.PublicKey) {
      if (Trusted != nullptr) *Trusted = true;
      return "Ed25519, signed by " + Signature.Fingerprint + " (trusted key " + K.File + ")";
    }
  return "Ed25519, signed by " + Signature.Fingerprint + ", which is not a trusted key";
}

struct TPackageLoader {
  std::recursive_mutex Lock;
  std::vector<TPackage*> Loaded;  // in load order: requirements before their dependents
  std::vector<std::string> Loading;
  // Descriptors of modules that stay mapped after their last dlclose; Plain: a library, not a package.
  struct TKept {
    TOpenFile File;
    bool Plain;
  };
  std::vector<TKept> Kept;
  TPackageLoadOptions Options;
  bool PathSet = false;
  std::vector<std::string> SearchPath;

  static TPackageLoader& Get() {
    static TPackageLoader* L = new TPackageLoader;
    return *L;
  }

  std::vector<std::string> DefaultPath() {
    std::vector<std::string> R = SplitPath(std::getenv("VN_PACKAGE_PATH"));
    for (std::string& D : SplitPath(std::getenv("LD_LIBRARY_PATH"))) R.push_back(std::move(D));
    char Exe[PATH_MAX];
    const ssize_t N = ::readlink("/proc/self/exe", Exe, sizeof Exe - 1);
    if (N > 0) {
      const std::string Dir = DirName(std::string(Exe, static_cast<std::size_t>(N)));
      R.push_back(Dir);
      R.push_back(Dir + "/../lib");
    }
    return R;
  }

  const std::vector<std::string>& Path() {
    if (!PathSet) {
      SearchPath = DefaultPath();
      PathSet = true;
    }
    return SearchPath;
  }

  TPackage* FindLoaded(const TFileIdentity& Id) {
    for (TPackage* P : Loaded)
      if (P->FFile && P->FDevice == Id.Device && P->FInode == Id.Inode) return P;
    return nullptr;
  }

  TPackage* FindHandle(void* Handle) {
    for (TPackage* P : Loaded)
      if (P->FHandle == Handle) return P;
    return nullptr;
  }

  // A plain library that stayed mapped since it was last loaded, taken again
  // as it is (its descriptor still names it), when Id is its file.
  TPackage* TakeKept(const TFileIdentity& Id, const std::string& Name) {
    for (const TKept& K : Kept) {
      if (!K.Plain) continue;
      TFileIdentity Was;
      try {
        Was = K.File.Identity();
      } catch (const EFileError&) {
        continue;
      }
      if (Was.Device != Id.Device || Was.Inode != Id.Inode) continue;
      if (void* Handle = dlopen(K.File.DescriptorPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD))
        return TakeMapped(Handle, Name, K.File.RealPath());
    }
    return nullptr;
  }

  // Loads the package file at Path (which exists). Requirement names the
  // manifest name the requiring package expects, or is empty at the top.
  // The file is opened once: every check, and the mapping, go through that descriptor.
  TPackage* LoadFile(const std::string& Path, const std::string& Requirement) {
    std::optional<TOpenFile> Open;
    TFileIdentity Id;
    std::vector<Byte> Bytes;
    try {
      Open.emplace(Path);
      Id = Open->Identity();
      if (TPackage* P = FindLoaded(Id)) {
        ++P->FLoadCount;
        return P;
      }
      if (!Requirement.empty())
        if (TPackage* P = TakeKept(Id, Requirement)) return P;
      Bytes = Open->ReadAll(ModuleFileLimit, &Id);
    } catch (const EFileError& E) {
      throw EPackageError(std::string("Cannot load package: ") + E.what());
    }
    const std::string Real = Open->RealPath();
    if (!Options.AllowUntrustedPlaces)
      if (const std::string Fault = TrustedPlaceFault(Path, Real, Id.Mode, Id.Owner); !Fault.empty())
        throw EPackageError(std::string(Requirement.empty() ? "package '" : "requirement '") + Path +
                            "' refused: " + Fault);
    if (std::find(Loading.begin(), Loading.end(), Real) != Loading.end())
      throw EPackageError("Cannot load package " + Path + ": it requires itself (a requirement cycle)");

    std::optional<TModuleFile> File;
    try {
      File.emplace(Path, std::move(Bytes));
    } catch (const EResourceError& E) {
      throw EPackageError(std::string("Cannot load package: ") + E.what());
    }
    const bool HasResources = File->HasSection(ResourceSectionName);
    if (!Requirement.empty() && !HasResources) return LoadPlain(Path, Real, Requirement, *File, *Open, Id);
    std::string Warning;
    if (File->Digest().State == TDigestState::None)
      Warning = Path + ": has no digest (not built by this project's tools): only its structure was checked";
    else if (File->Digest().State == TDigestState::Unstamped)
      Warning = Path + ": its digest was never written (the build did not stamp it): only its structure was checked";
    TPackageInfo Info;
    try {
      Info = ReadPackageInfo(*File);
    } catch (const EPackageError& E) {
      throw EPackageError(std::string("Cannot load package: ") + E.what());
    }
    if (!Requirement.empty() && Info.Name != Requirement)
      throw EPackageError("Cannot load package " + Path + ": its manifest names it " + Info.Name +
                          ", not " + Requirement);
    std::string Signer;
    if (File->Signature().State == TSignatureState::Valid || Options.RequireSignature) {
      std::vector<std::string> Notes;
      bool Trusted = false;
      const std::string Said = DescribeSignature(File->Signature(), TrustedKeys(Options, &Notes), &Trusted);
      std::string Why = Said;
      for (const std::string& N : Notes) Why += "; " + N;
      if (Options.RequireSignature && !Trusted)
        throw EPackageError("package '" + Path + "' refused: " + Why + " (signed packages are required)");
      if (Trusted)
        Signer = File->Signature().Fingerprint;
      else if (File->Signature().State == TSignatureState::Valid)
        Warning = (Warning.empty() ? Path + ": " : Warning + "; ") + Why;
    }

    Loading.push_back(Real);
    struct TPop {
      std::vector<std::string>& V;
      ~TPop() { V.pop_back(); }
    } Pop{Loading};

    std::vector<TPackage*> Reqs;
    auto UndoReqs = [&] {
      for (auto It = Reqs.rbegin(); It != Reqs.rend(); ++It) Unload(*It, {});
      Reqs.clear();
    };
    try {
      const std::string Dir = DirName(Path);
      for (const std::string& R : Info.Requires) Reqs.push_back(LoadByName(R, Dir));
      LoadRunPathNeeded(*File, Real, Reqs);
    } catch (const EPackageError& E) {
      UndoReqs();
      throw EPackageError("Cannot load package " + Path + ": " + E.what());
    } catch (...) {
      UndoReqs();
      throw;
    }

    void* Handle = nullptr;
    try {
      Handle = MapChecked(*Open, Id, *File);
    } catch (const EPackageError& E) {
      UndoReqs();
      throw EPackageError("Cannot load package " + Path + ": " + E.what());
    }
    if (TPackage* Same = FindHandle(Handle)) {
      // The same module under another name (a hard link): count it once more.
      dlclose(Handle);
      UndoReqs();
      ++Same->FLoadCount;
      return Same;
    }
    auto Fail = [&](const std::string& What) {
      Close(Handle, Open, false);
      UndoReqs();
      throw EPackageError("Cannot load package " + Path + ": " + What);
    };
    link_map* Map = nullptr;
    if (dlinfo(Handle, RTLD_DI_LINKMAP, &Map) != 0 || Map == nullptr) Fail("no link map");
    const void* Base = reinterpret_cast<const void*>(Map->l_addr);
    void* Entries[3] = {};
    const char* Names[3] = {"Initialize", "Finalize", "GetPackageInfoTable"};
    for (int I = 0; I < 3; ++I) {
      Entries[I] = dlsym(Handle, Names[I]);
      if (Entries[I] == nullptr) Fail(std::string("the entry point ") + Names[I] + " is missing");
      Dl_info DI{};
      if (dladdr(Entries[I], &DI) == 0 || DI.dli_fbase != Base)
        Fail(std::string("the entry point ") + Names[I] + " is not its own (it resolves to " +
             (DI.dli_fname ? DI.dli_fname : "?") + ")");
    }
    const TLibModule* Module = FindModule(Base);
    if (Module == nullptr) Fail("it is not in the module list (not linked with the module start-up code)");
    // The resources are read in the mapping from now on: they must be the bytes checked on disk.
    const std::span<const Byte> Checked = File->Section(ResourceSectionName);
    const Byte* Expected = static_cast<const Byte*>(Base) + File->SectionAddress(ResourceSectionName);
    if (Module->ResourceBegin != Expected || Module->ResourceEnd - Module->ResourceBegin != std::ptrdiff_t(Checked.size()))
      Fail("its module entry does not point at its resource section");
    if (!std::equal(Checked.begin(), Checked.end(), Module->ResourceBegin))
      Fail("the mapped resources differ from the file's (the file changed while it was loaded)");

    auto* P = new TPackage;
    P->FName = Info.Name;
    P->FPath = Real;
    P->FHandle = Handle;
    P->FInstance = Base;
    P->FIsPackage = true;
    P->FInfo = std::move(Info);
    P->FRequires = Reqs;
    P->FFinalize = reinterpret_cast<void (*)()>(Entries[1]);
    P->FWarning = std::move(Warning);
    P->FSigner = std::move(Signer);
    P->FLoadCount = 1;
    P->FFile = std::move(Open);
    P->FDevice = Id.Device;
    P->FInode = Id.Inode;
    try {
      reinterpret_cast<void (*)()>(Entries[0])();
    } catch (...) {
      // Finalize undoes whatever start-up procedures did run.
      PackageUnloadQuietly(P);
      Close(Handle, P->FFile, false);
      delete P;
      UndoReqs();
      throw;
    }
    Loaded.push_back(P);
    return P;
  }

  static void PackageUnloadQuietly(TPackage* P) {
    try {
      P->FFinalize();
    } catch (...) {
    }
  }

  // Maps the file through the descriptor it was checked through: the dynamic
  // loader opens /proc/self/fd/N, which is that file whatever its name names
  // now. A file rewritten in place since it was read is refused; and what the
  // dynamic loader mapped must be that file (a module it already had under
  // the descriptor's name would be another one).
  static void* MapChecked(const TOpenFile& Open, const TFileIdentity& Id, const TModuleFile& File) {
    TFileIdentity Now;
    try {
      Now = Open.Identity();
    } catch (const EFileError&) {
    }
    if (Now != Id) throw EPackageError("the file changed after it was checked");
    dlerror();
    void* Handle = dlopen(Open.DescriptorPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (Handle == nullptr) throw EPackageError(DlError());
    link_map* Map = nullptr;
    std::uint64_t First = 0;
    for (const TElfImage::TSegment& S : File.Image().Segments())
      if (S.Type == PT_LOAD) {
        First = S.VAddr;
        break;
      }
    if (dlinfo(Handle, RTLD_DI_LINKMAP, &Map) != 0 || Map == nullptr ||
        !MapsFile(Map->l_addr + First, Id)) {
      dlclose(Handle);
      throw EPackageError("the dynamic loader mapped another file than the one checked");
    }
    return Handle;
  }

  // Whether the mapping at Address is of the file Id (its device and inode, per /proc/self/maps).
  static bool MapsFile(std::uint64_t Address, const TFileIdentity& Id) {
    std::ifstream Maps("/proc/self/maps");
    for (std::string Line; std::getline(Maps, Line);) {
      unsigned long long Begin = 0, End = 0, Offset = 0, Inode = 0;
      unsigned Major = 0, Minor = 0;
      char Perms[8] = {};
      if (std::sscanf(Line.c_str(), "%llx-%llx %7s %llx %x:%x %llu", &Begin, &End, Perms, &Offset, &Major, &Minor,
                      &Inode) != 7)
        continue;
      if (Address < Begin || Address >= End) continue;
      return Inode == Id.Inode && makedev(Major, Minor) == Id.Device;
    }
    return false;
  }

  TPackage* LoadPlain(const std::string& Path, const std::string& Real, const std::string& Name,
                      const TModuleFile& File, TOpenFile& Open, const TFileIdentity& Id) {
    std::vector<TPackage*> Reqs;
    void* Handle = nullptr;
    try {
      LoadRunPathNeeded(File, Real, Reqs);
      Handle = MapChecked(Open, Id, File);
    } catch (const EPackageError& E) {
      for (auto It = Reqs.rbegin(); It != Reqs.rend(); ++It) Unload(*It, {});
      throw EPackageError("Cannot load library " + Path + ": " + E.what());
    }
    if (TPackage* Same = FindHandle(Handle)) {
      dlclose(Handle);
      for (auto It = Reqs.rbegin(); It != Reqs.rend(); ++It) Unload(*It, {});
      ++Same->FLoadCount;
      return Same;
    }
    auto* P = new TPackage;
    P->FName = Name;
    P->FPath = Real;
    P->FHandle = Handle;
    P->FRequires = std::move(Reqs);
    P->FLoadCount = 1;
    P->FFile = std::move(Open);
    P->FDevice = Id.Device;
    P->FInode = Id.Inode;
    Loaded.push_back(P);
    return P;
  }

  // The DT_NEEDED libraries of File that no module of the process provides
  // yet and that its run path finds. The dynamic loader would find them too,
  // unchecked, or (for $ORIGIN) not at all: it knows the file only by its
  // descriptor's name. So they are checked and loaded here first, as
  // requirements, and the dynamic loader then takes them by their soname.
  void LoadRunPathNeeded(const TModuleFile& File, const std::string& Real, std::vector<TPackage*>& Reqs) {
    const std::vector<std::string> Dirs = RunPathDirs(File.Image(), DirName(Real));
    for (const std::string& Needed : File.Needed()) {
      if (Needed.find('/') != std::string::npos) continue;
      dlerror();
      if (void* H = dlopen(Needed.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        dlclose(H);
        continue;
      }
      if (IsPlatformLibrary(LibraryStem(Needed))) {
        Reqs.push_back(LoadPlatform(LibraryStem(Needed)));
        continue;
      }
      for (const std::string& D : Dirs)
        if (IsFile(D + "/" + Needed)) {
          Reqs.push_back(LoadFile(D + "/" + Needed, LibraryStem(Needed)));
          break;
        }
    }
  }

  // The folders of the file's DT_RUNPATH (or DT_RPATH), with $ORIGIN as the
  // folder the file really is in; an entry with another token is left out.
  static std::vector<std::string> RunPathDirs(const TElfImage& Image, const std::string& Origin) {
    std::vector<std::string> R;
    for (const std::string& Path : Image.RunPath())
      for (std::string D : SplitPath(Path.c_str())) {
        Replace(D, "${ORIGIN}", Origin);
        Replace(D, "$ORIGIN", Origin);
        if (D.find('$') == std::string::npos && D.front() == '/') R.push_back(D);
      }
    return R;
  }

  static void Replace(std::string& S, const std::string& From, const std::string& To) {
    for (auto At = S.find(From); At != std::string::npos; At = S.find(From, At + To.size())) S.replace(At, From.size(), To);
  }

  // The platform's own libraries: one copy per process, the one this loader
  // runs in and the others beside it. A requirement of one of these names is
  // the module already mapped, or else the file in the platform's folder,
  // never a file of that name in a package's folder or the search path.
  static bool IsPlatformLibrary(const std::string& Name) {
    for (const char* P : {"rtl", "vcl", "KavrinPkg", "VantorBasicPkg", "MerovinBasicPkg"})
      if (Name == P) return true;
    return false;
  }

  // The folder of the library this code is in (librtl).
  static std::string PlatformDir() {
    Dl_info Info{};
    if (dladdr(reinterpret_cast<const void*>(&LoadPackage), &Info) == 0 || Info.dli_fname == nullptr) return {};
    return DirName(RealPath(Info.dli_fname));
  }

  // The name the dynamic loader has for a mapped library whose file is
  // File or one of its versions (libvcl.so, libvcl.so.1, ...); empty when none is mapped.
  static std::string MappedLibrary(const std::string& File) {
    std::pair<const std::string*, std::string> Search{&File, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* Info, std::size_t, void* Data) {
          auto* S = static_cast<std::pair<const std::string*, std::string>*>(Data);
          if (Info->dlpi_name == nullptr || Info->dlpi_name[0] == '\0') return 0;
          std::string Base = Info->dlpi_name;
          Base.erase(0, Base.rfind('/') + 1);
          if (Base == *S->first || Base.rfind(*S->first + ".", 0) == 0) {
            S->second = Info->dlpi_name;
            return 1;
          }
          return 0;
        },
        &Search);
    return Search.second;
  }

  // Counts a mapped module (Handle, one reference taken) as the requirement Name.
  TPackage* TakeMapped(void* Handle, const std::string& Name, const std::string& Fallback) {
    if (TPackage* P = FindHandle(Handle)) {
      dlclose(Handle);
      ++P->FLoadCount;
      return P;
    }
    link_map* Map = nullptr;
    const std::string Real =
        dlinfo(Handle, RTLD_DI_LINKMAP, &Map) == 0 && Map != nullptr && Map->l_name[0] != '\0'
            ? RealPath(Map->l_name)
            : Fallback;
    auto* P = new TPackage;
    P->FName = Name;
    P->FPath = Real;
    P->FHandle = Handle;
    P->FLoadCount = 1;
    Loaded.push_back(P);
    return P;
  }

  TPackage* LoadPlatform(const std::string& Name) {
    for (TPackage* P : Loaded)
      if (P->FName == Name) {
        ++P->FLoadCount;
        return P;
      }
    const std::string File = FileNameFor(Name);
    if (const std::string Mapped = MappedLibrary(File); !Mapped.empty()) {
      dlerror();
      if (void* Handle = dlopen(Mapped.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD))
        return TakeMapped(Handle, Name, Mapped);
    }
    const std::string Dir = PlatformDir();
    if (!Dir.empty() && IsFile(Dir + "/" + File)) return LoadFile(Dir + "/" + File, Name);
    throw EPackageError("the platform library " + Name + " is not loaded, and " + File +
                        " is not in the platform's folder " + (Dir.empty() ? "(unknown)" : Dir));
  }

  TPackage* LoadByName(const std::string& Name, const std::string& FromDir) {
    if (IsPlatformLibrary(Name)) return LoadPlatform(Name);
    const std::string File = FileNameFor(Name);
    std::vector<std::string> Dirs;
    if (!FromDir.empty()) Dirs.push_back(FromDir);
    for (const std::string& D : Path()) Dirs.push_back(D);
    for (const std::string& D : Dirs)
      if (IsFile(D + "/" + File)) return LoadFile(D + "/" + File, Name);
    // A library the program already has (it links it): nothing new is mapped or run.
    dlerror();
    if (void* Handle = dlopen(File.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) return TakeMapped(Handle, Name, File);
    // The dynamic loader's own directories: what is found there gets the same
    // checks as any other file before it is mapped.
    for (const std::string& D : LoaderDirs()) {
      if (std::find(Dirs.begin(), Dirs.end(), D) != Dirs.end()) continue;
      Dirs.push_back(D);
      if (IsFile(D + "/" + File)) return LoadFile(D + "/" + File, Name);
    }
    throw EPackageError("the required package " + Name + " (" + File + ") cannot be found in " +
                        (Dirs.empty() ? "the library path" : JoinPath(Dirs)));
  }

  // The directories the dynamic loader searches for this program: the
  // library path it started with, the program's run path, the system's own.
  static std::vector<std::string> LoaderDirs() {
    std::vector<std::string> R;
    void* Self = dlopen(nullptr, RTLD_NOW);
    if (Self == nullptr) return R;
    Dl_serinfo Size{};
    if (dlinfo(Self, RTLD_DI_SERINFOSIZE, &Size) == 0 && Size.dls_size >= sizeof(Dl_serinfo)) {
      // Dl_serinfo ends in a flexible array: it lives in suitably aligned bytes.
      std::vector<std::max_align_t> Bytes((Size.dls_size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
      auto* Info = reinterpret_cast<Dl_serinfo*>(Bytes.data());
      Info->dls_size = Size.dls_size;
      Info->dls_cnt = Size.dls_cnt;
      if (dlinfo(Self, RTLD_DI_SERINFO, Info) == 0)
        for (unsigned I = 0; I < Info->dls_cnt; ++I) {
          std::string D = Info->dls_serpath[I].dls_name;
          while (D.size() > 1 && D.back() == '/') D.pop_back();
          if (!D.empty()) R.push_back(std::move(D));
        }
    }
    dlclose(Self);
    return R;
  }

  // A module the dynamic loader keeps after the last dlclose (one with
  // unique symbols is never unmapped) keeps its name, /proc/self/fd/N: its
  // descriptor then stays open for good, so N never names another file that
  // a later dlopen of that name would take for this module.
  void Close(void* Handle, std::optional<TOpenFile>& File, bool Plain) {
    dlclose(Handle);
    if (!File) return;
    if (void* Still = dlopen(File->DescriptorPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      dlclose(Still);
      Kept.push_back({std::move(*File), Plain});
      File.reset();
    }
  }

  void Unload(TPackage* P, const TPackageUnloadHook& Hook) {
    if (--P->FLoadCount > 0) return;
    std::erase(Loaded, P);
    struct TRest {
      TPackageLoader& L;
      TPackage* P;
      const TPackageUnloadHook& Hook;
      ~TRest() {
        L.Close(P->FHandle, P->FFile, !P->FIsPackage);
        for (auto It = P->FRequires.rbegin(); It != P->FRequires.rend(); ++It) L.Unload(*It, Hook);
        delete P;
      }
    } Rest{*this, P, Hook};
    if (P->FIsPackage) {
      if (Hook) Hook(*P);
      P->FFinalize();
    }
  }
};

std::string FindPackageFile(const std::string& PathOrName) {
  TPackageLoader& L = TPackageLoader::Get();
  std::lock_guard G(L.Lock);
  if (PathOrName.find('/') != std::string::npos) {
    // A directory or device gets its own message from the file reader.
    struct stat St{};
    if (::stat(PathOrName.c_str(), &St) != 0) {
      const int Err = errno;
      throw EPackageError("package " + PathOrName + ": " +
                          (Err == ENOENT  ? std::string("file not found")
                           : Err == ELOOP ? std::string("its symbolic links form a loop (or a chain too long to follow)")
                                          : std::string("cannot be examined (") + std::strerror(Err) + ")"));
    }
    return PathOrName;
  }
  const std::string File = FileNameFor(PathOrName);
  for (const std::string& D : L.Path())
    if (IsFile(D + "/" + File)) return D + "/" + File;
  throw EPackageError("package " + PathOrName + ": " + File + " not found in the package search path (" +
                      JoinPath(L.Path()) + ")");
}

TPackage* LoadPackage(const std::string& PathOrName) {
  TPackageLoader& L = TPackageLoader::Get();
  std::lock_guard G(L.Lock);
  std::string Path;
  try {
    Path = FindPackageFile(PathOrName);
  } catch (const EPackageError& E) {
    throw EPackageError(std::string("Cannot load ") + E.what());
  }
  return L.LoadFile(Path, {});
}

void UnloadPackage(TPackage* Package, const TPackageUnloadHook& BeforeUnload) {
  if (Package == nullptr) return;
  TPackageLoader& L = TPackageLoader::Get();
  std::lock_guard G(L.Lock);
  if (std::find(L.Loaded.begin(), L.Loaded.end(), Package) == L.Loaded.end())
    throw EInvalidOperation("UnloadPackage: not a loaded package");
  L.Unload(Package, BeforeUnload);
}

std::vector<TPackage*> LoadedPackages() {
  TPackageLoader& L = TPackageLoader::Get();
  std::lock_guard G(L.Lock);
  return L.Loaded;
}

std::vector<TPackage*> PackageClosure(TPackage* Package) {
  std::vector<TPackage*> R;
  auto Visit = [&](auto&& Self, TPackage* P) -> void {
    if (std::find(R.begin(), R.end(), P) != R.end()) return;
    for (TPackage* Q : P->Requires()) Self(Self, Q);
    R.push_back(P);
  };
  if (Package != nullptr) Visit(Visit, Package);
  return R;
}

void SetPackageLoadOptions(TPackageLoadOptions Options) {
  TPackageLoader& L = TPackageLoader::Get();
  std::lock_guard G(L.Lock);
  L.Options = std::move(Options);
}

TPackageLoadOptions PackageLoadOptions() {
  TPackageLoader& L = TPackageLoader::Get();
  std::lock_guard G(L.Lock);
  return L.Options;
}

void SetPackageSearchPath(std::vector<std::string> Directories) {
  TPackageLoader& L = TPackageLoader::Get();
  std::lock_guard G(L.Lock);
  L.SearchPath = std::move(Directories);
  L.PathSet = true;
}

std::vector<std::string> PackageSearchPath() {
  TPackageLoader& L = TPackageLoader::Get();
  std::lock_guard G(L.Lock);
  return L.Path();
}

}  // namespace System
